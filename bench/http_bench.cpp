// libSceHttp's costs beside the host's own: GETs through the game API against libcurl and a
// plain cpp-httplib client on the same in-process server (127.0.0.1), each on a fresh
// connection, and over TLS with a fresh handshake each; gzip inflation beside zlib into a
// pre-sized buffer, body reads in 64 KiB calls beside memcpy, and a body of 1-byte chunks
// beside a plain body of as many bytes (with the time such a body takes to reach the body
// cap). HTTP_BENCH_QUIET=1 keeps the library's info lines out.

#include "common/logging/log.h"
#include "core/emulator_settings.h"
#include "core/libraries/network/http.h"
#include "core/libraries/network/http_transport.h"
#include "ratio_report.h"
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdlib.h>
#include <fmt/format.h>
#include <httplib.h>
#include <thread>
#include <zlib.h>
#ifdef HTTP_BENCH_CURL
#include <curl/curl.h>
#endif
#include "core/signals.h"
#include <arpa/inet.h>
#include <atomic>
#include <netinet/in.h>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace Libraries::Http;

// The pages are captured by copy in the handlers, so they live as long as the server does. The
// port is bound before the thread starts, which leaves no moment when a client could get a port
// number that nothing is bound to.
struct LocalServer {
    httplib::Server server;
    std::thread thread;
    int port = 0;
    LocalServer() {
        const std::string kib(1024, 'k');
        const std::string mib(1024 * 1024, 'm');
        server.Get("/1k", [kib](const httplib::Request&, httplib::Response& res) {
            res.set_content(kib, "application/octet-stream");
        });
        server.Get("/1m", [mib](const httplib::Request&, httplib::Response& res) {
            res.set_content(mib, "application/octet-stream");
        });
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread{[this] { server.listen_after_bind(); }};
        // listen_after_bind blocks its own thread, so the constructor waits here until the accept
        // loop runs. Without the wait, the first timed GET could include server start-up.
        while (!server.is_running()) {
            std::this_thread::sleep_for(std::chrono::milliseconds{1});
        }
    }
    // stop() makes listen_after_bind return, and only then can the join finish, so the order
    // matters. A std::thread destroyed while still joinable would end the process.
    ~LocalServer() {
        server.stop();
        thread.join();
    }
};

// Built on the first call. Initialization of a function-local static is thread-safe, which matters
// because up to 128 benchmark threads can get here at once.
LocalServer& Server() {
    static LocalServer server;
    return server;
}

/// The same 1 KiB page over TLS, with a self-signed certificate made by openssl at start.
struct LocalTlsServer {
    // Null when the temporary directory or the certificate could not be made. In that case no
    // thread was started and port stays 0, so the HTTPS benchmarks test this pointer before they
    // use anything else here.
    std::unique_ptr<httplib::SSLServer> server;
    std::thread thread;
    int port = 0;
    LocalTlsServer() {
        char dir[] = "/tmp/http_bench_XXXXXX";
        if (mkdtemp(dir) == nullptr) {
            return;
        }
        const std::string d = dir;
        // -nodes leaves the key unencrypted, so the server can load it without a passphrase. The
        // redirection keeps openssl's progress output out of the benchmark report.
        const std::string cmd = fmt::format(
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
            "-keyout {0}/key.pem -out {0}/cert.pem -days 1 -subj /CN=127.0.0.1 "
            "-addext subjectAltName=IP:127.0.0.1 > /dev/null 2>&1",
            d);
        if (std::system(cmd.c_str()) != 0) {
            return;
        }
        // The constructor reads both PEM files into its TLS context, so the directory can be
        // deleted right after it, but not before.
        server = std::make_unique<httplib::SSLServer>((d + "/cert.pem").c_str(),
                                                      (d + "/key.pem").c_str());
        std::system(fmt::format("rm -rf '{}'", d).c_str());
        const std::string kib(1024, 'k');
        server->Get("/1k", [kib](const httplib::Request&, httplib::Response& res) {
            res.set_content(kib, "application/octet-stream");
        });
        port = server->bind_to_any_port("127.0.0.1");
        thread = std::thread{[this] { server->listen_after_bind(); }};
        while (!server->is_running()) {
            std::this_thread::sleep_for(std::chrono::milliseconds{1});
        }
    }
    ~LocalTlsServer() {
        if (server) {
            server->stop();
            thread.join();
        }
    }
};

LocalTlsServer& TlsServer() {
    static LocalTlsServer server;
    return server;
}

