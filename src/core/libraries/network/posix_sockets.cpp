// Guest sockets over host sockets: guest numbers (families, types, flags, options, errors)
// cross to the host by meaning, never by value, and every record the game passes is copied
// through the guarded copies.

#include "core/libraries/network/posix_sockets.h"

#include "common/io_file.h"
#include "common/logging/log.h"
#include "core/guest_copy.h"
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

namespace Libraries::Net {

// Carries the game's socket calls to host sockets. A typical call converts the guest's records,
// takes a lock, makes one host call on sock and lets ConvertHostResult turn the outcome or errno
// into the guest's form. HostBackedSocket holds what does not depend on the address format and
// calls AddressToHost and WriteMessageAddress for the rest; PosixSocket supplies these for IPv4
// and adds creation and options. Receives run under receive_mutex and the other locked calls under
// mutex, so a waiting receive does not hold up a send. Close needs both locks, in the order mutex,
// then receive_mutex.
static_assert(sizeof(OrbisNetIovec) == sizeof(iovec));

namespace {

// Option levels as the game passes them. The socket level shows why they need translating: it is
// 0xFFFF here and 1 for SOL_SOCKET on common Linux hosts.
constexpr s32 GuestLevelIp = 0;
constexpr s32 GuestLevelTcp = 6;
constexpr s32 GuestLevelSocket = 0xFFFF;

// Socket-level options of the guest.
constexpr s32 SO_REUSEADDR_G = 0x4;
constexpr s32 SO_KEEPALIVE_G = 0x8;
constexpr s32 SO_BROADCAST_G = 0x20;
constexpr s32 SO_LINGER_G = 0x80;
constexpr s32 SO_REUSEPORT_G = 0x200;
constexpr s32 SO_SNDBUF_G = 0x1001;
constexpr s32 SO_RCVBUF_G = 0x1002;
constexpr s32 SO_ERROR_G = 0x1007;
constexpr s32 SO_TYPE_G = 0x1008;
constexpr s32 SO_SNDTIMEO_G = 0x1105;
constexpr s32 SO_RCVTIMEO_G = 0x1106;
constexpr s32 SO_ERROR_EX_G = 0x1107;
constexpr s32 SO_ACCEPTTIMEO_G = 0x1108;
constexpr s32 SO_CONNECTTIMEO_G = 0x1109;
constexpr s32 SO_NBIO_G = 0x1200;
constexpr s32 SO_NAME_G = 0x1202;
constexpr s32 SO_ONESBCAST_G = 0x10000;
constexpr s32 SO_USECRYPTO_G = 0x20000;
constexpr s32 SO_USESIGNATURE_G = 0x40000;

// An option number means something only together with its level: 3 is the type of service at level
// 0 and TCP_MSS_TO_ADVERTISE_G at level 6. Lookups must compare both.
constexpr s32 IP_HDRINCL_G = 2;
constexpr s32 IP_TTLCHK_G = 30;
constexpr s32 IP_MAXTTL_G = 31;
constexpr s32 TCP_MSS_TO_ADVERTISE_G = 3;

// The guest's received-message flags.
constexpr s32 MSG_TRUNC_G = 0x10;
// On Linux 0x20 is MSG_TRUNC, so passing the host's flags through unchanged would report cut data
// as cut control data.
constexpr s32 MSG_CTRUNC_G = 0x20;

/// The largest option value copied in or out; the host's options are all smaller.
constexpr u32 MaxOptionBytes = 64;

// One pairing of a guest option with a host option. The value's bytes are handed over as they are,
// so a row suits only an option whose value has the same layout on both sides; linger and the
// timeouts have their own cases for that reason.
struct HostOption {
    s32 guest_level;
    s32 guest_name;
    int host_level;
    int host_name;
};

// Options passed to the host's option of the same meaning.
constexpr HostOption HostOptions[] = {
    {GuestLevelIp, IP_HDRINCL_G, IPPROTO_IP, IP_HDRINCL},
    {GuestLevelIp, 3, IPPROTO_IP, IP_TOS},
    {GuestLevelIp, 4, IPPROTO_IP, IP_TTL},
    {GuestLevelIp, 9, IPPROTO_IP, IP_MULTICAST_IF},
    {GuestLevelIp, 10, IPPROTO_IP, IP_MULTICAST_TTL},
    {GuestLevelIp, 11, IPPROTO_IP, IP_MULTICAST_LOOP},
    {GuestLevelIp, 12, IPPROTO_IP, IP_ADD_MEMBERSHIP},
    {GuestLevelIp, 13, IPPROTO_IP, IP_DROP_MEMBERSHIP},
    {GuestLevelTcp, 1, IPPROTO_TCP, TCP_NODELAY},
    {GuestLevelTcp, 2, IPPROTO_TCP, TCP_MAXSEG},
    {GuestLevelSocket, SO_REUSEADDR_G, SOL_SOCKET, SO_REUSEADDR},
    {GuestLevelSocket, SO_KEEPALIVE_G, SOL_SOCKET, SO_KEEPALIVE},
    {GuestLevelSocket, SO_BROADCAST_G, SOL_SOCKET, SO_BROADCAST},
    {GuestLevelSocket, SO_SNDBUF_G, SOL_SOCKET, SO_SNDBUF},
    {GuestLevelSocket, SO_RCVBUF_G, SOL_SOCKET, SO_RCVBUF},
};

// Null means that the host has no counterpart listed, which both option calls answer through
// Unknown with ENOPROTOOPT.
const HostOption* FindHostOption(s32 level, s32 name) {
    for (const auto& option : HostOptions) {
        if (option.guest_level == level && option.guest_name == name) {
            return &option;
        }
    }
    return nullptr;
}

// Peer-to-peer streams count as streams too; HostMessageFlags asks this before it passes on a wait
// for the full length.
bool IsStreamType(s32 type) {
    return type == ORBIS_NET_SOCK_STREAM || type == ORBIS_NET_SOCK_STREAM_P2P;
}

s32 Unknown(s32 level, s32 optname) {
    LOG_ERROR(Lib_Net, "Unknown level = {} optname = {}", level, optname);
    return SocketFail(ORBIS_NET_ENOPROTOOPT);
}

// The guest's 32-bit option value: exactly 4 bytes.
bool ReadInt(const void* optval, u32 optlen, s32& value) {
    // A wrong length and an unreadable address look the same to the caller, which reports EFAULT
    // for both. An 8-byte value fails even if its first 4 bytes could be read.
    return optlen == sizeof(s32) && Core::CopyFromGuest(&value, optval, sizeof(s32));
}

// Writes a value of `size` bytes and its length; fails with EFAULT when the guest's length is
// shorter or a record cannot be written. The length is written first, as the console does.
s32 WriteOption(void* optval, u32* optlen, u32 guest_len, const void* value, u32 size) {
    if (!Core::WriteGuestRecord(optlen, size)) {
        return SocketFail(ORBIS_NET_EFAULT);
    }
    // guest_len is the length the caller read earlier, since optlen already holds the new one. A
    // game that offers 2 bytes for a 4-byte value gets EFAULT and finds 4 in its length.
    if (guest_len < size || !Core::CopyToGuest(optval, value, size)) {
        return SocketFail(ORBIS_NET_EFAULT);
    }
    return 0;
}

// -1 stands for a family that is not carried over; SockAddrToHost turns it into EAFNOSUPPORT.
// Family 0 stays valid because connecting a datagram socket to AF_UNSPEC dissolves its
// association.
s32 HostFamilyOfGuest(u8 family) {
    switch (family) {
    case 0:
        return AF_UNSPEC;
    case ORBIS_NET_AF_INET:
        return AF_INET;
    default:
        return -1;
    }
}

u8 GuestFamilyOfHost(sa_family_t family) {
    switch (family) {
    case AF_INET:
        return ORBIS_NET_AF_INET;
    case AF_INET6:
        return ORBIS_NET_AF_INET6;
    case AF_UNIX:
        return ORBIS_NET_AF_UNIX;
    default:
        return 0;
    }
}

// Writes a host address to the game's record and length: at most min(guest length, 16)
// bytes of the record, then the full length 16. Null records are skipped.
bool WriteAddress(void* addr, u32* addrlen, const sockaddr_in& host) {
    // Counts as success, so that an accept whose caller does not want the peer's address still
    // yields a socket.
    if (addr == nullptr || addrlen == nullptr) {
        return true;
    }
    u32 guest_len = 0;
    if (!Core::ReadGuestRecord(addrlen, guest_len)) {
        return false;
    }
    const OrbisNetSockaddr record = SockAddrFromHost(host);
    const u32 size = std::min<u32>(guest_len, sizeof(record));
    constexpr u32 full = sizeof(record);
    return Core::CopyToGuest(addr, &record, size) && Core::WriteGuestRecord(addrlen, full);
}

} // namespace

// Takes the number as an argument and does not read errno itself, because GetSocketOptions also
// passes in a socket's pending error. A number without a case becomes ORBIS_NET_EINTERNAL, and so
// would 0; callers must keep success away from here.
s32 HostErrorToNet(int host_errno) {
    switch (host_errno) {
    case EINTR:
        return ORBIS_NET_EINTR;
    case EBADF:
        return ORBIS_NET_EBADF;
    case EACCES:
        return ORBIS_NET_EACCES;
    case EFAULT:
        return ORBIS_NET_EFAULT;
    case EINVAL:
        return ORBIS_NET_EINVAL;
    case EMFILE:
        return ORBIS_NET_EMFILE;
    // Covers EWOULDBLOCK as well: on Linux both names have the same number, and a second label
    // would not compile.
    case EAGAIN:
        return ORBIS_NET_EAGAIN;
    case EINPROGRESS:
        return ORBIS_NET_EINPROGRESS;
    case EALREADY:
        return ORBIS_NET_EALREADY;
    case ENOTSOCK:
        return ORBIS_NET_ENOTSOCK;
    case EDESTADDRREQ:
        return ORBIS_NET_EDESTADDRREQ;
    case EMSGSIZE:
        return ORBIS_NET_EMSGSIZE;
    case EPROTOTYPE:
        return ORBIS_NET_EPROTOTYPE;
    case ENOPROTOOPT:
        return ORBIS_NET_ENOPROTOOPT;
    case EPROTONOSUPPORT:
        return ORBIS_NET_EPROTONOSUPPORT;
    case EOPNOTSUPP:
        return ORBIS_NET_EOPNOTSUPP;
    case EAFNOSUPPORT:
        return ORBIS_NET_EAFNOSUPPORT;
    case EADDRINUSE:
        return ORBIS_NET_EADDRINUSE;
    case EADDRNOTAVAIL:
        return ORBIS_NET_EADDRNOTAVAIL;
    case ENETDOWN:
        return ORBIS_NET_ENETDOWN;
    case ENETUNREACH:
        return ORBIS_NET_ENETUNREACH;
    case ENETRESET:
        return ORBIS_NET_ENETRESET;
    case ECONNABORTED:
        return ORBIS_NET_ECONNABORTED;
    case ECONNRESET:
        return ORBIS_NET_ECONNRESET;
    case ENOBUFS:
        return ORBIS_NET_ENOBUFS;
    case EISCONN:
        return ORBIS_NET_EISCONN;
    case ENOTCONN:
        return ORBIS_NET_ENOTCONN;
    case ETIMEDOUT:
        return ORBIS_NET_ETIMEDOUT;
    case ECONNREFUSED:
        return ORBIS_NET_ECONNREFUSED;
    case ELOOP:
        return ORBIS_NET_ELOOP;
    case ENAMETOOLONG:
        return ORBIS_NET_ENAMETOOLONG;
    case EHOSTUNREACH:
        return ORBIS_NET_EHOSTUNREACH;
    case ENOTEMPTY:
        return ORBIS_NET_ENOTEMPTY;
    default:
        return ORBIS_NET_EINTERNAL;
    }
}

// Call it straight after the host call, as it reads errno on a negative result. Counts arrive as
// 64 bits and are capped: 3'000'000'000 bytes would turn negative as s32 and look like an error,
// so 2'147'483'647 is returned.
s32 ConvertHostResult(s64 host_result) {
    if (host_result >= 0) {
        return static_cast<s32>(std::min<s64>(host_result, std::numeric_limits<s32>::max()));
    }
    return SocketFail(HostErrorToNet(errno));
}

// On false the error has already been reported through SocketFail, so callers return -1 and set
// nothing themselves. host is assigned only once all checks have passed.
bool SockAddrToHost(const void* guest, u32 addrlen, sockaddr_in& host) {
    OrbisNetSockaddr record{};
    if (guest == nullptr) {
        SocketFail(ORBIS_NET_EFAULT);
        return false;
    }
    // The family, port and address must all be there.
    if (addrlen < offsetof(OrbisNetSockaddr, sin_zero)) {
        SocketFail(ORBIS_NET_EINVAL);
        return false;
    }
    // A length between the end of the address and the full record is accepted; the bytes not
    // copied stay zero from the initialisation. A longer one is cut to the record's size.
    if (!Core::CopyFromGuest(&record, guest, std::min<u32>(addrlen, sizeof(record)))) {
        SocketFail(ORBIS_NET_EFAULT);
        return false;
    }
    const s32 family = HostFamilyOfGuest(record.sa_family);
    if (family < 0) {
        SocketFail(ORBIS_NET_EAFNOSUPPORT);
        return false;
    }
    host = {};
    host.sin_family = static_cast<sa_family_t>(family);
    // Port and address are in network order on both sides and move across without a swap.
    host.sin_port = record.sin_port;
    host.sin_addr.s_addr = record.sin_addr;
    return true;
}

// The reverse of SockAddrToHost. Starting from a zeroed record keeps stray host bytes out of what
// the game receives.
OrbisNetSockaddr SockAddrFromHost(const sockaddr_in& host) {
    OrbisNetSockaddr record{};
    record.sa_family = GuestFamilyOfHost(host.sin_family);
    record.sin_port = host.sin_port;
    record.sin_addr = host.sin_addr.s_addr;
    return record;
}

// Builds the host's flags from nothing, so a guest flag without a case here is dropped and cannot
// turn into some other host flag with the same bit.
int HostMessageFlags(s32 guest_flags, s32 socket_type) {
    int flags = 0;
    if (guest_flags & ORBIS_NET_MSG_PEEK) {
        flags |= MSG_PEEK;
    }
    // Left out for datagram types, where one receive ends with one datagram however much room is
    // left.
    if ((guest_flags & ORBIS_NET_MSG_WAITALL) && IsStreamType(socket_type)) {
        flags |= MSG_WAITALL;
    }
    if (guest_flags & ORBIS_NET_MSG_DONTWAIT) {
        flags |= MSG_DONTWAIT;
    }
    return flags;
}

// Ends the socket exactly once. A call that was waiting for a lock finds -1 in sock afterwards and
// is refused by the host with EBADF, and a second Close gets EBADF from the exchange below.
s32 HostBackedSocket::Close() {
    // A call that waits on the host holds its lock; shutting the socket down first wakes it,
    // so that close never waits behind a blocked accept, connect, send or receive. The
    // descriptor number is given back only once no call can still be using it.
    std::unique_lock lock{mutex, std::try_to_lock};
    // If both attempts succeed, no call is inside a locked section and the descriptor is closed
    // without a shutdown.
    std::unique_lock receive_lock{receive_mutex, std::try_to_lock};
    if (!lock.owns_lock() || !receive_lock.owns_lock()) {
        // sock is read without a lock here, because the lock may be held by the very call that has
        // to be woken.
        if (const int fd = sock.load(); fd >= 0) {
            ::shutdown(fd, SHUT_RDWR);
        }
        if (!lock.owns_lock()) {
            // Waiting for mutex while keeping receive_mutex could deadlock two closing threads,
            // each holding the lock the other one wants.
            if (receive_lock.owns_lock()) {
                receive_lock.unlock(); // one order: mutex, then receive_mutex
            }
            lock.lock();
        }
        if (!receive_lock.owns_lock()) {
            receive_lock.lock();
        }
    }
    // Taking the number out and leaving -1 is a single step, so just one caller can go on to close
    // it.
    const int fd = sock.exchange(-1);
    if (fd < 0) {
        return SocketFail(ORBIS_NET_EBADF);
    }
    // Runs with both locks held, after sock has become -1 and before the host may hand the number
    // out again.
    Closing();
    return ConvertHostResult(::close(fd));
}

// Takes no lock, so that it can end a receive or send that is blocked while holding one.
s32 HostBackedSocket::Shutdown(s32 how) {
    if (how < 0 || how > 2) {
        return SocketFail(ORBIS_NET_EINVAL);
    }
    // The values agree on both sides, so after the range check how goes to the host unchanged.
    static_assert(SHUT_RD == 0 && SHUT_WR == 1 && SHUT_RDWR == 2);
    return ConvertHostResult(::shutdown(sock.load(), how));
}

s32 HostBackedSocket::Listen(s32 backlog) {
    std::scoped_lock lock{mutex};
    return ConvertHostResult(::listen(sock.load(), backlog));
}

// Returns the raw host result: on -1 the reason is still in errno and the caller must convert it
// at once. The descriptor returned belongs to the caller.
int HostBackedSocket::AcceptHost(sockaddr* host, socklen_t* host_len) {
    std::scoped_lock lock{mutex};
    const int fd = sock.load();
    // Linux does not pass the listener's non-blocking mode on to the accepted socket.
    const int flags = ::fcntl(fd, F_GETFL);
    // If the flags cannot be read, nothing is added and accept4 reports the bad descriptor itself.
    const int extra = (flags >= 0 && (flags & O_NONBLOCK)) ? SOCK_NONBLOCK : 0;
    return ::accept4(fd, host, host_len, SOCK_CLOEXEC | extra);
}

s32 HostBackedSocket::SendPacket(const void* msg, u32 len, s32 flags, const void* to,
                                 u32 tolen) {
    // Without MSG_NOSIGNAL a send to a closed connection would raise SIGPIPE, which ends the
    // process by default.
    const int host_flags = HostMessageFlags(flags, socket_type) | MSG_NOSIGNAL;
    sockaddr_storage host{};
    socklen_t host_len = 0;
    // The address is converted before the lock is taken, so a bad one fails at once even while
    // another send is blocked. The error is already set.
    if (to != nullptr && !AddressToHost(to, tolen, host, host_len)) {
        return -1;
    }
    std::scoped_lock lock{mutex};
    const int fd = sock.load();
    if (to == nullptr) {
        return ConvertHostResult(::send(fd, msg, len, host_flags));
    }
    return ConvertHostResult(
        ::sendto(fd, msg, len, host_flags, reinterpret_cast<const sockaddr*>(&host), host_len));
}

// Serves both directions. For a send the name is input and the guest's header is never written;
// for a receive the name is output and the header goes back with the new lengths and flags. The
// header is copied once, so the checks and the host call see the same values even if the game
// changes it meanwhile.
s32 HostBackedSocket::Transfer(OrbisNetMsghdr* guest_msg, s32 flags, bool send) {
    OrbisNetMsghdr msg{};
    if (!Core::ReadGuestRecord(guest_msg, msg)) {
        return SocketFail(ORBIS_NET_EFAULT);
    }
    // The count is signed: without this test the cast below would turn -1 into an enormous vector
    // size.
    if (msg.msg_iovlen <= 0) {
        return 0;
    }
    if (msg.msg_iovlen > MaxMessageBuffers) {
        return SocketFail(ORBIS_NET_EMSGSIZE);
    }
    // The guest's entries are read straight into host iovecs, which relies on the size check at
    // the top. The array is a copy, but its pointers still lead to the game's own buffers, which
    // the kernel reads or fills.
    std::vector<iovec> buffers(static_cast<std::size_t>(msg.msg_iovlen));
    if (!Core::CopyFromGuest(buffers.data(), msg.msg_iov, buffers.size() * sizeof(iovec))) {
        return SocketFail(ORBIS_NET_EFAULT);
    }
    if (msg.msg_control != nullptr && msg.msg_controllen != 0) {
        // Shared by all sockets; the exchange lets one thread log the warning, once per process.
        static std::atomic<bool> warned{false};
        if (!warned.exchange(true)) {
            // Guest descriptors are no host ones: rights and credentials cannot be passed.
            LOG_WARNING(Lib_Net, "control data of a message is not passed to the host");
        }
    }
    // One host call for the whole message: a stream's bytes stay in order and a datagram
    // stays one datagram.
    sockaddr_storage host{};
    // Zeroed, so the host sees no control buffer whatever the guest's header says.
    msghdr host_msg{};
    host_msg.msg_iov = buffers.data();
    host_msg.msg_iovlen = buffers.size();
    const int host_flags = HostMessageFlags(flags, socket_type);
    if (send) {
        // Without a name, or with a zero length, the host sends to the connected peer.
        if (msg.msg_name != nullptr && msg.msg_namelen != 0) {
            socklen_t host_len = 0;
            if (!AddressToHost(msg.msg_name, msg.msg_namelen, host, host_len)) {
                return -1;
            }
            host_msg.msg_name = &host;
            host_msg.msg_namelen = host_len;
        }
        std::scoped_lock lock{mutex};
        return ConvertHostResult(::sendmsg(sock.load(), &host_msg, host_flags | MSG_NOSIGNAL));
    }
    // The host writes into the local storage with its full size; the game's own length is applied
    // later, in WriteMessageAddress.
    if (msg.msg_name != nullptr) {
        host_msg.msg_name = &host;
        host_msg.msg_namelen = sizeof(host);
    }
    s64 received = 0;
    {
        // Covers just the host call, so copying back to the game does not hold up the next
        // receive.
        std::scoped_lock lock{receive_mutex};
        received = ::recvmsg(sock.load(), &host_msg, host_flags);
    }
    const s32 result = ConvertHostResult(received);
    if (result < 0) {
        return result;
    }
    if (msg.msg_name != nullptr && !WriteMessageAddress(msg, host, host_msg.msg_namelen)) {
        return SocketFail(ORBIS_NET_EFAULT);
    }
    // No control data was asked of the host, so the game is told that none arrived.
    msg.msg_controllen = 0;
    msg.msg_flags = ((host_msg.msg_flags & MSG_TRUNC) ? MSG_TRUNC_G : 0) |
                    ((host_msg.msg_flags & MSG_CTRUNC) ? MSG_CTRUNC_G : 0);
    // Also delivers the name length that WriteMessageAddress stored in the local header.
    if (!Core::WriteGuestRecord(guest_msg, msg)) {
        return SocketFail(ORBIS_NET_EFAULT);
    }
    return result;
}

s32 HostBackedSocket::SendMessageA(const OrbisNetMsghdr* msg, s32 flags) {
    // The cast is sound because Transfer returns from its send branch before the line that writes
    // the header back.
    return Transfer(const_cast<OrbisNetMsghdr*>(msg), flags, true);
}

s32 HostBackedSocket::ReceiveMessage(OrbisNetMsghdr* msg, s32 flags) {
    return Transfer(msg, flags, false);
}

s32 HostBackedSocket::fstat(Core::FileSys::OrbisKernelStat* stat) {
    if (stat == nullptr) {
        return SocketFail(ORBIS_NET_EFAULT);
    }
    // 0xC000 is the socket file type and 0x1FF the permissions 0777. The other fields are left as
    // the caller had them.
    stat->st_mode = 0xC1FF; // a socket, every permission bit
    return 0;
}

// Loads sock once, so the value tested is the value returned. The number is only lent: the socket
// still owns it, and a later Close ends it.
std::optional<int> HostBackedSocket::Native() {
    const int fd = sock.load();
    return fd >= 0 ? std::optional<int>{fd} : std::nullopt;
}

PosixSocket::PosixSocket(s32 family, s32 type, s32 protocol) : HostBackedSocket{type} {
    int host_family = -1;
    if (family == ORBIS_NET_AF_INET) {
        host_family = AF_INET;
    }
    int host_type = -1;
    switch (type) {
    case ORBIS_NET_SOCK_STREAM:
        host_type = SOCK_STREAM;
        break;
    case ORBIS_NET_SOCK_DGRAM:
        host_type = SOCK_DGRAM;
        break;
    case ORBIS_NET_SOCK_RAW:
        host_type = SOCK_RAW;
        break;
    default:
        break;
    }
    // A constructor has no result, so an unsupported family or type, peer-to-peer types included,
    // leaves sock as it was initialised.
    if (host_family < 0 || host_type < 0) {
        return;
    }
    // Protocol numbers are the IANA ones on both sides.
    const int fd = ::socket(host_family, host_type | SOCK_CLOEXEC, protocol);
    if (fd < 0) {
        LOG_ERROR(Lib_Net, "host refused a socket of family {} type {} protocol {}: {}", family,
                  type, protocol, Common::NativeErrorToString(errno));
        return;
    }
    sock = fd;
}

// Takes over a descriptor that is already open, as Accept gets one; from then on Close is what
// releases it.
PosixSocket::PosixSocket(int host_socket, s32 type) : HostBackedSocket{type} {
    sock = host_socket;
}

// Finds the field of an option that is stored and read back without a host call, or null. Both
// option calls ask here first, so an option added to this list never reaches their switches or the
// host table. The pointer leads into the object, so use it under mutex.
s32* PosixSocket::Kept(s32 level, s32 optname) {
    if (level == GuestLevelSocket) {
        switch (optname) {
        case SO_REUSEPORT_G:
            return &reuse_port;
        case SO_CONNECTTIMEO_G:
            return &connect_timeout;
        case SO_USECRYPTO_G:
            return &use_crypto;
        case SO_USESIGNATURE_G:
            return &use_signature;
        default:
            return nullptr;
        }
    }
    if (level == GuestLevelIp && optname == IP_TTLCHK_G) {
        return &ttl_check;
    }
    if (level == GuestLevelIp && optname == IP_MAXTTL_G) {
        return &max_ttl;
    }
    if (level == GuestLevelTcp && optname == TCP_MSS_TO_ADVERTISE_G) {
        return &mss_to_advertise;
    }
    return nullptr;
}

// Tries three ways in turn: options kept in a field, socket-level options that need translation,
// then the table of direct counterparts. The closed-socket test comes first, so even a kept option
// gives EBADF after Close.
s32 PosixSocket::SetSocketOptions(s32 level, s32 optname, const void* optval, u32 optlen) {
    std::scoped_lock lock{mutex};
    const int fd = sock.load();
    if (fd < 0) {
        return SocketFail(ORBIS_NET_EBADF);
    }
    if (s32* const kept = Kept(level, optname)) {
        s32 value = 0;
        if (!ReadInt(optval, optlen, value)) {
            return SocketFail(ORBIS_NET_EFAULT);
        }
        *kept = value;
        return 0;
    }
    if (level == GuestLevelSocket) {
        switch (optname) {
        case SO_LINGER_G: {
            if (socket_type != ORBIS_NET_SOCK_STREAM) {
                return SocketFail(ORBIS_NET_EPROCUNAVAIL);
            }
            struct {
                s32 onoff;
                s32 time;
            } guest{};
            // A longer value is accepted and its first 8 bytes are used, unlike ReadInt, which
            // wants the exact length.
            if (optlen < sizeof(guest)) {
                LOG_ERROR(Lib_Net, "size missmatched! optlen = {} OrbisNetLinger={}", optlen,
                          sizeof(guest));
                return SocketFail(ORBIS_NET_EINVAL);
            }
            if (!Core::CopyFromGuest(&guest, optval, sizeof(guest))) {
                return SocketFail(ORBIS_NET_EFAULT);
            }
            const linger host{guest.onoff, guest.time};
            return ConvertHostResult(::setsockopt(fd, SOL_SOCKET, SO_LINGER, &host, sizeof(host)));
        }
        case SO_SNDTIMEO_G:
        case SO_RCVTIMEO_G: {
            // The game gives microseconds in one number, the host wants seconds and the rest:
            // 1'500'000 becomes 1 and 500'000, and 500 becomes 0 and 500. Zero stays zero, which
            // the host takes as no timeout.
            s32 us = 0;
            if (!ReadInt(optval, optlen, us)) {
                return SocketFail(ORBIS_NET_EFAULT);
            }
            if (us < 0) {
                return SocketFail(ORBIS_NET_EINVAL);
            }
            // The full microseconds: a timeout under a millisecond is still a timeout.
            const timeval host{us / 1'000'000, us % 1'000'000};
            const int name = optname == SO_SNDTIMEO_G ? SO_SNDTIMEO : SO_RCVTIMEO;
            return ConvertHostResult(::setsockopt(fd, SOL_SOCKET, name, &host, sizeof(host)));
        }
        case SO_ACCEPTTIMEO_G:
            LOG_ERROR(Lib_Net, "Unhandled option ORBIS_NET_SO_ACCEPTTIMEO");
            return 0;
        case SO_NBIO_G: {
            s32 value = 0;
            if (optlen < sizeof(value)) {
                return SocketFail(ORBIS_NET_EINVAL);
            }
            if (!Core::CopyFromGuest(&value, optval, sizeof(value))) {
                return SocketFail(ORBIS_NET_EFAULT);
            }
            // The current flags are read first so that only O_NONBLOCK changes and the other
            // status flags survive.
            const int flags = ::fcntl(fd, F_GETFL);
            if (flags < 0) {
                return ConvertHostResult(flags);
            }
            const int wanted = value != 0 ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
            const s32 result = ConvertHostResult(::fcntl(fd, F_SETFL, wanted));
            if (result == 0) {
                // Stored only after the host agreed, and as the game gave it: a 5 is read back as
                // 5. AcceptHost looks at the host's flag and not at this field.
                nonblocking = value;
            }
            return result;
        }
        case SO_NAME_G:
            return SocketFail(ORBIS_NET_EINVAL);
        // These two can be read but not set.
        case SO_ERROR_G:
        case SO_TYPE_G:
            return SocketFail(ORBIS_NET_ENOPROTOOPT);
        case SO_ONESBCAST_G: {
            s32 value = 0;
            if (!ReadInt(optval, optlen, value)) {
                return SocketFail(ORBIS_NET_EFAULT);
            }
            const s32 result = ConvertHostResult(
                ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &value, sizeof(value)));
            if (result == 0) {
                // The host knows only SO_BROADCAST, so the game's value is kept here for reading
                // back.
                one_broadcast = value;
            }
            return result;
        }
        default:
            break;
        }
    } else if (level == GuestLevelIp && optname == IP_HDRINCL_G &&
               socket_type != ORBIS_NET_SOCK_RAW) {
        // Building one's own IP header makes sense only on a raw socket, so other types are
        // refused before the host is asked.
        return SocketFail(ORBIS_NET_EPROCUNAVAIL);
    }
    const HostOption* option = FindHostOption(level, optname);
    if (option == nullptr) {
        return Unknown(level, optname);
    }
    u8 value[MaxOptionBytes]{};
    // Limits the copy to the local buffer: a length of 100 passes 64 bytes. Whether a length suits
    // the option is left to the host.
    const u32 size = std::min(optlen, MaxOptionBytes);
    if (!Core::CopyFromGuest(value, optval, size)) {
        return SocketFail(ORBIS_NET_EFAULT);
    }
    return ConvertHostResult(::setsockopt(fd, option->host_level, option->host_name, value, size));
}

