vantor_add_test(NAME common_io_tests
    SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/io_file_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/path_util_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/console_errno_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/slot_vector_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/hash_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/env_switch_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/ab_variant_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/elf_info_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/key_manager_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/decoder_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/resources_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/text_checks_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/host_info_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/atomic_file_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/host_file_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/process_end_test.cpp
        $<TARGET_OBJECTS:vantor_test_throw_scope>
    LIBS vantor_common
    LABELS unit)
target_compile_definitions(common_io_tests PRIVATE VANTOR_SOURCE_DIR="${PROJECT_SOURCE_DIR}")

vantor_add_test(NAME common_auto_quality_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/auto_quality_test.cpp
    LIBS vantor_common
    LABELS unit)