// Both ids are 0 until StartLibrary has run. The benchmarks that go through the sceHttp calls
// share them, so an option set on g_tmpl would reach across benchmarks.
s32 g_ctx = 0;
s32 g_tmpl = 0;

// The flag is a plain bool without a lock, so this must not be called from several threads at
// once. BM_GameApiGet calls it from thread 0 alone; the others call it from benchmarks registered
// without Threads().
void StartLibrary() {
    static bool started = false;
    if (!started) {
        // Only the variable's presence counts, so HTTP_BENCH_QUIET=0 silences the lines as well.
        // The filter is set before sceHttpInit so that it already covers the lines logged during
        // initialization.
        if (std::getenv("HTTP_BENCH_QUIET") != nullptr) {
            Common::Log::Filter[static_cast<u8>(Common::Log::Class::Lib_Http)].store(
                static_cast<u8>(Common::Log::Level::Error));
        }
        EmulatorSettingsImpl::GetInstance()->SetConnectedToNetwork(true);
        g_ctx = sceHttpInit(0, 0, 1 << 20);
        g_tmpl = sceHttpCreateTemplate(g_ctx, "Bench/1", 2, 0);
        started = true;
    }
}

void BM_GameApiGet(benchmark::State& state, const char* path) {
    // Thread 0 does the setup for all. The benchmark library holds every thread at the start of
    // the loop until the others arrive, so g_tmpl is set before any thread reads it inside the
    // loop.
    if (state.thread_index() == 0) {
        StartLibrary();
    }
    const std::string url = fmt::format("http://127.0.0.1:{}{}", Server().port, path);
    std::vector<char> buffer(64 * 1024);
    for (auto _ : state) {
        // Connection and request are created and deleted inside the timed loop, so each iteration
        // pays for its own setup and teardown, like the clients it is compared with.
        const s32 conn = sceHttpCreateConnectionWithURL(g_tmpl, url.c_str(), false);
        const s32 req = sceHttpCreateRequestWithURL(conn, 0, url.c_str(), 0);
        sceHttpSendRequest(req, nullptr, 0);
        // Reads until the call returns 0 at the end of the body, or a negative error. The 1 KiB
        // page fits in one call, while the 1 MiB page needs at least 16 calls of 64 KiB before the
        // one that ends the loop.
        while (sceHttpReadData(req, buffer.data(), buffer.size()) > 0) {
        }
        sceHttpDeleteRequest(req);
        sceHttpDeleteConnection(conn);
    }
}

void BM_GameApiHttpsGet(benchmark::State& state) {
    StartLibrary();
    if (!TlsServer().server) {
        state.SkipWithError("no TLS server");
        return;
    }
    // A self-signed certificate: the request does not verify it, as a game may ask.
    static const s32 tmpl = [] {
        // A template of its own keeps the disabled option away from g_tmpl. Being the initializer
        // of a static, this runs once, although the benchmark library may call the function
        // several times while it settles on an iteration count.
        const s32 id = sceHttpCreateTemplate(g_ctx, "Bench/1", 2, 0);
        sceHttpsDisableOption(id, 0x01);
        return id;
    }();
    const std::string url = fmt::format("https://127.0.0.1:{}/1k", TlsServer().port);
    std::vector<char> buffer(64 * 1024);
    for (auto _ : state) {
        const s32 conn = sceHttpCreateConnectionWithURL(tmpl, url.c_str(), false);
        const s32 req = sceHttpCreateRequestWithURL(conn, 0, url.c_str(), 0);
        sceHttpSendRequest(req, nullptr, 0);
        while (sceHttpReadData(req, buffer.data(), buffer.size()) > 0) {
        }
        sceHttpDeleteRequest(req);
        sceHttpDeleteConnection(conn);
    }
}

void BM_PlainClientHttpsGet(benchmark::State& state) {
    if (!TlsServer().server) {
        state.SkipWithError("no TLS server");
        return;
    }
    for (auto _ : state) {
        // A new client per iteration forces a new TCP connection and TLS handshake. Its destructor
        // runs at the end of the loop body, so closing the connection is timed too.
        httplib::SSLClient client{"127.0.0.1", TlsServer().port};
        client.enable_server_certificate_verification(false);
        auto res = client.Get("/1k");
        benchmark::DoNotOptimize(res->body.data());
    }
}

void BM_PlainClientGet(benchmark::State& state, const char* path) {
    for (auto _ : state) {
        httplib::Client client{"127.0.0.1", Server().port};
        auto res = client.Get(path);
        benchmark::DoNotOptimize(res->body.data());
    }
}