s32 PosixSocket::GetSocketOptions(s32 level, s32 optname, void* optval, u32* optlen) {
    std::scoped_lock lock{mutex};
    const int fd = sock.load();
    if (fd < 0) {
        return SocketFail(ORBIS_NET_EBADF);
    }
    // Read before anything is written, because WriteOption overwrites the guest's length and then
    // still has to compare with the original.
    u32 guest_len = 0;
    if (!Core::ReadGuestRecord(optlen, guest_len)) {
        return SocketFail(ORBIS_NET_EFAULT);
    }
    const auto write_int = [&](s32 value) {
        return WriteOption(optval, optlen, guest_len, &value, sizeof(value));
    };
    if (const s32* const kept = Kept(level, optname)) {
        return write_int(*kept);
    }
    if (level == GuestLevelSocket) {
        switch (optname) {
        case SO_NBIO_G:
            return write_int(nonblocking);
        case SO_ONESBCAST_G:
            return write_int(one_broadcast);
        case SO_NAME_G: {
            // The name is always reported as empty: a lone terminator, with length 1.
            const u8 empty = 0;
            return WriteOption(optval, optlen, guest_len, &empty, sizeof(empty));
        }
        case SO_LINGER_G: {
            linger host{};
            socklen_t size = sizeof(host);
            if (::getsockopt(fd, SOL_SOCKET, SO_LINGER, &host, &size) < 0) {
                return ConvertHostResult(-1);
            }
            // The same layout that SetSocketOptions reads: the switch first, then the seconds.
            const s32 guest[2] = {host.l_onoff, host.l_linger};
            return WriteOption(optval, optlen, guest_len, guest, sizeof(guest));
        }
        case SO_SNDTIMEO_G:
        case SO_RCVTIMEO_G: {
            timeval host{};
            socklen_t size = sizeof(host);
            const int name = optname == SO_SNDTIMEO_G ? SO_SNDTIMEO : SO_RCVTIMEO;
            if (::getsockopt(fd, SOL_SOCKET, name, &host, &size) < 0) {
                return ConvertHostResult(-1);
            }
            // Computed in 64 bits and capped: a timeout of 3000 seconds is 3'000'000'000
            // microseconds, more than s32 holds, and reads as 2'147'483'647.
            const s64 us = static_cast<s64>(host.tv_sec) * 1'000'000 + host.tv_usec;
            return write_int(static_cast<s32>(std::min<s64>(us, std::numeric_limits<s32>::max())));
        }
        case SO_ERROR_G:
        case SO_ERROR_EX_G: {
            int error = 0;
            socklen_t size = sizeof(error);
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) < 0) {
                // The two options differ only when the host refuses the query: the plain one fails
                // in the usual way, the other returns the error number itself with errno cleared.
                if (optname == SO_ERROR_EX_G) {
                    // The refusal's own number is the result.
                    const s32 guest_error = HostErrorToNet(errno);
                    Libraries::Kernel::SetPosixErrno(0);
                    return guest_error;
                }
                return ConvertHostResult(-1);
            }
            // The pending error is a host number and needs translating. Zero is kept apart, since
            // HostErrorToNet would make ORBIS_NET_EINTERNAL of it. The host clears the error as it
            // is read, so a second query can give 0.
            return write_int(error == 0 ? 0 : HostErrorToNet(error));
        }
        case SO_TYPE_G: {
            int type = 0;
            socklen_t size = sizeof(type);
            if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) < 0) {
                return ConvertHostResult(-1);
            }
            s32 guest = 0;
            switch (type) {
            case SOCK_STREAM:
                guest = ORBIS_NET_SOCK_STREAM;
                break;
            case SOCK_DGRAM:
                guest = ORBIS_NET_SOCK_DGRAM;
                break;
            case SOCK_RAW:
                guest = ORBIS_NET_SOCK_RAW;
                break;
            default:
                break;
            }
            // A host type without a case is reported as 0.
            return write_int(guest);
        }
        default:
            break;
        }
    }
    const HostOption* option = FindHostOption(level, optname);
    if (option == nullptr) {
        return Unknown(level, optname);
    }
    u8 value[MaxOptionBytes]{};
    // Unlike WriteOption, this path does not refuse a short buffer: the host is asked for no more
    // than the game has room for, and sets size to what it wrote.
    socklen_t size = std::min(guest_len, MaxOptionBytes);
    if (::getsockopt(fd, option->host_level, option->host_name, value, &size) < 0) {
        return ConvertHostResult(-1);
    }
    const u32 written = std::min<u32>(size, std::min(guest_len, MaxOptionBytes));
    if (!Core::CopyToGuest(optval, value, written) || !Core::WriteGuestRecord(optlen, written)) {
        return SocketFail(ORBIS_NET_EFAULT);
    }
    return 0;
}

