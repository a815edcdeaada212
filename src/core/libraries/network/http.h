/*
 * Declares the calls a game makes to run HTTP requests, and the RegisterLib that exports them.
 * Objects are named by s32 ids and built in a chain: a context from sceHttpInit, then a template,
 * a connection and a request, each made from the id before it. Creation calls return either the
 * new id or a negative error. A request must be sent before the response calls can answer, while
 * settings and headers can be changed on a template, a connection or a request through the same id
 * parameter. The libSceHttp2 code calls these same functions.
 */
#pragma once

// libSceHttp's entry points. Every request is carried out for real on a host thread of its
// own (http_transport.h); the objects live in the library state (http_state.h).

#include "common/types.h"
#include "core/libraries/network/http_parsers.h"
#include "core/libraries/network/http_state.h"
#include "core/libraries/network/http_uri.h"
#include <string>
#include <string_view>

namespace Core::Loader {
class SymbolsResolver;
}

namespace Libraries::Http {

/// The user agent a template gets: the game's text (if any), then the library's own.
std::string BuildUserAgent(std::string_view given);

// Objects (contexts, templates, connections, requests).
s32 sceHttpInit(s32 libnetMemId, s32 libsslCtxId, u64 poolSize);
s32 sceHttpTerm(s32 libhttpCtxId);
s32 sceHttpCreateTemplate(s32 libhttpCtxId, const char* userAgent, s32 httpVer,
                          s32 isAutoProxyConf);
s32 sceHttpCreateConnectionWithURL(s32 tmplId, const char* url, bool enableKeepalive);
s32 sceHttpCreateConnection(s32 tmplId, const char* serverName, const char* scheme, u16 port,
                            s32 isEnableKeepalive);
s32 sceHttpCreateRequestWithURL(s32 connId, s32 method, const char* url, u64 contentLength);
s32 sceHttpCreateRequest(s32 connId, s32 method, const char* path, u64 contentLength);
s32 sceHttpCreateRequest2(s32 connId, const char* method, const char* path, u64 contentLength);
s32 sceHttpCreateRequestWithURL2(s32 connId, const char* method, const char* url,
                                 u64 contentLength);
s32 sceHttpDeleteTemplate(s32 tmplId);
s32 sceHttpDeleteConnection(s32 connId);
s32 sceHttpDeleteRequest(s32 reqId);
s32 sceHttpGetNonblock(s32 id, s32* isEnable);
s32 sceHttpSetNonblock(s32 id, s32 isEnable);
s32 sceHttpTryGetNonblock(s32 id, s32* isEnable);
s32 sceHttpTrySetNonblock(s32 id, s32 isEnable);
s32 sceHttpSetRequestContentLength(s32 id, u64 contentLength);

// Sending.
s32 sceHttpSendRequest(s32 reqId, const void* postData, u64 size);
s32 sceHttpAbortRequest(s32 reqId);
s32 sceHttpAbortRequestForce(s32 reqId);

// Epolls.
s32 sceHttpCreateEpoll(s32 libhttpCtxId, u64* eh);
s32 sceHttpDestroyEpoll(s32 libhttpCtxId, u64 eh);
s32 sceHttpSetEpoll(s32 id, u64 eh, u64 userArg);
s32 sceHttpGetEpoll(s32 id, u64* eh, u64* userArg);
s32 sceHttpUnsetEpoll(s32 id);
s32 sceHttpWaitRequest(u64 eh, HttpNbEvent* nbev, s32 maxevents, s32 timeout);
s32 sceHttpAbortWaitRequest(u64 eh);

// Headers and the response.
s32 sceHttpAddRequestHeader(s32 id, const char* name, const char* value, s32 mode);
// Matches the name without regard to case and removes every header that fits; finding none is an
// error, not a silent success.
s32 sceHttpRemoveRequestHeader(s32 id, const char* name);
// A request whose transport failed has no status to give and answers BEFORE_SEND;
// sceHttpGetLastErrno then holds the cause.
s32 sceHttpGetStatusCode(s32 reqId, s32* statusCode);
// Hands out a pointer into the request's own stored text, so the pointer must not be used once
// that request is gone.
s32 sceHttpGetAllResponseHeaders(s32 reqId, const char** header, u64* headerSize);
s32 sceHttpGetResponseContentLength(s32 reqId, s32* result, u64* contentLength);
// Returns the number of bytes copied, 0 once the body is used up, or a negative error. Repeated
// calls continue where the last one stopped.
s32 sceHttpReadData(s32 reqId, void* data, u64 size);

// Options.
s32 sceHttpSetConnectTimeOut(s32 id, u32 usec);
s32 sceHttpSetSendTimeOut(s32 id, u32 usec);
s32 sceHttpSetRecvTimeOut(s32 id, u32 usec);
s32 sceHttpSetResolveTimeOut(s32 id, u32 usec);
s32 sceHttpSetResolveRetry(s32 id, s32 retry);
s32 sceHttpSetRecvBlockSize(s32 id, u32 blockSize);
s32 sceHttpSetResponseHeaderMaxSize(s32 id, u64 headerSize);
s32 sceHttpSetAutoRedirect(s32 id, s32 isEnable);
s32 sceHttpGetAutoRedirect(s32 id, s32* isEnable);
s32 sceHttpSetInflateGZIPEnabled(s32 id, s32 isEnable);
s32 sceHttpSetAcceptEncodingGZIPEnabled(s32 id, s32 isEnable);
s32 sceHttpGetAcceptEncodingGZIPEnabled(s32 id, s32* isEnable);
// Sets one value for the whole library; the context id does not select anything.
s32 sceHttpSetDefaultAcceptEncodingGZIPEnabled(s32 libhttpCtxId, s32 isEnable);
s32 sceHttpCacheRedirectedConnectionEnabled(s32 id, s32 isEnable);
s32 sceHttpSetProxy(s32 id, s32 httpProxyConf, s32 wlanProxyConf, const char* host, u16 port);
// Unlike the response calls it never waits, so it can be asked while a request is still in flight.
s32 sceHttpGetLastErrno(s32 reqId, s32* errNum);
s32 sceHttpRedirectCacheFlush(s32 libhttpCtxId);

// HTTPS.
s32 sceHttpsEnableOption(s32 id, u32 sslFlags);
s32 sceHttpsDisableOption(s32 id, u32 sslFlags);
s32 sceHttpsEnableOptionPrivate(s32 id, u32 sslFlags);
s32 sceHttpsDisableOptionPrivate(s32 id, u32 sslFlags);
s32 sceHttpsGetCaList(s32 httpCtxId, void* list);
s32 sceHttpsFreeCaList(s32 libhttpCtxId, void* caList);
s32 sceHttpsLoadCert(s32 libhttpCtxId, s32 caCertNum, const void* caList, const void* cert,
                     const void* privKey);
s32 sceHttpsUnloadCert(s32 libhttpCtxId);

void RegisterLib(Core::Loader::SymbolsResolver* sym);

} // namespace Libraries::Http
