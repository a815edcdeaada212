#pragma once

#include "common/types.h"
#include "core/file_sys/guest_types.h"
#include "core/libraries/kernel/time.h"
#include <filesystem>
#include <system_error>

namespace Core::Loader {
class SymbolsResolver;
}

// The kernel's file calls: guest descriptors over the mount table and the descriptor table.
// The POSIX bodies set the guest errno and return -1 on failure; their sce* twins return
// 0x80020000 + errno instead (sign-extended where the result is 64 bits wide). Any guest thread
// may call any of them.
namespace Libraries::Kernel {

using Core::FileSys::OrbisKernelIovec;
using Core::FileSys::OrbisKernelStat;

/// Guest paths longer than this are refused with ENAMETOOLONG.
inline constexpr u64 MaxGuestPathLength = 255;
/// Vector calls take at most this many elements.
inline constexpr s32 MaxIovecCount = 1024;

// Open flags (the console's numbering).
inline constexpr s32 OrbisOpenAccessMask = 0x3;
inline constexpr s32 OrbisOpenWriteOnly = 0x1;
inline constexpr s32 OrbisOpenReadWrite = 0x2;
inline constexpr s32 OrbisOpenAppend = 0x8;
inline constexpr s32 OrbisOpenCreate = 0x200;
inline constexpr s32 OrbisOpenTruncate = 0x400;
inline constexpr s32 OrbisOpenExclusive = 0x800;
inline constexpr s32 OrbisOpenDirectory = 0x20000;

/// Registers every file-system name of libkernel, libScePosix and libkernel_psmkit.
void RegisterFileSystem(Core::Loader::SymbolsResolver* sym);

// Descriptors and basic I/O.
s32 open(const char* path, s32 flags, u16 mode);
s32 close(s32 fd);
s64 read(s32 fd, void* buf, u64 nbytes);
s64 write(s32 fd, const void* buf, u64 nbytes);
s64 _readv(s32 fd, const OrbisKernelIovec* iov, s32 iovcnt);
s64 _writev(s32 fd, const OrbisKernelIovec* iov, s32 iovcnt);
s64 preadv(s32 fd, const OrbisKernelIovec* iov, s32 iovcnt, s64 offset);
s64 pwritev(s32 fd, const OrbisKernelIovec* iov, s32 iovcnt, s64 offset);
s64 pread(s32 fd, void* buf, u64 nbytes, s64 offset);
s64 pwrite(s32 fd, const void* buf, u64 nbytes, s64 offset);
s64 lseek(s32 fd, s64 offset, s32 whence);
s32 fsync(s32 fd);
s32 ftruncate(s32 fd, s64 length);

s32 sceKernelOpen(const char* path, s32 flags, u16 mode);
s32 sceKernelClose(s32 fd);
s64 sceKernelRead(s32 fd, void* buf, u64 nbytes);
s64 sceKernelWrite(s32 fd, const void* buf, u64 nbytes);
s64 sceKernelWritev(s32 fd, const OrbisKernelIovec* iov, s32 iovcnt);
s64 sceKernelPreadv(s32 fd, const OrbisKernelIovec* iov, s32 iovcnt, s64 offset);
s64 sceKernelPwritev(s32 fd, const OrbisKernelIovec* iov, s32 iovcnt, s64 offset);
s64 sceKernelPread(s32 fd, void* buf, u64 nbytes, s64 offset);
s64 sceKernelPwrite(s32 fd, const void* buf, u64 nbytes, s64 offset);
s64 sceKernelLseek(s32 fd, s64 offset, s32 whence);
s32 sceKernelFsync(s32 fd);
s32 sceKernelFtruncate(s32 fd, s64 length);

// Metadata and directories.
s32 posix_stat(const char* path, OrbisKernelStat* sb);
s32 fstat(s32 fd, OrbisKernelStat* sb);
s32 posix_access(const char* path, s32 mode);
s32 sceKernelCheckReachability(const char* path);
s32 posix_mkdir(const char* path, u16 mode);
s32 rmdir(const char* path);
s32 posix_unlink(const char* path);
s32 rename(const char* from, const char* to);
/// Directory listing records of a Directory (or Device) descriptor; basep, when given,
/// receives the listing offset before the copy.
s64 GetDirEntries(s32 fd, void* buf, u64 nbytes, s64* basep);
s64 getdents(s32 fd, void* buf, u64 nbytes);
s64 _getdirentries(s32 fd, void* buf, u64 nbytes, s64* basep);

s32 sceKernelStat(const char* path, OrbisKernelStat* sb);
s32 sceKernelFstat(s32 fd, OrbisKernelStat* sb);
s32 sceKernelMkdir(const char* path, u16 mode);
s32 sceKernelRmdir(const char* path);
s32 sceKernelUnlink(const char* path);
s32 sceKernelRename(const char* from, const char* to);
s64 sceKernelGetdents(s32 fd, void* buf, u64 nbytes);
s64 sceKernelGetdirentries(s32 fd, void* buf, u64 nbytes, s64* basep);

/// select over guest descriptor sets (128 bytes each, descriptor d is bit d % 64 of the
/// little-endian word d / 64). Sockets are waited on with the host's poll; files and devices
/// are always ready, except that descriptor 0 is never readable.
s32 posix_select(s32 nfds, u64* readfds, u64* writefds, u64* exceptfds,
                 const OrbisKernelTimeval* timeout);

/// How rename moves a host path; the default is std::filesystem::rename. Tests replace it to
/// reach the cross-device copy. Null restores the default.
using HostRenameFunction = void (*)(const std::filesystem::path& from,
                                    const std::filesystem::path& to, std::error_code& ec);
void SetHostRenameFunction(HostRenameFunction function);

} // namespace Libraries::Kernel
