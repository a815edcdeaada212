// libSceHttp's game-facing behaviour over a transport double: ids and records, what a sent
// request hands the transport, completion events, waits, aborts and the end of the library,
// response access, headers, options; and both libraries' registration under the console's
// NIDs. The real exchange has its own test against loopback servers.

#include "core/emulator_settings.h"
#include "core/libraries/network/http.h"
#include "core/libraries/network/http2.h"
#include "core/libraries/network/http_error.h"
#include "core/libraries/network/http_transport.h"
#include "common/logging/log.h"
#include "common/thread.h"
#include "core/loader/symbols_resolver.h"
#include "support/log_capture.h"
#include "support/wait.h"
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <thread>

namespace {

using namespace Libraries::Http;

// One expected registration. The rows of the included lists must stand in the order in which the
// library registers them, since the test compares by index.
struct NidRow {
    const char* name;
    const char* nid;
};
constexpr NidRow HttpNids[] = {
#include "http_nids.inc"
};
constexpr NidRow Http2Nids[] = {
#include "http2_nids.inc"
};

/// A transport that records what it was given, answers as told and can hold requests at a
/// latch until released.
class FakeTransport : public HttpTransport {
public:
    // Runs on the worker thread. It records the request, counts itself as entered, waits while
    // `hold` is set, and then answers from the fields as they stand after the wait.
    s32 Run(const RealHttpRequest& request, RealHttpResponse& response, u32& events) override {
        std::string host_name;
        std::getline(std::ifstream{"/proc/thread-self/comm"}, host_name);
        std::unique_lock lock{mutex};
        seen.push_back(request);
        thread_names.emplace_back(std::move(host_name), Common::GetCurrentThreadName());
        ++entered;
        cv.notify_all();
        // The wait gives the mutex up, so other exchanges can enter and be held at the same time;
        // the shutdown test holds three.
        cv.wait(lock, [&] { return !hold; });
        events = 0;
        // A failure leaves the response in its initial state and reports no events; the failure
        // bits that CompletionEventsAndWaits finds come from the library.
        if (result != 0) {
            response = RealHttpResponse{};
            return result;
        }
        response.status_code = status;
        response.body = body;
        response.content_length = body.size();
        response.content_length_result = 0;
        response.header_text = BuildHeaderText(status, {{"X-Test", "1"}});
        events = HttpEventCompleted;
        return 0;
    }
    void Release() {
        std::scoped_lock lock{mutex};
        hold = false;
        cv.notify_all();
    }
    // `entered` counts over the whole life of the double and is not set back, so callers pass
    // running totals: 1, 2, 3 or 5 + 3.
    bool WaitEntered(int count) {
        std::unique_lock lock{mutex};
        return cv.wait_for(lock, std::chrono::seconds{5}, [&] { return entered >= count; });
    }

    // Guards the fields below. Tests take it to set `hold` again after workers have been inside
    // Run, and leave it out before the first send.
    std::mutex mutex;
    std::condition_variable cv;
    // Copies in order of entry, so a test finds an exchange by its index; the shared `cancel` flag
    // in a copy shows a later abort.
    std::vector<RealHttpRequest> seen;
    /// The host's and the log's name of the thread that ran each exchange.
    std::vector<std::pair<std::string, std::string>> thread_names;
    int entered = 0;
    bool hold = false;
    s32 result = 0;
    s32 status = 200;
    std::string body = "0123456789";
};

/// Lets the library's info lines through (call after a capture exists: its start-up may set
/// the levels).
void EnableInfoLines() {
    Common::Log::Filter[static_cast<u8>(Common::Log::Class::Lib_Http)].store(
        static_cast<u8>(Common::Log::Level::Info));
}

/// True once a thread waits in sceHttpWaitRequest on this epoll (bounded): a waiter holds its
/// own reference to the epoll from its lookup on and lets the library mutex go only inside the
/// wait, so a second reference seen under the mutex means it is blocked there.
bool WaiterBlocked(u64 eh) {
    auto& state = State();
    return ::Test::MsUntil([&] {
        std::scoped_lock lock{state.mutex};
        const auto it = state.epolls.find(static_cast<s32>(eh));
        return it != state.epolls.end() && it->second.use_count() > 1;
    }) >= 0;
}

// Starts each test with fresh library state, the double in the transport slot and the network
// setting on. What a request would send ends up in `transport.seen`.
class HttpLibrary : public ::testing::Test {
protected:
    void SetUp() override {
        ResetHttpStateForTests();
        TransportSlot().Set(&transport);
        EmulatorSettingsImpl::GetInstance()->SetConnectedToNetwork(true);
    }
    // The order matters: a held exchange has to be released before its worker can finish, and the
    // workers must be done before the slot is cleared, because `transport` is a member and goes
    // away with the fixture.
    void TearDown() override {
        transport.Release();
        ResetHttpStateForTests();
        ASSERT_TRUE(WaitForRequestWorkers(std::chrono::seconds{5}));
        TransportSlot().Set(nullptr);
        EmulatorSettingsImpl::GetInstance()->SetConnectedToNetwork(false);
    }

