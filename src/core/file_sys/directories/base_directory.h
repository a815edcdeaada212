#pragma once

#include "common/types.h"
#include "core/file_sys/guest_types.h"
#include <string>
#include <vector>

namespace Core::Directories {

using FileSys::OrbisKernelIovec;
using FileSys::OrbisKernelStat;

/// The entry record getdents hands to the guest: file number, record length, type (4
/// directory, 8 file), name length, then the NUL-terminated name padded to the record length.
struct DirectoryEntry {
    u32 d_fileno;
    u16 d_reclen;
    u8 d_type;
    u8 d_namlen;
    char d_name[256];
};
constexpr u32 DirentHeaderSize = 8;
constexpr u8 DirentTypeDirectory = 4;
constexpr u8 DirentTypeFile = 8;

/// The next number of the process-wide file-number counter of listed entries.
u32 NextFileNumber();

/// A directory open on a guest descriptor: a listing taken when it was opened, kept as the
/// raw records read returns, with a current offset. Results are a byte count, a position or
/// 0, or a negative kernel status. Callers hold the descriptor's mutex.
class BaseDirectory {
public:
    virtual ~BaseDirectory() = default;

    virtual s64 read(void* buf, u64 nbytes) = 0;
    /// Reads into each element in turn; the total, or the first failure.
    s64 readv(const OrbisKernelIovec* iov, s32 iovcnt);
    /// readv at an offset; the current offset is left as it was.
    s64 preadv(const OrbisKernelIovec* iov, s32 iovcnt, s64 offset);
    /// New offset; 0x80020016 when it would be negative.
    s64 lseek(s64 offset, s32 whence);
    virtual s32 fstat(OrbisKernelStat* stat) = 0;
    /// Copies whole entry records from the current offset; basep (optional) receives the
    /// offset before the copy. The byte count, 0 at the end.
    virtual s64 getdents(void* buf, u64 nbytes, s64* basep) = 0;

protected:
    /// The stat record of a directory: mode 0x41FF, the size of the entry records, and the
    /// block size and count of this kind of directory.
    s32 FillStat(OrbisKernelStat* stat, s64 block_size, s64 blocks) const;

    std::vector<u8> data;
    u64 offset = 0;
};

} // namespace Core::Directories
