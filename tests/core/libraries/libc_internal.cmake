# The guest C library.
vantor_add_test(NAME libc_heap_string_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/libc_internal/heap_string_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/libc_internal/block_map_test.cpp
    LIBS vantor_libc
    LABELS unit)

vantor_add_test(NAME libc_format_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/libc_internal/printf_test.cpp
    LIBS vantor_libc
    LABELS unit)

vantor_add_test(NAME libc_stream_lock_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/libc_internal/stream_lock_test.cpp
    LIBS vantor_libc
    LABELS unit)
