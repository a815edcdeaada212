#pragma once

// The mesh pass: draws a game mesh with the pass's own shaders, which decode the positions
// from the raw vertex bytes bound as a storage buffer, so the pipeline has no vertex input.
// One pipeline per depth, cull and format state. Recording thread only.

#include <array>
#include <span>
#include <unordered_map>
#include "common/types.h"
#include "render/vulkan/host_passes/host_pass_context.h"

namespace Render {
class Buffer;
class Image;
struct ImageViewInfo;
} // namespace Render

namespace Render::Vk::HostPasses {

struct MeshPipelineKey {
    u32 color_format = 0;
    u32 depth_format = 0;
    u8 depth_test = 0;
    u8 depth_write = 0;
    u32 depth_compare = 0;
    u32 cull_mode = 0;
    u32 front_face = 0;
    u8 depth_clamp = 0;
};
/// FNV-1a over the key's values (the three flags folded into one).
u64 MeshKeyHash(const MeshPipelineKey& key);

struct MeshBuffers {
    Buffer* index_buffer = nullptr;
    u64 index_buffer_offset = 0;
    u64 index_bytes = 0;
    u32 index_type = 0; ///< VkIndexType: 0 16-bit, 1 32-bit
    Buffer* vertex_buffer = nullptr;
    u64 vertex_binding_offset = 0;
    u64 vertex_range = 0;
};

class MeshPass {
public:
    explicit MeshPass(const HostPassContext& context);
    ~MeshPass();
    MeshPass(const MeshPass&) = delete;
    MeshPass& operator=(const MeshPass&) = delete;

    VkPipeline Get(VkDevice device, const MeshPipelineKey& key, std::span<const u32> vertex,
                   std::span<const u32> fragment);
    void Draw(const HostPassContext& context, Image& input, VkImageView input_view,
              Image& target, const ImageViewInfo& target_view, Image& depth,
              const ImageViewInfo& depth_view, VkPipeline pipeline, const VkViewport& viewport,
              const MeshBuffers& buffers, u32 index_count, const std::array<u32, 32>& push);

    std::size_t PipelineCount() const { return pipelines.size(); }

private:
    VkDevice device = VK_NULL_HANDLE;
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkSampler sampler = VK_NULL_HANDLE;
    std::unordered_map<u64, VkPipeline> pipelines;
};

} // namespace Render::Vk::HostPasses
