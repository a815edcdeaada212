/*
 * Serves a host folder to the guest and checks that paths stay inside it, by two routes. The quick
 * one gives the relative path to calls that start at root_handle; the checked walk builds a host
 * path, follows its links and compares the result with canonical_root. The quick route hands over
 * what it cannot decide, and once the system turns out to lack its calls, beneath_unavailable
 * switches it off for good. Queries also remember parent folders by descriptor in a FolderMemory,
 * which other back ends may share under their own owner numbers.
 */
#include "core/file_sys/host_backend.h"
#include "common/host/descriptors.h"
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

/// The guest's answer for a FIFO, socket or device in a host folder: a file it cannot open.
/// A FIFO's open waits for its other end, a device's reads may never end.
IBackend::FileOpen RefuseNonFile(const std::filesystem::path& path) {
    LOG_WARNING(Common_Filesystem, "Refusing {}: not a regular file or a folder", path.string());
    return {true, nullptr, EINVAL};
}

} // namespace

HostFolderBackend::HostFolderBackend(std::filesystem::path root_, bool read_only_,
                                     std::shared_ptr<FolderMemory> folders_)
    : folders{folders_ ? std::move(folders_) : std::make_shared<FolderMemory>()},
      owner{folders->NewOwner()}, root{std::move(root_)}, read_only{read_only_} {
    std::error_code ec;
    // GetHostPath compares resolved paths with this one, so links in the root's own path are
    // resolved here too.
    canonical_root = std::filesystem::weakly_canonical(root, ec);
    if (ec) {
        canonical_root = root.lexically_normal();
    }
    // Without a handle the back end still works: Query and OpenIfFile test for it and take the
    // checked walk.
    if (Common::Host::OpenFolderHandle(root, root_handle) != 0) {
        root_handle = -1;
    }
}

HostFolderBackend::~HostFolderBackend() {
    folders->ForgetOwner(owner);
    Common::Host::CloseDescriptor(root_handle);
}

// Three answers are possible: an empty result when no file is here (a folder counts as none), an
// open file, or found with a null file when it is here but was not opened.
IBackend::FileOpen HostFolderBackend::OpenIfFile(std::string_view relative, FileAccessMode mode) {
    const int flags = ExistingFileFlags(mode);
    // A name with a NUL would be cut short by c_str() and open another file, "a" for "a\0b"; the
    // checked walk finds nothing for it. A write mode on a read-only folder goes there to learn
    // whether the file exists, and opens nothing.
    if (flags < 0 || (read_only && mode != FileAccessMode::Read) || root_handle < 0 ||
        beneath_unavailable.load(std::memory_order_relaxed) ||
        relative.find('\0') != std::string_view::npos) {
        return OpenCheckedIfFile(relative, mode);
    }
    const std::string name = relative.empty() ? std::string{"."} : std::string{relative};
    std::filesystem::path path = root;
    if (!relative.empty()) {
        path /= std::filesystem::path{name};
    }
    // O_NONBLOCK so that the open of a FIFO never waits; SettleOpenedFile clears it again.
    int descriptor = -1;
    int error =
        Common::Host::OpenBeneath(root_handle, name.c_str(), flags | O_NONBLOCK, descriptor);
    if (Common::Host::IsDescriptorShortage(error) && folders->Shed()) {
        error =
            Common::Host::OpenBeneath(root_handle, name.c_str(), flags | O_NONBLOCK, descriptor);
    }
    if (error == ENOENT || error == ENOTDIR) {
        return {};
    }
    if (error == ENXIO) {
        return RefuseNonFile(path); // a FIFO with no reader opened for writing, a socket
    }
    if (Common::Host::IsDescriptorShortage(error)) {
        // Whether the file is here cannot be told; a layer below must not answer for it.
        return {true, nullptr, error};
    }
    if (error != 0) {
        // Refused or not understood: links that lead out (and absolute ones, which may not),
        // magic links, folders opened for writing, access errors. The checked walk decides.
        if (error == ENOSYS) {
            // A missing call concerns the system, not this path, so later opens and queries skip
            // the attempt. Relaxed order is enough: a thread that still reads false just gets
            // ENOSYS itself.
            beneath_unavailable.store(true, std::memory_order_relaxed);
        }
        return OpenCheckedIfFile(relative, mode);
    }
    if (const int kind = Common::Host::SettleOpenedFile(descriptor); kind != 0) {
        Common::Host::CloseDescriptor(descriptor);
        if (kind == EISDIR) {
            return {};
        }
        return kind == EINVAL ? RefuseNonFile(path) : OpenCheckedIfFile(relative, mode);
    }
    Common::FS::NativeFile native;
    if (const int adopt_error = native.Adopt(descriptor, path, mode); adopt_error != 0) {
        return {true, nullptr, adopt_error};
    }
    return {true, std::make_unique<HostFile>(std::move(native), path, mode)};
}

