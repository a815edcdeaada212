// libSceNet: its rows and NIDs, the result rule of the socket entry points, byte order and
// address texts.

#include "core/file_sys/handle_table.h"
#include "core/libraries/kernel/kernel.h"
#include "core/libraries/network/net.h"
#include "core/libraries/network/socket.h"
#include "core/libraries/network/ssl2.h"
#include "core/loader/symbols_resolver.h"
#include <arpa/inet.h>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace Libraries::Net;

// Tests the network and SSL libraries from the outside: registered rows against included tables,
// then results, errno values and records against scripted sockets, loopback connections and the
// host's own tools. The socket tests share one handle table, where a descriptor leads to a file
// and its socket, so a test that leaves handles behind changes what later ones count. Most
// refusals are checked twice, once as a returned status and once through the errno slot. The
// statuses mostly follow one pattern, 0x80410100 plus the errno number, so 61 comes back as
// 0x8041013D.
struct NidRow {
    const char* name;
    const char* nid;
    const char* library;
};
// The order of the rows matters: the registration test compares row i here with record i of the
// resolver, so a row moved on one side alone fails.
constexpr NidRow ConsoleNids[] = {
#include "net_nids.inc"
};

// A successful call leaves the slot as it was, so the value only tells something right after a
// call that failed.
s32 NetErrno() {
    return *sceNetErrnoLoc();
}

TEST(NetRegistration, EveryRowUnderTheConsolesNid) {
    Core::Loader::SymbolsResolver sym;
    RegisterLib(&sym);
    const auto& records = sym.GetSymbols();
    // This has to stop the test, because the loop below indexes the table with the record count
    // and would run past its end if the resolver held more.
    ASSERT_EQ(records.size(), std::size(ConsoleNids));
    std::size_t debug_rows = 0;
    for (std::size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(ConsoleNids[i].name);
        EXPECT_EQ(records[i].nid, ConsoleNids[i].nid);
        EXPECT_EQ(records[i].library, ConsoleNids[i].library);
        EXPECT_EQ(records[i].module, "libSceNet");
        EXPECT_EQ(records[i].library_version, 1);
        EXPECT_NE(records[i].address, 0u);
        // Adds 1 for a match and 0 otherwise, which gives the row count of the second library
        // checked after the loop.
        debug_rows += records[i].library == "libSceNetDebug";
    }
    EXPECT_EQ(debug_rows, 2u);
    // The loop only shows that addresses are not zero; this ties one NID to the very function it
    // must lead to.
    const auto* accept = sym.FindSymbol("PIWqhn9oSxc", "libSceNet", "libSceNet");
    ASSERT_NE(accept, nullptr);
    EXPECT_EQ(accept->address, reinterpret_cast<u64>(&sceNetAccept));

    // The IPv6 address names are data the game reads, with the host's bytes.
    struct Object {
        const char* nid;
        const char* text;
    };
    for (const auto& object :
         {Object{"ZRAJo-A-ukc", "::"}, Object{"XCuA-GqjA-k", "::1"}, Object{"GAtITrgxKDE", "::"},
          Object{"P3AeWBvPrkg", "::1"}, Object{"84MgU4MMTLQ", "ff02::1"},
          Object{"2uSWyOKYc1M", "ff02::2"}, Object{"PgNI+j4zxzM", "ff01::1"}}) {
        SCOPED_TRACE(object.text);
        const auto* record = sym.FindSymbol(object.nid, "libSceNet", "libSceNet");
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->type, Core::Loader::SymbolType::Object);
        // The expected bytes come from the host's own parser, in network order: "::1" is fifteen
        // zero bytes and then a 1.
        in6_addr expected{};
        ASSERT_EQ(::inet_pton(AF_INET6, object.text, &expected), 1);
        EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(record->address), &expected, 16), 0);
    }
    EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(
                              sym.FindSymbol("XCuA-GqjA-k", "libSceNet", "libSceNet")->address),
                          &::in6addr_loopback, 16),
              0);
}

