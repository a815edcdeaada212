/*
 * Runs single floating-point instructions on a device and compares the bits of their results with
 * a table, then checks the emitted SPIR-V for rounding decorations and validity. Apply wraps a
 * case into a complete program that loads the operands from one buffer, applies the operation and
 * stores one word to another. The other tests never run their programs and only look at the module
 * Build returns. All of them append to the fixture's current block, which is reset between
 * programs.
 */
#include <bit>
#include <cmath>
#include <limits>
#include <gtest/gtest.h>
#include "compute_program.h"

namespace Test::IR {
namespace {

// Reinterprets the float instead of converting it: 1.0f gives 0x3F800000, and -0.0f differs from
// 0.0f although the two compare equal as floats.
u32 Bits(float value) {
    return std::bit_cast<u32>(value);
}

struct Case {
    Opcode op;
    std::vector<float> args;
    u32 expected; ///< the result's bits (a boolean as 0 or 1)
};

/// One instruction over operands loaded from the input buffer, on the device.
class FloatEmitterTest : public ComputeProgramTest {
protected:
    u32 Apply(const Case& c) {
        // Apply is called once per case on the same fixture, so the previous program is dropped
        // before the buffers are added again.
        Reset();
        const u32 in = AddBuffer(Type::F32, false);
        const u32 out = AddBuffer(Type::U32, true);
        std::vector<Value> args;
        std::vector<u32> input;
        for (u32 i = 0; i < c.args.size(); ++i) {
            // Operand i is element i of the input buffer. Being loaded at run time, it is not a
            // constant that could be folded while compiling.
            Inst* const value = block->PrependNewInst(block->end(), Opcode::LoadBufferF32,
                                                      {Value{in}, Value{i}});
            args.push_back(Value{value});
            input.push_back(Bits(c.args[i]));
        }
        // The exponent is an integer, but the operands travel as floats. The case stores the bits
        // of 3u in a float, and this cast recovers the 3, so 1.5 * 2^3 gives 12.
        if (c.op == Opcode::FPLdexp) {
            args[1] = Value{block->PrependNewInst(block->end(), Opcode::BitCastU32F32, {args[1]})};
        }
        Inst* const result = block->PrependNewInst(block->end(), c.op, args);
        Value bits{result};
        const Type type = result->Type();
        // The store takes a U32. A float is passed on by its bits and a boolean becomes 1 or 0,
        // while an integer result such as that of FPFrexpExp32 needs no change.
        if (type == Type::F32) {
            bits = Value{block->PrependNewInst(block->end(), Opcode::BitCastU32F32, {bits})};
        } else if (type == Type::U1) {
            bits = Value{block->PrependNewInst(block->end(), Opcode::SelectU32,
                                               {bits, Value{1u}, Value{0u}})};
        }
        block->PrependNewInst(block->end(), Opcode::StoreBufferU32, {Value{out}, Value{0u}, bits});
        const auto got = Run(input, 1);
        // No case expects this value, so a run without output fails the comparison instead of
        // reading an empty vector.
        return got.empty() ? 0xDEADBEEF : got[0];
    }
};

TEST_F(FloatEmitterTest, ResultsMatchTheReference) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Sine and cosine take their operand in turns, not radians: a quarter turn has sine 1 and half
    // a turn has cosine -1. Frexp splits 0.375 into 0.75 * 2^-1, and the exponent -1 reads as
    // 0xFFFFFFFF. The fraction of -1.25 is measured from the floor, -1.25 - (-2) = 0.75, and 2.5
    // rounds to the even 2. With a NaN operand, ordered comparisons are false and unordered ones
    // true.
    const Case cases[] = {
        {Opcode::FPSin, {0.25f}, Bits(1.0f)},
        {Opcode::FPCos, {0.5f}, Bits(-1.0f)},
        {Opcode::FPSaturate32, {-0.5f}, Bits(0.0f)},
        {Opcode::FPSaturate32, {0.5f}, Bits(0.5f)},
        {Opcode::FPSaturate32, {7.0f}, Bits(1.0f)},
        {Opcode::FPFrexpSig32, {0.375f}, Bits(0.75f)},
        {Opcode::FPFrexpExp32, {0.375f}, 0xFFFFFFFF},
        {Opcode::FPMedTri32, {3.0f, 1.0f, 2.0f}, Bits(2.0f)},
        {Opcode::FPMinTri32, {3.0f, 1.0f, 2.0f}, Bits(1.0f)},
        {Opcode::FPMaxTri32, {3.0f, 1.0f, 2.0f}, Bits(3.0f)},
        {Opcode::FPRecip32, {4.0f}, Bits(0.25f)},
        {Opcode::FPFma32, {2.0f, 3.0f, 1.0f}, Bits(7.0f)},
        {Opcode::FPClamp32, {5.0f, 1.0f, 2.0f}, Bits(2.0f)},
        {Opcode::FPLdexp, {1.5f, std::bit_cast<float>(3u)}, Bits(12.0f)},
        {Opcode::FPFract32, {-1.25f}, Bits(0.75f)},
        {Opcode::FPRoundEven32, {2.5f}, Bits(2.0f)},
        {Opcode::FPTrunc32, {-2.5f}, Bits(-2.0f)},
        {Opcode::FPNeg32, {0.0f}, Bits(-0.0f)},
        {Opcode::FPOrdEqual32, {nan, nan}, 0},
        {Opcode::FPUnordEqual32, {nan, 1.0f}, 1},
        {Opcode::FPOrdLessThan32, {1.0f, 2.0f}, 1},
        {Opcode::FPUnordGreaterThanEqual32, {1.0f, 2.0f}, 0},
        {Opcode::FPIsNan32, {nan}, 1},
        {Opcode::FPIsInf32, {-std::numeric_limits<float>::infinity()}, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Apply(c), c.expected) << NameOf(c.op) << " of " << c.args[0];
    }
}

TEST_F(FloatEmitterTest, ContractionIsForbiddenOnlyWhereRoundingMatters) {
    AddBuffer(Type::F32, false);
    const auto count = [&](Opcode op, u32 args) {
        Reset(false);
        // One undefined value serves as every operand. The program is only disassembled, so the
        // values do not matter.
        std::vector<Value> values(args, Value{block->PrependNewInst(block->end(), Opcode::UndefF32)});
        block->PrependNewInst(block->end(), op, values);
        const std::string text = ::Test::DisassembleSpirv(Build());
        std::size_t n = 0;
        // Each search resumes one character past the last hit and ends when nothing more is found.
        for (std::size_t at = text.find("NoContraction"); at != std::string::npos;
             at = text.find("NoContraction", at + 1)) {
            ++n;
        }
        return n;
    };
    // The add, the multiply and the fused form each carry one decoration. The reciprocal, square
    // root and sine must carry none.
    EXPECT_EQ(count(Opcode::FPAdd32, 2), 1u);
    EXPECT_EQ(count(Opcode::FPMul32, 2), 1u);
    EXPECT_EQ(count(Opcode::FPFma32, 3), 1u);
    EXPECT_EQ(count(Opcode::FPRecip32, 1), 0u);
    EXPECT_EQ(count(Opcode::FPSqrt, 1), 0u);
    EXPECT_EQ(count(Opcode::FPSin, 1), 0u);
}

TEST_F(FloatEmitterTest, TrinaryAndDoubleFormsValidate) {
    profile.supports_trinary_minmax = true;
    // The F64 instructions below need 64-bit floats, so the info has to announce them before Build
    // runs.
    info.uses_fp64 = 1;
    AddBuffer(Type::F32, false);
    Inst* const a = block->PrependNewInst(block->end(), Opcode::UndefF32);
    block->PrependNewInst(block->end(), Opcode::FPMedTri32, {Value{a}, Value{a}, Value{a}});
    // Widening a gives the F64 operand shared by the remaining instructions.
    Inst* const d = block->PrependNewInst(block->end(), Opcode::ConvertF64F32, {Value{a}});
    for (const Opcode op : {Opcode::FPAdd64, Opcode::FPOrdLessThan64}) {
        block->PrependNewInst(block->end(), op, {Value{d}, Value{d}});
    }
    block->PrependNewInst(block->end(), Opcode::FPFrexpExp64, {Value{d}});
    block->PrependNewInst(block->end(), Opcode::FPSaturate64, {Value{d}});
    const auto words = Build();
    EXPECT_EQ(::Test::ValidateSpirv(words), "");
    // With trinary support switched on in the profile, the median has to come out as this one
    // extended instruction.
    EXPECT_NE(::Test::DisassembleSpirv(words).find("FMid3AMD"), std::string::npos);
    Reset(false);
    block->PrependNewInst(block->end(), Opcode::FPCmpClass32, {Value{1.0f}, Value{1u}});
    // The whole report is compared, including the line that names the opcode being emitted.
    EXPECT_EQ(ReportOf([&] { Build(); }), "Unreachable code!\nwhile emitting FPCmpClass32");
}

} // namespace
} // namespace Test::IR
