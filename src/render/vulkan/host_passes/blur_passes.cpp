/*
 * Replays two full-screen draws with host shaders: a seven-tap blur of one image, and a haze that
 * combines a depth image with a blurred frame. Both test the push limit first, then the images and
 * their sizes, the full-screen triangle, the constants and the target view, and return false
 * without drawing as soon as one test fails. The blur takes its tap constants from the vertex
 * stage, the haze takes its constants from the pixel stage. Pipelines and log budgets persist in
 * the shared State.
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

std::string SizeText(const Image* image) {
    return image ? fmt::format("{}x{}", image->info.width, image->info.height) : "-";
}

// Both runners call this before any lookup, so a device whose limit is too low ends the attempt at
// once with the two sizes in the message.
bool PushFits(const HostPassContext& context, std::string_view name, u32* counter, u32 size) {
    if (context.max_push_constants < size) {
        LeftToGame(counter, name, "push constants {} bytes, {} needed", context.max_push_constants,
                   size);
        return false;
    }
    return true;
}

} // namespace

// The blur works one to one: draw, target and input must share one size, and the seven taps are
// forwarded from the game's vertex constants without being recomputed.
bool RunBloomBlur(HostPassContext* context, const HostPassDraw* draw) {
    constexpr std::string_view Name = "bloom_blur";
    constexpr u32 PushSize = 112;
    State::Pass& pass = GetState().bloom_blur;
    u32* counter = &pass.left_to_game;
    if (!PushFits(*context, Name, counter, PushSize)) {
        return false;
    }
    const u32 w = draw->width;
    const u32 h = draw->height;
    PassInput input{};
    input.image = FindInputImage(*context, 0, input.view);
    // The callback is optional. Without it the target is null and the draw is refused below as
    // "target not found".
    Image* target = context->find_color_target ? context->find_color_target(*context, 0) : nullptr;
    if (!input.image) {
        LeftToGame(counter, Name, "{} not found", "input");
        return false;
    }
    // Sampling an image while rendering into it would be a feedback loop, so an input that is also
    // the target is refused with the same message as a missing target.
    if (!target || target == input.image) {
        LeftToGame(counter, Name, "{} not found", "target");
        return false;
    }
    // Refusing zero sizes here also protects the divisions by w and h further down.
    if (w == 0 || h == 0 || target->info.width != w || target->info.height != h ||
        input.image->info.width != w || input.image->info.height != h) {
        LeftToGame(counter, Name, "sizes: draw {}x{}, target {}, input {}", w, h,
                   SizeText(target), SizeText(input.image));
        return false;
    }
    if (!FindFullScreenTriangle(*context)) {
        LeftToGame(counter, Name, "not the full-screen triangle");
        return false;
    }
    // Seven taps of four dwords each, from constant buffer 1 of the vertex stage. The vertex info
    // may be null, so it is tested before it is dereferenced.
    std::array<u32, 28> taps{};
    if (!context->vs_info || !ReadConstants(*context, *context->vs_info, 1, 0, taps)) {
        LeftToGame(counter, Name, "tap constants not read");
        return false;
    }
    if (const auto problem = InputProblem(*input.image)) {
        LeftToGame(counter, Name, "input {} {}", 0u, *problem);
        return false;
    }
    const auto view = ColorTargetView(*context, *draw, *target, Name, counter, false);
    if (!view) {
        return false;
    }
    const u32 export_map = ExportMap(context->regs[AmdGpu::Regs::ColorTarget(0) + 4]);
    // Word 3 stays zero, so the taps begin at word 4, byte 16. They fill words 4 to 24, and words
    // 25 to 27 stay zero as well; all 28 words, 112 bytes, are pushed.
    std::array<u32, 28> push{};
    push[0] = std::bit_cast<u32>(1.0f / static_cast<f32>(w));
    push[1] = std::bit_cast<u32>(1.0f / static_cast<f32>(h));
    push[2] = export_map;
    // The fourth dword of each tap is dropped. The last tap, i = 6, moves taps[24] to taps[26]
    // into push[22] to push[24].
    for (u32 i = 0; i < 7; ++i) {
        push[4 + 3 * i] = taps[4 * i];
        push[5 + 3 * i] = taps[4 * i + 1];
        push[6 + 3 * i] = taps[4 * i + 2];
    }
    // Logs only the first four draws. The values are read back from the packed block, so f(22) to
    // f(24) show the last tap as the shader gets it.
    if (pass.log_once < 4) {
        ++pass.log_once;
        const auto f = [&](u32 i) { return std::bit_cast<f32>(push[i]); };
        LOG_INFO(Render_Vulkan,
                 "Host pass bloom_blur: {}x{} {}, export map {:#010x}, taps ({} {} {}) ({} {} {}) "
                 "... ({} {} {})",
                 w, h, FormatName(view->format), export_map, f(4), f(5), f(6), f(7), f(8), f(9),
                 f(22), f(23), f(24));
    }
    const VkDevice device = context->instance->GetDevice();
    if (!pass.pipeline.IsCreated()) {
        const u32 filters[] = {VK_FILTER_LINEAR};
        CreateClampedLayout(pass.pipeline, device, PushSize, filters, 0);
    }
    const PassPipelineHandle pipeline =
        pass.pipeline.Get(device, view->format, Shaders::BloomBlur7FragSpv, "bloom_blur7.frag");
    const PassInput inputs[] = {input};
    pass.pipeline.DrawFullScreen(*context, inputs, *target, *view, pipeline, push.data(),
                                 PushSize);
    return true;
}

// Input 0 is the depth and input 1 the blurred frame. Depth must match the target pixel for pixel,
// while the size of the blurred frame is logged but not tested.
bool RunDepthHaze(HostPassContext* context, const HostPassDraw* draw) {
    constexpr std::string_view Name = "depth_haze";
    constexpr u32 PushSize = 32;
    State::Pass& pass = GetState().depth_haze;
    u32* counter = &pass.left_to_game;
    if (!PushFits(*context, Name, counter, PushSize)) {
        return false;
    }
    const u32 w = draw->width;
    const u32 h = draw->height;
    std::array<PassInput, 2> inputs{};
    inputs[0].image = FindInputImage(*context, 0, inputs[0].view);
    inputs[1].image = FindInputImage(*context, 1, inputs[1].view);
    Image* target = context->find_color_target ? context->find_color_target(*context, 0) : nullptr;
    const Image* depth = inputs[0].image;
    const Image* blurred = inputs[1].image;
    // The message names the first thing that failed: depth, then blurred frame, then target. A
    // blurred frame that is itself the target is reported under "target".
    if (!depth || !blurred || !target || blurred == target) {
        LeftToGame(counter, Name, "{} not found",
                   !depth ? "depth" : !blurred ? "blurred frame" : "target");
        return false;
    }
    if (!depth->info.is_depth || w == 0 || target->info.width != w || target->info.height != h ||
        depth->info.width != w || depth->info.height != h) {
        LeftToGame(counter, Name, "images: draw {}x{}, target {}, depth {}{}", w, h,
                   SizeText(target), SizeText(depth), depth->info.is_depth ? "" : " (not depth)");
        return false;
    }
    if (!FindFullScreenTriangle(*context)) {
        LeftToGame(counter, Name, "not the full-screen triangle");
        return false;
    }
    std::array<u32, 6> c{};
    if (!ReadConstants(*context, *context->ps_info, 0, 0, c)) {
        LeftToGame(counter, Name, "constants not read");
        return false;
    }
    // Runs after the null tests above, because each image pointer is dereferenced here.
    for (u32 slot = 0; slot < 2; ++slot) {
        if (const auto problem = InputProblem(*inputs[slot].image)) {
            LeftToGame(counter, Name, "input {} {}", slot, *problem);
            return false;
        }
    }
    const auto view = ColorTargetView(*context, *draw, *target, Name, counter, true);
    if (!view) {
        return false;
    }
    const u32 export_map = ExportMap(context->regs[AmdGpu::Regs::ColorTarget(0) + 4]);
    // Constant dword 3 is read but not forwarded, so c[4] and c[5] land in words 6 and 7 and the
    // block stays at eight words, 32 bytes.
    const std::array<u32, 8> push{std::bit_cast<u32>(1.0f / static_cast<f32>(w)),
                                  std::bit_cast<u32>(1.0f / static_cast<f32>(h)),
                                  export_map, c[0], c[1], c[2], c[4], c[5]};
    if (pass.log_once < 2) {
        ++pass.log_once;
        const auto f = [&](u32 i) { return std::bit_cast<f32>(c[i]); };
        LOG_INFO(Render_Vulkan,
                 "Host pass depth_haze: {}x{} {}, blurred {}x{}, export map {:#010x}, constants "
                 "{} {} {} {} {}",
                 w, h, FormatName(view->format), blurred->info.width, blurred->info.height,
                 export_map, f(0), f(1), f(2), f(4), f(5));
    }
    const VkDevice device = context->instance->GetDevice();
    if (!pass.pipeline.IsCreated()) {
        // Depth is read at the nearest texel, since averaging across an object's edge would give a
        // distance that belongs to neither side. The blurred frame can be interpolated.
        const u32 filters[] = {VK_FILTER_NEAREST, VK_FILTER_LINEAR};
        CreateClampedLayout(pass.pipeline, device, PushSize, filters, 1);
    }
    const PassPipelineHandle pipeline =
        pass.pipeline.Get(device, view->format, Shaders::DepthHazeFragSpv, "depth_haze.frag");
    pass.pipeline.DrawFullScreen(*context, inputs, *target, *view, pipeline, push.data(),
                                 PushSize);
    return true;
}

} // namespace Render::Vk::HostPasses
