#pragma once

#include "common/types.h"
#include <optional>

// The console numbers errno the BSD way. These constants are the console's numbers; host error
// numbers (Linux) go through HostErrnoToConsole before a game sees them.

namespace Common {

inline constexpr s32 CONSOLE_EPERM = 1;
inline constexpr s32 CONSOLE_ENOENT = 2;
inline constexpr s32 CONSOLE_ESRCH = 3;
inline constexpr s32 CONSOLE_EINTR = 4;
inline constexpr s32 CONSOLE_EIO = 5;
inline constexpr s32 CONSOLE_ENXIO = 6;
inline constexpr s32 CONSOLE_E2BIG = 7;
inline constexpr s32 CONSOLE_ENOEXEC = 8;
inline constexpr s32 CONSOLE_EBADF = 9;
inline constexpr s32 CONSOLE_ECHILD = 10;
inline constexpr s32 CONSOLE_EDEADLK = 11;
inline constexpr s32 CONSOLE_ENOMEM = 12;
inline constexpr s32 CONSOLE_EACCES = 13;
inline constexpr s32 CONSOLE_EFAULT = 14;
inline constexpr s32 CONSOLE_ENOTBLK = 15;
inline constexpr s32 CONSOLE_EBUSY = 16;
inline constexpr s32 CONSOLE_EEXIST = 17;
inline constexpr s32 CONSOLE_EXDEV = 18;
inline constexpr s32 CONSOLE_ENODEV = 19;
inline constexpr s32 CONSOLE_ENOTDIR = 20;
inline constexpr s32 CONSOLE_EISDIR = 21;
inline constexpr s32 CONSOLE_EINVAL = 22;
inline constexpr s32 CONSOLE_ENFILE = 23;
inline constexpr s32 CONSOLE_EMFILE = 24;
inline constexpr s32 CONSOLE_ENOTTY = 25;
inline constexpr s32 CONSOLE_ETXTBSY = 26;
inline constexpr s32 CONSOLE_EFBIG = 27;
inline constexpr s32 CONSOLE_ENOSPC = 28;
inline constexpr s32 CONSOLE_ESPIPE = 29;
inline constexpr s32 CONSOLE_EROFS = 30;
inline constexpr s32 CONSOLE_EMLINK = 31;
inline constexpr s32 CONSOLE_EPIPE = 32;
inline constexpr s32 CONSOLE_EDOM = 33;
inline constexpr s32 CONSOLE_ERANGE = 34;
inline constexpr s32 CONSOLE_EAGAIN = 35;
inline constexpr s32 CONSOLE_EWOULDBLOCK = CONSOLE_EAGAIN;
inline constexpr s32 CONSOLE_EINPROGRESS = 36;
inline constexpr s32 CONSOLE_EALREADY = 37;
inline constexpr s32 CONSOLE_ENOTSOCK = 38;
inline constexpr s32 CONSOLE_EDESTADDRREQ = 39;
inline constexpr s32 CONSOLE_EMSGSIZE = 40;
inline constexpr s32 CONSOLE_EPROTOTYPE = 41;
inline constexpr s32 CONSOLE_ENOPROTOOPT = 42;
inline constexpr s32 CONSOLE_EPROTONOSUPPORT = 43;
inline constexpr s32 CONSOLE_ESOCKTNOSUPPORT = 44;
inline constexpr s32 CONSOLE_EOPNOTSUPP = 45;
inline constexpr s32 CONSOLE_ENOTSUP = CONSOLE_EOPNOTSUPP;
inline constexpr s32 CONSOLE_EPFNOSUPPORT = 46;
inline constexpr s32 CONSOLE_EAFNOSUPPORT = 47;
inline constexpr s32 CONSOLE_EADDRINUSE = 48;
inline constexpr s32 CONSOLE_EADDRNOTAVAIL = 49;
inline constexpr s32 CONSOLE_ENETDOWN = 50;
inline constexpr s32 CONSOLE_ENETUNREACH = 51;
inline constexpr s32 CONSOLE_ENETRESET = 52;
inline constexpr s32 CONSOLE_ECONNABORTED = 53;
inline constexpr s32 CONSOLE_ECONNRESET = 54;
inline constexpr s32 CONSOLE_ENOBUFS = 55;
inline constexpr s32 CONSOLE_EISCONN = 56;
inline constexpr s32 CONSOLE_ENOTCONN = 57;
inline constexpr s32 CONSOLE_ESHUTDOWN = 58;
inline constexpr s32 CONSOLE_ETOOMANYREFS = 59;
inline constexpr s32 CONSOLE_ETIMEDOUT = 60;
inline constexpr s32 CONSOLE_ECONNREFUSED = 61;
inline constexpr s32 CONSOLE_ELOOP = 62;
inline constexpr s32 CONSOLE_ENAMETOOLONG = 63;
inline constexpr s32 CONSOLE_EHOSTDOWN = 64;
inline constexpr s32 CONSOLE_EHOSTUNREACH = 65;
inline constexpr s32 CONSOLE_ENOTEMPTY = 66;
inline constexpr s32 CONSOLE_EPROCLIM = 67;
inline constexpr s32 CONSOLE_EUSERS = 68;
inline constexpr s32 CONSOLE_EDQUOT = 69;
inline constexpr s32 CONSOLE_ESTALE = 70;
inline constexpr s32 CONSOLE_EREMOTE = 71;
inline constexpr s32 CONSOLE_ENOLCK = 77;
inline constexpr s32 CONSOLE_ENOSYS = 78;
inline constexpr s32 CONSOLE_EIDRM = 82;
inline constexpr s32 CONSOLE_ENOMSG = 83;
inline constexpr s32 CONSOLE_EOVERFLOW = 84;
inline constexpr s32 CONSOLE_ECANCELED = 85;
inline constexpr s32 CONSOLE_EILSEQ = 86;
inline constexpr s32 CONSOLE_EBADMSG = 89;
inline constexpr s32 CONSOLE_EMULTIHOP = 90;
inline constexpr s32 CONSOLE_ENOLINK = 91;
inline constexpr s32 CONSOLE_EPROTO = 92;
inline constexpr s32 CONSOLE_ENOTRECOVERABLE = 95;
inline constexpr s32 CONSOLE_EOWNERDEAD = 96;

/// Base of the kernel's status codes: a failing call returns the base plus the console errno.
inline constexpr u32 CONSOLE_STATUS_BASE = 0x80020000u;

/// The kernel status for a console errno: 0 stays 0 (success), any other number e becomes
/// 0x80020000 | e (EINVAL 22 gives 0x80020016).
[[nodiscard]] constexpr s32 ErrnoToStatus(s32 console_errno) noexcept {
    return console_errno == 0
               ? 0
               : static_cast<s32>(CONSOLE_STATUS_BASE | static_cast<u32>(console_errno));
}

/// The console errno inside a kernel status (0x80020016 gives 22); 0 for success.
[[nodiscard]] constexpr s32 StatusToErrno(s32 status) noexcept {
    return status == 0 ? 0 : static_cast<s32>(static_cast<u32>(status) - CONSOLE_STATUS_BASE);
}

/// The console's number for a host (Linux) errno, or nothing when the console has no such
/// error. 0 maps to 0.
[[nodiscard]] std::optional<s32> TryHostErrnoToConsole(int host_errno) noexcept;

/// The console's number for a host errno; a host error the console has no number for
/// becomes CONSOLE_EIO, so a Linux-only number never reaches a game as an unrelated error.
[[nodiscard]] s32 HostErrnoToConsole(int host_errno) noexcept;

/// The kernel status for a host errno (ErrnoToStatus of HostErrnoToConsole).
[[nodiscard]] inline s32 HostErrnoToStatus(int host_errno) noexcept {
    return ErrnoToStatus(HostErrnoToConsole(host_errno));
}

} // namespace Common
