# Vulkan scheduler: ring, Flush, range tracker, allocator and format lookups against plain forms.
add_executable(vk_scheduler_bench vk_scheduler_bench.cpp)
target_link_libraries(vk_scheduler_bench PRIVATE vantor_render_runtime benchmark::benchmark)
