#pragma once

#include "core/file_sys/i_file.h"
#include <algorithm>
#include <cstring>
#include <vector>

namespace Test {

/// A read-only file whose size is whatever it claims, holding only the bytes it was given; a
/// read past them fails, as a damaged archive entry does. Keeps the largest read asked for.
class ClaimedSizeFile final : public Core::FileSys::IFile {
public:
    ClaimedSizeFile(u64 claimed_, std::vector<u8> bytes_)
        : claimed{claimed_}, bytes{std::move(bytes_)} {}

    s64 Read(void* buffer, u64 count) override {
        largest_read = std::max(largest_read, count);
        if (position >= bytes.size()) {
            return position >= claimed ? 0 : -1;
        }
        const u64 n = std::min<u64>(count, bytes.size() - position);
        std::memcpy(buffer, bytes.data() + position, n);
        position += n;
        return static_cast<s64>(n);
    }
    s64 Write(const void*, u64) override { return -1; }
    bool Seek(s64 offset, int origin) override {
        if (origin != 0 || offset < 0) {
            return false;
        }
        position = static_cast<u64>(offset);
        return true;
    }
    s64 Tell() const override { return static_cast<s64>(position); }
    u64 GetSize() const override { return claimed; }
    void Flush() override {}
    bool IsOpen() const override { return true; }
    bool Stat(Core::FileSys::FileStat&) const override { return false; }
    Common::FS::NativeFile* GetNativeFile() override { return nullptr; }
    std::filesystem::path GetHostPath() const override { return {}; }
    bool IsWriteOnly() const override { return false; }
    bool MapInto(VAddr, u64, u64, Core::MemoryProt, const Core::FileMapCallbacks&) override {
        return false;
    }

    u64 claimed;
    std::vector<u8> bytes;
    u64 position = 0;
    u64 largest_read = 0;
};

} // namespace Test
