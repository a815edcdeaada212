#pragma once

// What the window and the menu mouse ask of the game-UI hook: notes of the menu keys the
// player pressed, whether the game shows its options list page (the pause screen the hook
// builds its PC Settings page on), and the hook's PC Settings page. Hook's own bodies are the
// null object: no hook installed, so no page is ever recognised and nothing is queued.

#include "common/hook_slot.h"
#include <string_view>
#include "common/types.h"

namespace Core::GameUi {

/// The hash under which the game finds a text: h = h * 101 + the key's byte in lower case, for
/// each byte, modulo 2^64, from 0.
inline u64 TextHash(std::string_view key) {
    u64 hash = 0;
    for (const char c : key) {
        const u8 byte = static_cast<u8>(c);
        hash = hash * 101 + (byte >= 'A' && byte <= 'Z' ? byte + 32 : byte);
    }
    return hash;
}

class Hook {
public:
    virtual ~Hook() = default;

    /// A menu key went down at that flip count (the hook traces the menu script after it).
    virtual void OnMenuKey(std::string_view name, u64 frame) {}
    /// A fresh menu snapshot shows the options list page.
    virtual bool IsPauseScreen() const { return false; }
    /// The same, while the hook's PC Settings page is up.
    virtual bool OnPauseScreen() const { return false; }
    /// Asks the game's menu to open the PC Settings page at the next chance.
    virtual void RequestPcPage() {}
    /// Moves a captured options row's choice by `steps` (wrapping); bad rows are ignored.
    virtual void QueueChoiceStep(s32 row, s32 steps) {}
};

inline Common::HookSlot<Hook> g_hook;

/// The installed hook, or the null object.
inline Hook& GetHook() {
    return g_hook.Get();
}

/// Installs the hook (null: the null object again). It outlives its installation.
inline void SetHook(Hook* hook) {
    g_hook.Set(hook);
}

inline void OnMenuKey(std::string_view name, u64 frame) {
    GetHook().OnMenuKey(name, frame);
}
inline bool IsPauseScreen() {
    return GetHook().IsPauseScreen();
}
inline bool OnPauseScreen() {
    return GetHook().OnPauseScreen();
}
inline void RequestPcPage() {
    GetHook().RequestPcPage();
}
inline void QueueChoiceStep(s32 row, s32 steps) {
    GetHook().QueueChoiceStep(row, steps);
}

} // namespace Core::GameUi
