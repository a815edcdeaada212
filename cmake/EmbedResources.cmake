# Turns files into byte arrays of the program at build time.
#
# vantor_embed_resources(TARGET <target> OUTPUT <file.cpp> BASE <folder> FILES <files...>)
# adds to the target a generated source that defines EmbeddedResources::Data::Files: one
# {path, data, size} row per file, in the order given, the path being the file's path
# relative to BASE with '/' separators. The source is rebuilt when a file changes.
#
# Run as a script (cmake -P) it writes that source; the function sets this up.

if(CMAKE_SCRIPT_MODE_FILE)
    string(REPLACE "|" ";" EMBED_FILES "${EMBED_FILES}")
    set(rows "")
    set(arrays "")
    set(index 0)
    foreach(file IN LISTS EMBED_FILES)
        file(READ "${file}" hex HEX)
        file(SIZE "${file}" size)
        string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
        file(RELATIVE_PATH key "${EMBED_BASE}" "${file}")
        # A trailing zero keeps empty files legal as arrays; the size leaves it out.
        string(APPEND arrays "alignas(16) const unsigned char File${index}[] = {${bytes}0x00};\n")
        string(APPEND rows "    {\"${key}\", File${index}, ${size}},\n")
        math(EXPR index "${index} + 1")
    endforeach()
    file(WRITE "${EMBED_OUTPUT}.tmp"
         "// Generated at build time from the resource files; do not edit.\n"
         "#include \"resources/embedded_data.h\"\n\n"
         "namespace EmbeddedResources::Data {\n\nnamespace {\n${arrays}} // namespace\n\n"
         "const EmbeddedFile Files[] = {\n${rows}};\n"
         "const std::size_t FileCount = ${index};\n\n"
         "} // namespace EmbeddedResources::Data\n")
    file(COPY_FILE "${EMBED_OUTPUT}.tmp" "${EMBED_OUTPUT}" ONLY_IF_DIFFERENT)
    file(REMOVE "${EMBED_OUTPUT}.tmp")
    return()
endif()

set(VANTOR_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

function(vantor_embed_resources)
    cmake_parse_arguments(E "" "TARGET;OUTPUT;BASE" "FILES" ${ARGN})
    # '|' carries the list through the command line as one argument.
    string(REPLACE ";" "|" joined_files "${E_FILES}")
    add_custom_command(
        OUTPUT ${E_OUTPUT}
        COMMAND ${CMAKE_COMMAND} -DEMBED_OUTPUT=${E_OUTPUT} -DEMBED_BASE=${E_BASE}
                "-DEMBED_FILES=${joined_files}" -P ${VANTOR_EMBED_SCRIPT}
        DEPENDS ${E_FILES} ${VANTOR_EMBED_SCRIPT}
        COMMENT "Embedding resources into ${E_OUTPUT}"
        VERBATIM)
    target_sources(${E_TARGET} PRIVATE ${E_OUTPUT})
endfunction()
