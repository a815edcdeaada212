# vantor_loader: the ELF/SELF reader, the NID table and import stubs, the symbol table, modules,
# the linker with thread-local storage and the game's entry, and the library registration.
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
get_target_property(_vantor_openssl_global OpenSSL::Crypto IMPORTED_GLOBAL)
if(NOT _vantor_openssl_global)
    set_target_properties(OpenSSL::Crypto PROPERTIES IMPORTED_GLOBAL TRUE)
endif()

# The NID table: the console's symbol names plus every name the emulated libraries register.
add_executable(vantor_nid_table_gen
    ${CMAKE_CURRENT_LIST_DIR}/aerolib/gen_nid_table.cpp
    ${CMAKE_CURRENT_LIST_DIR}/aerolib/nid.cpp
)
target_include_directories(vantor_nid_table_gen PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(vantor_nid_table_gen PRIVATE OpenSSL::Crypto)

file(GLOB_RECURSE VANTOR_HLE_LIBRARY_SOURCES CONFIGURE_DEPENDS
     ${PROJECT_SOURCE_DIR}/src/core/libraries/*.cpp ${PROJECT_SOURCE_DIR}/src/core/libraries/*.inc)
set(VANTOR_SYMBOL_NAMES "${VANTOR_DATA_DIR}/console_symbol_names.txt")
set(VANTOR_NID_TABLE "${PROJECT_BINARY_DIR}/src/core/aerolib/nid_table_data.cpp")
add_custom_command(OUTPUT ${VANTOR_NID_TABLE}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/src/core/aerolib
    COMMAND vantor_nid_table_gen ${VANTOR_NID_TABLE} ${VANTOR_SYMBOL_NAMES}
            ${VANTOR_HLE_LIBRARY_SOURCES}
    DEPENDS vantor_nid_table_gen ${VANTOR_SYMBOL_NAMES} ${VANTOR_HLE_LIBRARY_SOURCES}
    COMMENT "Generating the NID table"
    VERBATIM)

add_library(vantor_loader STATIC
    ${CMAKE_CURRENT_LIST_DIR}/aerolib/aerolib.cpp
    ${CMAKE_CURRENT_LIST_DIR}/aerolib/nid.cpp
    ${CMAKE_CURRENT_LIST_DIR}/aerolib/stubs.cpp
    ${VANTOR_NID_TABLE}
    ${CMAKE_CURRENT_LIST_DIR}/loader/elf.cpp
    ${CMAKE_CURRENT_LIST_DIR}/loader/guest_code_memory.cpp
    ${CMAKE_CURRENT_LIST_DIR}/loader/symbols_resolver.cpp
    ${CMAKE_CURRENT_LIST_DIR}/guest_entry.cpp
    ${CMAKE_CURRENT_LIST_DIR}/guest_entry_x64.S
    ${CMAKE_CURRENT_LIST_DIR}/libraries/libs.cpp
    ${CMAKE_CURRENT_LIST_DIR}/linker.cpp
    ${CMAKE_CURRENT_LIST_DIR}/module.cpp
    ${CMAKE_CURRENT_LIST_DIR}/module_ranges.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tls.cpp
    ${PROJECT_SOURCE_DIR}/src/common/host/tls.cpp
)
target_link_libraries(vantor_loader PUBLIC vantor_common vantor_memory vantor_file_sys
                      PRIVATE OpenSSL::Crypto)

# Signal dispatch, the code patcher and the memory patcher join this library.
include(${CMAKE_CURRENT_LIST_DIR}/patcher.cmake OPTIONAL)
