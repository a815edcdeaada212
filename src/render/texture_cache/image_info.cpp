/*
 * Turns raw texture descriptors, colour and depth target registers and display buffer attributes
 * into image and view descriptions that the Vulkan side can use. Textures and display buffers have
 * their fields filled first and then go through UpdateSize, which works out the guest size and
 * offset of each mip level. Colour and depth targets skip that step and take one level straight
 * from their registers. The comparison methods then use the stored layouts to tell whether one
 * surface lies inside another. Shadow maps also read, and in one case set, shared atomics holding
 * a scale and an address, and they are scaled last so that the guest layout stays unscaled.
 */
#include "common/logging/log.h"
#include "core/libraries/videoout/driver.h"
#include "render/amdgpu/log_limited.h"
#include "render/amdgpu/tiling.h"
#include "render/texture_cache/format_class.h"
#include "render/texture_cache/image.h"
#include "render/texture_cache/shadow_scale.h"
#include "render/texture_cache/texture_quality.h"
#include "render/vulkan/liverpool_to_vk.h"
#include <algorithm>
#include <array>
#include <bit>
#include <string_view>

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
// Indexed by the same macro-tile mode as the standard table: mode 1 gives 128x128 there and
// 256x128 here. Both tables have zeros at the same modes, so a zero check on one covers the other.
constexpr std::array<MacroTileSize, 13> alternative_macro_tiles{{
    {256, 128}, {256, 128}, {128, 128}, {128, 128}, {128, 64}, {0, 0}, {0, 0}, {0, 0},
    {256, 256}, {256, 128}, {128, 128}, {128, 64}, {128, 32},
}};

/// The width in elements of a macro tile of the standard or the alternative layout; 0 when the
/// surface is not macro-tiled or its macro-tile mode is unknown.
u32 MacroTileWidth(u32 tile_mode, u32 array_mode, u32 bits, u32 samples, bool alt_tile) {
    // Array modes below 4 are linear or micro-tiled and have no macro tile. The 0 returned here
    // can never exceed a pitch, so WarnOfPitchBelowMacroTile stays silent for them.
    if (array_mode < 4) {
        return 0;
    }
    // 96-bit elements are looked up as 64-bit ones, as in UpdateSize, so that both agree on the
    // macro-tile mode.
    const auto mode = AmdGpu::CalculateMacrotileMode(tile_mode, bits == 96 ? 64 : bits, samples);
    if (!mode || *mode >= standard_macro_tiles.size()) {
        return 0;
    }
    return (alt_tile ? alternative_macro_tiles : standard_macro_tiles)[*mode].width;
}

/// A pitch that holds no whole macro tile: the target is kept as its registers lay it out (the
/// detiler gives zeros for the elements it addresses past the slice), with a warning.
void WarnOfPitchBelowMacroTile(std::string_view kind, VAddr address, u32 tile,
                               const ImageInfo& info, bool alt_tile) {
    const u32 macro_width =
        MacroTileWidth(tile, info.array_mode, info.num_bits, info.num_samples, alt_tile);
    if (info.pitch < macro_width) {
        LOG_LIMITED(LOG_WARNING, Render_Vulkan,
                    "{} target at {:#x} (tile mode {}, {} bits, {} samples) has a pitch of {} "
                    "below its macro tile's width of {}",
                    kind, address, tile, info.num_bits, info.num_samples, info.pitch, macro_width);
    }
}

// Rounds up by division, so the step need not be a power of two, but it must not be 0.
// AlignUp(130, 128) is 257 / 128 * 128 = 256.
constexpr u64 AlignUp(u64 value, u64 step) {
    return (value + step - 1) / step * step;
}

// A value of 0 gives 1, and a power of two is returned unchanged.
constexpr u64 Pow2(u64 value) {
    return std::bit_ceil(value);
}

// One level's padded layout as the tiling rules give it. Pitch and height count elements, which
// are 4x4 blocks for block formats, and slice_bytes is the size of one padded slice. The number of
// slices is rounded up to slice_multiple, because a thick tile interleaves several slices.
struct LevelLayout {
    u64 pitch;
    u64 height;
    u64 slice_bytes;
    u32 slice_multiple;
};

// Pads both sides to 8x8 micro tiles, then widens the pitch until one tile's thickness of slices
// fills a multiple of 256 bytes. An 8x8 level of 8-bit elements starts at 64 bytes, so its pitch
// grows from 8 to 32, where the slice reaches 256 bytes.
LevelLayout MicroTiled(u64 w, u64 h, u64 bits, u64 samples, u32 thickness) {
    u64 p = AlignUp(w, 8);
    const u64 height = AlignUp(h, 8);
    u64 slice = p * height * bits * samples / 8;
    // This ends within 31 steps: the height is a multiple of 8, so a slice is a whole number of
    // equal steps, each a multiple of 8 bytes, and 32 such steps always make a multiple of 256.
    while ((slice * thickness) % 256 != 0) {
        p += 8;
        slice = p * height * bits * samples / 8;
    }
    return {p, height, slice, thickness};
}

// Only the pitch is padded: first to 64 bytes' worth of elements (at least 8), then until the
// slice holds a multiple of 256 bytes' worth (at least 64). A 100x1 level of 32-bit elements has a
// step of 16 and a multiple of 64, so its pitch goes from 112 to 128 and the slice takes 512
// bytes.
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

/// The layouts of the most common textures, worked out once by the general rule: square
/// block-compressed textures in tile mode 13 (padded to powers of two) of one layer, one
/// sample and a full mip chain, with a side of 1 to 1024 texels and 64 or 128 bits a block.
class CommonLayouts {
public:
    // Sides run from 2^0 to 2^10, and a side of 2^n has n + 1 levels, so the arrays below need
    // MaxSideLog2 + 1 places both for sides and for levels.
    static constexpr u32 MaxSideLog2 = 10;

    // Each field that the general rule reads must be either fixed here or part of the table's key.
    // If UpdateSize comes to depend on another field, test it here too, or textures that differ in
    // it will get the wrong stored layout. The single-bit test also rejects a width of 0, which
    // would make the index in ApplyTo wrap.
    static bool Applies(const ImageInfo& info) {
        return info.is_block && info.is_pow2 && !info.alt_tile && info.tile_mode == 13 &&
               info.array_mode == 2 && (info.num_bits == 64 || info.num_bits == 128) &&
               info.width == info.height && info.pitch == info.width &&
               std::has_single_bit(info.width) && info.width <= (1u << MaxSideLog2) &&
               info.mip_levels == std::bit_width(info.width) && info.array_layers == 1 &&
               info.num_samples == 1 && info.depth == 1;
    }

