// libSceNet: the socket entry points over the socket calls, libSceNet's errno and status codes,
// byte order, pools, address texts and the registration of the library's rows.

#include "core/libraries/network/net.h"

#include "common/logging/log.h"
#include "core/file_sys/handle_table.h"
#include "core/guest_copy.h"
#include "core/guest_string.h"
#include "core/libraries/kernel/kernel.h"
#include "core/libraries/lib_rows.h"
#include "core/libraries/network/epoll.h"
#include "core/libraries/network/net_error.h"
#include "core/libraries/network/net_resolver.h"
#include "core/libraries/network/netctl.h"
#include "core/libraries/network/socket.h"
#include "core/libraries/network/sys_net.h"
#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <atomic>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace Libraries::Net {

namespace {

// One number per thread, so a failure on one thread does not change what another reads. A call
// that succeeds leaves the old number in place.
thread_local s32 g_net_errno = 0;
std::atomic<s32> g_next_pool{1};

/// Bits that mark a whole status code stored where an errno number belongs.
constexpr u32 StatusBits = 0x0FFF0000;
/// Flags libSceNet adds to every receive and send; the socket layer drops them.
constexpr s32 ReceiveFlags = 0x40000000;
constexpr s32 SendFlags = 0x40020000;

// Sets both halves of a failure: the thread's errno and the returned status. For 9 the errno
// becomes 9 and the result 0x80410109.
s32 NetFail(s32 error) {
    g_net_errno = error;
    return NetErrorStatus(error);
}

// The result rule after the socket call: non-negative passes, else the guest errno decides.
s32 FromErrno(s32 result) {
    // The errno is read only after a negative result, since a success may leave an older number
    // there.
    if (result >= 0) {
        return result;
    }
    const s32 error = *Libraries::Kernel::__Error();
    // The errno may be stored with either sign, so -9 and 9 both give 9. The negation is unsigned
    // because the lowest s32 has no positive counterpart.
    const u32 magnitude = error < 0 ? 0u - static_cast<u32>(error) : static_cast<u32>(error);
    // A status code is negative as an s32, so 0x80410116 has the magnitude 0x7FBEFEEA, which has
    // bits inside StatusBits. Negating it again gives back 0x80410116 unchanged, and the thread's
    // errno becomes 205. Plain numbers such as 22 have none of these bits.
    if (magnitude & StatusBits) {
        g_net_errno = ORBIS_NET_ERETURN;
        return static_cast<s32>(0u - magnitude);
    }
    // The stack's own interruption number, 167, is shown to the game as the ordinary 4, so the
    // status is 0x80410104.
    if (magnitude == ORBIS_NET_ENETINTR) {
        return NetFail(ORBIS_NET_EINTR);
    }
    // A descriptor that is no socket is reported like one that is not open: 38 becomes 9.
    if (magnitude == ORBIS_NET_ENOTSOCK) {
        return NetFail(ORBIS_NET_EBADF);
    }
    return NetFail(static_cast<s32>(magnitude));
}

// The host family and address size of a guest family of the address texts; false for a
// family they do not take.
bool AddressFamily(s32 family, int& host_family, u32& bytes) {
    // Guest and host agree on 2 for IPv4 but not on IPv6, which is 28 for the guest and 10 on
    // Linux, so the guest's number must not go to the host's functions. For another family the
    // outputs stay as the caller set them.
    if (family == ORBIS_NET_AF_INET) {
        host_family = AF_INET;
        bytes = 4;
        return true;
    }
    if (family == ORBIS_NET_AF_INET6) {
        host_family = AF_INET6;
        bytes = 16;
        return true;
    }
    return false;
}

} // namespace

// The shared path of the socket entry points: each passes its socket call as a lambda, which runs
// once or twice before this returns. Capturing the arguments by reference is therefore enough, but
// a call given here must bear being repeated.
template <typename Call>
s32 ConvertSysNetResult(Call&& call) {
    // Only the errno 4 leads to the second try. A 167 is not repeated, though FromErrno reports it
    // as 4 too.
    s32 result = call();
    // One more try after an interruption; a second interruption is reported.
    if (result < 0 && *Libraries::Kernel::__Error() == ORBIS_NET_EINTR) {
        result = call();
    }
    return FromErrno(result);
}

