/*
 * Replaces the game's full-screen sun shafts draw with a host shader. RunSunShafts first checks
 * the target, the depth input, the sampler and the constants, and at the first mismatch returns
 * false, which leaves the draw to the game. Only then does it fill the push constants, choose a
 * pipeline by the sampler's filter and draw. The pipelines and the log flags live in the shared
 * State and are reused by later draws.
 */
#include <bit>
#include "render/amdgpu/registers.h"
#include "render/texture_cache/image.h"
#include "render/vulkan/host_passes/game_passes.h"
#include "render/vulkan/host_passes/host_pass_framework.h"
#include "render/vulkan/host_passes/host_pass_registry.h"
#include "render/vulkan/host_passes/pass_pipeline.h"
#include "render/vulkan/vk_instance.h"
#include "shader_translator/info.h"
#include "shaders/host_pass_shaders.h"

namespace Render::Vk::HostPasses {

namespace {
constexpr std::string_view Name = "sun_shafts";
// Twelve dwords of 4 bytes, the size of the push array filled below.
constexpr u32 PushSize = 48;
} // namespace

bool RunSunShafts(HostPassContext* context, const HostPassDraw* draw) {
    State& state = GetState();
    State::Pass& pass = state.sun_shafts;
    u32* counter = &pass.left_to_game;
    if (context->max_push_constants < PushSize) {
        LeftToGame(counter, Name, "push constants {} bytes, {} needed",
                   context->max_push_constants, PushSize);
        return false;
    }
    Image* target = FindFullScreenTarget(*context, *draw, Name, counter);
    if (!target) {
        return false;
    }
    PassInput input{};
    input.image = FindInputImage(*context, 0, input.view);
    // The pass would otherwise sample the image it is drawing into.
    if (!input.image || input.image == target) {
        LeftToGame(counter, Name, "input {} {}", 0u, input.image ? "is the target" : "not found");
        return false;
    }
    const Image& depth = *input.image;
    if (!depth.info.is_depth) {
        LeftToGame(counter, Name, "input not depth");
        return false;
    }
    if (const auto problem = InputProblem(depth)) {
        LeftToGame(counter, Name, "input {} {}", 0u, *problem);
        return false;
    }
    const Shader::Info& ps = *context->ps_info;
    if (ps.samplers.empty()) {
        LeftToGame(counter, Name, "no sampler");
        return false;
    }
    const auto sampler = ReadSamplerSharp(ps.samplers[0], ps);
    // The low six bits are two 3-bit wrap modes, and 0x12 is mode 2 in both (2 | 2 << 3), clamp to
    // edge. The host samplers clamp as well, so another mode would give different pixels at the
    // border.
    if ((sampler[0] & 0x3F) != 0x12) {
        LeftToGame(counter, Name, "sampler not clamped to the edge");
        return false;
    }
    std::array<u32, 8> c{};
    if (!ReadConstants(*context, ps, 0, 0, c)) {
        LeftToGame(counter, Name, "constants not read");
        return false;
    }
    const auto view = ColorTargetView(*context, *draw, *target, Name, counter, false);
    if (!view) {
        return false;
    }
    // Both variants are made together, once.
    const VkDevice device = context->instance->GetDevice();
    // Testing one pipeline is enough for both, as they are created in the same block.
    if (!pass.pipeline.IsCreated()) {
        const u32 nearest[] = {VK_FILTER_NEAREST};
        const u32 linear[] = {VK_FILTER_LINEAR};
        CreateClampedLayout(pass.pipeline, device, PushSize, nearest, 0);
        CreateClampedLayout(state.sun_shafts_linear, device, PushSize, linear, 0);
    }
    const u32 export_map = ExportMap(context->regs[AmdGpu::Regs::ColorTarget(0) + 4]);
    std::array<u32, 12> push{};
    push[0] = std::bit_cast<u32>(1.0f / static_cast<f32>(draw->width));
    push[1] = std::bit_cast<u32>(1.0f / static_cast<f32>(draw->height));
    push[2] = export_map;
    // The eight game constants fill dwords 3 to 10, between the export map and the enhanced flag
    // in dword 11. The shader's push block has to keep this order.
    std::copy(c.begin(), c.end(), push.begin() + 3);
    push[11] = std::bit_cast<u32>(EnhancedEffects() == 1 ? 1.0f : 0.0f);
    // Any bit set in bits 20 to 23 counts as bilinear; only all zero means point sampling.
    const bool bilinear = ((sampler[2] >> 20) & 0xF) != 0;
    const auto f = [&](u32 i) { return std::bit_cast<f32>(c[i]); };
    LogOnce(&pass.log_once, Name, *draw, target->info.format, export_map,
            fmt::format(", depth {}x{} {}, sun {} {}, depth bias {} scale {}", depth.info.width,
                        depth.info.height, bilinear ? "bilinear" : "point", f(2), f(3), f(0),
                        f(1)));
    // Depth formats without linear filtering are sampled by nearest even for a bilinear
    // game sampler: a linear sampler on them would be invalid.
    const bool linear = bilinear && FiltersLinearly(*context, depth, Name, state.sun_shafts_noted);
    // Both pipelines run the same shader with the same push constants and differ only in the
    // sampler of their layout.
    PassPipeline& pipeline = linear ? state.sun_shafts_linear : pass.pipeline;
    const PassPipelineHandle handle =
        pipeline.Get(device, view->format, Shaders::SunShaftsFragSpv, "sun_shafts.frag");
    pipeline.DrawFullScreen(*context, std::span{&input, 1}, *target, *view, handle, push.data(),
                            PushSize);
    return true;
}

} // namespace Render::Vk::HostPasses
