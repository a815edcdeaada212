/*
 * Draws volumetric fog into a half-size colour image with one full-screen triangle that reads a
 * depth input and a shadow map. The work is split over two draws: NoteVolumetricShadow keeps the
 * shadow map and its matrix in the shared state, and DrawVolume later spends that note, so one
 * note serves one volume at most. Volume images stay in the same state, one for each size, and are
 * drawn over again. The view that DrawVolume returns is already in the layout and visibility a
 * fragment shader needs to sample it.
 */
#include <bit>
#include "common/logging/log.h"
#include "render/texture_cache/frame_requests.h"
#include "render/texture_cache/image.h"
#include "render/vulkan/host_passes/fog_passes.h"
#include "render/vulkan/host_passes/game_passes.h"
#include "render/vulkan/host_passes/host_pass_framework.h"
#include "render/vulkan/host_passes/host_pass_registry.h"
#include "render/vulkan/host_passes/pass_pipeline.h"
#include "render/vulkan/vk_instance.h"
#include "render/vulkan/vk_platform.h"
#include "render/vulkan/vk_runtime.h"
#include "render/vulkan/vk_scheduler.h"
#include "render/vulkan/vk_simple_pipeline.h"
#include "shader_translator/info.h"
#include "shaders/host_pass_shaders.h"

