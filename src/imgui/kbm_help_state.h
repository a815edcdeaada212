#pragma once

// What the keyboard-and-mouse help overlay shows of the input: the guide itself (flipped by the
// help key), the "SHAKING" label while the pad shakes, and the touch marker of the mouse's
// touchpad mode (shown while the mouse places the finger; x and y in 0..1, top left 0). Any
// thread.

#include <atomic>

namespace ImGui::KbmHelp {

inline std::atomic<bool> guide_visible{false};
inline std::atomic<bool> motion_shaking{false};

struct TouchMarker {
    std::atomic<float> x{0.5f};
    std::atomic<float> y{0.5f};
    std::atomic<bool> touching{false};
    std::atomic<bool> shown{false};
};
inline TouchMarker touch_marker;

} // namespace ImGui::KbmHelp