// The address is converted before the lock; on failure SockAddrToHost has already set the error.
s32 PosixSocket::Bind(const void* addr, u32 addrlen) {
    sockaddr_in host{};
    if (!SockAddrToHost(addr, addrlen, host)) {
        return -1;
    }
    std::scoped_lock lock{mutex};
    return ConvertHostResult(
        ::bind(sock.load(), reinterpret_cast<const sockaddr*>(&host), sizeof(host)));
}

// Holds receive_mutex for the whole call, so receives on one socket take turns while sends and
// option calls go on under mutex.
s32 PosixSocket::ReceivePacket(void* buf, u32 len, s32 flags, void* from, u32* fromlen) {
    const int host_flags = HostMessageFlags(flags, socket_type);
    std::scoped_lock lock{receive_mutex};
    const int fd = sock.load();
    if (from == nullptr) {
        return ConvertHostResult(::recv(fd, buf, len, host_flags));
    }
    // The length is read before the receive, so that a bad one loses no message.
    u32 guest_len = sizeof(OrbisNetSockaddr);
    // A missing length pointer is allowed and stands for room for the full record.
    if (fromlen != nullptr && !Core::ReadGuestRecord(fromlen, guest_len)) {
        return SocketFail(ORBIS_NET_EFAULT);
    }
    // Zeroed because a stream receive may fill in no address; the game then gets a record with
    // family 0.
    sockaddr_in host{};
    socklen_t host_len = sizeof(host);
    const s32 result = ConvertHostResult(
        ::recvfrom(fd, buf, len, host_flags, reinterpret_cast<sockaddr*>(&host), &host_len));
    // With a result of 0 or an error, the game's address record and length stay untouched.
    if (result > 0) {
        const OrbisNetSockaddr record = SockAddrFromHost(host);
        // The record is written only up to the length the game gave; a length above the
        // record's is left as it was.
        const u32 size = std::min<u32>(guest_len, sizeof(record));
        if (!Core::CopyToGuest(from, &record, size)) {
            return SocketFail(ORBIS_NET_EFAULT);
        }
        // A length of 8 gets 8 bytes of the record and becomes 16, so the game can see that it was
        // cut; a length of 32 gets 16 bytes and stays 32.
        if (fromlen != nullptr && guest_len <= sizeof(record)) {
            const u32 full = sizeof(record);
            if (!Core::WriteGuestRecord(fromlen, full)) {
                return SocketFail(ORBIS_NET_EFAULT);
            }
        }
    }
    return result;
}

