#pragma once

// Helpers shared by the kernel's file-call sources; not for other subsystems.

#include "common/types.h"
#include "core/file_sys/handle_table.h"
#include "core/guest_string.h"
#include "core/libraries/kernel/file_system.h"
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Libraries::Kernel::FileDetail {

/// Sets the guest errno and returns -1.
s32 Fail(s32 error);

/// The guest path, or nullopt with the guest errno set: EFAULT for a null or unreadable
/// pointer, ENAMETOOLONG for 256 bytes or more.
std::optional<std::string> ReadGuestPath(const char* path);

/// The open record of a descriptor, or null with the guest errno EBADF.
std::shared_ptr<Core::FileSys::File> LookupOpen(s32 fd);

/// A device or directory result: a negative kernel status becomes the guest errno and -1.
s64 FromStatus(s64 result);

/// The sce* form of a POSIX result: a negative one logs "error = {}" under the given function
/// name and becomes 0x80020000 + errno, sign-extended.
s64 ToStatus(s64 result, const char* function);

/// Checks a guest vector: EINVAL for a count below 0 or above 1024 or lengths summing past
/// 2^63, EFAULT for a null array with a count. False with the guest errno set.
bool ValidateIovec(const OrbisKernelIovec* iov, s32 iovcnt);

/// The game's vector copied into host memory and checked as ValidateIovec does; nullopt with
/// the guest errno set (EFAULT when the array cannot be read).
std::optional<std::vector<OrbisKernelIovec>> CopyInIovec(const OrbisKernelIovec* iov,
                                                         s32 iovcnt);

/// Whether the record's backend file was opened write-only.
bool IsWriteOnly(const Core::FileSys::File& file);

/// The positional read of a Regular descriptor shared by read, _readv and preadv; the caller
/// holds the descriptor's mutex.
s64 ReadFile(Core::FileSys::File& file, void* buf, u64 nbytes);

/// std::filesystem::rename through the replaceable hook.
void HostRename(const std::filesystem::path& from, const std::filesystem::path& to,
                std::error_code& ec);

} // namespace Libraries::Kernel::FileDetail
