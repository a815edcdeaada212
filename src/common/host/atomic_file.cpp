#include "common/host/atomic_file.h"
#include "common/host/descriptors.h"
#include "common/host/file.h"
#include "common/logging/log.h"
#include "common/path_util.h"
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace Common::Host {

namespace {

std::atomic<AtomicWriteHook> write_hook{nullptr};
std::atomic<int> mode_change_error{0};
std::atomic<bool> modes_refused_said{false};

void Reach(AtomicWriteStage stage, const std::filesystem::path& target) {
    if (const auto hook = write_hook.load(std::memory_order_acquire)) {
        hook(stage, target);
    }
}

void SyncFolder(const std::filesystem::path& folder) {
    const int fd =
        ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

bool IsRegularOrAbsent(const char* path) {
    struct stat st {};
    return ::lstat(path, &st) != 0 || S_ISREG(st.st_mode);
}

// Removes what stands at the temporary name unless it is a regular file: a folder with what is
// in it, a link itself (never what it leads to), a FIFO, a socket, a device node.
void ClearTemporaryName(const std::string& temp) {
    if (IsRegularOrAbsent(temp.c_str())) {
        return;
    }
    std::error_code ec;
    std::filesystem::remove_all(temp, ec); // never follows links
}

// The temporary file, made or emptied. The open never waits (a FIFO put there would hold the
// write until a reader came) and never follows a link; whatever is not a regular file is
// cleared and the open tried once more, so a leftover of any kind does not stop every write.
int OpenTemporary(const std::filesystem::path& target, const std::string& temp,
                  unsigned permissions, int& fd) {
    int error = 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
        ClearTemporaryName(temp);
        Reach(AtomicWriteStage::TempCleared, target);
        fd =
            ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                   static_cast<mode_t>(permissions & 0600));
        if (fd < 0) {
            error = errno;
            continue;
        }
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
            return 0;
        }
        ::close(fd); // a FIFO that had a reader, or another node: nothing is written to it
        fd = -1;
        error = EINVAL;
    }
    return error;
}

// A target that is no regular file (a folder would refuse the rename for ever; a link or a FIFO
// would be replaced unseen) is kept under a ".bad" name, and the write goes on.
void SetAsideUnlessRegular(const std::filesystem::path& target) {
    if (IsRegularOrAbsent(target.c_str())) {
        return;
    }
    std::filesystem::path aside;
    if (const int error = SetAsideAsBad(target, aside); error != 0) {
        LOG_WARNING(Common_Filesystem, "{} is no regular file and could not be set aside: {}",
                    Common::FS::PathToUTF8String(target), ErrnoText(error));
        return;
    }
    LOG_WARNING(Common_Filesystem, "{} was no regular file: kept as {}",
                Common::FS::PathToUTF8String(target), Common::FS::PathToUTF8String(aside));
}

// Gives the temporary file its permission bits. A file system that keeps no modes (FAT or
// exFAT through FUSE answers ENOSYS; others EPERM or ENOTSUP) still keeps the file: the write
// goes on without them.
int ChangeMode(int fd, const std::filesystem::path& target, unsigned permissions) {
    const int forced = mode_change_error.load(std::memory_order_relaxed);
    int error = forced;
    if (forced == 0 && ::fchmod(fd, static_cast<mode_t>(permissions)) != 0) {
        error = errno;
    }
    if (error != ENOSYS && error != EPERM && error != ENOTSUP) {
        return error;
    }
    if (!modes_refused_said.exchange(true, std::memory_order_relaxed)) {
        LOG_WARNING(Common_Filesystem,
                    "The file system of {} keeps no file modes ({}): its files are written "
                    "without them",
                    Common::FS::PathToUTF8String(target), ErrnoText(error));
    }
    return 0;
}

int WriteOnce(const std::filesystem::path& target, std::string_view content, unsigned permissions,
              bool* created) {
    // One fixed temporary name, so that a file left by a crash is replaced by the next write
    // instead of piling up.
    const std::string temp = target.string() + ".tmp";
    int fd = -1;
    int error = OpenTemporary(target, temp, permissions, fd);
    if (created != nullptr) {
        *created = error == 0;
    }
    if (error != 0) {
        return error;
    }
    error = ChangeMode(fd, target, permissions);
    Reach(AtomicWriteStage::TempOpened, target);
    // Written in two halves so that a test can stop the process with a partial file on disk.
    const std::size_t half = content.size() / 2;
    if (error == 0) {
        error = WriteAll(fd, content.substr(0, half));
    }
    if (error == 0) {
        Reach(AtomicWriteStage::HalfWritten, target);
        error = WriteAll(fd, content.substr(half));
    }
    if (error == 0) {
        Reach(AtomicWriteStage::Written, target);
        if (::fsync(fd) != 0) {
            error = errno;
        }
    }
    if (::close(fd) != 0 && error == 0) {
        error = errno;
    }
    if (error == 0) {
        Reach(AtomicWriteStage::Synced, target);
        SetAsideUnlessRegular(target);
        if (std::rename(temp.c_str(), target.c_str()) != 0) {
            error = errno;
        }
    }
    if (error != 0) {
        ::unlink(temp.c_str());
        return error;
    }
    SyncFolder(target.parent_path());
    Reach(AtomicWriteStage::Renamed, target);
    return 0;
}

} // namespace

int WriteFileAtomically(const std::filesystem::path& target, std::string_view content,
                        unsigned permissions, bool* created) {
    // Only the temporary file's open can fail for want of a descriptor, before anything is
    // written: the write is then made again whole.
    return WithDescriptorReserve(
        [&] { return WriteOnce(target, content, permissions, created); });
}

void SetModeChangeErrorForTesting(int error) {
    mode_change_error.store(error, std::memory_order_relaxed);
    modes_refused_said.store(false, std::memory_order_relaxed);
}

void SetAtomicWriteHookForTesting(AtomicWriteHook hook) {
    write_hook.store(hook, std::memory_order_release);
}

} // namespace Common::Host
