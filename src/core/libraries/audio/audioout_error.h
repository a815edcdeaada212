/*
 * Gives the status codes that the library's calls return as s32 values. Each literal is above the
 * largest s32, so it is unsigned as written and the cast makes it negative: 0x80260003 becomes
 * -2144993277. A caller can therefore tell these codes from zero or a positive handle by sign
 * alone.
 */
#pragma once

#include "common/types.h"

// Status codes of the audio-output library.
namespace Libraries::AudioOut {

// The codes are not contiguous, so test against the named constants rather than a computed range.
constexpr s32 ORBIS_AUDIO_OUT_ERROR_NOT_OPENED = static_cast<s32>(0x80260001);
constexpr s32 ORBIS_AUDIO_OUT_ERROR_INVALID_PORT = static_cast<s32>(0x80260003);
constexpr s32 ORBIS_AUDIO_OUT_ERROR_INVALID_POINTER = static_cast<s32>(0x80260004);
constexpr s32 ORBIS_AUDIO_OUT_ERROR_PORT_FULL = static_cast<s32>(0x80260005);
constexpr s32 ORBIS_AUDIO_OUT_ERROR_INVALID_SIZE = static_cast<s32>(0x80260006);
constexpr s32 ORBIS_AUDIO_OUT_ERROR_INVALID_FORMAT = static_cast<s32>(0x80260007);
constexpr s32 ORBIS_AUDIO_OUT_ERROR_INVALID_SAMPLE_FREQ = static_cast<s32>(0x80260008);
constexpr s32 ORBIS_AUDIO_OUT_ERROR_INVALID_VOLUME = static_cast<s32>(0x80260009);
constexpr s32 ORBIS_AUDIO_OUT_ERROR_INVALID_PORT_TYPE = static_cast<s32>(0x8026000A);
constexpr s32 ORBIS_AUDIO_OUT_ERROR_OUT_OF_MEMORY = static_cast<s32>(0x8026000D);
constexpr s32 ORBIS_AUDIO_OUT_ERROR_ALREADY_INIT = static_cast<s32>(0x8026000E);
constexpr s32 ORBIS_AUDIO_OUT_ERROR_NOT_INIT = static_cast<s32>(0x8026000F);
constexpr s32 ORBIS_AUDIO_OUT_ERROR_TRANS_EVENT = static_cast<s32>(0x80260012);
constexpr s32 ORBIS_AUDIO_OUT_ERROR_INVALID_MIXLEVEL = static_cast<s32>(0x80260014);
constexpr s32 ORBIS_AUDIO_OUT_ERROR_INVALID_FLAG = static_cast<s32>(0x80260201);

} // namespace Libraries::AudioOut
