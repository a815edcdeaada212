#pragma once

// libSceHttp2: its working entry points forward to libSceHttp; request creation and deletion
// keep a table that ties each request to the connection made for it.

#include "common/types.h"

namespace Core::Loader {
class SymbolsResolver;
}

namespace Libraries::Http2 {

s32 sceHttp2Init(s32 libnetMemId, s32 libsslCtxId, u64 poolSize, s32 maxConcurrentRequest);
s32 sceHttp2Term(s32 ctxId);
s32 sceHttp2CreateTemplate(s32 ctxId, const char* userAgent, s32 httpVer, s32 isAutoProxyConf);
s32 sceHttp2DeleteTemplate(s32 tmplId);
s32 sceHttp2CreateRequestWithURL(s32 tmplId, const char* method, const char* url,
                                 u64 contentLength);
s32 sceHttp2DeleteRequest(s32 reqId);
s32 sceHttp2AddRequestHeader(s32 reqId, const char* name, const char* value, s32 mode);
s32 sceHttp2SetRequestContentLength(s32 reqId, u64 contentLength);
s32 sceHttp2SendRequest(s32 reqId, const void* postData, u64 size);
s32 sceHttp2AbortRequest(s32 reqId);
s32 sceHttp2GetStatusCode(s32 reqId, s32* statusCode);
s32 sceHttp2GetAllResponseHeaders(s32 reqId, const char** header, u64* headerSize);
s32 sceHttp2GetResponseContentLength(s32 reqId, s32* result, u64* contentLength);
s32 sceHttp2ReadData(s32 reqId, void* data, u64 size);

void RegisterLib(Core::Loader::SymbolsResolver* sym);

} // namespace Libraries::Http2
