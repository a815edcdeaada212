/*
 * Takes over the game's linear depth, ambient occlusion and occlusion blur draws with host
 * shaders. Each pass checks the target, inputs, sampler and constants, refuses by returning false,
 * and otherwise packs the constants into push words and draws full screen. The sampler and input
 * tests are shared helpers. Pipelines stay in the shared State: one object for linear depth, one
 * for each sample kernel of the occlusion, and two for the blur, chosen by filter.
 */
#include <bit>
#include <cstring>
#include <memory>
#include "common/assert.h"
#include "common/env_switch.h"
#include "render/amdgpu/registers.h"
#include "render/texture_cache/image.h"
#include "render/vulkan/host_passes/game_passes.h"
#include "render/vulkan/host_passes/host_pass_framework.h"
#include "render/vulkan/host_passes/host_pass_registry.h"
#include "render/vulkan/host_passes/pass_checks.h"
#include "render/vulkan/host_passes/pass_pipeline.h"
#include "render/vulkan/vk_instance.h"
#include "shader_translator/info.h"
#include "shaders/host_pass_shaders.h"

namespace Render::Vk::HostPasses {

namespace {

// Push sizes in bytes, each four times the word count of the array its pass fills: 6, 32 and 7
// words. Vulkan guarantees at least 128 bytes, so the occlusion block fills that minimum
// completely and has no room for another word.
constexpr u32 LinearDepthPush = 24;
constexpr u32 OcclusionPush = 128;
constexpr u32 BlurPush = 28;
// Each of these two passes accepts a single vertex shader, matched by hash, and leaves draws with
// other ones to the game.
constexpr u64 LinearDepthVertexShader = 0xe7376f3c;
constexpr u64 OcclusionVertexShader = 0x3f94c5dc;

// Used for log texts only; the constants themselves are passed on as raw bits.
f32 F(u32 bits) {
    return std::bit_cast<f32>(bits);
}

} // namespace

// Logs the reason and counts the refusal itself, so callers just return false. The null test comes
// first because the format is read afterwards.
bool InputUsable(u32* counter, std::string_view pass, u32 slot, const Image* input,
                 const Image* target, bool integer) {
    if (!input || input == target) {
        LeftToGame(counter, pass, "input {} {}", slot, input ? "is the target" : "not found");
        return false;
    }
    // Must match in both directions: Vulkan needs an integer sampler type in the shader for
    // integer formats and a float one for the rest.
    if (IsIntegerFormat(input->info.format) != integer) {
        LeftToGame(counter, pass, "input {} {}", slot,
                   FormatName(input->info.format) +
                       (integer ? " not an integer format" : " an integer format"));
        return false;
    }
    return true;
}

// Only a leading 0 switches it off, so "0" and "01" do, while a null pointer, an empty text or
// "off" leave it on.
bool GtaoSwitchOn(const char* value) {
    return !(value && value[0] == '0');
}

// The low six bits are the clamp modes of x and y, three bits each; 0x12 means mode 2 in both. The
// third axis is not looked at.
bool SamplerClampedToEdge(const std::array<u32, 4>& sampler) {
    return (sampler[0] & 0x3F) == 0x12;
}

// Bits 20 to 23 hold two filter fields; both must be zero, so a sampler that is bilinear in just
// one of them is not point.
bool SamplerPoint(const std::array<u32, 4>& sampler) {
    return ((sampler[2] >> 20) & 0xF) == 0;
}

// Looks at sampler 0 alone and does not check how many there are; nothing is returned when the
// shader has none.
std::optional<std::array<u32, 4>> FirstSampler(const HostPassContext& context) {
    const Shader::Info& info = *context.ps_info;
    if (info.samplers.empty()) {
        return std::nullopt;
    }
    return ReadSamplerSharp(info.samplers[0], info);
}

bool RunLinearDepth(HostPassContext* context, const HostPassDraw* draw) {
    State::Pass& pass = GetState().linear_depth;
    u32* counter = &pass.left_to_game;
    constexpr std::string_view Name = "linear_depth";
    Image* target = FindFullScreenTarget(*context, *draw, Name, counter);
    if (!target) {
        return false;
    }
    PassInput input{};
    input.image = FindInputImage(*context, 0, input.view);
    if (!InputUsable(counter, Name, 0, input.image, target)) {
        return false;
    }
    // The host shader turns device depth into linear depth, so a colour image in slot 0 means that
    // this is a different draw.
    if (!input.image->info.is_depth) {
        LeftToGame(counter, Name, "source not depth");
        return false;
    }
    const auto sampler = FirstSampler(*context);
    if (!sampler) {
        LeftToGame(counter, Name, "no sampler");
        return false;
    }
    // The layout below is created with a clamped nearest sampler, so a draw that filters otherwise
    // would not get the same result.
    if (!SamplerPoint(*sampler) || !SamplerClampedToEdge(*sampler)) {
        LeftToGame(counter, Name, "sampler not point, clamped to the edge");
        return false;
    }
    if (draw->vs_hash != LinearDepthVertexShader) {
        LeftToGame(counter, Name, "vertex shader {:#x}", draw->vs_hash);
        return false;
    }
    std::array<u32, 4> c{};
    if (!ReadConstants(*context, *context->ps_info, 0, 0, c)) {
        LeftToGame(counter, Name, "constants not read");
        return false;
    }
    const auto target_view = ColorTargetView(*context, *draw, *target, Name, counter, false);
    if (!target_view) {
        return false;
    }
    // The shader takes the constants in another order than the game's buffer: the offsets c[2] and
    // c[3] come before the bias c[0] and the scale c[1].
    const std::array<u32, 6> push{std::bit_cast<u32>(1.0f / static_cast<f32>(draw->width)),
                                  std::bit_cast<u32>(1.0f / static_cast<f32>(draw->height)),
                                  c[2], c[3], c[0], c[1]};
    const u32 cb0 = AmdGpu::Regs::ColorTarget(0);
    LogOnce(&pass.log_once, Name, *draw, target->info.format, ExportMap(context->regs[cb0 + 4]),
            fmt::format(", from {}x{}, bias {} scale {}, offset {} {}", input.image->info.width,
                        input.image->info.height, F(c[0]), F(c[1]), F(c[2]), F(c[3])));
    const VkDevice device = context->instance->GetDevice();
    // Created on the first accepted draw and reused afterwards; the pipelines for the individual
    // target formats are then fetched from the same object.
    if (!pass.pipeline.IsCreated()) {
        const u32 filters[] = {VK_FILTER_NEAREST};
        CreateClampedLayout(pass.pipeline, device, LinearDepthPush, filters, 0);
    }
    const PassPipelineHandle pipeline = pass.pipeline.Get(
        device, target_view->format, Shaders::LinearDepthFragSpv, "linear_depth.frag");
    pass.pipeline.DrawFullScreen(*context, std::span{&input, 1}, *target, *target_view, pipeline,
                                 push.data(), LinearDepthPush);
    return true;
}

// Bakes the sample kernel into the pipeline as specialization constants, because it is too large
// for push constants. A kernel is looked up by its contents, and each new one gets its own record,
// up to four.
bool RunAmbientOcclusion(HostPassContext* context, const HostPassDraw* draw) {
    State& state = GetState();
    State::Pass& pass = state.ambient_occlusion;
    u32* counter = &pass.left_to_game;
    constexpr std::string_view Name = "ambient_occlusion";
    Image* target = FindFullScreenTarget(*context, *draw, Name, counter);
    if (!target) {
        return false;
    }
    std::array<PassInput, 2> inputs{};
    for (u32 slot = 0; slot < 2; ++slot) {
        inputs[slot].image = FindInputImage(*context, slot, inputs[slot].view);
        if (!InputUsable(counter, Name, slot, inputs[slot].image, target)) {
            return false;
        }
    }
    if (draw->vs_hash != OcclusionVertexShader) {
        LeftToGame(counter, Name, "vertex shader {:#x}", draw->vs_hash);
        return false;
    }
    const auto sampler = FirstSampler(*context);
    if (!sampler) {
        LeftToGame(counter, Name, "no sampler");
        return false;
    }
    if (!SamplerPoint(*sampler) || !SamplerClampedToEdge(*sampler)) {
        LeftToGame(counter, Name, "sampler not point, clamped to the edge");
        return false;
    }
    // The last word used is c[226], so 227 words are the least that covers all the reads below.
    std::array<u32, 227> c{};
    if (!ReadConstants(*context, *context->ps_info, 0, 0, c)) {
        LeftToGame(counter, Name, "constants not read");
        return false;
    }
    const auto target_view = ColorTargetView(*context, *draw, *target, Name, counter, false);
    if (!target_view) {
        return false;
    }
    // The kernel: 64 offset pairs at dwords 24-151, 64 heights at 152-215.
    State::AoKernel* kernel = nullptr;
    for (const auto& record : state.ao_kernels) {
        // A bitwise comparison of words 24 to 215, 192 words or 768 bytes. A kernel that differs
        // in a single bit, even 0.0 against -0.0, counts as a new one.
        if (std::memcmp(record->kernel.data(), c.data() + 24, sizeof(record->kernel)) == 0) {
            kernel = record.get();
            break;
        }
    }
    const VkDevice device = context->instance->GetDevice();
    if (!kernel) {
        // Limits how many pipelines a game that keeps changing its kernel can cause. Nothing is
        // evicted here: the four recorded kernels go on working, and draws with others stay with
        // the game.
        if (state.ao_kernels.size() >= 4) {
            LeftToGame(counter, Name, "a fifth kernel");
            return false;
        }
        // Held by unique_ptr, so the record keeps its address when the vector grows and the kernel
        // pointer taken below stays valid.
        auto record = std::make_unique<State::AoKernel>();
        std::memcpy(record->kernel.data(), c.data() + 24, sizeof(record->kernel));
        const u32 filters[] = {VK_FILTER_NEAREST, VK_FILTER_NEAREST};
        CreateClampedLayout(record->pipeline, device, OcclusionPush, filters, 0);
        kernel = state.ao_kernels.emplace_back(std::move(record)).get();
        LOG_INFO(Render_Vulkan, "Host pass ambient_occlusion: kernel {} of 4",
                 state.ao_kernels.size());
    }

    std::array<u32, 32> push{};
    push[0] = std::bit_cast<u32>(1.0f / static_cast<f32>(draw->width));
    push[1] = std::bit_cast<u32>(1.0f / static_cast<f32>(draw->height));
    // Words 2 to 13 keep their index from the game's buffer. Words 0 and 1 there are skipped, as
    // the reciprocal target size takes their place.
    std::copy(c.begin() + 2, c.begin() + 14, push.begin() + 2);
    // Three vectors of three words, each starting four words after the last one, are packed
    // without the gaps: 216-218 go to 14-16, 220-222 to 17-19 and 224-226 to 20-22.
    std::copy(c.begin() + 216, c.begin() + 219, push.begin() + 14);
    std::copy(c.begin() + 220, c.begin() + 223, push.begin() + 17);
    std::copy(c.begin() + 224, c.begin() + 227, push.begin() + 20);
    // Read once, on the first draw to get this far, so a later change of the variable has no
    // effect. The temporary string lives until the end of the full expression, which keeps the
    // c_str pointer valid during the call.
    static const bool gtao = GtaoSwitchOn(Common::GetEnvSwitch("VANTOR_GTAO")
                                              .value_or(std::string{"1"})
                                              .c_str());
    const FogCameraRays& rays = state.fog_camera_rays;
    // Without recorded rays, or with the effect off, words 23 to 31 stay zero from the
    // initialisation above.
    if (EnhancedEffects() == 1 && gtao && rays.recorded) {
        // Three floats each at words 23, 26 and 29; the last one ends at word 31, the end of the
        // push block.
        std::memcpy(&push[23], rays.camera_x.data(), 12);
        std::memcpy(&push[26], rays.camera_y.data(), 12);
        std::memcpy(&push[29], rays.camera_c.data(), 12);
    }
    const u32 cb0 = AmdGpu::Regs::ColorTarget(0);
    LogOnce(&pass.log_once, Name, *draw, target->info.format, ExportMap(context->regs[cb0 + 4]),
            fmt::format(", normals {}x{}, depth {}x{}, scale {} {}, depth range {} {}, height {}, "
                        "out {} / ({} dd) + {}, fade {} {}",
                        inputs[0].image->info.width, inputs[0].image->info.height,
                        inputs[1].image->info.width, inputs[1].image->info.height, F(c[4]),
                        F(c[5]), F(c[8]), F(c[9]), F(c[6]), F(c[12]), F(c[7]), F(c[13]),
                        F(c[10]), F(c[11])));
    std::array<VkSpecializationMapEntry, 192> entries{};
    for (u32 k = 0; k < 192; ++k) {
        // Constant k is the 4-byte word at offset 4k: ids 0 to 127 are the offset pairs, and id
        // 128, at byte 512, is the first height. The shader's constant ids must follow the same
        // order.
        entries[k] = {k, 4 * k, 4};
    }
    const VkSpecializationInfo specialization{192, entries.data(), sizeof(kernel->kernel),
                                              kernel->kernel.data()};
    const PassPipelineHandle pipeline =
        kernel->pipeline.Get(device, target_view->format, Shaders::AmbientOcclusionFragSpv,
                             "ambient_occlusion.frag", &specialization);
    // Draws with the kernel's own object and not pass.pipeline, so pipelines baked with different
    // kernels cannot be mixed up.
    kernel->pipeline.DrawFullScreen(*context, inputs, *target, *target_view, pipeline,
                                    push.data(), OcclusionPush);
    return true;
}

// Accepts point and bilinear samplers alike, as long as they clamp to the edge, and picks the
// pipeline object to suit.
bool RunAoBlur(HostPassContext* context, const HostPassDraw* draw) {
    State& state = GetState();
    State::Pass& pass = state.ao_blur;
    u32* counter = &pass.left_to_game;
    constexpr std::string_view Name = "ao_blur";
    Image* target = FindFullScreenTarget(*context, *draw, Name, counter);
    if (!target) {
        return false;
    }
    std::array<PassInput, 2> inputs{};
    for (u32 slot = 0; slot < 2; ++slot) {
        inputs[slot].image = FindInputImage(*context, slot, inputs[slot].view);
        if (!InputUsable(counter, Name, slot, inputs[slot].image, target)) {
            return false;
        }
    }
    const auto sampler = FirstSampler(*context);
    if (!sampler) {
        LeftToGame(counter, Name, "no sampler");
        return false;
    }
    if (!SamplerClampedToEdge(*sampler)) {
        LeftToGame(counter, Name, "sampler not clamped to the edge");
        return false;
    }
    const bool point = SamplerPoint(*sampler);
    // Only words 16 to 20 are used, the two offset pairs and the depth scale; the words before
    // them are read because the read starts at the beginning of the buffer.
    std::array<u32, 21> c{};
    if (!ReadConstants(*context, *context->ps_info, 0, 0, c)) {
        LeftToGame(counter, Name, "constants not read");
        return false;
    }
    const auto target_view = ColorTargetView(*context, *draw, *target, Name, counter, false);
    if (!target_view) {
        return false;
    }
    const std::array<u32, 7> push{std::bit_cast<u32>(1.0f / static_cast<f32>(draw->width)),
                                  std::bit_cast<u32>(1.0f / static_cast<f32>(draw->height)),
                                  c[16], c[17], c[18], c[19], c[20]};
    const u32 cb0 = AmdGpu::Regs::ColorTarget(0);
    LogOnce(&pass.log_once, Name, *draw, target->info.format, ExportMap(context->regs[cb0 + 4]),
            fmt::format(", {}, offsets {} {} / {} {}, depth scale {}",
                        point ? "point" : "bilinear", F(c[16]), F(c[17]), F(c[18]), F(c[19]),
                        F(c[20])));
    const VkDevice device = context->instance->GetDevice();
    // The filter is fixed when a layout is created, so each kind needs its own object. With a
    // single one, the first draw's filter would apply to later draws of the other kind.
    PassPipeline& object = point ? pass.pipeline : state.ao_blur_linear;
    if (!object.IsCreated()) {
        const u32 filter = point ? VK_FILTER_NEAREST : VK_FILTER_LINEAR;
        // Both inputs get the filter of the game's first sampler.
        const u32 filters[] = {filter, filter};
        CreateClampedLayout(object, device, BlurPush, filters, 0);
    }
    const PassPipelineHandle pipeline =
        object.Get(device, target_view->format, Shaders::AoBlurFragSpv, "ao_blur.frag");
    object.DrawFullScreen(*context, inputs, *target, *target_view, pipeline, push.data(),
                          BlurPush);
    return true;
}

} // namespace Render::Vk::HostPasses
