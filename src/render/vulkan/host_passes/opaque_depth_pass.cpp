/*
 * Copies the depth texture bound at one slot of a draw into a single-channel float image that
 * later shaders can sample. CopyOpaqueDepth makes sure the waves texture exists, leaves early if
 * the power lights are off or a copy is already held, then sizes the kept image, moves both images
 * to the right layouts and draws a full-screen triangle that writes the depth as colour. The
 * image, its size and the held flag live in the shared pass state, so it must run on the thread
 * that owns that state. It returns false on every path, copy or no copy.
 */
#include <cstdlib>
#include "common/env_switch.h"
#include "common/logging/log.h"
#include "render/texture_cache/image.h"
#include "render/vulkan/game_textures/game_textures.h"
#include "render/vulkan/host_passes/game_passes.h"
#include "render/vulkan/host_passes/host_pass_framework.h"
#include "render/vulkan/host_passes/host_pass_registry.h"
#include "render/vulkan/host_passes/pass_pipeline.h"
#include "render/vulkan/vk_instance.h"
#include "render/vulkan/vk_runtime.h"
#include "render/vulkan/vk_scheduler.h"
#include "render/vulkan/vk_simple_pipeline.h"
#include "shaders/host_pass_shaders.h"

namespace Render::Vk::HostPasses {

namespace {

// Texture slot of the draw at which CopyOpaqueDepth looks for the depth.
constexpr u32 DepthSlot = 4;

/// The kept image of the depth's size (replaced when the size changed), or false after a
/// failed view.
void EnsureKeptImage(const HostPassContext& context, KeptOpaqueDepth& kept, u32 width,
                     u32 height) {
    // The same size reuses the image, so the steady case allocates nothing. A null view counts as
    // no image, whatever the stored size says.
    if (kept.view != VK_NULL_HANDLE && kept.width == width && kept.height == height) {
        return;
    }
    auto& d = Dispatch();
    const Instance& instance = *context.instance;
    const VkDevice device = instance.GetDevice();
    if (kept.view != VK_NULL_HANDLE) {
        // The GPU may still read the old copy: its view goes once the GPU is past it, the
        // image's memory likewise.
        const VkImageView old = kept.view;
        // The lambda captures the device and the old handle by value, because kept.view is
        // overwritten before the deletion runs.
        context.scheduler->DeferDelete([device, old] {
            Dispatch().vkDestroyImageView(device, old, nullptr);
        });
        // Cleared at once, so that the destructor cannot destroy a view whose deletion is already
        // queued.
        kept.view = VK_NULL_HANDLE;
    }
    kept.image = UniqueImage{device, &instance.GetAllocator()};
    VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = VK_FORMAT_R32_SFLOAT;
    info.extent = {width, height, 1};
    info.mipLevels = info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    // Written as a colour attachment by the copy draw and sampled afterwards; it needs no transfer
    // or depth usage.
    info.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    kept.image.Create(info);
    VkImageViewCreateInfo view_info{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    view_info.image = kept.image.image;
    view_info.viewType = VK_IMAGE_VIEW_TYPE_2D;
    view_info.format = VK_FORMAT_R32_SFLOAT;
    view_info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    Check(d.vkCreateImageView(device, &view_info, nullptr, &kept.view), "Failed to create opaque depth view");
    // Recorded after the view exists: the destructor needs both device and view, and the size is
    // what the next call compares.
    kept.device = device;
    kept.width = width;
    kept.height = height;
    LOG_INFO(Render_Vulkan, "Power lights: depth before the water kept, {}x{}", width, height);
}

} // namespace

// Destroys the view directly rather than through DeferDelete, so the GPU must have finished with
// it and the device must still exist. The body runs before the members are destroyed, so the view
// goes before its image.
KeptOpaqueDepth::~KeptOpaqueDepth() {
    if (device && view) {
        Dispatch().vkDestroyImageView(device, view, nullptr);
    }
}

// Unset means the lights stay on. "0.5" gives 0.5 and leaves them on; "0", "-1" and "abc" turn
// them off.
bool PowerLightsOffFor(const char* value) {
    if (!value) {
        return false;
    }
    // The leading decimal number; a text without one reads as 0.
    const f64 strength = std::strtod(value, nullptr);
    // Written as a negated comparison so that NaN, which is not greater than 0, counts as off too.
    return !(strength > 0.0);
}

// Reads the switch once per process. The text object lives until the lambda returns, so the
// pointer taken from it is valid during the parse.
bool PowerLightsOff() {
    static const bool off = [] {
        const auto text = Common::GetEnvSwitch("VANTOR_POWER_LIGHTS");
        return PowerLightsOffFor(text ? text->c_str() : nullptr);
    }();
    return off;
}

// Records the copy at most once while kept.kept is set, using the scheduler's current command
// buffer.
bool CopyOpaqueDepth(HostPassContext* context, const HostPassDraw* /*draw*/) {
    if (EnhancedEffects() != 1 || !context->instance || !context->scheduler ||
        !context->runtime) {
        return false;
    }
    // The rasterizer binds the waves in place of this shader's texture 0.
    GameTextures::EnsureWaves(*context->instance, *context->scheduler, *context->runtime);
    State& state = GetState();
    KeptOpaqueDepth& kept = state.kept_opaque_depth;
    // Tested after the waves are ensured, since those are needed even when no depth copy is.
    if (PowerLightsOff() || kept.kept) {
        return false;
    }
    VkImageView depth_view = VK_NULL_HANDLE;
    Image* depth = FindInputImage(*context, DepthSlot, depth_view);
    // A slot with no image, or with one that is not depth, leaves kept.kept unset, so a later draw
    // can still supply the copy.
    if (!depth || !depth->info.is_depth) {
        return false;
    }
    PassPipeline& pipeline = state.opaque_depth.pipeline;
    const VkDevice device = context->instance->GetDevice();
    // Created on first use and then shared. Nearest filtering copies each depth value unblended, 0
    // turns blending off, and 4 is the smallest push size the layout accepts.
    if (!pipeline.IsCreated()) {
        const u32 filters[] = {VK_FILTER_NEAREST};
        CreateClampedLayout(pipeline, device, 4, filters, 0);
    }
    const u32 width = depth->info.width;
    const u32 height = depth->info.height;
    // Comes before the barriers below, which name the image this call may have just replaced.
    EnsureKeptImage(*context, kept, width, height);

    Scheduler& scheduler = *context->scheduler;
    Runtime& runtime = *context->runtime;
    // Ends the rendering in progress, because layout transitions and a new rendering scope have to
    // be recorded outside it.
    scheduler.EndRendering();
    runtime.TransitionImage(*depth, VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL,
                            VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, VK_ACCESS_2_SHADER_READ_BIT);
    // Emits the queued transition now; otherwise the draw could sample the depth before it is
    // readable.
    runtime.FlushBarriers();

    auto& d = Dispatch();
    const PassPipelineHandle handle =
        pipeline.Get(device, VK_FORMAT_R32_SFLOAT, Shaders::OpaqueDepthFragSpv,
                     "opaque_depth.frag");
    const VkCommandBuffer cmd = scheduler.CommandBuffer();
    // The kept image is a bare Vulkan image and not an Image that the runtime can transition, so
    // its barriers are written by hand. It has one mip level and one layer.
    const auto barrier = [&](u64 src_stage, u64 src_access, VkImageLayout from, u64 dst_stage,
                             u64 dst_access, VkImageLayout to) {
        VkImageMemoryBarrier2 b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
        b.srcStageMask = src_stage;
        b.srcAccessMask = src_access;
        b.dstStageMask = dst_stage;
        b.dstAccessMask = dst_access;
        b.oldLayout = from;
        b.newLayout = to;
        b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        b.image = kept.image.image;
        b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        VkDependencyInfo dependency{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
        dependency.imageMemoryBarrierCount = 1;
        dependency.pImageMemoryBarriers = &b;
        d.vkCmdPipelineBarrier2(cmd, &dependency);
    };
    // The old layout UNDEFINED discards the previous contents, which suits both a new image and a
    // reused one that is drawn over entirely. Waiting on the fragment stage keeps earlier samples
    // ahead of the new writes; reads leave nothing to flush, hence access 0.
    barrier(VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, 0, VK_IMAGE_LAYOUT_UNDEFINED,
            VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
            VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    d.vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, handle.pipeline);
    const VkViewport viewport{0.0f, 0.0f, static_cast<f32>(width), static_cast<f32>(height),
                              0.0f, 1.0f};
    const VkRect2D whole{{0, 0}, {width, height}};
    d.vkCmdSetViewport(cmd, 0, 1, &viewport);
    d.vkCmdSetScissor(cmd, 0, 1, &whole);
    // The layout named here must be the one the depth was moved to above.
    const VkDescriptorImageInfo image_info{pipeline.samplers[0], depth_view,
                                           VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL};
    VkWriteDescriptorSet write{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    write.dstBinding = 0;
    write.descriptorCount = 1;
    write.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    write.pImageInfo = &image_info;
    d.vkCmdPushDescriptorSetKHR(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline.layout, 0, 1,
                                &write);
    // The layout declares a four-byte push range, so a value is supplied although it carries
    // nothing.
    const f32 unused = 0.0f;
    d.vkCmdPushConstants(cmd, pipeline.layout, VK_SHADER_STAGE_FRAGMENT_BIT, 0, 4, &unused);
    DrawFullScreenTriangle(cmd, kept.view, whole);
    // Makes the colour writes visible to fragment shaders and leaves the image in the layout for
    // sampling. Without it, a later pass could read texels not yet written.
    barrier(VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
            VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
            VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT,
            VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    // Pipeline, viewport and scissor were set directly on the command buffer, so the scheduler's
    // tracked state no longer matches it and has to be sent again.
    scheduler.GetDynamicState().Invalidate();
    // Set once the commands are recorded, not when the GPU has run them. Further calls stop at the
    // check above while it holds.
    kept.kept = true;
    return false;
}

} // namespace Render::Vk::HostPasses
