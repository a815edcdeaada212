# Shader IR: emission into the pools against plain allocation; SSA, folding and dead-code
# removal per instruction against a plain walk.
add_executable(shader_ir_bench shader_ir_bench.cpp)
target_link_libraries(shader_ir_bench PRIVATE vantor_shader_ir_passes benchmark::benchmark)
