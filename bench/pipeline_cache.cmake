# The pipeline cache's store: Open with and without its pack against one file read.
add_executable(pipeline_cache_bench pipeline_cache_bench.cpp)
target_link_libraries(pipeline_cache_bench PRIVATE vantor_cache_storage benchmark::benchmark)
