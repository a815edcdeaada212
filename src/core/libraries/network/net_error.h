/*
 * Gives the socket and resolver code one set of error numbers and turns such a number into the
 * status a game receives. A failing call picks a constant, stores it as the thread's errno and
 * returns NetErrorStatus of it, as NetFail and ResolverFail do. Nothing here holds state.
 */
#pragma once

#include "common/types.h"

// The console errno numbers of the socket layer (FreeBSD's for 1 to 76, the network stack's
// own above) and libSceNet's status codes, which are 0x80410100 + the errno number.
namespace Libraries::Net {

inline constexpr s32 ORBIS_NET_EINTR = 4;
inline constexpr s32 ORBIS_NET_EBADF = 9;
inline constexpr s32 ORBIS_NET_EACCES = 13;
inline constexpr s32 ORBIS_NET_EFAULT = 14;
inline constexpr s32 ORBIS_NET_EEXIST = 17;
inline constexpr s32 ORBIS_NET_EINVAL = 22;
inline constexpr s32 ORBIS_NET_EMFILE = 24;
inline constexpr s32 ORBIS_NET_ENOSPC = 28;
inline constexpr s32 ORBIS_NET_EAGAIN = 35;
inline constexpr s32 ORBIS_NET_EINPROGRESS = 36;
inline constexpr s32 ORBIS_NET_EALREADY = 37;
inline constexpr s32 ORBIS_NET_ENOTSOCK = 38;
inline constexpr s32 ORBIS_NET_EDESTADDRREQ = 39;
inline constexpr s32 ORBIS_NET_EMSGSIZE = 40;
inline constexpr s32 ORBIS_NET_EPROTOTYPE = 41;
inline constexpr s32 ORBIS_NET_ENOPROTOOPT = 42;
inline constexpr s32 ORBIS_NET_EPROTONOSUPPORT = 43;
inline constexpr s32 ORBIS_NET_EOPNOTSUPP = 45;
inline constexpr s32 ORBIS_NET_EAFNOSUPPORT = 47;
inline constexpr s32 ORBIS_NET_EADDRINUSE = 48;
inline constexpr s32 ORBIS_NET_EADDRNOTAVAIL = 49;
inline constexpr s32 ORBIS_NET_ENETDOWN = 50;
inline constexpr s32 ORBIS_NET_ENETUNREACH = 51;
inline constexpr s32 ORBIS_NET_ENETRESET = 52;
inline constexpr s32 ORBIS_NET_ECONNABORTED = 53;
inline constexpr s32 ORBIS_NET_ECONNRESET = 54;
inline constexpr s32 ORBIS_NET_ENOBUFS = 55;
inline constexpr s32 ORBIS_NET_EISCONN = 56;
inline constexpr s32 ORBIS_NET_ENOTCONN = 57;
inline constexpr s32 ORBIS_NET_ETIMEDOUT = 60;
inline constexpr s32 ORBIS_NET_ECONNREFUSED = 61;
inline constexpr s32 ORBIS_NET_ELOOP = 62;
inline constexpr s32 ORBIS_NET_ENAMETOOLONG = 63;
inline constexpr s32 ORBIS_NET_EHOSTUNREACH = 65;
inline constexpr s32 ORBIS_NET_ENOTEMPTY = 66;
inline constexpr s32 ORBIS_NET_EPROCUNAVAIL = 76;
// Does not reach the game through FromErrno, which turns it into 4.
inline constexpr s32 ORBIS_NET_ENETINTR = 167;
inline constexpr s32 ORBIS_NET_EINTERNAL = 204;
// Has two uses: the errno beside a whole status code that is passed through, and a failed host
// lookup, whose status is 0x804101CD.
inline constexpr s32 ORBIS_NET_ERETURN = 205;
inline constexpr s32 ORBIS_NET_ERESOLVER_EBUSY = 221;
inline constexpr s32 ORBIS_NET_ERESOLVER_ENODNS = 225;

/// libSceNet's status code of a console errno number.
constexpr s32 NetErrorStatus(s32 error) {
    // Added as unsigned because 0x80410100 does not fit an s32. The result is negative, so callers
    // can test for a value below zero.
    return static_cast<s32>(0x80410100u + static_cast<u32>(error));
}

// Fixes the sum at compile time: 22 is 0x16 and 14 is 0x0E.
static_assert(NetErrorStatus(ORBIS_NET_EINVAL) == static_cast<s32>(0x80410116u));
static_assert(NetErrorStatus(ORBIS_NET_EFAULT) == static_cast<s32>(0x8041010Eu));

} // namespace Libraries::Net
