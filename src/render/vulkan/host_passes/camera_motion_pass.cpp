/*
 * Replays a full-screen draw that reads one depth image, passing twelve game constants to a host
 * shader, and draws the rain beforehand when that is enabled. The register, sampler and image
 * checks then decide whether the host shader runs. A false return therefore says nothing about the
 * rain, which may already have been drawn.
 */
#include <bit>
#include "render/amdgpu/registers.h"
#include "render/texture_cache/image.h"
#include "render/vulkan/host_passes/game_passes.h"
#include "render/vulkan/host_passes/host_pass_framework.h"
#include "render/vulkan/host_passes/pass_checks.h"
#include "render/vulkan/host_passes/pass_pipeline.h"
#include "render/vulkan/vk_instance.h"
#include "shader_translator/info.h"
#include "shaders/host_pass_shaders.h"

namespace Render::Vk::HostPasses {

namespace {
constexpr std::string_view Name = "camera_motion";
constexpr u32 PushSize = 56;
} // namespace

bool RunCameraMotion(HostPassContext* context, const HostPassDraw* draw) {
    // The rain entry shares this draw's hash and the registry runs only this one: the rain is
    // drawn first, whatever this pass then decides.
    static const bool rain = RainEnabled();
    if (rain) {
        DrawRain(context, draw);
    }
    State::Pass& pass = GetState().camera_motion;
    u32* counter = &pass.left_to_game;
    Image* target = FindFullScreenTarget(*context, *draw, Name, counter);
    if (!target) {
        return false;
    }
    PassInput depth{};
    depth.image = FindInputImage(*context, 0, depth.view);
    // Has to come before the reads through depth.image below, which have no null test of their
    // own.
    if (!InputUsable(counter, Name, 0, depth.image, target)) {
        return false;
    }
    const u32* regs = context->regs;
    const u32 map = ExportMap(regs[AmdGpu::Regs::ColorTarget(0) + 4]);
    const u32 cb1 = AmdGpu::Regs::ColorTarget(1);
    // A second colour target counts as bound only if its base register and its format bits (2 to
    // 6) are both nonzero; a leftover base with format 0 does not block the pass.
    const bool color1_bound = regs[cb1] != 0 && ((regs[cb1 + 4] >> 2) & 0x1F) != 0;
    const std::size_t samplers = context->ps_info->samplers.size();
    const bool is_depth = depth.image->info.is_depth;
    // Only the low half of the export map is compared, so its upper 16 bits may hold anything.
    if (!is_depth || depth.image->info.width != target->info.width ||
        depth.image->info.height != target->info.height || (map & 0xFFFF) != 0x0100 ||
        color1_bound || samplers != 1) {
        LeftToGame(counter, Name, "depth {}, export map {:#010x}, {} samplers", is_depth, map,
                   samplers);
        return false;
    }
    // The sampler count was checked above, so there is a first sampler to dereference here.
    if (!SamplerPoint(*FirstSampler(*context))) {
        LeftToGame(counter, Name, "sampler not point");
        return false;
    }
    std::array<u32, 12> m{};
    if (!ReadConstants(*context, *context->ps_info, 0, 0, m)) {
        LeftToGame(counter, Name, "constants not read");
        return false;
    }
    const auto target_view = ColorTargetView(*context, *draw, *target, Name, counter, false);
    if (!target_view) {
        return false;
    }
    // Two size words plus twelve constants make 14 words, 56 bytes: m[0] goes to push[2] and m[11]
    // to push[13]. The export map is not pushed, unlike in the bloom passes, because its low half
    // has one accepted value.
    std::array<u32, 14> push{};
    push[0] = std::bit_cast<u32>(1.0f / static_cast<f32>(draw->width));
    push[1] = std::bit_cast<u32>(1.0f / static_cast<f32>(draw->height));
    std::copy(m.begin(), m.end(), push.begin() + 2);
    LogOnce(&pass.log_once, Name, *draw, target->info.format, map, "");
    const VkDevice device = context->instance->GetDevice();
    if (!pass.pipeline.IsCreated()) {
        const u32 filters[] = {VK_FILTER_NEAREST};
        CreateClampedLayout(pass.pipeline, device, PushSize, filters, 0);
    }
    const PassPipelineHandle pipeline = pass.pipeline.Get(
        device, target_view->format, Shaders::CameraMotionFragSpv, "camera_motion.frag");
    pass.pipeline.DrawFullScreen(*context, std::span{&depth, 1}, *target, *target_view, pipeline,
                                 push.data(), PushSize);
    return true;
}

} // namespace Render::Vk::HostPasses
