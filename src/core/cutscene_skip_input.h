#pragma once

// The input the cutscene skip reads each frame, set where the window and the input bindings
// see it: bytes, written by the window's event thread and the input's threads, read (the
// player-input event taken and cleared) by the skip on the presenter's thread.

#include <atomic>
#include "common/types.h"

namespace Core::CutsceneSkip {

/// 1 while the skip action's binding is held.
inline std::atomic<u8> skip_action_held{0};
/// 1 while a gamepad's east face button is down.
inline std::atomic<u8> pad_skip_held{0};
/// 1 while Enter, Escape or Space is down.
inline std::atomic<u8> confirm_held{0};
/// Set to 1 by a mouse-button press outside menu mode and by a press (not a repeat) of R.
inline std::atomic<u8> player_input_event{0};

} // namespace Core::CutsceneSkip
