#pragma once

#include "common/types.h"
#include "core/file_map_callbacks.h"
#include <filesystem>
#include <optional>
#include <vector>

namespace Common::FS {
class NativeFile;
}

namespace Core::FileSys {

/// Times and size of an open file, as the kernel's stat calls report them.
struct FileStat {
    s64 size = 0;
    s64 mtime_sec = 0;
    s64 mtime_nsec = 0;
    s64 atime_sec = 0;
    s64 atime_nsec = 0;
    s64 ctime_sec = 0;
    s64 ctime_nsec = 0;
};

/// An open file of a back end (a host folder or an archive). Not thread-safe by itself: the
/// descriptor's mutex serialises use.
class IFile {
public:
    virtual ~IFile() = default;

    /// Bytes read, or -1 when the file is not open.
    virtual s64 Read(void* buffer, u64 count) = 0;
    /// Bytes written, or -1 when the file is not open or not writable.
    virtual s64 Write(const void* buffer, u64 count) = 0;
    /// origin: 0 start, 1 current, 2 end.
    virtual bool Seek(s64 offset, int origin) = 0;
    virtual s64 Tell() const = 0;
    virtual u64 GetSize() const = 0;
    virtual void Flush() = 0;
    virtual bool IsOpen() const = 0;
    virtual bool Stat(FileStat& out) const = 0;
    /// The host file behind this file, or null when there is none (archive entries).
    virtual Common::FS::NativeFile* GetNativeFile() = 0;
    virtual bool IsWriteOnly() const = 0;
    /// Places size bytes from the file offset at the guest address through the callbacks.
    virtual bool MapInto(VAddr address, u64 size, u64 offset, MemoryProt prot,
                         const FileMapCallbacks& callbacks) = 0;
    /// The host path of the file, empty when there is none.
    virtual std::filesystem::path GetHostPath() const = 0;
};

/// Reads an open file whole from its start. The buffer grows only as bytes really arrive, so a
/// size that a damaged file claims costs nothing before its data exists; nullopt when the file
/// claims more than max_size or a read fails or ends early.
std::optional<std::vector<u8>> ReadWholeFile(IFile& file, u64 max_size);

} // namespace Core::FileSys
