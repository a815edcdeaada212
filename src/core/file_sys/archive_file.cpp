#include "core/file_sys/archive_file.h"
#include "core/file_sys/zar_reader.h"
#include <cstring>

namespace Core::FileSys {

ZArchiveFile::ZArchiveFile(std::shared_ptr<ZArchiveReader> archive_, u32 node_)
    : archive{std::move(archive_)}, node{node_}, size{archive && archive->IsFile(node)
                                                          ? archive->GetFileSize(node)
                                                          : 0} {
    if (archive && !archive->IsFile(node)) {
        archive.reset();
    }
}

ZArchiveFile::~ZArchiveFile() = default;

s64 ZArchiveFile::Read(void* buffer, u64 count) {
    if (!archive) {
        return -1;
    }
    const s64 read = archive->ReadFile(node, position, buffer, count);
    if (read > 0) {
        position += static_cast<u64>(read);
    }
    return read;
}

s64 ZArchiveFile::Write(const void*, u64) {
    return -1;
}

bool ZArchiveFile::Seek(s64 offset, int origin) {
    if (!archive) {
        return false;
    }
    s64 base = 0;
    switch (origin) {
    case 0:
        base = 0;
        break;
    case 1:
        base = static_cast<s64>(position);
        break;
    case 2:
        base = static_cast<s64>(size);
        break;
    default:
        return false;
    }
    s64 target = 0;
    if (__builtin_add_overflow(base, offset, &target) || target < 0) {
        return false;
    }
    position = static_cast<u64>(target);
    return true;
}

s64 ZArchiveFile::Tell() const {
    return static_cast<s64>(position);
}

u64 ZArchiveFile::GetSize() const {
    return size;
}

void ZArchiveFile::Flush() {}

bool ZArchiveFile::IsOpen() const {
    return archive != nullptr;
}

bool ZArchiveFile::Stat(FileStat& out) const {
    if (!archive) {
        return false;
    }
    out = {};
    out.size = static_cast<s64>(size);
    out.mtime_sec = out.atime_sec = out.ctime_sec = archive->GetMTimeSec();
    out.mtime_nsec = out.atime_nsec = out.ctime_nsec = archive->GetMTimeNsec();
    return true;
}

Common::FS::NativeFile* ZArchiveFile::GetNativeFile() {
    return nullptr;
}

std::filesystem::path ZArchiveFile::GetHostPath() const {
    return {};
}

bool ZArchiveFile::IsWriteOnly() const {
    return false;
}

bool ZArchiveFile::MapInto(VAddr address, u64 map_size, u64 offset, MemoryProt prot,
                           const FileMapCallbacks& callbacks) {
    if (!archive) {
        return false;
    }
    if (callbacks.map_anonymous) {
        callbacks.map_anonymous(address, map_size);
    }
    auto* dest = reinterpret_cast<u8*>(address);
    const s64 read = archive->ReadFile(node, offset, dest, map_size);
    const u64 filled = read > 0 ? static_cast<u64>(read) : 0;
    // Whatever lies past the end of the data reads as zero.
    if (filled < map_size) {
        std::memset(dest + filled, 0, map_size - filled);
    }
    if (callbacks.protect) {
        callbacks.protect(address, map_size, prot);
    }
    return true;
}

} // namespace Core::FileSys
