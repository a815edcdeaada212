// What the launcher's home page says about the player's history with the game: the time
// played (from the emulator's play_time.txt) and the age of the last save.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace App::Launcher {

/// "{h}h {mm}m played" from the first line of the play-time file that names the title id and
/// has hours and minutes after it; empty when there is none (or the file is over 1 MiB).
std::string PlayTimeText(const std::filesystem::path& play_time_file, std::string_view title_id);

/// "Last saved today", "yesterday" or "{n} days ago" from the newest file below the save
/// folder, counted in whole UTC days; empty when there is no file. Unreadable folders are
/// passed over and the walk stops after 100,000 entries.
std::string SaveText(const std::filesystem::path& save_folder,
                     std::chrono::system_clock::time_point now);

} // namespace App::Launcher
