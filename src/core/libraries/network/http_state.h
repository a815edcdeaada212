#pragma once

// libSceHttp's process-wide state: the objects the game holds by id (contexts, templates,
// connections, requests, epolls), their settings blocks, the cached permanent redirects, the
// count of request workers still running and the worker threads. One mutex guards all of it. The
// state is made on first use and never destroyed, so a worker that finishes while the process exits
// still finds it.

#include "common/types.h"
#include "core/libraries/network/http_workers.h"
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace Libraries::Http {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

/// The options every template, connection and request carries (times in µs).
struct HttpSettings {
    u32 connect_timeout = 0;
    u32 send_timeout = 0;
    u32 recv_timeout = 0;
    u32 resolve_timeout = 0;
    s32 resolve_retry = 0;
    u64 recv_block_size = 0;
    u64 response_header_max = 0;
    bool auto_redirect = true;
    bool inflate_gzip = true;
    bool accept_encoding_gzip = false;
    bool cache_redirected_connection = true;
    u32 ssl_flags = 0xA5;
    bool nonblock = false;
    std::string proxy_host;
    u16 proxy_port = 0;
    s32 http_conf = 0;
    s32 wlan_conf = 0;
};

struct HttpTemplate {
    s32 ctx_id = 0;
    std::string ua;
    s32 http_ver = 0;
    s32 auto_proxy_conf = 0;
    HttpSettings settings;
    s32 epoll_id = 0;
    u64 user_arg = 0;
    HeaderList headers;
};

struct HttpConnection {
    s32 tmpl_id = 0;
    std::string url;
    std::string scheme;
    std::string host;
    u16 port = 0;
    bool keep_alive = false;
    bool secure = false;
    HttpSettings settings;
    s32 epoll_id = 0;
    u64 user_arg = 0;
    HeaderList headers;
};

/// A request's stored result.
struct RealHttpResponse {
    s32 status_code = 0;
    u64 content_length = 0;
    s32 content_length_result = static_cast<s32>(0x80431071); // no content length
    std::string body;
    u64 read_cursor = 0;
    std::string header_text;
};

enum class HttpRequestState : s32 {
    Created = 0,
    InFlight = 1,
    Sent = 2,
    Aborted = 3,
};

/// Method codes and their names ("?" outside 0..8).
std::string_view MethodName(s32 method);

struct HttpRequest {
    s32 conn_id = 0;
    s32 method = 0;
    std::string method_name;
    std::string url;
    u64 content_length = 0;
    HttpRequestState state = HttpRequestState::Created;
    bool deleted = false;
    s32 last_errno = 0;
    HttpSettings settings;
    RealHttpResponse response;
    std::condition_variable done_cv;
    s32 epoll_id = 0;
    u64 user_arg = 0;
    HeaderList headers;
    /// Set when the request is aborted, deleted or the library ends: a running exchange
    /// reads it and gives up early.
    std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
};

/// The completion record sceHttpWaitRequest hands out (24 bytes).
struct HttpNbEvent {
    u32 events;
    u32 detail;
    s32 id;
    u32 reserved;
    u64 user_arg;
};
static_assert(sizeof(HttpNbEvent) == 24);

constexpr u32 HttpEventCompleted = 0x10003;
constexpr u32 HttpEventFailed = 0x20010;

struct Epoll {
    s32 ctx_id = 0;
    std::deque<HttpNbEvent> pending;
    std::condition_variable event_cv;
    bool destroyed = false;
    bool aborted = false;
};

struct RedirectTarget {
    std::string scheme;
    std::string host;
    u16 port = 0;
    std::string path;
};

struct HttpState {
    std::mutex mutex;
    bool initialized = false;
    s32 next_ctx_id = 0;
    s32 next_object_id = 0;
    bool default_accept_gzip = false;
    std::atomic<bool> shutdown{false};
    std::unordered_set<s32> contexts;
    std::unordered_map<s32, HttpTemplate> templates;
    std::unordered_map<s32, HttpConnection> connections;
    std::unordered_map<s32, std::shared_ptr<HttpRequest>> requests;
    std::unordered_map<s32, std::shared_ptr<Epoll>> epolls;
    std::unordered_map<s32, std::unordered_map<std::string, RedirectTarget>> redirect_cache;

    /// Request workers still running; workers_cv is notified (under mutex) as each ends.
    int live_workers = 0;
    std::condition_variable workers_cv;
    /// The threads that carry out sent requests (their own lock, never taken with `mutex`
    /// held while a job runs).
    HttpWorkers workers;
};

/// The process's state, made on first use and never destroyed.
HttpState& State();

/// Settings or header list of the object with this id (templates, then connections, then
/// requests) and its level word; null and "" when no table holds it. Caller holds the mutex.
std::pair<HttpSettings*, std::string_view> FindSettingsById(HttpState& state, s32 id);
std::pair<HeaderList*, std::string_view> FindHeadersById(HttpState& state, s32 id);
/// The epoll binding of the object with this id, the same way.
struct EpollBinding {
    s32* epoll_id = nullptr;
    u64* user_arg = nullptr;
    std::string_view level;
};
EpollBinding FindEpollBindingById(HttpState& state, s32 id);

/// Marks every request deleted and aborted, wakes every waiter and empties the tables, as
/// the last context's end does. Caller holds the mutex.
void ClearLibraryLocked(HttpState& state);

/// Waits until no request worker runs; false when some still run after the limit.
bool WaitForRequestWorkers(std::chrono::milliseconds limit);

/// The program's shutdown step: the exchanges in flight are cancelled, the request workers
/// are stopped and joined (those still inside an exchange after `limit` end by themselves;
/// they use only the never-destroyed state and transport). Requests sent after it fail at
/// once as failed exchanges. False when some worker was still running at the limit.
bool StopRequestWorkers(std::chrono::milliseconds limit);

/// For tests: ends the library as the last sceHttpTerm does, waits for the workers (bounded)
/// and starts the counters and the gzip default afresh, as at process start.
void ResetHttpStateForTests();

/// ASCII case-insensitive equality of whole texts.
bool EqualsNoCase(std::string_view a, std::string_view b);

} // namespace Libraries::Http
