/*
 * Replaces the game's quarter fog draw with a host pass, and holds the helpers for rays, samplers,
 * sky and selectors that the scene fog uses too. RecogniseQuarterFog checks the draw and gathers
 * images, constants and the sampler variant into a QuarterFogDraw, or returns nothing.
 * DrawQuarterFog then builds the sky view, copies the target and draws with the pipeline of that
 * variant. The game reads the image it renders to, so the copy has to be made before the draw
 * overwrites it. Pipelines and counters persist in the shared State.
 */
#include <bit>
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
constexpr std::string_view Name = "quarter_fog";
constexpr u64 VertexShader = 0xa743d220;
} // namespace

// The result is an index into the vertex shader's buffers. The match must be unique, because
// nothing else in the descriptors tells the ray buffer from another large one.
int FindRayBuffer(const HostPassContext& context) {
    const Shader::Info* info = context.vs_info;
    if (!info) {
        return -1;
    }
    int found = -1;
    for (std::size_t i = 0; i < info->buffers.size(); ++i) {
        const std::array<u32, 4> v = info->buffers[i].ReadSharp(*info);
        const VAddr base = v[0] | (VAddr{v[1] & 0xFF} << 32);
        const u64 stride = (v[1] >> 16) & 0x3FFF;
        // A stride of 0 counts as 1, so the record count is then the size in bytes. With stride
        // 16, 11 records give 176 and qualify, while 10 give 160 and do not. The product is taken
        // in 64 bits so that it cannot wrap.
        if (base == 0 || std::max<u64>(stride, 1) * v[2] < 176) {
            continue;
        }
        if (found >= 0) {
            return -1;
        }
        found = static_cast<int>(i);
    }
    return found;
}

// Looks at both filter fields together, so a sampler with just one of them set is treated as
// bilinear.
bool IsBilinear(const std::array<u32, 4>& sampler) {
    return ((sampler[2] >> 20) & 0xF) != 0;
}

// Starts from the game's own view and changes its type and layer count. Returns a null handle when
// KeepImage gives nothing, which the callers must test for.
VkImageView SkyFaces(Image& sky, VkImageView view) {
    auto kept = KeepImage(sky, view);
    if (!kept) {
        return VK_NULL_HANDLE;
    }
    kept->view.type = VK_IMAGE_VIEW_TYPE_2D_ARRAY;
    kept->view.layer_count = 6;
    return sky.FindView(kept->view).Handle();
}

u32 DescriptorSelectors(const std::array<u32, 8>& words) {
    u32 packed = 0;
    for (u32 i = 0; i < 4; ++i) {
        // Widens each three-bit selector to a byte. The identity order 4, 5, 6, 7 is stored as
        // 0xFAC and comes out as 0x07060504.
        packed |= ((words[3] >> (3 * i)) & 7) << (8 * i);
    }
    return packed;
}

