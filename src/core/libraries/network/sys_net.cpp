// The socket calls: descriptor lookup, socket creation and the results' error lines.

#include "core/libraries/network/sys_net.h"

#include "common/io_file.h"
#include "common/logging/log.h"
#include "core/file_sys/handle_table.h"
#include "core/guest_copy.h"
#include "core/guest_string.h"
#include "core/libraries/kernel/socket_calls.h"
#include "core/libraries/network/net.h"
#include "core/libraries/network/posix_sockets.h"
#include "core/libraries/network/unix_sockets.h"
#include <algorithm>
#include <limits>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace Libraries::Net {

namespace {

using Core::FileSys::FileType;

/// The longest descriptor name kept; a longer one is cut.
constexpr u64 MaxSocketName = 256;

// What Lookup gives back. The shared pointer keeps the socket object alive through the call even
// if another thread closes the descriptor meanwhile; a null socket means the lookup failed and the
// guest errno is already set. The name is a copy, used for log lines.
struct Found {
    std::shared_ptr<Socket> socket;
    std::string name;
};

// The socket of a descriptor, held for the call; the table's and the record's locks are let
// go before the socket is called.
Found Lookup(s32 s) {
    // Stays empty unless the descriptor exists, is open and is of type Socket, so a file's
    // descriptor ends in the same EBADF as an unused number.
    Found found;
    if (const auto file = Core::FileSys::GetHandleTable().GetFile(s);
        file && file->is_opened && file->type == FileType::Socket) {
        // Held just long enough to copy the pointer and the name. A socket call may block, and
        // must not do so with the record locked.
        std::scoped_lock lock{file->mutex};
        found.socket = file->socket;
        found.name = file->guest_path;
    }
    if (!found.socket) {
        LOG_ERROR(Lib_Net, "socket id is invalid = {}", s);
        SocketFail(ORBIS_NET_EBADF);
    }
    return found;
}

// The guest's errno of the last call, read through the kernel library's pointer. It is apart from
// the host's errno, which sys_socketpair reads directly after a host call.
s32 Errno() {
    return *Libraries::Kernel::__Error();
}

// Passes the result through unchanged, so a call can be wrapped in its return statement. The guest
// errno must already be set, since it is what gets printed.
s32 LogError(s32 result) {
    if (result < 0) {
        LOG_ERROR(Lib_Net, "error code returned: {}", Errno());
    }
    return result;
}

// The sockets take a 32-bit length and answer with a signed 32-bit count, so a larger request is
// cut to 2147483647 and becomes a partial transfer. A plain cast would turn 0x100000000 into 0.
u32 PacketLength(u64 len) {
    return static_cast<u32>(std::min<u64>(len, std::numeric_limits<s32>::max()));
}

// A new descriptor of type Socket holding the socket; -1 with EMFILE when the table is full.
s32 NewDescriptor(std::shared_ptr<Socket> socket, std::string name) {
    // On failure the socket is not closed here: the caller still holds its own pointer and has to
    // call Close.
    auto& table = Core::FileSys::GetHandleTable();
    const s32 fd = table.CreateHandle();
    if (fd < 0) {
        return SocketFail(ORBIS_NET_EMFILE);
    }
    const auto file = table.GetFile(fd);
    {
        std::scoped_lock lock{file->mutex};
        file->socket = std::move(socket);
        file->guest_path = std::move(name);
        file->type = FileType::Socket;
    }
    // Raised last. Lookup takes a record only with this flag set, so the socket, name and type
    // have to be in place by then.
    file->is_opened = true;
    return fd;
}

// For log lines only; an unknown family gives an empty text and is refused later, in sys_socketex.
const char* FamilyName(s32 family) {
    switch (family) {
    case ORBIS_NET_AF_UNIX:
        return "ORBIS_NET_AF_UNIX";
    case ORBIS_NET_AF_INET:
        return "ORBIS_NET_AF_INET";
    case ORBIS_NET_AF_INET6:
        return "ORBIS_NET_AF_INET6";
    default:
        return "";
    }
}

const char* TypeName(s32 type) {
    switch (type) {
    case ORBIS_NET_SOCK_STREAM:
        return "ORBIS_NET_SOCK_STREAM";
    case ORBIS_NET_SOCK_DGRAM:
        return "ORBIS_NET_SOCK_DGRAM";
    case ORBIS_NET_SOCK_RAW:
        return "ORBIS_NET_SOCK_RAW";
    case ORBIS_NET_SOCK_DGRAM_P2P:
        return "ORBIS_NET_SOCK_DGRAM_P2P";
    case ORBIS_NET_SOCK_STREAM_P2P:
        return "ORBIS_NET_SOCK_STREAM_P2P";
    default:
        return "";
    }
}

// Takes the guest's own level numbers, for log lines only. A level missing here is still passed on
// to the socket, which decides whether to accept it.
const char* LevelName(s32 level) {
    switch (level) {
    case 0:
        return "ORBIS_NET_IPPROTO_IP";
    case 1:
        return "ORBIS_NET_IPPROTO_ICMP";
    case 2:
        return "ORBIS_NET_IPPROTO_IGMP";
    case 6:
        return "ORBIS_NET_IPPROTO_TCP";
    case 17:
        return "ORBIS_NET_IPPROTO_UDP";
    case 41:
        return "ORBIS_NET_IPPROTO_IPV6";
    case 0xFFFF:
        return "ORBIS_NET_SOL_SOCKET";
    default:
        return "unknown";
    }
}

/// The kernel's socket functions, forwarded to the calls below.
class NetSocketCalls final : public Libraries::Kernel::SocketCalls {
public:
    // The Net:: prefix is needed in each of these forwards: inside the class the plain name means
    // the member itself, and the call would recurse without end.
    s32 sys_connect(s32 s, const void* addr, u32 addrlen) override {
        return Net::sys_connect(s, addr, addrlen);
    }
    s32 sys_bind(s32 s, const void* addr, u32 addrlen) override {
        return Net::sys_bind(s, addr, addrlen);
    }
    s32 sys_getsockopt(s32 s, s32 level, s32 optname, void* optval, u32* optlen) override {
        return Net::sys_getsockopt(s, level, optname, optval, optlen);
    }
    s32 sys_setsockopt(s32 s, s32 level, s32 optname, const void* optval, u32 optlen) override {
        return Net::sys_setsockopt(s, level, optname, optval, optlen);
    }
    s32 sys_listen(s32 s, s32 backlog) override { return Net::sys_listen(s, backlog); }
    s32 sys_accept(s32 s, void* addr, u32* addrlen) override {
        return Net::sys_accept(s, addr, addrlen);
    }
    s32 sys_shutdown(s32 s, s32 how) override { return Net::sys_shutdown(s, how); }
    s32 sys_socketpair(s32 domain, s32 type, s32 protocol, s32* sv) override {
        return Net::sys_socketpair(domain, type, protocol, sv);
    }
    // The calls below return s32; widening to s64 keeps the sign, so -1 stays -1 for the kernel's
    // callers.
    s64 sys_sendto(s32 s, const void* buf, u64 len, s32 flags, const void* addr,
                   u32 addrlen) override {
        return Net::sys_sendto(s, buf, len, flags, addr, addrlen);
    }
    s64 sys_recvfrom(s32 s, void* buf, u64 len, s32 flags, void* addr, u32* addrlen) override {
        return Net::sys_recvfrom(s, buf, len, flags, addr, addrlen);
    }
    s64 sys_recvmsg(s32 s, void* msg, s32 flags) override {
        return Net::sys_recvmsg(s, msg, flags);
    }
    s64 sys_sendmsg(s32 s, const void* msg, s32 flags) override {
        return Net::sys_sendmsg(s, msg, flags);
    }
    s32 sys_getpeername(s32 s, void* addr, u32* addrlen) override {
        return Net::sys_getpeername(s, addr, addrlen);
    }
    s32 sys_getsockname(s32 s, void* addr, u32* addrlen) override {
        return Net::sys_getsockname(s, addr, addrlen);
    }
    s32 sys_socketex(const char* name, s32 family, s32 type, s32 protocol) override {
        return Net::sys_socketex(name, family, type, protocol);
    }
    // The kernel's address texts are the network library's; a failure's errno is also put
    // where a POSIX caller reads it.
    const char* inet_ntop(s32 family, const void* src, char* dst, u32 size) override {
        const char* text = Net::sceNetInetNtop(family, src, dst, size);
        if (text == nullptr) {
            Libraries::Kernel::SetPosixErrno(*Net::sceNetErrnoLoc());
        }
        return text;
    }
    s32 inet_pton(s32 family, const char* src, void* dst) override {
        // Only a negative result carries an errno. Zero, which in POSIX means that the text is no
        // valid address, leaves the caller's errno as it was.
        const s32 result = Net::sceNetInetPton(family, src, dst);
        if (result < 0) {
            Libraries::Kernel::SetPosixErrno(*Net::sceNetErrnoLoc());
        }
        return result;
    }
};

} // namespace

