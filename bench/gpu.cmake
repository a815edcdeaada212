# The GPU command processor's packet rate, look-ahead scan and label-wait latency.
add_executable(gpu_cp_bench ${CMAKE_CURRENT_LIST_DIR}/gpu_cp_bench.cpp)
target_include_directories(gpu_cp_bench PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(gpu_cp_bench PRIVATE vantor_amdgpu benchmark::benchmark)

# The graphics driver: builder calls, submission to GPU idle, vertical-blank jitter.
if(TARGET vantor_gnmdriver)
    add_executable(gpu_driver_bench ${CMAKE_CURRENT_LIST_DIR}/gpu_driver_bench.cpp)
    target_include_directories(gpu_driver_bench PRIVATE ${PROJECT_SOURCE_DIR})
    target_link_libraries(gpu_driver_bench PRIVATE vantor_gnmdriver benchmark::benchmark)
endif()
