// Finding the game: from the command line, from a remembered game_path.txt or from a folder
// picker; and the small settings.ini readers that decide whether the launcher is shown.
#pragma once

#include <filesystem>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace App {

/// The title used when the game names none of the supported ones.
inline constexpr std::string_view DefaultTitleId = "CUSA51807";

/// "CUSA51807" or "CUSA51826", the first found in the bytes of the folder's sce_sys/param.sfo
/// (more than 8 bytes), when the folder holds a regular eboot.bin; none otherwise. A .zar
/// archive is looked into the same way.
std::optional<std::string> GetGameFolderTitleId(const std::filesystem::path& folder);

/// The game from a path the player gave: a folder holding a supported game, the folder of a
/// given eboot.bin, a .zar archive, or the only subfolder directly below that holds a
/// supported game.
std::optional<std::filesystem::path> ResolveGameFolder(const std::filesystem::path& path);

/// Which check a path that ResolveGameFolder refuses fails, as one line naming the path.
std::string DescribeGameFolderProblem(const std::filesystem::path& path);

struct PickedFolder {
    std::optional<std::filesystem::path> folder; ///< none: no folder
    /// No folder picker could be shown (no display, no picker program, a scripted run); the
    /// player was told on standard error which file to write the folder into.
    bool no_picker = false;
};

/// The folder written in game_path.txt next to the program, then in the Engine user folder,
/// when it still holds a supported game; otherwise the player's choice in a folder picker,
/// remembered in game_path.txt. No folder when the player chose nothing or none could be
/// asked for.
PickedFolder PickGameFolder();

/// game_path.txt beside the program (empty when the program's path cannot be read).
std::filesystem::path GamePathFileNextToExe();
/// game_path.txt in the Engine user folder.
std::filesystem::path GamePathFileInUserFolder();

/// Whether the launcher window is shown: never in scripted runs or with VANTOR_NO_LAUNCHER
/// set (to anything, empty too); else the last show_launcher line of settings.ini (shown
/// when there is none).
bool ShouldShowLauncher();

/// settings.ini in the user root.
std::filesystem::path SettingsIniPath();

/// The largest settings file read; a larger one counts as unreadable.
inline constexpr std::uintmax_t MaxSettingsFileSize = 4u << 20;

/// Replaces lines with the file's lines, one carriage return at each end removed. False (and
/// no lines) when the file cannot be read or is larger than max_size.
bool ReadLines(const std::filesystem::path& path, std::vector<std::string>& lines,
               std::uintmax_t max_size = MaxSettingsFileSize);

/// Why an existing file that ReadLines refused was not read, to follow its path in a message:
/// "is larger than the 4194304 bytes it may hold" (max_size given) or "can't be read".
std::string UnreadFileReason(const std::filesystem::path& path,
                             std::uintmax_t max_size = MaxSettingsFileSize);

/// The value of a settings.ini key line whose lower-cased key is key (given in lower case);
/// none for comments, section headers, lines without '=' and other keys. "key=" gives an
/// engaged empty value; the value keeps any '=' after the first.
std::optional<std::string> IniLineValue(std::string_view line, std::string_view key);

/// Trims (blank, tab, line feed, carriage return) and lower-cases text in place; true for
/// "1", "on", "yes" and "true".
bool IsTrueValue(std::string& text);

/// The folder the program's executable is in (the test seam's when set); empty when it
/// cannot be read.
std::filesystem::path ProgramFolder();

/// Test seam: the folder taken as the program's own (where the first game_path.txt lies);
/// none restores the real one.
void SetProgramFolderForTesting(std::optional<std::filesystem::path> folder);

} // namespace App
