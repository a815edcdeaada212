# The pipeline cache: compile jobs and their threads.
vantor_add_test(NAME vk_pipeline_compiler_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/vulkan/vk_pipeline_compiler_test.cpp
    LIBS vantor_render_vulkan
    LABELS unit)

# The bind after a pipeline bind: push-constant and descriptor memos, with recorded commands.
vantor_add_test(NAME vk_pipeline_bind_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/vulkan/vk_pipeline_bind_test.cpp
    LIBS vantor_render_vulkan
    LABELS unit)

# Pipelines on the CPU device with the validation layer: shared layouts, binds that a
# dispatch sees, the optimised build's swap and shader modules.
vantor_add_test(NAME vk_pipeline_base_test
    SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/vulkan/vk_pipeline_base_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/vulkan/vk_test_device.cpp
        ${CMAKE_CURRENT_LIST_DIR}/../common/throw_scope.cpp
    LIBS vantor_render_vulkan vantor_test_spirv
    LABELS integration)

# The pipeline cache's store: blob files, packs (damaged ones too), seeding, the size cap and a
# write killed half-way.
vantor_add_test(NAME cache_storage_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/cache_storage_test.cpp
    LIBS vantor_cache_storage vantor_test_support
    LABELS unit)

# The host copy that replaces the game's range-copy shader: batches and bounds.
vantor_add_test(NAME vk_shader_hle_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/vulkan/vk_shader_hle_test.cpp
    LIBS vantor_render_vulkan
    LABELS unit)
