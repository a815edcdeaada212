// Registers, control, memory, lanes, composites and packing. The arithmetic, comparison and
// conversion families are in ir_emitter_arith.cpp.

#include "shader_translator/ir/ir_emitter.h"
#include "common/assert.h"
#include "shader_translator/ir/microinstruction.h"

// A macro, so that __LINE__ and __PRETTY_FUNCTION__ are those of the method that met the type.
// Inside ThrowInvalidType itself they would name the same place for every caller.
#define THROW_INVALID_TYPE(type) ThrowInvalidType((type), __LINE__, __PRETTY_FUNCTION__)

// The methods that only emit their opcode with their operands as given, one row each:
// EMITn(result type, name, operand types...) and EMIT_VOIDn(name, operand types...).
#define EMIT0(R, name)                                                                             \
    R IREmitter::name() {                                                                          \
        return Inst<R>(Opcode::name);                                                              \
    }
// The name serves twice, as the method and as the opcode, so a row compiles only if IREmitter
// declares the method with these operand types and Opcode has an entry of the same name. EMIT1(U1,
// ConditionRef, U1) becomes U1 IREmitter::ConditionRef(const U1& a) and emits
// Opcode::ConditionRef.
#define EMIT1(R, name, A)                                                                          \
    R IREmitter::name(const A& a) {                                                                \
        return Inst<R>(Opcode::name, a);                                                           \
    }
#define EMIT2(R, name, A, B)                                                                       \
    R IREmitter::name(const A& a, const B& b) {                                                    \
        return Inst<R>(Opcode::name, a, b);                                                        \
    }
// The parameters become the instruction's arguments in the order written. Where the operand types
// are equal, as in a row of three U32, the compiler cannot notice two that have been swapped.
#define EMIT3(R, name, A, B, C)                                                                    \
    R IREmitter::name(const A& a, const B& b, const C& c) {                                        \
        return Inst<R>(Opcode::name, a, b, c);                                                     \
    }
// The void forms use the untyped Inst and drop what it returns, since these opcodes are emitted
// for their effect and not for a value.
#define EMIT_VOID0(name)                                                                           \
    void IREmitter::name() {                                                                       \
        Inst(Opcode::name);                                                                        \
    }
#define EMIT_VOID1(name, A)                                                                        \
    void IREmitter::name(const A& a) {                                                             \
        Inst(Opcode::name, a);                                                                     \
    }
#define EMIT_VOID3(name, A, B, C)                                                                  \
    void IREmitter::name(const A& a, const B& b, const C& c) {                                     \
        Inst(Opcode::name, a, b, c);                                                               \
    }

