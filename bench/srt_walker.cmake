# The flat-buffer walker against memcpy and a plain walk of the same tables.
add_executable(srt_walker_bench srt_walker_bench.cpp)
target_link_libraries(srt_walker_bench PRIVATE vantor_shader_ir_passes benchmark::benchmark)
