#pragma once

// The graphics pipelines the program draws with itself (host passes, the overlay, the
// presenter's post-processing, the multisample copies): two stages, triangle lists, dynamic
// rendering, viewport and scissor set while recording. One description names what differs;
// everything else is written out once here.

#include <span>
#include <string_view>
#include "common/types.h"
#include "render/vulkan/vk_common.h"

namespace Render::Vk {

struct SimplePipelineDesc {
    VkShaderModule vertex = VK_NULL_HANDLE;
    VkShaderModule fragment = VK_NULL_HANDLE;
    const VkSpecializationInfo* fragment_specialization = nullptr;
    /// Vertex buffers and attributes; null: the vertex shader makes its own positions.
    const VkPipelineVertexInputStateCreateInfo* vertex_input = nullptr;
    VkCullModeFlags cull_mode = VK_CULL_MODE_NONE;
    VkFrontFace front_face = VK_FRONT_FACE_COUNTER_CLOCKWISE;
    bool depth_clamp = false;
    VkSampleCountFlagBits samples = VK_SAMPLE_COUNT_1_BIT;
    /// Depth and stencil tests; left as made here, both off.
    VkPipelineDepthStencilStateCreateInfo depth_stencil{
        VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
    /// One blend state and one format per colour attachment.
    std::span<const VkPipelineColorBlendAttachmentState> blends;
    std::span<const VkFormat> color_formats;
    VkFormat depth_format = VK_FORMAT_UNDEFINED;
    VkFormat stencil_format = VK_FORMAT_UNDEFINED;
    /// The viewport and scissor counts are set while recording as well (no count here).
    bool viewport_with_count = false;
    VkPipelineLayout layout = VK_NULL_HANDLE;
};

/// The pipeline of the description; a failure is `Check`'s, with `what` as its text. The shader
/// modules stay the caller's. Safe on any thread.
VkPipeline CreateSimplePipeline(VkDevice device, const SimplePipelineDesc& desc,
                                std::string_view what);

/// The colour blend of one attachment: off (the source written as it is) with the mask given.
constexpr VkPipelineColorBlendAttachmentState WriteBlend(u32 write_mask = 0xF) {
    VkPipelineColorBlendAttachmentState blend{};
    blend.colorWriteMask = write_mask;
    return blend;
}

/// A full-screen triangle (the vertex shader makes its clockwise positions; back faces culled)
/// writing one colour attachment. The description points at `blend` and `format`, which must
/// outlive the pipeline's creation.
inline SimplePipelineDesc FullScreenTriangleDesc(VkShaderModule vertex, VkShaderModule fragment,
                                                 const VkPipelineColorBlendAttachmentState& blend,
                                                 const VkFormat& format, VkPipelineLayout layout) {
    SimplePipelineDesc desc;
    desc.vertex = vertex;
    desc.fragment = fragment;
    desc.cull_mode = VK_CULL_MODE_BACK_BIT;
    desc.front_face = VK_FRONT_FACE_CLOCKWISE;
    desc.blends = std::span{&blend, 1};
    desc.color_formats = std::span{&format, 1};
    desc.layout = layout;
    return desc;
}

/// Draws the bound pipeline's full-screen triangle into `view` (colour-attachment layout) over
/// `area`. Every pixel of the area is drawn, so its earlier contents are neither loaded nor
/// cleared.
void DrawFullScreenTriangle(VkCommandBuffer cmd, VkImageView view, const VkRect2D& area);

} // namespace Render::Vk