std::optional<QuarterFogDraw> RecogniseQuarterFog(HostPassContext& context,
                                                  const HostPassDraw& draw) {
    State& state = GetState();
    u32* counter = &state.quarter_fog.left_to_game;
    constexpr u32 PushSize = QuarterFogDraw::PushSize;
    // 136 bytes is more than the 128 that Vulkan guarantees, so the limit is tested before any
    // other work.
    if (context.max_push_constants < PushSize) {
        LeftToGame(counter, Name, "push constants {} bytes, {} needed", context.max_push_constants,
                   PushSize);
        return std::nullopt;
    }
    if (draw.vs_hash != VertexShader) {
        LeftToGame(counter, Name, "vertex shader {:#x}", draw.vs_hash);
        return std::nullopt;
    }
    QuarterFogDraw fog;
    fog.target = FindFullScreenTarget(context, draw, Name, counter);
    if (!fog.target) {
        return std::nullopt;
    }
    Image& target = *fog.target;
    // Slots 0 and 1 are depth and sky. Neither may be the target; that is allowed for slot 2
    // alone, which is checked next.
    for (u32 slot = 0; slot < 2; ++slot) {
        PassInput& input = fog.inputs[slot];
        input.image = FindInputImage(context, slot, input.view);
        if (!input.image || input.image == &target) {
            LeftToGame(counter, Name, "input {} {}", slot,
                       input.image ? "is the target" : "not found");
            return std::nullopt;
        }
    }
    VkImageView before_view{};
    // Input 2 has to be the target itself, since DrawQuarterFog supplies a copy of the target in
    // its place. One mip, one layer and one sample keep that copy a single plain image.
    if (FindInputImage(context, 2, before_view) != &target || target.info.mip_levels != 1 ||
        LayerCount(target.info) != 1 || target.info.num_samples != 1 || target.info.is_depth) {
        LeftToGame(counter, Name, "input 2 not the target (one mip, one layer)");
        return std::nullopt;
    }
    const Shader::Info& ps = *context.ps_info;
    const Shader::ImageResource& sky_resource = ps.images[1];
    const std::array<u32, 8> sky_words = sky_resource.ReadSharp(ps);
    const auto sky_view = ImageViewInfo::FromTexture(
        sky_words, TextureUse{sky_resource.is_depth != 0, sky_resource.is_array != 0, false});
    const u32 sky_type = sky_words[3] >> 28;
    const Image& depth = *fog.inputs[0].image;
    const Image& sky = *fog.inputs[1].image;
    // A descriptor that yields no view counts as 0 layers and so fails the test for six faces.
    const u32 view_layers = sky_view ? sky_view->layer_count : 0;
    // Type 11 is the cube, and type 13 is accepted beside it. The view and the image behind it
    // must each have six layers, as SkyFaces makes a view of six.
    if (!depth.info.is_depth || depth.info.width != target.info.width ||
        depth.info.height != target.info.height || (sky_type != 11 && sky_type != 13) ||
        sky.info.is_depth || view_layers < 6 || LayerCount(sky.info) < 6) {
        LeftToGame(counter, Name,
                   "inputs: depth {} {}x{}, sky {}{} view {} of {} layers ({} in the image, array "
                   "{}, cube {})",
                   depth.info.is_depth, depth.info.width, depth.info.height,
                   FormatName(sky.info.format), sky.info.is_depth ? " depth" : "", sky_type,
                   view_layers, LayerCount(sky.info), sky_resource.is_array != 0,
                   sky_type == 11);
        return std::nullopt;
    }
    if (ps.samplers.size() != 2) {
        LeftToGame(counter, Name, "{} samplers", ps.samplers.size());
        return std::nullopt;
    }
    const auto s0 = ReadSamplerSharp(ps.samplers[0], ps);
    const auto s1 = ReadSamplerSharp(ps.samplers[1], ps);
    // Both address modes must be 2, that is 2 | 2 << 3 = 0x12, because the host samplers made by
    // CreateClampedLayout are clamped.
    if ((s0[0] & 0x3F) != 0x12 || (s1[0] & 0x3F) != 0x12) {
        LeftToGame(counter, Name, "samplers not clamped to the edge");
        return std::nullopt;
    }
    fog.ray_buffer = FindRayBuffer(context);
    std::array<u32, 20> a{};
    std::array<u32, 8> b1{};
    std::array<u32, 11> ray{};
    // The ray buffer index is tested first, so -1 is never cast to an unsigned index.
    if (fog.ray_buffer < 0 || !ReadConstants(context, ps, 0, 0, a) ||
        !ReadConstants(context, ps, 1, 0, b1) ||
        !ReadConstants(context, *context.vs_info, static_cast<u32>(fog.ray_buffer), 32, ray)) {
        LeftToGame(counter, Name, "constants not read (ray buffer {})", fog.ray_buffer);
        return std::nullopt;
    }
    const u32 cb0 = AmdGpu::Regs::ColorTarget(0);
    auto& p = fog.push;
    p[0] = std::bit_cast<u32>(1.0f / static_cast<f32>(draw.width));
    p[1] = std::bit_cast<u32>(1.0f / static_cast<f32>(draw.height));
    p[2] = ExportMap(context.regs[cb0 + 4]);
    // The push words are packed without gaps: 0 to 2 texel size and export map, 3 to 18 from
    // buffer 0, 19 to 24 from buffer 1, 25 to 33 the rays. Words 13 to 16 of buffer 0 and 2 and 3
    // of buffer 1 are left out. This order is shared with quarter_fog.frag and must change
    // together with it.
    std::copy(a.begin(), a.begin() + 13, p.begin() + 3);
    std::copy(a.begin() + 17, a.begin() + 20, p.begin() + 16);
    p[19] = b1[0];
    p[20] = b1[1];
    std::copy(b1.begin() + 4, b1.begin() + 8, p.begin() + 21);
    for (u32 i = 0; i < 3; ++i) {
        // The rays lie in rows of four words, of which three are used, so words 3 and 7 are
        // skipped.
        p[25 + i] = ray[i];
        p[28 + i] = ray[4 + i];
        p[31 + i] = ray[8 + i];
    }
    const Shader::ImageResource& before_resource = ps.images[2];
    const std::array<u32, 8> before_words = before_resource.ReadSharp(ps);
    const auto before = ImageViewInfo::FromTexture(
        before_words, TextureUse{before_resource.is_depth != 0, before_resource.is_array != 0,
                                 false});
    // Only the selectors of the game's view are handed on to the copy, so a view that reads the
    // target in another format could not be reproduced.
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
    // For example, a point sampler 0 with a bilinear sampler 1 gives variant 2.
    fog.variant = 2 * IsBilinear(s1) + IsBilinear(s0);
    return fog;
}

