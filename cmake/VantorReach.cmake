# What the program reaches. A second link of the program, <program>_reach, takes every project
# library of its link closure whole, with each function in a section of its own, and lets the
# linker drop every section that nothing the program starts from reaches (its entry, the static
# initialisers). The sections it drops are written to
# <program>_reach.dropped beside it and the functions it keeps to <program>_reach.kept, and the
# test program_reaches_its_functions compares the project's functions among those dropped
# (a constructor or a clone counts as dropped when none of its forms was kept) with
# tools/unreached.txt, the list of those kept on purpose:
# a function that only a test calls fails the test until the program calls it or the list says
# why it stays.
#
# vantor_reach_check(<program>), once every target exists.
function(vantor_reach_check program)
    if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU" OR NOT VANTOR_HAVE_LLD OR VANTOR_SANITIZE OR
       VANTOR_TSAN OR VANTOR_FUZZ)
        return()
    endif()
    vantor_link_closure(${program} closure)
    set(archives "")
    set(libraries "")
    foreach(lib IN LISTS closure)
        if(lib STREQUAL program)
            continue()
        endif()
        get_target_property(type ${lib} TYPE)
        get_target_property(dir ${lib} SOURCE_DIR)
        if(type STREQUAL "STATIC_LIBRARY" AND (dir MATCHES "^${PROJECT_SOURCE_DIR}/(src|app)(/|$)"))
            list(APPEND libraries ${lib})
            list(APPEND archives "$<TARGET_FILE:${lib}>")
        endif()
    endforeach()
    set(reach ${program}_reach)
    get_target_property(sources ${program} SOURCES)
    get_target_property(source_dir ${program} SOURCE_DIR)
    list(TRANSFORM sources PREPEND "${source_dir}/")
    add_executable(${reach} ${sources})
    get_target_property(includes ${program} INCLUDE_DIRECTORIES)
    target_include_directories(${reach} PRIVATE ${includes})
    get_target_property(links ${program} LINK_LIBRARIES)
    target_link_libraries(${reach} PRIVATE ${links} ${libraries})
    set(dropped ${CMAKE_CURRENT_BINARY_DIR}/${reach}.dropped)
    set(kept ${CMAKE_CURRENT_BINARY_DIR}/${reach}.kept)
    target_link_options(${reach} PRIVATE "LINKER:--whole-archive" ${archives}
                        "LINKER:--no-whole-archive" "LINKER:--gc-sections"
                        "LINKER:--print-gc-sections")
    set_target_properties(${reach} PROPERTIES
        CXX_LINKER_LAUNCHER "${PROJECT_SOURCE_DIR}/tools/reach_link.sh;${dropped};${kept}"
        C_LINKER_LAUNCHER "${PROJECT_SOURCE_DIR}/tools/reach_link.sh;${dropped};${kept}")
    if(VANTOR_BUILD_TESTS)
        find_package(Python3 REQUIRED COMPONENTS Interpreter)
        add_test(NAME program_reaches_its_functions
                 COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tools/reach_check.py
                         ${dropped} ${kept} ${PROJECT_SOURCE_DIR}/tools/unreached.txt)
        set_tests_properties(program_reaches_its_functions PROPERTIES LABELS unit)
    endif()
endfunction()
