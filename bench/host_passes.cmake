# The host passes: the registry's dispatch against a binary search, and passes on the CPU
# device against an image copy.
add_executable(host_passes_bench host_passes_bench.cpp)
target_link_libraries(host_passes_bench PRIVATE vantor_rasterizer benchmark::benchmark)

# The game's effect passes on the CPU device: the sprites pass against a copy of its pool.
add_executable(host_passes_effects_bench host_passes_effects_bench.cpp)
target_link_libraries(host_passes_effects_bench PRIVATE vantor_rasterizer benchmark::benchmark)
# The sprites pass's doubles are its device test's.
target_include_directories(host_passes_effects_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
