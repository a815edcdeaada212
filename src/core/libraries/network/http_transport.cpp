// The real exchange of a libSceHttp request. Each hop makes a fresh client (no connection is
// reused), sends the game's method, headers and body with the target exactly as the game
// wrote it, and reads the body through a receiver that holds it to the size cap and gives up
// when the request is cancelled. Redirects are followed here, not by the client, so the
// console's rules apply: which statuses and methods follow, the per-context cache of 301s, the
// Host rewrite, and the credentials that never travel to another origin.

#include "core/libraries/network/http_transport.h"
#include "common/logging/log.h"
#include "common/string_util.h"
#include "core/libraries/network/http_error.h"
#include "core/libraries/network/http_header_bound.h"
#include "core/libraries/network/http_overrides.h"
#include <algorithm>
#include <climits>
#include <memory>
#include <httplib.h>
#include <zlib.h>

namespace Libraries::Http {

namespace {

// Counts moves of both kinds, cached and received. With 5, the loop in Run has at most six turns,
// and the last one neither consults the cache nor follows a redirect.
constexpr int MaxRedirectDepth = 5;
/// The read and write time-outs when the game set none.
constexpr time_t DefaultReadSeconds = 120;

// Both limits are independent single values that guard no other data, so relaxed atomic access is
// enough.
std::atomic<u64> g_body_cap{DefaultResponseBodyCap};
std::atomic<std::chrono::milliseconds::rep> g_body_time_ms{DefaultResponseBodyTime.count()};

u16 DefaultPort(std::string_view scheme) {
    return scheme == "https" ? 443 : 80;
}

// Used for log messages. The port is left out when it is the scheme's default: https with 443
// shows the host alone, https with 8443 shows host:8443.
std::string BaseUrl(const RedirectTarget& t) {
    std::string url = t.scheme + "://" + t.host;
    if ((t.scheme == "http" && t.port != 80) || (t.scheme == "https" && t.port != 443)) {
        url += ":" + std::to_string(t.port);
    }
    return url;
}

time_t Seconds(u32 usec, time_t fallback) {
    if (usec == 0) {
        return fallback;
    }
    // Rounds up to whole seconds, so a short time-out never becomes 0: 1 µs gives 1, 1500000 µs
    // gives 2. The sum is made in 64 bits because a u32 near its maximum would wrap.
    return static_cast<time_t>((static_cast<u64>(usec) + 999999) / 1000000);
}

/// How long a response's header block may take: the receive time-out, as a whole.
std::chrono::microseconds HeaderTime(const HttpSettings& s) {
    // Kept in exact microseconds, unlike the per-read limit. A receive time-out of 500000 µs
    // bounds the whole header block at half a second, while each single read is given 1 second.
    return s.recv_timeout != 0 ? std::chrono::microseconds{s.recv_timeout}
                               : std::chrono::seconds{DefaultReadSeconds};
}

// Maps the client's error to the code the game sees. Canceled becomes the aborted code, which is
// right for a cancelled request but not for a body over the cap, so Run replaces the error in that
// case before calling this.
s32 ErrorCode(httplib::Error error) {
    using E = httplib::Error;
    switch (error) {
    case E::Success:
        return 0;
    case E::Connection:
        return ORBIS_HTTP_ERROR_RESOLVER_ENOHOST;
    case E::Read:
    case E::Write:
        return ORBIS_HTTP_ERROR_BROKEN;
    case E::ExceedRedirectCount:
        return ORBIS_HTTP_ERROR_NETWORK;
    case E::Canceled:
        return ORBIS_HTTP_ERROR_ABORTED;
    case E::SSLConnection:
    case E::SSLLoadingCerts:
    case E::SSLServerVerification:
        return ORBIS_HTTP_ERROR_SSL;
    case E::ConnectionTimeout:
        return ORBIS_HTTP_ERROR_TIMEOUT;
    case E::Unknown:
    case E::BindIPAddress:
    case E::UnsupportedMultipartBoundaryChars:
    case E::Compression:
    default:
        return ORBIS_HTTP_ERROR_UNKNOWN;
    }
}

bool IsReservedInvalidName(std::string_view host) {
    // Names under .invalid never resolve; no lookup is made for them.
    const std::string lower = Common::ToLower(host);
    // The dot is part of the comparison: "a.invalid" matches and "notinvalid" does not.
    return lower == "invalid" ||
           (lower.size() > 8 && lower.compare(lower.size() - 8, 8, ".invalid") == 0);
}

// Removes every entry with one of the names, repeated ones included, whatever their letter case.
void EraseHeaders(HeaderList& headers, std::initializer_list<std::string_view> names) {
    std::erase_if(headers, [&](const auto& entry) {
        return std::any_of(names.begin(), names.end(),
                           [&](std::string_view n) { return EqualsNoCase(entry.first, n); });
    });
}

// Changes only Host entries already in the list and adds none. A target on its scheme's default
// port gets the bare host; https on port 8443 gets host:8443.
void RewriteHost(HeaderList& headers, const RedirectTarget& target) {
    for (auto& [name, value] : headers) {
        if (EqualsNoCase(name, "Host")) {
            value = target.host;
            if (target.port != DefaultPort(target.scheme)) {
                value += ":" + std::to_string(target.port);
            }
        }
    }
}

/// Moving to another target: the Host entries follow a host change, and credentials stay
/// behind when the origin changes.
void MoveTo(HeaderList& headers, const RedirectTarget& from, const RedirectTarget& to) {
    // The port counts as part of the host, so going from port 80 to 443 on the same name rewrites
    // Host too. Names are compared byte for byte; a difference in case alone is treated as a
    // change and also drops the credentials.
    const bool host_changed = from.host != to.host || from.port != to.port;
    if (host_changed) {
        RewriteHost(headers, to);
    }
    if (host_changed || from.scheme != to.scheme) {
        EraseHeaders(headers, {"Authorization", "Proxy-Authorization", "Cookie"});
    }
}

void ClearResponse(RealHttpResponse& response) {
    response = RealHttpResponse{};
}

// What one hop brought back. Without has_response only the error and the limit flags mean
// anything; with it, status, headers and body are filled. over_cap is set by the body receiver,
// and the other limit flags are copied from the header bound state.
struct HopResult {
    bool has_response = false;
    httplib::Error error = httplib::Error::Unknown;
    bool over_cap = false;
    bool header_over = false;
    bool header_timed_out = false;
    bool framing_over = false;
    bool body_over = false;
    bool body_timed_out = false;
    s32 status = 0;
    HeaderList headers;
    std::string body;
};

// Carries out one exchange with one target and follows nothing. It reports failures in the result
// and leaves the choice of error code and all logging of failures to Run.
HopResult RunHop(const RedirectTarget& target, s32 method, std::string_view method_name,
                 const std::string& body, const HeaderList& headers,
                 const RealHttpRequest& request) {
    HopResult hop;
    // A target that cannot be reached is answered as a connection failure without opening a
    // client; ErrorCode turns that into the no-host error.
    if (target.host.empty() || target.port == 0 || IsReservedInvalidName(target.host)) {
        hop.error = httplib::Error::Connection;
        return hop;
    }
    const auto& s = request.settings;
    // Declared before the client it is passed to, so it is destroyed after it. Its flags are read
    // once send has failed.
    HeaderBoundState header_bound{ResponseHeaderLimit(s.response_header_max)};
    // The receive time-out bounds each read, and the header block as a whole; the body has
    // the host's cap and time, framing included.
    header_bound.time = HeaderTime(s);
    header_bound.body_limit = ResponseBodyCap();
    header_bound.body_time = ResponseBodyTime();
    const std::unique_ptr<httplib::ClientImpl> client = MakeHeaderBoundClient(
        target.scheme == "https", target.host, target.port, header_bound);
    client->set_connection_timeout(Seconds(s.connect_timeout, 30), 0);
    client->set_read_timeout(Seconds(s.recv_timeout, DefaultReadSeconds), 0);
    client->set_write_timeout(Seconds(s.send_timeout, DefaultReadSeconds), 0);
    client->set_follow_location(false);
    // The body must arrive as sent: the cap then applies to the transferred bytes, and Run decides
    // by the game's inflate_gzip setting whether to decode it.
    client->set_decompress(false);
    client->set_url_encode(false);
    if (target.scheme == "https") {
        // Bit 0 of the flags asks for verification. The default 0xA5 has it set; 0xA4 would turn
        // verification off.
        const bool verify = (s.ssl_flags & 1) != 0;
        client->enable_server_certificate_verification(verify);
        if (!verify) {
            LOG_INFO(Lib_Http, "{}://{}: server cert verification disabled (ssl_flags={:#x})",
                     target.scheme, target.host, s.ssl_flags);
        }
    }

    httplib::Request req;
    req.path = target.path;
    // The client's header container keeps repeated names, so a field the game added twice is sent
    // twice.
    for (const auto& [name, value] : headers) {
        req.headers.emplace(name, value);
    }
    const bool has_accept_encoding =
        std::any_of(headers.begin(), headers.end(),
                    [](const auto& h) { return EqualsNoCase(h.first, "Accept-Encoding"); });
    // An Accept-Encoding set by the game wins over the option, so the field is not sent twice.
    if (s.accept_encoding_gzip && !has_accept_encoding) {
        req.headers.emplace("Accept-Encoding", "gzip");
    }
    // The body is attached only for codes 1, 4, 5 and 8. Codes 6 and 7 have names in MethodName
    // but no case here, so they reach the default and go out as GET with an error logged.
    switch (method) {
    case 0:
        req.method = "GET";
        break;
    case 1:
        req.method = "POST";
        req.body = body;
        break;
    case 2:
        req.method = "HEAD";
        break;
    case 3:
        req.method = "OPTIONS";
        break;
    case 4:
        req.method = "PUT";
        req.body = body;
        break;
    case 5:
        req.method = "DELETE";
        req.body = body;
        break;
    case 8:
        req.method = method_name.empty() ? "GET" : std::string{method_name};
        req.body = body;
        break;
    default:
        LOG_ERROR(Lib_Http, "Unsupported method {}; using GET", method);
        req.method = "GET";
        break;
    }
    // The content type reaches the server through the header list it was taken from, once.

    const u64 cap = ResponseBodyCap();
    // The shared pointer is copied into the progress callback, which keeps the flag alive for the
    // whole exchange even if the request is dropped from the tables meanwhile.
    const auto cancel = request.cancel;
    req.content_receiver = [&hop, cap](const char* data, size_t length, uint64_t,
                                       uint64_t total) {
        // A stated length above the cap is refused at the first piece, before anything is stored.
        // Otherwise the remaining room decides: with a cap of 100 and 90 bytes held, a piece of 20
        // exceeds the 10 left. The inner min keeps the unsigned subtraction from wrapping.
        if (total > cap || length > cap - std::min<u64>(cap, hop.body.size())) {
            hop.over_cap = true;
            return false;
        }
        // A body of known length gets its room once; one without a length grows to at most
        // the cap, never to twice it.
        const u64 needed = hop.body.size() + length;
        if (needed > hop.body.capacity()) {
            // The room is never below needed, because the check above has already held needed to
            // the cap. With 6000 bytes held in a capacity of 8000, a piece of 3000 and no usable
            // total, needed is 9000 and the doubled 16000 is reserved, or the cap if that is
            // lower.
            const u64 room = total >= needed ? std::min<u64>(total, cap)
                                             : std::min<u64>(std::max<u64>(needed,
                                                                           hop.body.capacity() * 2),
                                                             cap);
            hop.body.reserve(room);
        }
        hop.body.append(data, length);
        return true;
    };
    // Returning false makes the client stop with Canceled, which reaches the game as the aborted
    // code. A null flag means the request cannot be cancelled.
    req.progress = [cancel](uint64_t, uint64_t) { return !(cancel && cancel->load()); };
    WatchBodyFraming(req, header_bound);

    httplib::Response res;
    httplib::Error error = httplib::Error::Success;
    if (!client->send(req, res, error)) {
        // A failed send that left the error at Success is turned into Unknown; ErrorCode would
        // otherwise return 0 and the request would count as completed without a response.
        hop.error = error == httplib::Error::Success ? httplib::Error::Unknown : error;
        hop.header_over = header_bound.over;
        hop.header_timed_out = header_bound.timed_out;
        hop.framing_over = header_bound.framing_over;
        hop.body_over = header_bound.body_over;
        hop.body_timed_out = header_bound.body_timed_out;
        return hop;
    }
    hop.has_response = true;
    hop.status = res.status;
    for (const auto& [name, value] : res.headers) {
        hop.headers.emplace_back(name, value);
    }
    // Takes the client's own copy of the body when the receiver was given nothing.
    if (hop.body.empty() && !res.body.empty()) {
        hop.body = std::move(res.body);
    }
    return hop;
}

const std::string* FindHeader(const HeaderList& headers, std::string_view name) {
    for (const auto& [n, v] : headers) {
        if (EqualsNoCase(n, name)) {
            return &v;
        }
    }
    return nullptr;
}

// Drives the request through its hops until a response is final or a hop fails. The target,
// method, body and headers are working copies, since each redirect may change them while the
// request stays as given. On failure the response is cleared and events is left untouched; on
// success the response is that of the last hop.
s32 Run(const RealHttpRequest& request, RealHttpResponse& response, u32& events) {
    RedirectTarget target{request.scheme, request.host, request.port, request.path};
    s32 method = request.method;
    std::string method_name = request.method_name;
    std::string body = request.body;
    HeaderList headers = request.headers;
    const auto& s = request.settings;
    auto& state = State();

    for (int depth = 0;; ++depth) {
        // Checked on each turn, because moves taken from the cache make no exchange and so never
        // reach the progress callback.
        if (request.cancel && request.cancel->load()) {
            ClearResponse(response);
            return ORBIS_HTTP_ERROR_ABORTED;
        }
        if (depth < MaxRedirectDepth && s.auto_redirect && s.cache_redirected_connection) {
            std::optional<RedirectTarget> cached;
            {
                // The target is copied out under the lock, and the lock ends before any network
                // work, so other calls are not held up by a slow server.
                std::scoped_lock lock{state.mutex};
                if (auto ctx = state.redirect_cache.find(request.ctx_id);
                    ctx != state.redirect_cache.end()) {
                    const auto key =
                        BuildRedirectCacheKey(target.scheme, target.host, target.port, target.path);
                    if (auto it = ctx->second.find(key); it != ctx->second.end()) {
                        cached = it->second;
                    }
                }
            }
            if (cached) {
                LOG_INFO(Lib_Http, "redirect: depth={} cached 301 {}://{}:{}{} -> {}://{}:{}{}",
                         depth, target.scheme, target.host, target.port, target.path,
                         cached->scheme, cached->host, cached->port, cached->path);
                MoveTo(headers, target, *cached);
                target = *cached;
                // A cached move uses up one depth step. If the cache leads from A to B and back to
                // A, five moves are made, then at depth 5 the cache is skipped and a real exchange
                // ends the loop.
                continue;
            }
        }

        HopResult hop = RunHop(target, method, method_name, body, headers, request);
        if (!hop.has_response) {
            // The limit flags are tested before the client's error, since that error alone does
            // not tell which limit stopped the exchange.
            if (hop.header_over) {
                LOG_ERROR(Lib_Http, "response header of {} {}{} is larger than {} bytes",
                          MethodName(method), BaseUrl(target), target.path,
                          ResponseHeaderLimit(s.response_header_max));
                ClearResponse(response);
                return ORBIS_HTTP_ERROR_TOO_LARGE_RESPONSE_HEADER;
            }
            if (hop.header_timed_out) {
                LOG_ERROR(Lib_Http, "response header of {} {}{} took longer than {} us",
                          MethodName(method), BaseUrl(target), target.path, HeaderTime(s).count());
                ClearResponse(response);
                return ORBIS_HTTP_ERROR_TIMEOUT;
            }
            if (hop.framing_over) {
                LOG_ERROR(Lib_Http,
                          "chunked body of {} {}{} has a chunk line longer than {} bytes or "
                          "trailers larger than {} bytes",
                          MethodName(method), BaseUrl(target), target.path, MaxChunkLine,
                          ResponseHeaderLimit(s.response_header_max));
                ClearResponse(response);
                return ORBIS_HTTP_ERROR_BAD_RESPONSE;
            }
            if (hop.body_over || hop.body_timed_out) {
                if (hop.body_over) {
                    LOG_ERROR(Lib_Http,
                              "body of {} {}{} with its framing is larger than {} bytes",
                              MethodName(method), BaseUrl(target), target.path, ResponseBodyCap());
                } else {
                    LOG_ERROR(Lib_Http, "body of {} {}{} took longer than {} ms",
                              MethodName(method), BaseUrl(target), target.path,
                              ResponseBodyTime().count());
                }
                ClearResponse(response);
                return ORBIS_HTTP_ERROR_BAD_RESPONSE;
            }
            // The client reports Canceled when the body receiver refuses data. Without this
            // replacement an oversized body would be returned to the game as an abort.
            const httplib::Error error = hop.over_cap ? httplib::Error::Unknown : hop.error;
            if (hop.over_cap) {
                LOG_ERROR(Lib_Http, "response body of {} {}{} is larger than {} bytes",
                          MethodName(method), BaseUrl(target), target.path, ResponseBodyCap());
            }
            LOG_ERROR(Lib_Http, "cpp-httplib failed for {} {}{}: error={} ({})", MethodName(method),
                      BaseUrl(target), target.path, static_cast<int>(error),
                      httplib::to_string(error));
            ClearResponse(response);
            return ErrorCode(error);
        }

        // Written on every hop, including ones that redirect. When the loop stops at a redirect,
        // for instance one without a usable Location, the game receives that redirect response
        // itself.
        response.status_code = hop.status;
        // Replaces the default "no content length" code. The length stored below is the size of
        // the body after any decoding, not the value of the server's Content-Length field.
        response.content_length_result = 0;
        response.read_cursor = 0;
        const std::string* coding = FindHeader(hop.headers, "Content-Encoding");
        if (s.inflate_gzip && coding != nullptr && EqualsNoCase(*coding, "gzip")) {
            // An empty body, as a HEAD response has, is not a gzip stream and must not be logged
            // as a failed inflate.
            if (hop.body.empty()) {
                response.body.clear();
            } else {
                std::string decoded;
                // Decoding is held to the same cap as the transfer, so a small body that expands
                // past it fails here and is handed over still compressed.
                if (InflateGzip(hop.body, decoded, ResponseBodyCap())) {
                    response.body = std::move(decoded);
                } else {
                    LOG_ERROR(Lib_Http,
                              "{}://{}{}: Content-Encoding: gzip but body failed to inflate; "
                              "returning raw bytes",
                              target.scheme, target.host, target.path);
                    response.body = std::move(hop.body);
                }
            }
        } else {
            response.body = std::move(hop.body);
        }
        response.content_length = response.body.size();
        response.header_text = BuildHeaderText(hop.status, hop.headers);

        // Redirect decision.
        const s32 status = hop.status;
        if (!s.auto_redirect) {
            break;
        }
        // The response is already stored, so reaching the limit is a success whose status is still
        // the redirect's.
        if (depth == MaxRedirectDepth) {
            LOG_INFO(Lib_Http,
                     "redirect depth limit ({}) reached; returning final response status={}",
                     MaxRedirectDepth, status);
            break;
        }
        // Other statuses, 308 and 304 among them, are final responses here.
        if (status != 300 && status != 301 && status != 302 && status != 303 && status != 307) {
            break;
        }
        // A POST moves only on 303, where it becomes a GET. On 300, 301, 302 or 307 the game gets
        // the response and its body is not sent again.
        if (method == 1 && status != 303) {
            break;
        }
        const std::string* location = FindHeader(hop.headers, "Location");
        if (location == nullptr || location->empty()) {
            LOG_INFO(Lib_Http, "{} response without Location header; returning as-is", status);
            break;
        }
        const auto next = ResolveLocation(target, *location);
        if (!next) {
            LOG_INFO(Lib_Http,
                     "{} response Location='{}' unresolvable (relative or malformed); returning "
                     "as-is",
                     status, *location);
            break;
        }

        const s32 old_method = method;
        // A 303 turns any method but HEAD into a GET without a body: POST with 303 continues as
        // GET. A PUT answered with 307 keeps its method and body and is sent again in full.
        const bool drop_body = status == 303 && method != 2;
        if (drop_body) {
            method = 0;
        }
        if (status == 301 && s.cache_redirected_connection) {
            // Stored while target still names the address that answered, as that address forms the
            // key. The entry belongs to the request's context, so other contexts do not see it.
            std::scoped_lock lock{state.mutex};
            state.redirect_cache[request.ctx_id]
                                [BuildRedirectCacheKey(target.scheme, target.host, target.port,
                                                       target.path)] = *next;
        }
        // Must come before target is replaced: MoveTo compares the two, and with equal targets it
        // would neither rewrite Host nor remove credentials.
        MoveTo(headers, target, *next);
        target = *next;
        if (drop_body) {
            body.clear();
            // These fields describe the dropped body; left in, they would announce content that
            // the GET does not carry.
            EraseHeaders(headers, {"Content-Type", "Content-Length"});
        }
        LOG_INFO(Lib_Http, "redirect: depth={} status={} {} -> {} {}://{}:{}{}", depth, status,
                 MethodName(old_method), MethodName(method), target.scheme, target.host,
                 target.port, target.path);
    }
    // Reached for any complete response, whatever its status: a 404 also counts as completed and
    // returns 0.
    events = HttpEventCompleted;
    return 0;
}

} // namespace

// Allocated once and never freed, so a worker that outlives static destruction can still use the
// slot.
Common::HookSlot<HttpTransport>& TransportSlot() {
    static Common::HookSlot<HttpTransport>* const slot = new Common::HookSlot<HttpTransport>;
    return *slot;
}

u64 ResponseBodyCap() {
    return g_body_cap.load(std::memory_order_relaxed);
}

void SetResponseBodyCapForTests(u64 cap) {
    g_body_cap.store(cap, std::memory_order_relaxed);
}

std::chrono::milliseconds ResponseBodyTime() {
    return std::chrono::milliseconds{g_body_time_ms.load(std::memory_order_relaxed)};
}

void SetResponseBodyTimeForTests(std::chrono::milliseconds time) {
    g_body_time_ms.store(time.count(), std::memory_order_relaxed);
}

// The port is always written out, so a target with an implied port 80 and one that names 80 share
// a key. The text is compared exactly, with the case of host and path significant.
std::string BuildRedirectCacheKey(std::string_view scheme, std::string_view host, u16 port,
                                  std::string_view path) {
    return fmt::format("{}://{}:{}{}", scheme, host, port, path);
}

// Known codes give the number, one blank and the reason; BuildHeaderText cuts at that first blank,
// so new entries must keep this shape.
std::string HttpStatusText(s32 code) {
    switch (code) {
    case 0:
        return "0 (no status)";
    case 200:
        return "200 OK";
    case 204:
        return "204 No Content";
    case 301:
        return "301 Moved Permanently";
    case 302:
        return "302 Found";
    case 304:
        return "304 Not Modified";
    case 400:
        return "400 Bad Request";
    case 401:
        return "401 Unauthorized";
    case 403:
        return "403 Forbidden";
    case 404:
        return "404 Not Found";
    case 500:
        return "500 Internal Server Error";
    case 502:
        return "502 Bad Gateway";
    case 503:
        return "503 Service Unavailable";
    default:
        return std::to_string(code);
    }
}

std::string BuildHeaderText(s32 status, const HeaderList& headers) {
    const std::string text = HttpStatusText(status);
    const auto blank = text.find(' ');
    // Status 200 yields "OK". A code without a known text has no blank, so the number itself
    // serves as the reason: 418 gives the line "HTTP/1.1 418 418".
    const std::string reason = blank == std::string::npos ? text : text.substr(blank + 1);
    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status, reason);
    for (const auto& [name, value] : headers) {
        out += name;
        out += ": ";
        out += value;
        out += "\r\n";
    }
    // The empty line that ends a header block; it is present even when there are no fields.
    out += "\r\n";
    return out;
}

