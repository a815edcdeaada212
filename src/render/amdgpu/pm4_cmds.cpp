/*
 * Looks up names and minimum lengths for the packets and events of the GPU's command stream. The
 * functions keep no changing state, so they can be called in any order. For a value without a
 * name, the opcode functions return nullopt, while the event and streamout ones return an empty
 * view. The names are views of string literals, so they stay valid for the whole run of the
 * program.
 */
#include <array>
#include "render/amdgpu/pm4_cmds.h"

namespace AmdGpu {

std::optional<std::string_view> OpcodeName(u32 opcode) noexcept {
    switch (opcode) {
// The included list is expanded with this definition, one case for each entry. Two entries with
// the same value would therefore fail to compile as duplicate cases. The third argument plays no
// part here.
#define PM4_OPCODE(value, name, published)                                                         \
    case value:                                                                                    \
        return #name;
#include "render/amdgpu/pm4_opcodes.inc"
#undef PM4_OPCODE
    default:
        return std::nullopt;
    }
}

std::optional<std::string_view> ReportName(u32 opcode) noexcept {
    // Cuts off names above 0x79 even where OpcodeName has one, so reports show those opcodes as
    // hex numbers. Callers that want every known name use OpcodeName directly.
    if (opcode > 0x79) {
        return std::nullopt;
    }
    return OpcodeName(opcode);
}

// Gives the fewest words a packet must have, with the header word counted: NumInstances is a
// header and one value, hence 2. It is a lower bound, not the packet's length, and register writes
// such as SetContextReg grow with the number of values they carry.
u32 MinPacketWords(PM4ItOpcode op, bool compute) noexcept {
    using Op = PM4ItOpcode;
    switch (op) {
    case Op::SetBase:
    case Op::IndirectBufferConst:
    case Op::DrawIndirect:
    case Op::DrawIndexIndirect:
    case Op::IndirectBuffer:
    case Op::CondExec:
        return 4;
    case Op::DispatchDirect:
    case Op::DrawIndexOffset2:
    case Op::EventWriteEos:
    case Op::DumpConstRam:
        return 5;
    case Op::DrawIndex2:
    case Op::DrawIndirectMulti:
    case Op::DrawIndexIndirectMulti:
    case Op::EventWriteEop:
    case Op::WaitRegMem:
        return 6;
    case Op::ReleaseMem:
    case Op::DmaData:
        return 7;
    case Op::DrawIndexIndirectCountMulti:
        return 9;
    case Op::IndexBase:
    case Op::DrawIndexAuto:
    case Op::MemSemaphore:
        return 3;
    case Op::DispatchIndirect:
        // The one opcode whose minimum depends on the queue: 3 words on compute, 2 on graphics.
        return compute ? 3 : 2;
    case Op::WriteData:
    case Op::IndexBufferSize:
    case Op::NumInstances:
    case Op::IndexType:
    case Op::Rewind:
    case Op::StrmoutBufferUpdate:
    case Op::CopyData:
    case Op::EventWrite:
    case Op::SetConfigReg:
    case Op::SetContextReg:
    case Op::SetShReg:
    case Op::SetUconfigReg:
    case Op::SetQueueReg:
    case Op::WriteConstRam:
    case Op::WaitOnDeCounterDiff:
        // Covers the header and one body word only. Code that reads further into one of these
        // packets has to check the length for itself.
        return 2;
    default:
        // Zero stands for an opcode without a minimum here, so a check that a packet has at least
        // this many words passes for any length.
        return 0;
    }
}

std::string_view EventTypeName(u32 event_type) noexcept {
    // The lambda fills the table at compile time, which allows entries to be set by event number.
    // Numbers left out, such as 0x00, 0x09 and 0x3B to 0x3F, keep an empty view.
    static constexpr std::array<std::string_view, 64> Names = [] {
        std::array<std::string_view, 64> n{};
        n[0x01] = "SampleStreamoutStats1";
        n[0x02] = "SampleStreamoutStats2";
        n[0x03] = "SampleStreamoutStats3";
        n[0x04] = "CacheFlushTs";
        n[0x05] = "ContextDone";
        n[0x06] = "CacheFlush";
        n[0x07] = "CsPartialFlush";
        n[0x08] = "VgtStreamoutSync";
        n[0x0A] = "VgtStreamoutReset";
        n[0x0B] = "EndOfPipeIncrDe";
        n[0x0C] = "EndOfPipeIbEnd";
        n[0x0D] = "RstPixCnt";
        n[0x0F] = "VsPartialFlush";
        n[0x10] = "PsPartialFlush";
        n[0x11] = "FlushHsOutput";
        n[0x12] = "FlushLsOutput";
        n[0x14] = "CacheFlushAndInvTsEvent";
        n[0x15] = "ZpassDone";
        n[0x16] = "CacheFlushAndInvEvent";
        n[0x17] = "PerfcounterStart";
        n[0x18] = "PerfcounterStop";
        n[0x19] = "PipelineStatStart";
        n[0x1A] = "PipelineStatStop";
        n[0x1B] = "PerfcounterSample";
        n[0x1C] = "FlushEsOutput";
        n[0x1D] = "FlushGsOutput";
        n[0x1E] = "SamplePipelineStat";
        n[0x1F] = "SoVgtStreamoutFlush";
        n[0x20] = "SampleStreamoutStats";
        n[0x21] = "ResetVtxCnt";
        n[0x24] = "VgtFlush";
        n[0x27] = "ScSendDbVpz";
        n[0x28] = "BottomOfPipeTs";
        n[0x2A] = "DbCacheFlushAndInv";
        n[0x2B] = "FlushAndInvDbDataTs";
        n[0x2C] = "FlushAndInvDbMeta";
        n[0x2D] = "FlushAndInvCbDataTs";
        n[0x2E] = "FlushAndInvCbMeta";
        n[0x2F] = "CsDone";
        n[0x30] = "PsDone";
        n[0x31] = "FlushAndInvCbPixelData";
        n[0x33] = "ThreadTraceStart";
        n[0x34] = "ThreadTraceStop";
        n[0x36] = "ThreadTraceFlush";
        n[0x37] = "ThreadTraceFinish";
        n[0x38] = "PixelPipeStatControl";
        n[0x39] = "PixelPipeStatDump";
        n[0x3A] = "PixelPipeStatReset";
        return n;
    }();
    // The bound check covers 0x40 and above. A gap in the table and a number past its end both
    // give an empty view, so the caller can't tell them apart.
    return event_type < Names.size() ? Names[event_type] : std::string_view{};
}

std::string_view EventIndexName(u32 event_index) noexcept {
    // Position is the event index, so the order of the entries matters. All eight are filled, and
    // only an index of 8 or more gives an empty view.
    static constexpr std::array<std::string_view, 8> Names{
        "Other",           "ZpassDone",   "SamplePipelineStat", "SampleStreamoutStatSx",
        "CsVsPsPartialFlush", "EopReserved", "EosReserved",        "CacheFlush"};
    return event_index < Names.size() ? Names[event_index] : std::string_view{};
}

std::string_view StreamoutSourceName(u32 select) noexcept {
    // Also indexed by position: 2 gives "SrcAddress", and 4 or more gives an empty view. "None" is
    // the name of source 3, not a sign that the lookup failed.
    static constexpr std::array<std::string_view, 4> Names{
        "BufferOffset", "VgtStrmoutBufferFilledSize", "SrcAddress", "None"};
    return select < Names.size() ? Names[select] : std::string_view{};
}

} // namespace AmdGpu