#ifdef HTTP_BENCH_CURL
// libcurl may deliver a body in several pieces, so each is appended. The return value must equal
// the number of bytes offered; any other makes libcurl abort the transfer with a write error.
size_t CurlKeep(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

/// The reference client: libcurl with a handle of its own per GET, so every one makes a fresh
/// connection, as the game API's requests do.
void BM_CurlGet(benchmark::State& state, const char* path) {
    const std::string url = fmt::format("http://127.0.0.1:{}{}", Server().port, path);
    std::string body;
    for (auto _ : state) {
        CURL* curl = curl_easy_init();
        // The string outlives the iterations, so without this the bodies would pile up. clear()
        // normally keeps the capacity, so later iterations need not grow it again.
        body.clear();
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &CurlKeep);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
        // On failure the rest of the iteration still runs, so the handle is cleaned up;
        // SkipWithError ends the loop at its next check.
        if (curl_easy_perform(curl) != CURLE_OK) {
            state.SkipWithError("curl failed");
        }
        curl_easy_cleanup(curl);
        benchmark::DoNotOptimize(body.data());
    }
}
// Registered without Threads(), so the reported name has no threads suffix. The ratio table in
// main spells it that way.
BENCHMARK_CAPTURE(BM_CurlGet, 1k, "/1k")->UseRealTime();
#endif