// Accepts two forms: an absolute http or https address, and a path starting with a slash. Anything
// else gives no target, and Run then returns the redirect response as it is.
std::optional<RedirectTarget> ResolveLocation(const RedirectTarget& current,
                                              std::string_view location) {
    const auto sep = location.size() >= 3 ? location.find("://") : std::string_view::npos;
    if (sep != std::string_view::npos) {
        RedirectTarget next;
        // Lowered because the later comparisons with "http" and "https", here and in RunHop, are
        // exact.
        next.scheme = Common::ToLower(location.substr(0, sep));
        if (next.scheme != "http" && next.scheme != "https") {
            return std::nullopt;
        }
        const auto rest = location.substr(sep + 3);
        const auto slash = rest.find('/');
        // Without a slash the position is npos and substr takes the whole rest, so an address with
        // no path still yields its authority.
        const auto authority = rest.substr(0, slash);
        if (authority.empty()) {
            return std::nullopt;
        }
        // "h:8443" gives host h and port 8443; "h" alone gets 80 or 443 by scheme.
        const auto colon = authority.find(':');
        next.host = std::string{authority.substr(0, colon)};
        if (colon == std::string_view::npos) {
            next.port = DefaultPort(next.scheme);
        } else {
            const auto port = ReadUnsignedNumber(authority.substr(colon + 1));
            // The range is checked before the cast to u16, which would otherwise turn 65537 into
            // port 1.
            if (!port || *port < 1 || *port > 65535) {
                return std::nullopt;
            }
            next.port = static_cast<u16>(*port);
        }
        next.path = slash == std::string_view::npos ? "/" : std::string{rest.substr(slash)};
        return next;
    }
    if (!location.empty() && location[0] == '/') {
        // Scheme, host and port stay those of the current target; only the path is replaced.
        RedirectTarget next = current;
        next.path = std::string{location};
        return next;
    }
    return std::nullopt;
}

