/*
 * Turns a stream of bytes into log entries, one for each non-empty line. The accepted writes all
 * pass through Append, which gathers characters in buffer under the mutex. A newline, a full
 * buffer, fsync or the destructor makes FlushLocked log the text and empty the buffer, so a line
 * may be built up over several calls.
 */
#include "core/file_sys/devices/logger.h"
#include "common/logging/log.h"

namespace Core::Devices {

namespace {
// A guest that never writes a line end must not grow the buffer without bound: a longer line
// is logged in pieces of this size.
constexpr std::size_t MaxLineLength = 4096;
} // namespace

Logger::Logger(std::string prefix_, bool is_err_) : prefix{std::move(prefix_)}, is_err{is_err_} {}

Logger::~Logger() {
    std::scoped_lock lock{mutex};
    FlushLocked();
}

// Returns nbytes in full, counting the carriage returns it drops and the text still waiting in the
// buffer.
s64 Logger::Append(const void* buf, u64 nbytes) {
    if (nbytes != 0 && buf == nullptr) {
        return FileSys::StatusFault;
    }
    std::scoped_lock lock{mutex};
    const char* text = static_cast<const char*>(buf);
    for (u64 i = 0; i < nbytes; ++i) {
        const char c = text[i];
        if (c == '\r') {
            continue;
        }
        if (c == '\n') {
            FlushLocked();
            continue;
        }
        buffer.push_back(c);
        // 5000 characters without a newline give one entry of 4096 and leave 904 waiting. A
        // newline right after a full piece finds the buffer empty and logs nothing.
        if (buffer.size() >= MaxLineLength) {
            FlushLocked();
        }
    }
    return static_cast<s64>(nbytes);
}

// The caller must hold the mutex: std::mutex is not recursive, so locking again here would be an
// error.
void Logger::FlushLocked() {
    if (buffer.empty()) {
        return;
    }
    if (is_err) {
        LOG_ERROR(Tty, "[{}] {}", prefix, buffer);
    } else {
        LOG_INFO(Tty, "[{}] {}", prefix, buffer);
    }
    buffer.clear();
}

s64 Logger::ioctl(u64, void*) {
    return FileSys::StatusNoTty;
}

s64 Logger::write(const void* buf, u64 nbytes) {
    return Append(buf, nbytes);
}

s64 Logger::pwrite(const void* buf, u64 nbytes, s64) {
    return Append(buf, nbytes);
}

s64 Logger::writev(const OrbisKernelIovec* iov, s32 iovcnt) {
    if (iovcnt < 0 || (iovcnt > 0 && iov == nullptr)) {
        return FileSys::StatusInval;
    }
    s64 total = 0;
    for (s32 i = 0; i < iovcnt; ++i) {
        // Append locks for each element separately, so text from another thread can fall between
        // two elements.
        const s64 written = Append(iov[i].iov_base, iov[i].iov_len);
        if (written < 0) {
            return written;
        }
        total += written;
    }
    return total;
}

s64 Logger::readv(const OrbisKernelIovec*, s32) {
    return FileSys::StatusBadF;
}

s64 Logger::preadv(const OrbisKernelIovec*, s32, s64) {
    return FileSys::StatusBadF;
}

s64 Logger::pwritev(const OrbisKernelIovec*, s32, s64) {
    return FileSys::StatusBadF;
}

s64 Logger::lseek(s64, s32) {
    return FileSys::StatusBadF;
}

s64 Logger::read(void*, u64) {
    return FileSys::StatusBadF;
}

s32 Logger::fstat(OrbisKernelStat*) {
    return FileSys::StatusBadF;
}

s32 Logger::fsync() {
    std::scoped_lock lock{mutex};
    FlushLocked();
    return 0;
}

s32 Logger::ftruncate(s64) {
    return FileSys::StatusBadF;
}

s64 Logger::getdents(void*, u32, s64*) {
    return FileSys::StatusBadF;
}

} // namespace Core::Devices
