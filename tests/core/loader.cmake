# Loader and linker tests.
vantor_add_test(NAME loader_nid_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/loader/nid_test.cpp
    LIBS vantor_loader
    LABELS unit)

vantor_add_test(NAME loader_nid_table_gen_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/loader/nid_table_gen_test.cpp
    LIBS vantor_loader
    LABELS unit)
add_dependencies(loader_nid_table_gen_test vantor_nid_table_gen)
target_compile_definitions(loader_nid_table_gen_test PRIVATE
    NID_TABLE_GEN="$<TARGET_FILE:vantor_nid_table_gen>")

vantor_add_test(NAME loader_elf_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/loader/elf_test.cpp
    LIBS vantor_loader
    LABELS unit)

vantor_add_test(NAME loader_libs_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/loader/libs_test.cpp
    LIBS vantor_loader
    LABELS unit)

vantor_add_test(NAME loader_linker_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/loader/linker_test.cpp
    LIBS vantor_loader
    LABELS unit)

# Guest code made by the test-executable builder, run in the real guest address window.
if(COMMAND vantor_console_elf)
    vantor_console_elf(loader_guest_tls_calls SELF
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/loader/guest/tls_calls.c
        IMPORTS sceTestThreadId@libSceTest sceTestYield@libSceTest sceTestRecord@libSceTest
                sceKernelUsleep@libkernel
        MODULE_NAME loader_guest)
    vantor_console_elf(loader_guest_start_module
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/loader/guest/start_module.c
        IMPORTS sceTestRecord@libSceTest Need_sceLibc@libc:object
        MODULE_NAME loader_module)
    vantor_add_test(NAME loader_guest_run_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/loader/guest_run_test.cpp
        LIBS vantor_loader
        LABELS integration guestwindow)
    add_dependencies(loader_guest_run_test loader_guest_tls_calls loader_guest_start_module)
    add_dependencies(loader_linker_test loader_guest_tls_calls)
    target_compile_definitions(loader_linker_test PRIVATE
        LOADER_GUEST_SELF="${loader_guest_tls_calls_PATH}")
    target_compile_definitions(loader_guest_run_test PRIVATE
        LOADER_GUEST_SELF="${loader_guest_tls_calls_PATH}"
        LOADER_GUEST_MODULE="${loader_guest_start_module_PATH}")
else()
    vantor_missing_for_tests("the console executable builder is missing: the guest-code loader tests are not built")
endif()
