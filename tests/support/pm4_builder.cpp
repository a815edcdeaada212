/*
 * Assembles command packets into one growing list of dwords. The packet methods lay out a body and
 * hand it to Type3, which puts the header in front and appends both, while Raw, Truncate and
 * Corrupt work on the list directly so that a test can make streams no packet method would give.
 * Each call returns the builder, so calls chain and their order is the order of the stream. Values
 * too wide for a field are masked in some packets and left to spill into neighbouring bits in
 * others.
 */
#include <cstring>
#include "support/pm4_builder.h"

namespace Test {

namespace {

u32 Lo(u64 v) {
    return static_cast<u32>(v);
}
u32 Hi(u64 v) {
    return static_cast<u32>(v >> 32);
}

} // namespace

Pm4Builder& Pm4Builder::Raw(u32 dword) {
    words.push_back(dword);
    return *this;
}

// The header stores the body length minus one, so the body needs at least one dword. Opcode 0x2D
// with body {3, 2} appends 0xC0012D00, 3, 2. The body must not view this builder's own words,
// because the push_back may move them.
Pm4Builder& Pm4Builder::Type3(u8 opcode, std::span<const u32> body) {
    words.push_back(Type3Header(opcode, static_cast<u32>(body.size())));
    words.insert(words.end(), body.begin(), body.end());
    return *this;
}

Pm4Builder& Pm4Builder::Type3(u8 opcode, std::initializer_list<u32> body) {
    return Type3(opcode, std::span<const u32>{body.begin(), body.size()});
}

Pm4Builder& Pm4Builder::Nop(u32 body_dwords) {
    std::vector<u32> body(body_dwords, 0);
    return Type3(Pm4Op::Nop, body);
}

Pm4Builder& Pm4Builder::Marker(u32 payload, std::initializer_list<u32> rest) {
    std::vector<u32> body{payload};
    body.insert(body.end(), rest.begin(), rest.end());
    return Type3(Pm4Op::Nop, body);
}

// The colour follows the name at a byte offset that need not be a multiple of four. For "ab" the
// name and its zero take 3 bytes, the gap ends at 11, the colour fills bytes 11 to 14 and one zero
// pads to 16, giving a body of five dwords with the payload.
Pm4Builder& Pm4Builder::NamedMarker(u32 payload, std::string_view name, u32 colour) {
    // Name with its zero from byte 8, then eight bytes, then the colour.
    std::vector<u8> bytes(name.begin(), name.end());
    bytes.push_back(0);
    bytes.resize(bytes.size() + 8, 0);
    bytes.resize(bytes.size() + 4);
    std::memcpy(bytes.data() + bytes.size() - 4, &colour, 4);
    bytes.resize((bytes.size() + 3) / 4 * 4, 0);
    std::vector<u32> body{payload};
    body.resize(1 + bytes.size() / 4);
    std::memcpy(body.data() + 1, bytes.data(), bytes.size());
    return Type3(Pm4Op::Nop, body);
}

// One offset serves all the values: two values make a body of three dwords.
Pm4Builder& Pm4Builder::SetRegs(u8 opcode, u32 offset, std::span<const u32> values) {
    std::vector<u32> body{offset};
    body.insert(body.end(), values.begin(), values.end());
    return Type3(opcode, body);
}

Pm4Builder& Pm4Builder::SetConfigReg(u32 offset, std::initializer_list<u32> values) {
    return SetRegs(Pm4Op::SetConfigReg, offset, {values.begin(), values.size()});
}
Pm4Builder& Pm4Builder::SetContextReg(u32 offset, std::initializer_list<u32> values) {
    return SetRegs(Pm4Op::SetContextReg, offset, {values.begin(), values.size()});
}
Pm4Builder& Pm4Builder::SetShReg(u32 offset, std::initializer_list<u32> values) {
    return SetRegs(Pm4Op::SetShReg, offset, {values.begin(), values.size()});
}
Pm4Builder& Pm4Builder::SetUconfigReg(u32 offset, std::initializer_list<u32> values) {
    return SetRegs(Pm4Op::SetUconfigReg, offset, {values.begin(), values.size()});
}

Pm4Builder& Pm4Builder::ClearState() {
    return Type3(Pm4Op::ClearState, {0});
}
Pm4Builder& Pm4Builder::IndexType(u32 type) {
    return Type3(Pm4Op::IndexType, {type});
}
Pm4Builder& Pm4Builder::IndexBase(u32 lo, u32 hi) {
    return Type3(Pm4Op::IndexBase, {lo, hi});
}
Pm4Builder& Pm4Builder::NumInstances(u32 n) {
    return Type3(Pm4Op::NumInstances, {n});
}
Pm4Builder& Pm4Builder::DrawIndexAuto(u32 count, u32 initiator) {
    return Type3(Pm4Op::DrawIndexAuto, {count, initiator});
}
Pm4Builder& Pm4Builder::DrawIndex2(u32 max_size, u32 base_lo, u32 base_hi, u32 count,
                                   u32 initiator) {
    return Type3(Pm4Op::DrawIndex2, {max_size, base_lo, base_hi, count, initiator});
}
Pm4Builder& Pm4Builder::DrawIndexOffset2(u32 max_size, u32 offset, u32 count, u32 initiator) {
    return Type3(Pm4Op::DrawIndexOffset2, {max_size, offset, count, initiator});
}
Pm4Builder& Pm4Builder::SetBase(u64 address) {
    return Type3(Pm4Op::SetBase, {1, Lo(address), Hi(address)});
}
Pm4Builder& Pm4Builder::DrawIndirect(u32 offset, u16 base_vertex_reg, u16 start_instance_reg) {
    return Type3(Pm4Op::DrawIndirect, {offset, base_vertex_reg, start_instance_reg});
}
Pm4Builder& Pm4Builder::DispatchDirect(u32 x, u32 y, u32 z, u32 initiator) {
    return Type3(Pm4Op::DispatchDirect, {x, y, z, initiator});
}
Pm4Builder& Pm4Builder::DispatchIndirect(u32 offset, u32 initiator) {
    return Type3(Pm4Op::DispatchIndirect, {offset, initiator});
}
// Shares its opcode with DispatchIndirect; the body of three dwords instead of two, with a full
// address in place of an offset, is what tells them apart.
Pm4Builder& Pm4Builder::DispatchIndirectAsc(u64 address, u32 initiator) {
    return Type3(Pm4Op::DispatchIndirect, {Lo(address), Hi(address), initiator});
}

Pm4Builder& Pm4Builder::WriteData(u64 address, std::initializer_list<u32> values, u32 dst_sel) {
    std::vector<u32> body{dst_sel << 8, Lo(address), Hi(address)};
    body.insert(body.end(), values.begin(), values.end());
    return Type3(Pm4Op::WriteData, body);
}
// The two address dwords are written even when the address is zero, so the body is three dwords
// long in every case.
Pm4Builder& Pm4Builder::EventWrite(u32 type, u32 index, u64 address) {
    return Type3(Pm4Op::EventWrite, {(type & 0x3F) | (index << 8), Lo(address), Hi(address)});
}
// The third dword is shared: address bits 47:32 at the bottom, int_sel from bit 24, data_sel from
// bit 29. Address 0x100000040 with data_sel 2 and int_sel 0 gives 0x40000001. The mask keeps
// higher address bits out of the selectors.
Pm4Builder& Pm4Builder::EventWriteEop(u64 address, u32 data_sel, u32 int_sel, u64 data) {
    return Type3(Pm4Op::EventWriteEop,
                 {0x28, Lo(address), (Hi(address) & 0xFFFF) | (int_sel << 24) | (data_sel << 29),
                  Lo(data), Hi(data)});
}
Pm4Builder& Pm4Builder::EventWriteEos(u64 address, u32 command, u32 data) {
    return Type3(Pm4Op::EventWriteEos,
                 {0x2F, Lo(address), (Hi(address) & 0xFFFF) | (command << 29), data});
}
// Here the selectors have a dword of their own, so the high address dword goes in unmasked.
Pm4Builder& Pm4Builder::ReleaseMem(u64 address, u32 data_sel, u32 int_sel, u64 data) {
    return Type3(Pm4Op::ReleaseMem, {0x2F, (int_sel << 24) | (data_sel << 29), Lo(address),
                                     Hi(address), Lo(data), Hi(data)});
}
// Bit 4 marks a poll of memory, so function 3 gives a first dword of 0x13. WaitRegReg leaves the
// bit clear and puts the register where the low address goes, with zero above it.
Pm4Builder& Pm4Builder::WaitRegMem(u64 address, u32 reference, u32 mask, u32 function) {
    return Type3(Pm4Op::WaitRegMem,
                 {(function & 7) | (1u << 4), Lo(address), Hi(address), reference, mask, 10});
}
Pm4Builder& Pm4Builder::WaitRegReg(u32 reg, u32 reference, u32 mask, u32 function) {
    return Type3(Pm4Op::WaitRegMem, {function & 7, reg, 0, reference, mask, 10});
}
// The top three bits hold 6 to signal and 7 to wait, and only address bits 39:32 fit beside them.
Pm4Builder& Pm4Builder::MemSemaphore(u64 address, bool signal, bool store_one) {
    return Type3(Pm4Op::MemSemaphore,
                 {Lo(address), (Hi(address) & 0xFF) | (store_one ? 1u << 20 : 0) |
                                   ((signal ? 6u : 7u) << 29)});
}
Pm4Builder& Pm4Builder::IndirectBuffer(u64 address, u32 size_dw) {
    return Type3(Pm4Op::IndirectBuffer, {Lo(address), Hi(address) & 0xFFFF, size_dw});
}
Pm4Builder& Pm4Builder::IndirectBufferConst(u64 address, u32 size_dw) {
    return Type3(Pm4Op::IndirectBufferConst, {Lo(address), Hi(address) & 0xFFFF, size_dw});
}
// The byte count keeps its low 21 bits: 0x1FFFFF passes unchanged, 0x200000 becomes 0.
Pm4Builder& Pm4Builder::DmaData(u32 src_sel, u32 dst_sel, u64 src, u64 dst, u32 bytes) {
    return Type3(Pm4Op::DmaData, {(src_sel << 29) | (dst_sel << 20), Lo(src), Hi(src), Lo(dst),
                                  Hi(dst), bytes & 0x1FFFFF});
}
Pm4Builder& Pm4Builder::CondExec(u64 address, u32 skip_dwords) {
    return Type3(Pm4Op::CondExec, {Lo(address), Hi(address) & 0xFFFF, skip_dwords & 0x3FFF});
}
Pm4Builder& Pm4Builder::Rewind(bool valid) {
    return Type3(Pm4Op::Rewind, {valid ? 1u << 31 : 0});
}
Pm4Builder& Pm4Builder::IncrementDeCounter() {
    return Type3(Pm4Op::IncrementDeCounter, {0});
}
Pm4Builder& Pm4Builder::WaitOnCeCounter() {
    return Type3(Pm4Op::WaitOnCeCounter, {0});
}
Pm4Builder& Pm4Builder::IncrementCeCounter() {
    return Type3(Pm4Op::IncrementCeCounter, {0});
}
Pm4Builder& Pm4Builder::WaitOnDeCounterDiff(u32 diff) {
    return Type3(Pm4Op::WaitOnDeCounterDiff, {diff});
}
Pm4Builder& Pm4Builder::WriteConstRam(u32 offset, std::initializer_list<u32> values) {
    std::vector<u32> body{offset};
    body.insert(body.end(), values.begin(), values.end());
    return Type3(Pm4Op::WriteConstRam, body);
}
Pm4Builder& Pm4Builder::DumpConstRam(u32 offset, u32 dwords, u64 address) {
    return Type3(Pm4Op::DumpConstRam, {offset, dwords, Lo(address), Hi(address)});
}

// Asking for more dwords than there are empties the list instead of wrapping the unsigned
// subtraction. Headers that stay are not adjusted, so a packet cut short still announces its full
// length.
Pm4Builder& Pm4Builder::Truncate(u32 n) {
    words.resize(n >= words.size() ? 0 : words.size() - n);
    return *this;
}

// An index past the end changes nothing and reports nothing, so a test has to take its index from
// the words already built.
Pm4Builder& Pm4Builder::Corrupt(u32 index, u32 value) {
    if (index < words.size()) {
        words[index] = value;
    }
    return *this;
}

} // namespace Test
