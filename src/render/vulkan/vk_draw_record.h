#pragma once

// The layout of the draw pipe's draw and dispatch records, shared by the pipe's writer, its
// reader and the draw-worker runs that read records ahead of the reader.
//
// A record is the header, the kind's state, the register deltas, then one stage record for
// each stage of the pipeline looked up ahead that has shader information (graphics stages in
// slot order, or the compute stage): the user data the lookup gave the stage on the GPU
// command thread, which the draw-recording thread binds instead of working it out again.

#include <array>
#include <cstring>
#include "common/types.h"
#include "render/amdgpu/rasterizer.h"
#include "render/amdgpu/registers.h"
#include "render/vulkan/vk_draw_pipe.h"

namespace Render::Vk::DrawRecords {

inline constexpr u32 FixedBytes = 80;
/// The colour hint words and the depth hint word of a draw.
inline constexpr u32 HintBytes = 9 * 4;
/// The compute registers of a dispatch's queue: the dispatch initiator, the three group counts
/// and the compute shader registers.
inline constexpr u32 ComputeStateBytes = AmdGpu::NumComputeRegs * 4;
/// The argument record of an indirect draw.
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

/// The user-data slot of the GPU command thread's lookups ahead (the draw thread binds
/// through slot 0, draw workers from 2 on).
inline constexpr u32 AheadUserDataSlot = 1;
/// At most this many user-data words a stage.
inline constexpr u32 MaxStageUserData = 16;
/// Graphics pipelines have up to five stages with shader information, compute pipelines one.
inline constexpr u32 GraphicsStageRecords = 5;
inline constexpr u32 ComputeStageRecords = 1;

/// The fixed part of a stage record; the user-data words, then the flattened words follow.
struct StageRecordHeader {
    u32 stage; ///< the pipeline's stage slot (0 for the compute stage of a compute pipeline)
    u32 user_data_count;
    u32 flat_count;
    u32 reserved;
    u64 base_address; ///< the stage's program address, the slot's companion value
};
static_assert(sizeof(StageRecordHeader) == 24);

constexpr u32 StageRecordBytes(u32 user_data_count, u32 flat_count) {
    return static_cast<u32>(sizeof(StageRecordHeader)) + 4 * (user_data_count + flat_count);
}

/// The bytes of state between the header and the deltas: a dispatch's compute registers, a
/// draw's hint words, followed by the argument record for an indirect draw. Indirect dispatches
/// are recorded by the command thread itself and have no record.
constexpr u32 StateBytes(u32 kind) {
    if (kind == static_cast<u32>(DrawRecordKind::Dispatch)) {
        return ComputeStateBytes;
    }
    return HintBytes + (kind == static_cast<u32>(DrawRecordKind::DrawIndirect) ? IndirectBytes : 0);
}
constexpr bool IsIndirect(const RecordHeader& header) {
    return header.kind == static_cast<u32>(DrawRecordKind::DrawIndirect);
}
constexpr u32 StateBytes(const RecordHeader& header) {
    return StateBytes(header.kind);
}
static_assert(StateBytes(static_cast<u32>(DrawRecordKind::Draw)) == 36);
static_assert(StateBytes(static_cast<u32>(DrawRecordKind::DrawIndirect)) == 68);
static_assert(StateBytes(static_cast<u32>(DrawRecordKind::Dispatch)) == 320);

/// Applies a record's register deltas to a register image of AmdGpu::Regs::NumRegs words;
/// `on_block(block, mask)` sees each group of 32 registers with the mask of those written.
template <typename OnBlock>
inline void ApplyDeltas(const RecordHeader& header, const u8* body, u32* regs,
                        OnBlock&& on_block) {
    const u8* in = body + FixedBytes + StateBytes(header);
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

/// Where a record's stage records start.
constexpr u32 StageRecordsOffset(const RecordHeader& header) {
    return FixedBytes + StateBytes(header) + header.delta_bytes;
}

/// Calls `on_stage(stage, words)` for each stage record of a record of `size` body bytes, in
/// order, with its fixed part and its words (the user-data words, then the flattened words;
/// they need not be aligned). Returns false, without calling it for that one, at the first
/// stage record that does not lie whole in the body.
template <typename OnStage>
inline bool ForEachStageRecord(const RecordHeader& header, const u8* body, u32 size,
                               OnStage&& on_stage) {
    u64 at = StageRecordsOffset(header);
    for (u32 r = 0; r < header.num_stage_records; ++r) {
        StageRecordHeader stage;
        if (at + sizeof(stage) > size) {
            return false;
        }
        std::memcpy(&stage, body + at, sizeof(stage));
        const u64 bytes =
            sizeof(stage) + 4 * (u64{stage.user_data_count} + u64{stage.flat_count});
        if (at + bytes > size) {
            return false;
        }
        on_stage(stage, body + at + sizeof(stage));
        at += bytes;
    }
    return true;
}

} // namespace Render::Vk::DrawRecords