    /// Context, template, connection and a GET request on http://127.0.0.1:8080.
    s32 MakeRequest(s32 method = 0, const char* path = "/p?q=1") {
        ctx = sceHttpInit(0, 0, 65536);
        tmpl = sceHttpCreateTemplate(ctx, "Game/2", 1, 0);
        conn = sceHttpCreateConnection(tmpl, "127.0.0.1", "http", 8080, 1);
        return sceHttpCreateRequest(conn, method, path, 0);
    }
    /// Waits for the request's stored result (blocking access).
    s32 Status(s32 req) {
        s32 status = -1;
        const s32 r = sceHttpGetStatusCode(req, &status);
        return r == 0 ? status : r;
    }

    FakeTransport transport;
    s32 ctx = 0, tmpl = 0, conn = 0;
};

TEST_F(HttpLibrary, IdsUserAgentAndInheritance) {
    EXPECT_EQ(sceHttpInit(0, 0, 0), ORBIS_KERNEL_ERROR_EINVAL);
    EXPECT_EQ(sceHttpCreateTemplate(1, nullptr, 1, 0), ORBIS_HTTP_ERROR_BEFORE_INIT);
    ASSERT_EQ(sceHttpInit(0, 0, 1), 1);
    // Templates, connections and requests draw from one counter, here 1, 2 and 3, while contexts
    // are counted apart: the template gets 1 although the context is 1 too.
    EXPECT_EQ(sceHttpCreateTemplate(1, nullptr, 1, 0), 1);
    EXPECT_EQ(sceHttpCreateConnectionWithURL(1, "http://a.test/", true), 2);
    EXPECT_EQ(sceHttpCreateRequestWithURL(2, 0, "http://a.test/x", 0), 3);
    EXPECT_EQ(sceHttpTerm(1), 0);
    EXPECT_EQ(sceHttpTerm(1), ORBIS_HTTP_ERROR_BEFORE_INIT);
    // Ids go on after the library starts again; stale ids stay invalid.
    ASSERT_EQ(sceHttpInit(0, 0, 1), 2);
    // The context is the second, the template the fourth object: neither counter was set back by
    // sceHttpTerm.
    EXPECT_EQ(sceHttpCreateTemplate(2, "Game/2", 1, 0), 4);
    EXPECT_EQ(sceHttpDeleteRequest(3), ORBIS_HTTP_ERROR_INVALID_ID);

    EXPECT_EQ(BuildUserAgent(""), "libhttp/14.00 (PlayStation 4)");
    EXPECT_EQ(BuildUserAgent("Game/2"), "Game/2 libhttp/14.00 (PlayStation 4)");

    // Options reach what is made afterwards, never what was made before.
    EXPECT_EQ(sceHttpSetAutoRedirect(4, 0), 0);
    const s32 c1 = sceHttpCreateConnection(4, "h", "HTTPS", 443, 0);
    EXPECT_EQ(sceHttpSetAutoRedirect(4, 5), 0);
    const s32 c2 = sceHttpCreateConnection(4, "h", "http", 80, 0);
    s32 value = -1;
    EXPECT_EQ(sceHttpGetAutoRedirect(c1, &value), 0);
    EXPECT_EQ(value, 0);
    EXPECT_EQ(sceHttpGetAutoRedirect(c2, &value), 0);
    EXPECT_EQ(value, 1);
    EXPECT_EQ(sceHttpCreateConnection(4, "h", "ftp", 21, 0), ORBIS_HTTP_ERROR_UNKNOWN_SCHEME);
    EXPECT_EQ(sceHttpCreateConnection(4, "h", nullptr, 21, 0), ORBIS_HTTP_ERROR_INVALID_VALUE);
    EXPECT_EQ(sceHttpCreateConnectionWithURL(4, "ftp://h/", true),
              ORBIS_HTTP_ERROR_UNKNOWN_SCHEME);
    EXPECT_EQ(sceHttpCreateConnectionWithURL(4, "http:///x", true), ORBIS_HTTP_ERROR_INVALID_URL);

    // Method codes and texts.
    for (const s32 bad : {3, 7, 9, -1}) {
        EXPECT_EQ(sceHttpCreateRequest(c2, bad, "/", 0), ORBIS_HTTP_ERROR_UNKNOWN_METHOD) << bad;
    }
    // A line break in a path, URL, method name or user agent would begin a header line of its own
    // in the request, so the creating calls refuse it.
    EXPECT_EQ(sceHttpCreateRequest(c2, 0, "a\r\nX-Evil: 1", 0), ORBIS_HTTP_ERROR_INVALID_VALUE);
    EXPECT_EQ(sceHttpCreateRequestWithURL(c2, 0, "http://h/\nX: 1", 0),
              ORBIS_HTTP_ERROR_INVALID_URL);
    EXPECT_EQ(sceHttpCreateRequest2(c2, "GET\r\n", "/", 0), ORBIS_HTTP_ERROR_INVALID_VALUE);
    EXPECT_EQ(sceHttpCreateTemplate(2, "UA\r\nX: 1", 1, 0), ORBIS_HTTP_ERROR_INVALID_VALUE);
}

TEST_F(HttpLibrary, ASentRequestHandsTheTransportItsMergedRequest) {
    const s32 req = MakeRequest(8);
    ASSERT_GT(req, 0);
    // The request exists already when its template and connection get these headers, yet they show
    // up in what is sent: headers are gathered after creation, unlike the options, which are taken
    // over when an object is made.
    EXPECT_EQ(sceHttpAddRequestHeader(tmpl, "Content-Type", "text/a", 1), 0);
    EXPECT_EQ(sceHttpAddRequestHeader(conn, "X-Conn", "c", 1), 0);
    EXPECT_EQ(sceHttpAddRequestHeader(req, "content-type", "text/b", 1), 0);
    EXPECT_EQ(sceHttpAddRequestHeader(req, "X-Req", "r\nInjected: 1", 1),
              ORBIS_HTTP_ERROR_INVALID_VALUE);
    const char body[] = "hello";
    ASSERT_EQ(sceHttpSendRequest(req, body, 5), 0);
    // A request can be sent once; the second call is refused whether or not the first exchange has
    // ended.
    EXPECT_EQ(sceHttpSendRequest(req, body, 5), ORBIS_HTTP_ERROR_AFTER_SEND);
    EXPECT_EQ(Status(req), 200);
    ASSERT_EQ(transport.seen.size(), 1u);
    const auto& s = transport.seen[0];
    EXPECT_EQ(s.scheme, "http");
    EXPECT_EQ(s.host, "127.0.0.1");
    EXPECT_EQ(s.port, 8080);
    EXPECT_EQ(s.path, "/p?q=1");
    EXPECT_EQ(s.method, 8);
    EXPECT_EQ(s.method_name, "PATCH");
    EXPECT_EQ(s.body, "hello");
    // The first match in merge order wins, which is the template's header, not the request's own.
    EXPECT_EQ(s.content_type, "text/a");
    EXPECT_EQ(s.ctx_id, ctx);
    // Template, connection, request, then the added user agent. Names that differ in case alone
    // are kept side by side when added with mode 1.
    const HeaderList want = {{"Content-Type", "text/a"},
                             {"X-Conn", "c"},
                             {"content-type", "text/b"},
                             {"User-Agent", "Game/2 libhttp/14.00 (PlayStation 4)"}};
    EXPECT_EQ(s.headers, want);

    // A user agent of the game's own suppresses the added one; a deleted connection leaves
    // an empty target.
    const s32 req2 = sceHttpCreateRequest(conn, 0, "", 0);
    // The name is compared without case: "user-agent" is enough to keep the library's own agent
    // out.
    EXPECT_EQ(sceHttpAddRequestHeader(req2, "user-agent", "Mine", 0), 0);
    // The request outlives its connection but loses the way to it and to the template behind it,
    // so the inherited Content-Type and X-Conn go missing along with host and port.
    EXPECT_EQ(sceHttpDeleteConnection(conn), 0);
    // The null body wins over the size of 10, and an empty body is sent.
    ASSERT_EQ(sceHttpSendRequest(req2, nullptr, 10), 0);
    EXPECT_EQ(Status(req2), 200);
    ASSERT_EQ(transport.seen.size(), 2u);
    EXPECT_EQ(transport.seen[1].headers, (HeaderList{{"user-agent", "Mine"}}));
    EXPECT_EQ(transport.seen[1].host, "");
    EXPECT_EQ(transport.seen[1].port, 0);
    EXPECT_EQ(transport.seen[1].path, "/");
    EXPECT_EQ(transport.seen[1].body, "");
}

TEST_F(HttpLibrary, CompletionEventsAndWaits) {
    const s32 req = MakeRequest();
    u64 eh = 0;
    ASSERT_EQ(sceHttpCreateEpoll(ctx, &eh), 0);
    EXPECT_EQ(eh, static_cast<u64>(req + 1));
    HttpNbEvent events[4]{};
    EXPECT_EQ(sceHttpWaitRequest(eh, events, 4, 0), 0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(sceHttpWaitRequest(eh, events, 4, 1000), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds{2});
    EXPECT_EQ(sceHttpWaitRequest(eh, events, 0, 0), ORBIS_HTTP_ERROR_INVALID_VALUE);
    EXPECT_EQ(sceHttpWaitRequest(0, events, 1, 0), ORBIS_HTTP_ERROR_INVALID_VALUE);

    // Bound on the template: a request made afterwards carries the binding.
    EXPECT_EQ(sceHttpSetEpoll(tmpl, eh, 0xABCD), 0);
    // A template's settings reach what is created after they are set, and `conn` is older than the
    // binding, hence a second connection.
    const s32 conn2 = sceHttpCreateConnection(tmpl, "127.0.0.1", "http", 8080, 1);
    const s32 bound = sceHttpCreateRequest(conn2, 0, "/", 0);
    // A 404 is still a completed exchange: the event tells whether an answer came, not whether it
    // was a good one.
    transport.status = 404;
    ASSERT_EQ(sceHttpSendRequest(bound, nullptr, 0), 0);
    // A wait without end returns with the event.
    ASSERT_EQ(sceHttpWaitRequest(eh, events, 4, -1), 1);
    EXPECT_EQ(events[0].events, HttpEventCompleted);
    EXPECT_EQ(events[0].detail, HttpEventCompleted);
    EXPECT_EQ(events[0].id, bound);
    EXPECT_EQ(events[0].user_arg, 0xABCDu);

    // A failed exchange posts the failure bits; offline posts them without any exchange.
    transport.result = ORBIS_HTTP_ERROR_RESOLVER_ENOHOST;
    const s32 failing = sceHttpCreateRequest(conn2, 0, "/", 0);
    ASSERT_EQ(sceHttpSendRequest(failing, nullptr, 0), 0);
    ASSERT_EQ(sceHttpWaitRequest(eh, events, 4, 5'000'000), 1);
    EXPECT_EQ(events[0].events, HttpEventFailed);
    EmulatorSettingsImpl::GetInstance()->SetConnectedToNetwork(false);
    const auto seen_before = transport.seen.size();
    const s32 offline = sceHttpCreateRequest(conn2, 0, "/", 0);
    // The send itself still returns 0; being offline is reported through the event and the stored
    // error.
    ASSERT_EQ(sceHttpSendRequest(offline, nullptr, 0), 0);
    ASSERT_EQ(sceHttpWaitRequest(eh, events, 4, 5'000'000), 1);
    EXPECT_EQ(events[0].events, HttpEventFailed);
    s32 err = 0;
    EXPECT_EQ(sceHttpGetLastErrno(offline, &err), 0);
    EXPECT_EQ(err, ORBIS_HTTP_ERROR_RESOLVER_ENODNS);
    EXPECT_EQ(transport.seen.size(), seen_before);

    // Abort and destroy wake waiters.
    auto waiter = std::async(std::launch::async, [&] {
        HttpNbEvent e[1];
        return sceHttpWaitRequest(eh, e, 1, -1);
    });
    // Without this the abort might come before the wait, which would then return the same error
    // without having been woken.
    ASSERT_TRUE(WaiterBlocked(eh));
    EXPECT_EQ(sceHttpAbortWaitRequest(eh), 0);
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds{5}), std::future_status::ready);
    EXPECT_EQ(waiter.get(), ORBIS_HTTP_ERROR_ABORTED);
    // The abort sticks to the epoll, so even a poll made later gets it. The destroy part below
    // therefore needs an epoll of its own.
    EXPECT_EQ(sceHttpWaitRequest(eh, events, 1, 0), ORBIS_HTTP_ERROR_ABORTED);

