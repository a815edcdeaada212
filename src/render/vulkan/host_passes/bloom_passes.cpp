/*
 * Replays four kinds of full-screen game draw with host fragment shaders fed by push constants.
 * Each runner follows one path: find the target and input images, read the game's constants, get a
 * view of the colour target, pack the push block, then draw with a pipeline whose layout is made
 * on first use. The tests come before the draw, so a false return means that nothing was drawn
 * here, and true means the host draw was issued. Pipelines, refusal counters and log budgets sit
 * in the shared State and carry over from one draw to the next.
 */
#include <bit>
#include "render/amdgpu/registers.h"
#include "render/texture_cache/image.h"
#include "render/vulkan/host_passes/game_passes.h"
#include "render/vulkan/host_passes/host_pass_registry.h"
#include "render/vulkan/host_passes/host_pass_framework.h"
#include "render/vulkan/host_passes/pass_pipeline.h"
#include "render/vulkan/vk_instance.h"
#include "shader_translator/info.h"
#include "shaders/host_pass_shaders.h"

namespace Render::Vk::HostPasses {

namespace {

// Probes the range by reading just its last dword and dropping the value: 32 bytes gives 32 / 4 -
// 1 = dword 7. The size must be a multiple of four and at least 4, since 0 would wrap the unsigned
// index.
bool HasConstantBytes(const HostPassContext& context, u32 bytes) {
    std::array<u32, 1> last{};
    return ReadConstants(context, *context.ps_info, 0, bytes / 4 - 1, last);
}

} // namespace

// The game's sampler steers this pass: its clamp bits decide whether the draw is taken at all, and
// its filter bits choose between two pipelines that run the same shader.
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
    // The low six bits are two three-bit clamp modes, and 0x12 is mode 2 in both (2 + 2 * 8 = 18).
    // The host layout clamps to the edge, so another mode would give other texels outside the
    // image.
    if ((sampler[0] & 0x3F) != 0x12) {
        LeftToGame(counter, Name, "sampler not clamped to the edge");
        return false;
    }
    // Any nonzero value in these four filter bits counts as bilinear; only 0 keeps point sampling.
    // A dword of 0x00500000, for example, gives 5 and so selects the linear pipeline.
    const bool bilinear = ((sampler[2] >> 20) & 0xF) != 0;
    const auto view = ColorTargetView(*context, *draw, *target, Name, counter, false);
    if (!view) {
        return false;
    }
    const u32 export_map = ExportMap(context->regs[AmdGpu::Regs::ColorTarget(0) + 4]);
    // The block is three floats, 12 bytes, matching PushSize. The export map is an integer
    // pattern, so it is bit-cast: a numeric conversion to float would change the bits that the
    // shader receives.
    const std::array<f32, 3> push{1.0f / static_cast<f32>(draw->width),
                                  1.0f / static_cast<f32>(draw->height),
                                  std::bit_cast<f32>(export_map)};
    const Image& input = *inputs[0].image;
    LogOnce(&pass.log_once, Name, *draw, target->info.format, export_map,
            fmt::format(", from {}x{}, {}", input.info.width, input.info.height,
                        bilinear ? "bilinear" : "point"));
    // The filter is fixed when a layout is created, and creation happens once per pipeline. Each
    // filter therefore needs its own object; with a shared one, the first draw's filter would
    // stick for all later draws.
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

// Takes two inputs and eight constants, of which dword 0 is the strength and dwords 4 to 7 are the
// mask.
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
    // Constant dwords 1 to 3 are left out, so the strength lands in word 3 and the four mask
    // values fill words 4 to 7, starting at byte 16. Eight words make the 32 bytes of PushSize; a
    // change of order here must be matched in the shader.
    const std::array<u32, 8> push{std::bit_cast<u32>(1.0f / static_cast<f32>(draw->width)),
                                  std::bit_cast<u32>(1.0f / static_cast<f32>(draw->height)),
                                  export_map, c[0], c[4], c[5], c[6], c[7]};
    const auto f = [&](u32 i) { return std::bit_cast<f32>(c[i]); };
    LogOnce(&pass.log_once, Name, *draw, target->info.format, export_map,
            fmt::format(", strength {}, mask {} {} {} {}", f(0), f(4), f(5), f(6), f(7)));
    const VkDevice device = context->instance->GetDevice();
    if (!pass.pipeline.IsCreated()) {
        // One sampler per input, in slot order. Input 0 repeats its edge texels outside the image,
        // while input 1 returns the border colour there, so the two cannot share a sampler. The
        // trailing 0 means no depth comparison.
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

namespace {

// Indexed by the three-bit comparison field of the sampler, so it needs all eight entries in this
// order, which is also the numbering of VkCompareOp.
constexpr std::array<std::string_view, 8> CompareNames{
    "Never", "Less", "Equal", "LessOrEqual", "Greater", "NotEqual", "GreaterOrEqual", "Always"};

/// Whether dword index of the constants is a whole number.
bool IsWhole(const std::array<u32, 30>& c, u32 index) {
    const f32 v = std::bit_cast<f32>(c[index]);
    // A NaN is unequal to itself and fails. An infinity passes, but the exact size comparison in
    // RunBloomCombine then turns it away.
    return std::floor(v) == v;
}

} // namespace

// Input 0 is a depth image read through a comparison sampler, and input 1 is the frame, which must
// have the same size. The comparison function comes from the game's first sampler and has to stay
// the same across draws, because it is built into the host sampler once.
bool RunBloomBright(HostPassContext* context, const HostPassDraw* draw) {
    constexpr std::string_view Name = "bloom_bright";
    constexpr u32 PushSize = 108;
    State& state = GetState();
    State::Pass& pass = state.bloom_bright;
    u32* counter = &pass.left_to_game;
    const Shader::Info& ps = *context->ps_info;
    if (ps.samplers.empty()) {
        LeftToGame(counter, Name, "no samplers");
        return false;
    }
    // Bits 12 to 14 of the first sampler dword hold the function: 0x3000 gives 3, LessOrEqual.
    const u32 compare = (ReadSamplerSharp(ps.samplers[0], ps)[0] >> 12) & 7;
    // The first draw that compares at all fixes the function: one whose function is 0 would
    // otherwise refuse every later draw.
    if (state.bright_compare == 0) {
        state.bright_compare = compare;
    }
    // With draws whose functions are 0, 3 and 5, the first is refused and leaves the stored value
    // at 0, the second stores 3 and goes on, and the third is refused because 5 is not 3. The
    // value is stored before the tests below, so even a draw that they refuse fixes it.
    if (compare == 0 || compare != state.bright_compare) {
        LeftToGame(counter, Name, "depth comparison {}", CompareNames[compare]);
        return false;
    }
    std::array<PassInput, 2> inputs{};
    Image* target = FindTargetAndInputs(*context, *draw, Name, counter, PushSize, inputs);
    if (!target) {
        return false;
    }
    const Image& depth = *inputs[0].image;
    const Image& frame = *inputs[1].image;
    if (!depth.info.is_depth || depth.info.width != frame.info.width ||
        depth.info.height != frame.info.height) {
        LeftToGame(counter, Name, "no depth, or depth and frame of other sizes");
        return false;
    }
    // Nine rows of four dwords: rows 0 to 3 are the taps (dwords 0 to 15) and rows 4 to 8 are the
    // five vectors that start at dword 16.
    std::array<u32, 36> c{};
    if (!ReadConstants(*context, ps, 0, 0, c)) {
        LeftToGame(counter, Name, "constants not read");
        return false;
    }
    const auto view = ColorTargetView(*context, *draw, *target, Name, counter, false);
    if (!view) {
        return false;
    }
    const u32 export_map = ExportMap(context->regs[AmdGpu::Regs::ColorTarget(0) + 4]);
    // Holds 27 words, the 108 bytes of PushSize: three for size and export map, eight for taps,
    // fifteen for rows and one flag. Unused row members are dropped to keep the block this small.
    std::array<u32, 27> push{};
    push[0] = std::bit_cast<u32>(1.0f / static_cast<f32>(draw->width));
    push[1] = std::bit_cast<u32>(1.0f / static_cast<f32>(draw->height));
    push[2] = export_map;
    // Each tap keeps the first two dwords of its row. Tap 2, for example, moves c[8] and c[9] to
    // push[7] and push[8].
    for (u32 tap = 0; tap < 4; ++tap) {
        push[3 + 2 * tap] = c[4 * tap];
        push[4 + 2 * tap] = c[4 * tap + 1];
    }
    // Each row keeps three of its four dwords. Row 4 moves c[32] to c[34] into push[23] to
    // push[25], which leaves push[26] for the flag.
    for (u32 row = 0; row < 5; ++row) {
        for (u32 k = 0; k < 3; ++k) {
            push[11 + 3 * row + k] = c[16 + 4 * row + k];
        }
    }
    push[26] = std::bit_cast<u32>(EnhancedEffects() == 1 ? 1.0f : 0.0f);
    const auto f = [&](u32 i) { return std::bit_cast<f32>(c[i]); };
    LogOnce(&pass.log_once, Name, *draw, target->info.format, export_map,
            fmt::format(", taps ({} {}) .., rows ({} {} {}) .. ({} {} {}), compare {}", f(0),
                        f(1), f(16), f(17), f(18), f(32), f(33), f(34), CompareNames[compare]));
    // A depth format without linear filtering is compared at the nearest texel: each tap's
    // row is then 0 or 4.
    const bool linear = FiltersLinearly(*context, depth, Name, state.bright_nearest_noted);
    // The depth filter is part of the layout, so the linear and nearest cases keep separate
    // pipelines.
    PassPipeline& pipeline = linear ? pass.pipeline : state.bright_nearest;
    const VkDevice device = context->instance->GetDevice();
    if (!pipeline.IsCreated()) {
        const SamplerSpec specs[] = {
            {linear ? u32{VK_FILTER_LINEAR} : u32{VK_FILTER_NEAREST},
             VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE, state.bright_compare},
            {VK_FILTER_LINEAR, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE, 0},
        };
        CreatePassLayout(pipeline, device, PushSize, specs, 0);
    }
    const PassPipelineHandle handle =
        pipeline.Get(device, view->format, Shaders::BloomBrightFragSpv, "bloom_bright.frag");
    pipeline.DrawFullScreen(*context, inputs, *target, *view, handle, push.data(), PushSize);
    return true;
}

// Mixes four inputs with weights taken from the constants. It uses its own lookup for the four
// images, so the push limit and the per-input checks that other runners hand to
// FindTargetAndInputs are spelled out here.
bool RunBloomCombine(HostPassContext* context, const HostPassDraw* draw) {
    constexpr std::string_view Name = "bloom_combine";
    constexpr u32 PushSize = 36;
    State::Pass& pass = GetState().bloom_combine;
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
    std::array<PassInput, 4> inputs{};
    if (!FindFourInputs(*context, *target, inputs, Name, counter)) {
        return false;
    }
    for (u32 slot = 0; slot < inputs.size(); ++slot) {
        if (const auto problem = InputProblem(*inputs[slot].image)) {
            LeftToGame(counter, Name, "input {} {}", slot, *problem);
            return false;
        }
    }
    std::array<u32, 30> c{};
    if (!ReadConstants(*context, *context->ps_info, 0, 0, c)) {
        LeftToGame(counter, Name, "constants not read");
        return false;
    }
    const auto f = [&](u32 i) { return std::bit_cast<f32>(c[i]); };
    const ImageInfo& level60 = inputs[0].image->info;
    const ImageInfo& level30 = inputs[3].image->info;
    // Dwords 8 and 9 must equal the width and height of input 0, and dwords 12 and 13 those of
    // input 3. A 960x540 input 0 needs exactly 960.0 and 540.0. The push block does not carry
    // these sizes, so a draw whose constants disagree with its images has to be refused here.
    if (!IsWhole(c, 8) || !IsWhole(c, 9) || !IsWhole(c, 12) || !IsWhole(c, 13) ||
        static_cast<f32>(level60.width) != f(8) || static_cast<f32>(level60.height) != f(9) ||
        static_cast<f32>(level30.width) != f(12) || static_cast<f32>(level30.height) != f(13)) {
        LeftToGame(counter, Name, "level sizes {}x{} / {}x{} vs constants {} {} / {} {}",
                   level60.width, level60.height, level30.width, level30.height, f(8), f(9),
                   f(12), f(13));
        return false;
    }
    const auto view = ColorTargetView(*context, *draw, *target, Name, counter, true);
    if (!view) {
        return false;
    }
    const u32 export_map = ExportMap(context->regs[AmdGpu::Regs::ColorTarget(0) + 4]);
    // The weights are the first dwords of four consecutive rows (16, 20, 24, 28), and dword 29,
    // beside the last weight, is the alpha. Nine words make 36 bytes.
    const std::array<u32, 9> push{std::bit_cast<u32>(1.0f / static_cast<f32>(draw->width)),
                                  std::bit_cast<u32>(1.0f / static_cast<f32>(draw->height)),
                                  export_map,
                                  c[16],
                                  c[20],
                                  c[24],
                                  c[28],
                                  c[29],
                                  std::bit_cast<u32>(EnhancedEffects() == 1 ? 1.0f : 0.0f)};
    LogOnce(&pass.log_once, Name, *draw, target->info.format, export_map,
            fmt::format(", weights {} {} {} {}, alpha {}", f(16), f(20), f(24), f(28), f(29)));
    const VkDevice device = context->instance->GetDevice();
    if (!pass.pipeline.IsCreated()) {
        // One filter per input in slot order: the outer two are read at the nearest texel, the
        // middle two linearly.
        const u32 filters[] = {VK_FILTER_NEAREST, VK_FILTER_LINEAR, VK_FILTER_LINEAR,
                               VK_FILTER_NEAREST};
        CreateClampedLayout(pass.pipeline, device, PushSize, filters, 4);
    }
    // The same flag reaches the shader twice, as specialization constant 0 and as the last push
    // word. It is a VkBool32 because Vulkan takes boolean specialization constants as 32-bit
    // values, not as a one-byte bool.
    const VkBool32 enhanced = EnhancedEffects() == 1;
    const VkSpecializationMapEntry entry{0, 0, sizeof(enhanced)};
    const VkSpecializationInfo specialization{1, &entry, sizeof(enhanced), &enhanced};
    const PassPipelineHandle handle =
        pass.pipeline.Get(device, view->format, Shaders::BloomCombineFragSpv,
                          "bloom_combine.frag", &specialization);
    pass.pipeline.DrawFullScreen(*context, inputs, *target, *view, handle, push.data(),
                                 PushSize);
    return true;
}

} // namespace Render::Vk::HostPasses
