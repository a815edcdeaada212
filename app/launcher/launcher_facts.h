// What the launcher knows before its first frame: the upscaler libraries beside the program and
// what the graphics card can use them for, the card's short name, the window sizes offered,
// the game's title id, the time played (from the emulator's play_time.txt) and the age of the
// last save. Fixed while the launcher runs.
#pragma once

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace App::Launcher {

struct LauncherContext;

/// Fills the context's start-up facts, in order: the DLSS files in program_folder/dlss, the
/// card (and the low-memory defaults of the page table), the card's short name, the title id,
/// the play-time and save texts, the window size text and "Show at start" from the settings
/// lines, the FSR 3 loader, and the quality preset written into the detail rows. The pages and
/// settings lines must be in place. An empty program folder finds no library.
void GatherStartupFacts(LauncherContext& ctx, const std::filesystem::path& program_folder);

/// The card name without its vendor words ("NVIDIA ", "GeForce ", "AMD ", "Radeon(TM) ",
/// "Intel(R) ", " GPU", the first of each); "Unknown GPU" when nothing is left.
std::string ShortGpuName(std::string_view name);

/// The sizes offered for windowed mode: each display mode at least 1280 x 720, then
/// 1280 x 720, 1920 x 1080 and the desktop size; once each, by width then height.
std::set<std::pair<int, int>> WindowSizes(const std::vector<std::pair<int, int>>& modes,
                                          std::pair<int, int> desktop);

/// "{h}h {mm}m played" from the first line of the play-time file that names the title id and
/// has hours and minutes after it; empty when there is none (or the file is over 1 MiB).
std::string PlayTimeText(const std::filesystem::path& play_time_file, std::string_view title_id);

/// "Last saved today", "yesterday" or "{n} days ago" from the newest file below the save
/// folder, counted in whole UTC days; empty when there is no file. Unreadable folders are
/// passed over and the walk stops after 100,000 entries.
std::string SaveText(const std::filesystem::path& save_folder,
                     std::chrono::system_clock::time_point now);

} // namespace App::Launcher
