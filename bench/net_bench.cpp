// The guest socket layer against the host's own calls: 64 KiB through a loopback TCP
// connection, a 64-byte UDP round on loopback, an epoll wait over 10 and 1,000 sockets, and
// the network-control local-address query against the UDP connect it makes. Every peer is on
// 127.0.0.1; the local-address probe aims at 127.0.0.2 (a UDP connect sends nothing).

#include "core/emulator_settings.h"
#include "core/file_sys/handle_table.h"
#include "core/libraries/network/epoll.h"
#include "core/libraries/network/net.h"
#include "core/libraries/network/netctl.h"
#include "core/libraries/network/socket.h"
#include "core/signals.h"
#include "ratio_report.h"
#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace Libraries::Net;

// Each guest benchmark here has a host twin that does the same transfer, wait or query once per
// iteration, and main pairs them by name for the ratio report. Sockets are bound to loopback with
// port 0, so the system picks a free port, and where a peer address is needed it is read back with
// getsockname. Setup and teardown stay outside the timed loops, except in the raw UDP connect,
// where opening and closing the socket is part of the measured work. main prepares the signal
// dispatcher and the descriptor limit first, since the benchmarks run inside its last call.
constexpr u64 Chunk = 64 * 1024;
// Asks for 1 MiB, sixteen times Chunk, so a whole chunk can sit in the socket buffers while the
// only thread is still in its send.
constexpr int BufferSize = 1 << 20;

// The port is stored as given, so a caller with a host-order number has to pass it through htons
// first. The default 0 leaves the choice of a port to bind.
OrbisNetSockaddr GuestLoopback(u16 port_network_order = 0) {
    OrbisNetSockaddr address{};
    address.sa_len = sizeof(address);
    address.sa_family = ORBIS_NET_AF_INET;
    address.sin_port = port_network_order;
    address.sin_addr = htonl(INADDR_LOOPBACK);
    return address;
}

sockaddr_in HostLoopback() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Finds the host descriptor behind a guest socket handle. The result is -1 when the handle has no
// file, the file is no socket, or the socket has no native descriptor; setsockopt then just fails
// on it.
int NativeOf(s32 s) {
    const auto file = Core::FileSys::GetHandleTable().GetFile(s);
    return file && file->socket ? file->socket->Native().value_or(-1) : -1;
}

// Results are ignored because the size is a request: the kernel may grant less than BufferSize.
void Roomy(int fd) {
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &BufferSize, sizeof(BufferSize));
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &BufferSize, sizeof(BufferSize));
}

/// A connected guest TCP pair (client, accepted) with roomy host buffers.
std::pair<s32, s32> GuestTcpPair() {
    const s32 listener = sceNetSocket("listener", ORBIS_NET_AF_INET, ORBIS_NET_SOCK_STREAM, 0);
    OrbisNetSockaddr address = GuestLoopback();
    sceNetBind(listener, &address, sizeof(address));
    sceNetListen(listener, 1);
    u32 length = sizeof(address);
    // Overwrites the port 0 in address with the one bind chose; the connect below needs the real
    // number.
    sceNetGetsockname(listener, &address, &length);
    const s32 client = sceNetSocket("client", ORBIS_NET_AF_INET, ORBIS_NET_SOCK_STREAM, 0);
    // Sized before the connect, because TCP settles its window scaling during the handshake.
    Roomy(NativeOf(client));
    // One thread can connect before it accepts: the kernel finishes the handshake on its own and
    // parks the connection in the listener's backlog, which has room for one.
    sceNetConnect(client, &address, sizeof(address));
    const s32 accepted = sceNetAccept(listener, nullptr, nullptr);
    Roomy(NativeOf(accepted));
    // The listener was only needed to make the pair; the accepted connection lives on without it.
    sceNetSocketClose(listener);
    return {client, accepted};
}

// Takes the steps of GuestTcpPair in the same order, buffer sizes included, so that the two
// transfer benchmarks differ in the calls they time and not in their connections.
std::pair<int, int> HostTcpPair() {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = HostLoopback();
    socklen_t length = sizeof(address);
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), length);
    ::listen(listener, 1);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    Roomy(client);
    ::connect(client, reinterpret_cast<sockaddr*>(&address), length);
    // Linux does not pass the close-on-exec flag from a listener to the sockets it accepts, so it
    // is asked for again here.
    const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    Roomy(accepted);
    ::close(listener);
    return {client, accepted};
}

