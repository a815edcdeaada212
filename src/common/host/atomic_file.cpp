#include "common/host/atomic_file.h"
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace Common::Host {

namespace {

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

int WriteFileAtomically(const std::filesystem::path& target, std::string_view content,
                        unsigned permissions, bool* created) {
    std::string temp = target.string() + ".XXXXXX";
    // mkstemp creates the file for this process alone with owner-only permissions.
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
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
    if (error == 0) {
        error = WriteAll(fd, content);
    }
    if (error == 0 && ::fsync(fd) != 0) {
        error = errno;
    }
    if (::close(fd) != 0 && error == 0) {
        error = errno;
    }
    if (error == 0 && std::rename(temp.c_str(), target.c_str()) != 0) {
        error = errno;
    }
    if (error != 0) {
        ::unlink(temp.c_str());
        return error;
    }
    SyncFolder(target.parent_path());
    return 0;
}

} // namespace Common::Host
