#include "common/host/backtrace.h"
#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>

namespace Common::Host {

void PrepareBacktrace() {
    void* frames[2];
    backtrace(frames, 2);
}

void WriteBacktrace(s32 fd) {
    void* frames[64];
    const int count = backtrace(frames, 64);
    backtrace_symbols_fd(frames, count, fd);
}

s32 CreateReportFile(const char* path) {
    return open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}

void WriteToFd(s32 fd, const char* data, u64 size) {
    while (size > 0) {
        const ssize_t done = write(fd, data, size);
        if (done <= 0) {
            return;
        }
        data += done;
        size -= static_cast<u64>(done);
    }
}

void CloseFd(s32 fd) {
    close(fd);
}

} // namespace Common::Host
