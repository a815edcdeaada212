/*
 * Recursion walks the operand tree: immediates end it, and an instruction evaluates its arguments
 * through the same function before combining them. Nothing is cached, so an operand used twice is
 * computed again at each use. Every intermediate travels as a u64, and each opcode case picks how
 * much of it to read. Failures are non-fatal: the test is marked failed and evaluation carries on
 * with 0.
 */
#pragma once

// Evaluates a value of straight-line IR built from immediates, for the tests that check a
// lowering's arithmetic against the C++ result. Scalars come back as their bits; a U32x2 as
// low | high << 32. An opcode it does not know fails the test.

#include "shader_translator/ir/microinstruction.h"
#include "shader_translator/ir/value.h"
#include <bit>
#include <cmath>
#include <gtest/gtest.h>

namespace Test::IR {

inline u64 Eval(const Shader::IR::Value& value) {
    using namespace Shader::IR;
    switch (value.Tag()) {
    case Type::U1:
        return value.U1() ? 1 : 0;
    case Type::U32:
        return value.U32();
    case Type::U64:
        return value.U64();
    case Type::F32:
        return std::bit_cast<u32>(value.F32());
    case Type::F64:
        return std::bit_cast<u64>(value.F64());
    case Type::Opaque:
        break;
    default:
        ADD_FAILURE() << "no value for tag " << static_cast<u32>(value.Tag());
        return 0;
    }
    const Inst& inst = *value.GetInst();
    // Keeps all 64 bits, which a U32x2 operand needs; a32 drops the high half.
    const auto a = [&](u32 i) { return Eval(inst.Arg(i)); };
    const auto a32 = [&](u32 i) { return static_cast<u32>(Eval(inst.Arg(i))); };
    const auto f = [&](u32 i) { return std::bit_cast<f32>(a32(i)); };
    switch (inst.GetOpcode()) {
    case Opcode::BitCastU32F32:
    case Opcode::BitCastF32U32:
        return a(0);
    case Opcode::BitwiseAnd32:
        return a32(0) & a32(1);
    case Opcode::BitwiseOr32:
        return a32(0) | a32(1);
    case Opcode::BitwiseNot32:
        return ~a32(0);
    case Opcode::IAdd32:
        return static_cast<u32>(a32(0) + a32(1));
    case Opcode::ISub32:
        return static_cast<u32>(a32(0) - a32(1));
    case Opcode::IMul32:
        return static_cast<u32>(a32(0) * a32(1));
    case Opcode::UDiv32:
        // A zero divisor yields 0 here, since dividing by it in C++ would be undefined.
        return a32(1) == 0 ? 0 : a32(0) / a32(1);
    case Opcode::UMod32:
        return a32(1) == 0 ? 0 : a32(0) % a32(1);
    case Opcode::ShiftLeftLogical32:
        return static_cast<u32>(a32(0) << (a32(1) & 31));
    case Opcode::ShiftRightLogical32:
        return a32(0) >> (a32(1) & 31);
    case Opcode::BitFieldUExtract: {
        const u32 count = a32(2);
        const u32 field = a32(0) >> a32(1);
        // Shifting 1u by 32 is undefined, so wide counts skip the mask. Base 0xABCD, offset 4,
        // count 8: 0xABC & 0xFF = 0xBC.
        return count >= 32 ? field : field & ((1u << count) - 1);
    }
    case Opcode::ULessThan32:
        return a32(0) < a32(1);
    case Opcode::IEqual32:
        return a32(0) == a32(1);
    case Opcode::INotEqual32:
        return a32(0) != a32(1);
    case Opcode::LogicalOr:
        return a(0) | a(1);
    case Opcode::LogicalAnd:
        return a(0) & a(1);
    case Opcode::LogicalNot:
        // Flips bit 0 only, so a U1 stays 0 or 1; ~ would set the upper bits.
        return a(0) ^ 1;
    case Opcode::SelectU32:
        // Only the chosen arm is evaluated, so an unknown opcode in the other goes unreported.
        return a(0) != 0 ? a(1) : a(2);
    case Opcode::FPIsNan32:
        return std::isnan(f(0));
    case Opcode::FPIsInf32:
        return std::isinf(f(0));
    case Opcode::CompositeConstructU32x2:
        // The high word uses the u64 reader because a u32 cannot be shifted by 32.
        return a32(0) | (a(1) << 32);
    case Opcode::CompositeExtractU32x2:
        // Index 0 shifts by 0 and index 1 by 32; the cast then drops the other element.
        return static_cast<u32>(a(0) >> (32 * a32(1)));
    default:
        ADD_FAILURE() << "cannot evaluate " << NameOf(inst.GetOpcode());
        return 0;
    }
}

} // namespace Test::IR