    u64 eh2 = 0;
    ASSERT_EQ(sceHttpCreateEpoll(ctx, &eh2), 0);
    auto waiter2 = std::async(std::launch::async, [&] {
        HttpNbEvent e[1];
        return sceHttpWaitRequest(eh2, e, 1, -1);
    });
    ASSERT_TRUE(WaiterBlocked(eh2));
    EXPECT_EQ(sceHttpDestroyEpoll(ctx, eh2), 0);
    ASSERT_EQ(waiter2.wait_for(std::chrono::seconds{5}), std::future_status::ready);
    // The woken wait ends with 0 events, whereas a wait begun after the destroy finds no such id.
    EXPECT_EQ(waiter2.get(), 0);
    EXPECT_EQ(sceHttpWaitRequest(eh2, events, 1, 0), ORBIS_HTTP_ERROR_INVALID_ID);
}

TEST_F(HttpLibrary, AbortDeleteAndTermWhileTheExchangeRuns) {
    ::Test::LogCapture log;
    EnableInfoLines();
    transport.hold = true;
    const s32 req = MakeRequest();
    u64 eh = 0;
    ASSERT_EQ(sceHttpCreateEpoll(ctx, &eh), 0);
    ASSERT_EQ(sceHttpSetEpoll(req, eh, 7), 0);
    ASSERT_EQ(sceHttpSendRequest(req, nullptr, 0), 0);
    ASSERT_TRUE(transport.WaitEntered(1));
    auto reader = std::async(std::launch::async, [&] { return Status(req); });
    std::this_thread::sleep_for(std::chrono::milliseconds{50});
    EXPECT_EQ(sceHttpAbortRequest(req), 0);
    ASSERT_EQ(reader.wait_for(std::chrono::seconds{5}), std::future_status::ready);
    // The reader gets its answer while the transport is still held, so an abort does not wait for
    // the exchange to end.
    EXPECT_EQ(reader.get(), ORBIS_HTTP_ERROR_ABORTED);
    EXPECT_TRUE(transport.seen[0].cancel->load());
    // The abort takes precedence over ORBIS_HTTP_ERROR_AFTER_SEND, although the request was sent.
    EXPECT_EQ(sceHttpSendRequest(req, nullptr, 0), ORBIS_HTTP_ERROR_ABORTED);

    const s32 deleted = sceHttpCreateRequest(conn, 0, "/", 0);
    ASSERT_EQ(sceHttpSendRequest(deleted, nullptr, 0), 0);
    ASSERT_TRUE(transport.WaitEntered(2));
    EXPECT_EQ(sceHttpDeleteRequest(deleted), 0);
    EXPECT_EQ(sceHttpDeleteRequest(deleted), ORBIS_HTTP_ERROR_INVALID_ID);
    // Opens the latch for both exchanges. Their results come too late, and the workers drop them
    // with the log lines checked here, which is why the workers are waited for first.
    transport.Release();
    ASSERT_TRUE(WaitForRequestWorkers(std::chrono::seconds{5}));
    EXPECT_TRUE(log.Contains("worker finished but request was aborted before completion"));
    EXPECT_TRUE(log.Contains("worker finished but request was deleted before completion"));

    {
        std::scoped_lock lock{transport.mutex};
        transport.hold = true;
    }
    const s32 ended = sceHttpCreateRequest(conn, 0, "/", 0);
    ASSERT_EQ(sceHttpSendRequest(ended, nullptr, 0), 0);
    ASSERT_TRUE(transport.WaitEntered(3));
    // Ending the library cancels the running exchange through the same flag and does not wait for
    // it: the latch is still closed when the call returns.
    EXPECT_EQ(sceHttpTerm(ctx), 0);
    EXPECT_TRUE(transport.seen[2].cancel->load());
    transport.Release();
    ASSERT_TRUE(WaitForRequestWorkers(std::chrono::seconds{5}));
    EXPECT_TRUE(log.Contains("worker finished but request was shutdown before completion"));
    // The first request was bound to the epoll and would have posted an event had it not been
    // aborted; the other two had no binding.
    EXPECT_FALSE(log.Contains("pushed epoll event"));
}

