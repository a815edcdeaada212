# In CI (the CI environment variable set and not false) nothing the tests need may be missing:
# a missing tool, shared folder or test file fails the configure step instead of dropping tests
# without a word. Elsewhere the same is a warning. Test files are included with
# include(<file> ${VANTOR_TESTS_OPTIONAL}).
if(DEFINED ENV{CI} AND NOT "$ENV{CI}" STREQUAL "" AND NOT "$ENV{CI}" MATCHES "^(0|false|FALSE|no)$")
    set(VANTOR_CI ON)
    set(VANTOR_TESTS_OPTIONAL "")
else()
    set(VANTOR_CI OFF)
    set(VANTOR_TESTS_OPTIONAL OPTIONAL)
endif()
function(vantor_missing_for_tests text)
    if(VANTOR_CI)
        message(FATAL_ERROR "${text}")
    else()
        message(WARNING "${text}")
    endif()
endfunction()

# The test programs make their user folders under this one in the build tree, never in the
# real user's.
set(VANTOR_TEST_USER_DIR ${CMAKE_BINARY_DIR}/test_user)

# vantor_add_test(NAME <name> SOURCES <files...> [LIBS <targets...>] [LABELS <labels...>]
#                 [SERIAL])
# One GoogleTest program; every test in it becomes a CTest test carrying the given labels
# (unit, integration, slow; guestwindow for tests that reserve the real guest address window;
# tsan for the thread-heavy programs the ThreadSanitizer build runs, see the target tsan_tests;
# net for programs that open sockets: they run, listing included, inside tools/netns_run.sh,
# a network namespace of their own with nothing but loopback to reach). SERIAL: the program's
# tests run with no other test beside them (they load every core on purpose).
function(vantor_add_test)
    cmake_parse_arguments(T "SERIAL" "NAME" "SOURCES;LIBS;LABELS" ${ARGN})
    set(serial FALSE)
    if(T_SERIAL)
        set(serial TRUE)
    endif()
    # Every program reports a fatal signal with its call stack (tests/support/crash_report.cpp)
    # and has a user folder of its own (tests/support/own_user_dir.cpp).
    add_executable(${T_NAME} ${T_SOURCES} $<TARGET_OBJECTS:vantor_test_crash_report>
                   $<TARGET_OBJECTS:vantor_test_user_dir>)
    set(launcher "")
    if("net" IN_LIST T_LABELS)
        set(launcher ${PROJECT_SOURCE_DIR}/tools/netns_run.sh)
        set_target_properties(${T_NAME} PROPERTIES CROSSCOMPILING_EMULATOR ${launcher})
    endif()
    if("tsan" IN_LIST T_LABELS)
        set_property(GLOBAL APPEND PROPERTY VANTOR_TSAN_TESTS ${T_NAME})
    endif()
    target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} vantor_test_support GTest::gtest GTest::gmock GTest::gtest_main)
    if(NOT T_LABELS)
        set(T_LABELS unit)
    endif()
    gtest_discover_tests(${T_NAME}
        DISCOVERY_MODE PRE_TEST
        WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    # The discovery script cannot pass list-valued properties (several labels, several
    # variables), so a second script sets them on the discovered tests.
    set(props ${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_properties.cmake)
    file(WRITE ${props}
        "if(${T_NAME}_TESTS)\n"
        "  set_tests_properties(\${${T_NAME}_TESTS} PROPERTIES\n"
        "    LABELS \"${T_LABELS}\"\n"
        "    RUN_SERIAL ${serial}\n"
        "    ENVIRONMENT \"VANTOR_FIXTURES_DIR=${VANTOR_FIXTURES_DIR};VANTOR_DATA_DIR=${VANTOR_DATA_DIR};VANTOR_USER_DIR=${VANTOR_TEST_USER_DIR}\")\n"
        "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${props})
    # The whole program once more in one process, so tests that pass alone but not after the
    # others (process-wide state left behind) are caught.
    add_test(NAME ${T_NAME}.whole COMMAND ${launcher} $<TARGET_FILE:${T_NAME}> WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    set_tests_properties(${T_NAME}.whole PROPERTIES
        LABELS "${T_LABELS}"
        RUN_SERIAL ${serial}
        ENVIRONMENT "VANTOR_FIXTURES_DIR=${VANTOR_FIXTURES_DIR};VANTOR_DATA_DIR=${VANTOR_DATA_DIR};VANTOR_USER_DIR=${VANTOR_TEST_USER_DIR}")
endfunction()
