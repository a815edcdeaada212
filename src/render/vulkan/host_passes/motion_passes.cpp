/*
 * Stands in for four of the game's full-screen draws: a preparation step, a reduction to tiles, a
 * gather and a composite. Each function checks that the draw has the shape its shader expects,
 * collects the game's constants into a small push block, creates its layout on the first accepted
 * draw and records the draw. A false return comes before this code records anything, so the game's
 * own draw can still run. Layouts, pipelines, log flags and counters live in GetState() and
 * persist between draws.
 */
#include <bit>
#include <cmath>
#include "render/amdgpu/registers.h"
#include "render/texture_cache/image.h"
#include "render/vulkan/host_passes/game_passes.h"
#include "render/vulkan/host_passes/host_pass_framework.h"
#include "render/vulkan/host_passes/pass_pipeline.h"
#include "render/vulkan/vk_instance.h"
#include "shader_translator/info.h"
#include "shaders/host_pass_shaders.h"

namespace Render::Vk::HostPasses {

namespace {

// Input texels per target texel along each axis: a 1920x1080 input belongs to a 96x54 target.
constexpr u32 TileBlock = 20;

// Takes the register four words into colour target 0's block. The shaders get the resulting map as
// a push constant, so one pipeline can serve different maps.
u32 TargetExportMap(const HostPassContext& context) {
    return ExportMap(context.regs[AmdGpu::Regs::ColorTarget(0) + 4]);
}

// The first three words of the push block in three of the passes; their shaders have to declare
// them in this order. Floats travel as bit patterns because the block is an array of u32. For
// 1920x1080 the first two are about 0.000521 and 0.000926; a draw size of zero would give
// infinities.
std::array<u32, 3> ScreenPush(const HostPassDraw& draw, u32 export_map) {
    return {std::bit_cast<u32>(1.0f / static_cast<f32>(draw.width)),
            std::bit_cast<u32>(1.0f / static_cast<f32>(draw.height)), export_map};
}

/// The pipeline of the pass for the view's format, then the draw.
void Draw(State::Pass& pass, const HostPassContext& context, std::span<const PassInput> inputs,
          Image& target, const ImageViewInfo& view, std::span<const u32> fragment,
          const char* module, const void* push, u32 push_size) {
    // Needs the pass's layout, so each caller creates it first when IsCreated is false. The
    // pipeline is chosen by the view's format, which can differ between draws of the same pass.
    const PassPipelineHandle handle =
        pass.pipeline.Get(context.instance->GetDevice(), view.format, fragment, module);
    pass.pipeline.DrawFullScreen(context, inputs, target, view, handle, push, push_size);
}

} // namespace

// One input and one constant. The strength is passed on as raw bits and becomes a float only for
// the log line.
bool RunMotionPrep(HostPassContext* context, const HostPassDraw* draw) {
    constexpr std::string_view Name = "motion_prep";
    // Has to equal the byte size of the push array below, here 4 words of 4 bytes, since only a
    // pointer and this size reach the draw.
    constexpr u32 PushSize = 16;
    State::Pass& pass = GetState().motion_prep;
    u32* counter = &pass.left_to_game;
    std::array<PassInput, 1> inputs{};
    Image* target = FindTargetAndInputs(*context, *draw, Name, counter, PushSize, inputs);
    if (!target) {
        // The lookup has been given the name and the counter, so nothing more is reported here.
        return false;
    }
    std::array<u32, 1> strength{};
    if (!ReadConstants(*context, *context->ps_info, 0, 12, strength)) {
        LeftToGame(counter, Name, "constants not read");
        return false;
    }
    const auto view = ColorTargetView(*context, *draw, *target, Name, counter, false);
    if (!view) {
        return false;
    }
    const u32 export_map = TargetExportMap(*context);
    const auto screen = ScreenPush(*draw, export_map);
    const std::array<u32, 4> push{screen[0], screen[1], screen[2], strength[0]};
    LogOnce(&pass.log_once, Name, *draw, target->info.format, export_map,
            fmt::format(", strength {}", std::bit_cast<f32>(strength[0])));
    // Runs once for the life of the state. The filters and push size are therefore fixed by the
    // first draw that passes the checks and must not depend on the draw.
    if (!pass.pipeline.IsCreated()) {
        const u32 filters[] = {VK_FILTER_LINEAR};
        CreateClampedLayout(pass.pipeline, context->instance->GetDevice(), PushSize, filters, 0);
    }
    Draw(pass, *context, inputs, *target, *view, Shaders::MotionPrepFragSpv, "motion_prep.frag",
         push.data(), PushSize);
    return true;
}

// Accepts only an input that divides into whole blocks of TileBlock by TileBlock texels, because
// the shader is told the block size and has no way to handle a remainder.
bool RunMotionTileMax(HostPassContext* context, const HostPassDraw* draw) {
    constexpr std::string_view Name = "motion_tile_max";
    constexpr u32 PushSize = 8;
    State::Pass& pass = GetState().motion_tile_max;
    u32* counter = &pass.left_to_game;
    std::array<PassInput, 1> inputs{};
    Image* target = FindTargetAndInputs(*context, *draw, Name, counter, PushSize, inputs);
    if (!target) {
        return false;
    }
    const u32 iw = inputs[0].image->info.width;
    const u32 ih = inputs[0].image->info.height;
    const u32 w = draw->width;
    const u32 h = draw->height;
    // Only words 16 and 17 are used, but the read starts at 0 and has to reach past them.
    std::array<u32, 20> c{};
    const bool constants = ReadConstants(*context, *context->ps_info, 0, 0, c);
    // The zero fallback only gives the message below something to print; a failed read is rejected
    // by its own test.
    const f32 s16 = constants ? std::bit_cast<f32>(c[16]) : 0.0f;
    const f32 s17 = constants ? std::bit_cast<f32>(c[17]) : 0.0f;
    // Integer division, so the products k * w and k * h are compared with the input size to catch
    // a remainder: 1930 / 96 is 20, but 20 * 96 is 1920, and the draw is refused. The draw's width
    // must not be zero.
    const u32 k = iw / w;
    // Two texels in normalized coordinates, 2 / 1920 or about 0.00104 for a width of 1920. The
    // game's value may differ by a thousandth of that. The tests are written as a negated "within
    // range", so a NaN constant fails them too.
    const f32 step_x = 2.0f / static_cast<f32>(iw);
    const f32 step_y = 2.0f / static_cast<f32>(ih);
    // The game's steps of two texels are checked, not used: the pass reads every texel.
    if (iw < w || iw != k * w || !constants || ih != k * h ||
        !(std::abs(s16 - step_x) <= 0.001f * step_x) ||
        !(std::abs(s17 - step_y) <= 0.001f * step_y) || k != TileBlock) {
        LeftToGame(counter, Name, "blocks: {}x{} into {}x{}, steps {} {}", iw, ih, w, h, s16, s17);
        return false;
    }
    const auto view = ColorTargetView(*context, *draw, *target, Name, counter, false);
    if (!view) {
        return false;
    }
    const u32 export_map = TargetExportMap(*context);
    const std::array<u32, 2> push{TileBlock, export_map};
    LogOnce(&pass.log_once, Name, *draw, target->info.format, export_map,
            fmt::format(", block {}", TileBlock));
    if (!pass.pipeline.IsCreated()) {
        const u32 filters[] = {VK_FILTER_NEAREST};
        CreateClampedLayout(pass.pipeline, context->instance->GetDevice(), PushSize, filters, 0);
    }
    Draw(pass, *context, inputs, *target, *view, Shaders::MotionTileMaxFragSpv,
         "motion_tile_max.frag", push.data(), PushSize);
    return true;
}

// Binds six inputs although the game's shader supplies five; the last slot holds the colour a
// second time.
bool RunMotionGather(HostPassContext* context, const HostPassDraw* draw) {
    constexpr std::string_view Name = "motion_gather";
    // Seven words: three of screen data, two of noise scale and two depth constants.
    constexpr u32 PushSize = 28;
    State::Pass& pass = GetState().motion_gather;
    u32* counter = &pass.left_to_game;
    std::array<PassInput, 6> inputs{};
    // Limiting the lookup to the first five slots keeps it from expecting a sixth image from the
    // game.
    Image* target = FindTargetAndInputs(*context, *draw, Name, counter, PushSize,
                                        std::span{inputs}.first(5));
    if (!target) {
        return false;
    }
    // References into the cached images' descriptions, valid only after the lookup has succeeded.
    // Inputs 0 and 3 are not held to the target's size.
    const ImageInfo& colour = inputs[1].image->info;
    const ImageInfo& velocity = inputs[2].image->info;
    const ImageInfo& depth = inputs[4].image->info;
    if (colour.width != target->info.width || colour.height != target->info.height ||
        velocity.width != colour.width || velocity.height != colour.height ||
        depth.width != colour.width || depth.height != colour.height || !depth.is_depth) {
        LeftToGame(counter, Name, "inputs not at the target's size, or no depth");
        return false;
    }
    // The two pairs come from different constant buffers, and either failing leaves the draw to
    // the game.
    std::array<u32, 2> noise{};
    std::array<u32, 2> depth_constants{};
    if (!ReadConstants(*context, *context->ps_info, 0, 46, noise) ||
        !ReadConstants(*context, *context->ps_info, 1, 20, depth_constants)) {
        LeftToGame(counter, Name, "constants not read");
        return false;
    }
    const auto view = ColorTargetView(*context, *draw, *target, Name, counter, false);
    if (!view) {
        return false;
    }
    inputs[5] = inputs[1]; // the colour again, point-sampled
    const u32 export_map = TargetExportMap(*context);
    const auto screen = ScreenPush(*draw, export_map);
    const std::array<u32, 7> push{screen[0], screen[1], screen[2], noise[0], noise[1],
                                  depth_constants[0], depth_constants[1]};
    // Indices 3 to 6 follow the three screen words, so this lambda shows in the log exactly what
    // the shader receives.
    const auto f = [&](u32 i) { return std::bit_cast<f32>(push[i]); };
    LogOnce(&pass.log_once, Name, *draw, target->info.format, export_map,
            fmt::format(", noise scale {} {}, depth {} {}", f(3), f(4), f(5), f(6)));
    if (!pass.pipeline.IsCreated()) {
        constexpr u32 Clamp = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
        // One entry per input, in the same order. The colour is filtered linearly as input 1 and
        // read unblended as input 5. Input 3 repeats, so a coordinate of 1.25 wraps to 0.25 where
        // the others would stay at the edge.
        const SamplerSpec specs[] = {
            {VK_FILTER_NEAREST, Clamp, 0}, {VK_FILTER_LINEAR, Clamp, 0},
            {VK_FILTER_NEAREST, Clamp, 0}, {VK_FILTER_NEAREST, VK_SAMPLER_ADDRESS_MODE_REPEAT, 0},
            {VK_FILTER_NEAREST, Clamp, 0}, {VK_FILTER_NEAREST, Clamp, 0},
        };
        CreatePassLayout(pass.pipeline, context->instance->GetDevice(), PushSize, specs, 0);
    }
    Draw(pass, *context, inputs, *target, *view, Shaders::MotionGatherFragSpv,
         "motion_gather.frag", push.data(), PushSize);
    return true;
}

// The velocity must match the target's size, while the second input may have another one and is
// filtered linearly.
bool RunMotionComposite(HostPassContext* context, const HostPassDraw* draw) {
    constexpr std::string_view Name = "motion_composite";
    constexpr u32 PushSize = 16;
    State::Pass& pass = GetState().motion_composite;
    u32* counter = &pass.left_to_game;
    std::array<PassInput, 2> inputs{};
    Image* target = FindTargetAndInputs(*context, *draw, Name, counter, PushSize, inputs);
    if (!target) {
        return false;
    }
    std::array<u32, 1> strength{};
    const ImageInfo& velocity = inputs[0].image->info;
    // The size tests come first, so the constants are read only for a draw that fits. Both
    // failures share one message.
    if (velocity.width != target->info.width || velocity.height != target->info.height ||
        !ReadConstants(*context, *context->ps_info, 0, 0, strength)) {
        LeftToGame(counter, Name, "velocity not at the target's size, or no constants");
        return false;
    }
    const auto view = ColorTargetView(*context, *draw, *target, Name, counter, true);
    if (!view) {
        return false;
    }
    const u32 export_map = TargetExportMap(*context);
    const auto screen = ScreenPush(*draw, export_map);
    const std::array<u32, 4> push{screen[0], screen[1], screen[2], strength[0]};
    LogOnce(&pass.log_once, Name, *draw, target->info.format, export_map,
            fmt::format(", strength {}", std::bit_cast<f32>(strength[0])));
    if (!pass.pipeline.IsCreated()) {
        // In input order: nearest for the velocity, so that neighbouring vectors are not mixed,
        // and linear for the second image.
        const u32 filters[] = {VK_FILTER_NEAREST, VK_FILTER_LINEAR};
        CreateClampedLayout(pass.pipeline, context->instance->GetDevice(), PushSize, filters, 1);
    }
    Draw(pass, *context, inputs, *target, *view, Shaders::MotionCompositeFragSpv,
         "motion_composite.frag", push.data(), PushSize);
    return true;
}

} // namespace Render::Vk::HostPasses
