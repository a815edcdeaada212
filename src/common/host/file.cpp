#include "common/host/file.h"
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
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

int SyncStream(std::FILE* file) noexcept {
    if (std::fflush(file) != 0) {
        return errno;
    }
    if (::fsync(::fileno(file)) != 0) {
        return errno;
    }
    return 0;
}

std::string ErrnoText(int code) {
    char buffer[256] = {};
    // The GNU form returns a pointer to the text, which may or may not be the buffer.
    const char* text = ::strerror_r(code, buffer, sizeof(buffer));
    return text != nullptr ? std::string(text)
                           : std::string("Unknown error ") + std::to_string(code);
}

} // namespace Common::Host
