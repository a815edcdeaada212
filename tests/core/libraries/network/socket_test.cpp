// Guest sockets against the Linux kernel, through the socket calls. Every peer is started by
// the test on 127.0.0.1; every wait is bounded.

#include "core/file_sys/handle_table.h"
#include "core/libraries/kernel/file_system.h"
#include "core/libraries/kernel/kernel.h"
#include "core/libraries/kernel/kernel_services.h"
#include "core/libraries/network/net.h"
#include "core/libraries/kernel/socket_calls.h"
#include "core/libraries/network/posix_sockets.h"
#include "core/libraries/network/sys_net.h"
#include "core/libraries/network/unix_sockets.h"
#include "support/log_capture.h"
#include <filesystem>
#include "support/wait.h"
#include <arpa/inet.h>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace Libraries::Net;

// The guest's number for the socket level. It differs from Linux's SOL_SOCKET, so guest calls
// below take this one and direct host calls take the host's.
constexpr s32 SolSocket = 0xFFFF;

// This is the kernel library's errno, which the sys_ calls set. It is neither the host's errno nor
// the one behind sceNetErrnoLoc.
s32 Errno() {
    return *Libraries::Kernel::__Error();
}

// The port is given in host order and converted here, so a port taken from a host record must go
// through ntohs first. Port 0 lets the kernel choose when the record is used to bind.
OrbisNetSockaddr Loopback(u16 port) {
    OrbisNetSockaddr record{};
    record.sa_len = sizeof(record);
    record.sa_family = ORBIS_NET_AF_INET;
    record.sin_port = htons(port);
    record.sin_addr = htonl(INADDR_LOOPBACK);
    return record;
}

// Gives the host descriptor behind a guest one, so tests can ask Linux directly what a guest call
// did. The result is -1 for an unknown descriptor, a record without a socket, or a socket with no
// host side, such as the peer-to-peer ones. The descriptor still belongs to the guest socket and
// must not be closed by the caller.
int NativeOf(s32 s) {
    const auto file = Core::FileSys::GetHandleTable().GetFile(s);
    return file && file->socket ? file->socket->Native().value_or(-1) : -1;
}

// Returns the port in host order, ready to pass to Loopback. After a failed query the result is 0
// and the expectation has already marked the test as failed.
u16 PortOf(s32 s) {
    OrbisNetSockaddr record{};
    u32 len = sizeof(record);
    EXPECT_EQ(sys_getsockname(s, &record, &len), 0);
    return ntohs(record.sin_port);
}

// The guest sockets a test made, closed at its end.
class NetSockets : public ::testing::Test {
protected:
    // Descriptors 0 to 2 are the standard streams, as in a running game.
    static void SetUpTestSuite() {
        // The handle table is shared by the whole process, so the streams are made only if
        // descriptor 0 is still free. Without them the first sockets could be given the numbers 0
        // to 2.
        if (!Core::FileSys::GetHandleTable().GetFile(0)) {
            Core::FileSys::GetHandleTable().CreateStdHandles();
        }
    }

    void TearDown() override {
        // A test that closes a descriptor itself must take it out of these lists. Otherwise it is
        // closed a second time here, by which time the number may belong to another socket.
        for (const s32 s : made) {
            sys_socketclose(s);
        }
        for (const int fd : host) {
            ::close(fd);
        }
    }

    // The helpers that return a value use EXPECT, because gtest's ASSERT macros return without
    // one. A test therefore goes on with a negative descriptor after a failure here.
    s32 Make(s32 type) {
        const s32 s = sys_socketex("test", ORBIS_NET_AF_INET, type, 0);
        EXPECT_GE(s, 0) << "errno " << Errno();
        made.push_back(s);
        return s;
    }

    // A guest listener on an ephemeral loopback port.
    s32 Listener(s32 backlog = 4) {
        const s32 s = Make(ORBIS_NET_SOCK_STREAM);
        // Binding to port 0 takes a free port; a test that needs the number asks PortOf.
        const auto address = Loopback(0);
        EXPECT_EQ(sys_bind(s, &address, sizeof(address)), 0);
        EXPECT_EQ(sys_listen(s, backlog), 0);
        return s;
    }

    // A guest socket connected to a host peer; the peer's end is returned too.
    std::pair<s32, int> ConnectedToHost() {
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        host.push_back(listener);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(address);
        EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), len), 0);
        // Listening has to come before the guest connects. The kernel completes the connection
        // into the backlog, so the connect returns before accept is called and one thread can play
        // both sides.
        EXPECT_EQ(::listen(listener, 1), 0);
        EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &len), 0);
        const s32 s = Make(ORBIS_NET_SOCK_STREAM);
        // The port goes back to host order here because Loopback converts it again.
        const auto guest = Loopback(ntohs(address.sin_port));
        EXPECT_EQ(sys_connect(s, &guest, sizeof(guest)), 0) << "errno " << Errno();
        const int peer = ::accept(listener, nullptr, nullptr);
        // The peer is added last, so a test that closes it early can drop it with pop_back.
        host.push_back(peer);
        return {s, peer};
    }

    // Guest descriptors, closed through sys_socketclose.
    std::vector<s32> made;
    // Host descriptors of the test's own peers, closed with the host's close.
    std::vector<int> host;
};

