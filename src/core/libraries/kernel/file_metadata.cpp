// File metadata and directories: stat, fstat, access, reachability, mkdir, rmdir, unlink,
// rename and the directory listings. Changes to the host file system are made on the host
// path the mount table resolves; host failures become console errno values, never
// exceptions. unlink is the host's unlink: a descriptor open on the file keeps working until
// it is closed. rename moves the host path and reopens a descriptor open on it under its new
// name, holding the descriptor's lock so no transfer runs on the old backend file meanwhile.

#include "common/logging/log.h"
#include "core/file_sys/devices/base_device.h"
#include "core/file_sys/directories/base_directory.h"
#include "core/file_sys/host_file.h"
#include "core/file_sys/mount_table.h"
#include "core/guest_copy.h"
#include "core/libraries/kernel/device_table.h"
#include "core/libraries/kernel/file_internal.h"
#include "core/libraries/kernel/file_system.h"
#include "core/libraries/kernel/kernel.h"
#include "core/libraries/kernel/orbis_error.h"
#include "core/libraries/network/socket.h"
#include <cerrno>
#include <unistd.h>

namespace Libraries::Kernel {

using namespace FileDetail;
using namespace Common;
using Core::FileSys::FileAccessMode;
using Core::FileSys::FileType;
namespace fs = std::filesystem;

namespace {

constexpr u16 ModeDirectory = 0x41FF;
constexpr u16 ModeRegular = 0x81FF;
constexpr u64 MinDirentBuffer = 512;

void FillDirectoryStat(OrbisKernelStat& sb) {
    sb.st_mode = ModeDirectory;
    sb.st_size = 0x10000;
    sb.st_blksize = 0x10000;
    sb.st_blocks = 0x80;
}

void SetBlocks(OrbisKernelStat& sb) {
    sb.st_blksize = 512;
    sb.st_blocks = (sb.st_size + 511) / 512;
}

void CopyTimes(OrbisKernelStat& sb, const Core::FileSys::FileStat& st) {
    sb.st_mtim = {st.mtime_sec, st.mtime_nsec};
    sb.st_atim = {st.atime_sec, st.atime_nsec};
    sb.st_ctim = {st.ctime_sec, st.ctime_nsec};
}

// Whole seconds of a time, toward zero, as a time before 1970 would be cut.
s64 WholeSeconds(s64 sec, s64 nsec) {
    return sec < 0 && nsec != 0 ? sec + 1 : sec;
}

// Whole seconds of the host path's last write; 0 when the host has no time for it (a path
// inside an archive, or one only an overlay serves).
s64 HostTime(const fs::path& host_path) {
    s64 sec = 0;
    s64 nsec = 0;
    if (host_path.empty() || !Core::FileSys::GetHostWriteTime(host_path, sec, nsec)) {
        return 0;
    }
    return WholeSeconds(sec, nsec);
}

s32 HostError(const std::error_code& ec) {
    if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
        return HostErrnoToConsole(ec.value());
    }
    return CONSOLE_EIO;
}

// Moves a host file or directory; across file systems it is copied and the old one removed.
s32 MoveHostPath(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    HostRename(from, to, ec);
    if (!ec) {
        return 0;
    }
    if (ec != std::errc::cross_device_link) {
        LOG_ERROR(Kernel_Fs, "Renaming {} to {} failed: {}", from.string(), to.string(),
                  ec.message());
        return HostError(ec);
    }
    ec.clear();
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
    if (!ec) {
        fs::remove_all(from, ec);
    }
    if (ec) {
        LOG_ERROR(Kernel_Fs, "Moving {} to {} across devices failed: {}", from.string(),
                  to.string(), ec.message());
        return HostError(ec);
    }
    return 0;
}

// Fills the record of a path that exists; the errno when it does not.
s32 StatPath(const std::string& path, OrbisKernelStat* sb) {
    // One walk of the mount point's layers answers what the path is, its size and its times.
    const auto found = Core::FileSys::GetMountTable().Lookup(path, false);
    if (path == "/") {
        LOG_WARNING(Kernel_Fs, "Attempting to access filesystem root");
        FillDirectoryStat(*sb);
        return 0;
    }
    if (!found.exists) {
        return CONSOLE_ENOENT;
    }
    const auto host_time = [&] {
        return found.has_host_time ? WholeSeconds(found.host_time_sec, found.host_time_nsec)
                                   : HostTime(found.host_path);
    };
    if (found.is_directory) {
        FillDirectoryStat(*sb);
        sb->st_mtim.tv_sec = host_time();
        return 0;
    }
    sb->st_mode = ModeRegular;
    if (found.has_file_stat) {
        const auto& st = found.file_stat;
        sb->st_size = st.size;
        if (st.mtime_sec != 0 || st.mtime_nsec != 0) {
            CopyTimes(*sb, st);
        } else {
            sb->st_mtim.tv_sec = host_time();
        }
    } else {
        std::error_code ec;
        const auto size = found.host_path.empty() ? 0 : fs::file_size(found.host_path, ec);
        sb->st_size = ec ? 0 : static_cast<s64>(size);
        sb->st_mtim.tv_sec = host_time();
    }
    SetBlocks(*sb);
    return 0;
}

// The record of an open descriptor, filled with its lock held; 0 or -1 with the errno set.
s32 StatOpen(Core::FileSys::File* file, OrbisKernelStat* sb) {
    std::scoped_lock lock{file->mutex};
    switch (const FileType type = file->type.load()) {
    case FileType::Regular: {
        sb->st_mode = ModeRegular;
        Core::FileSys::FileStat st{};
        if (file->file && file->file->Stat(st)) {
            sb->st_size = st.size;
            CopyTimes(*sb, st);
        }
        SetBlocks(*sb);
        return 0;
    }
    case FileType::Directory:
        return static_cast<s32>(FromStatus(file->directory->fstat(sb)));
    case FileType::Device:
        return static_cast<s32>(FromStatus(file->device->fstat(sb)));
    case FileType::Socket:
        return file->socket->fstat(sb);
    default:
        LOG_ERROR(Kernel_Fs, "(STUBBED) file type {}", Core::FileSys::GetFileTypeName(type));
        return 0;
    }
}

} // namespace

