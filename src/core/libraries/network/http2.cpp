// libSceHttp2 over libSceHttp: twelve entry points forward with their arguments unchanged,
// request creation makes a connection of its own for every request and deletion removes both,
// the rest only log. Its one piece of state is the request-to-connection table.

#include "core/libraries/network/http2.h"
#include "common/logging/log.h"
#include "core/libraries/lib_rows.h"
#include "core/libraries/network/http.h"
#include <map>
#include <mutex>

namespace Libraries::Http2 {

namespace {

// Needed because a caller of this library holds only the request id, yet deleting the request must
// also delete a connection the caller was never told about.
struct RequestTable {
    // Guards the map, and is also held across the libSceHttp calls that create and delete, so that
    // the table and the live objects change together.
    std::mutex mutex;
    std::map<s32, s32> connections; ///< request id -> connection made for it
};

// The table is built on first use, which C++ makes thread-safe for a function-local static. It is
// never destroyed, so a call arriving during process exit still finds a valid mutex and map.
RequestTable& Table() {
    static RequestTable* const table = new RequestTable;
    return *table;
}

// Passes the result through untouched and logs only negative ones: a read that returns 512 goes
// back silently, while -1 is logged as 0xffffffff. The failure text is parsed at run time, so a
// malformed placeholder is not caught by the compiler; it must take one unsigned value.
s32 Forwarded(s32 result, const char* failure) {
    if (result < 0) {
        LOG_ERROR(Lib_Http2, "{}", fmt::format(fmt::runtime(failure), static_cast<u32>(result)));
    }
    return result;
}

} // namespace

// The fourth argument is accepted but left unnamed, since sceHttpInit has no matching parameter;
// it has no effect here.
s32 sceHttp2Init(s32 libnetMemId, s32 libsslCtxId, u64 poolSize, s32) {
    LOG_ERROR(Lib_Http2, "(DUMMY) called");
    return Forwarded(Http::sceHttpInit(libnetMemId, libsslCtxId, poolSize),
                     "Failed to init HTTP context, error = {:#x}");
}

s32 sceHttp2Term(s32 ctxId) {
    LOG_ERROR(Lib_Http2, "(STUBBED) called ctx_id={}", ctxId);
    // Not sent through Forwarded because the message needs the context id as well as the error
    // code.
    const s32 result = Http::sceHttpTerm(ctxId);
    if (result < 0) {
        LOG_ERROR(Lib_Http2, "Failed to terminate HTTP context {}, error = {:#x}", ctxId,
                  static_cast<u32>(result));
    }
    return result;
}

s32 sceHttp2CreateTemplate(s32 ctxId, const char* userAgent, s32 httpVer, s32 isAutoProxyConf) {
    LOG_ERROR(Lib_Http2, "(STUBBED) called");
    return Forwarded(Http::sceHttpCreateTemplate(ctxId, userAgent, httpVer, isAutoProxyConf),
                     "Failed to create HTTP template, error = {:#x}");
}

s32 sceHttp2DeleteTemplate(s32 tmplId) {
    LOG_ERROR(Lib_Http2, "(STUBBED) called");
    return Forwarded(Http::sceHttpDeleteTemplate(tmplId),
                     "Failed to delete HTTP template, error = {:#x}");
}

s32 sceHttp2AddRequestHeader(s32 reqId, const char* name, const char* value, s32 mode) {
    LOG_ERROR(Lib_Http2, "(STUBBED) called");
    return Forwarded(Http::sceHttpAddRequestHeader(reqId, name, value, mode),
                     "Failed to add HTTP response header, error = {:#x}");
}

s32 sceHttp2SetRequestContentLength(s32 reqId, u64 contentLength) {
    LOG_ERROR(Lib_Http2, "(STUBBED) called");
    return Forwarded(Http::sceHttpSetRequestContentLength(reqId, contentLength),
                     "Failed to set HTTP request content length, error = {:#x}");
}

s32 sceHttp2SendRequest(s32 reqId, const void* postData, u64 size) {
    LOG_ERROR(Lib_Http2, "(STUBBED) called");
    return Forwarded(Http::sceHttpSendRequest(reqId, postData, size),
                     "Failed to send HTTP request, error = {:#x}");
}

s32 sceHttp2AbortRequest(s32 reqId) {
    LOG_ERROR(Lib_Http2, "(STUBBED) called");
    return Forwarded(Http::sceHttpAbortRequest(reqId),
                     "Failed to get abort HTTP request, error = {:#x}");
}

s32 sceHttp2GetStatusCode(s32 reqId, s32* statusCode) {
    LOG_ERROR(Lib_Http2, "(STUBBED) called");
    return Forwarded(Http::sceHttpGetStatusCode(reqId, statusCode),
                     "Failed to get HTTP status code, error = {:#x}");
}

s32 sceHttp2GetAllResponseHeaders(s32 reqId, const char** header, u64* headerSize) {
    LOG_ERROR(Lib_Http2, "(STUBBED) called");
    return Forwarded(Http::sceHttpGetAllResponseHeaders(reqId, header, headerSize),
                     "Failed to get HTTP response headers, error = {:#x}");
}

s32 sceHttp2GetResponseContentLength(s32 reqId, s32* result, u64* contentLength) {
    LOG_ERROR(Lib_Http2, "(STUBBED) called");
    return Forwarded(Http::sceHttpGetResponseContentLength(reqId, result, contentLength),
                     "Failed to get HTTP response content length, error = {:#x}");
}

s32 sceHttp2ReadData(s32 reqId, void* data, u64 size) {
    LOG_ERROR(Lib_Http2, "(STUBBED) called");
    return Forwarded(Http::sceHttpReadData(reqId, data, size),
                     "Failed to read HTTP data, error = {:#x}");
}

// Either a request and its connection both exist and are in the table, or neither is left behind
// for the caller. The returned id is the libSceHttp request id, which is why the other calls can
// forward it unchanged.
s32 sceHttp2CreateRequestWithURL(s32 tmplId, const char* method, const char* url,
                                 u64 contentLength) {
    LOG_ERROR(Lib_Http2, "(STUBBED) called");
    auto& table = Table();
    // Held until the table entry is written, so a delete of the new id cannot run between its
    // creation and its insertion.
    std::scoped_lock lock{table.mutex};
    const s32 conn = Http::sceHttpCreateConnectionWithURL(tmplId, url, true);
    if (conn < 0) {
        LOG_ERROR(Lib_Http2, "Failed to create HTTP connection, error = {:#x}",
                  static_cast<u32>(conn));
        return conn;
    }
    const s32 req = Http::sceHttpCreateRequestWithURL2(conn, method, url, contentLength);
    if (req < 0) {
        LOG_ERROR(Lib_Http2, "Failed to create HTTP request, error = {:#x}",
                  static_cast<u32>(req));
        // The caller receives only an error and could never name this connection, so it is removed
        // here. A failure of the clean-up is logged, but the code returned is still that of the
        // failed request creation.
        if (const s32 r = Http::sceHttpDeleteConnection(conn); r < 0) {
            LOG_ERROR(Lib_Http2, "Failed to clean up HTTP connection {}, error = {:#x}", conn,
                      static_cast<u32>(r));
        }
        return req;
    }
    table.connections[req] = conn;
    return req;
}

// Works in the reverse order of creation: the request first, then its connection. If deleting the
// request fails, the table entry stays, so a later call can try again.
s32 sceHttp2DeleteRequest(s32 reqId) {
    LOG_ERROR(Lib_Http2, "(STUBBED) called");
    auto& table = Table();
    std::scoped_lock lock{table.mutex};
    if (const s32 r = Http::sceHttpDeleteRequest(reqId); r < 0) {
        LOG_ERROR(Lib_Http2, "Failed to delete HTTP request, error = {:#x}", static_cast<u32>(r));
        return r;
    }
    // A request made directly through libSceHttp has no entry here. Deleting it has already
    // succeeded, so that is reported as success and no connection is touched.
    const auto it = table.connections.find(reqId);
    if (it == table.connections.end()) {
        LOG_DEBUG(Lib_Http2, "No connection tracked for request {}", reqId);
        return 0;
    }
    // The connection id is copied out first because erase invalidates the iterator. The entry goes
    // even if deleting the connection then fails, since the request id no longer names a live
    // request.
    const s32 conn = it->second;
    table.connections.erase(it);
    if (const s32 r = Http::sceHttpDeleteConnection(conn); r < 0) {
        LOG_ERROR(Lib_Http2, "Failed to delete HTTP connection, error = {:#x}",
                  static_cast<u32>(r));
        return r;
    }
    return 0;
}

// The export list is included twice with different macro meanings. In this pass LIB_ROW expands to
// nothing, as those functions are written above, and LIB_STUB_ROW yields a stub for each remaining
// name.
#define LIB_ROW(name)
#define LIB_STUB_ROW(name) LIB_STUB(Lib_Http2, name)
#include "core/libraries/network/http2_exports.inc"
#undef LIB_STUB_ROW
#undef LIB_ROW

void RegisterLib(Core::Loader::SymbolsResolver* sym) {
    // In the second pass both kinds of row become table entries, so the stubs generated above must
    // come first. A name left out of the list is not exported by this table.
    static const Libraries::Export Exports[] = {
#define LIB_ROW(name) LIB_ROW_EXPORT(name),
#define LIB_STUB_ROW(name) LIB_ROW_EXPORT(name),
#include "core/libraries/network/http2_exports.inc"
#undef LIB_STUB_ROW
#undef LIB_ROW
    };
    Libraries::RegisterExports(sym, Exports, "libSceHttp2", "libSceHttp2");
}

} // namespace Libraries::Http2
