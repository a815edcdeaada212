#pragma once

#include "common/io_file.h"
#include "core/file_sys/i_file.h"

namespace Core::FileSys {

using FileAccessMode = Common::FS::FileAccessMode;

/// A file of a host-folder back end: a host file opened with one of the access modes.
class HostFile final : public IFile {
public:
    HostFile(const std::filesystem::path& path, FileAccessMode mode);
    /// A file already open: `file` was opened from `path` with `mode`.
    HostFile(Common::FS::NativeFile file, const std::filesystem::path& path, FileAccessMode mode);
    ~HostFile() override;

    s64 Read(void* buffer, u64 count) override;
    s64 Write(const void* buffer, u64 count) override;
    bool Seek(s64 offset, int origin) override;
    s64 Tell() const override;
    u64 GetSize() const override;
    void Flush() override;
    bool IsOpen() const override;
    bool Stat(FileStat& out) const override;
    Common::FS::NativeFile* GetNativeFile() override;
    bool IsWriteOnly() const override;
    bool MapInto(VAddr address, u64 size, u64 offset, MemoryProt prot,
                 const FileMapCallbacks& callbacks) override;
    std::filesystem::path GetHostPath() const override;
    /// The host errno of the open the first constructor made; 0 when it is open.
    int OpenError() const { return open_error; }

private:
    Common::FS::NativeFile file;
    int open_error = 0;
    std::filesystem::path path;
    FileAccessMode mode;
};

/// Seconds and nanoseconds since 1970 of a host file's last write; false when unknown.
bool GetHostWriteTime(const std::filesystem::path& path, s64& sec, s64& nsec);

} // namespace Core::FileSys
