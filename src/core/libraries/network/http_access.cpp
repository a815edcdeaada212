// libSceHttp's header edits, response access, options, HTTPS options and the entry points that
// only log; and the library's registration. The response functions wait for a blocking
// request's result on its condition variable (releasing the library mutex) and answer from the
// stored result; what they hand the game goes through the checked copies.

#include "common/logging/log.h"
#include "core/guest_copy.h"
#include "core/libraries/kernel/process.h"
#include "core/libraries/lib_rows.h"
#include "core/libraries/network/http.h"
#include "core/libraries/network/http_internal.h"
#include "core/libraries/network/http_transport.h"
#include <algorithm>
#include <climits>
#include <csignal>
#include <mutex>

namespace Libraries::Http {

namespace {

// Tells ReachResponse which function is asking. It matters only for a nonblocking request still in
// flight, where the code returned depends on the caller.
enum class Access { StatusCode, AllHeaders, ContentLength, ReadData };

/// Waits for the request's stored result as the response functions do; the request when it
/// is Sent, else the code to return. Lock held on entry and on return.
s32 ReachResponse(HttpState& state, std::unique_lock<std::mutex>& lock, s32 reqId, Access access,
                  std::shared_ptr<HttpRequest>& out) {
    const auto it = state.requests.find(reqId);
    if (it == state.requests.end()) {
        LOG_DEBUG(Lib_Http, "Invalid reqId={}", reqId);
        return ORBIS_HTTP_ERROR_INVALID_ID;
    }
    // A copy of the shared pointer, not a reference into the map: the wait below releases the
    // mutex, and another thread may then delete the request from the map. The copy keeps the
    // object and its condition variable alive, and the iterator is not used again after this
    // point.
    const std::shared_ptr<HttpRequest> request = it->second;
    s32 failure = 0;
    switch (request->state) {
    case HttpRequestState::Aborted:
        failure = ORBIS_HTTP_ERROR_ABORTED;
        break;
    case HttpRequestState::Created:
        failure = ORBIS_HTTP_ERROR_BEFORE_SEND;
        break;
    case HttpRequestState::InFlight:
        // A nonblocking request never reaches the wait. Asking for the status, the headers or the
        // data gives EAGAIN, but asking for the content length gives BEFORE_SEND, so a caller
        // polling that function must test for a different code. These returns skip the error log
        // below because not being ready is an ordinary answer.
        if (request->settings.nonblock) {
            switch (access) {
            case Access::ReadData:
            case Access::AllHeaders:
                LOG_DEBUG(Lib_Http, "reqId={}: EAGAIN (response not yet ready)", reqId);
                return ORBIS_HTTP_ERROR_EAGAIN;
            case Access::StatusCode:
                LOG_DEBUG(Lib_Http, "reqId={}: response not yet ready, returning EAGAIN", reqId);
                return ORBIS_HTTP_ERROR_EAGAIN;
            case Access::ContentLength:
                LOG_DEBUG(Lib_Http, "reqId={}: response not yet ready, returning BEFORE_SEND",
                          reqId);
                return ORBIS_HTTP_ERROR_BEFORE_SEND;
            }
        }
        // Gives up the mutex while sleeping and holds it again on return, so the thread that
        // stores the result can get in. The predicate is rechecked on each wake-up, which covers
        // spurious ones. Testing shutdown as well lets a waiter leave even if its request never
        // finishes.
        request->done_cv.wait(lock, [&] {
            return request->state != HttpRequestState::InFlight || state.shutdown.load();
        });
        // Shutdown wins over the request's own state: a response that arrived just as the library
        // was closing is still reported as aborted. If neither holds, failure stays 0 and the
        // request is handed out.
        if (state.shutdown.load() || request->state == HttpRequestState::Aborted) {
            failure = ORBIS_HTTP_ERROR_ABORTED;
        }
        break;
    case HttpRequestState::Sent:
        break;
    }
    if (failure != 0) {
        LOG_ERROR(Lib_Http, "Wait failed for reqId={}: {:#x}", reqId, static_cast<u32>(failure));
        return failure;
    }
    // Set only on success, so callers must check the return value before they use the pointer.
    out = request;
    return 0;
}

/// The steps every setter and getter of the options shares: lookup by id, then the change.
template <typename Change>
s32 WithSettings(s32 id, const char* invalid_id_message, Change change) {
    // Takes no lock of its own; the caller must hold the library mutex, because the settings found
    // here belong to a shared object and are changed in place. The callback's return value becomes
    // the result of the entry point, which lets setters and getters share this path.
    auto& state = State();
    const auto [settings, level] = FindSettingsById(state, id);
    if (settings == nullptr) {
        // The message is a run-time format string. Some callers pass one without a placeholder,
        // such as \"Invalid Id\"; fmt then ignores the surplus id argument.
        LOG_ERROR(Lib_Http, "{}", fmt::format(fmt::runtime(invalid_id_message), id));
        return ORBIS_HTTP_ERROR_INVALID_ID;
    }
    return change(*settings, level);
}

/// A timeout of a template, a connection or a request (any value is taken).
s32 SetTimeOut(s32 id, u32 HttpSettings::*timeout, u32 usec) {
    return WithSettings(id, "Invalid Id", [&](HttpSettings& s, std::string_view) {
        // The pointer to member picks the field, so the connect, send and receive timeouts share
        // one body. Zero is stored like any other value.
        s.*timeout = usec;
        return 0;
    });
}

// Takes the library mutex itself, and std::mutex is not recursive, so a caller must not already
// hold it. That is why the four HTTPS option entry points only log before calling. Unknown bits
// are refused before the id is looked up: a call with both wrong gets INVALID_VALUE.
s32 ChangeSslFlags(s32 id, u32 sslFlags, u32 mask, bool enable) {
    auto& state = State();
    std::scoped_lock lock{state.mutex};
    HTTP_REQUIRE_INIT(state);
    // Any bit outside the mask refuses the whole call, and no valid bit of it is applied. With
    // mask 0x20FF, sslFlags 0x101 leaves 0x100 as unknown; with mask 0x2DFF the same value passes.
    if (const u32 unknown = sslFlags & ~mask; unknown != 0) {
        LOG_ERROR(Lib_Http, "sslFlags={:#x} contains unknown bits {:#x}", sslFlags, unknown);
        return ORBIS_HTTP_ERROR_INVALID_VALUE;
    }
    const auto [settings, level] = FindSettingsById(state, id);
    if (settings == nullptr) {
        LOG_ERROR(Lib_Http, "Invalid id={} (not a template, connection, or request)", id);
        return ORBIS_HTTP_ERROR_INVALID_ID;
    }
    // Only the named bits change. Starting from 0x2081, disabling 0x81 leaves 0x2000, and enabling
    // 0x01 afterwards gives 0x2001. Repeating a call changes nothing further.
    settings->ssl_flags = enable ? (settings->ssl_flags | sslFlags) : (settings->ssl_flags & ~sslFlags);
    LOG_INFO(Lib_Http, "ssl_flags now {:#x} at {} level (id={})", settings->ssl_flags, level, id);
    return 0;
}

/// Checks a context id for the CA-list and certificate entry points.
s32 CheckContext(HttpState& state, s32 ctx, const char* message) {
    // Only looks the id up, so the caller must hold the library mutex. The message needs to accept
    // one integer, the context id.
    if (!state.contexts.contains(ctx)) {
        LOG_ERROR(Lib_Http, "{}", fmt::format(fmt::runtime(message), ctx));
        return ORBIS_HTTP_ERROR_INVALID_ID;
    }
    return 0;
}

} // namespace

// The checks run in a fixed order: mode, null, text content, then id. Nothing is changed until all
// have passed, so a refused call leaves the header list as it was, even in overwrite mode.
s32 sceHttpAddRequestHeader(s32 id, const char* name, const char* value, s32 mode) {
    HTTP_GUARD_BEGIN
    const TextArg n = ReadTextArg(name, MaxOtherText);
    // Both strings are read before the locked entry, whose log line already prints them. From here
    // on the code works with what was read and does not go back to the game's pointers.
    const TextArg v = ReadTextArg(value, MaxOtherText);
    HTTP_LOCKED_ENTRY("called id={}, name={}, value={}, mode={}", id, n.Log(), v.Log(), mode);
    if (mode != 0 && mode != 1) {
        LOG_ERROR(Lib_Http, "Invalid mode={} (must be OVERWRITE=0 or ADD=1)", mode);
        return ORBIS_HTTP_ERROR_INVALID_VALUE;
    }
    if (n.null || v.null) {
        LOG_ERROR(Lib_Http, "name or value is null");
        return ORBIS_HTTP_ERROR_INVALID_VALUE;
    }
    // A CR or LF ends a header line in HTTP, so a name or value holding one would turn into
    // additional lines in the request. Text that could not be read in full is refused rather than
    // shortened.
    if (!n.ok || !v.ok || n.HasLineBreak() || v.HasLineBreak()) {
        LOG_ERROR(Lib_Http, "name or value is unreadable, longer than {} bytes or holds CR/LF",
                  MaxOtherText);
        return ORBIS_HTTP_ERROR_INVALID_VALUE;
    }
    // The same call serves three kinds of object; level is the name of the kind that was found and
    // is used for logging.
    const auto [headers, level] = FindHeadersById(state, id);
    if (headers == nullptr) {
        LOG_ERROR(Lib_Http, "Invalid id={} (not a template, connection, or request)", id);
        return ORBIS_HTTP_ERROR_INVALID_ID;
    }
    // Overwrite removes every header of that name, whatever its case, not just the first. With
    // \"Accept: a\" and \"ACCEPT: b\" present, adding \"accept: c\" in mode 0 leaves one header,
    // while mode 1 leaves three.
    if (mode == 0) {
        std::erase_if(*headers, [&](const auto& h) { return EqualsNoCase(h.first, n.text); });
    }
    // The new header goes to the end in both modes, so overwriting one also moves it behind the
    // others.
    headers->emplace_back(n.text, v.text);
    LOG_INFO(Lib_Http, "added header at {} id={}: {}: {} (mode={}, total now {})", level, id,
             n.text, v.text, mode, headers->size());
    return 0;
    HTTP_GUARD_END
}

s32 sceHttpRemoveRequestHeader(s32 id, const char* name) {
    HTTP_GUARD_BEGIN
    const TextArg n = ReadTextArg(name, MaxOtherText);
    HTTP_LOCKED_ENTRY("called id={}, name={}", id, n.Log());
    // A null or unreadable name gives NOT_FOUND, where sceHttpAddRequestHeader gives
    // INVALID_VALUE. It is tested before the id, so an invalid id combined with a null name also
    // gives NOT_FOUND.
    if (n.null || !n.ok) {
        LOG_ERROR(Lib_Http, "name is null");
        return ORBIS_HTTP_ERROR_NOT_FOUND;
    }
    const auto [headers, level] = FindHeadersById(state, id);
    if (headers == nullptr) {
        LOG_ERROR(Lib_Http, "Invalid id={} (not a template, connection, or request)", id);
        return ORBIS_HTTP_ERROR_INVALID_ID;
    }
    // std::erase_if returns how many entries it removed, which separates \"removed\" from \"was
    // not there\" without a search beforehand.
    const auto removed =
        std::erase_if(*headers, [&](const auto& h) { return EqualsNoCase(h.first, n.text); });
    if (removed == 0) {
        LOG_INFO(Lib_Http, "no header '{}' found at {} id={}", n.text, level, id);
        return ORBIS_HTTP_ERROR_NOT_FOUND;
    }
    LOG_INFO(Lib_Http, "removed {} occurrence(s) of '{}' from {} id={} (total now {})", removed,
             n.text, level, id, headers->size());
    return 0;
    HTTP_GUARD_END
}

s32 sceHttpGetStatusCode(s32 reqId, s32* statusCode) {
    HTTP_GUARD_BEGIN
    LOG_DEBUG(Lib_Http, "called reqId={}", reqId);
    auto& state = State();
    // A unique_lock, not a scoped_lock, because ReachResponse passes it to the condition variable,
    // which has to unlock and relock it.
    std::unique_lock lock{state.mutex};
    HTTP_REQUIRE_INIT(state);
    // Checked before ReachResponse so that a call which can never deliver its result fails at once
    // instead of after a wait.
    if (statusCode == nullptr) {
        LOG_ERROR(Lib_Http, "statusCode output pointer is null");
        return ORBIS_HTTP_ERROR_INVALID_VALUE;
    }
    std::shared_ptr<HttpRequest> request;
    if (const s32 r = ReachResponse(state, lock, reqId, Access::StatusCode, request); r != 0) {
        return r;
    }
    const s32 status = request->response.status_code;
    // The request can be Sent and still have no response: a status of 0 with an errno set means
    // that the transport failed. It is reported as BEFORE_SEND and the output is left alone. A
    // status of 0 without an errno does not take this path and is written as 0.
    if (status == 0 && request->last_errno != 0) {
        LOG_INFO(Lib_Http, "reqId={} transport failure, errno={:#x}, returning BEFORE_SEND", reqId,
                 static_cast<u32>(request->last_errno));
        return ORBIS_HTTP_ERROR_BEFORE_SEND;
    }
    if (!Core::WriteGuestRecord(statusCode, status)) {
        LOG_ERROR(Lib_Http, "statusCode output pointer is not writable");
        return ORBIS_HTTP_ERROR_INVALID_VALUE;
    }
    LOG_INFO(Lib_Http, "reqId={} status={}", reqId, HttpStatusText(status));
    return 0;
    HTTP_GUARD_END
}

s32 sceHttpGetAllResponseHeaders(s32 reqId, const char** header, u64* headerSize) {
    HTTP_GUARD_BEGIN
    LOG_INFO(Lib_Http, "called reqId={}, header={}, headerSize={}", reqId, fmt::ptr(header),
             fmt::ptr(headerSize));
    auto& state = State();
    std::unique_lock lock{state.mutex};
    HTTP_REQUIRE_INIT(state);
    if (header == nullptr || headerSize == nullptr) {
        LOG_ERROR(Lib_Http, "header or headerSize output pointer is null");
        return ORBIS_HTTP_ERROR_INVALID_VALUE;
    }
    std::shared_ptr<HttpRequest> request;
    if (const s32 r = ReachResponse(state, lock, reqId, Access::AllHeaders, request); r != 0) {
        return r;
    }
    // A reference, not a copy, and this matters: the pointer given to the game addresses this very
    // string. Changing header_text or destroying the request while the game still reads the
    // headers would leave it with a dangling pointer.
    const std::string& text = request->response.header_text;
    // No headers is a success with a null pointer and size 0, not a pointer to an empty string.
    // The size does not count the terminating zero that c_str() provides.
    const char* pointer = text.empty() ? nullptr : text.c_str();
    const u64 size = text.size();
    // The two outputs are written in order, and the second is skipped if the first fails. When
    // only headerSize cannot be written, header has already been set although the call returns an
    // error.
    if (!Core::WriteGuestRecord(header, pointer) || !Core::WriteGuestRecord(headerSize, size)) {
        LOG_ERROR(Lib_Http, "header or headerSize output pointer is not writable");
        return ORBIS_HTTP_ERROR_INVALID_VALUE;
    }
    if (text.empty()) {
        LOG_INFO(Lib_Http, "reqId={} returning empty headers blob", reqId);
    } else {
        LOG_INFO(Lib_Http, "reqId={} returning {} bytes of headers", reqId, size);
    }
    return 0;
    HTTP_GUARD_END
}

// There are two separate results here. The return value says whether the question could be
// answered, while *result receives the stored content_length_result, which describes the length
// itself. A caller has to look at both.
s32 sceHttpGetResponseContentLength(s32 reqId, s32* result, u64* contentLength) {
    HTTP_GUARD_BEGIN
    LOG_INFO(Lib_Http, "called reqId={}, result={}, contentLength={}", reqId, fmt::ptr(result),
             fmt::ptr(contentLength));
    auto& state = State();
    std::unique_lock lock{state.mutex};
    HTTP_REQUIRE_INIT(state);
    if (result == nullptr || contentLength == nullptr) {
        LOG_ERROR(Lib_Http, "result or contentLength output pointer is null");
        return ORBIS_HTTP_ERROR_INVALID_VALUE;
    }
    std::shared_ptr<HttpRequest> request;
    if (const s32 r = ReachResponse(state, lock, reqId, Access::ContentLength, request); r != 0) {
        return r;
    }
    // Both values were stored with the response, so asking again gives the same answer, and
    // reading the body through sceHttpReadData does not reduce the length reported.
    const auto& response = request->response;
    if (!Core::WriteGuestRecord(result, response.content_length_result) ||
        !Core::WriteGuestRecord(contentLength, response.content_length)) {
        LOG_ERROR(Lib_Http, "result or contentLength output pointer is not writable");
        return ORBIS_HTTP_ERROR_INVALID_VALUE;
    }
    LOG_INFO(Lib_Http, "reqId={} result={:#x} contentLength={}", reqId,
             static_cast<u32>(response.content_length_result), response.content_length);
    return 0;
    HTTP_GUARD_END
}

s32 sceHttpReadData(s32 reqId, void* data, u64 size) {
    HTTP_GUARD_BEGIN
    LOG_INFO(Lib_Http, "called reqId={}, data={}, size={}", reqId, fmt::ptr(data), size);
    auto& state = State();
    std::unique_lock lock{state.mutex};
    HTTP_REQUIRE_INIT(state);
    // A null buffer is refused even when size is 0, and before any wait.
    if (data == nullptr) {
        LOG_ERROR(Lib_Http, "data output pointer is null");
        return ORBIS_HTTP_ERROR_INVALID_VALUE;
    }
    std::shared_ptr<HttpRequest> request;
    if (const s32 r = ReachResponse(state, lock, reqId, Access::ReadData, request); r != 0) {
        return r;
    }
    auto& response = request->response;
    // The cursor never moves past the end, because each read advances it by at most this
    // remainder; the unsigned subtraction therefore cannot wrap. With a body of 1000 bytes, a
    // cursor at 900 and a size of 256, left is 100, so 100 bytes are copied and the next call
    // returns 0.
    const u64 left = response.body.size() - response.read_cursor;
    // The count is returned as a signed 32-bit value, so one call hands out at most that.
    const u64 n = std::min<u64>({size, left, static_cast<u64>(INT32_MAX)});
    // With nothing to copy the buffer is not touched, so the end of the body, or a size of 0,
    // returns 0 even if data is not writable.
    if (n > 0 && !Core::CopyToGuest(data, response.body.data() + response.read_cursor, n)) {
        LOG_ERROR(Lib_Http, "data buffer of {} bytes is not writable", n);
        return ORBIS_HTTP_ERROR_INVALID_VALUE;
    }
    // Moved only after the copy has succeeded, so a call that failed on a bad buffer can be
    // repeated without losing bytes. The mutex is held throughout, so two threads reading one
    // request get successive pieces, not the same one.
    response.read_cursor += n;
    LOG_INFO(Lib_Http, "reqId={} copied {} bytes (cursor {}/{}) ", reqId, n, response.read_cursor,
             response.body.size());
    return static_cast<s32>(n);
    HTTP_GUARD_END
}

// Options. Each checks its values before it looks the id up.

s32 sceHttpSetConnectTimeOut(s32 id, u32 usec) {
    HTTP_GUARD_BEGIN
    HTTP_LOCKED_ENTRY("called id={}, usec={}", id, usec);
    // The field is chosen by the member pointer alone; the send and receive variants below differ
    // only in that argument.
    return SetTimeOut(id, &HttpSettings::connect_timeout, usec);
    HTTP_GUARD_END
}

s32 sceHttpSetSendTimeOut(s32 id, u32 usec) {
    HTTP_GUARD_BEGIN
    HTTP_LOCKED_ENTRY("called id={}, usec={}", id, usec);
    return SetTimeOut(id, &HttpSettings::send_timeout, usec);
    HTTP_GUARD_END
}

s32 sceHttpSetRecvTimeOut(s32 id, u32 usec) {
    HTTP_GUARD_BEGIN
    HTTP_LOCKED_ENTRY("called id={}, usec={}", id, usec);
    return SetTimeOut(id, &HttpSettings::recv_timeout, usec);
    HTTP_GUARD_END
}

s32 sceHttpSetResolveTimeOut(s32 id, u32 usec) {
    HTTP_GUARD_BEGIN
    HTTP_LOCKED_ENTRY("called id={}, usec={}", id, usec);
    // This starting value is below the threshold tested next, and the return code is ignored. If
    // the version call leaves sdk alone, the minimum is not enforced and any timeout is taken.
    s32 sdk = 0x01000000;
    (void)Libraries::Kernel::GetCompiledSdkVersion(&sdk);
    // From version 0x01700000 on, less than one second is refused: 999999 fails and 1000000
    // passes. A game built for an older version may set 500000. The cast makes the version compare
    // as unsigned, so a value with the top bit set counts as new, not as negative.
    if (static_cast<u32>(sdk) >= 0x01700000u && usec < 1000000u) {
        LOG_ERROR(Lib_Http, "Invalid usec={} (sdk_ver={:#x})", usec, static_cast<u32>(sdk));
        return ORBIS_HTTP_ERROR_INVALID_VALUE;
    }
    return WithSettings(id, "Invalid id={}", [&](HttpSettings& s, std::string_view level) {
        s.resolve_timeout = usec;
        LOG_INFO(Lib_Http, "set {} id={} resolve_timeout_us={}", level, id, usec);
        return 0;
    });
    HTTP_GUARD_END
}

s32 sceHttpSetResolveRetry(s32 id, s32 retry) {
    HTTP_GUARD_BEGIN
    HTTP_LOCKED_ENTRY("called id={}, retry={}", id, retry);
    // Zero is allowed. Being a value check, this comes before the lookup, so a negative count with
    // an unknown id gives INVALID_VALUE, not INVALID_ID.
    if (retry < 0) {
        LOG_ERROR(Lib_Http, "Invalid retry={} (must be >= 0)", retry);
        return ORBIS_HTTP_ERROR_INVALID_VALUE;
    }
    return WithSettings(id, "Invalid id={}", [&](HttpSettings& s, std::string_view level) {
        s.resolve_retry = retry;
        LOG_INFO(Lib_Http, "set {} id={} resolve_retry={}", level, id, retry);
        return 0;
    });
    HTTP_GUARD_END
}

s32 sceHttpSetRecvBlockSize(s32 id, u32 blockSize) {
    HTTP_GUARD_BEGIN
    HTTP_LOCKED_ENTRY("called id={}, blockSize={}", id, blockSize);
    return WithSettings(id, "Invalid id={}", [&](HttpSettings& s, std::string_view level) {
        // Stored as given, without a lower or upper limit; 0 is taken too.
        s.recv_block_size = blockSize;
        LOG_INFO(Lib_Http, "set {} id={} recv_block_size={}", level, id, blockSize);
        return 0;
    });
    HTTP_GUARD_END
}

s32 sceHttpSetResponseHeaderMaxSize(s32 id, u64 headerSize) {
    HTTP_GUARD_BEGIN
    HTTP_LOCKED_ENTRY("called id={}, headerSize={}", id, headerSize);
    return WithSettings(id, "Invalid id={}", [&](HttpSettings& s, std::string_view level) {
        // Also stored unchecked, as a full 64-bit value.
        s.response_header_max = headerSize;
        LOG_INFO(Lib_Http, "set {} id={} response_header_max={}", level, id, headerSize);
        return 0;
    });
    HTTP_GUARD_END
}

s32 sceHttpSetAutoRedirect(s32 id, s32 isEnable) {
    HTTP_GUARD_BEGIN
    HTTP_LOCKED_ENTRY("called id={}, isEnable={}", id, isEnable);
    return WithSettings(id, "Invalid Id", [&](HttpSettings& s, std::string_view level) {
        // Any nonzero value switches this on, so 2 and -1 count as enabled;
        // sceHttpSetInflateGZIPEnabled refuses those same values.
        s.auto_redirect = isEnable != 0;
        LOG_INFO(Lib_Http, "auto_redirect={} at {} level (id={})", s.auto_redirect, level, id);
        return 0;
    });
    HTTP_GUARD_END
}

s32 sceHttpGetAutoRedirect(s32 id, s32* isEnable) {
    HTTP_GUARD_BEGIN
    HTTP_LOCKED_ENTRY("called id={}, isEnable={}", id, fmt::ptr(isEnable));
    if (isEnable == nullptr) {
        LOG_ERROR(Lib_Http, "Invalid Value");
        return ORBIS_HTTP_ERROR_INVALID_VALUE;
    }
    return WithSettings(id, "Invalid Id", [&](HttpSettings& s, std::string_view) {
        // Widened to an s32 before writing because the game passes a 32-bit variable; writing the
        // bool itself would set only part of it.
        const s32 value = s.auto_redirect ? 1 : 0;
        return Core::WriteGuestRecord(isEnable, value) ? 0 : ORBIS_HTTP_ERROR_INVALID_VALUE;
    });
    HTTP_GUARD_END
}

s32 sceHttpSetInflateGZIPEnabled(s32 id, s32 isEnable) {
    HTTP_GUARD_BEGIN
    HTTP_LOCKED_ENTRY("called id={}, isEnable={}", id, isEnable);
    // The unsigned cast covers both ends in one comparison: -1 becomes 0xffffffff and is refused
    // just as 2 is.
    if (static_cast<u32>(isEnable) > 1) {
        LOG_ERROR(Lib_Http, "isEnable={} is not 0 or 1", isEnable);
        return ORBIS_HTTP_ERROR_INVALID_VALUE;
    }
    return WithSettings(id, "Invalid Id", [&](HttpSettings& s, std::string_view level) {
        s.inflate_gzip = isEnable != 0;
        LOG_INFO(Lib_Http, "inflate_gzip={} at {} level (id={})", s.inflate_gzip, level, id);
        return 0;
    });
    HTTP_GUARD_END
}

s32 sceHttpSetAcceptEncodingGZIPEnabled(s32 id, s32 isEnable) {
    HTTP_GUARD_BEGIN
    HTTP_LOCKED_ENTRY("called id={}, isEnable={}", id, isEnable);
    return WithSettings(id, "Invalid id={}", [&](HttpSettings& s, std::string_view level) {
        s.accept_encoding_gzip = isEnable != 0;
        LOG_INFO(Lib_Http, "set {} id={} accept_encoding_gzip={}", level, id,
                 s.accept_encoding_gzip);
        return 0;
    });
    HTTP_GUARD_END
}

s32 sceHttpGetAcceptEncodingGZIPEnabled(s32 id, s32* isEnable) {
    HTTP_GUARD_BEGIN
    HTTP_LOCKED_ENTRY("called id={}", id);
    if (isEnable == nullptr) {
        LOG_ERROR(Lib_Http, "isEnable output pointer is null");
        return ORBIS_HTTP_ERROR_INVALID_VALUE;
    }
    // Reads the value of exactly the object named by the id, as found in its own settings. A
    // failed write is returned as INVALID_VALUE without a log line.
    return WithSettings(id, "Invalid id={}", [&](HttpSettings& s, std::string_view) {
        const s32 value = s.accept_encoding_gzip ? 1 : 0;
        return Core::WriteGuestRecord(isEnable, value) ? 0 : ORBIS_HTTP_ERROR_INVALID_VALUE;
    });
    HTTP_GUARD_END
}

s32 sceHttpSetDefaultAcceptEncodingGZIPEnabled(s32 libhttpCtxId, s32 isEnable) {
    HTTP_GUARD_BEGIN
    HTTP_LOCKED_ENTRY("called libhttpCtxId={}, isEnable={}", libhttpCtxId, isEnable);
    // Stored in the library state, not on an object, and the context id is not checked. Settings
    // reached through sceHttpSetAcceptEncodingGZIPEnabled are not altered by this call.
    state.default_accept_gzip = isEnable != 0;
    LOG_INFO(Lib_Http, "set library default accept_encoding_gzip={}", state.default_accept_gzip);
    return 0;
    HTTP_GUARD_END
}

s32 sceHttpCacheRedirectedConnectionEnabled(s32 id, s32 isEnable) {
    HTTP_GUARD_BEGIN
    HTTP_LOCKED_ENTRY("called id={}, isEnable={}", id, isEnable);
    return WithSettings(id, "Invalid Id", [&](HttpSettings& s, std::string_view level) {
        s.cache_redirected_connection = isEnable != 0;
        LOG_INFO(Lib_Http, "cache_redirected_connection={} at {} level (id={})",
                 s.cache_redirected_connection, level, id);
        return 0;
    });
    HTTP_GUARD_END
}

s32 sceHttpSetProxy(s32 id, s32 httpProxyConf, s32 wlanProxyConf, const char* host, u16 port) {
    HTTP_GUARD_BEGIN
    const TextArg h = ReadTextArg(host, MaxOtherText);
    HTTP_LOCKED_ENTRY("called id={}, httpProxyConf={}, wlanProxyConf={}, host={}, port={}", id,
                      httpProxyConf, wlanProxyConf, h.Log(), port);
    // A readable host is required whatever the two configuration values say, so a call that passes
    // null for it is refused before any proxy field changes.
    if (h.null || !h.ok) {
        LOG_ERROR(Lib_Http, "host is null");
        return ORBIS_HTTP_ERROR_INVALID_VALUE;
    }
    return WithSettings(id, "Invalid id={}", [&](HttpSettings& s, std::string_view level) {
        // The four fields are replaced as a group, so no mixture of an old host and a new port can
        // remain. The configuration values and the port are stored without a range check.
        s.http_conf = httpProxyConf;
        s.wlan_conf = wlanProxyConf;
        s.proxy_host = h.text;
        s.proxy_port = port;
        LOG_INFO(Lib_Http, "set {} id={} proxy={}:{} (httpConf={}, wlanConf={})", level, id,
                 h.text, port, httpProxyConf, wlanProxyConf);
        return 0;
    });
    HTTP_GUARD_END
}

s32 sceHttpGetLastErrno(s32 reqId, s32* errNum) {
    HTTP_GUARD_BEGIN
    HTTP_LOCKED_ENTRY("called reqId={}, errNum={}", reqId, fmt::ptr(errNum));
    if (errNum == nullptr) {
        LOG_ERROR(Lib_Http, "errNum output pointer is null");
        return ORBIS_HTTP_ERROR_INVALID_VALUE;
    }
    // Looks in the request table directly instead of through ReachResponse, so it neither waits
    // nor cares about the request's state. Template and connection ids are not found here. During
    // a transfer it reports whatever is stored at that moment.
    const auto it = state.requests.find(reqId);
    if (it == state.requests.end()) {
        LOG_DEBUG(Lib_Http, "Invalid reqId={}", reqId);
        return ORBIS_HTTP_ERROR_INVALID_ID;
    }
    return Core::WriteGuestRecord(errNum, it->second->last_errno) ? 0
                                                                  : ORBIS_HTTP_ERROR_INVALID_VALUE;
    HTTP_GUARD_END
}

s32 sceHttpRedirectCacheFlush(s32 libhttpCtxId) {
    HTTP_GUARD_BEGIN
    HTTP_LOCKED_ENTRY("called libhttpCtxId={}", libhttpCtxId);
    if (!state.contexts.contains(libhttpCtxId)) {
        LOG_ERROR(Lib_Http, "Invalid libhttpCtxId={}", libhttpCtxId);
        return ORBIS_HTTP_ERROR_INVALID_ID;
    }
    // Stays 0 when the context has no cached redirects, which is still a success: flushing twice
    // in a row is fine, and the second call reports 0.
    std::size_t count = 0;
    if (auto it = state.redirect_cache.find(libhttpCtxId); it != state.redirect_cache.end()) {
        // Counted before the erase, which destroys the container and makes the iterator invalid.
        // Only this context's entry goes; those of other contexts stay.
        count = it->second.size();
        state.redirect_cache.erase(it);
    }
    LOG_INFO(Lib_Http, "flushed {} cached 301 redirect(s) for ctxId={}", count, libhttpCtxId);
    return 0;
    HTTP_GUARD_END
}

s32 sceHttpsEnableOption(s32 id, u32 sslFlags) {
    HTTP_GUARD_BEGIN
    LOG_INFO(Lib_Http, "called id={}, sslFlags={:#x}", id, sslFlags);
    // The public pair accepts the bits in 0x20FF. This mask must match the one in
    // sceHttpsDisableOption, or a flag could be set that the other call refuses to clear.
    return ChangeSslFlags(id, sslFlags, 0x20FF, true);
    HTTP_GUARD_END
}

s32 sceHttpsDisableOption(s32 id, u32 sslFlags) {
    HTTP_GUARD_BEGIN
    LOG_INFO(Lib_Http, "called id={}, sslFlags={:#x}", id, sslFlags);
    return ChangeSslFlags(id, sslFlags, 0x20FF, false);
    HTTP_GUARD_END
}

s32 sceHttpsEnableOptionPrivate(s32 id, u32 sslFlags) {
    HTTP_GUARD_BEGIN
    LOG_INFO(Lib_Http, "called id={}, sslFlags={:#x}", id, sslFlags);
    // The private pair shares the public pair's code and flag word, and additionally accepts
    // 0x100, 0x400 and 0x800. Bit 0x200 is refused by both pairs.
    return ChangeSslFlags(id, sslFlags, 0x2DFF, true);
    HTTP_GUARD_END
}

s32 sceHttpsDisableOptionPrivate(s32 id, u32 sslFlags) {
    HTTP_GUARD_BEGIN
    LOG_INFO(Lib_Http, "called id={}, sslFlags={:#x}", id, sslFlags);
    return ChangeSslFlags(id, sslFlags, 0x2DFF, false);
    HTTP_GUARD_END
}

s32 sceHttpsGetCaList(s32 httpCtxId, void* list) {
    HTTP_GUARD_BEGIN
    HTTP_LOCKED_ENTRY("called httpCtxId={}, list={}", httpCtxId, fmt::ptr(list));
    // Here the context is checked before the pointer, unlike in the option getters, so an invalid
    // context with a null list gives INVALID_ID.
    if (const s32 r = CheckContext(state, httpCtxId, "Invalid httpCtxId={}"); r != 0) {
        return r;
    }
    if (list == nullptr) {
        LOG_ERROR(Lib_Http, "list output pointer is null");
        return ORBIS_HTTP_ERROR_INVALID_VALUE;
    }
    const s32 count = 0;
    // Writes only the four-byte count at byte offset 8. The first eight bytes of the structure
    // keep whatever the game had there, so a caller has to go by the count and not by what
    // precedes it.
    if (!Core::CopyToGuest(static_cast<u8*>(list) + 8, &count, sizeof(count))) {
        LOG_ERROR(Lib_Http, "list is not writable");
        return ORBIS_HTTP_ERROR_INVALID_VALUE;
    }
    LOG_ERROR(Lib_Http, "returning empty CA list (libSceSsl integration not implemented)");
    return 0;
    HTTP_GUARD_END
}

// Nothing is released, since sceHttpsGetCaList allocates nothing. The count at offset 8 is set to
// 0 again, so the structure reads as an empty list afterwards, and calling this twice gives the
// same result.
s32 sceHttpsFreeCaList(s32 libhttpCtxId, void* caList) {
    HTTP_GUARD_BEGIN
    HTTP_LOCKED_ENTRY("called libhttpCtxId={}, caList={}", libhttpCtxId, fmt::ptr(caList));
    if (const s32 r = CheckContext(state, libhttpCtxId, "Invalid libhttpCtxId={}"); r != 0) {
        return r;
    }
    if (caList == nullptr) {
        LOG_ERROR(Lib_Http, "caList is null");
        return ORBIS_HTTP_ERROR_INVALID_VALUE;
    }
    const s32 count = 0;
    if (!Core::CopyToGuest(static_cast<u8*>(caList) + 8, &count, sizeof(count))) {
        LOG_ERROR(Lib_Http, "caList is not writable");
        return ORBIS_HTTP_ERROR_INVALID_VALUE;
    }
    return 0;
    HTTP_GUARD_END
}

s32 sceHttpsLoadCert(s32 libhttpCtxId, s32 caCertNum, const void* caList, const void* cert,
                     const void* privKey) {
    HTTP_GUARD_BEGIN
    HTTP_LOCKED_ENTRY("called libhttpCtxId={}, caCertNum={}, caList={}, cert={}, privKey={}",
                      libhttpCtxId, caCertNum, fmt::ptr(caList), fmt::ptr(cert), fmt::ptr(privKey));
    // The context id alone decides the result. The certificate arguments are logged as addresses
    // and are not read through.
    return CheckContext(state, libhttpCtxId, "Invalid libhttpCtxId={}");
    HTTP_GUARD_END
}

s32 sceHttpsUnloadCert(s32 libhttpCtxId) {
    HTTP_GUARD_BEGIN
    HTTP_LOCKED_ENTRY("called libhttpCtxId={}", libhttpCtxId);
    return CheckContext(state, libhttpCtxId, "Invalid libhttpCtxId={}");
    HTTP_GUARD_END
}

// Entry points that only log their arguments and answer success.

namespace {
// Reads the string through the same checked path as the real entry points, with the longer URL
// limit, instead of giving the game's pointer to the formatter. Log() also copes with null, as
// sceHttpAddRequestHeader calls it before its own null test.
std::string Text(const char* p) {
    return ReadTextArg(p, MaxUrlText).Log();
}
} // namespace

// These macros expand to whole function definitions, so the uses below need no semicolon. The
// bodies take no lock and do not check that the library is initialised, so they return 0 even
// before sceHttpInit.
#define HTTP_STUB_CTX(name)                                                                        \
    s32 name(s32 libhttpCtxId) {                                                                   \
        LOG_ERROR(Lib_Http, "(STUBBED) called libhttpCtxId={}", libhttpCtxId);                     \
        return 0;                                                                                  \
    }
#define HTTP_STUB_ENABLE(name)                                                                     \
    s32 name(s32 id, s32 isEnable) {                                                               \
        LOG_ERROR(Lib_Http, "(STUBBED) called id={}, isEnable={}", id, isEnable);                  \
        return 0;                                                                                  \
    }
// The output pointer is logged but not written, so the game's variable keeps the value it had
// before the call.
#define HTTP_STUB_GET_ENABLE(name)                                                                 \
    s32 name(s32 id, s32* isEnable) {                                                              \
        LOG_ERROR(Lib_Http, "(STUBBED) called id={}, isEnable={}", id, fmt::ptr(isEnable));        \
        return 0;                                                                                  \
    }
// The callback and its argument are neither stored nor called.
#define HTTP_STUB_CALLBACK(name)                                                                   \
    s32 name(s32 id, void* cbfunc, void* userArg) {                                                \
        LOG_ERROR(Lib_Http, "(STUBBED) called id={}, cbfunc={}, userArg={}", id, cbfunc, userArg); \
        return 0;                                                                                  \
    }
// #arg turns the parameter's name into text, and adjacent literals are joined. For
// sceHttpSetCookieMaxNum, declared with num, the line reads \"libhttpCtxId=1, num=50\".
#define HTTP_STUB_CTX_U32(name, arg)                                                               \
    s32 name(s32 libhttpCtxId, u32 arg) {                                                          \
        LOG_ERROR(Lib_Http, "(STUBBED) called libhttpCtxId={}, " #arg "={}", libhttpCtxId, arg);   \
        return 0;                                                                                  \
    }

HTTP_STUB_CTX(sceHttpAuthCacheFlush)
HTTP_STUB_CTX(sceHttpCookieFlush)
HTTP_STUB_ENABLE(sceHttpSetAuthEnabled)
HTTP_STUB_ENABLE(sceHttpSetChunkedTransferEnabled)
HTTP_STUB_ENABLE(sceHttpSetCookieEnabled)
HTTP_STUB_ENABLE(sceHttpSetDelayBuildRequestEnabled)
HTTP_STUB_ENABLE(sceHttpSetHttp09Enabled)
HTTP_STUB_GET_ENABLE(sceHttpGetAuthEnabled)
HTTP_STUB_GET_ENABLE(sceHttpGetCookieEnabled)
HTTP_STUB_CALLBACK(sceHttpSetAuthInfoCallback)
HTTP_STUB_CALLBACK(sceHttpSetCookieRecvCallback)
HTTP_STUB_CALLBACK(sceHttpSetCookieSendCallback)
HTTP_STUB_CALLBACK(sceHttpSetRedirectCallback)
HTTP_STUB_CALLBACK(sceHttpSetRequestStatusCallback)
HTTP_STUB_CALLBACK(sceHttpsSetSslCallback)
HTTP_STUB_CTX_U32(sceHttpSetCookieMaxNum, num)
HTTP_STUB_CTX_U32(sceHttpSetCookieMaxNumPerDomain, num)
HTTP_STUB_CTX_U32(sceHttpSetCookieMaxSize, size)
HTTP_STUB_CTX_U32(sceHttpSetCookieTotalMaxSize, size)

s32 sceHttpAddCookie(s32 libhttpCtxId, const char* url, const char* cookie, u64 cookieLength) {
    LOG_ERROR(Lib_Http, "(STUBBED) called libhttpCtxId={}, url={}, cookie={}, cookieLength={}",
              libhttpCtxId, Text(url), Text(cookie), cookieLength);
    return 0;
}

s32 sceHttpGetCookie(s32 libhttpCtxId, const char* url, char* cookie, u64* required,
                     u64 prepared, s32 isSecure) {
    // Here cookie is an output buffer, so only its address is printed; sceHttpAddCookie reads its
    // cookie as text because there it is input. Without fmt::ptr, fmt would treat the char pointer
    // as a string and read the buffer.
    LOG_ERROR(Lib_Http,
              "(STUBBED) called libhttpCtxId={}, url={}, cookie={}, required={}, prepared={}, "
              "isSecure={}",
              libhttpCtxId, Text(url), fmt::ptr(cookie), fmt::ptr(required), prepared, isSecure);
    return 0;
}

s32 sceHttpCookieExport(s32 libhttpCtxId, void* buffer, u64 bufferSize, u64* exportSize) {
    // A void pointer can be formatted as it is, but fmt rejects other object pointers such as
    // u64*, hence fmt::ptr on the last argument only.
    LOG_ERROR(Lib_Http, "(STUBBED) called libhttpCtxId={}, buffer={}, bufferSize={}, exportSize={}",
              libhttpCtxId, buffer, bufferSize, fmt::ptr(exportSize));
    return 0;
}

s32 sceHttpCookieImport(s32 libhttpCtxId, const void* buffer, u64 bufferSize) {
    LOG_ERROR(Lib_Http, "(STUBBED) called libhttpCtxId={}, buffer={}, bufferSize={}", libhttpCtxId,
              buffer, bufferSize);
    return 0;
}

s32 sceHttpGetCookieStats(s32 libhttpCtxId, void* stats) {
    LOG_ERROR(Lib_Http, "(STUBBED) called libhttpCtxId={}, stats={}", libhttpCtxId, stats);
    return 0;
}

s32 sceHttpGetMemoryPoolStats(s32 libhttpCtxId, void* currentStat) {
    LOG_ERROR(Lib_Http, "(STUBBED) called libhttpCtxId={}, currentStat={}", libhttpCtxId,
              currentStat);
    return 0;
}

s32 sceHttpsSetSslVersion(s32 id, s32 version) {
    LOG_ERROR(Lib_Http, "(STUBBED) called id={}, version={}", id, version);
    return 0;
}

s32 sceHttpsSetMinSslVersion(s32 id, s32 version) {
    LOG_ERROR(Lib_Http, "(STUBBED) called id={}, version={}", id, version);
    return 0;
}

s32 sceHttpsGetSslError(s32 id, s32* errNum, u32* detail) {
    LOG_ERROR(Lib_Http, "(STUBBED) called id={}, errNum={}, detail={}", id, fmt::ptr(errNum),
              fmt::ptr(detail));
    return 0;
}

// First of two passes over the export list: rows with a hand-written or macro-made function expand
// to nothing, and the others get a stub here. Both macros are undefined afterwards so that the
// pass in RegisterLib can give them another meaning.
#define LIB_ROW(name)
#define LIB_STUB_ROW(name) LIB_STUB(Lib_Http, name)
#include "core/libraries/network/http_exports.inc"
#undef LIB_STUB_ROW
#undef LIB_ROW

void RegisterLib(Core::Loader::SymbolsResolver* sym) {
    // The client writes to sockets with write(2): a peer that closed must not end the process.
    static std::once_flag ignore_sigpipe;
    // The signal disposition belongs to the whole process, not to this library. With SIGPIPE
    // ignored, such a write fails with EPIPE and can be handled as an ordinary error. The once
    // flag keeps a second registration from setting it again.
    std::call_once(ignore_sigpipe, [] { std::signal(SIGPIPE, SIG_IGN); });
    // Second pass: each row of either kind becomes one entry. The functions must already be
    // declared at this point, which is why the stub pass stands above.
    static const Libraries::Export Exports[] = {
#define LIB_ROW(name) LIB_ROW_EXPORT(name),
#define LIB_STUB_ROW(name) LIB_ROW_EXPORT(name),
#include "core/libraries/network/http_exports.inc"
#undef LIB_STUB_ROW
#undef LIB_ROW
    };
    Libraries::RegisterExports(sym, Exports, "libSceHttp", "libSceHttp");
}

} // namespace Libraries::Http