// A socket whose listen fails with the errno numbers it is given, one per call.
class ScriptedSocket final : public NullSocket {
public:
    s32 Listen(s32) override {
        // The last entry repeats once the script has run out, so {35} fails with 35 on every call.
        // The script must hold at least one entry, since size() - 1 wraps around on an empty one.
        const s32 error = script[std::min<std::size_t>(calls, script.size() - 1)];
        ++calls;
        if (error == 0) {
            return 0;
        }
        return SocketFail(error);
    }
    // Errno numbers in call order, where 0 stands for a listen that succeeds.
    std::vector<s32> script;
    // Counts the calls that reached the socket, which shows whether the entry point tried again;
    // it is set back to 0 for each case.
    std::size_t calls = 0;
};

TEST(NetResults, TheSocketLayersErrnoBecomesAStatus) {
    auto& table = Core::FileSys::GetHandleTable();
    // Other tests may have used the table already, so the standard handles are made only when
    // descriptor 0 is not there.
    if (!table.GetFile(0)) {
        table.CreateStdHandles();
    }
    const s32 fd = table.CreateHandle();
    ASSERT_GE(fd, 0);
    // The test keeps its own reference, so it can swap the script between cases while the table's
    // file points to the same object.
    auto socket = std::make_shared<ScriptedSocket>();
    {
        const auto file = table.GetFile(fd);
        file->socket = socket;
        file->type = Core::FileSys::FileType::Socket;
        file->is_opened = true;
    }
    struct Case {
        const char* what;
        std::vector<s32> script;
        s32 result, net_errno;
        std::size_t calls;
    };
    // 35 is 0x23 and gives 0x80410123, while 38 is first turned into 9 and 167 into 4. A value
    // that is already a whole status passes through unchanged. One interruption is retried unseen,
    // which leaves errno at the -1 set before the call; a second one is reported, so {4, 4, 0}
    // stops after two calls and never reaches its 0.
    const Case cases[] = {
        {"would block", {35}, static_cast<s32>(0x80410123u), 35, 1},
        {"not a socket reads as a bad descriptor", {38}, static_cast<s32>(0x80410109u), 9, 1},
        {"network interruption reads as interruption", {167}, static_cast<s32>(0x80410104u), 4, 1},
        {"a whole status code",
         {static_cast<s32>(0x8041010Eu)},
         static_cast<s32>(0x8041010Eu),
         205,
         1},
        {"interrupted once, then done", {4, 0}, 0, -1, 2},
        {"interrupted twice", {4, 4, 0}, static_cast<s32>(0x80410104u), 4, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        socket->script = c.script;
        socket->calls = 0;
        *sceNetErrnoLoc() = -1;
        EXPECT_EQ(sceNetListen(fd, 1), c.result);
        EXPECT_EQ(NetErrno(), c.net_errno);
        EXPECT_EQ(socket->calls, c.calls);
    }
    table.DeleteHandle(fd);

    // A descriptor that is not a socket.
    EXPECT_EQ(sceNetListen(fd, 1), static_cast<s32>(0x80410109u));
    EXPECT_EQ(NetErrno(), 9);
}

TEST(NetResults, ARefusedConnectAndAnEcho) {
    auto& table = Core::FileSys::GetHandleTable();
    if (!table.GetFile(0)) {
        table.CreateStdHandles();
    }
    // A port nobody listens on.
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so bind picks a free one and getsockname reads it back. Closing the probe
    // then leaves a port that refuses connections.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(address);
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), len), 0);
    ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &len), 0);
    ::close(probe);

    OrbisNetSockaddr guest{};
    guest.sa_len = sizeof(guest);
    guest.sa_family = ORBIS_NET_AF_INET;
    // Both structures hold the port in network order, so it is copied without a swap.
    guest.sin_port = address.sin_port;
    ASSERT_EQ(sceNetInetPton(ORBIS_NET_AF_INET, "127.0.0.1", &guest.sin_addr), 1);
    const s32 s = sceNetSocket("client", ORBIS_NET_AF_INET, ORBIS_NET_SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    EXPECT_EQ(sceNetConnect(s, &guest, sizeof(guest)), static_cast<s32>(0x8041013Du));
    EXPECT_EQ(NetErrno(), 61);
    EXPECT_EQ(sceNetSocketClose(s), 0);

    // An echo through a host peer: send, receive, close.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    // getsockname left the closed probe's port in here; 0 asks for a fresh one.
    address.sin_port = 0;
    len = sizeof(address);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), len), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &len), 0);
    guest.sin_port = address.sin_port;
    const s32 c = sceNetSocket(nullptr, ORBIS_NET_AF_INET, ORBIS_NET_SOCK_STREAM, 0);
    ASSERT_GE(c, 0);
    // The host finishes the handshake from the listener's backlog, so this returns before accept
    // is called and one thread can play both sides.
    ASSERT_EQ(sceNetConnect(c, &guest, sizeof(guest)), 0);
    const int peer = ::accept(listener, nullptr, nullptr);
    ASSERT_EQ(sceNetSend(c, "ping", 4, 0), 4);
    char got[8] = {};
    ASSERT_EQ(::recv(peer, got, sizeof(got), 0), 4);
    ASSERT_EQ(::send(peer, got, 4, 0), 4);
    // The zero fill ends the string: four bytes arrive and the fifth is still 0 for the text
    // comparison.
    char back[8] = {};
    EXPECT_EQ(sceNetRecv(c, back, sizeof(back), 0), 4);
    EXPECT_STREQ(back, "ping");
    EXPECT_EQ(sceNetSocketClose(c), 0);
    // The first close gave the descriptor up, so the second gets the bad descriptor status, 9.
    EXPECT_EQ(sceNetSocketClose(c), static_cast<s32>(0x80410109u));
    ::close(peer);
    ::close(listener);
}