    static const CommonLayouts& Get() {
        // The table is built on the first call. The language makes the initialisation of a local
        // static happen once even when several threads arrive together, and the table is only read
        // after that.
        static const CommonLayouts layouts;
        return layouts;
    }

    // Call this only when Applies holds, since the indices are not checked. A width of 256 has a
    // bit width of 9 and so uses entry 8. Only the first mip_levels entries are written, just as
    // the general rule does.
    void ApplyTo(ImageInfo& info) const {
        const Entry& e = entries[info.num_bits == 128][std::bit_width(info.width) - 1];
        std::copy_n(e.levels.begin(), info.mip_levels, info.mips_layout.begin());
        info.guest_size = e.guest_size;
        // Array mode 2 is not macro-tiled, so the general rule would never set a bit of this mask
        // for these textures.
        info.micro_tiled_mips = 0;
    }

private:
    struct Entry {
        std::array<MipInfo, MaxSideLog2 + 1> levels{};
        u64 guest_size = 0;
    };

    CommonLayouts() {
        for (u32 b = 0; b < 2; ++b) {
            for (u32 side_log2 = 0; side_log2 <= MaxSideLog2; ++side_log2) {
                // Fields not set below keep the defaults of ImageInfo, which therefore have to
                // agree with what Applies asks for: one layer, one sample, a depth of 1 and no
                // alternative tiling.
                ImageInfo info;
                info.is_block = info.is_pow2 = true;
                info.tile_mode = 13;
                info.array_mode = 2;
                info.num_bits = b ? 128 : 64;
                info.width = info.height = info.pitch = 1u << side_log2;
                info.mip_levels = static_cast<u16>(side_log2 + 1);
                // The shortcut must be off here. With it on, UpdateSize would call Get while its
                // static is still being constructed, which is undefined behaviour.
                info.UpdateSize(false);
                Entry& e = entries[b][side_log2];
                std::copy_n(info.mips_layout.begin(), info.mip_levels, e.levels.begin());
                e.guest_size = info.guest_size;
            }
        }
    }

    std::array<std::array<Entry, MaxSideLog2 + 1>, 2> entries{};
};

} // namespace

// Fills mips_layout, guest_size and micro_tiled_mips from the other fields, so those must be final
// before the call. Returns false when the fields describe no layout. The failures come before any
// level is written, so guest_size is then 0 and mips_layout is unchanged.
bool ImageInfo::UpdateSize(bool use_common_layouts) {
    if (use_common_layouts && CommonLayouts::Applies(*this)) {
        CommonLayouts::Get().ApplyTo(*this);
        return true;
    }
    micro_tiled_mips = 0;
    guest_size = 0;
    if (array_mode >= macro_slice_thickness.size()) {
        LOG_LIMITED(LOG_ERROR, Render_Vulkan, "Unknown array mode = {}", array_mode);
        return false;
    }
    // The upper bound keeps the loop below inside mips_layout. A count of zero would give levels
    // without bytes, and the slice size of a level is found elsewhere by dividing by the layer
    // count.
    if (mip_levels == 0 || mip_levels > MaxMipLevels || array_layers == 0 || num_bits == 0 ||
        num_samples == 0) {
        LOG_LIMITED(LOG_ERROR, Render_Vulkan,
                    "Surface of {} levels, {} layers, {} bits, {} samples has no layout",
                    mip_levels, array_layers, num_bits, num_samples);
        return false;
    }
    const u64 bits = num_bits;
    const u64 samples = num_samples;
    // Converts texels to elements, rounding up for block formats: 5 texels need 2 blocks. An input
    // of 0 stays 0, which is why the results are raised to at least 1 where they are used.
    const auto elements = [this](u64 v) { return is_block ? (v + 3) / 4 : v; };

    if (array_mode == 0) {
        // Linear general: one level of rows of exactly `pitch` elements, unpadded.
        if (mip_levels != 1) {
            LOG_LIMITED(LOG_ERROR, Render_Vulkan,
                        "Linear general surface with {} levels has no layout", mip_levels);
            return false;
        }
        const u64 slices = u64{std::max(depth, 1u)} * array_layers;
        // The product is in bits and is rounded up to whole bytes once, at the end: 10x3 elements
        // of 16 bits make 480 bits, or 60 bytes. The stored entry keeps pitch and height in texels
        // as given.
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
        // The width test catches modes 5-7, whose table entries are 0. Letting one through would
        // make AlignUp divide by zero further down.
        if (!mode || *mode >= standard_macro_tiles.size() ||
            standard_macro_tiles[*mode].width == 0) {
            LOG_LIMITED(LOG_ERROR, Render_Vulkan,
                        "Unknown macro tile mode for tile mode {}, {} bits, {} samples",
                        tile_mode, num_bits, num_samples);
            return false;
        }
        macro_tile = alt_tile ? alternative_macro_tiles[*mode] : standard_macro_tiles[*mode];
    }

    // Levels are packed one after another from the largest down. For a 256x256 texture of 64-bit
    // blocks in array mode 2 with power-of-two padding, the sides are 64, 32, 16, 8, 4, 2, 1, 1
    // and 1 blocks. That gives 32768 + 8192 + 2048 bytes, then six levels of 512 bytes each, as
    // none is smaller than one 8x8 micro tile: 46080 in total.
    for (u32 i = 0; i < mip_levels; ++i) {
        // The size of a level derives from the pitch, not the width, because the guest lays out
        // its rows by pitch.
        u64 w = std::max<u64>(elements(pitch >> i), 1);
        u64 h = std::max<u64>(elements(height >> i), 1);
        // Depth shrinks with the level but the layer count does not, so a 3D texture loses slices
        // down the chain while an array keeps its own.
        u64 slices = u64{std::max(depth >> i, 1u)} * array_layers;
        // Padding comes after the conversion to elements: 20 texels are 5 blocks and become 8.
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
            // A level smaller than a macro tile in either direction falls back to micro tiling,
            // and the mask records this for its index. With 128x128 macro tiles, a 512x512 surface
            // of ten levels keeps levels 0-2 macro-tiled and marks levels 3-9, a mask of 0x3f8.
            // Level 0 is never switched and is padded up to a whole macro tile instead.
            level = MicroTiled(w, h, bits, samples, micro_tile_thickness[array_mode]);
            micro_tiled_mips |= 1u << i;
        } else {
            // Both sides grow to whole macro tiles: 100x100 elements in 128x64 tiles take 128x128.
            const u64 p = AlignUp(w, macro_tile.width);
            const u64 height_padded = AlignUp(h, macro_tile.height);
            level = {p, height_padded, (p * bits * samples * height_padded + 7) / 8,
                     macro_slice_thickness[array_mode]};
        }
        u64 entry_pitch = level.pitch;
        u64 entry_height = level.height;
        // Entries hold texels, so block counts are multiplied by 4. The floor of 32 texels can
        // only matter for the height of linear levels, because the other values are already at
        // least 8 blocks. The byte size below still comes from the element counts.
        if (is_block) {
            entry_pitch = std::max<u64>(entry_pitch * 4, 32);
            entry_height = std::max<u64>(entry_height * 4, 32);
        }
        // Slices are filled up to whole tiles: 5 slices at a thickness of 4 take the room of 8.
        const u64 size = AlignUp(slices, level.slice_multiple) * level.slice_bytes;
        // The running guest_size is this level's offset, so it must be read before the level's own
        // size is added. The layers of a level lie together inside it, which is what lets IsMipOf
        // and IsSliceOf divide a level's size by the layer count.
        mips_layout[i] = {size, static_cast<u32>(entry_pitch), static_cast<u32>(entry_height),
                          guest_size};
        guest_size += size;
    }
    return true;
}

