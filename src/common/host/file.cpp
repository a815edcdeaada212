#include "common/host/file.h"
#include "common/host/descriptors.h"
#include "common/logging/log.h"
#include "common/path_util.h"
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <new>
#include <string_view>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Common::Host {

int OpenStream(const std::filesystem::path& path, const char* mode, std::FILE*& out) {
    // "e" asks glibc for O_CLOEXEC so a started child process inherits no open files.
    std::string full_mode = std::string(mode) + "e";
    errno = 0;
    out = std::fopen(path.c_str(), full_mode.c_str());
    if (out == nullptr) {
        return errno != 0 ? errno : EIO;
    }
    // A folder opens for reading here, but is no file to read: refuse it as other hosts do.
    struct stat st {};
    if (::fstat(::fileno(out), &st) == 0 && S_ISDIR(st.st_mode)) {
        std::fclose(out);
        out = nullptr;
        return EISDIR;
    }
    return 0;
}

int StreamDescriptor(std::FILE* file) noexcept {
    return ::fileno(file);
}

int StreamSize(std::FILE* file, u64& size) noexcept {
    struct stat st {};
    if (::fstat(::fileno(file), &st) != 0) {
        size = 0;
        return errno;
    }
    size = static_cast<u64>(st.st_size);
    return 0;
}

int TruncateStream(std::FILE* file, u64 size) noexcept {
    if (size > static_cast<u64>(INT64_MAX)) {
        return EINVAL;
    }
    if (std::fflush(file) != 0) {
        return errno;
    }
    if (::ftruncate(::fileno(file), static_cast<off_t>(size)) != 0) {
        return errno;
    }
    return 0;
}

int SeekStream(std::FILE* file, s64 offset, int whence) noexcept {
    errno = 0;
    if (::fseeko(file, static_cast<off_t>(offset), whence) != 0) {
        return errno != 0 ? errno : EINVAL;
    }
    return 0;
}

s64 TellStream(std::FILE* file) noexcept {
    return static_cast<s64>(::ftello(file));
}

int AdoptStream(int descriptor, const char* mode, std::FILE*& out) {
    errno = 0;
    out = ::fdopen(descriptor, mode);
    if (out == nullptr) {
        const int error = errno != 0 ? errno : EIO;
        ::close(descriptor);
        return error;
    }
    return 0;
}

int OpenFolderHandle(const std::filesystem::path& path, int& out) noexcept {
    out = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    return out < 0 ? errno : 0;
}

int OpenBeneath(int root, const char* relative, int flags, int& out) noexcept {
    open_how how{};
    how.flags = static_cast<u64>(flags | O_CLOEXEC);
    how.mode = (flags & O_CREAT) != 0 ? 0666 : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    long fd;
    do {
        fd = ::syscall(SYS_openat2, root, relative, &how, sizeof(how));
    } while (fd < 0 && errno == EINTR);
    out = fd < 0 ? -1 : static_cast<int>(fd);
    return fd < 0 ? errno : 0;
}

int OpenReadDescriptor(const std::filesystem::path& path, int& out) noexcept {
    // Without O_NONBLOCK the open of a FIFO waits for a writer that never comes.
    out = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (out < 0) {
        return errno;
    }
    const int error = SettleOpenedFile(out);
    if (error != 0) {
        ::close(out);
        out = -1;
    }
    return error;
}

int SettleOpenedFile(int descriptor) noexcept {
    struct stat st {};
    if (::fstat(descriptor, &st) != 0) {
        return errno;
    }
    if (S_ISDIR(st.st_mode)) {
        return EISDIR;
    }
    if (!S_ISREG(st.st_mode)) {
        return EINVAL;
    }
    if (const int flags = ::fcntl(descriptor, F_GETFL);
        flags < 0 || ::fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return errno;
    }
    return 0;
}