void BM_NetSendRecv64K(benchmark::State& state) {
    const auto [client, accepted] = GuestTcpPair();
    std::vector<char> out(Chunk, 'x');
    std::vector<char> in(Chunk);
    for (auto _ : state) {
        // Send and receive run one after the other on the same thread, so the send has to finish
        // with nobody reading yet; the enlarged buffers make that possible. WAITALL is needed
        // because a TCP receive may otherwise return with part of the 65,536 bytes. A short count
        // or an error ends the run.
        if (sceNetSend(client, out.data(), Chunk, 0) != static_cast<s32>(Chunk) ||
            sceNetRecv(accepted, in.data(), Chunk, ORBIS_NET_MSG_WAITALL) !=
                static_cast<s32>(Chunk)) {
            state.SkipWithError("transfer failed");
            break;
        }
    }
    // Each chunk counts once, though it is both sent and received: 1,000 iterations give
    // 65,536,000 bytes.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Chunk));
    sceNetSocketClose(client);
    sceNetSocketClose(accepted);
}
// Wall time covers the kernel's work and any waiting. UseRealTime also adds "/real_time" to the
// benchmark's name, which the pairs in main have to spell out.
BENCHMARK(BM_NetSendRecv64K)->UseRealTime();

void BM_RawSendRecv64K(benchmark::State& state) {
    const auto [client, accepted] = HostTcpPair();
    std::vector<char> out(Chunk, 'x');
    std::vector<char> in(Chunk);
    for (auto _ : state) {
        // MSG_NOSIGNAL turns a broken connection into an error return, where the default SIGPIPE
        // would end the whole program.
        if (::send(client, out.data(), Chunk, MSG_NOSIGNAL) != static_cast<ssize_t>(Chunk) ||
            ::recv(accepted, in.data(), Chunk, MSG_WAITALL) != static_cast<ssize_t>(Chunk)) {
            state.SkipWithError("transfer failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Chunk));
    ::close(client);
    ::close(accepted);
}
BENCHMARK(BM_RawSendRecv64K)->UseRealTime();

// A single socket talks to itself: getsockname puts its own address into the variable that
// sceNetSendto then uses as the target. Each iteration reads back the datagram it sent, so the
// queue never grows.
void BM_NetUdp64(benchmark::State& state) {
    const s32 s = sceNetSocket("udp", ORBIS_NET_AF_INET, ORBIS_NET_SOCK_DGRAM, 0);
    OrbisNetSockaddr address = GuestLoopback();
    sceNetBind(s, &address, sizeof(address));
    u32 length = sizeof(address);
    sceNetGetsockname(s, &address, &length);
    char datagram[64] = {};
    for (auto _ : state) {
        if (sceNetSendto(s, datagram, sizeof(datagram), 0, &address, sizeof(address)) != 64 ||
            sceNetRecv(s, datagram, sizeof(datagram), 0) != 64) {
            state.SkipWithError("datagram lost");
            break;
        }
    }
    sceNetSocketClose(s);
}
BENCHMARK(BM_NetUdp64)->UseRealTime();

// The host twin of BM_NetUdp64, again with one socket that is both sender and receiver.
void BM_RawUdp64(benchmark::State& state) {
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = HostLoopback();
    socklen_t length = sizeof(address);
    ::bind(s, reinterpret_cast<sockaddr*>(&address), length);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    char datagram[64] = {};
    for (auto _ : state) {
        if (::sendto(s, datagram, sizeof(datagram), MSG_NOSIGNAL,
                     reinterpret_cast<sockaddr*>(&address), length) != 64 ||
            ::recv(s, datagram, sizeof(datagram), 0) != 64) {
            state.SkipWithError("datagram lost");
            break;
        }
    }
    ::close(s);
}
BENCHMARK(BM_RawUdp64)->UseRealTime();

/// N bound UDP sockets, the first with a datagram waiting that nobody reads.
void BM_NetEpollWait(benchmark::State& state) {
    // The number of watched sockets, 10 or 1,000 as registered below.
    const auto count = static_cast<int>(state.range(0));
    const s32 epoll = sceNetEpollCreate("bench", 0);
    std::vector<s32> sockets;
    for (int i = 0; i < count; ++i) {
        const s32 s = sceNetSocket("watched", ORBIS_NET_AF_INET, ORBIS_NET_SOCK_DGRAM, 0);
        OrbisNetSockaddr address = GuestLoopback();
        sceNetBind(s, &address, sizeof(address));
        // The last field is the caller's own data; it carries the socket's index.
        OrbisNetEpollEvent interest{ORBIS_NET_EPOLLIN, 0, 0, static_cast<u64>(i)};
        if (s < 0 || sceNetEpollControl(epoll, ORBIS_NET_EPOLL_CTL_ADD, s, &interest) != 0) {
            state.SkipWithError("no room for the sockets");
            return;
        }
        sockets.push_back(s);
    }
    OrbisNetSockaddr first = GuestLoopback();
    u32 length = sizeof(first);
    sceNetGetsockname(sockets[0], &first, &length);
    // The first socket sends itself one byte before the loop. As nobody reads it, the socket stays
    // readable and each wait can return at once, without a new send inside the timed part.
    sceNetSendto(sockets[0], "x", 1, 0, &first, sizeof(first));
    OrbisNetEpollEvent events[16];
    for (auto _ : state) {
        // Exactly one event is expected although there is room for 16, because one socket alone
        // has data. The argument therefore scales the sockets watched and not the events returned.
        if (sceNetEpollWait(epoll, events, 16, 1'000'000) != 1) {
            state.SkipWithError("no event");
            break;
        }
    }
    // The epoll goes first, so no watched socket is closed while it is still registered there.
    sceNetEpollDestroy(epoll);
    for (const s32 s : sockets) {
        sceNetSocketClose(s);
    }
}
BENCHMARK(BM_NetEpollWait)->Arg(10)->Arg(1000)->UseRealTime();

void BM_RawEpollWait(benchmark::State& state) {
    const auto count = static_cast<int>(state.range(0));
    // From here on the setup follows BM_NetEpollWait step by step: the same count, the same kind
    // of socket, one unread byte on the first.
    const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    std::vector<int> sockets;
    for (int i = 0; i < count; ++i) {
        const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = HostLoopback();
        ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        epoll_event interest{};
        interest.events = EPOLLIN;
        interest.data.u64 = static_cast<u64>(i);
        if (s < 0 || ::epoll_ctl(epoll, EPOLL_CTL_ADD, s, &interest) != 0) {
            state.SkipWithError("no room for the sockets");
            return;
        }
        sockets.push_back(s);
    }
    sockaddr_in first{};
    socklen_t length = sizeof(first);
    ::getsockname(sockets[0], reinterpret_cast<sockaddr*>(&first), &length);
    ::sendto(sockets[0], "x", 1, 0, reinterpret_cast<sockaddr*>(&first), length);
    epoll_event events[16];
    for (auto _ : state) {
        // The timeout is in milliseconds, so a missing datagram shows up as "no event" after one
        // second instead of a hang.
        if (::epoll_wait(epoll, events, 16, 1000) != 1) {
            state.SkipWithError("no event");
            break;
        }
    }
    ::close(epoll);
    for (const int s : sockets) {
        ::close(s);
    }
}
BENCHMARK(BM_RawEpollWait)->Arg(10)->Arg(1000)->UseRealTime();

// The query runs with the network setting switched on, and the setting is switched off again after
// the loop.
void BM_NetCtlLocalAddress(benchmark::State& state) {
    EmulatorSettingsImpl::GetInstance()->SetConnectedToNetwork(true);
    SetProbeAddress("127.0.0.2");
    Libraries::NetCtl::OrbisNetCtlInfo info{};
    for (auto _ : state) {
        if (Libraries::NetCtl::sceNetCtlGetInfo(14, &info) != 0) {
            state.SkipWithError("no local address");
            break;
        }
    }
    EmulatorSettingsImpl::GetInstance()->SetConnectedToNetwork(false);
}
BENCHMARK(BM_NetCtlLocalAddress)->UseRealTime();

// Connecting a UDP socket makes the kernel choose a route and a source address, which getsockname
// then reveals. The socket is new in each iteration, so its creation, the text conversion and the
// close are all timed.
void BM_RawUdpConnectGetsockname(benchmark::State& state) {
    sockaddr_in probe{};
    probe.sin_family = AF_INET;
    probe.sin_port = htons(80);
    ::inet_pton(AF_INET, "127.0.0.2", &probe.sin_addr);
    for (auto _ : state) {
        const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        socklen_t length = sizeof(local);
        char text[INET_ADDRSTRLEN];
        if (::connect(s, reinterpret_cast<sockaddr*>(&probe), sizeof(probe)) != 0 ||
            ::getsockname(s, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
            ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof(text)) == nullptr) {
            state.SkipWithError("probe failed");
        }
        ::close(s);
    }
}
BENCHMARK(BM_RawUdpConnectGetsockname)->UseRealTime();

} // namespace

// The order matters: the dispatcher and the descriptor limit have to be in place before
// RunWithRatios starts the benchmarks.
int main(int argc, char** argv) {
    // The program runs with the fault dispatcher, which arms the checked guest copies the
    // records and buffers go through; without it each copy takes the system-call path.
    Core::SignalDispatch::Instance();
    // Room for the thousand watched sockets of each epoll figure.
    rlimit files{};
    // A process may raise its soft limit up to the hard one without privileges. A common soft
    // limit of 1,024 leaves little room beside 1,000 sockets; if the hard limit is too low as
    // well, the epoll benchmarks stop with "no room for the sockets".
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    // Names have to match the registered ones in full: function, argument, then the time suffix,
    // so Arg(1000) with UseRealTime gives "BM_NetEpollWait/1000/real_time".
    return Bench::RunWithRatios(argc, argv,
                                {
                                    {"BM_NetSendRecv64K/real_time", "BM_RawSendRecv64K/real_time",
                                     1.05},
                                    {"BM_NetUdp64/real_time", "BM_RawUdp64/real_time", 1.3},
                                    {"BM_NetEpollWait/10/real_time",
                                     "BM_RawEpollWait/10/real_time", 1.5},
                                    {"BM_NetEpollWait/1000/real_time",
                                     "BM_RawEpollWait/1000/real_time", 1.5},
                                    {"BM_NetCtlLocalAddress/real_time",
                                     "BM_RawUdpConnectGetsockname/real_time", 1.5},
                                });
}
