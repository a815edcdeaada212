/*
 * Defines each status as a signed 32-bit constant with the top bit set, so every code here is
 * negative and a caller can test for failure with a plain less-than-zero check. The constants are
 * constexpr, hence internal to each source file that includes them, and need no definition
 * elsewhere. They stand in ascending order, which makes a duplicate easy to spot when adding one.
 */
#pragma once

// libSceHttp's status codes.

#include "common/types.h"

namespace Libraries::Http {

// The literal exceeds the s32 range and is therefore unsigned; the cast keeps its bits, as
// 0x80431001 below becomes -2143088639. This code's upper half is 0x8002, not 0x8043, so a test on
// that half would miss it.
constexpr s32 ORBIS_KERNEL_ERROR_EINVAL = static_cast<s32>(0x80020016);
constexpr s32 ORBIS_HTTP_ERROR_BEFORE_INIT = static_cast<s32>(0x80431001);
constexpr s32 ORBIS_HTTP_ERROR_BUSY = static_cast<s32>(0x80431021);
constexpr s32 ORBIS_HTTP_ERROR_OUT_OF_MEMORY = static_cast<s32>(0x80431022);
constexpr s32 ORBIS_HTTP_ERROR_NOT_FOUND = static_cast<s32>(0x80431025);
constexpr s32 ORBIS_HTTP_ERROR_UNKNOWN_SCHEME = static_cast<s32>(0x80431061);
constexpr s32 ORBIS_HTTP_ERROR_NETWORK = static_cast<s32>(0x80431063);
constexpr s32 ORBIS_HTTP_ERROR_BAD_RESPONSE = static_cast<s32>(0x80431064);
constexpr s32 ORBIS_HTTP_ERROR_BEFORE_SEND = static_cast<s32>(0x80431065);
constexpr s32 ORBIS_HTTP_ERROR_AFTER_SEND = static_cast<s32>(0x80431066);
constexpr s32 ORBIS_HTTP_ERROR_TIMEOUT = static_cast<s32>(0x80431068);
constexpr s32 ORBIS_HTTP_ERROR_UNKNOWN_METHOD = static_cast<s32>(0x8043106B);
constexpr s32 ORBIS_HTTP_ERROR_NO_CONTENT_LENGTH = static_cast<s32>(0x80431071);
constexpr s32 ORBIS_HTTP_ERROR_TOO_LARGE_RESPONSE_HEADER = static_cast<s32>(0x80431073);
constexpr s32 ORBIS_HTTP_ERROR_SSL = static_cast<s32>(0x80431075);
constexpr s32 ORBIS_HTTP_ERROR_ABORTED = static_cast<s32>(0x80431080);
constexpr s32 ORBIS_HTTP_ERROR_UNKNOWN = static_cast<s32>(0x80431081);
constexpr s32 ORBIS_HTTP_ERROR_EAGAIN = static_cast<s32>(0x80431082);
constexpr s32 ORBIS_HTTP_ERROR_PROXY = static_cast<s32>(0x80431084);
constexpr s32 ORBIS_HTTP_ERROR_BROKEN = static_cast<s32>(0x80431085);
constexpr s32 ORBIS_HTTP_ERROR_INVALID_ID = static_cast<s32>(0x80431100);
constexpr s32 ORBIS_HTTP_ERROR_INVALID_VALUE = static_cast<s32>(0x804311FE);
// Differs from ORBIS_HTTP_ERROR_NOT_FOUND (0x80431025) only by 0x1000, so the two must not be
// interchanged.
constexpr s32 ORBIS_HTTP_ERROR_PARSE_HTTP_NOT_FOUND = static_cast<s32>(0x80432025);
constexpr s32 ORBIS_HTTP_ERROR_PARSE_HTTP_INVALID_RESPONSE = static_cast<s32>(0x80432060);
constexpr s32 ORBIS_HTTP_ERROR_PARSE_HTTP_INVALID_VALUE = static_cast<s32>(0x804321FE);
constexpr s32 ORBIS_HTTP_ERROR_INVALID_URL = static_cast<s32>(0x80433060);
constexpr s32 ORBIS_HTTP_ERROR_RESOLVER_ENODNS = static_cast<s32>(0x80436002);
constexpr s32 ORBIS_HTTP_ERROR_RESOLVER_ENOHOST = static_cast<s32>(0x80436007);

} // namespace Libraries::Http
