// The process-wide first pad, which the window and the menu mouse press: put back at rest
// between tests, and watched for the releases their timers make.
#pragma once

#include <chrono>
#include "input/controller.h"
#include "support/wait.h"

namespace Test {

inline Input::GameController& FirstPad() {
    return Input::GetGameControllers()[0];
}

/// No button down, the sticks centred, the triggers at 0.
inline void ResetFirstPad() {
    auto& pad = FirstPad();
    pad.Button(~0u, false);
    for (int axis = 0; axis < 4; ++axis) {
        pad.Axis(axis, Input::StickCentre);
    }
    pad.Axis(4, 0);
    pad.Axis(5, 0);
}

inline u32 FirstPadButtons() {
    return FirstPad().State().buttons;
}

/// Milliseconds from `since` until every one of `buttons` is up on the first pad; -1 when
/// they are still down at the hang limit.
inline double MsUntilReleased(u32 buttons, std::chrono::steady_clock::time_point since =
                                               std::chrono::steady_clock::now()) {
    return MsUntil([buttons] { return (FirstPadButtons() & buttons) == 0; }, since);
}

} // namespace Test
