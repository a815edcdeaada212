#pragma once

#include "common/types.h"

// The POSIX socket operations libkernel and libScePosix forward to the network library. Until
// the network library attaches its implementation, a null object answers every call with -1 and
// the guest errno EOPNOTSUPP, warning once per name. Arguments are in POSIX order; results
// follow the errno convention (-1 with the guest errno set).
namespace Libraries::Kernel {

class SocketCalls {
public:
    virtual ~SocketCalls() = default;

    virtual s32 sys_connect(s32 s, const void* addr, u32 addrlen);
    virtual s32 sys_bind(s32 s, const void* addr, u32 addrlen);
    virtual s32 sys_getsockopt(s32 s, s32 level, s32 optname, void* optval, u32* optlen);
    virtual s32 sys_setsockopt(s32 s, s32 level, s32 optname, const void* optval, u32 optlen);
    virtual s32 sys_listen(s32 s, s32 backlog);
    virtual s32 sys_accept(s32 s, void* addr, u32* addrlen);
    virtual s32 sys_shutdown(s32 s, s32 how);
    virtual s32 sys_socketpair(s32 domain, s32 type, s32 protocol, s32* sv);
    virtual s64 sys_sendto(s32 s, const void* buf, u64 len, s32 flags, const void* addr,
                           u32 addrlen);
    virtual s64 sys_recvfrom(s32 s, void* buf, u64 len, s32 flags, void* addr, u32* addrlen);
    virtual s64 sys_recvmsg(s32 s, void* msg, s32 flags);
    virtual s64 sys_sendmsg(s32 s, const void* msg, s32 flags);
    virtual s32 sys_getpeername(s32 s, void* addr, u32* addrlen);
    virtual s32 sys_getsockname(s32 s, void* addr, u32* addrlen);
    virtual s32 sys_socketex(const char* name, s32 family, s32 type, s32 protocol);
    /// The address texts of the inet_ntop and inet_pton exports: the kernel's own forms
    /// (KernelInetNtop, KernelInetPton) until the network library puts its own behind them.
    virtual const char* inet_ntop(s32 family, const void* src, char* dst, u32 size);
    virtual s32 inet_pton(s32 family, const char* src, void* dst);
};

/// Attaches the network library's socket calls (null restores the null object). Set before the
/// game runs.
void SetSocketCalls(SocketCalls* calls);
SocketCalls& GetSocketCalls();

} // namespace Libraries::Kernel
