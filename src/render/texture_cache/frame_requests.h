#pragma once

// Process-wide values the texture cache's once-a-frame collection owns or takes: the shader
// clock it publishes, the frame-dump request of the hotkey, and the shadow-map resolution the
// settings ask for.

#include <array>
#include <atomic>
#include "common/types.h"

namespace Render {

/// Seconds since the collection's first run, modulo 1024: the shaders' time.
inline std::atomic<f32> g_shader_clock{0.0f};
/// The shader clock as the effects read it (seconds, wrapping at 1024).
inline f32 EffectTime() {
    return g_shader_clock.load(std::memory_order_relaxed);
}
/// Bit 0: dump the cache's recent pictures at the next frame end (set by the input action).
inline std::atomic<u8> g_frame_dump_request{0};
/// The sun and spot shadow-map scales the settings ask for; 0 = no request.
inline std::array<std::atomic<f32>, 2> g_requested_shadow_scales{};

} // namespace Render
