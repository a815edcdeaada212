#pragma once

// Surface and buffer formats of the GPU's image, buffer and colour-target descriptors.

#include <string_view>
#include <fmt/format.h>
#include "common/types.h"

namespace AmdGpu {

/// The 6-bit data-format field: the layout and width of a texel's components.
enum class DataFormat : u32 {
    FormatInvalid = 0,
    Format8 = 1,
    Format16 = 2,
    Format8_8 = 3,
    Format32 = 4,
    Format16_16 = 5,
    Format10_11_11 = 6,
    Format11_11_10 = 7,
    Format10_10_10_2 = 8,
    Format2_10_10_10 = 9,
    Format8_8_8_8 = 10,
    Format32_32 = 11,
    Format16_16_16_16 = 12,
    Format32_32_32 = 13,
    Format32_32_32_32 = 14,
    Format5_6_5 = 16,
    Format1_5_5_5 = 17,
    Format5_5_5_1 = 18,
    Format4_4_4_4 = 19,
    Format8_24 = 20,
    Format24_8 = 21,
    FormatX24_8_32 = 22,
    FormatGB_GR = 32,
    FormatBG_RG = 33,
    Format5_9_9_9 = 34,
    FormatBc1 = 35,
    FormatBc2 = 36,
    FormatBc3 = 37,
    FormatBc4 = 38,
    FormatBc5 = 39,
    FormatBc6 = 40,
    FormatBc7 = 41,
    FormatFmask8_S2_F1 = 44,
    FormatFmask8_S4_F1 = 45,
    FormatFmask8_S8_F1 = 46,
    FormatFmask8_S2_F2 = 47,
    FormatFmask8_S4_F2 = 48,
    FormatFmask8_S4_F4 = 49,
    FormatFmask16_S16_F1 = 50,
    FormatFmask16_S8_F2 = 51,
    FormatFmask32_S16_F2 = 52,
    FormatFmask32_S8_F4 = 53,
    FormatFmask32_S8_F8 = 54,
    FormatFmask64_S16_F4 = 55,
    FormatFmask64_S16_F8 = 56,
};

/// The number-format field: how a component's bits are read.
enum class NumberFormat : u32 {
    Unorm = 0,
    Snorm = 1,
    Uscaled = 2,
    Sscaled = 3,
    Uint = 4,
    Sint = 5,
    SnormNz = 6,
    Float = 7,
    Srgb = 9,
    Ubnorm = 10,
    UbnormNz = 11,
    Ubint = 12,
    Unscaled = 13,
};

/// The name logs print for a data format; "Unknown" for a value without one.
[[nodiscard]] std::string_view NameOf(DataFormat format) noexcept;
/// The name logs print for a number format; "Unknown" for 8 and values above 13.
[[nodiscard]] std::string_view NameOf(NumberFormat format) noexcept;

/// Whether every component of the data format is 32 bits wide (32, 32_32, 32_32_32, 32_32_32_32).
[[nodiscard]] bool Is32BitComponents(u32 data_format) noexcept;
/// The data format a buffer, vertex fetch or image reads: the packed 11_11_10 and 10_10_10_2
/// layouts (7 and 8) are read as 10_11_11 and 2_10_10_10 (6 and 9), their components swizzled.
[[nodiscard]] u32 RemapDataFormat(u32 data_format) noexcept;
/// The number format a buffer or vertex fetch reads, chosen by the raw (not remapped) data
/// format: Unorm of 32-bit components and Uscaled as Uint, Sscaled and SnormNz as Sint, Float
/// of the 8-bit format as Uint; every other value is kept.
[[nodiscard]] u32 RemapNumberFormat(u32 number_format, u32 data_format) noexcept;
/// As RemapDataFormat, with an image's 5_5_5_1 (18) also read as 1_5_5_5 (17).
[[nodiscard]] u32 RemapImageDataFormat(u32 data_format) noexcept;
/// As RemapNumberFormat, with an image's Srgb of Bc4 to Bc6 and its Ubnorm read as Unorm.
[[nodiscard]] u32 RemapImageNumberFormat(u32 number_format, u32 data_format) noexcept;

} // namespace AmdGpu

template <>
struct fmt::formatter<AmdGpu::DataFormat> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(AmdGpu::DataFormat value, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(AmdGpu::NameOf(value), ctx);
    }
};

template <>
struct fmt::formatter<AmdGpu::NumberFormat> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(AmdGpu::NumberFormat value, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(AmdGpu::NameOf(value), ctx);
    }
};
