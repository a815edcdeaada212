// Guest descriptors and basic I/O: open, close, read, write, the vector and positional forms,
// lseek, fsync and ftruncate, their sce* twins and the registration of every file-system name.
//
// Every operation finds the record through the descriptor table (whose lock is released
// before the record's own lock is taken) and branches on its type. The record's mutex
// serialises the transfers, seeks, close and rename of one descriptor, so a close on another
// thread never destroys a backend file under a reader. Regular files are read through a
// per-thread staging buffer and copied into guest memory: a host read straight into a
// write-protected guest page would fail, a copy faults into the page manager's handler. The
// positional reads of host files are the exception: one host read at the offset goes straight
// into guest memory, and only what it could not store takes the staging way.
// Devices and directories work on the staging buffer too; the guest's buffers and vectors are
// copied in and out through the checked guest copies, so a bad pointer gives EFAULT.

#include "core/libraries/kernel/file_system.h"
#include "common/host/descriptors.h"
#include "common/io_file.h"
#include "common/logging/log.h"
#include "core/cutscene_skip.h"
#include "core/file_sys/devices/base_device.h"
#include "core/file_sys/directories/base_directory.h"
#include "core/file_sys/directories/normal_directory.h"
#include "core/file_sys/directories/pfs_directory.h"
#include "core/file_sys/mount_table.h"
#include "core/guest_copy.h"
#include "core/libraries/kernel/aio.h"
#include "core/libraries/kernel/cutscene_files.h"
#include "core/libraries/kernel/device_table.h"
#include "core/libraries/kernel/equeue.h"
#include "core/libraries/kernel/file_internal.h"
#include "core/libraries/kernel/kernel.h"
#include "core/libraries/kernel/orbis_error.h"
#include "core/libraries/libs.h"
#include "core/libraries/network/socket.h"
#include "core/memory.h"
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

