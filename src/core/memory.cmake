# Guest memory: the host layer, the guest address space and the memory manager.
add_library(vantor_memory STATIC
    ${PROJECT_SOURCE_DIR}/src/common/host/virtual_memory.cpp
    ${CMAKE_CURRENT_LIST_DIR}/address_space.cpp
    ${CMAKE_CURRENT_LIST_DIR}/memory.cpp
    ${CMAKE_CURRENT_LIST_DIR}/memory_backing.cpp
    ${CMAKE_CURRENT_LIST_DIR}/memory_query.cpp
)
target_link_libraries(vantor_memory PUBLIC vantor_common Boost::headers)
