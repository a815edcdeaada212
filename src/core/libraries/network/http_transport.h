#pragma once

// The real exchange behind a libSceHttp request: one HTTP/1.1 or HTTPS exchange per hop over
// cpp-httplib, redirects followed here (with the per-context cache of permanent ones), gzip
// decoded with a size cap, and the result as the console's response record.

#include "common/hook_slot.h"
#include "common/types.h"
#include "core/libraries/network/http_state.h"
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace Libraries::Http {

/// Everything the exchange needs, copied from the request, its connection and its template.
struct RealHttpRequest {
    std::string scheme;
    std::string host;
    u16 port = 0;
    std::string path;
    s32 method = 0;
    std::string method_name;
    std::string content_type;
    std::string body;
    HeaderList headers;
    HttpSettings settings;
    s32 ctx_id = 0;
    /// Set when the request is aborted, deleted or the library ends (may be null).
    std::shared_ptr<std::atomic<bool>> cancel;
};

/// Carries the request out. 0 after any final response (events := 0x10003), else a
/// libSceHttp error code with the response cleared and events 0. Call without the mutex.
s32 RunRealHttpRequest(const RealHttpRequest& request, RealHttpResponse& response, u32& events);

/// What request workers call: the real exchange unless a test installs another.
class HttpTransport {
public:
    virtual ~HttpTransport() = default;
    virtual s32 Run(const RealHttpRequest& request, RealHttpResponse& response, u32& events) {
        return RunRealHttpRequest(request, response, events);
    }
};
Common::HookSlot<HttpTransport>& TransportSlot();

/// The largest response body kept, raw or decoded; every byte received after the header,
/// a chunked body's framing included, counts against it.
constexpr u64 DefaultResponseBodyCap = 256ull * 1024 * 1024;
u64 ResponseBodyCap();
void SetResponseBodyCapForTests(u64 cap);
/// The longest a response body may take, from the end of its header on.
constexpr std::chrono::milliseconds DefaultResponseBodyTime{10 * 60 * 1000};
std::chrono::milliseconds ResponseBodyTime();
void SetResponseBodyTimeForTests(std::chrono::milliseconds time);

std::string BuildRedirectCacheKey(std::string_view scheme, std::string_view host, u16 port,
                                  std::string_view path);
/// "200 OK" for the codes the table knows, the number alone for the others.
std::string HttpStatusText(s32 code);
/// Where a Location leads from the current target; nullopt when it is unresolvable.
std::optional<RedirectTarget> ResolveLocation(const RedirectTarget& current,
                                              std::string_view location);
/// Decodes a gzip stream into out, never growing past cap; false for a corrupt, truncated
/// or too large stream (out is then unspecified).
bool InflateGzip(std::string_view compressed, std::string& out, u64 cap);
/// The header block of a final response: status line, the headers, an empty line.
std::string BuildHeaderText(s32 status, const HeaderList& headers);

} // namespace Libraries::Http
