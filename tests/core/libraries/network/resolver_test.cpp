// libSceNet's name resolver: descriptor checks, synchronous lookups through the host's name
// resolution, asynchronous requests carried out by a libSceNet epoll, and the resolver's
// place among sockets in one epoll. Names come from tools/netns_run.sh's private hosts file
// ("game.test" is 127.0.0.9; nothing else resolves but localhost).

#include "core/emulator_settings.h"
#include "core/file_sys/handle_table.h"
#include "core/libraries/network/epoll.h"
#include "core/libraries/network/net.h"
#include "core/libraries/network/net_resolver.h"
#include "core/libraries/network/socket.h"
#include "support/bad_pages.h"
#include "support/log_capture.h"
#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace Libraries::Net;
using namespace std::chrono_literals;

// The network calls return the error itself as a negative status, and its low byte is the errno
// that NetErrno then reads: 0x80410109 goes with 9, 0x80410116 with 22, 0x804101CD with 205,
// 0x804101DD with 221 and 0x804101E1 with 225.
constexpr s32 Ebadf = static_cast<s32>(0x80410109u);
constexpr s32 Efault = static_cast<s32>(0x8041010Eu);
constexpr s32 Einval = static_cast<s32>(0x80410116u);
constexpr s32 Ereturn = static_cast<s32>(0x804101CDu);
constexpr s32 Ebusy = static_cast<s32>(0x804101DDu);
constexpr s32 Enodns = static_cast<s32>(0x804101E1u);

// Read it directly after the call under test, because a later libSceNet call can replace the
// value.
s32 NetErrno() {
    return *sceNetErrnoLoc();
}

// The setting lives in a process-wide singleton, so a change made by one test stays in force for
// the next until something sets it again.
void SetConnected(bool on) {
    EmulatorSettingsImpl::GetInstance()->SetConnectedToNetwork(on);
}

// The status starts at -1, so a query that wrote nothing cannot pass for a stored result of 0.
s32 ErrorOf(s32 rid) {
    s32 status = -1;
    EXPECT_EQ(sceNetResolverGetError(rid, &status), 0);
    return status;
}

class NetResolver : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping here returns from SetUp before the setting is touched, and gtest then leaves
        // out the test body.
        if (std::getenv("VANTOR_IN_NETNS") == nullptr) {
            GTEST_SKIP() << "needs tools/netns_run.sh's hosts file";
        }
        SetConnected(true);
    }
    void TearDown() override {
        // Tests switch the setting off and on half-way through, so it is put back here whatever
        // state they ended in.
        SetConnected(false);
    }
};

TEST_F(NetResolver, DescriptorsAndArguments) {
    // Only the third argument sets this call apart from the ones accepted below, so a non-zero
    // value there is what earns errno 22.
    EXPECT_EQ(sceNetResolverCreate("r", 0, 1), Einval);
    EXPECT_EQ(NetErrno(), 22);
    // A null name gives an empty guest_path, unlike a null socket name, which becomes "anon".
    const s32 unnamed = sceNetResolverCreate(nullptr, 0, 0);
    ASSERT_GE(unnamed, 0);
    EXPECT_EQ(Core::FileSys::GetHandleTable().GetFile(unnamed)->guest_path, "");
    const s32 rid = sceNetResolverCreate("named", 7, 0);
    ASSERT_GE(rid, 0);
    EXPECT_EQ(Core::FileSys::GetHandleTable().GetFile(rid)->guest_path, "named");

    // Only resolver descriptors are resolvers.
    const s32 socket = sceNetSocket("s", ORBIS_NET_AF_INET, ORBIS_NET_SOCK_DGRAM, 0);
    ASSERT_GE(socket, 0);
    // It is opened while the first socket is still open, so the two numbers differ. Nothing is
    // opened between its close and the loop, so its number still belongs to nobody there.
    const s32 closed = sceNetSocket("c", ORBIS_NET_AF_INET, ORBIS_NET_SOCK_DGRAM, 0);
    ASSERT_EQ(sceNetSocketClose(closed), 0);
    u32 addr = 0;
    s32 status = 0;
    // Four ways to be wrong: negative, a live descriptor of another kind, one already closed, and
    // 1048576, which was never handed out.
    for (const s32 bad : {-1, socket, closed, 1 << 20}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(sceNetResolverStartNtoa(bad, "localhost", &addr, 0, 0, 0), Ebadf);
        EXPECT_EQ(NetErrno(), 9);
        EXPECT_EQ(sceNetResolverGetError(bad, &status), Ebadf);
    }
    // A null status pointer is an invalid argument here, while a null name or result address in
    // the starts below is a fault.
    EXPECT_EQ(sceNetResolverGetError(rid, nullptr), Einval);
    EXPECT_EQ(sceNetResolverStartNtoa(rid, nullptr, &addr, 0, 0, 0), Efault);
    EXPECT_EQ(sceNetResolverStartNtoa(rid, "localhost", nullptr, 0, 0, 0), Efault);
    EXPECT_EQ(sceNetResolverStartNtoaMultipleRecords(rid, "localhost", nullptr, 0, 0, 0), Efault);
    ::Test::BadPages pages;
    ::Test::ForEachBadPointer("address", true, [&](::Test::BadPointer kind) {
        EXPECT_EQ(sceNetResolverStartNtoa(rid, "localhost", static_cast<u32*>(pages.Get(kind, 4)),
                                          0, 0, 0),
                  Efault);
        // The same four-byte bad pointer now stands for the status result: null alone gives
        // Einval, these give Efault.
        EXPECT_EQ(sceNetResolverGetError(rid, static_cast<s32*>(pages.Get(kind, 4))), Efault);
    });
    EXPECT_EQ(sceNetResolverStartNtoa(
                  rid, static_cast<const char*>(pages.Get(::Test::BadPointer::Unmapped, 64)),
                  &addr, 0, 0, 0),
              Efault);

    // Destroy leaves the resolver answering.
    EXPECT_EQ(sceNetResolverDestroy(rid), 0);
    // The 0 also shows that none of the refused starts above left its error in the resolver.
    EXPECT_EQ(ErrorOf(rid), 0);
    sceNetSocketClose(socket);
}

