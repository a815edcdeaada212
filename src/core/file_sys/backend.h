#pragma once

#include "common/io_file.h"
#include "core/file_sys/i_file.h"
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Core::FileSys {

using FileAccessMode = Common::FS::FileAccessMode;

/// One name of a directory listing.
struct DirectoryListingEntry {
    std::string name;
    bool is_directory;
};

/// What a path names in a back end.
enum class EntryKind : u8 { Missing, File, Directory };

/// What Query found.
struct EntryStatus {
    EntryKind kind = EntryKind::Missing;
    bool has_stat = false;  ///< stat holds the file's size and times (files only)
    FileStat stat;          ///< as the opened file's Stat gives them
    /// The host path, when the query proved it safe on the way (GetHostPath would give the
    /// same); nullopt means "ask GetHostPath".
    std::optional<std::filesystem::path> host_path;
    /// The host path's own write time (what a stat of a folder reports), when known.
    bool has_host_time = false;
    s64 host_time_sec = 0;
    s64 host_time_nsec = 0;
};

/// What a mount point reads its files from: a host folder or an archive. Paths are relative
/// to the back end's root, '/'-separated and already normalised by the mount table (no "..",
/// no "." and no empty parts; "" is the root). Thread-safe.
class IBackend {
public:
    virtual ~IBackend() = default;

    /// The open file, or null when the back end has no such file or cannot open it so.
    virtual std::unique_ptr<IFile> Open(std::string_view relative, FileAccessMode mode) = 0;

    /// What OpenIfFile found.
    struct FileOpen {
        bool found = false;          ///< the path is a file of this back end
        std::unique_ptr<IFile> file; ///< null when found but it cannot be opened so
        int error = 0;               ///< then the host errno of the open, when one is known
    };
    /// For a layered lookup: opens the path when it is a file here (Exists, not IsDirectory,
    /// then Open), never creating one. Back ends that can answer in one step override it.
    virtual FileOpen OpenIfFile(std::string_view relative, FileAccessMode mode) {
        if (!Exists(relative) || IsDirectory(relative)) {
            return {};
        }
        return {true, Open(relative, mode)};
    }
    /// What the path is, with a file's size and times: the answers of IsDirectory, Exists and
    /// an opened file's Stat in one call. Back ends that can answer in one step override it.
    virtual EntryStatus Query(std::string_view relative) {
        EntryStatus status;
        if (IsDirectory(relative)) {
            status.kind = EntryKind::Directory;
        } else if (Exists(relative)) {
            status.kind = EntryKind::File;
            if (const auto file = Open(relative, FileAccessMode::Read)) {
                status.has_stat = file->Stat(status.stat);
            }
        }
        return status;
    }
    /// Forgets what the back end remembers of its folders, after the game changed them.
    virtual void ForgetFolders() {}
    /// True when the path is a file or a directory of the back end.
    virtual bool Exists(std::string_view relative) = 0;
    virtual bool IsDirectory(std::string_view relative) = 0;
    /// The names in a directory; nullopt when it is not one.
    virtual std::optional<std::vector<DirectoryListingEntry>>
    ListDirectory(std::string_view relative) = 0;
    /// The host path of a relative path (which need not exist), or nullopt when the back end
    /// has no host files or the path would lead outside its root.
    virtual std::optional<std::filesystem::path> GetHostPath(std::string_view relative) = 0;
    /// The host folder, or "<archive>", for log lines.
    virtual std::string DescribeRoot() const = 0;
    virtual bool IsReadOnly() const = 0;
};

class FolderMemory;

/// A host-folder back end for a folder, an archive back end for a readable ".zar", else null.
/// folders: what host-folder back ends of one mount table remember together (null: a memory
/// of the back end's own).
std::shared_ptr<IBackend> MakeBackend(const std::filesystem::path& host_path, bool read_only,
                                      std::shared_ptr<FolderMemory> folders = nullptr);

} // namespace Core::FileSys
