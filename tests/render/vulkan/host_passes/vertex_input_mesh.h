/*
 * Draws an indexed mesh from plain float positions, as a reference picture for the mesh pass.
 * DecodePositions turns raw vertex bytes into packed floats; the caller puts them in a buffer and
 * hands it to VertexInputMesh::Draw. The class's constructor fixes attachment formats, culling and
 * depth state from a MeshPipelineKey, so one object suits only targets and draws of that key. Draw
 * records into the scheduler's current command buffer and does not submit, so the object, the
 * images and the buffers must outlive the GPU's work.
 */
#pragma once

// The scene copy's mesh drawn the usual way, for comparison with the mesh pass: the positions
// decoded on the CPU into a buffer of three floats a vertex, a pipeline that reads them through
// vertex input, the pass's own fragment shader, and the same depth, cull and viewport state.
// Shared by the scene copy's device test and the effect passes' benchmark.

#include <array>
#include <cstring>
#include <span>
#include <vector>
#include "common/assert.h"
#include "render/buffer_cache/buffer.h"
#include "render/texture_cache/image.h"
#include "render/vulkan/host_passes/mesh_pass.h"
#include "render/vulkan/vk_instance.h"
#include "render/vulkan/vk_platform.h"
#include "render/vulkan/vk_runtime.h"
#include "render/vulkan/vk_scheduler.h"
#include "render/vulkan/vk_shader_util.h"
#include "render/vulkan/vk_simple_pipeline.h"
#include "shaders/host_pass_shaders.h"
#include "shaders/vertex_input_shaders.h"