namespace {

// The compatibility check is asked in both directions and one yes is enough, so the result does
// not depend on which image is passed first.
bool FormatsMatch(const ImageInfo& a, const ImageInfo& b) {
    return IsFormatViewCompatible(a.format, b.format) || IsFormatViewCompatible(b.format, a.format);
}

// Shifting a 32-bit value by 32 or more is undefined in C++, so that case is handled apart. The
// floor of 1 follows the rule that no mip level has a side below 1, so Shifted(5, 3) is 1.
u32 Shifted(u32 value, u32 shift) {
    return std::max(shift < 32 ? value >> shift : 0u, 1u);
}

} // namespace

// Returns the level of the other image that this single-level image covers, or -1. The address has
// to fall on the start of a slice in that level, and pitch, size and type must then agree.
s32 ImageInfo::IsMipOf(const ImageInfo& other) const {
    if (!FormatsMatch(*this, other) || num_samples != other.num_samples ||
        num_bits != other.num_bits || array_mode != other.array_mode || mip_levels != 1 ||
        other.mip_levels < 1 || other.array_layers == 0) {
        return -1;
    }
    // A shift of 2 turns texels into blocks, so sizes are compared in elements. This lets a plain
    // image match a block-compressed one: level 2 of a 256-texel block texture is 256 >> 4 = 16
    // elements wide and matches a 16-texel image of the same bits per element.
    const u32 s_a = is_block ? 2 : 0;
    const u32 s_b = other.is_block ? 2 : 0;
    const u32 levels = std::min<u32>(other.mip_levels, MaxMipLevels);
    for (u32 m = 0; m < levels; ++m) {
        const MipInfo& level = other.mips_layout[m];
        const u64 start = other.guest_address + level.offset;
        const u64 slice = level.size / other.array_layers;
        // The test against the start has to come before the subtraction, which would otherwise
        // wrap for a lower address.
        if (slice == 0 || guest_address < start || guest_address - start >= level.size) {
            continue;
        }
        // A mismatch here only rules out this level and the search goes on. Once address and pitch
        // both fit, any later mismatch ends it with -1.
        if ((guest_address - start) % slice != 0 || (pitch >> s_a) != (level.pitch >> s_b)) {
            continue;
        }
        if (Shifted(other.width, s_b + m) != Shifted(width, s_a) ||
            Shifted(other.height, s_b + m) != Shifted(height, s_a)) {
            return -1;
        }
        // A 2D array may stand for a level of a 3D image if it has one layer for each depth slice:
        // level 1 of a volume 16 deep needs 8 layers.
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

// Tells where in the given level this image starts, counted in units of this image's own
// guest_size, or returns -1. With 0x10000 bytes a slice, a one-slice image 0x20000 bytes past the
// level's start gives 2.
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
    // The size has to be a whole number of slices. It also divides the address difference below,
    // so it must not be 0.
    if (slice == 0 || guest_size == 0 || guest_size % slice != 0) {
        return -1;
    }
    const u64 base = other.guest_address + mip.offset;
    if (guest_address < base) {
        return -1;
    }
    const u64 delta = guest_address - base;
    // The start must be a whole multiple of this image's size from the level's start, and the
    // upper limit keeps the result within s32, where negative values mean no match.
    if (delta % guest_size != 0 || delta / guest_size > 0x7fffffff) {
        return -1;
    }
    return static_cast<s32>(delta / guest_size);
}

namespace {

// Bits per element by data format 0-41 (-1: no such format); block formats per 4x4 block.
constexpr std::array<s32, 42> bits_per_element{
    0,  8,  16, 16, 32, 32, 32, 32, 32, 32, 32, 64, 64, 96, 128, -1, 16, 16, 16, 16, 32,
    32, 64, -1, -1, -1, -1, -1, -1, -1, -1, -1, 16, 16, 32, 64, 128, 128, 64, 128, 128, 128};
// Banks of each macro-tile mode, for the bank swizzle of alternatively tiled textures.
constexpr std::array<u32, 13> swizzle_banks{8, 8, 8, 8, 8, 8, 4, 2, 16, 8, 8, 8, 4};

// The width must stay below 32, since shifting 1u by 32 is undefined. Bits(0x00ABC000, 12, 8) is
// 0xBC.
constexpr u32 Bits(u32 word, u32 shift, u32 width) {
    return (word >> shift) & ((1u << width) - 1);
}

// The fields of a texture descriptor's eight words, decoded once for the image and the view.
struct TextureDescriptor {
    u64 base;             // address / 256
    u32 min_lod;          // fixed point, 8 fraction bits
    u32 data_format;      // raw
    u32 number_format;    // raw
    u32 width;            // pixels
    u32 height;           // pixels
    u32 dst_select;       // four 3-bit selects
    u32 base_level;
    u32 last_level;       // also the sample count's log2 of a multisampled type
    u32 tile_mode;
    bool pow2;            // every level padded to powers of two
    u32 type;
    u32 depth_field;      // depth - 1, or slices - 1
    u32 pitch;            // pixels
    u32 base_array;
    u32 last_array;
    bool alt_tiling;

    static TextureDescriptor Decode(std::span<const u32, 8> words) {
        // The values fill the struct in the order its fields are declared, so a field moved or
        // added above has to be moved or added here as well. Width, height and pitch are stored
        // less one and can therefore never come out as 0.
        return {u64{words[0]} | (u64{Bits(words[1], 0, 6)} << 32),
                Bits(words[1], 8, 12),
                Bits(words[1], 20, 6),
                Bits(words[1], 26, 4),
                Bits(words[2], 0, 14) + 1,
                Bits(words[2], 14, 14) + 1,
                Bits(words[3], 0, 12),
                Bits(words[3], 12, 4),
                Bits(words[3], 16, 4),
                Bits(words[3], 20, 5),
                Bits(words[3], 25, 1) != 0,
                Bits(words[3], 28, 4),
                Bits(words[4], 0, 13),
                Bits(words[4], 13, 14) + 1,
                Bits(words[5], 0, 13),
                Bits(words[5], 13, 13),
                Bits(words[6], 24, 1) != 0};
    }
    /// Array layers: one for a 3D texture, six a slice for a cube, padded with the pow2 bit.
    u32 Layers() const {
        // The padding applies to the product, faces included: a single cube has 6 layers, or 8
        // with the pow2 bit. The result is at least 1, which the view code relies on when it
        // subtracts 1.
        u32 layers = type == 10 ? 1 : (depth_field + 1) * (type == 11 ? 6 : 1);
        return pow2 ? std::bit_ceil(layers) : layers;
    }
};

// The data formats looked up as another of the same bit layout.
constexpr u32 RemapDataFormat(u32 format) {
    // The component order that is lost by this mapping is put back by AdjustSelects for sampled
    // views, so callers must keep the raw format for it.
    switch (format) {
    case 7:
        return 6;
    case 18:
        return 17;
    case 8:
        return 9;
    default:
        return format;
    }
}

constexpr u32 RemapTextureNumberFormat(u32 data, u32 number) {
    // The data format passed in is the remapped one, and some number formats depend on it: number
    // 9 becomes 0 for data formats 38 to 40 and stays 9 for the rest.
    switch (number) {
    case 0:
        return (data == 4 || data == 11 || data == 13 || data == 14) ? 4 : 0;
    case 2:
        return 4;
    case 3:
    case 6:
        return 5;
    case 7:
        return data == 1 ? 4 : 7;
    case 9:
        return (data >= 38 && data <= 40) ? 0 : 9;
    case 10:
        return 0;
    default:
        return number;
    }
}

// How many top levels a texture loses at the quality in force.
u32 LevelsToDrop(u32 quality, u32 data_format, u32 raw_type, u32 width, u32 height, u32 layers,
                 u32 last_level, const TextureUse& use) {
    // Quality 0 allows up to three levels to go, quality 1 allows one and any other value none. At
    // quality 0 a block-compressed 2D texture 4096 texels wide loses three levels, and one 1024
    // wide loses one.
    const u32 limit = quality == 0 ? 3 : quality == 1 ? 1 : 0;
    // Textures that shaders write or that are used as depth keep their full size, whatever the
    // quality.
    if (limit == 0 || use.is_written || use.is_depth || data_format == 7 || data_format == 8 ||
        data_format == 18) {
        return 0;
    }
    // Large layered textures of this format have their own rule and lose one level at quality 0.
    // It has to stand before the type test below, which turns type 11 away.
    if (quality == 0 && data_format == 40 && (raw_type == 11 || raw_type == 13) &&
        layers >= 512 && width >= 256 && last_level > 0) {
        return 1;
    }
    if (data_format < 35 || data_format > 41 || (raw_type != 9 && raw_type != 13)) {
        return 0;
    }
    const u32 largest = std::max(width, height);
    u32 drop = 0;
    if (largest >= 2048) {
        drop = limit;
    } else if (largest >= 1024) {
        drop = 1;
    } else if (largest >= 512) {
        drop = (quality == 0 && (data_format == 38 || data_format == 39)) ? 1 : 0;
    }
    // The cap leaves at least the last level in place: a texture with a last level of 2 loses two
    // levels even if three are allowed.
    return std::min(drop, last_level);
}

// Makes level k the new level 0. Offsets, guest_address and guest_size still describe the whole
// guest surface, so the first level's offset is no longer 0 afterwards. Depth is left alone
// because LevelsToDrop gives levels only for types 9, 11 and 13, which have a depth of 1.
void DropTopLevels(ImageInfo& info, u32 k) {
    if (k == 0 || k >= info.mip_levels) {
        return;
    }
    // Moves the entries down, after which the freed places at the end are cleared so that no stale
    // level remains there.
    for (u32 i = 0; i + k < MaxMipLevels; ++i) {
        info.mips_layout[i] = info.mips_layout[i + k];
    }
    for (u32 i = MaxMipLevels - k; i < MaxMipLevels; ++i) {
        info.mips_layout[i] = {};
    }
    info.skipped_mips = k;
    info.mip_levels = static_cast<u16>(info.mip_levels - k);
    // Bit i of the mask belongs to level i, so it moves along with the entries.
    info.micro_tiled_mips >>= k;
    info.width = std::max(info.width >> k, 1u);
    info.height = std::max(info.height >> k, 1u);
    info.pitch = info.mips_layout[0].pitch;
}

// Changes the size only of 2048x2048 textures with 32 bits, one level and a non-zero address, and
// only when the address is that of the known sun or spot shadow map. Pitch, guest_size and
// mips_layout keep describing the unscaled guest data.
void ScaleShadowTexture(ImageInfo& info, const TextureUse& use) {
    const bool shadow_shape = info.width == 2048 && info.height == 2048 && info.depth == 1 &&
                              info.num_bits == 32 && info.mip_levels == 1;
    if (!shadow_shape || info.guest_address == 0) {
        return;
    }
    // The address obtained from the game comes first, and the remembered one serves only when that
    // is 0.
    u64 sun = SunShadowAddressFromGame();
    if (sun == 0) {
        sun = g_sun_shadow_address.load(std::memory_order_relaxed);
    }
    const auto scale_to = [&info](f32 scale) {
        info.resolution_scale = scale;
        info.width = info.height = static_cast<u32>(scale * 2048.0f);
    };
    // A scale of 0 or below, or of exactly 1, leaves the texture at its own size.
    const f32 sun_scale = g_sun_shadow_scale.load(std::memory_order_acquire);
    if (sun_scale > 0.0f && sun_scale != 1.0f && info.array_layers == 1 &&
        info.guest_address == sun) {
        scale_to(sun_scale);
        return;
    }
    const f32 spot_scale = g_spot_shadow_scale.load(std::memory_order_acquire);
    if (spot_scale <= 0.0f || spot_scale == 1.0f || !use.is_depth || info.array_layers >= 5 ||
        info.guest_address == sun) {
        return;
    }
    u64 spot = g_spot_shadow_address.load(std::memory_order_acquire);
    // The first four-layer depth texture to get here claims the empty spot address. Another thread
    // may win the exchange, and after a successful one `spot` still holds 0, so the value is
    // loaded again in either case before it is compared.
    if (info.array_layers == 4 && spot == 0) {
        g_spot_shadow_address.compare_exchange_strong(spot, info.guest_address,
                                                      std::memory_order_acq_rel);
        spot = g_spot_shadow_address.load(std::memory_order_acquire);
    }
    if (spot == info.guest_address) {
        scale_to(spot_scale);
    }
}

} // namespace

// Builds the image a texture descriptor refers to, or logs the reason and returns nothing. The
// order at the end matters: UpdateSize needs the guest's own dimensions, DropTopLevels moves the
// layout it produced, and ScaleShadowTexture changes width and height, which must not feed into
// the layout.
std::optional<ImageInfo> ImageInfo::FromTexture(std::span<const u32, 8> words,
                                                const TextureUse& use, bool neo_mode) {
    const TextureDescriptor t = TextureDescriptor::Decode(words);
    const u64 base = t.base;
    const u32 raw_data_format = t.data_format;
    const u32 raw_number_format = t.number_format;
    const u32 raw_type = t.type;
    const u32 tile = t.tile_mode;
    const u32 last_level = t.last_level;
    const bool pow2 = t.pow2;
    const u32 depth_field = t.depth_field;

    const auto refuse = [&](std::string_view why) -> std::optional<ImageInfo> {
        LOG_LIMITED(LOG_ERROR, Render_Vulkan,
                    "Texture at {:#x} (data_format={}, num_format={}, type={}, tile mode {}) "
                    "has no image: {}",
                    base << 8, raw_data_format, raw_number_format, raw_type, tile, why);
        return std::nullopt;
    };

    ImageInfo info;
    info.tile_mode = tile;
    const auto array_mode = AmdGpu::GetArrayMode(tile);
    if (!array_mode) {
        return refuse("unknown tile mode");
    }
    info.array_mode = *array_mode;
    const u32 data_format = RemapDataFormat(raw_data_format);
    const u32 number_format = RemapTextureNumberFormat(data_format, raw_number_format);
    // A size of -1 marks a format that does not exist, and 0 one without any bits, so both are
    // refused. The range test also protects the table from the larger values a 6-bit field can
    // hold.
    if (data_format >= bits_per_element.size() || bits_per_element[data_format] <= 0) {
        return refuse("unknown data format");
    }
    info.format = Vk::LiverpoolToVK::SurfaceFormat(data_format, number_format);
    if (info.format == VK_FORMAT_UNDEFINED) {
        return refuse("unknown data and number format");
    }
    if (use.is_depth) {
        info.format = Vk::LiverpoolToVK::PromoteFormatToDepth(info.format);
        if (info.format == VK_FORMAT_UNDEFINED) {
            return refuse("not a depth format");
        }
    }
    if (raw_type < 8) {
        return refuse("not an image type");
    }
    // Cubes, 2D arrays and multisampled types all map to 9 and the 1D array type to 8, as the
    // image itself only needs its dimensions and layers. The finer distinction is made by the view
    // type.
    static constexpr std::array<u32, 16> image_type{0, 0, 0, 0, 0, 0, 0, 0,
                                                    8, 9, 10, 9, 8, 9, 9, 9};
    info.type = static_cast<ImageType>(image_type[raw_type]);
    info.is_depth = use.is_depth;
    info.is_pow2 = pow2;
    info.is_tiled = tile != 8 && tile != 31;
    info.is_block = data_format >= 35 && data_format <= 41;
    info.width = t.width;
    info.height = t.height;
    info.depth = raw_type == 10 ? depth_field + 1 : 1;
    info.pitch = t.pitch;
    // For these two types the last-level field holds the log2 of the sample count, so 3 means 8
    // samples and there is only one level.
    if (raw_type == 14 || raw_type == 15) {
        info.mip_levels = 1;
        if (last_level > 3) {
            return refuse("more than 8 samples");
        }
        info.num_samples = 1u << last_level;
    } else {
        // Levels past the 1x1 one are 1x1 again and hold nothing a shader can tell from it:
        // the image has its full chain at most (the graphics API makes no more).
        const u32 largest = std::max({info.width, info.height, info.depth, 1u});
        // A 256x256 texture with a last level of 11 gets min(12, 9) = 9 levels.
        info.mip_levels = static_cast<u16>(std::min<u32>(last_level + 1, std::bit_width(largest)));
        info.num_samples = 1;
    }
    const u32 layers = t.Layers();
    // The count has to fit in 16 bits. 8192 cubes have 49152 layers, and power-of-two padding
    // makes that 65536, which would be cut to 0 by the cast.
    if (layers > 0xffff) {
        return refuse("too many layers");
    }
    info.array_layers = static_cast<u16>(layers);
    info.num_bits = static_cast<u32>(bits_per_element[data_format]);
    info.guest_address = base << 8;
    if (info.guest_address == 0) {
        return refuse("address 0");
    }
    if (t.alt_tiling) {
        if (data_format != 0 && info.array_mode >= 4) {
            // The macro-tile mode of the alternative tiling counts block formats per pixel.
            static constexpr std::array<u32, 7> block_bits_per_pixel{4, 8, 8, 4, 8, 8, 8};
            const u32 bits = info.is_block ? block_bits_per_pixel[data_format - 35]
                                           : info.num_bits;
            const auto mode = AmdGpu::CalculateMacrotileMode(tile, bits == 96 ? 64 : bits,
                                                             info.num_samples);
            if (!mode || *mode >= swizzle_banks.size()) {
                return refuse("unknown macro tile mode");
            }
            // Bank counts are powers of two, so subtracting 1 gives a mask. Since the word holds
            // the address divided by 256, these bits are address bits 12 and up. They are copied
            // here, not removed from guest_address.
            info.bank_swizzle = static_cast<u8>((words[0] >> 4) & (swizzle_banks[*mode] - 1));
        }
        // This has to be set before UpdateSize, which chooses the macro-tile table by it.
        info.alt_tile = neo_mode;
    }
    if (!info.UpdateSize()) {
        return refuse("no layout");
    }
    // The raw data format is passed because LevelsToDrop excludes 7, 8 and 18, values that the
    // remapping replaces.
    DropTopLevels(info, LevelsToDrop(CurrentTextureQuality(), raw_data_format, raw_type,
                                     info.width, info.height, layers, last_level, use));
    ScaleShadowTexture(info, use);
    return info;
}

std::optional<ImageInfo> ImageInfo::FromDisplayBuffer(
    const Libraries::VideoOut::BufferAttributeGroup& group, u64 address) {
    const auto& attrib = group.attrib;
    ImageInfo info;
    switch (attrib.pixel_format) {
    case 0x80000000:
    case 0x80002200:
        info.format = VK_FORMAT_R8G8B8A8_SRGB;
        break;
    case 0x88000000:
    case 0x88060000:
    case 0x88740000:
        info.format = VK_FORMAT_A2B10G10R10_UNORM_PACK32;
        break;
    case 0xC1060000:
        // Half-float pixels: the presenter views them as such.
        info.format = VK_FORMAT_R16G16B16A16_SFLOAT;
        // The other formats leave num_bits at its default. It must be right before UpdateSize,
        // which works out the byte size from it.
        info.num_bits = 64;
        break;
    default:
        LOG_LIMITED(LOG_ERROR, Render_Vulkan, "Display buffer at {:#x}: unknown format={:#x}",
                    address, attrib.pixel_format);
        return std::nullopt;
    }
    if (attrib.width == 0 || attrib.height == 0 || attrib.width > 16384 ||
        attrib.height > 16384 || address == 0) {
        LOG_LIMITED(LOG_ERROR, Render_Vulkan, "Display buffer {}x{} at {:#x} has no image",
                    attrib.width, attrib.height, address);
        return std::nullopt;
    }
    if (attrib.tiling_mode == 0) {
        info.is_tiled = true;
        info.tile_mode = 10; // Display2DThin
        info.array_mode = 4;
    } else {
        info.tile_mode = 8; // DisplayLinearAligned
        info.array_mode = 1;
    }
    info.type = ImageType::Color2D;
    info.width = attrib.width;
    info.height = attrib.height;
    // Unless the tiling mode is 1, the pitch is the width rounded up to 128: 1366 becomes 1408,
    // while 1920 is already a multiple.
    info.pitch = attrib.tiling_mode == 1 ? attrib.width : (attrib.width + 127) / 128 * 128;
    info.guest_address = address;
    if (!info.UpdateSize()) {
        return std::nullopt;
    }
    return info;
}

namespace {

// The number format of a colour target's number type (6 reads as sRGB), remapped as the
// texture descriptors' are.
constexpr u32 RemapColorNumberFormat(u32 data, u32 number_type) {
    // Number type 6 is replaced before the switch so that sRGB leaves through the default case as
    // 9, the number texture descriptors use for it.
    const u32 number = number_type == 6 ? 9 : number_type;
    switch (number) {
    case 0:
        return (data == 4 || data == 11 || data == 13 || data == 14) ? 4 : 0;
    case 2:
        return 4;
    case 3:
        return 5;
    case 7:
        return data == 1 ? 4 : 7;
    default:
        return number;
    }
}

// A size hint packs the width in the low 16 bits and the height in the high 16. Callers take a
// hint of 0 as none given, and raise a single zero half to 1.
u32 SizeHintWidth(u32 hint) {
    return hint & 0xffff;
}
u32 SizeHintHeight(u32 hint) {
    return hint >> 16;
}

} // namespace

// Describes a colour target from eight register words: base, pitch, slice, view, info, attributes
// and the two metadata addresses. UpdateSize is not used, because the pitch and slice registers
// already state the layout of the one level.
std::optional<ImageInfo> ImageInfo::FromColorBuffer(std::span<const u32, 8> regs, u32 hint,
                                                    bool neo_mode) {
    const u32 base = regs[0], pitch_reg = regs[1], slice_reg = regs[2], view = regs[3];
    const u32 cb_info = regs[4], attrib = regs[5];
    const bool linear_general = Bits(cb_info, 7, 1) != 0;
    const u32 tile = linear_general ? 31 : Bits(attrib, 0, 5);
    const u32 raw_format = Bits(cb_info, 2, 5);
    const auto refuse = [&](std::string_view why) -> std::optional<ImageInfo> {
        LOG_LIMITED(LOG_ERROR, Render_Vulkan,
                    "Colour target at {:#x} (format {}, number type {}, tile mode {}) has no "
                    "image: {}",
                    u64{base} << 8, raw_format, Bits(cb_info, 8, 3), tile, why);
        return std::nullopt;
    };
    ImageInfo info;
    const auto array_mode = AmdGpu::GetArrayMode(tile);
    if (!array_mode) {
        return refuse("unknown tile mode");
    }
    info.tile_mode = tile;
    info.array_mode = *array_mode;
    info.is_tiled = tile != 8 && tile != 31;
    const u32 data_format = RemapDataFormat(raw_format);
    if (data_format >= bits_per_element.size() || bits_per_element[data_format] <= 0) {
        return refuse("unknown data format");
    }
    info.format = Vk::LiverpoolToVK::SurfaceFormat(
        data_format, RemapColorNumberFormat(data_format, Bits(cb_info, 8, 3)));
    if (info.format == VK_FORMAT_UNDEFINED) {
        return refuse("unknown data and number format");
    }
    info.num_samples = 1u << Bits(attrib, 15, 2);
    info.num_bits = static_cast<u32>(bits_per_element[data_format]);
    info.type = ImageType::Color2D;
    info.pitch = (Bits(pitch_reg, 0, 11) + 1) * 8;
    // The slice register counts groups of 64 elements less one. With a pitch of 1920, a value of
    // 32639 means 2088960 elements and so a height of 1088. That is the padded height, which is
    // why a hint, when present, supplies the visible size.
    const u64 slice_elements = u64{Bits(slice_reg, 0, 22) + 1} * 64;
    const u32 register_height = static_cast<u32>(slice_elements / info.pitch);
    if (hint != 0) {
        info.width = std::max(SizeHintWidth(hint), 1u);
        info.height = std::max(SizeHintHeight(hint), 1u);
    } else {
        info.width = info.pitch;
        info.height = std::max(register_height, 1u);
    }
    // Layers are counted from slice 0 up to the last slice in view, so the image also includes
    // those below the first one viewed. The view selects the range.
    info.array_layers = static_cast<u16>(Bits(view, 13, 11) + 1);
    if (Bits(cb_info, 13, 1) != 0) {
        info.cmask_address = u64{regs[6]} << 8;
    }
    if (Bits(cb_info, 14, 1) != 0) {
        info.fmask_address = u64{regs[7]} << 8;
    }
    info.guest_address = u64{base} << 8;
    // The base is a multiple of 256, and for a linear general target the low 8 bits of the view
    // register add the remaining byte offset. ImageViewInfo::FromColorBuffer accordingly does not
    // read them as a start slice.
    if (linear_general) {
        info.guest_address += Bits(view, 0, 8);
    }
    if (info.guest_address == 0) {
        return refuse("address 0");
    }
    const u64 bits = info.num_bits;
    const u64 samples = info.num_samples;
    if (!info.is_tiled) {
        const u64 e = (bits + 7) / 8;
        const u64 step = std::max<u64>(64 / e, 8);
        const u64 multiple = std::max<u64>(256 / e, 64);
        // Pads the pitch by the same rule as LinearAligned. Only guest_size takes the padded
        // value, while the image and its entry keep the pitch from the register.
        u64 p = AlignUp(info.pitch, step);
        while ((p * info.height * samples) % multiple != 0) {
            p += step;
        }
        info.guest_size = info.array_layers * ((p * info.height * samples * bits + 7) / 8);
        info.mips_layout[0] = {info.guest_size, info.pitch, info.height, 0};
    } else {
        // For tiled targets the size follows from the slice register and not from the hint, which
        // may leave out padding rows that exist in guest memory.
        info.guest_size = info.array_layers * slice_elements * (bits / 8) * samples;
        info.mips_layout[0] = {info.guest_size, info.pitch, register_height, 0};
    }
    info.alt_tile = Bits(cb_info, 31, 1) != 0 && neo_mode;
    WarnOfPitchBelowMacroTile("Colour", info.guest_address, tile, info, info.alt_tile);
    return info;
}

// Describes a depth target from its registers. The words at 2 and 3 are the depth and stencil
// bases for reading, and those at 4 and 5 the ones for writing, chosen by write_bases. Sizes are
// worked out from the guest's dimensions first, and shadow scaling comes last so that it affects
// only the image's width and height.
std::optional<ImageInfo> ImageInfo::FromDepthBuffer(std::span<const u32, 8> regs, u32 slices,
                                                    u64 htile_address, u32 hint,
                                                    bool write_bases) {
    const u32 z_info = regs[0], stencil_info = regs[1], depth_size = regs[6];
    const u32 z_format = Bits(z_info, 0, 2);
    const u32 tile = Bits(z_info, 20, 3);
    ImageInfo info;
    info.format = Vk::LiverpoolToVK::DepthFormat(z_format, Bits(stencil_info, 0, 1));
    const u64 z_base = u64{write_bases ? regs[4] : regs[2]} << 8;
    if (info.format == VK_FORMAT_UNDEFINED || z_base == 0 || slices == 0 || slices > 2048) {
        LOG_LIMITED(LOG_ERROR, Render_Vulkan,
                    "Depth target at {:#x} (Z format {}, {} slices) has no image", z_base,
                    z_format, slices);
        return std::nullopt;
    }
    info.tile_mode = tile;
    // An unknown tile mode does not refuse the target but is treated as array mode 4.
    info.array_mode = AmdGpu::GetArrayMode(tile).value_or(4);
    info.is_tiled = true;
    info.is_depth = true;
    info.has_stencil = Bits(stencil_info, 0, 1) != 0;
    info.type = ImageType::Color2D;
    info.num_samples = 1u << Bits(z_info, 2, 2);
    info.num_bits = z_format == 3 ? 32 : 16;
    info.pitch = (Bits(depth_size, 0, 11) + 1) * 8;
    const u32 register_height = (Bits(depth_size, 11, 11) + 1) * 8;
    if (hint != 0) {
        info.width = std::max(SizeHintWidth(hint), 1u);
        info.height = std::max(SizeHintHeight(hint), 1u);
    } else {
        info.width = info.pitch;
        info.height = register_height;
    }
    info.array_layers = static_cast<u16>(slices);
    if (Bits(z_info, 29, 1) != 0) {
        info.htile_address = htile_address;
    }
    info.guest_address = z_base;
    info.stencil_address = u64{write_bases ? regs[5] : regs[3]} << 8;
    // One byte per texel for a single layer, taken from the unscaled height.
    info.stencil_size = info.height * info.pitch;
    const u64 slice_elements = u64{Bits(regs[7], 0, 22) + 1} * 64;
    info.guest_size = u64{slices} * slice_elements * (z_format == 3 ? 4 : 2) * info.num_samples;
    info.mips_layout[0] = {info.guest_size, info.pitch, register_height, 0};
    WarnOfPitchBelowMacroTile("Depth", z_base, tile, info, false);

    const DepthTargetRegs shadow{z_info, stencil_info, write_bases ? regs[4] : regs[2],
                                 depth_size};
    const f32 scale = ShadowMapScale(shadow, slices);
    if (scale != 1.0f) {
        if (IsSunShadowMap(shadow, slices)) {
            // A sun shadow map takes on the remembered address, which is also the one
            // ScaleShadowTexture falls back on to recognise the matching texture. An address of 0
            // means none has been stored, and the target keeps its own. Level offsets are
            // relative, so they stay valid.
            const u64 sun = g_sun_shadow_address.load(std::memory_order_relaxed);
            if (sun != 0) {
                info.guest_address = sun;
            }
        }
        info.resolution_scale = scale;
        // Shadow maps are measured against a side of 2048, so a scale of 0.5 gives 1024 and a
        // scale of 2 gives 4096.
        info.width = info.height = static_cast<u32>(scale * 2048.0f);
    }
    return info;
}

namespace {

// Indexed by the descriptor's 4-bit type. The first eight entries only fill the table, as
// FromTexture refuses types below 8.
constexpr std::array<VkImageViewType, 16> view_types{
    VK_IMAGE_VIEW_TYPE_2D,       VK_IMAGE_VIEW_TYPE_2D,       VK_IMAGE_VIEW_TYPE_2D,
    VK_IMAGE_VIEW_TYPE_2D,       VK_IMAGE_VIEW_TYPE_2D,       VK_IMAGE_VIEW_TYPE_2D,
    VK_IMAGE_VIEW_TYPE_2D,       VK_IMAGE_VIEW_TYPE_2D,       VK_IMAGE_VIEW_TYPE_1D,
    VK_IMAGE_VIEW_TYPE_2D,       VK_IMAGE_VIEW_TYPE_3D,       VK_IMAGE_VIEW_TYPE_CUBE,
    VK_IMAGE_VIEW_TYPE_1D_ARRAY, VK_IMAGE_VIEW_TYPE_2D_ARRAY, VK_IMAGE_VIEW_TYPE_2D,
    VK_IMAGE_VIEW_TYPE_2D_ARRAY,
};

// The destination selects as the GPU applies them to the data format's components.
u32 AdjustSelects(u32 raw_data_format, u32 dst_sel) {
    // Unpacks four 3-bit selects and returns them with one byte each, first select lowest. The
    // format must be the raw one, since the cases undo what RemapDataFormat does to component
    // order. Selects 4, 5, 6, 7 come out as 0x07060504, or as 0x07040506 for format 7, where the
    // first and third are swapped.
    std::array<u32, 4> sel{dst_sel & 7, (dst_sel >> 3) & 7, (dst_sel >> 6) & 7, (dst_sel >> 9) & 7};
    switch (raw_data_format) {
    case 1:
    case 2:
    case 4:
        for (auto& s : sel) {
            s = s == 7 ? 4 : s;
        }
        break;
    case 7:
    case 16:
    case 17:
        std::swap(sel[0], sel[2]);
        break;
    case 8:
        sel = {sel[3], sel[2], sel[1], sel[0]};
        break;
    case 19:
        sel = {sel[1], sel[2], sel[3], sel[0]};
        break;
    default:
        break;
    }
    return sel[0] | (sel[1] << 8) | (sel[2] << 16) | (sel[3] << 24);
}

// A target's slice range from its view register (slice start bits 0-10, last slice 13-23):
// a last slice below the start gives one layer at the last slice, never a wrapped count.
void TargetLayers(ImageViewInfo& view, u32 start, u32 last) {
    // A start of 2 and a last slice of 5 give base layer 2 and four layers, seen as an array. A
    // single layer is viewed as plain 2D.
    view.base_layer = static_cast<u16>(std::min(start, last));
    view.layer_count = static_cast<u16>(last - view.base_layer + 1);
    view.type = view.layer_count > 1 ? VK_IMAGE_VIEW_TYPE_2D_ARRAY : VK_IMAGE_VIEW_TYPE_2D;
}

} // namespace

static VkFormat ColorBufferFormat(u32 info) {
    // Uses the same two mappings as ImageInfo::FromColorBuffer, so that a target's view format
    // matches the format of its image.
    const u32 data = RemapDataFormat(Bits(info, 2, 5));
    return Vk::LiverpoolToVK::SurfaceFormat(data, RemapColorNumberFormat(data, Bits(info, 8, 3)));
}

std::optional<ImageViewInfo> ImageViewInfo::FromTexture(std::span<const u32, 8> words,
                                                        const TextureUse& use) {
    const TextureDescriptor t = TextureDescriptor::Decode(words);
    const u32 raw_data_format = t.data_format;
    const u32 raw_number_format = t.number_format;
    const u32 raw_type = t.type;
    const u32 base_level = t.base_level;
    const u32 last_level = t.last_level;
    const u32 base_array = t.base_array;
    const u32 last_array = t.last_array;

    ImageViewInfo view;
    view.is_storage = use.is_written;
    const u32 data_format = RemapDataFormat(raw_data_format);
    u32 number_format = RemapTextureNumberFormat(data_format, raw_number_format);
    // Vulkan implementations generally do not offer storage use for sRGB formats, so a written
    // texture is viewed with number format 0 instead.
    if (number_format == 9 && view.is_storage) {
        number_format = 0;
    }
    view.format = Vk::LiverpoolToVK::SurfaceFormat(data_format, number_format);
    // A failed promotion leaves the format undefined, and the check below then refuses it together
    // with unknown formats and non-image types.
    if (view.format != VK_FORMAT_UNDEFINED && use.is_depth) {
        view.format = Vk::LiverpoolToVK::PromoteFormatToDepth(view.format);
    }
    if (view.format == VK_FORMAT_UNDEFINED || raw_type < 8) {
        LOG_LIMITED(LOG_ERROR, Render_Vulkan,
                    "Texture view (data_format={}, num_format={}, type={}) has no view",
                    raw_data_format, raw_number_format, raw_type);
        return std::nullopt;
    }
    view.base_level = static_cast<u16>(base_level);
    const u32 n = t.Layers();
    // Layers never returns 0, so n - 1 cannot wrap, and a base past the end is moved to the last
    // layer.
    view.base_layer = static_cast<u16>(std::min(n - 1, base_array));
    const bool multisampled = raw_type == 14 || raw_type == 15;
    // A base level of 2 and a last level of 5 give four levels, and a last level below the base
    // still gives one. Multisampled types have one level because their field holds the sample
    // count. The numbers are the descriptor's own, without the adjustment for dropped levels.
    view.level_count =
        multisampled ? 1 : static_cast<u16>(last_level + 1 > base_level ? last_level + 1 - base_level : 1);
    const bool array_type = raw_type == 12 || raw_type == 13 || raw_type == 15;
    // A cube needs its faces even when the shader does not treat it as an array. Array types get
    // more than one layer only if the shader does.
    if (raw_type == 11 || (array_type && use.is_array)) {
        const u32 end = std::min(n, last_array + 1);
        view.layer_count = static_cast<u16>(base_array < end ? end - base_array : 1);
    } else {
        view.layer_count = 1;
    }
    u32 type = raw_type;
    if (!use.is_array) {
        // When the shader expects no array, the array types 12, 13 and 15 become their
        // single-layer counterparts 8, 9 and 14, in line with the layer count of 1 set above.
        type = raw_type == 12 ? 8 : raw_type == 13 ? 9 : raw_type == 15 ? 14 : raw_type;
    }
    view.type = view_types[type];
    view.min_lod = t.min_lod;
    // Vulkan requires the identity mapping for storage views, so the descriptor's selects are used
    // only for sampled ones.
    view.mapping = view.is_storage ? Vk::LiverpoolToVK::ComponentSwizzle(0x07060504)
                                   : Vk::LiverpoolToVK::ComponentSwizzle(
                                         AdjustSelects(raw_data_format, t.dst_select));
    return view;
}

std::optional<ImageViewInfo> ImageViewInfo::FromColorBuffer(u32 info, u32 view_reg) {
    ImageViewInfo view;
    const bool linear_general = Bits(info, 7, 1) != 0;
    // The low view bits of a linear general target are a byte offset that is already part of the
    // image's address, so its range starts at slice 0.
    TargetLayers(view, linear_general ? 0 : Bits(view_reg, 0, 11), Bits(view_reg, 13, 11));
    view.format = ColorBufferFormat(info);
    if (view.format == VK_FORMAT_UNDEFINED) {
        LOG_LIMITED(LOG_ERROR, Render_Vulkan, "Colour target format {} type {} has no view",
                    Bits(info, 2, 5), Bits(info, 8, 3));
        return std::nullopt;
    }
    return view;
}

std::optional<ImageViewInfo> ImageViewInfo::FromDepthBuffer(u32 z_info, u32 stencil_info,
                                                            u32 depth_view, u32 depth_control) {
    ImageViewInfo view;
    view.format = Vk::LiverpoolToVK::DepthFormat(Bits(z_info, 0, 2), Bits(stencil_info, 0, 1));
    // Unlike the other view builders, this returns nothing without logging.
    if (view.format == VK_FORMAT_UNDEFINED) {
        return std::nullopt;
    }
    // For depth targets this flag comes from the depth control word, not from shader writes as it
    // does in FromTexture.
    view.is_storage = Bits(depth_control, 2, 1) != 0;
    TargetLayers(view, Bits(depth_view, 0, 11), Bits(depth_view, 13, 11));
    return view;
}

} // namespace Render
