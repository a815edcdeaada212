#pragma once

#include "common/types.h"

// The socket calls behind the kernel's POSIX socket functions and libSceNet's socket entry
// points: each finds a descriptor's socket and calls one operation of it. Results are 0, a
// count or a descriptor, else -1 with the guest errno set to a console errno number.
namespace Libraries::Net {

/// Makes the kernel's socket functions reach this library. Run before the game starts.
void AttachSocketCalls();

s32 sys_connect(s32 s, const void* addr, u32 addrlen);
s32 sys_bind(s32 s, const void* addr, u32 addrlen);
s32 sys_accept(s32 s, void* addr, u32* addrlen);
s32 sys_getpeername(s32 s, void* addr, u32* addrlen);
s32 sys_getsockname(s32 s, void* addr, u32* addrlen);
s32 sys_getsockopt(s32 s, s32 level, s32 optname, void* optval, u32* optlen);
s32 sys_setsockopt(s32 s, s32 level, s32 optname, const void* optval, u32 optlen);
s32 sys_listen(s32 s, s32 backlog);
s32 sys_shutdown(s32 s, s32 how);
s32 sys_socketclose(s32 s);
s32 sys_sendto(s32 s, const void* buf, u64 len, s32 flags, const void* addr, u32 addrlen);
s32 sys_sendmsg(s32 s, const void* msg, s32 flags);
s32 sys_recvfrom(s32 s, void* buf, u64 len, s32 flags, void* addr, u32* addrlen);
s32 sys_recvmsg(s32 s, void* msg, s32 flags);
/// A socket of the guest's family, type and protocol; `name` (a guest string or null) names
/// the descriptor.
s32 sys_socketex(const char* name, s32 family, s32 type, s32 protocol);
/// Two connected local stream sockets, written to sv[0] and sv[1].
s32 sys_socketpair(s32 family, s32 type, s32 protocol, s32* sv);

} // namespace Libraries::Net