IBackend::FileOpen HostFolderBackend::OpenCheckedIfFile(std::string_view relative,
                                                        FileAccessMode mode) {
    if (!Exists(relative) || IsDirectory(relative)) {
        return {};
    }
    int error = 0;
    auto file = OpenByPath(relative, mode, error);
    return {true, std::move(file), error};
}

EntryStatus HostFolderBackend::MakeStatus(const Common::Host::PathStatus& found,
                                      std::string_view relative) const {
    EntryStatus status;
    status.kind = found.is_folder ? EntryKind::Directory : EntryKind::File;
    status.host_path = root;
    // Appending an empty path would leave a trailing slash on the root.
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
    const std::string name{folder.empty() ? std::string_view{"."} : folder};
    int descriptor = -1;
    // O_DIRECTORY turns a file of that name into ENOTDIR, hence Missing. O_PATH only marks the
    // place, so the folder itself need not be readable.
    const int error =
        Common::Host::OpenBeneath(root_handle, name.c_str(), O_PATH | O_DIRECTORY, descriptor);
    if (error == ENOENT || error == ENOTDIR) {
        return FolderFound::Missing;
    }
    if (error != 0) {
        if (error == ENOSYS) {
            beneath_unavailable.store(true, std::memory_order_relaxed);
        }
        return FolderFound::Unknown;
    }
    // The memory owns the descriptor from here and may close it at once if another thread was
    // first, so Query looks the folder up again instead of using this one.
    folders->Remember(owner, folder, descriptor);
    return FolderFound::Yes;
}

// Looks the last part up in an open folder. It runs inside WithFolder, whose shared lock forbids
// calls into the memory, so it reports a removed folder through stale and leaves the Drop to
// Query. No value with stale unset means that this lookup cannot decide and the one walk must.
std::optional<EntryStatus> HostFolderBackend::QueryKnown(int folder, std::string_view name,
                                                         std::string_view relative,
                                                         bool& stale) const {
    const std::string entry{name};
    Common::Host::PathStatus found;
    const int error = Common::Host::StatEntryAt(folder, entry.c_str(), found);
    if (error == 0) {
        if (found.is_link) {
            return std::nullopt; // a link is followed only by the walk that checks it
        }
        return MakeStatus(found, relative);
    }
    if (error == ENOENT || error == ENOTDIR) {
        // A removed folder holds no names, while one made again of its name may.
        bool removed = true;
        // A failed check also counts as removed, so absence is answered only when the folder is
        // known to be there still.
        if (Common::Host::IsRemovedFolder(folder, removed) == 0 && !removed) {
            return EntryStatus{};
        }
        stale = true;
    }
    return std::nullopt;
}