// Lets SendPacket and Transfer work without knowing the address format. host_len is the IPv4
// record's size, not that of the storage.
bool PosixSocket::AddressToHost(const void* addr, u32 addrlen, sockaddr_storage& host,
                                       socklen_t& host_len) {
    sockaddr_in record{};
    if (!SockAddrToHost(addr, addrlen, record)) {
        return false;
    }
    std::memcpy(&host, &record, sizeof(record));
    host_len = sizeof(record);
    return true;
}

// Changes msg_namelen in the local header only; Transfer writes it to the game afterwards. The
// length is the number of bytes written, so 8 stays 8 here, where ReceivePacket would report 16.
// The host's length is not needed because Transfer zeroes the storage beforehand.
bool PosixSocket::WriteMessageAddress(OrbisNetMsghdr& msg, const sockaddr_storage& host,
                                      socklen_t) {
    sockaddr_in from{};
    std::memcpy(&from, &host, sizeof(from));
    const OrbisNetSockaddr record = SockAddrFromHost(from);
    const u32 size = std::min<u32>(msg.msg_namelen, sizeof(record));
    msg.msg_namelen = size;
    return Core::CopyToGuest(msg.msg_name, &record, size);
}

std::shared_ptr<Socket> PosixSocket::Accept(void* addr, u32* addrlen) {
    sockaddr_in host{};
    socklen_t host_len = sizeof(host);
    const int accepted = AcceptHost(reinterpret_cast<sockaddr*>(&host), &host_len);
    if (accepted < 0) {
        // Called for its effect alone: it reports errno as the guest's error, while the null
        // pointer tells the caller of the failure.
        ConvertHostResult(-1);
        return nullptr;
    }
    // No object owns the accepted descriptor yet, so it has to be closed by hand on this path or
    // it would leak.
    if (!WriteAddress(addr, addrlen, host)) {
        ::close(accepted);
        SocketFail(ORBIS_NET_EFAULT);
        return nullptr;
    }
    // The new socket takes the listener's type and owns the descriptor from here on.
    return std::make_shared<PosixSocket>(accepted, socket_type);
}

