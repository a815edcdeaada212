// Floating-point and integer arithmetic, comparisons, logic, conversions, cube maps and time.
// Methods that take several widths compare their operand types first ("Mismatching types"),
// then pick the opcode by the first operand's type; the comparisons reach their variants by
// arithmetic on the opcode numbers (see the checks in opcodes.h).

#include "common/assert.h"
#include "shader_translator/ir/ir_emitter.h"
#include "shader_translator/ir/microinstruction.h"

// Turns arithmetic requests into IR instructions: a method chooses an opcode from the run-time
// type of its first operand, or from a flag or bit size, and passes it with its operands to
// Inst<T>, where T is the type of the result. Nothing is calculated here, and signedness lives in
// the opcode, since integers have just unsigned types. A shift by a literal zero is the one
// request answered without an instruction. The methods that switch on a type have no return after
// the switch, so ThrowInvalidType must not come back. __LINE__ and __PRETTY_FUNCTION__ are read
// where the macro is expanded, which is why this is a macro.
#define THROW_INVALID_TYPE(type) ThrowInvalidType((type), __LINE__, __PRETTY_FUNCTION__)

namespace Shader::IR {

namespace {

// The callers' switches look at the first operand alone. Without this check an F32 paired with an
// F64 would be emitted as FPAdd32 with a 64-bit second operand, and the error would surface far
// from its cause.
void CheckSameType(const Value& a, const Value& b) {
    if (a.Type() != b.Type()) [[unlikely]] {
        UNREACHABLE_MSG("Mismatching types {} and {}", a.Type(), b.Type());
    }
}

// Comparing a with b and a with c is enough, as b and c then match too. The message names all
// three types because the odd one out may be in any position.
void CheckSameType(const Value& a, const Value& b, const Value& c) {
    if (a.Type() != b.Type() || a.Type() != c.Type()) [[unlikely]] {
        UNREACHABLE_MSG("Mismatching types {}, {}, and {}", a.Type(), b.Type(), c.Type());
    }
}

} // namespace

// One-operand float methods: F32 picks op32, F64 picks op64.
#define FP_UNARY(name, op32, op64)                                                                 \
    F32F64 IREmitter::name(const F32F64& value) {                                                  \
        switch (value.Type()) {                                                                    \
        case Type::F32:                                                                            \
            return Inst<F32>(Opcode::op32, value);                                                 \
        case Type::F64:                                                                            \
            return Inst<F64>(Opcode::op64, value);                                                 \
        default:                                                                                   \
            THROW_INVALID_TYPE(value.Type());                                                      \
        }                                                                                          \
    }

// Each line defines one whole method, so the last two arguments must be bare enumerator names that
// can follow "Opcode::". The result keeps the operand's width: FPAbs on an F64 emits FPAbs64 and
// yields an F64. A new entry needs an opcode for both widths.
FP_UNARY(FPAbs, FPAbs32, FPAbs64)
FP_UNARY(FPNeg, FPNeg32, FPNeg64)
FP_UNARY(FPRecip, FPRecip32, FPRecip64)
FP_UNARY(FPRecipSqrt, FPRecipSqrt32, FPRecipSqrt64)
FP_UNARY(FPSaturate, FPSaturate32, FPSaturate64)
FP_UNARY(FPRoundEven, FPRoundEven32, FPRoundEven64)
FP_UNARY(FPFloor, FPFloor32, FPFloor64)
FP_UNARY(FPCeil, FPCeil32, FPCeil64)
FP_UNARY(FPTrunc, FPTrunc32, FPTrunc64)
FP_UNARY(FPFract, FPFract32, FPFract64)
FP_UNARY(FPFrexpSig, FPFrexpSig32, FPFrexpSig64)
#undef FP_UNARY

#define FP_BINARY(name, op32, op64)                                                                \
    F32F64 IREmitter::name(const F32F64& a, const F32F64& b) {                                     \
        CheckSameType(a, b);                                                                       \
        switch (a.Type()) {                                                                        \
        case Type::F32:                                                                            \
            return Inst<F32>(Opcode::op32, a, b);                                                  \
        case Type::F64:                                                                            \
            return Inst<F64>(Opcode::op64, a, b);                                                  \
        default:                                                                                   \
            THROW_INVALID_TYPE(a.Type());                                                          \
        }                                                                                          \
    }

FP_BINARY(FPAdd, FPAdd32, FPAdd64)
FP_BINARY(FPMul, FPMul32, FPMul64)
FP_BINARY(FPDiv, FPDiv32, FPDiv64)
FP_BINARY(FPMax, FPMax32, FPMax64)
FP_BINARY(FPMin, FPMin32, FPMin64)
#undef FP_BINARY

F32F64 IREmitter::FPSub(const F32F64& a, const F32F64& b) {
    CheckSameType(a, b);
    switch (a.Type()) {
    case Type::F32:
        return Inst<F32>(Opcode::FPSub32, a, b);
    // A pair of F64 values passes the type check and then ends here. A double subtraction can be
    // built as FPAdd of a and FPNeg of b, which both have an F64 form.
    default:
        THROW_INVALID_TYPE(a.Type());
    }
}

// One instruction instead of FPMul followed by FPAdd, because the pair would round the product
// before the addition and could change the last bits of the result. All three operands share one
// width.
F32F64 IREmitter::FPFma(const F32F64& a, const F32F64& b, const F32F64& c) {
    CheckSameType(a, b, c);
    switch (a.Type()) {
    case Type::F32:
        return Inst<F32>(Opcode::FPFma32, a, b, c);
    case Type::F64:
        return Inst<F64>(Opcode::FPFma64, a, b, c);
    default:
        THROW_INVALID_TYPE(a.Type());
    }
}

// The bounds go into the instruction in the order minimum, maximum. They are not compared with
// each other here, so keeping the minimum at or below the maximum is up to the caller.
F32F64 IREmitter::FPClamp(const F32F64& value, const F32F64& min_value, const F32F64& max_value) {
    CheckSameType(value, min_value, max_value);
    switch (value.Type()) {
    case Type::F32:
        return Inst<F32>(Opcode::FPClamp32, value, min_value, max_value);
    case Type::F64:
        return Inst<F64>(Opcode::FPClamp64, value, min_value, max_value);
    default:
        THROW_INVALID_TYPE(value.Type());
    }
}

// Counterpart of FPFrexpSig. To split a number, call both on the same value: by the usual frexp
// rule 8.0 is 0.5 * 2^4, so the significand is 0.5 and the exponent 4. The significand keeps the
// operand's width, while the exponent is a U32 for F32 and F64 alike, which is why FP_UNARY can't
// generate this method.
U32 IREmitter::FPFrexpExp(const F32F64& value) {
    switch (value.Type()) {
    case Type::F32:
        return Inst<U32>(Opcode::FPFrexpExp32, value);
    case Type::F64:
        return Inst<U32>(Opcode::FPFrexpExp64, value);
    default:
        THROW_INVALID_TYPE(value.Type());
    }
}

// The signature fixes the type to F32, so there is no width to choose and no switch. The same goes
// for the other methods here that take plain F32. A double has to pass through FPConvert(32, ...)
// first and loses precision there.
F32 IREmitter::FPSqrt(const F32& value) {
    return Inst<F32>(Opcode::FPSqrt, value);
}

F32 IREmitter::FPSin(const F32& value) {
    return Inst<F32>(Opcode::FPSin, value);
}

F32 IREmitter::FPExp2(const F32& value) {
    return Inst<F32>(Opcode::FPExp2, value);
}

F32 IREmitter::FPPow(const F32& base, const F32& exponent) {
    return Inst<F32>(Opcode::FPPow, base, exponent);
}

// Value and exponent differ in type by design, so CheckSameType has no place here. The exponent is
// an integer, unlike the F32 exponent of FPPow, and can come straight from FPFrexpExp.
F32 IREmitter::FPLdexp(const F32& value, const U32& exponent) {
    return Inst<F32>(Opcode::FPLdexp, value, exponent);
}

F32 IREmitter::FPCos(const F32& value) {
    return Inst<F32>(Opcode::FPCos, value);
}

F32 IREmitter::FPLog2(const F32& value) {
    return Inst<F32>(Opcode::FPLog2, value);
}

// Floating-point comparisons: first + (F64 ? 1 : 0) + (ordered ? 0 : 2).
#define FP_COMPARE(name, first)                                                                    \
    U1 IREmitter::name(const F32F64& lhs, const F32F64& rhs, bool ordered) {                       \
        CheckSameType(lhs, rhs);                                                                   \
        const u32 unordered_step = ordered ? 0 : 2;                                                \
        switch (lhs.Type()) {                                                                      \
        case Type::F32:                                                                            \
            return Inst<U1>(Opcode::first + unordered_step, lhs, rhs);                             \
        case Type::F64:                                                                            \
            return Inst<U1>(Opcode::first + (1 + unordered_step), lhs, rhs);                       \
        default:                                                                                   \
            THROW_INVALID_TYPE(lhs.Type());                                                        \
        }                                                                                          \
    }

// Each group of four opcodes must stay contiguous in the order ordered F32, ordered F64, unordered
// F32, unordered F64. FPLessThan on two F64 values with ordered = false gives FPOrdLessThan32 + (1
// + 2), the fourth of its group. The flag matters when an operand is NaN: an ordered comparison is
// then false and an unordered one true. The exact inverse of an ordered "less than" is therefore
// an unordered "greater than or equal", not an ordered one.
FP_COMPARE(FPEqual, FPOrdEqual32)
FP_COMPARE(FPNotEqual, FPOrdNotEqual32)
FP_COMPARE(FPLessThan, FPOrdLessThan32)
FP_COMPARE(FPGreaterThan, FPOrdGreaterThan32)
FP_COMPARE(FPLessThanEqual, FPOrdLessThanEqual32)
FP_COMPARE(FPGreaterThanEqual, FPOrdGreaterThanEqual32)
#undef FP_COMPARE

U1 IREmitter::FPIsNan(const F32F64& value) {
    // Written out because FP_UNARY would return a float of the operand's width, while this test
    // yields a U1 for both widths. FPIsInf follows the same pattern.
    switch (value.Type()) {
    case Type::F32:
        return Inst<U1>(Opcode::FPIsNan32, value);
    case Type::F64:
        return Inst<U1>(Opcode::FPIsNan64, value);
    default:
        THROW_INVALID_TYPE(value.Type());
    }
}

U1 IREmitter::FPIsInf(const F32F64& value) {
    switch (value.Type()) {
    case Type::F32:
        return Inst<U1>(Opcode::FPIsInf32, value);
    case Type::F64:
        return Inst<U1>(Opcode::FPIsInf64, value);
    default:
        THROW_INVALID_TYPE(value.Type());
    }
}

// The selector op travels as an ordinary operand and does not pick an opcode the way the ordered
// flag of the comparisons does. It may therefore be a value computed by the shader.
U1 IREmitter::FPCmpClass32(const F32& value, const U32& op) {
    return Inst<U1>(Opcode::FPCmpClass32, value, op);
}

F32 IREmitter::FPMinTri(const F32& a, const F32& b, const F32& c) {
    return Inst<F32>(Opcode::FPMinTri32, a, b, c);
}

F32 IREmitter::FPMaxTri(const F32& a, const F32& b, const F32& c) {
    return Inst<F32>(Opcode::FPMaxTri32, a, b, c);
}

// The median does not depend on operand order: 5, 1, 3 and 1, 3, 5 both give 3. FPClamp, by
// contrast, has to be told which bound is the lower one.
F32 IREmitter::FPMedTri(const F32& a, const F32& b, const F32& c) {
    return Inst<F32>(Opcode::FPMedTri32, a, b, c);
}

// Both operands are IR values that exist before this call, so there is no short-circuit as with ||
// in C++. U1 needs its own set of logic methods because BitwiseOr and its siblings have cases for
// U32 and U64 alone.
U1 IREmitter::LogicalOr(const U1& a, const U1& b) {
    return Inst<U1>(Opcode::LogicalOr, a, b);
}

U1 IREmitter::LogicalAnd(const U1& a, const U1& b) {
    return Inst<U1>(Opcode::LogicalAnd, a, b);
}

U1 IREmitter::LogicalXor(const U1& a, const U1& b) {
    return Inst<U1>(Opcode::LogicalXor, a, b);
}

U1 IREmitter::LogicalNot(const U1& value) {
    return Inst<U1>(Opcode::LogicalNot, value);
}

// Integers.

#define INT_BINARY(name, op32, op64)                                                               \
    U32U64 IREmitter::name(const U32U64& a, const U32U64& b) {                                     \
        CheckSameType(a, b);                                                                       \
        switch (a.Type()) {                                                                        \
        case Type::U32:                                                                            \
            return Inst<U32>(Opcode::op32, a, b);                                                  \
        case Type::U64:                                                                            \
            return Inst<U64>(Opcode::op64, a, b);                                                  \
        default:                                                                                   \
            THROW_INVALID_TYPE(a.Type());                                                          \
        }                                                                                          \
    }

// No signed flag is needed, because in two's complement these operations give the same bits either
// way: 0xFFFFFFFF + 1 wraps to 0 whether the first operand is read as -1 or as 4294967295. Widths
// may not be mixed, so a U32 offset has to go through UConvert(64, ...) before it is added to a
// U64.
INT_BINARY(IAdd, IAdd32, IAdd64)
INT_BINARY(ISub, ISub32, ISub64)
INT_BINARY(IMul, IMul32, IMul64)
INT_BINARY(BitwiseAnd, BitwiseAnd32, BitwiseAnd64)
INT_BINARY(BitwiseOr, BitwiseOr32, BitwiseOr64)
INT_BINARY(BitwiseXor, BitwiseXor32, BitwiseXor64)
#undef INT_BINARY

// Signed opcodes stand directly before their unsigned twins.
U32 IREmitter::IMulHi(const U32& a, const U32& b, bool is_signed) {
    // The upper half of the product does depend on the sign, unlike the lower half from IMul. For
    // 0xFFFFFFFF * 2 the unsigned upper half is 1, while the signed product is -2 and its upper
    // half 0xFFFFFFFF. Both opcodes are named outright, so this choice does not rely on their
    // order in the enum.
    return Inst<U32>(is_signed ? Opcode::SMulHi : Opcode::UMulHi, a, b);
}

// Signedness changes the quotient: 0xFFFFFFF8 / 2 is 0xFFFFFFFC when read as -8 / 2 and 0x7FFFFFFC
// when read as unsigned. The divisor is not inspected, so a zero goes into the instruction like
// any other value.
U32 IREmitter::IDiv(const U32& a, const U32& b, bool is_signed) {
    return Inst<U32>(is_signed ? Opcode::SDiv32 : Opcode::UDiv32, a, b);
}

U32 IREmitter::IMod(const U32& a, const U32& b, bool is_signed) {
    return Inst<U32>(is_signed ? Opcode::SMod32 : Opcode::UMod32, a, b);
}

// Two's complement negation of an unsigned type: 1 becomes 0xFFFFFFFF, 0 stays 0, and 0x80000000
// maps to itself because its positive counterpart does not fit in 32 bits.
U32U64 IREmitter::INeg(const U32U64& value) {
    switch (value.Type()) {
    case Type::U32:
        return Inst<U32>(Opcode::INeg32, value);
    case Type::U64:
        return Inst<U64>(Opcode::INeg64, value);
    default:
        THROW_INVALID_TYPE(value.Type());
    }
}

U32 IREmitter::IAbs(const U32& value) {
    return Inst<U32>(Opcode::IAbs32, value);
}

namespace {

// The tag is tested before U32() reads the literal, and && keeps that order. An amount that turns
// out to be zero only when the shader runs is not recognised and still gets its shift instruction.
bool IsImmediateZero(const Value& shift) {
    return shift.Tag() == Type::U32 && shift.U32() == 0;
}

} // namespace

// The amount is a U32 even for a U64 base, so the two types are not compared. The zero test is
// repeated inside both cases, not done once in front of the switch, so that a base of a wrong type
// is refused even when the amount is zero.
#define SHIFT(name, op32, op64)                                                                    \
    U32U64 IREmitter::name(const U32U64& base, const U32& shift) {                                 \
        switch (base.Type()) {                                                                     \
        case Type::U32:                                                                            \
            if (IsImmediateZero(shift)) {                                                          \
                return base;                                                                       \
            }                                                                                      \
            return Inst<U32>(Opcode::op32, base, shift);                                           \
        case Type::U64:                                                                            \
            if (IsImmediateZero(shift)) {                                                          \
                return base;                                                                       \
            }                                                                                      \
            return Inst<U64>(Opcode::op64, base, shift);                                           \
        default:                                                                                   \
            THROW_INVALID_TYPE(base.Type());                                                       \
        }                                                                                          \
    }

// With a literal zero the caller gets base itself back, so the result need not be a new
// instruction, and code that changes the returned value's instruction would change base's. Other
// literal amounts are passed on without a range check. Logical and arithmetic right shifts differ
// when the top bit is set: 0x80000000 shifted by 4 is 0x08000000 or 0xF8000000.
SHIFT(ShiftLeftLogical, ShiftLeftLogical32, ShiftLeftLogical64)
SHIFT(ShiftRightLogical, ShiftRightLogical32, ShiftRightLogical64)
SHIFT(ShiftRightArithmetic, ShiftRightArithmetic32, ShiftRightArithmetic64)
#undef SHIFT

U32U64 IREmitter::BitFieldInsert(const U32U64& base, const U32U64& insert, const U32& offset,
                                 const U32& count) {
    // Base and insert must agree in width, while offset and count are U32 for both widths. With
    // base 0, insert 0xA, offset 8 and count 4 the result is 0xA00. That offset + count stays
    // within the width is not checked here.
    CheckSameType(base, insert);
    switch (base.Type()) {
    case Type::U32:
        return Inst<U32>(Opcode::BitFieldInsert32, base, insert, offset, count);
    case Type::U64:
        return Inst<U64>(Opcode::BitFieldInsert64, base, insert, offset, count);
    default:
        THROW_INVALID_TYPE(base.Type());
    }
}

// The flag decides how the bits above the field are filled. Taking 4 bits at offset 4 from 0xF0
// gives 0xF unsigned, but 0xFFFFFFFF signed, because the field's top bit is copied upwards.
U32 IREmitter::BitFieldExtract(const U32& base, const U32& offset, const U32& count,
                               bool is_signed) {
    return Inst<U32>(is_signed ? Opcode::BitFieldSExtract : Opcode::BitFieldUExtract, base, offset,
                     count);
}

U32 IREmitter::BitReverse(const U32& value) {
    return Inst<U32>(Opcode::BitReverse32, value);
}

// The result is a U32 even for a U64 operand, since a count of bits is at most 64 and a bit
// position at most 63. Callers that combine it with a U64 have to widen it first.
#define INT_UNARY_TO_U32(name, op32, op64)                                                         \
    U32 IREmitter::name(const U32U64& value) {                                                     \
        switch (value.Type()) {                                                                    \
        case Type::U32:                                                                            \
            return Inst<U32>(Opcode::op32, value);                                                 \
        case Type::U64:                                                                            \
            return Inst<U32>(Opcode::op64, value);                                                 \
        default:                                                                                   \
            THROW_INVALID_TYPE(value.Type());                                                      \
        }                                                                                          \
    }

INT_UNARY_TO_U32(BitCount, BitCount32, BitCount64)
INT_UNARY_TO_U32(FindUMsb, FindUMsb32, FindUMsb64)
INT_UNARY_TO_U32(FindILsb, FindILsb32, FindILsb64)
#undef INT_UNARY_TO_U32

U32U64 IREmitter::BitwiseNot(const U32U64& value) {
    // Width matters when this is combined with UConvert. Inverting the U32 value 1 and then
    // widening gives 0x00000000FFFFFFFE, whereas widening first gives 0xFFFFFFFFFFFFFFFE. U1
    // values go through LogicalNot.
    switch (value.Type()) {
    case Type::U32:
        return Inst<U32>(Opcode::BitwiseNot32, value);
    case Type::U64:
        return Inst<U64>(Opcode::BitwiseNot64, value);
    default:
        THROW_INVALID_TYPE(value.Type());
    }
}

// The high flag becomes a third, immediate operand through Imm1 instead of selecting an opcode.
// Whatever handles MaskedBitCount32 has to read that operand to tell the two variants apart.
U32 IREmitter::MaskedBitCount(const U32& value, const U32& addend, bool high) {
    return Inst<U32>(Opcode::MaskedBitCount32, value, addend, Imm1(high));
}

// Takes 32-bit values only, whereas FindUMsb has a 64-bit form as well.
U32 IREmitter::FindSMsb(const U32& value) {
    return Inst<U32>(Opcode::FindSMsb32, value);
}

// The minimum and maximum methods put the sign in their names instead of a flag. The choice
// matters once the top bit is set: for 0xFFFFFFFF and 1, SMin gives 0xFFFFFFFF (-1) and UMin gives
// 1.
U32 IREmitter::SMin(const U32& a, const U32& b) {
    return Inst<U32>(Opcode::SMin32, a, b);
}

U32 IREmitter::UMin(const U32& a, const U32& b) {
    return Inst<U32>(Opcode::UMin32, a, b);
}

U32 IREmitter::SMax(const U32& a, const U32& b) {
    return Inst<U32>(Opcode::SMax32, a, b);
}

U32 IREmitter::UMax(const U32& a, const U32& b) {
    return Inst<U32>(Opcode::UMax32, a, b);
}

U32 IREmitter::SMinTri(const U32& a, const U32& b, const U32& c) {
    return Inst<U32>(Opcode::SMinTri32, a, b, c);
}

U32 IREmitter::UMinTri(const U32& a, const U32& b, const U32& c) {
    return Inst<U32>(Opcode::UMinTri32, a, b, c);
}

U32 IREmitter::SMaxTri(const U32& a, const U32& b, const U32& c) {
    return Inst<U32>(Opcode::SMaxTri32, a, b, c);
}

U32 IREmitter::UMaxTri(const U32& a, const U32& b, const U32& c) {
    return Inst<U32>(Opcode::UMaxTri32, a, b, c);
}

// Signed and unsigned medians can differ for the same bits: of 0xFFFFFFFF, 0 and 1 the signed
// median is 0, as the first counts as -1, and the unsigned one is 1.
U32 IREmitter::SMedTri(const U32& a, const U32& b, const U32& c) {
    return Inst<U32>(Opcode::SMedTri32, a, b, c);
}

U32 IREmitter::UMedTri(const U32& a, const U32& b, const U32& c) {
    return Inst<U32>(Opcode::UMedTri32, a, b, c);
}

// The bounds are read as signed too, so a maximum of 0x80000000 or more counts as negative. As in
// FPClamp, the operand order is value, minimum, maximum.
U32 IREmitter::SClamp(const U32& value, const U32& min, const U32& max) {
    return Inst<U32>(Opcode::SClamp32, value, min, max);
}

// Integer comparisons: first + (U64 ? 1 : 0) + (signed ? 0 : 2) for the ordering ones.
#define INT_COMPARE(name, first)                                                                   \
    U1 IREmitter::name(const U32U64& lhs, const U32U64& rhs, bool is_signed) {                     \
        CheckSameType(lhs, rhs);                                                                   \
        const u32 unsigned_step = is_signed ? 0 : 2;                                               \
        switch (lhs.Type()) {                                                                      \
        case Type::U32:                                                                            \
            return Inst<U1>(Opcode::first + unsigned_step, lhs, rhs);                              \
        case Type::U64:                                                                            \
            return Inst<U1>(Opcode::first + (1 + unsigned_step), lhs, rhs);                        \
        default:                                                                                   \
            THROW_INVALID_TYPE(lhs.Type());                                                        \
        }                                                                                          \
    }

// Opcodes must stand in the order signed 32, signed 64, unsigned 32, unsigned 64. An unsigned
// ILessThan on two U64 values gives SLessThan32 + (1 + 2). The flag changes the answer for large
// values: 0xFFFFFFFF < 1 is true when signed and false when unsigned. The equality methods below
// take no flag, since equal bits are equal under both readings.
INT_COMPARE(ILessThan, SLessThan32)
INT_COMPARE(ILessThanEqual, SLessThanEqual32)
INT_COMPARE(IGreaterThan, SGreaterThan32)
INT_COMPARE(IGreaterThanEqual, SGreaterThanEqual32)
#undef INT_COMPARE

#define INT_EQUALITY(name, first)                                                                  \
    U1 IREmitter::name(const U32U64& lhs, const U32U64& rhs) {                                     \
        CheckSameType(lhs, rhs);                                                                   \
        switch (lhs.Type()) {                                                                      \
        case Type::U32:                                                                            \
            return Inst<U1>(Opcode::first, lhs, rhs);                                              \
        case Type::U64:                                                                            \
            return Inst<U1>(Opcode::first + 1, lhs, rhs);                                          \
        default:                                                                                   \
            THROW_INVALID_TYPE(lhs.Type());                                                        \
        }                                                                                          \
    }

INT_EQUALITY(IEqual, IEqual32)
INT_EQUALITY(INotEqual, INotEqual32)
#undef INT_EQUALITY

// Conversions.

U32U64 IREmitter::ConvertFToS(size_t bitsize, const F32F64& value) {
    // The size given is that of the destination; the source width comes from the value's own type.
    // The result is a U32 holding the signed bits, so -1.0 becomes 0xFFFFFFFF.
    if (bitsize != 32) {
        UNREACHABLE_MSG("Invalid destination bitsize {}", bitsize);
    }
    switch (value.Type()) {
    case Type::F32:
        return Inst<U32>(Opcode::ConvertS32F32, value);
    case Type::F64:
        return Inst<U32>(Opcode::ConvertS32F64, value);
    default:
        THROW_INVALID_TYPE(value.Type());
    }
}

U32U64 IREmitter::ConvertFToU(size_t bitsize, const F32F64& value) {
    if (bitsize != 32) {
        UNREACHABLE_MSG("Invalid destination bitsize {}", bitsize);
    }
    switch (value.Type()) {
    case Type::F32:
        return Inst<U32>(Opcode::ConvertU32F32, value);
    // An F64 source ends here too: the unsigned conversion takes F32 only, unlike ConvertFToS,
    // which accepts both widths.
    default:
        THROW_INVALID_TYPE(value.Type());
    }
}

// Destination size comes first, source size second. The opcode is chosen from these two numbers
// alone and the value's type is not consulted, so the caller has to pass a source size that
// matches the value. The integer is read as signed: 0xFFFFFFFF becomes -1.0.
F32F64 IREmitter::ConvertSToF(size_t dest_bitsize, size_t src_bitsize, const Value& value) {
    if (dest_bitsize == 32 && src_bitsize == 32) {
        return Inst<F32>(Opcode::ConvertF32S32, value);
    }
    if (dest_bitsize == 64 && src_bitsize == 32) {
        return Inst<F64>(Opcode::ConvertF64S32, value);
    }
    UNREACHABLE_MSG("Invalid bit size combination dst={} src={}", dest_bitsize, src_bitsize);
}

// Same contract as ConvertSToF, but 0xFFFFFFFF becomes 4294967295.0 in F64. An F32 has 24
// significant bits, so a U32 source may be rounded there: 16777217 becomes 16777216.
F32F64 IREmitter::ConvertUToF(size_t dest_bitsize, size_t src_bitsize, const Value& value) {
    if (dest_bitsize == 32 && src_bitsize == 32) {
        return Inst<F32>(Opcode::ConvertF32U32, value);
    }
    // A 16-bit source goes to F32 only. The largest value, 65535, fits in the 24 significant bits,
    // so this conversion is exact.
    if (dest_bitsize == 32 && src_bitsize == 16) {
        return Inst<F32>(Opcode::ConvertF32U16, value);
    }
    if (dest_bitsize == 64 && src_bitsize == 32) {
        return Inst<F64>(Opcode::ConvertF64U32, value);
    }
    UNREACHABLE_MSG("Invalid bit size combination dst={} src={}", dest_bitsize, src_bitsize);
}

// Both the requested size and the operand's type must match one of the listed pairs. Equal widths
// are refused rather than passed through, so callers have to skip the call when there is nothing
// to convert. U8 to U64 takes two steps, UConvert(64, UConvert(32, value)). The return type is a
// plain Value because the width varies with the argument.
Value IREmitter::UConvert(size_t result_bitsize, const Value& value) {
    const Type type = value.Type();
    switch (result_bitsize) {
    case 8:
        if (type == Type::U32) {
            return Inst<U8>(Opcode::ConvertU8U32, value);
        }
        break;
    case 16:
        if (type == Type::U32) {
            return Inst<U16>(Opcode::ConvertU16U32, value);
        }
        break;
    case 32:
        if (type == Type::U16) {
            return Inst<U32>(Opcode::ConvertU32U16, value);
        }
        if (type == Type::U8) {
            return Inst<U32>(Opcode::ConvertU32U8, value);
        }
        break;
    case 64:
        if (type == Type::U32) {
            return Inst<U64>(Opcode::ConvertU64U32, value);
        }
        break;
    default:
        break;
    }
    // Reached by an unknown size and, through the breaks, by a known size with an unsuitable
    // operand type, so one message covers both.
    UNREACHABLE_MSG("Conversion from {} to {} bits", type, result_bitsize);
}

// Sign-extends to 32 bits. The operand's type is still U8 or U16, and the opcode alone makes the
// difference: 0x80 becomes 0xFFFFFF80 here and 0x00000080 in UConvert.
Value IREmitter::SConvert(size_t result_bitsize, const Value& value) {
    const Type type = value.Type();
    if (result_bitsize == 32 && type == Type::U8) {
        return Inst<U32>(Opcode::ConvertS32S8, value);
    }
    if (result_bitsize == 32 && type == Type::U16) {
        return Inst<U32>(Opcode::ConvertS32S16, value);
    }
    UNREACHABLE_MSG("Signed Conversion from {} to {} bits", type, result_bitsize);
}

// F32 is the hub: F16 and F64 have no direct conversion between them, so half to double is
// FPConvert(64, FPConvert(32, value)). The other way round rounds twice, once at each step. A
// value already of the requested size is refused, as in UConvert.
Value IREmitter::FPConvert(size_t result_bitsize, const Value& value) {
    const Type type = value.Type();
    switch (result_bitsize) {
    case 16:
        if (type == Type::F32) {
            return Inst<F16>(Opcode::ConvertF16F32, value);
        }
        break;
    case 32:
        if (type == Type::F64) {
            return Inst<F32>(Opcode::ConvertF32F64, value);
        }
        if (type == Type::F16) {
            return Inst<F32>(Opcode::ConvertF32F16, value);
        }
        break;
    case 64:
        if (type == Type::F32) {
            return Inst<F64>(Opcode::ConvertF64F32, value);
        }
        break;
    default:
        break;
    }
    UNREACHABLE_MSG("Conversion from {} to {} bits", type, result_bitsize);
}

// The four cube methods emit separate instructions that share nothing but their operands. Give
// them the same x, y and z, or the coordinates may belong to another face than the index. The
// index is an F32 like the other three results, so integer use needs a conversion such as
// ConvertFToU(32, ...).
F32 IREmitter::CubeFaceIndex(const F32& x, const F32& y, const F32& z) {
    return Inst<F32>(Opcode::CubeFaceIndex, x, y, z);
}

F32 IREmitter::CubeFaceCoordS(const F32& x, const F32& y, const F32& z) {
    return Inst<F32>(Opcode::CubeFaceCoordS, x, y, z);
}

F32 IREmitter::CubeFaceCoordT(const F32& x, const F32& y, const F32& z) {
    return Inst<F32>(Opcode::CubeFaceCoordT, x, y, z);
}

F32 IREmitter::CubeFaceMajorAxis(const F32& x, const F32& y, const F32& z) {
    return Inst<F32>(Opcode::CubeFaceMajorAxis, x, y, z);
}

// Has no operands, so two reads look identical as instructions. A pass that merged them would turn
// an elapsed time, ISub of two reads, into zero.
U64 IREmitter::Memtime() {
    return Inst<U64>(Opcode::Memtime);
}

} // namespace Shader::IR