TEST_F(NetSockets, OptionsReachTheHostByMeaning) {
    struct Case {
        const char* what;
        s32 level, name, value;
        int host_level, host_name, host_value;
    };
    // Each row pairs the guest's level and name with the host's, and the value set with the value
    // the host must then report. They differ in the reuse-port row: the guest reads back its 1
    // while the host option stays 0.
    const Case cases[] = {
        {"reuse address", SolSocket, 0x4, 1, SOL_SOCKET, SO_REUSEADDR, 1},
        {"keep-alive", SolSocket, 0x8, 1, SOL_SOCKET, SO_KEEPALIVE, 1},
        {"no delay", 6, 1, 1, IPPROTO_TCP, TCP_NODELAY, 1},
        {"time to live", 0, 4, 17, IPPROTO_IP, IP_TTL, 17},
        {"reuse port is kept, not passed", SolSocket, 0x200, 1, SOL_SOCKET, SO_REUSEPORT, 0},
    };
    const s32 s = Make(ORBIS_NET_SOCK_STREAM);
    const int fd = NativeOf(s);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(sys_setsockopt(s, c.level, c.name, &c.value, sizeof(c.value)), 0);
        int host_value = -1;
        socklen_t host_len = sizeof(host_value);
        ASSERT_EQ(::getsockopt(fd, c.host_level, c.host_name, &host_value, &host_len), 0);
        EXPECT_EQ(host_value, c.host_value);
        // The second read goes through the guest call, so an option that is merely remembered must
        // answer just like one the host holds.
        s32 read_back = -1;
        u32 len = sizeof(read_back);
        ASSERT_EQ(sys_getsockopt(s, c.level, c.name, &read_back, &len), 0);
        EXPECT_EQ(read_back, c.value);
        EXPECT_EQ(len, 4u);
    }

    // Timeouts keep their full microseconds and read back in the guest's form.
    struct Timeout {
        s32 name;
        int host_name;
        s32 us;
    };
    // The guest gives a timeout as one count of microseconds, the host takes a timeval: 2'500'000
    // becomes 2 s and 500'000 us. The 999 case catches rounding down to whole milliseconds, which
    // would give 0, and Linux takes a zero timeout as waiting without limit.
    for (const Timeout t :
         {Timeout{0x1105, SO_SNDTIMEO, 2'500'000}, Timeout{0x1106, SO_RCVTIMEO, 999}}) {
        SCOPED_TRACE(t.us);
        ASSERT_EQ(sys_setsockopt(s, SolSocket, t.name, &t.us, sizeof(t.us)), 0);
        timeval host_value{};
        socklen_t host_len = sizeof(host_value);
        ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, t.host_name, &host_value, &host_len), 0);
        // Linux rounds up to its clock tick: under a millisecond stays a timeout.
        const s64 host_us = host_value.tv_sec * 1'000'000 + host_value.tv_usec;
        EXPECT_GE(host_us, t.us);
        // Rounding up to the tick may add some milliseconds, 10 at most on a 100 Hz kernel, so 20
        // ms leaves room.
        EXPECT_LT(host_us, t.us + 20'000);
        s32 read_back = 0;
        u32 len = sizeof(read_back);
        ASSERT_EQ(sys_getsockopt(s, SolSocket, t.name, &read_back, &len), 0);
        // The guest reads back what the host holds after rounding, not the number it set.
        EXPECT_EQ(read_back, host_us);
    }
}

TEST_F(NetSockets, OptionRefusalsCarryTheirErrno) {
    const s32 stream = Make(ORBIS_NET_SOCK_STREAM);
    const s32 datagram = Make(ORBIS_NET_SOCK_DGRAM);
    // On, with 5 seconds. Its first four bytes also serve as a plain value of 1 in the four-byte
    // cases below. The array hides the host's struct of the same name, hence the leading colons
    // further down.
    const s32 linger[2] = {1, 5};
    const u64 eight = 1;
    struct Case {
        const char* what;
        s32 s, level, name;
        const void* value;
        u32 len;
        s32 error;
    };
    // The errors are console numbers and depend on the option as well as on the mistake: a wrong
    // length gives 22 for linger but 14 for kept options and timeouts. Writing the pending error
    // gives 42, like an unknown option, while writing the name gives 22. Address 8 in the last row
    // lies in the first page, which is never mapped, and must come back as an error instead of
    // crashing the process.
    const Case cases[] = {
        {"linger on a datagram socket", datagram, SolSocket, 0x80, linger, 8, 76},
        {"linger of 4 bytes", stream, SolSocket, 0x80, linger, 4, 22},
        {"kept option of 8 bytes", stream, SolSocket, 0x200, &eight, 8, 14},
        {"timeout of 8 bytes", stream, SolSocket, 0x1105, &eight, 8, 14},
        {"one-broadcast of 8 bytes", datagram, SolSocket, 0x10000, &eight, 8, 14},
        {"pending error is read-only", stream, SolSocket, 0x1007, linger, 4, 42},
        {"name is read-only", stream, SolSocket, 0x1202, linger, 4, 22},
        {"header-include on a stream socket", stream, 0, 2, linger, 4, 76},
        {"unknown level", stream, 99, 1, linger, 4, 42},
        {"unknown socket option", stream, SolSocket, 0x1201, linger, 4, 42},
        {"unreadable value", stream, SolSocket, 0x4, reinterpret_cast<const void*>(8), 4, 14},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        *Libraries::Kernel::__Error() = 0;
        // The errno is cleared before each call because neighbouring rows expect the same number,
        // and a value left by the row before would hide a call that set none.
        EXPECT_EQ(sys_setsockopt(c.s, c.level, c.name, c.value, c.len), -1);
        EXPECT_EQ(Errno(), c.error);
    }

    // Linger of 8 bytes on a stream socket reaches the host.
    ASSERT_EQ(sys_setsockopt(stream, SolSocket, 0x80, linger, sizeof(linger)), 0);
    ::linger host{};
    socklen_t host_len = sizeof(host);
    // The same eight bytes were refused on the datagram socket above, so it is the socket type
    // that decides, not the value.
    ASSERT_EQ(::getsockopt(NativeOf(stream), SOL_SOCKET, SO_LINGER, &host, &host_len), 0);
    EXPECT_EQ(host.l_onoff, 1);
    EXPECT_EQ(host.l_linger, 5);

    // A kept option read into 2 bytes fails and still reports its length.
    s32 value = 0;
    // On input the length is the room the caller has; on output it is the option's real size, so 2
    // goes in and 4 comes out even though the call fails.
    u32 len = 2;
    EXPECT_EQ(sys_getsockopt(stream, SolSocket, 0x200, &value, &len), -1);
    EXPECT_EQ(Errno(), 14);
    EXPECT_EQ(len, 4u);
    // The name is one zero byte.
    u8 name[4] = {7, 7, 7, 7};
    len = sizeof(name);
    ASSERT_EQ(sys_getsockopt(stream, SolSocket, 0x1202, name, &len), 0);
    EXPECT_EQ(len, 1u);
    EXPECT_EQ(name[0], 0);
    EXPECT_EQ(name[1], 7);
    // The accept timeout is taken and changes nothing; a null length pointer is a fault.
    EXPECT_EQ(sys_setsockopt(stream, SolSocket, 0x1108, &value, 4), 0);
    EXPECT_EQ(sys_getsockopt(stream, SolSocket, 0x4, &value, nullptr), -1);
    EXPECT_EQ(Errno(), 14);
}

