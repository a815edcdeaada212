/*
 * Failures show up in two separate forms that must not be mixed. The 0x8093xxxx codes are whole
 * values, negative once cast to s32, and are compared as such. The result bits are unsigned and
 * are gathered with OR while a job runs, so zero means nothing to report.
 */
#pragma once

#include "common/types.h"

// Status codes of the audio-decoder library and the result bits its jobs report.
namespace Libraries::Ajm {

constexpr s32 ORBIS_AJM_ERROR_INVALID_CONTEXT = static_cast<s32>(0x80930002);
constexpr s32 ORBIS_AJM_ERROR_INVALID_INSTANCE = static_cast<s32>(0x80930003);
constexpr s32 ORBIS_AJM_ERROR_INVALID_BATCH = static_cast<s32>(0x80930004);
constexpr s32 ORBIS_AJM_ERROR_INVALID_PARAMETER = static_cast<s32>(0x80930005);
constexpr s32 ORBIS_AJM_ERROR_OUT_OF_BATCHES = static_cast<s32>(0x80930006);
constexpr s32 ORBIS_AJM_ERROR_OUT_OF_INSTANCES = static_cast<s32>(0x80930007);
constexpr s32 ORBIS_AJM_ERROR_CODEC_ALREADY_REGISTERED = static_cast<s32>(0x80930009);
constexpr s32 ORBIS_AJM_ERROR_CODEC_NOT_REGISTERED = static_cast<s32>(0x8093000A);
constexpr s32 ORBIS_AJM_ERROR_WRONG_REVISION_FLAG = static_cast<s32>(0x8093000B);
constexpr s32 ORBIS_AJM_ERROR_BUSY = static_cast<s32>(0x8093000D);
constexpr s32 ORBIS_AJM_ERROR_IN_PROGRESS = static_cast<s32>(0x8093000F);
constexpr s32 ORBIS_AJM_ERROR_MALFORMED_BATCH = static_cast<s32>(0x80930011);
constexpr s32 ORBIS_AJM_ERROR_CANCELLED = static_cast<s32>(0x80930017);

// Result bits of a job's result record (several can be set).
constexpr u32 ORBIS_AJM_RESULT_NOT_INITIALIZED = 0x1;
constexpr u32 ORBIS_AJM_RESULT_INVALID_PARAMETER = 0x4;
constexpr u32 ORBIS_AJM_RESULT_NOT_ENOUGH_DATA = 0x8;
constexpr u32 ORBIS_AJM_RESULT_NOT_ENOUGH_ROOM = 0x10;
// Two bits at once, and it can stand beside the low ones: together with the not-enough-data bit
// the value is 0xC0000008.
constexpr u32 ORBIS_AJM_RESULT_CODEC_ERROR = 0xC0000000;

} // namespace Libraries::Ajm