void AttachSocketCalls() {
    // Static because the kernel library is given its address: the object has to outlive this
    // function.
    static NetSocketCalls calls;
    Libraries::Kernel::SetSocketCalls(&calls);
}

s32 sys_connect(s32 s, const void* addr, u32 addrlen) {
    const auto found = Lookup(s);
    // Lookup has already logged the bad descriptor and set EBADF, so this and the calls below
    // return a bare -1 without a second error line.
    if (!found.socket) {
        return -1;
    }
    LOG_DEBUG(Lib_Net, "s = {} ({})", s, found.name);
    const s32 result = found.socket->Connect(addr, addrlen);
    // A non-blocking connect is commonly repeated until it is done, and answers EINPROGRESS or
    // EISCONN on the way. These reach the game as -1 like any failure, but are kept out of the
    // error log.
    if (result < 0 && Errno() != ORBIS_NET_EINPROGRESS && Errno() != ORBIS_NET_EISCONN) {
        LOG_ERROR(Lib_Net, "s = {} ({}) returned error code: {}", s, found.name, Errno());
    }
    return result < 0 ? -1 : result;
}

s32 sys_bind(s32 s, const void* addr, u32 addrlen) {
    const auto found = Lookup(s);
    if (!found.socket) {
        return -1;
    }
    LOG_DEBUG(Lib_Net, "s = {} ({})", s, found.name);
    // The guest address goes on unread: checking and copying it is the work of the socket's class,
    // as each has its own address layout.
    return LogError(found.socket->Bind(addr, addrlen));
}