TEST_F(NetSockets, HostErrorsBecomeConsoleNumbers) {
    // A port nobody listens on: take one, then free it.
    const s32 taken = Listener();
    const u16 closed_port = PortOf(taken);
    ASSERT_EQ(sys_socketclose(taken), 0);
    // The next socket may be given the number just freed, so leaving it in the list would close
    // the wrong socket, and close it twice.
    made.erase(std::find(made.begin(), made.end(), taken));

    const s32 refused = Make(ORBIS_NET_SOCK_STREAM);
    const auto closed = Loopback(closed_port);
    EXPECT_EQ(sys_connect(refused, &closed, sizeof(closed)), -1);
    EXPECT_EQ(Errno(), ORBIS_NET_ECONNREFUSED);

    // A second bind of one port.
    const s32 first = Listener();
    const auto same = Loopback(PortOf(first));
    // This socket never asks for address reuse, and the first one is still listening on the port,
    // so the bind has to fail.
    const s32 second = Make(ORBIS_NET_SOCK_STREAM);
    EXPECT_EQ(sys_bind(second, &same, sizeof(same)), -1);
    EXPECT_EQ(Errno(), ORBIS_NET_EADDRINUSE);

    // A non-blocking connect that fails reports the refusal as the pending error.
    const s32 pending = Make(ORBIS_NET_SOCK_STREAM);
    const s32 on = 1;
    ASSERT_EQ(sys_setsockopt(pending, SolSocket, 0x1200, &on, sizeof(on)), 0);
    const s32 result = sys_connect(pending, &closed, sizeof(closed));
    ASSERT_EQ(result, -1);
    // On loopback the refusal can arrive during the call or after it, so both outcomes are
    // accepted.
    if (Errno() == ORBIS_NET_EINPROGRESS) {
        // A connection attempt that has ended, even in failure, makes the socket writable. Only
        // after that is the pending error final.
        pollfd wait{NativeOf(pending), POLLOUT, 0};
        ASSERT_EQ(::poll(&wait, 1, 5000), 1);
        s32 error = 0;
        u32 len = sizeof(error);
        ASSERT_EQ(sys_getsockopt(pending, SolSocket, 0x1007, &error, &len), 0);
        // The pending error is translated like a returned one: Linux stores 111 for a refused
        // connection and the guest must read 61.
        EXPECT_EQ(error, ORBIS_NET_ECONNREFUSED);
    } else {
        EXPECT_EQ(Errno(), ORBIS_NET_ECONNREFUSED);
    }

    // Descriptors that are no sockets, families and types without a class.
    EXPECT_EQ(sys_listen(-1, 1), -1);
    EXPECT_EQ(Errno(), ORBIS_NET_EBADF);
    EXPECT_EQ(sys_listen(1'000'000, 1), -1);
    EXPECT_EQ(Errno(), ORBIS_NET_EBADF);
    for (const auto& [family, type] :
         {std::pair{28, 1}, std::pair{16, 2}, std::pair{2, 4}, std::pair{2, 11}, std::pair{1, 3},
          std::pair{1, 6}}) {
        // A null name is allowed for a socket, so the refusal comes from the family and type
        // alone.
        EXPECT_EQ(sys_socketex(nullptr, family, type, 0), -1);
        EXPECT_EQ(Errno(), ORBIS_NET_EPROTONOSUPPORT);
    }
    // Address records shorter than a port and an address, or unreadable.
    const s32 unbound = Make(ORBIS_NET_SOCK_DGRAM);
    // The record itself is valid and only the length is too short: the address sits in bytes 4 to
    // 7, so at least 8 are needed and 4 end just before it.
    EXPECT_EQ(sys_bind(unbound, &same, 4), -1);
    EXPECT_EQ(Errno(), ORBIS_NET_EINVAL);
    // The length of 16 is right this time, which leaves the pointer as the only thing wrong.
    EXPECT_EQ(sys_bind(unbound, reinterpret_cast<const void*>(8), 16), -1);
    EXPECT_EQ(Errno(), ORBIS_NET_EFAULT);
}

TEST_F(NetSockets, DontWaitAndClosedPeers) {
    auto [s, peer] = ConnectedToHost();
    const s32 small = 4096;
    ASSERT_EQ(sys_setsockopt(s, SolSocket, 0x1001, &small, sizeof(small)), 0);
    // Without the peer reading, the send buffer fills; the next send does not wait.
    std::vector<char> chunk(65536, 'x');
    s32 result = 0;
    const auto start = std::chrono::steady_clock::now();
    // A send may take part of the chunk and still succeed, so the loop goes on until one fails.
    // The bound of 10'000 rounds keeps it finite if none does.
    for (int i = 0; i < 10'000 && result >= 0; ++i) {
        result = sys_sendto(s, chunk.data(), chunk.size(), ORBIS_NET_MSG_DONTWAIT, nullptr, 0);
    }
    EXPECT_EQ(result, -1);
    EXPECT_EQ(Errno(), ORBIS_NET_EAGAIN);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds{5});
    // A receive with nothing there does not wait either.
    char byte = 0;
    EXPECT_EQ(sys_recvfrom(s, &byte, 1, ORBIS_NET_MSG_DONTWAIT, nullptr, nullptr), -1);
    EXPECT_EQ(Errno(), ORBIS_NET_EAGAIN);

    // Sending to a peer that has gone: an error, never a SIGPIPE that ends the process.
    ::close(peer);
    // The peer was the last descriptor added, so this keeps TearDown from closing its number
    // again.
    host.pop_back();
    result = 0;
    // A send can still succeed before the news that the peer has gone arrives, so sends are
    // repeated with a pause of 1 ms until one fails.
    for (int i = 0; i < 100 && result >= 0; ++i) {
        result = sys_sendto(s, chunk.data(), 16, 0, nullptr, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds{1});
    }
    EXPECT_EQ(result, -1);
    // Which error comes depends on timing: the reset itself gives ECONNRESET, while a send after
    // it gives EPIPE on the host, which the guest sees as 204.
    EXPECT_TRUE(Errno() == ORBIS_NET_EINTERNAL || Errno() == ORBIS_NET_ECONNRESET) << Errno();
}

