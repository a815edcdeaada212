#pragma once

// Console GPU encodings (register fields and descriptor codes) to Vulkan values. Every
// conversion is pure. The codes come from the game: one outside the hardware's encodings gives
// a rate-limited error and a defined stand-in, never a fatal report, so the draw goes on.

#include "common/types.h"
#include "render/vulkan/vk_common.h"
#include "render/vulkan/vk_instance.h"

namespace AmdGpu {
struct RegisterFile;
}

namespace Render::Vk::LiverpoolToVK {

// SurfaceFormat and DepthFormat, with their tables, are declared in vk_instance.h (the device
// set-up walks the same tables).

/// The depth format a surface sampled as depth through a colour descriptor of the same width
/// really has: R16_UNORM gives D16_UNORM, R32_UINT and R32_SFLOAT give D32_SFLOAT. Any other
/// format (from the game's descriptor) is an error and gives UNDEFINED, a null image.
VkFormat PromoteFormatToDepth(VkFormat format);

/// Primitive type (5 bits) to a topology. Rectangles and quads become patch lists (expanded by
/// tessellation); a quad strip warns and draws as a triangle strip; an unknown code is an error
/// and draws as a triangle list.
VkPrimitiveTopology PrimitiveType(u32 type);

/// Stencil operation (4 bits). Code 2 warns and replaces; the bitwise codes 10-15 warn and keep.
VkStencilOp StencilOp(u32 op);

/// The colour buffer's raster-operation code. 0x5A warns and gives xor; a code without an
/// equivalent is an error and gives copy.
VkLogicOp LogicOp(u32 rop);

/// Blend factor (5 bits); the unused codes 11, 12 and above 20 are an error and give one.
VkBlendFactor BlendFactor(u32 factor);

/// Blend function (3 bits); an unknown code is an error and adds.
VkBlendOp BlendOp(u32 func);
/// Whether the blend function is min or max (the factors do not apply there).
[[nodiscard]] constexpr bool IsMinMaxBlendOp(u32 func) {
    return func == 2 || func == 3;
}

/// Polygon mode (2 bits); 3 is an error and fills.
VkPolygonMode PolygonMode(u32 mode);

/// Texture clamp mode (3 bits). Modes 4, 5 and 7 warn and take the closest Vulkan mode.
VkSamplerAddressMode ClampMode(u32 mode);

/// Four 8-bit selects (red in the low byte). A reserved select is an error and reads zero.
VkComponentMapping ComponentSwizzle(u32 selects);

/// The largest supported sample count that is a power of two not above `num_samples` (1 at
/// least). A count that is not a power of two of at most 16 is unreachable: callers refuse
/// guest counts above that before they ask.
VkSampleCountFlagBits RawNumSamples(u32 num_samples, VkSampleCountFlags supported);

/// The clear colour of a colour target from its info word and two clear words.
VkClearValue ColorBufferClearValue(u32 info, u32 clear_word0, u32 clear_word1);
/// The clear colour of colour target `target` (0-7) of a register file.
VkClearValue ColorBufferClearValue(const AmdGpu::RegisterFile& regs, u32 target);

} // namespace Render::Vk::LiverpoolToVK
