#pragma once

#include "common/types.h"
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// Host calls behind Common::FS::NativeFile. Every function returns 0 or the host errno.
namespace Common::Host {

/// Opens a stream with a C-library mode text; the descriptor is close-on-exec. A folder is
/// refused with EISDIR.
int OpenStream(const std::filesystem::path& path, const char* mode, std::FILE*& out);
/// The descriptor under a stream.
int StreamDescriptor(std::FILE* file) noexcept;
/// Length of the open file (from the descriptor, not the path).
int StreamSize(std::FILE* file, u64& size) noexcept;
int TruncateStream(std::FILE* file, u64 size) noexcept;
int SeekStream(std::FILE* file, s64 offset, int whence) noexcept;
s64 TellStream(std::FILE* file) noexcept;

/// Takes over an open descriptor as a stream with a C-library mode text that matches how it was
/// opened; the descriptor is closed on failure too. Whether it is a folder is the caller's to
/// check (IsFolderDescriptor).
int AdoptStream(int descriptor, const char* mode, std::FILE*& out);

/// A descriptor that names a folder for OpenBeneath (no access to its contents by itself);
/// close-on-exec. `out` is -1 on failure.
int OpenFolderHandle(const std::filesystem::path& path, int& out) noexcept;
/// Opens `relative` below the folder `root` names, resolved by the kernel in one walk that can
/// never leave it: ".." above the root, an absolute path and any link that leads out (absolute
/// links included) fail with EXDEV, /proc-style magic links with ELOOP. ENOSYS where the
/// kernel lacks such opens. `flags` are open(2) flags; the result is close-on-exec.
int OpenBeneath(int root, const char* relative, int flags, int& out) noexcept;
/// A read-only descriptor of the regular file at path (links followed), close-on-exec, for
/// every reader of a file the player or a game's folder provides. The open never waits: a FIFO
/// or a device put at the name is refused (EINVAL), as a folder is (EISDIR), so the reader goes
/// on as with a damaged file. Reads from the descriptor block as usual. `out` is -1 on failure.
int OpenReadDescriptor(const std::filesystem::path& path, int& out) noexcept;
/// For a descriptor opened with O_NONBLOCK, so that its open did not wait: 0 when it is a
/// regular file, whose reads and writes then block as usual; EISDIR for a folder, EINVAL for
/// anything else (FIFO, socket, device), or the errno of the status call. Never closes it.
int SettleOpenedFile(int descriptor) noexcept;
/// What ReadRegularFile reads at most unless told otherwise.
constexpr u64 DefaultReadLimit = u64{256} << 20;
/// The whole regular file at path, opened as OpenReadDescriptor opens it. Returns 0 or the host
/// errno: ENOENT, EISDIR, EINVAL (no regular file), EFBIG when it holds more than `limit`
/// bytes (also one that grew past it while read); `out` is empty on failure. Like the other
/// whole-file reads and writes here it has the descriptor reserve (WithDescriptorReserve)
/// when the process has no descriptor left.
int ReadRegularFile(const std::filesystem::path& path, std::string& out,
                    u64 limit = DefaultReadLimit);
/// Adds text at the end of the regular file at path, made (0644) when missing. The open never
/// waits and never follows a link at the name: anything but a regular file there is EINVAL
/// (ELOOP for a link) and nothing is written. Returns 0 or the host errno.
int AppendToFile(const std::filesystem::path& path, std::string_view text);
/// A descriptor of one of the program's own files (its lock, its logs) at path, opened with
/// `flags` (O_RDWR, or O_WRONLY with O_APPEND and maybe O_TRUNC; O_CREAT is added) and made
/// with `mode` when missing. The open never waits and never follows a link at the name:
/// whatever else stands there (a link, even a dangling one, a FIFO, a socket, a device, a
/// folder) is set aside as SetAsideAsBad does and the file is made afresh, so nothing but the
/// program's own regular file is ever truncated or written. `aside` names what was set aside
/// (empty when nothing was). Close-on-exec; `out` is -1 on failure. Returns 0 or the host errno.
int OpenOwnFile(const std::filesystem::path& path, int flags, unsigned mode, int& out,
                std::filesystem::path& aside);
/// The first `count` bytes of the regular file at path (all of a shorter one), opened as
/// OpenReadDescriptor opens it. Returns 0 or the host errno; `out` is empty on failure.
int ReadFileStart(const std::filesystem::path& path, std::string& out, u64 count);
/// A read-only descriptor of the regular file the path itself names, for files that must be
/// the user's own (keys): the open never waits (a FIFO or a device is not opened for real) and
/// never follows a link at the last component (ELOOP). Anything but a regular file is EINVAL.
/// `private_to_owner`: the file belongs to this process's user and nobody else may read or
/// write it (JudgeFilePrivacy: on a file system that keeps no modes, a file of this user's of
/// `expected_size` bytes, said at Info). Close-on-exec; `out` is -1 on failure.
int OpenOwnRegularFile(const std::filesystem::path& path, int& out, bool& private_to_owner,
                       u64 expected_size);

/// A file's owner, permission bits (07777) and size, as JudgeFilePrivacy reads them.
struct FileModes {
    u32 owner = 0;
    u32 mode = 0;
    u64 size = 0;
};
enum class FilePrivacy {
    Private, ///< this user's, and nobody else may read or write it
    Shared,  ///< another user's, or others may reach it (or it is not the expected size)
    /// This user's, on a file system that keeps no modes (FAT, exFAT: every file reads as
    /// 0777 and a chmod leaves it so), and of the expected size: nothing better can be had.
    NoModes,
};
/// Who may reach a file, from its status `before` and, for a file of `user`'s that others may
/// reach, what a chmod to owner-only gave: its error (0, or EPERM from a file system that
/// refuses modes) and the status `after` it (ignored for any other file).
FilePrivacy JudgeFilePrivacy(const FileModes& before, int chmod_error, const FileModes& after,
                             u32 user, u64 expected_size) noexcept;
/// Renames path to `to` unless something stands there (EEXIST then): the free name is taken in
/// the rename itself. Returns 0 or the host errno.
int RenameNoReplace(const std::filesystem::path& path, const std::filesystem::path& to);
/// Writes all of content at the descriptor's position, going on after short writes.
int WriteAll(int descriptor, std::string_view content) noexcept;
/// Reads `count` bytes at `offset` without moving any file position (safe from several
/// threads on one descriptor); `done` is what was read, short at the end of the file.
int ReadAt(int descriptor, u64 offset, void* buffer, u64 count, u64& done) noexcept;
/// Whether an open descriptor is a folder.
int IsFolderDescriptor(int descriptor, bool& is_folder) noexcept;
void CloseDescriptor(int descriptor) noexcept;

/// What a path names, for the kernel's stat calls.
struct PathStatus {
    bool is_folder = false;
    bool is_link = false; ///< only from StatNoFollow: the path itself is a link
    u64 size = 0;
    s64 mtime_sec = 0;
    s64 mtime_nsec = 0;
    u64 device = 0; ///< with inode, which file system object this is
    u64 inode = 0;
};
/// The status of the path itself: a link is reported as a link, not followed.
int StatNoFollow(const char* path, PathStatus& out) noexcept;
/// The status of the entry name directly in an open folder (a descriptor, O_PATH will do); a
/// link is reported as a link, not followed.
int StatEntryAt(int folder, const char* name, PathStatus& out) noexcept;
/// One entry directly in a folder, with the status of the entry itself (as StatNoFollow).
struct FolderEntry {
    std::string name;
    PathStatus status;
};
/// The entries directly in a folder ("." and ".." left out), each looked at through the open
/// folder, so no path is walked again per entry; one that goes meanwhile is left out.
int ListFolderEntries(const std::filesystem::path& folder, std::vector<FolderEntry>& out);
/// Sets a file's last write time (seconds and nanoseconds since 1970), following links.
int SetWriteTime(const char* path, s64 sec, s64 nsec) noexcept;
/// The status of `relative` below the folder `root` names, resolved as OpenBeneath resolves it
/// (links inside followed, the same errors for what leads out).
int StatBeneath(int root, const char* relative, PathStatus& out) noexcept;

/// How many names SetAsideAsBad may take: ".bad", then ".bad.1" to ".bad.99".
constexpr int MaxBadNames = 100;
/// Renames what stands at path (a file, a folder, a link: never followed) to the first free
/// name of "<path>.bad", "<path>.bad.1" ... "<path>.bad.99", so that earlier copies stay and
/// nothing is replaced; `aside` is the name taken. When every name is taken, the one set aside
/// longest ago is removed and reused, with a warning. Returns 0 or the host errno.
int SetAsideAsBad(const std::filesystem::path& path, std::filesystem::path& aside);

/// The host's text for an errno (strerror_r).
std::string ErrnoText(int code);

} // namespace Common::Host
