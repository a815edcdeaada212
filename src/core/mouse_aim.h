#pragma once

// The mouse-aim switch of the camera hook: whether mouse motion turns the camera directly.
// Decided on first use from VANTOR_MOUSE_AIM (on unless it is set and begins with "0"), then
// changed by the in-game PC settings. Any thread.

#include <atomic>
#include "common/env_switch.h"
#include "common/types.h"

namespace Core::MouseAim {

namespace Detail {
/// -1 undecided, 0 off, 1 on.
inline std::atomic<s32> state{-1};
} // namespace Detail

inline void SetEnabled(bool on) {
    Detail::state.store(on ? 1 : 0, std::memory_order_relaxed);
}

inline bool IsEnabled() {
    s32 state = Detail::state.load(std::memory_order_relaxed);
    if (state < 0) {
        const auto text = Common::GetEnvSwitch("VANTOR_MOUSE_AIM");
        s32 expected = -1;
        const s32 decided = (!text || !text->starts_with("0")) ? 1 : 0;
        Detail::state.compare_exchange_strong(expected, decided, std::memory_order_relaxed);
        state = Detail::state.load(std::memory_order_relaxed);
    }
    return state == 1;
}

/// Back to undecided (tests).
inline void ResetForTesting() {
    Detail::state.store(-1, std::memory_order_relaxed);
}

} // namespace Core::MouseAim
