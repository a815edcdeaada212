#pragma once

// The PM4 command-buffer format. A buffer is a run of little-endian dwords; every packet
// starts with a one-dword header whose top two bits give its type. Type 2 is a one-dword
// filler; type 3 carries an opcode and count + 1 body dwords; types 0 and 1 are never
// executed. Body dword k is the k-th dword after the header.

#include <optional>
#include <string_view>
#include "common/types.h"

namespace AmdGpu {

enum class PM4ItOpcode : u32 {
#define PM4_OPCODE(value, name, published) name = value,
#include "render/amdgpu/pm4_opcodes.inc"
#undef PM4_OPCODE
};

/// The common header: only the type is defined for every packet.
union PM4Header {
    u32 raw;
    [[nodiscard]] constexpr u32 Type() const noexcept { return raw >> 30; }
};

/// Type-3 header: bit 0 predicate, bit 1 shader type, bits 15:8 opcode, bits 29:16 count
/// (body dwords minus one).
struct PM4Type3Header {
    u32 raw;

    [[nodiscard]] constexpr u32 Type() const noexcept { return raw >> 30; }
    [[nodiscard]] constexpr bool Predicate() const noexcept { return raw & 1; }
    [[nodiscard]] constexpr u32 ShaderType() const noexcept { return (raw >> 1) & 1; }
    [[nodiscard]] constexpr PM4ItOpcode Opcode() const noexcept {
        return static_cast<PM4ItOpcode>((raw >> 8) & 0xFF);
    }
    [[nodiscard]] constexpr u32 RawOpcode() const noexcept { return (raw >> 8) & 0xFF; }
    [[nodiscard]] constexpr u32 Count() const noexcept { return (raw >> 16) & 0x3FFF; }
    /// Whole packet length in dwords, header included.
    [[nodiscard]] constexpr u32 NumWords() const noexcept { return Count() + 2; }

