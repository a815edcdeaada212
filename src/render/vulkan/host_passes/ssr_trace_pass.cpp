/*
 * Draws the screen-space reflection trace and the later composite (the mirror pass) with host
 * shaders, and holds the quality settings both use. Each pass is recognised first, which runs the
 * checks and fills the push constants, and then drawn from that record; a failed check leaves the
 * draw to the game. A recognised trace keeps its matrices, camera and depth terms in the shared
 * State, and the composite needs them together with the G-buffer images noted at the lighting
 * dispatch. The order is therefore lighting, trace, composite, and the composite uses up both
 * flags.
 */
#include <atomic>
#include <bit>
#include <cstring>
#include "common/env_switch.h"
#include "render/amdgpu/registers.h"
#include "render/live_settings.h"
#include "render/texture_cache/image.h"
#include "render/vulkan/host_passes/game_passes.h"
#include "render/vulkan/host_passes/host_pass_framework.h"
#include "render/vulkan/host_passes/host_pass_registry.h"
#include "render/vulkan/host_passes/pass_checks.h"
#include "render/vulkan/host_passes/ssr_passes.h"
#include "render/vulkan/vk_instance.h"
#include "shader_translator/info.h"
#include "shaders/host_pass_shaders.h"

namespace Render::Vk::HostPasses {

namespace {

constexpr std::string_view TraceName = "ssr_trace";
// Reports and logs of the mirror pass appear under this name, not under "ssr_mirror".
constexpr std::string_view MirrorName = "ssr_composite";

f32 F(u32 bits) {
    return std::bit_cast<f32>(bits);
}
// The inverse of F: floats go into the u32 push arrays as their bits, so 1.0f is stored as
// 0x3F800000 and not as 1.
u32 U(f32 value) {
    return std::bit_cast<u32>(value);
}

// The environment is read on the first call and the level kept for the life of the process; later
// changes come in through SetSsrQuality.
u32 SwitchLevel() {
    static const u32 level = [] {
        const auto text = Common::GetEnvSwitch("VANTOR_SSR_QUALITY");
        return SsrQualityOf(text ? text->c_str() : nullptr);
    }();
    return level;
}

// A target counts as bound when its first register word is not zero and the five-bit format field
// at bit 2 of its fifth word is set. A word of 0x28 gives format 10, so bound; 0x03 gives 0, so
// not bound.
bool Color1Bound(const u32* regs) {
    const u32 cb1 = AmdGpu::Regs::ColorTarget(1);
    return regs[cb1] != 0 && ((regs[cb1 + 4] >> 2) & 0x1F) != 0;
}

// Bits 20 to 23 hold two filter fields of two bits, magnify and minify. 5 is 01 in both, so a
// sampler that is bilinear in one direction only is refused.
bool Bilinear(const std::array<u32, 4>& sampler) {
    return ((sampler[2] >> 20) & 0xF) == 5;
}

} // namespace

// The match is exact and case-sensitive. Null, an empty text and unknown words such as "High" all
// end at 2, the level of "medium".
u32 SsrQualityOf(const char* value) {
    const std::string_view text = value ? value : "medium";
    if (text == "off") {
        return 0;
    }
    if (text == "low") {
        return 1;
    }
    if (text == "high") {
        return 3;
    }
    if (text == "epic") {
        return 4;
    }
    return 2;
}

u32 SsrQuality() {
    // The PC settings' level, once they set one, stands over the switch's.
    const s32 live = LiveSettings::ssr_level.load(std::memory_order_relaxed);
    // A negative stored level means that none was set. A stored 0 is a real choice and wins over
    // the switch; a stored 7 would be cut to 4.
    return live >= 0 ? std::min(static_cast<u32>(live), 4u)
                     : SwitchLevel();
}

// The clamp comes before the cast: 0xFFFFFFFF becomes 4, where a bare cast would store -1 and read
// back as not set. Relaxed order is enough because no other data is published with the level.
void SetSsrQuality(u32 level) {
    LiveSettings::ssr_level.store(static_cast<s32>(std::min(level, 4u)), std::memory_order_relaxed);
}

// Only the first character counts: "0" and "02" give 0, "2" and "20" give 2, and the rest, null
// and empty text included, give 1.
u32 SsrMirrorMode(const char* value) {
    if (value && value[0] == '0') {
        return 0;
    }
    return value && value[0] == '2' ? 2 : 1;
}

// Higher levels from 1 to 4 pair a finer step with a larger limit. Level 0 has a limit of zero
// steps but does not stop the pass: the trace is still recognised and drawn with that row.
std::array<f32, 3> SsrTraceRow(u32 level) {
    constexpr std::array<std::array<f32, 3>, 5> Rows{{
        {0.0046296297f, 0.0f, 0.0f},
        {0.0074074073f, 40.0f, 0.0f},
        {0.0046296297f, 100.0f, 0.0f},
        {0.0037037036f, 165.0f, 4.0f},
        {0.0027777778f, 300.0f, 6.0f},
    }};
    return Rows[std::min(level, 4u)];
}

// Levels 0 and 1 have zero steps, so the mirror's own march starts at level 2. Levels above 4 use
// the last row.
std::array<f32, 2> SsrMirrorRow(u32 level) {
    constexpr std::array<std::array<f32, 2>, 5> Rows{{
        {0.0f, 1.0f}, {0.0f, 1.0f}, {24.0f, 1.13f}, {32.0f, 1.1f}, {40.0f, 1.085f},
    }};
    return Rows[std::min(level, 4u)];
}

std::optional<SsrTraceDraw> RecogniseSsrTrace(HostPassContext& context, const HostPassDraw& draw) {
    State& state = GetState();
    State::Pass& pass = state.ssr_trace;
    u32* counter = &pass.left_to_game;
    // Tested first because the 59 dwords (236 bytes) can exceed what a device accepts; Vulkan
    // guarantees only 128 bytes.
    if (context.max_push_constants < SsrTracePush) {
        LeftToGame(counter, TraceName, "push constants {} bytes, {} needed",
                   context.max_push_constants, SsrTracePush);
        return std::nullopt;
    }
    SsrTraceDraw out;
    out.target = FindFullScreenTarget(context, draw, TraceName, counter);
    if (!out.target) {
        return std::nullopt;
    }
    std::array<PassInput, 3> found{};
    for (u32 slot = 0; slot < 3; ++slot) {
        found[slot].image = FindInputImage(context, slot, found[slot].view);
        if (!InputUsable(counter, TraceName, slot, found[slot].image, out.target)) {
            return std::nullopt;
        }
    }
    const ImageInfo& target_info = out.target->info;
    const auto same_size = [&](const Image& image) {
        return image.info.width == target_info.width && image.info.height == target_info.height;
    };
    // Slots 0 and 2, the quarter frame and the history, must have the target's size. The normals
    // in slot 1 may have another size but must not be a depth image.
    if (!same_size(*found[0].image) || !same_size(*found[2].image) ||
        found[1].image->info.is_depth) {
        LeftToGame(counter, TraceName, "inputs: quarter frame and history not the target's size");
        return std::nullopt;
    }
    const Shader::Info& ps = *context.ps_info;
    if (ps.samplers.size() < 2) {
        LeftToGame(counter, TraceName, "{} samplers", ps.samplers.size());
        return std::nullopt;
    }
    const auto s0 = ReadSamplerSharp(ps.samplers[0], ps);
    const auto s1 = ReadSamplerSharp(ps.samplers[1], ps);
    // DrawSsrTrace uses host samplers, so the game's pair has to be what those imitate: point
    // first, bilinear second, both clamped to the edge.
    if (!SamplerPoint(s0) || !Bilinear(s1) || !SamplerClampedToEdge(s0) ||
        !SamplerClampedToEdge(s1)) {
        LeftToGame(counter, TraceName, "samplers not point and bilinear, clamped to the edge");
        return std::nullopt;
    }
    std::array<u32, 22> c0{};
    std::array<u32, 16> c1{};
    std::array<u32, 16> c2{};
    std::array<u32, 3> camera{};
    if (!ReadConstants(context, ps, 0, 0, c0) || !ReadConstants(context, ps, 1, 16, c1) ||
        !ReadConstants(context, ps, 2, 0, c2) || !ReadConstants(context, ps, 2, 32, camera)) {
        LeftToGame(counter, TraceName, "constants not read");
        return std::nullopt;
    }
    const auto target_view = ColorTargetView(context, draw, *out.target, TraceName, counter, false);
    if (!target_view) {
        return std::nullopt;
    }
    out.target_view = *target_view;
    auto& f = out.push;
    const u32 map = ExportMap(context.regs[AmdGpu::Regs::ColorTarget(0) + 4]);
    // The indices are the shader's layout: 0 map, 1-2 normal scale, 3 fade, 4-5 depth bias and
    // scale, 6-17 the first twelve constants, 18-33 and 34-49 the two matrices, 50-52 camera,
    // 53-54 reciprocal size, 55-57 quality row, 58 frame. Moving one means changing the shader and
    // the copies into TraceConstants below.
    f[0] = map;
    f[1] = c0[20];
    f[2] = c0[21];
    f[3] = c0[12];
    f[4] = c0[13];
    f[5] = c0[14];
    std::copy(c0.begin(), c0.begin() + 12, f.begin() + 6);
    std::copy(c1.begin(), c1.end(), f.begin() + 18);
    std::copy(c2.begin(), c2.end(), f.begin() + 34);
    std::copy(camera.begin(), camera.end(), f.begin() + 50);
    f[53] = U(1.0f / static_cast<f32>(draw.width));
    f[54] = U(1.0f / static_cast<f32>(draw.height));
    const auto row = SsrTraceRow(SsrQuality());
    for (u32 i = 0; i < 3; ++i) {
        f[55 + i] = U(row[i]);
    }
    // Runs from 0 to 63 and starts again, so the 65th recognised trace gets 0 once more. The
    // failing returns lie above, so a refused draw does not advance it.
    f[58] = U(static_cast<f32>(state.ssr_trace_frames++ % 64));

    TraceConstants& kept = state.trace_constants;
    // Copied from the push array, so the composite works with the very values the trace was given.
    // The flag is set last, after the fields it vouches for.
    std::memcpy(kept.inverse.data(), &f[18], 64);
    std::memcpy(kept.projection.data(), &f[34], 64);
    std::memcpy(kept.camera.data(), &f[50], 12);
    kept.depth_bias = F(f[4]);
    kept.depth_scale = F(f[5]);
    kept.trace_valid = true;

    // The quarter frame is bound twice, as inputs 0 and 2, so that the shader can read it with
    // both a nearest and a linear sampler. The order must match the filters in DrawSsrTrace.
    out.inputs = {found[0], found[1], found[0], found[2]};
    LogOnce(&pass.log_once, TraceName, draw, out.target->info.format, map,
            fmt::format(", normals {}x{} (scale {} {}), fade {}, depth bias {} scale {}",
                        found[1].image->info.width, found[1].image->info.height, F(c0[20]),
                        F(c0[21]), F(c0[12]), F(c0[13]), F(c0[14])));
    return out;
}

void DrawSsrTrace(HostPassContext& context, SsrTraceDraw& recognised) {
    State::Pass& pass = GetState().ssr_trace;
    const VkDevice device = context.instance->GetDevice();
    if (!pass.pipeline.IsCreated()) {
        const u32 filters[] = {VK_FILTER_NEAREST, VK_FILTER_NEAREST, VK_FILTER_LINEAR,
                               VK_FILTER_NEAREST};
        CreateClampedLayout(pass.pipeline, device, SsrTracePush, filters, 0);
    }
    const PassPipelineHandle pipeline = pass.pipeline.Get(
        device, recognised.target_view.format, Shaders::SsrTraceFragSpv, "ssr_trace.frag");
    pass.pipeline.DrawFullScreen(context, recognised.inputs, *recognised.target,
                                 recognised.target_view, pipeline, recognised.push.data(),
                                 SsrTracePush);
}

bool RunSsrTrace(HostPassContext* context, const HostPassDraw* draw) {
    auto recognised = RecogniseSsrTrace(*context, *draw);
    if (!recognised) {
        return false;
    }
    DrawSsrTrace(*context, *recognised);
    return true;
}

std::optional<SsrMirrorDraw> RecogniseSsrMirror(HostPassContext& context,
                                                const HostPassDraw& draw) {
    State& state = GetState();
    State::Pass& pass = state.ssr_mirror;
    u32* counter = &pass.left_to_game;
    // Both flags are taken before any return, even with the pass off. Otherwise a trace or
    // G-buffer from an earlier frame could still look valid to a later composite.
    const bool traced = std::exchange(state.trace_constants.trace_valid, false);
    const bool noted = std::exchange(state.gbuffer.extra, false);
    static const u32 mode = [] {
        const auto text = Common::GetEnvSwitch("VANTOR_SSR_MIRROR");
        return SsrMirrorMode(text ? text->c_str() : nullptr);
    }();
    // Being switched off is not a refusal, so this return makes no report and leaves the counter
    // alone.
    if (mode == 0 || EnhancedEffects() != 1) {
        return std::nullopt;
    }
    // Three conditions share this report. If it shows both values as true, the push-constant limit
    // was the one that failed.
    if (!traced || !noted || context.max_push_constants < SsrMirrorPush) {
        LeftToGame(counter, MirrorName, "trace {}, G-buffer {}", traced, noted);
        return std::nullopt;
    }
    SsrMirrorDraw out;
    out.target = FindFullScreenTarget(context, draw, MirrorName, counter);
    if (!out.target) {
        return std::nullopt;
    }
    std::array<PassInput, 4> found{};
    for (u32 slot = 0; slot < 4; ++slot) {
        found[slot].image = FindInputImage(context, slot, found[slot].view);
        // Slot 1 is the stencil, read as integers.
        if (!InputUsable(counter, MirrorName, slot, found[slot].image, out.target, slot == 1)) {
            return std::nullopt;
        }
    }
    const u32* regs = context.regs;
    const u32 blend = regs[AmdGpu::Regs::CB_BLEND0_CONTROL];
    const bool color1 = Color1Bound(regs);
    const u32 mask = regs[AmdGpu::Regs::CB_TARGET_MASK] & 0xF;
    // The mask keeps the colour factors, the operation and bits 29 and 30. 0x40000504 means
    // blending on, no separate alpha, source factor 4 (source alpha), operation 0 (add) and
    // destination factor 5 (one minus source alpha): plain alpha blending. The separate alpha
    // fields are ignored because they have no effect here.
    const bool registers_pass = (blend & 0x60001FFF) == 0x40000504 && !color1 && mask == 15;
    const bool depth_input = found[0].image->info.is_depth || found[2].image->info.is_depth ||
                             found[3].image->info.is_depth;
    if (!registers_pass || depth_input) {
        LeftToGame(counter, MirrorName, "target 1 {}, blend {} ({} {} {} sep {}), mask {:#x}",
                   color1, ((blend >> 30) & 1) != 0, blend & 0x1F, (blend >> 5) & 7,
                   (blend >> 8) & 0x1F, ((blend >> 29) & 1) != 0, mask);
        return std::nullopt;
    }
    std::array<u32, 2> c{};
    if (!ReadConstants(context, *context.ps_info, 0, 16, c)) {
        LeftToGame(counter, MirrorName, "constants not read");
        return std::nullopt;
    }
    PassInput gbuffer_depth{}, gloss{};
    gbuffer_depth.image = FindKept(context, state.gbuffer.depth, &gbuffer_depth.view);
    gloss.image = FindKept(context, state.gbuffer.gloss, &gloss.view);
    if (!gbuffer_depth.image || !gloss.image) {
        // Freed or replaced since the lighting dispatch: no mirror this frame.
        LeftToGame(counter, MirrorName, "G-buffer images gone");
        return std::nullopt;
    }
    // The kept images are found again by lookup, so their kinds are checked before they are bound
    // as depth and colour.
    if (!gbuffer_depth.image->info.is_depth || gloss.image->info.is_depth) {
        LeftToGame(counter, MirrorName, "G-buffer inputs' kinds");
        return std::nullopt;
    }
    const auto target_view =
        ColorTargetView(context, draw, *out.target, MirrorName, counter, true);
    if (!target_view) {
        return std::nullopt;
    }
    out.target_view = *target_view;
    const TraceConstants& trace = state.trace_constants;
    auto& f = out.push;
    // The 46 dwords (184 bytes) follow the shader's layout: 0-15 and 16-31 the trace's matrices,
    // 32-34 camera, 35-36 reciprocal size, 37 mode, 38-39 stencil scale, 40 map, 41-42 quality
    // row, 43-44 depth bias and scale, 45 frame.
    std::memcpy(&f[0], trace.inverse.data(), 64);
    std::memcpy(&f[16], trace.projection.data(), 64);
    std::memcpy(&f[32], trace.camera.data(), 12);
    f[35] = U(1.0f / static_cast<f32>(draw.width));
    f[36] = U(1.0f / static_cast<f32>(draw.height));
    // Mode 0 has returned above, so the shader receives 1 or 2.
    f[37] = U(mode == 2 ? 2.0f : 1.0f);
    f[38] = c[0];
    f[39] = c[1];
    const u32 map = ExportMap(regs[AmdGpu::Regs::ColorTarget(0) + 4]);
    f[40] = map;
    const auto row = SsrMirrorRow(SsrQuality());
    f[41] = U(row[0]);
    f[42] = U(row[1]);
    f[43] = U(trace.depth_bias);
    f[44] = U(trace.depth_scale);
    // Counts recognised composites, apart from the trace's counter, so the two can drift apart
    // when one pass is refused.
    f[45] = U(static_cast<f32>(state.ssr_mirror_frames++ % 64));
    // The game's slots are reordered to reflections, lit frame, normals, then the two G-buffer
    // images and the stencil. DrawSsrMirror gives input 0 the linear filter; the stencil, last,
    // needs a nearest one because integer formats cannot be filtered.
    out.inputs = {found[2], found[3], found[0], gbuffer_depth, gloss, found[1]};
    LogOnce(&pass.log_once, MirrorName, draw, out.target->info.format, map,
            fmt::format(", stencil scale {} {}, quarter {}x{}", F(c[0]), F(c[1]),
                        found[2].image->info.width, found[2].image->info.height));
    return out;
}

void DrawSsrMirror(HostPassContext& context, SsrMirrorDraw& recognised) {
    State::Pass& pass = GetState().ssr_mirror;
    const VkDevice device = context.instance->GetDevice();
    if (!pass.pipeline.IsCreated()) {
        const u32 filters[] = {VK_FILTER_LINEAR,  VK_FILTER_NEAREST, VK_FILTER_NEAREST,
                               VK_FILTER_NEAREST, VK_FILTER_NEAREST, VK_FILTER_NEAREST};
        CreateClampedLayout(pass.pipeline, device, SsrMirrorPush, filters, 2);
    }
    const PassPipelineHandle pipeline = pass.pipeline.Get(
        device, recognised.target_view.format, Shaders::SsrMirrorFragSpv, "ssr_mirror.frag");
    pass.pipeline.DrawFullScreen(context, recognised.inputs, *recognised.target,
                                 recognised.target_view, pipeline, recognised.push.data(),
                                 SsrMirrorPush);
}

// Draws at once from the record, while the image pointers in it are fresh.
bool RunSsrMirror(HostPassContext* context, const HostPassDraw* draw) {
    auto recognised = RecogniseSsrMirror(*context, *draw);
    if (!recognised) {
        return false;
    }
    DrawSsrMirror(*context, *recognised);
    return true;
}

} // namespace Render::Vk::HostPasses