// The pointer belongs to the calling thread: another thread must ask for its own, and it dangles
// once the thread ends. ResolverFail in net_resolver.cpp stores its errors through it as well.
s32* sceNetErrnoLoc() {
    return &g_net_errno;
}

s32 sceNetSocket(const char* name, s32 family, s32 type, s32 protocol) {
    return ConvertSysNetResult([&] { return sys_socketex(name, family, type, protocol); });
}

s32 sceNetSocketClose(s32 s) {
    return ConvertSysNetResult([&] { return sys_socketclose(s); });
}

s32 sceNetBind(s32 s, const void* addr, u32 addrlen) {
    return ConvertSysNetResult([&] { return sys_bind(s, addr, addrlen); });
}

s32 sceNetConnect(s32 s, const void* addr, u32 addrlen) {
    return ConvertSysNetResult([&] { return sys_connect(s, addr, addrlen); });
}

s32 sceNetListen(s32 s, s32 backlog) {
    return ConvertSysNetResult([&] { return sys_listen(s, backlog); });
}

s32 sceNetAccept(s32 s, void* addr, u32* addrlen) {
    return ConvertSysNetResult([&] { return sys_accept(s, addr, addrlen); });
}

s32 sceNetShutdown(s32 s, s32 how) {
    return ConvertSysNetResult([&] { return sys_shutdown(s, how); });
}

s32 sceNetGetsockname(s32 s, void* addr, u32* addrlen) {
    return ConvertSysNetResult([&] { return sys_getsockname(s, addr, addrlen); });
}

s32 sceNetGetpeername(s32 s, void* addr, u32* addrlen) {
    return ConvertSysNetResult([&] { return sys_getpeername(s, addr, addrlen); });
}

s32 sceNetSetsockopt(s32 s, s32 level, s32 optname, const void* optval, u32 optlen) {
    return ConvertSysNetResult([&] { return sys_setsockopt(s, level, optname, optval, optlen); });
}

s32 sceNetGetsockopt(s32 s, s32 level, s32 optname, void* optval, u32* optlen) {
    return ConvertSysNetResult([&] { return sys_getsockopt(s, level, optname, optval, optlen); });
}

s32 sceNetRecv(s32 s, void* buf, u64 len, s32 flags) {
    // The library's flag is added to the caller's, not put in their place. With both address
    // pointers null this is sceNetRecvfrom for a caller that does not ask for the sender.
    return ConvertSysNetResult(
        [&] { return sys_recvfrom(s, buf, len, flags | ReceiveFlags, nullptr, nullptr); });
}

s32 sceNetRecvfrom(s32 s, void* buf, u64 len, s32 flags, void* addr, u32* addrlen) {
    return ConvertSysNetResult(
        [&] { return sys_recvfrom(s, buf, len, flags | ReceiveFlags, addr, addrlen); });
}

s32 sceNetRecvmsg(s32 s, void* msg, s32 flags) {
    return ConvertSysNetResult([&] { return sys_recvmsg(s, msg, flags | ReceiveFlags); });
}

s32 sceNetSend(s32 s, const void* buf, u64 len, s32 flags) {
    // A null address of length 0 leaves the destination to the socket's connection; sceNetSendto
    // takes the same path with the caller's address.
    return ConvertSysNetResult(
        [&] { return sys_sendto(s, buf, len, flags | SendFlags, nullptr, 0); });
}

s32 sceNetSendto(s32 s, const void* buf, u64 len, s32 flags, const void* addr, u32 addrlen) {
    return ConvertSysNetResult(
        [&] { return sys_sendto(s, buf, len, flags | SendFlags, addr, addrlen); });
}

s32 sceNetSendmsg(s32 s, const void* msg, s32 flags) {
    return ConvertSysNetResult([&] { return sys_sendmsg(s, msg, flags | SendFlags); });
}

