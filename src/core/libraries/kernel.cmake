# vantor_kernel: the console kernel library (frame and status codes, time, guest threads,
# their thread control blocks, TLS and stacks, thread-specific keys, the synchronisation
# objects: mutexes, condition variables, read-write locks, semaphores and event flags, the
# file calls, the memory calls, the services and their service thread, process and module
# queries, event queues and timer events).
add_library(vantor_kernel STATIC
    ${CMAKE_CURRENT_LIST_DIR}/kernel/kernel.cpp
    ${CMAKE_CURRENT_LIST_DIR}/kernel/time.cpp
    ${CMAKE_CURRENT_LIST_DIR}/kernel/process.cpp
    ${CMAKE_CURRENT_LIST_DIR}/kernel/sync/semaphore.cpp
    ${CMAKE_CURRENT_LIST_DIR}/kernel/threads/condvar.cpp
    ${CMAKE_CURRENT_LIST_DIR}/kernel/threads/event_flag.cpp
    ${CMAKE_CURRENT_LIST_DIR}/kernel/threads/exception.cpp
    ${CMAKE_CURRENT_LIST_DIR}/kernel/threads/kernel_sema.cpp
    ${CMAKE_CURRENT_LIST_DIR}/kernel/threads/mutex.cpp
    ${CMAKE_CURRENT_LIST_DIR}/kernel/threads/posix_sema.cpp
    ${CMAKE_CURRENT_LIST_DIR}/kernel/file_system.cpp
    ${CMAKE_CURRENT_LIST_DIR}/kernel/file_metadata.cpp
    ${CMAKE_CURRENT_LIST_DIR}/kernel/file_select.cpp
    ${CMAKE_CURRENT_LIST_DIR}/kernel/device_table.cpp
    ${CMAKE_CURRENT_LIST_DIR}/kernel/cutscene_files.cpp
    ${CMAKE_CURRENT_LIST_DIR}/kernel/aio.cpp
    ${PROJECT_SOURCE_DIR}/src/core/cutscene_skip.cpp
    ${PROJECT_SOURCE_DIR}/src/core/debug_state_impl.cpp
    ${CMAKE_CURRENT_LIST_DIR}/kernel/memory.cpp
    ${CMAKE_CURRENT_LIST_DIR}/kernel/memory_map.cpp
    ${CMAKE_CURRENT_LIST_DIR}/kernel/memory_pool.cpp
    ${CMAKE_CURRENT_LIST_DIR}/kernel/raw_system_calls.cpp
    ${CMAKE_CURRENT_LIST_DIR}/kernel/service_thread.cpp
    ${CMAKE_CURRENT_LIST_DIR}/kernel/equeue.cpp
    ${CMAKE_CURRENT_LIST_DIR}/kernel/socket_calls.cpp
    ${CMAKE_CURRENT_LIST_DIR}/kernel/kernel_services.cpp
    ${CMAKE_CURRENT_LIST_DIR}/kernel/threads/pthread.cpp
    ${CMAKE_CURRENT_LIST_DIR}/kernel/threads/rwlock.cpp
    ${CMAKE_CURRENT_LIST_DIR}/kernel/threads/pthread_attr.cpp
    ${CMAKE_CURRENT_LIST_DIR}/kernel/threads/pthread_keys.cpp
    ${CMAKE_CURRENT_LIST_DIR}/kernel/threads/sleepq.cpp
    ${CMAKE_CURRENT_LIST_DIR}/kernel/threads/tcb.cpp
    ${PROJECT_SOURCE_DIR}/src/common/host/kernel_interrupt.cpp
    ${PROJECT_SOURCE_DIR}/src/common/host/kernel_interrupt_x64.S
    ${PROJECT_SOURCE_DIR}/src/common/host/kernel_thread.cpp
    ${PROJECT_SOURCE_DIR}/src/common/host/kernel_time.cpp
)
target_link_libraries(vantor_kernel PUBLIC vantor_common vantor_memory vantor_loader vantor_file_sys
                      vantor_settings Boost::headers)
