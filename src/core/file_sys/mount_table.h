#pragma once

#include "core/file_sys/backend.h"
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Core::FileSys {

/// Set from "--ignore-game-patch": the update or patch overlay is neither mounted nor used.
extern bool g_ignore_game_patch;

/// What a back end of a mount point is, in search order.
enum class LayerKind : u32 {
    Mods = 0,   ///< The game's "-mods" folder.
    Update = 1, ///< The game's "-UPDATE" or "-patch" folder.
    Base = 2,   ///< The mounted folder or archive itself.
};

class CaseFolder;

struct MountLayer {
    LayerKind kind;
    std::shared_ptr<IBackend> backend;
    /// For the game's read-only folders ("/app0", "/hostapp"): a path the back end lacks by
    /// its exact name is looked up again in the spelling this finds. Null where names are exact.
    std::shared_ptr<CaseFolder> case_folder;
};

/// A console path mapped to a host folder or archive, with its overlays.
struct MountPoint {
    std::filesystem::path host_path;
    std::string guest_path;
    bool read_only = false;
    /// Search order: mods, update or patch, base. May be empty when the host path could
    /// not be opened.
    std::vector<MountLayer> layers;
};

/// What a guest path is, found in one pass over its mount point's layers.
struct PathLookup {
    std::shared_ptr<const MountPoint> mount; ///< FindMount's answer
    bool exists = false;                     ///< Exists
    bool is_directory = false;               ///< IsDirectory
    /// The size and times of the first layer's file that OpenFile would read, when known.
    bool has_file_stat = false;
    FileStat file_stat;
    /// ResolveHostPath (mode 0); for a path no layer has, only when asked for.
    std::filesystem::path host_path;
    /// The host path's own write time, when the lookup learnt it on the way.
    bool has_host_time = false;
    s64 host_time_sec = 0;
    s64 host_time_nsec = 0;
};

/// The guest mount table: console paths resolve through it to the back ends that hold them.
/// On the read-only "/app0" and "/hostapp" a path that a layer lacks by its exact name is
/// matched in that layer regardless of ASCII letter case, part by part (see CaseFolder); the
/// layers keep their order, and other mount points match names exactly.
/// Guest paths are untrusted: they are normalised (repeated '/' collapsed, "." dropped, ".."
/// resolved without ever rising above "/") before a mount point is chosen, so they cannot
/// name anything outside a mount's host root. Thread-safe; lookups hand out strong
/// references, so an Unmount on another thread never frees a mount point in use.
class MountTable {
public:
    MountTable();
    ~MountTable();

    /// Adds a mount point. For "/app0" and "/hostapp" the game's "-mods" overlay and (unless
    /// g_ignore_game_patch) its "-UPDATE" or else "-patch" overlay go in front of the base.
    void Mount(const std::filesystem::path& host_path, std::string_view guest_path,
               bool read_only = false);
    /// Removes every mount point whose guest path equals the argument.
    void Unmount(std::string_view guest_path);
    void UnmountAll();

    /// The mount point with the longest guest path that equals the path or is followed by
    /// "/" in it; null when there is none.
    std::shared_ptr<const MountPoint> FindMount(std::string_view guest_path) const;

    /// The host path of a guest path. Mode 0 resolves through the overlays (the mods copy
    /// when it exists, else the update or patch copy when it exists, else the base path);
    /// mode 1 gives the base path only. Empty when no mount point matches, the path is 256
    /// bytes or longer, the base has no host files (an archive) or the path is refused.
    std::filesystem::path ResolveHostPath(std::string_view guest_path, bool* is_read_only = nullptr,
                                          int mode = 0) const;
    /// ResolveHostPath without the read-only flag.
    std::filesystem::path ResolveHostPath(std::string_view guest_path, int mode) const {
        return ResolveHostPath(guest_path, nullptr, mode);
    }

    /// FindMount, Exists, IsDirectory, ResolveHostPath and the file's status in one walk of the
    /// layers, each asked once. The host path of a path that no layer has is resolved only
    /// when host_path_when_missing is set (a create needs it, a stat does not).
    PathLookup Lookup(std::string_view guest_path, bool host_path_when_missing) const;
    /// For a mount point with one layer in use, the open file when the path is an existing file
    /// (no folder) of that layer: then OpenFile gives this file and Lookup would find it, not
    /// as a directory. Null otherwise (more layers, no such file), with nothing created.
    /// host_error: with null, the host errno when a layer has the file but could not open it.
    std::unique_ptr<IFile> OpenSingleLayerFile(std::string_view guest_path, FileAccessMode mode,
                                               int* host_error = nullptr) const;
    /// Tells the back ends of the path's mount point that the game changed its folders.
    void NoteFoldersChanged(std::string_view guest_path) const;
    /// Closes the descriptors of every folder the back ends remember, for an open that found
    /// the process out of them; false when none was held.
    bool GiveBackFolderDescriptors() const;

    /// The open file, or null. Create (8) is served by the base only; other modes by the
    /// first layer that has the path as a file. Read-only mounts open only for reading.
    /// host_error: with null, the host errno when that layer could not open it, if known.
    std::unique_ptr<IFile> OpenFile(std::string_view guest_path, FileAccessMode mode,
                                    int* host_error = nullptr) const;
    /// The whole file; nullopt when it cannot be opened, claims more than max_size bytes or
    /// fewer bytes than its size read (see ReadWholeFile).
    std::optional<std::vector<u8>> ReadFile(std::string_view guest_path, u64 max_size) const;
    bool Exists(std::string_view guest_path) const;
    bool IsDirectory(std::string_view guest_path) const;
    /// The union of the directory's names over every layer, each name once (the first layer
    /// that has it decides whether it is a directory); nullopt when no layer has it.
    std::optional<std::vector<DirectoryListingEntry>>
    OpenDirectory(std::string_view guest_path) const;

private:
    struct Match {
        std::shared_ptr<const MountPoint> mount;
        std::string relative;
    };
    std::optional<Match> Resolve(std::string_view guest_path) const;

    mutable std::mutex mutex;
    std::vector<std::shared_ptr<const MountPoint>> mounts;
    /// What every host-folder back end of the table remembers of its folders.
    std::shared_ptr<FolderMemory> folders;
};

/// The process-wide mount table, created on first use.
MountTable& GetMountTable();

/// The guest path made absolute and normalised, or nullopt when it holds a NUL byte.
std::optional<std::string> NormalizeGuestPath(std::string_view guest_path);

/// The game path without a ".zar" extension, with the suffix appended.
std::filesystem::path MakeOverlayPath(const std::filesystem::path& game_path,
                                      std::string_view suffix);
/// For a root named "<name>-UPDATE", "<name>-patch" or "<name>-mods" (optionally ".zar"),
/// the path "<name>" in the same folder.
std::optional<std::filesystem::path> GetOverlayBasePath(const std::filesystem::path& game_root);
/// The path when it is a folder or an existing ".zar", else the path with ".zar" appended
/// when that exists.
std::optional<std::filesystem::path> FindGameSource(const std::filesystem::path& path);

} // namespace Core::FileSys
