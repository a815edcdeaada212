#pragma once

// The texture type of an image descriptor (word 3, bits 28 to 31) and what it means for the
// shader's addressing.

#include "common/types.h"

namespace AmdGpu {

/// 64-bit, as images keep it.
enum class ImageType : u64 {
    Invalid = 0,
    Color1D = 8,
    Color2D = 9,
    Color3D = 10,
    Cube = 11,
    Color1DArray = 12,
    Color2DArray = 13,
    Color2DMsaa = 14,
    Color2DMsaaArray = 15,
};

constexpr bool IsMultisample(ImageType type) {
    return type == ImageType::Color2DMsaa || type == ImageType::Color2DMsaaArray;
}

/// The dimensions of texel space (texel offsets, derivatives): a layer or a cube face counts
/// none. 0 for the types 0 to 7.
constexpr u32 SpatialDimensions(ImageType type) {
    switch (type) {
    case ImageType::Color1D:
    case ImageType::Color1DArray:
        return 1;
    case ImageType::Color2D:
    case ImageType::Cube:
    case ImageType::Color2DArray:
    case ImageType::Color2DMsaa:
    case ImageType::Color2DMsaaArray:
        return 2;
    case ImageType::Color3D:
        return 3;
    default:
        return 0;
    }
}

/// The components of an address: the spatial ones, then the layer of an array or the face of a
/// cube. 0 for the types 0 to 7.
constexpr u32 AddressComponents(ImageType type) {
    switch (type) {
    case ImageType::Color1D:
        return 1;
    case ImageType::Color2D:
    case ImageType::Color1DArray:
    case ImageType::Color2DMsaa:
        return 2;
    case ImageType::Color3D:
    case ImageType::Cube:
    case ImageType::Color2DArray:
    case ImageType::Color2DMsaaArray:
        return 3;
    default:
        return 0;
    }
}

} // namespace AmdGpu
