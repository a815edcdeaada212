# The pipeline cache: compile jobs and their threads.
vantor_add_test(NAME vk_pipeline_compiler_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/vulkan/vk_pipeline_compiler_test.cpp
    LIBS vantor_render_vulkan
    LABELS unit)