s32 posix_stat(const char* raw_path, OrbisKernelStat* sb) {
    const auto path = ReadGuestPath(raw_path);
    if (!path) {
        return -1;
    }
    LOG_DEBUG(Kernel_Fs, "(PARTIAL) path = {}", *path);
    if (sb == nullptr) {
        return Fail(CONSOLE_EFAULT);
    }
    // Filled in host memory and copied out whole; a missing path clears the record too.
    OrbisKernelStat record{};
    const s32 error = StatPath(*path, &record);
    if (!Core::WriteGuestRecord(sb, record)) {
        return Fail(CONSOLE_EFAULT);
    }
    return error != 0 ? Fail(error) : 0;
}

s32 fstat(s32 fd, OrbisKernelStat* sb) {
    LOG_DEBUG(Kernel_Fs, "(PARTIAL) fd = {}", fd);
    if (sb == nullptr) {
        return Fail(CONSOLE_EFAULT);
    }
    const auto file = LookupOpen(fd);
    if (!file) {
        return -1;
    }
    OrbisKernelStat record{};
    const s32 result = StatOpen(file.get(), &record);
    if (!Core::WriteGuestRecord(sb, record)) {
        return Fail(CONSOLE_EFAULT);
    }
    return result;
}

s32 posix_access(const char* raw_path, s32 mode) {
    const auto path = ReadGuestPath(raw_path);
    if (!path) {
        return -1;
    }
    LOG_INFO(Kernel_Fs, "(PARTIAL) path = {}, mode = {}", *path, mode);
    auto& mounts = Core::FileSys::GetMountTable();
    if (*path == "/") {
        LOG_WARNING(Kernel_Fs, "Checking accessibility of filesystem root");
        return 0;
    }
    if (mounts.IsDirectory(*path) || mounts.Exists(*path)) {
        return 0;
    }
    return Fail(CONSOLE_ENOENT);
}

s32 sceKernelCheckReachability(const char* raw_path) {
    const auto guest = Core::CopyGuestString(raw_path, MaxGuestPathLength);
    switch (guest.status) {
    case Core::GuestStringStatus::Fault:
        return ErrnoToStatus(CONSOLE_EFAULT);
    case Core::GuestStringStatus::TooLong:
        return ErrnoToStatus(CONSOLE_ENAMETOOLONG);
    case Core::GuestStringStatus::Ok:
        break;
    }
    if (FindDeviceFactory(guest.text)) {
        return ORBIS_OK;
    }
    return Core::FileSys::GetMountTable().Exists(guest.text) ? ORBIS_OK
                                                             : ErrnoToStatus(CONSOLE_ENOENT);
}

