# Kernel time reads (TSC, process time) and guest thread create+join rate.
add_executable(kernel_bench ${CMAKE_CURRENT_LIST_DIR}/kernel_bench.cpp)
target_link_libraries(kernel_bench PRIVATE vantor_kernel benchmark::benchmark)
