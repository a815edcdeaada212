# The host passes: the registry's dispatch against a binary search, and passes on the CPU
# device against an image copy.
add_executable(host_passes_bench host_passes_bench.cpp)
target_link_libraries(host_passes_bench PRIVATE vantor_rasterizer benchmark::benchmark)

# The game's effect passes on the CPU device: the sprites pass against a copy of its pool, the
# full-screen passes against a copy of their target, the scene copy against the same mesh
# drawn through vertex input.
add_executable(host_passes_effects_bench host_passes_effects_bench.cpp)
target_link_libraries(host_passes_effects_bench PRIVATE vantor_rasterizer benchmark::benchmark)
# The sprites pass's doubles and the vertex-input mesh are the device tests'.
target_include_directories(host_passes_effects_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests
                                                             ${PROJECT_BINARY_DIR}/src/render)
include(EmbedShaders)
vantor_embed_shaders(TARGET host_passes_effects_bench HEADER vertex_input_shaders.h
    NO_OPTIMIZE NAMESPACE Render::Vk::VertexInputShaders
    SHADERS ${PROJECT_SOURCE_DIR}/tests/render/vulkan/host_passes/mesh_vertex_input.vert)