s32 sys_accept(s32 s, void* addr, u32* addrlen) {
    const auto found = Lookup(s);
    if (!found.socket) {
        return -1;
    }
    LOG_DEBUG(Lib_Net, "s = {} ({})", s, found.name);
    auto accepted = found.socket->Accept(addr, addrlen);
    if (!accepted) {
        // EAGAIN is the normal answer of a non-blocking listener with nobody waiting, and a game
        // may poll it often, so it is not logged.
        if (Errno() != ORBIS_NET_EAGAIN) {
            LOG_ERROR(Lib_Net,
                      "s = {} ({}) returned error code creating new socket for accepting: {}", s,
                      found.name, Errno());
        }
        return -1;
    }
    // An accepted socket has no name, so its later log lines show empty brackets, as in "s = 7
    // ()".
    const s32 fd = NewDescriptor(accepted, "");
    if (fd < 0) {
        // No descriptor refers to the connection, so the game could never close it; it is ended
        // here.
        accepted->Close();
    }
    return fd;
}

s32 sys_getpeername(s32 s, void* addr, u32* addrlen) {
    const auto found = Lookup(s);
    if (!found.socket) {
        return -1;
    }
    LOG_DEBUG(Lib_Net, "s = {} ({})", s, found.name);
    // What is written depends on the class: a UnixSocket fills in the guest's address record,
    // while a P2PSocket answers 0 and leaves addr and addrlen untouched.
    return LogError(found.socket->GetPeerName(addr, addrlen));
}

s32 sys_getsockname(s32 s, void* addr, u32* addrlen) {
    const auto found = Lookup(s);
    if (!found.socket) {
        return -1;
    }
    LOG_DEBUG(Lib_Net, "s = {} ({})", s, found.name);
    return LogError(found.socket->GetSocketAddress(addr, addrlen));
}

s32 sys_getsockopt(s32 s, s32 level, s32 optname, void* optval, u32* optlen) {
    const auto found = Lookup(s);
    if (!found.socket) {
        return -1;
    }
    LOG_DEBUG(Lib_Net, "s = {} ({}), level = {}, optname = {:#x}", s, found.name, LevelName(level),
              optname);
    // A UnixSocket refuses every option with ENOPROTOOPT, and a P2PSocket answers 0 to every one
    // without writing to optval or optlen.
    const s32 result = found.socket->GetSocketOptions(level, optname, optval, optlen);
    return LogError(result);
}

s32 sys_setsockopt(s32 s, s32 level, s32 optname, const void* optval, u32 optlen) {
    const auto found = Lookup(s);
    if (!found.socket) {
        return -1;
    }
    LOG_DEBUG(Lib_Net, "s = {} ({}), level = {}, optname = {:#x}", s, found.name, LevelName(level),
              optname);
    return LogError(found.socket->SetSocketOptions(level, optname, optval, optlen));
}

