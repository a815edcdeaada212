#pragma once

// The two reflection passes whose parameters exceed the smallest push-constant limit, split
// into recognition (every check, the push constants and the records they hand on) and the
// draw, so that the recognition can be checked against a larger limit than the device's.

#include <array>
#include <optional>
#include "common/types.h"
#include "render/texture_cache/image.h"
#include "render/vulkan/host_passes/pass_pipeline.h"

namespace Render::Vk::HostPasses {

inline constexpr u32 SsrTracePush = 236;
inline constexpr u32 SsrMirrorPush = 184;

struct SsrTraceDraw {
    Image* target = nullptr;
    ImageViewInfo target_view;
    std::array<PassInput, 4> inputs{}; ///< quarter, normals, quarter (linear), history
    std::array<u32, 59> push{};
};
/// The trace's checks in order; on success the push constants are filled, TraceConstants
/// are kept with trace_valid set, and the frame counter has moved on.
std::optional<SsrTraceDraw> RecogniseSsrTrace(HostPassContext& context, const HostPassDraw& draw);
void DrawSsrTrace(HostPassContext& context, SsrTraceDraw& recognised);

struct SsrMirrorDraw {
    Image* target = nullptr;
    ImageViewInfo target_view;
    /// The game's reflections, the lit frame, normals, G-buffer depth, gloss, stencil.
    std::array<PassInput, 6> inputs{};
    std::array<u32, 46> push{};
};
/// The composite's checks in order (consuming both input flags first); none when the pass is
/// off or the draw is left to the game.
std::optional<SsrMirrorDraw> RecogniseSsrMirror(HostPassContext& context,
                                                const HostPassDraw& draw);
void DrawSsrMirror(HostPassContext& context, SsrMirrorDraw& recognised);

/// The trace's row for a quality level: step, maximum steps, refinement steps.
std::array<f32, 3> SsrTraceRow(u32 level);
/// The mirror's row: steps, growth per step.
std::array<f32, 2> SsrMirrorRow(u32 level);

} // namespace Render::Vk::HostPasses
