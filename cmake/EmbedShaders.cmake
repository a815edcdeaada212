# Compiles GLSL shaders to SPIR-V at build time, checks every module with spirv-val and turns
# each into an array of 32-bit words of the program.
#
# vantor_embed_shaders(TARGET <target> HEADER <name.h> SHADERS <file.vert|.frag|.comp...>)
# adds to the target a generated header (under the build folder's "shaders/" include path)
# declaring, for a file "post_process.frag", `inline constexpr u32 PostProcessFragSpv[]`.
# NO_OPTIMIZE compiles without -O (the modules keep their debug names); DEPENDS lists files
# the shaders include; INCLUDE_DIRS and DEFINES go to the compiler; NAMESPACE replaces
# Render::Vk::Shaders (for variants of modules embedded elsewhere under the same names).
#
# Run as a script (cmake -P) it writes the header from the compiled modules.

if(CMAKE_SCRIPT_MODE_FILE)
    string(REPLACE "|" ";" SPV_FILES "${SPV_FILES}")
    string(REPLACE "|" ";" SPV_NAMES "${SPV_NAMES}")
    if(NOT SPV_NAMESPACE)
        set(SPV_NAMESPACE Render::Vk::Shaders)
    endif()
    set(arrays "")
    foreach(file name IN ZIP_LISTS SPV_FILES SPV_NAMES)
        file(READ "${file}" hex HEX)
        # Little-endian words: four bytes a word, read back to front.
        string(REGEX REPLACE "([0-9a-f][0-9a-f])([0-9a-f][0-9a-f])([0-9a-f][0-9a-f])([0-9a-f][0-9a-f])"
               "0x\\4\\3\\2\\1u," words "${hex}")
        string(APPEND arrays "inline constexpr u32 ${name}[] = {${words}};\n")
    endforeach()
    file(WRITE "${SPV_OUTPUT}.tmp"
         "// Generated at build time from the GLSL shaders; do not edit.\n#pragma once\n\n"
         "#include \"common/types.h\"\n\nnamespace ${SPV_NAMESPACE} {\n\n${arrays}\n"
         "} // namespace ${SPV_NAMESPACE}\n")
    file(COPY_FILE "${SPV_OUTPUT}.tmp" "${SPV_OUTPUT}" ONLY_IF_DIFFERENT)
    file(REMOVE "${SPV_OUTPUT}.tmp")
    return()
endif()

set(VANTOR_EMBED_SHADERS_SCRIPT ${CMAKE_CURRENT_LIST_FILE})
find_program(VANTOR_GLSLC glslc REQUIRED)
find_program(VANTOR_SPIRV_VAL spirv-val REQUIRED)

function(vantor_embed_shaders)
    cmake_parse_arguments(S "NO_OPTIMIZE" "TARGET;HEADER;NAMESPACE" "SHADERS;DEPENDS;INCLUDE_DIRS;DEFINES"
                          ${ARGN})
    set(optimize -O)
    if(S_NO_OPTIMIZE)
        set(optimize "")
    endif()
    set(extra "")
    foreach(dir ${S_INCLUDE_DIRS})
        list(APPEND extra -I ${dir})
    endforeach()
    foreach(define ${S_DEFINES})
        list(APPEND extra -D${define})
    endforeach()
    set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/shaders)
    file(MAKE_DIRECTORY ${out_dir})
    set(spv_files "")
    set(names "")
    foreach(shader ${S_SHADERS})
        get_filename_component(file_name ${shader} NAME)
        set(spv ${out_dir}/${file_name}.spv)
        # post_process.frag -> PostProcessFragSpv
        string(REPLACE "." "_" stem ${file_name})
        string(REPLACE "_" ";" parts ${stem})
        set(name "")
        foreach(part ${parts})
            string(SUBSTRING ${part} 0 1 first)
            string(TOUPPER ${first} first)
            string(SUBSTRING ${part} 1 -1 rest)
            string(APPEND name "${first}${rest}")
        endforeach()
        string(APPEND name "Spv")
        add_custom_command(
            OUTPUT ${spv}
            COMMAND ${VANTOR_GLSLC} --target-env=vulkan1.3 ${optimize} ${extra} -o ${spv} ${shader}
            COMMAND ${VANTOR_SPIRV_VAL} --target-env vulkan1.3 ${spv}
            DEPENDS ${shader} ${S_DEPENDS}
            COMMENT "Compiling ${file_name}"
            VERBATIM)
        list(APPEND spv_files ${spv})
        list(APPEND names ${name})
    endforeach()
    string(REPLACE ";" "|" joined_files "${spv_files}")
    string(REPLACE ";" "|" joined_names "${names}")
    set(header ${out_dir}/${S_HEADER})
    add_custom_command(
        OUTPUT ${header}
        COMMAND ${CMAKE_COMMAND} -DSPV_OUTPUT=${header} "-DSPV_FILES=${joined_files}"
                "-DSPV_NAMES=${joined_names}" "-DSPV_NAMESPACE=${S_NAMESPACE}"
                -P ${VANTOR_EMBED_SHADERS_SCRIPT}
        DEPENDS ${spv_files} ${VANTOR_EMBED_SHADERS_SCRIPT}
        COMMENT "Embedding shaders into ${S_HEADER}"
        VERBATIM)
    target_sources(${S_TARGET} PRIVATE ${header})
    target_include_directories(${S_TARGET} PRIVATE ${CMAKE_CURRENT_BINARY_DIR})
endfunction()
