// Guest local sockets over host local sockets, and the peer-to-peer sockets that only
// pretend.

#include "core/libraries/network/unix_sockets.h"

#include "common/io_file.h"
#include "common/logging/log.h"
#include "core/file_sys/handle_table.h"
#include "core/guest_copy.h"
#include "core/libraries/network/net_error.h"
#include "core/libraries/network/posix_sockets.h"
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>
#include <mutex>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace Libraries::Net {

namespace {

// One length byte, one family byte and the path field: 1 + 1 + 104 = 106. This is the length
// reported to the guest however short the path is.
constexpr u32 GuestRecordSize = sizeof(OrbisNetSockaddrUn);
constexpr std::size_t GuestPathBytes = sizeof(OrbisNetSockaddrUn::sun_path);

/// The private folder of this process's local sockets and the guest path of each host file
/// in it. The folder is removed when the process ends.
class LocalPaths {
public:
    // Built on first use, which C++ makes safe between threads, and destroyed at normal process
    // exit, when the destructor removes the folder.
    static LocalPaths& Get() {
        static LocalPaths paths;
        return paths;
    }

    // The same guest path gives the same host path each time, which is how a Connect finds the
    // file an earlier Bind made. An empty result means there is no folder, and becomes EACCES in
    // LocalAddressToHost.
    std::string HostPath(std::string_view guest_path) {
        std::scoped_lock lock{mutex};
        if (folder.empty()) {
            return {};
        }
        // FNV-1a over the guest's bytes: a short fixed-length name whatever the guest path.
        u64 hash = 0xCBF29CE484222325ull;
        // The cast matters where char is signed: a byte such as 0xE9 would be sign-extended and
        // change the upper bits of the hash.
        for (const char c : guest_path) {
            hash = (hash ^ static_cast<u8>(c)) * 0x100000001B3ull;
        }
        // Padding to 16 digits gives each host path the same length, the folder's plus 17, which
        // the constructor's length check relies on.
        std::string host = fmt::format("{}/{:016x}", folder, hash);
        // emplace leaves an existing entry as it is, so asking again for a path changes nothing.
        // Entries stay after their socket closes.
        guest_of_host.emplace(host, std::string{guest_path});
        return host;
    }

    /// The guest path a host file was made for; empty for any other host path.
    std::string GuestPath(const std::string& host_path) {
        std::scoped_lock lock{mutex};
        const auto it = guest_of_host.find(host_path);
        return it != guest_of_host.end() ? it->second : std::string{};
    }

private:
    LocalPaths() {
        const char* tmp = std::getenv("TMPDIR");
        // An empty TMPDIR counts as unset; otherwise the folder would land in the root directory.
        std::string pattern = fmt::format("{}/vantor-local-XXXXXX",
                                          tmp != nullptr && *tmp != '\0' ? tmp : "/tmp");
        // mkdtemp replaces the X characters in place and needs a writable, zero-ended buffer.
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        // mkdtemp makes the folder 0700: only this user reaches the sockets in it.
        if (::mkdtemp(buffer.data()) != nullptr &&
            std::strlen(buffer.data()) + 18 < sizeof(sockaddr_un::sun_path)) {
            // The 18 spare bytes are a slash, 16 hash digits and the closing zero. With Linux's
            // 108-byte field a folder path of 89 bytes passes (107 < 108) and one of 90 does not.
            // LocalAddressToHost copies host paths without a check of its own because of this.
            folder = buffer.data();
        } else {
            LOG_ERROR(Lib_Net, "no private folder for local sockets: {}",
                      Common::NativeErrorToString(errno));
        }
    }
    ~LocalPaths() {
        if (!folder.empty()) {
            // The error_code form is used so that a failed removal does not throw out of a
            // destructor.
            std::error_code ec;
            std::filesystem::remove_all(folder, ec);
        }
    }

