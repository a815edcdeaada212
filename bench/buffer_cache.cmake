# Page tracking, guest copies and the buffer cache's lookup and uploads against plain anchors.
add_executable(buffer_cache_bench buffer_cache_bench.cpp)
target_link_libraries(buffer_cache_bench PRIVATE vantor_buffer_cache benchmark::benchmark)
