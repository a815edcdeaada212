#pragma once

#include "common/console_errno.h"
#include "common/types.h"
#include <cstddef>

namespace Core::FileSys {

/// Kernel status codes the devices and directories return.
constexpr s32 StatusBadF = Common::ErrnoToStatus(Common::CONSOLE_EBADF);   // 0x80020009
constexpr s32 StatusFault = Common::ErrnoToStatus(Common::CONSOLE_EFAULT); // 0x8002000E
constexpr s32 StatusInval = Common::ErrnoToStatus(Common::CONSOLE_EINVAL); // 0x80020016
constexpr s32 StatusNoTty = Common::ErrnoToStatus(Common::CONSOLE_ENOTTY); // 0x80020019
static_assert(StatusInval == static_cast<s32>(0x80020016u));

struct OrbisKernelTimespec {
    s64 tv_sec;
    s64 tv_nsec;
};

/// The guest's stat record (120 bytes, the console's layout).
struct OrbisKernelStat {
    u32 st_dev;
    u32 st_ino;
    u16 st_mode;
    u16 st_nlink;
    u32 st_uid;
    u32 st_gid;
    u32 st_rdev;
    OrbisKernelTimespec st_atim;
    OrbisKernelTimespec st_mtim;
    OrbisKernelTimespec st_ctim;
    s64 st_size;
    s64 st_blocks;
    u32 st_blksize;
    u32 st_flags;
    u32 st_gen;
    s32 st_lspare;
    OrbisKernelTimespec st_birthtim;
};
static_assert(sizeof(OrbisKernelStat) == 120);
static_assert(offsetof(OrbisKernelStat, st_atim) == 24);
static_assert(offsetof(OrbisKernelStat, st_size) == 72);
static_assert(offsetof(OrbisKernelStat, st_blksize) == 88);

/// One element of a guest scatter/gather vector.
struct OrbisKernelIovec {
    void* iov_base;
    u64 iov_len;
};
static_assert(sizeof(OrbisKernelIovec) == 16);

} // namespace Core::FileSys