    // Guards the map, which sockets on several threads share. The folder is set in the constructor
    // and not changed after it.
    std::mutex mutex;
    std::string folder;
    std::unordered_map<std::string, std::string> guest_of_host;
};

/// The host record of a guest local address of addrlen bytes: the path is at most what the
/// length byte, the guest's addrlen and the 104-byte field allow, up to its first zero.
bool LocalAddressToHost(const void* guest, u32 addrlen, sockaddr_un& host) {
    if (guest == nullptr) {
        SocketFail(ORBIS_NET_EFAULT);
        return false;
    }
    // The smallest usable address: the length byte, the family byte and one byte of path. It also
    // keeps size - 2 below from wrapping.
    if (addrlen < 3) {
        SocketFail(ORBIS_NET_EINVAL);
        return false;
    }
    // Zeroed first, so the bytes a short guest address does not cover read as the end of the path.
    OrbisNetSockaddrUn record{};
    const u32 size = std::min(addrlen, GuestRecordSize);
    if (!Core::CopyFromGuest(&record, guest, size)) {
        SocketFail(ORBIS_NET_EFAULT);
        return false;
    }
    if (record.sun_family != ORBIS_NET_AF_UNIX) {
        SocketFail(ORBIS_NET_EAFNOSUPPORT);
        return false;
    }
    // For "/tmp/a" with addrlen 8 the limit is at most 8 - 2 = 6, the whole path. With addrlen 106
    // and a length byte of 8 that counts the header too, the limit is 8 and the first zero still
    // ends the path at 6.
    const std::size_t limit =
        std::min<std::size_t>({record.sun_len, size - 2u, GuestPathBytes});
    const std::string_view field{record.sun_path, limit};
    const std::string_view path = field.substr(0, field.find('\0'));
    // Reached with a length byte of 0 or a path that starts with a zero byte, so such names never
    // get to the host.
    if (path.empty()) {
        SocketFail(ORBIS_NET_EINVAL);
        return false;
    }
    const std::string host_path = LocalSocketHostPath(path);
    if (host_path.empty()) {
        SocketFail(ORBIS_NET_EACCES);
        return false;
    }
    // The zero fill also ends the path copied below, which Bind relies on when it reads sun_path
    // back as a string.
    host = {};
    host.sun_family = AF_UNIX;
    std::memcpy(host.sun_path, host_path.data(), host_path.size());
    return true;
}

/// The guest record of a host local address: the guest's own path (none for a host path it
/// did not name), written up to the guest's length, then the length 106.
bool WriteLocalAddress(void* addr, u32* addrlen, const sockaddr_un& host, socklen_t host_len) {
    // The caller did not ask for an address, which counts as success.
    if (addr == nullptr || addrlen == nullptr) {
        return true;
    }
    u32 guest_len = 0;
    if (!Core::ReadGuestRecord(addrlen, guest_len)) {
        return false;
    }
    // An unnamed host socket reports a length that covers only the family, giving 0 here. The
    // upper bound is needed because the kernel may report a length larger than the structure.
    const std::size_t path_room =
        host_len > offsetof(sockaddr_un, sun_path)
            ? std::min<std::size_t>(host_len - offsetof(sockaddr_un, sun_path),
                                    sizeof(host.sun_path))
            : 0;
    const std::string_view field{host.sun_path, path_room};
    const std::string guest_path =
        LocalPaths::Get().GuestPath(std::string{field.substr(0, field.find('\0'))});
    OrbisNetSockaddrUn record{};
    const std::size_t n = std::min(guest_path.size(), GuestPathBytes);
    // Holds the count of path bytes, not the record's size, so "/tmp/a" gives 6.
    // LocalAddressToHost reads it the same way, so an address given out here can be used in a
    // later Connect.
    record.sun_len = static_cast<u8>(n);
    record.sun_family = ORBIS_NET_AF_UNIX;
    std::memcpy(record.sun_path, guest_path.data(), n);
    // With a guest length of 16 only the first 16 bytes are written, but addrlen still becomes
    // 106, which tells the game that the address was cut.
    const u32 size = std::min(guest_len, GuestRecordSize);
    return Core::CopyToGuest(addr, &record, size) &&
           Core::WriteGuestRecord(addrlen, GuestRecordSize);
}

// Logs the operation and answers 0, which the operations that pretend to succeed return as it is;
// those that must fail ignore it and set EAGAIN themselves.
s32 P2PStub(const char* name) {
    LOG_ERROR(Lib_Net, "(STUBBED) called ({})", name);
    return 0;
}

} // namespace

