// libSceNet's epoll over guest sockets: readiness, the control rules, reused descriptors, and
// control and wait on two threads.

#include "core/file_sys/handle_table.h"
#include "core/libraries/network/epoll.h"
#include "core/libraries/network/net.h"
#include "core/libraries/network/socket.h"
#include <arpa/inet.h>
#include <chrono>
#include <future>
#include <thread>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace Libraries::Net;
using namespace std::chrono_literals;

// The low byte holds the errno value that the tests also read through NetErrno: 0x16 is 22 and
// 0x11 is 17.
constexpr s32 Ebadf = static_cast<s32>(0x80410109u);
constexpr s32 Eexist = static_cast<s32>(0x80410111u);
constexpr s32 Einval = static_cast<s32>(0x80410116u);

s32 NetErrno() {
    return *sceNetErrnoLoc();
}

/// A guest UDP socket bound to a loopback port, and a host socket that can send to it.
struct UdpTarget {
    s32 fd = -1;
    sockaddr_in address{};
    int sender = -1;

    // The port stays 0 in the bind, so a free one is assigned and read back with
    // sceNetGetsockname. It goes into the host address unchanged, because both structures hold it
    // in network order.
    UdpTarget() {
        fd = sceNetSocket("target", ORBIS_NET_AF_INET, ORBIS_NET_SOCK_DGRAM, 0);
        OrbisNetSockaddr guest{};
        guest.sa_len = sizeof(guest);
        guest.sa_family = ORBIS_NET_AF_INET;
        guest.sin_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(sceNetBind(fd, &guest, sizeof(guest)), 0);
        u32 length = sizeof(guest);
        EXPECT_EQ(sceNetGetsockname(fd, &guest, &length), 0);
        address.sin_family = AF_INET;
        address.sin_port = guest.sin_port;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    }
    // Closing the guest socket gives its descriptor back, which AReusedDescriptorIsANewEntry
    // relies on.
    ~UdpTarget() {
        if (fd >= 0) {
            sceNetSocketClose(fd);
        }
        ::close(sender);
    }
    // One byte makes the target readable until it is received. A failed ASSERT here leaves just
    // this function, not the calling test.
    void Send() const {
        ASSERT_EQ(::sendto(sender, "x", 1, 0, reinterpret_cast<const sockaddr*>(&address),
                           sizeof(address)),
                  1);
    }
};

// The two middle fields stay zero: a wait fills in the descriptor itself, as the ident check below
// shows.
OrbisNetEpollEvent Interest(u32 events, u64 data) {
    return {events, 0, 0, data};
}

TEST(NetEpoll, SocketsReportTheirReadinessAndUserData) {
    EXPECT_EQ(sceNetEpollCreate("flags", 1), Einval);
    EXPECT_EQ(NetErrno(), 22);
    EXPECT_EQ(sceNetEpollCreate(nullptr, 0), Einval);
    OrbisNetEpollEvent out[4]{};
    EXPECT_EQ(sceNetEpollWait(-1, out, 4, 0), Ebadf);
    // The epoll is looked up before the event is checked; the null event would otherwise give
    // EINVAL.
    EXPECT_EQ(sceNetEpollControl(123456, ORBIS_NET_EPOLL_CTL_ADD, 0, nullptr), Ebadf);

    const s32 ep = sceNetEpollCreate("game", 0);
    ASSERT_GE(ep, 0);
    UdpTarget target;
    ASSERT_GE(target.fd, 0);
    // A socket descriptor is no epoll.
    EXPECT_EQ(sceNetEpollWait(target.fd, out, 4, 0), Ebadf);

    auto in = Interest(ORBIS_NET_EPOLLIN, 0x1234);
    ASSERT_EQ(sceNetEpollControl(ep, ORBIS_NET_EPOLL_CTL_ADD, target.fd, &in), 0);
    EXPECT_EQ(sceNetEpollControl(ep, ORBIS_NET_EPOLL_CTL_ADD, target.fd, &in), Eexist);
    EXPECT_EQ(NetErrno(), 17);
    // DEL takes a null event and ADD needs one, so the wrong choice is EINVAL in both directions.
    EXPECT_EQ(sceNetEpollControl(ep, ORBIS_NET_EPOLL_CTL_DEL, target.fd, &in), Einval);
    EXPECT_EQ(sceNetEpollControl(ep, ORBIS_NET_EPOLL_CTL_ADD, target.fd, nullptr), Einval);
    EXPECT_EQ(sceNetEpollControl(ep, 7, target.fd, &in), Einval);
    EXPECT_EQ(sceNetEpollControl(ep, ORBIS_NET_EPOLL_CTL_MOD, 123456, &in), Ebadf);
    EXPECT_EQ(sceNetEpollWait(ep, out, -1, 0), Einval);

    // 500 µs polls: nothing is ready yet.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(sceNetEpollWait(ep, out, 4, 500), 0);
    // Time-outs are in microseconds. Taken as milliseconds, 500 would last half a second and break
    // this bound.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms);

    target.Send();
    ASSERT_EQ(sceNetEpollWait(ep, out, 4, 2'000'000), 1);
    EXPECT_EQ(out[0].events, ORBIS_NET_EPOLLIN);
    EXPECT_EQ(out[0].reserved, 0u);
    EXPECT_EQ(out[0].ident, static_cast<u64>(target.fd));
    EXPECT_EQ(out[0].data, 0x1234u);

    // Modified to writable: a UDP socket always is, and the new user data comes back.
    auto both = Interest(ORBIS_NET_EPOLLIN | ORBIS_NET_EPOLLOUT, 0x99);
    ASSERT_EQ(sceNetEpollControl(ep, ORBIS_NET_EPOLL_CTL_MOD, target.fd, &both), 0);
    // The datagram sent above is still unread, so EPOLLIN comes back beside EPOLLOUT, both in one
    // event.
    ASSERT_EQ(sceNetEpollWait(ep, out, 4, -1), 1);
    EXPECT_EQ(out[0].events, ORBIS_NET_EPOLLIN | ORBIS_NET_EPOLLOUT);
    EXPECT_EQ(out[0].data, 0x99u);

    // A descriptor that is no socket is accepted and never reported.
    auto& table = Core::FileSys::GetHandleTable();
    const s32 regular = table.CreateHandle();
    table.GetFile(regular)->is_opened = true;
    EXPECT_EQ(sceNetEpollControl(ep, ORBIS_NET_EPOLL_CTL_ADD, regular, &in), 0);

    ASSERT_EQ(sceNetEpollControl(ep, ORBIS_NET_EPOLL_CTL_DEL, target.fd, nullptr), 0);
    EXPECT_EQ(sceNetEpollControl(ep, ORBIS_NET_EPOLL_CTL_DEL, target.fd, nullptr), Ebadf);
    // The datagram is still waiting in the target, so 0 shows that DEL took the socket out and
    // that the plain handle reports nothing.
    EXPECT_EQ(sceNetEpollWait(ep, out, 4, 0), 0);
    table.DeleteHandle(regular);

    EXPECT_EQ(sceNetEpollDestroy(ep), 0);
    EXPECT_EQ(sceNetEpollDestroy(ep), Ebadf);
    EXPECT_EQ(sceNetEpollWait(ep, out, 4, 0), Ebadf);
}

