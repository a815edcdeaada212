#pragma once

// The upscaler's latency markers: the graphics driver marks the start of each frame the game
// submits. Until an upscaler installs its markers the marks go nowhere.

#include <atomic>

namespace Render::Vk::Dlss {

class LatencyMarkers {
public:
    virtual ~LatencyMarkers() = default;
    virtual void MarkFrameStart() {}
};

inline std::atomic<LatencyMarkers*> g_latency_markers{nullptr};

/// The upscaler's markers (null: none). The object outlives its installation.
inline void SetLatencyMarkers(LatencyMarkers* markers) {
    g_latency_markers.store(markers, std::memory_order_release);
}

/// Starts a new frame for the latency markers. Any thread.
inline void MarkFrameStart() {
    if (LatencyMarkers* markers = g_latency_markers.load(std::memory_order_acquire)) {
        markers->MarkFrameStart();
    }
}

} // namespace Render::Vk::Dlss
