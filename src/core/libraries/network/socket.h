#pragma once

#include "common/types.h"
#include "core/file_sys/guest_types.h"
#include "core/libraries/kernel/kernel.h"
#include "core/libraries/network/net_error.h"
#include <memory>
#include <mutex>
#include <optional>

namespace Libraries::Net {

/// The guest's IPv4 address record (16 bytes): length, family, port and address in network
/// order, eight zero bytes.
struct OrbisNetSockaddr {
    u8 sa_len;
    u8 sa_family;
    u16 sin_port;
    u32 sin_addr;
    u8 sin_zero[8];
};
static_assert(sizeof(OrbisNetSockaddr) == 16);

/// One buffer of a guest message: data pointer and 64-bit length (as the host's iovec).
struct OrbisNetIovec {
    void* iov_base;
    u64 iov_len;
};
static_assert(sizeof(OrbisNetIovec) == 16);

/// The guest's message record of sendmsg and recvmsg (FreeBSD field widths).
struct OrbisNetMsghdr {
    void* msg_name;
    u32 msg_namelen;
    OrbisNetIovec* msg_iov;
    s32 msg_iovlen;
    void* msg_control;
    u32 msg_controllen;
    s32 msg_flags;
};
static_assert(sizeof(OrbisNetMsghdr) == 48);

inline constexpr s32 ORBIS_NET_AF_UNIX = 1;
inline constexpr s32 ORBIS_NET_AF_INET = 2;
inline constexpr s32 ORBIS_NET_AF_INET6 = 28;

inline constexpr s32 ORBIS_NET_SOCK_STREAM = 1;
inline constexpr s32 ORBIS_NET_SOCK_DGRAM = 2;
inline constexpr s32 ORBIS_NET_SOCK_RAW = 3;
inline constexpr s32 ORBIS_NET_SOCK_DGRAM_P2P = 6;
inline constexpr s32 ORBIS_NET_SOCK_STREAM_P2P = 10;

inline constexpr s32 ORBIS_NET_MSG_PEEK = 0x2;
inline constexpr s32 ORBIS_NET_MSG_WAITALL = 0x40;
inline constexpr s32 ORBIS_NET_MSG_DONTWAIT = 0x80;

/// The most buffers one guest message may name; more fail with EMSGSIZE.
inline constexpr s32 MaxMessageBuffers = 1024;

/// A guest socket behind a descriptor of type Socket. Every pointer argument is the game's and
/// is copied through the guarded copies; a bad one fails with EFAULT. Results are a count or 0,
/// else -1 with the guest errno set to a console errno number (Accept: an empty pointer).
/// Thread-safe: `mutex` serialises the operations but the receives, which take
/// `receive_mutex` so that a waiting receive holds back no send, option call or Close;
/// IsValid, Shutdown, fstat and Native take no lock.
class Socket {
public:
    explicit Socket(s32 type = 0) : socket_type{type} {}
    virtual ~Socket() = default;

    virtual bool IsValid() const = 0;
    virtual s32 Close() = 0;
    virtual s32 Shutdown(s32 how) = 0;
    virtual s32 SetSocketOptions(s32 level, s32 optname, const void* optval, u32 optlen) = 0;
    virtual s32 GetSocketOptions(s32 level, s32 optname, void* optval, u32* optlen) = 0;
    virtual s32 Bind(const void* addr, u32 addrlen) = 0;
    virtual s32 Listen(s32 backlog) = 0;
    virtual s32 SendMessageA(const OrbisNetMsghdr* msg, s32 flags) = 0;
    virtual s32 SendPacket(const void* msg, u32 len, s32 flags, const void* to, u32 tolen) = 0;
    virtual std::shared_ptr<Socket> Accept(void* addr, u32* addrlen) = 0;
    virtual s32 ReceiveMessage(OrbisNetMsghdr* msg, s32 flags) = 0;
    virtual s32 ReceivePacket(void* buf, u32 len, s32 flags, void* from, u32* fromlen) = 0;
    virtual s32 Connect(const void* addr, u32 addrlen) = 0;
    virtual s32 GetSocketAddress(void* addr, u32* addrlen) = 0;
    virtual s32 GetPeerName(void* addr, u32* addrlen) = 0;
    virtual s32 fstat(Core::FileSys::OrbisKernelStat* stat) = 0;
    /// The host socket descriptor that readiness waits poll, when there is one.
    virtual std::optional<int> Native() = 0;

    std::mutex mutex;
    std::mutex receive_mutex;
    /// The type the socket was created with; 0 for one the host handed over.
    s32 socket_type;
};

/// Sets the guest errno and answers -1.
inline s32 SocketFail(s32 error) {
    Libraries::Kernel::SetPosixErrno(error);
    return -1;
}

/// A socket that is not connected to anything: every operation fails with EBADF and there is
/// no host descriptor to wait on.
class NullSocket : public Socket {
public:
    bool IsValid() const override { return true; }
    s32 Close() override { return 0; }
    s32 Shutdown(s32) override { return SocketFail(ORBIS_NET_EBADF); }
    s32 SetSocketOptions(s32, s32, const void*, u32) override {
        return SocketFail(ORBIS_NET_EBADF);
    }
    s32 GetSocketOptions(s32, s32, void*, u32*) override { return SocketFail(ORBIS_NET_EBADF); }
    s32 Bind(const void*, u32) override { return SocketFail(ORBIS_NET_EBADF); }
    s32 Listen(s32) override { return SocketFail(ORBIS_NET_EBADF); }
    s32 SendMessageA(const OrbisNetMsghdr*, s32) override { return SocketFail(ORBIS_NET_EBADF); }
    s32 SendPacket(const void*, u32, s32, const void*, u32) override {
        return SocketFail(ORBIS_NET_EBADF);
    }
    std::shared_ptr<Socket> Accept(void*, u32*) override {
        SocketFail(ORBIS_NET_EBADF);
        return nullptr;
    }
    s32 ReceiveMessage(OrbisNetMsghdr*, s32) override { return SocketFail(ORBIS_NET_EBADF); }
    s32 ReceivePacket(void*, u32, s32, void*, u32*) override { return SocketFail(ORBIS_NET_EBADF); }
    s32 Connect(const void*, u32) override { return SocketFail(ORBIS_NET_EBADF); }
    s32 GetSocketAddress(void*, u32*) override { return SocketFail(ORBIS_NET_EBADF); }
    s32 GetPeerName(void*, u32*) override { return SocketFail(ORBIS_NET_EBADF); }
    s32 fstat(Core::FileSys::OrbisKernelStat* stat) override {
        if (stat == nullptr) {
            return SocketFail(ORBIS_NET_EFAULT);
        }
        *stat = {};
        return 0;
    }
    std::optional<int> Native() override { return std::nullopt; }
};

} // namespace Libraries::Net