// Sent requests run on reused worker threads, as many at once as are sent (none waits for
// another's exchange); the shutdown step cancels the exchange in flight, joins every worker
// that ended and refuses later requests at once, without a thread.
TEST_F(HttpLibrary, WorkersAreReusedRunAtOnceAndStopAtShutdown) {
    auto& workers = State().workers;
    // The count starts from no workers: those the earlier tests left would be counted, and one
    // still on its way back from its job (a loaded machine) would have a new one started.
    ASSERT_TRUE(StopRequestWorkers(std::chrono::seconds{5}));
    // The stop also makes the library refuse new requests, as the end of this test shows; the
    // reset lifts that, and without it the requests below would be refused too.
    ResetHttpStateForTests();
    ASSERT_EQ(workers.ThreadCount(), 0u);
    const s32 first = MakeRequest();
    for (int i = 0; i < 5; ++i) {
        const s32 req = i == 0 ? first : sceHttpCreateRequest(conn, 0, "/", 0);
        ASSERT_EQ(sceHttpSendRequest(req, nullptr, 0), 0);
        EXPECT_EQ(Status(req), 200);
        ASSERT_TRUE(WaitForRequestWorkers(std::chrono::seconds{5}));
        // The exchange is over before its worker waits again: the next one is sent after.
        ASSERT_GE(::Test::MsUntil([&] { return workers.WaitingCount() >= 1; }), 0.0);
    }
    const u32 after_sequential = workers.ThreadCount();
    EXPECT_GE(after_sequential, 1u);
    EXPECT_LE(after_sequential, 2u) << "one request after another reuses a worker";

    {
        std::scoped_lock lock{transport.mutex};
        transport.hold = true;
    }
    std::vector<s32> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(sceHttpCreateRequest(conn, 0, "/", 0));
        ASSERT_EQ(sceHttpSendRequest(held.back(), nullptr, 0), 0);
    }
    // `entered` already stands at 5 from the sequential requests. The new three have to be inside
    // Run together, as the latch lets none out.
    ASSERT_TRUE(transport.WaitEntered(5 + 3)) << "the three exchanges run at once";
    EXPECT_GE(workers.ThreadCount(), 3u);

    // Shutdown while all three are held: each is cancelled, the stop gives up at its limit.
    EXPECT_FALSE(StopRequestWorkers(std::chrono::milliseconds{50}));
    for (std::size_t i = 5; i < 8; ++i) {
        EXPECT_TRUE(transport.seen[i].cancel->load());
    }
    transport.Release();
    ASSERT_TRUE(WaitForRequestWorkers(std::chrono::seconds{5}));
    EXPECT_TRUE(StopRequestWorkers(std::chrono::seconds{5}));
    EXPECT_EQ(workers.ThreadCount(), 0u) << "every worker ended and was joined";

    // Creating and sending still succeed after the shutdown; the refusal is found in the last
    // error, and `seen` stays at 5 + 3 = 8.
    const s32 late = sceHttpCreateRequest(conn, 0, "/", 0);
    ASSERT_EQ(sceHttpSendRequest(late, nullptr, 0), 0);
    s32 err = 0;
    EXPECT_EQ(sceHttpGetLastErrno(late, &err), 0);
    EXPECT_EQ(err, ORBIS_HTTP_ERROR_UNKNOWN) << "refused at once, no worker runs it";
    EXPECT_EQ(workers.ThreadCount(), 0u);
    EXPECT_EQ(transport.seen.size(), 8u);
    // Each ran on a worker of its own name, not one inherited from the thread that sent it.
    for (const auto& [host_name, log_name] : transport.thread_names) {
        EXPECT_EQ(host_name, "HttpWorker");
        EXPECT_EQ(log_name, "VantorEmberlin:HttpWorker");
    }
}

