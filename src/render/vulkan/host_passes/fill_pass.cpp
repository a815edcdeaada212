/*
 * Recognises the game's plain full-screen fill of colour target 0 and carries it out as a host
 * clear or draw. RunFill takes the channel mask from the pipeline key, then checks the registers,
 * the vertex data and the target image; a failed check returns false before a clear or draw is
 * issued, leaving the draw to the game. The colour words and the export map travel together in one
 * push array. ClearColour turns that array into clear values where a clear gives the same texels,
 * and otherwise fill.frag draws with the same array.
 */
#include <algorithm>
#include <bit>
#include <cmath>
#include <optional>
#include "common/logging/log.h"
#include "render/amdgpu/registers.h"
#include "render/texture_cache/image.h"
#include "render/vulkan/host_passes/game_passes.h"
#include "render/vulkan/host_passes/host_pass_framework.h"
#include "render/vulkan/host_passes/pass_pipeline.h"
#include "render/vulkan/vk_instance.h"
#include "render/vulkan/vk_pipeline_key.h"
#include "shader_translator/info.h"
#include "shaders/host_pass_shaders.h"

namespace Render::Vk::HostPasses {

namespace {

constexpr std::string_view Name = "fill";
// Five 32-bit words, 5 x 4 = 20 bytes: the four colour words and the export map. It must match the
// push array built in RunFill.
constexpr u32 PushSize = 20;
constexpr u64 FillVertexShader = 0xfd2a358b;

/// Whether the pass's float result can be written into the target's number format: unorm
/// (not of 32-bit channels), snorm, and float (not the 32-bit single-channel format 1).
bool NumberFormatWritable(u32 cb_color_info) {
    // Bits 2 to 6 hold the format and bits 8 to 10 the number type. For example 0x710 is type 7
    // with format 4 and passes, while 0x010 is type 0 with format 4 and is refused.
    const u32 format = (cb_color_info >> 2) & 0x1F;
    switch ((cb_color_info >> 8) & 7) {
    case 0:
        return format != 4 && format != 11 && format != 13 && format != 14;
    case 1:
        return true;
    case 7:
        return format != 1;
    default:
        return false;
    }
}

/// Everything a plain full-screen fill of colour target 0 needs, in the game's pipeline and
/// registers.
bool IsPlainFill(const HostPassContext& context, const HostPassDraw& draw,
                 const GraphicsPipelineKey& key, u32 mask) {
    namespace Regs = AmdGpu::Regs;
    const u32* regs = context.regs;
    const u32 z_info = regs[Regs::DB_Z_INFO];
    const u32 depth_control = regs[Regs::DB_DEPTH_CONTROL];
    // Either of the two depth bits counts as use, but the draw is refused for it only if a depth
    // surface is bound as well.
    const bool depth_used = (depth_control & 6) != 0;
    const bool depth_bound = regs[Regs::DB_Z_READ_BASE] != 0 && (z_info & 3) != 0;
    const bool stencil_used = regs[Regs::DB_STENCIL_READ_BASE] != 0 && (depth_control & 1) &&
                              (regs[Regs::DB_STENCIL_INFO] & 1);
    // Blending on target 0 must be off, because a clear replaces texels without reading them. A
    // mask of 0 is refused here too, and an instance count of 0 passes like 1.
    return draw.target_key != 0 && draw.vs_hash == FillVertexShader && !context.is_indexed &&
           context.vertex_offset == 0 && regs[Regs::VGT_NUM_INDICES] == 3 &&
           regs[Regs::VGT_NUM_INSTANCES] <= 1 && regs[Regs::VGT_PRIMITIVE_TYPE] == 4 &&
           (regs[Regs::PA_CL_CLIP_CNTL] & ((1u << 16) | (1u << 22))) == 0 &&
           (regs[Regs::PA_SU_SC_MODE_CNTL] & 3) == 0 &&
           (regs[Regs::PA_CL_VS_OUT_CNTL] & 0xFFFF) == 0 && key.PolygonMode() == 2 &&
           key.num_color_attachments == 1 && key.mrt_mask == 1 && mask != 0 &&
           key.logic_op == 0xCC && ((regs[Regs::CB_BLEND0_CONTROL] >> 30) & 1) == 0 &&
           ((regs[Regs::CB_COLOR_CONTROL] >> 4) & 7) == 1 &&
           NumberFormatWritable(regs[Regs::CB_COLOR0_BASE + 4]) && (depth_control & 8) == 0 &&
           (regs[Regs::DB_RENDER_CONTROL] & 3) == 0 && !(depth_used && depth_bound) &&
           !stencil_used;
}

/// The twelve floats of the fill's triangle in a constant buffer of the vertex shader.
bool HasFillTriangle(const HostPassContext& context) {
    // Three vertices of four floats: (3, -1, 0, 1), (-1, 3, 0, 1) and (-1, -1, 0, 1). The long
    // edge passes through (1, 1), so the triangle covers the whole clip square from -1 to 1.
    constexpr std::array<f32, 12> Triangle{3, -1, 0, 1, -1, 3, 0, 1, -1, -1, 0, 1};
    const Shader::Info& vs = *context.vs_info;
    for (u32 i = 0; i < vs.buffers.size(); ++i) {
        std::array<u32, 12> words{};
        // A buffer that cannot be read is passed over, since another one may still hold the
        // triangle.
        if (!ReadConstants(context, vs, i, 0, words)) {
            continue;
        }
        bool same = true;
        for (u32 k = 0; k < 12; ++k) {
            same = same && std::bit_cast<f32>(words[k]) == Triangle[k]; // NaN never matches
        }
        if (same) {
            return true;
        }
    }
    return false;
}

/// The colour fill.frag writes, when the draw is one that a clear does exactly: all four
/// channels, every texel of a single-level, single-layer unorm or float image viewed in its
/// own format, and finite values (the clamp to the half-float range taken here as the shader
/// takes it). Snorm targets are drawn: a device may encode -1 as the draw does not.
std::optional<std::array<f32, 4>> ClearColour(const HostPassContext& context, const Image& image,
                                              const ImageViewInfo& view,
                                              const ViewportScissor& area,
                                              const std::array<u32, 5>& push, u32 mask) {
    const u32 number_type = (context.regs[AmdGpu::Regs::CB_COLOR0_BASE + 4] >> 8) & 7;
    // A write mask, a second mip or layer, or an area smaller than the target would each make a
    // clear touch texels or channels that the draw leaves alone.
    if (mask != 15 || number_type == 1 || view.format != image.info.format ||
        image.info.mip_levels != 1 ||
        image.info.array_layers != 1 || !CoversTarget(image, area) ||
        !(context.instance->GetFormatFeatureFlags(view.format) &
          VK_FORMAT_FEATURE_2_TRANSFER_DST_BIT)) {
        return std::nullopt;
    }
    std::array<f32, 4> kept{};
    for (u32 i = 0; i < 4; ++i) {
        const f32 value = std::bit_cast<f32>(push[i]);
        if (!std::isfinite(value)) {
            return std::nullopt;
        }
        // 65504 is the largest finite half float, so an input of 70000 becomes 65504.
        kept[i] = std::clamp(value, -65504.0f, 65504.0f);
    }
    std::array<f32, 4> colour{};
    for (u32 i = 0; i < 4; ++i) {
        // Byte i of the export map names the source channel of output i. With 0x03000102, output 0
        // takes channel 2 and output 2 takes channel 0, which swaps red and blue.
        colour[i] = kept[(push[4] >> (8 * i)) & 3];
    }
    return colour;
}

} // namespace

// Returns true once the fill has been recorded, and false when the game's own draw must run.
bool RunFill(HostPassContext* context, const HostPassDraw* draw) {
    namespace Regs = AmdGpu::Regs;
    State& state = GetState();
    State::Pass& pass = state.fill;
    u32* counter = &pass.left_to_game;
    const GraphicsPipelineKey* key = context->pipeline_key;
    u32 mask = key ? key->write_masks[0] & 0xF : 0;
    // The scene image the upscaler resolves keeps its alpha in step with the colour while
    // DLSS upscales: a fill masked to the colour writes all four channels then.
    if (context->resolve_target_key != 0 && draw->target_key == context->resolve_target_key &&
        mask == 7) {
        mask = context->dlss_upscaling ? 15 : 7;
    }
    // The order matters: key and vs_info are tested for null before IsPlainFill and
    // HasFillTriangle use them.
    if (!key || !context->vs_info || !IsPlainFill(*context, *draw, *key, mask)) {
        LeftToGame(counter, Name, "unsupported fill geometry or attachment state");
        return false;
    }
    VkViewport viewport{};
    VkRect2D scissor{};
    if (!context->current_viewport || !context->current_viewport(*context, viewport, scissor)) {
        return false;
    }
    // The colour is read from constant buffer 0 of the pixel shader at dword 32, so dwords 32 to
    // 35.
    std::array<u32, 4> colour{};
    if (!HasFillTriangle(*context) ||
        !ReadConstants(*context, *context->ps_info, 0, 32, colour)) {
        LeftToGame(counter, Name, "not the full-screen triangle, or colour not read");
        return false;
    }
    const u32 info = context->regs[Regs::CB_COLOR0_BASE + 4];
    const u32 export_map = ExportMap(info);
    const std::array<u32, 5> push{colour[0], colour[1], colour[2], colour[3], export_map};
    ImageViewInfo view{};
    Image* image =
        context->images ? context->images->FindRenderTarget(*context, 0, view) : nullptr;
    if (!image || image->info.width != draw->width || image->info.height != draw->height ||
        image->info.num_samples != 1 || key->color_samples[0] > 1 || !context->instance ||
        !(context->instance->GetFormatFeatureFlags(view.format) &
          VK_FORMAT_FEATURE_2_COLOR_ATTACHMENT_BIT)) {
        return false;
    }
    // The register holds the address in units of 256 bytes. It is widened before the shift, or the
    // top bits would be lost: 0x01234567 becomes 0x123456700, which needs more than 32 bits.
    if (context->images->HasMetaBit(u64{context->regs[Regs::CB_COLOR0_CMASK]} << 8)) {
        return false;
    }
    // The test keeps the text from being formatted on every later fill.
    if (pass.log_once <= 1) {
        LogOnce(&pass.log_once, Name, *draw, view.format, export_map,
                fmt::format(", channel mask {:#x}, scissor {}x{}", mask, scissor.extent.width,
                            scissor.extent.height));
    }
    const ViewportScissor area{viewport, scissor};
    if (const auto clear = ClearColour(*context, *image, view, area, push, mask)) {
        ClearFullScreen(*context, *image, view, *clear);
    } else {
        const VkDevice device = context->instance->GetDevice();
        // The layout is made on first use and kept in the shared state; a fill samples no image,
        // so it has no filters.
        if (!pass.pipeline.IsCreated()) {
            CreateClampedLayout(pass.pipeline, device, PushSize, {}, 0);
        }
        const PassPipelineHandle pipeline = pass.pipeline.Get(
            device, view.format, Shaders::FillFragSpv, "fill.frag", nullptr,
            VK_FORMAT_UNDEFINED, nullptr, mask);
        // The area is passed on so that a fill with a smaller viewport or scissor stays within it.
        pass.pipeline.DrawFullScreen(*context, {}, *image, view, pipeline, push.data(),
                                     PushSize, {}, {}, &area);
    }
    if (mask != 15) {
        const u64 n = ++state.masked_fills;
        // Logs at counts 1, 2, 4, 8 and so on, so a fill repeated each frame does not flood the
        // log.
        if (std::has_single_bit(n) &&
            Common::Log::IsEnabled(Common::Log::Class::Render_Vulkan, Common::Log::Level::Info)) {
            Common::Log::FmtLogMessage(Common::Log::Class::Render_Vulkan,
                                       Common::Log::Level::Info, __FILE__, __LINE__, "RunFill",
                                       "Host pass fill: {} masked draws, latest channel mask {:#x}",
                                       n, mask);
        }
    }
    return true;
}

} // namespace Render::Vk::HostPasses
