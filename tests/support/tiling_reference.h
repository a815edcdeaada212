#pragma once

// The known tiling answers of the shared fixtures (one surface per file: layout, the
// parameters the independent address library used, and element offsets), and a CPU reference
// of the GPU's surface addressing written from the address tables, apart from the shaders.

#include <string>
#include <vector>
#include "common/types.h"

namespace Test {

struct KnownSurface {
    std::string name;
    u32 tile_mode, array_mode, micro_tile_mode, bits, samples, width, height, depth, pitch,
        layers, levels, flags;
    u64 guest_size;
    u32 micro_tiled_mips;
    struct Level {
        u32 pitch, height, slices, flags;
        u64 size, offset;
        u32 tile_index, macro_tile_mode, bank_width, bank_height, num_banks, macro_aspect,
            tile_split_bytes, pipe_config;
        u64 hash;
    };
    std::vector<Level> level;
    struct Coord {
        u16 x, y, slice;
        u8 sample, level;
        u32 offset;
    };
    std::vector<Coord> coords;

    bool IsBlock() const { return (flags & 2) != 0; }
};

/// Every surface of the fixtures' tiling folder, in file order; `with_coords` reads the
/// element records too.
std::vector<KnownSurface> LoadKnownSurfaces(bool with_coords);

/// What the addressing of one level needs (the shaders' specialisation constants).
struct TilingParams {
    u32 bits;
    u32 samples;
    u32 micro_tile_mode; // 0 display, 1 thin, 2 depth, 4 thick
    u32 thickness;       // 1, 4 or 8
    u32 array_mode;
    u32 pipe_config;     // 10 or 12 (8 pipes)
    u32 bank_width, bank_height, num_banks, tile_split_bytes, macro_aspect;
    u32 bank_swizzle = 0;
};

/// The byte offset, from the level's start, of element (x, y, slice, sample) of a level of
/// `pitch` x `height` elements; `micro_fallback` addresses a macro-tiled mode's small level
/// micro-tiled.
u64 TiledOffset(const TilingParams& p, u32 x, u32 y, u32 slice, u32 sample, u32 pitch,
                u32 height, bool micro_fallback);

/// FNV-1a 64 of a value's 8 little-endian bytes added to h (the fixtures' level hashes).
u64 FnvAdd(u64 h, u64 value);
inline constexpr u64 FnvBasis = 0xcbf29ce484222325ull;

} // namespace Test
