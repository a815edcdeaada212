/*
 * Draws the rain over the game's frame from inputs collected at earlier draws. NoteRainMap gathers
 * constants, depth and rain map, NoteRainTarget adds the sky and the colour target, and DrawRain
 * finds the images again and blends the rain in. They must run in that order, handing over through
 * the noted and ready flags of the shared RainInputs. The three return false even on success, so
 * the game's own draws are not replaced. KeepImage, KeepTarget and FindKept carry images between
 * draws without holding pointers.
 */
#include <algorithm>
#include <bit>
#include <cstdlib>
#include <string_view>
#include "common/env_switch.h"
#include "common/logging/log.h"
#include "render/amdgpu/registers.h"
#include "render/texture_cache/frame_requests.h"
#include "render/texture_cache/image.h"
#include "render/vulkan/host_passes/game_passes.h"
#include "render/vulkan/host_passes/host_pass_framework.h"
#include "render/vulkan/host_passes/host_pass_registry.h"
#include "render/vulkan/host_passes/pass_pipeline.h"
#include "render/vulkan/vk_instance.h"
#include "shader_translator/info.h"
#include "shaders/host_pass_shaders.h"

namespace Render::Vk::HostPasses {

std::optional<KeptImage> KeepImage(const Image& image, VkImageView view) {
    if (!image.views || !image.backing || view == VK_NULL_HANDLE) {
        return std::nullopt;
    }
    // A bare handle says nothing about how the view was made, so the image's own views are
    // searched for it and the description of the match is kept.
    for (const u32 id : image.backing->view_ids) {
        const ImageView& candidate = (*image.views)[id];
        if (candidate.Handle() == view) {
            KeptImage kept = KeepTarget(image, candidate.info);
            return kept;
        }
    }
    return std::nullopt;
}

KeptImage KeepTarget(const Image& image, const ImageViewInfo& view) {
    return {image.serial, image.info.guest_address, image.info.guest_size, image.info.width,
            image.info.height, view};
}

Image* FindKept(const HostPassContext& context, const KeptImage& kept, VkImageView* view) {
    // Serial 0 is the default of a KeptImage, so it stands for nothing kept.
    if (!context.images || kept.serial == 0) {
        return nullptr;
    }
    Image* image = context.images->FindNoted(kept.serial, kept.address, kept.size);
    // The size in texels is compared too, as the lookup itself goes only by serial, address and
    // byte size.
    if (!image || image->info.width != kept.width || image->info.height != kept.height) {
        return nullptr;
    }
    // A caller that needs only the image passes null, as DrawRain does for its target.
    if (view) {
        *view = image->views ? image->FindView(kept.view).Handle() : VkImageView{VK_NULL_HANDLE};
        if (*view == VK_NULL_HANDLE) {
            return nullptr;
        }
    }
    return image;
}

// Rain needs the effects switch at 1 and a pass list that is exactly "all" or contains "rain". For
// example "fog,rain" turns it on, while "fog" or a null list leaves it off.
bool ReadRainSwitch(const char* effects, const char* passes) {
    if (ReadEffectsSwitch(effects) != 1) {
        return false;
    }
    const std::string_view list = passes ? passes : "";
    return list.size() == 3 ? list == "all" : list.size() > 3 && list.find("rain") != std::string_view::npos;
}

bool RainEnabled() {
    // Evaluated once, at the first call; later changes of the environment have no effect.
    static const bool on = ReadRainSwitch(Common::GetEnvSwitchText("VANTOR_EFFECTS"),
                                          Common::GetEnvSwitchText("VANTOR_HOST_PASSES"));
    return on;
}

namespace {

// 25 dwords of 4 bytes, the whole of RainInputs::push.
constexpr u32 RainPushSize = 100;

f32 Float(u32 bits) {
    return std::bit_cast<f32>(bits);
}

/// The view of colour target 0 as the rain blends into it; none for a format that cannot
/// take it (the rain then stays away, silently).
std::optional<ImageViewInfo> BlendTargetView(const HostPassContext& context, const Image& target) {
    const u32 cb0 = AmdGpu::Regs::ColorTarget(0);
    const auto view = ImageViewInfo::FromColorBuffer(context.regs[cb0 + 4], context.regs[cb0 + 3]);
    constexpr VkFormatFeatureFlags2 Needed =
        VK_FORMAT_FEATURE_2_COLOR_ATTACHMENT_BIT | VK_FORMAT_FEATURE_2_COLOR_ATTACHMENT_BLEND_BIT;
    // The rain is blended over the frame, so the format must support blending besides being a
    // colour attachment, and the image must be single-sampled.
    if (!view || target.info.num_samples != 1 || target.info.is_depth ||
        !(target.usage & VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT) || !context.instance ||
        (context.instance->GetFormatFeatureFlags(view->format) & Needed) != Needed) {
        return std::nullopt;
    }
    return view;
}

} // namespace

bool NoteRainMap(HostPassContext* context, const HostPassDraw* draw) {
    State& state = GetState();
    RainInputs& rain = state.rain;
    WeatherState& weather = state.weather;
    // Cleared before any check, so that an early return cannot leave inputs of an earlier frame
    // marked as usable.
    rain.noted = false;
    rain.ready = false;
    const Shader::Info& ps = *context->ps_info;
    std::array<u32, 3> camera{};
    // The camera is read before the rain switch is tested, so the weather state has it even with
    // the rain turned off.
    weather.camera_known = ReadConstants(*context, ps, 3, 48, camera);
    if (weather.camera_known) {
        weather.camera = {Float(camera[0]), Float(camera[1]), Float(camera[2])};
    }
    if (!RainEnabled() || !weather.camera_known) {
        return false;
    }
    std::array<u32, 16> b0{}; // dwords 16 to 31
    std::array<u32, 16> b1{}; // dwords 32 to 47
    std::array<u32, 2> b2{};  // dwords 5 and 6
    if (!ReadConstants(*context, ps, 0, 16, b0) || !ReadConstants(*context, ps, 1, 32, b1) ||
        !ReadConstants(*context, ps, 2, 5, b2)) {
        return false;
    }
    const f32 a = Float(b2[0]);
    // A NaN fails the comparison and gives 0. Otherwise an input of 0.05 gives 0.5, and 0.2 gives
    // 2.0, which is cut to 1.5.
    const f32 b = Float(b2[1]);
    // A strength that is no number counts as dry: it would stay in the smoothed strength.
    const f32 strength = a > 0.0f ? std::min(10.0f * a, 1.5f) : 0.0f;
    // Each call closes 2% of the gap to the target, which is capped at 1: from 0 towards 1 it goes
    // 0.02, then 0.0396. This comes before the return for dry weather so that the strength also
    // fades out.
    weather.strength += (std::min(1.0f, strength) - weather.strength) * 0.02f;
    const int on = strength > 0.0f ? 1 : 0;
    // Logs only when rain starts or stops. The initial -1 differs from both values, so the first
    // call logs too.
    if (on != weather.last_rain_on) {
        weather.last_rain_on = on;
        LOG_INFO(Render_Vulkan, "Rain: strength {} (ripples {} {})", strength, a, b);
    }
    // A zero size would divide by zero in the texel size below.
    if (!on || draw->width == 0 || draw->height == 0) {
        return false;
    }
    // The rain map's matrix holds only a scale and an offset.
    for (const u32 dword : {33u, 34u, 35u, 36u, 38u, 39u, 40u, 41u, 43u}) {
        if (Float(b1[dword - 32]) != 0.0f) {
            return false;
        }
    }
    VkImageView depth_view{}, map_view{};
    Image* depth = FindInputImage(*context, 1, depth_view);
    Image* map = FindInputImage(*context, 2, map_view);
    if (!depth || !map || !depth->info.is_depth || !map->info.is_depth) {
        return false;
    }
    const auto kept_depth = KeepImage(*depth, depth_view);
    const auto kept_map = KeepImage(*map, map_view);
    if (!kept_depth || !kept_map) {
        return false;
    }
    const auto bits = [](f32 v) { return std::bit_cast<u32>(v); };
    auto& p = rain.push;
    p[0] = bits(1.0f / static_cast<f32>(draw->width));
    p[1] = bits(1.0f / static_cast<f32>(draw->height));
    // The numbers are dword positions in the game's buffer; b0 starts at dword 16, so 28 reads
    // b0[12]. They land in p[2] to p[12], and the order is the shader's.
    const u32 from_b0[] = {28, 29, 30, 16, 17, 18, 20, 21, 22, 31, 27};
    for (u32 i = 0; i < std::size(from_b0); ++i) {
        p[2 + i] = b0[from_b0[i] - 16];
    }
    // Same scheme with b1 starting at dword 32: 37 reads b1[5]. These fill p[13] to p[18].
    const u32 from_b1[] = {32, 37, 42, 44, 45, 46};
    for (u32 i = 0; i < std::size(from_b1); ++i) {
        p[13 + i] = b1[from_b1[i] - 32];
    }
    p[19] = bits(strength);
    p[20] = bits(EffectTime());
    p[21] = camera[0];
    p[22] = camera[1];
    p[23] = camera[2];
    rain.depth = *kept_depth;
    rain.rain_map = *kept_map;
    // Set last, once the push constants and both images are complete. Dword 24 is still open and
    // is filled by NoteRainTarget.
    rain.noted = true;
    return false;
}

bool NoteRainTarget(HostPassContext* context, const HostPassDraw* draw) {
    RainInputs& rain = GetState().rain;
    // Once ready, later draws are ignored until NoteRainMap or DrawRain resets the flags, so the
    // first suitable draw supplies the target.
    if (!rain.noted || rain.ready) {
        return false;
    }
    Image* target = context->find_color_target ? context->find_color_target(*context, 0) : nullptr;
    VkImageView sky_view{};
    Image* sky = FindInputImage(*context, 2, sky_view);
    // The sky must have six faces, and target, draw and kept depth must agree in size, since the
    // rain uses the texel size taken from the earlier draw.
    if (!target || !sky || LayerCount(sky->info) < 6 || target->info.width != draw->width ||
        target->info.height != draw->height || rain.depth.width != target->info.width ||
        rain.depth.height != target->info.height) {
        return false;
    }
    const auto view = BlendTargetView(*context, *target);
    auto kept_sky = KeepImage(*sky, sky_view);
    if (!view || !kept_sky) {
        return false;
    }
    // The shader reads the six faces through a 2-D array view, also of a cube.
    kept_sky->view.type = VK_IMAGE_VIEW_TYPE_2D_ARRAY;
    kept_sky->view.layer_count = 6;
    rain.sky = *kept_sky;
    rain.target = KeepTarget(*target, *view);
    rain.push[24] = ExportMap(context->regs[AmdGpu::Regs::ColorTarget(0) + 4]);
    rain.ready = true;
    return false;
}

bool DrawRain(HostPassContext* context, const HostPassDraw*) {
    State& state = GetState();
    RainInputs& rain = state.rain;
    if (!rain.noted || !rain.ready) {
        return false;
    }
    // Consumed before the lookups, so a lookup that fails skips the rain and the same inputs are
    // never drawn twice.
    rain.noted = false;
    rain.ready = false;
    std::array<PassInput, 3> inputs{};
    inputs[0].image = FindKept(*context, rain.depth, &inputs[0].view);
    inputs[1].image = FindKept(*context, rain.rain_map, &inputs[1].view);
    inputs[2].image = FindKept(*context, rain.sky, &inputs[2].view);
    Image* target = FindKept(*context, rain.target, nullptr);
    if (!inputs[0].image || !inputs[1].image || !inputs[2].image || !target) {
        return false;
    }
    PassPipeline& pipeline = state.rain_pass.pipeline;
    const VkDevice device = context->instance->GetDevice();
    if (!pipeline.IsCreated()) {
        // In the order of the inputs: nearest for the scene depth, a linear comparison sampler for
        // the rain map, which is a depth image, and plain linear for the sky.
        const SamplerSpec specs[] = {
            {VK_FILTER_NEAREST, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE, 0},
            {VK_FILTER_LINEAR, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE,
             VK_COMPARE_OP_GREATER_OR_EQUAL},
            {VK_FILTER_LINEAR, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE, 0},
        };
        CreatePassLayout(pipeline, device, RainPushSize, specs, 1);
    }
    const PassPipelineHandle handle =
        pipeline.Get(device, rain.target.view.format, Shaders::RainFragSpv, "rain.frag", nullptr,
                     VK_FORMAT_UNDEFINED, nullptr, 7);
    pipeline.DrawFullScreen(*context, inputs, *target, rain.target.view, handle,
                            rain.push.data(), RainPushSize);
    return false;
}

} // namespace Render::Vk::HostPasses
