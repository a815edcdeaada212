/*
 * Puts one full-screen draw in the place of the game draw that halves the scene. Checks of the
 * target, the two inputs, the constants and the target's view come first, and the first that fails
 * returns false before anything is recorded, so the game's own draw can still follow. What they
 * gathered then fills a small push block, and the target view's format picks the pipeline.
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
constexpr std::string_view Name = "half_far";
// Five 32-bit words, 5 * 4 = 20 bytes; it has to match the push array that RunHalfFar fills.
constexpr u32 PushSize = 20;
} // namespace

bool RunHalfFar(HostPassContext* context, const HostPassDraw* draw) {
    State::Pass& pass = GetState().half_far;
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
    std::array<PassInput, 2> inputs{};
    // Slot 0 must hold the depth and slot 1 the scene. An input that is also the target is
    // refused, since the draw would sample the image it writes.
    for (u32 slot = 0; slot < 2; ++slot) {
        inputs[slot].image = FindInputImage(*context, slot, inputs[slot].view);
        if (!inputs[slot].image || inputs[slot].image == target) {
            LeftToGame(counter, Name, "input {} {}", slot,
                       inputs[slot].image ? "is the target" : "not found");
            return false;
        }
    }
    const Image& depth = *inputs[0].image;
    const Image& scene = *inputs[1].image;
    const u32* regs = context->regs;
    const u32 cb1 = AmdGpu::Regs::ColorTarget(1);
    const bool color1_bound = regs[cb1] != 0 && ((regs[cb1 + 4] >> 2) & 0x1F) != 0;
    // The ratio is exact: a 960x540 target takes only 1920x1080 inputs. A bound colour target 1 is
    // refused too, as this pass draws into target 0 alone.
    if (!depth.info.is_depth || scene.info.is_depth ||
        depth.info.width != 2 * target->info.width ||
        depth.info.height != 2 * target->info.height || scene.info.width != depth.info.width ||
        scene.info.height != depth.info.height || color1_bound) {
        LeftToGame(counter, Name, "inputs not depth and scene at twice the size");
        return false;
    }
    for (u32 slot = 0; slot < 2; ++slot) {
        if (const auto problem = InputProblem(*inputs[slot].image)) {
            LeftToGame(counter, Name, "input {} {}", slot, *problem);
            return false;
        }
    }
    // Words 0 to 5 are read together, but words 2 and 3 are not pushed.
    std::array<u32, 6> k{};
    if (!ReadConstants(*context, *context->ps_info, 0, 0, k)) {
        LeftToGame(counter, Name, "constants not read");
        return false;
    }
    const u32 cb0 = AmdGpu::Regs::ColorTarget(0);
    const auto target_view = ColorTargetView(*context, *draw, *target, Name, counter, false);
    if (!target_view) {
        return false;
    }
    const u32 export_map = ExportMap(regs[cb0 + 4]);
    const std::array<u32, 5> push{export_map, k[0], k[1], k[4], k[5]};
    LogOnce(&pass.log_once, Name, *draw, target->info.format, export_map,
            fmt::format(", constants {} {} {} {}", std::bit_cast<f32>(k[0]),
                        std::bit_cast<f32>(k[1]), std::bit_cast<f32>(k[4]),
                        std::bit_cast<f32>(k[5])));
    const VkDevice device = context->instance->GetDevice();
    if (!pass.pipeline.IsCreated()) {
        // Nearest for both inputs: a linear filter would mix neighbouring depths before the texels
        // are weighted by them.
        const u32 filters[] = {VK_FILTER_NEAREST, VK_FILTER_NEAREST};
        CreateClampedLayout(pass.pipeline, device, PushSize, filters, 0);
    }
    const PassPipelineHandle pipeline =
        pass.pipeline.Get(device, target_view->format, Shaders::HalfFarFragSpv, "half_far.frag");
    pass.pipeline.DrawFullScreen(*context, inputs, *target, *target_view, pipeline, push.data(),
                                 PushSize);
    return true;
}

} // namespace Render::Vk::HostPasses