s32 sys_listen(s32 s, s32 backlog) {
    const auto found = Lookup(s);
    if (!found.socket) {
        return -1;
    }
    LOG_DEBUG(Lib_Net, "s = {} ({}), backlog = {}", s, found.name, backlog);
    return LogError(found.socket->Listen(backlog));
}

s32 sys_shutdown(s32 s, s32 how) {
    const auto found = Lookup(s);
    if (!found.socket) {
        return -1;
    }
    LOG_DEBUG(Lib_Net, "s = {} ({}), how = {}", s, found.name, how);
    // The descriptor stays in the table after a shutdown; sys_socketclose is still needed to free
    // it.
    return LogError(found.socket->Shutdown(how));
}

s32 sys_socketclose(s32 s) {
    const auto found = Lookup(s);
    if (!found.socket) {
        return -1;
    }
    LOG_DEBUG(Lib_Net, "s = {} ({})", s, found.name);
    // Only the caller that clears the open flag frees the slot, as the kernel's close does: a
    // close racing this one gets EBADF and never frees a slot a new descriptor has taken.
    const auto file = Core::FileSys::GetHandleTable().GetFile(s);
    // The slot is looked up again because it may have changed since Lookup. If another thread
    // closed descriptor 7 and a new socket took the number, the pointers differ and this close
    // fails. If two threads close the same socket, exchange returns true to just one of them.
    if (!file || file->socket != found.socket || !file->is_opened.exchange(false)) {
        return LogError(SocketFail(ORBIS_NET_EBADF));
    }
    // The socket is closed before its slot is freed, so the number cannot be given to a new
    // descriptor while the old socket is still closing.
    const s32 result = found.socket->Close();
    Core::FileSys::GetHandleTable().DeleteHandle(s);
    // The slot is gone even when Close reported an error, so a failed close must not be repeated
    // on the same number.
    return result < 0 ? LogError(result) : 0;
}

s32 sys_sendto(s32 s, const void* buf, u64 len, s32 flags, const void* addr, u32 addrlen) {
    const auto found = Lookup(s);
    if (!found.socket) {
        return -1;
    }
    LOG_DEBUG(Lib_Net, "s = {} ({}), len = {}, flags = {:#x}", s, found.name, len, flags);
    // The count sent may be less than len, both from the cut in PacketLength and from the socket
    // itself.
    return LogError(found.socket->SendPacket(buf, PacketLength(len), flags, addr, addrlen));
}

s32 sys_sendmsg(s32 s, const void* msg, s32 flags) {
    const auto found = Lookup(s);
    if (!found.socket) {
        return -1;
    }
    LOG_DEBUG(Lib_Net, "s = {} ({}), flags = {:#x}", s, found.name, flags);
    // Only the pointer's type changes here; nothing of the guest's header has been read or checked
    // when the socket receives it.
    return LogError(found.socket->SendMessageA(static_cast<const OrbisNetMsghdr*>(msg), flags));
}

s32 sys_recvfrom(s32 s, void* buf, u64 len, s32 flags, void* addr, u32* addrlen) {
    const auto found = Lookup(s);
    if (!found.socket) {
        return -1;
    }
    LOG_DEBUG(Lib_Net, "s = {} ({}), len = {}, flags = {:#x}", s, found.name, len, flags);
    const s32 result = found.socket->ReceivePacket(buf, PacketLength(len), flags, addr, addrlen);
    // EAGAIN means that a non-blocking socket has no data yet, which is routine for a game that
    // polls, so it is returned without an error line.
    if (result < 0 && Errno() != ORBIS_NET_EAGAIN) {
        LOG_ERROR(Lib_Net, "s = {} ({}) returned error code: {}", s, found.name, Errno());
    }
    return result;
}

s32 sys_recvmsg(s32 s, void* msg, s32 flags) {
    const auto found = Lookup(s);
    if (!found.socket) {
        return -1;
    }
    LOG_DEBUG(Lib_Net, "s = {} ({}), flags = {:#x}", s, found.name, flags);
    const s32 result = found.socket->ReceiveMessage(static_cast<OrbisNetMsghdr*>(msg), flags);
    // Every failure is logged here, EAGAIN included, unlike in sys_recvfrom.
    if (result < 0) {
        LOG_ERROR(Lib_Net, "s = {} ({}) returned error code: {}", s, found.name, Errno());
    }
    return result;
}

