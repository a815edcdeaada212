#pragma once

#include "core/file_sys/backend.h"

namespace Core::FileSys {

/// Files of a host folder. A path can never name a host file outside the folder: the mount
/// table removes "..", and links that lead out of the folder are refused.
class HostFolderBackend final : public IBackend {
public:
    HostFolderBackend(std::filesystem::path root, bool read_only);

    std::unique_ptr<IFile> Open(std::string_view relative, FileAccessMode mode) override;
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
};

} // namespace Core::FileSys
