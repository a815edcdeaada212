// The rules behind the launcher's setting rows: which rows show while the upscalers are in a
// given state, a row's current value and its caption, and what a change writes with it. They
// keep no state: every answer is worked out from the settings lines at the call.
#pragma once

#include "app/app_settings.h"
#include "app/launcher/launcher_pages.h"
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace App::Launcher {

struct LauncherContext;

/// The first row with the key, pages and rows in order; null when none has it.
const LauncherRow* FindRow(const std::vector<LauncherPage>& pages, std::string_view key);

/// The value on the last line holding the row's key, else (no line, or an empty value) the
/// row's default. The three
/// detail keys give their level word (older words mapped), or the default for any other text.
std::string CurrentRowValue(const std::vector<std::string>& lines, const LauncherRow& row);
/// The DLSS mode, lower case: "false" for off, "dlaa" for on.
std::string CurrentDlssMode(const std::vector<LauncherPage>& pages,
                            const std::vector<std::string>& lines);
/// The FSR 3 mode, lower case: "off", or "native" for on.
std::string CurrentFsr3Mode(const std::vector<LauncherPage>& pages,
                            const std::vector<std::string>& lines);

/// DLSS can run, is chosen, and FSR 3 is not taking its place.
bool DlssInUse(const LauncherContext& ctx);
/// Whether the row of the key is drawn at all.
bool IsRowVisible(const LauncherContext& ctx, std::string_view key);
/// The caption of the current value of the key's row on that page (empty when the page has
/// no such row). When no stored value matches: "On" or "Off" for a switch row or a flag word,
/// else the value as stored.
std::string RowValueLabel(const LauncherContext& ctx, int page, std::string_view key);

/// Writes the value and what comes with it: a quality preset writes its detail keys, a detail
/// key turns the preset into "custom", frame generation turns Reflex on. A locked row writes
/// nothing.
void SetRowValue(LauncherContext& ctx, const LauncherRow& row, std::string_view value);
/// Writes the preset's nine detail keys (and FSR with sharpening for the upscaling presets
/// while neither DLSS nor FSR 3 is in use).
void ApplyPresetToRows(LauncherContext& ctx, const QualityPreset& preset);

/// The folder is named and folder / name is a regular file (links followed).
bool FileExistsIn(const std::filesystem::path& folder, std::string_view name);

} // namespace App::Launcher
