/*
 * Draws four of the game's full-screen reflection passes (half, quarter, fill and blur) with host
 * shaders. Each Run function checks the draw step by step: target, inputs, constants, target view.
 * The first check that fails returns false before anything is drawn, which leaves the draw to the
 * game. Otherwise the constants the shader needs are packed behind the target's export map, Draw
 * issues one full-screen draw and the function returns true. Pipeline, log flag and left-to-game
 * counter sit in the pass's own entry of the shared State, so the four do not disturb one another.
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

// Serves the log lines only; the push constants carry the raw dwords, so no value is converted on
// its way to the shader.
f32 F(u32 bits) {
    return std::bit_cast<f32>(bits);
}

/// The pass's pipeline object with one nearest clamp-to-edge sampler per input.
void MakeNearestPipeline(PassPipeline& pipeline, VkDevice device, u32 push_size, u32 inputs) {
    // The layout is made once per pass, so the push size and input count of the first call stay in
    // force. Draw takes both from its template arguments, which are fixed for a given pass.
    if (pipeline.IsCreated()) {
        return;
    }
    std::array<u32, 8> filters{};
    // The span below takes its first inputs entries from these eight, so inputs must not exceed 8;
    // the passes here use one to three.
    filters.fill(VK_FILTER_NEAREST);
    CreateClampedLayout(pipeline, device, push_size, std::span{filters.data(), inputs}, 0);
}

/// Finds count inputs in slot order; false after the report of the first unusable one.
template <std::size_t N>
bool FindInputs(const HostPassContext& context, u32* counter, std::string_view pass,
                const Image* target, std::array<PassInput, N>& inputs, u32 integer_slots = 0) {
    // Bit n of integer_slots marks slot n as read as integers: 0b010 gives 0, 1, 0 for slots 0 to
    // 2. The default of 0 marks none.
    for (u32 slot = 0; slot < N; ++slot) {
        inputs[slot].image = FindInputImage(context, slot, inputs[slot].view);
        // The lookup's result is judged here and nowhere later: callers read image->info without a
        // test of their own, so they may do that only once this function has returned true.
        if (!InputUsable(counter, pass, slot, inputs[slot].image, target,
                         ((integer_slots >> slot) & 1) != 0)) {
            return false;
        }
    }
    return true;
}

// Derived from the fifth register word of colour target 0. The passes put the result in push dword
// 0, so the shaders' blocks have to begin with it.
u32 TargetExportMap(const HostPassContext& context) {
    return ExportMap(context.regs[AmdGpu::Regs::ColorTarget(0) + 4]);
}

/// Builds the pass's pipeline for the target and draws it.
template <std::size_t N, std::size_t P>
void Draw(State::Pass& pass, const HostPassContext& context, std::array<PassInput, N>& inputs,
          Image& target, const ImageViewInfo& target_view, const std::array<u32, P>& push,
          std::span<const u32> shader, const char* name) {
    const VkDevice device = context.instance->GetDevice();
    // N sets the sampler count and P the push size: three inputs and three dwords make three
    // samplers and 12 bytes. The layout and the draw below must use the same P * 4, since the
    // layout's range has to cover what is pushed.
    MakeNearestPipeline(pass.pipeline, device, P * 4, N);
    // Asked for by the view's format rather than the image's, because the view is what is rendered
    // to and the pipeline has to match it.
    const PassPipelineHandle pipeline = pass.pipeline.Get(device, target_view.format, shader, name);
    pass.pipeline.DrawFullScreen(context, inputs, target, target_view, pipeline, push.data(),
                                 P * 4);
}

} // namespace

std::string DescribeImage(const Image& image) {
    return fmt::format("{:#x} {}x{} {}{}", image.info.guest_address, image.info.width,
                       image.info.height, FormatName(image.info.format),
                       image.info.is_depth ? " depth" : "");
}

// Expects depth, stencil and frame in slots 0 to 2 and passes the first two constants on as depth
// bias and scale.
bool RunSsrHalf(HostPassContext* context, const HostPassDraw* draw) {
    State::Pass& pass = GetState().ssr_half;
    u32* counter = &pass.left_to_game;
    constexpr std::string_view Name = "ssr_half";
    Image* target = FindFullScreenTarget(*context, *draw, Name, counter);
    if (!target) {
        return false;
    }
    std::array<PassInput, 3> inputs{};
    // The stencil (slot 1) is read as integers.
    if (!FindInputs(*context, counter, Name, target, inputs, 0b010)) {
        return false;
    }
    const ImageInfo& depth = inputs[0].image->info;
    const ImageInfo& stencil = inputs[1].image->info;
    const ImageInfo& frame = inputs[2].image->info;
    // The inputs must be exactly double the target: 960x540 takes 1920x1080, while a depth of
    // 1921x1080 is left to the game. Stencil and frame are compared with the depth image, so
    // testing that one against the target covers the three. The stencil must be R8_UINT because
    // its slot is read as integers.
    if (!depth.is_depth || stencil.is_depth || stencil.format != VK_FORMAT_R8_UINT ||
        frame.is_depth || depth.width != 2 * target->info.width ||
        depth.height != 2 * target->info.height || stencil.width != depth.width ||
        stencil.height != depth.height || frame.width != depth.width ||
        frame.height != depth.height) {
        LeftToGame(counter, Name,
                   "inputs not depth, stencil, frame at twice the size: {} / {} / {} for {}x{}",
                   DescribeImage(*inputs[0].image), DescribeImage(*inputs[1].image),
                   DescribeImage(*inputs[2].image), target->info.width, target->info.height);
        return false;
    }
    std::array<u32, 2> c{};
    if (!ReadConstants(*context, *context->ps_info, 0, 0, c)) {
        LeftToGame(counter, Name, "constants not read");
        return false;
    }
    const auto target_view = ColorTargetView(*context, *draw, *target, Name, counter, false);
    if (!target_view) {
        return false;
    }
    const u32 map = TargetExportMap(*context);
    const std::array<u32, 3> push{map, c[0], c[1]};
    LogOnce(&pass.log_once, Name, *draw, target->info.format, map,
            fmt::format(", from {}x{}, depth bias {} scale {}", frame.width, frame.height,
                        F(c[0]), F(c[1])));
    Draw(pass, *context, inputs, *target, *target_view, push, Shaders::SsrHalfFragSpv,
         "ssr_half.frag");
    // Reached only after the host's draw has been issued; true earlier than this would claim a
    // draw that has nothing in its place.
    return true;
}

// Takes one input and, unlike the half and fill passes, sets no size condition of its own; the
// input's size only goes into the log.
bool RunSsrQuarter(HostPassContext* context, const HostPassDraw* draw) {
    State::Pass& pass = GetState().ssr_quarter;
    u32* counter = &pass.left_to_game;
    constexpr std::string_view Name = "ssr_quarter";
    Image* target = FindFullScreenTarget(*context, *draw, Name, counter);
    if (!target) {
        return false;
    }
    std::array<PassInput, 1> inputs{};
    if (!FindInputs(*context, counter, Name, target, inputs)) {
        return false;
    }
    // Five dwords are read to reach the ratio in c[4]. c[2] and c[3] are not passed on, so the
    // ratio becomes push dword 3, not 5.
    std::array<u32, 5> c{};
    if (!ReadConstants(*context, *context->ps_info, 0, 0, c)) {
        LeftToGame(counter, Name, "constants not read");
        return false;
    }
    const auto target_view = ColorTargetView(*context, *draw, *target, Name, counter, false);
    if (!target_view) {
        return false;
    }
    const u32 map = TargetExportMap(*context);
    const std::array<u32, 4> push{map, c[0], c[1], c[4]};
    LogOnce(&pass.log_once, Name, *draw, target->info.format, map,
            fmt::format(", from {}x{}, ratio {}", inputs[0].image->info.width,
                        inputs[0].image->info.height, F(c[4])));
    Draw(pass, *context, inputs, *target, *target_view, push, Shaders::SsrQuarterFragSpv,
         "ssr_quarter.frag");
    return true;
}

bool RunSsrFill(HostPassContext* context, const HostPassDraw* draw) {
    State::Pass& pass = GetState().ssr_fill;
    u32* counter = &pass.left_to_game;
    constexpr std::string_view Name = "ssr_fill";
    Image* target = FindFullScreenTarget(*context, *draw, Name, counter);
    if (!target) {
        return false;
    }
    std::array<PassInput, 2> inputs{};
    if (!FindInputs(*context, counter, Name, target, inputs)) {
        return false;
    }
    // Both inputs must match the target exactly: a 480x270 target with a 960x540 input is left to
    // the game.
    for (const PassInput& input : inputs) {
        if (input.image->info.width != target->info.width ||
            input.image->info.height != target->info.height) {
            LeftToGame(counter, Name, "inputs not the target's size");
            return false;
        }
    }
    // Depth bias and scale are dwords 13 and 14 of this pass's constants, where the half pass
    // finds them at 0 and 1, so the indices cannot be shared between the two.
    std::array<u32, 15> c{};
    if (!ReadConstants(*context, *context->ps_info, 0, 0, c)) {
        LeftToGame(counter, Name, "constants not read");
        return false;
    }
    const auto target_view = ColorTargetView(*context, *draw, *target, Name, counter, false);
    if (!target_view) {
        return false;
    }
    const u32 map = TargetExportMap(*context);
    const std::array<u32, 3> push{map, c[13], c[14]};
    LogOnce(&pass.log_once, Name, *draw, target->info.format, map,
            fmt::format(", depth bias {} scale {}", F(c[13]), F(c[14])));
    Draw(pass, *context, inputs, *target, *target_view, push, Shaders::SsrFillFragSpv,
         "ssr_fill.frag");
    return true;
}

bool RunSsrBlur(HostPassContext* context, const HostPassDraw* draw) {
    State::Pass& pass = GetState().ssr_blur;
    u32* counter = &pass.left_to_game;
    constexpr std::string_view Name = "ssr_blur";
    Image* target = FindFullScreenTarget(*context, *draw, Name, counter);
    if (!target) {
        return false;
    }
    std::array<PassInput, 1> inputs{};
    if (!FindInputs(*context, counter, Name, target, inputs)) {
        return false;
    }
    const auto sampler = FirstSampler(*context);
    if (!sampler) {
        LeftToGame(counter, Name, "no sampler");
        return false;
    }
    // The host draw uses its own nearest, clamped sampler. The game's sampler has to behave the
    // same way, or the host's result would differ from the game's.
    if (!SamplerPoint(*sampler) || !SamplerClampedToEdge(*sampler)) {
        LeftToGame(counter, Name, "sampler not point, clamped to the edge");
        return false;
    }
    std::array<u32, 20> c{};
    if (!ReadConstants(*context, *context->ps_info, 0, 0, c)) {
        LeftToGame(counter, Name, "constants not read");
        return false;
    }
    const auto target_view = ColorTargetView(*context, *draw, *target, Name, counter, false);
    if (!target_view) {
        return false;
    }
    const u32 map = TargetExportMap(*context);
    // The reciprocals come from the draw's size, not from the target image's: 480x270 gives about
    // 0.00208 and 0.0037. They are stored as float bits because the array holds u32; c[18] and
    // c[19] already are float bits and are copied unchanged.
    const std::array<u32, 5> push{map, std::bit_cast<u32>(1.0f / static_cast<f32>(draw->width)),
                                  std::bit_cast<u32>(1.0f / static_cast<f32>(draw->height)),
                                  c[18], c[19]};
    LogOnce(&pass.log_once, Name, *draw, target->info.format, map,
            fmt::format(", step {} {}", F(c[18]), F(c[19])));
    Draw(pass, *context, inputs, *target, *target_view, push, Shaders::SsrBlurFragSpv,
         "ssr_blur.frag");
    return true;
}

} // namespace Render::Vk::HostPasses
