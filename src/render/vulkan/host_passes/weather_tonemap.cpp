/*
 * Replaces the game's tonemapping draw with a host shader that can also apply the enhanced look
 * and a weather grade. RunTonemap checks the target and six inputs, copies the game's constants
 * into push constants and draws, or returns false to leave the draw to the game. The rain strength
 * comes from the shared WeatherState, which the rain pass smooths at its own draws. The choices
 * between shader paths are specialisation constants.
 */
#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include "render/amdgpu/registers.h"
#include "render/texture_cache/image.h"
#include "render/vulkan/host_passes/game_passes.h"
#include "render/vulkan/host_passes/host_pass_framework.h"
#include "render/vulkan/host_passes/host_pass_registry.h"
#include "render/vulkan/host_passes/pass_pipeline.h"
#include "render/vulkan/vk_instance.h"
#include "shader_translator/info.h"
#include "shaders/host_pass_shaders.h"
#include "common/env_switch.h"

namespace Render::Vk::HostPasses {

namespace {
constexpr std::string_view Name = "tonemap";
// 27 dwords of 4 bytes, matching the push array below.
constexpr u32 PushSize = 108;
} // namespace

// On unless the value starts with '0', so a variable that is not set (null) leaves the weather
// grade on.
bool ReadWeatherSwitch(const char* value) {
    return !value || value[0] != '0';
}

bool WeatherEnabled() {
    // Read once for the process, at the first call.
    static const bool on = ReadWeatherSwitch(Common::GetEnvSwitchText("VANTOR_WEATHER"));
    return on;
}

bool RunTonemap(HostPassContext* context, const HostPassDraw* draw) {
    State& state = GetState();
    State::Pass& pass = state.tonemap;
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
    std::array<PassInput, 6> inputs{};
    // The slot is both the game's binding and the index in inputs, so the sampler list below must
    // follow the same order.
    for (u32 slot = 0; slot < inputs.size(); ++slot) {
        inputs[slot].image = FindInputImage(*context, slot, inputs[slot].view);
        if (!inputs[slot].image || inputs[slot].image == target) {
            LeftToGame(counter, Name, "input {} {}", slot,
                       inputs[slot].image ? "is the target" : "not found");
            return false;
        }
    }
    const Image& hdr = *inputs[1].image;
    const auto is_3d = [&](u32 slot) { return Is3D(inputs[slot].image->info); };
    // Slot 1 is the frame and must match the target texel for texel; slots 3 and 4 are the lookup
    // tables and must be 3D.
    if (hdr.info.width != target->info.width || hdr.info.height != target->info.height ||
        !is_3d(3) || !is_3d(4)) {
        LeftToGame(counter, Name, "frame not at the target's size, or LUTs not 3D");
        return false;
    }
    // The two tables in slots 3 and 4 are left out here; they were tested for being 3D above.
    for (const u32 slot : {0u, 1u, 2u, 5u}) {
        if (const auto problem = InputProblem(*inputs[slot].image)) {
            LeftToGame(counter, Name, "input {} {}", slot, *problem);
            return false;
        }
    }
    std::array<u32, 20> c{};
    std::array<u32, 2> noise_scale{};
    if (!ReadConstants(*context, *context->ps_info, 0, 0, c) ||
        !ReadConstants(*context, *context->ps_info, 1, 46, noise_scale)) {
        LeftToGame(counter, Name, "constants not read");
        return false;
    }
    const auto view = ColorTargetView(*context, *draw, *target, Name, counter, false);
    if (!view) {
        return false;
    }
    const u32 export_map = ExportMap(context->regs[AmdGpu::Regs::ColorTarget(0) + 4]);
    const bool enhanced = EnhancedEffects() == 1;
    // -1 means the grade is off, which is different from 0, enabled but dry. The shader path below
    // is chosen by that sign.
    const f32 rain = WeatherEnabled() ? std::clamp(state.weather.strength, 0.0f, 1.0f) : -1.0f;
    std::array<u32, 27> push{};
    push[0] = std::bit_cast<u32>(1.0f / static_cast<f32>(draw->width));
    push[1] = std::bit_cast<u32>(1.0f / static_cast<f32>(draw->height));
    push[2] = export_map;
    push[3] = noise_scale[0];
    push[4] = noise_scale[1];
    // The twenty game constants take dwords 5 to 24, behind the texel size, export map and noise
    // scale, and ahead of the two host values in 25 and 26.
    std::copy(c.begin(), c.end(), push.begin() + 5);
    push[25] = std::bit_cast<u32>(enhanced ? 1.0f : 0.0f);
    push[26] = std::bit_cast<u32>(rain);
    const auto f = [&](u32 i) { return std::bit_cast<f32>(c[i]); };
    const ImageInfo& lut = inputs[3].image->info;
    LogOnce(&pass.log_once, Name, *draw, target->info.format, export_map,
            fmt::format(", exposure {}, threshold {}, toe {} {}, shoulder {} {}, LUT {}x{}x{}",
                        f(0), f(1), f(2), f(3), f(4), f(5), lut.width, lut.height, lut.depth));
    const VkDevice device = context->instance->GetDevice();
    // The paths the parameters choose, as the shader's specialisation: enhanced, the second
    // table blended in, the weather grade.
    const std::array<VkBool32, 3> paths{enhanced, f(10) > 0.0f, rain >= 0.0f};
    // The blended variant has a PassPipeline of its own, and each is created when a draw first
    // needs it. Constant 10 above zero selects it; a NaN does not.
    PassPipeline& pipeline = paths[1] ? state.tonemap_blend : pass.pipeline;
    if (!pipeline.IsCreated()) {
        constexpr SamplerSpec Linear{VK_FILTER_LINEAR, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE, 0};
        // One sampler per input slot: slots 0 to 4 are linear and clamped, while slot 5 is read by
        // nearest and repeats across the screen.
        const SamplerSpec specs[] = {Linear, Linear, Linear, Linear, Linear,
                                     {VK_FILTER_NEAREST, VK_SAMPLER_ADDRESS_MODE_REPEAT, 0}};
        CreatePassLayout(pipeline, device, PushSize, specs, 0);
    }
    constexpr u32 Size = sizeof(VkBool32);
    // Constant ids 0, 1 and 2 are read at byte offsets 0, 4 and 8 of paths, so their order must
    // match both the array and the shader.
    const std::array<VkSpecializationMapEntry, 3> entries{
        {{0, 0, Size}, {1, Size, Size}, {2, 2 * Size, Size}}};
    // This points into entries and paths, so both must stay alive until Get returns.
    const VkSpecializationInfo specialization{3, entries.data(), sizeof(paths), paths.data()};
    const PassPipelineHandle handle = pipeline.Get(device, view->format, Shaders::TonemapFragSpv,
                                                   "tonemap.frag", &specialization);
    pipeline.DrawFullScreen(*context, inputs, *target, *view, handle, push.data(), PushSize);
    return true;
}

} // namespace Render::Vk::HostPasses
