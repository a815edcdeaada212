#include "core/file_sys/host_backend.h"
#include "common/host/file.h"
#include "common/logging/log.h"
#include "core/file_sys/host_file.h"
#include <cerrno>
#include <mutex>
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
    ClearFolders();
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

EntryStatus HostFolderBackend::MakeStatus(const Common::Host::PathStatus& found,
                                      std::string_view relative) const {
    EntryStatus status;
    status.kind = found.is_folder ? EntryKind::Directory : EntryKind::File;
    status.host_path = root;
    if (!relative.empty()) {
        *status.host_path /= std::filesystem::path{std::string{relative}};
    }
    status.has_host_time = true;
    status.host_time_sec = found.mtime_sec;
    status.host_time_nsec = found.mtime_nsec;
    if (!found.is_folder) {
        // As an opened file's Stat gives them: the write time stands for all three.
        status.has_stat = true;
        status.stat.size = static_cast<s64>(found.size);
        status.stat.mtime_sec = status.stat.atime_sec = status.stat.ctime_sec = found.mtime_sec;
        status.stat.mtime_nsec = status.stat.atime_nsec = status.stat.ctime_nsec =
            found.mtime_nsec;
    }
    return status;
}

EntryStatus HostFolderBackend::QueryBeneath(std::string_view relative) {
    const std::string name = relative.empty() ? std::string{"."} : std::string{relative};
    Common::Host::PathStatus found;
    const int error = Common::Host::StatBeneath(root_handle, name.c_str(), found);
    if (error == ENOENT || error == ENOTDIR) {
        return {};
    }
    if (error != 0) {
        if (error == ENOSYS) {
            beneath_unavailable.store(true, std::memory_order_relaxed);
        }
        return IBackend::Query(relative); // the checked walk decides
    }
    return MakeStatus(found, relative);
}

HostFolderBackend::FolderFound HostFolderBackend::FindFolder(std::string_view folder) {
    std::string key{folder};
    int descriptor = -1;
    const int error = Common::Host::OpenBeneath(root_handle, key.empty() ? "." : key.c_str(),
                                                O_PATH | O_DIRECTORY, descriptor);
    if (error == ENOENT || error == ENOTDIR) {
        return FolderFound::Missing;
    }
    if (error != 0) {
        if (error == ENOSYS) {
            beneath_unavailable.store(true, std::memory_order_relaxed);
        }
        return FolderFound::Unknown;
    }
    std::string host;
    if (Common::Host::FolderDescriptorPath(descriptor, host) != 0) {
        Common::Host::CloseDescriptor(descriptor);
        return FolderFound::Unknown;
    }
    std::unique_lock lock{folders_mutex};
    if (folders.contains(key)) {
        Common::Host::CloseDescriptor(descriptor); // another query found it meanwhile
        return FolderFound::Yes;
    }
    if (folders.size() >= MaxRememberedFolders) {
        ClearFolders();
    }
    folders.emplace(std::move(key), KnownFolder{std::move(host), descriptor});
    return FolderFound::Yes;
}

std::optional<EntryStatus> HostFolderBackend::QueryKnown(const KnownFolder& known,
                                                         std::string_view name,
                                                         std::string_view relative,
                                                         bool& stale) const {
    // The name as the path reaches it now, then in the folder found beneath the root: a
    // folder on the path that became a link leads the path elsewhere.
    std::string host = known.host;
    host += '/';
    host += name;
    Common::Host::PathStatus found;
    const int error = Common::Host::StatNoFollow(host.c_str(), found);
    if (error == ENOENT || error == ENOTDIR) {
        return EntryStatus{};
    }
    if (error != 0 || found.is_link) {
        return std::nullopt; // a link is followed only by the walk that checks it
    }
    const char* const entry = host.c_str() + known.host.size() + 1; // name, NUL-ended
    Common::Host::PathStatus inside;
    if (Common::Host::StatEntryAt(known.descriptor, entry, inside) != 0 ||
        inside.device != found.device || inside.inode != found.inode) {
        stale = true;
        return std::nullopt;
    }
    return MakeStatus(found, relative);
}

void HostFolderBackend::DropFolder(const std::string& folder, int descriptor) {
    std::unique_lock lock{folders_mutex};
    if (const auto it = folders.find(folder);
        it != folders.end() && it->second.descriptor == descriptor) {
        Common::Host::CloseDescriptor(descriptor);
        folders.erase(it);
    }
}

void HostFolderBackend::ClearFolders() {
    for (const auto& [folder, known] : folders) {
        Common::Host::CloseDescriptor(known.descriptor);
    }
    folders.clear();
}

EntryStatus HostFolderBackend::Query(std::string_view relative) {
    if (relative.find('\0') != std::string_view::npos) {
        return {}; // no host path holds one
    }
    if (root_handle < 0 || beneath_unavailable.load(std::memory_order_relaxed)) {
        return IBackend::Query(relative);
    }
    const auto slash = relative.rfind('/');
    const std::string_view folder =
        slash == std::string_view::npos ? std::string_view{} : relative.substr(0, slash);
    const std::string_view name =
        slash == std::string_view::npos ? relative : relative.substr(slash + 1);
    // A last part that climbs or names the folder itself is the one walk's to resolve.
    if (name.empty() || name == "." || name == ".." || relative.front() == '/') {
        return QueryBeneath(relative);
    }
    const std::string key{folder};
    // At most: the remembered folder, found stale and found again, then the one walk.
    for (int attempt = 0; attempt < 3; ++attempt) {
        int stale_descriptor = -1;
        {
            std::shared_lock lock{folders_mutex};
            if (const auto it = folders.find(key); it != folders.end()) {
                bool stale = false;
                if (auto answer = QueryKnown(it->second, name, relative, stale)) {
                    return *answer;
                }
                if (!stale) {
                    break;
                }
                stale_descriptor = it->second.descriptor;
            }
        }
        if (stale_descriptor >= 0) {
            DropFolder(key, stale_descriptor);
        }
        switch (FindFolder(folder)) {
        case FolderFound::Missing:
            return {};
        case FolderFound::Unknown:
            return QueryBeneath(relative);
        case FolderFound::Yes:
            break;
        }
    }
    return QueryBeneath(relative);
}

void HostFolderBackend::ForgetFolders() {
    std::unique_lock lock{folders_mutex};
    ClearFolders();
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
