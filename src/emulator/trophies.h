// The game's trophy packs at start-up: which pack belongs to which of the game's network
// identities (NPCommIDs, from npbind.dat), each pack unpacked once into the trophy user
// folder, and every local user's copy of its configuration.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include "common/types.h"

namespace Core {

namespace FileSys {
class MountTable;
}

/// Pack index (the number in "trophyNN.trp") to the NPCommID of that index.
using TrophyIndexMap = std::map<s32, std::string>;

struct TrophyFolders {
    std::filesystem::path trophy_dir; ///< the unpacked packs, one folder per NPCommID
    std::filesystem::path home_dir;   ///< the users' folders, one per user id
    std::filesystem::path temp_dir;   ///< where a pack inside an archive is copied first
};

/// The index of a pack's file name ("trophy01.trp", any case), or nothing for another name.
std::optional<s32> TrophyPackIndex(std::string_view file_name);

/// Reads npbind.dat and the trophy folder through the mount table, unpacks each usable pack
/// whose NPCommID folder does not exist yet and copies its TROPCONF.XML to every listed user
/// that has no copy. Every failure is logged and skipped.
TrophyIndexMap ExtractTrophies(const FileSys::MountTable& mounts, std::string_view npbind_path,
                               std::string_view trophy_folder, const TrophyFolders& folders,
                               const std::vector<s32>& user_ids);

} // namespace Core