TEST_F(NetSockets, MessagesGoOutWholeAndInOrder) {
    auto [s, peer] = ConnectedToHost();
    char a[] = "abc", b[] = "defg", c[] = "hi";
    OrbisNetIovec buffers[3] = {{a, 3}, {b, 4}, {c, 2}};
    OrbisNetMsghdr msg{};
    msg.msg_iov = buffers;
    msg.msg_iovlen = 3;
    // The result is the total over all buffers: 3 + 4 + 2 = 9.
    ASSERT_EQ(sys_sendmsg(s, &msg, 0), 9);
    std::string got(9, '\0');
    // A stream keeps no message borders, so the host side waits for all nine bytes instead of
    // trusting one receive to bring them.
    ASSERT_EQ(::recv(peer, got.data(), got.size(), MSG_WAITALL), 9);
    EXPECT_EQ(got, "abcdefghi");

    // Wait-all fills every buffer though the peer sends in pieces.
    std::thread sender{[peer] {
        ::send(peer, "12345", 5, 0);
        // The pause splits the data into five and four bytes. The first piece fills the first
        // buffer and one byte of the second, where a receive without wait-all could stop.
        std::this_thread::sleep_for(std::chrono::milliseconds{20});
        ::send(peer, "6789", 4, 0);
    }};
    char in1[4] = {}, in2[5] = {};
    OrbisNetIovec inputs[2] = {{in1, 4}, {in2, 5}};
    OrbisNetMsghdr in{};
    in.msg_iov = inputs;
    in.msg_iovlen = 2;
    // EXPECT rather than ASSERT, so that a failure still reaches the join: destroying a thread
    // that was not joined ends the process.
    EXPECT_EQ(sys_recvmsg(s, &in, ORBIS_NET_MSG_WAITALL), 9);
    sender.join();
    EXPECT_EQ(std::string(in1, 4) + std::string(in2, 5), "123456789");

    // On a datagram socket the three buffers are one datagram.
    const int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
    host.push_back(udp);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(address);
    ASSERT_EQ(::bind(udp, reinterpret_cast<sockaddr*>(&address), len), 0);
    ASSERT_EQ(::getsockname(udp, reinterpret_cast<sockaddr*>(&address), &len), 0);
    const s32 d = Make(ORBIS_NET_SOCK_DGRAM);
    auto to = Loopback(ntohs(address.sin_port));
    // The datagram socket is not connected, so the message has to name its destination. The
    // buffers set up for the stream are used again.
    msg.msg_name = &to;
    msg.msg_namelen = sizeof(to);
    ASSERT_EQ(sys_sendmsg(d, &msg, 0), 9);
    char datagram[32] = {};
    // One host receive returns all nine bytes, which on a datagram socket proves that they
    // travelled together.
    ASSERT_EQ(::recv(udp, datagram, sizeof(datagram), 0), 9);
    EXPECT_EQ(std::string(datagram, 9), "abcdefghi");

    // Bad message records.
    msg.msg_iovlen = MaxMessageBuffers + 1;
    EXPECT_EQ(sys_sendmsg(d, &msg, 0), -1);
    EXPECT_EQ(Errno(), ORBIS_NET_EMSGSIZE);
    msg.msg_iov = nullptr;
    msg.msg_iovlen = 1;
    EXPECT_EQ(sys_sendmsg(d, &msg, 0), -1);
    EXPECT_EQ(Errno(), ORBIS_NET_EFAULT);
    EXPECT_EQ(sys_recvmsg(d, reinterpret_cast<void*>(8), 0), -1);
    EXPECT_EQ(Errno(), ORBIS_NET_EFAULT);
}

TEST_F(NetSockets, AddressRecordsAreWrittenWithinTheGuestsLength) {
    const int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
    host.push_back(udp);
    const s32 d = Make(ORBIS_NET_SOCK_DGRAM);
    const auto any = Loopback(0);
    ASSERT_EQ(sys_bind(d, &any, sizeof(any)), 0);

    // A name into 8 bytes writes 8 bytes and reports the full length.
    std::array<u8, 24> record;
    // The fill marks bytes the call must not touch. With a length of 8, bytes 0 to 7 are written
    // and byte 8 keeps its 0xEE, while the length comes back as the 16 a full record needs.
    record.fill(0xEE);
    u32 len = 8;
    ASSERT_EQ(sys_getsockname(d, record.data(), &len), 0);
    EXPECT_EQ(len, 16u);
    EXPECT_EQ(record[1], ORBIS_NET_AF_INET);
    EXPECT_EQ(record[8], 0xEE);

    // A receive with a length of 20 fills 16 bytes and leaves the length.
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(PortOf(d));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Sent before the failing receive, so the datagram is already waiting when the bad length
    // pointer is tried.
    ASSERT_EQ(::sendto(udp, "ping", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 4);
    // An unreadable length fails before the receive: the datagram is still there after it.
    char data[8] = {};
    EXPECT_EQ(sys_recvfrom(d, data, sizeof(data), 0, record.data(), reinterpret_cast<u32*>(8)),
              -1);
    EXPECT_EQ(Errno(), ORBIS_NET_EFAULT);
    // Filled again because the name query above wrote to the first 8 bytes, and the checks below
    // must see this receive alone.
    record.fill(0xEE);
    len = 20;
    ASSERT_EQ(sys_recvfrom(d, data, sizeof(data), 0, record.data(), &len), 4);
    // Receiving treats the length differently from the name query: a length larger than the record
    // stays as given.
    EXPECT_EQ(len, 20u);
    // The record's own length byte is left at 0 here. The family follows at byte 1, the port at
    // bytes 2 and 3, the address at bytes 4 to 7.
    EXPECT_EQ(record[0], 0);
    EXPECT_EQ(record[1], ORBIS_NET_AF_INET);
    EXPECT_EQ(record[16], 0xEE);
    u32 sender_address = 0;
    std::memcpy(&sender_address, &record[4], 4);
    EXPECT_EQ(sender_address, htonl(INADDR_LOOPBACK));
}

TEST_F(NetSockets, CloseEndsBlockedCalls) {
    // A blocked accept, closed by the socket call or by the kernel's close.
    for (const bool kernel_close : {false, true}) {
        SCOPED_TRACE(kernel_close ? "kernel close" : "socket close");
        const s32 listener = Listener();
        // Atomic, because the waiting thread writes it while the test thread polls it.
        std::atomic<bool> returned{false};
        std::thread waiter{[&] {
            sys_accept(listener, nullptr, nullptr);
            returned = true;
        }};
        // Gives the thread time to block. Without the pause the close could come before the accept
        // had begun, and no blocked call would be tested.
        std::this_thread::sleep_for(std::chrono::milliseconds{50});
        const auto start = std::chrono::steady_clock::now();
        if (kernel_close) {
            EXPECT_EQ(Libraries::Kernel::close(listener), 0);
        } else {
            EXPECT_EQ(sys_socketclose(listener), 0);
        }
        const double ms = ::Test::MsUntil([&] { return returned.load(); }, start);
        waiter.join();
        EXPECT_GE(ms, 0.0);
        EXPECT_LT(ms, 1000.0);
        made.erase(std::find(made.begin(), made.end(), listener));
    }

    // A blocked receive, closed by the kernel's close while it waits.
    auto [s, peer] = ConnectedToHost();
    std::atomic<bool> returned{false};
    std::thread waiter{[&] {
        char byte = 0;
        // The peer stays open and never sends, so neither data nor an end of stream can finish
        // this read; only the close can.
        Libraries::Kernel::read(s, &byte, 1);
        returned = true;
    }};
    std::this_thread::sleep_for(std::chrono::milliseconds{50});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Libraries::Kernel::close(s), 0);
    const double ms = ::Test::MsUntil([&] { return returned.load(); }, start);
    waiter.join();
    EXPECT_GE(ms, 0.0);
    EXPECT_LT(ms, 1000.0);
    made.erase(std::find(made.begin(), made.end(), s));
}