TEST_F(HttpLibrary, ResponseAccess) {
    const s32 req = MakeRequest();
    s32 status = 0, result = 0;
    u64 length = 0;
    const char* header = nullptr;
    u64 header_size = 0;
    char buf[4];
    EXPECT_EQ(sceHttpReadData(req, buf, 4), ORBIS_HTTP_ERROR_BEFORE_SEND);

    transport.hold = true;
    ASSERT_EQ(sceHttpSetNonblock(req, 5), 0);
    s32 nonblock = 0;
    EXPECT_EQ(sceHttpGetNonblock(req, &nonblock), 0);
    EXPECT_EQ(nonblock, 1);
    ASSERT_EQ(sceHttpSendRequest(req, nullptr, 0), 0);
    ASSERT_TRUE(transport.WaitEntered(1));
    // With non-blocking set, a running exchange gives EAGAIN for status and data, while the
    // content length answers as if nothing had been sent.
    EXPECT_EQ(sceHttpGetStatusCode(req, &status), ORBIS_HTTP_ERROR_EAGAIN);
    EXPECT_EQ(sceHttpReadData(req, buf, 4), ORBIS_HTTP_ERROR_EAGAIN);
    EXPECT_EQ(sceHttpGetResponseContentLength(req, &result, &length),
              ORBIS_HTTP_ERROR_BEFORE_SEND);
    EXPECT_EQ(sceHttpSetRequestContentLength(req, 5), ORBIS_HTTP_ERROR_BUSY);
    transport.Release();
    // Polled because the non-blocking call returns EAGAIN until the worker has stored the result.
    ASSERT_GE(::Test::MsUntil([&] { return sceHttpGetStatusCode(req, &status) == 0; }), 0);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(sceHttpGetResponseContentLength(req, &result, &length), 0);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(length, 10u);
    EXPECT_EQ(sceHttpGetAllResponseHeaders(req, &header, &header_size), 0);
    EXPECT_EQ(std::string(header, header_size), "HTTP/1.1 200 OK\r\nX-Test: 1\r\n\r\n");
    std::string read;
    // Ten bytes through a four-byte buffer: 4, 4, then the remaining 2. Reads at the end go on
    // giving 0, not an error.
    for (const s32 want : {4, 4, 2, 0, 0}) {
        const s32 n = sceHttpReadData(req, buf, 4);
        EXPECT_EQ(n, want);
        // A negative n is an error code and would become a huge length in append.
        read.append(buf, std::max(n, 0));
    }
    EXPECT_EQ(read, "0123456789");

    // A failed exchange: no status, no headers, unknown length, nothing to read.
    transport.result = ORBIS_HTTP_ERROR_BROKEN;
    const s32 failed = sceHttpCreateRequest(conn, 0, "/", 0);
    ASSERT_EQ(sceHttpSendRequest(failed, nullptr, 0), 0);
    // This request is blocking, since non-blocking was set on `req` alone, so the call waits for
    // the failure and the ones below see a finished exchange.
    EXPECT_EQ(sceHttpGetStatusCode(failed, &status), ORBIS_HTTP_ERROR_BEFORE_SEND);
    EXPECT_EQ(sceHttpGetAllResponseHeaders(failed, &header, &header_size), 0);
    EXPECT_EQ(header, nullptr);
    EXPECT_EQ(header_size, 0u);
    // The call itself succeeds; that the length is unknown stands in `result`.
    EXPECT_EQ(sceHttpGetResponseContentLength(failed, &result, &length), 0);
    EXPECT_EQ(result, ORBIS_HTTP_ERROR_NO_CONTENT_LENGTH);
    EXPECT_EQ(sceHttpReadData(failed, buf, 4), 0);
    s32 err = 0;
    EXPECT_EQ(sceHttpGetLastErrno(failed, &err), 0);
    EXPECT_EQ(err, ORBIS_HTTP_ERROR_BROKEN);
    EXPECT_EQ(sceHttpGetLastErrno(conn, &err), ORBIS_HTTP_ERROR_INVALID_ID);
}

