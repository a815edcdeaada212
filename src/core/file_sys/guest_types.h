#pragma once

#include <cstddef>
#include "common/types.h"

namespace Core::FileSys {

/// Kernel status code for a console errno value.
constexpr s32 KernelStatus(s32 console_errno) {
    return static_cast<s32>(0x80020000u | static_cast<u32>(console_errno));
}

/// The console errno values the file system reports.
namespace Errno {
constexpr s32 Perm = 1;
constexpr s32 NoEnt = 2;
constexpr s32 Io = 5;
constexpr s32 BadF = 9;
constexpr s32 Acces = 13;
constexpr s32 Fault = 14;
constexpr s32 Exist = 17;
constexpr s32 NotDir = 20;
constexpr s32 IsDir = 21;
constexpr s32 Inval = 22;
constexpr s32 NoTty = 25;
constexpr s32 Rofs = 30;
constexpr s32 NameTooLong = 63;
} // namespace Errno

constexpr s32 StatusBadF = KernelStatus(Errno::BadF);       // 0x80020009
constexpr s32 StatusInval = KernelStatus(Errno::Inval);     // 0x80020016
constexpr s32 StatusNoTty = KernelStatus(Errno::NoTty);     // 0x80020019
constexpr s32 StatusFault = KernelStatus(Errno::Fault);     // 0x8002000E
constexpr s32 StatusNoEnt = KernelStatus(Errno::NoEnt);     // 0x80020002
constexpr s32 StatusAcces = KernelStatus(Errno::Acces);     // 0x8002000D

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
