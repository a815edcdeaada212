// The upscaler's images, the once-a-frame upscale decision and the composite pass.

#include "render/vulkan/dlss_upscale.h"

#include <cmath>
#include <mutex>
#include <vulkan/vulkan_format_traits.hpp>
#include "common/assert.h"
#include "common/logging/log.h"
#include "common/memory_patcher.h"
#include "render/vulkan/upscaler_state.h"
#include "render/vulkan/vk_instance.h"
#include "render/vulkan/vk_platform.h"
#include "render/vulkan/vk_shader_util.h"
#include "shader_translator/backend/spirv/emit_spirv.h"
#include "shaders/upscale_composite_shaders.h"

namespace Render::Vk {

namespace {

// Keeps the images that exist while the scene is upscaled and records the commands that fill and
// combine them. SetOutputSize runs once a frame: it advances the frame count that ages replaced
// images, sets the wanted size and publishes the on/off state and LOD bias. On the drawing side
// AcquireOutput makes the output image at the wanted size, and FinishOutput hands it on once it is
// written; CopyLayerBase and PrepareHud supply the optional layers. TakeCompositeInputs then
// collects the handles and clears the flags, and RecordComposite works from that snapshot alone.
// Replaced images wait in the retired queue, since recorded commands may still use them.
constexpr u64 RetireFrames = 16;
// Limits on the output images, applied to each axis on its own: a 10240 x 4320 frame gets 7680 x
// 4320 images.
constexpr u32 MaxWidth = 7680;
constexpr u32 MaxHeight = 4320;
/// The memory patcher is asked after this many frames of one output width in a row.
constexpr u32 RefitAfter = 30;

// Guards making and deleting the object, not its use: a pointer returned by Get is used without
// this lock, so nobody may still hold one when Release runs.
std::mutex process_object_lock;
// Never destroyed by a static destructor: the program's presenter lives to the end of the
// process, and threads may still reach the object then.
DlssUpscale* process_object = nullptr;

// Covers mip 0 and layer 0, which is all that the images made here have. An old layout of
// UNDEFINED drops the contents and is valid whatever layout the image was in. For a format with
// both depth and stencil the aspect must name both.
void Barrier(VkCommandBuffer cmd, VkImage image, VkImageAspectFlags aspect,
             VkPipelineStageFlags2 src_stage, VkAccessFlags2 src_access,
             VkPipelineStageFlags2 dst_stage, VkAccessFlags2 dst_access, VkImageLayout from,
             VkImageLayout to) {
    VkImageMemoryBarrier2 b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
    b.srcStageMask = src_stage;
    b.srcAccessMask = src_access;
    b.dstStageMask = dst_stage;
    b.dstAccessMask = dst_access;
    b.oldLayout = from;
    b.newLayout = to;
    // Equal family indices mean that no queue ownership transfer takes place.
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = image;
    b.subresourceRange = {aspect, 0, 1, 0, 1};
    VkDependencyInfo dep{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    dep.imageMemoryBarrierCount = 1;
    dep.pImageMemoryBarriers = &b;
    Dispatch().vkCmdPipelineBarrier2(cmd, &dep);
}

// For barriers whose other side may be compute, transfer or attachment work, depending on what the
// frame recorded.
constexpr VkPipelineStageFlags2 All = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;

// Decides both the aspect mask of the HUD depth image and its attachment layout, which have to
// agree with the format.
bool HasStencil(VkFormat format) {
    return format == VK_FORMAT_D16_UNORM_S8_UINT || format == VK_FORMAT_D24_UNORM_S8_UINT ||
           format == VK_FORMAT_D32_SFLOAT_S8_UINT;
}

} // namespace


// The instance counts only on the call that makes the object; later calls return the existing one
// whatever they pass. The permission check comes first, so nothing is created when upscalers are
// off.
DlssUpscale* DlssUpscale::Get(const Instance& instance) {
    if (!UpscalersAllowed()) {
        return nullptr;
    }
    std::scoped_lock lock{process_object_lock};
    if (!process_object) {
        process_object = new DlssUpscale(instance);
    }
    return process_object;
}

// Deleting null is harmless, so this may run when no object was made. A later Get makes a new one.
void DlssUpscale::Release() {
    std::scoped_lock lock{process_object_lock};
    delete process_object;
    process_object = nullptr;
}

// Makes only the cheap fixed objects; the images and the pipeline wait for the first
// AcquireOutput. An empty hook is replaced by the memory patcher's.
DlssUpscale::DlssUpscale(const Instance& instance_, RefitHook refit_)
    : instance{instance_}, device{static_cast<VkDevice>(instance_.GetDevice())},
      refit{refit_ ? std::move(refit_) : RefitHook{&MemoryPatcher::RefitDlssRenderSize}} {
    auto& d = Dispatch();
    VkSamplerCreateInfo sampler_info{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    sampler_info.magFilter = sampler_info.minFilter = VK_FILTER_LINEAR;
    sampler_info.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
    sampler_info.addressModeU = sampler_info.addressModeV = sampler_info.addressModeW =
        VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    sampler_info.maxAnisotropy = 1.0f;
    sampler_info.borderColor = VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK;
    // The sampler has to exist before the set layout, which takes its handle as an immutable
    // sampler.
    Check(d.vkCreateSampler(device, &sampler_info, nullptr, &sampler),
          "create dlss composite sampler");
    // The shader's bindings: 0 HUD layer, 1 upscaled scene, 2 composite written as a storage
    // image, 3 sampler, 4 layer base, 5 full-size HUD. RecordComposite fills the same numbers, so
    // the two lists must change together.
    const VkDescriptorSetLayoutBinding bindings[6] = {
        {0, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr},
        {1, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr},
        {2, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr},
        {3, VK_DESCRIPTOR_TYPE_SAMPLER, 1, VK_SHADER_STAGE_COMPUTE_BIT, &sampler},
        {4, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr},
        {5, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr},
    };
    VkDescriptorSetLayoutCreateInfo set_info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    // Push descriptors are written straight into the command buffer, so there is no pool or set
    // whose lifetime must follow the GPU.
    set_info.flags = VK_DESCRIPTOR_SET_LAYOUT_CREATE_PUSH_DESCRIPTOR_BIT_KHR;
    set_info.bindingCount = 6;
    set_info.pBindings = bindings;
    Check(d.vkCreateDescriptorSetLayout(device, &set_info, nullptr, &set_layout),
          "create dlss composite set layout");
    // 12 bytes for the three 4-byte values of the mode struct in RecordComposite.
    const VkPushConstantRange push{VK_SHADER_STAGE_COMPUTE_BIT, 0, 12};
    VkPipelineLayoutCreateInfo layout_info{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    layout_info.setLayoutCount = 1;
    layout_info.pSetLayouts = &set_layout;
    layout_info.pushConstantRangeCount = 1;
    layout_info.pPushConstantRanges = &push;
    Check(d.vkCreatePipelineLayout(device, &layout_info, nullptr, &pipeline_layout),
          "create dlss composite layout");
}

// Returns at once when the pipeline exists, so both AcquireOutput and TakeCompositeInputs can call
// it every frame.
void DlssUpscale::MakeCompositePipeline() {
    if (pipeline) {
        return;
    }
    auto& d = Dispatch();
    const VkShaderModule module = CompileSPV(Shaders::UpscaleCompositeCompSpv, device);
    ASSERT_MSG(module, "The composite shader cannot be made");
    VkComputePipelineCreateInfo info{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
    info.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0,
                  VK_SHADER_STAGE_COMPUTE_BIT, module, "main", nullptr};
    info.layout = pipeline_layout;
    Check(d.vkCreateComputePipelines(device, VK_NULL_HANDLE, 1, &info, nullptr, &pipeline),
          "create dlss composite pipeline");
    // A pipeline doesn't need its shader module after creation.
    d.vkDestroyShaderModule(device, module, nullptr);
}

// Destroys retired images without regard to their age, so the GPU must have finished with all of
// them. Handles that were never made are null, which the Vulkan destroy calls accept.
DlssUpscale::~DlssUpscale() {
    for (auto& [stamp, target] : retired) {
        Destroy(target);
    }
    for (TargetImage* target : {&output, &composite, &layer_base, &hud_color, &hud_depth}) {
        Destroy(*target);
    }
    auto& d = Dispatch();
    d.vkDestroyPipeline(device, pipeline, nullptr);
    d.vkDestroyPipelineLayout(device, pipeline_layout, nullptr);
    d.vkDestroyDescriptorSetLayout(device, set_layout, nullptr);
    d.vkDestroySampler(device, sampler, nullptr);
}

// Views go before the image they refer to. The reset at the end leaves an empty target, so a
// second call on it does nothing.
void DlssUpscale::Destroy(TargetImage& target) {
    auto& d = Dispatch();
    for (auto& [format, view] : target.extra_views) {
        d.vkDestroyImageView(device, view, nullptr);
    }
    if (target.view) {
        d.vkDestroyImageView(device, target.view, nullptr);
    }
    if (target.image) {
        instance.GetAllocator().DestroyImage(target.image, target.memory);
    }
    target = {};
}

// Stamps the image with the current frame count and queues it. An empty target is skipped, so the
// first creation of an image queues nothing.
void DlssUpscale::Retire(TargetImage& target) {
    if (target) {
        retired.emplace_back(frame_count, std::move(target));
        // Moving the struct copies its raw handles and leaves them in the source; without this
        // reset both the queue and the member would own the image and it would be destroyed twice.
        target = {};
    }
}

// Makes a single-mip, single-layer 2D image with one view in its own format. The contents and
// layout are undefined, so the first barrier on it must start from UNDEFINED. The mutable flag is
// needed for images that get views in other formats, as HudColorView makes.
DlssUpscale::TargetImage DlssUpscale::MakeImage(const char* name, VkFormat format,
                                                VkExtent2D extent, VkImageUsageFlags usage,
                                                VkImageAspectFlags aspect, bool mutable_format,
                                                const char* what) {
    TargetImage target;
    VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    info.flags = mutable_format ? VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT : 0;
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = format;
    info.extent = {extent.width, extent.height, 1};
    info.mipLevels = info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = usage;
    Check(instance.GetAllocator().CreateImage(info, {}, &target.image, &target.memory), what);
    SetObjectName(device, VK_OBJECT_TYPE_IMAGE, reinterpret_cast<u64>(target.image), name);
    VkImageViewCreateInfo view{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    view.image = target.image;
    view.viewType = VK_IMAGE_VIEW_TYPE_2D;
    view.format = format;
    view.subresourceRange = {aspect, 0, 1, 0, 1};
    Check(Dispatch().vkCreateImageView(device, &view, nullptr, &target.view), what);
    return target;
}

// The base-2 logarithm of the scale, rounded to sixteenths: 1920 to 3840 gives -1.0, and 2560 to
// 3840 gives -0.585, times 16 is -9.36, rounded to -9, so -0.5625. Equal widths give 0. A zero
// width returns 0 because the logarithm would not be finite.
float DlssUpscale::LodBias(u32 render_width, u32 output_width) {
    if (render_width == 0 || output_width == 0) {
        return 0.0f;
    }
    const float log = std::log2(static_cast<float>(render_width) /
                                static_cast<float>(output_width));
    return std::round(16.0f * log) / 16.0f;
}

void DlssUpscale::SetOutputSize(u32 output_width, u32 output_height, u32 render_width,
                                u32 render_height) {
    // This count is the clock for retired images, so they age only while this method is called.
    ++frame_count;
    // An image retired at count 100 is destroyed by the call that raises the count to 116. Stamps
    // never decrease along the queue, so checking the front is enough.
    while (!retired.empty() && retired.front().first + RetireFrames <= frame_count) {
        Destroy(retired.front().second);
        retired.pop_front();
    }
    // Only a wish: the images change at the next AcquireOutput, so a frame already resolved keeps
    // its size.
    wanted = {std::min(output_width, MaxWidth), std::min(output_height, MaxHeight)};
    if (output_width == last_output_width) {
        // The first frame of a new width sets the count to 0 and 30 further frames bring it to 30,
        // where the hook runs. The count then stops, so the hook runs once per unbroken run of a
        // width; a resize by dragging starts it over with each new width.
        if (same_width_count < RefitAfter && ++same_width_count == RefitAfter) {
            refit(output_width);
        }
    } else {
        last_output_width = output_width;
        same_width_count = 0;
    }
    auto& state = GetUpscalerState();
    auto& exchange = GetUpscaleExchange();
    // Equal sizes count as on too, so the upscaler can run at native size. A render width of 0
    // means off.
    const bool on = render_width >= 1 && render_width <= output_width &&
                    render_height <= output_height && state.AnyReady();
    // Stored and logged only on a change, which keeps the log quiet from frame to frame.
    if (exchange.upscale_on.load(std::memory_order_acquire) != on) {
        LOG_INFO(Render_Vulkan, "DLSS upscale: {} ({}x{} -> {}x{})", on ? "on" : "off",
                 render_width, render_height, wanted.width, wanted.height);
        exchange.upscale_on.store(on, std::memory_order_release);
    }
    float bias = 0.0f;
    if (on && Shader::DlssLodBiasEnabled() && state.enabled.load()) {
        bias = LodBias(render_width, output_width);
    }
    // An exact float comparison works here, since the same sizes give the same rounded value.
    if (bias != exchange.scene_lod_bias.load(std::memory_order_acquire)) {
        LOG_INFO(Render_Vulkan, "DLSS upscale: scene texture LOD bias {:.3f}", bias);
        exchange.scene_lod_bias.store(bias, std::memory_order_release);
    }
}

// The old pair is retired, not destroyed, because frames in flight may still read it. Both images
// share image_extent, which the HUD targets follow as well. Their general usage covers compute
// writes, sampling, clears and copies.
void DlssUpscale::Resize(VkExtent2D extent) {
    Retire(output);
    Retire(composite);
    constexpr VkImageUsageFlags usage =
        VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
        VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT;
    output = MakeImage("DLSS output", VK_FORMAT_R8G8B8A8_UNORM, extent, usage,
                       VK_IMAGE_ASPECT_COLOR_BIT, false, "create dlss upscale view");
    composite = MakeImage("DLSS composite", VK_FORMAT_R16G16B16A16_SFLOAT, extent, usage,
                          VK_IMAGE_ASPECT_COLOR_BIT, false, "create dlss upscale view");
    image_extent = extent;
    LOG_INFO(Render_Vulkan, "DLSS upscale: output images {}x{}", extent.width, extent.height);
}

// Must follow a SetOutputSize with a non-zero size, as the wanted size starts at 0 x 0. The caller
// writes the image in the general layout, may call BlitOutput, and ends with FinishOutput.
UpscalerImage DlssUpscale::AcquireOutput(VkCommandBuffer cmd) {
    if (!output || image_extent.width != wanted.width || image_extent.height != wanted.height) {
        Resize(wanted);
    }
    MakeCompositePipeline();
    // Starting from UNDEFINED suits a new image as well as one left in either layout by the last
    // frame; the full-frame resolve needs none of the old pixels.
    Barrier(cmd, output.image, VK_IMAGE_ASPECT_COLOR_BIT, All, VK_ACCESS_2_SHADER_READ_BIT, All,
            VK_ACCESS_2_SHADER_READ_BIT | VK_ACCESS_2_SHADER_WRITE_BIT |
                VK_ACCESS_2_TRANSFER_WRITE_BIT,
            VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL);
    // Keeps frame preparation from taking the image until FinishOutput has recorded its move to
    // the read layout.
    output_ready = false;
    return {output.image,     output.view,        VK_FORMAT_R8G8B8A8_UNORM,
            VK_IMAGE_LAYOUT_GENERAL, 15u,        image_extent.width,
            image_extent.height};
}

// Optional step between the write and FinishOutput. It expects the general layout and puts it
// back, so FinishOutput works the same with or without it. The blit scales linearly when the sizes
// differ.
void DlssUpscale::BlitOutput(VkCommandBuffer cmd, VkImage destination,
                             VkExtent2D destination_extent) {
    Barrier(cmd, output.image, VK_IMAGE_ASPECT_COLOR_BIT, All,
            VK_ACCESS_2_SHADER_WRITE_BIT | VK_ACCESS_2_TRANSFER_WRITE_BIT, All,
            VK_ACCESS_2_TRANSFER_READ_BIT, VK_IMAGE_LAYOUT_GENERAL,
            VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    VkImageBlit blit{};
    blit.srcSubresource = blit.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    blit.srcOffsets[1] = {static_cast<s32>(image_extent.width),
                          static_cast<s32>(image_extent.height), 1};
    blit.dstOffsets[1] = {static_cast<s32>(destination_extent.width),
                          static_cast<s32>(destination_extent.height), 1};
    Dispatch().vkCmdBlitImage(cmd, output.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                              destination, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &blit,
                              VK_FILTER_LINEAR);
    // The blit only read the image, so there is no write to make available; the source access is 0
    // and the barrier serves for order and layout.
    Barrier(cmd, output.image, VK_IMAGE_ASPECT_COLOR_BIT, All, 0, All,
            VK_ACCESS_2_SHADER_READ_BIT, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
            VK_IMAGE_LAYOUT_GENERAL);
}

void DlssUpscale::FinishOutput(VkCommandBuffer cmd) {
    Barrier(cmd, output.image, VK_IMAGE_ASPECT_COLOR_BIT, All,
            VK_ACCESS_2_SHADER_WRITE_BIT | VK_ACCESS_2_TRANSFER_WRITE_BIT,
            VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_READ_BIT,
            VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    // Says that the commands are recorded, not that the GPU has run them. The barrier above orders
    // the composite's reads after the writes.
    output_ready = true;
}

// An image copy can't scale, so the layer base takes the source's own extent and is remade when
// that or the format changes. The extent may differ from the output's.
void DlssUpscale::CopyLayerBase(VkCommandBuffer cmd, VkImage source, VkFormat format,
                                VkExtent2D extent) {
    if (!layer_base || layer_base_extent.width != extent.width ||
        layer_base_extent.height != extent.height || layer_base_format != format) {
        Retire(layer_base);
        layer_base = MakeImage("DLSS layer base", format, extent,
                               VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT,
                               VK_IMAGE_ASPECT_COLOR_BIT, false, "create dlss base view");
        layer_base_extent = extent;
        layer_base_format = format;
    }
    Barrier(cmd, layer_base.image, VK_IMAGE_ASPECT_COLOR_BIT, All, VK_ACCESS_2_SHADER_READ_BIT,
            All, VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
            VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    VkImageCopy region{};
    region.srcSubresource = region.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.extent = {extent.width, extent.height, 1};
    Dispatch().vkCmdCopyImage(cmd, source, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, layer_base.image,
                              VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
    Barrier(cmd, layer_base.image, VK_IMAGE_ASPECT_COLOR_BIT, All, VK_ACCESS_2_TRANSFER_WRITE_BIT,
            All, VK_ACCESS_2_SHADER_READ_BIT, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
            VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    // Good for one composite: TakeCompositeInputs clears it, so a later frame without a new copy
    // doesn't use an old base.
    layer_base_valid = true;
}

// Takes its size from image_extent, so AcquireOutput must have made the output images first.
// Colour and depth are remade together when any format or the size changes, because they are bound
// as a pair.
DlssUpscale::HudTargets DlssUpscale::PrepareHud(VkCommandBuffer cmd, VkFormat color_format,
                                                VkFormat depth_format) {
    const bool stencil = HasStencil(depth_format);
    const VkImageAspectFlags depth_aspect =
        VK_IMAGE_ASPECT_DEPTH_BIT | (stencil ? VK_IMAGE_ASPECT_STENCIL_BIT : 0);
    if (!hud_color || color_format != hud_color_format || depth_format != hud_depth_format ||
        image_extent.width != hud_extent.width || image_extent.height != hud_extent.height) {
        Retire(hud_color);
        Retire(hud_depth);
        // Transfer source too: the menu probe copies the full-size HUD out.
        hud_color = MakeImage("DLSS full size HUD", color_format, image_extent,
                              VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                                  VK_IMAGE_USAGE_SAMPLED_BIT |
                                  VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT,
                              VK_IMAGE_ASPECT_COLOR_BIT, true, "create dlss hud view");
        hud_depth = MakeImage("DLSS full size HUD depth", depth_format, image_extent,
                              VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                                  VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT,
                              depth_aspect, false, "create dlss hud view");
        hud_color_format = color_format;
        hud_depth_format = depth_format;
        hud_extent = image_extent;
        LOG_INFO(Render_Vulkan, "DLSS upscale: HUD drawn at {}x{}", hud_extent.width,
                 hud_extent.height);
    }
    // The last frame may have left the colour image as an attachment or, after a composite, in the
    // read layout; UNDEFINED covers both, and the clear replaces the contents.
    Barrier(cmd, hud_color.image, VK_IMAGE_ASPECT_COLOR_BIT, All,
            VK_ACCESS_2_SHADER_READ_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT,
            VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
            VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    Barrier(cmd, hud_depth.image, depth_aspect, All,
            VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT, VK_PIPELINE_STAGE_2_TRANSFER_BIT,
            VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
            VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    // All zero, so pixels that no HUD draw touches stay fully transparent.
    const VkClearColorValue clear_color{};
    const VkImageSubresourceRange color_range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    Dispatch().vkCmdClearColorImage(cmd, hud_color.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                    &clear_color, 1, &color_range);
    const VkClearDepthStencilValue clear_depth{0.0f, 0};
    const VkImageSubresourceRange depth_range{depth_aspect, 0, 1, 0, 1};
    Dispatch().vkCmdClearDepthStencilImage(cmd, hud_depth.image,
                                           VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &clear_depth, 1,
                                           &depth_range);
    Barrier(cmd, hud_color.image, VK_IMAGE_ASPECT_COLOR_BIT, VK_PIPELINE_STAGE_2_TRANSFER_BIT,
            VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
            VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT,
            VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    // Depth is tested and written in both the early and the late fragment test stages, so both
    // have to wait for the clear.
    Barrier(cmd, hud_depth.image, depth_aspect, VK_PIPELINE_STAGE_2_TRANSFER_BIT,
            VK_ACCESS_2_TRANSFER_WRITE_BIT,
            VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT |
                VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT,
            VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_READ_BIT |
                VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT,
            VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
            stencil ? VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL
                    : VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL);
    // The cleared target counts as unused until the flag is set again; without a HUD draw the
    // composite leaves it out.
    hud_drawn.exchange(false);
    return {hud_color.view, hud_depth.view, image_extent, stencil};
}

// Looks for the target's own view, then for one made earlier, and then makes a new one. The views
// belong to the image and retire with it, so a handle must not be kept across a PrepareHud that
// replaces the target.
VkImageView DlssUpscale::HudColorView(VkFormat format) {
    if (!hud_color) {
        return VK_NULL_HANDLE;
    }
    if (format == hud_color_format) {
        return hud_color.view;
    }
    for (const auto& [f, view] : hud_color.extra_views) {
        if (f == format) {
            return view;
        }
    }
    // Formats of unequal texel size can't share the memory: a 4-byte R8G8B8A8 target can be viewed
    // as a 4-byte 10-bit format but not as 8-byte R16G16B16A16. A size of 0 means an unknown
    // format.
    const u8 size = vk::blockSize(static_cast<vk::Format>(format));
    if (size == 0 || size != vk::blockSize(static_cast<vk::Format>(hud_color_format))) {
        return VK_NULL_HANDLE;
    }
    VkImageViewCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    info.image = hud_color.image;
    info.viewType = VK_IMAGE_VIEW_TYPE_2D;
    info.format = format;
    info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkImageView view = VK_NULL_HANDLE;
    // A failure is not remembered, so the next call with this format tries again.
    if (Dispatch().vkCreateImageView(device, &info, nullptr, &view) != VK_SUCCESS) {
        return VK_NULL_HANDLE;
    }
    LOG_INFO(Render_Vulkan, "DLSS upscale: HUD draws in {} drawn at full size too (layer {})",
             UpscalerFormatName(format), UpscalerFormatName(hud_color_format));
    hud_color.extra_views.emplace_back(format, view);
    return view;
}

// Call once per composite, after FinishOutput: reading the flags also clears them, so a second
// call would get neither the base nor the HUD. The handles remain owned by this object.
DlssUpscale::CompositeInputs DlssUpscale::TakeCompositeInputs(VkImageView hud_layer,
                                                              float sharpness) {
    output_ready = false;
    const bool base = layer_base_valid.exchange(false);
    const bool hud = hud_drawn.exchange(false);
    MakeCompositePipeline();
    CompositeInputs in;
    in.pipeline = pipeline;
    in.pipeline_layout = pipeline_layout;
    in.hud_layer = hud_layer;
    in.scene = output.view;
    in.layer_base = base ? layer_base.view : VK_NULL_HANDLE;
    in.composite = composite.image;
    in.composite_view = composite.view;
    in.extent = image_extent;
    in.sharpness = std::clamp(sharpness, 0.0f, 1.0f);
    // A resize after PrepareHud leaves the HUD target at the old size; it is then left out rather
    // than combined with images of another size.
    if (hud && hud_color && hud_extent.width == image_extent.width &&
        hud_extent.height == image_extent.height) {
        in.hud_color = hud_color.image;
        in.hud_color_view = hud_color.view;
    }
    return in;
}

// Uses only the snapshot, so it needs no object state. The HUD layer and the scene must already be
// in the shader-read-only layout; the composite image ends in that layout for fragment shaders.
void DlssUpscale::RecordComposite(VkCommandBuffer cmd, const CompositeInputs& in) {
    auto& d = Dispatch();
    Barrier(cmd, in.composite, VK_IMAGE_ASPECT_COLOR_BIT, VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
            VK_ACCESS_2_SHADER_READ_BIT, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
            VK_ACCESS_2_SHADER_WRITE_BIT, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL);
    if (in.hud_color) {
        // PrepareHud left the target in the attachment layout, and the HUD draws must have ended
        // there before this point.
        Barrier(cmd, in.hud_color, VK_IMAGE_ASPECT_COLOR_BIT,
                VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                VK_ACCESS_2_SHADER_READ_BIT, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    }
    d.vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, in.pipeline);
    // Each binding gets a real view even when its layer is absent, with the HUD layer standing in.
    // The mode flags below tell the shader whether the view is the real one.
    const VkImageView base = in.layer_base ? in.layer_base : in.hud_layer;
    const VkImageView full = in.hud_color_view ? in.hud_color_view : in.hud_layer;
    const VkDescriptorImageInfo images[5] = {
        {VK_NULL_HANDLE, in.hud_layer, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL},
        {VK_NULL_HANDLE, in.scene, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL},
        {VK_NULL_HANDLE, in.composite_view, VK_IMAGE_LAYOUT_GENERAL},
        {VK_NULL_HANDLE, base, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL},
        {VK_NULL_HANDLE, full, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL},
    };
    // Binding 3 is skipped because its sampler is fixed in the set layout. The index into images
    // is therefore not the binding number from the fourth entry on.
    const u32 bindings[5] = {0, 1, 2, 4, 5};
    VkWriteDescriptorSet writes[5];
    for (u32 i = 0; i < 5; ++i) {
        writes[i] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        writes[i].dstBinding = bindings[i];
        writes[i].descriptorCount = 1;
        writes[i].descriptorType =
            i == 2 ? VK_DESCRIPTOR_TYPE_STORAGE_IMAGE : VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
        writes[i].pImageInfo = &images[i];
    }
    d.vkCmdPushDescriptorSetKHR(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, in.pipeline_layout, 0, 5,
                                writes);
    struct {
        u32 with_base;
        float sharpness;
        u32 with_hud_full;
    } mode{in.layer_base ? 1u : 0u, in.sharpness, in.hud_color_view ? 1u : 0u};
    // The size has to equal the push constant range declared in the constructor.
    static_assert(sizeof(mode) == 12);
    d.vkCmdPushConstants(cmd, in.pipeline_layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof(mode),
                         &mode);
    // Rounded up so that the edges are covered: 3840 x 2160 gives 480 x 270 groups, while a width
    // of 1921 gives 241, the last group reaching past the image.
    const auto groups = CompositeGroups(in.extent.width, in.extent.height);
    d.vkCmdDispatch(cmd, groups[0], groups[1], groups[2]);
    Barrier(cmd, in.composite, VK_IMAGE_ASPECT_COLOR_BIT, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
            VK_ACCESS_2_SHADER_WRITE_BIT, VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
            VK_ACCESS_2_SHADER_READ_BIT, VK_IMAGE_LAYOUT_GENERAL,
            VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
}

} // namespace Render::Vk
