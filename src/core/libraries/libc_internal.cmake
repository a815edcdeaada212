# vantor_libc: the guest C library the system answers itself (heap, memory, string and math
# wrappers, bounds-checked copies, formatted output, file streams and the library's locks).
add_library(vantor_libc STATIC
    ${CMAKE_CURRENT_LIST_DIR}/libc_internal/block_map.cpp
    ${CMAKE_CURRENT_LIST_DIR}/libc_internal/heap.cpp
    ${CMAKE_CURRENT_LIST_DIR}/libc_internal/libc_internal.cpp
    ${CMAKE_CURRENT_LIST_DIR}/libc_internal/libc_io.cpp
    ${CMAKE_CURRENT_LIST_DIR}/libc_internal/libc_math.cpp
    ${CMAKE_CURRENT_LIST_DIR}/libc_internal/libc_mutex.cpp
    ${CMAKE_CURRENT_LIST_DIR}/libc_internal/libc_string.cpp
    ${CMAKE_CURRENT_LIST_DIR}/libc_internal/printf.cpp
)
target_link_libraries(vantor_libc PUBLIC vantor_kernel)
