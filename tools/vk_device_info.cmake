# vk_device_info: prints what the renderer decides about the machine's Vulkan device.
add_executable(vk_device_info vk_device_info/main.cpp)
target_link_libraries(vk_device_info PRIVATE vantor_render_vulkan vantor_common)
