#pragma once

// The game's sun and spot-light shadow maps (2048 x 2048 depth targets) may be rendered at
// another resolution. This decides whether a depth target is one of them and by what factor it
// is scaled, and holds the process-wide scales and addresses the image descriptions, the
// rasterizer and the collection share.

#include <atomic>
#include <string_view>
#include "common/types.h"

namespace AmdGpu {
struct RegisterFile;
}

namespace Render {

/// The sun shadow map's scale; 0 until first needed, then changed only by the collection.
extern std::atomic<f32> g_sun_shadow_scale;
/// The spot-light shadow map's scale; 0 until first needed.
extern std::atomic<f32> g_spot_shadow_scale;
/// The guest address of the last depth target recognised as the sun shadow map.
extern std::atomic<u64> g_sun_shadow_address;
/// The guest address of the depth target holding the spot-light role, 0 until one claims it.
extern std::atomic<u64> g_spot_shadow_address;

/// The depth-target registers the decision reads.
struct DepthTargetRegs {
    u32 z_info = 0;       // bits 0-1 Z format, bits 2-3 sample count code
    u32 stencil_info = 0; // bit 0 stencil format
    u32 z_read_base = 0;  // address / 256
    u32 depth_size = 0;   // bits 0-10 pitch / 8 - 1, bits 11-21 height / 8 - 1

    static DepthTargetRegs From(const AmdGpu::RegisterFile& regs);
    [[nodiscard]] u64 Address() const {
        return u64{z_read_base} << 8;
    }
};

/// The sun shadow map's address the game keeps in its executable image: the first non-zero of
/// four slots in register form (address / 256, then bits 40-45). 0 when the executable is not
/// loaded, a slot lies outside its image, or every slot is 0.
u64 SunShadowAddressFromGame();

/// A resolution switch as a scale of 2048: 1024 gives 0.5, 4096 gives 2.0 and, when allowed,
/// 8192 gives 4.0; unset or any other value gives 1.0.
f32 ShadowResolutionScale(std::string_view switch_name, bool allow_8192);

/// A 2048 x 2048 32-bit float depth target without stencil, one sample, one slice, at the
/// address the game keeps for its sun shadow map.
bool IsSunShadowMap(const DepthTargetRegs& regs, u32 slices);

/// The scale of a depth target rendered with `slices` array slices: the sun scale, the spot
/// scale for the first other target of the shadow shape (up to 4 slices), else 1.0.
f32 ShadowMapScale(const DepthTargetRegs& regs, u32 slices);

} // namespace Render