TEST(NetHelpers, ByteOrderAndPools) {
    EXPECT_EQ(sceNetHtonll(0x0102030405060708ull), 0x0807060504030201ull);
    EXPECT_EQ(sceNetNtohll(0x0807060504030201ull), 0x0102030405060708ull);
    EXPECT_EQ(sceNetHtons(0x1234), 0x3412);
    EXPECT_EQ(sceNetNtohl(0x12345678u), 0x78563412u);
    const s32 first = sceNetPoolCreate("pool", 4096, 0);
    // Only a lower bound, as pools made earlier in the same process would move the first id. The
    // next id must follow directly, and a null name is accepted.
    EXPECT_GE(first, 1);
    EXPECT_EQ(sceNetPoolCreate(nullptr, 4096, 0), first + 1);
}

TEST(NetHelpers, AddressTexts) {
    const u8 v4[4] = {192, 168, 0, 1};
    char text[64];
    EXPECT_EQ(sceNetInetNtop(ORBIS_NET_AF_INET, v4, text, 16), text);
    EXPECT_STREQ(text, "192.168.0.1");
    std::memset(text, 'x', sizeof(text));
    EXPECT_EQ(sceNetInetNtop(ORBIS_NET_AF_INET, v4, text, 11), nullptr);
    EXPECT_EQ(NetErrno(), 28);
    EXPECT_EQ(text[0], 'x') << "nothing is written on failure";
    EXPECT_EQ(sceNetInetNtop(ORBIS_NET_AF_INET, v4, text, 12), text);
    EXPECT_EQ(sceNetInetNtop(ORBIS_NET_AF_INET, v4, text, 0), nullptr);
    EXPECT_EQ(sceNetInetNtop(1, v4, text, 16), nullptr);
    EXPECT_EQ(NetErrno(), 47);
    EXPECT_EQ(sceNetInetNtop(ORBIS_NET_AF_INET, nullptr, text, 16), nullptr);
    EXPECT_EQ(NetErrno(), 28);

    // Each text is already in its shortest form, so parsing and printing must give it back
    // unchanged. In "1:0:0:2::3" the longer run of zeros is shortened, not the first; in
    // "1::2:0:0:3:4" both runs are two groups long and the first one wins.
    for (const char* address :
         {"::", "::1", "1:0:0:2::3", "1::2:0:0:3:4", "::ffff:192.0.2.1", "2001:db8::1:0:0:1"}) {
        SCOPED_TRACE(address);
        u8 bytes[16] = {};
        ASSERT_EQ(sceNetInetPton(ORBIS_NET_AF_INET6, address, bytes), 1);
        ASSERT_EQ(sceNetInetNtop(ORBIS_NET_AF_INET6, bytes, text, 46), text);
        EXPECT_STREQ(text, address);
    }

    u8 dst[4] = {};
    EXPECT_EQ(sceNetInetPton(ORBIS_NET_AF_INET, "10.0.0.1", dst), 1);
    EXPECT_EQ(dst[0], 0x0A);
    EXPECT_EQ(dst[3], 0x01);
    // Malformed text gives 0, unlike a bad family or a bad pointer, which give -1 and set errno.
    // The 5000 digits below count as malformed too.
    EXPECT_EQ(sceNetInetPton(ORBIS_NET_AF_INET, "10.0.0", dst), 0);
    const std::string long_text(5000, '1');
    EXPECT_EQ(sceNetInetPton(ORBIS_NET_AF_INET, long_text.c_str(), dst), 0);
    EXPECT_EQ(sceNetInetPton(1, "10.0.0.1", dst), -1);
    EXPECT_EQ(NetErrno(), 47);
    // Nothing is mapped at address 8, so the call must report 14 instead of crashing on the write.
    EXPECT_EQ(sceNetInetPton(ORBIS_NET_AF_INET, "10.0.0.1", reinterpret_cast<void*>(8)), -1);
    EXPECT_EQ(NetErrno(), 14);
    // The flags of the Ex form change nothing.
    for (const s32 flags : {0, 1, -1}) {
        EXPECT_EQ(sceNetInetPtonEx(ORBIS_NET_AF_INET, "10.0.0.2", dst, flags), 1);
        EXPECT_EQ(dst[3], 0x02);
        EXPECT_EQ(sceNetInetPtonEx(ORBIS_NET_AF_INET, "10.0.0", dst, flags), 0);
        EXPECT_EQ(sceNetInetPtonEx(1, "10.0.0.1", dst, flags), -1);
        EXPECT_EQ(NetErrno(), 47);
    }
}

