#pragma once

// The layout of the draw pipe's draw and dispatch records, shared by the pipe's writer, its
// reader and the draw-worker runs that read records ahead of the reader.

#include <array>
#include <cstring>
#include "common/types.h"
#include "render/amdgpu/registers.h"
#include "render/vulkan/vk_draw_pipe.h"

namespace Render::Vk::DrawRecords {

inline constexpr u32 FixedBytes = 80;
/// The colour hint words and the depth hint word of a draw.
inline constexpr u32 HintBytes = 9 * 4;
inline constexpr u32 ComputeStateBytes = AmdGpu::NumComputeRegs * 4;
/// The indirect argument record of an indirect draw or dispatch.
inline constexpr u32 IndirectBytes = 32;

/// The fixed part of a draw or dispatch record; the state, then the register deltas follow
/// (each delta: block index, mask, one value per set bit of the mask).
struct RecordHeader {
    u32 kind;
    u32 arg0;
    u32 arg1;
    u32 num_blocks;
    u32 compute_queue;
    u16 looked_up_ahead;
    u16 num_stage_records;
    u64 packets;
    u64 sync_packets;
    u64 pipeline;
    std::array<u64, 3> changes;
    u32 last_reg;
    u32 delta_bytes;
};
static_assert(sizeof(RecordHeader) == FixedBytes);

/// The bytes of state between the header and the deltas.
constexpr u32 StateBytes(u32 kind) {
    return kind == static_cast<u32>(DrawRecordKind::Dispatch) ? ComputeStateBytes + IndirectBytes
           : kind == static_cast<u32>(DrawRecordKind::DrawIndirect) ? HintBytes + IndirectBytes
                                                                     : HintBytes;
}

/// Applies a record's register deltas to a register image of AmdGpu::Regs::NumRegs words;
/// `on_block(block, mask)` sees each group of 32 registers with the mask of those written.
template <typename OnBlock>
inline void ApplyDeltas(const RecordHeader& header, const u8* body, u32* regs,
                        OnBlock&& on_block) {
    const u8* in = body + FixedBytes + StateBytes(header.kind);
    for (u32 b = 0; b < header.num_blocks; ++b) {
        u32 block, mask;
        std::memcpy(&block, in, 4);
        std::memcpy(&mask, in + 4, 4);
        in += 8;
        on_block(block, mask);
        for (u32 m = mask; m != 0; m &= m - 1) {
            std::memcpy(&regs[block * 32 + static_cast<u32>(__builtin_ctz(m))], in, 4);
            in += 4;
        }
    }
}
inline void ApplyDeltas(const RecordHeader& header, const u8* body, u32* regs) {
    ApplyDeltas(header, body, regs, [](u32, u32) {});
}

} // namespace Render::Vk::DrawRecords
