/*
 * Gives the audio-input calls their failure results. Each value is a 32-bit pattern with the top
 * bit set, cast to s32, so it is negative and a caller tells it from a handle or a frame count by
 * sign.
 */
#pragma once

#include "common/types.h"

// Status codes of the audio-input library.
namespace Libraries::AudioIn {

constexpr s32 ORBIS_AUDIO_IN_ERROR_INVALID_HANDLE = static_cast<s32>(0x80260101);
constexpr s32 ORBIS_AUDIO_IN_ERROR_INVALID_SIZE = static_cast<s32>(0x80260102);
constexpr s32 ORBIS_AUDIO_IN_ERROR_INVALID_FREQ = static_cast<s32>(0x80260103);
constexpr s32 ORBIS_AUDIO_IN_ERROR_INVALID_POINTER = static_cast<s32>(0x80260105);
constexpr s32 ORBIS_AUDIO_IN_ERROR_INVALID_PARAM = static_cast<s32>(0x80260106);
constexpr s32 ORBIS_AUDIO_IN_ERROR_PORT_FULL = static_cast<s32>(0x80260107);
constexpr s32 ORBIS_AUDIO_IN_ERROR_OUT_OF_MEMORY = static_cast<s32>(0x80260108);
constexpr s32 ORBIS_AUDIO_IN_ERROR_NOT_OPENED = static_cast<s32>(0x80260109);

} // namespace Libraries::AudioIn
