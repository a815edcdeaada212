# Fibers on host threads that carry a guest TCB.
vantor_add_test(NAME fiber_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/fiber/fiber_test.cpp
    LIBS vantor_fiber
    LABELS unit)

# The same cases on real guest threads (stacks in the guest window), and the stack the common
# kernel calls use from a fiber.
vantor_add_test(NAME fiber_guest_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/fiber/fiber_test.cpp
    LIBS vantor_fiber vantor_kernel
    LABELS integration guestwindow)
target_compile_definitions(fiber_guest_test PRIVATE FIBER_TESTS_ON_GUEST_THREADS)