TEST_F(NetSockets, ASocketRecordWithoutASocketIsABadDescriptor) {
    // A record typed Socket that holds no socket (as one being made or torn down): the
    // kernel's transfers answer EBADF instead of calling through an empty pointer.
    auto& table = Core::FileSys::GetHandleTable();
    const s32 fd = table.CreateHandle();
    ASSERT_GE(fd, 0);
    // The record is put together by hand: it is marked open and typed as a socket, but its socket
    // member is never filled.
    const auto file = table.GetFile(fd);
    file->type = Core::FileSys::FileType::Socket;
    file->is_opened = true;
    char byte = 0;
    // The buffer is valid, so the error can come only from the record.
    Core::FileSys::OrbisKernelIovec one{&byte, 1};
    using Kernel = std::pair<const char*, s64 (*)(s32, Core::FileSys::OrbisKernelIovec*)>;
    // Lambdas without captures convert to plain function pointers, which gives the four calls one
    // signature. Read and write take the buffer out of the vector, the other two take the vector
    // itself with a count of 1.
    const Kernel calls[] = {
        {"read", [](s32 d, Core::FileSys::OrbisKernelIovec* v) {
             return Libraries::Kernel::read(d, v->iov_base, v->iov_len);
         }},
        {"write", [](s32 d, Core::FileSys::OrbisKernelIovec* v) {
             return Libraries::Kernel::write(d, v->iov_base, v->iov_len);
         }},
        {"readv", [](s32 d, Core::FileSys::OrbisKernelIovec* v) {
             return Libraries::Kernel::_readv(d, v, 1);
         }},
        {"writev", [](s32 d, Core::FileSys::OrbisKernelIovec* v) {
             return Libraries::Kernel::_writev(d, v, 1);
         }},
    };
    for (const auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        EXPECT_EQ(call(fd, &one), -1);
        EXPECT_EQ(Errno(), 9);
    }
    // No socket was made, so the handle is not in the fixture's list. It has to be removed here or
    // the shared table would keep it for the tests that follow.
    table.DeleteHandle(fd);
}

TEST_F(NetSockets, SocketPairsAndTheKernelsCalls) {
    // The kernel's socket functions reach these sockets once attached.
    AttachSocketCalls();
    auto& calls = Libraries::Kernel::GetSocketCalls();
    s32 pair[2] = {-1, -1};
    ASSERT_EQ(calls.sys_socketpair(ORBIS_NET_AF_UNIX, ORBIS_NET_SOCK_STREAM, 0, pair), 0);
    made.insert(made.end(), pair, pair + 2);
    // Both directions are tried, since the two ends of a pair are equal.
    for (const auto& [from, to] : {std::pair{pair[0], pair[1]}, std::pair{pair[1], pair[0]}}) {
        ASSERT_EQ(calls.sys_sendto(from, "hey", 3, 0, nullptr, 0), 3);
        char got[4] = {};
        ASSERT_EQ(calls.sys_recvfrom(to, got, 3, 0, nullptr, nullptr), 3);
        EXPECT_STREQ(got, "hey");
    }
    // The name given to a socket is kept as the guest path of its descriptor's record.
    const auto name_of = [](s32 s) {
        return Core::FileSys::GetHandleTable().GetFile(s)->guest_path;
    };
    EXPECT_EQ(name_of(pair[0]), "anon_sock0");
    EXPECT_EQ(name_of(pair[1]), "anon_sock1");

    // The marker of -7 shows that a refused call leaves the caller's array alone.
    s32 untouched[2] = {-7, -7};
    EXPECT_EQ(calls.sys_socketpair(ORBIS_NET_AF_INET, ORBIS_NET_SOCK_STREAM, 0, untouched), -1);
    EXPECT_EQ(Errno(), ORBIS_NET_EPROTONOSUPPORT);
    EXPECT_EQ(untouched[0], -7);
    // A null array is an invalid argument, while the unreadable one below is a fault.
    EXPECT_EQ(calls.sys_socketpair(ORBIS_NET_AF_UNIX, ORBIS_NET_SOCK_STREAM, 0, nullptr), -1);
    EXPECT_EQ(Errno(), ORBIS_NET_EINVAL);
    EXPECT_EQ(calls.sys_socketpair(ORBIS_NET_AF_UNIX, ORBIS_NET_SOCK_STREAM, 0,
                                   reinterpret_cast<s32*>(8)),
              -1);
    EXPECT_EQ(Errno(), ORBIS_NET_EFAULT);

    // The kernel's address texts are the network library's once attached: a failure also
    // leaves its errno in libSceNet's.
    *Libraries::Net::sceNetErrnoLoc() = 0;
    const u8 v4[4] = {10, 1, 2, 3};
    char text[16];
    std::memset(text, 'x', sizeof(text));
    EXPECT_EQ(Libraries::Kernel::posix_inet_ntop(ORBIS_NET_AF_INET, v4, text, 8), nullptr);
    EXPECT_EQ(Errno(), ORBIS_NET_ENOSPC);
    EXPECT_EQ(*Libraries::Net::sceNetErrnoLoc(), ORBIS_NET_ENOSPC);
    EXPECT_EQ(text[0], 'x');
    EXPECT_STREQ(Libraries::Kernel::posix_inet_ntop(ORBIS_NET_AF_INET, v4, text, 16), "10.1.2.3");
    u8 parsed[4] = {};
    EXPECT_EQ(Libraries::Kernel::posix_inet_pton(ORBIS_NET_AF_INET, "10.9.8.7", parsed), 1);
    EXPECT_EQ(parsed[1], 9);
    // An unknown family gives -1 with an errno, although the text itself parsed a moment ago.
    EXPECT_EQ(Libraries::Kernel::posix_inet_pton(1, "10.9.8.7", parsed), -1);
    EXPECT_EQ(Errno(), ORBIS_NET_EAFNOSUPPORT);

    // A null name is "anon"; an accepted socket has none and the listener's type.
    const s32 anon = calls.sys_socketex(nullptr, ORBIS_NET_AF_INET, ORBIS_NET_SOCK_STREAM, 0);
    ASSERT_GE(anon, 0);
    made.push_back(anon);
    EXPECT_EQ(name_of(anon), "anon");
    const s32 listener = Listener();
    const auto address = Loopback(PortOf(listener));
    // The listener's backlog completes the connection, so connect returns before the accept below
    // is made.
    ASSERT_EQ(calls.sys_connect(anon, &address, sizeof(address)), 0);
    OrbisNetSockaddr peer{};
    u32 len = sizeof(peer);
    const s32 accepted = calls.sys_accept(listener, &peer, &len);
    ASSERT_GE(accepted, 0);
    made.push_back(accepted);
    EXPECT_EQ(name_of(accepted), "");
    EXPECT_EQ(peer.sin_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(len, 16u);
    s32 type = 0;
    len = sizeof(type);
    // Asks the accepted socket for its type, which it can have only from the listener, since
    // accept is given none.
    ASSERT_EQ(calls.sys_getsockopt(accepted, SolSocket, 0x1008, &type, &len), 0);
    EXPECT_EQ(type, ORBIS_NET_SOCK_STREAM);
    // The attachment is shared by the process, so it is undone here and later tests find the
    // kernel library without these calls.
    Libraries::Kernel::SetSocketCalls(nullptr);
}

TEST(NetErrors, HostErrorsByName) {
    struct Case {
        int host;
        s32 guest;
    };
    // The guest numbers are not Linux's: EAGAIN is 11 on the host and 35 for the guest. The last
    // three rows show different host errors that all end up as 204.
    for (const Case c : {Case{EAGAIN, 35}, Case{EINPROGRESS, 36}, Case{ECONNREFUSED, 61},
                         Case{EADDRINUSE, 48}, Case{EHOSTUNREACH, 65}, Case{ENOTEMPTY, 66},
                         Case{EPIPE, 204}, Case{EIO, 204}, Case{ESHUTDOWN, 204}}) {
        EXPECT_EQ(HostErrorToNet(c.host), c.guest) << c.host;
    }
    // The status is the console errno added to 0x80410100: 61 is 0x3D, which gives 0x8041013D.
    EXPECT_EQ(NetErrorStatus(ORBIS_NET_ECONNREFUSED), static_cast<s32>(0x8041013Du));
    // Flags are translated bit by bit: 0x40 is wait-all, 0x80 don't-wait, 0x2 peek, and 0x40000000
    // has no counterpart and is dropped. Passing them through unchanged would be wrong, because on
    // Linux 0x40 means don't-wait. On a datagram socket wait-all is left out, so 0x40 alone
    // becomes 0.
    EXPECT_EQ(HostMessageFlags(0x40 | 0x80 | 0x2 | 0x40000000, ORBIS_NET_SOCK_STREAM),
              MSG_WAITALL | MSG_DONTWAIT | MSG_PEEK);
    EXPECT_EQ(HostMessageFlags(0x40, ORBIS_NET_SOCK_DGRAM), 0);
}

} // namespace

