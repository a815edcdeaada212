/*
 * Checks the pass that replaces 64-bit float work by 32-bit work. Two tests feed constant bit
 * patterns through the pack and unpack instructions, run the pass once over the whole batch, then
 * evaluate what the stores read and compare it with the host's own conversion. The others compare
 * a full listing after the pass and the report for a phi. Cases are kept as pointers to the
 * stores, because the pass swaps the values that the stores read.
 */
#include "ir_eval.h"
#include "pass_fixture.h"
#include <bit>
#include <cfenv>
#include <cfloat>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace Test::IR {
namespace {

class Fp64LoweringTest : public IrPassTest {
protected:
    Fp64LoweringTest() { NewBlock(); }
    std::string Run() { return RunPass(LowerFp64ToFp32Pass); }

    /// The single bits the lowering makes of a double's bit pattern.
    Inst* Narrow(u64 bits) {
        // Both halves are immediates, low word first, so the lowered result can be evaluated to a
        // plain number.
        IREmitter ir = At(0);
        const Value words = ir.CompositeConstruct(ir.Imm32(static_cast<u32>(bits)),
                                                  ir.Imm32(static_cast<u32>(bits >> 32)));
        return Sunk(ir.Inst(Opcode::BitCastU32F32, ir.PackDouble2x32(words)));
    }
    /// The double words the lowering makes of a single carried where a double was.
    Inst* Widen(f32 value) {
        IREmitter ir = At(0);
        return Sunk(ir.UnpackDouble2x32(F64{ir.FPConvert(64, ir.Imm32(value))}));
    }
    /// The store that reads value; the lowering changes what it reads.
    Inst* Sunk(const Value& value) {
        Sink(0, value);
        // The store is the last instruction right after Sink, so nothing may be inserted between
        // the two lines. Its argument 2 is the stored value.
        return &program.blocks[0]->back();
    }
};

f32 TowardZero(f64 value) {
    const int previous = std::fegetround();
    // The rounding mode belongs to the thread, so it is restored below. The volatile variables
    // keep the compiler from folding the conversion or moving it out of the span where truncation
    // is set.
    std::fesetround(FE_TOWARDZERO);
    volatile f64 source = value;
    volatile f32 result = static_cast<f32>(source);
    std::fesetround(previous);
    return result;
}

TEST_F(Fp64LoweringTest, NarrowedDoublesMatchTheTruncatingConversion) {
    // A fixed seed gives the same cases on every run.
    std::mt19937_64 random{1234};
    std::vector<std::pair<Inst*, f64>> cases;
    const auto add = [&](f64 d) { cases.emplace_back(Narrow(std::bit_cast<u64>(d)), d); };
    for (int i = 0; i < 400; ++i) {
        // Exponents across the whole double range, both signs, arbitrary mantissas.
        const u64 bits = random();
        add(std::bit_cast<f64>(bits));
        // And as many within the single range.
        const u64 exponent = 1023 - 140 + random() % 280;
        // The mask keeps the sign and the mantissa and clears the exponent, which is then put in
        // at bit 52. Exponents run from 883 to 1162, that is from 2^-140 to 2^139, so both ends of
        // the single range are crossed.
        add(std::bit_cast<f64>((bits & 0x800FFFFFFFFFFFFF) | (exponent << 52)));
    }
    for (const f64 d :
         {1.0, -0.0, 0.0, static_cast<f64>(FLT_MAX), static_cast<f64>(FLT_MIN),
          -static_cast<f64>(FLT_MIN), 1e-300, -1e300, 4.9e-324,
          std::numeric_limits<f64>::infinity(), -std::numeric_limits<f64>::infinity(),
          std::numeric_limits<f64>::quiet_NaN(), std::bit_cast<f64>(u64{0x7FF0000000000001}),
          std::bit_cast<f64>(u64{0xFFF0000000000100})}) {
        add(d);
    }
    Run();
    for (const auto& [inst, d] : cases) {
        const f32 got = std::bit_cast<f32>(static_cast<u32>(Eval(inst->Arg(2))));
        const std::string what = fmt::format("{:#018x}", std::bit_cast<u64>(d));
        if (std::isnan(d)) {
            EXPECT_TRUE(std::isnan(got)) << what;
            EXPECT_EQ(std::signbit(got), std::signbit(d)) << what;
        } else if (std::fabs(d) > FLT_MAX) {
            // Too large a value must become infinity, which truncation would not give: 1e300
            // truncates to FLT_MAX. That is why this range has its own branch.
            EXPECT_EQ(got, std::copysign(std::numeric_limits<f32>::infinity(), d)) << what;
        } else if (std::fabs(d) < FLT_MIN) {
            // Results that would be subnormal singles are flushed to a zero that keeps the sign,
            // so 1e-300 gives 0.
            EXPECT_EQ(std::bit_cast<u32>(got), std::signbit(d) ? 0x80000000u : 0u) << what;
        } else {
            EXPECT_EQ(std::bit_cast<u32>(got), std::bit_cast<u32>(TowardZero(d))) << what;
        }
    }
}

TEST_F(Fp64LoweringTest, WidenedSinglesAreTheSameNumbers) {
    std::mt19937 random{99};
    std::vector<std::pair<Inst*, f32>> cases;
    const auto add = [&](f32 f) { cases.emplace_back(Widen(f), f); };
    for (int i = 0; i < 300; ++i) {
        add(std::bit_cast<f32>(static_cast<u32>(random())));
    }
    for (const f32 f : {1.0f, -0.0f, 0.0f, FLT_MAX, FLT_MIN, std::numeric_limits<f32>::infinity(),
                        std::bit_cast<f32>(0x7FC00000u), std::bit_cast<f32>(0x00000001u),
                        std::bit_cast<f32>(0x807FFFFFu)}) {
        add(f);
    }
    Run();
    for (const auto& [inst, f] : cases) {
        const u64 got = Eval(inst->Arg(2));
        const std::string what = fmt::format("{:#010x}", std::bit_cast<u32>(f));
        if (std::isnan(f)) {
            // Only being a NaN is required here; sign and payload are not compared.
            EXPECT_TRUE(std::isnan(std::bit_cast<f64>(got))) << what;
        } else if (std::fpclassify(f) == FP_SUBNORMAL) {
            // Subnormal inputs count as zero with their sign: 0x807FFFFF widens to just bit 63.
            EXPECT_EQ(got, std::signbit(f) ? u64{1} << 63 : 0) << what;
        } else {
            EXPECT_EQ(got, std::bit_cast<u64>(static_cast<f64>(f))) << what;
        }
    }
}

TEST_F(Fp64LoweringTest, DoubleOperationsBecomeSingleOnesAndImmediatesFollow) {
    IREmitter ir = At(0);
    const F32 a = ir.UndefF32();
    const F64 wide{ir.FPConvert(64, a)};
    // Immediates are narrowed with their users: 2.5 stays 2.5, 1e300 below becomes infinity and
    // -1e-300 becomes -0. The two conversions between widths vanish, so the add reads the
    // undefined single directly and the bit cast reads the product.
    const F64 sum{ir.FPAdd(wide, ir.Imm64(2.5))};
    const U1 less = ir.FPLessThan(sum, ir.Imm64(1e300));
    Sink(0, ir.Select(less, ir.Imm32(1u), ir.Imm32(0u)));
    Sink(0, ir.BitCastU32F32(F32{ir.FPConvert(32, ir.FPMul(sum, ir.Imm64(-1e-300)))}));
    Sink(0, ir.ConvertFToS(32, sum));
    Sink(0, ir.IAdd(ir.UndefU32(), ir.Imm32(1u)));
    EXPECT_EQ(Run(), "Block $0 predecessors []\n"
                     "%2     = UndefF32 (uses: 1)\n"
                     "         Void\n"
                     "%3     = FPAdd32 %2, #2.5 (uses: 3)\n"
                     "%4     = FPOrdLessThan32 %3, #inf (uses: 1)\n"
                     "%5     = SelectU32 %4, #1, #0 (uses: 1)\n"
                     "         StoreBufferU32 #0, #0, %5\n"
                     "%6     = FPMul32 %3, #-0 (uses: 1)\n"
                     "         Void\n"
                     "%7     = BitCastU32F32 %6 (uses: 1)\n"
                     "         StoreBufferU32 #0, #0, %7\n"
                     "%8     = ConvertS32F32 %3 (uses: 1)\n"
                     "         StoreBufferU32 #0, #0, %8\n"
                     "%9     = UndefU32 (uses: 1)\n"
                     "%10    = IAdd32 %9, #1 (uses: 1)\n"
                     "         StoreBufferU32 #0, #0, %10\n"
                     "\n");
}

TEST_F(Fp64LoweringTest, PhisAreRefused) {
    Block* const block = program.blocks[0];
    Inst* const phi = block->PrependNewInst(block->end(), Opcode::Phi);
    // The phi is refused even though its type is F32, so the pass has to run on a program without
    // phis.
    phi->SetFlags(u64{static_cast<u32>(Type::F32)});
    EXPECT_EQ(ReportOf([&] { LowerFp64ToFp32Pass(program); }),
              "Unreachable code!\nCannot transition into Phi");
}

} // namespace
} // namespace Test::IR
