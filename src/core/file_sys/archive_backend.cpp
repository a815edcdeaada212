#include "core/file_sys/archive_backend.h"
#include "core/file_sys/archive_file.h"
#include "core/file_sys/host_backend.h"
#include "core/file_sys/zar_reader.h"

namespace Core::FileSys {

ArchiveBackend::ArchiveBackend(std::shared_ptr<ZArchiveReader> archive_)
    : archive{std::move(archive_)} {}

std::unique_ptr<IFile> ArchiveBackend::Open(std::string_view relative, FileAccessMode mode) {
    if (mode != FileAccessMode::Read) {
        return nullptr;
    }
    const u32 node = archive->Lookup(relative);
    if (!archive->IsFile(node)) {
        return nullptr;
    }
    return std::make_unique<ZArchiveFile>(archive, node);
}

bool ArchiveBackend::Exists(std::string_view relative) {
    return archive->Lookup(relative) != ZArchiveReader::InvalidNode;
}

bool ArchiveBackend::IsDirectory(std::string_view relative) {
    return archive->IsDirectory(archive->Lookup(relative));
}

std::optional<std::vector<DirectoryListingEntry>>
ArchiveBackend::ListDirectory(std::string_view relative) {
    const auto listing = archive->ListDirectory(archive->Lookup(relative));
    if (!listing) {
        return std::nullopt;
    }
    std::vector<DirectoryListingEntry> entries;
    entries.reserve(listing->size());
    for (const auto& entry : *listing) {
        entries.push_back({entry.name, entry.is_directory});
    }
    return entries;
}

std::optional<std::filesystem::path> ArchiveBackend::GetHostPath(std::string_view) {
    return std::nullopt;
}

std::string ArchiveBackend::DescribeRoot() const {
    return "<archive>";
}

std::shared_ptr<IBackend> MakeBackend(const std::filesystem::path& host_path, bool read_only,
                                      std::shared_ptr<FolderMemory> folders) {
    std::error_code ec;
    if (std::filesystem::is_directory(host_path, ec)) {
        return std::make_shared<HostFolderBackend>(host_path, read_only, std::move(folders));
    }
    if (std::filesystem::is_regular_file(host_path, ec) && host_path.extension() == ".zar") {
        if (auto archive = ZArchiveReader::Open(host_path)) {
            return std::make_shared<ArchiveBackend>(std::move(archive));
        }
    }
    return nullptr;
}

} // namespace Core::FileSys
