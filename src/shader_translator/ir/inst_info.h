#pragma once

// Flags words of memory instructions: the 32-bit views of buffer and image instructions and
// the fields of the constant reads that later passes fill.

#include "common/types.h"

namespace Shader::IR {

/// Flags of every buffer load, store and atomic.
union BufferInstInfo {
    u32 raw;
    struct {
        u32 index_enable : 1;
        u32 offset_enable : 1;
        u32 inst_offset : 12; ///< unsigned byte offset
        u32 slc : 1;
        u32 glc : 1;
        u32 is_format : 1;     ///< data passes through a data and number format
        u32 data_format : 4;   ///< a typed instruction's own data format, else 0
        u32 number_format : 3; ///< a typed instruction's own number format, else 0
        u32 : 8;
    };
};
static_assert(sizeof(BufferInstInfo) == 4);

/// Flags of the image instructions (ImageSampleRaw to ImageAtomicCmpSwap32).
union ImageInstInfo {
    u32 raw;
    struct {
        u32 is_depth : 1;
        u32 has_bias : 1;
        u32 has_lod_clamp : 1;
        u32 force_level0 : 1;
        u32 has_lod : 1;
        u32 has_offset : 1;
        u32 gather_comp : 2;
        u32 has_derivatives : 1;
        u32 is_array : 1;
        u32 is_unnormalized : 1;
        u32 is_gather : 1;
        u32 is_r128 : 1;
        u32 : 3;
        u32 pc : 16; ///< low half of the translator's program counter
    };
};
static_assert(sizeof(ImageInstInfo) == 4);

/// Flags word of the shared-memory instructions: the access addresses the global data share.
inline constexpr u32 SharedGdsFlag = 1;

/// ReadConst flags: bits 0 to 15 the dword of the flat user-data buffer that holds the
/// constant, valid only with ReadConstHasSlot set (0 is both a slot and "none" otherwise).
inline constexpr u64 ReadConstSlotMask = 0xFFFF;
inline constexpr u64 ReadConstHasSlot = u64{1} << 16;

/// ReadConstBuffer flags: bit 24 sharp_source (the read feeds a descriptor), bit 25 a flat
/// buffer slot is assigned, bits 48 to 63 flatbuf_off_dw (that slot).
inline constexpr u64 ReadConstBufferSharpSource = u64{1} << 24;
inline constexpr u64 ReadConstBufferHasSlot = u64{1} << 25;
inline constexpr u32 ReadConstBufferSlotShift = 48;

constexpr bool HasFlatbufSlot(u64 read_const_flags) {
    return (read_const_flags & ReadConstHasSlot) != 0;
}
constexpr u32 FlatbufSlot(u64 read_const_flags) {
    return static_cast<u32>(read_const_flags & ReadConstSlotMask);
}
constexpr u64 WithFlatbufSlot(u64 read_const_flags, u32 slot) {
    return (read_const_flags & ~(ReadConstSlotMask | ReadConstHasSlot)) | (slot & 0xFFFF) |
           ReadConstHasSlot;
}

constexpr bool IsSharpSource(u64 flags) {
    return (flags & ReadConstBufferSharpSource) != 0;
}
constexpr bool HasBufferFlatbufSlot(u64 flags) {
    return (flags & ReadConstBufferHasSlot) != 0;
}
constexpr u32 BufferFlatbufSlot(u64 flags) {
    return static_cast<u32>(flags >> ReadConstBufferSlotShift);
}
constexpr u64 WithBufferFlatbufSlot(u64 flags, u32 slot) {
    return (flags & ~(u64{0xFFFF} << ReadConstBufferSlotShift)) |
           (u64{slot & 0xFFFF} << ReadConstBufferSlotShift) | ReadConstBufferHasSlot;
}

} // namespace Shader::IR
