// The real exchange against servers this test starts on loopback addresses (127.0.0.1, with
// 127.0.0.2 as a second host): what the server receives, time-outs and refused connections,
// the redirect rules, gzip with its cap, and TLS verdicts compared with openssl's own client
// on the same server and certificates (a test CA made here).

#include "core/emulator_settings.h"
#include "core/libraries/network/http.h"
#include "core/libraries/network/http_error.h"
#include "core/libraries/network/http_overrides.h"
#include "core/libraries/network/http_transport.h"
#include "support/http_test_server.h"
#include "support/test_env.h"
#include "support/wait.h"
#include <arpa/inet.h>
#include <chrono>
#include <fmt/format.h>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <random>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

namespace {

using namespace Libraries::Http;
using nlohmann::json;
using Test::HttpTestServer;

// Builds a plain-HTTP request to the given server that the tests then adjust. The method numbers
// are the ones the table in WhatTheServerReceives pins down: 0 is GET, 1 POST, 2 HEAD, 4 PUT, 5
// DELETE.
RealHttpRequest Request(const HttpTestServer& server, std::string path, s32 method = 0) {
    RealHttpRequest r;
    r.scheme = "http";
    r.host = server.Host();
    r.port = server.Port();
    r.path = std::move(path);
    r.method = method;
    // Time-outs are in microseconds, so 5'000'000 is 5 s; tests that wait on purpose or move many
    // bytes set their own recv_timeout.
    r.settings.connect_timeout = 5'000'000;
    r.settings.recv_timeout = 5'000'000;
    r.settings.send_timeout = 5'000'000;
    // Remembered redirects belong to a context, so requests built here share them until a test
    // changes the id, as the 78 further down does.
    r.ctx_id = 77;
    r.headers = {{"User-Agent", "Test/1"}};
    return r;
}

// What one exchange left behind: result is 0 on success or an ORBIS_HTTP_ERROR code, and events
// holds the event bits raised on the way.
struct Exchanged {
    s32 result;
    u32 events;
    RealHttpResponse response;
};

Exchanged Exchange(const RealHttpRequest& request) {
    // Value-initialised, so a field the exchange does not set reads as 0 or empty, and checks such
    // as status_code == 0 after a failure compare against a known value.
    Exchanged e{};
    e.result = RunRealHttpRequest(request, e.response, e.events);
    return e;
}

// Drops the remembered permanent redirects of all contexts, under the state's own lock. Tests that
// count or follow redirects start with it, since an entry left by an earlier exchange with context
// 77 could send a request straight to the target.
void ClearRedirectCache() {
    std::scoped_lock lock{State().mutex};
    State().redirect_cache.clear();
}

// Compresses the whole input in one call into a gzip stream. It must be one that InflateGzip and
// the server's clients can read back, so the header and checksum trailer of the gzip format are
// included.
std::string Gzip(const std::string& data) {
    z_stream zs{};
    // Window bits of 31 are 15 for the largest window plus 16, which makes zlib write a gzip
    // wrapper in place of its own zlib one.
    deflateInit2(&zs, 9, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    // deflateBound gives the worst case for this input, so the single Z_FINISH call below has room
    // to finish and needs no loop.
    std::string out(deflateBound(&zs, data.size()) + 32, '\0');
    // The const_cast is needed because zlib declares next_in without const by default; deflate
    // only reads from it.
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    // Cuts the buffer from its worst-case size to the bytes written. The count is read before
    // deflateEnd releases the stream.
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

// Turns raw bytes into text for the server's body_hex routes, since JSON strings must be UTF-8 and
// compressed data is not.
std::string Hex(const std::string& bytes) {
    std::string out;
    for (const char c : bytes) {
        // The cast makes the value 0 to 255 whatever the sign of char, and the width keeps two
        // digits per byte: 0x8b gives "8b" and 0x05 gives "05".
        out += fmt::format("{:02x}", static_cast<u8>(c));
    }
    return out;
}

// Chunked bodies whose framing has a line that never ends (64 MiB of it, then the server
// closes), one whose lines are long but within their bounds, and bodies of 1-byte chunks
// without end: each size line with a 4,000-byte extension, bare, and bare one every 50 ms.
// Trailers: one line, with and without a Trailer header, lines ending in a bare line feed,
// one cut off by the server's close, and short lines without end.
json ChunkedRoutes() {
    // A route sends the framing once and then repeats the fill until 64 MiB have gone out. With an
    // empty fill the framing is the whole of it.
    const auto route = [](std::string framing, std::string fill) {
        return json{{"chunked", {{"framing", framing}, {"fill", fill}, {"limit", 64 << 20}}}};
    };
    // The fill is 6 bytes for 1 byte of body, so the limit of 200 * 6 is 1,200 bytes, or 200
    // chunks at 50 ms each. That is far below any cap used with this route, so its time bound has
    // to be what ends it.
    json slow = route("", "1\r\nx\r\n");
    slow["chunked"]["interval"] = 0.05;
    slow["chunked"]["limit"] = 200 * 6; // 10 s of it
    return json{
        {"/size", route("", "0")},
        {"/extension", route("10;", "a")},
        {"/chunk_end", route("4\r\nbody", "x")},
        {"/trailer", route("4\r\nbody\r\n0\r\nX-Trailer: ", "t")},
        {"/trailer_read", route("2\r\nhi\r\n0\r\nX-A: 1\r\n\r\n", "")},
        {"/trailer_declared",
         {{"headers", json::array({json::array({"Trailer", "X-A"})})},
          {"chunked", {{"framing", "2\r\nhi\r\n0\r\nX-A: 1\r\n\r\n"}}}}},
        {"/trailer_bare_ends", route("2\r\nhi\r\n0\r\nX-A: 1\nX-B: 2\n\n", "")},
        {"/trailer_cut", route("2\r\nhi\r\n0\r\nX-A: 1\r\n", "")},
        {"/trailer_lines", route("2\r\nhi\r\n0\r\n", "X-B: 1\r\n")},
        {"/extended_chunks", route("", "1;" + std::string(4000, 'e') + "\r\nx\r\n")},
        {"/bare_chunks", route("", "1\r\nx\r\n")},
        {"/slow_chunks", slow},
        {"/near_bounds",
         {{"chunked",
           {{"framing", "4;name=value\r\nbody\r\n2;" + std::string(4000, 'e') +
                            "\r\nzz\r\n0;last\r\n\r\n"}}}}},
    };
}

/// The body's bounds as a test sets them, back to their defaults at the end of the scope.
class BodyBounds {
public:
    // Both setters take no request, so the bounds hold for whatever exchange runs while this
    // object lives. It has to be created before the exchange starts.
    BodyBounds(u64 cap, std::chrono::milliseconds time) {
        SetResponseBodyCapForTests(cap);
        SetResponseBodyTimeForTests(time);
    }
    // Goes back to the defaults, not to the values found on entry: an object nested inside another
    // would leave the outer scope with the defaults once it ends.
    ~BodyBounds() {
        SetResponseBodyCapForTests(DefaultResponseBodyCap);
        SetResponseBodyTimeForTests(DefaultResponseBodyTime);
    }
    // A copy would reset the bounds when it died, while the first object's scope was still
    // running, so copying is ruled out.
    BodyBounds(const BodyBounds&) = delete;
    BodyBounds& operator=(const BodyBounds&) = delete;
};

// Every line of a chunked body is held to its bound: the exchange ends as a bad response once
// a chunk's line passes MaxChunkLine or the trailer passes the header's limit, where each
// line used to be gathered for as long as the server sent it. The body's framing counts
// against its cap and the body as a whole has its time, where 1-byte chunks with long size
// lines held the request for about a TiB of framing (a smaller cap and time here, so the
// cases see the rule, not the machine's speed). A trailer within its bound is read and
// dropped, where cpp-httplib alone fails the exchange on it.
void ExpectChunkedLinesBounded(const HttpTestServer& server, const char* scheme) {
    using std::chrono::milliseconds;
    // One route with its expected result and body. The cap and time have defaults, so a row names
    // them only when the case depends on them.
    struct Case {
        const char* path;
        s32 want;
        const char* body;
        u64 cap = DefaultResponseBodyCap;
        milliseconds time = DefaultResponseBodyTime;
    };
    // The /near_bounds framing is 4,038 bytes in all for 6 bytes of body, so it passes under a cap
    // of 4100 and fails under 4000; that pair shows the framing is counted. An /extended_chunks
    // chunk costs 4,007 bytes for 1 byte of body, so the 1 MiB cap is reached after about 262
    // chunks, while the body alone would stay under 17 KB for the full 64 MiB.
    const Case cases[] = {
        {"/size", ORBIS_HTTP_ERROR_BAD_RESPONSE, ""},
        {"/extension", ORBIS_HTTP_ERROR_BAD_RESPONSE, ""},
        {"/chunk_end", ORBIS_HTTP_ERROR_BAD_RESPONSE, ""},
        {"/trailer", ORBIS_HTTP_ERROR_BAD_RESPONSE, ""},
        {"/trailer_read", 0, "hi"},
        {"/trailer_declared", 0, "hi"},
        {"/trailer_bare_ends", 0, "hi"},
        {"/trailer_cut", ORBIS_HTTP_ERROR_BROKEN, ""},
        {"/trailer_lines", ORBIS_HTTP_ERROR_BAD_RESPONSE, ""},
        {"/near_bounds", 0, "bodyzz"},
        {"/near_bounds", 0, "bodyzz", 4100, milliseconds{20'000}},
        {"/near_bounds", ORBIS_HTTP_ERROR_BAD_RESPONSE, "", 4000},
        {"/extended_chunks", ORBIS_HTTP_ERROR_BAD_RESPONSE, "", 1 << 20},
        {"/bare_chunks", ORBIS_HTTP_ERROR_BAD_RESPONSE, "", 1 << 20},
        {"/slow_chunks", ORBIS_HTTP_ERROR_BAD_RESPONSE, "", 1 << 20, milliseconds{1000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} {} (cap {}, {} ms)", scheme, c.path, c.cap, c.time.count()));
        auto r = Request(server, c.path);
        r.scheme = scheme;
        // Bit 0 asks for the certificate check, which matters when the scheme is https; the same
        // value is set for plain http to keep one loop for both.
        r.settings.ssl_flags = 1;
        // 60 s is above the 50 s allowed below, so an exchange that ended through this time-out
        // would fail the test and not pass for a bounded one.
        r.settings.recv_timeout = 60'000'000;
        // Made anew for each row and destroyed at the end of the iteration, so a small cap or time
        // does not reach the next case.
        const BodyBounds bounds{c.cap, c.time};
        const auto start = std::chrono::steady_clock::now();
        const auto e = Exchange(r);
        // The bounds end them long before the server's 64 MiB or the read time-out.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds{50});
        // A failed exchange hands out nothing of what had arrived: the body is empty and the
        // status is 0, even where the server had already sent chunks.
        EXPECT_EQ(e.result, c.want);
        EXPECT_EQ(e.response.body, c.body);
        EXPECT_EQ(e.response.status_code, c.want == 0 ? 200 : 0);
    }
}

// The server has no routes, so each request is answered 404 and still recorded; the test compares
// those records with what was asked for. A 404 is a completed exchange, with result 0.
TEST(HttpTransport, WhatTheServerReceives) {
    HttpTestServer server{json::object()};
    // want_method and want_body are what must arrive on the wire, which differs from the request
    // where the transport drops the body or falls back to another method.
    struct Case {
        s32 method;
        const char* name;
        const char* want_method;
        const char* want_body;
    };
    // Each request carries the body "data", but GET and HEAD send none. Method 8 takes its verb
    // from method_name; with an empty name it goes out as GET and keeps its body. Method 6 becomes
    // a GET without a body.
    const Case cases[] = {
        {0, "", "GET", ""},        {1, "", "POST", "data"},   {2, "", "HEAD", ""},
        {4, "", "PUT", "data"},    {5, "", "DELETE", "data"}, {8, "FOO", "FOO", "data"},
        {8, "", "GET", "data"},    {6, "", "GET", ""},
    };
    for (const auto& c : cases) {
        // The raw space and the two non-ASCII bytes have to reach the server as they are;
        // percent-encoding them would change the target compared below.
        auto r = Request(server, "/m?a b&c=\xC3\xA9", c.method);
        r.method_name = c.name;
        r.body = "data";
        // The same name in two spellings: both lines must be sent, in this order and not merged,
        // and Values finds them whatever their case.
        r.headers.emplace_back("X-Dup", "one");
        r.headers.emplace_back("x-dup", "two");
        r.headers.emplace_back("Content-Type", "text/x");
        const auto e = Exchange(r);
        EXPECT_EQ(e.result, 0) << c.want_method;
        EXPECT_EQ(e.response.status_code, 404);
        EXPECT_EQ(e.events, HttpEventCompleted);
    }
    const auto got = server.Requests();
    // Exchanges run one after another and none is redirected, so record i belongs to case i. The
    // count is asserted first because the loop indexes cases by it.
    ASSERT_EQ(got.size(), std::size(cases));
    for (std::size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(cases[i].want_method);
        EXPECT_EQ(got[i].method, cases[i].want_method);
        EXPECT_EQ(got[i].target, "/m?a b&c=\xC3\xA9");
        EXPECT_EQ(got[i].body, cases[i].want_body);
        EXPECT_EQ(got[i].Values("X-Dup"), (std::vector<std::string>{"one", "two"}));
        EXPECT_EQ(got[i].Values("User-Agent"), (std::vector<std::string>{"Test/1"}));
        // Exactly one Content-Type means the transport adds none of its own next to the caller's.
        // Likewise no Accept-Encoding appears unless the setting asks for it.
        EXPECT_EQ(got[i].Values("Content-Type").size(), 1u);
        EXPECT_TRUE(got[i].Values("Accept-Encoding").empty());
    }

    // Accept-Encoding: added only when asked for and when the list has none.
    auto r = Request(server, "/ae");
    r.settings.accept_encoding_gzip = true;
    Exchange(r);
    r.headers.emplace_back("accept-encoding", "identity");
    Exchange(r);
    const auto ae = server.Requests();
    // The list also holds the records of the table above, so the two /ae requests are the last two
    // entries.
    EXPECT_EQ(ae[ae.size() - 2].Values("Accept-Encoding"), (std::vector<std::string>{"gzip"}));
    EXPECT_EQ(ae.back().Values("Accept-Encoding"), (std::vector<std::string>{"identity"}));
}

TEST(HttpTransport, TimeOutsRefusalsAndTheHeaderText) {
    // The two late routes hold their answer back for 4 s, one before the header and one between
    // header and body. Each case must give up before that, so a result cannot come from the late
    // answer.
    HttpTestServer server{
        json{{"/slow", {{"delay", 4.0}, {"body", "late"}}},
             {"/slow_body", {{"body_delay", 4.0}, {"body", "late"}}},
             {"/trickle", {{"trickle", 0.1}}},
             {"/created", {{"status", 201}, {"body", "x"}}},
             {"/cut", {{"body", std::string(100000, 'c')}, {"close_mid_body", true}}}}};
    // The header block is held to the receive time-out as a whole, also when its bytes come
    // one at a time and no single read waits long (the whole trickle takes 26 s); a body read
    // waits the time-out in whole seconds.
    struct Case {
        const char* path;
        u32 recv_timeout;
        s32 want;
        std::chrono::milliseconds at_least;
    };
    // The time-out of 1'000'001 microseconds shows the rounding: a body read waits whole seconds,
    // so it becomes 2 s and at least 1500 ms must pass. Rounded down to 1 s, the /slow_body row
    // would fail. The header wait is not rounded up this way, hence 1000 ms as its lower bound.
    const Case cases[] = {
        {"/slow", 1'000'001, ORBIS_HTTP_ERROR_TIMEOUT, std::chrono::milliseconds{1000}},
        {"/trickle", 1'500'000, ORBIS_HTTP_ERROR_TIMEOUT, std::chrono::milliseconds{1500}},
        {"/slow_body", 1'000'001, ORBIS_HTTP_ERROR_BROKEN, std::chrono::milliseconds{1500}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto r = Request(server, c.path);
        r.settings.recv_timeout = c.recv_timeout;
        // A steady clock is used so that a change of the system time during the wait cannot shift
        // the measured span.
        const auto start = std::chrono::steady_clock::now();
        const auto slow = Exchange(r);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(slow.result, c.want);
        // This holds for /slow_body too, whose header had arrived in full: a broken body leaves no
        // event and no header text.
        EXPECT_EQ(slow.events, 0u);
        EXPECT_EQ(slow.response.header_text, "");
        EXPECT_GE(took, c.at_least);
        // 3900 ms lies just below the servers' 4 s delay, and far below the full length of the
        // trickle.
        EXPECT_LT(took, std::chrono::milliseconds{3900});
    }

    const auto created = Exchange(Request(server, "/created"));
    ASSERT_EQ(created.result, 0);
    // The expected status line has the status number again where the reason phrase stands, 18
    // characters with its line end. The text must also keep the blank line that closes the header
    // block.
    EXPECT_EQ(created.response.header_text.substr(0, 18), "HTTP/1.1 201 201\r\n");
    EXPECT_EQ(created.response.header_text.substr(created.response.header_text.size() - 4),
              "\r\n\r\n");
    const auto cut = Exchange(Request(server, "/cut"));
    // The bytes received before the close are not handed out as a short body; the caller gets the
    // error and an empty one.
    EXPECT_EQ(cut.result, ORBIS_HTTP_ERROR_BROKEN);
    EXPECT_EQ(cut.response.body, "");

    // A port nobody listens on, a reserved name and an empty target never get a response.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    // The port is left at 0, so bind picks a free one and getsockname reads it back. The socket
    // never listens, and after close a connection to that port is refused.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    auto closed = Request(server, "/");
    closed.port = ntohs(a.sin_port);
    // A refused connection is reported with the same code as a name that does not resolve.
    EXPECT_EQ(Exchange(closed).result, ORBIS_HTTP_ERROR_RESOLVER_ENOHOST);
    auto reserved = Request(server, "/");
    // The .invalid top-level domain is reserved and has no hosts, so the look-up fails on any
    // network.
    reserved.host = "nowhere.invalid";
    EXPECT_EQ(Exchange(reserved).result, ORBIS_HTTP_ERROR_RESOLVER_ENOHOST);
    RealHttpRequest empty;
    EXPECT_EQ(Exchange(empty).result, ORBIS_HTTP_ERROR_RESOLVER_ENOHOST);
}

TEST(HttpTransport, Redirects) {
    ClearRedirectCache();
    // Started before the routes are built, because the /away location needs its port. The second
    // address makes it another host and not just another port.
    HttpTestServer second{json{{"/land", {{"body", "landed"}}}}, "127.0.0.2"};
    // Makes a route that answers with the given status and a single Location header, and no body,
    // so a redirect that is returned shows as an empty body.
    auto redirect = [](int status, std::string location) {
        return json{{"status", status}, {"headers", json::array({{"Location", location}})}};
    };
    // The locations cover the accepted forms, an absolute path and a full http URL, and the ones
    // that are left alone. /away spells its scheme in capitals, so following it shows that the
    // scheme is compared without regard to case.
    json routes = {
        {"/final", {{"body", "done"}}},
        {"/302", redirect(302, "/final")},
        {"/303", redirect(303, "/final")},
        {"/307", redirect(307, "/final")},
        {"/308", redirect(308, "/final")},
        {"/304", redirect(304, "/final")},
        {"/perm", redirect(301, "/final")},
        {"/noloc", {{"status", 302}}},
        {"/file", redirect(302, "file.html")},
        {"/ftp", redirect(302, "ftp://x/")},
        {"/bare", redirect(302, "http://")},
        {"/port0", redirect(302, "http://127.0.0.1:0/")},
        {"/query", redirect(302, "/x?u=http://a/")},
        {"/away", redirect(302, "HTTP://127.0.0.2:" + std::to_string(second.Port()) + "/land")},
    };
    // Six redirects in a row, /chain0 to /chain5, the last pointing at /chain6, which has no
    // route. Following it would end in a 404, so the expected 302 shows that the walk stopped
    // before it.
    for (int i = 0; i < 6; ++i) {
        routes["/chain" + std::to_string(i)] = redirect(302, "/chain" + std::to_string(i + 1));
    }
    HttpTestServer server{routes};
    struct Case {
        const char* name;
        const char* path;
        s32 method;
        s32 want_status;
        const char* want_body;
    };
    // A redirect that is not followed is still a success, with its own status and an empty body.
    // The order of the rows matters: the checks after the loop take the first /303 as the POST,
    // the second as the HEAD, the first /307 as the PUT, and /chain0 has to stay last.
    const Case cases[] = {
        {"302 GET followed", "/302", 0, 200, "done"},
        {"307 PUT followed", "/307", 4, 200, "done"},
        {"302 POST returned", "/302", 1, 302, ""},
        {"307 POST returned", "/307", 1, 307, ""},
        {"303 POST as GET", "/303", 1, 200, "done"},
        {"303 HEAD stays HEAD", "/303", 2, 200, ""},
        {"308 returned", "/308", 0, 308, ""},
        {"304 returned", "/304", 0, 304, ""},
        {"no Location", "/noloc", 0, 302, ""},
        {"bare file name", "/file", 0, 302, ""},
        {"other scheme", "/ftp", 0, 302, ""},
        {"nothing after ://", "/bare", 0, 302, ""},
        {"port 0", "/port0", 0, 302, ""},
        {":// in the query", "/query", 0, 302, ""},
        {"sixth response returned", "/chain0", 0, 302, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = Request(server, c.path, c.method);
        // Set for each case, also the GETs, so the checks on the records can tell whether a hop
        // kept or lost the body and its type.
        r.body = "payload";
        r.headers.emplace_back("Content-Type", "text/x");
        const auto e = Exchange(r);
        ASSERT_EQ(e.result, 0);
        EXPECT_EQ(e.response.status_code, c.want_status);
        EXPECT_EQ(e.response.body, c.want_body);
    }
    const auto got = server.Requests();
    // Finds the index of the first record at or after from with this target, or got.size() when
    // there is none. A followed redirect puts its next hop in the record right behind the one
    // found.
    auto find_after = [&](std::size_t from, const char* target) {
        for (std::size_t i = from; i < got.size(); ++i) {
            if (got[i].target == target) {
                return i;
            }
        }
        return got.size();
    };
    // 303 turns the POST into a GET, and the body and its Content-Type must go with it; a HEAD
    // keeps its method. 307 keeps both method and body, as the PUT shows.
    const auto post303 = find_after(0, "/303");
    ASSERT_LT(post303 + 1, got.size());
    EXPECT_EQ(got[post303 + 1].method, "GET");
    EXPECT_EQ(got[post303 + 1].body, "");
    EXPECT_TRUE(got[post303 + 1].Values("Content-Type").empty());
    const auto head303 = find_after(post303 + 1, "/303");
    EXPECT_EQ(got[head303 + 1].method, "HEAD");
    const auto put307 = find_after(0, "/307");
    EXPECT_EQ(got[put307 + 1].method, "PUT");
    EXPECT_EQ(got[put307 + 1].body, "payload");
    // Five of the six redirects are followed and the sixth is returned, so /chain5 is the last
    // request the server saw. When it is missing, find_after gives got.size() and the comparison
    // fails too.
    EXPECT_EQ(find_after(0, "/chain5") + 1, got.size()); // nothing after the sixth hop

    // A hop that cannot connect after a redirect: the error, not the redirect response.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    // As in the time-out test, a port is taken from the kernel and given back, so that nothing
    // listens on it.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    HttpTestServer dead_end{json{{"/dead", redirect(302, fmt::format("http://127.0.0.1:{}/",
                                                                      ntohs(a.sin_port)))}}};
    const auto dead = Exchange(Request(dead_end, "/dead"));
    EXPECT_EQ(dead.result, ORBIS_HTTP_ERROR_RESOLVER_ENOHOST);
    // The first hop did answer with a 302, but none of it may remain once the second hop fails:
    // status, header text and content length all read as if no response had come.
    EXPECT_EQ(dead.response.status_code, 0);
    EXPECT_EQ(dead.response.header_text, "");
    EXPECT_EQ(dead.response.content_length_result, ORBIS_HTTP_ERROR_NO_CONTENT_LENGTH);

    // Another host: Host follows, credentials stay behind, as curl -L does it.
    auto away = Request(server, "/away");
    // Replaces the default list, so the request names the first server in an explicit Host. The
    // header has to be rewritten for the second host, where the old value would name the wrong
    // server.
    away.headers = {{"Host", "127.0.0.1:" + std::to_string(server.Port())},
                    {"Authorization", "Basic eDp5"},
                    {"Cookie", "k=v"},
                    {"Proxy-Authorization", "Basic eDp5"}};
    const auto e = Exchange(away);
    EXPECT_EQ(e.response.body, "landed");
    auto landed = second.Requests();
    ASSERT_EQ(landed.size(), 1u);
    EXPECT_EQ(landed[0].Values("Host"),
              (std::vector<std::string>{"127.0.0.2:" + std::to_string(second.Port())}));
    // curl runs the same redirect as a reference, with the two credential headers that are
    // compared. Its exit status must be 0 before its record can be used.
    const std::string curl = fmt::format(
        "curl -s -o /dev/null -L --max-time 5 -H 'Authorization: Basic eDp5' -H 'Cookie: k=v' "
        "'{}'",
        server.Url("/away"));
    ASSERT_EQ(std::system(curl.c_str()), 0);
    landed = second.Requests();
    // Entry 0 is the transport's request and entry 1 is curl's, in the order they were sent.
    ASSERT_EQ(landed.size(), 2u);
    for (const char* name : {"Authorization", "Cookie"}) {
        EXPECT_EQ(landed[0].Values(name), landed[1].Values(name)) << name;
        // Checked apart from the comparison with curl, which would also hold if both had passed
        // the header on.
        EXPECT_TRUE(landed[0].Values(name).empty()) << name;
    }
    EXPECT_TRUE(landed[0].Values("Proxy-Authorization").empty());
    // The same origin keeps them.
    auto same = Request(server, "/302");
    // The 302 leads to a path on the same host and port, so this is the other half of the rule:
    // the credentials must be present on the second hop.
    same.headers = {{"Authorization", "Basic eDp5"}, {"Cookie", "k=v"}};
    Exchange(same);
    const auto kept = server.Requests().back();
    EXPECT_EQ(kept.target, "/final");
    EXPECT_EQ(kept.Values("Authorization"), (std::vector<std::string>{"Basic eDp5"}));
    EXPECT_EQ(kept.Values("Cookie"), (std::vector<std::string>{"k=v"}));
}

TEST(HttpTransport, PermanentRedirectsAreRememberedPerContext) {
    ClearRedirectCache();
    HttpTestServer server{json{{"/final", {{"body", "done"}}},
                               {"/perm", {{"status", 301},
                                          {"headers", json::array({{"Location", "/final"}})}}}}};
    // Counts the requests for one target so far. The numbers below are running totals, so each
    // step has to raise the count by 0 or 1.
    auto count = [&](const char* target) {
        const auto got = server.Requests();
        return std::count_if(got.begin(), got.end(),
                             [&](const auto& r) { return r.target == target; });
    };
    auto r = Request(server, "/perm");
    // The first exchange asks /perm and then /final; the second goes to /final at once, so /perm
    // is counted once after both.
    EXPECT_EQ(Exchange(r).response.body, "done");
    EXPECT_EQ(Exchange(r).response.body, "done");
    EXPECT_EQ(count("/perm"), 1);
    // Every method of the context uses it, a POST too.
    auto post = Request(server, "/perm", 1);
    post.body = "b";
    // The remembered target replaces the path before anything is sent, so the POST arrives at
    // /final with its method and body intact, and no redirect response is involved.
    EXPECT_EQ(Exchange(post).response.body, "done");
    EXPECT_EQ(server.Requests().back().method, "POST");
    EXPECT_EQ(server.Requests().back().body, "b");
    EXPECT_EQ(count("/perm"), 1);
    // Another context asks the server again; so does this one after a flush.
    auto other = Request(server, "/perm");
    // Entries are looked up by context, so 78 does not see what 77 learned and the count goes from
    // 1 to 2.
    other.ctx_id = 78;
    Exchange(other);
    EXPECT_EQ(count("/perm"), 2);
    ClearRedirectCache();
    Exchange(r);
    EXPECT_EQ(count("/perm"), 3);
    // Without auto-redirect the 301 is the result and nothing is cached or used.
    r.settings.auto_redirect = false;
    EXPECT_EQ(Exchange(r).response.status_code, 301);
    EXPECT_EQ(count("/perm"), 4);
    ClearRedirectCache();
}

TEST(HttpTransport, GzipBodiesAndTheCap) {
    // A fixed seed and a plain remainder give the same text on every platform, as the standard
    // fixes the generator's sequence but not that of its distributions. Six letters in random
    // order compress well without becoming trivial.
    std::mt19937 rng{7};
    std::string text;
    for (int i = 0; i < 50000; ++i) {
        text += static_cast<char>('a' + rng() % 6);
    }
    const std::string compressed = Gzip(text);
    std::string corrupt = compressed;
    // Flips four bits of one byte in the middle of the stream, behind the gzip header, so the data
    // still looks like gzip until it is inflated or its checksum is compared.
    corrupt[corrupt.size() / 2] ^= 0x55;
    const std::string truncated = compressed.substr(0, compressed.size() / 2);
    // 8 MiB of zeros shrink to a few KiB, so the compressed form passes any cap here and the
    // decoded form is the one that can exceed it.
    const std::string bomb = Gzip(std::string(8 * 1024 * 1024, '\0'));
    // The coding is only a label: the same gzip bytes go out under several names, to see which
    // name makes the transport decode them.
    auto with = [](std::string body_hex, std::string coding) {
        return json{{"body_hex", body_hex},
                    {"headers", json::array({{"Content-Encoding", coding}})}};
    };
    HttpTestServer server{json{
        {"/gzip", {{"body", text}, {"gzip", true},
                   {"headers", json::array({{"Content-Encoding", "gzip"}})}}},
        {"/GZIP", with(Hex(compressed), "GZIP")},
        {"/deflate", with(Hex(compressed), "deflate")},
        {"/xgzip", with(Hex(compressed), "x-gzip")},
        {"/corrupt", with(Hex(corrupt), "gzip")},
        {"/truncated", with(Hex(truncated), "gzip")},
        {"/bomb", with(Hex(bomb), "gzip")},
        {"/big", {{"body", std::string(300000, 'b')}}},
    }};
    struct Case {
        const char* path;
        std::string want;
    };
    // Only the name gzip, in any case, leads to decoding. Under deflate or x-gzip the bytes are
    // passed on untouched, and so is a stream that does not inflate: that is a result of 0 with
    // the compressed bytes, not an error.
    const Case cases[] = {
        {"/gzip", text},          {"/GZIP", text},           {"/deflate", compressed},
        {"/xgzip", compressed},   {"/corrupt", corrupt},     {"/truncated", truncated},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto e = Exchange(Request(server, c.path));
        ASSERT_EQ(e.result, 0);
        // Compared inside EXPECT_TRUE, so a failure does not print 50,000 characters or binary
        // data.
        EXPECT_TRUE(e.response.body == c.want);
        // The reported length is that of the body handed out: for /gzip it is the 50,000 decoded
        // bytes, not the smaller number sent.
        EXPECT_EQ(e.response.content_length, c.want.size());
    }
    auto raw = Request(server, "/GZIP");
    raw.settings.inflate_gzip = false;
    EXPECT_TRUE(Exchange(raw).response.body == compressed);

    // Past the cap: a decoded body is a failed inflate (raw bytes), a raw body a failure.
    SetResponseBodyCapForTests(200000);
    const auto bombed = Exchange(Request(server, "/bomb"));
    const auto big = Exchange(Request(server, "/big"));
    // The cap is shared with the tests that follow, so it goes back to its default as soon as the
    // two exchanges are done.
    SetResponseBodyCapForTests(DefaultResponseBodyCap);
    EXPECT_EQ(bombed.result, 0);
    EXPECT_TRUE(bombed.response.body == bomb);
    EXPECT_EQ(big.result, ORBIS_HTTP_ERROR_UNKNOWN);
    EXPECT_EQ(big.response.body, "");
    std::string out;
    // The limit is inclusive: the output is exactly 8 << 20 bytes, which passes with that limit
    // and fails with 1 << 20.
    EXPECT_FALSE(InflateGzip(bomb, out, 1 << 20));
    EXPECT_TRUE(InflateGzip(bomb, out, 8 << 20));
    EXPECT_EQ(out.size(), 8u << 20);
}

// Header lines without end used to be read for as long as the server sent them (gigabytes);
// the header block is held to the game's response_header_max, or 64 KiB when it set none, and
// a body of known length is given its room once.
TEST(HttpTransport, ResponseHeadersAreBoundedAndABodyIsSizedOnce) {
    HttpTestServer server{json{
        {"/endless", {{"endless_headers", 64 << 20}}},
        {"/wide", {{"body", "wide"}, {"headers", json::array({{"X-Wide", std::string(2000, 'w')}})}}},
        {"/body", {{"body", std::string(300000, 'b')}}},
    }};
    // header_max goes into response_header_max as it stands, where 0 means that the game set no
    // limit.
    struct Case {
        const char* path;
        u64 header_max;
        s32 want;
    };
    // With 1ull << 40 the game allows 1 TiB, far more than the 64 MiB the server sends, and the
    // result is still the size error: the game's value has a ceiling of its own. The /wide header
    // line has 2,000 characters, too long for 1024 but within 4096 and the default.
    const Case cases[] = {
        {"/endless", 0, ORBIS_HTTP_ERROR_TOO_LARGE_RESPONSE_HEADER},
        {"/endless", 1ull << 40, ORBIS_HTTP_ERROR_TOO_LARGE_RESPONSE_HEADER},
        {"/wide", 1024, ORBIS_HTTP_ERROR_TOO_LARGE_RESPONSE_HEADER},
        {"/wide", 4096, 0},
        {"/wide", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} with {}", c.path, c.header_max));
        auto r = Request(server, c.path);
        r.settings.response_header_max = c.header_max;
        // 16 MiB of header lines take a while on a loaded machine (28.6 s were seen under
        // ThreadSanitizer): the size bound ends them, well before the time-out.
        r.settings.recv_timeout = 60'000'000;
        const auto start = std::chrono::steady_clock::now();
        const auto e = Exchange(r);
        // The limit is 10 s below the receive time-out, so an exchange ended by the time-out
        // cannot pass here.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds{50});
        EXPECT_EQ(e.result, c.want);
        if (c.want == 0) {
            EXPECT_EQ(e.response.body, "wide");
            EXPECT_NE(e.response.header_text.find("X-Wide: www"), std::string::npos);
        } else {
            EXPECT_EQ(e.response.status_code, 0);
            EXPECT_EQ(e.response.header_text, "");
        }
    }
    const auto body = Exchange(Request(server, "/body"));
    ASSERT_EQ(body.result, 0);
    EXPECT_EQ(body.response.body.size(), 300000u);
    // A string that grows while data arrives usually ends with spare capacity. An exact match with
    // the length shows that the room was reserved once, from the announced length.
    EXPECT_EQ(body.response.body.capacity(), 300000u) << "grown step by step";
}

TEST(HttpTransport, ChunkedBodyLinesAreBounded) {
    HttpTestServer server{ChunkedRoutes()};
    ExpectChunkedLinesBounded(server, "http");
}

/// A test CA and server certificates, made once for the suite.
class HttpsTransport : public ::testing::Test {
protected:
    // Runs before the first test of the suite and writes all keys and certificates into one
    // temporary directory, as making them anew for each test would be slow. It needs the openssl
    // program.
    static void SetUpTestSuite() {
        dir = new ::Test::TempDir;
        const auto d = dir->Path().string();
        // -nodes leaves the keys without a passphrase, so no step and no server has to ask for
        // one.
        const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        // The parentheses run the chain in a subshell, so the cd and the final redirection apply
        // to all of it, and && stops at the first step that fails. good.ext covers both the
        // loopback address and secure.test; wrong.ext covers neither.
        std::string script = fmt::format(
            "(cd '{}' && openssl req -x509 {} -keyout ca.key -out ca.pem -days 2 -subj /CN=TestCA "
            "&& printf 'subjectAltName=IP:127.0.0.1,DNS:secure.test\\n' > good.ext "
            "&& printf 'subjectAltName=DNS:other.test\\n' > wrong.ext",
            d, key);
        // Each certificate is bad in one way only. "expired" uses the good names with a lifetime
        // of -1 days, so it ended before it was made; "wrong" has a valid lifetime but another
        // host's name.
        for (const char* name : {"good", "wrong", "expired"}) {
            script += fmt::format(
                " && openssl req {} -keyout {}.key -out {}.csr -subj /CN=test "
                "&& openssl x509 -req -in {}.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
                "-out {}.pem -days {} -extfile {}.ext",
                key, name, name, name, name, std::string_view{name} == "expired" ? "-1" : "2",
                std::string_view{name} == "wrong" ? "wrong" : "good");
        }
        script += ") > /dev/null 2>&1";
        ASSERT_EQ(std::system(script.c_str()), 0);
    }
    static void TearDownTestSuite() {
        delete dir;
        // Cleared after the delete, so the pointer does not outlive the directory it named.
        dir = nullptr;
    }
    // Works only between set-up and tear-down of the suite, as dir is null outside it.
    static std::string File(const char* name) {
        return (dir->Path() / name).string();
    }
    /// openssl's own client on the same server: true when it accepts the certificate.
    static bool OpensslAccepts(const HttpTestServer& server, bool with_ca) {
        // -verify_return_error turns a failed check into a failed exit status; without it s_client
        // goes on after reporting the problem. -verify_ip adds the host check, and the empty input
        // ends the session after the handshake.
        const std::string cmd = fmt::format(
            "openssl s_client -connect 127.0.0.1:{} -verify_return_error -verify_ip 127.0.0.1 {} "
            "< /dev/null > /dev/null 2>&1",
            server.Port(), with_ca ? "-CAfile '" + File("ca.pem") + "'" : std::string{});
        return std::system(cmd.c_str()) == 0;
    }
    // Owned by the suite: created in SetUpTestSuite, deleted in TearDownTestSuite and shared by
    // the tests between them.
    static inline ::Test::TempDir* dir = nullptr;
};

TEST_F(HttpsTransport, VerdictsMatchOpenssl) {
    struct Case {
        const char* name;
        const char* cert;
        bool trust_ca;
        u32 ssl_flags;
        s32 want;
    };
    // 0xA5 and 0xA4 differ in bit 0 alone, the one that asks for verification. The last row
    // combines an expired certificate with no CA and still succeeds, so with the bit off neither
    // is held against the server. In the rows without a CA the trust file is good.ext, which holds
    // no certificate.
    const Case cases[] = {
        {"valid", "good", true, 0xA5, 0},
        {"no CA", "good", false, 0xA5, ORBIS_HTTP_ERROR_SSL},
        {"wrong host", "wrong", true, 0xA5, ORBIS_HTTP_ERROR_SSL},
        {"expired", "expired", true, 0xA5, ORBIS_HTTP_ERROR_SSL},
        {"verification off", "expired", false, 0xA4, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new server for each row, since the certificate is fixed when the server starts.
        HttpTestServer server{json{{"/", {{"body", "secret"}}}}, "127.0.0.1",
                              std::pair{File(fmt::format("{}.pem", c.cert).c_str()),
                                        File(fmt::format("{}.key", c.cert).c_str())}};
        // An empty trust file stands for "no CA": the system store knows nothing of ours.
        ::Test::ScopedEnv env{"SSL_CERT_FILE", c.trust_ca ? File("ca.pem") : File("good.ext")};
        auto r = Request(server, "/");
        r.scheme = "https";
        r.settings.ssl_flags = c.ssl_flags;
        const auto e = Exchange(r);
        EXPECT_EQ(e.result, c.want);
        // openssl's client is always told to verify, so its verdict can be compared only where the
        // transport verifies as well.
        if (c.ssl_flags & 1) {
            EXPECT_EQ(OpensslAccepts(server, c.trust_ca), c.want == 0);
        }
        if (c.want == 0) {
            EXPECT_EQ(e.response.body, "secret");
        }
    }
}

TEST_F(HttpsTransport, ResponseHeadersAreBoundedOverTlsToo) {
    HttpTestServer server{json{{"/endless", {{"endless_headers", 64 << 20}}},
                               {"/trickle", {{"trickle", 0.1}}},
                               {"/", {{"body", "secret"}}}},
                          "127.0.0.1", std::pair{File("good.pem"), File("good.key")}};
    ::Test::ScopedEnv env{"SSL_CERT_FILE", File("ca.pem")};
    // The routes differ in what must stop them: the size of the header, the time it takes, or
    // nothing at all. The last shows that the connection itself works, so the two errors do not
    // come from the TLS set-up.
    for (const auto& [path, want] :
         {std::pair{"/endless", ORBIS_HTTP_ERROR_TOO_LARGE_RESPONSE_HEADER},
          std::pair{"/trickle", ORBIS_HTTP_ERROR_TIMEOUT}, std::pair{"/", 0}}) {
        SCOPED_TRACE(path);
        auto r = Request(server, path);
        r.scheme = "https";
        r.settings.ssl_flags = 1;
        // Shortened for the trickle only. /endless keeps the 5 s of Request, so the size bound has
        // to be reached before that.
        if (want == ORBIS_HTTP_ERROR_TIMEOUT) {
            r.settings.recv_timeout = 1'500'000;
        }
        const auto start = std::chrono::steady_clock::now();
        const auto e = Exchange(r);
        // 20 s is less than the full trickle takes, so waiting for the server to finish would fail
        // here.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds{20});
        EXPECT_EQ(e.result, want);
        EXPECT_EQ(e.response.body, want == 0 ? "secret" : "");
    }
}

TEST_F(HttpsTransport, ChunkedBodyLinesAreBoundedOverTlsToo) {
    HttpTestServer server{ChunkedRoutes(), "127.0.0.1",
                          std::pair{File("good.pem"), File("good.key")}};
    ::Test::ScopedEnv env{"SSL_CERT_FILE", File("ca.pem")};
    // Certificates are verified in these exchanges, so the trust file has to be in place before
    // the call; otherwise each row would end in an SSL error and not in its own result.
    ExpectChunkedLinesBounded(server, "https");
}

TEST_F(HttpsTransport, AnOverriddenNameIsReachedThroughTheGameApi) {
    HttpTestServer server{json{{"/hello", {{"body", "through the override"}}}}, "127.0.0.1",
                          std::pair{File("good.pem"), File("good.key")}};
    const auto overrides = dir->Path() / "overrides.json";
    // The doubled braces are fmt's escapes for single ones. The stream is a temporary that closes
    // at the end of the statement, so the file is complete before the overrides are loaded.
    std::ofstream{overrides} << fmt::format(R"({{"secure.test": "127.0.0.1:{}"}})",
                                            server.Port());
    ::Test::ScopedEnv env{"VANTOR_HTTP_HOST_OVERRIDES_JSON", overrides.string()};
    ::Test::ScopedEnv trust{"SSL_CERT_FILE", File("ca.pem")};
    // Has to come after the file is written and the variable is set, as it reads the overrides
    // again at this moment.
    ReloadHostOverridesForTests();
    ResetHttpStateForTests();
    EmulatorSettingsImpl::GetInstance()->SetConnectedToNetwork(true);
    // Each handle is made from the one before: context, template, connection, request. The URLs
    // name no port, so the server can be reached only through the address and port in the
    // override.
    const s32 ctx = sceHttpInit(0, 0, 1);
    const s32 tmpl = sceHttpCreateTemplate(ctx, nullptr, 1, 0);
    const s32 conn = sceHttpCreateConnectionWithURL(tmpl, "https://secure.test/", true);
    const s32 req = sceHttpCreateRequestWithURL(conn, 0, "https://secure.test/hello", 0);
    // A 0 here does not yet prove an answer, since the send also returns 0 when offline; the
    // status and the body below do.
    ASSERT_EQ(sceHttpSendRequest(req, nullptr, 0), 0);
    s32 status = 0;
    EXPECT_EQ(sceHttpGetStatusCode(req, &status), 0);
    EXPECT_EQ(status, 200);
    char body[64] = {};
    // The text is 20 bytes long. The buffer starts zeroed and is larger, so what is read stays
    // terminated for the string comparison.
    EXPECT_EQ(sceHttpReadData(req, body, sizeof(body)), 20);
    EXPECT_STREQ(body, "through the override");
    // The settings object is shared by the whole process, so the network is switched off again for
    // the tests that follow.
    EmulatorSettingsImpl::GetInstance()->SetConnectedToNetwork(false);
    ResetHttpStateForTests();
    {
        ::Test::ScopedEnv none{"VANTOR_HTTP_HOST_OVERRIDES_JSON", (dir->Path() / "no").string()};
        // Loading again while the variable names a file that does not exist drops the secure.test
        // entry, which would otherwise stay in memory for later tests.
        ReloadHostOverridesForTests();
    }
}

TEST(HttpTransport, OfflineSendsNothing) {
    // Without routes the server would still record any request, so an empty list at the end proves
    // that none arrived.
    HttpTestServer server{json::object()};
    ResetHttpStateForTests();
    EmulatorSettingsImpl::GetInstance()->SetConnectedToNetwork(false);
    const s32 ctx = sceHttpInit(0, 0, 1);
    const s32 tmpl = sceHttpCreateTemplate(ctx, nullptr, 1, 0);
    const s32 conn = sceHttpCreateConnectionWithURL(tmpl, server.Url("/").c_str(), true);
    const s32 req = sceHttpCreateRequestWithURL(conn, 0, server.Url("/x").c_str(), 0);
    // Sending succeeds even offline; the failure shows up later as the request's last error.
    ASSERT_EQ(sceHttpSendRequest(req, nullptr, 0), 0);
    s32 err = 0;
    // Polls until the request has an error set. The wait gives a negative value when that does not
    // happen in time, hence the comparison with 0.
    ASSERT_GE(::Test::MsUntil([&] {
                  return sceHttpGetLastErrno(req, &err) == 0 && err != 0;
              }),
              0);
    EXPECT_EQ(err, ORBIS_HTTP_ERROR_RESOLVER_ENODNS);
    // Looked at only after the error has been reported, when the request is over, so the list is
    // not read too early.
    EXPECT_TRUE(server.Requests().empty());
    ResetHttpStateForTests();
}

} // namespace
