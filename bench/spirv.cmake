# SPIR-V back end: module building per instruction against libSPIRV-Tools parsing the words.
find_library(SPIRV_TOOLS_BENCH_LIBRARY NAMES SPIRV-Tools REQUIRED)
add_executable(spirv_backend_bench spirv_backend_bench.cpp)
target_link_libraries(spirv_backend_bench PRIVATE vantor_shader_backend ${SPIRV_TOOLS_BENCH_LIBRARY}
                      benchmark::benchmark)
