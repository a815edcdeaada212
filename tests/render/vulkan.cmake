# The Vulkan device: choices made without a GPU, then the CPU device with the validation layer.
vantor_add_test(NAME vk_device_test
    SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/vulkan/vk_device_choice_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/vulkan/vk_memory_allocator_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/vulkan/vk_format_table_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/vulkan/vk_device_lost_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/vulkan/vk_command_recorder_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/vulkan/vk_range_tracker_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/../common/throw_scope.cpp
    LIBS vantor_render_vulkan
    LABELS unit)

vantor_add_test(NAME vk_lavapipe_test
    SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/vulkan/vk_instance_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/vulkan/vk_test_device.cpp
    LIBS vantor_render_vulkan
    LABELS integration)

vantor_add_test(NAME vk_scheduler_test
    SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/vulkan/vk_scheduler_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/vulkan/vk_test_device.cpp
        ${CMAKE_CURRENT_LIST_DIR}/../common/throw_scope.cpp
    LIBS vantor_render_vulkan
    LABELS integration)

vantor_add_test(NAME vk_device_info_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/vulkan/vk_device_info_test.cpp
    LABELS integration)
add_dependencies(vk_device_info_test vk_device_info)
target_compile_definitions(vk_device_info_test PRIVATE
                           VK_DEVICE_INFO="$<TARGET_FILE:vk_device_info>")
