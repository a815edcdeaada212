#pragma once

// The upscaler's latency markers: the graphics driver marks the start of each frame the game
// submits. Until an upscaler installs its markers the marks go nowhere.

#include "common/hook_slot.h"

namespace Render::Vk::Dlss {

class LatencyMarkers {
public:
    virtual ~LatencyMarkers() = default;
    virtual void MarkFrameStart() {}
};

inline Common::HookSlot<LatencyMarkers> g_latency_markers;

/// The upscaler's markers (null: none). The object outlives its installation.
inline void SetLatencyMarkers(LatencyMarkers* markers) {
    g_latency_markers.Set(markers);
}

/// Starts a new frame for the latency markers. Any thread.
inline void MarkFrameStart() {
    g_latency_markers.Get().MarkFrameStart();
}

} // namespace Render::Vk::Dlss
