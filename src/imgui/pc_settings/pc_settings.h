#pragma once

// The in-game PC settings: one table of the options that can change while the game runs,
// rebuilt from settings.ini and the live state whenever the settings window opens or the
// game's own menu asks for its PC pages. A change (Row::Step) writes settings.ini at once,
// applies a live row to the part of the program that uses it and keeps related rows
// consistent.
//
// The table is shared by the overlay thread and the game thread: every access holds
// TableMutex() (recursive, so a change may look up and change other rows). Lock order: the
// table, then the parked-action slot, then settings.ini's own lock. Parked actions run outside
// the table's lock.

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>
#include "common/types.h"
#include "imgui/pc_settings/settings_ini.h"

struct SDL_Window;

namespace ImGui::PcSettings {

struct Row {
    s32 page = 0; ///< 0 display, 1 graphics, 2 upscaling, 3 controls
    const char* section = "";
    const char* key = "";
    const char* label = "";
    const char* help = "";
    std::vector<std::string> values; ///< stored values; empty for the sensitivity slider
    std::vector<std::string> labels; ///< one per value
    bool live = true;
    s32 choice = 0;
    s32 start_choice = 0; ///< the choice the last build found

    /// Moves the choice by delta (wrapping), unless the row is locked or has no values; writes
    /// settings.ini, applies a live row and keeps the related rows consistent.
    void Step(s32 delta);
    const std::string& Value() const { return values[static_cast<size_t>(choice)]; }
};

/// The table. Hold TableMutex() while reading or changing it.
extern std::vector<Row> rows;
std::recursive_mutex& TableMutex();

/// Rebuilds the table from settings.ini and the live state.
void BuildRows();
/// The map's value of key when present and not empty, else the fallback.
std::string IniValueOr(const IniValues& values, std::string_view key, std::string_view fallback);
/// Why the row of key cannot change now, or null.
const char* LockReason(std::string_view key);
/// The first row of key, or null (under the table's lock).
Row* FindRow(std::string_view key);

/// Sets another row's choice (index within its values) from inside the change logic:
/// written and, when live, applied; lock reasons are not asked.
void ForceChoice(std::string_view key, s32 index);
/// Hands a live row's value to its receiver.
void ApplyLive(const Row& row);

/// Runs the action now, or parks it while the game clock stands still (the last one parked
/// wins).
void PostDeferredApply(std::function<void()> action);
/// Runs the parked action, if any; called whenever the game clock runs.
void RunDeferredApply();
/// The DLSS (fsr3 false) or FSR 3 (fsr3 true) choice; an empty mode switches upscaling off.
void ApplyUpscalerChoice(bool fsr3, const std::string& mode);

/// Carries out the display-mode settings on the game window; main thread only. dlss_mode,
/// when not empty, is given to the game's render-size code again afterwards.
void ApplyDisplayModeOnMainThread(SDL_Window* window, const std::string& dlss_mode);
/// How a display-mode change reaches the main thread: the poster runs the call there with the
/// game window, without the caller waiting. Until one is set, display-mode changes stop at
/// the settings. Set by the window.
using MainThreadCall = std::function<void(SDL_Window*)>;
using MainThreadPoster = void (*)(MainThreadCall call);
void SetMainThreadPoster(MainThreadPoster poster);

/// One row as the game's own options menu shows it.
struct MenuRow {
    s32 page = 0;
    std::string key;
    std::string label;
    std::vector<std::string> labels;
    s32 choice = 0;
    bool live = true;
    std::string lock_reason; ///< empty when the row can change
};
/// Rebuilds the table and copies every row that has values.
std::vector<MenuRow> MenuRows();
/// "PC DISPLAY", "PC GRAPHICS", "DLSS / FSR", "PC CONTROLS".
const std::vector<std::string>& PageTitles();
/// The game's menu chose index for key: steps the row by the difference. Unknown keys,
/// indexes outside the row and the current index do nothing.
void SetChoice(const std::string& key, s32 index);

} // namespace ImGui::PcSettings
