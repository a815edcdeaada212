# The rasterizer's draw pipe against a plain copy of the same record bytes.
add_executable(rasterizer_bench rasterizer_bench.cpp)
target_link_libraries(rasterizer_bench PRIVATE vantor_rasterizer benchmark::benchmark)
