#pragma once

#include "common/types.h"
#include <filesystem>
#include <string>
#include <string_view>

namespace Common::FS {

/// The kinds of user data, each kept in its own folder below the user root.
enum class PathType : u32 {
    UserDir = 0,           ///< The root itself.
    LogDir = 1,            ///< Logs
    ScreenshotsDir = 2,    ///< Screenshots
    ShaderDir = 3,         ///< Cache/Shaders
    TempDir = 4,           ///< Engine/temp
    DataDir = 5,           ///< Engine/data
    SysModuleDir = 6,      ///< Engine/sys_modules
    DownloadDir = 7,       ///< Engine/download
    CapturesDir = 8,       ///< Engine/captures
    CheatsDir = 9,         ///< Engine/cheats
    PatchesDir = 10,       ///< Engine/patches
    GameDataDir = 11,      ///< Engine/game_data
    CustomTrophyDir = 12,  ///< Engine/custom_trophy
    CustomConfigsDir = 13, ///< Engine/custom_configs
    CacheDir = 14,         ///< Cache
    FontsDir = 15,         ///< Engine/fonts
    TrophyDir = 16,        ///< Engine/trophy
    ProfilesDir = 17,      ///< Engine/Profiles (one folder per user id)
    CustomModulesDir = 18, ///< Engine/custom_modules
    LicensesDir = 19,      ///< Engine/licenses
    EngineDir = 20,        ///< Engine
    SavesDir = 21,         ///< Saves
    ControlsDir = 22,      ///< Controls
    Count = 23,
};

/// Name of the per-user data folder (below $XDG_DATA_HOME or ~/.local/share).
inline constexpr std::string_view UserFolderName = "VantorEmberlin";
/// Name of the portable user folder looked for beside the executable.
inline constexpr std::string_view PortableFolderName = "user";
/// Environment switch that names the user root outright (no migration runs for it).
inline constexpr const char* UserDirEnv = "VANTOR_USER_DIR";

/// The user root InitUserPaths picks: $VANTOR_USER_DIR when set, else a "user" folder beside
/// the executable, else the per-user data folder joined with UserFolderName. run_migration
/// (optional) tells whether older layouts below it are to be migrated (only the last case).
std::filesystem::path ChooseUserRoot(bool* run_migration = nullptr);

/// Chooses the root, migrates an older layout, builds the folder table and creates every
/// folder. Runs once; GetUserPath calls it on first use, so calling it is optional.
void InitUserPaths();

/// Rebuilds the folder table under root and creates its folders, without migration. For
/// tests and the command line; call it before other threads ask for folders.
void SetUserRoot(const std::filesystem::path& root);

/// The folder of a kind of user data. The reference stays valid for the process.
const std::filesystem::path& GetUserPath(PathType type);
/// GetUserPath as UTF-8 text.
std::string GetUserPathString(PathType type);

/// A path's text in UTF-8; empty for an empty path.
std::string PathToUTF8String(const std::filesystem::path& path);

/// Root/Saves/title_id: the save folder of a title for the first user.
std::filesystem::path GetTitleSavesPath(std::string_view title_id);
/// The save-data folder of a user and title (user 1000 keeps its saves in Saves/title_id,
/// the others in Engine/Profiles/<id>/savedata/title_id). Builds the path only.
std::filesystem::path GetSaveDataPath(s32 user_id, std::string_view title_id);

/// Total size in bytes of every regular file in folder and all its sub-folders; folders and
/// symbolic links add nothing, and a folder that does not exist gives 0. A host failure while
/// the folder or an entry is read is thrown as std::filesystem::filesystem_error.
u64 GetFolderSize(const std::filesystem::path& folder);

/// Moves the folders of an older layout below root into the current one.
void MigrateUserFolders(const std::filesystem::path& root);
/// Renames from to `to` through a temporary name (so a change of case alone works). Does
/// nothing when from is missing or when `to` already exists as another entry.
void MoveFolder(const std::filesystem::path& from, const std::filesystem::path& to);

} // namespace Common::FS
