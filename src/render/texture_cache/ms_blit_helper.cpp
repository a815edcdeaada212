/*
 * Draws one image into another where the sample count or the aspect differs. Both public
 * operations follow the same path: find or build a pipeline, make temporary views of source and
 * destination, hand those views to the scheduler for later destruction, begin rendering on the
 * destination, then call Draw, which also ends the rendering. The shaders and the single-texture
 * layout are made once in the constructor and shared by every pipeline; pipelines are cached until
 * the helper is destroyed.
 */
#include "render/texture_cache/ms_blit_helper.h"

#include <array>
#include <bit>
#include <fmt/format.h>
#include "common/assert.h"
#include "common/logging/log.h"
#include "render/vulkan/vk_command_recorder.h"
#include "render/vulkan/vk_instance.h"
#include "render/vulkan/vk_pipeline_common.h"
#include "render/vulkan/vk_platform.h"
#include "render/vulkan/vk_scheduler.h"
#include "render/vulkan/vk_shader_util.h"
#include "render/vulkan/vk_simple_pipeline.h"

namespace Render {

namespace {

constexpr u32 fullscreen_vert[] = {
#include "fullscreen_vert.inc"
};
constexpr u32 color_to_ms_depth_frag[] = {
#include "color_to_ms_depth_frag.inc"
};
constexpr u32 ms_copy_frag[] = {
#include "ms_copy_frag.inc"
};
constexpr u32 single_copy_frag[] = {
#include "single_copy_frag.inc"
};

// Vulkan's sample count flags have the value of the count itself, so a checked cast is enough: 4
// becomes VK_SAMPLE_COUNT_4_BIT. Zero, counts above 16 and counts such as 6 that are not powers of
// two trip the assertion.
VkSampleCountFlagBits ToSampleCount(u32 samples) {
    ASSERT_MSG(samples != 0 && samples <= 16 && std::has_single_bit(samples),
               "Unknown samples count = {}", samples);
    return static_cast<VkSampleCountFlagBits>(samples);
}

} // namespace

// Builds what all pipelines share. They are compiled later, on first use, because they depend on
// sample count and format.
MsBlitHelper::MsBlitHelper(const Vk::Instance& instance_, Vk::Scheduler& scheduler_)
    : BlitHelper{instance_, scheduler_} {
    const VkDevice device = instance.GetDevice();
    fullscreen_vs = Vk::CompileSPV(fullscreen_vert, device);
    color_to_depth_fs = Vk::CompileSPV(color_to_ms_depth_frag, device);
    ms_copy_fs = Vk::CompileSPV(ms_copy_frag, device);
    single_copy_fs = Vk::CompileSPV(single_copy_frag, device);
    // One sampled image at binding 0, visible to the fragment stage. No sampler is bound with it,
    // so the fragment shaders can only fetch texels, not filter them.
    const VkDescriptorSetLayoutBinding binding{0, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 1,
                                               VK_SHADER_STAGE_FRAGMENT_BIT, nullptr};
    // The push descriptor flag lets Draw write the source view straight into the command buffer,
    // so no descriptor pool or set has to be allocated or kept alive.
    const VkDescriptorSetLayoutCreateInfo set_info{
        VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO, nullptr,
        VK_DESCRIPTOR_SET_LAYOUT_CREATE_PUSH_DESCRIPTOR_BIT_KHR, 1, &binding};
    VkResult r = Vk::Dispatch().vkCreateDescriptorSetLayout(device, &set_info, nullptr,
                                                            &set_layout);
    ASSERT_MSG(r == VK_SUCCESS, "Failed to create descriptor set layout: {}", Vk::ResultName(r));
    const VkPipelineLayoutCreateInfo layout_info{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO,
                                                 nullptr, 0, 1, &set_layout, 0, nullptr};
    r = Vk::Dispatch().vkCreatePipelineLayout(device, &layout_info, nullptr, &pipeline_layout);
    ASSERT_MSG(r == VK_SUCCESS, "Failed to create graphics pipeline layout: {}",
               Vk::ResultName(r));
    Vk::SetObjectName(device, VK_OBJECT_TYPE_PIPELINE_LAYOUT,
                      reinterpret_cast<u64>(pipeline_layout), "Single texture pipeline layout");
}

// Destroys the objects at once, not through the scheduler, so the GPU must have finished all work
// that uses these pipelines before the helper goes away.
MsBlitHelper::~MsBlitHelper() {
    const VkDevice device = instance.GetDevice();
    auto& d = Vk::Dispatch();
    for (const VkShaderModule module : {fullscreen_vs, color_to_depth_fs, ms_copy_fs,
                                        single_copy_fs}) {
        d.vkDestroyShaderModule(device, module, nullptr);
    }
    for (const auto* list : {&copy_pipelines, &depth_pipelines}) {
        for (const Entry& e : *list) {
            d.vkDestroyPipeline(device, e.pipeline, nullptr);
        }
    }
    d.vkDestroyPipelineLayout(device, pipeline_layout, nullptr);
    d.vkDestroyDescriptorSetLayout(device, set_layout, nullptr);
}

// Returns the cached pipeline for this combination or builds and stores a new one. The depth flag
// is not part of the comparison, so each list must hold one sort only: depth_pipelines is searched
// with depth true, copy_pipelines with depth false. The linear search takes no lock.
VkPipeline MsBlitHelper::GetPipeline(std::vector<Entry>& list, u32 samples, VkFormat format,
                                     bool src_msaa, bool depth) {
    for (const Entry& e : list) {
        if (e.samples == samples && e.format == format && e.src_msaa == src_msaa) {
            return e.pipeline;
        }
    }
    const VkPipelineColorBlendAttachmentState attachment = Vk::WriteBlend();
    Vk::SimplePipelineDesc desc;
    desc.vertex = fullscreen_vs;
    // The source's sample count matters only for copies, since a multisampled image needs a
    // different shader texture type from a single-sampled one. The depth path has one shader and
    // passes src_msaa as false.
    desc.fragment = depth ? color_to_depth_fs : (src_msaa ? ms_copy_fs : single_copy_fs);
    desc.samples = ToSampleCount(samples);
    // Vulkan writes no depth while the depth test is off, so the test is enabled just to allow the
    // write; the ALWAYS comparison then lets each fragment through whatever depth is stored.
    desc.depth_stencil.depthTestEnable = depth ? VK_TRUE : VK_FALSE;
    desc.depth_stencil.depthWriteEnable = depth ? VK_TRUE : VK_FALSE;
    desc.depth_stencil.depthCompareOp = VK_COMPARE_OP_ALWAYS;
    if (!depth) {
        // Both spans point at this function's own attachment and format variables, which is fine
        // because the pipeline is created before it returns. A depth pipeline leaves them unset
        // and has no colour attachment.
        desc.blends = std::span{&attachment, 1};
        desc.color_formats = std::span{&format, 1};
    }
    desc.depth_format = depth ? format : VK_FORMAT_UNDEFINED;
    // Has to match Draw, which sets viewport and scissor through the WithCount commands.
    desc.viewport_with_count = true;
    desc.layout = pipeline_layout;
    const VkPipeline pipeline = Vk::CreateSimplePipeline(instance.GetDevice(), desc,
                                                         "Failed to create graphics pipeline");
    Vk::SetObjectName(instance.GetDevice(), VK_OBJECT_TYPE_PIPELINE,
                      reinterpret_cast<u64>(pipeline),
                      fmt::format("{} {}", depth ? "Color to MS Depth" : "Non MS Image to MS Image",
                                  samples));
    list.push_back({samples, format, src_msaa, pipeline});
    return pipeline;
}

// Makes a 2D view of mip level 0 and array layer 0 only. The caller owns the result and must
// destroy it after the GPU is done with it.
VkImageView MsBlitHelper::MakeView(VkImage image, VkFormat format, VkImageAspectFlags aspect,
                                   VkImageUsageFlags usage) {
    // Narrows the view to the one usage it is made for, in place of inheriting all usages of the
    // image. The view's format then has to support only that usage, which matters when it differs
    // from the image's own format.
    const VkImageViewUsageCreateInfo usage_info{VK_STRUCTURE_TYPE_IMAGE_VIEW_USAGE_CREATE_INFO,
                                                nullptr, usage};
    const VkImageViewCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO,
                                     &usage_info,
                                     0,
                                     image,
                                     VK_IMAGE_VIEW_TYPE_2D,
                                     format,
                                     {},
                                     {aspect, 0, 1, 0, 1}};
    VkImageView view = VK_NULL_HANDLE;
    const VkResult r =
        Vk::Dispatch().vkCreateImageView(instance.GetDevice(), &info, nullptr, &view);
    ASSERT_MSG(r == VK_SUCCESS, "Failed to create image view: {}", Vk::ResultName(r));
    return view;
}