std::string LocalSocketHostPath(std::string_view guest_path) {
    return LocalPaths::Get().HostPath(guest_path);
}

UnixSocket::UnixSocket(s32 type, s32 protocol) : HostBackedSocket{type} {
    int host_type = -1;
    if (type == ORBIS_NET_SOCK_STREAM) {
        host_type = SOCK_STREAM;
    } else if (type == ORBIS_NET_SOCK_DGRAM) {
        host_type = SOCK_DGRAM;
    } else {
        // With an unknown type, as with a host refusal below, sock is never assigned. The
        // constructor reports nothing to its caller; sys_socketex asks IsValid afterwards.
        return;
    }
    const int fd = ::socket(AF_UNIX, host_type | SOCK_CLOEXEC, protocol);
    if (fd < 0) {
        LOG_ERROR(Lib_Net, "host refused a local socket of type {} protocol {}: {}", type,
                  protocol, Common::NativeErrorToString(errno));
        return;
    }
    sock = fd;
}

// Takes over a host socket that is already open, from Accept or sys_socketpair. The HostSocket
// wrapper keeps this apart from the constructor that takes two plain numbers.
UnixSocket::UnixSocket(HostSocket host_socket, s32 type) : HostBackedSocket{type} {
    sock = host_socket.fd;
}

void UnixSocket::Closing() {
    // Set only by a successful Bind, so accepted, paired and merely connected sockets remove no
    // file.
    if (!bound_path.empty()) {
        // The name goes with the socket, so the game can bind the same path again.
        ::unlink(bound_path.c_str());
        bound_path.clear();
    }
}

// No option is supported on local sockets: each request is logged and refused, and the value is
// not read.
s32 UnixSocket::SetSocketOptions(s32 level, s32 optname, const void*, u32) {
    std::scoped_lock lock{mutex};
    LOG_ERROR(Lib_Net, "Unknown level = {} optname = {}", level, optname);
    return SocketFail(ORBIS_NET_ENOPROTOOPT);
}

s32 UnixSocket::GetSocketOptions(s32 level, s32 optname, void*, u32*) {
    std::scoped_lock lock{mutex};
    LOG_ERROR(Lib_Net, "Unknown level = {} optname = {}", level, optname);
    return SocketFail(ORBIS_NET_ENOPROTOOPT);
}

s32 UnixSocket::Bind(const void* addr, u32 addrlen) {
    sockaddr_un host{};
    if (!LocalAddressToHost(addr, addrlen, host)) {
        return -1;
    }
    std::scoped_lock lock{mutex};
    const s32 result = ConvertHostResult(
        ::bind(sock.load(), reinterpret_cast<const sockaddr*>(&host), sizeof(host)));
    if (result == 0) {
        // Recorded only on success. After a bind that failed because the path is in use, Closing
        // would otherwise delete the file of the socket that owns it.
        bound_path = host.sun_path;
    }
    return result;
}

