#include "render/amdgpu/pixel_format.h"

namespace AmdGpu {

std::string_view NameOf(DataFormat format) noexcept {
    switch (format) {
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

} // namespace AmdGpu