/// What the host's `ss` lists for one local port: state, receive queue and peer port.
struct SsRow {
    std::string state;
    u32 recv_q = 0;
    // In host byte order; 0 when `ss` prints `*` because there is no peer.
    u16 peer_port = 0;
};
std::vector<std::pair<u16, SsRow>> SsRows(const char* command, std::string& text) {
    std::vector<std::pair<u16, SsRow>> rows;
    FILE* pipe = popen(command, "r");
    if (pipe == nullptr) {
        return rows;
    }
    char line[512];
    while (std::fgets(line, sizeof(line), pipe) != nullptr) {
        text += line;
        std::istringstream in{line};
        SsRow row;
        std::string send_q, local, peer;
        // A heading has a word where the queue length should be, so reading the number fails.
        if (!(in >> row.state >> row.recv_q >> send_q >> local >> peer)) {
            continue; // the heading
        }
        const auto port_of = [](const std::string& address) -> u16 {
            // Searches from the right because an IPv6 address has colons of its own before the
            // port.
            const auto colon = address.rfind(':');
            const std::string port = address.substr(colon + 1);
            return port == "*" ? 0 : static_cast<u16>(std::stoi(port));
        };
        row.peer_port = port_of(peer);
        rows.emplace_back(port_of(local), row);
    }
    pclose(pipe);
    return rows;
}