s32 UnixSocket::ReceivePacket(void* buf, u32 len, s32 flags, void* from, u32* fromlen) {
    const int host_flags = HostMessageFlags(flags, socket_type);
    // A lock apart from the one Bind and Connect take, so a receive that blocks for long does not
    // hold those up.
    std::scoped_lock lock{receive_mutex};
    const int fd = sock.load();
    // Without a sender address to fill in, fromlen is not looked at.
    if (from == nullptr) {
        return ConvertHostResult(::recv(fd, buf, len, host_flags));
    }
    // The length is read before the receive, so that a bad one loses no message.
    u32 guest_len = 0;
    if (fromlen != nullptr && !Core::ReadGuestRecord(fromlen, guest_len)) {
        return SocketFail(ORBIS_NET_EFAULT);
    }
    sockaddr_un host{};
    socklen_t host_len = sizeof(host);
    const s32 result = ConvertHostResult(
        ::recvfrom(fd, buf, len, host_flags, reinterpret_cast<sockaddr*>(&host), &host_len));
    // Kept because writing the address may change the guest errno. A failed receive still writes
    // an empty address, and its own error, such as EAGAIN, is put back below.
    const int saved = *Libraries::Kernel::__Error();
    if (result < 0) {
        host_len = 0; // nothing came: an empty address
    }
    if (!WriteLocalAddress(from, fromlen, host, host_len)) {
        return SocketFail(ORBIS_NET_EFAULT);
    }
    if (result < 0) {
        Libraries::Kernel::SetPosixErrno(saved);
    }
    return result;
}

bool UnixSocket::AddressToHost(const void* addr, u32 addrlen, sockaddr_storage& host,
                                      socklen_t& host_len) {
    sockaddr_un record{};
    if (!LocalAddressToHost(addr, addrlen, record)) {
        return false;
    }
    // Guards the copy into the larger generic record.
    static_assert(sizeof(record) <= sizeof(host));
    std::memcpy(&host, &record, sizeof(record));
    host_len = sizeof(record);
    return true;
}

bool UnixSocket::WriteMessageAddress(OrbisNetMsghdr& msg, const sockaddr_storage& host,
                                     socklen_t host_len) {
    sockaddr_un from{};
    std::memcpy(&from, &host, sizeof(from));
    // The header keeps the count of bytes really written: 16 stays 16 and 200 becomes 106.
    // WriteLocalAddress stores 106 through its length pointer, so it is given the local copy.
    msg.msg_namelen = std::min<u32>(msg.msg_namelen, GuestRecordSize);
    u32 size = msg.msg_namelen;
    return WriteLocalAddress(msg.msg_name, &size, from, host_len);
}

std::shared_ptr<Socket> UnixSocket::Accept(void* addr, u32* addrlen) {
    sockaddr_un host{};
    socklen_t host_len = sizeof(host);
    const int accepted = AcceptHost(reinterpret_cast<sockaddr*>(&host), &host_len);
    if (accepted < 0) {
        // Called for its effect alone: it turns the host's errno into the guest's, which
        // sys_accept then checks.
        ConvertHostResult(-1);
        return nullptr;
    }
    if (!WriteLocalAddress(addr, addrlen, host, host_len)) {
        ::close(accepted);
        SocketFail(ORBIS_NET_EFAULT);
        return nullptr;
    }
    // The new socket has the listener's type and no bound path, so closing it leaves the
    // listener's file in place.
    return std::make_shared<UnixSocket>(HostSocket{accepted}, socket_type);
}

s32 UnixSocket::Connect(const void* addr, u32 addrlen) {
    sockaddr_un host{};
    if (!LocalAddressToHost(addr, addrlen, host)) {
        return -1;
    }
    // Held for the whole connect, so a Bind or an address query on this socket waits until it
    // ends.
    std::scoped_lock lock{mutex};
    int result = -1;
    do {
        // Only an interrupted connect is made again: one in progress would answer EALREADY.
        result = ::connect(sock.load(), reinterpret_cast<const sockaddr*>(&host), sizeof(host));
        LOG_DEBUG(Lib_Net, "raw connect result = {}, errno = {}", result,
                  result < 0 ? Common::NativeErrorToString(errno) : "none");
    } while (result < 0 && errno == EINTR);
    return ConvertHostResult(result);
}

