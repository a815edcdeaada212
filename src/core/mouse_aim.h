#pragma once

// Mouse aim: relative mouse motion turns the game's camera directly. The camera hook (its
// install, the cave and the host side in core/game_hooks/mouse_aim.cpp) adds the pending mouse
// step to the camera's angles each frame; the window adds motion, the mouse polling ticks, and
// the PC settings switch the feature on and off while the game runs.
//
// The switch itself lives here, header-only, so that the input and the PC settings can ask it
// without linking the hooks: decided on first use from VANTOR_MOUSE_AIM (on unless it is set
// and begins with "0"), then changed by SetEnabled. Any thread.

#include <atomic>
#include "common/env_switch.h"
#include "common/logging/log.h"
#include "common/types.h"

namespace Core::MouseAim {

namespace Detail {
/// -1 undecided, 0 off, 1 on.
inline std::atomic<s32> state{-1};
/// The hook's mailbox (pending step at +0), null until the hook is in.
inline std::atomic<u8*> mailbox{nullptr};
} // namespace Detail

/// Whether the camera hook is installed.
inline bool IsInstalled() {
    return Detail::mailbox.load(std::memory_order_acquire) != nullptr;
}

/// Switches mouse aim on or off; a step still waiting for the camera is dropped.
inline void SetEnabled(bool on) {
    Detail::state.store(on ? 1 : 0, std::memory_order_relaxed);
    LOG_INFO(Core, "Mouse aim: {}", on ? "on" : "off");
    if (u8* const mailbox = Detail::mailbox.load(std::memory_order_acquire)) {
        std::atomic_ref<u64>(*reinterpret_cast<u64*>(mailbox)).store(0, std::memory_order_relaxed);
    }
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

/// The install, first of the game hooks: patches the store of the camera's angles.
void InstallCameraHook(u8* image_base, u64 image_size);
/// A mouse motion of the window, in pixels (window's event thread).
void AddMouseDelta(float dx, float dy);
/// The mouse polling's periodic check (every 33 ms): camera live or idle, the follow byte.
void Tick();

/// The same two with the time given (steady clock, ns).
void AddMouseDeltaAt(float dx, float dy, s64 now_ns);
void TickAt(s64 now_ns);

/// Back to undecided (tests).
inline void ResetForTesting() {
    Detail::state.store(-1, std::memory_order_relaxed);
}

/// Forgets the installed hook and every setting read at its install (tests).
void ResetHookForTesting();

} // namespace Core::MouseAim