namespace Libraries::Kernel {

using Core::FileSys::File;
using Core::FileSys::FileAccessMode;
using Core::FileSys::FileType;
using namespace Common;

namespace FileDetail {

namespace {

// Staging reads are filled in pieces of at most this size.
constexpr u64 StagingChunk = 8_MB;
// Bits that open accepts without giving them their full meaning.
constexpr s32 PartlyHandledFlags = 0x4 | 0x80 | 0x1000 | 0x10000;

std::atomic<HostRenameFunction> host_rename{nullptr};

// The calling thread's staging buffer; only grows.
std::vector<u8>& StagingBuffer(u64 size) {
    thread_local std::vector<u8> buffer;
    if (buffer.size() < size) {
        buffer.resize(size);
    }
    return buffer;
}

// The memory manager when a renderer listens to it, else null: with nobody to tell, a read
// need not find out how much of the buffer the file will fill.
Core::MemoryManager* ListeningMemory() {
    auto* memory = Core::TryGetMemoryManager();
    return memory != nullptr && memory->HasObserver() ? memory : nullptr;
}

void InvalidateGuestRange(const void* buf, u64 size) {
    if (size == 0) {
        return;
    }
    // Without a memory manager there is no renderer to tell.
    if (auto* memory = Core::TryGetMemoryManager()) {
        memory->InvalidateMemory(reinterpret_cast<VAddr>(buf), size);
    }
}

// A write from guest memory reads it: GPU-written bytes there are brought back first.
void ReadBackGuestRange(const void* buf, u64 size) {
    if (size == 0) {
        return;
    }
    if (auto* memory = Core::TryGetMemoryManager()) {
        memory->ReadBackMemory(reinterpret_cast<VAddr>(buf), size);
    }
}

} // namespace

s32 Fail(s32 error) {
    SetPosixErrno(error);
    return -1;
}

std::optional<std::string> ReadGuestPath(const char* path) {
    auto guest = Core::CopyGuestString(path, MaxGuestPathLength);
    switch (guest.status) {
    case Core::GuestStringStatus::Ok:
        return std::move(guest.text);
    case Core::GuestStringStatus::TooLong:
        SetPosixErrno(CONSOLE_ENAMETOOLONG);
        return std::nullopt;
    case Core::GuestStringStatus::Fault:
        break;
    }
    SetPosixErrno(CONSOLE_EFAULT);
    return std::nullopt;
}

std::shared_ptr<File> LookupOpen(s32 fd) {
    auto file = Core::FileSys::GetHandleTable().GetFile(fd);
    if (!file || !file->is_opened) {
        SetPosixErrno(CONSOLE_EBADF);
        return nullptr;
    }
    return file;
}

s64 FromStatus(s64 result) {
    if (result < 0) {
        SetPosixErrno(static_cast<s32>(static_cast<u32>(result) - CONSOLE_STATUS_BASE));
        return -1;
    }
    return result;
}

s64 ToStatus(s64 result, const char* function) {
    if (result >= 0) {
        return result;
    }
    const s32 error = *__Error();
    if (Log::IsEnabled(Log::Class::Kernel_Fs, Log::Level::Error)) {
        Log::FmtLogMessage(Log::Class::Kernel_Fs, Log::Level::Error, __FILE__, __LINE__, function,
                           "error = {}", error);
    }
    return ErrnoToStatus(error);
}

bool ValidateIovec(const OrbisKernelIovec* iov, s32 iovcnt) {
    if (iovcnt < 0 || iovcnt > MaxIovecCount) {
        SetPosixErrno(CONSOLE_EINVAL);
        return false;
    }
    if (iovcnt > 0 && iov == nullptr) {
        SetPosixErrno(CONSOLE_EFAULT);
        return false;
    }
    u64 total = 0;
    for (s32 i = 0; i < iovcnt; ++i) {
        total += iov[i].iov_len;
        if (iov[i].iov_len > static_cast<u64>(std::numeric_limits<s64>::max()) ||
            total > static_cast<u64>(std::numeric_limits<s64>::max())) {
            SetPosixErrno(CONSOLE_EINVAL);
            return false;
        }
    }
    return true;
}

std::optional<std::vector<OrbisKernelIovec>> CopyInIovec(const OrbisKernelIovec* iov,
                                                         s32 iovcnt) {
    if (iovcnt < 0 || iovcnt > MaxIovecCount) {
        SetPosixErrno(CONSOLE_EINVAL);
        return std::nullopt;
    }
    std::vector<OrbisKernelIovec> copy(static_cast<size_t>(iovcnt));
    if (iovcnt > 0 &&
        !Core::CopyFromGuest(copy.data(), iov, copy.size() * sizeof(OrbisKernelIovec))) {
        SetPosixErrno(CONSOLE_EFAULT);
        return std::nullopt;
    }
    if (!ValidateIovec(copy.data(), iovcnt)) {
        return std::nullopt;
    }
    return copy;
}

bool IsWriteOnly(const File& file) {
    return file.file && file.file->IsWriteOnly();
}

s64 ReadFile(File& file, void* buf, u64 nbytes) {
    if (Core::CutsceneSkip::skip_active.load(std::memory_order_acquire) &&
        IsCutsceneMoviePath(file.guest_path)) {
        return 0;
    }
    if (!file.file) {
        return Fail(CONSOLE_EBADF);
    }
    const s64 position = file.file->Tell();
    if (IsGlyphPayloadFile(file.guest_path) &&
        TouchesGlyphPayload(position < 0 ? 0 : position, nbytes)) {
        LOG_INFO(Kernel_Fs, "KBM glyph payload read: {} offset={:#x} size={:#x}", file.guest_path,
                 position < 0 ? 0 : position, nbytes);
    }
    if (nbytes != 0 && buf == nullptr) {
        return Fail(CONSOLE_EFAULT);
    }
    // Only what the file can give is staged, invalidated and copied.
    const u64 size = file.file->GetSize();
    const u64 remaining =
        position >= 0 && size > static_cast<u64>(position) ? size - static_cast<u64>(position) : 0;
    const u64 wanted = std::min(nbytes, remaining);
    InvalidateGuestRange(buf, wanted);
    u8* out = static_cast<u8*>(buf);
    u64 done = 0;
    while (done < wanted) {
        const u64 chunk = std::min(wanted - done, StagingChunk);
        auto& staging = StagingBuffer(chunk);
        const s64 got = file.file->Read(staging.data(), chunk);
        if (got < 0) {
            return done != 0 ? static_cast<s64>(done) : Fail(CONSOLE_EIO);
        }
        if (!Core::CopyToGuest(out + done, staging.data(), static_cast<u64>(got))) {
            // What did not reach the game stays unread.
            file.file->Seek(position + static_cast<s64>(done), 0);
            return done != 0 ? static_cast<s64>(done) : Fail(CONSOLE_EFAULT);
        }
        done += static_cast<u64>(got);
        if (static_cast<u64>(got) < chunk) {
            break;
        }
    }
    return static_cast<s64>(done);
}

void HostRename(const std::filesystem::path& from, const std::filesystem::path& to,
                std::error_code& ec) {
    if (const auto function = host_rename.load()) {
        function(from, to, ec);
        return;
    }
    std::filesystem::rename(from, to, ec);
}

} // namespace FileDetail

using namespace FileDetail;

void SetHostRenameFunction(HostRenameFunction function) {
    host_rename.store(function);
}

namespace {

FileAccessMode AccessModeOf(s32 flags) {
    if (flags & OrbisOpenTruncate) {
        return FileAccessMode::ReadWrite;
    }
    const bool append = (flags & OrbisOpenAppend) != 0;
    switch (flags & OrbisOpenAccessMask) {
    case OrbisOpenWriteOnly:
        return append ? FileAccessMode::Append : FileAccessMode::Write;
    case OrbisOpenReadWrite:
        return append ? FileAccessMode::ReadAppend : FileAccessMode::ReadWrite;
    default:
        return FileAccessMode::Read;
    }
}

// The socket's transfers take 32-bit lengths; longer requests are cut, not wrapped.
u32 SocketLength(u64 nbytes) {
    return static_cast<u32>(std::min<u64>(nbytes, std::numeric_limits<u32>::max()));
}

// Regular write: straight from guest memory; no staging and no invalidation.
s64 WriteFile(File& file, const void* buf, u64 nbytes) {
    if (!file.file) {
        return Fail(CONSOLE_EBADF);
    }
    file.known_size = File::NoKnownSize;
    if (nbytes == 0) {
        // The back end refuses files opened for reading and archive files.
        return file.file->Write(buf, 0) < 0 ? Fail(CONSOLE_EBADF) : 0;
    }
    if (buf == nullptr) {
        return Fail(CONSOLE_EFAULT);
    }
    ReadBackGuestRange(buf, nbytes);
    // Through the staging buffer: the back end's buffered write would copy from the game's
    // memory with plain loads.
    const u8* in = static_cast<const u8*>(buf);
    u64 done = 0;
    while (done < nbytes) {
        const u64 chunk = std::min(nbytes - done, StagingChunk);
        auto& staging = StagingBuffer(chunk);
        if (!Core::CopyFromGuest(staging.data(), in + done, chunk)) {
            return done != 0 ? static_cast<s64>(done) : Fail(CONSOLE_EFAULT);
        }
        const s64 written = file.file->Write(staging.data(), chunk);
        if (written < 0) {
            return done != 0 ? static_cast<s64>(done) : Fail(CONSOLE_EBADF);
        }
        done += static_cast<u64>(written);
        if (static_cast<u64>(written) < chunk) {
            break;
        }
    }
    return static_cast<s64>(done);
}

// Lays the game's elements over the calling thread's staging buffer, StagingChunk in all at
// most (later bytes are cut: a short count). Elements of length 0 keep their own base, which
// nothing copies through.
std::vector<OrbisKernelIovec> LayOutStaging(const OrbisKernelIovec* iov, s32 iovcnt) {
    u64 total = 0;
    for (s32 i = 0; i < iovcnt; ++i) {
        total += std::min(iov[i].iov_len, StagingChunk - total);
    }
    u8* base = StagingBuffer(total).data();
    std::vector<OrbisKernelIovec> host(static_cast<size_t>(iovcnt));
    u64 at = 0;
    for (s32 i = 0; i < iovcnt; ++i) {
        const u64 length = std::min(iov[i].iov_len, StagingChunk - at);
        host[i] = {length != 0 ? base + at : iov[i].iov_base, length};
        at += length;
    }
    return host;
}

// A device or directory read: the back end fills the staging buffer (its result a count or a
// kernel status), then the bytes go out to the game's elements in order.
template <typename Body>
s64 StagedRead(const OrbisKernelIovec* iov, s32 iovcnt, Body&& body) {
    const auto host = LayOutStaging(iov, iovcnt);
    const s64 result = body(host.data(), iovcnt);
    if (result <= 0) {
        return FromStatus(result);
    }
    u64 left = static_cast<u64>(result);
    for (s32 i = 0; i < iovcnt && left != 0; ++i) {
        const u64 length = std::min(left, host[i].iov_len);
        if (length != 0 && !Core::CopyToGuest(iov[i].iov_base, host[i].iov_base, length)) {
            return Fail(CONSOLE_EFAULT);
        }
        left -= length;
    }
    return result;
}

// A device write: the game's elements are copied into the staging buffer first.
template <typename Body>
s64 StagedWrite(const OrbisKernelIovec* iov, s32 iovcnt, Body&& body) {
    const auto host = LayOutStaging(iov, iovcnt);
    for (s32 i = 0; i < iovcnt; ++i) {
        if (host[i].iov_len != 0 &&
            !Core::CopyFromGuest(host[i].iov_base, iov[i].iov_base, host[i].iov_len)) {
            return Fail(CONSOLE_EFAULT);
        }
    }
    return FromStatus(body(host.data(), iovcnt));
}

template <typename Transfer>
s64 EachElement(const OrbisKernelIovec* iov, s32 iovcnt, Transfer&& transfer) {
    s64 total = 0;
    for (s32 i = 0; i < iovcnt; ++i) {
        const s64 result = transfer(iov[i].iov_base, iov[i].iov_len);
        if (result < 0) {
            return result;
        }
        total += result;
    }
    return total;
}

// Element by element through the socket; a short transfer ends the call.
template <typename Transfer>
s64 EachSocketElement(const OrbisKernelIovec* iov, s32 iovcnt, Transfer&& transfer) {
    s64 total = 0;
    for (s32 i = 0; i < iovcnt; ++i) {
        const u32 length = SocketLength(iov[i].iov_len);
        const s32 result = transfer(iov[i].iov_base, length);
        if (result < 0) {
            return total != 0 ? total : result;
        }
        total += result;
        if (static_cast<u32>(result) < length) {
            break;
        }
    }
    return total;
}

// The positional read of a host file: one host read at the offset, straight into the game's
// buffer, which leaves the stream position and its buffer alone. The host kernel refuses a page
// the process cannot write with EFAULT rather than faulting; the rest of the read then goes
// through the staging buffer, whose checked copy lets the renderer's fault handler give a page
// it watches back, and tells a bad page (EFAULT) from that one. The caller holds the
// descriptor's lock.
s64 ReadNativeAt(File& file, Common::FS::NativeFile& native, void* buf, u64 nbytes, u64 offset) {
    if (Core::CutsceneSkip::skip_active.load(std::memory_order_acquire) &&
        IsCutsceneMoviePath(file.guest_path)) {
        return 0;
    }
    if (IsGlyphPayloadFile(file.guest_path) && TouchesGlyphPayload(offset, nbytes)) {
        LOG_INFO(Kernel_Fs, "KBM glyph payload read: {} offset={:#x} size={:#x}", file.guest_path,
                 offset, nbytes);
    }
    if (nbytes != 0 && buf == nullptr) {
        return Fail(CONSOLE_EFAULT);
    }
    // What the file can give from the offset, by the size this descriptor knows or, when it
    // knows none or is told to ask, by the host's.
    const auto file_gives = [&](bool ask_host) {
        if (ask_host || file.known_size == File::NoKnownSize) {
            file.known_size = native.GetSize();
        }
        const u64 size = file.known_size;
        return std::min(nbytes, size > offset ? size - offset : 0);
    };
    u8* out = static_cast<u8*>(buf);
    auto* memory = ListeningMemory();
    u64 wanted = nbytes;
    const bool asked_now = file.known_size == File::NoKnownSize;
    if (memory) {
        // Only what the file can give is invalidated, and no more is read.
        wanted = file_gives(false);
        if (wanted != 0) {
            memory->InvalidateMemory(reinterpret_cast<VAddr>(buf), wanted);
        }
    }
    u64 done = 0;
    // Nothing to read by the known size: only the look for growth below asks the host.
    int error = memory && wanted == 0 ? 0 : native.ReadAt(offset, out, wanted, done);
    if (memory && error == 0 && done < wanted) {
        file.known_size = File::NoKnownSize; // the file is shorter than known
    } else if (memory && error == 0 && wanted < nbytes && !asked_now) {
        // The read reached the known end: what the file has grown past it (through another
        // descriptor) is told and read now.
        const u64 more = file_gives(true);
        if (more > done) {
            memory->InvalidateMemory(reinterpret_cast<VAddr>(out + done), more - done);
            u64 extra = 0;
            error = native.ReadAt(offset + done, out + done, more - done, extra);
            done += extra;
            wanted = more;
        }
    }
    if (error == 0) {
        return static_cast<s64>(done);
    }
    if (error != EFAULT) {
        return done != 0 ? static_cast<s64>(done) : Fail(CONSOLE_EIO);
    }
    wanted = std::max(done, std::min(wanted, file_gives(true)));
    while (done < wanted) {
        const u64 chunk = std::min(wanted - done, StagingChunk);
        auto& staging = StagingBuffer(chunk);
        u64 got = 0;
        if (native.ReadAt(offset + done, staging.data(), chunk, got) != 0 && got == 0) {
            return done != 0 ? static_cast<s64>(done) : Fail(CONSOLE_EIO);
        }
        if (!Core::CopyToGuest(out + done, staging.data(), got)) {
            // The console fails the whole read when a byte cannot reach the game.
            return Fail(CONSOLE_EFAULT);
        }
        done += got;
        if (got < chunk) {
            break;
        }
    }
    return static_cast<s64>(done);
}

// Seeks a Regular file to offset for a positional transfer and back on every exit.
class PositionGuard {
public:
    explicit PositionGuard(Core::FileSys::IFile& file_) : file{file_}, saved{file_.Tell()} {}
    ~PositionGuard() { file.Seek(saved, 0); }
    PositionGuard(const PositionGuard&) = delete;
    PositionGuard& operator=(const PositionGuard&) = delete;

private:
    Core::FileSys::IFile& file;
    s64 saved;
};

// The positional vector transfer of a Regular descriptor; the caller holds its mutex.
template <typename Transfer>
s64 PositionalRegular(File& file, const OrbisKernelIovec* iov, s32 iovcnt, s64 offset,
                      Transfer&& transfer) {
    if (!file.file) {
        return Fail(CONSOLE_EIO);
    }
    PositionGuard guard{*file.file};
    if (!file.file->Seek(offset, 0)) {
        return Fail(CONSOLE_EIO);
    }
    return EachElement(iov, iovcnt, transfer);
}

// The socket of an open socket descriptor, or null. Socket transfers run outside the record's
// lock, so that a transfer waiting on the host holds back no close of the descriptor.
std::shared_ptr<Libraries::Net::Socket> OpenSocket(s32 fd) {
    const auto file = Core::FileSys::GetHandleTable().GetFile(fd);
    if (!file || !file->is_opened || file->type != FileType::Socket) {
        return nullptr;
    }
    std::scoped_lock lock{file->mutex};
    return file->socket;
}

// Runs a transfer or seek on an open descriptor with its lock held. A close that came between
// the lookup and the lock has cleared the record's open flag: EBADF.
template <typename Body>
s64 Locked(s32 fd, Body&& body) {
    const auto file = LookupOpen(fd);
    if (!file) {
        return -1;
    }
    std::scoped_lock lock{file->mutex};
    if (!file->is_opened) {
        return Fail(CONSOLE_EBADF);
    }
    return body(*file);
}

void RecordMovieClose() {
    Core::CutsceneSkip::last_close_ns.store(Core::CutsceneSkip::MonotonicNs());
    if (Core::CutsceneSkip::open_movies.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        Core::CutsceneSkip::skip_active.store(false, std::memory_order_release);
    }
}

// Steps of open after the descriptor exists; returns 0 or the errno to fail with.
s32 OpenPath(File& file, s32 fd, const std::string& path, s32 flags, u16 mode) {
    auto& mounts = Core::FileSys::GetMountTable();
    if (path.size() >= 5 && path.starts_with("/dev/")) {
        if (const auto* factory = FindDeviceFactory(path)) {
            file.type = FileType::Device;
            file.guest_path = path;
            file.device = (*factory)(static_cast<u32>(fd), path.c_str(), flags, mode);
            file.is_opened = true;
            return 0;
        }
    }

    file.guest_path = path;
    // An existing file opened without create, truncate or the directory flag, on a mount point
    // of one layer, opens in one step: the file the back end opens is also the answer to
    // whether it exists and whether it is a directory.
    constexpr s32 LongWayFlags = OrbisOpenCreate | OrbisOpenTruncate | OrbisOpenDirectory;
    if ((flags & LongWayFlags) == 0) {
        int host_error = 0;
        auto opened = mounts.OpenSingleLayerFile(path, AccessModeOf(flags), &host_error);
        if (Common::Host::IsDescriptorShortage(host_error)) {
            LOG_ERROR(Kernel_Fs, "Opening {} failed, the process has no descriptor left", path);
            return CONSOLE_EMFILE;
        }
        if (host_error != 0) {
            // Found but not opened (no access, a FIFO or a device): the back end has logged
            // why, and the long way would only ask it again to end as it does below.
            return CONSOLE_EIO;
        }
        if (opened && opened->IsOpen()) {
            file.host_path = opened->GetHostPath();
            file.file = std::move(opened);
            file.type = FileType::Regular;
            file.is_opened = true;
            if (IsCutsceneMoviePath(path)) {
                Core::CutsceneSkip::ResetPrompt();
            }
            return 0;
        }
    }
    // One walk of the mount point's layers: whether the path exists, is a directory, and its
    // host path (a create needs that even for a path that is not there yet).
    auto found = mounts.Lookup(path, (flags & OrbisOpenCreate) != 0);
    const bool read_only =
        found.mount && !found.mount->layers.empty() && found.mount->read_only;
    file.host_path = std::move(found.host_path);
    const bool exists = found.exists;
    if (flags & OrbisOpenCreate) {
        if ((flags & OrbisOpenExclusive) && exists) {
            LOG_ERROR(Kernel_Fs, "Creating {} failed, file already exists", path);
            return CONSOLE_EEXIST;
        }
        if (!exists && read_only) {
            LOG_ERROR(Kernel_Fs, "Creating {} failed, path is read-only", path);
            return CONSOLE_EROFS;
        }
        if (!exists && !file.host_path.empty()) {
            Common::FS::NativeFile created;
            int error = created.Open(file.host_path, FileAccessMode::Create);
            if (Common::Host::IsDescriptorShortage(error) && mounts.GiveBackFolderDescriptors()) {
                error = created.Open(file.host_path, FileAccessMode::Create);
            }
            if (Common::Host::IsDescriptorShortage(error)) {
                LOG_ERROR(Kernel_Fs, "Creating {} failed, the process has no descriptor left",
                          path);
                return CONSOLE_EMFILE;
            }
        }
    } else if (!exists) {
        // Games probe for files they may not have (an add-on, a save, a localised asset): the
        // answer is theirs to take, not a fault.
        LOG_INFO(Kernel_Fs, "Opening path {} failed, file does not exist", path);
        return CONSOLE_ENOENT;
    }

    const bool is_directory = exists && found.is_directory;
    if ((flags & OrbisOpenDirectory) || is_directory) {
        if (!is_directory) {
            LOG_ERROR(Kernel_Fs, "Opening directory {} failed, file is not a directory", path);
            return CONSOLE_ENOTDIR;
        }
        if (flags & OrbisOpenAccessMask) {
            LOG_ERROR(Kernel_Fs, "Opening directory {} failed, cannot open directories for writing",
                      path);
            return CONSOLE_EISDIR;
        }
        if (flags & OrbisOpenTruncate) {
            LOG_ERROR(Kernel_Fs, "Opening directory {} failed, cannot truncate directories", path);
            return CONSOLE_EISDIR;
        }
        file.type = FileType::Directory;
        file.directory = path.starts_with("/app0")
                             ? Core::Directories::PfsDirectory::Create(path)
                             : Core::Directories::NormalDirectory::Create(path);
        file.is_opened = true;
        return 0;
    }

    file.type = FileType::Regular;
    constexpr s32 WritingFlags = OrbisOpenAccessMask | OrbisOpenTruncate;
    if ((flags & WritingFlags) && read_only) {
        LOG_ERROR(Kernel_Fs, "Opening {} for writing failed, path is read-only", path);
        return CONSOLE_EROFS;
    }
    int host_error = 0;
    file.file = mounts.OpenFile(path, AccessModeOf(flags), &host_error);
    if (!file.file || !file.file->IsOpen()) {
        file.file.reset();
        if (Common::Host::IsDescriptorShortage(host_error)) {
            LOG_ERROR(Kernel_Fs, "Opening {} failed, the process has no descriptor left", path);
            return CONSOLE_EMFILE;
        }
        LOG_ERROR(Kernel_Fs, "Opening {} failed, backend did not serve the file", path);
        if (!found.mount) {
            return CONSOLE_EINVAL;
        }
        if ((flags & WritingFlags) && found.mount->read_only) {
            return CONSOLE_EROFS;
        }
        return CONSOLE_EIO;
    }
    if (flags & OrbisOpenTruncate) {
        if (auto* native = file.file->GetNativeFile()) {
            native->SetSize(0);
        }
    }
    file.is_opened = true;
    if (IsCutsceneMoviePath(path)) {
        Core::CutsceneSkip::ResetPrompt();
    }
    return 0;
}

} // namespace

s32 open(const char* raw_path, s32 flags, u16 mode) {
    const auto guest = Core::CopyGuestString(raw_path, MaxGuestPathLength);
    if (guest.status == Core::GuestStringStatus::Fault) {
        LOG_ERROR(Kernel_Fs, "Opening path failed, path pointer {} is not readable",
                  fmt::ptr(raw_path));
        return Fail(CONSOLE_EFAULT);
    }
    const std::string& path = guest.text;
    LOG_INFO(Kernel_Fs, "path = {} flags = {:#x} mode = {:#o}", path, flags, mode);
    auto& handles = Core::FileSys::GetHandleTable();
    if ((flags & OrbisOpenAccessMask) == OrbisOpenAccessMask) {
        LOG_ERROR(Kernel_Fs, "Opening path {} failed, invalid flags {:#x}", path, flags);
        return Fail(CONSOLE_EINVAL);
    }
    if (guest.status == Core::GuestStringStatus::TooLong) {
        LOG_ERROR(Kernel_Fs, "Opening path {} failed, path is too long", path);
        return Fail(CONSOLE_ENAMETOOLONG);
    }
    if (flags & PartlyHandledFlags) {
        LOG_WARNING(Kernel_Fs, "flags {:#x} not fully handled", flags);
    }
    const s32 fd = handles.CreateHandle();
    if (fd < 0) {
        LOG_ERROR(Kernel_Fs, "Opening path {} failed, every descriptor is in use", path);
        return Fail(CONSOLE_EMFILE);
    }
    const auto file = handles.GetFile(fd);
    const s32 error = OpenPath(*file, fd, path, flags, mode);
    if (error != 0) {
        handles.DeleteHandle(fd);
        return Fail(error);
    }
    return fd;
}

s32 close(s32 fd) {
    const auto file = LookupOpen(fd);
    if (!file) {
        return -1;
    }
    if (fd < 3) {
        return Fail(CONSOLE_EPERM);
    }
    // Only the caller that clears the flag frees the slot: a second close gets EBADF.
    if (!file->is_opened.exchange(false)) {
        return Fail(CONSOLE_EBADF);
    }
    std::string guest_path;
    std::shared_ptr<EventQueue> equeue;
    std::shared_ptr<Libraries::Net::Socket> socket;
    {
        std::scoped_lock lock{file->mutex};
        guest_path = file->guest_path;
        switch (file->type.load()) {
        case FileType::Regular:
            file->file.reset();
            if (IsCutsceneMoviePath(guest_path)) {
                RecordMovieClose();
            }
            break;
        case FileType::Socket:
            socket = file->socket;
            break;
        case FileType::Equeue:
            equeue = std::move(file->equeue);
            break;
        default:
            break;
        }
    }
    if (equeue) {
        equeue->Close(); // wakes its waiters; they hold their own references
    }
    if (socket) {
        socket->Close(); // outside the record's lock: it wakes the socket's blocked calls
    }
    LOG_INFO(Kernel_Fs, "Closing {}", guest_path);
    Core::FileSys::GetHandleTable().DeleteHandle(fd);
    return 0;
}

s64 read(s32 fd, void* buf, u64 nbytes) {
    if (const auto socket = OpenSocket(fd)) {
        return socket->ReceivePacket(buf, SocketLength(nbytes), 0, nullptr, nullptr);
    }
    return Locked(fd, [&](File& file) -> s64 {
        const OrbisKernelIovec one{buf, nbytes};
        switch (file.type.load()) {
        case FileType::Device:
            return StagedRead(&one, 1, [&](const OrbisKernelIovec* host, s32) {
                return file.device->read(host->iov_base, host->iov_len);
            });
        case FileType::Directory:
            return StagedRead(&one, 1, [&](const OrbisKernelIovec* host, s32) {
                return file.directory->read(host->iov_base, host->iov_len);
            });
        case FileType::Regular:
            if (IsWriteOnly(file)) {
                return Fail(CONSOLE_EBADF);
            }
            return ReadFile(file, buf, nbytes);
        default:
            return Fail(CONSOLE_EBADF);
        }
    });
}

s64 write(s32 fd, const void* buf, u64 nbytes) {
    if (const auto socket = OpenSocket(fd)) {
        return socket->SendPacket(buf, SocketLength(nbytes), 0, nullptr, 0);
    }
    return Locked(fd, [&](File& file) -> s64 {
        switch (file.type.load()) {
        case FileType::Device: {
            const OrbisKernelIovec one{const_cast<void*>(buf), nbytes};
            return StagedWrite(&one, 1, [&](const OrbisKernelIovec* host, s32) {
                return file.device->write(host->iov_base, host->iov_len);
            });
        }
        case FileType::Regular:
            return WriteFile(file, buf, nbytes);
        default:
            return Fail(CONSOLE_EBADF);
        }
    });
}

s64 _readv(s32 fd, const OrbisKernelIovec* guest_iov, s32 iovcnt) {
    if (const auto socket = OpenSocket(fd)) {
        const auto elements = CopyInIovec(guest_iov, iovcnt);
        if (!elements) {
            return -1;
        }
        return EachSocketElement(elements->data(), iovcnt, [&](void* base, u32 length) {
            return socket->ReceivePacket(base, length, 0, nullptr, nullptr);
        });
    }
    return Locked(fd, [&](File& file) -> s64 {
        const auto elements = CopyInIovec(guest_iov, iovcnt);
        if (!elements) {
            return -1;
        }
        const OrbisKernelIovec* iov = elements->data();
        switch (file.type.load()) {
        case FileType::Device:
            return StagedRead(iov, iovcnt, [&](const OrbisKernelIovec* host, s32 count) {
                return file.device->readv(host, count);
            });
        case FileType::Directory:
            return StagedRead(iov, iovcnt, [&](const OrbisKernelIovec* host, s32 count) {
                return file.directory->readv(host, count);
            });
        case FileType::Regular:
            if (IsWriteOnly(file)) {
                return Fail(CONSOLE_EBADF);
            }
            return EachElement(
                iov, iovcnt, [&](void* base, u64 length) { return ReadFile(file, base, length); });
        default:
            return Fail(CONSOLE_EBADF);
        }
    });
}

s64 _writev(s32 fd, const OrbisKernelIovec* guest_iov, s32 iovcnt) {
    if (const auto socket = OpenSocket(fd)) {
        const auto elements = CopyInIovec(guest_iov, iovcnt);
        if (!elements) {
            return -1;
        }
        return EachSocketElement(elements->data(), iovcnt, [&](const void* base, u32 length) {
            return socket->SendPacket(base, length, 0, nullptr, 0);
        });
    }
    return Locked(fd, [&](File& file) -> s64 {
        const auto elements = CopyInIovec(guest_iov, iovcnt);
        if (!elements) {
            return -1;
        }
        const OrbisKernelIovec* iov = elements->data();
        switch (file.type.load()) {
        case FileType::Device:
            return StagedWrite(iov, iovcnt, [&](const OrbisKernelIovec* host, s32 count) {
                return file.device->writev(host, count);
            });
        case FileType::Regular:
            return EachElement(iov, iovcnt, [&](const void* base, u64 length) {
                return WriteFile(file, base, length);
            });
        default:
            return Fail(CONSOLE_EBADF);
        }
    });
}

namespace {

// preadv over elements already in host memory (validated; their bases are the game's).
s64 PreadHostElements(File& file, const OrbisKernelIovec* iov, s32 iovcnt, s64 offset) {
    switch (file.type.load()) {
    case FileType::Device:
        return StagedRead(iov, iovcnt, [&](const OrbisKernelIovec* host, s32 count) {
            return file.device->preadv(host, count, offset);
        });
    case FileType::Directory:
        return StagedRead(iov, iovcnt, [&](const OrbisKernelIovec* host, s32 count) {
            return file.directory->preadv(host, count, offset);
        });
    case FileType::Regular:
        if (IsWriteOnly(file)) {
            return Fail(CONSOLE_EBADF);
        }
        if (Common::FS::NativeFile* native = file.file ? file.file->GetNativeFile() : nullptr) {
            u64 at = static_cast<u64>(offset);
            return EachElement(iov, iovcnt, [&](void* base, u64 length) {
                const s64 got = ReadNativeAt(file, *native, base, length, at);
                at += got > 0 ? static_cast<u64>(got) : 0;
                return got;
            });
        }
        [[fallthrough]];
    default:
        return PositionalRegular(file, iov, iovcnt, offset, [&](void* base, u64 length) {
            return ReadFile(file, base, length);
        });
    }
}

} // namespace

s64 preadv(s32 fd, const OrbisKernelIovec* guest_iov, s32 iovcnt, s64 offset) {
    if (offset < 0) {
        return Fail(CONSOLE_EINVAL);
    }
    return Locked(fd, [&](File& file) -> s64 {
        const auto elements = CopyInIovec(guest_iov, iovcnt);
        if (!elements) {
            return -1;
        }
        return PreadHostElements(file, elements->data(), iovcnt, offset);
    });
}

s64 pwritev(s32 fd, const OrbisKernelIovec* guest_iov, s32 iovcnt, s64 offset) {
    if (offset < 0) {
        return Fail(CONSOLE_EINVAL);
    }
    return Locked(fd, [&](File& file) -> s64 {
        const auto elements = CopyInIovec(guest_iov, iovcnt);
        if (!elements) {
            return -1;
        }
        const OrbisKernelIovec* iov = elements->data();
        switch (file.type.load()) {
        case FileType::Device:
            return StagedWrite(iov, iovcnt, [&](const OrbisKernelIovec* host, s32 count) {
                return file.device->pwritev(host, count, offset);
            });
        case FileType::Directory:
            return Fail(CONSOLE_EBADF);
        default:
            return PositionalRegular(file, iov, iovcnt, offset, [&](const void* base, u64 length) {
                return WriteFile(file, base, length);
            });
        }
    });
}

s64 pread(s32 fd, void* buf, u64 nbytes, s64 offset) {
    // preadv of one element, which is already in host memory.
    if (offset < 0) {
        return Fail(CONSOLE_EINVAL);
    }
    const OrbisKernelIovec element{buf, nbytes};
    return Locked(fd, [&](File& file) -> s64 {
        if (!ValidateIovec(&element, 1)) {
            return -1;
        }
        return PreadHostElements(file, &element, 1, offset);
    });
}

s64 pwrite(s32 fd, const void* buf, u64 nbytes, s64 offset) {
    const OrbisKernelIovec element{const_cast<void*>(buf), nbytes};
    return pwritev(fd, &element, 1, offset);
}

s64 lseek(s32 fd, s64 offset, s32 whence) {
    return Locked(fd, [&](File& file) -> s64 {
        switch (file.type.load()) {
        case FileType::Device:
            return FromStatus(file.device->lseek(offset, whence));
        case FileType::Directory:
            return FromStatus(file.directory->lseek(offset, whence));
        default:
            break;
        }
        if (whence == 3 || whence == 4) {
            return Fail(CONSOLE_ENOTTY);
        }
        if (whence < 0 || whence > 4) {
            return Fail(CONSOLE_EINVAL);
        }
        // A failed seek always reports an errno: the host's when it gave one, else EINVAL (a
        // position before the start of the file).
        errno = 0;
        if (!file.file || !file.file->Seek(offset, whence)) {
            return Fail(errno != 0 ? NativeToPosixErrno(errno)
                                   : (file.file ? CONSOLE_EINVAL : CONSOLE_EBADF));
        }
        const s64 position = file.file->Tell();
        if (position < 0) {
            return Fail(errno != 0 ? NativeToPosixErrno(errno) : CONSOLE_EIO);
        }
        return position;
    });
}

s32 fsync(s32 fd) {
    return static_cast<s32>(Locked(fd, [](File& file) -> s64 {
        if (file.type == FileType::Device) {
            return FromStatus(file.device->fsync());
        }
        if (file.file) {
            file.file->Flush();
        }
        return 0;
    }));
}

s32 ftruncate(s32 fd, s64 length) {
    return static_cast<s32>(Locked(fd, [length](File& file) -> s64 {
        if (file.type == FileType::Device) {
            return FromStatus(file.device->ftruncate(length));
        }
        if (length < 0) {
            return Fail(CONSOLE_EINVAL);
        }
        // Archive files have no host path either; they are read-only, not inaccessible.
        auto* native = file.file ? file.file->GetNativeFile() : nullptr;
        if (file.host_path.empty() && !file.file) {
            return Fail(CONSOLE_EACCES);
        }
        if (!native) {
            return Fail(CONSOLE_EROFS);
        }
        file.known_size = File::NoKnownSize;
        if (!native->SetSize(static_cast<u64>(length))) {
            return Fail(CONSOLE_EIO);
        }
        return 0;
    }));
}

s32 sceKernelOpen(const char* path, s32 flags, u16 mode) {
    const s32 result = open(path, flags, mode);
    return result < 0 ? ErrnoToStatus(*__Error()) : result;
}

s32 sceKernelClose(s32 fd) {
    return close(fd) < 0 ? static_cast<s32>(ToStatus(-1, __func__)) : 0;
}

s64 sceKernelRead(s32 fd, void* buf, u64 nbytes) {
    return ToStatus(read(fd, buf, nbytes), __func__);
}

s64 sceKernelWrite(s32 fd, const void* buf, u64 nbytes) {
    return ToStatus(write(fd, buf, nbytes), __func__);
}

s64 sceKernelWritev(s32 fd, const OrbisKernelIovec* iov, s32 iovcnt) {
    return ToStatus(_writev(fd, iov, iovcnt), __func__);
}

s64 sceKernelPreadv(s32 fd, const OrbisKernelIovec* iov, s32 iovcnt, s64 offset) {
    return ToStatus(preadv(fd, iov, iovcnt, offset), __func__);
}

s64 sceKernelPwritev(s32 fd, const OrbisKernelIovec* iov, s32 iovcnt, s64 offset) {
    return ToStatus(pwritev(fd, iov, iovcnt, offset), __func__);
}

s64 sceKernelPread(s32 fd, void* buf, u64 nbytes, s64 offset) {
    return ToStatus(pread(fd, buf, nbytes, offset), "sceKernelPreadv");
}

s64 sceKernelPwrite(s32 fd, const void* buf, u64 nbytes, s64 offset) {
    return ToStatus(pwrite(fd, buf, nbytes, offset), __func__);
}

s64 sceKernelLseek(s32 fd, s64 offset, s32 whence) {
    return ToStatus(lseek(fd, offset, whence), __func__);
}

s32 sceKernelFsync(s32 fd) {
    return static_cast<s32>(ToStatus(fsync(fd), __func__));
}

s32 sceKernelFtruncate(s32 fd, s64 length) {
    return static_cast<s32>(ToStatus(ftruncate(fd, length), __func__));
}

void RegisterFileSystem(Core::Loader::SymbolsResolver* sym) {
    enum : u8 { K = 1, P = 2, PK = 3, Psm = 4 };
    struct Row {
        Export row;
        u8 libraries;
    };
    // clang-format off
    static const Row Rows[] = {
        {LIB_NAMED("_open", open), K},
        {LIB_NAMED("open", open), PK},
        {LIB_FUNCTION(sceKernelOpen), K},
        {LIB_NAMED("_close", close), K},
        {LIB_NAMED("close", close), PK},
        {LIB_FUNCTION(sceKernelClose), K},
        {LIB_NAMED("_write", write), K},
        {LIB_NAMED("write", write), PK},
        {LIB_FUNCTION(sceKernelWrite), K},
        {LIB_FUNCTION(_readv), K},
        {LIB_FUNCTION(_writev), K},
        {LIB_FUNCTION(sceKernelWritev), K},
        {LIB_NAMED("lseek", lseek), PK},
        {LIB_FUNCTION(sceKernelLseek), K},
        {LIB_NAMED("_read", read), K},
        {LIB_NAMED("read", read), PK},
        {LIB_FUNCTION(sceKernelRead), K},
        {LIB_NAMED("mkdir", posix_mkdir), PK},
        {LIB_FUNCTION(sceKernelMkdir), K},
        {LIB_NAMED("rmdir", rmdir), PK},
        {LIB_FUNCTION(sceKernelRmdir), K},
        {LIB_NAMED("access", posix_access), Psm},
        {LIB_NAMED("stat", posix_stat), PK},
        {LIB_FUNCTION(sceKernelStat), K},
        {LIB_FUNCTION(sceKernelCheckReachability), K},
        {LIB_NAMED("fstat", fstat), PK},
        {LIB_FUNCTION(sceKernelFstat), K},
        {LIB_NAMED("ftruncate", ftruncate), PK},
        {LIB_FUNCTION(sceKernelFtruncate), K},
        {LIB_NAMED("rename", rename), PK},
        {LIB_FUNCTION(sceKernelRename), K},
        {LIB_FUNCTION(sceKernelPreadv), K},
        {LIB_NAMED("pread", pread), PK},
        {LIB_FUNCTION(sceKernelPread), K},
        {LIB_NAMED("fsync", fsync), PK},
        {LIB_FUNCTION(sceKernelFsync), K},
        {LIB_FUNCTION(sceKernelGetdents), K},
        {LIB_FUNCTION(_getdirentries), K},
        {LIB_NAMED("getdents", getdents), K},
        {LIB_FUNCTION(sceKernelGetdirentries), K},
        {LIB_NAMED("pwrite", pwrite), PK},
        {LIB_NAMED("pwritev", pwritev), PK},
        {LIB_FUNCTION(sceKernelPwrite), K},
        {LIB_FUNCTION(sceKernelPwritev), K},
        {LIB_NAMED("unlink", posix_unlink), K},
        {LIB_FUNCTION(sceKernelUnlink), K},
        {LIB_NAMED("select", posix_select), PK},
    };
    // clang-format on
    for (const auto& [row, libraries] : Rows) {
        const std::span one{&row, 1};
        if (libraries & P) {
            RegisterExports(sym, one, "libScePosix", "libkernel");
        }
        if (libraries & K) {
            RegisterExports(sym, one, "libkernel", "libkernel");
        }
        if (libraries & Psm) {
            RegisterExports(sym, one, "libkernel_psmkit", "libkernel");
        }
    }
}

} // namespace Libraries::Kernel