s32 UnixSocket::GetAddress(void* addr, u32* addrlen, bool peer) {
    if (addrlen == nullptr) {
        return SocketFail(ORBIS_NET_EFAULT);
    }
    sockaddr_un host{};
    socklen_t host_len = sizeof(host);
    {
        // Covers the host call only; guest memory is written after the lock is released.
        std::scoped_lock lock{mutex};
        const int fd = sock.load();
        auto* const out = reinterpret_cast<sockaddr*>(&host);
        const int result =
            peer ? ::getpeername(fd, out, &host_len) : ::getsockname(fd, out, &host_len);
        if (result < 0) {
            return ConvertHostResult(result);
        }
    }
    // A null addr asks for the length alone. WriteLocalAddress would return without writing
    // anything here, so 106 is stored directly.
    if (addr == nullptr) {
        return Core::WriteGuestRecord(addrlen, GuestRecordSize) ? 0
                                                                 : SocketFail(ORBIS_NET_EFAULT);
    }
    return WriteLocalAddress(addr, addrlen, host, host_len) ? 0 : SocketFail(ORBIS_NET_EFAULT);
}

s32 UnixSocket::GetSocketAddress(void* addr, u32* addrlen) {
    return GetAddress(addr, addrlen, false);
}

s32 UnixSocket::GetPeerName(void* addr, u32* addrlen) {
    LOG_DEBUG(Lib_Net, "called");
    return GetAddress(addr, addrlen, true);
}

// The calls from here on touch no host socket. Those that set up or query the socket log and
// answer 0, so a game goes on as if they had worked.
s32 P2PSocket::Close() {
    return P2PStub("Close");
}
s32 P2PSocket::Shutdown(s32) {
    return P2PStub("Shutdown");
}
s32 P2PSocket::SetSocketOptions(s32, s32, const void*, u32) {
    return P2PStub("SetSocketOptions");
}
s32 P2PSocket::GetSocketOptions(s32, s32, void*, u32*) {
    return P2PStub("GetSocketOptions");
}
s32 P2PSocket::Bind(const void*, u32) {
    return P2PStub("Bind");
}
s32 P2PSocket::Listen(s32) {
    return P2PStub("Listen");
}
s32 P2PSocket::SendMessageA(const OrbisNetMsghdr*, s32) {
    P2PStub("SendMessage");
    // Answers as a non-blocking socket that cannot send yet would, so the game is not told that
    // data went out.
    return SocketFail(ORBIS_NET_EAGAIN);
}
s32 P2PSocket::SendPacket(const void*, u32, s32, const void*, u32) {
    P2PStub("SendPacket");
    return SocketFail(ORBIS_NET_EAGAIN);
}
std::shared_ptr<Socket> P2PSocket::Accept(void*, u32*) {
    P2PStub("Accept");
    // With EAGAIN set, sys_accept takes the null result for a listener nobody has called and adds
    // no error line.
    SocketFail(ORBIS_NET_EAGAIN);
    return nullptr;
}
s32 P2PSocket::ReceiveMessage(OrbisNetMsghdr*, s32) {
    P2PStub("ReceiveMessage");
    return SocketFail(ORBIS_NET_EAGAIN);
}
s32 P2PSocket::ReceivePacket(void*, u32, s32, void*, u32*) {
    P2PStub("ReceivePacket");
    // Looks like an empty queue: no data ever arrives, and buf and the sender's address are left
    // as they were.
    return SocketFail(ORBIS_NET_EAGAIN);
}
s32 P2PSocket::Connect(const void*, u32) {
    // Reports an immediate connection, although every later send and receive answers EAGAIN.
    return P2PStub("Connect");
}
s32 P2PSocket::GetSocketAddress(void*, u32*) {
    // Success with nothing written: addr and addrlen keep what the game had in them, as in
    // GetPeerName.
    return P2PStub("GetSocketAddress");
}
s32 P2PSocket::GetPeerName(void*, u32*) {
    return P2PStub("GetPeerName");
}
s32 P2PSocket::fstat(Core::FileSys::OrbisKernelStat*) {
    // The stat record is not filled in, though the result is 0.
    return P2PStub("fstat");
}

} // namespace Libraries::Net