namespace {

/// Closes a whole-file read's descriptor and settles what it left in out: emptied on an error,
/// cut to the bytes read otherwise.
int EndRead(int fd, std::string& out, int error, u64 filled) {
    ::close(fd);
    if (error != 0) {
        out.clear();
        return error;
    }
    out.resize(static_cast<std::size_t>(filled));
    return 0;
}

int ReadWholeFile(const std::filesystem::path& path, std::string& out, u64 limit) {
    out.clear();
    int fd = -1;
    if (const int error = OpenReadDescriptor(path, fd); error != 0) {
        return error;
    }
    struct stat st {};
    int error = ::fstat(fd, &st) == 0 ? 0 : errno;
    if (error == 0 && static_cast<u64>(st.st_size) > limit) {
        error = EFBIG;
    }
    // Read until a short read, since the file may have grown since its size was taken; one
    // byte past the limit tells a file that grew too large.
    u64 filled = 0;
    try {
        u64 capacity = error == 0 ? std::min<u64>(static_cast<u64>(st.st_size), limit) + 1 : 0;
        while (error == 0) {
            out.resize(static_cast<std::size_t>(capacity));
            u64 done = 0;
            error = ReadAt(fd, filled, out.data() + filled, capacity - filled, done);
            filled += done;
            if (error != 0 || filled < capacity) {
                break;
            }
            if (filled > limit) {
                error = EFBIG;
                break;
            }
            capacity = std::min(limit + 1, capacity + std::max<u64>(capacity, 4096));
        }
    } catch (const std::bad_alloc&) {
        error = ENOMEM;
    }
    return EndRead(fd, out, error, filled);
}

int AppendOnce(const std::filesystem::path& path, std::string_view text) {
    const int fd = ::open(path.c_str(),
                          O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
    if (fd < 0) {
        return errno;
    }
    int error = SettleOpenedFile(fd);
    if (error == 0) {
        error = WriteAll(fd, text);
    }
    ::close(fd);
    return error;
}

int ReadStartOnce(const std::filesystem::path& path, std::string& out, u64 count) {
    out.clear();
    int fd = -1;
    if (const int error = OpenReadDescriptor(path, fd); error != 0) {
        return error;
    }
    int error = 0;
    u64 done = 0;
    try {
        out.resize(static_cast<std::size_t>(count));
        error = ReadAt(fd, 0, out.data(), out.size(), done);
    } catch (const std::bad_alloc&) {
        error = ENOMEM;
    }
    return EndRead(fd, out, error, done);
}

} // namespace

int ReadRegularFile(const std::filesystem::path& path, std::string& out, u64 limit) {
    return WithDescriptorReserve([&] { return ReadWholeFile(path, out, limit); });
}

int AppendToFile(const std::filesystem::path& path, std::string_view text) {
    return WithDescriptorReserve([&] { return AppendOnce(path, text); });
}

int ReadFileStart(const std::filesystem::path& path, std::string& out, u64 count) {
    return WithDescriptorReserve([&] { return ReadStartOnce(path, out, count); });
}

int OpenOwnFile(const std::filesystem::path& path, int flags, unsigned mode, int& out,
                std::filesystem::path& aside) {
    aside.clear();
    out = -1;
    int error = 0;
    // Twice at most: what stood at the name is moved away once; should something else appear
    // there meanwhile, the open gives up rather than race it.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // O_NONBLOCK: the open of a FIFO never waits (for writing, one without a reader is
        // ENXIO, as a socket is); O_NOFOLLOW: a link is ELOOP, never its target.
        const int fd = ::open(path.c_str(), flags | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                              static_cast<mode_t>(mode));
        error = fd < 0 ? errno : SettleOpenedFile(fd);
        if (error == 0) {
            out = fd;
            return 0;
        }
        if (fd >= 0) {
            ::close(fd);
        }
        // Only what is no regular file is moved out of the way: a regular file that refuses
        // the open (no permission) is the player's to mend.
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode) ||
            SetAsideAsBad(path, aside) != 0) {
            return error;
        }
    }
    return error;
}

FilePrivacy JudgeFilePrivacy(const FileModes& before, int chmod_error, const FileModes& after,
                             u32 user, u64 expected_size) noexcept {
    if (before.owner != user) {
        return FilePrivacy::Shared;
    }
    if ((before.mode & 077) == 0) {
        return FilePrivacy::Private;
    }
    // A mode the chmod changed was a real one: others could reach the file. One it left as it
    // was (whether or not it said so) is all the file system can show.
    const bool kept_no_mode = (chmod_error == 0 || chmod_error == EPERM) &&
                              after.owner == before.owner && after.mode == before.mode;
    if (kept_no_mode && before.size == expected_size && after.size == expected_size) {
        return FilePrivacy::NoModes;
    }
    return FilePrivacy::Shared;
}

