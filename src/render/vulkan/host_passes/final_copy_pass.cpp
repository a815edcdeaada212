/*
 * Replaces the game's final copy, one image sampled bilinearly onto a full-screen target, with a
 * host draw. RunFinalCopy checks the target, the input, the bound targets and the sampler in turn,
 * and each refusal returns false before the draw. What passes is drawn by final_copy.frag with the
 * texel size and export map as push constants.
 */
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
constexpr std::string_view Name = "final_copy";
// Three 32-bit values, 3 x 4 = 12 bytes, matching the push array below.
constexpr u32 PushSize = 12;
} // namespace

bool RunFinalCopy(HostPassContext* context, const HostPassDraw* draw) {
    State::Pass& pass = GetState().final_copy;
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
    VkImageView picture_view = VK_NULL_HANDLE;
    Image* picture = FindInputImage(*context, 0, picture_view);
    // An image cannot be sampled by this draw while it is also the target being written.
    if (!picture || picture == target) {
        LeftToGame(counter, Name, "input {} {}", 0u, picture ? "is the target" : "not found");
        return false;
    }
    const u32* regs = context->regs;
    const u32 cb1 = AmdGpu::Regs::ColorTarget(1);
    // Colour target 1 counts as bound when both its base and its format field are non-zero; the
    // host draw writes target 0 alone.
    const bool color1_bound = regs[cb1] != 0 && ((regs[cb1 + 4] >> 2) & 0x1F) != 0;
    if (picture->info.is_depth || color1_bound || context->ps_info->samplers.size() != 1) {
        LeftToGame(counter, Name, "input, targets or samplers not as the game's");
        return false;
    }
    if (const auto problem = InputProblem(*picture)) {
        LeftToGame(counter, Name, "input {} {}", 0u, *problem);
        return false;
    }
    const std::array<u32, 4> sampler =
        ReadSamplerSharp(context->ps_info->samplers[0], *context->ps_info);
    // Both filter fields must be non-zero, as the host sampler is linear. The low six bits are two
    // three-bit address modes, and 0x12 is 2 | 2 << 3: clamped in both directions.
    if (((sampler[2] >> 22) & 3) == 0 || ((sampler[2] >> 20) & 3) == 0 ||
        (sampler[0] & 0x3F) != 0x12) {
        LeftToGame(counter, Name, "sampler not bilinear and clamped");
        return false;
    }
    const u32 cb0 = AmdGpu::Regs::ColorTarget(0);
    const auto target_view = ColorTargetView(*context, *draw, *target, Name, counter, false);
    if (!target_view) {
        return false;
    }
    const u32 export_map = ExportMap(regs[cb0 + 4]);
    // The export map keeps its bit pattern inside the float array; a numeric conversion would
    // change the bits the shader unpacks.
    const std::array<f32, 3> push{1.0f / static_cast<f32>(draw->width),
                                  1.0f / static_cast<f32>(draw->height),
                                  std::bit_cast<f32>(export_map)};
    LogOnce(&pass.log_once, Name, *draw, target->info.format, export_map,
            fmt::format(", from {}x{} {}", picture->info.width, picture->info.height,
                        FormatName(picture->info.format)));
    const VkDevice device = context->instance->GetDevice();
    if (!pass.pipeline.IsCreated()) {
        // A fixed linear filter is enough because other samplers were refused above.
        const u32 filters[] = {VK_FILTER_LINEAR};
        CreateClampedLayout(pass.pipeline, device, PushSize, filters, 0);
    }
    const PassPipelineHandle pipeline = pass.pipeline.Get(
        device, target_view->format, Shaders::FinalCopyFragSpv, "final_copy.frag");
    const PassInput inputs[] = {{picture, picture_view}};
    pass.pipeline.DrawFullScreen(*context, inputs, *target, *target_view, pipeline, push.data(),
                                 PushSize);
    return true;
}

} // namespace Render::Vk::HostPasses
