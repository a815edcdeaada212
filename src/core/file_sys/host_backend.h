#pragma once

#include "core/file_sys/backend.h"
#include <atomic>

namespace Core::FileSys {

/// Files of a host folder. A path can never name a host file outside the folder: the mount
/// table removes "..", and links that lead out of the folder are refused.
///
/// OpenIfFile resolves a path once: the kernel opens it relative to a descriptor of the folder
/// in one walk that cannot leave it. What that walk refuses or cannot tell (links that lead
/// out, absolute links, a kernel without such opens) goes through the checked path walk that
/// the other calls use, so the answers stay the same.
class HostFolderBackend final : public IBackend {
public:
    HostFolderBackend(std::filesystem::path root, bool read_only);
    ~HostFolderBackend() override;

    HostFolderBackend(const HostFolderBackend&) = delete;
    HostFolderBackend& operator=(const HostFolderBackend&) = delete;

    std::unique_ptr<IFile> Open(std::string_view relative, FileAccessMode mode) override;
    FileOpen OpenIfFile(std::string_view relative, FileAccessMode mode) override;
    bool Exists(std::string_view relative) override;
    bool IsDirectory(std::string_view relative) override;
    std::optional<std::vector<DirectoryListingEntry>>
    ListDirectory(std::string_view relative) override;
    std::optional<std::filesystem::path> GetHostPath(std::string_view relative) override;
    std::string DescribeRoot() const override;
    bool IsReadOnly() const override { return read_only; }

private:
    std::filesystem::path root;
    std::filesystem::path canonical_root;
    bool read_only;
    int root_handle = -1;                    ///< the folder, for opens beneath it; -1 if none
    std::atomic<bool> beneath_unavailable{}; ///< the kernel has no opens beneath a folder
};

} // namespace Core::FileSys
