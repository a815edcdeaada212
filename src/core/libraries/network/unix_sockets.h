#pragma once

#include "core/libraries/network/posix_sockets.h"
#include <string>

namespace Libraries::Net {

/// The guest's local address record: length (the path's), family 1, the path.
struct OrbisNetSockaddrUn {
    u8 sun_len;
    u8 sun_family;
    char sun_path[104];
};
static_assert(sizeof(OrbisNetSockaddrUn) == 106);

/// Where a guest's local socket path lives on the host: a file named after a hash of the path
/// in a private folder of this process (0700), so no guest path names a host socket of
/// anything else. Empty when that folder cannot be made.
std::string LocalSocketHostPath(std::string_view guest_path);

/// A guest local (family 1) stream or datagram socket over a host local socket. Guest paths
/// never reach the host as they are (see LocalSocketHostPath); the guest reads its own path
/// back. Flags reach the host by meaning, as on the network sockets.
class UnixSocket final : public HostBackedSocket {
public:
    /// A new host local socket of the guest's type (IsValid false when the host refuses it).
    UnixSocket(s32 type, s32 protocol);
    /// Takes over a host local socket the host handed out (socketpair, accept).
    struct HostSocket {
        int fd;
    };
    UnixSocket(HostSocket host_socket, s32 type);
    ~UnixSocket() override = default;

    s32 SetSocketOptions(s32 level, s32 optname, const void* optval, u32 optlen) override;
    s32 GetSocketOptions(s32 level, s32 optname, void* optval, u32* optlen) override;
    s32 Bind(const void* addr, u32 addrlen) override;
    std::shared_ptr<Socket> Accept(void* addr, u32* addrlen) override;
    s32 ReceivePacket(void* buf, u32 len, s32 flags, void* from, u32* fromlen) override;
    s32 Connect(const void* addr, u32 addrlen) override;
    s32 GetSocketAddress(void* addr, u32* addrlen) override;
    s32 GetPeerName(void* addr, u32* addrlen) override;

private:
    s32 GetAddress(void* addr, u32* addrlen, bool peer);
    void Closing() override;
    bool AddressToHost(const void* addr, u32 addrlen, sockaddr_storage& host,
                              socklen_t& host_len) override;
    bool WriteMessageAddress(OrbisNetMsghdr& msg, const sockaddr_storage& host,
                             socklen_t host_len) override;

    /// The host file this socket bound (mutex held), removed when it closes.
    std::string bound_path;
};

/// The console's peer-to-peer socket types (6 and 10): no host socket; sends and receives
/// would always block, everything else succeeds without effect.
class P2PSocket final : public Socket {
public:
    explicit P2PSocket(s32 type) : Socket{type} {}

    bool IsValid() const override { return true; }
    s32 Close() override;
    s32 Shutdown(s32 how) override;
    s32 SetSocketOptions(s32 level, s32 optname, const void* optval, u32 optlen) override;
    s32 GetSocketOptions(s32 level, s32 optname, void* optval, u32* optlen) override;
    s32 Bind(const void* addr, u32 addrlen) override;
    s32 Listen(s32 backlog) override;
    s32 SendMessageA(const OrbisNetMsghdr* msg, s32 flags) override;
    s32 SendPacket(const void* msg, u32 len, s32 flags, const void* to, u32 tolen) override;
    std::shared_ptr<Socket> Accept(void* addr, u32* addrlen) override;
    s32 ReceiveMessage(OrbisNetMsghdr* msg, s32 flags) override;
    s32 ReceivePacket(void* buf, u32 len, s32 flags, void* from, u32* fromlen) override;
    s32 Connect(const void* addr, u32 addrlen) override;
    s32 GetSocketAddress(void* addr, u32* addrlen) override;
    s32 GetPeerName(void* addr, u32* addrlen) override;
    s32 fstat(Core::FileSys::OrbisKernelStat* stat) override;
    std::optional<int> Native() override { return std::nullopt; }
};

} // namespace Libraries::Net
