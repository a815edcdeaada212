# Builders of console-format test executables, used by the loader and kernel tests.
find_package(Python3 COMPONENTS Interpreter REQUIRED)
set(VANTOR_PYTHON "${Python3_EXECUTABLE}" CACHE INTERNAL "Python 3 for the build-time tools")
set(VANTOR_MAKE_CONSOLE_ELF "${CMAKE_CURRENT_LIST_DIR}/make_console_elf/make_console_elf.py"
    CACHE INTERNAL "Console executable builder")

# vantor_console_elf(<name> SOURCES <c or asm files...> [OUT <file>] [SELF]
#                    [IMPORTS <NAME@LIBRARY[@MODULE][:object]>...] [EXPORTS <function>...]
#                    [ENTRY <symbol>]
#                    [SDK_VERSION <number>] [MODULE_NAME <text>] [CFLAGS <flags...>]
#                    [LDFLAGS <flags...>])
# Builds one console executable at build time through the custom target <name>. The file goes to
# OUT (default: <current binary dir>/<name>.elf, or .self with SELF); the variable
# <name>_PATH is set to it in the caller's scope (and the target's property ELF). Tests add the target as a dependency and get
# the path through a compile definition, e.g.
#   vantor_console_elf(hello_guest SOURCES guest/hello.c IMPORTS sceKernelUsleep@libkernel)
#   add_dependencies(my_test hello_guest)
#   target_compile_definitions(my_test PRIVATE HELLO_GUEST="${hello_guest_PATH}")
function(vantor_console_elf NAME)
    cmake_parse_arguments(E "SELF" "OUT;ENTRY;SDK_VERSION;MODULE_NAME"
                          "SOURCES;IMPORTS;EXPORTS;CFLAGS;LDFLAGS"
                          ${ARGN})
    if(NOT E_SOURCES)
        message(FATAL_ERROR "vantor_console_elf(${NAME}): no SOURCES")
    endif()
    if(NOT E_OUT)
        if(E_SELF)
            set(E_OUT "${CMAKE_CURRENT_BINARY_DIR}/${NAME}.self")
        else()
            set(E_OUT "${CMAKE_CURRENT_BINARY_DIR}/${NAME}.elf")
        endif()
    endif()
    set(sources)
    # A source may include headers beside it: the executable is made again when one changes.
    set(headers)
    foreach(src IN LISTS E_SOURCES)
        get_filename_component(abs "${src}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
        list(APPEND sources "${abs}")
        get_filename_component(dir "${abs}" DIRECTORY)
        file(GLOB beside CONFIGURE_DEPENDS "${dir}/*.h")
        list(APPEND headers ${beside})
    endforeach()
    list(REMOVE_DUPLICATES headers)
    set(args -o "${E_OUT}" --cc "${CMAKE_C_COMPILER}")
    foreach(imp IN LISTS E_IMPORTS)
        list(APPEND args "--import=${imp}")
    endforeach()
    foreach(exp IN LISTS E_EXPORTS)
        list(APPEND args "--export=${exp}")
    endforeach()
    foreach(flag IN LISTS E_CFLAGS)
        list(APPEND args "--cflag=${flag}")
    endforeach()
    foreach(flag IN LISTS E_LDFLAGS)
        list(APPEND args "--ldflag=${flag}")
    endforeach()
    if(E_ENTRY)
        list(APPEND args --entry "${E_ENTRY}")
    endif()
    if(E_SDK_VERSION)
        list(APPEND args --sdk-version "${E_SDK_VERSION}")
    endif()
    if(E_MODULE_NAME)
        list(APPEND args --module-name "${E_MODULE_NAME}")
    endif()
    if(E_SELF)
        list(APPEND args --self)
    endif()
    add_custom_command(OUTPUT "${E_OUT}"
        COMMAND "${VANTOR_PYTHON}" "${VANTOR_MAKE_CONSOLE_ELF}" ${args} ${sources}
        DEPENDS "${VANTOR_MAKE_CONSOLE_ELF}" ${sources} ${headers}
        COMMENT "Building console executable ${NAME}"
        VERBATIM)
    add_custom_target(${NAME} DEPENDS "${E_OUT}")
    # For users in other folders, where the variable is not seen: $<TARGET_PROPERTY:<name>,ELF>.
    set_target_properties(${NAME} PROPERTIES ELF "${E_OUT}")
    set(${NAME}_PATH "${E_OUT}" PARENT_SCOPE)
endfunction()
