#pragma once

// Builds PM4 command streams for tests, written from the packet tables of the command format
// (not from the program's own headers), with helpers to cut and corrupt them.

#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>
#include "common/types.h"

namespace Test {

namespace Pm4Op {
inline constexpr u8 Nop = 0x10;
inline constexpr u8 SetBase = 0x11;
inline constexpr u8 ClearState = 0x12;
inline constexpr u8 IndexBufferSize = 0x13;
inline constexpr u8 DispatchDirect = 0x15;
inline constexpr u8 DispatchIndirect = 0x16;
inline constexpr u8 CondExec = 0x22;
inline constexpr u8 DrawIndirect = 0x24;
inline constexpr u8 DrawIndexIndirect = 0x25;
inline constexpr u8 IndexBase = 0x26;
inline constexpr u8 DrawIndex2 = 0x27;
inline constexpr u8 IndexType = 0x2A;
inline constexpr u8 DrawIndexAuto = 0x2D;
inline constexpr u8 NumInstances = 0x2F;
inline constexpr u8 IndirectBufferConst = 0x33;
inline constexpr u8 DrawIndexOffset2 = 0x35;
inline constexpr u8 WriteData = 0x37;
inline constexpr u8 MemSemaphore = 0x39;
inline constexpr u8 WaitRegMem = 0x3C;
inline constexpr u8 IndirectBuffer = 0x3F;
inline constexpr u8 EventWrite = 0x46;
inline constexpr u8 EventWriteEop = 0x47;
inline constexpr u8 EventWriteEos = 0x48;
inline constexpr u8 ReleaseMem = 0x49;
inline constexpr u8 DmaData = 0x50;
inline constexpr u8 AcquireMem = 0x58;
inline constexpr u8 Rewind = 0x59;
inline constexpr u8 SetConfigReg = 0x68;
inline constexpr u8 SetContextReg = 0x69;
inline constexpr u8 SetShReg = 0x76;
inline constexpr u8 SetQueueReg = 0x78;
inline constexpr u8 SetUconfigReg = 0x79;
inline constexpr u8 WriteConstRam = 0x81;
inline constexpr u8 DumpConstRam = 0x83;
inline constexpr u8 IncrementCeCounter = 0x84;
inline constexpr u8 IncrementDeCounter = 0x85;
inline constexpr u8 WaitOnCeCounter = 0x86;
inline constexpr u8 WaitOnDeCounterDiff = 0x88;
} // namespace Pm4Op

/// The type-3 header: opcode in bits 15:8, body dwords minus one in bits 29:16.
constexpr u32 Type3Header(u8 opcode, u32 body_dwords) {
    return (3u << 30) | (((body_dwords - 1) & 0x3FFF) << 16) | (u32{opcode} << 8);
}

class Pm4Builder {
public:
    Pm4Builder& Raw(u32 dword);
    Pm4Builder& Type3(u8 opcode, std::initializer_list<u32> body);
    Pm4Builder& Type3(u8 opcode, std::span<const u32> body);

    /// A Nop with body_dwords body dwords (at least 1), all zero.
    Pm4Builder& Nop(u32 body_dwords = 1);
    /// A Nop marker: payload in body dword 1, then the rest.
    Pm4Builder& Marker(u32 payload, std::initializer_list<u32> rest = {});
    /// A named marker of payload with name bytes and, for colour markers, the colour eight
    /// bytes after the name's zero.
    Pm4Builder& NamedMarker(u32 payload, std::string_view name, u32 colour = 0);

    Pm4Builder& SetConfigReg(u32 offset, std::initializer_list<u32> values);
    Pm4Builder& SetContextReg(u32 offset, std::initializer_list<u32> values);
    Pm4Builder& SetShReg(u32 offset, std::initializer_list<u32> values);
    Pm4Builder& SetUconfigReg(u32 offset, std::initializer_list<u32> values);
    Pm4Builder& SetRegs(u8 opcode, u32 offset, std::span<const u32> values);

    Pm4Builder& ClearState();
    Pm4Builder& IndexType(u32 type);
    Pm4Builder& IndexBase(u32 lo, u32 hi);
    Pm4Builder& NumInstances(u32 n);
    Pm4Builder& DrawIndexAuto(u32 count, u32 initiator = 2);
    Pm4Builder& DrawIndex2(u32 max_size, u32 base_lo, u32 base_hi, u32 count, u32 initiator = 0);
    Pm4Builder& DrawIndexOffset2(u32 max_size, u32 offset, u32 count, u32 initiator = 0);
    Pm4Builder& SetBase(u64 address);
    Pm4Builder& DrawIndirect(u32 offset, u16 base_vertex_reg = 0, u16 start_instance_reg = 0);
    Pm4Builder& DispatchDirect(u32 x, u32 y, u32 z, u32 initiator = 1);
    /// The group counts at the indirect base + offset; the initiator's bit 0 enables it.
    Pm4Builder& DispatchIndirect(u32 offset, u32 initiator = 1);
    Pm4Builder& DispatchIndirectAsc(u64 address, u32 initiator = 1);

    Pm4Builder& WriteData(u64 address, std::initializer_list<u32> values, u32 dst_sel = 5);
    Pm4Builder& EventWrite(u32 type, u32 index, u64 address = 0);
    Pm4Builder& EventWriteEop(u64 address, u32 data_sel, u32 int_sel, u64 data);
    Pm4Builder& EventWriteEos(u64 address, u32 command, u32 data);
    Pm4Builder& ReleaseMem(u64 address, u32 data_sel, u32 int_sel, u64 data);
    /// function 0..7; memory poll.
    Pm4Builder& WaitRegMem(u64 address, u32 reference, u32 mask, u32 function);
    Pm4Builder& WaitRegReg(u32 reg, u32 reference, u32 mask, u32 function);
    Pm4Builder& MemSemaphore(u64 address, bool signal, bool store_one = false);
    Pm4Builder& IndirectBuffer(u64 address, u32 size_dw);
    Pm4Builder& IndirectBufferConst(u64 address, u32 size_dw);
    Pm4Builder& DmaData(u32 src_sel, u32 dst_sel, u64 src, u64 dst, u32 bytes);
    Pm4Builder& CondExec(u64 address, u32 skip_dwords);
    Pm4Builder& Rewind(bool valid);
    Pm4Builder& IncrementDeCounter();
    Pm4Builder& WaitOnCeCounter();
    Pm4Builder& IncrementCeCounter();
    Pm4Builder& WaitOnDeCounterDiff(u32 diff);
    Pm4Builder& WriteConstRam(u32 offset, std::initializer_list<u32> values);
    Pm4Builder& DumpConstRam(u32 offset, u32 dwords, u64 address);

    /// Drops the last n dwords.
    Pm4Builder& Truncate(u32 n);
    /// Replaces the dword at index.
    Pm4Builder& Corrupt(u32 index, u32 value);

    [[nodiscard]] const std::vector<u32>& Words() const { return words; }
    [[nodiscard]] u32 Size() const { return static_cast<u32>(words.size()); }

private:
    std::vector<u32> words;
};

} // namespace Test