s32 posix_mkdir(const char* raw_path, u16 mode) {
    const auto path = ReadGuestPath(raw_path);
    if (!path) {
        return -1;
    }
    LOG_INFO(Kernel_Fs, "path = {} mode = {:#o}", *path, mode);
    auto& mounts = Core::FileSys::GetMountTable();
    bool read_only = false;
    const fs::path host_path = mounts.ResolveHostPath(*path, &read_only);
    if (mounts.Exists(*path)) {
        return Fail(CONSOLE_EEXIST);
    }
    if (read_only) {
        return Fail(CONSOLE_EROFS);
    }
    std::error_code ec;
    if (host_path.empty() || !fs::create_directory(host_path, ec)) {
        return Fail(CONSOLE_EIO);
    }
    mounts.NoteFoldersChanged(*path);
    if (!fs::exists(host_path, ec)) {
        return Fail(CONSOLE_ENOENT);
    }
    return 0;
}

s32 rmdir(const char* raw_path) {
    const auto path = ReadGuestPath(raw_path);
    if (!path) {
        return -1;
    }
    bool read_only = false;
    const fs::path host_path = Core::FileSys::GetMountTable().ResolveHostPath(*path, &read_only);
    if (read_only) {
        return Fail(CONSOLE_EROFS);
    }
    std::error_code ec;
    if (host_path.empty() || !fs::is_directory(host_path, ec)) {
        return Fail(CONSOLE_ENOTDIR);
    }
    // Only an empty directory goes; nothing below one is ever removed with it.
    const bool empty = fs::is_empty(host_path, ec);
    if (ec) {
        return Fail(ec == std::errc::no_such_file_or_directory ? CONSOLE_ENOENT : CONSOLE_EIO);
    }
    if (!empty) {
        return Fail(CONSOLE_ENOTEMPTY);
    }
    if (!fs::remove(host_path, ec) || ec) {
        if (!ec) {
            return Fail(CONSOLE_ENOENT);
        }
        return Fail(ec == std::errc::directory_not_empty ? CONSOLE_ENOTEMPTY : CONSOLE_EIO);
    }
    Core::FileSys::GetMountTable().NoteFoldersChanged(*path);
    return 0;
}

s32 posix_unlink(const char* raw_path) {
    const auto path = ReadGuestPath(raw_path);
    if (!path) {
        return -1;
    }
    bool read_only = false;
    const fs::path host_path = Core::FileSys::GetMountTable().ResolveHostPath(*path, &read_only);
    if (host_path.empty()) {
        return Fail(CONSOLE_ENOENT);
    }
    if (read_only) {
        return Fail(CONSOLE_EROFS);
    }
    std::error_code ec;
    if (fs::is_directory(host_path, ec)) {
        return Fail(CONSOLE_EPERM);
    }
    // The host's unlink leaves open descriptors of the file usable until they close. A file
    // that is not there counts as removed.
    if (::unlink(host_path.c_str()) != 0 && errno != ENOENT) {
        const int host_errno = errno;
        LOG_ERROR(Kernel_Fs, "Unlinking {} failed: {}", *path, NativeErrorToString(host_errno));
        return Fail(HostErrnoToConsole(host_errno));
    }
    LOG_INFO(Kernel_Fs, "Unlinked {}", *path);
    return 0;
}

s32 rename(const char* raw_from, const char* raw_to) {
    const auto from = ReadGuestPath(raw_from);
    if (!from) {
        return -1;
    }
    const auto to = ReadGuestPath(raw_to);
    if (!to) {
        return -1;
    }
    auto& mounts = Core::FileSys::GetMountTable();
    bool from_read_only = false;
    const fs::path old_host = mounts.ResolveHostPath(*from, &from_read_only);
    std::error_code ec;
    if (old_host.empty() || !fs::exists(old_host, ec)) {
        return Fail(CONSOLE_ENOENT);
    }
    if (from_read_only) {
        return Fail(CONSOLE_EROFS);
    }
    bool to_read_only = false;
    const fs::path new_host = mounts.ResolveHostPath(*to, &to_read_only);
    if (to_read_only) {
        return Fail(CONSOLE_EROFS);
    }
    if (new_host.empty()) {
        return Fail(CONSOLE_ENOENT);
    }
    const bool old_is_directory = fs::is_directory(old_host, ec);
    if (fs::exists(new_host, ec)) {
        const bool new_is_directory = fs::is_directory(new_host, ec);
        if (old_is_directory && !new_is_directory) {
            return Fail(CONSOLE_ENOTDIR);
        }
        if (!old_is_directory && new_is_directory) {
            return Fail(CONSOLE_EISDIR);
        }
        if (new_is_directory && !fs::is_empty(new_host, ec)) {
            return Fail(CONSOLE_ENOTEMPTY);
        }
    }

    const auto open_file = Core::FileSys::GetHandleTable().FindByHostPath(old_host);
    if (!open_file || open_file->type != FileType::Regular) {
        const s32 error = MoveHostPath(old_host, new_host);
        if (old_is_directory) {
            mounts.NoteFoldersChanged(*from);
            mounts.NoteFoldersChanged(*to);
        }
        return error != 0 ? Fail(error) : 0;
    }
    // The open descriptor follows the file: its backend file is replaced by one opened on the
    // new name with the same access mode, under its lock.
    std::scoped_lock lock{open_file->mutex};
    const auto* native = open_file->file ? open_file->file->GetNativeFile() : nullptr;
    const FileAccessMode mode = native ? native->GetAccessMode() : FileAccessMode::ReadWrite;
    const bool was_open = open_file->file != nullptr;
    open_file->file.reset();
    open_file->known_size = Core::FileSys::File::NoKnownSize;
    const s32 error = MoveHostPath(old_host, new_host);
    if (error == 0) {
        open_file->guest_path = *to;
    }
    if (was_open && open_file->is_opened) {
        open_file->file = mounts.OpenFile(open_file->guest_path, mode);
    }
    return error != 0 ? Fail(error) : 0;
}