std::string GzipOf(std::size_t size) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        // Gives compressible text that repeats every 26 bytes. For i = 0 to 12 the index runs 0,
        // 7, 6 and so on down to 4; at i = 13 it is (91 + 1) % 8 = 4 again, which shifts the
        // pattern; at i = 26 it is (182 + 2) % 8 = 0, back at 'a'.
        data[i] = static_cast<char>("abcdefgh"[(i * 7 + i / 13) % 8]);
    }
    z_stream zs{};
    // A window size of 31 is 15, the largest window, plus 16, which asks zlib for a gzip header
    // and trailer instead of the zlib ones.
    deflateInit2(&zs, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    // deflateBound gives the worst-case size for this stream, so the single deflate call with
    // Z_FINISH below can complete without an output loop. The string is then cut to the bytes
    // really written.
    std::string out(deflateBound(&zs, size) + 64, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(data.data());
    zs.avail_in = static_cast<uInt>(size);
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

void BM_Inflate(benchmark::State& state) {
    // The argument is in MiB: 1 gives 1048576 bytes and 100 gives 104857600. The compression
    // happens before the loop and is not timed.
    const std::string gz = GzipOf(static_cast<std::size_t>(state.range(0)) << 20);
    std::string out;
    for (auto _ : state) {
        InflateGzip(gz, out, DefaultResponseBodyCap);
        benchmark::DoNotOptimize(out.data());
    }
    // Throughput counts the inflated bytes, not the compressed input, so it can be set beside
    // BM_ZlibPresized, which counts the same way.
    state.SetBytesProcessed(state.iterations() * (state.range(0) << 20));
}

void BM_ZlibPresized(benchmark::State& state) {
    const std::size_t size = static_cast<std::size_t>(state.range(0)) << 20;
    const std::string gz = GzipOf(size);
    // Allocated and touched before the loop at exactly the inflated size. The anchor therefore
    // never grows its output, and one inflate call with Z_FINISH reaches the end of the stream.
    std::string out(size, '\0');
    for (auto _ : state) {
        z_stream zs{};
        inflateInit2(&zs, 31);
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
        zs.avail_in = static_cast<uInt>(gz.size());
        zs.next_out = reinterpret_cast<Bytef*>(out.data());
        zs.avail_out = static_cast<uInt>(out.size());
        inflate(&zs, Z_FINISH);
        inflateEnd(&zs);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}

/// Hands every request a 64 MiB body without any network.
class BigBody : public HttpTransport {
public:
    // Ignores the request and reports a completed exchange at once, so the URL passed by
    // BM_ReadData64MiB is never contacted. content_length is taken from the body so that the two
    // agree.
    s32 Run(const RealHttpRequest&, RealHttpResponse& response, u32& events) override {
        response.status_code = 200;
        response.body.assign(64 << 20, 'r');
        response.content_length = response.body.size();
        response.content_length_result = 0;
        events = HttpEventCompleted;
        return 0;
    }
};

void BM_ReadData64MiB(benchmark::State& state) {
    StartLibrary();
    // Static because the slot is given a pointer, and the object has to outlive every use of it.
    // It must be in place before the request is sent.
    static BigBody transport;
    TransportSlot().Set(&transport);
    const s32 conn = sceHttpCreateConnectionWithURL(g_tmpl, "http://127.0.0.1:1/", false);
    const s32 req = sceHttpCreateRequestWithURL(conn, 0, "http://127.0.0.1:1/", 0);
    sceHttpSendRequest(req, nullptr, 0);
    std::vector<char> buffer(64 * 1024);
    s32 status = 0;
    sceHttpGetStatusCode(req, &status);
    for (auto _ : state) {
        // One pass takes 1024 full reads of 64 KiB and a last one that returns 0.
        while (sceHttpReadData(req, buffer.data(), buffer.size()) > 0) {
        }
        // The cursor stands at the end after a pass, so without the rewind every later iteration
        // would read nothing. Timing is paused so that the lock and the lookup are not counted,
        // and the inner scope releases the mutex before the next reads.
        state.PauseTiming();
        {
            std::scoped_lock lock{State().mutex};
            State().requests.at(req)->response.read_cursor = 0;
        }
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * (64 << 20));
    sceHttpDeleteRequest(req);
    // The slot is shared by the whole process, so the canned transport is taken out again before
    // other benchmarks send requests.
    TransportSlot().Set(nullptr);
}

void BM_Memcpy64MiB(benchmark::State& state) {
    const std::string body(64 << 20, 'r');
    std::vector<char> buffer(64 * 1024);
    for (auto _ : state) {
        // 64 MiB is an exact multiple of the 64 KiB buffer, so the last copy ends at the end of
        // the body. A size that was not a multiple would read past it.
        for (std::size_t at = 0; at < body.size(); at += buffer.size()) {
            std::memcpy(buffer.data(), body.data() + at, buffer.size());
            // Each copy overwrites the one before, so the compiler could drop them as dead stores;
            // this makes it treat the buffer as observed.
            benchmark::ClobberMemory();
        }
    }
    state.SetBytesProcessed(state.iterations() * (64 << 20));
}

/// A loopback server that answers every request with one body of WireBytes bytes as they go
/// over the connection: 1-byte chunks ("1\r\nx\r\n" over and over, then the zero chunk),
/// or a plain body of that length.
struct FramingServer {
    static constexpr std::size_t WireBytes = 16 << 20;
    static constexpr std::string_view Chunk = "1\r\nx\r\n";
    int listener = -1;
    int port = 0;
    std::atomic<bool> stop{false};
    std::thread thread;
    std::string chunked;
    std::string plain;

    FramingServer() {
        const std::string chunks_part = [] {
            std::string out;
            out.reserve(WireBytes);
            // Each chunk takes 6 bytes on the wire for 1 byte of payload, and 5 bytes are kept
            // back for the zero chunk. That gives 2796201 chunks, or 16777206 bytes, and 16777211
            // with the terminator, 5 short of WireBytes.
            while (out.size() + Chunk.size() + 5 <= WireBytes) {
                out += Chunk;
            }
            return out;
        }() + "0\r\n\r\n";
        chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" +
                  chunks_part;
        // The plain body is sized from the finished chunked one, so both replies carry the same
        // number of bytes after their headers.
        plain = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
                            chunks_part.size()) +
                std::string(chunks_part.size(), 'x');
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        // The address has port 0, so the kernel picks a free one and getsockname reads it back. If
        // any step fails, port stays 0 and no thread starts, which is how BM_ExchangeBody knows to
        // skip.
        if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            listen(listener, 8) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return;
        }
        port = ntohs(address.sin_port);
        thread = std::thread{[this] { Serve(); }};
    }
    ~FramingServer() {
        // Set before the shutdown, which wakes a blocked accept4 with an error; Serve then sees
        // the flag and leaves its loop. The listener is closed only after the join, so Serve never
        // uses a closed descriptor.
        stop = true;
        ::shutdown(listener, SHUT_RDWR);
        if (thread.joinable()) {
            thread.join();
        }
        ::close(listener);
    }

    // Clients are served one after another on this single thread, each for one request and one
    // reply, after which the connection is closed.
    void Serve() {
        while (!stop) {
            const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                continue;
            }
            std::string request;
            char buffer[4096];
            // The request head may arrive in several pieces, so they are gathered until the blank
            // line that ends it.
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::recv(client, buffer, sizeof(buffer), 0);
                if (n <= 0) {
                    break;
                }
                request.append(buffer, static_cast<std::size_t>(n));
            }
            // The space after the path makes only exactly /chunks match; every other request gets
            // the plain body.
            const std::string& reply = request.starts_with("GET /chunks ") ? chunked : plain;
            // send may take only part of a 16 MiB reply, so the offset advances by what was
            // accepted. MSG_NOSIGNAL turns a connection closed by the client into an error return
            // instead of a SIGPIPE that would end the process.
            for (std::size_t at = 0; at < reply.size();) {
                const ssize_t n =
                    ::send(client, reply.data() + at, reply.size() - at, MSG_NOSIGNAL);
                if (n <= 0) {
                    break;
                }
                at += static_cast<std::size_t>(n);
            }
            ::close(client);
        }
    }
};