s32 sys_socketex(const char* name, s32 family, s32 type, s32 protocol) {
    // The name a descriptor gets when the game passes null.
    std::string text = "anon";
    if (name != nullptr) {
        const auto guest = Core::CopyGuestString(name, MaxSocketName);
        // Only unreadable memory refuses the call. A name over the limit is accepted with the text
        // that was kept.
        if (guest.status == Core::GuestStringStatus::Fault) {
            return SocketFail(ORBIS_NET_EFAULT);
        }
        text = guest.text;
    }
    LOG_INFO(Lib_Net, "name = {} family = {} type = {} protocol = {}", text, FamilyName(family),
             TypeName(type), protocol);
    // The network and local families reach the host, the peer-to-peer types none; any other
    // family or type is refused before a host call.
    std::shared_ptr<Socket> socket;
    // Stays null when no branch matches. For example, AF_INET with SOCK_DGRAM makes a PosixSocket,
    // AF_INET with SOCK_DGRAM_P2P a P2PSocket, and AF_UNIX with SOCK_RAW nothing.
    if (family == ORBIS_NET_AF_INET &&
        (type == ORBIS_NET_SOCK_STREAM || type == ORBIS_NET_SOCK_DGRAM ||
         type == ORBIS_NET_SOCK_RAW)) {
        socket = std::make_shared<PosixSocket>(family, type, protocol);
    } else if (family == ORBIS_NET_AF_INET &&
               (type == ORBIS_NET_SOCK_DGRAM_P2P || type == ORBIS_NET_SOCK_STREAM_P2P)) {
        socket = std::make_shared<P2PSocket>(type);
    } else if (family == ORBIS_NET_AF_UNIX &&
               (type == ORBIS_NET_SOCK_STREAM || type == ORBIS_NET_SOCK_DGRAM)) {
        socket = std::make_shared<UnixSocket>(type, protocol);
    }
    // A constructor cannot return an error, so a socket the host refused is found through IsValid.
    // Whatever the host's reason was, the game gets EPROTONOSUPPORT.
    if (!socket || !socket->IsValid()) {
        return SocketFail(ORBIS_NET_EPROTONOSUPPORT);
    }
    // A copy of the pointer is passed, so the socket can still be closed below if the table is
    // full.
    const s32 fd = NewDescriptor(socket, std::move(text));
    if (fd < 0) {
        socket->Close();
    }
    return fd;
}

s32 sys_socketpair(s32 family, s32 type, s32 /*protocol*/, s32* sv) {
    if (sv == nullptr) {
        return SocketFail(ORBIS_NET_EINVAL);
    }
    // The protocol argument is ignored: the host is asked for its default, 0.
    if (family != ORBIS_NET_AF_UNIX || type != ORBIS_NET_SOCK_STREAM) {
        return SocketFail(ORBIS_NET_EPROTONOSUPPORT);
    }
    // A host pair of its own: no listener another process could join.
    int pair[2];
    // SOCK_CLOEXEC keeps both ends out of any program the host process may start.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) < 0) {
        LOG_ERROR(Lib_Net, "socketpair failed with {}", Common::NativeErrorToString(errno));
        return ConvertHostResult(-1);
    }
    // Each object takes over one host end, so from here on the ends are closed through Close and
    // not by number.
    auto first = std::make_shared<UnixSocket>(UnixSocket::HostSocket{pair[0]}, ORBIS_NET_SOCK_STREAM);
    auto second = std::make_shared<UnixSocket>(UnixSocket::HostSocket{pair[1]}, ORBIS_NET_SOCK_STREAM);
    // The braces fix the order: the first socket asks for its descriptor first. The second is
    // tried even if the first got none, so either entry may be -1.
    const s32 fds[2] = {NewDescriptor(first, "anon_sock0"), NewDescriptor(second, "anon_sock1")};
    // A full table and an unwritable sv share one way out, as both must undo everything. With fds
    // {5, -1}, descriptor 5 is deleted, both sockets are closed and the game gets EMFILE.
    if (fds[0] < 0 || fds[1] < 0 || !Core::CopyToGuest(sv, fds, sizeof(fds))) {
        for (const s32 fd : fds) {
            if (fd >= 0) {
                Core::FileSys::GetHandleTable().DeleteHandle(fd);
            }
        }
        first->Close();
        second->Close();
        // Set last, so that nothing done by the two Close calls can replace the errno the game
        // reads.
        return SocketFail(fds[0] < 0 || fds[1] < 0 ? ORBIS_NET_EMFILE : ORBIS_NET_EFAULT);
    }
    return 0;
}

} // namespace Libraries::Net
