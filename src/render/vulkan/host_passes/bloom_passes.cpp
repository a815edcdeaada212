#include <bit>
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

/// The push-constant check, the target, and the inputs in slot order; null after a report.
Image* FindTargetAndInputs(HostPassContext& context, const HostPassDraw& draw,
                           std::string_view name, u32* counter, u32 push_size,
                           std::span<PassInput> inputs) {
    if (context.max_push_constants < push_size) {
        LeftToGame(counter, name, "push constants {} bytes, {} needed",
                   context.max_push_constants, push_size);
        return nullptr;
    }
    Image* target = FindFullScreenTarget(context, draw, name, counter);
    if (!target) {
        return nullptr;
    }
    for (u32 slot = 0; slot < inputs.size(); ++slot) {
        inputs[slot].image = FindInputImage(context, slot, inputs[slot].view);
        if (!inputs[slot].image || inputs[slot].image == target) {
            LeftToGame(counter, name, "input {} {}", slot,
                       inputs[slot].image ? "is the target" : "not found");
            return nullptr;
        }
        if (const auto problem = InputProblem(*inputs[slot].image)) {
            LeftToGame(counter, name, "input {} {}", slot, *problem);
            return nullptr;
        }
    }
    return target;
}

bool HasConstantBytes(const HostPassContext& context, u32 bytes) {
    std::array<u32, 1> last{};
    return ReadConstants(context, *context.ps_info, 0, bytes / 4 - 1, last);
}

} // namespace

bool RunCopyScaled(HostPassContext* context, const HostPassDraw* draw) {
    constexpr std::string_view Name = "copy_scaled";
    constexpr u32 PushSize = 12;
    State& state = GetState();
    State::Pass& pass = state.copy_scaled;
    u32* counter = &pass.left_to_game;
    std::array<PassInput, 1> inputs{};
    Image* target = FindTargetAndInputs(*context, *draw, Name, counter, PushSize, inputs);
    if (!target) {
        return false;
    }
    if (context->ps_info->samplers.empty()) {
        LeftToGame(counter, Name, "no sampler");
        return false;
    }
    const auto sampler = ReadSamplerSharp(context->ps_info->samplers[0], *context->ps_info);
    if ((sampler[0] & 0x3F) != 0x12) {
        LeftToGame(counter, Name, "sampler not clamped to the edge");
        return false;
    }
    const bool bilinear = ((sampler[2] >> 20) & 0xF) != 0;
    const auto view = ColorTargetView(*context, *draw, *target, Name, counter, false);
    if (!view) {
        return false;
    }
    const u32 export_map = ExportMap(context->regs[AmdGpu::Regs::ColorTarget(0) + 4]);
    const std::array<f32, 3> push{1.0f / static_cast<f32>(draw->width),
                                  1.0f / static_cast<f32>(draw->height),
                                  std::bit_cast<f32>(export_map)};
    const Image& input = *inputs[0].image;
    LogOnce(&pass.log_once, Name, *draw, target->info.format, export_map,
            fmt::format(", from {}x{}, {}", input.info.width, input.info.height,
                        bilinear ? "bilinear" : "point"));
    PassPipeline& pipeline = bilinear ? state.copy_scaled_linear : pass.pipeline;
    const VkDevice device = context->instance->GetDevice();
    if (!pipeline.IsCreated()) {
        const u32 filters[] = {bilinear ? u32{VK_FILTER_LINEAR} : u32{VK_FILTER_NEAREST}};
        CreateClampedLayout(pipeline, device, PushSize, filters, 0);
    }
    const PassPipelineHandle handle =
        pipeline.Get(device, view->format, Shaders::CopyScaledFragSpv, "copy_scaled.frag");
    pipeline.DrawFullScreen(*context, inputs, *target, *view, handle, push.data(), PushSize);
    return true;
}

bool RunBloomAdd(HostPassContext* context, const HostPassDraw* draw) {
    constexpr std::string_view Name = "bloom_add";
    constexpr u32 PushSize = 32;
    State::Pass& pass = GetState().bloom_add;
    u32* counter = &pass.left_to_game;
    std::array<PassInput, 2> inputs{};
    Image* target = FindTargetAndInputs(*context, *draw, Name, counter, PushSize, inputs);
    if (!target) {
        return false;
    }
    std::array<u32, 8> c{};
    if (!HasConstantBytes(*context, 32) || !ReadConstants(*context, *context->ps_info, 0, 0, c)) {
        LeftToGame(counter, Name, "constants not read");
        return false;
    }
    const auto view = ColorTargetView(*context, *draw, *target, Name, counter, true);
    if (!view) {
        return false;
    }
    const u32 export_map = ExportMap(context->regs[AmdGpu::Regs::ColorTarget(0) + 4]);
    const std::array<u32, 8> push{std::bit_cast<u32>(1.0f / static_cast<f32>(draw->width)),
                                  std::bit_cast<u32>(1.0f / static_cast<f32>(draw->height)),
                                  export_map, c[0], c[4], c[5], c[6], c[7]};
    const auto f = [&](u32 i) { return std::bit_cast<f32>(c[i]); };
    LogOnce(&pass.log_once, Name, *draw, target->info.format, export_map,
            fmt::format(", strength {}, mask {} {} {} {}", f(0), f(4), f(5), f(6), f(7)));
    const VkDevice device = context->instance->GetDevice();
    if (!pass.pipeline.IsCreated()) {
        const SamplerSpec specs[] = {
            {VK_FILTER_LINEAR, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE, 0},
            {VK_FILTER_LINEAR, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER, 0},
        };
        CreatePassLayout(pass.pipeline, device, PushSize, specs, 3);
    }
    const PassPipelineHandle handle =
        pass.pipeline.Get(device, view->format, Shaders::BloomAddFragSpv, "bloom_add.frag");
    pass.pipeline.DrawFullScreen(*context, inputs, *target, *view, handle, push.data(),
                                 PushSize);
    return true;
}

} // namespace Render::Vk::HostPasses