// Records the triangle and closes the rendering its caller opened, so BeginRendering must come
// first and nothing more can be drawn into the target afterwards. It records no barrier.
void MsBlitHelper::Draw(VkImageView source, VkPipeline pipeline, u32 width, u32 height) {
    const VkCommandBuffer cmd = scheduler.CommandBuffer();
    auto& d = Vk::Dispatch();
    // The source image must already be in this layout when the draw executes.
    const VkDescriptorImageInfo image_info{VK_NULL_HANDLE, source,
                                           VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    // The destination set stays null, as Vulkan ignores it for pushed descriptors; the set index
    // is given in the push command.
    const VkWriteDescriptorSet write{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET,
                                     nullptr,
                                     VK_NULL_HANDLE,
                                     0,
                                     0,
                                     1,
                                     VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE,
                                     &image_info,
                                     nullptr,
                                     nullptr};
    d.vkCmdPushDescriptorSetKHR(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline_layout, 0, 1,
                                &write);
    d.vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    // The same narrowing to 16 bits as in the callers' render state, so the viewport, scissor and
    // render area agree. Sizes must fit in 16 bits.
    const u16 w = static_cast<u16>(width), h = static_cast<u16>(height);
    const VkViewport viewport{0.0f, 0.0f, static_cast<f32>(w), static_cast<f32>(h), 0.0f, 1.0f};
    const VkRect2D scissor{{0, 0}, {w, h}};
    d.vkCmdSetViewportWithCount(cmd, 1, &viewport);
    d.vkCmdSetScissorWithCount(cmd, 1, &scissor);
    // Three vertices with no vertex buffer bound: the vertex shader has to derive the positions
    // from the vertex index.
    d.vkCmdDraw(cmd, 3, 1, 0, 0);
    scheduler.EndRendering();
    // The next draw on this thread sets its pipeline and every dynamic state again.
    Vk::DynamicState* state = Vk::RecordingThreadContext::Current().dynamic_state;
    (state ? *state : scheduler.GetDynamicState()).Invalidate();
}

void MsBlitHelper::ReinterpretColorAsMsDepth(u32 width, u32 height, u32 num_samples,
                                             VkFormat src_format, VkFormat dst_format,
                                             VkImage source, VkImage destination) {
    // The pipeline is keyed by the destination's format; src_format affects only the view through
    // which the colour image is read.
    const VkPipeline pipeline = GetPipeline(depth_pipelines, num_samples, dst_format, false, true);
    const VkImageView src_view = MakeView(source, src_format, VK_IMAGE_ASPECT_COLOR_BIT,
                                          VK_IMAGE_USAGE_SAMPLED_BIT);
    const VkImageView dst_view = MakeView(destination, dst_format, VK_IMAGE_ASPECT_DEPTH_BIT,
                                          VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT);
    // The commands recorded below still refer to both views when this function returns, so they
    // cannot be destroyed here. The lambda copies the device and view handles and does not touch
    // the helper.
    scheduler.DeferDelete([device = VkDevice{instance.GetDevice()}, src_view, dst_view] {
        Vk::Dispatch().vkDestroyImageView(device, src_view, nullptr);
        Vk::Dispatch().vkDestroyImageView(device, dst_view, nullptr);
    });
    Vk::RenderState state{};
    state.depth_view = reinterpret_cast<u64>(dst_view);
    // The layout the runtime put the image in.
    state.depth_layout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
    // The drawn depths are not tested against this clear value, because the pipeline compares with
    // ALWAYS.
    state.depth_clear = 0.0f;
    state.has_depth = 1;
    state.clear_depth = 1;
    state.width = static_cast<u16>(width);
    state.height = static_cast<u16>(height);
    state.layers = 1;
    scheduler.BeginRendering(state);
    Draw(src_view, pipeline, width, height);
}

// Both views use the same format, so this converts only the sample count. dst_samples may be 1,
// which makes the target single-sampled; src_msaa must describe the source image, as it selects
// the shader.
void MsBlitHelper::CopyBetweenMsImages(u32 width, u32 height, u32 dst_samples, VkFormat format,
                                       bool src_msaa, VkImage source, VkImage destination) {
    const VkPipeline pipeline = GetPipeline(copy_pipelines, dst_samples, format, src_msaa, false);
    const VkImageView src_view =
        MakeView(source, format, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_USAGE_SAMPLED_BIT);
    const VkImageView dst_view = MakeView(destination, format, VK_IMAGE_ASPECT_COLOR_BIT,
                                          VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
    scheduler.DeferDelete([device = VkDevice{instance.GetDevice()}, src_view, dst_view] {
        Vk::Dispatch().vkDestroyImageView(device, src_view, nullptr);
        Vk::Dispatch().vkDestroyImageView(device, dst_view, nullptr);
    });
    Vk::RenderState state{};
    state.colour[0].view = reinterpret_cast<u64>(dst_view);
    state.colour[0].layout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    // The old contents of the destination are cleared, not kept: this is a full replacement, not a
    // blend over what was there.
    state.colour[0].clear_on_load = 1;
    state.colour_count = 1;
    state.width = static_cast<u16>(width);
    state.height = static_cast<u16>(height);
    state.layers = 1;
    scheduler.BeginRendering(state);
    Draw(src_view, pipeline, width, height);
}

} // namespace Render