namespace {

FileModes ModesOf(const struct stat& st) noexcept {
    return {static_cast<u32>(st.st_uid), static_cast<u32>(st.st_mode & 07777),
            static_cast<u64>(st.st_size)};
}

} // namespace

int OpenOwnRegularFile(const std::filesystem::path& path, int& out, bool& private_to_owner,
                       u64 expected_size) {
    private_to_owner = false;
    out = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (out < 0) {
        return errno;
    }
    struct stat st {};
    int error = 0;
    if (::fstat(out, &st) != 0) {
        error = errno;
    } else if (!S_ISREG(st.st_mode)) {
        error = EINVAL;
    }
    if (error != 0) {
        ::close(out);
        out = -1;
        return error;
    }
    const FileModes before = ModesOf(st);
    const u32 user = static_cast<u32>(::geteuid());
    int chmod_error = 0;
    FileModes after = before;
    if (before.owner == user && (before.mode & 077) != 0) {
        // Others may reach it, or the file system keeps no modes: a chmod tells which.
        chmod_error = ::fchmod(out, static_cast<mode_t>(before.mode & 0700)) == 0 ? 0 : errno;
        struct stat now {};
        if (::fstat(out, &now) == 0) {
            after = ModesOf(now);
        } else {
            chmod_error = errno;
        }
    }
    const FilePrivacy privacy = JudgeFilePrivacy(before, chmod_error, after, user, expected_size);
    if (privacy == FilePrivacy::NoModes) {
        LOG_INFO(Common_Filesystem,
                 "The file system of {} keeps no file modes (it reads {:o} whatever is set): "
                 "taken as private to its owner",
                 Common::FS::PathToUTF8String(path), before.mode);
    }
    private_to_owner = privacy != FilePrivacy::Shared;
    return 0;
}

int WriteAll(int descriptor, std::string_view content) noexcept {
    while (!content.empty()) {
        const ssize_t written = ::write(descriptor, content.data(), content.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        content.remove_prefix(static_cast<std::size_t>(written));
    }
    return 0;
}

int ReadAt(int descriptor, u64 offset, void* buffer, u64 count, u64& done) noexcept {
    done = 0;
    while (done < count) {
        const ssize_t got = ::pread(descriptor, static_cast<u8*>(buffer) + done, count - done,
                                    static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return errno;
        }
        if (got == 0) {
            break;
        }
        done += static_cast<u64>(got);
    }
    return 0;
}

int IsFolderDescriptor(int descriptor, bool& is_folder) noexcept {
    struct stat st {};
    if (::fstat(descriptor, &st) != 0) {
        is_folder = false;
        return errno;
    }
    is_folder = S_ISDIR(st.st_mode);
    return 0;
}

void CloseDescriptor(int descriptor) noexcept {
    if (descriptor >= 0) {
        ::close(descriptor);
    }
}

namespace {

void FillStatus(const struct stat& st, PathStatus& out) noexcept {
    out.is_folder = S_ISDIR(st.st_mode);
    out.is_link = S_ISLNK(st.st_mode);
    out.size = static_cast<u64>(st.st_size);
    out.mtime_sec = st.st_mtim.tv_sec;
    out.mtime_nsec = st.st_mtim.tv_nsec;
    out.device = static_cast<u64>(st.st_dev);
    out.inode = static_cast<u64>(st.st_ino);
}

} // namespace

int StatNoFollow(const char* path, PathStatus& out) noexcept {
    struct stat st {};
    if (::fstatat(AT_FDCWD, path, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno;
    }
    FillStatus(st, out);
    return 0;
}

int StatEntryAt(int folder, const char* name, PathStatus& out) noexcept {
    struct stat st {};
    if (::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno;
    }
    FillStatus(st, out);
    return 0;
}

int ListFolderEntries(const std::filesystem::path& folder, std::vector<FolderEntry>& out) {
    out.clear();
    const int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) {
        return errno;
    }
    DIR* const listing = ::fdopendir(descriptor);
    if (listing == nullptr) {
        const int error = errno;
        ::close(descriptor);
        return error;
    }
    int error = 0;
    while (true) {
        errno = 0;
        const dirent* entry = ::readdir(listing);
        if (entry == nullptr) {
            error = errno;
            break;
        }
        const std::string_view name{entry->d_name};
        if (name == "." || name == "..") {
            continue;
        }
        struct stat st {};
        if (::fstatat(descriptor, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            continue;
        }
        FolderEntry& made = out.emplace_back();
        made.name = name;
        FillStatus(st, made.status);
    }
    ::closedir(listing); // closes the descriptor
    return error;
}

int SetWriteTime(const char* path, s64 sec, s64 nsec) noexcept {
    // Access time left as it is.
    const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(sec), nsec}};
    return ::utimensat(AT_FDCWD, path, times, 0) == 0 ? 0 : errno;
}