    [[nodiscard]] static constexpr PM4Type3Header Make(PM4ItOpcode op, u32 count,
                                                       u32 shader_type = 0) noexcept {
        return {(3u << 30) | ((count & 0x3FFF) << 16) | ((static_cast<u32>(op) & 0xFF) << 8) |
                ((shader_type & 1) << 1)};
    }
};

/// The header of a type-3 packet with count body-dwords-minus-one, as the hardware macro
/// writes it.
[[nodiscard]] constexpr u32 Pm4Type3(PM4ItOpcode op, u32 count) noexcept {
    return PM4Type3Header::Make(op, count).raw;
}

/// The header of a NOP with one body dword: the colour and depth target setup sequences carry
/// their hint in that dword.
inline constexpr u32 Pm4NopHint = 0xC0001000;
inline constexpr u32 Pm4Type2Filler = 0x80000000;

/// The name a report prints: the opcode's name for 0x10 to 0x79, otherwise nothing.
[[nodiscard]] std::optional<std::string_view> ReportName(u32 opcode) noexcept;
/// The system's name of an opcode (every listed one), or nothing.
[[nodiscard]] std::optional<std::string_view> OpcodeName(u32 opcode) noexcept;

/// The dwords (header included) a packet needs before the interpreters read its fields; 0 for
/// opcodes they read nothing of. compute: as the compute interpreter reads it.
[[nodiscard]] u32 MinPacketWords(PM4ItOpcode op, bool compute) noexcept;

/// Marker payloads carried in body dword 1 of a Nop with count >= 1.
enum class PM4CmdNopPayload : u32 {
    DebugMarkerPush = 0x68750001,
    DebugMarkerPop = 0x68750002,
    DebugSetMarker = 0x68750003,
    DebugColorMarker = 0x6875000E,
    FlipPoint = 0x68750776,
    NativeDraw = 0x4E445257,
    NestedBuffer = 0x4E445258,
};

/// Wait functions of WAIT_REG_MEM: (value & mask) against the reference, unsigned.
enum class WaitFunction : u32 {
    Always = 0,
    Less = 1,
    LessEqual = 2,
    Equal = 3,
    NotEqual = 4,
    GreaterEqual = 5,
    Greater = 6,
    Reserved = 7,
};

/// The comparison; nothing for the reserved function.
[[nodiscard]] constexpr std::optional<bool> EvaluateWait(u32 function, u32 value, u32 mask,
                                                         u32 reference) noexcept {
    const u32 v = value & mask;
    switch (static_cast<WaitFunction>(function & 7)) {
    case WaitFunction::Always:
        return true;
    case WaitFunction::Less:
        return v < reference;
    case WaitFunction::LessEqual:
        return v <= reference;
    case WaitFunction::Equal:
        return v == reference;
    case WaitFunction::NotEqual:
        return v != reference;
    case WaitFunction::GreaterEqual:
        return v >= reference;
    case WaitFunction::Greater:
        return v > reference;
    case WaitFunction::Reserved:
        break;
    }
    return std::nullopt;
}

/// Data selects of EVENT_WRITE_EOP and RELEASE_MEM.
enum class DataSelect : u32 {
    None = 0,
    Data32Low = 1,
    Data64 = 2,
    SystemTime = 3,
    GpuClock = 4,
    GdsMemStore = 5,
};

/// Interrupt selects of EVENT_WRITE_EOP.
enum class InterruptSelect : u32 {
    None = 0,
    IrqOnly = 1,
    IrqWhenWriteConfirm = 2,
    Reserved = 3,
};

/// EVENT_WRITE_EOS commands.
enum class EosCommand : u32 {
    GdsStore = 1,
    SignalFence = 2,
};

/// DMA_DATA source and destination selects.
enum class DmaDataSrc : u32 { Memory = 0, Gds = 1, Data = 2, MemoryUsingL2 = 3 };
enum class DmaDataDst : u32 { Memory = 0, Gds = 1, Reserved = 2, MemoryUsingL2 = 3 };

/// WRITE_DATA destination selects that write memory.
inline constexpr u32 WriteDataDstMemory = 5;
inline constexpr u32 WriteDataDstMemoryAsync = 2;

/// Event types of EVENT_WRITE with the names logs print ("" for a value without one).
[[nodiscard]] std::string_view EventTypeName(u32 event_type) noexcept;
/// Event indices 0 to 7 by name ("" for 8 to 15).
[[nodiscard]] std::string_view EventIndexName(u32 event_index) noexcept;
/// STRMOUT_BUFFER_UPDATE source selects.
[[nodiscard]] std::string_view StreamoutSourceName(u32 select) noexcept;

inline constexpr u32 EventSoVgtStreamoutFlush = 0x1F;
inline constexpr u32 EventPixelPipeStatDump = 0x39;
inline constexpr u32 EventIndexZpassDone = 1;

/// A packet field: width bits from shift of one body dword.
struct Pm4Field {
    u32 shift;
    u32 width;
    [[nodiscard]] constexpr u32 Get(u32 dword) const noexcept {
        return (dword >> shift) & (width >= 32 ? ~0u : ((1u << width) - 1));
    }
    [[nodiscard]] constexpr u32 Put(u32 value) const noexcept {
        return (value & (width >= 32 ? ~0u : ((1u << width) - 1))) << shift;
    }
};

namespace Pm4Fields {
// WAIT_REG_MEM body dword 1.
inline constexpr Pm4Field WaitFunction{0, 3};
inline constexpr Pm4Field WaitMemSpace{4, 1};
inline constexpr Pm4Field WaitEngine{8, 1};
// EVENT_WRITE body dword 1.
inline constexpr Pm4Field EventType{0, 6};
inline constexpr Pm4Field EventIndex{8, 4};
// EVENT_WRITE_EOP body dword 3, RELEASE_MEM body dword 2.
inline constexpr Pm4Field DataSel{29, 3};
inline constexpr Pm4Field EopIntSel{24, 2};
inline constexpr Pm4Field ReleaseMemIntSel{24, 3};
// DMA_DATA body dword 1, and the destination address space in body dword 6.
inline constexpr Pm4Field DmaDstSel{20, 2};
inline constexpr Pm4Field DmaSrcSel{29, 2};
inline constexpr Pm4Field DmaDstAddrSpace{27, 1};
// MEM_SEMAPHORE body dword 2.
inline constexpr Pm4Field SemSignalType{20, 1};
inline constexpr Pm4Field SemSelect{29, 3};
inline constexpr u32 SemSelectSignal = 6;
} // namespace Pm4Fields

// Field helpers for the packets the interpreters read (bodies as dword arrays, body[0] is the
// header).
namespace Pm4 {

[[nodiscard]] constexpr u64 Addr64(u32 lo, u32 hi) noexcept {
    return (u64{hi} << 32) | lo;
}
[[nodiscard]] constexpr u64 Addr48(u32 lo, u32 hi) noexcept {
    return (u64{hi & 0xFFFF} << 32) | lo;
}
[[nodiscard]] constexpr u32 Bits(u32 value, u32 lo, u32 width) noexcept {
    return (value >> lo) & ((width >= 32) ? ~0u : ((1u << width) - 1));
}

} // namespace Pm4

} // namespace AmdGpu
