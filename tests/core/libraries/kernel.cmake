# Kernel library tests.
vantor_add_test(NAME kernel_frame_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/kernel/frame_test.cpp
    LIBS vantor_kernel
    LABELS unit)

vantor_add_test(NAME kernel_time_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/kernel/time_test.cpp
    LIBS vantor_kernel
    LABELS unit)

vantor_add_test(NAME kernel_interrupt_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/kernel/interrupt_test.cpp
    LIBS vantor_kernel
    LABELS unit)

vantor_add_test(NAME kernel_attr_keys_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/kernel/attr_keys_test.cpp
    LIBS vantor_kernel
    LABELS unit)

# Guest threads run in the real guest address window.
vantor_add_test(NAME kernel_threads_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/kernel/threads_test.cpp
    LIBS vantor_kernel
    LABELS integration guestwindow)
if(DEFINED loader_guest_tls_calls_PATH)
    # A console executable with thread-local variables, made by the loader's tests.
    add_dependencies(kernel_threads_test loader_guest_tls_calls)
    target_compile_definitions(kernel_threads_test PRIVATE
        KERNEL_GUEST_TLS_SELF="${loader_guest_tls_calls_PATH}")
endif()

# Signals to guest threads, in guest code and in host waits.
vantor_add_test(NAME kernel_signals_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/kernel/signals_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/kernel/ymm_check.S
    LIBS vantor_kernel
    LABELS integration guestwindow)

vantor_add_test(NAME kernel_thread_soak_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/kernel/soak_test.cpp
    LIBS vantor_kernel
    LABELS integration guestwindow)

# The same soak with 10,000 threads, outside the regular run.
add_test(NAME kernel_thread_soak_10000
    COMMAND kernel_thread_soak_test --gtest_filter=GuestThreadSoak.*)
set_tests_properties(kernel_thread_soak_10000 PROPERTIES
    LABELS "slow;integration;guestwindow"
    ENVIRONMENT "VANTOR_KERNEL_SOAK_THREADS=10000")

# Synchronisation objects on host threads with guest thread records (no guest window).
vantor_add_test(NAME kernel_sync_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/kernel/sync/semaphore_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/kernel/threads/sleepq_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/kernel/threads/mutex_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/kernel/threads/cond_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/kernel/threads/rwlock_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/kernel/threads/sema_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/kernel/threads/sema_handoff_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/kernel/threads/event_flag_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/kernel/threads/record_threads_test.cpp
    LIBS vantor_kernel
    LABELS unit tsan)

# Event queues and timer events on host threads with guest thread records.
vantor_add_test(NAME kernel_equeue_test WHOLE_COST 55
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/kernel/events/equeue_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/kernel/events/timer_test.cpp
    LIBS vantor_kernel
    LABELS unit tsan)

# The kernel's file calls on real temporary mounts and the archive fixture.
vantor_add_test(NAME kernel_file_io_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/kernel/file_io_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/kernel/file_devices_test.cpp
    LIBS vantor_kernel
    LABELS unit)

vantor_add_test(NAME kernel_file_metadata_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/kernel/file_metadata_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/kernel/file_limits_test.cpp
    LIBS vantor_kernel
    LABELS unit)
# Directory listings are read back by a reader written apart from the program.
target_compile_definitions(kernel_file_metadata_test PRIVATE
    KERNEL_READ_DIRENTS_SCRIPT="${CMAKE_CURRENT_LIST_DIR}/kernel/read_dirents.py")

vantor_add_test(NAME kernel_file_events_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/kernel/file_select_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/kernel/aio_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/kernel/file_threads_test.cpp
    LIBS vantor_kernel
    LABELS unit)

# File reads and renderer invalidation through the process-wide memory manager.
vantor_add_test(NAME kernel_file_invalidate_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/kernel/file_invalidate_test.cpp
    LIBS vantor_kernel
    LABELS integration guestwindow)

# File reads and writes against pages under real watches of the page tracker.
vantor_add_test(NAME kernel_file_watch_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/kernel/file_watch_test.cpp
    LIBS vantor_kernel vantor_page_tracking
    LABELS integration guestwindow)

vantor_add_test(NAME kernel_sync_cancel_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/kernel/threads/cancel_wait_test.cpp
    LIBS vantor_kernel
    LABELS integration guestwindow)

vantor_add_test(NAME kernel_services_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/kernel/services_test.cpp
    LIBS vantor_kernel
    LABELS unit)

# The memory calls on the process-wide memory manager in the real guest window, and the raw
# system calls the kernel answers.
vantor_add_test(NAME kernel_memory_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/kernel/memory_calls_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/kernel/raw_system_calls_test.cpp
    LIBS vantor_kernel
    LABELS integration guestwindow)

# Process and module services on console executables made by the builder, loaded through the
# linker in the real guest window; _exit from the game's main thread.
if(COMMAND vantor_console_elf)
    vantor_console_elf(kernel_guest_module
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/kernel/guest/module_records.c
        IMPORTS sceTestRecord@libSceTest
        EXPORTS kmem_answer
        MODULE_NAME kernel_module)
    vantor_console_elf(kernel_guest_exit
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/kernel/guest/exit_guest.c
        IMPORTS _exit@libkernel
        MODULE_NAME kernel_exit)
    vantor_add_test(NAME kernel_process_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/kernel/process_test.cpp
        LIBS vantor_kernel
        LABELS integration guestwindow)
    add_dependencies(kernel_process_test kernel_guest_module kernel_guest_exit)
    target_compile_definitions(kernel_process_test PRIVATE
        KERNEL_GUEST_MODULE="${kernel_guest_module_PATH}"
        KERNEL_GUEST_EXIT="${kernel_guest_exit_PATH}")
endif()

# Every entry that copies through a game pointer, handed bad pages.
vantor_add_test(NAME kernel_guest_pointer_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/kernel/guest_pointer_test.cpp
    LIBS vantor_kernel
    LABELS unit)

# The debug state: pause and resume of listed threads, the frame-dump recorder.
vantor_add_test(NAME core_debug_state_tests
    SOURCES ${PROJECT_SOURCE_DIR}/tests/core/debug_state_test.cpp
    LIBS vantor_kernel vantor_test_gpu
    LABELS unit tsan)
