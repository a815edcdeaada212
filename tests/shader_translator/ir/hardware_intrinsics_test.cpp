/*
 * Checks the pass that rewrites instructions standing for hardware features into plain IR: float
 * class tests, lane-masked bit counts and reads of the packed ancillary register. The class tests
 * are evaluated over a table of inputs and masks against a host-side model, and the other rewrites
 * are compared as full listings. Operands that the pass has to know as constants, and bit ranges
 * it does not serve, must end in a report. Values are stored through sinks so that they have a
 * user when the pass runs.
 */
#include "ir_eval.h"
#include "pass_fixture.h"
#include <bit>
#include <cfloat>
#include <cmath>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace Test::IR {
namespace {

class HardwareIntrinsicsTest : public IrPassTest {
protected:
    HardwareIntrinsicsTest() { NewBlock(); }
    std::string Run() { return RunPass(LowerHardwareIntrinsics); }
    /// FPCmpClass32(x, mask) with a sink; returns the sink's operand after the pass.
    Inst* CmpClass(const Value& x, const Value& mask) {
        const Value test = At(0).Inst(Opcode::FPCmpClass32, x, mask);
        // The test yields a U1, so a select turns it into the 0 or 1 that the 32-bit store can
        // take. Returning the select rather than the test matters, because the pass may replace
        // the test but the select stays and reads the replacement.
        const Value as_u32 = At(0).Select(U1{test}, At(0).Imm32(1u), At(0).Imm32(0u));
        Sink(0, as_u32);
        return as_u32.GetInst();
    }
};

/// The class bit of the mask that x belongs to.
u32 ClassBit(f32 x) {
    const bool negative = std::signbit(x);
    // Bits 0 and 1 are the signaling and quiet NaNs. From there the classes go up in numeric
    // order, from negative infinity at 2 to positive infinity at 9, so the two signs of a class
    // add up to 11. For example, -1.0f is bit 3 and is accepted by mask 0x8, while 1.5f is bit 8
    // and needs 0x100.
    switch (std::fpclassify(x)) {
    case FP_NAN:
        // The top mantissa bit tells the NaNs apart: 0x7FC00000 has it and gives 1, 0x7F800001
        // lacks it and gives 0. The sign plays no part.
        return (std::bit_cast<u32>(x) & 0x400000) != 0 ? 1 : 0;
    case FP_INFINITE:
        return negative ? 2 : 9;
    case FP_NORMAL:
        return negative ? 3 : 8;
    case FP_SUBNORMAL:
        return negative ? 4 : 7;
    default:
        return negative ? 5 : 6;
    }
}

TEST_F(HardwareIntrinsicsTest, ClassTestAcceptsExactlyTheClassesOfItsMask) {
    // The inputs take the edges of the classes, such as the smallest and largest denormal, since a
    // wrong comparison bound would show there first.
    const std::vector<u32> inputs = {
        0x7F800001,
        0x7FBFFFFF,
        0xFFA00000, // signaling NaNs
        0x7FC00000,
        0xFFFFFFFF,
        0x7FC00001, // quiet NaNs
        0xFF800000,
        0x7F800000, // infinities
        std::bit_cast<u32>(-1.0f),
        std::bit_cast<u32>(-FLT_MAX),
        std::bit_cast<u32>(-FLT_MIN),
        std::bit_cast<u32>(1.5f),
        std::bit_cast<u32>(FLT_MAX),
        std::bit_cast<u32>(FLT_MIN),
        0x80000001,
        0x807FFFFF,
        0x00000001,
        0x007FFFFF, // denormals
        0x80000000,
        0x00000000, // zeros
    };
    std::vector<u32> masks;
    for (u32 bit = 0; bit < 10; ++bit) {
        masks.push_back(1u << bit);
    }
    // The short forms, masks that merely contain them, none and all.
    for (const u32 mask : {0x3u, 0x204u, 0x1F8u, 0x3FFu, 0x1FBu, 0x1F9u, 0x0u, 0x0A5u, 0xC03u}) {
        // Mask 0x3 is the two NaN bits, 0x204 the two infinities and 0x1F8 the six finite classes.
        // 0x1FB and 0x1F9 add NaN bits to the finite ones, so a match on a subset would give wrong
        // answers. 0xC03 also sets bits 10 and 11, which belong to no class and must not change
        // the result.
        masks.push_back(mask);
    }
    std::vector<std::pair<Inst*, std::pair<u32, u32>>> cases;
    for (const u32 bits : inputs) {
        for (const u32 mask : masks) {
            cases.push_back({CmpClass(Value{std::bit_cast<f32>(bits)}, Value{mask}), {bits, mask}});
        }
    }
    // One run lowers the 380 tests, 20 inputs by 19 masks, in the same block.
    Run();
    for (const auto& [select, input] : cases) {
        const auto [bits, mask] = input;
        const bool want = (mask & (1u << ClassBit(std::bit_cast<f32>(bits)))) != 0;
        EXPECT_EQ(Eval(Value{select}), want ? 1u : 0u)
            << fmt::format("x={:#010x} mask={:#x}", bits, mask);
    }
}

TEST_F(HardwareIntrinsicsTest, CommonMasksKeepTheirShortForms) {
    const F32 x = At(0).UndefF32();
    // The finite mask 0x1F8 is built as the negation of "NaN or infinite". That takes two tests of
    // the input, which with the single tests of the other masks makes the four uses of %2.
    for (const u32 mask : {0x3u, 0x204u, 0x1F8u}) {
        Sink(0, At(0).Select(At(0).FPCmpClass32(x, At(0).Imm32(mask)), At(0).Imm32(1u),
                             At(0).Imm32(0u)));
    }
    const std::string dump = Run();
    EXPECT_EQ(dump, "Block $0 predecessors []\n"
                    "%2     = UndefF32 (uses: 4)\n"
                    "%3     = FPIsNan32 %2 (uses: 1)\n"
                    "%4     = SelectU32 %3, #1, #0 (uses: 1)\n"
                    "         StoreBufferU32 #0, #0, %4\n"
                    "%5     = FPIsInf32 %2 (uses: 1)\n"
                    "%6     = SelectU32 %5, #1, #0 (uses: 1)\n"
                    "         StoreBufferU32 #0, #0, %6\n"
                    "%7     = FPIsInf32 %2 (uses: 1)\n"
                    "%8     = FPIsNan32 %2 (uses: 1)\n"
                    "%9     = LogicalOr %8, %7 (uses: 1)\n"
                    "%10    = LogicalNot %9 (uses: 1)\n"
                    "         Void\n"
                    "%11    = SelectU32 %10, #1, #0 (uses: 1)\n"
                    "         StoreBufferU32 #0, #0, %11\n"
                    "\n");
}

TEST_F(HardwareIntrinsicsTest, ComputedClassMaskIsRefused) {
    const F32 x = At(0).UndefF32();
    // The mask is an instruction here and not an immediate, so the pass cannot choose the class
    // tests and reports.
    Sink(0,
         At(0).Select(At(0).FPCmpClass32(x, At(0).UndefU32()), At(0).Imm32(1u), At(0).Imm32(0u)));
    EXPECT_EQ(ReportOf([&] { LowerHardwareIntrinsics(program); }),
              "Assertion Failed!\nUnable to resolve compare operation");
}

TEST_F(HardwareIntrinsicsTest, MaskedBitCountCountsTheLanesBelow) {
    const U32 v = At(0).UndefU32();
    // The last argument picks the element of SubgroupLtMask: false reads element 0 and true reads
    // element 1. The second argument is added to the count. In lane 3 the mask is 0b111, so a
    // value of 0b1101 leaves 0b101, two bits, and the result is 2 + 5 = 7.
    Sink(0, At(0).MaskedBitCount(v, At(0).Imm32(5u), false));
    Sink(0, At(0).MaskedBitCount(v, At(0).Imm32(0u), true));
    EXPECT_EQ(Run(), "Block $0 predecessors []\n"
                     "%2     = UndefU32 (uses: 2)\n"
                     "%3     = GetAttributeU32 SubgroupLtMask, #0 (uses: 1)\n"
                     "%4     = BitwiseAnd32 %2, %3 (uses: 1)\n"
                     "%5     = BitCount32 %4 (uses: 1)\n"
                     "%6     = IAdd32 %5, #5 (uses: 1)\n"
                     "         Void\n"
                     "         StoreBufferU32 #0, #0, %6\n"
                     "%7     = GetAttributeU32 SubgroupLtMask, #1 (uses: 1)\n"
                     "%8     = BitwiseAnd32 %2, %7 (uses: 1)\n"
                     "%9     = BitCount32 %8 (uses: 1)\n"
                     "%10    = IAdd32 %9, #0 (uses: 1)\n"
                     "         Void\n"
                     "         StoreBufferU32 #0, #0, %10\n"
                     "\n");
}

TEST_F(HardwareIntrinsicsTest, AncillaryFieldsComeFromTheirSystemValues) {
    IREmitter ir = At(0);
    const U32 ancillary = ir.GetAttributeU32(Attribute::PackedAncillary, 0u);
    // The sample index is served from bit 8 and the render target index from bit 16. An extract of
    // the whole field becomes the system value itself; a part is extracted again with the offset
    // moved, so offset 9 becomes 9 - 8 = 1 and offset 20 becomes 20 - 16 = 4.
    Sink(0, ir.BitFieldExtract(ancillary, ir.Imm32(8u), ir.Imm32(4u)));
    Sink(0, ir.BitFieldExtract(ancillary, ir.Imm32(9u), ir.Imm32(2u)));
    Sink(0, ir.BitFieldExtract(ancillary, ir.Imm32(16u), ir.Imm32(11u)));
    Sink(0, ir.BitFieldExtract(ancillary, ir.Imm32(20u), ir.Imm32(4u)));
    const std::string dump = Run();
    EXPECT_EQ(dump, "Block $0 predecessors []\n"
                    "         Void\n"
                    "%2     = GetAttributeU32 SampleIndex, #0 (uses: 1)\n"
                    "         Void\n"
                    "         StoreBufferU32 #0, #0, %2\n"
                    "%3     = GetAttributeU32 SampleIndex, #0 (uses: 1)\n"
                    "%4     = BitFieldUExtract %3, #1, #2 (uses: 1)\n"
                    "         Void\n"
                    "         StoreBufferU32 #0, #0, %4\n"
                    "%5     = GetAttributeU32 RenderTargetIndex, #0 (uses: 1)\n"
                    "         Void\n"
                    "         StoreBufferU32 #0, #0, %5\n"
                    "%6     = GetAttributeU32 RenderTargetIndex, #0 (uses: 1)\n"
                    "%7     = BitFieldUExtract %6, #4, #4 (uses: 1)\n"
                    "         Void\n"
                    "         StoreBufferU32 #0, #0, %7\n"
                    "\n");
}

TEST_F(HardwareIntrinsicsTest, OtherAncillaryUsesSeeTheRebuiltRegister) {
    IREmitter ir = At(0);
    const U32 ancillary = ir.GetAttributeU32(Attribute::PackedAncillary, 0u);
    // A use that is not an extract with constant bounds gets the register put together again as
    // sample << 8 | target << 16. Sample 3 on target 2 gives 0x20300, and the mask 0xF00 then
    // leaves 0x300.
    Sink(0, ir.BitwiseAnd(ancillary, ir.Imm32(0xF00u)));
    // The offset is not known to the pass, so this extract stays and reads the rebuilt register.
    Sink(0, ir.BitFieldExtract(ancillary, ir.UndefU32(), ir.Imm32(4u)));
    EXPECT_EQ(Run(), "Block $0 predecessors []\n"
                     "%2     = GetAttributeU32 SampleIndex, #0 (uses: 1)\n"
                     "%3     = GetAttributeU32 RenderTargetIndex, #0 (uses: 1)\n"
                     "%4     = ShiftLeftLogical32 %2, #8 (uses: 1)\n"
                     "%5     = ShiftLeftLogical32 %3, #16 (uses: 1)\n"
                     "%6     = BitwiseOr32 %4, %5 (uses: 2)\n"
                     "         Void\n"
                     "%7     = BitwiseAnd32 %6, #3840 (uses: 1)\n"
                     "         StoreBufferU32 #0, #0, %7\n"
                     "%8     = UndefU32 (uses: 1)\n"
                     "%9     = BitFieldUExtract %6, %8, #4 (uses: 1)\n"
                     "         StoreBufferU32 #0, #0, %9\n"
                     "\n");
}

TEST_F(HardwareIntrinsicsTest, AncillaryFieldsOutsideTheServedRangesAreRefused) {
    // Bits 12 to 15 lie between the two fields. Bits 24 to 27 start inside the render target field
    // but run one past its last bit, 26, and a partial overlap is refused too.
    for (const auto& [offset, count] : {std::pair{12u, 4u}, std::pair{24u, 4u}}) {
        // A fresh block leaves just this round's extract in the program, so the report names its
        // offset.
        program.blocks.clear();
        NewBlock();
        IREmitter ir = At(0);
        const U32 ancillary = ir.GetAttributeU32(Attribute::PackedAncillary, 0u);
        Sink(0, ir.BitFieldExtract(ancillary, ir.Imm32(offset), ir.Imm32(count)));
        EXPECT_EQ(ReportOf([&] { LowerHardwareIntrinsics(program); }),
                  fmt::format("Unreachable code!\nUnhandled bitfield extract from ancillary VGPR "
                              "offset={}, bits={}",
                              offset, count));
    }
}

} // namespace
} // namespace Test::IR
