// For devices without double precision: every double operation becomes its single-precision
// twin, conversions between the two vanish, double immediates become singles, and the two
// operations that move a double's bit pattern to and from a pair of words re-encode between
// the double and the single layout.
//
// The narrowing truncates the mantissa (round toward zero). Doubles too small for a single
// normal (double subnormals included) become a zero of their sign, doubles too large become
// an infinity of their sign, and NaNs stay NaNs. Widening keeps every single normal exactly;
// single subnormals become a zero of their sign.

#include "common/assert.h"
#include "shader_translator/ir/ir_emitter.h"
#include "shader_translator/ir/passes/passes.h"
#include "shader_translator/ir/program.h"
#include <bit>
#include <optional>

namespace Shader::IR {

namespace {

std::optional<Opcode> SingleTwin(Opcode op) {
    switch (op) {
// Joins the name with 64 and 32, so TWIN(FPAdd) maps FPAdd64 to FPAdd32. An entry compiles only if
// both opcodes exist.
#define TWIN(name)                                                                                 \
    case Opcode::name##64:                                                                         \
        return Opcode::name##32;
        TWIN(FPAbs)
        TWIN(FPAdd)
        TWIN(FPFma)
        TWIN(FPMax)
        TWIN(FPMin)
        TWIN(FPMul)
        TWIN(FPDiv)
        TWIN(FPNeg)
        TWIN(FPRecip)
        TWIN(FPRecipSqrt)
        TWIN(FPSaturate)
        TWIN(FPClamp)
        TWIN(FPRoundEven)
        TWIN(FPFloor)
        TWIN(FPCeil)
        TWIN(FPTrunc)
        TWIN(FPFract)
        TWIN(FPFrexpSig)
        TWIN(FPFrexpExp)
        TWIN(FPOrdEqual)
        TWIN(FPUnordEqual)
        TWIN(FPOrdNotEqual)
        TWIN(FPUnordNotEqual)
        TWIN(FPOrdLessThan)
        TWIN(FPUnordLessThan)
        TWIN(FPOrdGreaterThan)
        TWIN(FPUnordGreaterThan)
        TWIN(FPOrdLessThanEqual)
        TWIN(FPUnordLessThanEqual)
        TWIN(FPOrdGreaterThanEqual)
        TWIN(FPUnordGreaterThanEqual)
        TWIN(FPIsNan)
        TWIN(FPIsInf)
#undef TWIN
    case Opcode::ConvertS32F64:
        return Opcode::ConvertS32F32;
    case Opcode::ConvertF64S32:
        return Opcode::ConvertF32S32;
    case Opcode::ConvertF64U32:
        return Opcode::ConvertF32U32;
    default:
        // No twin: the pass then tries the conversions and bit-pattern operations that need more
        // than a new opcode.
        return std::nullopt;
    }
}

// Exponent fields of doubles whose single has a normal exponent (1 to 254).
constexpr u32 BiasDifference = 1023 - 127;
// This is 897, the double exponent field that becomes 1 in a single. With 254 normal exponents,
// the fields 897 to 1150 map to 1 to 254.
constexpr u32 LowestNormal = BiasDifference + 1;
constexpr u32 NormalCount = 254;

// For 1.0 the exponent field is 1023, which becomes 127 and gives 0x3F800000.
u32 NarrowDoubleBits(u64 bits) {
    const u32 sign = static_cast<u32>(bits >> 63);
    const u32 exponent = static_cast<u32>(bits >> 52) & 0x7FF;
    const u64 fraction = bits & ((u64{1} << 52) - 1);
    // A double has 52 fraction bits and a single 23, so the low 29 are dropped without rounding.
    u32 mantissa = static_cast<u32>(fraction >> 29);
    u32 single_exponent = 0;
    if (exponent == 0x7FF) {
        single_exponent = 0xFF;
        if (fraction != 0) {
            // A NaN whose set bits all lie among the dropped 29 would otherwise turn into an
            // infinity. Setting the top mantissa bit keeps it a NaN.
            mantissa |= 0x400000;
        }
    } else if (exponent - LowestNormal < NormalCount) {
        // The unsigned subtraction in the test wraps for fields below 897 to a huge number, so one
        // comparison checks both ends of the range.
        single_exponent = exponent - BiasDifference;
    } else {
        single_exponent = exponent < LowestNormal ? 0 : 0xFF;
        // Must be cleared: leftover bits would make a NaN out of the infinity or a subnormal out
        // of the zero.
        mantissa = 0;
    }
    return (sign << 31) | (single_exponent << 23) | mantissa;
}

Value NarrowImmediate(const Value& value) {
    // Anything but a double immediate passes through, so callers can hand in any argument.
    if (value.Tag() != Type::F64) {
        return value;
    }
    return Value{std::bit_cast<f32>(NarrowDoubleBits(std::bit_cast<u64>(value.F64())))};
}

/// Double words (low, high) to the single's bits, as NarrowDoubleBits computes them.
F32 NarrowDouble(IREmitter& ir, const Value& words) {
    const U32 lo{ir.CompositeExtract(words, 0)};
    const U32 hi{ir.CompositeExtract(words, 1)};
    const U32 sign = ir.BitFieldExtract(hi, ir.Imm32(31u), ir.Imm32(1u));
    const U32 exponent = ir.BitFieldExtract(hi, ir.Imm32(20u), ir.Imm32(11u));
    const U32 mantissa_high = ir.BitFieldExtract(hi, ir.Imm32(0u), ir.Imm32(20u));
    // The 23 mantissa bits are the 20 in the high word followed by the top three of the low word.
    const U32 mantissa_low = ir.BitFieldExtract(lo, ir.Imm32(29u), ir.Imm32(3u));
    const U32 mantissa{
        ir.BitwiseOr(ir.ShiftLeftLogical(mantissa_high, ir.Imm32(3u)), mantissa_low)};

    const U1 is_special = ir.IEqual(exponent, ir.Imm32(0x7FFu));
    // Unsigned comparison, with the same wrap-around as in NarrowDoubleBits.
    const U1 in_range =
        ir.ILessThan(ir.ISub(exponent, ir.Imm32(LowestNormal)), ir.Imm32(NormalCount), false);
    const U1 too_small = ir.ILessThan(exponent, ir.Imm32(LowestNormal), false);
    const U32 out_exponent{ir.Select(too_small, ir.Imm32(0u), ir.Imm32(0xFFu))};
    const U32 finite_exponent{
        ir.Select(in_range, ir.ISub(exponent, ir.Imm32(BiasDifference)), out_exponent)};
    const U32 finite_mantissa{ir.Select(in_range, mantissa, ir.Imm32(0u))};
    // Tests the whole low word, not just the three bits kept, so a NaN marked only in the dropped
    // bits is still recognised.
    const U1 has_fraction = ir.INotEqual(ir.BitwiseOr(mantissa_high, lo), ir.Imm32(0u));
    const U32 nan_mantissa{
        ir.BitwiseOr(mantissa, ir.Select(has_fraction, ir.Imm32(0x400000u), ir.Imm32(0u)))};
    // The special case is selected last because field 0x7FF is also out of range, and the finite
    // path alone would turn a NaN into an infinity.
    const U32 new_exponent{ir.Select(is_special, ir.Imm32(0xFFu), finite_exponent)};
    const U32 new_mantissa{ir.Select(is_special, nan_mantissa, finite_mantissa)};
    const U32 bits{
        ir.BitwiseOr(ir.ShiftLeftLogical(sign, ir.Imm32(31u)),
                     ir.BitwiseOr(ir.ShiftLeftLogical(new_exponent, ir.Imm32(23u)), new_mantissa))};
    return ir.BitCastF32U32(bits);
}

/// A single to the words (low, high) of the double of the same value.
Value WidenSingle(IREmitter& ir, const F32& value) {
    const U32 bits = ir.BitCastU32F32(value);
    const U32 sign = ir.BitFieldExtract(bits, ir.Imm32(31u), ir.Imm32(1u));
    const U32 exponent = ir.BitFieldExtract(bits, ir.Imm32(23u), ir.Imm32(8u));
    const U32 mantissa = ir.BitFieldExtract(bits, ir.Imm32(0u), ir.Imm32(23u));
    // True for zeros and subnormals alike; clearing the mantissa below turns both into zero.
    const U1 is_zero = ir.IEqual(exponent, ir.Imm32(0u));
    const U32 kept{ir.Select(is_zero, ir.Imm32(0u), mantissa)};
    // Splits the 23 bits over the two words: for 1.5 the mantissa 0x400000 gives 0x80000 here, and
    // the high word becomes 0x3FF80000.
    const U32 mantissa_high = ir.BitFieldExtract(kept, ir.Imm32(3u), ir.Imm32(20u));
    const U32 mantissa_low = ir.BitFieldExtract(kept, ir.Imm32(0u), ir.Imm32(3u));
    const U32 widened{ir.IAdd(exponent, ir.Imm32(BiasDifference))};
    const U32 e2{ir.Select(is_zero, ir.Imm32(0u), widened)};
    // Infinities and NaNs need the field 0x7FF. Adding the bias difference to 255 gives only 1151,
    // an ordinary finite exponent.
    const U32 e3{ir.Select(ir.IEqual(exponent, ir.Imm32(0xFFu)), ir.Imm32(0x7FFu), e2)};
    const U32 hi{ir.BitwiseOr(ir.ShiftLeftLogical(sign, ir.Imm32(31u)),
                              ir.BitwiseOr(ir.ShiftLeftLogical(e3, ir.Imm32(20u)), mantissa_high))};
    const U32 lo{ir.ShiftLeftLogical(mantissa_low, ir.Imm32(29u))};
    return ir.CompositeConstruct(lo, hi);
}

void NarrowImmediateArgs(Inst& inst) {
    const u32 num_args = inst.NumArgs();
    for (u32 i = 0; i < num_args; ++i) {
        const Value arg = inst.Arg(i);
        if (arg.Tag() == Type::F64) {
            inst.SetArg(i, NarrowImmediate(arg));
        }
    }
}

} // namespace

void LowerFp64ToFp32Pass(Program& program) {
    for (Block* const block : program.blocks) {
        for (auto it = block->begin(); it != block->end();) {
            Inst& inst = *it;
            // Stepping first keeps the iterator valid while the current instruction is replaced.
            ++it;
            const Opcode op = inst.GetOpcode();
            // The pass has to run while the program holds no phis; meeting one is treated as an
            // error.
            if (op == Opcode::Phi) {
                UNREACHABLE_MSG("Cannot transition into Phi");
            }
            if (const std::optional<Opcode> twin = SingleTwin(op)) {
                // The instruction stays in place under its new opcode, so its users need no
                // update. Its double immediates must follow, or a single operation would receive
                // double operands.
                inst.ReplaceOpcode(*twin);
                NarrowImmediateArgs(inst);
                continue;
            }
            switch (op) {
            case Opcode::ConvertF32F64:
            case Opcode::ConvertF64F32:
                // Both sides are singles now, so users take the operand directly, narrowed first
                // if it is a double immediate.
                inst.ReplaceUsesWith(NarrowImmediate(inst.Arg(0)));
                break;
            case Opcode::PackDouble2x32: {
                IREmitter ir{*block, inst};
                inst.ReplaceUsesWith(NarrowDouble(ir, inst.Arg(0)));
                break;
            }
            case Opcode::UnpackDouble2x32: {
                IREmitter ir{*block, inst};
                // The operand may still be a double immediate, which has to be narrowed before it
                // can be handled as an F32.
                inst.ReplaceUsesWith(WidenSingle(ir, F32{NarrowImmediate(inst.Arg(0))}));
                break;
            }
            default:
                break;
            }
        }
    }
}

} // namespace Shader::IR
