#pragma once

#include "core/file_sys/devices/base_device.h"
#include <mutex>
#include <string>

namespace Core::Devices {

/// A write-only stream device whose text goes to the log line by line, under class Tty:
/// the standard streams. Reads and other operations fail with a bad-descriptor status.
class Logger final : public BaseDevice {
public:
    Logger(std::string prefix, bool is_err);
    ~Logger() override;

    s64 ioctl(u64 request, void* va_args) override;
    s64 write(const void* buf, u64 nbytes) override;
    s64 readv(const OrbisKernelIovec* iov, s32 iovcnt) override;
    s64 writev(const OrbisKernelIovec* iov, s32 iovcnt) override;
    s64 preadv(const OrbisKernelIovec* iov, s32 iovcnt, s64 offset) override;
    s64 pwritev(const OrbisKernelIovec* iov, s32 iovcnt, s64 offset) override;
    s64 lseek(s64 offset, s32 whence) override;
    s64 read(void* buf, u64 nbytes) override;
    s32 fstat(OrbisKernelStat* sb) override;
    s32 fsync() override;
    s32 ftruncate(s64 length) override;
    s64 getdents(void* buf, u32 nbytes, s64* basep) override;
    s64 pwrite(const void* buf, u64 nbytes, s64 offset) override;

private:
    s64 Append(const void* buf, u64 nbytes);
    void FlushLocked();

    std::string prefix;
    bool is_err;
    std::mutex mutex;
    std::string buffer;
};

} // namespace Core::Devices
