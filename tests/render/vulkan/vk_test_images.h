/*
 * Fills an image description directly from a type, format and size, so that copy tests need no
 * guest registers or memory to describe an image.
 */
#pragma once

#include "render/texture_cache/image.h"

namespace Render::Vk::Test {

/// The description of a guest image with what image copies read of it.
inline ImageInfo MakeImageInfo(ImageType type, VkFormat format, u32 width, u32 height,
                               u32 depth = 1, u16 levels = 1, u16 layers = 1, u32 samples = 1) {
    ImageInfo info;
    info.type = type;
    info.format = format;
    info.width = width;
    info.height = height;
    info.depth = depth;
    info.mip_levels = levels;
    info.array_layers = layers;
    info.num_samples = samples;
    // Derived from the format so that the two cannot disagree. Combined depth and stencil formats
    // count as depth; a stencil-only format does not.
    info.is_depth = format == VK_FORMAT_D16_UNORM || format == VK_FORMAT_D32_SFLOAT ||
                    format == VK_FORMAT_X8_D24_UNORM_PACK32 ||
                    format == VK_FORMAT_D16_UNORM_S8_UINT ||
                    format == VK_FORMAT_D24_UNORM_S8_UINT || format == VK_FORMAT_D32_SFLOAT_S8_UINT;
    return info;
}

} // namespace Render::Vk::Test
