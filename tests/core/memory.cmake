# Guest memory: the address space and the memory manager over a fake host layer (safe under
# sanitizers), plus the real guest window.
add_library(vantor_memory_test_support STATIC
    ${CMAKE_CURRENT_LIST_DIR}/memory/fake_host.cpp
    ${CMAKE_CURRENT_LIST_DIR}/memory/memory_fixture.cpp
)
target_link_libraries(vantor_memory_test_support PUBLIC vantor_memory vantor_test_support
                      GTest::gtest)

vantor_add_test(NAME core_memory_tests
    SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/memory/address_space_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/memory/memory_manager_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/memory/memory_query_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/memory/memory_backing_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/memory/memory_model_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/memory/free_range_index_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/memory/guest_string_test.cpp
    LIBS vantor_memory_test_support
    LABELS unit)

vantor_add_test(NAME core_memory_files_tests
    SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/memory/handle_table_lookup_test.cpp
    LIBS vantor_memory_test_support vantor_memory_files
    LABELS unit)

# Reserves the real guest window: plain builds only (sanitizer shadow memory overlaps it).
vantor_add_test(NAME core_memory_window_tests
    SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/memory/guest_window_test.cpp
    LIBS vantor_memory_test_support
    LABELS integration guestwindow)
