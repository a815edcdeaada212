# Texture packs, dumps and the picture manifest. The pack pictures come from a writer of the
# published .dds layout, run at build time into the build tree; Pillow (/usr/bin/python3)
# reads the dumps back.
set(_pictures_dir ${PROJECT_BINARY_DIR}/texture_replace_pictures)
set(_pictures_script ${CMAKE_CURRENT_LIST_DIR}/texture_replace/make_dds.py)
add_custom_command(OUTPUT ${_pictures_dir}/bc7_64.dds
    COMMAND /usr/bin/python3 ${_pictures_script} ${_pictures_dir}
    DEPENDS ${_pictures_script}
    COMMENT "Writing the texture pack test pictures"
    VERBATIM)
add_custom_target(texture_replace_pictures DEPENDS ${_pictures_dir}/bc7_64.dds)

# The manifest, the input states and the re-upload worker, without a device.
vantor_add_test(NAME texture_replace_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/texture_replace/tex_replace_test.cpp
    LIBS vantor_texture_replace PkgConfig::STB
    LABELS unit)

# The replacer inside the texture cache on the CPU device: scan, in-place and scaled
# replacement, dumps (their writer drained when the cache goes, in the ThreadSanitizer set),
# the manifest's pictures pasted at upload.
vantor_add_test(NAME texture_replacer_test WHOLE_COST 40
    SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/texture_replace/texture_replacer_test.cpp
        $<TARGET_OBJECTS:vantor_test_vk_device>
    LIBS vantor_texture_cache
    LABELS integration tsan)
target_compile_definitions(texture_replacer_test PRIVATE
    VANTOR_PICTURES_DIR="${_pictures_dir}"
    VANTOR_DUMP_CHECK="${CMAKE_CURRENT_LIST_DIR}/texture_replace/check_dump.py")
add_dependencies(texture_replacer_test texture_replace_pictures)
