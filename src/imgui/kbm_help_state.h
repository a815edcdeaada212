#pragma once

// What the keyboard-and-mouse help overlay shows of the input: the "SHAKING" label while the
// pad shakes, and the touch marker of the mouse's touchpad mode (x and y in 0..1). Any thread.

#include <atomic>

namespace ImGui::KbmHelp {

inline std::atomic<bool> motion_shaking{false};

struct TouchMarker {
    std::atomic<float> x{0.5f};
    std::atomic<float> y{0.5f};
    std::atomic<bool> touching{false};
};
inline TouchMarker touch_marker;

} // namespace ImGui::KbmHelp
