/*
 * Bridges the tiling reference and the texture cache: one function turns a known-answer surface
 * into an ImageInfo, the other turns the tile manager's constants into the reference's parameters.
 */
#pragma once

#include "render/amdgpu/tiling.h"
#include "render/texture_cache/image.h"
#include "render/texture_cache/tile_manager.h"
#include "support/tiling_reference.h"

namespace Render::Test {

/// The surface description of a known-answer surface, laid out.
inline ImageInfo InfoOf(const ::Test::KnownSurface& s) {
    ImageInfo info;
    info.tile_mode = s.tile_mode;
    info.array_mode = AmdGpu::GetArrayMode(s.tile_mode).value_or(99);
    info.num_bits = s.bits;
    info.num_samples = s.samples;
    info.width = s.width;
    info.height = s.height;
    info.depth = s.depth;
    info.pitch = s.pitch;
    info.array_layers = static_cast<u16>(s.layers);
    info.mip_levels = static_cast<u16>(s.levels);
    // Bit 0 of the flags marks power-of-two sizes, bit 2 a volume; 5 sets both.
    info.is_pow2 = (s.flags & 1) != 0;
    info.is_block = s.IsBlock();
    info.type = (s.flags & 4) ? ImageType::Color3D : ImageType::Color2D;
    info.is_tiled = s.tile_mode != 8 && s.tile_mode != 31;
    // Comes last because it takes no arguments: the fields it works from must already be set.
    info.UpdateSize();
    return info;
}

/// The reference's parameters from the tile manager's constants.
inline ::Test::TilingParams ParamsOf(const TilingConstants& c, u32 bits) {
    // Filled by position, so the order must follow TilingParams' members.
    return {bits,         c.num_samples, c.micro_tile_mode,  c.thickness,
            c.array_mode, c.pipe_config, c.bank_width,       c.bank_height,
            c.num_banks,  c.tile_split_bytes, c.macro_aspect};
}

} // namespace Render::Test
