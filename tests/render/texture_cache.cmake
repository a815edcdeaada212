# The texture cache's descriptions of images and views, without a device. The shadow-map
# decision reads the loaded executable's place from the memory patcher.
get_property(VANTOR_TC_PATCHER GLOBAL PROPERTY VANTOR_PATCHER_TARGET)
vantor_add_test(NAME texture_cache_info_test
    SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/texture_cache/format_class_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/texture_cache/shadow_scale_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/texture_cache/image_info_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/texture_cache/image_memory_test.cpp
        $<TARGET_OBJECTS:vantor_test_throw_scope>
    LIBS vantor_texture_image ${VANTOR_TC_PATCHER}
    LABELS unit)

# The cache's images, views, lookups, page watches and uploads on the CPU device.
vantor_add_test(NAME texture_cache_test
    SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/texture_cache/texture_cache_test.cpp
        $<TARGET_OBJECTS:vantor_test_vk_device>
    LIBS vantor_texture_cache vantor_test_spirv
    LABELS integration)
# Lavapipe's own sampling of a quad, the reference the cache's images are compared with.
include(EmbedShaders)
vantor_embed_shaders(TARGET texture_cache_test HEADER texture_quad_shaders.h
    SHADERS ${CMAKE_CURRENT_LIST_DIR}/texture_cache/shaders/quad.vert
            ${CMAKE_CURRENT_LIST_DIR}/texture_cache/shaders/quad_sample.frag)

# The tiling addressing: the CPU reference and the tile manager's tables against the fixtures'
# known answers, and the tiling shaders on the CPU device against the reference.
vantor_add_test(NAME texture_tiling_test WHOLE_COST 60
    SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/texture_cache/tiling_test.cpp
    LIBS vantor_texture_cache vantor_test_spirv
    LABELS unit)
# The tile-mode table against the kernel's (extracted by render/amdgpu.cmake; skipped without).
target_compile_definitions(texture_tiling_test PRIVATE
    VANTOR_GPU_REFERENCE_DIR="${gpu_reference_dir}")
if(TARGET gpu_reference_headers_extracted)
    add_dependencies(texture_tiling_test gpu_reference_headers_extracted)
endif()

# The cache's thread crossings (invalidations on game threads, write-backs on the scheduler's
# thread), in the ThreadSanitizer set too.
vantor_add_test(NAME texture_cache_threads_test
    SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/texture_cache/texture_cache_threads_test.cpp
        $<TARGET_OBJECTS:vantor_test_vk_device>
    LIBS vantor_texture_cache
    LABELS integration tsan)

# The cache under real write faults on guest memory watched through mprotect.
vantor_add_test(NAME texture_cache_fault_test
    SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/texture_cache/texture_cache_fault_test.cpp
        $<TARGET_OBJECTS:vantor_test_vk_device>
    LIBS vantor_texture_cache
    LABELS integration guestwindow)