s32 PosixSocket::Connect(const void* addr, u32 addrlen) {
    sockaddr_in host{};
    if (!SockAddrToHost(addr, addrlen, host)) {
        return -1;
    }
    std::scoped_lock lock{mutex};
    int result = ::connect(sock.load(), reinterpret_cast<const sockaddr*>(&host), sizeof(host));
    // Both codes mean that the connection is not finished yet; folding them before the conversion
    // gives the game one answer to test for.
    if (result < 0 && errno == EWOULDBLOCK) {
        errno = EINPROGRESS;
    }
    LOG_DEBUG(Lib_Net, "raw connect result = {}, errno = {}", result,
              result < 0 ? Common::NativeErrorToString(errno) : "none");
    return ConvertHostResult(result);
}

s32 PosixSocket::GetAddress(void* addr, u32* addrlen, AddressKind kind) {
    // Checked here because WriteAddress treats a null length as nothing to do and would report
    // success.
    if (addrlen == nullptr) {
        return SocketFail(ORBIS_NET_EFAULT);
    }
    sockaddr_in host{};
    socklen_t host_len = sizeof(host);
    {
        // Held for the host call alone; the copies to the game work on local data.
        std::scoped_lock lock{mutex};
        const int fd = sock.load();
        auto* const out = reinterpret_cast<sockaddr*>(&host);
        const int result = kind == AddressKind::Local ? ::getsockname(fd, out, &host_len)
                                                      : ::getpeername(fd, out, &host_len);
        if (result < 0) {
            return ConvertHostResult(result);
        }
    }
    // Without an address buffer the game still learns the length it needs, 16, which WriteAddress
    // would skip.
    if (addr == nullptr) {
        constexpr u32 full = sizeof(OrbisNetSockaddr);
        return Core::WriteGuestRecord(addrlen, full) ? 0 : SocketFail(ORBIS_NET_EFAULT);
    }
    return WriteAddress(addr, addrlen, host) ? 0 : SocketFail(ORBIS_NET_EFAULT);
}

s32 PosixSocket::GetSocketAddress(void* addr, u32* addrlen) {
    return GetAddress(addr, addrlen, AddressKind::Local);
}

s32 PosixSocket::GetPeerName(void* addr, u32* addrlen) {
    return GetAddress(addr, addrlen, AddressKind::Peer);
}

} // namespace Libraries::Net
