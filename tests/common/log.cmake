# Tests of the log, fatal stops and thread utilities.
vantor_add_test(NAME common_logging_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/logging_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/record_queue_test.cpp
    LIBS vantor_common
    LABELS unit)
vantor_add_test(NAME common_assert_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/assert_test.cpp
        $<TARGET_OBJECTS:vantor_test_throw_scope>
    LIBS vantor_common
    LABELS unit)
vantor_add_test(NAME common_thread_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/thread_test.cpp
    LIBS vantor_common
    LABELS unit)
