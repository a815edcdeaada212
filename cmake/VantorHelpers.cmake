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
#                 [SERIAL] [WHOLE_COST <seconds>])
# One GoogleTest program; every test in it becomes a CTest test carrying the given labels
# (unit, integration, slow; guestwindow for tests that reserve the real guest address window;
# tsan for the thread-heavy programs the ThreadSanitizer build runs, see the target tsan_tests;
# net for programs that open sockets: they run, listing included, inside tools/netns_run.sh,
# a network namespace of their own with nothing but loopback to reach). SERIAL: the program's
# tests run with no other test beside them (they load every core on purpose). WHOLE_COST: about
# how many seconds the whole program's run (<name>.whole) takes in the slowest build tree that
# runs it; ctest starts the costliest tests first, so a long one does not start last and keep
# the run going on one core (default 10: a whole run starts before single cases).
function(vantor_add_test)
    cmake_parse_arguments(T "SERIAL" "NAME;WHOLE_COST" "SOURCES;LIBS;LABELS" ${ARGN})
    if(NOT T_WHOLE_COST)
        set(T_WHOLE_COST 10)
    endif()
    set(serial FALSE)
    if(T_SERIAL)
        set(serial TRUE)
    endif()
    # Every program reports a fatal signal with its call stack (tests/support/crash_report.cpp)
    # and has a user folder of its own (tests/support/own_user_dir.cpp).
    add_executable(${T_NAME} ${T_SOURCES} $<TARGET_OBJECTS:vantor_test_crash_report>
                   $<TARGET_OBJECTS:vantor_test_user_dir>
                   $<TARGET_OBJECTS:vantor_test_spirv_check_program>)
    add_dependencies(${T_NAME} VantorEmberlinSpirvCheck)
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
    # The sanitizer build runs the unit programs that keep off the guest window (target
    # asan_tests) and builds nothing else.
    if("unit" IN_LIST T_LABELS AND NOT "guestwindow" IN_LIST T_LABELS)
        set_property(GLOBAL APPEND PROPERTY VANTOR_ASAN_TESTS ${T_NAME})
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
        COST ${T_WHOLE_COST}
        ENVIRONMENT "VANTOR_FIXTURES_DIR=${VANTOR_FIXTURES_DIR};VANTOR_DATA_DIR=${VANTOR_DATA_DIR};VANTOR_USER_DIR=${VANTOR_TEST_USER_DIR}")
endfunction()

# The Vulkan bindings' header costs seconds in every file that includes it, so the files that
# reach it (an #include of render/vulkan, render/texture_cache, render/buffer_cache, the
# overlay's Vulkan core or the bindings themselves) read it precompiled instead: libraries
# reuse vantor_render_vulkan's, programs vantor_vk_pch_program's (compiled as a program's
# files are, -fPIE). Only with GCC: the other compilers' builds are small.
function(vantor_links_vulkan target out)
    set(seen "")
    set(queue ${target})
    set(found FALSE)
    while(queue)
        list(POP_FRONT queue t)
        if(t IN_LIST seen OR NOT TARGET ${t})
            continue()
        endif()
        list(APPEND seen ${t})
        if(t STREQUAL "vantor_render_vulkan")
            set(found TRUE)
            break()
        endif()
        get_target_property(type ${t} TYPE)
        set(deps "")
        if(NOT type STREQUAL "INTERFACE_LIBRARY")
            get_target_property(direct ${t} LINK_LIBRARIES)
            if(direct)
                list(APPEND deps ${direct})
            endif()
        endif()
        get_target_property(iface ${t} INTERFACE_LINK_LIBRARIES)
        if(iface)
            list(APPEND deps ${iface})
        endif()
        foreach(d IN LISTS deps)
            if(NOT d MATCHES "^\\$<" AND NOT d MATCHES "::")
                list(APPEND queue ${d})
            endif()
        endforeach()
    endwhile()
    set(${out} ${found} PARENT_SCOPE)
endfunction()

function(vantor_vulkan_pch target)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
        return()
    endif()
    if(target STREQUAL "vantor_vk_pch_program")
        return()
    endif()
    vantor_links_vulkan(${target} links)
    if(NOT links)
        return()
    endif()
    get_target_property(srcs ${target} SOURCES)
    get_target_property(dir ${target} SOURCE_DIR)
    set(any FALSE)
    foreach(src IN LISTS srcs)
        if(src MATCHES "^\\$<" OR NOT src MATCHES "\\.cpp$")
            continue()
        endif()
        cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${dir} OUTPUT_VARIABLE abs)
        set(hit "")
        if(EXISTS ${abs})
            file(STRINGS ${abs} hit REGEX
                 "^[ \t]*#[ \t]*include[ \t]*[<\"](render/(vulkan|texture_cache|buffer_cache)/|vulkan/vulkan|imgui/imgui_core)")
        endif()
        if(hit)
            set(any TRUE)
        else()
            set_source_files_properties(${src} TARGET_DIRECTORY ${target}
                                        PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
        endif()
    endforeach()
    if(NOT any)
        return()
    endif()
    if(type STREQUAL "EXECUTABLE")
        target_precompile_headers(${target} REUSE_FROM vantor_vk_pch_program)
    elseif(NOT target STREQUAL "vantor_render_vulkan")
        target_precompile_headers(${target} REUSE_FROM vantor_render_vulkan)
    endif()
endfunction()

# Every target of a folder and the folders below it.
function(vantor_all_targets dir out)
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    foreach(sub IN LISTS subdirs)
        vantor_all_targets(${sub} more)
        list(APPEND targets ${more})
    endforeach()
    set(${out} ${targets} PARENT_SCOPE)
endfunction()
