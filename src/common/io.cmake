# Host files, user folders, keys, game identity and the smaller shared helpers.
target_sources(vantor_common PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/console_errno.cpp
    ${CMAKE_CURRENT_LIST_DIR}/decoder.cpp
    ${CMAKE_CURRENT_LIST_DIR}/elf_info.cpp
    ${CMAKE_CURRENT_LIST_DIR}/env_switch.cpp
    ${CMAKE_CURRENT_LIST_DIR}/hash.cpp
    ${CMAKE_CURRENT_LIST_DIR}/io_file.cpp
    ${CMAKE_CURRENT_LIST_DIR}/key_manager.cpp
    ${CMAKE_CURRENT_LIST_DIR}/path_util.cpp
    ${CMAKE_CURRENT_LIST_DIR}/text_checks.cpp
    ${CMAKE_CURRENT_LIST_DIR}/host/atomic_file.cpp
    ${CMAKE_CURRENT_LIST_DIR}/host/code_sync.cpp
    ${CMAKE_CURRENT_LIST_DIR}/host/code_write.cpp
    ${CMAKE_CURRENT_LIST_DIR}/host/descriptors.cpp
    ${CMAKE_CURRENT_LIST_DIR}/host/file.cpp
    ${CMAKE_CURRENT_LIST_DIR}/host/file_stream.cpp
    ${CMAKE_CURRENT_LIST_DIR}/host/futex.cpp
    ${CMAKE_CURRENT_LIST_DIR}/host/host_info.cpp
    ${CMAKE_CURRENT_LIST_DIR}/host/paths.cpp
    ${CMAKE_CURRENT_LIST_DIR}/host/process_end.cpp
    ${CMAKE_CURRENT_LIST_DIR}/host/reserved_memory.cpp
    ${CMAKE_CURRENT_LIST_DIR}/host/safe_read.cpp
    ${CMAKE_CURRENT_LIST_DIR}/host/guarded_copy_x64.S
    ${CMAKE_CURRENT_LIST_DIR}/host/signals.cpp
)
target_link_libraries(vantor_common PUBLIC toml11::toml11)
include(${PROJECT_SOURCE_DIR}/src/resources/resources.cmake)
