/*
 * Builds and records indexed draws that sample one image and write one colour target and a depth
 * image. The constructor makes the sampler, the set layout and the pipeline layout that every
 * pipeline shares. Get hands out a pipeline for a key, building it at the first request, and Draw
 * records one mesh with the pipeline it is given. Draw ends the current rendering, moves the three
 * images to their layouts, renders in a scope of its own, and then updates the tracked state and
 * the image and buffer records that later work depends on.
 */
#include "render/vulkan/host_passes/mesh_pass.h"

#include "common/assert.h"
#include "common/logging/log.h"
#include "render/buffer_cache/buffer.h"
#include "render/texture_cache/image.h"
#include "render/texture_cache/texture_cache.h"
#include "render/vulkan/host_passes/host_pass_framework.h"
#include "render/vulkan/vk_instance.h"
#include "render/vulkan/vk_platform.h"
#include "render/vulkan/vk_runtime.h"
#include "render/vulkan/vk_scheduler.h"
#include "render/vulkan/vk_shader_util.h"
#include "render/vulkan/vk_simple_pipeline.h"

namespace Render::Vk::HostPasses {

namespace {
// The layout and the descriptor write in Draw both take this number, and the vertex shader has to
// declare its storage buffer at the same binding.
constexpr u32 VertexBinding = 7;
// Equals the 32 words of Draw's push array (32 * 4 bytes). Vulkan guarantees devices at least 128
// bytes of push constants, so a larger block would need a check of the device limit.
constexpr u32 PushSize = 128;

// Used for the pipeline's stencil format and for the stencil attachment in Draw. Dynamic rendering
// needs those two to agree, so both ask this one function.
bool HasStencil(VkFormat format) {
    return format == VK_FORMAT_D16_UNORM_S8_UINT || format == VK_FORMAT_D24_UNORM_S8_UINT ||
           format == VK_FORMAT_D32_SFLOAT_S8_UINT;
}
} // namespace

// Works on whole 64-bit values, not on single bytes, and the product wraps modulo 2^64. The result
// serves as the cache key in Get, so a new field of the key that changes the pipeline has to be
// added to the values here, or two states would share one pipeline.
u64 MeshKeyHash(const MeshPipelineKey& key) {
    u64 h = 0xcbf29ce484222325ull;
    // The flags are expected to be 0 or 1, so that each takes a bit of its own: test and write
    // without clamp give 1 + 2 = 3, test and clamp without write give 1 + 4 = 5.
    const u64 values[] = {key.color_format,
                          key.depth_format,
                          u64{key.depth_test} + 2 * u64{key.depth_write} + 4 * u64{key.depth_clamp},
                          key.depth_compare,
                          key.cull_mode,
                          key.front_face};
    for (const u64 v : values) {
        h = (h ^ v) * 0x100000001b3ull;
    }
    return h;
}

// Creates only what does not depend on a key; pipelines wait for Get. The device handle is kept
// because the destructor has no context to ask for it.
MeshPass::MeshPass(const HostPassContext& context) : device{context.instance->GetDevice()} {
    auto& d = Dispatch();
    const VkDescriptorSetLayoutBinding bindings[2] = {
        {0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr},
        {VertexBinding, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_VERTEX_BIT, nullptr},
    };
    // Nearest filtering with clamped edges returns single texels unblended, and coordinates
    // outside the image repeat its border texels.
    VkSamplerCreateInfo sampler_info{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    sampler_info.magFilter = sampler_info.minFilter = VK_FILTER_NEAREST;
    sampler_info.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
    sampler_info.addressModeU = sampler_info.addressModeV = sampler_info.addressModeW =
        VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    sampler_info.borderColor = VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK;
    Check(d.vkCreateSampler(device, &sampler_info, nullptr, &sampler),
          "Failed to create mesh pass sampler");
    // The push-descriptor flag lets Draw write its two descriptors straight into the command
    // buffer, so the pass needs no descriptor pool and no set whose lifetime must follow the GPU.
    VkDescriptorSetLayoutCreateInfo set_info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    set_info.flags = VK_DESCRIPTOR_SET_LAYOUT_CREATE_PUSH_DESCRIPTOR_BIT_KHR;
    set_info.bindingCount = 2;
    set_info.pBindings = bindings;
    Check(d.vkCreateDescriptorSetLayout(device, &set_info, nullptr, &set_layout),
          "Failed to create mesh pass set layout");
    // One range is visible to both stages, so the vkCmdPushConstants call in Draw has to name both
    // stages as well.
    const VkPushConstantRange range{VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0,
                                    PushSize};
    VkPipelineLayoutCreateInfo layout_info{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    layout_info.setLayoutCount = 1;
    layout_info.pSetLayouts = &set_layout;
    layout_info.pushConstantRangeCount = 1;
    layout_info.pPushConstantRanges = &range;
    Check(d.vkCreatePipelineLayout(device, &layout_info, nullptr, &layout),
          "Failed to create mesh pass layout");
}

// Vulkan requires that no command buffer still pending on the GPU uses these objects, so the owner
// must let such work finish before it destroys the pass.
MeshPass::~MeshPass() {
    auto& d = Dispatch();
    for (const auto& [hash, pipeline] : pipelines) {
        d.vkDestroyPipeline(device, pipeline, nullptr);
    }
    d.vkDestroyPipelineLayout(device, layout, nullptr);
    d.vkDestroyDescriptorSetLayout(device, set_layout, nullptr);
    d.vkDestroySampler(device, sampler, nullptr);
}

// Returns a pipeline that the pass owns; callers must not destroy it. The SPIR-V words are read
// only when the key is new, and the shaders are no part of the key, so one MeshPass has to be
// given the same shader pair on each call.
VkPipeline MeshPass::Get(VkDevice dev, const MeshPipelineKey& key, std::span<const u32> vertex,
                         std::span<const u32> fragment) {
    ASSERT(dev == device);
    const u64 hash = MeshKeyHash(key);
    if (const auto it = pipelines.find(hash); it != pipelines.end()) {
        return it->second;
    }
    auto& d = Dispatch();
    const VkShaderModule vert = CompileSPV(vertex, device);
    const VkShaderModule frag = CompileSPV(fragment, device);
    ASSERT(vert != VK_NULL_HANDLE && frag != VK_NULL_HANDLE);
    SetObjectName(device, VK_OBJECT_TYPE_SHADER_MODULE, reinterpret_cast<u64>(frag),
                  "scene_copy.frag");
    const VkFormat color_format = static_cast<VkFormat>(key.color_format);
    const VkFormat depth_format = static_cast<VkFormat>(key.depth_format);
    // The description refers to this blend state and to the colour format above through spans, so
    // both locals have to live until the pipeline is created.
    const VkPipelineColorBlendAttachmentState blend = WriteBlend();
    SimplePipelineDesc desc;
    desc.vertex = vert;
    desc.fragment = frag;
    desc.cull_mode = key.cull_mode;
    desc.front_face = static_cast<VkFrontFace>(key.front_face);
    desc.depth_clamp = key.depth_clamp;
    desc.depth_stencil.depthTestEnable = key.depth_test;
    desc.depth_stencil.depthWriteEnable = key.depth_write;
    desc.depth_stencil.depthCompareOp = static_cast<VkCompareOp>(key.depth_compare);
    desc.blends = std::span{&blend, 1};
    desc.color_formats = std::span{&color_format, 1};
    desc.depth_format = depth_format;
    // A depth-only format such as D32_SFLOAT leaves the stencil format undefined, matching the
    // missing stencil attachment in Draw.
    desc.stencil_format = HasStencil(depth_format) ? depth_format : VK_FORMAT_UNDEFINED;
    desc.layout = layout;
    const VkPipeline pipeline =
        CreateSimplePipeline(device, desc, "Failed to create mesh pass pipeline");
    // A Vulkan pipeline does not need its shader modules once it has been created, so they can go
    // at once.
    d.vkDestroyShaderModule(device, vert, nullptr);
    d.vkDestroyShaderModule(device, frag, nullptr);
    LOG_INFO(Render_Vulkan, "Host mesh pipeline {} for {} and {}", "scene_copy.frag",
             FormatName(color_format), FormatName(depth_format));
    pipelines.emplace(hash, pipeline);
    return pipeline;
}

// The pipeline must come from Get with colour and depth formats equal to those of the two views,
// as dynamic rendering requires. The caller also keeps both buffers of MeshBuffers non-null, since
// they are dereferenced without a check.
void MeshPass::Draw(const HostPassContext& context, Image& input, VkImageView input_view,
                    Image& target, const ImageViewInfo& target_view, Image& depth,
                    const ImageViewInfo& depth_view, VkPipeline pipeline,
                    const VkViewport& viewport, const MeshBuffers& buffers, u32 index_count,
                    const std::array<u32, 32>& push) {
    auto& d = Dispatch();
    Scheduler& scheduler = *context.scheduler;
    Runtime& runtime = *context.runtime;
    // The image barriers below have to be recorded outside a rendering scope, and the pass opens
    // its own with different attachments.
    scheduler.EndRendering();
    // The mesh covers part of the target and the depth: what the CPU wrote into either is
    // brought up to date from guest memory first, or it would go with the modified bits.
    if (context.texture_cache) {
        for (Image* image : {&target, &depth}) {
            if (image->flags & Image::CpuModifiedMask) {
                context.texture_cache->RefreshImage(*image);
            }
        }
    }
    // A depth image is sampled in the read-only depth layout. The descriptor further down repeats
    // this value, because it has to name the layout the image is in when the shader reads it.
    const VkImageLayout input_layout = input.info.is_depth
                                           ? VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL
                                           : VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    runtime.TransitionImage(input, input_layout, VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
                            VK_ACCESS_2_SHADER_READ_BIT);
    runtime.TransitionImage(target, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                            VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                            VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT |
                                VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
    runtime.TransitionImage(depth, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL,
                            VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT |
                                VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT,
                            VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_READ_BIT |
                                VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT);
    // The transitions must be in the command buffer before rendering begins, or the attachments
    // would be used in their old layouts.
    runtime.FlushBarriers();

    VkRenderingAttachmentInfo colour{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    colour.imageView = target.FindView(target_view, true).Handle();
    colour.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    // Loading keeps the pixels the mesh does not cover; clearing or discarding here would lose the
    // rest of the scene.
    colour.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
    colour.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    // The copy takes over load and store, so earlier depth still hides the mesh and the result
    // stays for later draws.
    VkRenderingAttachmentInfo depth_attachment = colour;
    depth_attachment.imageView = depth.FindView(depth_view, true).Handle();
    depth_attachment.imageLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;

    const VkDescriptorImageInfo image_info{sampler, input_view, input_layout};
    const VkDescriptorBufferInfo buffer_info{buffers.vertex_buffer->Handle(),
                                             buffers.vertex_binding_offset, buffers.vertex_range};
    VkWriteDescriptorSet writes[2]{};
    writes[0] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    writes[0].dstBinding = 0;
    writes[0].descriptorCount = 1;
    writes[0].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    writes[0].pImageInfo = &image_info;
    writes[1] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    writes[1].dstBinding = VertexBinding;
    writes[1].descriptorCount = 1;
    writes[1].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    writes[1].pBufferInfo = &buffer_info;

    // The scissor and the render area both take the colour target's size. Vulkan wants the render
    // area inside every attachment, so the depth image may not be smaller than the target.
    const u32 width = target.info.width;
    const u32 height = target.info.height;
    const VkRect2D whole{{0, 0}, {width, height}};
    const VkCommandBuffer cmd = scheduler.CommandBuffer();
    d.vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    d.vkCmdSetViewport(cmd, 0, 1, &viewport);
    d.vkCmdSetScissor(cmd, 0, 1, &whole);
    d.vkCmdPushDescriptorSetKHR(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 0, 2, writes);
    d.vkCmdPushConstants(cmd, layout, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT,
                         0, PushSize, push.data());
    // The draw starts at index 0, so this offset alone selects the mesh's first index. Vulkan
    // wants it to be a multiple of the index size: 2 bytes for type 0, 4 for type 1.
    d.vkCmdBindIndexBuffer(cmd, buffers.index_buffer->Handle(), buffers.index_buffer_offset,
                           static_cast<VkIndexType>(buffers.index_type));
    VkRenderingInfo rendering{VK_STRUCTURE_TYPE_RENDERING_INFO};
    rendering.renderArea = whole;
    rendering.layerCount = 1;
    rendering.colorAttachmentCount = 1;
    rendering.pColorAttachments = &colour;
    rendering.pDepthAttachment = &depth_attachment;
    if (HasStencil(depth.info.format)) {
        rendering.pStencilAttachment = &depth_attachment;
    }
    d.vkCmdBeginRendering(cmd, &rendering);
    // With a vertex offset of 0 the vertex shader sees the raw index values and counts from the
    // start of the bound vertex range.
    d.vkCmdDrawIndexed(cmd, index_count, 1, 0, 0, 0);
    d.vkCmdEndRendering(cmd);
    // The pipeline state above was set directly on the command buffer, so what the scheduler
    // remembers as current no longer holds.
    scheduler.GetDynamicState().Invalidate();

    // Both buffers are recorded with the same wide stages and reads, covering the index fetch as
    // well as the storage reads of the vertex shader. Stream buffers are left out of the tracking.
    constexpr u64 Stages = VK_PIPELINE_STAGE_2_ALL_GRAPHICS_BIT;
    constexpr u64 Access = VK_ACCESS_2_INDEX_READ_BIT | VK_ACCESS_2_SHADER_READ_BIT;
    if (context.buffers && !context.buffers->IsStream(*buffers.index_buffer)) {
        runtime.TrackBufferAccess(*buffers.index_buffer, buffers.index_buffer_offset,
                                  buffers.index_bytes, Stages, Access, false);
    }
    if (context.buffers && !context.buffers->IsStream(*buffers.vertex_buffer)) {
        runtime.TrackBufferAccess(*buffers.vertex_buffer, buffers.vertex_binding_offset,
                                  buffers.vertex_range, Stages, Access, false);
    }
    // Comes after the CPU refresh at the top and the draw itself. The depth image is marked even
    // if the pipeline has depth writes off, since Draw does not see the key.
    for (Image* image : {&target, &depth}) {
        image->MarkGpuWritten();
    }
}

} // namespace Render::Vk::HostPasses
