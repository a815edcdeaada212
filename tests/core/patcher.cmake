# Signal dispatch, code patching, the memory patcher and the console executable builder.
get_property(patcher_target GLOBAL PROPERTY VANTOR_PATCHER_TARGET)
if(NOT patcher_target)
    include(${PROJECT_SOURCE_DIR}/src/core/patcher.cmake)
    get_property(patcher_target GLOBAL PROPERTY VANTOR_PATCHER_TARGET)
endif()

set(patcher_guest_imports sceKernelGetpid@libkernel sceTestAdd@libSceTest
    g_test_counter@libSceTest@libSceTestModule:object)
# The same program twice, plain and wrapped, so that the check can compare the two.
foreach(kind elf self)
    if(kind STREQUAL "self")
        set(wrap SELF)
    else()
        set(wrap)
    endif()
    vantor_console_elf(patcher_sample_${kind} ${wrap}
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/patcher/guest/sample.c
        IMPORTS ${patcher_guest_imports}
        MODULE_NAME patcher_sample SDK_VERSION 0x05050031)
endforeach()

vantor_add_test(NAME core_patcher_tests
    SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/patcher/code_patcher_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/patcher/code_patcher_model_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/patcher/hang_watch_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/patcher/memory_patcher_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/patcher/signals_test.cpp
    LIBS ${patcher_target}
    LABELS unit)
add_dependencies(core_patcher_tests patcher_sample_elf patcher_sample_self)
target_compile_definitions(core_patcher_tests PRIVATE
    PATCHER_SAMPLE_ELF="${patcher_sample_elf_PATH}")

add_test(NAME make_console_elf_headers
    COMMAND ${VANTOR_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/patcher/check_console_elf.py
            ${patcher_sample_elf_PATH} ${patcher_sample_self_PATH})
set_tests_properties(make_console_elf_headers PROPERTIES LABELS unit)