TEST_F(NetResolver, SynchronousLookups) {
    const s32 rid = sceNetResolverCreate("sync", 0, 0);
    ASSERT_GE(rid, 0);
    u32 addr = 0;
    // The last argument selects the mode: 0 looks the name up before returning, 1 only records the
    // request, as the asynchronous test does.
    ASSERT_EQ(sceNetResolverStartNtoa(rid, "game.test", &addr, 1000, 1, 0), 0);
    u8 bytes[4];
    std::memcpy(bytes, &addr, 4);
    EXPECT_EQ(bytes[0], 0x7F);
    EXPECT_EQ(bytes[1], 0x00);
    EXPECT_EQ(bytes[2], 0x00);
    EXPECT_EQ(bytes[3], 0x09);
    ASSERT_EQ(sceNetResolverStartNtoa(rid, "localhost", &addr, 0, 0, 0), 0);
    EXPECT_EQ(addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(ErrorOf(rid), 0);

    // Names the host cannot resolve, one past the length bound among them: the address stays.
    const std::string long_name(2000, 'a');
    for (const char* name : {"nothing.invalid", "", long_name.c_str()}) {
        SCOPED_TRACE(std::string{name}.substr(0, 20));
        // A marker instead of 0, so that a failed lookup that cleared the address would be
        // noticed.
        addr = 0x11223344;
        *sceNetErrnoLoc() = 0;
        EXPECT_EQ(sceNetResolverStartNtoa(rid, name, &addr, 0, 0, 0), Ereturn);
        EXPECT_EQ(NetErrno(), 205);
        EXPECT_EQ(addr, 0x11223344u);
    }
    EXPECT_EQ(ErrorOf(rid), 0); // a synchronous start leaves the stored result

    // Multiple records: the first record and both counts, nothing else.
    OrbisNetResolverInfo info;
    // The fill tells written fields from untouched ones: the second record's family must still be
    // 0xA5A5A5A5, while the twelve bytes after the IPv4 address in the first record must have
    // become 0.
    std::memset(&info, 0xA5, sizeof(info));
    ASSERT_EQ(sceNetResolverStartNtoaMultipleRecords(rid, "game.test", &info, 0, 0, 0), 0);
    EXPECT_EQ(std::memcmp(info.records[0].addr, "\x7F\x00\x00\x09", 4), 0);
    for (int i = 4; i < 16; ++i) {
        EXPECT_EQ(info.records[0].addr[i], 0) << i;
    }
    EXPECT_EQ(info.records[0].family, 2u);
    EXPECT_EQ(info.records[1].family, 0xA5A5A5A5u);
    EXPECT_EQ(info.records_count, 1u);
    EXPECT_EQ(info.ipv4_count, 1u);

    // Offline: no lookup, and the stored result says so.
    SetConnected(false);
    addr = 0;
    EXPECT_EQ(sceNetResolverStartNtoa(rid, "game.test", &addr, 0, 0, 0), Enodns);
    EXPECT_EQ(NetErrno(), 225);
    EXPECT_EQ(addr, 0u);
    // An offline start does replace the stored result, unlike the unresolvable names above, which
    // left it at 0.
    EXPECT_EQ(ErrorOf(rid), Enodns);
}

TEST_F(NetResolver, AsynchronousRequestsRunInAnEpollWait) {
    const s32 rid = sceNetResolverCreate("async", 0, 0);
    ASSERT_GE(rid, 0);
    char name[32] = "game.test";
    u32 addr = 0;
    ASSERT_EQ(sceNetResolverStartNtoa(rid, name, &addr, 0, 0, 1), 0);
    EXPECT_EQ(addr, 0u); // nothing looked up yet
    std::strcpy(name, "nothing.invalid"); // the game reuses its buffer at once
    u32 other = 0;
    // A resolver holds one pending request. The second asynchronous start is refused and the first
    // survives it, as the address checked after the wait shows.
    EXPECT_EQ(sceNetResolverStartNtoa(rid, "localhost", &other, 0, 0, 1), Ebusy);
    EXPECT_EQ(NetErrno(), 221);
    ASSERT_EQ(sceNetResolverStartNtoa(rid, "localhost", &other, 0, 0, 0), 0); // sync still works

    const s32 ep = sceNetEpollCreate("resolvers", 0);
    ASSERT_GE(ep, 0);
    // The interest asks for no events. The wait reports ORBIS_NET_EPOLLDESCID by itself, and the
    // data value comes back unchanged to identify the entry.
    OrbisNetEpollEvent interest{0, 0, 0, 0xDA7A};
    ASSERT_EQ(sceNetEpollControl(ep, ORBIS_NET_EPOLL_CTL_ADD, rid, &interest), 0);
    // Modifying a resolver changes nothing.
    ASSERT_EQ(sceNetEpollControl(ep, ORBIS_NET_EPOLL_CTL_MOD, rid, &interest), 0);

    // Only resolvers: the wait never sleeps, even without a time limit.
    OrbisNetEpollEvent out[4]{};
    // The wait runs on its own thread so the test can check that it came back within 5 s. The
    // results in out are read only after get(), when that thread has finished writing them.
    auto wait = std::async(std::launch::async, [&] { return sceNetEpollWait(ep, out, 4, -1); });
    ASSERT_EQ(wait.wait_for(5s), std::future_status::ready);
    ASSERT_EQ(wait.get(), 1);
    EXPECT_EQ(out[0].events, ORBIS_NET_EPOLLDESCID);
    EXPECT_EQ(out[0].ident, static_cast<u64>(rid));
    EXPECT_EQ(out[0].data, 0xDA7Au);
    EXPECT_EQ(addr, htonl(0x7F000009)); // the name as it was at the start
    EXPECT_EQ(ErrorOf(rid), 0);
    wait = std::async(std::launch::async, [&] { return sceNetEpollWait(ep, out, 4, -1); });
    ASSERT_EQ(wait.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(wait.get(), 0); // reported once per add

    // Removed and added again, it is run and reported again; offline it fails and stays quiet.
    ASSERT_EQ(sceNetEpollControl(ep, ORBIS_NET_EPOLL_CTL_DEL, rid, nullptr), 0);
    // No new start is made here: the resolver keeps its request after it has been resolved, and
    // adding it again is enough to run it once more.
    ASSERT_EQ(sceNetEpollControl(ep, ORBIS_NET_EPOLL_CTL_ADD, rid, &interest), 0);
    SetConnected(false);
    // A failed lookup does not count as an event, so the wait returns 0 and the failure can be
    // seen only through the stored result.
    EXPECT_EQ(sceNetEpollWait(ep, out, 4, 0), 0);
    EXPECT_EQ(ErrorOf(rid), Enodns);
    SetConnected(true);
    ASSERT_EQ(sceNetEpollControl(ep, ORBIS_NET_EPOLL_CTL_DEL, rid, nullptr), 0);
    ASSERT_EQ(sceNetEpollControl(ep, ORBIS_NET_EPOLL_CTL_ADD, rid, &interest), 0);
    // Cleared so that the address checked below must come from this wait and not from the first
    // one.
    addr = 0;
    EXPECT_EQ(sceNetEpollWait(ep, out, 4, 0), 1);
    EXPECT_EQ(addr, htonl(0x7F000009));
    EXPECT_EQ(ErrorOf(rid), 0);

    // A failing name, a multiple-records request and a resolver that was never started.
    const s32 unknown = sceNetResolverCreate("unknown", 0, 0);
    const s32 records = sceNetResolverCreate("records", 0, 0);
    const s32 idle = sceNetResolverCreate("idle", 0, 0);
    ASSERT_EQ(sceNetResolverStartNtoa(unknown, "nothing.invalid", &other, 0, 0, 1), 0);
    OrbisNetResolverInfo info{};
    ASSERT_EQ(sceNetResolverStartNtoaMultipleRecords(records, "game.test", &info, 0, 0, 1), 0);
    EXPECT_EQ(info.records_count, 0u); // delivered when resolved, not at the start
    // Each entry carries its own descriptor as data. They are added in the order unknown, records,
    // idle, and the two reported ones come back in that order.
    for (const s32 r : {unknown, records, idle}) {
        OrbisNetEpollEvent mine{0, 0, 0, static_cast<u64>(r)};
        ASSERT_EQ(sceNetEpollControl(ep, ORBIS_NET_EPOLL_CTL_ADD, r, &mine), 0);
    }
    ::Test::LogCapture log;
    // Three resolvers are added but two are reported: the failing name only stores its error,
    // while the one without a request is reported with a stored result of 0 and a log line.
    ASSERT_EQ(sceNetEpollWait(ep, out, 4, 0), 2);
    EXPECT_EQ(out[0].ident, static_cast<u64>(records));
    EXPECT_EQ(out[1].ident, static_cast<u64>(idle));
    EXPECT_EQ(std::memcmp(info.records[0].addr, "\x7F\x00\x00\x09", 4), 0);
    EXPECT_EQ(info.records[0].family, 2u);
    EXPECT_EQ(info.records_count, 1u);
    EXPECT_EQ(info.ipv4_count, 1u);
    EXPECT_EQ(ErrorOf(unknown), Ereturn);
    EXPECT_EQ(ErrorOf(idle), 0);
    EXPECT_TRUE(log.Contains("async resolution has not been set-up"));
    EXPECT_EQ(sceNetEpollDestroy(ep), 0);
}

TEST_F(NetResolver, APendingResolverDoesNotWaitBehindSockets) {
    const s32 ep = sceNetEpollCreate("mixed", 0);
    ASSERT_GE(ep, 0);
    const s32 socket = sceNetSocket("quiet", ORBIS_NET_AF_INET, ORBIS_NET_SOCK_DGRAM, 0);
    ASSERT_GE(socket, 0);
    OrbisNetSockaddr local{};
    local.sa_len = sizeof(local);
    local.sa_family = ORBIS_NET_AF_INET;
    local.sin_addr = htonl(INADDR_LOOPBACK);
    // The port in the record is still 0, so the kernel picks a free one. It is read back further
    // down, before anything is sent.
    ASSERT_EQ(sceNetBind(socket, &local, sizeof(local)), 0);
    // The data values tell the entries apart in the results: 1 is the socket, 2 the resolver.
    OrbisNetEpollEvent in{ORBIS_NET_EPOLLIN, 0, 0, 1};
    ASSERT_EQ(sceNetEpollControl(ep, ORBIS_NET_EPOLL_CTL_ADD, socket, &in), 0);

    const s32 rid = sceNetResolverCreate("pending", 0, 0);
    u32 addr = 0;
    ASSERT_EQ(sceNetResolverStartNtoa(rid, "localhost", &addr, 0, 0, 1), 0);
    OrbisNetEpollEvent done{0, 0, 0, 2};
    ASSERT_EQ(sceNetEpollControl(ep, ORBIS_NET_EPOLL_CTL_ADD, rid, &done), 0);

    // The socket has nothing to read; the wait without a limit still returns the resolver.
    OrbisNetEpollEvent out[4]{};
    auto wait = std::async(std::launch::async, [&] { return sceNetEpollWait(ep, out, 4, -1); });
    ASSERT_EQ(wait.wait_for(5s), std::future_status::ready);
    ASSERT_EQ(wait.get(), 1);
    EXPECT_EQ(out[0].events, ORBIS_NET_EPOLLDESCID);
    EXPECT_EQ(out[0].data, 2u);
    EXPECT_EQ(addr, htonl(INADDR_LOOPBACK));

    // Then the socket's own readiness comes first, and the capacity bounds the resolvers.
    ASSERT_EQ(sceNetEpollControl(ep, ORBIS_NET_EPOLL_CTL_DEL, rid, nullptr), 0);
    // The resolver was already reported for its first add, so it needs a fresh one to be pending
    // again.
    ASSERT_EQ(sceNetEpollControl(ep, ORBIS_NET_EPOLL_CTL_ADD, rid, &done), 0);
    u32 length = sizeof(local);
    // This replaces port 0 in the record with the real one, which lets the socket send the next
    // datagram to itself.
    ASSERT_EQ(sceNetGetsockname(socket, &local, &length), 0);
    ASSERT_EQ(sceNetSendto(socket, "x", 1, 0, &local, sizeof(local)), 1);
    // With room for one event the socket takes the slot and the resolver is held back, not lost.
    // The datagram is never read, so the socket is still ready in the next wait, which returns
    // both.
    ASSERT_EQ(sceNetEpollWait(ep, out, 1, 1'000'000), 1);
    EXPECT_EQ(out[0].data, 1u);
    ASSERT_EQ(sceNetEpollWait(ep, out, 4, 1'000'000), 2);
    EXPECT_EQ(out[0].data, 1u);
    EXPECT_EQ(out[1].data, 2u);
    EXPECT_EQ(sceNetEpollDestroy(ep), 0);
    sceNetSocketClose(socket);
}

} // namespace