TEST(NetSockInfo, RecordsAgreeWithTheHost) {
    auto& table = Core::FileSys::GetHandleTable();
    if (!table.GetFile(0)) {
        table.CreateStdHandles();
    }
    OrbisNetSockaddr any{};
    any.sa_len = sizeof(any);
    any.sa_family = ORBIS_NET_AF_INET;
    any.sin_addr = htonl(INADDR_LOOPBACK);
    // Returns the whole bound address, not just the port, so the result can be passed straight to
    // connect.
    const auto port_of = [](s32 s) {
        OrbisNetSockaddr name{};
        u32 length = sizeof(name);
        EXPECT_EQ(sceNetGetsockname(s, &name, &length), 0);
        return name;
    };
    // The name is longer than the record's 32-byte field on purpose; the check further down
    // expects 31 characters and a terminator.
    const s32 listener = sceNetSocket("a listener with a name past 31 bytes",
                                      ORBIS_NET_AF_INET, ORBIS_NET_SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    ASSERT_EQ(sceNetBind(listener, &any, sizeof(any)), 0);
    // With a backlog of 0 Linux still queues one finished connection, which is what lets a single
    // extra client fill the queue later.
    ASSERT_EQ(sceNetListen(listener, 0), 0);
    const OrbisNetSockaddr target = port_of(listener);
    const s32 client = sceNetSocket("client", ORBIS_NET_AF_INET, ORBIS_NET_SOCK_STREAM, 0);
    ASSERT_EQ(sceNetConnect(client, &target, sizeof(target)), 0);
    // Accepting now takes `client` off the queue, leaving its one place for `queued`.
    const s32 accepted = sceNetAccept(listener, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    // These seven bytes are never read, so they stay in the receive queue of `accepted` for the
    // checks below.
    ASSERT_EQ(sceNetSend(client, "seven b", 7, 0), 7);
    const s32 udp = sceNetSocket("udp", ORBIS_NET_AF_INET, ORBIS_NET_SOCK_DGRAM, 0);
    ASSERT_EQ(sceNetBind(udp, &any, sizeof(any)), 0);

    // The accept queue holds one connection now; a non-blocking connect past it stays in
    // SYN sent (the listener's backlog is full).
    const s32 queued = sceNetSocket("queued", ORBIS_NET_AF_INET, ORBIS_NET_SOCK_STREAM, 0);
    const s32 waiting = sceNetSocket("waiting", ORBIS_NET_AF_INET, ORBIS_NET_SOCK_STREAM, 0);
    const s32 on = 1;
    // Must come before the connect: with the queue full, a blocking connect would hold up the
    // test.
    ASSERT_EQ(sceNetSetsockopt(waiting, 0xFFFF, 0x1200, &on, sizeof(on)), 0);
    ASSERT_EQ(sceNetConnect(queued, &target, sizeof(target)), 0);
    EXPECT_EQ(sceNetConnect(waiting, &target, sizeof(target)), static_cast<s32>(0x80410124u));
    EXPECT_EQ(NetErrno(), 36);

    // Against the host's own list: state, ports and receive queue.
    std::string tcp_text;
    std::string udp_text;
    // Both lists are taken once, after all the sockets have reached their final state. The n
    // option keeps ports as numbers, which the parser needs.
    const std::vector<std::pair<u16, SsRow>> tcp = SsRows("ss -tanH 2>/dev/null", tcp_text);
    const std::vector<std::pair<u16, SsRow>> udp_rows = SsRows("ss -uanH 2>/dev/null", udp_text);
    // Pairs the state number of the record with the word `ss` prints for the same state.
    struct Expected {
        s32 s;
        s32 state;
        const char* ss_state;
    };
    for (const Expected& e : {Expected{listener, 3, "LISTEN"}, Expected{client, 6, "ESTAB"},
                              Expected{accepted, 6, "ESTAB"}, Expected{waiting, 4, "SYN-SENT"},
                              Expected{udp, 2, "UNCONN"}}) {
        SCOPED_TRACE(e.s);
        OrbisNetSockInfo info;
        // The marker shows fields the call leaves unwritten: a skipped `reserved2` would read
        // 0xA5A5A5A5 and not 0.
        std::memset(&info, 0xA5, sizeof(info));
        ASSERT_EQ(sceNetGetSockInfo(e.s, &info, 1, 0), 1);
        EXPECT_EQ(info.socket_id, e.s);
        EXPECT_EQ(info.state, e.state);
        EXPECT_EQ(info.flags, 1);
        EXPECT_EQ(info.send_queue_length, 0u);
        EXPECT_EQ(info.reserved2, 0u);
        EXPECT_GT(info.recv_buffer_size, 0);
        EXPECT_GT(info.send_buffer_size, 0);
        EXPECT_EQ(info.local_address, htonl(INADDR_LOOPBACK));
        const auto& rows = e.state == 2 ? udp_rows : tcp;
        const u16 local = ntohs(info.local_port);
        // The host row of this socket in the expected state (a connect still in SYN sent has
        // no peer name yet, so only its local port tells it).
        const u16 remote = ntohs(info.remote_port);
        // Local port and state are not enough for `accepted`: the connection of `queued` waiting
        // in the listener's queue is also ESTAB on that port, and only the peer port tells them
        // apart.
        const auto row = std::find_if(rows.begin(), rows.end(), [&](const auto& r) {
            return r.first == local && r.second.state == e.ss_state &&
                   (remote == 0 || r.second.peer_port == remote);
        });
        ASSERT_NE(row, rows.end()) << "no host socket on port " << local << " in "
                                   << (e.state == 2 ? udp_text : tcp_text);
        // For a listening socket `ss` shows the number of connections waiting to be accepted, here
        // one, while the record reports 0.
        EXPECT_EQ(info.recv_queue_length, e.state == 3 ? 0u : row->second.recv_q);
    }
    OrbisNetSockInfo info{};
    ASSERT_EQ(sceNetGetSockInfo(accepted, &info, 1, 0), 1);
    EXPECT_EQ(info.recv_queue_length, 7u);
    EXPECT_EQ(info.socket_type, ORBIS_NET_SOCK_STREAM);
    ASSERT_EQ(sceNetGetSockInfo(listener, &info, 1, 0), 1);
    EXPECT_EQ(std::string(info.name, sizeof(info.name)),
              std::string("a listener with a name past 31 ") + '\0');

    // All sockets: the count, then as many records as asked for, in descriptor order.
    const s32 count = sceNetGetSockInfo(-1, nullptr, 0, 0);
    EXPECT_EQ(count, static_cast<s32>(table.GetSocketFds().size()));
    // This test made six sockets; more may be left open by others, hence the lower bound.
    EXPECT_GE(count, 6);
    // One record more than is asked for, so that a write past the second would destroy the marker
    // in the third.
    OrbisNetSockInfo two[3];
    std::memset(two, 0xA5, sizeof(two));
    ASSERT_EQ(sceNetGetSockInfo(-1, two, 2, 0), 2);
    EXPECT_EQ(two[0].socket_id, table.GetSocketFds()[0]);
    EXPECT_EQ(two[1].socket_id, table.GetSocketFds()[1]);
    EXPECT_EQ(two[2].socket_id, static_cast<s32>(0xA5A5A5A5u)) << "nothing past n";

    // Refusals: no record for a descriptor, no count, a file, unwritable records.
    EXPECT_EQ(sceNetGetSockInfo(listener, nullptr, 1, 0), static_cast<s32>(0x80410116u));
    EXPECT_EQ(sceNetGetSockInfo(listener, &info, 0, 0), static_cast<s32>(0x80410116u));
    const s32 file = table.CreateHandle();
    // Open but not marked as a socket, so it is refused with 9, the same answer the deleted
    // descriptor gets afterwards.
    table.GetFile(file)->is_opened = true;
    EXPECT_EQ(sceNetGetSockInfo(file, &info, 1, 0), static_cast<s32>(0x80410109u));
    EXPECT_EQ(NetErrno(), 9);
    table.DeleteHandle(file);
    EXPECT_EQ(sceNetGetSockInfo(file, &info, 1, 0), static_cast<s32>(0x80410109u));
    EXPECT_EQ(sceNetGetSockInfo(listener, reinterpret_cast<OrbisNetSockInfo*>(8), 1, 0),
              static_cast<s32>(0x8041010Eu));

    // The table outlives the test, and sockets left open would still show up in later counts.
    for (const s32 s : {listener, client, accepted, udp, queued, waiting}) {
        sceNetSocketClose(s);
    }
}

// Has no library column, since every row is expected under libSceSsl. As with the network table,
// rows are matched by position.
struct SslNidRow {
    const char* name;
    const char* nid;
};
constexpr SslNidRow SslNids[] = {
#include "ssl_nids.inc"
};

TEST(Ssl, RowsContextsAndTheCaList) {
    using namespace Libraries::Ssl;
    Core::Loader::SymbolsResolver sym;
    Libraries::Ssl::RegisterLib(&sym);
    const auto& records = sym.GetSymbols();
    ASSERT_EQ(records.size(), std::size(SslNids));
    for (std::size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(SslNids[i].name);
        EXPECT_EQ(records[i].nid, SslNids[i].nid);
        EXPECT_EQ(records[i].library, "libSceSsl");
        EXPECT_EQ(records[i].module, "libSceSsl");
    }

    const s32 first = sceSslInit(0x10000);
    // Ids count up by one with each call, and a size of 0 is accepted.
    EXPECT_EQ(sceSslInit(0), first + 1);
    EXPECT_EQ(sceSslInit(0), first + 2);

    OrbisSslCaCerts list{};
    ASSERT_EQ(sceSslGetCaCerts(first, &list), 0);
    ASSERT_NE(list.certs, nullptr);
    ASSERT_EQ(list.num, 1u);
    // Five letters of "dummy" and the terminator.
    EXPECT_EQ(list.certs[0].size, 6u);
    EXPECT_STREQ(reinterpret_cast<const char*>(list.certs[0].ptr), "dummy");
    // Keeps the pointers before the free clears them, so the same list can be handed in a second
    // time. They are only compared afterwards, never followed.
    const OrbisSslCaCerts handed = list;
    EXPECT_EQ(sceSslFreeCaCerts(first, &list), 0);
    EXPECT_EQ(list.certs, nullptr) << "a freed list is cleared";
    // A second free of the same list, and a list the game made itself, free nothing.
    OrbisSslCaCerts again = handed;
    EXPECT_EQ(sceSslFreeCaCerts(first, &again), 0);
    EXPECT_EQ(again.certs, handed.certs) << "a list the library does not hold is left alone";
    // This entry lives on the stack, so the library must recognise that the list is not its own
    // and must not free it.
    OrbisSslData own{nullptr, 0};
    OrbisSslCaCerts foreign{&own, 1, nullptr};
    EXPECT_EQ(sceSslFreeCaCerts(first, &foreign), 0);
    EXPECT_EQ(foreign.certs, &own);
    OrbisSslCaCerts empty{};
    EXPECT_EQ(sceSslFreeCaCerts(first, &empty), 0);
    EXPECT_EQ(sceSslGetCaCerts(first, nullptr), ORBIS_SSL_ERROR_INVALID_VALUE);
    EXPECT_EQ(sceSslFreeCaCerts(first, nullptr), ORBIS_SSL_ERROR_INVALID_VALUE);
}

} // namespace
