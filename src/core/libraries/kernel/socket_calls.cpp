// The null socket calls: the network library is not attached yet.

#include "core/libraries/kernel/socket_calls.h"

#include "common/console_errno.h"
#include "common/logging/log.h"
#include "core/libraries/kernel/kernel.h"
#include "core/libraries/kernel/kernel_services.h"
#include <atomic>

namespace Libraries::Kernel {

namespace {

// Template argument T sets the width of the -1, so the s64 transfer calls return a full 64-bit -1.
template <typename T = s32>
T Unsupported(std::atomic<bool>& warned, const char* name) {
    // exchange returns the earlier value, so one caller logs even when several threads arrive
    // together. Relaxed order is enough because the flag guards no other data.
    if (!warned.exchange(true, std::memory_order_relaxed)) {
        LOG_WARNING(Lib_Kernel, "{}: no network library attached", name);
    }
    // Set on every call, not just the one that warns, since the caller reads errno after each -1.
    SetPosixErrno(Common::CONSOLE_EOPNOTSUPP);
    return -1;
}

// Each expansion makes its own static flag, so a warning for sys_bind does not silence the one for
// sys_listen.
#define NULL_SOCKET_CALL(type, name)                                                               \
    static std::atomic<bool> warned_##name{false};                                                 \
    return Unsupported<type>(warned_##name, #name)

// The base class itself is the null object: an implementation that overrides some calls inherits
// these answers for the rest.
SocketCalls g_null_calls;
std::atomic<SocketCalls*> g_calls{&g_null_calls};

} // namespace

s32 SocketCalls::sys_connect(s32, const void*, u32) {
    NULL_SOCKET_CALL(s32, sys_connect);
}
s32 SocketCalls::sys_bind(s32, const void*, u32) {
    NULL_SOCKET_CALL(s32, sys_bind);
}
s32 SocketCalls::sys_getsockopt(s32, s32, s32, void*, u32*) {
    NULL_SOCKET_CALL(s32, sys_getsockopt);
}
s32 SocketCalls::sys_setsockopt(s32, s32, s32, const void*, u32) {
    NULL_SOCKET_CALL(s32, sys_setsockopt);
}
s32 SocketCalls::sys_listen(s32, s32) {
    NULL_SOCKET_CALL(s32, sys_listen);
}
s32 SocketCalls::sys_accept(s32, void*, u32*) {
    NULL_SOCKET_CALL(s32, sys_accept);
}
s32 SocketCalls::sys_shutdown(s32, s32) {
    NULL_SOCKET_CALL(s32, sys_shutdown);
}
s32 SocketCalls::sys_socketpair(s32, s32, s32, s32*) {
    NULL_SOCKET_CALL(s32, sys_socketpair);
}
s64 SocketCalls::sys_sendto(s32, const void*, u64, s32, const void*, u32) {
    NULL_SOCKET_CALL(s64, sys_sendto);
}
s64 SocketCalls::sys_recvfrom(s32, void*, u64, s32, void*, u32*) {
    NULL_SOCKET_CALL(s64, sys_recvfrom);
}
s64 SocketCalls::sys_recvmsg(s32, void*, s32) {
    NULL_SOCKET_CALL(s64, sys_recvmsg);
}
s64 SocketCalls::sys_sendmsg(s32, const void*, s32) {
    NULL_SOCKET_CALL(s64, sys_sendmsg);
}
s32 SocketCalls::sys_getpeername(s32, void*, u32*) {
    NULL_SOCKET_CALL(s32, sys_getpeername);
}
s32 SocketCalls::sys_getsockname(s32, void*, u32*) {
    NULL_SOCKET_CALL(s32, sys_getsockname);
}
s32 SocketCalls::sys_socketex(const char*, s32, s32, s32) {
    NULL_SOCKET_CALL(s32, sys_socketex);
}
// Unlike the socket calls, the two address conversions need no network and do real work here.
const char* SocketCalls::inet_ntop(s32 family, const void* src, char* dst, u32 size) {
    return KernelInetNtop(family, src, dst, size);
}
s32 SocketCalls::inet_pton(s32 family, const char* src, void* dst) {
    return KernelInetPton(family, src, dst);
}

#undef NULL_SOCKET_CALL

void SetSocketCalls(SocketCalls* calls) {
    // The release store pairs with the acquire load in GetSocketCalls, so a thread that sees the
    // new pointer also sees the object behind it set up. The pointer is never null, and the object
    // is not owned here: it must outlive its use.
    g_calls.store(calls ? calls : &g_null_calls, std::memory_order_release);
}

SocketCalls& GetSocketCalls() {
    return *g_calls.load(std::memory_order_acquire);
}

} // namespace Libraries::Kernel
