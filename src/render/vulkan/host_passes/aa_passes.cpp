/*
 * Takes over three full-screen anti-aliasing draws of the game with host shaders when their state
 * matches what those shaders expect. Each Run function first tests targets, inputs, samplers and
 * constants, and returns false to leave the draw to the game. Only after the tests does it create
 * its pipeline layout on first use, fetch a pipeline for the formats bound and draw. The
 * pipelines, log counters and refusal counters live in the shared State, so they last from one
 * draw to the next. Two of the passes also carry the game's stencil test over to the host draw.
 */
#include <bit>
#include <string>
#include "common/logging/log.h"
#include "render/amdgpu/pixel_format.h"
#include "render/amdgpu/registers.h"
#include "render/texture_cache/image.h"
#include "render/vulkan/host_passes/game_passes.h"
#include "render/vulkan/host_passes/host_pass_framework.h"
#include "render/vulkan/host_passes/pass_pipeline.h"
#include "render/vulkan/vk_instance.h"
#include "shader_translator/info.h"
#include "shader_translator/ir/number_conversion.h"
#include "shaders/host_pass_shaders.h"

namespace Render::Vk::HostPasses {

namespace {

// Compared with the draw's vertex shader hash, because RunAaEdges takes its step from that
// shader's constants and knows their place for this one shader only.
constexpr u64 EdgesVertexShader = 0xb9758f18;

std::string VkName(vk::StencilOp op) {
    return vk::to_string(op);
}

/// The log text of a stencil test: format, compare, ops, reference and masks.
std::string StencilText(const StencilTarget& target) {
    // Without a stencil test the text is empty, so the log line simply ends after the step.
    if (!target.stencil) {
        return {};
    }
    const StencilState& s = *target.stencil;
    return fmt::format(", stencil {} compare {} ops {}/{}/{} ref {:#x} mask {:#x} write {:#x}",
                       FormatName(static_cast<VkFormat>(s.format)),
                       vk::to_string(static_cast<vk::CompareOp>(s.compare_op)),
                       VkName(static_cast<vk::StencilOp>(s.fail_op)),
                       VkName(static_cast<vk::StencilOp>(s.pass_op)),
                       VkName(static_cast<vk::StencilOp>(s.depth_fail_op)), s.reference,
                       s.compare_mask, s.write_mask);
}

/// Whether colour target 1 is bound (a base and a format).
bool SecondTargetBound(const u32* regs) {
    // The target counts as bound only when its base word is non-zero and bits 2 to 6 of the word
    // four further on, the format, are too. A format word of 0x28 gives 0x28 >> 2 = 10, so bound;
    // a base left behind with format 0 does not count.
    const u32 block = AmdGpu::Regs::ColorTarget(1);
    return regs[block] != 0 && ((regs[block + 4] >> 2) & 0x1F) != 0;
}

} // namespace

// Returns true only once the host draw has been made. All refusals come before the layout, the
// pipeline and the draw, so a false return leaves none of them half done.
bool RunAaEdges(HostPassContext* context, const HostPassDraw* draw) {
    constexpr std::string_view Name = "aa_edges";
    // Five 32-bit words, the size of the push array built below; the two must change together, and
    // with the push block of aa_edges.frag.
    constexpr u32 PushSize = 20;
    State::Pass& pass = GetState().aa_edges;
    u32* counter = &pass.left_to_game;
    StencilTarget stencil{};
    if (!FindStencilTarget(*context, draw->regs, Name, counter, stencil)) {
        return false;
    }
    // Tested before CreateClampedLayout, because a Vulkan pipeline layout may not declare a push
    // range beyond the device's limit.
    if (context->max_push_constants < PushSize) {
        LeftToGame(counter, Name, "push constants {} bytes, {} needed",
                   context->max_push_constants, PushSize);
        return false;
    }
    Image* target = FindFullScreenTarget(*context, *draw, Name, counter);
    if (!target) {
        return false;
    }
    PassInput picture{};
    picture.image = FindInputImage(*context, 0, picture.view);
    // A picture that is also the target would be sampled while it is being written, so it is
    // refused along with a missing one.
    if (!picture.image || picture.image == target) {
        LeftToGame(counter, Name, "input {} {}", 0u,
                   picture.image ? "is the target" : "not found");
        return false;
    }
    const ImageInfo& p = picture.image->info;
    // The host pipeline is given one colour format here, so a draw that also writes target 1 would
    // lose that output.
    const bool second = SecondTargetBound(context->regs);
    if (p.width != target->info.width || p.height != target->info.height || p.is_depth ||
        second) {
        LeftToGame(counter, Name, "picture {}x{} {}, target {}x{}{}", p.width, p.height,
                   FormatName(p.format), target->info.width, target->info.height,
                   second ? ", a second target" : "");
        return false;
    }
    // InputProblem gives a text when the image cannot be used and nothing when it can; the text
    // goes straight into the log.
    if (const auto problem = InputProblem(*picture.image)) {
        LeftToGame(counter, Name, "input {} {}", 0u, *problem);
        return false;
    }
    const Shader::Info& ps = *context->ps_info;
    // With exactly one sampler, the test of sampler 0 below covers all the filtered reads of the
    // game's shader.
    if (ps.samplers.size() != 1) {
        LeftToGame(counter, Name, "{} samplers", ps.samplers.size());
        return false;
    }
    const auto sampler = ReadSamplerSharp(ps.samplers[0], ps);
    // Bits 20 to 23 of word 2 hold the two filters, and zero means point for both. The low six
    // bits of word 0 hold two 3-bit clamp modes: 0x12 is 2 + (2 << 3), the same edge clamp in x
    // and y. The layout below has fixed clamped nearest sampling, so other samplers would change
    // the picture.
    if (((sampler[2] >> 20) & 0xF) != 0 || (sampler[0] & 0x3F) != 0x12) {
        LeftToGame(counter, Name, "sampler not point and clamped");
        return false;
    }
    std::array<u32, 2> step{};
    // The order matters: the hash is compared first, then vs_info is tested for null, and only
    // then is it dereferenced to read the two step words.
    if (draw->vs_hash != EdgesVertexShader || !context->vs_info ||
        !ReadConstants(*context, *context->vs_info, 1, 16, step)) {
        LeftToGame(counter, Name, "vertex shader {:#x} or its step not read", draw->vs_hash);
        return false;
    }
    const auto view = ColorTargetView(*context, *draw, *target, Name, counter, false);
    if (!view) {
        return false;
    }
    const u32 export_map = ExportMap(context->regs[AmdGpu::Regs::ColorTarget(0) + 4]);
    // Floats are stored by their bits so that they can share one word array with the integer
    // export map. The order is that of the shader's push block: 1/width, 1/height, map, step x,
    // step y. A draw 1280 wide puts 1/1280 = 0.00078125 in the first word.
    const std::array<u32, 5> push{std::bit_cast<u32>(1.0f / static_cast<f32>(draw->width)),
                                  std::bit_cast<u32>(1.0f / static_cast<f32>(draw->height)),
                                  export_map, step[0], step[1]};
    LogOnce(&pass.log_once, Name, *draw, target->info.format, export_map,
            fmt::format(", step {} {}{}", std::bit_cast<f32>(step[0]),
                        std::bit_cast<f32>(step[1]), StencilText(stencil)));
    const VkDevice device = context->instance->GetDevice();
    // The layout is made once and kept, so the filter and push size given on the first draw hold
    // for all later ones. The sampler test above is what makes the fixed nearest filter right for
    // each of them.
    if (!pass.pipeline.IsCreated()) {
        const u32 filters[] = {VK_FILTER_NEAREST};
        CreateClampedLayout(pass.pipeline, device, PushSize, filters, 0);
    }
    // The stencil state is baked into the pipeline, so it goes to Get together with the target
    // format; a null pointer stands for no stencil test.
    const PassPipelineHandle handle = pass.pipeline.Get(
        device, view->format, Shaders::AaEdgesFragSpv, "aa_edges.frag", nullptr,
        VK_FORMAT_UNDEFINED, stencil.stencil ? &*stencil.stencil : nullptr);
    // Holds a pointer into the local stencil record, which must therefore stay alive until
    // DrawFullScreen has returned.
    const PassAttachment depth{stencil.image, stencil.view ? &*stencil.view : nullptr};
    pass.pipeline.DrawFullScreen(*context, std::span{&picture, 1}, *target, *view, handle,
                                 push.data(), PushSize, {}, depth);
    return true;
}

namespace {

// For log texts only. Either filter field being non-zero is enough to be called bilinear, as in
// the test in RunAaBlend.
const char* FilterKind(const std::array<u32, 4>& sampler) {
    return ((sampler[2] >> 20) & 0xF) != 0 ? "bilinear" : "point";
}

/// The export map of a target's selectors: byte i the channel a selector 4 to 7 names, else i.
u32 SelectorMap(const std::array<u8, 4>& selectors) {
    // Selectors 4, 5, 6, 7 give 0x03020100, the identity; 6, 5, 4, 7 give 0x03000102, which swaps
    // the first and third channels. A selector below 4 names no channel, so its byte falls back to
    // its own index.
    u32 map = 0;
    for (u32 i = 0; i < 4; ++i) {
        map |= (selectors[i] >= 4 ? selectors[i] - 4u : i) << (8 * i);
    }
    return map;
}

/// How the game reads the blend's inputs and writes its targets: the destination selects and
/// views of the three image descriptors, the number formats and swizzles of the two targets.
std::string BlendDescription(const HostPassContext& context,
                             const std::array<PassInput, 3>& inputs) {
    // Dereferences the image of each input, so it may only run once all three have been found.
    std::string text;
    const Shader::Info& ps = *context.ps_info;
    for (u32 slot = 0; slot < inputs.size(); ++slot) {
        const std::array<u32, 8> words = ps.images[slot].ReadSharp(ps);
        const u32 data_format = (words[1] >> 20) & 0x3F;
        // Four 3-bit selectors are packed in the low 12 bits of word 3, the first one lowest:
        // 0xFAC unpacks to 4, 5, 6, 7.
        const std::array<u32, 4> raw{words[3] & 7, (words[3] >> 3) & 7, (words[3] >> 6) & 7,
                                     (words[3] >> 9) & 7};
        const auto dst = Shader::IR::AdjustDestinationSelectors(data_format, raw);
        const TextureUse use{false, false, false};
        const auto view = ImageViewInfo::FromTexture(words, use);
        // When no view can be made from the descriptor, the text shows the zero mapping, which is
        // Vulkan's identity, and an undefined format instead of failing.
        const VkComponentMapping m = view ? view->mapping : VkComponentMapping{};
        text += fmt::format("{}{}: dst_sel {}{}{}{} view {}{}{}{} {} image {}",
                            slot == 0 ? "" : "; ", slot, dst[0], dst[1], dst[2], dst[3],
                            static_cast<u32>(m.r), static_cast<u32>(m.g), static_cast<u32>(m.b),
                            static_cast<u32>(m.a),
                            FormatName(view ? view->format : VK_FORMAT_UNDEFINED),
                            FormatName(inputs[slot].image->info.format));
    }
    for (u32 t = 0; t < 2; ++t) {
        const u32* cb = context.regs + AmdGpu::Regs::ColorTarget(t);
        // The raw five-bit format of the register is remapped before printing, so the number
        // logged can differ from the one in the register.
        const u32 data = AmdGpu::RemapImageDataFormat((cb[4] >> 2) & 0x1F);
        std::array<u8, 4> swizzle{};
        TargetSwizzle(cb, swizzle);
        text += fmt::format("; target {}: data {} number {} conversion {} swizzle {}{}{}{}", t,
                            data, TargetNumberFormat(cb), TargetNumberConversion(cb),
                            swizzle[0], swizzle[1], swizzle[2], swizzle[3]);
    }
    return text;
}

} // namespace

// Writes two targets in one draw: the blended colour to target 0 and a single-channel float to
// target 1. Both must pass their tests before anything is drawn, since the host pass cannot take
// over just one of them.
bool RunAaBlend(HostPassContext* context, const HostPassDraw* draw) {
    namespace Regs = AmdGpu::Regs;
    constexpr std::string_view Name = "aa_blend";
    // Six 32-bit words: two reciprocals, two export maps and the two step words.
    constexpr u32 PushSize = 24;
    State::Pass& pass = GetState().aa_blend;
    u32* counter = &pass.left_to_game;
    std::array<PassInput, 3> inputs{};
    Image* target = FindTargetAndInputs(*context, *draw, Name, counter, PushSize, inputs);
    if (!target) {
        return false;
    }
    // The lookup is an optional callback of the context; when it is not set, the target counts as
    // not found and the draw stays with the game.
    Image* speed = context->find_color_target ? context->find_color_target(*context, 1) : nullptr;
    if (!speed) {
        LeftToGame(counter, Name, "target 1 {}", "not found");
        return false;
    }
    const u32 cb2 = Regs::ColorTarget(2);
    // 0x7C masks bits 2 to 6, the format field that SecondTargetBound reads by shifting. The host
    // pipeline has two colour attachments, so output to a third would be lost.
    const bool third = context->regs[cb2] != 0 && (context->regs[cb2 + 4] & 0x7C) != 0;
    // Both targets are attachments of the same draw and have to be distinct images of one size.
    // The exact format is required because the host shader writes one half-float channel there.
    if (speed == target || speed->info.width != target->info.width ||
        speed->info.height != target->info.height || speed->info.format != VK_FORMAT_R16_SFLOAT ||
        third) {
        LeftToGame(counter, Name, "target 1 {}",
                   fmt::format("{}x{} {}", speed->info.width, speed->info.height,
                               FormatName(speed->info.format)));
        return false;
    }
    const ImageInfo& weights = inputs[0].image->info;
    const ImageInfo& motion = inputs[1].image->info;
    const ImageInfo& colour = inputs[2].image->info;
    // Compared with the size of target 1, which by now is known to equal that of target 0, so one
    // comparison covers both.
    const auto fits = [&](const ImageInfo& i) {
        return i.width == speed->info.width && i.height == speed->info.height && !i.is_depth;
    };
    if (!fits(weights) || !fits(motion) || !fits(colour) ||
        motion.format != VK_FORMAT_R16G16_SFLOAT) {
        LeftToGame(counter, Name, "inputs {}x{} {}, {}x{} {}, {}x{} {}", weights.width,
                   weights.height, FormatName(weights.format), motion.width, motion.height,
                   FormatName(motion.format), colour.width, colour.height,
                   FormatName(colour.format));
        return false;
    }
    const Shader::Info& ps = *context->ps_info;
    if (ps.samplers.size() != 3) {
        LeftToGame(counter, Name, "{} samplers", ps.samplers.size());
        return false;
    }
    for (u32 i = 0; i < 3; ++i) {
        const auto sampler = ReadSamplerSharp(ps.samplers[i], ps);
        const bool clamped = (sampler[0] & 0x3F) == 0x12;
        const bool bilinear = ((sampler[2] >> 20) & 0xF) != 0;
        // The second operand is the filter expected: bilinear for samplers 0 and 2, point for
        // sampler 1. A point sampler at index 0 gives false != true and is refused; at index 1 it
        // gives false != false and passes.
        if (!clamped || bilinear != (i != 1)) {
            LeftToGame(counter, Name, "sampler {} {}, {}", i, FilterKind(sampler),
                       clamped ? "clamped" : "not clamped");
            return false;
        }
    }
    std::array<u32, 2> step{};
    // Here the step comes from the pixel shader's constants, unlike in RunAaEdges, so no vertex
    // shader hash has to match.
    if (!ReadConstants(*context, ps, 0, 16, step)) {
        LeftToGame(counter, Name, "constants not read");
        return false;
    }
    const u32 export_map = ExportMap(context->regs[Regs::ColorTarget(0) + 4]);
    std::array<u8, 4> speed_selectors{};
    TargetSwizzle(context->regs + Regs::ColorTarget(1), speed_selectors);
    // Target 1 has a swizzle of its own, so the shader gets a separate map for it and must not
    // reuse the export map of target 0.
    const u32 speed_map = SelectorMap(speed_selectors);
    const auto reciprocal = [](u32 size) {
        return std::bit_cast<u32>(1.0f / static_cast<f32>(static_cast<f64>(size)));
    };
    const std::array<u32, 6> push{reciprocal(draw->width), reciprocal(draw->height), export_map,
                                  speed_map, step[0], step[1]};
    // Both targets must take the pass's float results as attachments.
    const u32* cb1 = context->regs + Regs::ColorTarget(1);
    const auto view = ColorTargetView(*context, *draw, *target, Name, counter, false);
    // Built straight from words 4 and 3 of the register block, because ColorTargetView is used
    // here for target 0 only.
    const auto speed_view = ImageViewInfo::FromColorBuffer(cb1[4], cb1[3]);
    if (!view) {
        return false;
    }
    constexpr VkFormatFeatureFlags2 Attachment = VK_FORMAT_FEATURE_2_COLOR_ATTACHMENT_BIT;
    // The view is tested first, as its format is needed for the feature query. A device that
    // cannot render to that format leaves the draw to the game instead of failing at pipeline
    // creation.
    if (!speed_view ||
        !(context->instance->GetFormatFeatureFlags(speed_view->format) & Attachment)) {
        LeftToGame(counter, Name, "target 1 {}",
                   FormatName(speed_view ? speed_view->format : VK_FORMAT_UNDEFINED));
        return false;
    }
    const VkDevice device = context->instance->GetDevice();
    if (!pass.pipeline.IsCreated()) {
        // One filter for each binding, in the order of the bound array below: weights linear,
        // motion nearest and linear, colour nearest and linear. The two lists must be changed
        // together.
        const u32 filters[] = {VK_FILTER_LINEAR, VK_FILTER_NEAREST, VK_FILTER_LINEAR,
                               VK_FILTER_NEAREST, VK_FILTER_LINEAR};
        CreateClampedLayout(pass.pipeline, device, PushSize, filters, 0);
    }
    // Describing the descriptors costs several reads and string builds, so it is done only while
    // the pass is still being logged and the level is on. It stands before LogOnce, which is
    // handed the address of the counter tested here.
    if (pass.log_once < 2 &&
        Common::Log::IsEnabled(Common::Log::Class::Render_Vulkan, Common::Log::Level::Info)) {
        Common::Log::FmtLogMessage(Common::Log::Class::Render_Vulkan, Common::Log::Level::Info,
                                   __FILE__, __LINE__, "RunAaBlend", "Host pass aa_blend: {}",
                                   BlendDescription(*context, inputs));
    }
    LogOnce(&pass.log_once, Name, *draw, target->info.format, export_map,
            fmt::format(", target 1 {} export map {:#010x}, step {} {}",
                        FormatName(speed->info.format), speed_map, std::bit_cast<f32>(step[0]),
                        std::bit_cast<f32>(step[1])));
    const PassPipelineHandle handle =
        pass.pipeline.Get(device, view->format, Shaders::AaBlendFragSpv, "aa_blend.frag",
                          nullptr, speed_view->format);
    // Motion and colour are bound twice, because each binding has one fixed filter and the shader
    // reads both images with point and with bilinear filtering.
    const std::array<PassInput, 5> bound{inputs[0], inputs[1], inputs[1], inputs[2], inputs[2]};
    pass.pipeline.DrawFullScreen(*context, bound, *target, *view, handle, push.data(), PushSize,
                                 PassAttachment{speed, &*speed_view});
    return true;
}

// Differs from the other two passes in that the game reads the very image it renders to. The host
// draw samples a copy of the target instead, made once the other tests have passed.
bool RunAaWeights(HostPassContext* context, const HostPassDraw* draw) {
    namespace Regs = AmdGpu::Regs;
    constexpr std::string_view Name = "aa_weights";
    // Eleven 32-bit words: two reciprocals, the export map and the eight constants read from the
    // game.
    constexpr u32 PushSize = 44;
    State::Pass& pass = GetState().aa_weights;
    u32* counter = &pass.left_to_game;
    StencilTarget stencil{};
    if (!FindStencilTarget(*context, draw->regs, Name, counter, stencil)) {
        return false;
    }
    if (context->max_push_constants < PushSize) {
        LeftToGame(counter, Name, "push constants {} bytes, {} needed",
                   context->max_push_constants, PushSize);
        return false;
    }
    Image* target = FindFullScreenTarget(*context, *draw, Name, counter);
    if (!target || SecondTargetBound(context->regs)) {
        return false;
    }
    std::array<PassInput, 3> inputs{};
    // Slots 1 and 2 go straight into the inputs. Slot 0 is looked up apart, only to prove that it
    // is the target; its view is not bound, and inputs[0] gets the view of the copy later.
    inputs[1].image = FindInputImage(*context, 1, inputs[1].view);
    inputs[2].image = FindInputImage(*context, 2, inputs[2].view);
    VkImageView edges_view = VK_NULL_HANDLE;
    const Image* edges = FindInputImage(*context, 0, edges_view);
    const Image* area = inputs[1].image;
    const Image* search = inputs[2].image;
    // Slot 0 must be the target itself, the reverse of the rule in RunAaEdges. The target may have
    // only one level and one layer, and the two tables are recognised by their exact sizes. Both
    // pointers are tested for null before their sizes are read.
    if (edges != target || target->info.mip_levels != 1 || target->info.array_layers != 1 ||
        !area || area->info.width != 160 || area->info.height != 560 || area->info.is_depth ||
        !search || search->info.width != 64 || search->info.height != 16 ||
        search->info.is_depth || InputProblem(*area) || InputProblem(*search)) {
        LeftToGame(counter, Name, "inputs not the target and the 160x560 and 64x16 tables");
        return false;
    }
    const Shader::Info& ps = *context->ps_info;
    const std::array<u32, 8> words = ps.images[0].ReadSharp(ps);
    const auto read_view = ImageViewInfo::FromTexture(words, TextureUse{});
    // The game must read the target in the format the image has; reading it as another format
    // would reinterpret the texels, which the copy is not set up to do.
    if (!read_view || read_view->format != target->info.format) {
        LeftToGame(counter, Name, "target read as {}",
                   FormatName(read_view ? read_view->format : VK_FORMAT_UNDEFINED));
        return false;
    }
    if (ps.samplers.size() != 1) {
        LeftToGame(counter, Name, "{} samplers", ps.samplers.size());
        return false;
    }
    const auto sampler = ReadSamplerSharp(ps.samplers[0], ps);
    // Both two-bit filter fields must be non-zero, so a sampler that is bilinear in only one of
    // them is refused, whereas RunAaBlend would call it bilinear.
    if (((sampler[2] >> 22) & 3) == 0 || ((sampler[2] >> 20) & 3) == 0 ||
        (sampler[0] & 0x3F) != 0x12) {
        LeftToGame(counter, Name, "sampler not bilinear and clamped");
        return false;
    }
    std::array<u32, 8> g{};
    if (!ReadConstants(*context, ps, 0, 12, g)) {
        LeftToGame(counter, Name, "constants not read");
        return false;
    }
    // The edges are read through the game's own view of the target: its selectors, adjusted
    // to the data format as the view's are.
    const u32 data_format = (words[1] >> 20) & 0x3F;
    const auto selects = Shader::IR::AdjustDestinationSelectors(
        data_format, {words[3] & 7, (words[3] >> 3) & 7, (words[3] >> 6) & 7, (words[3] >> 9) & 7});
    // One byte for each selector, the first lowest: 4, 5, 6, 7 become 0x07060504. Unlike the
    // export map, these are the raw selector values.
    const u32 selectors = selects[0] | (selects[1] << 8) | (selects[2] << 16) | (selects[3] << 24);
    const auto view = ColorTargetView(*context, *draw, *target, Name, counter, false);
    if (!view) {
        return false;
    }
    // Kept behind the other tests, so that a draw refused for its state does not cost a copy. It
    // must come before the host draw, which overwrites the edges in the target.
    if (!CopyTarget(inputs[0].view, *context, *target, selectors)) {
        LeftToGame(counter, Name, "swizzle {:#010x}", selectors);
        return false;
    }
    const u32 export_map = ExportMap(context->regs[Regs::ColorTarget(0) + 4]);
    // Only the first three words are set here; the other eight are zero until the copy below fills
    // words 3 to 10, which ends exactly at the array's size.
    std::array<u32, 11> push{std::bit_cast<u32>(1.0f / static_cast<f32>(draw->width)),
                             std::bit_cast<u32>(1.0f / static_cast<f32>(draw->height)),
                             export_map};
    std::copy(g.begin(), g.end(), push.begin() + 3);
    const auto f = [&](u32 i) { return std::bit_cast<f32>(g[i]); };
    std::string stencil_text = ", no stencil";
    // Written out here instead of through StencilText, so this log line says so when there is no
    // stencil test and leaves out the stencil format.
    if (stencil.stencil) {
        const StencilState& st = *stencil.stencil;
        stencil_text = fmt::format(
            ", stencil compare {} ops {}/{}/{} ref {:#x} mask {:#x} write {:#x}",
            vk::to_string(static_cast<vk::CompareOp>(st.compare_op)),
            VkName(static_cast<vk::StencilOp>(st.fail_op)),
            VkName(static_cast<vk::StencilOp>(st.pass_op)),
            VkName(static_cast<vk::StencilOp>(st.depth_fail_op)), st.reference, st.compare_mask,
            st.write_mask);
    }
    LogOnce(&pass.log_once, Name, *draw, target->info.format, export_map,
            fmt::format(", constants {} {} {} {} {} {} {} {}{}", f(0), f(1), f(2), f(3), f(4),
                        f(5), f(6), f(7), stencil_text));
    const VkDevice device = context->instance->GetDevice();
    if (!pass.pipeline.IsCreated()) {
        // All three bindings filter bilinearly, like the one sampler the game uses for them.
        const u32 filters[] = {VK_FILTER_LINEAR, VK_FILTER_LINEAR, VK_FILTER_LINEAR};
        CreateClampedLayout(pass.pipeline, device, PushSize, filters, 0);
    }
    const PassPipelineHandle handle = pass.pipeline.Get(
        device, view->format, Shaders::AaWeightsFragSpv, "aa_weights.frag", nullptr,
        VK_FORMAT_UNDEFINED, stencil.stencil ? &*stencil.stencil : nullptr);
    const PassAttachment depth{stencil.image, stencil.view ? &*stencil.view : nullptr};
    // Binding 0 is the copy, so the shader never samples the image it is writing.
    pass.pipeline.DrawFullScreen(*context, inputs, *target, *view, handle, push.data(), PushSize,
                                 {}, depth);
    return true;
}

} // namespace Render::Vk::HostPasses