s64 GetDirEntries(s32 fd, void* buf, u64 nbytes, s64* basep) {
    if (buf == nullptr) {
        return Fail(CONSOLE_EFAULT);
    }
    const auto file = LookupOpen(fd);
    if (!file) {
        return -1;
    }
    if (nbytes < MinDirentBuffer) {
        return Fail(CONSOLE_EINVAL);
    }
    // The records are made in host memory and copied out after the descriptor's lock is
    // released; a listing is far smaller than the cut.
    constexpr u64 MaxListing = 1_MB;
    std::vector<u8> records(static_cast<size_t>(std::min(nbytes, MaxListing)));
    s64 base = 0;
    s64 result;
    {
        std::scoped_lock lock{file->mutex};
        switch (file->type.load()) {
        case FileType::Device:
            result = file->device->getdents(records.data(), static_cast<u32>(records.size()),
                                            &base);
            break;
        case FileType::Directory:
            result = file->directory->getdents(records.data(), records.size(), &base);
            break;
        default:
            return Fail(CONSOLE_EINVAL);
        }
    }
    if (result < 0) {
        return FromStatus(result);
    }
    if (!Core::CopyToGuest(buf, records.data(), static_cast<u64>(result)) ||
        (basep != nullptr && !Core::WriteGuestRecord(basep, base))) {
        return Fail(CONSOLE_EFAULT);
    }
    return result;
}

s64 getdents(s32 fd, void* buf, u64 nbytes) {
    return GetDirEntries(fd, buf, nbytes, nullptr);
}

s64 _getdirentries(s32 fd, void* buf, u64 nbytes, s64* basep) {
    return GetDirEntries(fd, buf, nbytes, basep);
}

s32 sceKernelStat(const char* path, OrbisKernelStat* sb) {
    return posix_stat(path, sb) < 0 ? static_cast<s32>(ToStatus(-1, __func__)) : 0;
}

s32 sceKernelFstat(s32 fd, OrbisKernelStat* sb) {
    return static_cast<s32>(ToStatus(fstat(fd, sb), __func__));
}

s32 sceKernelMkdir(const char* path, u16 mode) {
    return posix_mkdir(path, mode) < 0 ? static_cast<s32>(ToStatus(-1, __func__)) : 0;
}

s32 sceKernelRmdir(const char* path) {
    return rmdir(path) < 0 ? static_cast<s32>(ToStatus(-1, __func__)) : 0;
}

s32 sceKernelUnlink(const char* path) {
    return posix_unlink(path) < 0 ? static_cast<s32>(ToStatus(-1, __func__)) : 0;
}

s32 sceKernelRename(const char* from, const char* to) {
    return rename(from, to) < 0 ? static_cast<s32>(ToStatus(-1, __func__)) : 0;
}

s64 sceKernelGetdents(s32 fd, void* buf, u64 nbytes) {
    return ToStatus(GetDirEntries(fd, buf, nbytes, nullptr), __func__);
}

s64 sceKernelGetdirentries(s32 fd, void* buf, u64 nbytes, s64* basep) {
    return ToStatus(GetDirEntries(fd, buf, nbytes, basep), __func__);
}

} // namespace Libraries::Kernel
