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
