#pragma once

// Which Vulkan formats may stand for one another: an image of one format viewed in, or its
// memory taken as, another.

#include <optional>
#include "common/types.h"
#include "render/vulkan/vk_common.h"

namespace Render {

/// A set of compatibility classes, one bit each: a size class per texel or block size, one
/// class per block-compressed family and one per depth or stencil format.
using FormatClass = u32;

namespace FormatClasses {
inline constexpr FormatClass Bits128 = 0x1;
inline constexpr FormatClass Bits16 = 0x2;
inline constexpr FormatClass Bits192 = 0x4;
inline constexpr FormatClass Bits24 = 0x8;
inline constexpr FormatClass Bits256 = 0x10;
inline constexpr FormatClass Bits32 = 0x20;
inline constexpr FormatClass Bits48 = 0x40;
inline constexpr FormatClass Bits64 = 0x80;
inline constexpr FormatClass Bits8 = 0x100;
inline constexpr FormatClass Bits96 = 0x200;
inline constexpr FormatClass Bc1Rgb = 0x400;
inline constexpr FormatClass Bc1Rgba = 0x800;
inline constexpr FormatClass Bc2 = 0x1000;
inline constexpr FormatClass Bc3 = 0x2000;
inline constexpr FormatClass Bc4 = 0x4000;
inline constexpr FormatClass Bc5 = 0x8000;
inline constexpr FormatClass Bc6h = 0x10000;
inline constexpr FormatClass Bc7 = 0x20000;
inline constexpr FormatClass D16 = 0x40000;
inline constexpr FormatClass D16S8 = 0x80000;
inline constexpr FormatClass D24 = 0x100000;
inline constexpr FormatClass D24S8 = 0x200000;
inline constexpr FormatClass D32 = 0x400000;
inline constexpr FormatClass D32S8 = 0x800000;
inline constexpr FormatClass S8 = 0x1000000;
} // namespace FormatClasses

/// The classes of a format: none for UNDEFINED, empty optional for a format outside the table
/// (the core formats up to BC7 and six extension formats of 4-4-4-4, 10-bit and 12-bit texels).
std::optional<FormatClass> ClassesOf(VkFormat format);

/// True when an image of format `have` may serve as `want`: equal formats, or every class of
/// `want` is a class of `have`. A format outside the table matches only itself.
bool IsFormatViewCompatible(VkFormat have, VkFormat want);

} // namespace Render
