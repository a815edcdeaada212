#pragma once

// Surface tiling of the console GPU: per tile mode the array mode, micro-tile mode, sample
// split and hardware tile split, and the derived tile split and macro-tile mode index that the
// texture cache needs to lay out tiled surfaces. Every look-up of an invalid mode (tile modes
// above 31 or 27 to 30, array modes above 15) logs and answers nothing, so data read from a
// game's descriptors can never stop the process.

#include <optional>
#include "common/types.h"

namespace AmdGpu {

inline constexpr u32 NumTileModes = 32;

/// Micro-tile modes the tile-mode table uses.
enum class MicroTileMode : u32 {
    Display = 0,
    Thin = 1,
    Depth = 2,
    Thick = 4,
};

/// Array modes by the register reference's names (index = array mode).
inline constexpr const char* ArrayModeNames[] = {
    "ARRAY_LINEAR_GENERAL",     "ARRAY_LINEAR_ALIGNED",     "ARRAY_1D_TILED_THIN1",
    "ARRAY_1D_TILED_THICK",     "ARRAY_2D_TILED_THIN1",     "ARRAY_PRT_TILED_THIN1",
    "ARRAY_PRT_2D_TILED_THIN1", "ARRAY_2D_TILED_THICK",     "ARRAY_2D_TILED_XTHICK",
    "ARRAY_PRT_TILED_THICK",    "ARRAY_PRT_2D_TILED_THICK", "ARRAY_PRT_3D_TILED_THIN1",
    "ARRAY_3D_TILED_THIN1",     "ARRAY_3D_TILED_THICK",     "ARRAY_3D_TILED_XTHICK",
    "ARRAY_PRT_3D_TILED_THICK",
};
inline constexpr u32 NumArrayModes = 16;

[[nodiscard]] std::optional<u32> GetArrayMode(u32 tile_mode);
[[nodiscard]] std::optional<u32> GetMicroTileMode(u32 tile_mode);
[[nodiscard]] std::optional<u32> GetSampleSplit(u32 tile_mode);
[[nodiscard]] std::optional<u32> GetTileSplitHw(u32 tile_mode);
/// Depth slices per micro tile of an array mode.
[[nodiscard]] std::optional<u32> GetMicroTileThickness(u32 array_mode);

/// The tile split in bytes: thickness x bpp x 8 x sample split limited to 256..1024, or the
/// tile mode's hardware split for depth micro tiling.
[[nodiscard]] std::optional<u32> GetTileSplitBytes(u32 tile_mode, u32 array_mode,
                                                   u32 micro_tile_mode, u32 bits_per_element);

/// The macro-tile mode index (0 to 4, or 8 to 12 for the partially resident array modes).
/// Nothing for linear and 1D modes, sample counts other than 1, 2, 4, 8, 16 and element sizes
/// outside 1..128 bits. Colour splits below 64 bytes count as 64.
[[nodiscard]] std::optional<u32> CalculateMacrotileMode(u32 tile_mode, u32 bits_per_element,
                                                        u32 num_samples);

} // namespace AmdGpu