bool DrawQuarterFog(HostPassContext& context, const HostPassDraw& draw,
                    const QuarterFogDraw& fog) {
    State& state = GetState();
    State::Pass& pass = state.quarter_fog;
    const VkDevice device = context.instance->GetDevice();
    // The four variants are created together, so testing the first one answers for all.
    if (!state.quarter_fog_variants[0].IsCreated()) {
        for (u32 v = 0; v < 4; ++v) {
            const u32 linear_depth = v & 1 ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
            const u32 linear_sky = v & 2 ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
            // The copy of the target, third in the list, shares the filter of sampler 0 with
            // depth. Variant 2 gives nearest, linear, nearest.
            const u32 filters[] = {linear_depth, linear_sky, linear_depth};
            CreateClampedLayout(state.quarter_fog_variants[v], device, QuarterFogDraw::PushSize,
                                filters, 0);
        }
    }
    // The third input has no image of its own, just the view that CopyTarget fills in below.
    std::array<PassInput, 3> inputs{fog.inputs[0], fog.inputs[1], PassInput{}};
    inputs[1].view = SkyFaces(*inputs[1].image, inputs[1].view);
    if (inputs[1].view == VK_NULL_HANDLE) {
        LeftToGame(&pass.left_to_game, Name, "sky has no view of six faces");
        return false;
    }
    if (!CopyTarget(inputs[2].view, context, *fog.target, fog.selectors)) {
        LeftToGame(&pass.left_to_game, Name, "target read with selectors {:#010x}",
                   fog.selectors);
        return false;
    }
    // Picks selector i out of its byte, so 0x07060504 is logged as 4567.
    const auto sel = [&](u32 i) { return (fog.selectors >> (8 * i)) & 0xFF; };
    const auto point = [](bool bilinear) { return bilinear ? "bilinear" : "point"; };
    const Image& sky = *fog.inputs[1].image;
    LogOnce(&pass.log_once, Name, draw, fog.target->info.format, fog.push[2],
            fmt::format(", sky {}x{}, samplers {} {}, target read as {}{}{}{}, ray buffer {}",
                        sky.info.width, sky.info.height, point(fog.variant & 1),
                        point(fog.variant & 2), sel(0), sel(1), sel(2), sel(3), fog.ray_buffer));
    PassPipeline& pipeline = state.quarter_fog_variants[fog.variant];
    const PassPipelineHandle handle = pipeline.Get(device, fog.target_view.format,
                                                   Shaders::QuarterFogFragSpv, "quarter_fog.frag");
    pipeline.DrawFullScreen(context, inputs, *fog.target, fog.target_view, handle,
                            fog.push.data(), QuarterFogDraw::PushSize);
    return true;
}

bool RunQuarterFog(HostPassContext* context, const HostPassDraw* draw) {
    const auto fog = RecogniseQuarterFog(*context, *draw);
    // Drawing is reached only with a recognised draw; false from either half leaves the draw to
    // the game.
    return fog && DrawQuarterFog(*context, *draw, *fog);
}

} // namespace Render::Vk::HostPasses
