#include "common/path_util.h"
#include "common/env_switch.h"
#include "common/host/paths.h"
#include "common/logging/log.h"
#include <array>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace Common::FS {

namespace fs = std::filesystem;

namespace {

constexpr size_t NumPathTypes = static_cast<size_t>(PathType::Count);

/// The two titles whose saves older layouts kept elsewhere.
constexpr std::array<std::string_view, 2> MigratedTitles = {"CUSA51826", "CUSA51807"};
/// Title that received the saves of the oldest, flat layout.
constexpr std::string_view FlatLayoutTitle = "CUSA51826";
/// Written into the engine folder once the flat save layout has been dealt with, so the move
/// into the title folder happens at most once per user root.
constexpr std::string_view SavesMigratedMarker = ".saves_migrated";

struct UserPaths {
    std::array<fs::path, NumPathTypes> paths;
};

UserPaths& Storage() {
    static UserPaths storage;
    return storage;
}

std::once_flag& InitFlag() {
    static std::once_flag flag;
    return flag;
}

bool Exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

void CreateDirs(const fs::path& path) {
    std::error_code ec;
    fs::create_directories(path, ec);
}

void BuildTable(const fs::path& root) {
    auto& paths = Storage().paths;
    const auto put = [&](PathType type, const fs::path& path) {
        CreateDirs(path);
        paths[static_cast<size_t>(type)] = path;
    };
    const fs::path engine = root / "Engine";
    put(PathType::UserDir, root);
    put(PathType::SavesDir, root / "Saves");
    put(PathType::ControlsDir, root / "Controls");
    put(PathType::LogDir, root / "Logs");
    put(PathType::ScreenshotsDir, root / "Screenshots");
    put(PathType::CacheDir, root / "Cache");
    put(PathType::ShaderDir, root / "Cache" / "Shaders");
    put(PathType::ProfilesDir, engine / "Profiles");
    put(PathType::EngineDir, engine);
    put(PathType::DataDir, engine / "data");
    put(PathType::TempDir, engine / "temp");
    put(PathType::SysModuleDir, engine / "sys_modules");
    put(PathType::DownloadDir, engine / "download");
    put(PathType::CapturesDir, engine / "captures");
    put(PathType::CheatsDir, engine / "cheats");
    put(PathType::PatchesDir, engine / "patches");
    put(PathType::GameDataDir, engine / "game_data");
    put(PathType::CustomTrophyDir, engine / "custom_trophy");
    put(PathType::CustomConfigsDir, engine / "custom_configs");
    put(PathType::FontsDir, engine / "fonts");
    put(PathType::TrophyDir, engine / "trophy");
    put(PathType::CustomModulesDir, engine / "custom_modules");
    put(PathType::LicensesDir, engine / "licenses");
}

std::pair<fs::path, bool> ChooseRoot() {
    if (const char* dir = GetEnvSwitchText(UserDirEnv); dir != nullptr && dir[0] != '\0') {
        return {fs::path(dir), false};
    }
    if (const auto exe_dir = Host::ExecutableDir()) {
        const fs::path portable = *exe_dir / PortableFolderName;
        std::error_code ec;
        if (fs::is_directory(portable, ec)) {
            return {portable, false};
        }
    }
    const fs::path data_home = Host::UserDataHome();
    return {data_home.empty() ? fs::path(UserFolderName) : data_home / UserFolderName, true};
}

/// A title id as the console writes them: "CUSA" and five more characters.
bool IsTitleIdName(const std::string& name) {
    return name.size() == 9 && name.starts_with("CUSA");
}

/// A save slot of the flat layout: a folder holding the slot's parameter file.
bool LooksLikeSaveSlot(const fs::path& entry) {
    std::error_code ec;
    return fs::is_directory(entry, ec) && fs::is_regular_file(entry / "sce_sys" / "param.sfo", ec);
}

void MoveProfileSaves(const fs::path& root, std::string_view title) {
    const fs::path profile = root / "Engine" / "Profiles" / "1000" / "savedata" / title;
    const fs::path saves = root / "Saves" / title;
    std::error_code ec;
    if (!fs::is_directory(profile, ec)) {
        return;
    }
    const bool empty = fs::is_empty(profile, ec);
    if (ec || !empty) {
        CreateDirs(saves);
        // Listed first, moved after: the folder is not changed while it is being read.
        std::vector<fs::path> entries;
        for (const auto& entry : fs::directory_iterator(profile, ec)) {
            entries.push_back(entry.path());
        }
        for (const auto& entry : entries) {
            const fs::path target = saves / entry.filename();
            if (!Exists(target)) {
                std::error_code rename_ec;
                fs::rename(entry, target, rename_ec);
            }
        }
    }
    if (fs::is_empty(profile, ec) && !ec) {
        fs::remove(profile, ec);
    }
}

void MoveFlatSaves(const fs::path& root) {
    const fs::path saves = root / "Saves";
    const fs::path marker = root / "Engine" / SavesMigratedMarker;
    if (Exists(marker)) {
        return;
    }
    std::error_code ec;
    if (fs::is_directory(saves, ec) && !Exists(saves / "1000")) {
        const fs::path title_dir = saves / FlatLayoutTitle;
        std::vector<fs::path> slots;
        for (const auto& entry : fs::directory_iterator(saves, ec)) {
            const std::string name = entry.path().filename().string();
            if (!IsTitleIdName(name) && LooksLikeSaveSlot(entry.path())) {
                slots.push_back(entry.path());
            }
        }
        for (const auto& slot : slots) {
            CreateDirs(title_dir);
            const fs::path target = title_dir / slot.filename();
            if (!Exists(target)) {
                std::error_code rename_ec;
                fs::rename(slot, target, rename_ec);
            }
        }
    }
    CreateDirs(marker.parent_path());
    std::ofstream{marker};
}

} // namespace

