#pragma once

#include "core/file_sys/backend.h"

namespace Core::FileSys {

class ZArchiveReader;

/// Files inside a ".zar" archive; always read-only.
class ArchiveBackend final : public IBackend {
public:
    explicit ArchiveBackend(std::shared_ptr<ZArchiveReader> archive);

    std::unique_ptr<IFile> Open(std::string_view relative, FileAccessMode mode) override;
    bool Exists(std::string_view relative) override;
    bool IsDirectory(std::string_view relative) override;
    std::optional<std::vector<DirectoryListingEntry>>
    ListDirectory(std::string_view relative) override;
    std::optional<std::filesystem::path> GetHostPath(std::string_view relative) override;
    std::string DescribeRoot() const override;
    bool IsReadOnly() const override { return true; }

private:
    std::shared_ptr<ZArchiveReader> archive;
};

} // namespace Core::FileSys
