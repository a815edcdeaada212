/*
 * Names the GPU's format fields for logs and maps raw format values onto the ones that are read in
 * their place. The remap functions work on plain integers and return values they have no rule for
 * unchanged, so they have no failure result. The image variants handle their extra cases first and
 * leave the rest to the general ones. Data and number formats are remapped by separate calls, so a
 * caller needs to keep the raw data format for the number format's call.
 */
#include "render/amdgpu/pixel_format.h"

namespace AmdGpu {

std::string_view NameOf(DataFormat format) noexcept {
    switch (format) {
// Each enumerator becomes a case returning its own spelling, so the printed name can't drift from
// the enum. As the switch has no default, compilers that check enum switches can report an
// enumerator missing from the list.
#define FORMAT_NAME(name)                                                                          \
    case DataFormat::name:                                                                         \
        return #name;
        FORMAT_NAME(FormatInvalid)
        FORMAT_NAME(Format8)
        FORMAT_NAME(Format16)
        FORMAT_NAME(Format8_8)
        FORMAT_NAME(Format32)
        FORMAT_NAME(Format16_16)
        FORMAT_NAME(Format10_11_11)
        FORMAT_NAME(Format11_11_10)
        FORMAT_NAME(Format10_10_10_2)
        FORMAT_NAME(Format2_10_10_10)
        FORMAT_NAME(Format8_8_8_8)
        FORMAT_NAME(Format32_32)
        FORMAT_NAME(Format16_16_16_16)
        FORMAT_NAME(Format32_32_32)
        FORMAT_NAME(Format32_32_32_32)
        FORMAT_NAME(Format5_6_5)
        FORMAT_NAME(Format1_5_5_5)
        FORMAT_NAME(Format5_5_5_1)
        FORMAT_NAME(Format4_4_4_4)
        FORMAT_NAME(Format8_24)
        FORMAT_NAME(Format24_8)
        FORMAT_NAME(FormatX24_8_32)
        FORMAT_NAME(FormatGB_GR)
        FORMAT_NAME(FormatBG_RG)
        FORMAT_NAME(Format5_9_9_9)
        FORMAT_NAME(FormatBc1)
        FORMAT_NAME(FormatBc2)
        FORMAT_NAME(FormatBc3)
        FORMAT_NAME(FormatBc4)
        FORMAT_NAME(FormatBc5)
        FORMAT_NAME(FormatBc6)
        FORMAT_NAME(FormatBc7)
        FORMAT_NAME(FormatFmask8_S2_F1)
        FORMAT_NAME(FormatFmask8_S4_F1)
        FORMAT_NAME(FormatFmask8_S8_F1)
        FORMAT_NAME(FormatFmask8_S2_F2)
        FORMAT_NAME(FormatFmask8_S4_F2)
        FORMAT_NAME(FormatFmask8_S4_F4)
        FORMAT_NAME(FormatFmask16_S16_F1)
        FORMAT_NAME(FormatFmask16_S8_F2)
        FORMAT_NAME(FormatFmask32_S16_F2)
        FORMAT_NAME(FormatFmask32_S8_F4)
        FORMAT_NAME(FormatFmask32_S8_F8)
        FORMAT_NAME(FormatFmask64_S16_F4)
        FORMAT_NAME(FormatFmask64_S16_F8)
#undef FORMAT_NAME
    }
    // A u32 cast to the enum can hold a value without an enumerator, such as 15 or 42. Those match
    // no case and end here.
    return "Unknown";
}

std::string_view NameOf(NumberFormat format) noexcept {
    switch (format) {
    case NumberFormat::Unorm:
        return "Unorm";
    case NumberFormat::Snorm:
        return "Snorm";
    case NumberFormat::Uscaled:
        return "Uscaled";
    case NumberFormat::Sscaled:
        return "Sscaled";
    case NumberFormat::Uint:
        return "Uint";
    case NumberFormat::Sint:
        return "Sint";
    case NumberFormat::SnormNz:
        return "SnormNz";
    case NumberFormat::Float:
        return "Float";
    case NumberFormat::Srgb:
        return "Srgb";
    case NumberFormat::Ubnorm:
        return "Ubnorm";
    case NumberFormat::UbnormNz:
        return "UbnormNz";
    case NumberFormat::Ubint:
        return "Ubint";
    case NumberFormat::Unscaled:
        return "Unscaled";
    }
    return "Unknown";
}

namespace {

constexpr u32 Raw(DataFormat format) {
    return static_cast<u32>(format);
}
constexpr u32 Raw(NumberFormat format) {
    return static_cast<u32>(format);
}

} // namespace

bool Is32BitComponents(u32 data_format) noexcept {
    return data_format == Raw(DataFormat::Format32) || data_format == Raw(DataFormat::Format32_32) ||
           data_format == Raw(DataFormat::Format32_32_32) ||
           data_format == Raw(DataFormat::Format32_32_32_32);
}

// Raw 6 and raw 7 both give 6, and raw 8 and raw 9 both give 9. The result no longer tells which
// layout was stored, so the component order has to be decided from the raw value. Remapping twice
// changes nothing.
u32 RemapDataFormat(u32 data_format) noexcept {
    if (data_format == Raw(DataFormat::Format11_11_10)) {
        return Raw(DataFormat::Format10_11_11);
    }
    if (data_format == Raw(DataFormat::Format10_10_10_2)) {
        return Raw(DataFormat::Format2_10_10_10);
    }
    return data_format;
}

u32 RemapNumberFormat(u32 number_format, u32 data_format) noexcept {
    // The enum has a fixed underlying type, so this cast is defined for any u32; values without an
    // enumerator reach the default and come back unchanged.
    switch (static_cast<NumberFormat>(number_format)) {
    case NumberFormat::Unorm:
        // Unorm (0) with Format32_32_32_32 (14) gives Uint (4); with Format8_8_8_8 (10) it stays
        // 0. Snorm has no such rule and is kept for 32-bit components too.
        return Is32BitComponents(data_format) ? Raw(NumberFormat::Uint) : number_format;
    case NumberFormat::Uscaled:
        return Raw(NumberFormat::Uint);
    case NumberFormat::Sscaled:
    case NumberFormat::SnormNz:
        return Raw(NumberFormat::Sint);
    case NumberFormat::Float:
        // Only the single-component format is caught: Float (7) with Format8 (1) gives Uint (4),
        // but with Format8_8 (3) it stays 7.
        return data_format == Raw(DataFormat::Format8) ? Raw(NumberFormat::Uint) : number_format;
    default:
        return number_format;
    }
}

u32 RemapImageDataFormat(u32 data_format) noexcept {
    // Kept out of RemapDataFormat so that its other users still get 18 back for 18.
    if (data_format == Raw(DataFormat::Format5_5_5_1)) {
        return Raw(DataFormat::Format1_5_5_5);
    }
    return RemapDataFormat(data_format);
}

u32 RemapImageNumberFormat(u32 number_format, u32 data_format) noexcept {
    switch (static_cast<NumberFormat>(number_format)) {
    case NumberFormat::Srgb:
        // A range test that relies on Bc4, Bc5 and Bc6 having the consecutive values 38 to 40. Bc1
        // to Bc3 and Bc7 fall outside it and keep Srgb.
        return data_format >= Raw(DataFormat::FormatBc4) && data_format <= Raw(DataFormat::FormatBc6)
                   ? Raw(NumberFormat::Unorm)
                   : number_format;
    // Needs its own case, as RemapNumberFormat would return Ubnorm unchanged. UbnormNz isn't
    // covered and is kept.
    case NumberFormat::Ubnorm:
        return Raw(NumberFormat::Unorm);
    default:
        return RemapNumberFormat(number_format, data_format);
    }
}

} // namespace AmdGpu