TEST_F(HttpLibrary, HeaderEditsAndOptions) {
    MakeRequest();
    // Mode 1 adds a line even if the name is there already, mode 0 replaces the lines of that name
    // without regard to case: "X-A: 1" and "x-a: 2" give way to "X-a: 4".
    EXPECT_EQ(sceHttpAddRequestHeader(tmpl, "X-A", "1", 1), 0);
    EXPECT_EQ(sceHttpAddRequestHeader(tmpl, "x-a", "2", 1), 0);
    EXPECT_EQ(sceHttpAddRequestHeader(tmpl, "X-B", "3", 1), 0);
    EXPECT_EQ(sceHttpAddRequestHeader(tmpl, "X-a", "4", 0), 0);
    EXPECT_EQ(sceHttpAddRequestHeader(tmpl, "X-a", "4", 2), ORBIS_HTTP_ERROR_INVALID_VALUE);
    EXPECT_EQ(sceHttpAddRequestHeader(tmpl, nullptr, "4", 0), ORBIS_HTTP_ERROR_INVALID_VALUE);
    EXPECT_EQ(sceHttpAddRequestHeader(999, "X", "4", 0), ORBIS_HTTP_ERROR_INVALID_ID);
    EXPECT_EQ(sceHttpRemoveRequestHeader(tmpl, nullptr), ORBIS_HTTP_ERROR_NOT_FOUND);
    EXPECT_EQ(sceHttpRemoveRequestHeader(tmpl, "x-b"), 0);
    EXPECT_EQ(sceHttpRemoveRequestHeader(tmpl, "x-b"), ORBIS_HTTP_ERROR_NOT_FOUND);
    const s32 conn2 = sceHttpCreateConnection(tmpl, "127.0.0.1", "http", 8080, 1);
    const s32 req = sceHttpCreateRequest(conn2, 0, "/", 0);
    ASSERT_EQ(sceHttpSendRequest(req, nullptr, 0), 0);
    EXPECT_EQ(Status(req), 200);
    EXPECT_EQ(transport.seen.back().headers[0], (std::pair<std::string, std::string>{"X-a", "4"}));
    EXPECT_EQ(transport.seen.back().headers.size(), 2u);

    struct Case {
        const char* name;
        s32 got;
        s32 want;
    };
    s32 out = 0;
    // The calls run here, in the order written, as the table is built; the loop below compares
    // stored results. Rows that combine id 999 with a bad value show that the value is reported
    // before the unknown id.
    const Case cases[] = {
        {"inflate 2", sceHttpSetInflateGZIPEnabled(tmpl, 2), ORBIS_HTTP_ERROR_INVALID_VALUE},
        {"inflate -1 on no id", sceHttpSetInflateGZIPEnabled(999, -1),
         ORBIS_HTTP_ERROR_INVALID_VALUE},
        {"inflate 1", sceHttpSetInflateGZIPEnabled(tmpl, 1), 0},
        {"retry -1", sceHttpSetResolveRetry(tmpl, -1), ORBIS_HTTP_ERROR_INVALID_VALUE},
        {"retry 0", sceHttpSetResolveRetry(tmpl, 0), 0},
        {"proxy null", sceHttpSetProxy(999, 0, 0, nullptr, 0), ORBIS_HTTP_ERROR_INVALID_VALUE},
        {"gzip get null", sceHttpGetAcceptEncodingGZIPEnabled(999, nullptr),
         ORBIS_HTTP_ERROR_INVALID_VALUE},
        {"gzip get no id", sceHttpGetAcceptEncodingGZIPEnabled(999, &out),
         ORBIS_HTTP_ERROR_INVALID_ID},
        {"ssl unknown bit", sceHttpsEnableOption(999, 0x100), ORBIS_HTTP_ERROR_INVALID_VALUE},
        {"ssl private 0x100", sceHttpsEnableOptionPrivate(tmpl, 0x100), 0},
        {"ssl private 0x200", sceHttpsDisableOptionPrivate(tmpl, 0x200),
         ORBIS_HTTP_ERROR_INVALID_VALUE},
        {"ssl private 0x2000", sceHttpsDisableOptionPrivate(tmpl, 0x2000), 0},
        {"ca list unknown ctx", sceHttpsGetCaList(999, nullptr), ORBIS_HTTP_ERROR_INVALID_ID},
        {"ca list null", sceHttpsGetCaList(ctx, nullptr), ORBIS_HTTP_ERROR_INVALID_VALUE},
        {"load cert", sceHttpsLoadCert(ctx, 0, nullptr, nullptr, nullptr), 0},
        {"flush unknown ctx", sceHttpRedirectCacheFlush(999), ORBIS_HTTP_ERROR_INVALID_ID},
        {"flush", sceHttpRedirectCacheFlush(ctx), 0},
        {"unset on connection", sceHttpUnsetEpoll(conn), ORBIS_HTTP_ERROR_INVALID_ID},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.got, c.want) << c.name;
    }
    ::Test::LogCapture log;
    EnableInfoLines();
    EXPECT_EQ(sceHttpsDisableOption(tmpl, 0x01), 0);
    EXPECT_TRUE(log.Contains("ssl_flags now 0x1a4 at template level"));
    // `count` lies 8 bytes in. The library must write 0 there, and the filler with its known
    // pattern shows that the word at the front is left alone.
    struct {
        s32 count_offset_filler[2] = {0x11111111, 0x22222222};
        s32 count = 5;
    } ca_list;
    EXPECT_EQ(sceHttpsGetCaList(ctx, &ca_list), 0);
    EXPECT_EQ(ca_list.count, 0);
    EXPECT_EQ(ca_list.count_offset_filler[0], 0x11111111);

    // Before init every checking entry point says so; the logging ones still answer 0.
    ResetHttpStateForTests();
    EXPECT_EQ(sceHttpSetRecvTimeOut(1, 1), ORBIS_HTTP_ERROR_BEFORE_INIT);
    // The missing start is checked before the arguments: 0x100 here and the event count 0 below
    // are invalid values once the library runs.
    EXPECT_EQ(sceHttpsEnableOption(1, 0x100), ORBIS_HTTP_ERROR_BEFORE_INIT);
    EXPECT_EQ(sceHttpGetNonblock(1, nullptr), ORBIS_HTTP_ERROR_BEFORE_INIT);
    EXPECT_EQ(sceHttpWaitRequest(1, nullptr, 0, 0), ORBIS_HTTP_ERROR_BEFORE_INIT);
}