fs::path ChooseUserRoot(bool* run_migration) {
    auto [root, migrate] = ChooseRoot();
    if (run_migration != nullptr) {
        *run_migration = migrate;
    }
    return root;
}

void InitUserPaths() {
    std::string migration_error;
    std::call_once(InitFlag(), [&] {
        bool migrate = false;
        const fs::path root = ChooseUserRoot(&migrate);
        if (migrate) {
            // A folder that cannot be listed halfway through ends the migration, not the
            // start-up: the table is built either way.
            try {
                MigrateUserFolders(root);
            } catch (const std::exception& e) {
                migration_error = e.what();
            }
        }
        BuildTable(root);
    });
    // Logged only once the table exists: the log itself asks for its folder.
    if (!migration_error.empty()) {
        LOG_WARNING(Common_Filesystem, "Moving the older user folders stopped: {}",
                    migration_error);
    }
}

void SetUserRoot(const fs::path& root) {
    // Claims the one-time set-up so a later first use does not pick the real user root.
    std::call_once(InitFlag(), [] {});
    BuildTable(root);
}

const fs::path& GetUserPath(PathType type) {
    InitUserPaths();
    const auto index = static_cast<size_t>(type);
    if (index >= NumPathTypes) {
        throw std::out_of_range("invalid PathType");
    }
    return Storage().paths[index];
}

std::string GetUserPathString(PathType type) {
    return PathToUTF8String(GetUserPath(type));
}

