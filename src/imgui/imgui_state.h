#pragma once

// The small pieces of overlay state that several subsystems share: the count of overlays that
// read the pad themselves, the large overlay font, the show-FPS flag and the id of the window
// that hosts the game picture. Any thread, unless a line says otherwise.

#include <atomic>
#include "common/types.h"

// Declared as imgui.h does, so that the pad library reads the count without ImGui's headers.
struct ImFont;
typedef unsigned int ImGuiID;

namespace ImGui::Core {

/// How many overlays read the pad themselves (the in-game PC settings window). While it is not
/// 0 the game's pad reads get a pad at rest, and the overlay claims no key or pad event.
inline std::atomic<s32> gamepad_capture_count{0};
void AcquireGamepadInputCapture();
/// Never lowers the count below 0 (an unmatched release is logged).
void ReleaseGamepadInputCapture();

/// The developer overlay shows the frame-rate readout while this is set.
inline std::atomic<bool> show_fps{false};

/// The large overlay font, set by the overlay core before its first frame; null where none was
/// loaded (overlays then use ImGui's default font). Read on the frame's thread.
inline ImFont* overlay_font = nullptr;

/// The name of the presenter's game-picture window, which covers the whole viewport.
inline constexpr const char* DisplayWindowName = "Display##game_display";
/// The id of that window (what the frame start returns): while it has the navigation focus,
/// input goes to the game. Set by the overlay core's start.
inline std::atomic<ImGuiID> dockspace_host_id{0};

} // namespace ImGui::Core
