#include "core/file_sys/host_backend.h"
#include "common/logging/log.h"
#include "core/file_sys/host_file.h"

namespace Core::FileSys {

HostFolderBackend::HostFolderBackend(std::filesystem::path root_, bool read_only_)
    : root{std::move(root_)}, read_only{read_only_} {
    std::error_code ec;
    canonical_root = std::filesystem::weakly_canonical(root, ec);
    if (ec) {
        canonical_root = root.lexically_normal();
    }
}

std::optional<std::filesystem::path> HostFolderBackend::GetHostPath(std::string_view relative) {
    if (relative.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    std::filesystem::path path = root;
    if (!relative.empty()) {
        path /= std::filesystem::path{std::string{relative}};
    }
    // A dangling link would be followed by a later create, wherever it points: refuse it.
    std::error_code ec;
    std::filesystem::path prefix = root;
    for (const auto& part : std::filesystem::path{std::string{relative}}) {
        prefix /= part;
        const auto status = std::filesystem::symlink_status(prefix, ec);
        if (ec) {
            break; // Nothing further exists.
        }
        if (std::filesystem::is_symlink(status) && !std::filesystem::exists(prefix, ec)) {
            LOG_WARNING(Common_Filesystem, "Refusing {}: dangling link", prefix.string());
            return std::nullopt;
        }
    }
    // Follow links in what exists of the path: the result must stay inside the folder.
    const auto resolved = std::filesystem::weakly_canonical(path, ec);
    if (ec) {
        return std::nullopt;
    }
    const auto inside = resolved.lexically_relative(canonical_root);
    if (inside.empty() || *inside.begin() == "..") {
        LOG_WARNING(Common_Filesystem, "Refusing {}: it leads outside {}", path.string(),
                    root.string());
        return std::nullopt;
    }
    return path;
}

std::unique_ptr<IFile> HostFolderBackend::Open(std::string_view relative, FileAccessMode mode) {
    if (read_only && mode != FileAccessMode::Read) {
        return nullptr;
    }
    const auto path = GetHostPath(relative);
    if (!path) {
        return nullptr;
    }
    std::error_code ec;
    if (std::filesystem::is_directory(*path, ec)) {
        return nullptr;
    }
    auto file = std::make_unique<HostFile>(*path, mode);
    if (!file->IsOpen()) {
        return nullptr;
    }
    return file;
}

bool HostFolderBackend::Exists(std::string_view relative) {
    const auto path = GetHostPath(relative);
    std::error_code ec;
    return path && std::filesystem::exists(*path, ec);
}

bool HostFolderBackend::IsDirectory(std::string_view relative) {
    const auto path = GetHostPath(relative);
    std::error_code ec;
    return path && std::filesystem::is_directory(*path, ec);
}

std::optional<std::vector<DirectoryListingEntry>>
HostFolderBackend::ListDirectory(std::string_view relative) {
    const auto path = GetHostPath(relative);
    std::error_code ec;
    if (!path || !std::filesystem::is_directory(*path, ec)) {
        return std::nullopt;
    }
    std::vector<DirectoryListingEntry> entries;
    for (std::filesystem::directory_iterator it{*path, ec}, end; !ec && it != end;
         it.increment(ec)) {
        std::error_code type_ec;
        entries.push_back({it->path().filename().string(), it->is_directory(type_ec)});
    }
    if (ec) {
        return std::nullopt;
    }
    return entries;
}

std::string HostFolderBackend::DescribeRoot() const {
    return root.string();
}

} // namespace Core::FileSys
