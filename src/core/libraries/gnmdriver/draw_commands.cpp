// Draws and dispatches: one packet each, padded with a NOP to the call's fixed length. The
// high flag bits reach the draw initiator only on the Neo model.

#include "common/logging/log.h"
#include "core/libraries/gnmdriver/cmd_writer.h"
#include "core/libraries/gnmdriver/gnm_commands.h"
#include "core/libraries/kernel/process.h"

namespace Libraries::GnmDriver {

namespace {

using AmdGpu::PM4ItOpcode;

constexpr u32 SourceSelectDma = 0;
constexpr u32 SourceSelectAutoIndex = 2;
constexpr u32 ComputeShaderEnable = 1;

// Keeps the top three flag bits on Neo. Elsewhere they are dropped silently rather than refused.
u32 NeoBits(u32 flags) {
    return Kernel::IsNeoModeEnabled() ? (flags & 0xE0000000) : 0;
}

// Flag bit 0 is also bit 0 of a type-3 header, the predicate bit, so callers can OR the result
// straight in.
u32 Predicate(u32 flags) {
    return flags & 1;
}

/// The user-data base of an indirect draw's stage (shader-register offset of its first
/// user-data register); stages without one give 0.
constexpr u32 UserDataBase(u32 stage) {
    switch (stage) {
    case 2:
        return 0x4C;
    case 4:
        return 0xCC;
    case 6:
        return 0x14C;
    default:
        return 0;
    }
}

// An offset of 0 stays 0 whatever the stage. Stage 4 with offset 3 gives 0xCC + 3 = 0xCF.
constexpr u32 SgprLocation(u32 stage, u32 offset) {
    return offset == 0 ? 0 : UserDataBase(stage) + offset;
}

bool IndirectArgsValid(u32 stage, u32 vertex_sgpr_offset, u32 instance_sgpr_offset,
                       bool indexed_multi) {
    // Indexed multi draws accept just the three stages that have a user-data base; the others take
    // stages 0 to 6.
    if (indexed_multi ? (stage != 2 && stage != 4 && stage != 6) : stage > 6) {
        return false;
    }
    // Both offsets are limited to 0 to 15. They are unsigned, so no lower bound is needed.
    return vertex_sgpr_offset < 16 && instance_sgpr_offset < 16;
}

s32 DrawIndirectCommon(u32* cmdbuf, u32 size, PM4ItOpcode op, u32 data_offset, u32 stage,
                       u32 vertex_sgpr_offset, u32 instance_sgpr_offset, u32 flags,
                       u32 source_select) {
    // The size must be exactly 9, and every check comes before the first write, so a refused call
    // leaves the buffer as it was.
    if (!cmdbuf || size != 9 ||
        !IndirectArgsValid(stage, vertex_sgpr_offset, instance_sgpr_offset, false)) {
        return -1;
    }
    CmdWriter w{cmdbuf};
    w.Put(Type3(op, 4) | Predicate(flags))
        .Put(data_offset)
        .Put(SgprLocation(stage, vertex_sgpr_offset))
        .Put(SgprLocation(stage, instance_sgpr_offset))
        .Put(source_select | NeoBits(flags));
    // The packet fills dwords 0 to 4. The NOP header sits at 5 with a body of 9 - 5 - 1 = 3
    // dwords, of which only the first is written.
    w.NopTo(9);
    return 0;
}

// Shared by the plain and indexed multi draws; indexed decides the accepted stages, the dword
// after max_count and the index source. Seven packet dwords and a four-dword NOP fill the
// reservation of 11.
s32 DrawIndirectMultiCommon(u32* cmdbuf, u32 size, PM4ItOpcode op, u32 data_offset,
                            u32 max_count, u32 stage, u32 vertex_sgpr_offset,
                            u32 instance_sgpr_offset, u32 flags, bool indexed) {
    if (!cmdbuf || size != 11 ||
        !IndirectArgsValid(stage, vertex_sgpr_offset, instance_sgpr_offset, indexed)) {
        return -1;
    }
    CmdWriter w{cmdbuf};
    w.Put(Type3(op, 6) | Predicate(flags))
        .Put(data_offset)
        .Put(SgprLocation(stage, vertex_sgpr_offset))
        .Put(SgprLocation(stage, instance_sgpr_offset))
        .Put(max_count)
        .Put(indexed ? 20 : 16)
        .Put((indexed ? SourceSelectDma : SourceSelectAutoIndex) | NeoBits(flags));
    w.NopTo(11);
    return 0;
}

/// The calls the system does not provide: the whole reservation becomes one NOP.
s32 FillUnsupported(u32* cmdbuf, u32 size) {
    // A NOP needs its header and at least one body dword, as the header stores the body length
    // minus one. A single dword therefore gets the type-2 filler, and a null buffer or zero size
    // writes nothing.
    if (cmdbuf && size >= 2) {
        CmdWriter{cmdbuf}.NopTo(size);
    } else if (cmdbuf && size == 1) {
        cmdbuf[0] = AmdGpu::Pm4Type2Filler;
    }
    return -1;
}

} // namespace

s32 sceGnmDrawIndex(u32* cmdbuf, u32 size, u32 index_count, u64 index_addr, u32 flags,
                    u32 type) {
    // The index address must be non-zero and even. The mask refuses flag bits 1 to 28, leaving bit
    // 0 and the three high bits.
    if (!cmdbuf || size != 10 || index_addr == 0 || (index_addr & 1) != 0 ||
        (flags & 0x1FFFFFFE) != 0) {
        return -1;
    }
    CmdWriter w{cmdbuf};
    // The 64-bit address is split low half first, and index_count is written both before and after
    // it.
    w.Put(Type3(PM4ItOpcode::DrawIndex2, 5))
        .Put(index_count)
        .Put(static_cast<u32>(index_addr))
        .Put(static_cast<u32>(index_addr >> 32))
        .Put(index_count)
        .Put(SourceSelectDma | NeoBits(flags));
    w.NopTo(10);
    return 0;
}

s32 sceGnmDrawIndexAuto(u32* cmdbuf, u32 size, u32 index_count, u32 flags) {
    if (!cmdbuf || size != 7 || (flags & 0x1FFFFFFE) != 0) {
        return -1;
    }
    CmdWriter w{cmdbuf};
    w.Put(Type3(PM4ItOpcode::DrawIndexAuto, 2))
        .Put(index_count)
        .Put(SourceSelectAutoIndex | NeoBits(flags));
    w.NopTo(7);
    return 0;
}

// Takes an offset in place of an index address. Flag bits other than 0 and 29 to 31 are ignored
// here, not refused.
s32 sceGnmDrawIndexOffset(u32* cmdbuf, u32 size, u32 index_offset, u32 index_count, u32 flags) {
    if (!cmdbuf || size != 9) {
        return -1;
    }
    CmdWriter w{cmdbuf};
    w.Put(Type3(PM4ItOpcode::DrawIndexOffset2, 4) | Predicate(flags))
        .Put(index_count)
        .Put(index_offset)
        .Put(index_count)
        .Put(SourceSelectDma | NeoBits(flags));
    w.NopTo(9);
    return 0;
}

s32 sceGnmDrawIndirect(u32* cmdbuf, u32 size, u32 data_offset, u32 stage, u32 vertex_sgpr_offset,
                       u32 instance_sgpr_offset, u32 flags) {
    return DrawIndirectCommon(cmdbuf, size, PM4ItOpcode::DrawIndirect, data_offset, stage,
                              vertex_sgpr_offset, instance_sgpr_offset, flags,
                              SourceSelectAutoIndex);
}

s32 sceGnmDrawIndexIndirect(u32* cmdbuf, u32 size, u32 data_offset, u32 stage,
                            u32 vertex_sgpr_offset, u32 instance_sgpr_offset, u32 flags) {
    return DrawIndirectCommon(cmdbuf, size, PM4ItOpcode::DrawIndexIndirect, data_offset, stage,
                              vertex_sgpr_offset, instance_sgpr_offset, flags, SourceSelectDma);
}

s32 sceGnmDrawIndirectMulti(u32* cmdbuf, u32 size, u32 data_offset, u32 max_count, u32 stage,
                            u32 vertex_sgpr_offset, u32 instance_sgpr_offset, u32 flags) {
    return DrawIndirectMultiCommon(cmdbuf, size, PM4ItOpcode::DrawIndirectMulti, data_offset,
                                   max_count, stage, vertex_sgpr_offset, instance_sgpr_offset,
                                   flags, false);
}

s32 sceGnmDrawIndexIndirectMulti(u32* cmdbuf, u32 size, u32 data_offset, u32 max_count,
                                 u32 stage, u32 vertex_sgpr_offset, u32 instance_sgpr_offset,
                                 u32 flags) {
    // Passing true narrows the accepted stages to 2, 4 and 6.
    return DrawIndirectMultiCommon(cmdbuf, size, PM4ItOpcode::DrawIndexIndirectMulti,
                                   data_offset, max_count, stage, vertex_sgpr_offset,
                                   instance_sgpr_offset, flags, true);
}

s32 sceGnmDrawIndexIndirectCountMulti(u32* cmdbuf, u32 size, u32 data_offset, u32 max_count,
                                      u64 count_addr, u32 stage, u32 vertex_sgpr_offset,
                                      u32 instance_sgpr_offset, u32 flags) {
    if (!cmdbuf || size != 16 ||
        !IndirectArgsValid(stage, vertex_sgpr_offset, instance_sgpr_offset, true)) {
        return -1;
    }
    CmdWriter w{cmdbuf};
    // A leading NOP whose last body dword stays the game's.
    w.Put(Type3(PM4ItOpcode::Nop, 2)).Put(0).Skip(1);
    // This packet starts at dword 3 and takes ten dwords, so the closing NOP begins at 13 and
    // completes the 16. The 0x40000000 bit is set just when a count address is given; with a zero
    // address all three related dwords are zero.
    w.Put(Type3(PM4ItOpcode::DrawIndexIndirectCountMulti, 9) | Predicate(flags))
        .Put(data_offset)
        .Put(SgprLocation(stage, vertex_sgpr_offset))
        .Put(SgprLocation(stage, instance_sgpr_offset))
        .Put(count_addr != 0 ? 0x40000000 : 0)
        .Put(max_count)
        .Put(static_cast<u32>(count_addr))
        .Put(static_cast<u32>(count_addr >> 32))
        .Put(20)
        .Put(SourceSelectDma | NeoBits(flags));
    w.NopTo(16);
    return 0;
}

s32 sceGnmDispatchDirect(u32* cmdbuf, u32 size, u32 threads_x, u32 threads_y, u32 threads_z,
                         u32 flags) {
    // ORing the counts tests their top bits in one step, so a count of 0x80000000 or more in any
    // direction is refused. Zero counts pass.
    if (!cmdbuf || size != 9 || ((threads_x | threads_y | threads_z) & 0x80000000) != 0) {
        return -1;
    }
    CmdWriter w{cmdbuf};
    // The last argument of Type3 marks the packet as compute. Of the flags, bit 0 goes into the
    // header and bits 3 and 4 into the initiator: flags 0x18 give 0x19 there.
    w.Put(Type3(PM4ItOpcode::DispatchDirect, 4, 1) | Predicate(flags))
        .Put(threads_x)
        .Put(threads_y)
        .Put(threads_z)
        .Put((flags & 0x18) + ComputeShaderEnable);
    w.NopTo(9);
    return 0;
}

s32 sceGnmDispatchIndirect(u32* cmdbuf, u32 size, u32 data_offset, u32 flags) {
    if (!cmdbuf || size != 7) {
        return -1;
    }
    CmdWriter w{cmdbuf};
    // The arguments are located by a 32-bit offset, whereas sceGnmDispatchIndirectOnMec carries a
    // full address and so needs one dword more.
    w.Put(Type3(PM4ItOpcode::DispatchIndirect, 2, 1) | Predicate(flags))
        .Put(data_offset)
        .Put((flags & 0x18) | ComputeShaderEnable);
    w.NopTo(7);
    return 0;
}

s32 sceGnmDispatchIndirectOnMec(u32* cmdbuf, u32 size, u64 args_addr, u32 flags) {
    // The address must be non-zero and 4-byte aligned.
    if (!cmdbuf || size != 8 || args_addr == 0 || (args_addr & 3) != 0) {
        return -1;
    }
    CmdWriter w{cmdbuf};
    w.Put(Type3(PM4ItOpcode::DispatchIndirect, 3, 1) | Predicate(flags))
        .Put(static_cast<u32>(args_addr))
        .Put(static_cast<u32>(args_addr >> 32))
        .Put((flags & 0x18) + ComputeShaderEnable);
    w.NopTo(8);
    return 0;
}

// The caller gets -1, but its reservation is still turned into filler, so the command processor
// can step over those dwords instead of reading leftover data as packets.
s32 sceGnmDrawIndexMultiInstanced(u32* cmdbuf, u32 size) {
    LOG_ERROR(Lib_GnmDriver, "(STUBBED) called");
    return FillUnsupported(cmdbuf, size);
}

s32 sceGnmDrawIndirectCountMulti(u32* cmdbuf, u32 size) {
    LOG_ERROR(Lib_GnmDriver, "(STUBBED) called");
    return FillUnsupported(cmdbuf, size);
}

// Receives no command buffer, so there is nothing to fill; unlike the two stubs above, it returns
// 0.
s32 sceGnmDrawOpaqueAuto() {
    LOG_ERROR(Lib_GnmDriver, "(STUBBED) called");
    return 0;
}

} // namespace Libraries::GnmDriver
