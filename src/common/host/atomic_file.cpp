#include "common/host/atomic_file.h"
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace Common::Host {

namespace {

std::atomic<AtomicWriteHook> write_hook{nullptr};

void Reach(AtomicWriteStage stage, const std::filesystem::path& target) {
    if (const auto hook = write_hook.load(std::memory_order_acquire)) {
        hook(stage, target);
    }
}

int WriteAll(int fd, std::string_view content) {
    while (!content.empty()) {
        const ssize_t written = ::write(fd, content.data(), content.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        content.remove_prefix(static_cast<size_t>(written));
    }
    return 0;
}

void SyncFolder(const std::filesystem::path& folder) {
    const int fd =
        ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

} // namespace

void SetAtomicWriteHookForTesting(AtomicWriteHook hook) {
    write_hook.store(hook, std::memory_order_release);
}

int WriteFileAtomically(const std::filesystem::path& target, std::string_view content,
                        unsigned permissions, bool* created) {
    // One fixed temporary name, so that a file left by a crash is replaced by the next write
    // instead of piling up; links are not followed.
    const std::string temp = target.string() + ".tmp";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                          static_cast<mode_t>(permissions & 0600));
    if (created != nullptr) {
        *created = fd >= 0;
    }
    if (fd < 0) {
        return errno;
    }
    int error = 0;
    if (::fchmod(fd, static_cast<mode_t>(permissions)) != 0) {
        error = errno;
    }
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

} // namespace Common::Host
