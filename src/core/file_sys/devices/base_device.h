#pragma once

#include "common/types.h"
#include "core/file_sys/guest_types.h"

namespace Core::Devices {

using FileSys::OrbisKernelIovec;
using FileSys::OrbisKernelStat;

/// A console character device behind a guest descriptor. Results are a byte count, a
/// position or 0, or a negative kernel status code. The operations are declared in the order
/// the kernel's file layer expects them.
class BaseDevice {
public:
    virtual ~BaseDevice() = default;

    /// va_args is the guest's variable argument list, as the ioctl call received it: a pointer
    /// to that call's std::va_list.
    virtual s64 ioctl(u64 request, void* va_args) = 0;
    virtual s64 write(const void* buf, u64 nbytes) = 0;
    virtual s64 readv(const OrbisKernelIovec* iov, s32 iovcnt) = 0;
    virtual s64 writev(const OrbisKernelIovec* iov, s32 iovcnt) = 0;
    virtual s64 preadv(const OrbisKernelIovec* iov, s32 iovcnt, s64 offset) = 0;
    virtual s64 pwritev(const OrbisKernelIovec* iov, s32 iovcnt, s64 offset) = 0;
    virtual s64 lseek(s64 offset, s32 whence) = 0;
    virtual s64 read(void* buf, u64 nbytes) = 0;
    virtual s32 fstat(OrbisKernelStat* sb) = 0;
    virtual s32 fsync() = 0;
    virtual s32 ftruncate(s64 length) = 0;
    virtual s64 getdents(void* buf, u32 nbytes, s64* basep) = 0;
    virtual s64 pwrite(const void* buf, u64 nbytes, s64 offset) = 0;
};

} // namespace Core::Devices