namespace Render::Vk::HostPassTest {

/// A 16-bit component as the mesh pass's vertex shader decodes it: (2v + 1) / 65535, the
/// signed form sign-extended first.
inline f32 DecodeComponent(u32 v, bool is_signed) {
    // The cast to s16 keeps the low 16 bits and carries their sign up; the doubling is then done
    // unsigned, where wrapping is defined. Signed 0x8000 becomes -32768, then -65535, so -1.0, and
    // 0x7FFF gives exactly 1.0. Unsigned 0 gives 1/65535 and 0xFFFF slightly more than 2, so zero
    // itself is never produced.
    const u32 extended = is_signed ? static_cast<u32>(static_cast<s32>(static_cast<s16>(v))) : v;
    return static_cast<f32>(static_cast<s32>(extended * 2u + 1u)) / 65535.0f;
}

/// The positions the mesh pass reads from raw vertex bytes (format mode 1: three floats;
/// 2: signed 16-bit; otherwise unsigned 16-bit), for `count` vertices of `stride` bytes.
inline std::vector<f32> DecodePositions(std::span<const u8> bytes, u32 mode, u32 stride,
                                        u32 count) {
    // Nothing is bounds-checked: the span must reach the last vertex's start plus 12 bytes in mode
    // 1, or plus 6 bytes in the 16-bit modes. A count of zero gives an empty vector.
    std::vector<f32> xyz;
    xyz.reserve(std::size_t{count} * 3);
    for (u32 v = 0; v < count; ++v) {
        // Widened before the multiplication, so a large mesh does not wrap in 32 bits. With a
        // stride of 8, vertex 2 starts at byte 16, and whatever follows its three components is
        // skipped.
        const u8* at = bytes.data() + std::size_t{v} * stride;
        for (u32 c = 0; c < 3; ++c) {
            if (mode == 1) {
                f32 value;
                // Copied rather than read through a cast pointer, since the stride may leave a
                // vertex unaligned for a float.
                std::memcpy(&value, at + 4 * c, 4);
                xyz.push_back(value);
            } else {
                u16 half;
                std::memcpy(&half, at + 2 * c, 2);
                xyz.push_back(DecodeComponent(half, mode == 2));
            }
        }
    }
    return xyz;
}

// Owns its five Vulkan objects except the device, which it borrows from the instance.
class VertexInputMesh {
public:
    VertexInputMesh(const Instance& instance, const HostPasses::MeshPipelineKey& key)
        : device{instance.GetDevice()} {
        auto& d = Dispatch();
        VkSamplerCreateInfo sampler_info{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
        // Nearest and clamped, so the fragment shader gets unfiltered texels of the input image.
        sampler_info.magFilter = sampler_info.minFilter = VK_FILTER_NEAREST;
        sampler_info.addressModeU = sampler_info.addressModeV = sampler_info.addressModeW =
            VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
        Check(d.vkCreateSampler(device, &sampler_info, nullptr, &sampler), "reference sampler");
        const VkDescriptorSetLayoutBinding binding{0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER,
                                                   1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr};
        VkDescriptorSetLayoutCreateInfo set_info{
            VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
        // Push descriptors let Draw write the image binding straight into the command buffer, with
        // no pool or set to keep alive. The layout needs this flag for vkCmdPushDescriptorSetKHR.
        set_info.flags = VK_DESCRIPTOR_SET_LAYOUT_CREATE_PUSH_DESCRIPTOR_BIT_KHR;
        set_info.bindingCount = 1;
        set_info.pBindings = &binding;
        Check(d.vkCreateDescriptorSetLayout(device, &set_info, nullptr, &set_layout),
              "reference set layout");
        // 128 bytes are the 32 words Draw takes. The stage flags must stay the same as those in
        // vkCmdPushConstants there.
        const VkPushConstantRange range{VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT,
                                        0, 128};
        VkPipelineLayoutCreateInfo layout_info{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
        layout_info.setLayoutCount = 1;
        layout_info.pSetLayouts = &set_layout;
        layout_info.pushConstantRangeCount = 1;
        layout_info.pPushConstantRanges = &range;
        Check(d.vkCreatePipelineLayout(device, &layout_info, nullptr, &layout),
              "reference layout");

        // Twelve bytes a vertex: the three tightly packed floats that DecodePositions writes.
        const VkVertexInputBindingDescription vertex_binding{0, 12,
                                                             VK_VERTEX_INPUT_RATE_VERTEX};
        const VkVertexInputAttributeDescription attribute{0, 0, VK_FORMAT_R32G32B32_SFLOAT, 0};
        VkPipelineVertexInputStateCreateInfo input{
            VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
        input.vertexBindingDescriptionCount = 1;
        input.pVertexBindingDescriptions = &vertex_binding;
        input.vertexAttributeDescriptionCount = 1;
        input.pVertexAttributeDescriptions = &attribute;
        const VkShaderModule vert = CompileSPV(VertexInputShaders::MeshVertexInputVertSpv, device);
        const VkShaderModule frag = CompileSPV(Shaders::SceneCopyFragSpv, device);
        ASSERT(vert != VK_NULL_HANDLE && frag != VK_NULL_HANDLE);
        const VkFormat color_format = static_cast<VkFormat>(key.color_format);
        const VkFormat depth_format = static_cast<VkFormat>(key.depth_format);
        const VkPipelineColorBlendAttachmentState blend = WriteBlend();
        SimplePipelineDesc desc;
        desc.vertex = vert;
        desc.fragment = frag;
        // The description points at locals of this constructor, so they have to live until
        // CreateSimplePipeline returns.
        desc.vertex_input = &input;
        desc.cull_mode = key.cull_mode;
        desc.front_face = static_cast<VkFrontFace>(key.front_face);
        desc.depth_clamp = key.depth_clamp;
        desc.depth_stencil.depthTestEnable = key.depth_test;
        desc.depth_stencil.depthWriteEnable = key.depth_write;
        desc.depth_stencil.depthCompareOp = static_cast<VkCompareOp>(key.depth_compare);
        desc.blends = std::span{&blend, 1};
        desc.color_formats = std::span{&color_format, 1};
        desc.depth_format = depth_format;
        desc.layout = layout;
        pipeline = CreateSimplePipeline(device, desc, "reference pipeline");
        // A finished pipeline no longer needs its shader modules.
        d.vkDestroyShaderModule(device, vert, nullptr);
        d.vkDestroyShaderModule(device, frag, nullptr);
    }
    // Destroys at once, without waiting: the GPU must have finished the recorded draws first.
    ~VertexInputMesh() {
        auto& d = Dispatch();
        d.vkDestroyPipeline(device, pipeline, nullptr);
        d.vkDestroyPipelineLayout(device, layout, nullptr);
        d.vkDestroyDescriptorSetLayout(device, set_layout, nullptr);
        d.vkDestroySampler(device, sampler, nullptr);
    }
    // A copy would destroy the same handles a second time.
    VertexInputMesh(const VertexInputMesh&) = delete;
    VertexInputMesh& operator=(const VertexInputMesh&) = delete;

    /// Draws `count` indices of `indices` (of `index_type`) over `positions` into the target
    /// and depth image, loading and keeping what they hold, with the pass's push constants.
    void Draw(Scheduler& scheduler, Runtime& runtime, Image& input, Image& target, Image& depth,
              const VkViewport& viewport, const Buffer& positions, const Buffer& indices,
              VkIndexType index_type, u32 count, const std::array<u32, 32>& push) {
        auto& d = Dispatch();
        // Barriers with layout changes may not be recorded inside a rendering scope, so one left
        // open is closed first.
        scheduler.EndRendering();
        runtime.TransitionImage(input, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                                VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
                                VK_ACCESS_2_SHADER_READ_BIT);
        runtime.TransitionImage(target, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                                VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                                VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT |
                                    VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
        // Both test stages are named because depth may be read and written before or after the
        // fragment shader.
        runtime.TransitionImage(depth, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL,
                                VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT |
                                    VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT,
                                VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_READ_BIT |
                                    VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT);
        // The three transitions are gathered and recorded here, which must come before the draw
        // that relies on them.
        runtime.FlushBarriers();
        ImageViewInfo input_view, target_view, depth_view;
        input_view.format = input.info.format;
        target_view.format = target.info.format;
        depth_view.format = depth.info.format;
        VkRenderingAttachmentInfo colour{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
        colour.imageView = target.FindView(target_view, true).Handle();
        colour.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        colour.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
        colour.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
        // Copied from the colour attachment to take over its load and store operations; only the
        // view and layout differ.
        VkRenderingAttachmentInfo depth_attachment = colour;
        depth_attachment.imageView = depth.FindView(depth_view, true).Handle();
        depth_attachment.imageLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
        const VkDescriptorImageInfo image_info{sampler, input.FindView(input_view).Handle(),
                                               VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
        VkWriteDescriptorSet write{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        write.dstBinding = 0;
        write.descriptorCount = 1;
        write.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
        write.pImageInfo = &image_info;
        // The scissor covers the whole target whatever the viewport is, so clipping to the
        // viewport is left to the viewport itself.
        const VkRect2D whole{{0, 0}, {target.info.width, target.info.height}};
        const VkCommandBuffer cmd = scheduler.CommandBuffer();
        d.vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
        d.vkCmdSetViewport(cmd, 0, 1, &viewport);
        d.vkCmdSetScissor(cmd, 0, 1, &whole);
        // The write and its image info are consumed while recording, so locals are enough.
        d.vkCmdPushDescriptorSetKHR(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 0, 1, &write);
        d.vkCmdPushConstants(cmd, layout,
                             VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0, 128,
                             push.data());
        const VkBuffer vertex_buffer = positions.Handle();
        const VkDeviceSize zero = 0;
        d.vkCmdBindVertexBuffers(cmd, 0, 1, &vertex_buffer, &zero);
        d.vkCmdBindIndexBuffer(cmd, indices.Handle(), 0, index_type);
        VkRenderingInfo rendering{VK_STRUCTURE_TYPE_RENDERING_INFO};
        rendering.renderArea = whole;
        rendering.layerCount = 1;
        rendering.colorAttachmentCount = 1;
        rendering.pColorAttachments = &colour;
        rendering.pDepthAttachment = &depth_attachment;
        d.vkCmdBeginRendering(cmd, &rendering);
        d.vkCmdDrawIndexed(cmd, count, 1, 0, 0, 0);
        d.vkCmdEndRendering(cmd);
        // The viewport, scissor and pipeline were set directly on the command buffer, behind the
        // scheduler's record of its state. Without this, a later draw could skip setting state it
        // believes is still in place.
        scheduler.GetDynamicState().Invalidate();
        // Tells the image tracking that the newest contents are on the GPU; the input was only
        // read and is left out.
        for (Image* image : {&target, &depth}) {
            image->MarkGpuWritten();
        }
    }

private:
    VkDevice device = VK_NULL_HANDLE;
    VkSampler sampler = VK_NULL_HANDLE;
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkPipeline pipeline = VK_NULL_HANDLE;
};

} // namespace Render::Vk::HostPassTest