TEST_F(HttpLibrary, EachTimeOutReachesTheSentRequestInItsOwnField) {
    const s32 req = MakeRequest();
    ASSERT_GT(req, 0);
    // Three different values, so that two fields swapped on the way to the transport would show.
    EXPECT_EQ(sceHttpSetConnectTimeOut(req, 11), 0);
    EXPECT_EQ(sceHttpSetSendTimeOut(req, 22), 0);
    EXPECT_EQ(sceHttpSetRecvTimeOut(req, 33), 0);
    for (auto* set : {&sceHttpSetConnectTimeOut, &sceHttpSetSendTimeOut, &sceHttpSetRecvTimeOut}) {
        EXPECT_EQ(set(999, 1), ORBIS_HTTP_ERROR_INVALID_ID);
    }
    ASSERT_EQ(sceHttpSendRequest(req, nullptr, 0), 0);
    EXPECT_EQ(Status(req), 200);
    ASSERT_EQ(transport.seen.size(), 1u);
    const HttpSettings& sent = transport.seen[0].settings;
    EXPECT_EQ(sent.connect_timeout, 11u);
    EXPECT_EQ(sent.send_timeout, 22u);
    EXPECT_EQ(sent.recv_timeout, 33u);
}

TEST(HttpRegistration, RowsUnderTheConsolesNids) {
    const struct {
        const char* library;
        void (*reg)(Core::Loader::SymbolsResolver*);
        const NidRow* rows;
        std::size_t count;
    } libs[] = {
        {"libSceHttp", &Libraries::Http::RegisterLib, HttpNids, std::size(HttpNids)},
        {"libSceHttp2", &Libraries::Http2::RegisterLib, Http2Nids, std::size(Http2Nids)},
    };
    for (const auto& lib : libs) {
        SCOPED_TRACE(lib.library);
        Core::Loader::SymbolsResolver sym;
        lib.reg(&sym);
        const auto& records = sym.GetSymbols();
        // An ASSERT, since the loop indexes `records` up to `lib.count`.
        ASSERT_EQ(records.size(), lib.count);
        for (std::size_t i = 0; i < lib.count; ++i) {
            SCOPED_TRACE(lib.rows[i].name);
            EXPECT_EQ(records[i].nid, lib.rows[i].nid);
            EXPECT_EQ(records[i].library, lib.library);
        }
    }
    // The resolvers in the loop are gone after each pass, so the lookup needs a freshly filled
    // one.
    Core::Loader::SymbolsResolver sym;
    Libraries::Http::RegisterLib(&sym);
    const auto* init = sym.FindSymbol("A9cVMUtEp4Y", "libSceHttp", "libSceHttp");
    ASSERT_NE(init, nullptr);
}