s32 sceNetSocketAbort(s32 s, s32 flags) {
    LOG_ERROR(Lib_Net, "(STUBBED) called");
    // The abort sets no errno of its own; it is never repeated, whatever the errno holds.
    return FromErrno(-1);
}

u32 sceNetHtonl(u32 value) {
    return htonl(value);
}

u32 sceNetNtohl(u32 value) {
    return ntohl(value);
}

u16 sceNetHtons(u16 value) {
    return htons(value);
}

u16 sceNetNtohs(u16 value) {
    return ntohs(value);
}

u64 sceNetHtonll(u64 value) {
    // Swaps on any host, unlike htonl, so it gives network order only where the host is
    // little-endian: 0x0102030405060708 becomes 0x0807060504030201. The way back is the same swap.
    return __builtin_bswap64(value);
}

u64 sceNetNtohll(u64 value) {
    return __builtin_bswap64(value);
}

s32 sceNetGetMacAddress(u8* addr, s32) {
    // The failures here are the plain numbers 22 and 14, not 0x80410100 statuses, and the thread's
    // errno is left alone. They are positive, so a test for a negative result does not find them.
    if (addr == nullptr) {
        LOG_ERROR(Lib_Net, "addr is null!");
        return ORBIS_NET_EINVAL;
    }
    LOG_DEBUG(Lib_Net, "called");
    const auto mac = HostNetworkInfo::Get().QueryMacAddress().value;
    if (!Core::CopyToGuest(addr, mac.data(), mac.size())) {
        return ORBIS_NET_EFAULT;
    }
    return 0;
}