TEST(NetEpoll, AReusedDescriptorIsANewEntry) {
    const s32 ep = sceNetEpollCreate("reuse", 0);
    ASSERT_GE(ep, 0);
    s32 reused = -1;
    {
        // The scope closes the first socket while it is still registered, with no DEL before.
        UdpTarget first;
        auto in = Interest(ORBIS_NET_EPOLLIN, 1);
        ASSERT_EQ(sceNetEpollControl(ep, ORBIS_NET_EPOLL_CTL_ADD, first.fd, &in), 0);
        reused = first.fd;
    }
    UdpTarget second; // takes the freed slot
    // Without the same number again the rest would show nothing about reuse.
    ASSERT_EQ(second.fd, reused);
    auto in = Interest(ORBIS_NET_EPOLLIN, 2);
    // An entry left over from the closed socket would make this ADD fail with EEXIST, or hand back
    // its user data 1 instead of 2.
    ASSERT_EQ(sceNetEpollControl(ep, ORBIS_NET_EPOLL_CTL_ADD, second.fd, &in), 0);
    second.Send();
    OrbisNetEpollEvent out[4]{};
    ASSERT_EQ(sceNetEpollWait(ep, out, 4, 2'000'000), 1);
    EXPECT_EQ(out[0].data, 2u);
    EXPECT_EQ(sceNetEpollDestroy(ep), 0);
}

TEST(NetEpoll, ControlAndDestroyDoNotWaitBehindAWait) {
    const s32 ep = sceNetEpollCreate("threads", 0);
    ASSERT_GE(ep, 0);
    // The idle socket is registered but gets no data, so the wait starts with something to watch
    // and must end with 20, not 10.
    UdpTarget idle;
    UdpTarget busy;
    auto in = Interest(ORBIS_NET_EPOLLIN, 10);
    ASSERT_EQ(sceNetEpollControl(ep, ORBIS_NET_EPOLL_CTL_ADD, idle.fd, &in), 0);

    auto waiting = std::async(std::launch::async, [ep] {
        OrbisNetEpollEvent out[4]{};
        const s32 n = sceNetEpollWait(ep, out, 4, -1);
        // All bits set stands for a failed or empty wait and cannot be mistaken for 10 or 20.
        return n == 1 ? out[0].data : ~u64{0};
    });
    std::this_thread::sleep_for(50ms); // let the wait reach the host
    auto other = Interest(ORBIS_NET_EPOLLIN, 20);
    // If control waited behind a running wait, this call would hang, since that wait has no end
    // until busy gets its datagram.
    ASSERT_EQ(sceNetEpollControl(ep, ORBIS_NET_EPOLL_CTL_ADD, busy.fd, &other), 0);
    busy.Send();
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(waiting.get(), 20u);

    // Destroyed under a wait without end: the wait ends with EBADF.
    char byte = 0;
    ASSERT_EQ(sceNetRecv(busy.fd, &byte, 1, 0), 1); // nothing is ready any more
    auto ended = std::async(std::launch::async, [ep] {
        OrbisNetEpollEvent out[4]{};
        return sceNetEpollWait(ep, out, 4, -1);
    });
    std::this_thread::sleep_for(50ms);
    // busy is taken out and idle has no data, so what ends the second wait is the destroy.
    ASSERT_EQ(sceNetEpollControl(ep, ORBIS_NET_EPOLL_CTL_DEL, busy.fd, nullptr), 0);
    EXPECT_EQ(sceNetEpollDestroy(ep), 0);
    ASSERT_EQ(ended.wait_for(1s), std::future_status::ready);
    EXPECT_EQ(ended.get(), Ebadf);
}

} // namespace
