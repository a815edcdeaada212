#pragma once

// What the window and the menu mouse ask of the game-UI hook: notes of the menu keys the
// player pressed, whether the game shows its options list page (the pause screen the hook
// builds its PC Settings page on), and the hook's PC Settings page. Hook's own bodies are the
// null object: no hook installed, so no page is ever recognised and nothing is queued.

#include "common/hook_slot.h"
#include <string>
#include <string_view>
#include <vector>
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

/// Page name hashes of the game's main menu.
inline constexpr u64 PauseScreenPage = 0xAFD29C6E627DF6F4;
inline constexpr u64 PageA = 0xA56CC745781F33E9;
inline constexpr u64 PageB = 0x0DB7E58F9DC7B9E7;

/// One item of the game's main menu as the menu hook saw it.
struct MenuItem {
    u64 id = 0;
    float left = 0, top = 0, right = 0, bottom = 0; ///< 1920x1080 screen space
    u8 focused = 0;
    u8 reachable = 0; ///< the game's navigation can reach it from the focus
};

/// The snapshot of the game's main menu the menu hook publishes at each of its updates.
struct MenuState {
    u64 menu = 0; ///< the menu object's address; 0: none seen
    u32 generation = 0;
    u64 page = 0;  ///< the page's name hash, 0 without a page
    u64 focus = 0; ///< the focused item's id
    u8 pause_menu = 0;
    u8 takes_input = 0;
    u8 page_a_flag = 0;
    u8 mask_0x10 = 0; ///< some action of the menu has mask 0x10
    std::vector<MenuItem> items;
    s64 time_ns = 0; ///< steady clock, when it was built
    u8 valid = 0;    ///< in a reader's copy: the snapshot is fresh (at most 250 ms old)
};

/// The selected line of the game's Options script; read false when it could not be read.
struct OptionsSelection {
    u32 line = 0;
    bool read = false;
};

/// One line of the PC Settings page below its title: a group line has an empty text; a row
/// shows its current choice's label, or its constraint text (constrained set) while it can't
/// change.
struct PcLine {
    std::string text;
    bool constrained = false;
};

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
    /// A copy of the menu snapshot; not valid when none is fresh.
    virtual MenuState ReadMenuState() const { return {}; }
    /// Asks the next main-menu update to move the focus to the item (when it can reach it).
    virtual void SetPointer(u64 menu, u32 generation, u64 target) {}
    /// The overlay's frame: the flip count, and whether the menu mouse is armed (it traces the
    /// menu script after a menu key while armed).
    virtual void OnFrame(bool armed, u64 frame) {}
    /// The hook's own "[P] PC Settings" prompt is in the pause screen's footer.
    virtual bool PcPromptShown() const { return false; }
    /// The PC Settings page's rows, its lines (group lines included) and the row on a line.
    virtual s32 RowCount() const { return 0; }
    virtual std::vector<PcLine> ListRows() const { return {}; }
    virtual s32 RowForLine(u32 line) const { return -1; }
    /// The Options script's selected line, and a step for its Down handler.
    virtual OptionsSelection ReadOptionsSelection() { return {}; }
    virtual bool SetDownStep(u32 step) { return false; }
};

/// One PC setting as the game's menu offers it.
struct PcMenuRow {
    s32 page = 0;
    std::string key;
    std::string label;
    std::vector<std::string> labels;
    s32 choice = 0;
    std::string lock_reason; ///< empty when the row can change
};

/// Where the PC Settings page takes its rows from and sends the player's choices; the null
/// object has no rows.
class PcSettingsSource {
public:
    virtual ~PcSettingsSource() = default;
    virtual std::vector<PcMenuRow> MenuRows() { return {}; }
    virtual std::vector<std::string> PageTitles() { return {}; }
    virtual void SetChoice(const std::string& key, s32 index) {}
};

inline Common::HookSlot<PcSettingsSource> g_pc_settings;

inline PcSettingsSource& GetPcSettings() {
    return g_pc_settings.Get();
}
/// Installs the source (null: the null object again). It outlives its installation.
inline void SetPcSettings(PcSettingsSource* source) {
    g_pc_settings.Set(source);
}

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
/// Queues a step of a PC Settings row's value (the same as QueueChoiceStep).
inline void RowEntry(s32 row, s32 delta) {
    GetHook().QueueChoiceStep(row, delta);
}
inline s32 RowCount() {
    return GetHook().RowCount();
}
inline std::vector<PcLine> ListRows() {
    return GetHook().ListRows();
}
inline s32 RowForLine(u32 line) {
    return GetHook().RowForLine(line);
}
inline OptionsSelection ReadOptionsSelection() {
    return GetHook().ReadOptionsSelection();
}
inline bool SetDownStep(u32 step) {
    return GetHook().SetDownStep(step);
}
inline MenuState ReadMenuState() {
    return GetHook().ReadMenuState();
}
inline void SetPointer(u64 menu, u32 generation, u64 target) {
    GetHook().SetPointer(menu, generation, target);
}
inline void OnFrame(bool armed, u64 frame) {
    GetHook().OnFrame(armed, frame);
}
/// True while no fresh menu is seen, else whether it shows page A.
inline bool OnMenuPageA() {
    const MenuState state = ReadMenuState();
    return !state.valid || state.page == PageA;
}
inline bool OnMenuPageB() {
    const MenuState state = ReadMenuState();
    return state.valid && state.page == PageB;
}
inline bool OnMenuPageBFlagged() {
    const MenuState state = ReadMenuState();
    return state.valid && state.page == PageB && state.mask_0x10 != 0;
}

} // namespace Core::GameUi