TEST_F(HttpLibrary, Http2RequestsOwnTheirConnections) {
    using namespace Libraries::Http2;
    const s32 ctx2 = sceHttp2Init(0, 0, 4096, 1);
    ASSERT_GT(ctx2, 0);
    const s32 t = sceHttp2CreateTemplate(ctx2, "G", 2, 0);
    ASSERT_GT(t, 0);
    EXPECT_EQ(sceHttp2CreateRequestWithURL(t, "GET", "ftp://h/", 0),
              ORBIS_HTTP_ERROR_UNKNOWN_SCHEME);
    // Made through the libSceHttp call with the libSceHttp2 context: both libraries share contexts
    // and the id counter. If this template gets 5, the connection of the refused request gets 6.
    const s32 before = sceHttpCreateTemplate(ctx2, nullptr, 1, 0);
    // A refused request (null method) leaves no connection behind: the id after the failed
    // pair's connection shows it was deleted.
    EXPECT_EQ(sceHttp2CreateRequestWithURL(t, nullptr, "http://127.0.0.1:1/", 0),
              ORBIS_HTTP_ERROR_INVALID_VALUE);
    EXPECT_EQ(sceHttpDeleteConnection(before + 1), ORBIS_HTTP_ERROR_INVALID_ID);
    const s32 req = sceHttp2CreateRequestWithURL(t, "POST", "http://127.0.0.1:8080/x", 0);
    ASSERT_GT(req, 0);
    // The connection is created right before its request, so it has the id below.
    const s32 its_conn = req - 1;
    ASSERT_EQ(sceHttp2SendRequest(req, "ab", 2), 0);
    s32 status = 0;
    EXPECT_EQ(sceHttp2GetStatusCode(req, &status), 0);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(transport.seen.back().method, 1);
    EXPECT_EQ(sceHttp2DeleteRequest(req), 0);
    // Deleting the request took its connection along; the caller was not handed that connection's
    // id and could not be expected to delete it.
    EXPECT_EQ(sceHttpDeleteConnection(its_conn), ORBIS_HTTP_ERROR_INVALID_ID);
    EXPECT_EQ(sceHttp2DeleteRequest(req), ORBIS_HTTP_ERROR_INVALID_ID);
    EXPECT_EQ(sceHttp2Term(ctx2), 0);
}

} // namespace
