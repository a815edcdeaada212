#pragma once

#include <functional>
#include <string>
#include "common/types.h"
#include "render/vulkan/vk_common.h"

// The draw-stream side of upscaling, as pure decisions: the resolve's camera jitter (the
// phase count the game's jitter hook reads and the sub-pixel offset handed to the upscaler),
// and the full-size HUD redirect's per-draw state machine. The rasterizer feeds them the draw's
// registers and pipeline facts on its recording thread.
namespace Render::Vk {

/// A format's name as the logs write it ("R8G8B8A8Unorm").
std::string UpscalerFormatName(VkFormat format);

namespace UpscalerJitter {

/// The jitter phase code of the game's jitter constant: 1 for 0.5..1.5, 2 for 1.5..2.5, 3 for a
/// magnitude below 0.5 (T2x off), 0 otherwise.
u8 PhaseCode(float constant);
/// The phase count for the jitter hook: 0 with the game's own jitter (mode 0) or no render
/// width; else ceil(8 r^2) for the display-to-render ratio r (at least 1), within 8..72.
u32 PhaseCount(u8 jitter_mode, u32 render_width, u32 display_width);
/// The radical inverse of n in base b (the Halton sequence).
double RadicalInverse(u32 n, u32 base);

struct Offset {
    float x = 0.0f;
    float y = 0.0f;
    /// Not one of the two diagonal T2x positions (counted as a Halton frame).
    bool halton = false;
};
/// The frame's offset in render pixels: the Halton position of the game's index when the hook
/// runs the sequence (index x 1024 in 0.5..72.5), else the position of the phase code.
Offset FrameOffset(float jitter_index, bool hook_installed, u8 phase_code);

} // namespace UpscalerJitter

/// What the HUD redirect reads of one draw.
struct HudDrawFacts {
    u64 depth_base = 0;        ///< DB_Z_READ_BASE
    bool depth_valid = false;  ///< the Z format is not invalid
    u32 depth_pitch = 0;       ///< (pitch tile max + 1) x 8
    bool z_enable = false;
    bool z_write = false;
    u32 z_function = 0;
    u32 color_mask = 0;        ///< the pipeline's colour-target mask
    u64 color0_address = 0;    ///< colour target 0's guest address
    u32 color0_format = 0;     ///< its Vulkan format as the device supports it
    u32 samples = 1;
    u64 pixel_shader_hash = 0;
};

/// The full-size HUD's state over a frame's draws: armed by the resolve, begun at the game's
/// depth reset before its HUD (or, paused in a menu, at the first draw into the layer), HUD
/// draws into the layer redirected, ended by a shadow pass, a pass into another target, the
/// game's marker shader or 2000 draws without a begin.
class HudRedirect {
public:
    static constexpr u64 SceneDepthBase = 0x26B2000;
    static constexpr u64 MarkerShader = 0x529286b5;

    /// Armed for the rest of the frame, with the layer's address and format and the render
    /// width; a view of the HUD target in another format is asked of `view_for`.
    void Arm(u64 layer_address, u32 layer_format, u32 render_width,
             std::function<bool(u32 format)> view_for);
    void Disarm() { armed = active = false; }

    /// Decides one draw; true when it goes to the HUD targets. `changed` tells whether the
    /// redirection differs from the previous draw's (the dynamic state is remade then).
    bool Decide(const HudDrawFacts& draw, bool paused, bool& changed);

    bool Armed() const { return armed; }
    bool Active() const { return active; }
    u32 HudDraws() const { return hud_draws; }
    u64 EndedAtShadowPass() const { return ended_at_shadow_pass; }
    u64 EndedWithoutMarker() const { return ended_without_marker; }
    /// Both end counters back to 0 once the statistics printed them.
    void ResetEndCounts() { ended_at_shadow_pass = ended_without_marker = 0; }
    /// The last redirected draw renders into a view in another format than the target's.
    bool UsesOtherView() const { return other_view; }

private:
    bool armed = false;
    bool active = false;
    bool redirect = false;
    bool other_view = false;
    u32 hud_draws = 0;
    u32 draws_since_resolve = 0;
    u64 ended_at_shadow_pass = 0;
    u64 ended_without_marker = 0;
    u64 layer_address = 0;
    u32 layer_format = 0;
    u32 render_width = 0;
    std::function<bool(u32)> view_for;
};

} // namespace Render::Vk