namespace {

// The length byte counts the path alone, without the two header bytes or an ending zero. The path
// must fit the 104-byte field, because nothing here checks it.
OrbisNetSockaddrUn LocalAddress(const char* path) {
    OrbisNetSockaddrUn record{};
    record.sun_len = static_cast<u8>(std::strlen(path));
    record.sun_family = ORBIS_NET_AF_UNIX;
    std::memcpy(record.sun_path, path, std::strlen(path));
    return record;
}

TEST_F(NetSockets, LocalSocketsStayInsideTheProcess) {
    // A 10-byte guest path: bound, read back as the guest's own, never made on the host.
    const char* path = "/tmp/vt-ls";
    // The checks below use 10 as a literal, so a changed path fails here first with a clear
    // reason.
    ASSERT_EQ(std::strlen(path), 10u);
    // A file left at this path by something else would make the check after the bind fail for the
    // wrong reason.
    std::filesystem::remove(path);
    const s32 listener = sys_socketex("local", ORBIS_NET_AF_UNIX, ORBIS_NET_SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    made.push_back(listener);
    const auto address = LocalAddress(path);
    ASSERT_EQ(sys_bind(listener, &address, sizeof(address)), 0);
    ASSERT_EQ(sys_listen(listener, 4), 0);
    EXPECT_FALSE(std::filesystem::exists(path));
    OrbisNetSockaddrUn name;
    // With this fill, the zero expected after the ten path bytes must have been written by the
    // call.
    std::memset(&name, 0xA5, sizeof(name));
    u32 len = sizeof(name);
    ASSERT_EQ(sys_getsockname(listener, &name, &len), 0);
    EXPECT_EQ(name.sun_len, 10);
    EXPECT_EQ(name.sun_family, ORBIS_NET_AF_UNIX);
    EXPECT_EQ(std::string(name.sun_path, 10), path);
    EXPECT_EQ(name.sun_path[10], 0);
    // The full record is one length byte, one family byte and 104 path bytes, 106 in all, however
    // short the path is.
    EXPECT_EQ(len, 106u);
    const std::string host_path = LocalSocketHostPath(path);
    EXPECT_TRUE(std::filesystem::is_socket(host_path));
    // The host socket lives in a directory that only its owner may enter, so other users of the
    // host cannot reach it.
    EXPECT_EQ((std::filesystem::status(std::filesystem::path{host_path}.parent_path())
                   .permissions() &
               std::filesystem::perms::all),
              std::filesystem::perms::owner_all);

    // Bytes both ways between a connected socket and the accepted one.
    const s32 client = sys_socketex("client", ORBIS_NET_AF_UNIX, ORBIS_NET_SOCK_STREAM, 0);
    ASSERT_GE(client, 0);
    made.push_back(client);
    ASSERT_EQ(sys_connect(client, &address, sizeof(address)), 0);
    OrbisNetSockaddrUn peer{};
    len = sizeof(peer);
    const s32 accepted = sys_accept(listener, &peer, &len);
    ASSERT_GE(accepted, 0);
    made.push_back(accepted);
    EXPECT_EQ(len, 106u);
    EXPECT_EQ(peer.sun_family, ORBIS_NET_AF_UNIX);
    EXPECT_EQ(peer.sun_len, 0); // the client has no name
    for (const auto& [from, to] : {std::pair{client, accepted}, std::pair{accepted, client}}) {
        ASSERT_EQ(sys_sendto(from, "local", 5, 0, nullptr, 0), 5);
        char got[6] = {};
        ASSERT_EQ(sys_recvfrom(to, got, 5, ORBIS_NET_MSG_WAITALL, nullptr, nullptr), 5);
        EXPECT_STREQ(got, "local");
    }
    OrbisNetSockaddrUn far{};
    len = sizeof(far);
    ASSERT_EQ(sys_getpeername(client, &far, &len), 0);
    // The peer's name is given back as the guest path the client connected to, not as the host
    // path behind it.
    EXPECT_EQ(std::string(far.sun_path, far.sun_len), path);

    // Options are refused with their own errno, not whatever came before.
    ::Test::LogCapture log;
    s32 value = 1;
    // An errno that the call would not choose itself is planted first, so ENOPROTOOPT afterwards
    // must come from the refusal.
    Libraries::Kernel::SetPosixErrno(ORBIS_NET_EAGAIN);
    EXPECT_EQ(sys_setsockopt(client, SolSocket, 0x1001, &value, sizeof(value)), -1);
    EXPECT_EQ(Errno(), ORBIS_NET_ENOPROTOOPT);
    u32 value_len = sizeof(value);
    EXPECT_EQ(sys_getsockopt(client, SolSocket, 0x1001, &value, &value_len), -1);
    EXPECT_EQ(Errno(), ORBIS_NET_ENOPROTOOPT);
    // The log prints in decimal what the call got in hexadecimal: 0xFFFF is 65535 and 0x1001 is
    // 4097.
    EXPECT_TRUE(log.Contains("Unknown level = 65535 optname = 4097"));

    // A guest length byte past the 104-byte field reads no further than the field.
    OrbisNetSockaddrUn overlong{};
    overlong.sun_len = 255;
    overlong.sun_family = ORBIS_NET_AF_UNIX;
    std::memset(overlong.sun_path, 'p', sizeof(overlong.sun_path));
    const s32 other = sys_socketex("long", ORBIS_NET_AF_UNIX, ORBIS_NET_SOCK_STREAM, 0);
    ASSERT_GE(other, 0);
    made.push_back(other);
    ASSERT_EQ(sys_bind(other, &overlong, sizeof(overlong)), 0);
    len = sizeof(name);
    ASSERT_EQ(sys_getsockname(other, &name, &len), 0);
    EXPECT_EQ(name.sun_len, 104);
    // A path that fills the field has no ending zero, so it has to be read with an explicit
    // length.
    EXPECT_EQ(std::string(name.sun_path, 104), std::string(104, 'p'));

    // Refused records: another family, no path, too short, unreadable.
    auto inet = LocalAddress("x");
    inet.sun_family = ORBIS_NET_AF_INET;
    const auto empty = LocalAddress("");
    struct Bad {
        const void* record;
        u32 length;
        s32 error;
    };
    // Each row breaks one rule. A length of 2 covers the length and family bytes and no path, and
    // the unreadable pointer comes with the full 106 so that its length is not what fails.
    for (const Bad& bad : {Bad{&inet, sizeof(inet), ORBIS_NET_EAFNOSUPPORT},
                           Bad{&empty, sizeof(empty), ORBIS_NET_EINVAL},
                           Bad{&address, 2, ORBIS_NET_EINVAL},
                           Bad{reinterpret_cast<const void*>(8), 106, ORBIS_NET_EFAULT}}) {
        EXPECT_EQ(sys_connect(other, bad.record, bad.length), -1);
        EXPECT_EQ(Errno(), bad.error);
    }

    // Closing the bound socket gives the name back: the same path binds again.
    ASSERT_EQ(sys_socketclose(listener), 0);
    made.erase(std::find(made.begin(), made.end(), listener));
    // Closing also removes the socket file on the host. Left in place, it would make the second
    // bind of this path fail as already in use.
    EXPECT_FALSE(std::filesystem::exists(host_path));
    const s32 again = sys_socketex("again", ORBIS_NET_AF_UNIX, ORBIS_NET_SOCK_STREAM, 0);
    ASSERT_GE(again, 0);
    made.push_back(again);
    EXPECT_EQ(sys_bind(again, &address, sizeof(address)), 0);
}

TEST_F(NetSockets, LocalDatagramsAndPeerToPeerSockets) {
    const s32 receiver = sys_socketex("rx", ORBIS_NET_AF_UNIX, ORBIS_NET_SOCK_DGRAM, 0);
    const s32 sender = sys_socketex("tx", ORBIS_NET_AF_UNIX, ORBIS_NET_SOCK_DGRAM, 0);
    ASSERT_GE(receiver, 0);
    ASSERT_GE(sender, 0);
    made.insert(made.end(), {receiver, sender});
    const auto to = LocalAddress("game.rx");
    const auto from = LocalAddress("game.tx");
    ASSERT_EQ(sys_bind(receiver, &to, sizeof(to)), 0);
    // The sender is bound as well, because an unbound socket would give the receiver no name to
    // read back.
    ASSERT_EQ(sys_bind(sender, &from, sizeof(from)), 0);
    ASSERT_EQ(sys_sendto(sender, "dgram", 5, 0, &to, sizeof(to)), 5);
    char got[8] = {};
    OrbisNetSockaddrUn source{};
    // An unreadable length fails before the receive: the datagram is still there after it.
    EXPECT_EQ(sys_recvfrom(receiver, got, sizeof(got), 0, &source, reinterpret_cast<u32*>(8)),
              -1);
    EXPECT_EQ(Errno(), ORBIS_NET_EFAULT);
    u32 len = sizeof(source);
    // Don't-wait makes the test fail at once, instead of hanging, if the refused receive had
    // already taken the datagram.
    ASSERT_EQ(sys_recvfrom(receiver, got, sizeof(got), ORBIS_NET_MSG_DONTWAIT, &source, &len),
              5);
    EXPECT_STREQ(got, "dgram");
    EXPECT_EQ(std::string(source.sun_path, source.sun_len), "game.tx");
    EXPECT_EQ(len, 106u);
    // A receive that fails still reports the record's length.
    len = 3;
    EXPECT_EQ(sys_recvfrom(receiver, got, sizeof(got), ORBIS_NET_MSG_DONTWAIT, &source, &len), -1);
    EXPECT_EQ(Errno(), ORBIS_NET_EAGAIN);
    EXPECT_EQ(len, 106u);

    // Messages name the guest's paths too: two buffers as one datagram, the sender read back
    // within the guest's length, which becomes at most the record's.
    char first[] = "two ";
    char second[] = "parts";
    OrbisNetIovec out_iov[2] = {{first, 4}, {second, 5}};
    OrbisNetMsghdr out{};
    out.msg_name = const_cast<OrbisNetSockaddrUn*>(&to);
    out.msg_namelen = sizeof(to);
    out.msg_iov = out_iov;
    out.msg_iovlen = 2;
    ASSERT_EQ(sys_sendmsg(sender, &out, 0), 9);
    char whole[16] = {};
    OrbisNetIovec in_iov[1] = {{whole, sizeof(whole)}};
    // The record is followed by eight guard bytes, and the length passed covers both, 106 + 8 =
    // 114. The receive must stop after the record, leave the guard at 0xEE and bring the length
    // down to 106.
    struct {
        OrbisNetSockaddrUn record;
        u8 past[8];
    } named;
    std::memset(&named, 0xEE, sizeof(named));
    OrbisNetMsghdr in{};
    in.msg_name = &named;
    in.msg_namelen = sizeof(named);
    in.msg_iov = in_iov;
    in.msg_iovlen = 1;
    ASSERT_EQ(sys_recvmsg(receiver, &in, 0), 9);
    EXPECT_EQ(std::string(whole, 9), "two parts");
    EXPECT_EQ(in.msg_namelen, 106u);
    EXPECT_EQ(named.record.sun_family, ORBIS_NET_AF_UNIX);
    EXPECT_EQ(std::string(named.record.sun_path, named.record.sun_len), "game.tx");
    EXPECT_EQ(named.past[0], 0xEE);
    out.msg_name = nullptr;
    out.msg_namelen = 0;
    EXPECT_EQ(sys_sendmsg(sender, &out, 0), -1); // not connected, and no name
    EXPECT_EQ(Errno(), ORBIS_NET_ENOTCONN);
    // The path still names the bound receiver, so it is the family alone that is refused.
    auto inet_to = to;
    inet_to.sun_family = ORBIS_NET_AF_INET;
    out.msg_name = &inet_to;
    out.msg_namelen = sizeof(inet_to);
    EXPECT_EQ(sys_sendmsg(sender, &out, 0), -1);
    EXPECT_EQ(Errno(), ORBIS_NET_EAFNOSUPPORT);

    // Peer-to-peer sockets have no host socket: sends and receives would block, the rest
    // succeeds, and no epoll takes them.
    for (const s32 type : {ORBIS_NET_SOCK_DGRAM_P2P, ORBIS_NET_SOCK_STREAM_P2P}) {
        const s32 p2p = sys_socketex("p2p", ORBIS_NET_AF_INET, type, 0);
        ASSERT_GE(p2p, 0);
        // With no host socket behind it there is no host descriptor to report.
        EXPECT_EQ(NativeOf(p2p), -1);
        const auto peer = Loopback(9);
        // Nothing listens at this address. The connect succeeds because no traffic leaves the
        // process.
        EXPECT_EQ(sys_connect(p2p, &peer, sizeof(peer)), 0);
        // No don't-wait flag is given, yet the call answers at once with EAGAIN instead of
        // blocking.
        EXPECT_EQ(sys_sendto(p2p, "x", 1, 0, nullptr, 0), -1);
        EXPECT_EQ(Errno(), ORBIS_NET_EAGAIN);
        EXPECT_EQ(sys_recvfrom(p2p, got, 1, 0, nullptr, nullptr), -1);
        EXPECT_EQ(Errno(), ORBIS_NET_EAGAIN);
        EXPECT_EQ(sys_socketclose(p2p), 0);
    }
}

} // namespace

namespace {

/// A Python echo server on 127.0.0.1 for one connection, bounded by its own 20 s timeout.
class PythonEchoPeer {
public:
    PythonEchoPeer() {
        // The shell replaces itself with Python through exec, so closing the pipe waits for the
        // server itself. The port is printed with a flush, because output to a pipe is buffered
        // and would otherwise stay inside Python while it waits in accept.
        pipe = popen("exec python3 -c '"
                     "import socket,sys\n"
                     "l=socket.socket(); l.bind((\"127.0.0.1\",0)); l.listen(1); l.settimeout(20)\n"
                     "print(l.getsockname()[1], flush=True)\n"
                     "c,_=l.accept(); c.settimeout(20)\n"
                     "while True:\n"
                     "    d=c.recv(4096)\n"
                     "    if not d: break\n"
                     "    c.sendall(d)\n"
                     "'",
                     "r");
        char line[32] = {};
        // Reading the line also synchronises the two processes: the server prints only after it
        // has begun to listen, so a connect made after this cannot come too early.
        if (pipe != nullptr && std::fgets(line, sizeof(line), pipe) != nullptr) {
            port = static_cast<u16>(std::atoi(line));
        }
    }
    ~PythonEchoPeer() {
        // Waits for the server to end, which happens when its connection is closed or its timeout
        // runs out. The guest socket should therefore be closed before this object goes away.
        if (pipe != nullptr) {
            pclose(pipe);
        }
    }
    // Stays 0 if Python could not be started or printed no number, and the test checks for that.
    u16 port = 0;

private:
    FILE* pipe = nullptr;
};

TEST_F(NetSockets, KernelExportsEchoWithAPythonPeerAndSelectWaits) {
    AttachSocketCalls();
    auto& calls = Libraries::Kernel::GetSocketCalls();
    PythonEchoPeer peer;
    ASSERT_NE(peer.port, 0) << "no Python peer";
    const s32 s = calls.sys_socketex("py", ORBIS_NET_AF_INET, ORBIS_NET_SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    const auto address = Loopback(peer.port);
    ASSERT_EQ(calls.sys_connect(s, &address, sizeof(address)), 0);

    // Nothing to read yet: select waits out its time; writable at once.
    std::array<u64, 16> read{};
    std::array<u64, 16> write{};
    // The guest's set is 1024 bits in 64-bit words, so descriptor 70 would be bit 6 of word 1.
    // Select overwrites the set with its result, which is why it is filled afresh before each
    // call.
    const auto arm = [&](std::array<u64, 16>& set) {
        set.fill(0);
        set[s / 64] |= u64{1} << (s % 64);
    };
    arm(read);
    Libraries::Kernel::OrbisKernelTimeval short_wait{0, 50'000};
    // The first argument is one more than the highest descriptor to look at, hence s + 1.
    EXPECT_EQ(Libraries::Kernel::posix_select(s + 1, read.data(), nullptr, nullptr, &short_wait),
              0);
    arm(write);
    EXPECT_EQ(Libraries::Kernel::posix_select(s + 1, nullptr, write.data(), nullptr, &short_wait),
              1);

    // The kernel's write and read on the socket descriptor, and select seeing the echo come.
    const std::string line = "through the kernel's exports";
    ASSERT_EQ(Libraries::Kernel::sceKernelWrite(s, line.data(), line.size()),
              static_cast<s64>(line.size()));
    arm(read);
    Libraries::Kernel::OrbisKernelTimeval long_wait{10, 0};
    ASSERT_EQ(Libraries::Kernel::posix_select(s + 1, read.data(), nullptr, nullptr, &long_wait),
              1);
    // The bit has to be set in the result as well; the count alone does not say which descriptor
    // is ready.
    EXPECT_NE(read[s / 64] & (u64{1} << (s % 64)), 0u);
    std::string back(line.size(), '\0');
    std::size_t got = 0;
    // The echo may arrive in pieces, so reading goes on until all 28 bytes are there. The check
    // for a positive count ends the test on an error or an early end, where the loop would
    // otherwise never finish.
    while (got < back.size()) {
        const s64 n = Libraries::Kernel::sceKernelRead(s, back.data() + got, back.size() - got);
        ASSERT_GT(n, 0);
        got += static_cast<std::size_t>(n);
    }
    EXPECT_EQ(back, line);
    // This socket was not added to the fixture's list, so it is closed here. The close also ends
    // the server's loop, which lets the peer's destructor return without waiting for the timeout.
    EXPECT_EQ(Libraries::Kernel::sceKernelClose(s), 0);
}

} // namespace
