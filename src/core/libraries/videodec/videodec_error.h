#pragma once

#include "common/types.h"

// Status codes of the first-generation synchronous video decoder library.
namespace Libraries::Videodec {

constexpr u32 ORBIS_VIDEODEC_ERROR_DECODE_FAILED = 0x80C10000;
constexpr u32 ORBIS_VIDEODEC_ERROR_INVALID_STRUCT_SIZE = 0x80C10002;
constexpr u32 ORBIS_VIDEODEC_ERROR_INVALID_DECODER_HANDLE = 0x80C10003;
constexpr u32 ORBIS_VIDEODEC_ERROR_ACCESS_UNIT_SIZE = 0x80C10009;
constexpr u32 ORBIS_VIDEODEC_ERROR_ACCESS_UNIT_POINTER = 0x80C1000A;
constexpr u32 ORBIS_VIDEODEC_ERROR_INVALID_ARGUMENTS = 0x80C1000F;

} // namespace Libraries::Videodec
