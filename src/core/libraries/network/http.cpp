// libSceHttp's objects, sending and epolls. Every entry point logs its call, takes the one
// library mutex and checks that the library is initialized; text arguments are copied from
// the game with a bound before the lock is taken. A sent request runs on a host thread of its
// own, which holds a reference to the request and a key it looks up again under the mutex, so
// deleting or ending the library while it runs only marks the request and cancels its exchange.

#include "core/libraries/network/http.h"
#include "common/host/safe_read.h"
#include "core/emulator_settings.h"
#include "core/guest_copy.h"
#include "core/libraries/network/http_internal.h"
#include "core/libraries/network/http_overrides.h"
#include "core/libraries/network/http_transport.h"
#include <algorithm>
#include <limits>
#include <system_error>
#include <thread>

namespace Libraries::Http {

namespace {

/// The numeric method codes request creation accepts.
bool IsAcceptedMethodCode(s32 method) {
    // Codes 3 and 7 and anything outside 0 to 8 are refused. Code 8 is the custom code that method
    // texts outside the table are routed to.
    return method == 0 || method == 1 || method == 2 || method == 4 || method == 5 ||
           method == 6 || method == 8;
}

/// The method code of a method text; nullopt for a text outside the table (the custom code).
std::optional<s32> MethodCodeOfText(std::string_view text) {
    // The comparison below is exact, so case counts: "GET" gives 0, while "get" finds no entry and
    // becomes a custom method.
    static constexpr std::pair<std::string_view, s32> Table[] = {
        {"GET", 0}, {"POST", 1}, {"HEAD", 2}, {"PUT", 4}, {"DELETE", 5}, {"TRACE", 6},
    };
    for (const auto& [name, code] : Table) {
        if (text == name) {
            return code;
        }
    }
    return std::nullopt;
}

/// A scheme text checked as connection creation checks it: 0 and the secure flag, or an
/// error code.
s32 CheckScheme(const TextArg& scheme, bool& secure) {
    // A null scheme and an unknown one give different error codes. On either error the secure
    // argument is left as the caller set it.
    if (scheme.null) {
        return ORBIS_HTTP_ERROR_INVALID_VALUE;
    }
    // Case is ignored here, so "HTTPS" is accepted. Both connection creators then store the
    // lower-case form chosen from the secure flag and not the text they were given.
    if (EqualsNoCase(scheme.text, "http")) {
        secure = false;
        return 0;
    }
    if (EqualsNoCase(scheme.text, "https")) {
        secure = true;
        return 0;
    }
    return ORBIS_HTTP_ERROR_UNKNOWN_SCHEME;
}

std::string RequestUrl(const HttpConnection& conn, std::string_view path) {
    std::string url = conn.scheme + "://" + conn.host + ":" + std::to_string(conn.port);
    if (!path.empty()) {
        if (path[0] != '/') {
            url += '/';
        }
        url += path;
    }
    return url;
}

/// The request target cut from a request URL: from the first "/" after "://" on, else "/".
std::string PathOfUrl(const std::string& url) {
    const auto p = url.find("://");
    if (url.size() >= 3 && p != std::string::npos && p + 3 < url.size()) {
        const auto q = url.find('/', p + 3);
        if (q != std::string::npos) {
            return url.substr(q);
        }
    }
    return "/";
}

// Writes what a request is about to be sent with. It walks the connection and template maps of the
// library state, so the caller must hold the mutex. A connection or template that was deleted
// meanwhile is left out of the dump.
void LogSendRequestSettings(HttpState& state, s32 reqId, const HttpRequest& request, u64 size) {
    const auto& s = request.settings;
    LOG_INFO(Lib_Http, "--- SendRequest dump reqId={} ---", reqId);
    // The method text wins over the code, because for a custom method the text tells which one it
    // is. The range test keeps a code outside 0 to 8 from reaching MethodName.
    const std::string_view method =
        !request.method_name.empty()
            ? std::string_view{request.method_name}
            : (request.method >= 0 && request.method <= 8 ? MethodName(request.method)
                                                          : std::string_view{"(unset)"});
    LOG_INFO(Lib_Http, "  method={} url={} body_size={}", method,
             request.url.empty() ? std::string{"(unset)"} : request.url, size);
    // These two stay null when the lookup fails, and the header dump further down tests them for
    // that.
    const HttpConnection* conn = nullptr;
    const HttpTemplate* tmpl = nullptr;
    if (auto c = state.connections.find(request.conn_id); c != state.connections.end()) {
        conn = &c->second;
        LOG_INFO(Lib_Http, "  connection: {}://{}:{} keep_alive={} secure={}", conn->scheme,
                 conn->host, conn->port, conn->keep_alive, conn->secure);
        if (auto t = state.templates.find(conn->tmpl_id); t != state.templates.end()) {
            tmpl = &t->second;
            LOG_INFO(Lib_Http, "  template: ua=\"{}\" http_ver={} auto_proxy_conf={}", tmpl->ua,
                     tmpl->http_ver, tmpl->auto_proxy_conf);
        }
    }
    LOG_INFO(Lib_Http,
             "  timeouts: connect={}us send={}us recv={}us resolve={}us resolve_retry={}",
             s.connect_timeout, s.send_timeout, s.recv_timeout, s.resolve_timeout,
             s.resolve_retry);
    LOG_INFO(Lib_Http, "  flags: auto_redirect={} inflate_gzip={} accept_encoding_gzip={} nonblock={}",
             s.auto_redirect, s.inflate_gzip, s.accept_encoding_gzip, s.nonblock);
    LOG_INFO(Lib_Http, "  buffers: recv_block_size={} response_header_max={}", s.recv_block_size,
             s.response_header_max);
    LOG_INFO(Lib_Http, "  ssl_flags={:#x}", s.ssl_flags);
    // The proxy line is written only if a proxy host or one of the two configuration values was
    // set, so default settings add no noise.
    if (!s.proxy_host.empty() || s.http_conf != 0 || s.wlan_conf != 0) {
        LOG_INFO(Lib_Http, "  proxy: {}:{} http_conf={} wlan_conf={}",
                 s.proxy_host.empty() ? std::string{"(empty)"} : s.proxy_host, s.proxy_port,
                 s.http_conf, s.wlan_conf);
    }
    // An epoll id of 0 stands for "not bound", here and wherever a binding is read.
    if (request.epoll_id != 0) {
        LOG_INFO(Lib_Http, "  epoll: bound to epoll_id={} user_arg={:#x}", request.epoll_id,
                 request.user_arg);
    }
    auto dump = [](std::string_view level, const HeaderList& headers) {
        for (const auto& [name, value] : headers) {
            LOG_INFO(Lib_Http, "  header[{}] {}: {}", level, name, value);
        }
    };
    // The headers are dumped in the order in which sending joins them: template, connection,
    // request.
    if (tmpl != nullptr) {
        dump("template", tmpl->headers);
    }
    if (conn != nullptr) {
        dump("connection", conn->headers);
    }
    dump("request", request.headers);
    LOG_INFO(Lib_Http, "--- end dump reqId={} ---", reqId);
}

// All a worker needs for one exchange. The snapshot is filled under the mutex at send time, so the
// exchange can run without the lock while the game changes or deletes the objects it came from.
// The shared pointer keeps the request alive after it has left the map.
struct HttpSendJob {
    std::shared_ptr<HttpRequest> request;
    s32 req_id = 0;
    RealHttpRequest snapshot;
    bool online = false;
};

/// Stores a result (or drops it) and posts the completion event; caller holds the mutex.
void StoreResultLocked(HttpState& state, HttpSendJob& job, RealHttpResponse&& response,
                       s32 result, u32 events) {
    auto& request = *job.request;
    // The game may have deleted or aborted the request, or ended the library, while the exchange
    // ran. The result is dropped in that case and no epoll event is posted, so an aborted request
    // stays Aborted.
    if (state.shutdown.load() || request.deleted || request.state == HttpRequestState::Aborted) {
        const char* why = state.shutdown.load() ? "shutdown"
                          : request.deleted     ? "deleted"
                                                : "aborted";
        LOG_INFO(Lib_Http,
                 "reqId={} worker finished but request was {} before completion; dropping result "
                 "(would have been status={}, errno={:#x})",
                 job.req_id, why, response.status_code, static_cast<u32>(result));
        // Threads waiting on the request are woken on this path too, so that they can look at its
        // state again.
        request.done_cv.notify_all();
        return;
    }
    // Size and status are taken out first because the response is moved into the request next, and
    // the log lines still need them.
    const u64 body_size = response.body.size();
    const s32 status = response.status_code;
    request.response = std::move(response);
    // A failed exchange ends as Sent as well; only last_errno tells it from a good one. A second
    // send of the same request is therefore refused in both cases.
    request.state = HttpRequestState::Sent;
    request.last_errno = result;
    if (result == 0) {
        LOG_INFO(Lib_Http, "(SUCCESS) reqId={} status={} body={} bytes", job.req_id, status,
                 body_size);
    } else {
        LOG_INFO(Lib_Http, "(TRANSPORT FAIL) reqId={} -> {} (body {} bytes, errno={:#x})",
                 job.req_id, status, body_size, static_cast<u32>(result));
    }
    request.done_cv.notify_all();
    // The binding is read now and not at send time, so an epoll set or cleared while the exchange
    // was running still takes effect.
    if (request.epoll_id == 0) {
        return;
    }
    const auto it = state.epolls.find(request.epoll_id);
    // Destroying an epoll leaves its id in the objects bound to it. Such an id finds nothing here,
    // and the event is dropped without an error.
    if (it == state.epolls.end() || it->second->destroyed) {
        return;
    }
    // On failure the bits reported by the transport are replaced by the failed bit alone. For
    // example, a result of ORBIS_HTTP_ERROR_UNKNOWN posts HttpEventFailed whatever events holds.
    const u32 bits = result != 0 ? HttpEventFailed : events;
    // The event carries the request id and the user argument, by which the game can tell which of
    // its requests has finished. Events are appended, and TakeEvents removes them from the front,
    // so they come out in order of completion.
    it->second->pending.push_back(HttpNbEvent{bits, bits, job.req_id, 0, request.user_arg});
    it->second->event_cv.notify_all();
    LOG_DEBUG(Lib_Http, "pushed epoll event for reqId={} on epoll={} bits={:#x}", job.req_id,
              request.epoll_id, bits);
}

} // namespace

/// The body of a request's worker thread.
void CompleteRequest(std::unique_ptr<HttpSendJob> job) {
    auto& state = State();
    RealHttpResponse response;
    u32 events = 0;
    // This value stays in place when the host is offline: no transport is run, and the game sees
    // the request fail as a name lookup that found nothing.
    s32 result = ORBIS_HTTP_ERROR_RESOLVER_ENODNS;
    if (job->online) {
        try {
            // The exchange may take long, so it runs before the mutex is taken. Other library
            // calls go on meanwhile, including the abort that sets the cancel flag.
            result = TransportSlot().Get().Run(job->snapshot, response, events);
        } catch (...) {
            // An exception must not leave the worker, since one escaping a thread's function ends
            // the process. Whatever was filled in before the throw is thrown away, and the request
            // finishes as a plain failure.
            response = RealHttpResponse{};
            events = 0;
            result = ORBIS_HTTP_ERROR_UNKNOWN;
        }
    }
    std::scoped_lock lock{state.mutex};
    StoreResultLocked(state, *job, std::move(response), result, events);
    // The job and its reference to the request are released before the count goes down. Whoever
    // waits for live_workers to reach zero can then rely on no finished worker still holding a
    // request.
    job.reset();
    // Matches the increment in sceHttpSendRequest. Both happen under the mutex, so the count
    // covers a job from dispatch until its result is stored or dropped.
    --state.live_workers;
    state.workers_cv.notify_all();
}

namespace {

/// A request worker's job: the exchange of one sent request.
void RunSendJob(void* job) {
    // Takes back the ownership that sceHttpSendRequest gave up with release() after the worker
    // pool accepted the raw pointer. The job is thus freed exactly once, on the worker.
    CompleteRequest(std::unique_ptr<HttpSendJob>{static_cast<HttpSendJob*>(job)});
}

} // namespace

std::string BuildUserAgent(std::string_view given) {
    const std::string lib = fmt::format("libhttp/{}.{:02}", 14, 0);
    if (!given.empty()) {
        return fmt::format("{} {} (PlayStation 4)", given, lib);
    }
    return fmt::format("{} (PlayStation 4)", lib);
}

s32 sceHttpInit(s32 libnetMemId, s32 libsslCtxId, u64 poolSize) {
    HTTP_GUARD_BEGIN
    LOG_INFO(Lib_Http, "called libnetMemId={}, libsslCtxId={}, poolSize={}", libnetMemId,
             libsslCtxId, poolSize);
    auto& state = State();
    std::scoped_lock lock{state.mutex};
    // Checked before an id is drawn, so a refused call leaves the library state as it was.
    if (poolSize == 0) {
        LOG_ERROR(Lib_Http, "poolSize is zero");
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    // Each successful call opens a further context with an id of its own. Contexts count
    // separately from templates, connections, requests and epolls, which share next_object_id.
    const s32 id = ++state.next_ctx_id;
    state.contexts.insert(id);
    state.initialized = true;
    // The flag must be down before new work starts: while it is set, finished results are dropped
    // and waits on an epoll return without blocking.
    state.shutdown.exchange(false);
    LOG_INFO(Lib_Http, "initialized -> ctxId={} (active contexts: {})", id, state.contexts.size());
    return id;
    HTTP_GUARD_END
}

s32 sceHttpTerm(s32 libhttpCtxId) {
    HTTP_GUARD_BEGIN
    HTTP_LOCKED_ENTRY("called libhttpCtxId={}", libhttpCtxId);
    // Erasing doubles as the validity check: a count of 0 means the id was unknown or its context
    // had already ended.
    if (state.contexts.erase(libhttpCtxId) == 0) {
        LOG_ERROR(Lib_Http, "Invalid or already-terminated ctxId={}", libhttpCtxId);
        return ORBIS_HTTP_ERROR_INVALID_ID;
    }
    state.redirect_cache.erase(libhttpCtxId);
    // Templates, connections, requests and epolls are cleared only with the last context. While
    // another one lives, the call ends after removing this context and its redirect cache entry.
    if (!state.contexts.empty()) {
        LOG_INFO(Lib_Http, "ctxId={} terminated, {} contexts still active", libhttpCtxId,
                 state.contexts.size());
        return 0;
    }
    LOG_INFO(Lib_Http, "last context terminated, clearing state");
    // Counted before the state is cleared, and used for the log only.
    const auto in_flight = std::count_if(state.requests.begin(), state.requests.end(), [](auto& r) {
        return r.second->state == HttpRequestState::InFlight;
    });
    if (in_flight > 0) {
        LOG_INFO(Lib_Http, "Term: {} request(s) still in flight,results will be abandoned",
                 in_flight);
    }
    ClearLibraryLocked(state);
    return 0;
    HTTP_GUARD_END
}

s32 sceHttpCreateTemplate(s32 libhttpCtxId, const char* userAgent, s32 httpVer,
                          s32 isAutoProxyConf) {
    HTTP_GUARD_BEGIN
    const TextArg ua = ReadTextArg(userAgent, MaxOtherText);
    HTTP_LOCKED_ENTRY("called libhttpCtxId={}, userAgent={}, httpVer={}, isAutoProxyConf={}",
                      libhttpCtxId, ua.Log(), httpVer, isAutoProxyConf);
    if (!state.contexts.contains(libhttpCtxId)) {
        LOG_ERROR(Lib_Http, "Invalid libhttpCtxId={}", libhttpCtxId);
        return ORBIS_HTTP_ERROR_INVALID_ID;
    }
    // A null agent is allowed and gives the library's plain one. A line break is refused because
    // the text is sent as a header value, where it would begin a new header line.
    if (!ua.null && (!ua.ok || ua.HasLineBreak())) {
        LOG_ERROR(Lib_Http, "userAgent is unreadable, too long or holds CR/LF");
        return ORBIS_HTTP_ERROR_INVALID_VALUE;
    }
    // Templates, connections, requests and epolls draw from this one counter, so an id belongs to
    // one object of one kind. That lets calls such as sceHttpSetNonblock and sceHttpSetEpoll take
    // a bare id and find its level themselves.
    const s32 id = ++state.next_object_id;
    HttpTemplate tmpl;
    tmpl.ctx_id = libhttpCtxId;
    tmpl.ua = BuildUserAgent(ua.text);
    tmpl.http_ver = httpVer;
    tmpl.auto_proxy_conf = isAutoProxyConf;
    // A template starts from the library-wide gzip default. Changing that default later does not
    // touch templates that exist already.
    tmpl.settings.accept_encoding_gzip = state.default_accept_gzip;
    state.templates.emplace(id, std::move(tmpl));
    LOG_INFO(Lib_Http, "created template tmplId={}", id);
    return id;
    HTTP_GUARD_END
}

s32 sceHttpCreateConnectionWithURL(s32 tmplId, const char* url, bool enableKeepalive) {
    HTTP_GUARD_BEGIN
    const TextArg text = ReadTextArg(url, MaxUrlText);
    LOG_INFO(Lib_Http, "called tmplId={}, url={}, enableKeepalive={}", tmplId, text.Log(),
             enableKeepalive);
    auto& state = State();
    {
        // The first of two locked sections. It puts a missing init and a bad template id ahead of
        // complaints about the URL, then releases the mutex so that the parsing runs without it.
        std::scoped_lock lock{state.mutex};
        HTTP_REQUIRE_INIT(state);
        if (!state.templates.contains(tmplId)) {
            LOG_ERROR(Lib_Http, "Invalid tmplId={}", tmplId);
            return ORBIS_HTTP_ERROR_INVALID_ID;
        }
    }
    if (text.null) {
        LOG_ERROR(Lib_Http, "url is null");
        return ORBIS_HTTP_ERROR_INVALID_URL;
    }
    if (!text.ok || text.HasLineBreak()) {
        LOG_ERROR(Lib_Http, "url is unreadable, longer than {} bytes or holds CR/LF", MaxUrlText);
        return ORBIS_HTTP_ERROR_INVALID_URL;
    }
    // From here to the second lock only local values are used, so nothing points into the
    // library's maps while the mutex is free.
    ParsedUri parsed;
    if (const s32 r = ParseUri(text.text, parsed); r < 0) {
        LOG_ERROR(Lib_Http, "URI parse failed: {:#x}", static_cast<u32>(r));
        return r;
    }
    bool secure = false;
    // The parsed scheme is wrapped as a present, readable argument so that both connection
    // creators share one check. A URL with scheme "ftp" is refused here as an unknown scheme.
    const TextArg scheme_arg{false, true, parsed.scheme};
    if (const s32 r = CheckScheme(scheme_arg, secure); r != 0) {
        LOG_ERROR(Lib_Http, "URL scheme rejected: '{}' -> {:#x}", parsed.scheme,
                  static_cast<u32>(r));
        return r;
    }
    if (parsed.hostname.empty()) {
        LOG_ERROR(Lib_Http, "URL has no hostname");
        return ORBIS_HTTP_ERROR_INVALID_URL;
    }
    // Only the two lower-case spellings are stored, whatever case the URL used.
    std::string scheme = secure ? "https" : "http";
    std::string host = parsed.hostname;
    u16 port = parsed.port;
    // Runs before the connection is filled in, so its scheme, host and port already hold any
    // replacement. The url field keeps the text the game passed.
    ApplyHostOverride(scheme, host, port, secure);

    // The mutex was free since the first check, so another thread may have ended the library or
    // deleted the template. Both are tested again, and the template is looked up anew because it
    // is read below.
    std::scoped_lock lock{state.mutex};
    if (!state.initialized) {
        LOG_ERROR(Lib_Http, "Not initialized (raced with Term?)");
        return ORBIS_HTTP_ERROR_BEFORE_INIT;
    }
    const auto tmpl = state.templates.find(tmplId);
    if (tmpl == state.templates.end()) {
        LOG_ERROR(Lib_Http, "Invalid tmplId={} (raced with DeleteTemplate?)", tmplId);
        return ORBIS_HTTP_ERROR_INVALID_ID;
    }
    const s32 id = ++state.next_object_id;
    HttpConnection conn;
    conn.tmpl_id = tmplId;
    conn.url = text.text;
    conn.scheme = scheme;
    conn.host = host;
    conn.port = port;
    conn.keep_alive = enableKeepalive;
    conn.secure = secure;
    // Settings and epoll binding are copied from the template at this moment. Changing them on the
    // template later affects connections made after that, not this one.
    conn.settings = tmpl->second.settings;
    conn.epoll_id = tmpl->second.epoll_id;
    conn.user_arg = tmpl->second.user_arg;
    state.connections.emplace(id, std::move(conn));
    LOG_INFO(Lib_Http, "created connection connId={} host={} port={} scheme={}", id, host, port,
             scheme);
    return id;
    HTTP_GUARD_END
}

s32 sceHttpCreateConnection(s32 tmplId, const char* serverName, const char* scheme, u16 port,
                            s32 isEnableKeepalive) {
    HTTP_GUARD_BEGIN
    const TextArg server = ReadTextArg(serverName, MaxOtherText);
    const TextArg scheme_arg = ReadTextArg(scheme, MaxOtherText);
    LOG_INFO(Lib_Http,
             "called tmplId={}, serverName={}, scheme={}, port={}, isEnableKeepalive={}", tmplId,
             server.Log(), scheme_arg.Log(), port, isEnableKeepalive);
    auto& state = State();
    // Unlike the URL variant this one has nothing to parse, so it keeps the lock from the first
    // check to the insertion and needs no second look at the template.
    std::scoped_lock lock{state.mutex};
    HTTP_REQUIRE_INIT(state);
    const auto tmpl = state.templates.find(tmplId);
    if (tmpl == state.templates.end()) {
        LOG_ERROR(Lib_Http, "Invalid tmplId={}", tmplId);
        return ORBIS_HTTP_ERROR_INVALID_ID;
    }
    if (server.null) {
        LOG_ERROR(Lib_Http, "serverName is null");
        return ORBIS_HTTP_ERROR_INVALID_VALUE;
    }
    if (!server.ok || server.HasLineBreak()) {
        LOG_ERROR(Lib_Http, "serverName is unreadable, too long or holds CR/LF");
        return ORBIS_HTTP_ERROR_INVALID_VALUE;
    }
    bool secure = false;
    // An unreadable scheme is turned away before its text is compared. A null one still goes to
    // CheckScheme, which returns the same invalid-value code for it.
    if (const s32 r = scheme_arg.null || scheme_arg.ok ? CheckScheme(scheme_arg, secure)
                                                       : ORBIS_HTTP_ERROR_INVALID_VALUE;
        r != 0) {
        LOG_ERROR(Lib_Http, "scheme rejected: '{}' -> {:#x}", scheme_arg.Log(),
                  static_cast<u32>(r));
        return r;
    }
    std::string final_scheme = secure ? "https" : "http";
    std::string host = server.text;
    u16 final_port = port;
    // The override comes before the URL is put together, so here, unlike in the URL variant,
    // conn.url shows the replaced scheme, host and port.
    ApplyHostOverride(final_scheme, host, final_port, secure);
    const s32 id = ++state.next_object_id;
    HttpConnection conn;
    conn.tmpl_id = tmplId;
    conn.url = final_scheme + "://" + host + ":" + std::to_string(final_port);
    conn.scheme = final_scheme;
    conn.host = host;
    conn.port = final_port;
    // Any non-zero argument turns keep-alive on.
    conn.keep_alive = isEnableKeepalive != 0;
    conn.secure = secure;
    conn.settings = tmpl->second.settings;
    conn.epoll_id = tmpl->second.epoll_id;
    conn.user_arg = tmpl->second.user_arg;
    // Copied because conn is moved into the map on the next step and must not be read after that.
    const std::string logged_url = conn.url;
    state.connections.emplace(id, std::move(conn));
    LOG_INFO(Lib_Http, "created connection connId={} url={}", id, logged_url);
    return id;
    HTTP_GUARD_END
}

namespace {

/// The request constructor behind every creation variant; url is already read.
s32 CreateRequestWithUrlText(s32 connId, s32 method, const TextArg& url, u64 contentLength) {
    // The mutex is taken here, so the creation variants must have released their own lock before
    // they call this. It also means the connection id is checked again, which covers a deletion
    // between the two locked sections.
    HTTP_LOCKED_ENTRY("called connId={}, method={}, url={}, contentLength={}", connId, method,
                      url.Log(), contentLength);
    const auto conn = state.connections.find(connId);
    if (conn == state.connections.end()) {
        LOG_ERROR(Lib_Http, "Invalid connId={}", connId);
        return ORBIS_HTTP_ERROR_INVALID_ID;
    }
    if (url.null) {
        LOG_ERROR(Lib_Http, "url is null");
        return ORBIS_HTTP_ERROR_INVALID_URL;
    }
    if (!url.ok || url.HasLineBreak()) {
        LOG_ERROR(Lib_Http, "url is unreadable, longer than {} bytes or holds CR/LF", MaxUrlText);
        return ORBIS_HTTP_ERROR_INVALID_URL;
    }
    // Calls with a method text arrive with a code from the table or 8 and so pass. The test
    // matters for the numeric variants, where the game chooses the code.
    if (!IsAcceptedMethodCode(method)) {
        LOG_ERROR(Lib_Http, "method {} not accepted", method);
        return ORBIS_HTTP_ERROR_UNKNOWN_METHOD;
    }
    const s32 id = ++state.next_object_id;
    // Held by a shared pointer because a worker may need the request after sceHttpDeleteRequest
    // has taken it out of the map.
    auto request = std::make_shared<HttpRequest>();
    request->conn_id = connId;
    request->method = method;
    request->url = url.text;
    request->content_length = contentLength;
    // The second copy in the chain from template to connection to request. Headers are not copied
    // along; they stay on their own level until the request is sent.
    request->settings = conn->second.settings;
    request->epoll_id = conn->second.epoll_id;
    request->user_arg = conn->second.user_arg;
    state.requests.emplace(id, std::move(request));
    LOG_INFO(Lib_Http, "created request reqId={}", id);
    return id;
}

/// Sets the method text of a request made by a text variant (when it still exists).
void StoreMethodName(s32 reqId, const std::string& method) {
    auto& state = State();
    std::scoped_lock lock{state.mutex};
    // The lock was released after the request was made, so another thread may have deleted it
    // already. It is looked up by id again, and a missing one is passed over.
    if (auto it = state.requests.find(reqId); it != state.requests.end()) {
        it->second->method_name = method;
    }
}

/// The request URL of a path variant, or an error code; checks as the path variants do.
s32 PathVariantUrl(s32 connId, const TextArg& path, const TextArg* method, std::string& url) {
    // Holds the mutex only while it checks and builds the URL, and lets go on return so that
    // CreateRequestWithUrlText can take it. The url argument is written only on success.
    auto& state = State();
    std::scoped_lock lock{state.mutex};
    HTTP_REQUIRE_INIT(state);
    const auto conn = state.connections.find(connId);
    if (conn == state.connections.end()) {
        LOG_ERROR(Lib_Http, "Invalid connId={}", connId);
        return ORBIS_HTTP_ERROR_INVALID_ID;
    }
    if (path.null) {
        LOG_ERROR(Lib_Http, "path is null");
        return ORBIS_HTTP_ERROR_INVALID_VALUE;
    }
    if (!path.ok || path.HasLineBreak()) {
        LOG_ERROR(Lib_Http, "path contains CR/LF (CRLF-injection rejected): {}", path.Log());
        return ORBIS_HTTP_ERROR_INVALID_VALUE;
    }
    // The numeric variant passes no method argument, and its code is tested later by
    // CreateRequestWithUrlText. The text variant has its method refused here if it is null,
    // unreadable, empty or broken over lines.
    if (method != nullptr) {
        if (method->null) {
            LOG_ERROR(Lib_Http, "method is null");
            return ORBIS_HTTP_ERROR_INVALID_VALUE;
        }
        if (!method->ok || method->HasLineBreak() || method->text.empty()) {
            LOG_ERROR(Lib_Http, "method is unreadable, empty or holds CR/LF");
            return ORBIS_HTTP_ERROR_INVALID_VALUE;
        }
    }
    url = RequestUrl(conn->second, path.text);
    return 0;
}

// Gives the code for a method text and falls back to 8. "DELETE" yields 5, while "PATCH" is logged
// and yields 8, with its text kept on the request by StoreMethodName so that it is not lost.
s32 MethodCodeLogged(const std::string& method) {
    if (const auto code = MethodCodeOfText(method)) {
        return *code;
    }
    LOG_INFO(Lib_Http, "method '{}' not in standard table; routing via CUSTOM slot", method);
    return 8;
}

} // namespace

s32 sceHttpCreateRequestWithURL(s32 connId, s32 method, const char* url, u64 contentLength) {
    HTTP_GUARD_BEGIN
    return CreateRequestWithUrlText(connId, method, ReadTextArg(url, MaxUrlText), contentLength);
    HTTP_GUARD_END
}

s32 sceHttpCreateRequest(s32 connId, s32 method, const char* path, u64 contentLength) {
    HTTP_GUARD_BEGIN
    const TextArg path_arg = ReadTextArg(path, MaxUrlText);
    LOG_INFO(Lib_Http, "called connId={}, method={}, path={}, contentLength={}", connId, method,
             path_arg.Log(), contentLength);
    std::string url;
    if (const s32 r = PathVariantUrl(connId, path_arg, nullptr, url); r != 0) {
        return r;
    }
    // The text was built here and not read from the game, so it is marked as present and readable.
    return CreateRequestWithUrlText(connId, method, TextArg{false, true, url}, contentLength);
    HTTP_GUARD_END
}

s32 sceHttpCreateRequest2(s32 connId, const char* method, const char* path, u64 contentLength) {
    HTTP_GUARD_BEGIN
    const TextArg method_arg = ReadTextArg(method, MaxOtherText);
    const TextArg path_arg = ReadTextArg(path, MaxUrlText);
    LOG_INFO(Lib_Http, "called connId={}, method={}, path={}, contentLength={}", connId,
             method_arg.Log(), path_arg.Log(), contentLength);
    std::string url;
    if (const s32 r = PathVariantUrl(connId, path_arg, &method_arg, url); r != 0) {
        return r;
    }
    const s32 code = MethodCodeLogged(method_arg.text);
    const s32 result =
        CreateRequestWithUrlText(connId, code, TextArg{false, true, url}, contentLength);
    // A positive result is a request id, the only case with a request to name. The text is stored
    // for table methods too, not just for custom ones.
    if (result > 0) {
        StoreMethodName(result, method_arg.text);
    }
    return result;
    HTTP_GUARD_END
}

s32 sceHttpCreateRequestWithURL2(s32 connId, const char* method, const char* url,
                                 u64 contentLength) {
    HTTP_GUARD_BEGIN
    const TextArg method_arg = ReadTextArg(method, MaxOtherText);
    const TextArg url_arg = ReadTextArg(url, MaxUrlText);
    LOG_INFO(Lib_Http, "called connId={}, method={}, url={}, contentLength={}", connId,
             method_arg.Log(), url_arg.Log(), contentLength);
    {
        // This block has its own scope so that the mutex is free again before
        // CreateRequestWithUrlText locks it. It places connection and method errors ahead of URL
        // errors, which that function reports.
        auto& state = State();
        std::scoped_lock lock{state.mutex};
        HTTP_REQUIRE_INIT(state);
        if (!state.connections.contains(connId)) {
            LOG_ERROR(Lib_Http, "Invalid connId={}", connId);
            return ORBIS_HTTP_ERROR_INVALID_ID;
        }
        if (method_arg.null) {
            LOG_ERROR(Lib_Http, "method is null");
            return ORBIS_HTTP_ERROR_INVALID_VALUE;
        }
        if (!method_arg.ok || method_arg.HasLineBreak() || method_arg.text.empty()) {
            LOG_ERROR(Lib_Http, "method is unreadable, empty or holds CR/LF");
            return ORBIS_HTTP_ERROR_INVALID_VALUE;
        }
    }
    const s32 code = MethodCodeLogged(method_arg.text);
    const s32 result = CreateRequestWithUrlText(connId, code, url_arg, contentLength);
    if (result > 0) {
        StoreMethodName(result, method_arg.text);
    }
    return result;
    HTTP_GUARD_END
}

s32 sceHttpDeleteTemplate(s32 tmplId) {
    HTTP_GUARD_BEGIN
    HTTP_LOCKED_ENTRY("called tmplId={}", tmplId);
    // Connections made from the template keep its id. When one of their requests is sent later,
    // the lookup finds nothing and the template's headers and agent are left out.
    if (state.templates.erase(tmplId) == 0) {
        LOG_ERROR(Lib_Http, "Invalid tmplId={}", tmplId);
        return ORBIS_HTTP_ERROR_INVALID_ID;
    }
    return 0;
    HTTP_GUARD_END
}

s32 sceHttpDeleteConnection(s32 connId) {
    HTTP_GUARD_BEGIN
    HTTP_LOCKED_ENTRY("called connId={}", connId);
    // Requests made on the connection stay in the map. One that is in flight goes on undisturbed,
    // because its worker uses the snapshot taken when it was sent.
    if (state.connections.erase(connId) == 0) {
        LOG_ERROR(Lib_Http, "Invalid connId={}", connId);
        return ORBIS_HTTP_ERROR_INVALID_ID;
    }
    return 0;
    HTTP_GUARD_END
}

s32 sceHttpDeleteRequest(s32 reqId) {
    HTTP_GUARD_BEGIN
    HTTP_LOCKED_ENTRY("called reqId={}", reqId);
    const auto it = state.requests.find(reqId);
    if (it == state.requests.end()) {
        LOG_ERROR(Lib_Http, "Invalid reqId={}", reqId);
        return ORBIS_HTTP_ERROR_INVALID_ID;
    }
    // This extra reference keeps the request alive through the erase below, even if no worker
    // holds one.
    const std::shared_ptr<HttpRequest> request = it->second;
    if (request->state == HttpRequestState::Created) {
        LOG_INFO(Lib_Http,
                 "reqId={} abandoned before sceHttpSendRequest (state=Created); {} headers, "
                 "content_length={} were prepared but never transmitted",
                 reqId, request->headers.size(), request->content_length);
    }
    // The flag makes StoreResultLocked drop the result if a worker is still busy with the request.
    // It is set under the same mutex the worker takes before storing, so the worker sees it.
    request->deleted = true;
    request->state = HttpRequestState::Aborted;
    // The running exchange was given this same flag in its snapshot, so setting it asks the
    // transport to stop early.
    request->cancel->store(true);
    request->done_cv.notify_all();
    state.requests.erase(it);
    return 0;
    HTTP_GUARD_END
}

s32 sceHttpGetNonblock(s32 id, s32* isEnable) {
    HTTP_GUARD_BEGIN
    HTTP_LOCKED_ENTRY("called id={}, isEnable={}", id, fmt::ptr(isEnable));
    if (isEnable == nullptr) {
        LOG_ERROR(Lib_Http, "isEnable output pointer is null");
        return ORBIS_HTTP_ERROR_INVALID_VALUE;
    }
    // The id may name an object on any level that has settings; a null pointer means that none
    // matched.
    const auto [settings, level] = FindSettingsById(state, id);
    if (settings == nullptr) {
        LOG_ERROR(Lib_Http, "Invalid id={}", id);
        return ORBIS_HTTP_ERROR_INVALID_ID;
    }
    const s32 value = settings->nonblock ? 1 : 0;
    // The game's pointer is written through a checked copy, so an address that cannot be written
    // gives an error code in place of a crash.
    return Core::WriteGuestRecord(isEnable, value) ? 0 : ORBIS_HTTP_ERROR_INVALID_VALUE;
    HTTP_GUARD_END
}

s32 sceHttpSetNonblock(s32 id, s32 isEnable) {
    HTTP_GUARD_BEGIN
    HTTP_LOCKED_ENTRY("called id={}, isEnable={}", id, isEnable);
    const auto [settings, level] = FindSettingsById(state, id);
    if (settings == nullptr) {
        LOG_ERROR(Lib_Http, "Invalid id={}", id);
        return ORBIS_HTTP_ERROR_INVALID_ID;
    }
    // Changes this one object only. Objects already created from it have their own copy, and a
    // request that was sent runs on the settings in its snapshot.
    settings->nonblock = isEnable != 0;
    LOG_INFO(Lib_Http, "set {} id={} nonblock={}", level, id, settings->nonblock);
    return 0;
    HTTP_GUARD_END
}

s32 sceHttpTryGetNonblock(s32 id, s32* isEnable) {
    LOG_INFO(Lib_Http, "called id={}, isEnable={}", id, fmt::ptr(isEnable));
    // Takes no lock of its own, as the plain call does the locking and the checks. The call is
    // logged twice, once under each name.
    return sceHttpGetNonblock(id, isEnable);
}

s32 sceHttpTrySetNonblock(s32 id, s32 isEnable) {
    LOG_INFO(Lib_Http, "called id={}, isEnable={}", id, isEnable);
    return sceHttpSetNonblock(id, isEnable);
}

s32 sceHttpSetRequestContentLength(s32 id, u64 contentLength) {
    HTTP_GUARD_BEGIN
    HTTP_LOCKED_ENTRY("called id={}, contentLength={}", id, contentLength);
    const auto it = state.requests.find(id);
    if (it == state.requests.end()) {
        LOG_ERROR(Lib_Http, "Invalid reqId={}", id);
        return ORBIS_HTTP_ERROR_INVALID_ID;
    }
    // The length may be set only before sending. In flight, finished and aborted requests are all
    // answered with the busy code.
    if (it->second->state != HttpRequestState::Created) {
        LOG_ERROR(Lib_Http, "reqId={} already sent or in-flight; cannot set content length", id);
        return ORBIS_HTTP_ERROR_BUSY;
    }
    it->second->content_length = contentLength;
    return 0;
    HTTP_GUARD_END
}

s32 sceHttpSendRequest(s32 reqId, const void* postData, u64 size) {
    HTTP_GUARD_BEGIN
    LOG_INFO(Lib_Http, "called reqId={}, postData={}, size={}", reqId, fmt::ptr(postData), size);
    // The body is copied before the lock: the copy may be large and may meet a bad page.
    std::string body;
    // A bad body is remembered and not reported at once, so that an invalid id or a request
    // already sent is reported first, as those checks need the lock.
    bool body_ok = true;
    // A null pointer or a size of 0 sends the request with an empty body.
    if (postData != nullptr && size != 0) {
        // The bound for response bodies serves for request bodies too. It is tested before the
        // resize, so an absurd size does not lead to a huge allocation.
        if (size > ResponseBodyCap()) {
            body_ok = false;
        } else {
            body.resize(size);
            // A copy that stops short counts as a failure, so a partly read body is not sent.
            body_ok = Common::Host::ReadMemorySafely(body.data(), postData, size) == size;
        }
    }
    auto& state = State();
    auto job = std::make_unique<HttpSendJob>();
    {
        std::scoped_lock lock{state.mutex};
        HTTP_REQUIRE_INIT(state);
        const auto it = state.requests.find(reqId);
        if (it == state.requests.end()) {
            LOG_ERROR(Lib_Http, "Invalid reqId={}", reqId);
            return ORBIS_HTTP_ERROR_INVALID_ID;
        }
        auto& request = *it->second;
        // A request can be sent once. To repeat it the game has to create a new one, even when the
        // first exchange failed.
        if (request.state == HttpRequestState::InFlight ||
            request.state == HttpRequestState::Sent) {
            LOG_ERROR(Lib_Http, "Request already sent (reqId={})", reqId);
            return ORBIS_HTTP_ERROR_AFTER_SEND;
        }
        if (request.state == HttpRequestState::Aborted) {
            LOG_ERROR(Lib_Http, "Request was aborted (reqId={})", reqId);
            return ORBIS_HTTP_ERROR_ABORTED;
        }
        if (!body_ok) {
            LOG_ERROR(Lib_Http, "postData of {} bytes is unreadable or larger than {} bytes", size,
                      ResponseBodyCap());
            return ORBIS_HTTP_ERROR_INVALID_VALUE;
        }
        // Set under the same lock as the checks above, so of two threads sending the same request
        // only one gets through. From now on each path must lead to StoreResultLocked, or the
        // request stays in flight.
        request.state = HttpRequestState::InFlight;
        job->request = it->second;
        job->req_id = reqId;
        // The dump walks all headers and writes many lines, so it is skipped when they would not
        // be shown.
        if (Common::Log::IsEnabled(Common::Log::Class::Lib_Http, Common::Log::Level::Info)) {
            LogSendRequestSettings(state, reqId, request, size);
        }
        auto& snap = job->snapshot;
        snap.method = request.method;
        snap.method_name = request.method_name;
        // Code 8 has no text when it came through a numeric variant. The exchange needs one, so
        // "PATCH" is used; a text variant has stored its own.
        if (request.method == 8 && snap.method_name.empty()) {
            snap.method_name = "PATCH";
        }
        snap.body = std::move(body);
        snap.settings = request.settings;
        // The flag is shared and not copied by value, which is how a later abort or delete reaches
        // the running exchange.
        snap.cancel = request.cancel;
        const HttpTemplate* tmpl = nullptr;
        const HttpConnection* conn = nullptr;
        if (auto c = state.connections.find(request.conn_id); c != state.connections.end()) {
            conn = &c->second;
            snap.scheme = conn->scheme;
            snap.host = conn->host;
            snap.port = conn->port;
            if (auto t = state.templates.find(conn->tmpl_id); t != state.templates.end()) {
                tmpl = &t->second;
                snap.ctx_id = tmpl->ctx_id;
            }
        }
        // Only the target is taken from the request's URL. Scheme, host and port come from the
        // connection, so a host replaced by an override stays replaced.
        snap.path = PathOfUrl(request.url);
        // The headers are joined now, so ones added to the template or connection after the
        // request was created are still sent. Names that occur on more than one level are all
        // kept, in the order template, connection, request.
        if (tmpl != nullptr) {
            snap.headers = tmpl->headers;
        }
        if (conn != nullptr) {
            snap.headers.insert(snap.headers.end(), conn->headers.begin(), conn->headers.end());
        }
        snap.headers.insert(snap.headers.end(), request.headers.begin(), request.headers.end());
        // The name is compared without regard to case, so a "user-agent" set by the game on any
        // level stops the default from being added.
        const bool has_ua = std::any_of(snap.headers.begin(), snap.headers.end(), [](auto& h) {
            return EqualsNoCase(h.first, "User-Agent");
        });
        if (!has_ua) {
            // The template's agent is used if there is one. If the template is gone or its agent
            // is empty, the library's plain agent goes out.
            snap.headers.emplace_back("User-Agent", tmpl != nullptr && !tmpl->ua.empty()
                                                        ? tmpl->ua
                                                        : BuildUserAgent(""));
        }
        // The first match counts, and the list begins with the template's headers.
        for (const auto& [name, value] : snap.headers) {
            if (EqualsNoCase(name, "Content-Type")) {
                snap.content_type = value;
                break;
            }
        }
        // Counted before the job is handed over and while the mutex is still held. A worker can
        // therefore not finish and count down first, and a thread waiting for the count to reach
        // zero does not overlook this job.
        ++state.live_workers;
    }
    // Read once per send, outside the lock. An offline request is dispatched as well: its worker
    // skips the transport and stores the lookup failure, so the game gets its result the usual
    // way.
    job->online = EmulatorSettingsImpl::GetInstance()->GetConnectedToNetwork();
    LOG_INFO(Lib_Http, "reqId={} dispatched to async worker [{} {} {}://{}:{}{}]", reqId,
             job->online ? "ONLINE" : "OFFLINE", MethodName(job->snapshot.method),
             job->snapshot.scheme, job->snapshot.host, job->snapshot.port, job->snapshot.path);
    // A worker owns the job once it was taken; job lets go only then.
    if (state.workers.Submit(&RunSendJob, job.get())) {
        (void)job.release();
    } else {
        // No worker (none could be started, or they were stopped): the request ends at once
        // as a failed exchange, so nobody waits for ever.
        LOG_ERROR(Lib_Http, "reqId={}: no worker thread could take the request", reqId);
        // The earlier lock ended with its block, and StoreResultLocked needs the mutex. The
        // request may have been deleted or aborted in between, which that function tests.
        std::scoped_lock lock{state.mutex};
        // Posts the failed event too if the request is bound to an epoll, so a game waiting there
        // is woken just as after a failed exchange.
        StoreResultLocked(state, *job, RealHttpResponse{}, ORBIS_HTTP_ERROR_UNKNOWN, 0);
        // Takes back the count added above, since no worker will do it for this job.
        --state.live_workers;
        state.workers_cv.notify_all();
    }
    // Zero means that the request was taken on, not that it succeeded. Even when no worker could
    // be found, the failure shows up in the request's result and not in this return value.
    return 0;
    HTTP_GUARD_END
}

s32 sceHttpAbortRequest(s32 reqId) {
    HTTP_GUARD_BEGIN
    HTTP_LOCKED_ENTRY("called reqId={}", reqId);
    const auto it = state.requests.find(reqId);
    if (it == state.requests.end()) {
        LOG_ERROR(Lib_Http, "Invalid reqId={}", reqId);
        return ORBIS_HTTP_ERROR_INVALID_ID;
    }
    auto& request = *it->second;
    // A finished request keeps its result, and aborting twice is harmless; both report success.
    if (request.state == HttpRequestState::Sent || request.state == HttpRequestState::Aborted) {
        LOG_INFO(Lib_Http, "reqId={} already Sent/Aborted, no-op", reqId);
        return 0;
    }
    // Works on a request that was not sent yet as well: a later send is then refused with the
    // aborted code. For one in flight the worker sees this state and drops its result, so no epoll
    // event follows.
    request.state = HttpRequestState::Aborted;
    request.cancel->store(true);
    request.done_cv.notify_all();
    LOG_INFO(Lib_Http, "reqId={} marked Aborted", reqId);
    return 0;
    HTTP_GUARD_END
}

s32 sceHttpAbortRequestForce(s32 reqId) {
    LOG_INFO(Lib_Http, "called reqId={}", reqId);
    // Behaves exactly as the plain abort, which does the locking and the checks.
    return sceHttpAbortRequest(reqId);
}

s32 sceHttpCreateEpoll(s32 libhttpCtxId, u64* eh) {
    HTTP_GUARD_BEGIN
    HTTP_LOCKED_ENTRY("called libhttpCtxId={}, eh={}", libhttpCtxId, fmt::ptr(eh));
    if (!state.contexts.contains(libhttpCtxId)) {
        LOG_ERROR(Lib_Http, "Invalid libhttpCtxId={}", libhttpCtxId);
        return ORBIS_HTTP_ERROR_INVALID_ID;
    }
    if (eh == nullptr) {
        LOG_ERROR(Lib_Http, "eh output pointer is null");
        return ORBIS_HTTP_ERROR_INVALID_VALUE;
    }
    // The id is only looked at here and is drawn further down, once the handle has reached the
    // game. With a bad output pointer no id is used up and no epoll is left behind. The mutex
    // keeps other threads from drawing the same number meanwhile.
    const s32 id = state.next_object_id + 1;
    // The handle the game gets is the id widened to 64 bits: id 7 becomes 0x7. The other epoll
    // calls cut it back to its low 32 bits.
    const u64 handle = static_cast<u64>(static_cast<s64>(id));
    if (!Core::WriteGuestRecord(eh, handle)) {
        LOG_ERROR(Lib_Http, "eh output pointer is not writable");
        return ORBIS_HTTP_ERROR_INVALID_VALUE;
    }
    ++state.next_object_id;
    auto epoll = std::make_shared<Epoll>();
    epoll->ctx_id = libhttpCtxId;
    state.epolls.emplace(id, std::move(epoll));
    LOG_INFO(Lib_Http, "created epoll id={} (handle={:#x})", id, handle);
    return 0;
    HTTP_GUARD_END
}

s32 sceHttpDestroyEpoll(s32 libhttpCtxId, u64 eh) {
    HTTP_GUARD_BEGIN
    HTTP_LOCKED_ENTRY("called libhttpCtxId={}, eh={:#x}", libhttpCtxId, eh);
    if (!state.contexts.contains(libhttpCtxId)) {
        LOG_ERROR(Lib_Http, "Invalid libhttpCtxId={}", libhttpCtxId);
        return ORBIS_HTTP_ERROR_INVALID_ID;
    }
    if (eh == 0) {
        LOG_ERROR(Lib_Http, "eh is null");
        return ORBIS_HTTP_ERROR_INVALID_VALUE;
    }
    const s32 id = static_cast<s32>(eh & 0xFFFFFFFF);
    const auto it = state.epolls.find(id);
    if (it == state.epolls.end()) {
        LOG_ERROR(Lib_Http, "Invalid epoll handle (id={})", id);
        return ORBIS_HTTP_ERROR_INVALID_ID;
    }
    // Keeps the epoll alive after the erase, so the fields below can still be used. A thread
    // blocked in sceHttpWaitRequest holds a reference of its own.
    const std::shared_ptr<Epoll> epoll = it->second;
    if (epoll->ctx_id != libhttpCtxId) {
        LOG_ERROR(Lib_Http, "ctxId mismatch: epoll ctx_id={} but caller passed {}", epoll->ctx_id,
                  libhttpCtxId);
    }
    // Set before the wake-up so that a waiter finds the reason when it tests its condition. It
    // then returns with whatever events were still queued.
    epoll->destroyed = true;
    epoll->event_cv.notify_all();
    state.epolls.erase(it);
    LOG_INFO(Lib_Http, "destroyed epoll id={}", id);
    return 0;
    HTTP_GUARD_END
}

s32 sceHttpSetEpoll(s32 id, u64 eh, u64 userArg) {
    HTTP_GUARD_BEGIN
    HTTP_LOCKED_ENTRY("called id={}, eh={:#x}, userArg={:#x}", id, eh, userArg);
    const s32 epoll_id = static_cast<s32>(eh & 0xFFFFFFFF);
    if (!state.epolls.contains(epoll_id)) {
        LOG_ERROR(Lib_Http, "Invalid epoll handle (id={})", epoll_id);
        return ORBIS_HTTP_ERROR_INVALID_ID;
    }
    // Finds the binding of a template, connection or request through one lookup. Setting it on a
    // template or connection reaches only objects created from it afterwards, because creation
    // copies the binding.
    const auto binding = FindEpollBindingById(state, id);
    if (binding.epoll_id == nullptr) {
        LOG_ERROR(Lib_Http, "Invalid id={} (not a template, connection, or request)", id);
        return ORBIS_HTTP_ERROR_INVALID_ID;
    }
    *binding.epoll_id = epoll_id;
    *binding.user_arg = userArg;
    LOG_INFO(Lib_Http, "set epoll={} userArg={:#x} at {} level (id={})", epoll_id, userArg,
             binding.level, id);
    return 0;
    HTTP_GUARD_END
}

s32 sceHttpGetEpoll(s32 id, u64* eh, u64* userArg) {
    HTTP_GUARD_BEGIN
    HTTP_LOCKED_ENTRY("called id={}, eh={}, userArg={}", id, fmt::ptr(eh), fmt::ptr(userArg));
    // The handle pointer is required, while a null userArg is allowed and means that the game does
    // not want the argument.
    if (eh == nullptr) {
        LOG_ERROR(Lib_Http, "eh output pointer is null");
        return ORBIS_HTTP_ERROR_INVALID_VALUE;
    }
    const auto binding = FindEpollBindingById(state, id);
    if (binding.epoll_id == nullptr) {
        LOG_ERROR(Lib_Http, "Invalid id={} (not a template, connection, or request)", id);
        return ORBIS_HTTP_ERROR_INVALID_ID;
    }
    // An object that is not bound has epoll id 0, so the game reads a handle of 0 and the call
    // still succeeds.
    const u64 handle = static_cast<u64>(static_cast<s64>(*binding.epoll_id));
    if (!Core::WriteGuestRecord(eh, handle) ||
        (userArg != nullptr && !Core::WriteGuestRecord(userArg, *binding.user_arg))) {
        LOG_ERROR(Lib_Http, "an output pointer is not writable");
        return ORBIS_HTTP_ERROR_INVALID_VALUE;
    }
    LOG_INFO(Lib_Http, "got epoll id={} userArg={:#x} from {} id={}", *binding.epoll_id,
             *binding.user_arg, binding.level, id);
    return 0;
    HTTP_GUARD_END
}

s32 sceHttpUnsetEpoll(s32 id) {
    HTTP_GUARD_BEGIN
    HTTP_LOCKED_ENTRY("called id={}", id);
    // Only request ids are accepted here, although sceHttpSetEpoll also binds templates and
    // connections.
    const auto it = state.requests.find(id);
    if (it == state.requests.end()) {
        LOG_ERROR(Lib_Http, "Invalid reqId={}", id);
        return ORBIS_HTTP_ERROR_INVALID_ID;
    }
    // A request still in flight will finish without posting an event. Events it has queued already
    // stay in the epoll.
    it->second->epoll_id = 0;
    it->second->user_arg = 0;
    LOG_INFO(Lib_Http, "cleared epoll binding from reqId={}", id);
    return 0;
    HTTP_GUARD_END
}

namespace {

/// Hands out up to maxevents queued events; nullopt when the array is not writable (the
/// events then stay queued).
std::optional<s32> TakeEvents(Epoll& epoll, HttpNbEvent* nbev, s32 maxevents) {
    // The caller must have refused a maxevents below 1, since a negative value would turn into a
    // huge unsigned one here. With 5 events queued and maxevents 3, the first 3 are handed out and
    // 2 stay for the next call.
    const std::size_t n = std::min<std::size_t>(epoll.pending.size(), maxevents);
    if (n == 0) {
        return 0;
    }
    std::vector<HttpNbEvent> out(epoll.pending.begin(), epoll.pending.begin() + n);
    if (!Core::CopyToGuest(nbev, out.data(), n * sizeof(HttpNbEvent))) {
        return std::nullopt;
    }
    // Erased only after the copy to the game succeeded, so a bad array loses no events.
    epoll.pending.erase(epoll.pending.begin(), epoll.pending.begin() + n);
    return static_cast<s32>(n);
}

} // namespace

s32 sceHttpWaitRequest(u64 eh, HttpNbEvent* nbev, s32 maxevents, s32 timeout) {
    HTTP_GUARD_BEGIN
    LOG_DEBUG(Lib_Http, "called eh={:#x}, nbev={}, maxevents={}, timeout={}", eh, fmt::ptr(nbev),
              maxevents, timeout);
    auto& state = State();
    // A unique_lock is needed because the condition variable has to release the mutex while it
    // waits; workers could not post their events otherwise.
    std::unique_lock lock{state.mutex};
    HTTP_REQUIRE_INIT(state);
    if (maxevents < 1 || eh == 0 || nbev == nullptr) {
        LOG_ERROR(Lib_Http, "InvalidValue (maxevents={}, eh={:#x}, nbev={})", maxevents, eh,
                  fmt::ptr(nbev));
        return ORBIS_HTTP_ERROR_INVALID_VALUE;
    }
    const s32 id = static_cast<s32>(eh & 0xFFFFFFFF);
    const auto it = state.epolls.find(id);
    if (it == state.epolls.end()) {
        LOG_ERROR(Lib_Http, "Invalid epoll handle (id={})", id);
        return ORBIS_HTTP_ERROR_INVALID_ID;
    }
    // Another thread may destroy the epoll during the wait, which removes it from the map. This
    // reference keeps the object and its condition variable alive until the call returns.
    const std::shared_ptr<Epoll> epoll = it->second;
    // An abort is reported ahead of queued events, which stay in the queue.
    if (epoll->aborted) {
        LOG_INFO(Lib_Http, "epoll id={} already aborted, returning ABORTED", id);
        return ORBIS_HTTP_ERROR_ABORTED;
    }
    // Events already queued are returned at once, whatever the timeout is.
    auto taken = TakeEvents(*epoll, nbev, maxevents);
    if (!taken) {
        LOG_ERROR(Lib_Http, "nbev is not writable");
        return ORBIS_HTTP_ERROR_INVALID_VALUE;
    }
    if (*taken > 0) {
        LOG_INFO(Lib_Http, "epoll id={} returned {} events (no wait)", id, *taken);
        return *taken;
    }
    // A timeout of 0 only polls. An epoll or library that is ending is not waited on either, as no
    // more events would come.
    if (timeout == 0 || epoll->destroyed || state.shutdown.load()) {
        return 0;
    }
    // Tested before blocking and after each wake-up, so a spurious wake-up does not end the wait.
    // Each reason listed here has to notify event_cv when it occurs, or a waiter sleeps through
    // it.
    auto ready = [&] {
        return !epoll->pending.empty() || epoll->destroyed || epoll->aborted ||
               state.shutdown.load();
    };
    // A negative timeout waits without limit; a positive one is in microseconds, so 500000 is half
    // a second.
    if (timeout < 0) {
        epoll->event_cv.wait(lock, ready);
    } else {
        const auto now = std::chrono::steady_clock::now();
        // The time left up to the clock's largest value. A timeout that does not fit is cut to
        // that value so that the addition cannot overflow.
        const auto room = std::chrono::steady_clock::time_point::max() - now;
        const auto span = std::chrono::microseconds{timeout};
        const auto deadline = span < room ? now + span : std::chrono::steady_clock::time_point::max();
        // The return value is not needed: after a timeout the queue is empty and the take below
        // yields 0 events.
        epoll->event_cv.wait_until(lock, deadline, ready);
    }
    if (epoll->aborted) {
        LOG_INFO(Lib_Http, "epoll id={} woken by abort, returning ABORTED", id);
        return ORBIS_HTTP_ERROR_ABORTED;
    }
    // The mutex is held again after the wait, so the queue cannot change between the test and the
    // take. Another waiter may have emptied it first, and this call then returns 0.
    taken = TakeEvents(*epoll, nbev, maxevents);
    if (!taken) {
        LOG_ERROR(Lib_Http, "nbev is not writable");
        return ORBIS_HTTP_ERROR_INVALID_VALUE;
    }
    if (epoll->destroyed) {
        LOG_INFO(Lib_Http, "epoll id={} woken because destroyed; returning {} events", id, *taken);
    } else {
        LOG_INFO(Lib_Http, "epoll id={} returned {} events after wait", id, *taken);
    }
    return *taken;
    HTTP_GUARD_END
}

s32 sceHttpAbortWaitRequest(u64 eh) {
    HTTP_GUARD_BEGIN
    HTTP_LOCKED_ENTRY("called eh={:#x}", eh);
    if (eh == 0) {
        LOG_ERROR(Lib_Http, "eh is null");
        return ORBIS_HTTP_ERROR_INVALID_VALUE;
    }
    const s32 id = static_cast<s32>(eh & 0xFFFFFFFF);
    const auto it = state.epolls.find(id);
    if (it == state.epolls.end()) {
        LOG_ERROR(Lib_Http, "Invalid epoll handle (id={})", id);
        return ORBIS_HTTP_ERROR_INVALID_ID;
    }
    // The flag belongs to the epoll and not to a single wait: waiters blocked now are woken with
    // the aborted code, and a wait that starts later sees the flag before it looks at any event.
    it->second->aborted = true;
    // Wakes all waiters and not just one, since the abort concerns every thread blocked on this
    // epoll.
    it->second->event_cv.notify_all();
    LOG_INFO(Lib_Http, "epoll id={} abort requested", id);
    return 0;
    HTTP_GUARD_END
}

} // namespace Libraries::Http
