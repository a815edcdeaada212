#pragma once

// The program's own passes that stand in for chosen draws of the game: each run function
// examines the draw and either records its own work in the draw's place (true) or leaves the
// draw to the game with a logged reason (false).

#include <string>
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

// Weather and fog.
/// The game's rain draw: notes the camera (always) and, when rain is on, its strength, rays,
/// depth and top-down rain map. Never stands in for the draw.
bool NoteRainMap(HostPassContext* context, const HostPassDraw* draw);
/// The scene fog draw: notes the rain's target and the sky. Never stands in for the draw.
bool NoteRainTarget(HostPassContext* context, const HostPassDraw* draw);
/// The camera motion draw: draws the noted rain over its target. Never stands in for it.
bool DrawRain(HostPassContext* context, const HostPassDraw* draw);
/// Rain needs the enhanced effects and a pass list of "all" or one naming rain; read once.
bool RainEnabled();
bool ReadRainSwitch(const char* effects, const char* passes);
/// The game's tone mapping, grading and dither.
bool RunTonemap(HostPassContext* context, const HostPassDraw* draw);
/// VANTOR_WEATHER: off only for a first character '0'; read once.
bool WeatherEnabled();
bool ReadWeatherSwitch(const char* value);
/// The game's quarter-size fog and sky over the target's previous colour.
bool RunQuarterFog(HostPassContext* context, const HostPassDraw* draw);
/// The draw that binds the sun's shadow map: notes it for the fog volume. Never stands in.
bool NoteVolumetricShadow(HostPassContext* context, const HostPassDraw* draw);
/// The game's scene fog composite, with the fog volume when a shadow map was noted.
bool RunSceneFog(HostPassContext* context, const HostPassDraw* draw);

// Fill, bloom bright and combine, motion blur, sun shafts, anti-aliasing.

/// The game's fill of a colour target with one colour, with its channel mask, viewport and
/// scissor.
bool RunFill(HostPassContext* context, const HostPassDraw* draw);
/// The game's bright pass: four taps thresholded by rows of constants that a depth comparison
/// at each tap chooses.
bool RunBloomBright(HostPassContext* context, const HostPassDraw* draw);
/// The game's sum of four bloom levels, added to the target by its alpha.
bool RunBloomCombine(HostPassContext* context, const HostPassDraw* draw);

/// The game's motion blur in four steps: each pixel's capped screen motion; the longest
/// motion of each 20x20 tile; the frame gathered along the pixel's and the tile's motion; the
/// blurred frame laid over the frame by the motion's length.
bool RunMotionPrep(HostPassContext* context, const HostPassDraw* draw);
bool RunMotionTileMax(HostPassContext* context, const HostPassDraw* draw);
bool RunMotionGather(HostPassContext* context, const HostPassDraw* draw);
bool RunMotionComposite(HostPassContext* context, const HostPassDraw* draw);

/// The game's light shafts: the share of open sky met on a march towards the sun.
bool RunSunShafts(HostPassContext* context, const HostPassDraw* draw);

/// The game's anti-aliasing edge detection on colour, with the game's stencil writes.
bool RunAaEdges(HostPassContext* context, const HostPassDraw* draw);
/// The game's anti-aliasing neighbourhood blend into colour target 0, with the motion's
/// length into colour target 1.
bool RunAaBlend(HostPassContext* context, const HostPassDraw* draw);
/// The game's anti-aliasing blend weights from the edges in its target, through its area and
/// search tables, with the game's stencil test.
bool RunAaWeights(HostPassContext* context, const HostPassDraw* draw);

// Occlusion, reflections, the opaque depth, camera motion and the scene copy.

/// The game's linear depth: 1 / (scale * depth + bias).
bool RunLinearDepth(HostPassContext* context, const HostPassDraw* draw);
/// The game's 64-tap ambient occlusion, its kernel compiled into one pipeline per kernel (four
/// at most), times a horizon term from the scene fog's camera rays with the enhanced effects.
bool RunAmbientOcclusion(HostPassContext* context, const HostPassDraw* draw);
/// The game's depth-aware five-tap blur of the occlusion, point or bilinear as its sampler.
bool RunAoBlur(HostPassContext* context, const HostPassDraw* draw);
/// The horizon term's switch: off when its text starts with '0' (null: unset).
bool GtaoSwitchOn(const char* value);

/// The reflection buffers: the lit frame halved and quartered with its signed depth, the gap
/// fill of the traced reflections and their blur.
bool RunSsrHalf(HostPassContext* context, const HostPassDraw* draw);
bool RunSsrQuarter(HostPassContext* context, const HostPassDraw* draw);
bool RunSsrFill(HostPassContext* context, const HostPassDraw* draw);
bool RunSsrBlur(HostPassContext* context, const HostPassDraw* draw);
/// An image for a report: "{address} {w}x{h} {format}[ depth]".
std::string DescribeImage(const Image& image);

/// The reflection trace's quality level (0 off to 4 epic) from its switch text (null: unset,
/// medium); any other text, capitals included, is medium.
u32 SsrQualityOf(const char* value);
/// The level in force, read by every trace and mirror run: the PC settings' level
/// (Render::LiveSettings::ssr_level, which SetSsrQuality writes too) once one is set, else
/// the one VANTOR_SSR_QUALITY chose at the first run.
u32 SsrQuality();
void SetSsrQuality(u32 level);
/// The reflection trace at quarter resolution.
bool RunSsrTrace(HostPassContext* context, const HostPassDraw* draw);
/// The reflection composite with the program's own mirror reflections (enhanced effects).
bool RunSsrMirror(HostPassContext* context, const HostPassDraw* draw);
/// The mirror's switch: 0 off, 1 on, 2 the debug view (null: unset, on).
u32 SsrMirrorMode(const char* value);

/// The water entry: keeps the depth before the water for the power lights; always false.
bool CopyOpaqueDepth(HostPassContext* context, const HostPassDraw* draw);
/// VANTOR_POWER_LIGHTS turns the power lights (and the depth copy) off: its leading decimal
/// number is 0 or less, or it has none. Unset: on.
bool PowerLightsOff();
bool PowerLightsOffFor(const char* value);

/// The game's camera motion: each pixel reprojected through the game's 3x4 matrix.
bool RunCameraMotion(HostPassContext* context, const HostPassDraw* draw);

/// The game's scene copy: its own indexed mesh drawn with the pass's vertex decoding.
bool RunSceneCopy(HostPassContext* context, const HostPassDraw* draw);

} // namespace Render::Vk::HostPasses
