# The texture cache: GPU detiling against a buffer copy, memcpy and the CPU reference; the
# exact-hit lookup and the sampler front hit against an unordered_map find.
add_executable(texture_cache_bench texture_cache_bench.cpp)
target_link_libraries(texture_cache_bench PRIVATE vantor_texture_cache vantor_test_support
                      benchmark::benchmark)
