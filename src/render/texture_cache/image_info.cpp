#include <algorithm>
#include <array>
#include <bit>
#include "common/logging/log.h"
#include "render/amdgpu/log_limited.h"
#include "render/amdgpu/tiling.h"
#include "render/texture_cache/format_class.h"
#include "render/texture_cache/image.h"

namespace Render {

namespace {

// Depth slices one macro tile holds, by array mode (the extra-thick modes hold 8).
constexpr std::array<u32, 16> macro_slice_thickness{1, 1, 1, 4, 1, 1, 1, 4, 8, 4, 4, 1, 1, 4, 8, 4};
// Depth slices one micro tile holds, by array mode.
constexpr std::array<u32, 16> micro_tile_thickness{1, 1, 1, 4, 1, 1, 1, 4, 4, 4, 4, 1, 1, 4, 4, 4};

struct MacroTileSize {
    u32 width;
    u32 height;
};

// Macro-tile width and height in elements by macro-tile mode (0 for modes 5-7, which no valid
// tile mode, element size and sample count give). The standard layout has 8 pipes and bank
// width 1: W = 64 x aspect, T = 8 x bank height x banks / aspect.
constexpr std::array<MacroTileSize, 13> standard_macro_tiles{{
    {256, 128}, {128, 128}, {128, 64}, {128, 64}, {64, 64}, {0, 0}, {0, 0}, {0, 0},
    {256, 256}, {256, 128}, {128, 128}, {128, 64}, {64, 64},
}};
constexpr std::array<MacroTileSize, 13> alternative_macro_tiles{{
    {256, 128}, {256, 128}, {128, 128}, {128, 128}, {128, 64}, {0, 0}, {0, 0}, {0, 0},
    {256, 256}, {256, 128}, {128, 128}, {128, 64}, {128, 32},
}};

constexpr u64 AlignUp(u64 value, u64 step) {
    return (value + step - 1) / step * step;
}

constexpr u64 Pow2(u64 value) {
    return std::bit_ceil(value);
}

struct LevelLayout {
    u64 pitch;
    u64 height;
    u64 slice_bytes;
    u32 slice_multiple;
};

LevelLayout MicroTiled(u64 w, u64 h, u64 bits, u64 samples, u32 thickness) {
    u64 p = AlignUp(w, 8);
    const u64 height = AlignUp(h, 8);
    u64 slice = p * height * bits * samples / 8;
    while ((slice * thickness) % 256 != 0) {
        p += 8;
        slice = p * height * bits * samples / 8;
    }
    return {p, height, slice, thickness};
}

LevelLayout LinearAligned(u64 w, u64 h, u64 bits, u64 samples) {
    const u64 e = (bits + 7) / 8;
    const u64 step = std::max<u64>(64 / e, 8);
    const u64 multiple = std::max<u64>(256 / e, 64);
    u64 p = AlignUp(w, step);
    while ((h * samples * p) % multiple != 0) {
        p += step;
    }
    return {p, h, (h * samples * p * bits + 7) / 8, 1};
}

} // namespace

bool ImageInfo::UpdateSize() {
    micro_tiled_mips = 0;
    guest_size = 0;
    if (array_mode >= macro_slice_thickness.size()) {
        LOG_LIMITED(LOG_ERROR, Render_Vulkan, "Unknown array mode = {}", array_mode);
        return false;
    }
    if (mip_levels == 0 || mip_levels > MaxMipLevels || array_layers == 0 || num_bits == 0 ||
        num_samples == 0) {
        LOG_LIMITED(LOG_ERROR, Render_Vulkan,
                    "Surface of {} levels, {} layers, {} bits, {} samples has no layout",
                    mip_levels, array_layers, num_bits, num_samples);
        return false;
    }
    const u64 bits = num_bits;
    const u64 samples = num_samples;
    const auto elements = [this](u64 v) { return is_block ? (v + 3) / 4 : v; };

    if (array_mode == 0) {
        // Linear general: one level of rows of exactly `pitch` elements, unpadded.
        if (mip_levels != 1) {
            LOG_LIMITED(LOG_ERROR, Render_Vulkan,
                        "Linear general surface with {} levels has no layout", mip_levels);
            return false;
        }
        const u64 slices = u64{std::max(depth, 1u)} * array_layers;
        const u64 size =
            (std::max<u64>(elements(pitch), 1) * std::max<u64>(elements(height), 1) * slices *
                 samples * bits + 7) / 8;
        mips_layout[0] = {size, pitch, height, 0};
        guest_size = size;
        return true;
    }

    const bool macro_tiled = array_mode >= 4;
    MacroTileSize macro_tile{0, 0};
    if (macro_tiled) {
        if (num_samples > 8) {
            LOG_LIMITED(LOG_ERROR, Render_Vulkan, "Macro-tiled surface with {} samples",
                        num_samples);
            return false;
        }
        const auto mode = AmdGpu::CalculateMacrotileMode(tile_mode, bits == 96 ? 64 : num_bits,
                                                         num_samples);
        if (!mode || *mode >= standard_macro_tiles.size() ||
            standard_macro_tiles[*mode].width == 0) {
            LOG_LIMITED(LOG_ERROR, Render_Vulkan,
                        "Unknown macro tile mode for tile mode {}, {} bits, {} samples",
                        tile_mode, num_bits, num_samples);
            return false;
        }
        macro_tile = alt_tile ? alternative_macro_tiles[*mode] : standard_macro_tiles[*mode];
    }

    for (u32 i = 0; i < mip_levels; ++i) {
        u64 w = std::max<u64>(elements(pitch >> i), 1);
        u64 h = std::max<u64>(elements(height >> i), 1);
        u64 slices = u64{std::max(depth >> i, 1u)} * array_layers;
        if (is_pow2) {
            w = Pow2(w);
            h = Pow2(h);
            slices = Pow2(slices);
        }
        LevelLayout level;
        if (array_mode == 1) {
            level = LinearAligned(w, h, bits, samples);
        } else if (!macro_tiled) {
            level = MicroTiled(w, h, bits, samples, micro_tile_thickness[array_mode]);
        } else if (i > 0 && (w < macro_tile.width || h < macro_tile.height)) {
            level = MicroTiled(w, h, bits, samples, micro_tile_thickness[array_mode]);
            micro_tiled_mips |= 1u << i;
        } else {
            const u64 p = AlignUp(w, macro_tile.width);
            const u64 height_padded = AlignUp(h, macro_tile.height);
            level = {p, height_padded, (p * bits * samples * height_padded + 7) / 8,
                     macro_slice_thickness[array_mode]};
        }
        u64 entry_pitch = level.pitch;
        u64 entry_height = level.height;
        if (is_block) {
            entry_pitch = std::max<u64>(entry_pitch * 4, 32);
            entry_height = std::max<u64>(entry_height * 4, 32);
        }
        const u64 size = AlignUp(slices, level.slice_multiple) * level.slice_bytes;
        mips_layout[i] = {size, static_cast<u32>(entry_pitch), static_cast<u32>(entry_height),
                          guest_size};
        guest_size += size;
    }
    return true;
}

namespace {

bool FormatsMatch(const ImageInfo& a, const ImageInfo& b) {
    return IsFormatViewCompatible(a.format, b.format) || IsFormatViewCompatible(b.format, a.format);
}

u32 Shifted(u32 value, u32 shift) {
    return std::max(shift < 32 ? value >> shift : 0u, 1u);
}

} // namespace

s32 ImageInfo::IsMipOf(const ImageInfo& other) const {
    if (!FormatsMatch(*this, other) || num_samples != other.num_samples ||
        num_bits != other.num_bits || array_mode != other.array_mode || mip_levels != 1 ||
        other.mip_levels < 1 || other.array_layers == 0) {
        return -1;
    }
    const u32 s_a = is_block ? 2 : 0;
    const u32 s_b = other.is_block ? 2 : 0;
    const u32 levels = std::min<u32>(other.mip_levels, MaxMipLevels);
    for (u32 m = 0; m < levels; ++m) {
        const MipInfo& level = other.mips_layout[m];
        const u64 start = other.guest_address + level.offset;
        const u64 slice = level.size / other.array_layers;
        if (slice == 0 || guest_address < start || guest_address - start >= level.size) {
            continue;
        }
        if ((guest_address - start) % slice != 0 || (pitch >> s_a) != (level.pitch >> s_b)) {
            continue;
        }
        if (Shifted(other.width, s_b + m) != Shifted(width, s_a) ||
            Shifted(other.height, s_b + m) != Shifted(height, s_a)) {
            return -1;
        }
        if (type == ImageType::Color2D && other.type == ImageType::Color3D) {
            if (Shifted(other.depth, m) != array_layers) {
                return -1;
            }
        } else if (type != other.type) {
            return -1;
        }
        return static_cast<s32>(m);
    }
    return -1;
}

s32 ImageInfo::IsSliceOf(const ImageInfo& other, s32 level) const {
    if (level < 0 || level >= std::min<s32>(other.mip_levels, MaxMipLevels) ||
        other.array_layers == 0) {
        return -1;
    }
    const u32 m = static_cast<u32>(level);
    if (!FormatsMatch(*this, other) || num_samples != other.num_samples ||
        num_bits != other.num_bits || type != other.type) {
        return -1;
    }
    const u32 s_a = is_block ? 2 : 0;
    const u32 s_b = other.is_block ? 2 : 0;
    const MipInfo& mip = other.mips_layout[m];
    if (Shifted(other.width, s_b + m) != Shifted(width, s_a) ||
        Shifted(other.height, s_b + m) != Shifted(height, s_a) ||
        Shifted(pitch, s_a) != Shifted(mip.pitch, s_b)) {
        return -1;
    }
    const u64 slice = mip.size / other.array_layers;
    if (slice == 0 || guest_size == 0 || guest_size % slice != 0) {
        return -1;
    }
    const u64 base = other.guest_address + mip.offset;
    if (guest_address < base) {
        return -1;
    }
    const u64 delta = guest_address - base;
    if (delta % guest_size != 0 || delta / guest_size > 0x7fffffff) {
        return -1;
    }
    return static_cast<s32>(delta / guest_size);
}

} // namespace Render
