#pragma once

// The program's own passes that stand in for chosen draws of the game: each run function
// examines the draw and either records its own work in the draw's place (true) or leaves the
// draw to the game with a logged reason (false).

#include "render/vulkan/host_passes/host_pass_context.h"

namespace Render::Vk::HostPasses {

/// One axis of the game's separable post blur: seven taps one texel apart, Gaussian weights,
/// each tap weighted by its alpha.
bool RunPostBlur(HostPassContext* context, const HostPassDraw* draw);

/// One step of the game's bloom blur: seven taps at the game's offsets and weights.
bool RunBloomBlur(HostPassContext* context, const HostPassDraw* draw);
/// The game's depth haze: the blurred frame blended over the target by a depth ramp.
bool RunDepthHaze(HostPassContext* context, const HostPassDraw* draw);

/// The game's scaled copy, with its point or bilinear filtering.
bool RunCopyScaled(HostPassContext* context, const HostPassDraw* draw);
/// The game's bloom add: the bloom times a lens-dirt image and a radial mask, added to the
/// target.
bool RunBloomAdd(HostPassContext* context, const HostPassDraw* draw);

/// The game's copy of one depth image into the bound depth buffer.
bool RunDepthCopy(HostPassContext* context, const HostPassDraw* draw);

/// The game's final copy of a picture into its target, scaled bilinearly, through the sRGB
/// decode and encode; alpha 1.
bool RunFinalCopy(HostPassContext* context, const HostPassDraw* draw);

/// The game's halving of the scene for its far field: 2x2 texels weighted by a ramp in
/// their linear depth beyond a start distance; alpha holds the total weight.
bool RunHalfFar(HostPassContext* context, const HostPassDraw* draw);

} // namespace Render::Vk::HostPasses