FramingServer& Framing() {
    static FramingServer server;
    return server;
}

/// One body of FramingServer::WireBytes through the real exchange, as 1-byte chunks or as a
/// plain body; each chunk costs the reader its lines, so a body of them tells what the framing
/// costs a byte.
void BM_ExchangeBody(benchmark::State& state, const char* path) {
    StartLibrary();
    // This first call also builds the server and both of its replies, so that cost stays outside
    // the timed loop.
    if (Framing().port == 0) {
        state.SkipWithError("no server");
        return;
    }
    RealHttpRequest request;
    request.scheme = "http";
    request.host = "127.0.0.1";
    request.port = static_cast<u16>(Framing().port);
    request.path = path;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        // A fresh response each time, so no body or header state carries over from the previous
        // exchange.
        RealHttpResponse response;
        u32 events = 0;
        if (RunRealHttpRequest(request, response, events) != 0 || response.body.empty()) {
            state.SkipWithError("the exchange failed");
            return;
        }
        benchmark::DoNotOptimize(response.body.data());
    }
    // Wall time over the whole loop, for the counter below: seconds per exchange, scaled by the
    // cap over WireBytes. With 0.5 s per exchange and a cap 64 times WireBytes, it would show 32
    // s.
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(FramingServer::WireBytes));
    // How long a body like this one takes to reach the cap, which ends an endless one.
    state.counters["s_to_cap"] = took.count() / static_cast<double>(state.iterations()) *
                                 static_cast<double>(DefaultResponseBodyCap) /
                                 static_cast<double>(FramingServer::WireBytes);
}

// The capture name, UseRealTime and Threads all become part of the reported name, as in
// BM_GameApiGet/1k/real_time/threads:16. The table in main looks results up by these names, so a
// change here needs the same change there.
BENCHMARK_CAPTURE(BM_GameApiGet, 1k, "/1k")->Threads(1)->Threads(16)->Threads(128)->UseRealTime();
BENCHMARK_CAPTURE(BM_PlainClientGet, 1k, "/1k")->Threads(1)->Threads(16)->Threads(128)->UseRealTime();
BENCHMARK_CAPTURE(BM_GameApiGet, 1m, "/1m")->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK_CAPTURE(BM_PlainClientGet, 1m, "/1m")->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_GameApiHttpsGet)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainClientHttpsGet)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Inflate)->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZlibPresized)->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadData64MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Memcpy64MiB)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ExchangeBody, one_byte_chunks, "/chunks")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ExchangeBody, plain, "/plain")->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    // As in the program: the fault dispatcher arms the checked copies of the game's buffers,
    // which otherwise take the system-call path.
    Core::SignalDispatch::Instance();
#ifdef HTTP_BENCH_CURL
    // Run before any benchmark starts a thread, since libcurl's global setup is not guaranteed to
    // be thread-safe.
    curl_global_init(CURL_GLOBAL_DEFAULT);
#endif
    // Exchanges are compared in wall time: the game API's includes the hand-over to its
    // request worker and back, which is part of what the game waits for.
    return Bench::RunWithRatios(
        argc, argv,
        {{"BM_GameApiGet/1k/real_time/threads:1", "BM_CurlGet/1k/real_time", 2.0},
         {"BM_GameApiGet/1k/real_time/threads:1", "BM_PlainClientGet/1k/real_time/threads:1", 1.3},
         {"BM_GameApiGet/1k/real_time/threads:16", "BM_PlainClientGet/1k/real_time/threads:16",
          1.5},
         {"BM_GameApiGet/1m/real_time/threads:1", "BM_PlainClientGet/1m/real_time/threads:1", 1.3},
         {"BM_GameApiHttpsGet/real_time", "BM_PlainClientHttpsGet/real_time", 1.2},
         {"BM_Inflate/1", "BM_ZlibPresized/1", 1.3},
         {"BM_Inflate/100", "BM_ZlibPresized/100", 1.3},
         {"BM_ReadData64MiB", "BM_Memcpy64MiB", 1.2},
         {.figure = "BM_ExchangeBody/one_byte_chunks/real_time",
          .anchor = "BM_ExchangeBody/plain/real_time",
          .target = 30.0,
          .beside = {"s_to_cap"}}});
}
