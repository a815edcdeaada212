#pragma once

#include "core/libraries/network/socket.h"
#include <atomic>
#include <sys/socket.h>

struct sockaddr_in;

namespace Libraries::Net {

/// The guest errno of a host socket error, by the error's name; errors without a console
/// counterpart of their own become ORBIS_NET_EINTERNAL.
s32 HostErrorToNet(int host_errno);

/// A non-negative host result unchanged; a negative one sets the guest errno from the host's
/// errno and answers -1.
s32 ConvertHostResult(s64 host_result);

/// The host record of a guest IPv4 address record of `addrlen` bytes, reading no byte past
/// min(addrlen, 16). False (errno set) for a null or unreadable record or one too short to
/// hold a port and an address.
bool SockAddrToHost(const void* guest, u32 addrlen, sockaddr_in& host);
/// The guest record of a host address: zeroed, then family, port and address.
OrbisNetSockaddr SockAddrFromHost(const sockaddr_in& host);

/// The host flags of the guest's send and receive flags (peek, wait-all on stream sockets,
/// don't-wait); every other guest bit is dropped.
int HostMessageFlags(s32 guest_flags, s32 socket_type);

/// What the guest sockets over one host socket descriptor share, the network and the local
/// kinds alike: the descriptor, closing, shutting down, listening, sends, and messages as one
/// host sendmsg or recvmsg. Each kind says how its address records cross.
class HostBackedSocket : public Socket {
public:
    using Socket::Socket;

    bool IsValid() const final { return sock.load() >= 0; }
    s32 Close() final;
    s32 Shutdown(s32 how) final;
    s32 Listen(s32 backlog) final;
    s32 SendMessageA(const OrbisNetMsghdr* msg, s32 flags) final;
    s32 SendPacket(const void* msg, u32 len, s32 flags, const void* to, u32 tolen) final;
    s32 ReceiveMessage(OrbisNetMsghdr* msg, s32 flags) final;
    s32 fstat(Core::FileSys::OrbisKernelStat* stat) final;
    std::optional<int> Native() final;

protected:
    /// Runs in Close with both locks held, once the host descriptor was taken and before it
    /// is closed.
    virtual void Closing() {}
    /// The host record of a guest destination address of addrlen bytes, and its length; false
    /// with the guest errno set when the record is refused.
    virtual bool AddressToHost(const void* addr, u32 addrlen, sockaddr_storage& host,
                                      socklen_t& host_len) = 0;
    /// Writes a received message's sender to msg.msg_name (not null) and sets
    /// msg.msg_namelen; false when the guest's record cannot be written.
    virtual bool WriteMessageAddress(OrbisNetMsghdr& msg, const sockaddr_storage& host,
                                     socklen_t host_len) = 0;

    /// The host's accept on this socket (mutex held inside): the accepted descriptor, in this
    /// socket's blocking mode, or -1 with the host's errno.
    int AcceptHost(sockaddr* host, socklen_t* host_len);

    /// -1 once closed; a closed socket's calls fail with EBADF.
    std::atomic<int> sock{-1};

private:
    s32 Transfer(OrbisNetMsghdr* msg, s32 flags, bool send);
};

/// A guest socket over one host socket of the network families. Console-only options are kept
/// in the object and never reach the host.
class PosixSocket final : public HostBackedSocket {
public:
    /// A new host socket of the guest's family, type and protocol (IsValid false when the host
    /// refuses it).
    PosixSocket(s32 family, s32 type, s32 protocol);
    /// Takes over a host socket the host handed out (accept, socketpair).
    PosixSocket(int host_socket, s32 type);
    ~PosixSocket() override = default;

    s32 SetSocketOptions(s32 level, s32 optname, const void* optval, u32 optlen) override;
    s32 GetSocketOptions(s32 level, s32 optname, void* optval, u32* optlen) override;
    s32 Bind(const void* addr, u32 addrlen) override;
    std::shared_ptr<Socket> Accept(void* addr, u32* addrlen) override;
    s32 ReceivePacket(void* buf, u32 len, s32 flags, void* from, u32* fromlen) override;
    s32 Connect(const void* addr, u32 addrlen) override;
    s32 GetSocketAddress(void* addr, u32* addrlen) override;
    s32 GetPeerName(void* addr, u32* addrlen) override;

private:
    enum class AddressKind { Local, Peer };
    /// The field of a console-only option that is only kept and read back, or null (mutex
    /// held).
    s32* Kept(s32 level, s32 optname);
    s32 GetAddress(void* addr, u32* addrlen, AddressKind kind);
    bool AddressToHost(const void* addr, u32 addrlen, sockaddr_storage& host,
                              socklen_t& host_len) override;
    bool WriteMessageAddress(OrbisNetMsghdr& msg, const sockaddr_storage& host,
                             socklen_t host_len) override;

    s32 connect_timeout = 0;
    s32 reuse_port = 0;
    s32 one_broadcast = 0;
    s32 use_crypto = 0;
    s32 use_signature = 0;
    s32 nonblocking = 0;
    s32 ttl_check = 0;
    s32 max_ttl = 0;
    s32 mss_to_advertise = 0;
};

} // namespace Libraries::Net