// Decodes a gzip body into out, whose buffer grows by doubling up to the cap. On failure out is
// left empty, and the caller still has the compressed bytes.
bool InflateGzip(std::string_view compressed, std::string& out, u64 cap) {
    z_stream zs{};
    // 31 is the largest window, 15, plus 16, which makes zlib accept only the gzip format.
    if (inflateInit2(&zs, 31) != Z_OK) {
        return false;
    }
    // The first guess is the size the gzip trailer states, held to what deflate can reach
    // from this much input (about 1032 to 1) and to the cap; a wrong trailer only costs a
    // regrowth or a shrink.
    u64 stated = 0;
    // 18 bytes is the least a gzip stream can have around its data, 10 of header and 8 of trailer.
    // The last four hold the decoded size, low byte first.
    if (compressed.size() >= 18) {
        const auto* tail = reinterpret_cast<const u8*>(compressed.data() + compressed.size() - 4);
        stated = tail[0] | (tail[1] << 8) | (tail[2] << 16) | (static_cast<u64>(tail[3]) << 24);
    }
    const u64 reachable = static_cast<u64>(compressed.size()) * 1032 + 4096;
    // For 1000 bytes of input stating 50000, the reachable bound is 1036096 and the first size is
    // 50000. If the trailer states 0, the choice falls to the larger of 3000 and 4096.
    const u64 first = std::max<u64>({std::min(stated, reachable), compressed.size() * 3, 4096});
    // At least one byte is allocated even for a cap of 0, so the buffer starts with room and the
    // doubling below never starts from zero.
    out.assign(static_cast<std::size_t>(std::min(first, std::max<u64>(cap, 1))), '\0');
    std::size_t produced = 0;
    std::size_t consumed = 0;
    bool ok = false;
    while (true) {
        if (produced == out.size()) {
            if (out.size() >= cap) {
                break; // decoded past the cap
            }
            out.resize(static_cast<std::size_t>(std::min<u64>(static_cast<u64>(out.size()) * 2, cap)),
                       '\0');
        }
        if (zs.avail_in == 0 && consumed < compressed.size()) {
            // zlib counts input and output in uInt, so larger buffers are passed in parts of at
            // most UINT_MAX bytes.
            const std::size_t part = std::min<std::size_t>(compressed.size() - consumed, UINT_MAX);
            zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data() + consumed));
            zs.avail_in = static_cast<uInt>(part);
            consumed += part;
        }
        const std::size_t room = std::min<std::size_t>(out.size() - produced, UINT_MAX);
        zs.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
        zs.avail_out = static_cast<uInt>(room);
        const int r = inflate(&zs, Z_NO_FLUSH);
        // zlib lowers avail_out by what it wrote; the difference is the output of this call.
        produced += room - zs.avail_out;
        if (r == Z_STREAM_END) {
            ok = true;
            break;
        }
        // Corrupt data, a failed checksum or a call that can make no progress all end the decoding
        // as failures.
        if (r != Z_OK) {
            break;
        }
        if (zs.avail_in == 0 && consumed == compressed.size() && zs.avail_out > 0) {
            break; // truncated: all input taken, room left, no end
        }
    }
    inflateEnd(&zs);
    if (!ok) {
        out.clear();
        return false;
    }
    // Cuts off the unused zero-filled end, so the size of out is the decoded length.
    out.resize(produced);
    return true;
}

// The entry point around Run. No exception leaves it, so a failed allocation or a throwing client
// becomes an error code and does not end the worker's thread.
s32 RunRealHttpRequest(const RealHttpRequest& request, RealHttpResponse& response, u32& events) {
    events = 0;
    try {
        return Run(request, response, events);
    } catch (const std::exception& e) {
        LOG_ERROR(Lib_Http, "request to {}://{}:{}{} failed: {}", request.scheme, request.host,
                  request.port, request.path, e.what());
    } catch (...) {
        LOG_ERROR(Lib_Http, "request to {}://{}:{}{} failed", request.scheme, request.host,
                  request.port, request.path);
    }
    events = 0;
    // An earlier hop may already have filled the response before the exception, so it is emptied
    // to match the error returned.
    ClearResponse(response);
    return ORBIS_HTTP_ERROR_UNKNOWN;
}

} // namespace Libraries::Http