EntryStatus HostFolderBackend::Query(std::string_view relative) {
    if (relative.find('\0') != std::string_view::npos) {
        return {}; // no host path holds one
    }
    if (root_handle < 0 || beneath_unavailable.load(std::memory_order_relaxed)) {
        return IBackend::Query(relative);
    }
    const auto slash = relative.rfind('/');
    // For "data/maps/a.bin" the folder is "data/maps" and the name "a.bin"; for "a.bin" the folder
    // is empty, which FindFolder opens as the root.
    const std::string_view folder =
        slash == std::string_view::npos ? std::string_view{} : relative.substr(0, slash);
    const std::string_view name =
        slash == std::string_view::npos ? relative : relative.substr(slash + 1);
    // A last part that climbs or names the folder itself is the one walk's to resolve.
    if (name.empty() || name == "." || name == ".." || relative.front() == '/') {
        return QueryBeneath(relative);
    }
    // At most: the remembered folder, found removed and found again, then the one walk.
    for (int attempt = 0; attempt < 3; ++attempt) {
        bool stale = false;
        int stale_descriptor = -1;
        std::optional<EntryStatus> answer;
        // For a folder not yet remembered, the first round finds and remembers it and the second
        // asks in it. Another thread may push it out in between, and then it is found again.
        const bool known = folders->WithFolder(owner, folder, [&](int descriptor) {
            answer = QueryKnown(descriptor, name, relative, stale);
            stale_descriptor = descriptor;
        });
        if (known) {
            if (answer) {
                return *answer;
            }
            if (!stale) {
                // This leaves the loop for the walk after it; the break in the switch below leaves
                // only the switch and starts the next round.
                break;
            }
            // The descriptor is passed so that an entry another thread has renewed meanwhile
            // stays.
            folders->Drop(owner, folder, stale_descriptor);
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
    folders->ForgetOwner(owner);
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
        // weakly_canonical stops resolving at the first part that does not exist, and a dangling
        // link counts as such, so the comparison below would take the link's own place as inside.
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
    // With root /host/app, "../other" resolves to /host/other and gives "../other", which is
    // refused; "sub/../a" gives "a". Only a whole first part of ".." counts, so a name like "..a"
    // passes. The root itself gives ".".
    if (inside.empty() || *inside.begin() == "..") {
        LOG_WARNING(Common_Filesystem, "Refusing {}: it leads outside {}", path.string(),
                    root.string());
        return std::nullopt;
    }
    return path;
}

// A null result with error 0 means the request was turned down here: a read-only folder, a refused
// path or a folder as the target. Otherwise error says why.
std::unique_ptr<HostFile> HostFolderBackend::OpenByPath(std::string_view relative,
                                                        FileAccessMode mode, int& error) {
    error = 0;
    if (read_only && mode != FileAccessMode::Read) {
        return nullptr;
    }
    const auto path = GetHostPath(relative);
    if (!path) {
        return nullptr;
    }
    std::error_code ec;
    // The kind is asked for before opening because opening a FIFO may wait. A path where nothing
    // exists passes both tests and goes to HostFile with its mode.
    const auto status = std::filesystem::status(*path, ec);
    if (std::filesystem::is_directory(status)) {
        return nullptr;
    }
    if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
        error = RefuseNonFile(*path).error;
        return nullptr;
    }
    auto file = std::make_unique<HostFile>(*path, mode);
    if (Common::Host::IsDescriptorShortage(file->OpenError()) && folders->Shed()) {
        file = std::make_unique<HostFile>(*path, mode);
    }
    if (!file->IsOpen()) {
        error = file->OpenError();
        return nullptr;
    }
    return file;
}

std::unique_ptr<IFile> HostFolderBackend::Open(std::string_view relative, FileAccessMode mode) {
    int error = 0;
    return OpenByPath(relative, mode, error);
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
    // An error ends the loop and then discards the entries gathered so far: the caller gets a full
    // listing or none. An empty folder gives an empty list, not nullopt.
    for (std::filesystem::directory_iterator it{*path, ec}, end; !ec && it != end;
         it.increment(ec)) {
        // A separate code, so that one entry whose type cannot be read is listed as no folder and
        // does not end the listing.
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