namespace Render::Vk::HostPasses {

namespace {
// 31 words of 4 bytes make 124, the length of the push array that DrawVolume fills, so the two
// must change together. Vulkan guarantees at least 128 bytes of push constants, which leaves room
// for one more word.
constexpr u32 PushSize = 124;
constexpr VkFormat VolumeFormat = VK_FORMAT_R16G16B16A16_SFLOAT;
/// The fog density when the camera is known: 1/75000.
constexpr u32 DensityBits = 0x375FB23B;
} // namespace

// The device is set only once the view exists, so a record that was never finished skips the call.
// The view goes before its image because members are destroyed after this body has run.
VolumeImage::~VolumeImage() {
    if (device) {
        Dispatch().vkDestroyImageView(device, view, nullptr);
    }
}

// Half the target, rounded up: 1080 gives 540 and 1081 gives 541. The sum is made in 64 bits so
// that the largest u32 does not wrap to 0, and an extent of 0 still gives 1, since Vulkan refuses
// empty images.
u32 VolumeExtent(u32 target_extent) {
    return std::max(1u, static_cast<u32>((u64{target_extent} + 1) >> 1));
}

bool NoteVolumetricShadow(HostPassContext* context, const HostPassDraw*) {
    VolumetricShadow& shadow = GetState().volumetric_shadow;
    // Cleared before the first check, so a draw that fails any of them also drops an older note.
    shadow.noted = false;
    if (EnhancedEffects() != 1) {
        return false;
    }
    const Shader::Info& ps = *context->ps_info;
    std::array<u32, 16> words{};
    if (ps.buffers.size() < 2 || !ReadConstants(*context, ps, 1, 32, words)) {
        return false;
    }
    for (u32 i = 0; i < 16; ++i) {
        shadow.matrix[i] = std::bit_cast<f32>(words[i]);
    }
    const auto& m = shadow.matrix;
    // Only an affine matrix passes: words 3, 7, 11 and 15 must be 0, 0, 0 and 1. DrawVolume relies
    // on this when it leaves those four words out of the push constants. A NaN in any of them
    // fails as well.
    if (m[3] != 0.0f || m[7] != 0.0f || m[11] != 0.0f || m[15] != 1.0f) {
        return false;
    }
    VkImageView view{};
    Image* map = FindInputImage(*context, 3, view);
    if (!map || !map->info.is_depth) {
        return false;
    }
    const auto kept = KeepImage(*map, view);
    if (!kept) {
        return false;
    }
    // The map is stored before the flag is raised, so a raised flag means that both the matrix and
    // the map are filled in.
    shadow.shadow_map = *kept;
    shadow.noted = true;
    return false;
}

// Returns nothing when there is no note, when the kept map cannot be found or when the depth input
// has no image; nothing has been recorded by then.
std::optional<VkImageView> DrawVolume(HostPassContext& context, const Image& target,
                                      std::span<const PassInput, 3> inputs,
                                      std::span<const u32, 11> rays,
                                      std::span<const u32, 2> depth_terms) {
    State& state = GetState();
    VolumetricShadow& shadow = state.volumetric_shadow;
    // The exchange spends the note even if a check below fails, so a stale matrix is not used by a
    // later call.
    if (!std::exchange(shadow.noted, false)) {
        return std::nullopt;
    }
    // The shadow map was noted at an earlier draw: it must still be the same image.
    VkImageView map_view{};
    Image* map = FindKept(context, shadow.shadow_map, &map_view);
    Image* depth = inputs[0].image;
    if (!map || !depth) {
        return std::nullopt;
    }
    const Instance& instance = *context.instance;
    const VkDevice device = instance.GetDevice();
    auto& d = Dispatch();
    PassPipeline& pipeline = state.volume.pipeline;
    if (!pipeline.IsCreated()) {
        // Sampler 0 reads depth without blending neighbouring texels. Sampler 1 compares: a texel
        // passes when the reference is greater than or equal to the stored depth, and the linear
        // filter blends the results of the comparisons.
        const SamplerSpec specs[] = {
            {VK_FILTER_NEAREST, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE, 0},
            {VK_FILTER_LINEAR, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE,
             VK_COMPARE_OP_GREATER_OR_EQUAL},
        };
        CreatePassLayout(pipeline, device, PushSize, specs, 0);
    }
    const u32 width = VolumeExtent(target.info.width);
    const u32 height = VolumeExtent(target.info.height);
    VolumeImage* volume = nullptr;
    for (VolumeImage& record : state.volume_images) {
        if (record.width == width && record.height == height) {
            volume = &record;
        }
    }
    const WeatherState& weather = state.weather;
    // The record is made on the first draw at a given size, and the log line below appears only
    // then.
    if (!volume) {
        VolumeImage& record = state.volume_images.emplace_back();
        record.width = width;
        record.height = height;
        record.image = UniqueImage{device, &instance.GetAllocator()};
        VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
        info.imageType = VK_IMAGE_TYPE_2D;
        info.format = VolumeFormat;
        info.extent = {width, height, 1};
        info.mipLevels = info.arrayLayers = 1;
        info.samples = VK_SAMPLE_COUNT_1_BIT;
        info.tiling = VK_IMAGE_TILING_OPTIMAL;
        // Copied from for diagnostics and checks.
        info.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT |
                     VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
        info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
        record.image.Create(info);
        VkImageViewCreateInfo view_info{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
        view_info.image = record.image.image;
        view_info.viewType = VK_IMAGE_VIEW_TYPE_2D;
        view_info.format = VolumeFormat;
        view_info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        Check(d.vkCreateImageView(device, &view_info, nullptr, &record.view),
              "create volume view");
        // Set last, because the destructor takes a non-null device to mean that there is a view to
        // destroy.
        record.device = device;
        volume = &record;
        LOG_INFO(Render_Vulkan, "Volumetric fog: {}x{}, shadow map {}x{}, camera {}", width,
                 height, map->info.width, map->info.height, weather.camera_known);
    }

    const auto bits = [](f32 v) { return std::bit_cast<u32>(v); };
    const auto& m = shadow.matrix;
    // Word order is the contract with the shader: 0-1 texel size, 2-10 rays, 11-12 depth terms,
    // 13-24 matrix, 25 time, 26-28 camera, 29 density, 30 strength.
    std::array<u32, 31> push{};
    push[0] = bits(1.0f / static_cast<f32>(width));
    push[1] = bits(1.0f / static_cast<f32>(height));
    // The rays come as rows of four words, of which the first three are taken; words 3 and 7 are
    // skipped.
    for (u32 i = 0; i < 3; ++i) {
        push[2 + i] = rays[i];
        push[5 + i] = rays[4 + i];
        push[8 + i] = rays[8 + i];
    }
    push[11] = depth_terms[0];
    push[12] = depth_terms[1];
    // Transposes the matrix while dropping its constant fourth row. Row 1, column 2 reads m[9] and
    // lands in push[19].
    for (u32 row = 0; row < 3; ++row) {
        for (u32 column = 0; column < 4; ++column) {
            push[13 + 4 * row + column] = bits(m[4 * column + row]);
        }
    }
    push[25] = bits(EffectTime());
    for (u32 i = 0; i < 3; ++i) {
        push[26 + i] = bits(weather.camera[i]);
    }
    // Without a known camera the density is 0, which is also the bit pattern of 0.0f.
    push[29] = weather.camera_known ? DensityBits : 0;
    push[30] = bits(WeatherEnabled() ? weather.strength : 0.0f);

    Scheduler& scheduler = *context.scheduler;
    Runtime& runtime = *context.runtime;
    // The barriers below change image layouts, which has to happen outside the current rendering.
    scheduler.EndRendering();
    const auto read_layout = [](const Image& image) {
        return image.info.is_depth ? VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL
                                   : VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    };
    for (Image* image : {depth, map}) {
        runtime.TransitionImage(*image, read_layout(*image), VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
                                VK_ACCESS_2_SHADER_READ_BIT);
    }
    runtime.FlushBarriers();

    const VkCommandBuffer cmd = scheduler.CommandBuffer();
    VkImageMemoryBarrier2 barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
    // The volume's earlier contents are dropped: only the last frame's reads must be over.
    barrier.srcStageMask = VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT;
    barrier.srcAccessMask = 0;
    barrier.dstStageMask = VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT;
    barrier.dstAccessMask = VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT;
    // An undefined old layout suits both a new image and one left readable by the previous draw.
    barrier.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    barrier.newLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    barrier.srcQueueFamilyIndex = barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = volume->image.image;
    barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkDependencyInfo dependency{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    dependency.imageMemoryBarrierCount = 1;
    dependency.pImageMemoryBarriers = &barrier;
    d.vkCmdPipelineBarrier2(cmd, &dependency);

    const PassPipelineHandle handle =
        pipeline.Get(device, VolumeFormat, Shaders::VolumetricFragSpv, "volumetric.frag");
    d.vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, handle.pipeline);
    const VkViewport viewport{0.0f, 0.0f, static_cast<f32>(width), static_cast<f32>(height),
                              0.0f, 1.0f};
    const VkRect2D area{{0, 0}, {width, height}};
    d.vkCmdSetViewport(cmd, 0, 1, &viewport);
    d.vkCmdSetScissor(cmd, 0, 1, &area);
    // The layouts come from the same helper as the transitions above, because a descriptor must
    // name the layout the image is really in.
    const std::array<VkDescriptorImageInfo, 2> images{{
        {pipeline.samplers[0], inputs[0].view, read_layout(*depth)},
        {pipeline.samplers[1], map_view, read_layout(*map)},
    }};
    std::array<VkWriteDescriptorSet, 2> writes{};
    for (u32 i = 0; i < 2; ++i) {
        writes[i] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        writes[i].dstBinding = i;
        writes[i].descriptorCount = 1;
        writes[i].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
        writes[i].pImageInfo = &images[i];
    }
    d.vkCmdPushDescriptorSetKHR(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline.layout, 0, 2,
                                writes.data());
    d.vkCmdPushConstants(cmd, pipeline.layout, VK_SHADER_STAGE_FRAGMENT_BIT, 0, PushSize,
                         push.data());
    DrawFullScreenTriangle(cmd, volume->view, area);

    // The dependency still points at this barrier, so changing its fields is enough to record the
    // second one.
    barrier.srcStageMask = VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT;
    barrier.srcAccessMask = VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT;
    barrier.dstStageMask = VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT;
    barrier.dstAccessMask = VK_ACCESS_2_SHADER_SAMPLED_READ_BIT;
    barrier.oldLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    barrier.newLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    d.vkCmdPipelineBarrier2(cmd, &dependency);
    // Pipeline, viewport and scissor were set directly on the command buffer, so the state the
    // scheduler remembers no longer matches it.
    scheduler.GetDynamicState().Invalidate();
    return volume->view;
}

} // namespace Render::Vk::HostPasses
