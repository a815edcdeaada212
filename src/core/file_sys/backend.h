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
    };
    /// For a layered lookup: opens the path when it is a file here (Exists, not IsDirectory,
    /// then Open), never creating one. Back ends that can answer in one step override it.
    virtual FileOpen OpenIfFile(std::string_view relative, FileAccessMode mode) {
        if (!Exists(relative) || IsDirectory(relative)) {
            return {};
        }
        return {true, Open(relative, mode)};
    }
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

/// A host-folder back end for a folder, an archive back end for a readable ".zar", else null.
std::shared_ptr<IBackend> MakeBackend(const std::filesystem::path& host_path, bool read_only);

} // namespace Core::FileSys
