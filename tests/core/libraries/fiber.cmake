# Fibers on host threads that carry a guest TCB.
vantor_add_test(NAME fiber_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/fiber/fiber_test.cpp
    LIBS vantor_fiber
    LABELS unit)
