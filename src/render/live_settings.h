#pragma once

// Values the in-game PC settings hand to parts of the renderer that adopt them on their own
// threads, and facts those parts publish back for the settings. Each is one atomic, written and
// read without a lock; -1 (or the stated value) means "not set by the settings".

#include <atomic>
#include "common/types.h"

namespace Render::LiveSettings {

/// Screen-space reflections: 0 off, 1 low, 2 medium, 3 high, 4 epic (the render passes).
inline std::atomic<s32> ssr_level{-1};
/// Objects under this size cast no shadow / are left out of reflections (the rasterizer).
inline std::atomic<s32> shadow_cull_threshold{-1};
inline std::atomic<s32> reflection_cull_threshold{-1};
/// The presenter's FSR 1 pass and its sharpening: -1 as configured, 0 off, 1 on.
inline std::atomic<s32> fsr1_enable{-1};
inline std::atomic<s32> fsr1_rcas{-1};
/// The DLSS mode the upscaler uses from now on (Dlss::ModeSetting): 0xFF none, else 0 off,
/// 1 DLAA, 2 quality, 3 balanced, 4 performance.
inline std::atomic<u32> dlss_mode_override{0xFF};
/// FSR 3 frame generation wanted by the player: the switch's choice at start (the FSR 3
/// layers), then the settings'; the swapchain's owner choice reads it.
inline std::atomic<bool> fsr3_fg_wanted{false};

// Facts of the upscalers, published by their layers once the upscaler choice is made (FSR 3
// frame generation's on by the swapchain, whenever it is made).
inline std::atomic<bool> dlss_fg_available{false};
inline std::atomic<bool> reflex_available{false};
/// Frames DLSS frame generation can make between two of the game's (1 to 3).
inline std::atomic<u32> dlss_fg_max_generated{1};
inline std::atomic<bool> fsr3_fg_available{false};
inline std::atomic<bool> fsr3_fg_on{false};
/// FSR 3 frame generation failed since the program started.
inline std::atomic<bool> fsr3_fg_failed{false};

} // namespace Render::LiveSettings

namespace Render::LiveSettings {
/// The frame at which the renderer last recognised the game's menu backdrop; 0 never.
inline std::atomic<u64> menu_seen_frame{0};
} // namespace Render::LiveSettings
