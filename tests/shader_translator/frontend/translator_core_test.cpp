/*
 * Checks how a Translator reads operands, writes destinations and handles instructions that it
 * does not translate. Each harness gives it an empty IR block, and the tests look at the returned
 * value, the opcodes left in the block or the dump text. A new harness is made wherever an opcode
 * list is compared, since instructions from earlier calls stay in the block.
 */
#include "common/throw_scope.h"
#include "support/log_capture.h"
#include "translate_test_support.h"
#include "translator_harness.h"
#include <bit>
#include <gtest/gtest.h>

namespace Shader::Gcn {
namespace {

using Test::Operand;
using Test::Sgpr;
using Test::TranslatorHarness;
using Test::Vgpr;

TEST(TranslatorOperandTest, ConstantsReadAsTheirBitPatterns) {
    TranslatorHarness h;
    Translator& t = h.translator;
    // Negative inline constants are 192 minus the code: 193 gives -1 and 208 gives -16. Positive
    // ones are the code minus 128, so 129 read as a float has bit pattern 1, not the value 1.0.
    EXPECT_EQ(t.GetSrc(Operand(OperandField::IntNegative, 193)).U32(), 0xFFFFFFFFu);
    EXPECT_EQ(t.GetSrc(Operand(OperandField::IntNegative, 208)).U32(), 0xFFFFFFF0u);
    EXPECT_EQ(std::bit_cast<u32>(t.GetSrc<IR::F32>(Operand(OperandField::IntPositive, 129)).F32()),
              1u);
    EXPECT_EQ(t.GetSrc<IR::F32>(Operand(OperandField::FloatMinusFour)).F32(), -4.0f);
    EXPECT_EQ(t.GetSrc(Operand(OperandField::FloatHalf)).U32(), 0x3F000000u);
    // A 64-bit float takes the literal as its high half, so 0x40000000 becomes 0x4000000000000000,
    // which is 2.0. The integer read further down zero-extends its literal instead, while the
    // inline constant -1 is sign-extended.
    EXPECT_EQ(t.GetSrc64<IR::F64>(Operand(OperandField::Literal, 0x40000000)).F64(), 2.0);
    EXPECT_EQ(t.GetSrc64(Operand(OperandField::IntNegative, 193)).U64(), ~u64{0});
    EXPECT_EQ(t.GetSrc64(Operand(OperandField::FloatHalf)).U64(), 0x3FE0000000000000u);
    EXPECT_EQ(t.GetSrc64(Operand(OperandField::Literal, 0x80000000)).U64(), 0x80000000u);
    // A 16-bit operation takes its half from the literal's low 16 bits.
    EXPECT_EQ(IR::Value{t.GetSrc16(Operand(OperandField::Literal, 0x12343C00), Half::Float)}.F32(),
              1.0f);
    EXPECT_EQ(IR::Value{t.GetSrc16(Operand(OperandField::FloatOne), Half::Float)}.F32(), 1.0f);
    InstOperand one = Operand(OperandField::FloatOne);
    one.op_sel_hi = true;
    // The inline constant is not split: the low part gets the full 32-bit pattern of 1.0 and the
    // high part is 0, even with op_sel_hi set.
    const auto [low, high] = t.GetSrcPk(one, Half::Unsigned);
    EXPECT_EQ(IR::Value{low}.U32(), 0x3F800000u);
    EXPECT_EQ(IR::Value{high}.U32(), 0u);
    // Constants come back as immediates, so none of these reads may add an instruction to the
    // block.
    EXPECT_TRUE(h.Ops().empty()) << h.Text();
}

TEST(TranslatorOperandTest, RegistersAndModifiers) {
    TranslatorHarness h;
    Translator& t = h.translator;
    InstOperand v = Vgpr(3);
    v.abs = true;
    v.neg = true;
    t.GetSrc<IR::F32>(v);
    // The absolute value is taken before the negation, which gives -|v3|. In the other order the
    // negation would have no effect.
    EXPECT_EQ(h.Ops(), (std::vector<std::string>{"GetVectorRegister", "BitCastF32U32", "FPAbs32",
                                                 "FPNeg32"}));
    TranslatorHarness scc;
    scc.translator.GetSrc(Operand(OperandField::Scc));
    EXPECT_EQ(scc.Ops(), (std::vector<std::string>{"GetScc", "SelectU32"}));

    TranslatorHarness half;
    InstOperand high = Vgpr(1);
    // op_sel picks the upper 16 bits, seen below as element 1 of the unpacked pair.
    high.op_sel = true;
    half.translator.GetSrc16(high, Half::Float);
    EXPECT_NE(half.Text().find("CompositeExtractF32x2"), std::string::npos) << half.Text();
    EXPECT_NE(half.Text().find("CompositeExtractF32x2 %3, #1"), std::string::npos) << half.Text();

    TranslatorHarness pair;
    // A 64-bit read takes the next register as its high word. s102 is accepted, while the same
    // read from s103 is refused in the next test.
    pair.translator.GetSrc64(Sgpr(102));
    EXPECT_NE(pair.Text().find("SGPR103"), std::string::npos) << pair.Text();
}

TEST(TranslatorOperandTest, RefusedOperandsFailTheShader) {
    // While this scope lives, a failed assertion throws AssertFailure, which the checks below can
    // catch.
    const TestCommon::ThrowOnAssertScope throws;
    InstOperand byte_select = Vgpr(0);
    byte_select.sdwa_sel = 0;
    InstOperand rotate = Vgpr(0);
    rotate.dpp = DppControl{DppKind::DppRowRor, 1, false, 0xF, 0xF};
    InstOperand identity = Vgpr(0);
    // 0xE4 is the lane list 0, 1, 2, 3 in two-bit fields, so each lane reads itself. Together with
    // a select of 6 this changes nothing, which is why the operand is accepted.
    identity.dpp = DppControl{DppKind::DppQuadPerm, 0xE4, false, 0xF, 0xF};
    identity.sdwa_sel = 6;

    TranslatorHarness h;
    Translator& t = h.translator;
    EXPECT_THROW(t.GetSrc<IR::F32>(Operand(OperandField::Scc)), Common::AssertFailure);
    EXPECT_THROW(t.GetSrc(byte_select), Common::AssertFailure);
    EXPECT_THROW(t.GetSrc16(rotate, Half::Unsigned), Common::AssertFailure);
    EXPECT_NO_THROW(t.GetSrc(identity));
    EXPECT_THROW(t.GetSrc64(Operand(OperandField::InvTwoPi)), Common::AssertFailure);
    EXPECT_THROW(t.GetSrc64(Sgpr(103)), Common::AssertFailure);
    // Exec is refused as a 32-bit destination, although the 64-bit write in the next test accepts
    // it.
    EXPECT_THROW(t.SetDst(Operand(OperandField::ExecLo), h.ir().Imm32(0u)), Common::AssertFailure);
    EXPECT_THROW(t.SetDst16(Operand(OperandField::M0), h.ir().Imm32(0u)), Common::AssertFailure);
}

TEST(TranslatorOperandTest, WritesApplyOutputModifiersToFloatsOnly) {
    InstOperand dst = Vgpr(2);
    dst.omod = 2.0f;
    dst.clamp = true;
    TranslatorHarness f;
    f.translator.SetDst(dst, f.ir().Imm32(0.25f));
    // The multiplier comes before the clamp, so the value that is limited is 0.25 * 2 = 0.5. The
    // integer write below uses the same operand and ignores both modifiers.
    EXPECT_EQ(f.Ops(), (std::vector<std::string>{"FPMul32", "FPSaturate32", "BitCastU32F32",
                                                 "SetVectorRegister"}));
    TranslatorHarness u;
    u.translator.SetDst(dst, u.ir().Imm32(7u));
    EXPECT_EQ(u.Ops(), std::vector<std::string>{"SetVectorRegister"});

    TranslatorHarness exec;
    exec.translator.SetDst64(Operand(OperandField::ExecLo), exec.ir().Imm64(u64{5}));
    // The 64-bit mask is turned into a condition for the current lane before it is stored as exec.
    EXPECT_EQ(exec.Ops(), (std::vector<std::string>{"InverseBallot", "SetExec"}));

    TranslatorHarness half;
    InstOperand high = Vgpr(4);
    high.op_sel = true;
    half.translator.SetDst16(high, half.ir().Imm32(0x1234u));
    const IR::Inst* insert = half.Find(IR::Opcode::BitFieldInsert32);
    ASSERT_NE(insert, nullptr) << half.Text();
    // Offset 16 and width 16 replace the upper half of v4 and keep its lower half.
    EXPECT_EQ(insert->Arg(2).U32(), 16u);
    EXPECT_EQ(insert->Arg(3).U32(), 16u);
}

TEST(TranslatorTest, UnknownOpcodeFailsTheShaderAndIsLoggedOncePerOpcode) {
    ::Test::LogCapture log;
    TranslatorHarness h;
    // s_or_saveexec_b64 s[0:1], s[2:3], twice; nothing translates it.
    const GcnInst inst = Shader::Test::DecodeOne({0xBE802502});
    // Nothing is thrown for an unknown opcode. The translator sets the flag and carries on to the
    // second copy, which must not be logged again.
    h.translator.TranslateBlock(*h.block, 0, ConditionCode::True, std::vector{inst, inst});
    EXPECT_TRUE(h.info.translation_failed);
    EXPECT_EQ(log.Count("Unknown opcode S_OR_SAVEEXEC_B64"), 1u);
}

// Such an instruction is skipped without failing the shader, unlike an unknown opcode.
TEST(TranslatorTest, DebugProfileInstructionsEmitNothing) {
    TranslatorHarness h;
    h.Translate({0xBF960000}); // s_ttracedata
    EXPECT_FALSE(h.info.translation_failed);
    EXPECT_TRUE(h.Ops().empty()) << h.Text();
}

TEST(TranslatorTest, ScratchRegistersComeAfterTheProgramsOwn) {
    TranslatorHarness h{
        [](Info&, RuntimeInfo& runtime, Profile&) { runtime.num_allocated_vgprs = 255; }};
    // The program owns v0 to v254, so the first scratch register is v255. Asking for 64 again
    // returns the same register, but 68 needs another one, and v255 is the last there is.
    EXPECT_EQ(h.translator.GetScratchVgpr(64), 255u);
    EXPECT_EQ(h.translator.GetScratchVgpr(64), 255u);
    const TestCommon::ThrowOnAssertScope throws;
    EXPECT_THROW(h.translator.GetScratchVgpr(68), Common::AssertFailure);
}

} // namespace
} // namespace Shader::Gcn
