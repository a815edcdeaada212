/*
 * Carries out the file interface on one host file handle: reads, writes, seeks and size queries go
 * to the handle, while write times are looked up by path. The handle is either opened here from
 * the path or taken over already open. The mode kept beside it decides whether writes are
 * accepted. Reads, writes, seeks and Stat check for a closed handle before they use it.
 */
#include "core/file_sys/host_file.h"
#include <chrono>

namespace Core::FileSys {

bool GetHostWriteTime(const std::filesystem::path& path, s64& sec, s64& nsec) {
    std::error_code ec;
    const auto time = std::filesystem::last_write_time(path, ec);
    if (ec) {
        return false;
    }
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::file_clock::to_sys(time).time_since_epoch())
                        .count();
    sec = ns / 1'000'000'000;
    nsec = ns % 1'000'000'000;
    // Division truncates towards zero, so a time before 1970 leaves a negative remainder;
    // borrowing a second keeps nsec within 0 to 999'999'999. For -1.5 s, -1 and -500'000'000
    // become -2 and 500'000'000.
    if (nsec < 0) {
        sec -= 1;
        nsec += 1'000'000'000;
    }
    return true;
}

HostFile::HostFile(const std::filesystem::path& path_, FileAccessMode mode_)
    : path{path_}, mode{mode_} {
    open_error = file.Open(path, mode);
}

HostFile::HostFile(Common::FS::NativeFile file_, const std::filesystem::path& path_,
                   FileAccessMode mode_)
    : file{std::move(file_)}, path{path_}, mode{mode_} {}

HostFile::~HostFile() = default;

s64 HostFile::Read(void* buffer, u64 count) {
    if (!file.IsOpen()) {
        return -1;
    }
    return static_cast<s64>(file.ReadRaw<u8>(buffer, count));
}

s64 HostFile::Write(const void* buffer, u64 count) {
    if (!file.IsOpen() || mode == FileAccessMode::Read) {
        return -1;
    }
    // NativeFile flushes after every write.
    return static_cast<s64>(file.WriteRaw<u8>(buffer, count));
}

bool HostFile::Seek(s64 offset, int origin) {
    // The range is checked before the cast, so no other number becomes a SeekOrigin.
    if (!file.IsOpen() || origin < 0 || origin > 2) {
        return false;
    }
    return file.Seek(offset, static_cast<Common::FS::SeekOrigin>(origin));
}

s64 HostFile::Tell() const {
    return file.Tell();
}

u64 HostFile::GetSize() const {
    return file.GetSize();
}

void HostFile::Flush() {
    file.Flush();
}

bool HostFile::IsOpen() const {
    return file.IsOpen();
}

bool HostFile::Stat(FileStat& out) const {
    if (!file.IsOpen()) {
        return false;
    }
    out = {};
    out.size = static_cast<s64>(file.GetSize());
    // The result is ignored: on failure the times keep the zeros set above, and the size is still
    // reported. Access and change times are not looked up but repeat the write time.
    GetHostWriteTime(path, out.mtime_sec, out.mtime_nsec);
    out.atime_sec = out.ctime_sec = out.mtime_sec;
    out.atime_nsec = out.ctime_nsec = out.mtime_nsec;
    return true;
}

Common::FS::NativeFile* HostFile::GetNativeFile() {
    return &file;
}

std::filesystem::path HostFile::GetHostPath() const {
    return path;
}

bool HostFile::IsWriteOnly() const {
    return mode == FileAccessMode::Write || mode == FileAccessMode::Append;
}

bool HostFile::MapInto(VAddr address, u64 size, u64 offset, MemoryProt prot,
                       const FileMapCallbacks& callbacks) {
    if (callbacks.map_view) {
        callbacks.map_view(address, size, offset, prot, callbacks.host_handle);
    }
    return true;
}

} // namespace Core::FileSys
