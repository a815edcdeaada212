/*
 * Packs guest register values into the graphics pipeline key in two passes. FillRegisterKey takes
 * what the registers alone decide, including each used colour target's format word and swizzle.
 * FillColorTargetsAgainstFragment must follow it, once mrt_mask and num_color_attachments are set,
 * because it reads that swizzle and the depth sample count to derive write masks, blending and
 * final sample counts. Both passes skip fields that do not apply, so the key has to start out
 * cleared.
 */
#include "render/vulkan/vk_pipeline_key.h"

#include "common/hash.h"
#include "render/amdgpu/pixel_format.h"
#include "render/amdgpu/registers.h"
#include <algorithm>
#include <utility>

namespace Render::Vk {

namespace {

using namespace AmdGpu::Regs;

// Offsets of a colour target's registers from its base register.
constexpr u32 ColorView = 3;
constexpr u32 ColorInfo = 4;
constexpr u32 ColorAttrib = 5;

constexpr bool Is32BitChannels(u32 format) {
    return format == 4 || format == 11 || format == 13 || format == 14;
}

// A format not listed counts 0 components, which ColorBufferSwizzle turns into an all-zero
// swizzle.
u32 ComponentCount(u32 format) {
    switch (format) {
    case 1:
    case 2:
    case 4:
        return 1;
    case 3:
    case 5:
    case 11:
    case 20:
    case 21:
    case 22:
        return 2;
    case 6:
    case 7:
    case 13:
    case 16:
        return 3;
    case 8:
    case 9:
    case 10:
    case 12:
    case 14:
    case 17:
    case 18:
    case 19:
        return 4;
    default:
        return 0;
    }
}

// Component selectors as stored in the swizzle bytes; subtracting 4 gives the channel's bit in a
// write mask.
constexpr u8 X = 4, Y = 5, Z = 6, W = 7;

} // namespace

// Hashes the raw bytes, so entries a draw does not use must hold the same values for equal states
// to hash alike.
u64 GraphicsPipelineKey::Hash() const {
    return Common::ComputeHash64(this, sizeof(*this));
}

// Only whether a target is written matters, not which channels: masks 0x1 and 0xF match. The & 7
// compares the depth and stencil formats and leaves out the clamp bit.
bool GraphicsPipelineKey::SameAttachments(const GraphicsPipelineKey& other) const {
    for (u32 i = 0; i < write_masks.size(); ++i) {
        if ((write_masks[i] != 0) != (other.write_masks[i] != 0)) {
            return false;
        }
    }
    return num_samples == other.num_samples && depth_samples == other.depth_samples &&
           color_samples == other.color_samples && mrt_mask == other.mrt_mask &&
           (depth_stencil & 7) == (other.depth_stencil & 7);
}

// Returns one selector per byte, first component lowest. For color_info 0x828 the format is 10 and
// the swap 1, so the row Z, Y, X, W packs to 0x07040506.
u32 ColorBufferSwizzle(u32 color_info) {
    const u32 format = (color_info >> 2) & 0x1F;
    const u32 swap = (color_info >> 11) & 3;
    const u32 n = ComponentCount(format);
    // Rows by swap, columns by component count (1 to 4); a component the row leaves out is 0.
    static constexpr std::array<std::array<std::array<u8, 4>, 4>, 4> table{{
        {{{X, 0, 0, 0}, {X, Y, 0, 0}, {X, Y, Z, 0}, {X, Y, Z, W}}},
        {{{Y, 0, 0, 0}, {X, W, 0, 0}, {X, Y, W, 0}, {Z, Y, X, W}}},
        {{{Z, 0, 0, 0}, {Y, X, 0, 0}, {Z, Y, X, 0}, {W, Z, Y, X}}},
        {{{W, 0, 0, 0}, {W, X, 0, 0}, {W, Y, X, 0}, {W, X, Y, Z}}},
    }};
    std::array<u8, 4> s{};
    // With no components, n - 1 would wrap and index outside the table.
    if (n != 0) {
        s = table[swap][n - 1];
    }
    switch (format) {
    case 1:
    case 2:
    case 4:
        std::ranges::replace(s, W, X);
        break;
    case 7:
    case 16:
    case 17:
        std::swap(s[0], s[2]);
        break;
    case 8:
        std::ranges::reverse(s);
        break;
    case 19:
        s = {s[1], s[2], s[3], s[0]};
        break;
    default:
        break;
    }
    return u32{s[0]} | u32{s[1]} << 8 | u32{s[2]} << 16 | u32{s[3]} << 24;
}

// Packs the data format from bit 0, number format from bit 6, conversion from bit 10, export
// format from bit 13 and the min/max flag at bit 17.
u32 ColorTargetInfo(u32 color_info, u32 export_format, u32 blend_control) {
    const u32 f = (color_info >> 2) & 0x1F;
    const u32 t = (color_info >> 8) & 7;
    const u32 data = AmdGpu::RemapImageDataFormat(f);
    // The target's number type as a descriptor's number format (Srgb is 6 here, 9 there).
    static constexpr std::array<u32, 8> number_of_type{0, 1, 2, 3, 4, 5, 9, 7};
    const u32 number = AmdGpu::RemapNumberFormat(number_of_type[t], f);
    u32 conversion = 0;
    if (t == 0 && Is32BitChannels(f)) {
        conversion = 6;
    } else if (t == 2) {
        conversion = 1;
    } else if (t == 3) {
        conversion = 2;
    }
    const u32 function = (blend_control >> 5) & 7;
    // Flags one exact blend setup, for example blend_control 0x40000842: enabled, function 2,
    // source factor 2, destination factor 8. Bit 16 of color_info rules it out, as it rules out
    // blending in FillColorTargetsAgainstFragment.
    const bool minmax = ((blend_control >> 30) & 1) != 0 && (function == 2 || function == 3) &&
                        (blend_control & 0x1F) == 2 && ((blend_control >> 8) & 0x1F) == 8 &&
                        ((color_info >> 16) & 1) == 0;
    return data | number << 6 | conversion << 10 | (export_format & 0xF) << 13 | u32{minmax} << 17;
}

// A format with a zero read address counts as not bound, and so does an address without a format.
bool HasDepthOrStencil(const AmdGpu::RegisterFile& regs) {
    return ((regs[DB_Z_INFO] & 3) != 0 && regs[DB_Z_READ_BASE] != 0) ||
           ((regs[DB_STENCIL_INFO] & 1) != 0 && regs[DB_STENCIL_READ_BASE] != 0);
}

bool ColorTargetUsed(const AmdGpu::RegisterFile& regs, u32 target) {
    const u32 base = ColorTarget(target);
    return regs[base] != 0 && ((regs[base + ColorInfo] >> 2) & 0x1F) != 0 &&
           ((regs[CB_TARGET_MASK] >> (4 * target)) & 0xF) != 0;
}

void FillRegisterKey(const AmdGpu::RegisterFile& regs, GraphicsPipelineKey& key,
                     bool quads_as_triangles) {
    const u32 depth_format = regs[DB_Z_READ_BASE] != 0 ? regs[DB_Z_INFO] & 3 : 0;
    const u32 stencil_format = regs[DB_STENCIL_READ_BASE] != 0 ? regs[DB_STENCIL_INFO] & 1 : 0;
    const u32 clamp = ((regs[DB_RENDER_OVERRIDE] >> 16) & 1) == 0 ? 1 : 0;
    // Bits 0 to 1 hold the depth format, bit 2 stencil, bit 3 the clamp, which is on when the
    // override bit is clear.
    key.depth_stencil = depth_format | stencil_format << 2 | clamp << 3;

    const u32 clip = regs[PA_CL_CLIP_CNTL];
    const u32 mode = regs[PA_SU_SC_MODE_CNTL];
    const u32 depth_clip = ((clip >> 26) & 3) == 0 ? 1 : 0;
    u32 primitive = regs[VGT_PRIMITIVE_TYPE] & 0x1F;
    // Draws converted to triangles get the same primitive value as type 4 draws, so this field
    // does not tell them apart.
    if (quads_as_triangles && primitive == 19) {
        primitive = 4;
    }
    const u32 polygon_mode = ((mode >> 3) & 3) == 0 ? 2 : (mode >> 5) & 3;
    // Primitive 4 with polygon mode 2 and depth clip on, other flags clear, gives 4 + 0x40 + 0x200
    // = 0x244.
    key.raster = primitive | polygon_mode << 5 | ((clip >> 19) & 1) << 7 | ((mode >> 19) & 1) << 8 |
                 depth_clip << 9;

    // Zero while the stage bit is off, so a leftover control point count does not split otherwise
    // equal keys.
    key.patch_control_points =
        (regs[VGT_SHADER_STAGES_EN] >> 2) & 1 ? (regs[VGT_LS_HS_CONFIG] >> 8) & 0x3F : 0;
    key.logic_op = (regs[CB_COLOR_CONTROL] >> 16) & 0xFF;
    key.cb_shader_mask = regs[CB_SHADER_MASK];
    // The register holds the base-2 logarithm, giving 1, 2, 4 or 8 samples; without depth or
    // stencil it is 1.
    const u8 samples = HasDepthOrStencil(regs) ? u8(1u << ((regs[DB_Z_INFO] >> 2) & 3)) : 1;
    key.depth_samples = key.num_samples = samples;

    if (((regs[CB_COLOR_CONTROL] >> 4) & 7) == 0) {
        return;
    }
    for (u32 i = 0; i < 8; ++i) {
        if (!ColorTargetUsed(regs, i)) {
            continue;
        }
        const u32 color_info = regs[ColorTarget(i) + ColorInfo];
        const u32 export_format = (regs[SPI_SHADER_COL_FORMAT] >> (4 * i)) & 0xF;
        key.color_buffers[i].info =
            ColorTargetInfo(color_info, export_format, regs[CB_BLEND0_CONTROL + i]);
        key.color_buffers[i].swizzle = ColorBufferSwizzle(color_info);
    }
}

FormatPair MapVertexFormat(u32 data_format, u32 number_format) {
    return {AmdGpu::RemapDataFormat(data_format),
            AmdGpu::RemapNumberFormat(number_format, data_format)};
}

void FillColorTargetsAgainstFragment(const AmdGpu::RegisterFile& regs, GraphicsPipelineKey& key,
                                     const SampleSupport& support, u64 upscaler_scene,
                                     bool upscaler_alpha) {
    if (((regs[CB_COLOR_CONTROL] >> 4) & 7) == 0 || key.num_color_attachments == 0) {
        return;
    }
    bool any_count = false;
    bool same_count = true;
    u8 last_count = 0;
    for (u32 i = 0; i < key.num_color_attachments && i < 8; ++i) {
        if (!ColorTargetUsed(regs, i)) {
            continue;
        }
        // The fragment shader does not write this target, so its format is dropped from the key
        // and cannot force a separate pipeline.
        if (((key.mrt_mask >> i) & 1) == 0) {
            key.color_buffers[i] = {};
            continue;
        }
        const u32 base = ColorTarget(i);
        const u32 color_info = regs[base + ColorInfo];
        const u32 blend = regs[CB_BLEND0_CONTROL + i];
        const bool blending = ((blend >> 30) & 1) != 0 && ((color_info >> 16) & 1) == 0;
        if (blending) {
            key.blend_controls[i] = blend;
        }
        const u32 target_mask = (regs[CB_TARGET_MASK] >> (4 * i)) & 0xF;
        const u32 selects = key.color_buffers[i].swizzle;
        u32 write_mask = 0;
        for (u32 k = 0; k < 4; ++k) {
            if (((target_mask >> k) & 1) == 0) {
                continue;
            }
            // Moves each guest mask bit to the channel its selector names: with swizzle
            // 0x07040506, mask 0x1 selects 6 and becomes 0x4. A selector outside 4 to 7 leaves the
            // bit in place.
            const u32 s = (selects >> (8 * k)) & 0xFF;
            write_mask |= (s >= 4 && s <= 7) ? 1u << (s - 4) : 1u << k;
        }
        key.write_masks[i] = write_mask;
        if (i == 0 && upscaler_alpha && ((blend >> 30) & 1) != 0 && upscaler_scene != 0 &&
            (write_mask & 8) == 0) {
            u64 address = u64{regs[base]} << 8;
            if (((color_info >> 7) & 1) != 0) {
                address += regs[base + ColorView] & 0xFF;
            }
            const u32 src = blend & 0x1F;
            const u32 dst = (blend >> 8) & 0x1F;
            // Source factors 6 to 9 are turned down below, except 8 paired with destination factor
            // 5.
            const bool src_reads_destination = src >= 6 && src <= 9;
            if (address == upscaler_scene &&
                ((dst == 5 && src == 8) ||
                 (!src_reads_destination && (dst == 0 || dst == 1 || dst == 5)))) {
                // Replaces only the alpha half of the blend word: source factor 1, function 0, the
                // colour destination factor and the separate-alpha bit 29. With dst 5 the added
                // bits are 0x25010000.
                key.blend_controls[0] = (key.blend_controls[0] & ~0x1FFF0000u) | 1u << 29 |
                                        1u << 16 | 0u << 21 | dst << 24;
            }
        }
        const u8 count = u8(1u << ((regs[base + ColorAttrib] >> 15) & 3));
        key.color_samples[i] = count;
        key.num_samples = std::max(key.num_samples, count);
        if (any_count && count != last_count) {
            same_count = false;
        }
        any_count = true;
        last_count = count;
    }
    // With no target both used and written, the sample counts from the depth state stand.
    if (!any_count) {
        return;
    }
    const bool depth = HasDepthOrStencil(regs);
    const u8 d = key.depth_samples;
    if (same_count && (!depth || last_count == d)) {
        return;
    }
    // This path covers equal colour counts that differ from depth; num_samples already holds the
    // larger one.
    if (same_count && depth && support.nv_mixed_samples) {
        return;
    }
    // Without mixed sample support every count falls back to depth's, so 4 colour samples over 1
    // depth sample become 1. With no depth bound, d is 1 from FillRegisterKey, and differing
    // colour counts also collapse to 1.
    if (!support.amd_mixed_samples) {
        key.color_samples.fill(d);
        key.num_samples = d;
    }
}

} // namespace Render::Vk
