/*
 * Answers tiling questions from one constant table with a row per tile mode and a second table of
 * thickness per array mode. The getters each go through the same checked look-up, which logs a bad
 * mode and returns null, and they turn that into an empty optional. The macro-tile calculation
 * builds on the tile split, which in turn combines both tables. Nothing here changes after
 * start-up, so calls need no order.
 */
#include <algorithm>
#include <array>
#include <bit>
#include "common/logging/log.h"
#include "render/amdgpu/tiling.h"

namespace AmdGpu {

namespace {

struct TileModeInfo {
    u8 array_mode;
    u8 micro_tile_mode;
    u8 sample_split;
    u16 tile_split_hw;
    // Defaults to true so that table rows list only their four values; the filler row for missing
    // modes clears it.
    bool valid = true;
};

constexpr TileModeInfo Invalid{0, 0, 0, 0, false};

// Indexed by tile mode; modes 27 to 30 do not exist.
constexpr std::array<TileModeInfo, NumTileModes> TileModes{{
    {4, 2, 1, 64},   {4, 2, 1, 128},  {4, 2, 1, 256},  {4, 2, 1, 512},  {4, 2, 1, 1024},
    {2, 2, 1, 64},   {6, 2, 1, 256},  {6, 2, 1, 1024}, {1, 0, 1, 64},   {2, 0, 1, 64},
    {4, 0, 2, 64},   {5, 0, 2, 64},   {6, 0, 2, 64},   {2, 1, 1, 64},   {4, 1, 2, 64},
    {12, 1, 2, 64},  {5, 1, 2, 64},   {6, 1, 2, 64},   {11, 1, 2, 64},  {3, 4, 1, 64},
    {7, 4, 1, 64},   {13, 4, 1, 64},  {9, 4, 1, 64},   {10, 4, 1, 64},  {15, 4, 1, 64},
    {8, 4, 1, 64},   {14, 4, 1, 64},  Invalid,         Invalid,         Invalid,
    Invalid,         {0, 0, 1, 64},
}};

constexpr std::array<u8, NumArrayModes> Thickness{1, 1, 1, 4, 1, 1, 1, 4, 8, 4, 4, 1, 1, 4, 8, 4};

const TileModeInfo* Lookup(u32 tile_mode) {
    // The range test must come first, since it guards the array index in the second test.
    if (tile_mode >= NumTileModes || !TileModes[tile_mode].valid) {
        LOG_ERROR(Render, "Unknown tile mode = {}", tile_mode);
        return nullptr;
    }
    return &TileModes[tile_mode];
}

bool IsPartiallyResident(u32 array_mode) {
    switch (array_mode) {
    case 5:
    case 6:
    case 9:
    case 10:
    case 11:
    case 15:
        return true;
    default:
        return false;
    }
}

} // Anonymous namespace

std::optional<u32> GetArrayMode(u32 tile_mode) {
    const auto* info = Lookup(tile_mode);
    // Array mode 0 is a real answer (tile mode 31 gives it), so failure needs the empty optional.
    return info ? std::optional<u32>{info->array_mode} : std::nullopt;
}

std::optional<u32> GetMicroTileMode(u32 tile_mode) {
    const auto* info = Lookup(tile_mode);
    return info ? std::optional<u32>{info->micro_tile_mode} : std::nullopt;
}

std::optional<u32> GetSampleSplit(u32 tile_mode) {
    const auto* info = Lookup(tile_mode);
    return info ? std::optional<u32>{info->sample_split} : std::nullopt;
}

std::optional<u32> GetTileSplitHw(u32 tile_mode) {
    const auto* info = Lookup(tile_mode);
    return info ? std::optional<u32>{info->tile_split_hw} : std::nullopt;
}

std::optional<u32> GetMicroTileThickness(u32 array_mode) {
    if (array_mode >= NumArrayModes) {
        LOG_ERROR(Render, "Unknown array mode = {}", array_mode);
        return std::nullopt;
    }
    return Thickness[array_mode];
}

std::optional<u32> GetTileSplitBytes(u32 tile_mode, u32 array_mode, u32 micro_tile_mode,
                                     u32 bits_per_element) {
    const auto* info = Lookup(tile_mode);
    const auto thickness = GetMicroTileThickness(array_mode);
    if (!info || !thickness) {
        return std::nullopt;
    }
    // The caller's micro-tile mode decides this, not the one in the table row.
    if (micro_tile_mode == 2) {
        return info->tile_split_hw;
    }
    // A micro tile has 64 elements per slice, hence bits x 8 bytes. Tile mode 14 at 32 bits: 1 x
    // 32 x 8 x 2 = 512. The element size is unchecked here, so the product is taken in 64 bits.
    const u64 split = u64{*thickness} * bits_per_element * 8 * info->sample_split;
    return static_cast<u32>(std::clamp<u64>(split, 256, 1024));
}

std::optional<u32> CalculateMacrotileMode(u32 tile_mode, u32 bits_per_element, u32 num_samples) {
    if (num_samples == 0 || num_samples > 16 || !std::has_single_bit(num_samples)) {
        LOG_ERROR(Render, "Invalid sample count {}", num_samples);
        return std::nullopt;
    }
    if (bits_per_element == 0 || bits_per_element > 128) {
        LOG_ERROR(Render, "Invalid bpp {}", bits_per_element);
        return std::nullopt;
    }
    const auto* info = Lookup(tile_mode);
    if (!info) {
        return std::nullopt;
    }
    const u32 array_mode = info->array_mode;
    if (array_mode <= 3) {
        LOG_ERROR(Render, "Tile mode not macro tiled");
        return std::nullopt;
    }
    // Dereferencing is valid because the tile mode was found above and the table's array modes are
    // all below 16.
    const u32 tile_split =
        *GetTileSplitBytes(tile_mode, array_mode, info->micro_tile_mode, bits_per_element);
    const u32 tile_bytes = bits_per_element * Thickness[array_mode] * 8 * num_samples;
    // Elements below 8 bits give splits under 64 bytes, which have no index of their own.
    const u32 color_split = std::max(std::min(tile_split, tile_bytes), 64u);
    // Base-2 logarithm, rounded down, of the split in units of 64 bytes. Tile mode 14, 32 bits,
    // one sample: min(512, 256) = 256, 256 / 64 = 4, index 2; partially resident tile mode 16
    // gives 10.
    const u32 index = static_cast<u32>(std::bit_width(color_split / 64) - 1);
    return IsPartiallyResident(array_mode) ? index + 8 : index;
}

} // namespace AmdGpu
