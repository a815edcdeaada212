/*
 * Maps a Vulkan format to a bit set of compatibility classes and decides from two such sets
 * whether one format may serve as another. The lookup tries numeric ranges first, then a switch
 * for the formats that need a class of their own, and keeps no state. The check is a subset test
 * and so has a direction: a compressed image can be taken as a plain format of its block size, but
 * not the reverse.
 */
#include "render/texture_cache/format_class.h"

namespace Render {

namespace {

using namespace FormatClasses;

// Both ends are included. The test leans on the enum's numeric order, so the two bounds must
// enclose formats of one texel size only.
constexpr bool In(VkFormat f, VkFormat first, VkFormat last) {
    return f >= first && f <= last;
}

// The core formats are numbered contiguously from R4G4_UNORM_PACK8 to BC7_SRGB_BLOCK; runs of
// one texel size are matched as ranges.
constexpr std::optional<FormatClass> CoreClasses(VkFormat f) {
    // An empty set, not an empty optional: a known format therefore accepts UNDEFINED as the
    // wanted format, while UNDEFINED accepts no sized format.
    if (f == VK_FORMAT_UNDEFINED) {
        return FormatClass{0};
    }
    if (f == VK_FORMAT_R4G4_UNORM_PACK8 || In(f, VK_FORMAT_R8_UNORM, VK_FORMAT_R8_SRGB)) {
        return Bits8;
    }
    if (In(f, VK_FORMAT_R4G4B4A4_UNORM_PACK16, VK_FORMAT_A1R5G5B5_UNORM_PACK16) ||
        In(f, VK_FORMAT_R8G8_UNORM, VK_FORMAT_R8G8_SRGB) ||
        In(f, VK_FORMAT_R16_UNORM, VK_FORMAT_R16_SFLOAT)) {
        return Bits16;
    }
    if (In(f, VK_FORMAT_R8G8B8_UNORM, VK_FORMAT_B8G8R8_SRGB)) {
        return Bits24;
    }
    if (In(f, VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_A2B10G10R10_SINT_PACK32) ||
        In(f, VK_FORMAT_R16G16_UNORM, VK_FORMAT_R16G16_SFLOAT) ||
        In(f, VK_FORMAT_R32_UINT, VK_FORMAT_R32_SFLOAT) ||
        f == VK_FORMAT_B10G11R11_UFLOAT_PACK32 || f == VK_FORMAT_E5B9G9R9_UFLOAT_PACK32) {
        return Bits32;
    }
    if (In(f, VK_FORMAT_R16G16B16_UNORM, VK_FORMAT_R16G16B16_SFLOAT)) {
        return Bits48;
    }
    if (In(f, VK_FORMAT_R16G16B16A16_UNORM, VK_FORMAT_R16G16B16A16_SFLOAT) ||
        In(f, VK_FORMAT_R32G32_UINT, VK_FORMAT_R32G32_SFLOAT) ||
        In(f, VK_FORMAT_R64_UINT, VK_FORMAT_R64_SFLOAT)) {
        return Bits64;
    }
    if (In(f, VK_FORMAT_R32G32B32_UINT, VK_FORMAT_R32G32B32_SFLOAT)) {
        return Bits96;
    }
    if (In(f, VK_FORMAT_R32G32B32A32_UINT, VK_FORMAT_R32G32B32A32_SFLOAT) ||
        In(f, VK_FORMAT_R64G64_UINT, VK_FORMAT_R64G64_SFLOAT)) {
        return Bits128;
    }
    if (In(f, VK_FORMAT_R64G64B64_UINT, VK_FORMAT_R64G64B64_SFLOAT)) {
        return Bits192;
    }
    if (In(f, VK_FORMAT_R64G64B64A64_UINT, VK_FORMAT_R64G64B64A64_SFLOAT)) {
        return Bits256;
    }
    // Depth and stencil formats get no size class, so D32_SFLOAT and R32_SFLOAT do not match
    // although both take 32 bits.
    switch (f) {
    case VK_FORMAT_D16_UNORM:
        return D16;
    case VK_FORMAT_X8_D24_UNORM_PACK32:
        return D24;
    case VK_FORMAT_D32_SFLOAT:
        return D32;
    case VK_FORMAT_S8_UINT:
        return S8;
    case VK_FORMAT_D16_UNORM_S8_UINT:
        return D16S8;
    case VK_FORMAT_D24_UNORM_S8_UINT:
        return D24S8;
    case VK_FORMAT_D32_SFLOAT_S8_UINT:
        return D32S8;
    // The size class of a compressed format is that of its block: BC1 packs 4x4 texels into 8
    // bytes, hence Bits64.
    case VK_FORMAT_BC1_RGB_UNORM_BLOCK:
    case VK_FORMAT_BC1_RGB_SRGB_BLOCK:
        return Bits64 | Bc1Rgb;
    case VK_FORMAT_BC1_RGBA_UNORM_BLOCK:
    case VK_FORMAT_BC1_RGBA_SRGB_BLOCK:
        return Bits64 | Bc1Rgba;
    case VK_FORMAT_BC2_UNORM_BLOCK:
    case VK_FORMAT_BC2_SRGB_BLOCK:
        return Bits128 | Bc2;
    case VK_FORMAT_BC3_UNORM_BLOCK:
    case VK_FORMAT_BC3_SRGB_BLOCK:
        return Bits128 | Bc3;
    case VK_FORMAT_BC4_UNORM_BLOCK:
    case VK_FORMAT_BC4_SNORM_BLOCK:
        return Bits64 | Bc4;
    case VK_FORMAT_BC5_UNORM_BLOCK:
    case VK_FORMAT_BC5_SNORM_BLOCK:
        return Bits128 | Bc5;
    case VK_FORMAT_BC6H_UFLOAT_BLOCK:
    case VK_FORMAT_BC6H_SFLOAT_BLOCK:
        return Bits128 | Bc6h;
    case VK_FORMAT_BC7_UNORM_BLOCK:
    case VK_FORMAT_BC7_SRGB_BLOCK:
        return Bits128 | Bc7;
    // The extension formats the table holds.
    case VK_FORMAT_A4R4G4B4_UNORM_PACK16:
    case VK_FORMAT_A4B4G4R4_UNORM_PACK16:
    case VK_FORMAT_R10X6_UNORM_PACK16:
    case VK_FORMAT_R12X4_UNORM_PACK16:
        return Bits16;
    case VK_FORMAT_R10X6G10X6_UNORM_2PACK16:
    case VK_FORMAT_R12X4G12X4_UNORM_2PACK16:
        return Bits32;
    default:
        return std::nullopt;
    }
}

} // namespace

std::optional<FormatClass> ClassesOf(VkFormat format) {
    return CoreClasses(format);
}

bool IsFormatViewCompatible(VkFormat have, VkFormat want) {
    // Tested before the lookup so that a format outside the table still matches itself.
    if (have == want) {
        return true;
    }
    const auto have_classes = CoreClasses(have);
    const auto want_classes = CoreClasses(want);
    if (!have_classes || !want_classes) {
        return false;
    }
    // No wanted class may be missing. BC1_RGBA taken as R32G32_UINT gives 0x80 & ~0x880 = 0, true;
    // the reverse leaves 0x800, false.
    return (*want_classes & ~*have_classes) == 0;
}

} // namespace Render
