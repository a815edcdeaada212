# vantor_add_test(NAME <name> SOURCES <files...> [LIBS <targets...>] [LABELS <labels...>])
# One GoogleTest program; every test in it becomes a CTest test carrying the given labels
# (unit, integration, slow; guestwindow for tests that reserve the real guest address window).
function(vantor_add_test)
    cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;LABELS" ${ARGN})
    add_executable(${T_NAME} ${T_SOURCES})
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
        "    ENVIRONMENT \"VANTOR_FIXTURES_DIR=${VANTOR_FIXTURES_DIR};VANTOR_DATA_DIR=${VANTOR_DATA_DIR}\")\n"
        "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${props})
    # The whole program once more in one process, so tests that pass alone but not after the
    # others (process-wide state left behind) are caught.
    add_test(NAME ${T_NAME}.whole COMMAND ${T_NAME} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    set_tests_properties(${T_NAME}.whole PROPERTIES
        LABELS "${T_LABELS}"
        ENVIRONMENT "VANTOR_FIXTURES_DIR=${VANTOR_FIXTURES_DIR};VANTOR_DATA_DIR=${VANTOR_DATA_DIR}")
endfunction()
