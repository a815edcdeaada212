# The GPU command processor's packet rate, look-ahead scan and label-wait latency.
add_executable(gpu_cp_bench ${CMAKE_CURRENT_LIST_DIR}/gpu_cp_bench.cpp)
target_include_directories(gpu_cp_bench PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(gpu_cp_bench PRIVATE vantor_amdgpu benchmark::benchmark)