int StatBeneath(int root, const char* relative, PathStatus& out) noexcept {
    int descriptor = -1;
    if (const int error = OpenBeneath(root, relative, O_PATH, descriptor); error != 0) {
        return error;
    }
    struct stat st {};
    const int error = ::fstat(descriptor, &st) == 0 ? 0 : errno;
    ::close(descriptor);
    if (error == 0) {
        FillStatus(st, out);
    }
    return error;
}

namespace {

std::filesystem::path BadName(const std::filesystem::path& path, int n) {
    std::filesystem::path name = path;
    name += n == 0 ? std::string{".bad"} : ".bad." + std::to_string(n);
    return name;
}

} // namespace

int RenameNoReplace(const std::filesystem::path& path, const std::filesystem::path& aside) {
    // The free name is taken in the rename itself, so a file that appears there meanwhile is
    // never replaced; a file system without that rename is checked first instead.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
        return 0;
    }
    if (errno != EINVAL && errno != ENOSYS) {
        return errno;
    }
    struct stat st {};
    if (::lstat(aside.c_str(), &st) == 0) {
        return EEXIST;
    }
    return ::rename(path.c_str(), aside.c_str()) == 0 ? 0 : errno;
}

int SetAsideAsBad(const std::filesystem::path& path, std::filesystem::path& aside) {
    for (int n = 0; n < MaxBadNames; ++n) {
        aside = BadName(path, n);
        if (const int error = RenameNoReplace(path, aside); error != EEXIST) {
            return error;
        }
    }
    // Every name is taken: the one set aside longest ago (its status last changed first, as a
    // rename changes it) makes room, so the write that sets aside always goes through.
    int oldest = -1;
    struct timespec oldest_time {};
    for (int n = 0; n < MaxBadNames; ++n) {
        struct stat st {};
        if (::lstat(BadName(path, n).c_str(), &st) != 0) {
            oldest = n; // gone meanwhile: free
            break;
        }
        if (oldest < 0 || st.st_ctim.tv_sec < oldest_time.tv_sec ||
            (st.st_ctim.tv_sec == oldest_time.tv_sec &&
             st.st_ctim.tv_nsec < oldest_time.tv_nsec)) {
            oldest = n;
            oldest_time = st.st_ctim;
        }
    }
    aside = BadName(path, oldest);
    LOG_WARNING(Common_Filesystem, "Every set-aside name of {} is taken: {} is replaced",
                Common::FS::PathToUTF8String(path), Common::FS::PathToUTF8String(aside));
    std::error_code ec;
    std::filesystem::remove_all(aside, ec); // a link itself, never what it leads to
    if (ec) {
        return ec.value();
    }
    return RenameNoReplace(path, aside);
}

std::string ErrnoText(int code) {
    char buffer[256] = {};
    // The GNU form returns a pointer to the text, which may or may not be the buffer.
    const char* text = ::strerror_r(code, buffer, sizeof(buffer));
    return text != nullptr ? std::string(text)
                           : std::string("Unknown error ") + std::to_string(code);
}

} // namespace Common::Host
