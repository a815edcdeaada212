/*
 * Takes over one direction of a blur that steps by a single texel, drawing it as a full-screen
 * triangle in place of the game's own draw. RunPostBlur finds the input and the target, reads the
 * step from the shader's constants and checks that everything matches the one form it reproduces.
 * Until those checks pass it builds no layout or pipeline and draws nothing, so a false return
 * leaves the draw to the game. The pipeline, counters and log flag live in the shared state and
 * persist between draws, which ties the function to the recording thread.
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

constexpr std::string_view Name = "post_blur";
constexpr u32 PushSize = 32;

struct Params {
    f32 step[2];
    f32 inv_size[2];
    u32 export_map[4];
};
// Two pairs of floats and four words make 8 + 8 + 16 = 32 bytes; the same constant sizes the
// pipeline layout and the push.
static_assert(sizeof(Params) == PushSize);

// Accepts null because the refusal report also runs when an image was not found.
std::string SizeText(const Image* image) {
    return image ? fmt::format("{}x{}", image->info.width, image->info.height) : "-";
}

/// Within a thousandth of the texel size (a NaN never is).
bool OneTexel(f32 step, f32 texel) {
    // The tolerance scales with the texel: at width 1920 the texel is about 0.00052 and the slack
    // about 0.0000005. A negative step fails, being two texels away.
    return std::abs(step - texel) <= 0.001f * texel;
}

} // namespace

bool RunPostBlur(HostPassContext* context, const HostPassDraw* draw) {
    State::Pass& pass = GetState().post_blur;
    const u32 w = draw->width;
    const u32 h = draw->height;
    VkImageView input_view = VK_NULL_HANDLE;
    Image* input = FindInputImage(*context, 0, input_view);
    Image* target = context->find_color_target ? context->find_color_target(*context, 0) : nullptr;
    const char* reason = nullptr;
    std::string problem;
    std::array<u32, 2> step_bits{};
    // The order matters: both null checks come before the branches that dereference the images,
    // and the first failure decides the report.
    if (!input) {
        reason = "input image not found";
    } else if (!target) {
        reason = "target image not found";
    } else if (input == target) {
        reason = "input is the target";
    } else if (w == 0 || h == 0) {
        reason = "no target extent";
    } else if (target->info.width != w || target->info.height != h) {
        reason = "target size differs from the draw's";
    } else if (input->info.width != w || input->info.height != h) {
        reason = "input size differs from the target's";
    } else if (!ReadConstants(*context, *context->ps_info, 0, 6, step_bits)) {
        reason = "constants not read";
    } else if (context->max_push_constants < PushSize) {
        problem = fmt::format("push constants {} bytes, {} needed", context->max_push_constants,
                              PushSize);
    } else if (const auto bad = InputProblem(*input)) {
        problem = fmt::format("input 0 {}", *bad);
    }
    if (reason || !problem.empty()) {
        LeftToGame(&pass.left_to_game, Name, "{} (draw {}x{}, target {}, input {}, {} buffers, {} images)",
                   reason ? std::string_view{reason} : std::string_view{problem}, w, h,
                   SizeText(target), SizeText(input), context->ps_info->buffers.size(),
                   context->ps_info->images.size());
        return false;
    }
    const f32 step_x = std::bit_cast<f32>(step_bits[0]);
    const f32 step_y = std::bit_cast<f32>(step_bits[1]);
    // The extent check above has already ruled out a division by zero.
    const f32 texel_x = 1.0f / static_cast<f32>(w);
    const f32 texel_y = 1.0f / static_cast<f32>(h);
    // The other axis must be exactly zero, so a diagonal step or no step at all matches neither
    // direction. At 1920x1080, (1/1920, 0) is horizontal and (0, 1/1080) vertical.
    const bool horizontal = step_y == 0.0f && OneTexel(step_x, texel_x);
    const bool vertical = step_x == 0.0f && OneTexel(step_y, texel_y);
    const u32* regs = context->regs;
    const u32 cb0 = AmdGpu::Regs::ColorTarget(0);
    const u32 map = ExportMap(regs[cb0 + 4]);
    // Takes the low two bits of each byte, lowest byte first: 0x03000102 gives 2, 1, 0, 3, the one
    // order accepted below.
    const std::array<u32, 4> order{map & 3, (map >> 8) & 3, (map >> 16) & 3, (map >> 24) & 3};
    if ((!horizontal && !vertical) || order != std::array<u32, 4>{2, 1, 0, 3}) {
        // The increment comes first in the condition, so refusals count towards the four even
        // while warnings are disabled.
        if (++pass.other_refusals <= 4 && Common::Log::IsEnabled(Common::Log::Class::Render_Vulkan,
                                                                 Common::Log::Level::Warning)) {
            LOG_WARNING(Render_Vulkan,
                        "Host pass post_blur: left to the game (step {} {} at {}x{}, export map "
                        "{} {} {} {})",
                        step_x, step_y, w, h, order[0], order[1], order[2], order[3]);
        }
        return false;
    }
    const auto target_view =
        ColorTargetView(*context, *draw, *target, Name, &pass.left_to_game, false);
    if (!target_view) {
        return false;
    }
    const Params params{{step_x, step_y}, {texel_x, texel_y}, {order[0], order[1], order[2], order[3]}};
    const VkDevice device = context->instance->GetDevice();
    // One nearest sampler serves the single input; the layout is built at the first accepted draw
    // and reused until the state is released.
    if (!pass.pipeline.IsCreated()) {
        const u32 filters[] = {VK_FILTER_NEAREST};
        CreateClampedLayout(pass.pipeline, device, PushSize, filters, 0);
    }
    const PassPipelineHandle pipeline = pass.pipeline.Get(
        device, target_view->format, Shaders::PostBlur7FragSpv, "post_blur7.frag");
    // Logs the first accepted draw only, so the line shows just one of the two directions.
    if (pass.log_once == 0) {
        pass.log_once = 1;
        LOG_INFO(Render_Vulkan,
                 "Host pass post_blur: {}x{} {}, step {} {}, export map {} {} {} {}", w, h,
                 FormatName(target_view->format), step_x, step_y, order[0], order[1], order[2],
                 order[3]);
    }
    const PassInput inputs[] = {{input, input_view}};
    pass.pipeline.DrawFullScreen(*context, inputs, *target, *target_view, pipeline, &params,
                                 PushSize);
    return true;
}

} // namespace Render::Vk::HostPasses
