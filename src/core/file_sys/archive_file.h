#pragma once

#include "core/file_sys/i_file.h"
#include <memory>

namespace Core::FileSys {

class ZArchiveReader;

/// A read-only file inside a ".zar" archive. Holds the archive open while it lives.
class ZArchiveFile final : public IFile {
public:
    ZArchiveFile(std::shared_ptr<ZArchiveReader> archive, u32 node);
    ~ZArchiveFile() override;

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

private:
    std::shared_ptr<ZArchiveReader> archive;
    u32 node;
    u64 size;
    u64 position = 0;
};

} // namespace Core::FileSys
