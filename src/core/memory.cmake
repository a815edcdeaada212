# Guest memory: the host layer, the guest address space and the memory manager.
add_library(vantor_memory STATIC
    ${PROJECT_SOURCE_DIR}/src/common/host/virtual_memory.cpp
    ${CMAKE_CURRENT_LIST_DIR}/address_space.cpp
    ${CMAKE_CURRENT_LIST_DIR}/memory.cpp
    ${CMAKE_CURRENT_LIST_DIR}/memory_backing.cpp
    ${CMAKE_CURRENT_LIST_DIR}/memory_query.cpp
    ${CMAKE_CURRENT_LIST_DIR}/free_range_index.cpp
    ${CMAKE_CURRENT_LIST_DIR}/guest_string.cpp
    ${CMAKE_CURRENT_LIST_DIR}/guest_copy.cpp
)
target_link_libraries(vantor_memory PUBLIC vantor_common Boost::headers)

# The GPU's checked view of guest memory over the memory manager, for the start-up and the
# graphics driver to hand the command processor and the translator.
add_library(vantor_memory_gpu STATIC ${CMAKE_CURRENT_LIST_DIR}/checked_guest_memory.cpp)
target_link_libraries(vantor_memory_gpu PUBLIC vantor_memory vantor_amdgpu)

# The descriptor lookup over the guest file system's table, for the start-up to attach.
add_library(vantor_memory_files STATIC ${CMAKE_CURRENT_LIST_DIR}/memory_handle_table_lookup.cpp)
target_link_libraries(vantor_memory_files PUBLIC vantor_memory vantor_file_sys)
