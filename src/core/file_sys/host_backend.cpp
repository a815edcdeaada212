#include "core/file_sys/host_backend.h"
#include "common/host/file.h"
#include "common/logging/log.h"
#include "core/file_sys/host_file.h"
#include <cerrno>
#include <fcntl.h>

namespace Core::FileSys {

namespace {

/// open(2) flags of the modes a layered lookup opens with (never creating); -1 for others.
int ExistingFileFlags(FileAccessMode mode) {
    switch (mode) {
    case FileAccessMode::Read:
        return O_RDONLY;
    case FileAccessMode::Write:
    case FileAccessMode::ReadWrite:
        return O_RDWR;
    case FileAccessMode::Append:
        return O_WRONLY | O_APPEND;
    case FileAccessMode::ReadAppend:
        return O_RDWR | O_APPEND;
    default:
        return -1;
    }
}

} // namespace

HostFolderBackend::HostFolderBackend(std::filesystem::path root_, bool read_only_)
    : root{std::move(root_)}, read_only{read_only_} {
    std::error_code ec;
    canonical_root = std::filesystem::weakly_canonical(root, ec);
    if (ec) {
        canonical_root = root.lexically_normal();
    }
    if (Common::Host::OpenFolderHandle(root, root_handle) != 0) {
        root_handle = -1;
    }
}

HostFolderBackend::~HostFolderBackend() {
    Common::Host::CloseDescriptor(root_handle);
}

IBackend::FileOpen HostFolderBackend::OpenIfFile(std::string_view relative, FileAccessMode mode) {
    const int flags = ExistingFileFlags(mode);
    if (flags < 0 || (read_only && mode != FileAccessMode::Read) || root_handle < 0 ||
        beneath_unavailable.load(std::memory_order_relaxed) ||
        relative.find('\0') != std::string_view::npos) {
        return IBackend::OpenIfFile(relative, mode);
    }
    const std::string name = relative.empty() ? std::string{"."} : std::string{relative};
    int descriptor = -1;
    const int error = Common::Host::OpenBeneath(root_handle, name.c_str(), flags, descriptor);
    if (error == ENOENT || error == ENOTDIR) {
        return {};
    }
    if (error != 0) {
        // Refused or not understood: links that lead out (and absolute ones, which may not),
        // magic links, folders opened for writing, access errors. The checked walk decides.
        if (error == ENOSYS) {
            beneath_unavailable.store(true, std::memory_order_relaxed);
        }
        return IBackend::OpenIfFile(relative, mode);
    }
    bool folder = false;
    if (Common::Host::IsFolderDescriptor(descriptor, folder) != 0 || folder) {
        Common::Host::CloseDescriptor(descriptor);
        return folder ? FileOpen{} : IBackend::OpenIfFile(relative, mode);
    }
    std::filesystem::path path = root;
    if (!relative.empty()) {
        path /= std::filesystem::path{name};
    }
    Common::FS::NativeFile native;
    if (native.Adopt(descriptor, path, mode) != 0) {
        return {true, nullptr};
    }
    return {true, std::make_unique<HostFile>(std::move(native), path, mode)};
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
