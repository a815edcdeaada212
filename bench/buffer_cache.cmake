# Page tracking and guest copies: copy pool, write-fault round trip and merged protection runs
# against plain anchors.
add_executable(buffer_cache_bench buffer_cache_bench.cpp)
target_link_libraries(buffer_cache_bench PRIVATE vantor_page_tracking benchmark::benchmark)
