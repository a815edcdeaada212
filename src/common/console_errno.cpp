/*
 * Translates Linux errno values to the console's BSD-style numbers through a single switch.
 * TryHostErrnoToConsole reports an unlisted error as nothing, while HostErrnoToConsole builds on
 * it and substitutes CONSOLE_EIO. The status helper in the header goes through the second
 * function, so a new case here reaches all three.
 */
#include <cerrno>
#include "common/console_errno.h"

namespace Common {

// Passing numbers through unchanged would fail quietly, since both systems use the same small
// integers for different errors. On Linux EAGAIN is 11 and EDEADLK is 35, and on the console it is
// exactly the other way round. Other numbers merely move, such as ENOSYS from 38 to 78.
std::optional<s32> TryHostErrnoToConsole(int host_errno) noexcept {
    // Keyed by the host's own macros, so the table holds whatever numbers this host uses. Only
    // errors both systems know are listed; EWOULDBLOCK and ENOTSUP share their number with
    // EAGAIN and EOPNOTSUPP on the host.
    switch (host_errno) {
    // Success needs its own case; without it HostErrnoToConsole would turn 0 into CONSOLE_EIO.
    case 0: return 0;
    case EPERM: return CONSOLE_EPERM;
    case ENOENT: return CONSOLE_ENOENT;
    case ESRCH: return CONSOLE_ESRCH;
    case EINTR: return CONSOLE_EINTR;
    case EIO: return CONSOLE_EIO;
    case ENXIO: return CONSOLE_ENXIO;
    case E2BIG: return CONSOLE_E2BIG;
    case ENOEXEC: return CONSOLE_ENOEXEC;
    case EBADF: return CONSOLE_EBADF;
    case ECHILD: return CONSOLE_ECHILD;
    case EDEADLK: return CONSOLE_EDEADLK;
    case ENOMEM: return CONSOLE_ENOMEM;
    case EACCES: return CONSOLE_EACCES;
    case EFAULT: return CONSOLE_EFAULT;
    case ENOTBLK: return CONSOLE_ENOTBLK;
    case EBUSY: return CONSOLE_EBUSY;
    case EEXIST: return CONSOLE_EEXIST;
    case EXDEV: return CONSOLE_EXDEV;
    case ENODEV: return CONSOLE_ENODEV;
    case ENOTDIR: return CONSOLE_ENOTDIR;
    case EISDIR: return CONSOLE_EISDIR;
    case EINVAL: return CONSOLE_EINVAL;
    case ENFILE: return CONSOLE_ENFILE;
    case EMFILE: return CONSOLE_EMFILE;
    case ENOTTY: return CONSOLE_ENOTTY;
    case ETXTBSY: return CONSOLE_ETXTBSY;
    case EFBIG: return CONSOLE_EFBIG;
    case ENOSPC: return CONSOLE_ENOSPC;
    case ESPIPE: return CONSOLE_ESPIPE;
    case EROFS: return CONSOLE_EROFS;
    case EMLINK: return CONSOLE_EMLINK;
    case EPIPE: return CONSOLE_EPIPE;
    case EDOM: return CONSOLE_EDOM;
    case ERANGE: return CONSOLE_ERANGE;
    // Also handles EWOULDBLOCK. A separate case for it would be a duplicate label and would not
    // compile; the same goes for ENOTSUP beside EOPNOTSUPP.
    case EAGAIN: return CONSOLE_EAGAIN;
    case EINPROGRESS: return CONSOLE_EINPROGRESS;
    case EALREADY: return CONSOLE_EALREADY;
    case ENOTSOCK: return CONSOLE_ENOTSOCK;
    case EDESTADDRREQ: return CONSOLE_EDESTADDRREQ;
    case EMSGSIZE: return CONSOLE_EMSGSIZE;
    case EPROTOTYPE: return CONSOLE_EPROTOTYPE;
    case ENOPROTOOPT: return CONSOLE_ENOPROTOOPT;
    case EPROTONOSUPPORT: return CONSOLE_EPROTONOSUPPORT;
    case ESOCKTNOSUPPORT: return CONSOLE_ESOCKTNOSUPPORT;
    case EOPNOTSUPP: return CONSOLE_EOPNOTSUPP;
    case EPFNOSUPPORT: return CONSOLE_EPFNOSUPPORT;
    case EAFNOSUPPORT: return CONSOLE_EAFNOSUPPORT;
    case EADDRINUSE: return CONSOLE_EADDRINUSE;
    case EADDRNOTAVAIL: return CONSOLE_EADDRNOTAVAIL;
    case ENETDOWN: return CONSOLE_ENETDOWN;
    case ENETUNREACH: return CONSOLE_ENETUNREACH;
    case ENETRESET: return CONSOLE_ENETRESET;
    case ECONNABORTED: return CONSOLE_ECONNABORTED;
    case ECONNRESET: return CONSOLE_ECONNRESET;
    case ENOBUFS: return CONSOLE_ENOBUFS;
    case EISCONN: return CONSOLE_EISCONN;
    case ENOTCONN: return CONSOLE_ENOTCONN;
    case ESHUTDOWN: return CONSOLE_ESHUTDOWN;
    case ETOOMANYREFS: return CONSOLE_ETOOMANYREFS;
    case ETIMEDOUT: return CONSOLE_ETIMEDOUT;
    case ECONNREFUSED: return CONSOLE_ECONNREFUSED;
    case ELOOP: return CONSOLE_ELOOP;
    case ENAMETOOLONG: return CONSOLE_ENAMETOOLONG;
    case EHOSTDOWN: return CONSOLE_EHOSTDOWN;
    case EHOSTUNREACH: return CONSOLE_EHOSTUNREACH;
    case ENOTEMPTY: return CONSOLE_ENOTEMPTY;
    case EUSERS: return CONSOLE_EUSERS;
    case EDQUOT: return CONSOLE_EDQUOT;
    case ESTALE: return CONSOLE_ESTALE;
    case EREMOTE: return CONSOLE_EREMOTE;
    case ENOLCK: return CONSOLE_ENOLCK;
    case ENOSYS: return CONSOLE_ENOSYS;
    case EIDRM: return CONSOLE_EIDRM;
    case ENOMSG: return CONSOLE_ENOMSG;
    case EOVERFLOW: return CONSOLE_EOVERFLOW;
    case ECANCELED: return CONSOLE_ECANCELED;
    case EILSEQ: return CONSOLE_EILSEQ;
    case EBADMSG: return CONSOLE_EBADMSG;
    case EMULTIHOP: return CONSOLE_EMULTIHOP;
    case ENOLINK: return CONSOLE_ENOLINK;
    case EPROTO: return CONSOLE_EPROTO;
    case ENOTRECOVERABLE: return CONSOLE_ENOTRECOVERABLE;
    case EOWNERDEAD: return CONSOLE_EOWNERDEAD;
    // Linux's ENOMEDIUM ends here, for example. So does a negated errno such as -22, as the sign
    // is not stripped: callers must pass the positive value.
    default: return std::nullopt;
    }
}

// ENOMEDIUM becomes 5 here, and 0x80020005 through HostErrnoToStatus. A caller that must tell a
// real I/O error from an untranslatable one needs TryHostErrnoToConsole.
s32 HostErrnoToConsole(int host_errno) noexcept {
    return TryHostErrnoToConsole(host_errno).value_or(CONSOLE_EIO);
}

} // namespace Common
