/*
 * Replaces the game's scene fog draw with a host pass that combines depth, light shafts, sky and
 * the target's earlier contents, plus a fog volume when one is drawn. RecogniseSceneFog checks the
 * draw and fills a SceneFogDraw, and on the way records the camera rays in the shared State for
 * other passes. DrawSceneFog makes the sky view, copies the target, asks for the volume and then
 * draws. The copy and the volume must exist before the full-screen draw that samples them. A
 * refusal in either half returns false and leaves the draw to the game.
 */
#include <bit>
#include <cstdlib>
#include "common/logging/log.h"
#include "render/amdgpu/registers.h"
#include "render/texture_cache/image.h"
#include "render/vulkan/host_passes/fog_passes.h"
#include "render/vulkan/host_passes/game_passes.h"
#include "render/vulkan/host_passes/host_pass_framework.h"
#include "render/vulkan/host_passes/pass_pipeline.h"
#include "render/vulkan/vk_instance.h"
#include "shader_translator/info.h"
#include "shaders/host_pass_shaders.h"

namespace Render::Vk::HostPasses {

namespace {

constexpr std::string_view Name = "scene_fog";
constexpr u64 VertexShader = 0x36d2821f;
// Upper limit on shaft notes for the life of the state, so a scene that keeps 1x1 shafts does not
// fill the log.
constexpr u32 MaxShaftNotes = 4;

/// The 1x1-shafts diagnostic: the inputs, the target and what the cache holds of the shafts.
void NoteTinyShafts(const HostPassContext& context, const std::array<PassInput, 3>& inputs,
                    const Image& target) {
    u32& notes = GetState().scene_fog_shaft_notes;
    if (notes >= MaxShaftNotes) {
        return;
    }
    // Counted before the log level is tested, so calls made while logging is off use up the
    // allowance too.
    ++notes;
    if (!Common::Log::IsEnabled(Common::Log::Class::Render_Vulkan, Common::Log::Level::Info)) {
        return;
    }
    std::string list;
    for (u32 slot = 0; slot < 3; ++slot) {
        // The image pointers are used without a test; the caller has already found all three
        // inputs.
        const ImageInfo& info = inputs[slot].image->info;
        list += fmt::format("{}{} {:#x} {}x{} {}", slot == 0 ? "" : "; ", slot,
                            info.guest_address, info.width, info.height, FormatName(info.format));
    }
    const Image& shafts = *inputs[1].image;
    const u32 flags = shafts.flags;
    Common::Log::FmtLogMessage(
        Common::Log::Class::Render_Vulkan, Common::Log::Level::Info, __FILE__, __LINE__,
        "RunSceneFog",
        "Host pass scene_fog: 1x1 shafts: inputs {}; 3 the target {:#x}; shafts GPU-written {}, "
        "dirty {}, render target {}, to rebind {}",
        list, target.info.guest_address, (flags & Image::GpuModified) != 0,
        (flags & Image::CpuModifiedMask) != 0, (shafts.usage_marks & Image::UsageColorTarget) != 0,
        (shafts.pass_marks & Image::PassWrittenAfterBound) != 0);
    (void)context;
}

// Accepts a shaft size whose eightfold is within 7 texels of the target, which allows for rounding
// up or down. For a target of 1081, 136 gives 1088 - 1081 = 7 and passes, while 134 gives -9 and
// fails. Signed 64-bit arithmetic keeps a negative difference from wrapping.
bool NearEighth(u32 shafts, u32 target) {
    const s64 difference = 8 * s64{shafts} - s64{target};
    return difference > -8 && difference < 8;
}

} // namespace

std::optional<SceneFogDraw> RecogniseSceneFog(HostPassContext& context,
                                              const HostPassDraw& draw) {
    State& state = GetState();
    u32* counter = &state.scene_fog.left_to_game;
    constexpr u32 PushSize = SceneFogDraw::PushSize;
    // 160 bytes is above the 128 that Vulkan guarantees, so a device at the minimum is turned away
    // here.
    if (context.max_push_constants < PushSize) {
        LeftToGame(counter, Name, "push constants {} bytes, {} needed", context.max_push_constants,
                   PushSize);
        return std::nullopt;
    }
    if (draw.vs_hash != VertexShader) {
        LeftToGame(counter, Name, "vertex shader {:#x}", draw.vs_hash);
        return std::nullopt;
    }
    SceneFogDraw fog;
    fog.target = FindFullScreenTarget(context, draw, Name, counter);
    if (!fog.target) {
        return std::nullopt;
    }
    Image& target = *fog.target;
    // Slots 0 to 2 are depth, shafts and sky. The target may appear only as input 3, checked after
    // the loop.
    for (u32 slot = 0; slot < 3; ++slot) {
        PassInput& input = fog.inputs[slot];
        input.image = FindInputImage(context, slot, input.view);
        if (!input.image || input.image == &target) {
            LeftToGame(counter, Name, "input {} {}", slot,
                       input.image ? "is the target" : "not found");
            return std::nullopt;
        }
    }
    VkImageView before_view{};
    // The game samples its own target as input 3. DrawSceneFog puts a copy there, so the target
    // must be a single-sampled colour image with one mip and one layer.
    if (FindInputImage(context, 3, before_view) != &target || target.info.mip_levels != 1 ||
        LayerCount(target.info) != 1 || target.info.num_samples != 1 || target.info.is_depth) {
        LeftToGame(counter, Name, "input 3 not the target (one mip, one layer)");
        return std::nullopt;
    }
    const Shader::Info& ps = *context.ps_info;
    const Shader::ImageResource& sky_resource = ps.images[2];
    const std::array<u32, 8> sky_words = sky_resource.ReadSharp(ps);
    const auto sky_view = ImageViewInfo::FromTexture(
        sky_words, TextureUse{sky_resource.is_depth != 0, sky_resource.is_array != 0, false});
    const u32 sky_type = sky_words[3] >> 28;
    const u32 view_layers = sky_view ? sky_view->layer_count : 0;
    const Image& depth = *fog.inputs[0].image;
    const Image& shafts = *fog.inputs[1].image;
    const Image& sky = *fog.inputs[2].image;
    // Depth must match the target's size exactly. The shafts have their size checked separately
    // below, and a sky without a usable view has 0 layers and is refused here.
    if (!depth.info.is_depth || depth.info.width != target.info.width ||
        depth.info.height != target.info.height || shafts.info.is_depth || sky.info.is_depth ||
        (sky_type != 11 && sky_type != 13) || view_layers < 6 || LayerCount(sky.info) < 6) {
        LeftToGame(counter, Name, "inputs: depth {} {}x{}, shafts {}, sky {} view {} of {} layers",
                   depth.info.is_depth, depth.info.width, depth.info.height,
                   FormatName(shafts.info.format), FormatName(sky.info.format), sky_type,
                   view_layers);
        return std::nullopt;
    }
    // The shafts have to be R8 unorm at about an eighth of the target's size, for example 240x135
    // for 1920x1080. With a shadow map noted this test is skipped, and shafts of other sizes and
    // formats are accepted.
    if (!state.volumetric_shadow.noted &&
        (shafts.info.format != VK_FORMAT_R8_UNORM ||
         !NearEighth(shafts.info.width, target.info.width) ||
         !NearEighth(shafts.info.height, target.info.height))) {
        if (shafts.info.width == 1 && shafts.info.height == 1) {
            NoteTinyShafts(context, fog.inputs, target);
        }
        // The descriptor is read again for the log alone, to set the size the game describes
        // beside that of the image found. Its width and height are stored less one, so 239 and 134
        // are shown as 240x135.
        const std::array<u32, 8> words = ps.images[1].ReadSharp(ps);
        const u64 base = (words[0] | (u64{words[1] & 0xFF} << 32)) << 8;
        LeftToGame(counter, Name, "shafts {}x{} {} at {:#x} (T# {}x{}), target {}x{}",
                   shafts.info.width, shafts.info.height, FormatName(shafts.info.format), base,
                   (words[2] & 0x3FFF) + 1, ((words[2] >> 14) & 0x3FFF) + 1, target.info.width,
                   target.info.height);
        return std::nullopt;
    }
    // Exactly two samplers are expected, because the variant number has one bit for each.
    if (ps.samplers.size() != 2) {
        LeftToGame(counter, Name, "{} samplers", ps.samplers.size());
        return std::nullopt;
    }
    const auto s0 = ReadSamplerSharp(ps.samplers[0], ps);
    const auto s1 = ReadSamplerSharp(ps.samplers[1], ps);
    if ((s0[0] & 0x3F) != 0x12 || (s1[0] & 0x3F) != 0x12) {
        LeftToGame(counter, Name, "samplers not clamped to the edge");
        return std::nullopt;
    }
    fog.ray_buffer = FindRayBuffer(context);
    std::array<u32, 25> a{};
    std::array<u32, 2> terms{};
    // The index test comes first, so a missing ray buffer ends the chain before the cast to
    // unsigned.
    if (fog.ray_buffer < 0 || !ReadConstants(context, ps, 0, 0, a) ||
        !ReadConstants(context, ps, 1, 0, terms) ||
        !ReadConstants(context, *context.vs_info, static_cast<u32>(fog.ray_buffer), 32,
                       fog.rays)) {
        LeftToGame(counter, Name, "constants not read (ray buffer {})", fog.ray_buffer);
        return std::nullopt;
    }
    auto& p = fog.push;
    p[0] = std::bit_cast<u32>(1.0f / static_cast<f32>(draw.width));
    p[1] = std::bit_cast<u32>(1.0f / static_cast<f32>(draw.height));
    p[2] = ExportMap(context.regs[AmdGpu::Regs::ColorTarget(0) + 4]);
    // Push layout: 0 to 2 texel size and export map, 3 to 27 the 25 words of buffer 0, 28 and 29
    // the depth terms, 30 to 38 the rays, 39 the volume flag set in DrawSceneFog. scene_fog.frag
    // reads the same order.
    std::copy(a.begin(), a.end(), p.begin() + 3);
    p[28] = terms[0];
    p[29] = terms[1];
    // The rays are stored before the remaining checks, so a draw refused further down still
    // updates them.
    FogCameraRays& rays = state.fog_camera_rays;
    for (u32 i = 0; i < 3; ++i) {
        // Each ray takes three words out of a row of four; words 3 and 7 of fog.rays are not used.
        p[30 + i] = fog.rays[i];
        p[33 + i] = fog.rays[4 + i];
        p[36 + i] = fog.rays[8 + i];
        rays.camera_x[i] = std::bit_cast<f32>(fog.rays[i]);
        rays.camera_y[i] = std::bit_cast<f32>(fog.rays[4 + i]);
        rays.camera_c[i] = std::bit_cast<f32>(fog.rays[8 + i]);
    }
    // The flag is set once and limits the message to the first recording, while the rays
    // themselves are refreshed on each draw that gets this far.
    if (!rays.recorded) {
        rays.recorded = true;
        LOG_INFO(Render_Vulkan, "Ambient occlusion: camera rays from the fog, its depth terms {} {}",
                 std::bit_cast<f32>(p[28]), std::bit_cast<f32>(p[29]));
    }
    const Shader::ImageResource& before_resource = ps.images[3];
    const std::array<u32, 8> before_words = before_resource.ReadSharp(ps);
    const auto before = ImageViewInfo::FromTexture(
        before_words, TextureUse{before_resource.is_depth != 0, before_resource.is_array != 0,
                                 false});
    // CopyTarget receives the selectors but not a format, so the game's view must use the target's
    // own format.
    if (!before || before->format != target.info.format) {
        LeftToGame(counter, Name, "target read as {}",
                   FormatName(before ? before->format : VK_FORMAT_UNDEFINED));
        return std::nullopt;
    }
    fog.selectors = DescriptorSelectors(before_words);
    const auto view = ColorTargetView(context, draw, target, Name, counter, false);
    if (!view) {
        return std::nullopt;
    }
    fog.target_view = *view;
    // Bit 0 stands for sampler 0 and bit 1 for sampler 1; both bilinear gives 3.
    fog.variant = 2 * IsBilinear(s1) + IsBilinear(s0);
    return fog;
}

// The fog parameter is not const because the volume flag is written into its push data here.
bool DrawSceneFog(HostPassContext& context, const HostPassDraw& draw, SceneFogDraw& fog) {
    State& state = GetState();
    State::Pass& pass = state.scene_fog;
    const VkDevice device = context.instance->GetDevice();
    // All four variants are made in one go, so the first one stands for the rest.
    if (!state.scene_fog_variants[0].IsCreated()) {
        for (u32 v = 0; v < 4; ++v) {
            const u32 a = v & 1 ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
            const u32 b = v & 2 ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
            // In input order: depth, shafts, sky, target copy, volume. Sampler 0 serves depth and
            // the copy, sampler 1 the shafts and sky, and the volume is read with nearest
            // filtering in every variant.
            const u32 filters[] = {a, b, b, a, VK_FILTER_NEAREST};
            CreateClampedLayout(state.scene_fog_variants[v], device, SceneFogDraw::PushSize,
                                filters, 0);
        }
    }
    const VkImageView sky_faces = SkyFaces(*fog.inputs[2].image, fog.inputs[2].view);
    if (sky_faces == VK_NULL_HANDLE) {
        LeftToGame(&pass.left_to_game, Name, "sky has no view of six faces");
        return false;
    }
    VkImageView copy{};
    // Captures the target as it stands before the fog, since the draw below writes over it.
    if (!CopyTarget(copy, context, *fog.target, fog.selectors)) {
        LeftToGame(&pass.left_to_game, Name, "target read with selectors {:#010x}",
                   fog.selectors);
        return false;
    }
    const std::array<u32, 2> terms{fog.push[28], fog.push[29]};
    const auto volume = DrawVolume(context, *fog.target, fog.inputs, fog.rays, terms);
    // The shader learns from this word whether input 4 is a real volume: 1.0 if so, 0.0 if not.
    fog.push[39] = std::bit_cast<u32>(volume ? 1.0f : 0.0f);
    const auto sel = [&](u32 i) { return (fog.selectors >> (8 * i)) & 0xFF; };
    const auto point = [](bool bilinear) { return bilinear ? "bilinear" : "point"; };
    const Image& shafts = *fog.inputs[1].image;
    const Image& sky = *fog.inputs[2].image;
    LogOnce(&pass.log_once, Name, draw, fog.target->info.format, fog.push[2],
            fmt::format(", shafts {}x{}, sky {}x{}, samplers {} {}, target read as {}{}{}{}, ray "
                        "buffer {}",
                        shafts.info.width, shafts.info.height, sky.info.width, sky.info.height,
                        point(fog.variant & 1), point(fog.variant & 2), sel(0), sel(1), sel(2),
                        sel(3), fog.ray_buffer));
    // The sky goes in with its six-face view in place of the game's view. Without a volume the
    // copy is bound a second time, so that the fifth binding still has a valid view while the flag
    // is 0.
    const std::array<PassInput, 5> inputs{fog.inputs[0], fog.inputs[1],
                                          PassInput{fog.inputs[2].image, sky_faces},
                                          PassInput{nullptr, copy},
                                          PassInput{nullptr, volume ? *volume : copy}};
    PassPipeline& pipeline = state.scene_fog_variants[fog.variant];
    const PassPipelineHandle handle =
        pipeline.Get(device, fog.target_view.format, Shaders::SceneFogFragSpv, "scene_fog.frag");
    pipeline.DrawFullScreen(context, inputs, *fog.target, fog.target_view, handle,
                            fog.push.data(), SceneFogDraw::PushSize);
    return true;
}

bool RunSceneFog(HostPassContext* context, const HostPassDraw* draw) {
    // The rain target is noted before recognition, so it is noted even when the fog draw is then
    // left to the game.
    if (RainEnabled()) {
        NoteRainTarget(context, draw);
    }
    auto fog = RecogniseSceneFog(*context, *draw);
    return fog && DrawSceneFog(*context, *draw, *fog);
}

} // namespace Render::Vk::HostPasses
