// Finding the game: from the command line or from a remembered game_path.txt.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace App {

/// "CUSA51807" or "CUSA51826", the first found in the bytes of the folder's sce_sys/param.sfo,
/// when the folder holds a regular eboot.bin; none otherwise.
std::optional<std::string> GetGameFolderTitleId(const std::filesystem::path& folder);

/// The game from a path the player gave: a folder holding a supported game, the folder of a
/// given eboot.bin, a .zar archive, or the only subfolder directly below that holds a
/// supported game.
std::optional<std::filesystem::path> ResolveGameFolder(const std::filesystem::path& path);

/// Which check a path that ResolveGameFolder refuses fails, as one line naming the path.
std::string DescribeGameFolderProblem(const std::filesystem::path& path);

/// The folder written in game_path.txt next to the program, then in the Engine user folder,
/// when it still holds a supported game.
std::optional<std::filesystem::path> PickGameFolder();

} // namespace App