namespace {

/// The console's state of a host TCP state (TCP_CLOSE ... TCP_CLOSING by name), or 0.
s32 GuestTcpState(u8 host_state) {
    // Host and console number the states differently: Linux has 1 for TCP_ESTABLISHED, the console
    // 6. No case gives 2, which FillSockInfo uses for sockets without a TCP state, and 0 tells it
    // to work the state out by other means.
    switch (host_state) {
    case TCP_CLOSE:
        return 1;
    case TCP_LISTEN:
        return 3;
    case TCP_SYN_SENT:
        return 4;
    case TCP_SYN_RECV:
        return 5;
    case TCP_ESTABLISHED:
        return 6;
    case TCP_FIN_WAIT1:
        return 7;
    case TCP_FIN_WAIT2:
        return 8;
    case TCP_CLOSE_WAIT:
        return 9;
    case TCP_CLOSING:
        return 10;
    case TCP_LAST_ACK:
        return 11;
    case TCP_TIME_WAIT:
        return 12;
    default:
        return 0;
    }
}

OrbisNetSockInfo FillSockInfo(s32 fd, const Core::FileSys::File& file,
                              const std::shared_ptr<Socket>& socket) {
    // Starts as all zeros, and each host query below fills its fields only when it succeeds. A
    // failed query thus leaves 0 and does not fail the record.
    OrbisNetSockInfo info{};
    // Copies at most 31 bytes, so the last byte of name stays zero and ends the text: a path of 40
    // characters keeps its first 31.
    std::memcpy(info.name, file.guest_path.data(),
                std::min<std::size_t>(file.guest_path.size(), sizeof(info.name) - 1));
    info.socket_id = fd;
    // A descriptor may have no socket object; its record then carries only the name and the id.
    if (socket == nullptr) {
        return info;
    }
    info.socket_type = static_cast<u8>(socket->socket_type);
    info.flags = 1;
    // Without a host descriptor there is nothing to query, so the addresses, queue and buffer
    // sizes stay zero.
    const auto native = socket->Native();
    if (!native) {
        info.state = 2;
        return info;
    }
    const int host = *native;
    sockaddr_in local{};
    socklen_t length = sizeof(local);
    // The family check matters because a socket of another family also answers, with bytes that
    // are not a sockaddr_in. Address and port are already in network order and are stored without
    // a swap.
    if (::getsockname(host, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
        local.sin_family == AF_INET) {
        info.local_address = local.sin_addr.s_addr;
        info.local_port = local.sin_port;
    }
    sockaddr_in peer{};
    // getsockname has overwritten length with the size it returned, so it must be set again before
    // the next call.
    length = sizeof(peer);
    // Kept beyond the address, since having a peer also serves below as the sign of a connected
    // stream.
    const bool has_peer =
        ::getpeername(host, reinterpret_cast<sockaddr*>(&peer), &length) == 0;
    if (has_peer && peer.sin_family == AF_INET) {
        info.remote_address = peer.sin_addr.s_addr;
        info.remote_port = peer.sin_port;
    }
    int pending = 0;
    // FIONREAD gives the bytes that wait to be read; a socket that refuses the request keeps a
    // queue length of 0.
    if (::ioctl(host, FIONREAD, &pending) == 0 && pending > 0) {
        info.recv_queue_length = static_cast<u32>(pending);
    }
    const s32 type = socket->socket_type;
    if (type == ORBIS_NET_SOCK_STREAM || type == ORBIS_NET_SOCK_STREAM_P2P) {
        tcp_info tcp{};
        socklen_t tcp_length = sizeof(tcp);
        s32 state = 0;
        // TCP_INFO works only on a host TCP socket. For a stream on anything else the call fails
        // and state stays 0, which selects the fallback below.
        if (::getsockopt(host, IPPROTO_TCP, TCP_INFO, &tcp, &tcp_length) == 0) {
            state = GuestTcpState(tcp.tcpi_state);
        }
        if (state == 0) {
            int accepting = 0;
            socklen_t int_length = sizeof(accepting);
            const bool listening = ::getsockopt(host, SOL_SOCKET, SO_ACCEPTCONN, &accepting,
                                                &int_length) == 0 &&
                                   accepting != 0;
            // Listening is tested before the peer. The results match GuestTcpState: 3 for a
            // listening socket, 6 for one with a peer and 1 for one with neither.
            state = listening ? 3 : has_peer ? 6 : 1;
        }
        info.state = state;
    } else {
        info.state = 2;
    }
    int size = 0;
    socklen_t int_length = sizeof(size);
    // Linux reports the size it reserves, which is twice what setsockopt asked for within its
    // limits: a request for 65536 reads back as 131072.
    if (::getsockopt(host, SOL_SOCKET, SO_RCVBUF, &size, &int_length) == 0) {
        info.recv_buffer_size = size;
    }
    int_length = sizeof(size);
    if (::getsockopt(host, SOL_SOCKET, SO_SNDBUF, &size, &int_length) == 0) {
        info.send_buffer_size = size;
    }
    return info;
}

/// The record and socket of an open socket descriptor, or null.
std::shared_ptr<Core::FileSys::File> SocketFile(s32 fd, std::shared_ptr<Socket>& socket) {
    auto file = Core::FileSys::GetHandleTable().GetFile(fd);
    // A descriptor that is closed, or that belongs to a file or a resolver, gives null and leaves
    // socket untouched. A non-null result can still come with a null socket, which FillSockInfo
    // accepts.
    if (file == nullptr || !file->is_opened ||
        file->type.load() != Core::FileSys::FileType::Socket) {
        return nullptr;
    }
    socket = file->socket;
    return file;
}

} // namespace

s32 sceNetGetSockInfo(s32 s, OrbisNetSockInfo* info, s32 n, s32 flags) {
    auto& table = Core::FileSys::GetHandleTable();
    // Without a destination only the count can be asked for, and only with a negative s; n is not
    // looked at. Sockets may open or close before the next call, so the count is no promise for
    // it.
    if (info == nullptr) {
        if (s >= 0) {
            return NetFail(ORBIS_NET_EINVAL);
        }
        const auto fds = table.GetSocketFds();
        LOG_DEBUG(Lib_Net, "queried socket count = {}", fds.size());
        return static_cast<s32>(fds.size());
    }
    // Applies to a single socket as well: n must be at least 1 even though one record is written.
    if (n < 1) {
        return NetFail(ORBIS_NET_EINVAL);
    }
    if (s >= 0) {
        std::shared_ptr<Socket> socket;
        const auto file = SocketFile(s, socket);
        if (file == nullptr) {
            LOG_ERROR(Lib_Net, "socket id is invalid = {}", s);
            return NetFail(ORBIS_NET_EBADF);
        }
        // The socket is held by its reference while the record is made: a close on another
        // thread cannot free it.
        const OrbisNetSockInfo record = FillSockInfo(s, *file, socket);
        if (!Core::WriteGuestRecord(info, record)) {
            return NetFail(ORBIS_NET_EFAULT);
        }
        LOG_DEBUG(Lib_Net, "s = {} ({}), state = {}, flags = {:#x}", s, file->guest_path,
                  record.state, record.flags);
        return 1;
    }
    s32 written = 0;
    // Walks a list of descriptors taken once, so each is looked up again before use. With n = 2
    // and five open sockets the first two are written and 2 is returned.
    for (const s32 fd : table.GetSocketFds()) {
        if (written >= n) {
            break;
        }
        std::shared_ptr<Socket> socket;
        const auto file = SocketFile(fd, socket);
        if (file == nullptr) {
            continue; // closed since the list was taken
        }
        // The index is written, not the position in the list, so skipped descriptors leave no
        // gaps. A fault here returns the error, although earlier records have already reached the
        // game.
        if (!Core::WriteGuestRecord(info + written, FillSockInfo(fd, *file, socket))) {
            return NetFail(ORBIS_NET_EFAULT);
        }
        ++written;
    }
    LOG_DEBUG(Lib_Net, "enumerated {} of at most {} sockets (flags = {:#x})", written, n, flags);
    return written;
}

s32 sceNetInit() {
    LOG_ERROR(Lib_Net, "(DUMMY) called");
    return 0;
}

s32 sceNetPoolCreate(const char* name, s32 size, s32 flags) {
    const auto text = name != nullptr ? Core::CopyGuestString(name, 256).text : std::string{};
    LOG_ERROR(Lib_Net, "(DUMMY) name = {} size = {} flags = {} ", text, size, flags);
    // fetch_add returns the value before the increment, so ids run 1, 2, 3 and two threads never
    // get the same one.
    return g_next_pool.fetch_add(1);
}

const char* sceNetInetNtop(s32 family, const void* src, char* dst, u32 size) {
    // Checked before the family, so a null pointer together with an unknown family reports 28, not
    // 47.
    if (src == nullptr || dst == nullptr) {
        LOG_ERROR(Lib_Net, "returned ORBIS_NET_ENOSPC");
        NetFail(ORBIS_NET_ENOSPC);
        return nullptr;
    }
    int host_family = 0;
    u32 bytes = 0;
    if (!AddressFamily(family, host_family, bytes)) {
        LOG_ERROR(Lib_Net, "returned ORBIS_NET_EAFNOSUPPORT");
        NetFail(ORBIS_NET_EAFNOSUPPORT);
        return nullptr;
    }
    // Sized for IPv6; an IPv4 address fills only the first 4 bytes, and no more than that is read
    // from the game.
    std::array<u8, 16> address{};
    if (!Core::CopyFromGuest(address.data(), src, bytes)) {
        NetFail(ORBIS_NET_EFAULT);
        return nullptr;
    }
    char text[INET6_ADDRSTRLEN] = {};
    if (::inet_ntop(host_family, address.data(), text, sizeof(text)) == nullptr) {
        NetFail(ORBIS_NET_ENOSPC);
        return nullptr;
    }
    const u32 length = static_cast<u32>(std::strlen(text)) + 1;
    if (size < length) {
        LOG_ERROR(Lib_Net, "returned ORBIS_NET_ENOSPC");
        NetFail(ORBIS_NET_ENOSPC);
        return nullptr;
    }
    if (!Core::CopyToGuest(dst, text, length)) {
        NetFail(ORBIS_NET_EFAULT);
        return nullptr;
    }
    LOG_DEBUG(Lib_Net, "{}: {}",
              family == ORBIS_NET_AF_INET ? "ORBIS_NET_AF_INET" : "ORBIS_NET_AF_INET6", text);
    // Returns the game's own pointer; text ends with this call.
    return dst;
}

s32 sceNetInetPton(s32 family, const char* src, void* dst) {
    int host_family = 0;
    u32 bytes = 0;
    // Failures set the errno directly and return -1 instead of going through NetFail, because the
    // result here is 1, 0 or -1 and not a status code.
    if (!AddressFamily(family, host_family, bytes)) {
        g_net_errno = ORBIS_NET_EAFNOSUPPORT;
        return -1;
    }
    // No address text is longer than INET6_ADDRSTRLEN; a longer one is not an address.
    const auto text = Core::CopyGuestString(src, INET6_ADDRSTRLEN);
    if (text.status == Core::GuestStringStatus::Fault) {
        g_net_errno = ORBIS_NET_EFAULT;
        return -1;
    }
    std::array<u8, 16> address{};
    // A text that is no address is an answer, not an error: the result is 0, and both the errno
    // and dst stay as they were.
    if (text.status == Core::GuestStringStatus::TooLong ||
        ::inet_pton(host_family, text.text.c_str(), address.data()) != 1) {
        return 0;
    }
    // Writes 4 bytes for IPv4 and 16 for IPv6, so the game's buffer need only fit the family it
    // named.
    if (!Core::CopyToGuest(dst, address.data(), bytes)) {
        g_net_errno = ORBIS_NET_EFAULT;
        return -1;
    }
    return 1;
}

s32 sceNetInetPtonEx(s32 family, const char* src, void* dst, s32) {
    LOG_WARNING(Lib_Net, "ignored flags, redirecting to sceNetInetPton");
    return sceNetInetPton(family, src, dst);
}

// The IPv6 addresses the game imports as data: 16 bytes each, in network order.
using In6Address = std::array<u8, 16>;
const In6Address in6addr_any{};
const In6Address in6addr_loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const In6Address sce_net_in6addr_any{};
const In6Address sce_net_in6addr_loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const In6Address sce_net_in6addr_linklocal_allnodes{0xFF, 0x02, 0, 0, 0, 0, 0, 0,
                                                    0,    0,    0, 0, 0, 0, 0, 1};
const In6Address sce_net_in6addr_linklocal_allrouters{0xFF, 0x02, 0, 0, 0, 0, 0, 0,
                                                      0,    0,    0, 0, 0, 0, 0, 2};
const In6Address sce_net_in6addr_nodelocal_allnodes{0xFF, 0x01, 0, 0, 0, 0, 0, 0,
                                                    0,    0,    0, 0, 0, 0, 0, 1};

// The rows of net_exports.inc are expanded twice with different macros. This first pass acts only
// on the stub rows; the second, in RegisterLib, turns every kind of row into a table entry. A new
// kind of row needs a macro in both passes, and each pass undefines its macros so that the next
// can define them anew.
#define LIB_ROW(name, library)
#define LIB_OBJECT_ROW(name, library)
#define LIB_STUB_ROW(name, library) LIB_STUB(Lib_Net, name)
#include "core/libraries/network/net_exports.inc"
#undef LIB_STUB_ROW
#undef LIB_OBJECT_ROW
#undef LIB_ROW

void RegisterLib(Core::Loader::SymbolsResolver* sym) {
    // Built once, on the first call, and static, so the table outlives the registration.
    static const FamilyExport Exports[] = {
#define LIB_ROW(name, library) LIB_FAMILY_EXPORT(name, library),
#define LIB_STUB_ROW(name, library) LIB_FAMILY_EXPORT(name, library),
#define LIB_OBJECT_ROW(name, library) ::Libraries::FamilyExport{#library, LIB_OBJECT(name)},
#include "core/libraries/network/net_exports.inc"
#undef LIB_OBJECT_ROW
#undef LIB_STUB_ROW
#undef LIB_ROW
    };
    RegisterFamily(sym, Exports, "libSceNet");
}

} // namespace Libraries::Net