namespace Shader::IR {

// The type is printed as its number. The switches that end in this call have no return after it,
// so control must not come back from here.
void IREmitter::ThrowInvalidType(Type type, u32 line, const char* function) {
    UNREACHABLE_MSG("Invalid type = {}, functionName = {}, line = {}", static_cast<u32>(type),
                    function, line);
}

EMIT_VOID0(Prologue)
EMIT_VOID0(Epilogue)
EMIT_VOID0(Discard)
EMIT_VOID1(DiscardCond, U1)

void IREmitter::DebugPrint(const char* format, std::span<const Value, 4> values, u32 num_values) {
    // The instruction has the same five arguments whatever the number of values: the format and
    // four value slots. num_values travels in the flags word and is the only record of how many
    // slots count. With num_values 2, values[2] and values[3] are still passed and must be valid
    // Value objects.
    InstFlags(Opcode::DebugPrint, num_values, Value{format}, values[0], values[1], values[2],
              values[3]);
}

EMIT_VOID0(Barrier)
EMIT_VOID0(WorkgroupMemoryBarrier)
EMIT_VOID0(DeviceMemoryBarrier)
EMIT_VOID0(EmitVertex)
EMIT_VOID0(EmitPrimitive)
EMIT1(U1, ConditionRef, U1)

U1 IREmitter::Condition(ConditionCode code) {
    // Turns a condition code into a U1, emitting the register reads it needs at the current
    // position, so the answer reflects the registers as they stand there. F and True need no
    // register and give immediates. The codes ending in Z are the negation of their Nz partner.
    switch (code) {
    case ConditionCode::F:
        return Imm1(false);
    case ConditionCode::True:
        return Imm1(true);
    case ConditionCode::SccZ:
        return LogicalNot(GetScc());
    case ConditionCode::SccNz:
        return GetScc();
    case ConditionCode::VccZ:
        // Goes through the VccNz case so that the two codes cannot drift apart in how they read
        // VCC.
        return LogicalNot(Condition(ConditionCode::VccNz));
    case ConditionCode::VccNz: {
        const U32 hi = GetVccHi();
        const U32 lo = GetVccLo();
        // The two halves are joined into one 64-bit mask, low half first, and InverseBallot takes
        // a U1 from that mask. CompositeConstruct(hi, lo) would have the same type and compile
        // just as well, but the bits of lanes 0 to 31 would then sit in the upper half.
        return InverseBallot(PackUint2x32(CompositeConstruct(lo, hi)));
    }
    case ConditionCode::ExecZ:
        return LogicalNot(GetExec());
    case ConditionCode::ExecNz:
        // GetExec already yields a U1, so it serves as the condition directly, without the packing
        // that the two VCC halves need.
        return GetExec();
    default:
        UNREACHABLE();
    }
}

U1 IREmitter::GetGotoVariable(u32 id) {
    // The id is an immediate operand and is all that identifies the variable in the IR. A read
    // finds what SetGotoVariable stored only if both use the same id.
    return Inst<U1>(Opcode::GetGotoVariable, Imm32(id));
}

void IREmitter::SetGotoVariable(u32 id, const U1& value) {
    Inst(Opcode::SetGotoVariable, Imm32(id), value);
}

U32 IREmitter::GetUserData(IR::ScalarReg reg) {
    return Inst<U32>(Opcode::GetUserData, Value{reg});
}

U32 IREmitter::GetScalarReg(IR::ScalarReg reg) {
    // The index must lie below NumScalarRegs. The register itself is the operand, so the
    // instruction names a place and not yet a value.
    ASSERT(static_cast<u32>(reg) < NumScalarRegs);
    return Inst<U32>(Opcode::GetScalarRegister, Value{reg});
}

void IREmitter::SetScalarReg(IR::ScalarReg reg, const U32F32& value) {
    ASSERT(static_cast<u32>(reg) < NumScalarRegs);
    // Scalar registers are held as U32, which is also the type GetScalarReg returns, so a float is
    // stored by its bits: 1.0 goes in as 0x3F800000. Without the cast a register could have an F32
    // definition and U32 readers. The cast emits its own instruction, so it has to be made before
    // the write that uses it.
    const Value stored =
        value.Type() == Type::F32 ? Value{BitCastU32F32(F32{value})} : Value{value};
    Inst(Opcode::SetScalarRegister, Value{reg}, stored);
}

U32 IREmitter::GetVectorReg(IR::VectorReg reg) {
    ASSERT(static_cast<u32>(reg) < NumVectorRegs);
    // The result is U32 even when a float was written. A caller that wants the float back applies
    // BitCastF32U32.
    return Inst<U32>(Opcode::GetVectorRegister, Value{reg});
}

void IREmitter::SetVectorReg(IR::VectorReg reg, const U32F32& value) {
    ASSERT(static_cast<u32>(reg) < NumVectorRegs);
    // The same rule as for scalar registers: the bits are kept and the type becomes U32, so
    // definitions and reads of one register agree.
    const Value stored =
        value.Type() == Type::F32 ? Value{BitCastU32F32(F32{value})} : Value{value};
    Inst(Opcode::SetVectorRegister, Value{reg}, stored);
}

Value IREmitter::GetVirtualRegister(const VirtualReg& reg) {
    return Inst(Opcode::GetVirtualRegister, Value{reg});
}

void IREmitter::SetVirtualRegister(const VirtualReg& reg, const Value& value) {
    // The value is stored as given, without a cast to U32, and GetVirtualRegister returns an
    // untyped Value to match. Writer and reader therefore have to agree on the type between
    // themselves.
    Inst(Opcode::SetVirtualRegister, Value{reg}, value);
}

// VCC can be reached as one U1 (GetVcc, SetVcc) or as two U32 halves. Each row emits a single
// instruction, so writing one form emits nothing for the other. Condition tests VCC through the
// halves, which matters when choosing the form to write.
EMIT0(U1, GetScc)
EMIT0(U1, GetExec)
EMIT0(U1, GetVcc)
EMIT0(U32, GetVccLo)
EMIT0(U32, GetVccHi)
EMIT0(U32, GetM0)
EMIT_VOID1(SetScc, U1)
EMIT_VOID1(SetExec, U1)
EMIT_VOID1(SetVcc, U1)
EMIT_VOID1(SetVccLo, U32)
EMIT_VOID1(SetVccHi, U32)
EMIT_VOID1(SetM0, U32)
EMIT1(U32, GetPcLo, U32)

F32 IREmitter::GetAttribute(IR::Attribute attribute, const U32& comp, const U32& index) {
    // comp and index are ordinary operands here and may be values computed by the shader. The
    // overload below wraps constants as immediates and ends in the same opcode, so later code has
    // one form to handle.
    return Inst<F32>(Opcode::GetAttribute, Value{attribute}, comp, index);
}

F32 IREmitter::GetAttribute(IR::Attribute attribute, u32 comp, u32 index) {
    return GetAttribute(attribute, Imm32(comp), Imm32(index));
}

U1 IREmitter::GetAttributeU1(IR::Attribute attribute, const U32& comp) {
    return Inst<U1>(Opcode::GetAttributeU1, Value{attribute}, comp);
}

U32 IREmitter::GetAttributeU32(IR::Attribute attribute, const U32& comp) {
    return Inst<U32>(Opcode::GetAttributeU32, Value{attribute}, comp);
}

U32 IREmitter::GetAttributeU32(IR::Attribute attribute, u32 comp) {
    return GetAttributeU32(attribute, Imm32(comp));
}

void IREmitter::SetAttribute(IR::Attribute attribute, const F32& value, u32 comp) {
    // The stored value comes before the component, whereas GetAttribute has the component directly
    // after the attribute. Code that reads arguments by position must not treat the two alike. The
    // component is a plain u32 and so is an immediate in each instruction made here.
    Inst(Opcode::SetAttribute, Value{attribute}, value, Imm32(comp));
}

F32 IREmitter::GetPatch(IR::Patch patch) {
    return Inst<F32>(Opcode::GetPatch, Value{patch});
}

void IREmitter::SetPatch(IR::Patch patch, const F32& value) {
    // The Patch value alone names the place written, so there is no component operand as there is
    // for attributes.
    Inst(Opcode::SetPatch, Value{patch}, value);
}

// SetTcsGenericAttribute takes the F32 to store first and its two U32 operands after it; the two
// reads take three U32. The undefined values have one row per type because the opcode fixes the
// result type, and users such as Select and CompositeConstruct refuse operands whose types differ.
EMIT3(F32, GetTessGenericAttribute, U32, U32, U32)
EMIT_VOID3(SetTcsGenericAttribute, F32, U32, U32)
EMIT3(F32, ReadTcsGenericOuputAttribute, U32, U32, U32)
EMIT0(U1, UndefU1)
EMIT0(U8, UndefU8)
EMIT0(U16, UndefU16)
EMIT0(U32, UndefU32)
EMIT0(U64, UndefU64)
EMIT0(F32, UndefF32)

// Shared memory.

Value IREmitter::LoadShared(int bit_size, const U32& address, bool is_gds) {
    // Both kinds of shared memory use the same opcodes and differ only in this flag. A pass that
    // replaces such an instruction has to carry the flags over, or a global data share access
    // turns into a local one.
    const u32 flags = is_gds ? SharedGdsFlag : 0;
    switch (bit_size) {
    case 16:
        // The result keeps the width that was loaded: a 16-bit load gives a U16, and widening it
        // is left to the caller. The return type is Value because the width is known only at run
        // time.
        return InstFlags<U16>(Opcode::LoadSharedU16, flags, address);
    case 32:
        return InstFlags<U32>(Opcode::LoadSharedU32, flags, address);
    case 64:
        return InstFlags<U64>(Opcode::LoadSharedU64, flags, address);
    default:
        UNREACHABLE_MSG("Invalid bit size {}", bit_size);
    }
}

void IREmitter::WriteShared(int bit_size, const Value& value, const U32& address, bool is_gds) {
    const u32 flags = is_gds ? SharedGdsFlag : 0;
    switch (bit_size) {
    case 16:
        // The instruction takes the address first and the value second, the reverse of this
        // method's parameters. The value is wrapped in the type of the chosen width, so bit_size
        // has to fit the value that was passed.
        InstFlags(Opcode::WriteSharedU16, flags, address, U16{value});
        break;
    case 32:
        InstFlags(Opcode::WriteSharedU32, flags, address, U32{value});
        break;
    case 64:
        InstFlags(Opcode::WriteSharedU64, flags, address, U64{value});
        break;
    default:
        UNREACHABLE_MSG("Invalid bit size {}", bit_size);
    }
}

// The 64-bit opcode is found as op32 + 1, so each 64-bit form must directly follow its 32-bit form
// in the opcode list. An entry placed between them would still compile and would select the wrong
// operation for U64 data. The result has the type of data.
#define SHARED_ATOMIC_TWO_WIDTHS(name, op32)                                                       \
    U32U64 IREmitter::name(const U32& address, const U32U64& data, bool is_gds) {                  \
        const u32 flags = is_gds ? SharedGdsFlag : 0;                                              \
        switch (data.Type()) {                                                                     \
        case Type::U32:                                                                            \
            return InstFlags<U32>(Opcode::op32, flags, address, data);                             \
        case Type::U64:                                                                            \
            return InstFlags<U64>(Opcode::op32 + 1, flags, address, data);                         \
        default:                                                                                   \
            THROW_INVALID_TYPE(data.Type());                                                       \
        }                                                                                          \
    }

SHARED_ATOMIC_TWO_WIDTHS(SharedAtomicIAdd, SharedAtomicIAdd32)
SHARED_ATOMIC_TWO_WIDTHS(SharedAtomicISub, SharedAtomicISub32)
SHARED_ATOMIC_TWO_WIDTHS(SharedAtomicAnd, SharedAtomicAnd32)
SHARED_ATOMIC_TWO_WIDTHS(SharedAtomicOr, SharedAtomicOr32)
SHARED_ATOMIC_TWO_WIDTHS(SharedAtomicXor, SharedAtomicXor32)
#undef SHARED_ATOMIC_TWO_WIDTHS

U32U64 IREmitter::SharedAtomicIMin(const U32& address, const U32U64& data, bool is_signed,
                                   bool is_gds) {
    return SharedAtomicSignedWidth(address, data, Opcode::SharedAtomicSMin32, is_signed, is_gds);
}

U32U64 IREmitter::SharedAtomicIMax(const U32& address, const U32U64& data, bool is_signed,
                                   bool is_gds) {
    return SharedAtomicSignedWidth(address, data, Opcode::SharedAtomicSMax32, is_signed, is_gds);
}

U32U64 IREmitter::SharedAtomicSignedWidth(const U32& address, const U32U64& data, Opcode signed32,
                                          bool is_signed, bool is_gds) {
    const u32 flags = is_gds ? SharedGdsFlag : 0;
    // The four forms stand in the order signed 32, signed 64, unsigned 32, unsigned 64, counted
    // from signed32. For an unsigned U64 maximum the step is 2 and the width adds 1, so the opcode
    // is SharedAtomicSMax32 + 3. Reordering these opcodes breaks the sum without a compile error.
    const u32 unsigned_step = is_signed ? 0 : 2;
    switch (data.Type()) {
    case Type::U32:
        return InstFlags<U32>(signed32 + unsigned_step, flags, address, data);
    case Type::U64:
        return InstFlags<U64>(signed32 + (1 + unsigned_step), flags, address, data);
    default:
        THROW_INVALID_TYPE(data.Type());
    }
}

U32U64 IREmitter::SharedAtomicCmpSwap(const U32& address, const U32U64& value,
                                      const U32U64& compare, bool is_gds) {
    const u32 flags = is_gds ? SharedGdsFlag : 0;
    // The width is taken from value alone and compare is passed on unchecked, so the caller must
    // give both the same type. The argument order is address, value, compare.
    switch (value.Type()) {
    case Type::U32:
        return InstFlags<U32>(Opcode::SharedAtomicCmpSwap32, flags, address, value, compare);
    case Type::U64:
        return InstFlags<U64>(Opcode::SharedAtomicCmpSwap64, flags, address, value, compare);
    default:
        THROW_INVALID_TYPE(value.Type());
    }
}

U32 IREmitter::SharedAtomicInc(const U32& address, bool is_gds) {
    // Increment and decrement have no data operand and only a 32-bit form, so the result is a U32
    // and no type needs to be looked at.
    return InstFlags<U32>(Opcode::SharedAtomicInc32, is_gds ? SharedGdsFlag : 0, address);
}

U32 IREmitter::SharedAtomicDec(const U32& address, bool is_gds) {
    return InstFlags<U32>(Opcode::SharedAtomicDec32, is_gds ? SharedGdsFlag : 0, address);
}

// Constant memory.

EMIT2(U32, ReadConst, Value, U32)

U32 IREmitter::ReadConstBuffer(const Value& handle, const U32& index, u32 flags) {
    // The flags go in unchanged and can carry ReadConstBufferSharpSource, which is bit 24. The
    // parameter is 32 bits wide, so the slot field in bits 48 to 63 cannot be set here;
    // WithBufferFlatbufSlot puts it into the 64-bit flags word.
    return InstFlags<U32>(Opcode::ReadConstBuffer, flags, handle, index);
}

// Buffers.

namespace {

/// The opcode for a count of 1 to 4 dwords, the forms standing in order from first.
Opcode DwordOpcode(Opcode first, int num_dwords) {
    // Must come before the subtraction below: a count of 0 would turn into 0xFFFFFFFF once cast
    // and step far outside the group.
    if (num_dwords < 1 || num_dwords > 4) {
        UNREACHABLE_MSG("Invalid number of dwords {}", num_dwords);
    }
    // One dword gives first itself and three dwords give first + 2. The four forms of each group
    // must stay adjacent in the opcode list and in rising size.
    return first + static_cast<u32>(num_dwords - 1);
}

} // namespace

U8 IREmitter::LoadBufferU8(const Value& handle, const Value& address, BufferInstInfo info) {
    // info.raw is the whole BufferInstInfo as one word and becomes the flags of the instruction.
    // The buffer methods all pass the handle and the address as the first two arguments, so passes
    // can find them without regard to the opcode.
    return InstFlags<U8>(Opcode::LoadBufferU8, info.raw, handle, address);
}

U16 IREmitter::LoadBufferU16(const Value& handle, const Value& address, BufferInstInfo info) {
    return InstFlags<U16>(Opcode::LoadBufferU16, info.raw, handle, address);
}

Value IREmitter::LoadBufferU32(int num_dwords, const Value& handle, const Value& address,
                               BufferInstInfo info) {
    // The result type depends on num_dwords, from a single U32 up to a vector of four, so the
    // method can only promise a Value.
    return InstFlags(DwordOpcode(Opcode::LoadBufferU32, num_dwords), info.raw, handle, address);
}

U64 IREmitter::LoadBufferU64(const Value& handle, const Value& address, BufferInstInfo info) {
    return InstFlags<U64>(Opcode::LoadBufferU64, info.raw, handle, address);
}

Value IREmitter::LoadBufferF32(int num_dwords, const Value& handle, const Value& address,
                               BufferInstInfo info) {
    return InstFlags(DwordOpcode(Opcode::LoadBufferF32, num_dwords), info.raw, handle, address);
}

F32x4 IREmitter::LoadBufferFormat(const Value& handle, const Value& address, BufferInstInfo info) {
    // The result is four floats whatever format the buffer has; the caller takes the components it
    // needs from it.
    return InstFlags<F32x4>(Opcode::LoadBufferFormatF32, info.raw, handle, address);
}

void IREmitter::StoreBufferU8(const Value& handle, const Value& address, const U8& data,
                              BufferInstInfo info) {
    InstFlags(Opcode::StoreBufferU8, info.raw, handle, address, data);
}

void IREmitter::StoreBufferU16(const Value& handle, const Value& address, const U16& data,
                               BufferInstInfo info) {
    InstFlags(Opcode::StoreBufferU16, info.raw, handle, address, data);
}

void IREmitter::StoreBufferU32(int num_dwords, const Value& handle, const Value& address,
                               const Value& data, BufferInstInfo info) {
    // num_dwords alone picks the opcode and data is passed on as it is. The caller keeps the two
    // in step: a count of 2 goes with a two-component vector.
    InstFlags(DwordOpcode(Opcode::StoreBufferU32, num_dwords), info.raw, handle, address, data);
}

void IREmitter::StoreBufferU64(const Value& handle, const Value& address, const U64& data,
                               BufferInstInfo info) {
    InstFlags(Opcode::StoreBufferU64, info.raw, handle, address, data);
}

void IREmitter::StoreBufferF32(int num_dwords, const Value& handle, const Value& address,
                               const Value& data, BufferInstInfo info) {
    InstFlags(DwordOpcode(Opcode::StoreBufferF32, num_dwords), info.raw, handle, address, data);
}

void IREmitter::StoreBufferFormat(const Value& handle, const Value& address, const Value& data,
                                  BufferInstInfo info) {
    InstFlags(Opcode::StoreBufferFormatF32, info.raw, handle, address, data);
}

Value IREmitter::BufferAtomicIAdd(const Value& handle, const Value& address, const Value& value,
                                  BufferInstInfo info) {
    // The type of the value decides the width. Both opcodes are written out, so this choice does
    // not depend on where they stand in the opcode list.
    switch (value.Type()) {
    case Type::U32:
        return InstFlags(Opcode::BufferAtomicIAdd32, info.raw, handle, address, value);
    case Type::U64:
        return InstFlags(Opcode::BufferAtomicIAdd64, info.raw, handle, address, value);
    default:
        THROW_INVALID_TYPE(value.Type());
    }
}

Value IREmitter::BufferAtomicISub(const Value& handle, const Value& address, const Value& value,
                                  BufferInstInfo info) {
    // Emits the 32-bit opcode without looking at the value's type, so the value has to be a 32-bit
    // one. The same holds for the buffer atomics further down, apart from the integer minimum and
    // maximum.
    return InstFlags(Opcode::BufferAtomicISub32, info.raw, handle, address, value);
}

namespace {

/// Minimum and maximum atomics: the signed opcode of the value's width, plus 2 for unsigned.
Opcode SignedWidthOpcode(Type type, Opcode signed32, Opcode signed64, bool is_signed) {
    // Adding 2 moves from a signed form to the unsigned form of the same width, which requires the
    // order signed 32, signed 64, unsigned 32, unsigned 64. From BufferAtomicSMin64 an unsigned
    // request thus lands two entries further on.
    const u32 unsigned_step = is_signed ? 0 : 2;
    switch (type) {
    case Type::U32:
        return signed32 + unsigned_step;
    case Type::U64:
        return signed64 + unsigned_step;
    default:
        // Void marks a type without a form. The report is left to the calling method, so that the
        // message carries that method's name and line.
        return Opcode::Void;
    }
}

} // namespace

Value IREmitter::BufferAtomicIMin(const Value& handle, const Value& address, const Value& value,
                                  bool is_signed, BufferInstInfo info) {
    const Opcode op = SignedWidthOpcode(value.Type(), Opcode::BufferAtomicSMin32,
                                        Opcode::BufferAtomicSMin64, is_signed);
    // Has to be tested before emitting, because the marker is itself an opcode and would otherwise
    // go into the block as an instruction.
    if (op == Opcode::Void) {
        THROW_INVALID_TYPE(value.Type());
    }
    return InstFlags(op, info.raw, handle, address, value);
}

Value IREmitter::BufferAtomicIMax(const Value& handle, const Value& address, const Value& value,
                                  bool is_signed, BufferInstInfo info) {
    const Opcode op = SignedWidthOpcode(value.Type(), Opcode::BufferAtomicSMax32,
                                        Opcode::BufferAtomicSMax64, is_signed);
    if (op == Opcode::Void) {
        THROW_INVALID_TYPE(value.Type());
    }
    return InstFlags(op, info.raw, handle, address, value);
}

Value IREmitter::BufferAtomicFMin(const Value& handle, const Value& address, const Value& value,
                                  BufferInstInfo info) {
    // The opcode alone says that the operand's bits are compared as a float; the type of the value
    // is not checked here.
    return InstFlags(Opcode::BufferAtomicFMin32, info.raw, handle, address, value);
}

Value IREmitter::BufferAtomicFMax(const Value& handle, const Value& address, const Value& value,
                                  BufferInstInfo info) {
    return InstFlags(Opcode::BufferAtomicFMax32, info.raw, handle, address, value);
}

Value IREmitter::BufferAtomicInc(const Value& handle, const Value& address, const Value& value,
                                 BufferInstInfo info) {
    return InstFlags(Opcode::BufferAtomicInc32, info.raw, handle, address, value);
}

Value IREmitter::BufferAtomicDec(const Value& handle, const Value& address, const Value& value,
                                 BufferInstInfo info) {
    return InstFlags(Opcode::BufferAtomicDec32, info.raw, handle, address, value);
}

Value IREmitter::BufferAtomicAnd(const Value& handle, const Value& address, const Value& value,
                                 BufferInstInfo info) {
    return InstFlags(Opcode::BufferAtomicAnd32, info.raw, handle, address, value);
}

Value IREmitter::BufferAtomicOr(const Value& handle, const Value& address, const Value& value,
                                BufferInstInfo info) {
    return InstFlags(Opcode::BufferAtomicOr32, info.raw, handle, address, value);
}

Value IREmitter::BufferAtomicXor(const Value& handle, const Value& address, const Value& value,
                                 BufferInstInfo info) {
    return InstFlags(Opcode::BufferAtomicXor32, info.raw, handle, address, value);
}

Value IREmitter::BufferAtomicSwap(const Value& handle, const Value& address, const Value& value,
                                  BufferInstInfo info) {
    return InstFlags(Opcode::BufferAtomicSwap32, info.raw, handle, address, value);
}

Value IREmitter::BufferAtomicCmpSwap(const Value& handle, const Value& address, const Value& value,
                                     const Value& compare, BufferInstInfo info) {
    // The new value stands before the one to compare with, the same order as in the shared-memory
    // and image forms. Both have the same static type, so a swapped pair would not be caught by
    // the compiler.
    return InstFlags(Opcode::BufferAtomicCmpSwap32, info.raw, handle, address, value, compare);
}

Value IREmitter::BufferAtomicFCmpSwap(const Value& handle, const Value& address, const Value& value,
                                      const Value& compare, BufferInstInfo info) {
    return InstFlags(Opcode::BufferAtomicFCmpSwap32, info.raw, handle, address, value, compare);
}

U32 IREmitter::DataAppend(const U32& counter) {
    // The exec value is read here and passed as an operand, which ties the instruction to exec as
    // it is at this point. A later SetExec then does not change what this append sees. DataConsume
    // does the same.
    const U1 exec = GetExec();
    return Inst<U32>(Opcode::DataAppend, counter, exec);
}

U32 IREmitter::DataConsume(const U32& counter) {
    const U1 exec = GetExec();
    return Inst<U32>(Opcode::DataConsume, counter, exec);
}

// Lanes.

EMIT0(U32, LaneId)
EMIT0(U32, WarpId)
EMIT2(U32, QuadBroadcast, U32, U32)
EMIT2(U32, Shuffle, U32, U32)
EMIT2(U32, ShuffleXor, U32, U32)
EMIT1(U32, ReadFirstLane, U32)
EMIT2(U32, ReadLane, U32, U32)
EMIT3(U32, WriteLane, U32, U32, U32)
EMIT1(U64, Ballot, U1)
EMIT1(U32, BallotFindLsb, U64)
EMIT1(U1, InverseBallot, U64)
EMIT1(U1, GroupAny, U1)

// Composites and selection.

Value IREmitter::CompositeConstruct(const Value& e1, const Value& e2) {
    // The check comes first because the switch looks only at e1. Mixed operands, such as a U32
    // with an F32, would otherwise get an opcode that fits just one of them.
    if (e1.Type() != e2.Type()) {
        UNREACHABLE_MSG("Mismatching types {} and {}", e1.Type(), e2.Type());
    }
    switch (e1.Type()) {
    case Type::U32:
        return Inst(Opcode::CompositeConstructU32x2, e1, e2);
    case Type::F32:
        return Inst(Opcode::CompositeConstructF32x2, e1, e2);
    // Two vectors of two components can be joined as well. These cases exist only in the
    // two-operand overload; the longer ones accept scalars alone.
    case Type::U32x2:
        return Inst(Opcode::CompositeConstructU32x2x2, e1, e2);
    case Type::F32x2:
        return Inst(Opcode::CompositeConstructF32x2x2, e1, e2);
    default:
        THROW_INVALID_TYPE(e1.Type());
    }
}

Value IREmitter::CompositeConstruct(const Value& e1, const Value& e2, const Value& e3) {
    // Comparing the others with e1 is enough, since two types that both equal the first also equal
    // each other.
    if (e1.Type() != e2.Type() || e1.Type() != e3.Type()) {
        UNREACHABLE_MSG("Mismatching types {}, {}, and {}", e1.Type(), e2.Type(), e3.Type());
    }
    switch (e1.Type()) {
    case Type::U32:
        return Inst(Opcode::CompositeConstructU32x3, e1, e2, e3);
    case Type::F32:
        return Inst(Opcode::CompositeConstructF32x3, e1, e2, e3);
    default:
        THROW_INVALID_TYPE(e1.Type());
    }
}

Value IREmitter::CompositeConstruct(const Value& e1, const Value& e2, const Value& e3,
                                    const Value& e4) {
    if (e1.Type() != e2.Type() || e1.Type() != e3.Type() || e1.Type() != e4.Type()) {
        UNREACHABLE_MSG("Mismatching types {}, {}, {}, and {}", e1.Type(), e2.Type(), e3.Type(),
                        e4.Type());
    }
    switch (e1.Type()) {
    case Type::U32:
        return Inst(Opcode::CompositeConstructU32x4, e1, e2, e3, e4);
    case Type::F32:
        return Inst(Opcode::CompositeConstructF32x4, e1, e2, e3, e4);
    default:
        THROW_INVALID_TYPE(e1.Type());
    }
}

Value IREmitter::CompositeConstruct(std::span<const Value> elements) {
    // For callers whose component count is known only at run time. One element is not a composite
    // and ends in the default case, so a caller that may hold a single value has to use it
    // directly.
    switch (elements.size()) {
    case 2:
        return CompositeConstruct(elements[0], elements[1]);
    case 3:
        return CompositeConstruct(elements[0], elements[1], elements[2]);
    case 4:
        return CompositeConstruct(elements[0], elements[1], elements[2], elements[3]);
    default:
        UNREACHABLE_MSG("Composite construct with {} elements, only 2-4 are supported",
                        elements.size());
    }
}

namespace {

// Keeps the two opcodes and the component count of a vector type together, so that
// CompositeExtract and CompositeInsert share one lookup and one bounds rule. A size of 0 doubles
// as the mark for a type that is not supported.
struct CompositeKind {
    Opcode extract;
    Opcode insert;
    u32 size;
};

/// The extract and insert opcodes of a 32-bit-component vector type; size 0 for others.
CompositeKind KindOf(Type type) {
    switch (type) {
    case Type::U32x2:
        return {Opcode::CompositeExtractU32x2, Opcode::CompositeInsertU32x2, 2};
    case Type::U32x3:
        return {Opcode::CompositeExtractU32x3, Opcode::CompositeInsertU32x3, 3};
    case Type::U32x4:
        return {Opcode::CompositeExtractU32x4, Opcode::CompositeInsertU32x4, 4};
    case Type::F32x2:
        return {Opcode::CompositeExtractF32x2, Opcode::CompositeInsertF32x2, 2};
    case Type::F32x3:
        return {Opcode::CompositeExtractF32x3, Opcode::CompositeInsertF32x3, 3};
    case Type::F32x4:
        return {Opcode::CompositeExtractF32x4, Opcode::CompositeInsertF32x4, 4};
    default:
        return {Opcode::Void, Opcode::Void, 0};
    }
}

} // namespace

Value IREmitter::CompositeExtract(const Value& vector, size_t element) {
    const Type type = vector.Type();
    const CompositeKind kind = KindOf(type);
    // Tested before the bounds check: with a size of 0 each index would count as out of bounds,
    // and the message would hide that the type is the real problem.
    if (kind.size == 0) {
        THROW_INVALID_TYPE(type);
    }
    if (element >= kind.size) {
        UNREACHABLE_MSG("Out of bounds element {}", element);
    }
    // The index goes in as an immediate, so extraction works only with a position known during
    // translation. For a U32x3 the size is 3: element 2 is accepted and element 3 is refused.
    return Inst(kind.extract, vector, Imm32(static_cast<u32>(element)));
}

Value IREmitter::CompositeInsert(const Value& vector, const Value& object, size_t element) {
    const Type type = vector.Type();
    const CompositeKind kind = KindOf(type);
    if (kind.size == 0) {
        THROW_INVALID_TYPE(type);
    }
    if (element >= kind.size) {
        UNREACHABLE_MSG("Out of bounds element {}", element);
    }
    // The result is a new vector value; users of the old one keep seeing the old components. The
    // type of object is not compared with the component type here, so matching them is up to the
    // caller. The index is the last argument, after the object.
    return Inst(kind.insert, vector, object, Imm32(static_cast<u32>(element)));
}

Value IREmitter::CompositeShuffle(const Value& vector1, const Value& vector2, size_t comp0,
                                  size_t comp1, size_t comp2, size_t comp3) {
    if (vector1.Type() != vector2.Type()) {
        UNREACHABLE_MSG("Mismatching types {} and {}", vector1.Type(), vector2.Type());
    }
    // Two vectors of four give eight positions in the usual shuffle numbering: 0 to 3 pick from
    // vector1 and 4 to 7 from vector2, so 5 means component 1 of vector2. The indices are
    // unsigned, so an upper limit is sufficient.
    if (comp0 > 7 || comp1 > 7 || comp2 > 7 || comp3 > 7) {
        UNREACHABLE_MSG("One or more out of bounds elements {}, {}, {}, {}", comp0, comp1, comp2,
                        comp3);
    }
    const auto imm = [&](size_t c) { return Imm32(static_cast<u32>(c)); };
    // Only four-component vectors have a case, which is what the limit of 7 above relies on.
    // Support for a shorter vector would need a smaller limit of its own.
    switch (vector1.Type()) {
    case Type::U32x4:
        return Inst(Opcode::CompositeShuffleU32x4, vector1, vector2, imm(comp0), imm(comp1),
                    imm(comp2), imm(comp3));
    case Type::F32x4:
        return Inst(Opcode::CompositeShuffleF32x4, vector1, vector2, imm(comp0), imm(comp1),
                    imm(comp2), imm(comp3));
    default:
        THROW_INVALID_TYPE(vector1.Type());
    }
}

// Both values already exist when the instruction is emitted, so this chooses between results and
// does not skip the work behind either of them.
Value IREmitter::Select(const U1& condition, const Value& true_value, const Value& false_value) {
    if (true_value.Type() != false_value.Type()) {
        UNREACHABLE_MSG("Mismatching types {} and {}", true_value.Type(), false_value.Type());
    }
    // After the check above, the type of true_value stands for both. There are scalar forms only;
    // a vector has to be selected component by component.
    switch (true_value.Type()) {
    case Type::U1:
        return Inst(Opcode::SelectU1, condition, true_value, false_value);
    case Type::U32:
        return Inst(Opcode::SelectU32, condition, true_value, false_value);
    case Type::F32:
        return Inst(Opcode::SelectF32, condition, true_value, false_value);
    case Type::U64:
        return Inst(Opcode::SelectU64, condition, true_value, false_value);
    default:
        UNREACHABLE_MSG("Invalid type {}", true_value.Type());
    }
}

// Bit casts and packing.

EMIT1(U32, BitCastU32F32, F32)
EMIT1(F32, BitCastF32U32, U32)
EMIT1(U16, BitCastU16F16, F16)
EMIT1(F16, BitCastF16U16, U16)
EMIT1(U64, PackUint2x32, Value)
EMIT1(Value, UnpackUint2x32, U64)
EMIT1(F64, PackDouble2x32, Value)
EMIT1(Value, UnpackDouble2x32, F64)

namespace {

using AmdGpu::NumberFormat;

// The position in ops is the number format, in the same order as the switch of PackOpcode, so the
// two must be changed together. The name is used only in the error message.
struct PackRow {
    const char* name;
    std::array<Opcode, 5> ops; ///< the pack opcodes for Unorm, Snorm, Uint, Sint and Float
};

constexpr PackRow Row2x16{"2x16",
                          {Opcode::PackUnorm2x16, Opcode::PackSnorm2x16, Opcode::PackUint2x16,
                           Opcode::PackSint2x16, Opcode::PackHalf2x16}};
// Void fills the place of a combination that has no opcode and makes PackOpcode report it. Here
// that is Float, the last entry.
constexpr PackRow Row4x8{"4x8",
                         {Opcode::PackUnorm4x8, Opcode::PackSnorm4x8, Opcode::PackUint4x8,
                          Opcode::PackSint4x8, Opcode::Void}};
// Only Float has an opcode in this row, so the other four formats are reported as unsupported.
constexpr PackRow Row10_11_11{
    "10_11_11",
    {Opcode::Void, Opcode::Void, Opcode::Void, Opcode::Void, Opcode::PackUfloat10_11_11}};
constexpr PackRow Row2_10_10_10{"2_10_10_10",
                                {Opcode::PackUnorm2_10_10_10, Opcode::PackSnorm2_10_10_10,
                                 Opcode::PackUint2_10_10_10, Opcode::PackSint2_10_10_10,
                                 Opcode::Void}};

// Each unpack opcode follows its pack opcode.
static_assert(Opcode::PackHalf2x16 + 1 == Opcode::UnpackHalf2x16);
static_assert(Opcode::PackSint4x8 + 1 == Opcode::UnpackSint4x8);
static_assert(Opcode::PackUfloat10_11_11 + 1 == Opcode::UnpackUfloat10_11_11);
static_assert(Opcode::PackSint2_10_10_10 + 1 == Opcode::UnpackSint2_10_10_10);

/// The pack opcode of a number format from the row; a format without one is reported.
Opcode PackOpcode(NumberFormat format, const PackRow& row) {
    // Starting from Void lets one check below catch both cases: a format that the switch does not
    // know and a format whose entry in the row is Void. Float with Row4x8 reads ops[4], finds Void
    // and is reported as an unsupported 4x8 number format.
    Opcode op = Opcode::Void;
    switch (format) {
    case NumberFormat::Unorm:
        op = row.ops[0];
        break;
    case NumberFormat::Snorm:
        op = row.ops[1];
        break;
    case NumberFormat::Uint:
        op = row.ops[2];
        break;
    case NumberFormat::Sint:
        op = row.ops[3];
        break;
    case NumberFormat::Float:
        op = row.ops[4];
        break;
    default:
        break;
    }
    if (op == Opcode::Void) {
        UNREACHABLE_MSG("Unsupported {} number format: {}", row.name, format);
    }
    return op;
}

} // namespace

U32 IREmitter::Pack2x16(NumberFormat number_format, const Value& vector) {
    // The format picks how the components are encoded and the method fixes their widths. The
    // vector is passed on without a check, so it must have the component count and type that the
    // chosen opcode takes.
    return Inst<U32>(PackOpcode(number_format, Row2x16), vector);
}

Value IREmitter::Unpack2x16(NumberFormat number_format, const U32& value) {
    // Unpacking reuses the pack table and steps one opcode on: Float gives PackHalf2x16, and
    // adding 1 gives UnpackHalf2x16. This needs pack and unpack opcodes to alternate through the
    // list. The assertions above test one pair per row, so a new pair has to be placed the same
    // way by hand.
    return Inst(PackOpcode(number_format, Row2x16) + 1, value);
}

U32 IREmitter::Pack4x8(NumberFormat number_format, const Value& vector) {
    return Inst<U32>(PackOpcode(number_format, Row4x8), vector);
}

Value IREmitter::Unpack4x8(NumberFormat number_format, const U32& value) {
    // An unsupported format is already reported inside PackOpcode, before the 1 is added, so the
    // step is taken from a real pack opcode and not from Void.
    return Inst(PackOpcode(number_format, Row4x8) + 1, value);
}

U32 IREmitter::Pack10_11_11(NumberFormat number_format, const Value& vector) {
    return Inst<U32>(PackOpcode(number_format, Row10_11_11), vector);
}

Value IREmitter::Unpack10_11_11(NumberFormat number_format, const U32& value) {
    // With this row the sum can only be UnpackUfloat10_11_11, because Float is the one format that
    // gets through PackOpcode.
    return Inst(PackOpcode(number_format, Row10_11_11) + 1, value);
}

U32 IREmitter::Pack2_10_10_10(NumberFormat number_format, const Value& vector) {
    return Inst<U32>(PackOpcode(number_format, Row2_10_10_10), vector);
}

Value IREmitter::Unpack2_10_10_10(NumberFormat number_format, const U32& value) {
    // Sint leads to PackSint2_10_10_10 and from there to UnpackSint2_10_10_10; Float has no entry
    // in this row and is reported.
    return Inst(PackOpcode(number_format, Row2_10_10_10) + 1, value);
}

// Images.

EMIT2(Value, ImageHandle, Value, Value)

Value IREmitter::ImageSampleRaw(const Value& handle, const Value& address1, const Value& address2,
                                const Value& address3, const Value& address4,
                                const Value& inline_sampler, ImageInstInfo info) {
    // The four address operands go in as they come. What they hold is described by info alone, for
    // instance through has_bias, has_lod and has_offset, so the flags have to be kept with the
    // instruction whenever it is moved or rewritten.
    return InstFlags(Opcode::ImageSampleRaw, info.raw, handle, address1, address2, address3,
                     address4, inline_sampler);
}

Value IREmitter::ImageSampleImplicitLod(const Value& handle, const Value& body, const F32& bias,
                                        const Value& offset, const F32& lod_clamp,
                                        ImageInstInfo info) {
    // Bias, offset and clamp are passed in each case because an opcode has a fixed argument count.
    // Whether they mean something is told by has_bias, has_offset and has_lod_clamp in info, so an
    // unused one still needs a placeholder value.
    return InstFlags(Opcode::ImageSampleImplicitLod, info.raw, handle, body, bias, offset,
                     lod_clamp);
}

Value IREmitter::ImageSampleExplicitLod(const Value& handle, const Value& body, const F32& lod,
                                        const Value& offset, ImageInstInfo info) {
    // The level takes the place that the bias has in the implicit form, and there is no clamp
    // argument. Argument 2 therefore has to be read according to the opcode.
    return InstFlags(Opcode::ImageSampleExplicitLod, info.raw, handle, body, lod, offset);
}

Value IREmitter::ImageSampleDrefImplicitLod(const Value& handle, const Value& body, const F32& dref,
                                            const F32& bias, const Value& offset,
                                            const F32& lod_clamp, ImageInstInfo info) {
    // The reference value stands directly after the coordinates and moves the bias, offset and
    // clamp one place further than in the form without it.
    return InstFlags(Opcode::ImageSampleDrefImplicitLod, info.raw, handle, body, dref, bias, offset,
                     lod_clamp);
}

Value IREmitter::ImageSampleDrefExplicitLod(const Value& handle, const Value& body, const F32& dref,
                                            const F32& lod, const Value& offset,
                                            ImageInstInfo info) {
    return InstFlags(Opcode::ImageSampleDrefExplicitLod, info.raw, handle, body, dref, lod, offset);
}

Value IREmitter::ImageGather(const Value& handle, const Value& coords, const Value& offset,
                             ImageInstInfo info) {
    return InstFlags(Opcode::ImageGather, info.raw, handle, coords, offset);
}

Value IREmitter::ImageGatherDref(const Value& handle, const Value& coords, const Value& offset,
                                 const F32& dref, ImageInstInfo info) {
    // Here the reference value comes last, after the offset, unlike in the sample forms, where it
    // follows the coordinates. Code that looks for it by position needs to tell the two families
    // apart.
    return InstFlags(Opcode::ImageGatherDref, info.raw, handle, coords, offset, dref);
}

Value IREmitter::ImageQueryDimension(const Value& handle, const U32& lod, const U1& skip_mips,
                                     ImageInstInfo info) {
    return InstFlags(Opcode::ImageQueryDimensions, info.raw, handle, lod, skip_mips);
}

Value IREmitter::ImageQueryLod(const Value& handle, const Value& coords, ImageInstInfo info) {
    return InstFlags(Opcode::ImageQueryLod, info.raw, handle, coords);
}

Value IREmitter::ImageGradient(const Value& handle, const Value& coords,
                               const Value& derivatives_dx, const Value& derivatives_dy,
                               const Value& offset, const F32& lod_clamp, ImageInstInfo info) {
    // The two sets of derivatives are separate arguments, x before y. Both are plain Values, so
    // only the order tells them apart.
    return InstFlags(Opcode::ImageGradient, info.raw, handle, coords, derivatives_dx,
                     derivatives_dy, offset, lod_clamp);
}

Value IREmitter::ImageRead(const Value& handle, const Value& coords, const U32& lod, const U32& ms,
                           ImageInstInfo info) {
    // lod and ms are passed for each image, whether or not it has mip levels or several samples;
    // info and the handle have to tell which of them apply.
    return InstFlags(Opcode::ImageRead, info.raw, handle, coords, lod, ms);
}

void IREmitter::ImageWrite(const Value& handle, const Value& coords, const U32& lod, const U32& ms,
                           const Value& color, ImageInstInfo info) {
    // The first four arguments match those of ImageRead, and the color follows as the fifth.
    InstFlags(Opcode::ImageWrite, info.raw, handle, coords, lod, ms, color);
}

// Covers the atomics with a single data operand. The method name carries no width while the opcode
// ends in 32, which is why a row gives both names. The value's type is not looked at, so it must
// be a 32-bit one.
#define IMAGE_ATOMIC(name, op)                                                                     \
    Value IREmitter::name(const Value& handle, const Value& coords, const Value& value,            \
                          ImageInstInfo info) {                                                    \
        return InstFlags(Opcode::op, info.raw, handle, coords, value);                             \
    }

IMAGE_ATOMIC(ImageAtomicIAdd, ImageAtomicIAdd32)
IMAGE_ATOMIC(ImageAtomicFMax, ImageAtomicFMax32)
IMAGE_ATOMIC(ImageAtomicFMin, ImageAtomicFMin32)
IMAGE_ATOMIC(ImageAtomicInc, ImageAtomicInc32)
IMAGE_ATOMIC(ImageAtomicDec, ImageAtomicDec32)
IMAGE_ATOMIC(ImageAtomicAnd, ImageAtomicAnd32)
IMAGE_ATOMIC(ImageAtomicOr, ImageAtomicOr32)
IMAGE_ATOMIC(ImageAtomicXor, ImageAtomicXor32)
IMAGE_ATOMIC(ImageAtomicExchange, ImageAtomicExchange32)
#undef IMAGE_ATOMIC

Value IREmitter::ImageAtomicIMin(const Value& handle, const Value& coords, const Value& value,
                                 bool is_signed, ImageInstInfo info) {
    // Both opcodes are named outright, so this choice, unlike the buffer minimum and maximum, does
    // not rest on the order of the opcode list. The signedness lives in the opcode and not in the
    // flags.
    return InstFlags(is_signed ? Opcode::ImageAtomicSMin32 : Opcode::ImageAtomicUMin32, info.raw,
                     handle, coords, value);
}

Value IREmitter::ImageAtomicIMax(const Value& handle, const Value& coords, const Value& value,
                                 bool is_signed, ImageInstInfo info) {
    return InstFlags(is_signed ? Opcode::ImageAtomicSMax32 : Opcode::ImageAtomicUMax32, info.raw,
                     handle, coords, value);
}

Value IREmitter::ImageAtomicCmpSwap(const Value& handle, const Value& coords, const Value& value,
                                    const Value& compare, ImageInstInfo info) {
    // Coordinates, new value, then the value to compare with: the same order as the buffer form,
    // with the coordinates in place of the address.
    return InstFlags(Opcode::ImageAtomicCmpSwap32, info.raw, handle, coords, value, compare);
}

} // namespace Shader::IR

#undef EMIT0
#undef EMIT1
#undef EMIT2
#undef EMIT3
#undef EMIT_VOID0
#undef EMIT_VOID1
#undef EMIT_VOID3