std::string PathToUTF8String(const fs::path& path) {
    // Host paths are byte strings that are UTF-8 by convention; u8string re-encodes nothing.
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

fs::path GetTitleSavesPath(std::string_view title_id) {
    return GetUserPath(PathType::UserDir) / "Saves" / title_id;
}

fs::path GetSaveDataPath(s32 user_id, std::string_view title_id) {
    if (user_id == 1000) {
        return GetTitleSavesPath(title_id);
    }
    // The user id is written unsigned, as the console prints it.
    return GetUserPath(PathType::ProfilesDir) / std::to_string(static_cast<u32>(user_id)) /
           "savedata" / title_id;
}

namespace {

/// Adds the sizes of the regular files under an open folder; closes it. One fstatat per entry,
/// links not followed.
u64 FolderSizeAt(int dir_fd, const fs::path& path) {
    DIR* dir = ::fdopendir(dir_fd);
    if (dir == nullptr) {
        const int error = errno;
        ::close(dir_fd);
        throw fs::filesystem_error("opendir", path, std::error_code{error, std::generic_category()});
    }
    u64 total = 0;
    try {
        for (;;) {
            // readdir leaves errno alone at the end of the listing: cleared before each call,
            // so a failure earlier in the walk is not taken for one of readdir's.
            errno = 0;
            const dirent* entry = ::readdir(dir);
            if (entry == nullptr) {
                if (errno != 0) {
                    throw fs::filesystem_error("readdir", path,
                                               std::error_code{errno, std::generic_category()});
                }
                break;
            }
            const std::string_view name{entry->d_name};
            if (name == "." || name == "..") {
                continue;
            }
            // The listing's type spares a stat for folders and links; only files need one.
            const bool known_dir = entry->d_type == DT_DIR;
            if (entry->d_type == DT_LNK || (entry->d_type != DT_UNKNOWN && !known_dir &&
                                            entry->d_type != DT_REG)) {
                continue;
            }
            struct stat st {};
            if (known_dir) {
                st.st_mode = S_IFDIR;
            } else if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT) {
                    continue; // removed meanwhile
                }
                throw fs::filesystem_error("stat", path / name,
                                           std::error_code{errno, std::generic_category()});
            }
            if (S_ISREG(st.st_mode)) {
                total += static_cast<u64>(st.st_size);
            } else if (S_ISDIR(st.st_mode)) {
                const int child = ::openat(::dirfd(dir), entry->d_name,
                                           O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (child < 0) {
                    if (errno == ENOENT) {
                        continue; // removed meanwhile
                    }
                    throw fs::filesystem_error("open", path / name,
                                               std::error_code{errno, std::generic_category()});
                }
                total += FolderSizeAt(child, path / name);
            }
        }
    } catch (...) {
        ::closedir(dir);
        throw;
    }
    ::closedir(dir);
    return total;
}

} // namespace

u64 GetFolderSize(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            return 0;
        }
        throw fs::filesystem_error("open", folder, std::error_code{errno, std::generic_category()});
    }
    return FolderSizeAt(fd, folder);
}

void MoveFolder(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    if (!Exists(from)) {
        return;
    }
    // A target that is already there and is not the source under another spelling of the
    // same name would make the second rename fail and strand the folder under its temporary
    // name, so the source stays where it is.
    if (Exists(to) && !fs::equivalent(from, to, ec)) {
        return;
    }
    fs::path moving = from;
    moving += ".moving";
    fs::rename(from, moving, ec);
    if (ec) {
        return;
    }
    CreateDirs(to.parent_path());
    fs::rename(moving, to, ec);
    if (ec) {
        // Put it back rather than leave it under the temporary name.
        std::error_code back_ec;
        fs::rename(moving, from, back_ec);
    }
}

void MigrateUserFolders(const fs::path& root) {
    if (!Exists(root / "Engine" / "Profiles") && Exists(root / "system")) {
        MoveFolder(root / "system", root / "Engine");
    }
    MoveFolder(root / "saves", root / "Engine" / "Profiles");
    MoveFolder(root / "input_config", root / "Controls");
    MoveFolder(root / "logs", root / "Logs");
    MoveFolder(root / "screenshots", root / "Screenshots");
    MoveFolder(root / "cache", root / "Cache");
    MoveFolder(root / "Cache" / "shader", root / "Cache" / "Shaders");
    for (const auto title : MigratedTitles) {
        MoveProfileSaves(root, title);
    }
    MoveFlatSaves(root);
}

} // namespace Common::FS
