/*
 * Gives the online-services functions their failure codes as signed 32-bit constants. Every hex
 * value has its top bit set, so the cast to s32 makes it negative: 0x80550003 becomes -2141913085.
 * That keeps failures apart from 0 for success and from the positive ids some manager calls
 * return, such as 0x20000001 for a request, so a new code must keep the top bit. The codes named
 * COMMON_ERROR start at 0x80558001, and the others lie below that.
 */
#pragma once

#include "common/types.h"

// Status codes of the online-services libraries (common and manager).
namespace Libraries::Np {

inline constexpr s32 ORBIS_NP_ERROR_INVALID_ARGUMENT = static_cast<s32>(0x80550003);
inline constexpr s32 ORBIS_NP_ERROR_INVALID_PLATFORM_TYPE = static_cast<s32>(0x80550004);
inline constexpr s32 ORBIS_NP_ERROR_SIGNED_OUT = static_cast<s32>(0x80550006);
inline constexpr s32 ORBIS_NP_ERROR_USER_NOT_FOUND = static_cast<s32>(0x80550007);
inline constexpr s32 ORBIS_NP_ERROR_CALLBACK_ALREADY_REGISTERED = static_cast<s32>(0x80550008);
inline constexpr s32 ORBIS_NP_ERROR_CALLBACK_NOT_REGISTERED = static_cast<s32>(0x80550009);
inline constexpr s32 ORBIS_NP_ERROR_INVALID_SIZE = static_cast<s32>(0x80550011);
inline constexpr s32 ORBIS_NP_ERROR_ABORTED = static_cast<s32>(0x80550012);
inline constexpr s32 ORBIS_NP_ERROR_REQUEST_MAX = static_cast<s32>(0x80550013);
inline constexpr s32 ORBIS_NP_ERROR_REQUEST_NOT_FOUND = static_cast<s32>(0x80550014);
inline constexpr s32 ORBIS_NP_ERROR_NO_ASYNC_RESULT = static_cast<s32>(0x80550015);
inline constexpr s32 ORBIS_NP_ERROR_CALLBACK_MAX = static_cast<s32>(0x8055001D);
inline constexpr s32 ORBIS_NP_ERROR_ID_MISMATCH = static_cast<s32>(0x80550609);

inline constexpr s32 ORBIS_NP_COMMON_ERROR_NOT_INITIALIZED = static_cast<s32>(0x80558001);
inline constexpr s32 ORBIS_NP_COMMON_ERROR_ALREADY_INITIALIZED = static_cast<s32>(0x80558002);
inline constexpr s32 ORBIS_NP_COMMON_ERROR_ALREADY_STARTED = static_cast<s32>(0x80558006);
inline constexpr s32 ORBIS_NP_COMMON_ERROR_TIMEOUT = static_cast<s32>(0x8055800B);
inline constexpr s32 ORBIS_NP_COMMON_ERROR_BUSY = static_cast<s32>(0x8055800F);

} // namespace Libraries::Np
