# Kernel time reads (TSC, process time) and guest thread create+join.
add_executable(kernel_bench ${CMAKE_CURRENT_LIST_DIR}/kernel_bench.cpp)
target_link_libraries(kernel_bench PRIVATE vantor_kernel benchmark::benchmark)

# Kernel file reads and stat beside the host's pread and stat.
add_executable(kernel_file_bench ${CMAKE_CURRENT_LIST_DIR}/kernel_file_bench.cpp)
target_link_libraries(kernel_file_bench PRIVATE vantor_kernel benchmark::benchmark)

# Guest mutexes, condition variables and semaphores beside the host's own primitives.
add_executable(kernel_sync_bench ${CMAKE_CURRENT_LIST_DIR}/kernel_sync_bench.cpp)
target_link_libraries(kernel_sync_bench PRIVATE vantor_kernel benchmark::benchmark)

# Kernel flexible map + unmap pairs and virtual queries beside the host's mmap + munmap.
add_executable(kernel_memory_bench ${CMAKE_CURRENT_LIST_DIR}/kernel_memory_bench.cpp)
target_link_libraries(kernel_memory_bench PRIVATE vantor_kernel benchmark::benchmark)

# User-event trigger-to-wake latency beside a host condition-variable notify; guest
# pthread_kill-to-handler latency beside a host pthread_kill.
add_executable(kernel_event_bench ${CMAKE_CURRENT_LIST_DIR}/kernel_event_bench.cpp)
target_link_libraries(kernel_event_bench PRIVATE vantor_kernel benchmark::benchmark)

# The guest C library's snprintf and heap beside the host's, fiber switches beside swapcontext.
if(TARGET vantor_libc AND TARGET vantor_fiber)
    add_executable(libc_fiber_bench ${CMAKE_CURRENT_LIST_DIR}/libc_fiber_bench.cpp)
    target_link_libraries(libc_fiber_bench PRIVATE vantor_libc vantor_fiber benchmark::benchmark)
endif()

# The checked guest copies (16 bytes) and the clock read beside memcpy and the host's clock.
add_executable(guest_copy_bench ${CMAKE_CURRENT_LIST_DIR}/guest_copy_bench.cpp)
target_link_libraries(guest_copy_bench PRIVATE vantor_kernel benchmark::benchmark)
