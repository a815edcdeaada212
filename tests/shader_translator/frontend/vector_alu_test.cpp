// The vector ALU translators, run on the lane evaluator against plain C++ arithmetic, with a
// few checks of the IR they emit.

#include "common/env_switch.h"
#include "shader_translator/frontend/translate/shader_fixes.h"
#include "vector_test_support.h"
#include <cmath>
#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <random>

namespace Shader::Test {
namespace {

constexpr f32 Inf = std::numeric_limits<f32>::infinity();
constexpr f32 NaN = std::numeric_limits<f32>::quiet_NaN();

/// v[reg] of lane i is values[i].
void SetLanes(WaveState& state, u32 reg, const std::array<u32, EvalLanes>& values) {
    for (u32 i = 0; i < EvalLanes; ++i) {
        state.lanes[i].v[reg] = values[i];
    }
}
// Gathers one VGPR over all lanes, so a test can compare the whole array at once and a failure
// prints every lane.
std::array<u32, EvalLanes> Lanes(WaveState& state, u32 reg) {
    std::array<u32, EvalLanes> out{};
    for (u32 i = 0; i < EvalLanes; ++i) {
        out[i] = state.lanes[i].v[reg];
    }
    return out;
}

/// One VOP2/VOP3 instruction D = op(S0, S1[, S2]) on VGPRs 0 to 2 of every lane; the result
/// is VGPR 3 of lane 0.
u32 Unit(Opcode op, std::initializer_list<u32> sources,
         std::function<void(Info&, RuntimeInfo&, Profile&)> set_up = {}) {
    // The stage is set before the caller's set_up runs, so that set_up can replace it, as the
    // PKRTZ checks do.
    TranslatorHarness h{[&](Info& info, RuntimeInfo& runtime, Profile& profile) {
        info.stage = HwStage::Compute;
        if (set_up) {
            set_up(info, runtime, profile);
        }
    }};
    Make make{op};
    WaveState state;
    u32 reg = 0;
    // Packed instructions read the high element from the high half, as assembled.
    const bool packed = Gcn::GetOpcodeName(op).starts_with("V_PK_");
    for (const u32 value : sources) {
        // Sources fill v0 upwards in list order. More than three would run into v3, the
        // destination.
        state.SetV(reg, value);
        InstOperand source = Vgpr(reg++);
        source.op_sel_hi = packed;
        make.Src(source);
    }
    make.Dst(Vgpr(3));
    RunWave(h, {make}, state);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_FALSE(h.info.translation_failed) << Gcn::GetOpcodeName(op);
    return state.lanes[0].v[3];
}

TEST(VectorAluFloat, LegacyMultiplyAndMinMax) {
    // The switch changes only one expected value in this table. With the fix, 0 * Inf counts as 0
    // and the MAD gives 0 + 1 = 1; without it the product is NaN, and so is the sum.
    const bool legacy = ShaderFixEnabled(ShaderFixLegacyMultiply);
    // The initializer lists refer to arrays that live as long as the cases array they are written
    // in, so a Case must not be copied out of this scope. The later tables built the same way
    // share this rule.
    struct Case {
        Opcode op;
        std::initializer_list<u32> sources;
        u32 expected;
    };
    // The two conversions differ in rounding: RPI takes floor(-1.5 + 0.5) = -1 and FLR takes
    // floor(-1.5) = -2. UBYTE2 reads bits 16 to 23, 0xAB = 171, and LDEXP gives 1.5 * 2^3 = 12.
    const Case cases[] = {
        {Opcode::V_MUL_LEGACY_F32, {FBits(0.0f), FBits(Inf)}, FBits(0.0f)},
        {Opcode::V_MUL_LEGACY_F32, {FBits(-0.0f), FBits(5.0f)}, FBits(0.0f)},
        {Opcode::V_MUL_LEGACY_F32, {FBits(NaN), FBits(-0.0f)}, FBits(0.0f)},
        {Opcode::V_MUL_LEGACY_F32, {FBits(3.0f), FBits(-2.0f)}, FBits(-6.0f)},
        {Opcode::V_MIN_LEGACY_F32, {FBits(NaN), FBits(2.0f)}, FBits(2.0f)},
        {Opcode::V_MAX_LEGACY_F32, {FBits(1.0f), FBits(3.0f)}, FBits(3.0f)},
        {Opcode::V_MAD_LEGACY_F32,
         {FBits(0.0f), FBits(Inf), FBits(1.0f)},
         legacy ? FBits(1.0f) : FBits(NaN)},
        {Opcode::V_CVT_RPI_I32_F32, {FBits(-1.5f)}, static_cast<u32>(-1)},
        {Opcode::V_CVT_FLR_I32_F32, {FBits(-1.5f)}, static_cast<u32>(-2)},
        {Opcode::V_CVT_F32_UBYTE2, {0x00AB0000}, FBits(171.0f)},
        {Opcode::V_LDEXP_F32, {FBits(1.5f), 3}, FBits(12.0f)},
    };
    for (const Case& c : cases) {
        const u32 result = Unit(c.op, c.sources);
        // NaN has many bit patterns, so for these cases any NaN is accepted; all other results
        // must match bit for bit, which also tells 0.0 from -0.0.
        if (std::isnan(std::bit_cast<f32>(c.expected))) {
            EXPECT_TRUE(std::isnan(std::bit_cast<f32>(result))) << Gcn::GetOpcodeName(c.op);
        } else {
            EXPECT_EQ(result, c.expected) << Gcn::GetOpcodeName(c.op);
        }
    }
    // The plain multiply keeps the IEEE result, NaN. The legacy minimum returns its second operand
    // when the comparison is unordered: (NaN, 2) gave 2 in the table, and (1, NaN) gives NaN here.
    EXPECT_TRUE(std::isnan(std::bit_cast<f32>(Unit(Opcode::V_MUL_F32, {FBits(0.0f), FBits(Inf)}))));
    EXPECT_TRUE(
        std::isnan(std::bit_cast<f32>(Unit(Opcode::V_MIN_LEGACY_F32, {FBits(1.0f), FBits(NaN)}))));
}

TEST(VectorAluFloat, ClampedReciprocalsFollowTheFixMask) {
    const bool clamp = ShaderFixEnabled(ShaderFixClampedReciprocals);
    // 1 / 0 is infinite; with the fix it becomes the largest finite float of the same sign,
    // 0x7F7FFFFF or 0xFF7FFFFF. RSQ_LEGACY turns its infinity into zero instead.
    EXPECT_EQ(Unit(Opcode::V_RCP_CLAMP_F32, {FBits(0.0f)}), clamp ? 0x7F7FFFFFu : FBits(Inf));
    EXPECT_EQ(Unit(Opcode::V_RCP_CLAMP_F32, {FBits(-0.0f)}), clamp ? 0xFF7FFFFFu : FBits(-Inf));
    EXPECT_EQ(Unit(Opcode::V_RSQ_LEGACY_F32, {FBits(0.0f)}), clamp ? FBits(0.0f) : FBits(Inf));
    // The legacy reciprocal clamps to a signed zero whatever the mask says.
    EXPECT_EQ(Unit(Opcode::V_RCP_LEGACY_F32, {FBits(-0.0f)}), FBits(-0.0f));
    // A finite result is the same with and without the fix: 1 / 4 = 0.25.
    EXPECT_EQ(Unit(Opcode::V_RCP_CLAMP_F32, {FBits(4.0f)}), FBits(0.25f));
}

TEST(VectorAluFloat, ShaderFixMaskFromTheSwitchText) {
    // Without the switch both fixes are on. A number is cut to the two known bits, so 7 gives 3,
    // and text that is no number gives 0, which turns both off.
    EXPECT_EQ(ShaderFixesMaskFrom(std::nullopt), 3u);
    EXPECT_EQ(ShaderFixesMaskFrom("1"), 1u);
    EXPECT_EQ(ShaderFixesMaskFrom("0"), 0u);
    EXPECT_EQ(ShaderFixesMaskFrom("7"), 3u);
    EXPECT_EQ(ShaderFixesMaskFrom("2"), 2u);
    EXPECT_EQ(ShaderFixesMaskFrom("on"), 0u);
    // The process reads the switch once; the tests run once per value.
    const auto text = Common::GetEnvSwitch("VANTOR_SHADER_FIXES");
    // The mask of this process must equal what the parser makes of the environment, whichever
    // value the run was started with. Empty braces stand for an absent switch here.
    EXPECT_EQ(ShaderFixesMask(),
              text ? ShaderFixesMaskFrom(std::string_view{*text}) : ShaderFixesMaskFrom({}));
}

TEST(VectorAluFloat, MultiplyAddsAreUnfusedExceptTheFmaForms) {
    for (const Opcode op : {Opcode::V_MADAK_F32, Opcode::V_MADMK_F32, Opcode::V_MAD_F32}) {
        // A fused multiply-add rounds once and a separate multiply and add round twice, so the
        // last bit can differ. The check is on the emitted opcodes, since small operands give the
        // same result either way.
        TranslatorHarness h;
        TranslateAll(h, {Make{op}.Src(Vgpr(0)).Src(Vgpr(1)).Src(LitF(2.0f)).Dst(Vgpr(2))});
        EXPECT_NE(h.Find(IR::Opcode::FPMul32), nullptr) << Gcn::GetOpcodeName(op);
        EXPECT_EQ(h.Find(IR::Opcode::FPFma32), nullptr) << Gcn::GetOpcodeName(op);
    }
    // V_MADAK_F32: S0 * S1 + K; V_MADMK_F32: S0 * K + S1.
    EXPECT_EQ(Unit(Opcode::V_MADAK_F32, {FBits(3.0f), FBits(5.0f), FBits(1.0f)}), FBits(16.0f));
    // Unit passes the constant as the third source for both forms: MADAK gives 3 * 5 + 1 = 16 and
    // MADMK gives 3 * 2 + 5 = 11. Mixing up the two orders here would give 3 * 5 + 2 = 17.
    EXPECT_EQ(Unit(Opcode::V_MADMK_F32, {FBits(3.0f), FBits(5.0f), FBits(2.0f)}), FBits(11.0f));
}

TEST(VectorAluFloat, Conversions) {
    // CVT_OFF takes an immediate index: 8 is -0.5, 7 is 0.4375.
    for (const auto& [index, expected] : {std::pair{8u, -0.5f}, std::pair{7u, 0.4375f},
                                          std::pair{15u, -0.0625f}, std::pair{0u, 0.0f}}) {
        // The index is a signed four-bit count of sixteenths: 7 is 7/16 = 0.4375, 8 wraps to -8/16
        // = -0.5 and 15 to -1/16 = -0.0625. Inline integers are encoded as 128 plus the value, and
        // zero has an operand field of its own.
        TranslatorHarness h;
        WaveState state;
        RunWave(h,
                {Make{Opcode::V_CVT_OFF_F32_I4}
                     .Src(Operand(index == 0 ? OperandField::Zero : OperandField::IntPositive,
                                  128 + index))
                     .Dst(Vgpr(1))},
                state);
        EXPECT_EQ(state.lanes[0].v[1], FBits(expected)) << index;
    }
    TranslatorHarness varying;
    // An index from a VGPR is not known at translation time, so the translator has to stop with an
    // assertion, whose report is searched for its heading.
    EXPECT_NE(ReportOf([&] {
                  TranslateAll(varying, {Make{Opcode::V_CVT_OFF_F32_I4}.Src(Vgpr(0)).Dst(Vgpr(1))});
              }).find("Assertion Failed!"),
              std::string::npos);

    // CVT_PK_U8: NaN inserts 0, 300 inserts 255, 2.5 rounds to even; S1 picks the byte.
    EXPECT_EQ(Unit(Opcode::V_CVT_PK_U8_F32, {FBits(NaN), 1, 0xFFFFFFFF}), 0xFFFF00FFu);
    // S1 = 2 puts the 255 into byte 2 of an empty S2.
    EXPECT_EQ(Unit(Opcode::V_CVT_PK_U8_F32, {FBits(300.0f), 2, 0}), 0x00FF0000u);
    // Only the low two bits of S1 count, so 7 means byte 3. The other three bytes come from S2,
    // and 2.5 becomes 2.
    EXPECT_EQ(Unit(Opcode::V_CVT_PK_U8_F32, {FBits(2.5f), 7, 0x11111111}), 0x02111111u);

    // PKRTZ clamps to the half range in pixel and compute shaders only.
    const auto pkrtz = [](HwStage stage) {
        // The callback runs after Unit has chosen the compute stage, so the stage given here wins.
        return Unit(Opcode::V_CVT_PKRTZ_F16_F32, {FBits(70000.0f), FBits(1.0f)},
                    [stage](Info& info, RuntimeInfo&, Profile&) { info.stage = stage; });
    };
    EXPECT_EQ(pkrtz(HwStage::Fragment), 0x3C007BFFu); // 65504.0 and 1.0
    EXPECT_EQ(pkrtz(HwStage::Vertex), 0x3C007C00u);   // the unclamped value overflows
    // An infinite input stays infinite even in a compute shader, where finite values are clamped:
    // the low half is 0x7C00, and -2.0 fills the high half as 0xC000.
    EXPECT_EQ(Unit(Opcode::V_CVT_PKRTZ_F16_F32, {FBits(Inf), FBits(-2.0f)}), 0xC0007C00u);

    // With and without native 16-bit support the conversions must give the same bits.
    for (const bool native : {false, true}) {
        const auto profile = [native](Info&, RuntimeInfo&, Profile& p) {
            p.supports_native_16bit = native;
        };
        EXPECT_EQ(Unit(Opcode::V_CVT_F16_F32, {FBits(-2.0f)}, profile), 0xC000u) << native;
        // Only the low half, 0x3800 = 0.5, is converted; the ones in the high half must not reach
        // the result.
        EXPECT_EQ(Unit(Opcode::V_CVT_F32_F16, {0xFFFF3800}, profile), FBits(0.5f)) << native;
    }
}

/// The masks compares write for lanes holding (a, b) pairs.
struct ComparePairs {
    // Entry i of both arrays belongs to lane i, so a condition turns into a lane mask directly.
    // Equality, for example, holds in lanes 4, 5 and 7 (3 == 3, -0.0 == 0.0, Inf == Inf), a mask
    // of 0xB0.
    std::array<f32, EvalLanes> a{1.0f, 2.0f, NaN, 1.0f, 3.0f, -0.0f, NaN, Inf};
    std::array<f32, EvalLanes> b{2.0f, 1.0f, 1.0f, NaN, 3.0f, 0.0f, NaN, Inf};

    // Works out with plain C++ what the compare should write; the widening to 64 bits matches the
    // width of the mask pair.
    u64 Expected(bool (*cond)(f32, f32)) const {
        u64 mask = 0;
        for (u32 i = 0; i < EvalLanes; ++i) {
            mask |= u64{cond(a[i], b[i])} << i;
        }
        return mask;
    }
};

u64 CompareMask(Opcode op, const ComparePairs& pairs, bool vop3) {
    TranslatorHarness h;
    WaveState state;
    for (u32 i = 0; i < EvalLanes; ++i) {
        state.lanes[i].v[0] = FBits(pairs.a[i]);
        state.lanes[i].v[1] = FBits(pairs.b[i]);
    }
    // The SGPR pair starts with leftover values, so a compare that fails to write either word
    // shows up. The high word must become 0, since only eight lanes exist.
    state.SetS(10, 0xDEAD);
    state.SetS(11, 0xBEEF);
    Make make{op};
    // The short encoding writes its mask to VCC and the VOP3 form to any SGPR pair; the same place
    // is read back below.
    make.Src(Vgpr(0)).Src(Vgpr(1)).Mask(vop3 ? Sgpr(10) : Vcc());
    RunWave(h, {make}, state);
    EXPECT_FALSE(h.info.translation_failed) << Gcn::GetOpcodeName(op);
    return vop3 ? state.SPair(10) : state.Vcc();
}

TEST(VectorCompare, NegatedFormsHoldOnNaN) {
    const ComparePairs pairs;
    struct Case {
        Opcode op;
        bool (*cond)(f32, f32);
    };
    // NEQ and LG differ only on NaN: NEQ is the negation of equality and holds in lanes 2, 3 and
    // 6, while LG is an ordered compare and fails there. The same goes for NGE against LT.
    const Case cases[] = {
        {Opcode::V_CMP_LT_F32, [](f32 a, f32 b) { return a < b; }},
        {Opcode::V_CMP_NGE_F32, [](f32 a, f32 b) { return !(a >= b); }},
        {Opcode::V_CMP_NLT_F32, [](f32 a, f32 b) { return !(a < b); }},
        {Opcode::V_CMP_NGT_F32, [](f32 a, f32 b) { return !(a > b); }},
        {Opcode::V_CMP_NLE_F32, [](f32 a, f32 b) { return !(a <= b); }},
        {Opcode::V_CMP_NEQ_F32, [](f32 a, f32 b) { return !(a == b); }},
        {Opcode::V_CMP_LG_F32, [](f32 a, f32 b) { return a < b || a > b; }},
        {Opcode::V_CMP_EQ_F32, [](f32 a, f32 b) { return a == b; }},
        {Opcode::V_CMP_GE_F32, [](f32 a, f32 b) { return a >= b; }},
        {Opcode::V_CMP_U_F32, [](f32 a, f32 b) { return std::isnan(a) || std::isnan(b); }},
        {Opcode::V_CMP_F_F32, [](f32, f32) { return false; }},
    };
    for (const Case& c : cases) {
        for (const bool vop3 : {false, true}) {
            EXPECT_EQ(CompareMask(c.op, pairs, vop3), pairs.Expected(c.cond))
                << Gcn::GetOpcodeName(c.op) << (vop3 ? " in VOP3 form" : "");
        }
    }
}

TEST(VectorCompare, IntegerSignednessAnd64BitForms) {
    TranslatorHarness h;
    WaveState state;
    state.SetV(0, 0xFFFFFFFF);
    state.SetV(1, 0);
    // Each compare writes its own SGPR pair, so all five masks survive the run and can be read
    // afterwards.
    RunWave(h,
            {Make{Opcode::V_CMP_LT_I32}.Src(Vgpr(0)).Src(Vgpr(1)).Mask(Sgpr(0)),
             Make{Opcode::V_CMP_LT_U32}.Src(Vgpr(0)).Src(Vgpr(1)).Mask(Sgpr(2)),
             Make{Opcode::V_CMP_F_U32}.Src(Vgpr(0)).Src(Vgpr(1)).Mask(Sgpr(4)),
             // VGPR pairs (0, 1) = 0x00000000FFFFFFFF and (1, 2) = 0.
             Make{Opcode::V_CMP_GT_U64}.Src(Vgpr(0)).Src(Vgpr(1)).Mask(Sgpr(6)),
             Make{Opcode::V_CMP_LT_I64}.Src(Vgpr(0)).Src(Vgpr(1)).Mask(Sgpr(8))},
            state);
    // As signed, 0xFFFFFFFF is -1 and below 0 in all eight lanes; as unsigned it is the largest
    // value and never below 0.
    EXPECT_EQ(state.SPair(0), 0xFFu);
    EXPECT_EQ(state.SPair(2), 0u);
    EXPECT_EQ(state.SPair(4), 0u);
    EXPECT_EQ(state.SPair(6), 0xFFu);
    // The 64-bit value 0x00000000FFFFFFFF is positive, so it is not below 0. Taking the sign from
    // bit 31 would wrongly set the mask.
    EXPECT_EQ(state.SPair(8), 0u);
}

TEST(VectorCompare, ExecWritingFormsNarrowExecAndWriteTheSameMask) {
    const ComparePairs pairs;
    TranslatorHarness h;
    WaveState state;
    for (u32 i = 0; i < EvalLanes; ++i) {
        state.lanes[i].v[0] = FBits(pairs.a[i]);
        state.lanes[i].v[1] = FBits(pairs.b[i]);
        // Lanes 1 and 4 are off, which is the 0x12 removed from the expected mask below.
        state.lanes[i].exec = i != 1 && i != 4;
    }
    RunWave(h, {Make{Opcode::V_CMPX_NLE_F32}.Src(Vgpr(0)).Src(Vgpr(1)).Mask(Vcc())}, state);
    // NLE holds in lanes 1, 2, 3 and 6, or 0x4E. Lane 1 meets the condition but is inactive, so
    // its bit has to be clear in both EXEC and VCC, which leaves 0x4C.
    const u64 expected = pairs.Expected([](f32 a, f32 b) { return !(a <= b); }) & ~u64{0x12};
    EXPECT_EQ(state.ExecMask(), expected);
    EXPECT_EQ(state.Vcc(), expected);

    TranslatorHarness tru;
    WaveState all;
    for (u32 i = 0; i < EvalLanes; ++i) {
        all.lanes[i].exec = (i % 3) != 0;
    }
    // Taken before the run, because the instruction overwrites EXEC. Lanes 0, 3 and 6 are off, so
    // the mask is 0xB6; an always-true compare must not switch them back on.
    const u64 before = all.ExecMask();
    RunWave(tru, {Make{Opcode::V_CMPX_TRU_U32}.Src(Vgpr(0)).Src(Vgpr(1)).Mask(Sgpr(20))}, all);
    EXPECT_EQ(all.ExecMask(), before);
    EXPECT_EQ(all.SPair(20), before);
}

TEST(VectorCompare, ClassTestsAlwaysUseTheClassMask) {
    // An immediate mask is not guessed at: 0x3C (negative classes and -0.0) leaves +0.0 out,
    // and 0x60 (both zeros) translates as well.
    for (const u32 mask : {0x3FFu, 0x3Cu, 0x60u, 0x204u}) {
        TranslatorHarness h;
        WaveState state;
        const std::array<u32, EvalLanes> values{FBits(0.0f),   FBits(-0.0f), FBits(NaN),
                                                FBits(-Inf),   FBits(1.0f),  FBits(-3.0f),
                                                FBits(1e-40f), FBits(Inf)};
        SetLanes(state, 0, values);
        // Inline integers reach only to 64, so 0x3C = 60 is encoded as 128 + 60 while the larger
        // masks need a literal. Both ways of giving the mask are covered.
        const bool literal = mask > 64;
        RunWave(h,
                {Make{Opcode::V_CMP_CLASS_F32}
                     .Src(Vgpr(0))
                     .Src(literal ? Lit(mask) : Operand(OperandField::IntPositive, 128 + mask))
                     .Mask(Vcc())},
                state);
        // The class opcode itself must be present, so replacing it with ordinary comparisons for a
        // known mask fails the test.
        ASSERT_NE(h.Find(IR::Opcode::FPCmpClass32), nullptr) << std::hex << mask;
        // The class bit of each value above, in the same lane order; a change to one array needs
        // the same change to the other. 1e-40 is too small for a normal float and counts as a
        // positive denormal, bit 7.
        const std::array<u32, EvalLanes> classes{1u << 6, 1u << 5, 1u << 1, 1u << 2,
                                                 1u << 8, 1u << 3, 1u << 7, 1u << 9};
        u64 expected = 0;
        // A lane passes when its class bit is in the mask. 0x204 holds bits 2 and 9, the two
        // infinities, so lanes 3 and 7 pass and VCC is 0x88; 0x60 gives lanes 0 and 1, or 0x03.
        for (u32 i = 0; i < EvalLanes; ++i) {
            expected |= u64{(classes[i] & mask) != 0} << i;
        }
        EXPECT_EQ(state.Vcc(), expected) << std::hex << mask;
    }
}

TEST(VectorCompare, UnhandledFormsAreReportedAndEmitNothing) {
    for (const Opcode op : {Opcode::V_CMP_O_F32, Opcode::V_CMPX_U_F32, Opcode::V_CMP_LE_U64,
                            Opcode::V_CMP_CLASS_F64, Opcode::V_MULLIT_F32, Opcode::V_SAD_U8}) {
        TranslatorHarness h;
        // The list mixes compares, which write a mask, with operations that write a VGPR, so the
        // instruction gets both kinds of destination.
        TranslateAll(h, {Make{op}.Src(Vgpr(0)).Src(Vgpr(1)).Mask(Vcc()).Dst(Vgpr(2))});
        EXPECT_TRUE(h.info.translation_failed) << Gcn::GetOpcodeName(op);
        // Not even the register reads may remain: an instruction that is reported leaves no
        // partial sequence in the block.
        EXPECT_TRUE(h.Ops().empty()) << Gcn::GetOpcodeName(op) << h.Text();
    }
}

TEST(VectorAluInteger, CarriesInAndOut) {
    // A fixed seed gives the same operands on every run, so a failure can be repeated.
    std::mt19937 rng{7};
    std::array<u32, EvalLanes> a{}, b{};
    for (u32 i = 0; i < EvalLanes; ++i) {
        // Lanes 0 and 1 are edge cases for the add: 0xFFFFFFFF + 1 and 0xFFFFFFFE + 2 both come to
        // exactly 2^32, a zero result with a carry. Lane 2 is then set to 0 and 1 so that the
        // subtraction borrows.
        a[i] = i < 2 ? 0xFFFFFFFF - i : static_cast<u32>(rng());
        b[i] = i < 2 ? 1 + i : static_cast<u32>(rng());
    }
    a[2] = 0;
    b[2] = 1;
    const u64 carry_in = 0b10110101;
    // Runs a 64-bit model of the operation for each lane. The operands are widened first, so a
    // carry shows in bit 32, and the cast keeps the 32 bits that the register gets.
    const auto expected = [&](auto&& f) {
        std::array<u32, EvalLanes> d{};
        u64 carry = 0;
        for (u32 i = 0; i < EvalLanes; ++i) {
            const auto [value, out] = f(u64{a[i]}, u64{b[i]}, (carry_in >> i) & 1);
            d[i] = static_cast<u32>(value);
            carry |= u64{out} << i;
        }
        return std::pair{d, carry};
    };
    struct Case {
        Opcode op;
        std::function<std::pair<u64, bool>(u64, u64, u64)> f;
    };
    // The borrow tests add the incoming bit in 64 bits. With y = 0xFFFFFFFF and a borrow, y + c is
    // 2^32 and exceeds any x, where a 32-bit sum would wrap to 0 and miss the borrow.
    const Case cases[] = {
        {Opcode::V_ADD_I32,
         [](u64 x, u64 y, u64) {
             return std::pair{x + y, (x + y) >> 32 != 0};
         }},
        {Opcode::V_SUB_I32,
         [](u64 x, u64 y, u64) {
             return std::pair{x - y, y > x};
         }},
        {Opcode::V_SUBREV_I32,
         [](u64 x, u64 y, u64) {
             return std::pair{y - x, x > y};
         }},
        {Opcode::V_ADDC_U32,
         [](u64 x, u64 y, u64 c) {
             return std::pair{x + y + c, (x + y + c) >> 32 != 0};
         }},
        {Opcode::V_SUBB_U32,
         [](u64 x, u64 y, u64 c) {
             return std::pair{x - y - c, y + c > x};
         }},
        {Opcode::V_SUBBREV_U32,
         [](u64 x, u64 y, u64 c) {
             return std::pair{y - x - c, x + c > y};
         }},
    };
    for (const Case& c : cases) {
        const auto [d, carry] = expected(c.f);
        // VOP2: carry in and out through VCC.
        {
            TranslatorHarness h;
            WaveState state;
            SetLanes(state, 0, a);
            SetLanes(state, 1, b);
            // The old mask is also the destination, so the carry in has to be read before the
            // carry out replaces it.
            state.SetVcc(carry_in);
            RunWave(h, {Make{c.op}.Src(Vgpr(0)).Src(Vgpr(1)).Dst(Vgpr(2)).Mask(Vcc())}, state);
            EXPECT_EQ(Lanes(state, 2), d) << Gcn::GetOpcodeName(c.op);
            EXPECT_EQ(state.Vcc(), carry) << Gcn::GetOpcodeName(c.op);
        }
        // VOP3b: carry in from S2 (s[4:5]), out to s[6:7]; VCC stays.
        {
            TranslatorHarness h;
            WaveState state;
            SetLanes(state, 0, a);
            SetLanes(state, 1, b);
            state.SetS(4, static_cast<u32>(carry_in));
            state.SetS(5, 0);
            // A marker in VCC: the VOP3 form must neither take its carry from here nor write its
            // result here.
            state.SetVcc(0x5555);
            Make make{c.op};
            make.Src(Vgpr(0)).Src(Vgpr(1));
            // Only the three operations that consume a carry get a third source; the plain add and
            // subtracts have two.
            if (c.op == Opcode::V_ADDC_U32 || c.op == Opcode::V_SUBB_U32 ||
                c.op == Opcode::V_SUBBREV_U32) {
                make.Src(Sgpr(4));
            }
            RunWave(h, {make.Dst(Vgpr(2)).Vop3b(Sgpr(6))}, state);
            EXPECT_EQ(Lanes(state, 2), d) << Gcn::GetOpcodeName(c.op) << " VOP3";
            EXPECT_EQ(state.SPair(6), carry) << Gcn::GetOpcodeName(c.op) << " VOP3";
            EXPECT_EQ(state.Vcc(), 0x5555u) << Gcn::GetOpcodeName(c.op) << " VOP3";
        }
    }
}

TEST(VectorAluInteger, MadU64U32WritesItsCarryToItsOwnDestination) {
    TranslatorHarness h;
    WaveState state;
    // The lanes mix products that push the sum past 64 bits with some that do not, such as 0 in
    // lane 4.
    const std::array<u32, EvalLanes> a{0xFFFFFFFF, 2, 0xFFFFFFFF, 5, 0, 1, 7, 0x80000000};
    SetLanes(state, 0, a);
    state.SetV(1, 0xFFFFFFFF);
    // S2 = v[2:3] = 0xFFFFFFFF00000002 in every lane.
    state.SetV(2, 2);
    state.SetV(3, 0xFFFFFFFF);
    state.SetVcc(0x1234);
    RunWave(h,
            {Make{Opcode::V_MAD_U64_U32}.Src(Vgpr(0)).Src(Vgpr(1)).Src(Vgpr(2)).Dst(Vgpr(4)).Mask(
                Sgpr(8))},
            state);
    u64 carry = 0;
    for (u32 i = 0; i < EvalLanes; ++i) {
        // The product of two 32-bit values fits in 64 bits, but the sum may need one more, hence
        // the 128-bit type. Lane 0 gives 0xFFFFFFFE00000001 + 0xFFFFFFFF00000002 =
        // 0x1FFFFFFFD00000003: v4 is 3, v5 is 0xFFFFFFFD and the carry is set.
        const unsigned __int128 full =
            static_cast<unsigned __int128>(u64{a[i]} * 0xFFFFFFFFull) + 0xFFFFFFFF00000002ull;
        EXPECT_EQ(state.lanes[i].v[4], static_cast<u32>(full)) << i;
        EXPECT_EQ(state.lanes[i].v[5], static_cast<u32>(full >> 32)) << i;
        carry |= u64{(full >> 64) != 0} << i;
    }
    EXPECT_EQ(state.SPair(8), carry);
    // Guards the test itself: with operands that never carry, the comparison above would also
    // accept a mask that is always zero.
    EXPECT_NE(carry, 0u);
    EXPECT_EQ(state.Vcc(), 0x1234u);
}

TEST(VectorAluInteger, BitOperationsAgainstTheirDefinitions) {
    struct Case {
        Opcode op;
        std::initializer_list<u32> sources;
        u32 expected;
    };
    // The 24-bit multiplies ignore the top byte: 0xFF000003 * 0x01000005 is 3 * 5 = 15, and
    // 0x00FFFFFF is -1 when signed. BFI takes S1 where the mask S0 is set and S2 elsewhere:
    // 0x12005600 | 0x00CD0001 = 0x12CD5601. The high product of -2 and 3 is the upper word of -6,
    // all ones.
    const Case cases[] = {
        {Opcode::V_BFE_U32, {0xABCD1234, 36, 8}, 0x23},      // offset 36 & 31 = 4
        {Opcode::V_BFE_I32, {0x00000F00, 8, 4}, 0xFFFFFFFF}, // sign of the field
        {Opcode::V_BFE_U32, {0xFFFFFFFF, 0, 32}, 0},         // count 32 & 31 = 0
        {Opcode::V_ALIGNBIT_B32, {0x12345678, 0x9ABCDEF0, 0}, 0x9ABCDEF0},
        {Opcode::V_ALIGNBIT_B32, {0x12345678, 0x9ABCDEF0, 8}, 0x789ABCDE},
        {Opcode::V_ALIGNBIT_B32, {0x12345678, 0x9ABCDEF0, 40}, 0x789ABCDE},
        {Opcode::V_ALIGNBYTE_B32, {0x12345678, 0x9ABCDEF0, 3}, 0x3456789A},
        {Opcode::V_FFBH_U32, {0}, 0xFFFFFFFF},
        {Opcode::V_FFBH_U32, {0x00010000}, 15},
        {Opcode::V_FFBH_I32, {0}, 0xFFFFFFFF},
        {Opcode::V_FFBH_I32, {0xFFFFFFFF}, 0xFFFFFFFF},
        {Opcode::V_FFBH_I32, {1}, 31},
        {Opcode::V_FFBH_I32, {0xFFFFFFFE}, 31},
        {Opcode::V_FFBL_B32, {0x00000100}, 8},
        {Opcode::V_SAD_U32, {3, 10, 1}, 8},
        {Opcode::V_SAD_U32, {10, 3, 1}, 8},
        {Opcode::V_BFM_B32, {4, 8}, 0xF00},
        {Opcode::V_BFI_B32, {0xFF00FF00, 0x12345678, 0xABCDEF01}, 0x12CD5601},
        {Opcode::V_MUL_U32_U24, {0xFF000003, 0x01000005}, 15},
        {Opcode::V_MUL_I32_I24, {0x00FFFFFF, 3}, static_cast<u32>(-3)},
        {Opcode::V_MUL_HI_I32, {static_cast<u32>(-2), 3}, 0xFFFFFFFF},
        {Opcode::V_MUL_HI_U32, {0x80000000, 4}, 2},
        {Opcode::V_LSHLREV_B32, {33, 1}, 2},
        {Opcode::V_ASHR_I32, {0x80000000, 31}, 0xFFFFFFFF},
        {Opcode::V_BCNT_U32_B32, {0xF0F0, 3}, 11},
        {Opcode::V_MED3_I32, {static_cast<u32>(-5), 7, 2}, 2},
        {Opcode::V_MAX3_U32, {5, 0xFFFFFFFF, 2}, 0xFFFFFFFF},
        {Opcode::V_LSHL_ADD_U32, {3, 4, 1}, 49},
        {Opcode::V_ADD3_U32, {1, 2, 0xFFFFFFFF}, 2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Unit(c.op, c.sources), c.expected) << Gcn::GetOpcodeName(c.op);
    }

    // An immediate offset is masked too.
    TranslatorHarness h;
    WaveState state;
    state.SetV(0, 0xABCD1234);
    // The same field as in the table, with offset 36 and width 8 as inline integers instead of
    // registers: 36 & 31 = 4, and bits 4 to 11 of 0xABCD1234 are 0x23.
    RunWave(h,
            {Make{Opcode::V_BFE_U32}
                 .Src(Vgpr(0))
                 .Src(Operand(OperandField::IntPositive, 128 + 36))
                 .Src(Operand(OperandField::IntPositive, 128 + 8))
                 .Dst(Vgpr(1))},
            state);
    EXPECT_EQ(state.lanes[0].v[1], 0x23u);
    // SAD against an immediate zero is the other operand plus S2, without a min and max.
    TranslatorHarness sad;
    // The absolute difference of 0 and an unsigned value is that value, so no maximum needs to be
    // emitted.
    TranslateAll(sad, {Make{Opcode::V_SAD_U32}
                           .Src(Operand(OperandField::Zero, 128))
                           .Src(Vgpr(1))
                           .Src(Vgpr(2))
                           .Dst(Vgpr(3))});
    EXPECT_EQ(sad.Find(IR::Opcode::UMax32), nullptr) << sad.Text();
}

TEST(VectorAluInteger, SixtyFourBitShiftsTakeSixBitsOfA32BitCount) {
    struct Case {
        Opcode op;
        u64 value;
        u32 count;
        u64 expected;
    };
    // The count is taken modulo 64: 65 shifts by 1, so 0x180000001 becomes 0x300000002 with a bit
    // crossing from the low word to the high one, and 0x7F shifts by 63, which fills the result
    // with the sign.
    const Case cases[] = {
        {Opcode::V_LSHL_B64, 0x0000000180000001ull, 65, 0x0000000300000002ull},
        {Opcode::V_LSHR_B64, 0x8000000000000000ull, 63, 1},
        {Opcode::V_ASHR_I64, 0x8000000000000000ull, 0x7F, ~u64{0}},
    };
    for (const Case& c : cases) {
        TranslatorHarness h;
        WaveState state;
        state.SetV(0, static_cast<u32>(c.value));
        state.SetV(1, static_cast<u32>(c.value >> 32));
        state.SetV(2, c.count);
        state.SetV(3, 0xFFFFFFFF); // a 64-bit read of the count would see this
        // The value is the pair v[0:1], the count only v2, and the result the pair v[4:5], joined
        // again below.
        RunWave(h, {Make{c.op}.Src(Vgpr(0)).Src(Vgpr(2)).Dst(Vgpr(4))}, state);
        EXPECT_FALSE(h.info.translation_failed);
        EXPECT_EQ((u64{state.lanes[0].v[5]} << 32) | state.lanes[0].v[4], c.expected)
            << Gcn::GetOpcodeName(c.op);
    }
}

TEST(VectorAluLanes, MaskedBitCountsLaneMovesAndRelativeMoves) {
    TranslatorHarness h{
        [](Info&, RuntimeInfo& runtime, Profile&) { runtime.num_allocated_vgprs = 12; }};
    WaveState state;
    state.SetV(0, 0b10110110);
    SetLanes(state, 1, {10, 11, 12, 13, 14, 15, 16, 17});
    for (u32 r = 4; r < 12; ++r) {
        state.SetV(r, 100 + r);
    }
    state.SetS(0, 5); // the lane WRITELANE writes
    state.SetS(1, 0x77);
    for (u32 i = 0; i < EvalLanes; ++i) {
        // V_MOVRELS reads v[4 + M0]. M0 = 2 reaches v6, which holds 106, while 4 + 9 = 13 is
        // beyond the twelve allocated registers.
        state.lanes[i].m0 = i < 4 ? 2 : 9; // 9 is past the allocation from base 4
    }
    // The order matters: WRITELANE changes v1 in lane 5 before the two reads of v1, which take
    // lane 3 (inline 131 is 3) and lane 0 and so still see 13 and 10.
    RunWave(h,
            {Make{Opcode::V_MBCNT_LO_U32_B32}
                 .Src(Vgpr(0))
                 .Src(Operand(OperandField::IntPositive, 130))
                 .Dst(Vgpr(2)),
             Make{Opcode::V_WRITELANE_B32}.Src(Sgpr(1)).Src(Sgpr(0)).Dst(Vgpr(1)),
             Make{Opcode::V_READLANE_B32}
                 .Src(Vgpr(1))
                 .Src(Operand(OperandField::IntPositive, 131))
                 .Dst(Sgpr(2)),
             Make{Opcode::V_READFIRSTLANE_B32}.Src(Vgpr(1)).Dst(Sgpr(3)),
             Make{Opcode::V_MOVRELS_B32}.Src(Vgpr(4)).Dst(Vgpr(3))},
            state);
    for (u32 i = 0; i < EvalLanes; ++i) {
        // Each lane counts the mask bits below its own index and adds the 2 of the second source.
        // Lane 4 sees 0b0110, two bits, so it gets 4.
        EXPECT_EQ(state.lanes[i].v[2], std::popcount(0b10110110u & ((1u << i) - 1)) + 2u) << i;
        EXPECT_EQ(state.lanes[i].v[1], i == 5 ? 0x77u : 10 + i) << i;
        // A scalar result is the same for the whole wave, so every lane's copy of the SGPR must
        // hold the value read from one lane.
        EXPECT_EQ(state.lanes[i].s[2], 13u) << i;
        EXPECT_EQ(state.lanes[i].s[3], 10u) << i;
        // v[4 + 2] for M0 = 2; past the allocation, VGPR 0's value.
        EXPECT_EQ(state.lanes[i].v[3], i < 4 ? 106u : 0b10110110u) << i;
    }

    TranslatorHarness not_vgpr;
    // READLANE needs a VGPR as its source; an SGPR there has to end in an assertion.
    EXPECT_NE(ReportOf([&] {
                  TranslateAll(
                      not_vgpr,
                      {Make{Opcode::V_READLANE_B32}.Src(Sgpr(1)).Src(Sgpr(0)).Dst(Sgpr(2))});
              }).find("Assertion Failed!"),
              std::string::npos);
}

TEST(VectorAluLanes, RelativeWritesStopAtTheAllocation) {
    TranslatorHarness h{
        [](Info&, RuntimeInfo& runtime, Profile&) { runtime.num_allocated_vgprs = 8; }};
    WaveState state;
    for (u32 r = 0; r < 10; ++r) {
        state.SetV(r, r);
    }
    state.SetV(0, 0xAB);
    for (u32 i = 0; i < EvalLanes; ++i) {
        // Each lane aims at a different register, v[5 + i]. Lanes 0 to 2 reach v5 to v7, and lane
        // 3 would reach v8, the first one past the allocation.
        state.lanes[i].m0 = i;
    }
    RunWave(h, {Make{Opcode::V_MOVRELD_B32}.Src(Vgpr(0)).Dst(Vgpr(5))}, state);
    for (u32 i = 0; i < EvalLanes; ++i) {
        for (u32 r = 5; r < 10; ++r) {
            // Every register keeps its own number as its value unless it is the lane's target and
            // allocated, so a stray write to a neighbour shows up as well.
            EXPECT_EQ(state.lanes[i].v[r], r == 5 + i && r < 8 ? 0xABu : r) << i << " " << r;
        }
    }
    // A base past the allocation writes nothing at all.
    TranslatorHarness past{
        [](Info&, RuntimeInfo& runtime, Profile&) { runtime.num_allocated_vgprs = 8; }};
    TranslateAll(past, {Make{Opcode::V_MOVRELD_B32}.Src(Vgpr(0)).Dst(Vgpr(8))});
    // The base alone already lies outside the eight registers, so the translator can leave the
    // write out whatever M0 holds.
    EXPECT_EQ(past.Find(IR::Opcode::SetVectorRegister), nullptr) << past.Text();
}

TEST(VectorAluHalf, SixteenBitHalvesAndPackedShifts) {
    {
        // V_ADD_F16 into the high half keeps the low half.
        TranslatorHarness h;
        WaveState state;
        state.SetV(0, 0x3C00); // 1.0
        state.SetV(1, 0x4000); // 2.0
        state.SetV(2, 0x1234ABCD);
        Make add{Opcode::V_ADD_F16};
        add.Src(Vgpr(0)).Src(Vgpr(1)).Dst(Vgpr(2));
        // On the destination, op_sel picks the high half. The sum 3.0 is 0x4200 as a half, and the
        // 0xABCD below it has to survive.
        add.inst.dst[0].op_sel = true;
        RunWave(h, {add}, state);
        EXPECT_EQ(state.lanes[0].v[2], 0x4200ABCDu);
    }
    // 16-bit shifts use four bits of the count, packed ones too.
    EXPECT_EQ(Unit(Opcode::V_LSHLREV_B16, {17, 0x0003}) & 0xFFFF, 6u);
    // Each half has its own count: 0x0011 and 0x0001 both shift by 1. In the next check 0x0012 and
    // 0x0002 both shift by 2, so 0x8000 becomes 0x2000.
    EXPECT_EQ(Unit(Opcode::V_PK_LSHLREV_B16, {0x00110001, 0x00030003}), 0x00060006u);
    EXPECT_EQ(Unit(Opcode::V_PK_LSHRREV_B16, {0x00120002, 0x80008000}), 0x20002000u);
    EXPECT_EQ(Unit(Opcode::V_ASHRREV_I16, {1, 0x8000}) & 0xFFFF, 0xC000u);

    const auto clamped = [](Opcode op, u32 a, u32 b) {
        TranslatorHarness h;
        WaveState state;
        state.SetV(0, a);
        state.SetV(1, b);
        Make make{op};
        make.Src(Vgpr(0)).Src(Vgpr(1)).Dst(Vgpr(2)).Clamp();
        // The instruction is built here without Unit, so the high elements have to be pointed at
        // the high halves by hand.
        make.inst.src[0].op_sel_hi = true;
        make.inst.src[1].op_sel_hi = true;
        RunWave(h, {make}, state);
        return state.lanes[0].v[2];
    };
    // The low half saturates, as 0x7FFF + 1 stays at 0x7FFF, and passes nothing on to the high
    // half, where 1 + 1 = 2.
    EXPECT_EQ(clamped(Opcode::V_PK_ADD_I16, 0x00017FFF, 0x00010001), 0x00027FFFu);
    EXPECT_EQ(clamped(Opcode::V_PK_SUB_U16, 0x00050001, 0x00010002), 0x0004FFFFu);
}

TEST(VectorAluHalf, MixedPrecisionMultiplyAdds) {
    const auto mix = [](Opcode op, bool high_source) {
        TranslatorHarness h;
        WaveState state;
        state.SetV(0, high_source ? 0x40000000 : FBits(2.0f)); // 2.0 as a half in the high half
        state.SetV(1, FBits(3.0f));
        state.SetV(2, FBits(1.0f));
        // A marker in the destination: MIXLO must keep its upper half and MIXHI its lower half.
        state.SetV(3, 0xAAAABBBB);
        Make make{op};
        make.Src(Vgpr(0)).Src(Vgpr(1)).Src(Vgpr(2)).Dst(Vgpr(3));
        if (high_source) {
            // For the mixed operations op_sel_hi marks the source as a half and op_sel picks the
            // high one, so 0x40000000 is read as 2.0. Without the flags a source is a full float.
            make.inst.src[0].op_sel = true;
            make.inst.src[0].op_sel_hi = true;
        }
        RunWave(h, {make}, state);
        return state.lanes[0].v[3];
    };
    // All four compute 2 * 3 + 1 = 7, which is 0x4700 as a half.
    EXPECT_EQ(mix(Opcode::V_MAD_MIX_F32, false), FBits(7.0f));
    EXPECT_EQ(mix(Opcode::V_MAD_MIX_F32, true), FBits(7.0f));
    EXPECT_EQ(mix(Opcode::V_MAD_MIXLO_F16, false), 0xAAAA4700u);
    EXPECT_EQ(mix(Opcode::V_MAD_MIXHI_F16, false), 0x4700BBBBu);
}

TEST(VectorAluDispatch, CndmaskTakesVccOrItsThirdSource) {
    TranslatorHarness h;
    WaveState state;
    state.SetV(0, 1);
    state.SetV(1, 2);
    // A set bit selects the second source, so lanes 0 to 3 get 2 and the others 1. The SGPR mask
    // alternates instead, which shows which of the two masks was used.
    state.SetVcc(0b00001111);
    state.SetS(6, 0b01010101);
    state.SetS(7, 0);
    RunWave(h,
            {Make{Opcode::V_CNDMASK_B32}.Src(Vgpr(0)).Src(Vgpr(1)).Dst(Vgpr(2)),
             Make{Opcode::V_CNDMASK_B32}.Src(Vgpr(0)).Src(Vgpr(1)).Src(Sgpr(6)).Dst(Vgpr(3))},
            state);
    EXPECT_EQ(Lanes(state, 2), (std::array<u32, EvalLanes>{2, 2, 2, 2, 1, 1, 1, 1}));
    EXPECT_EQ(Lanes(state, 3), (std::array<u32, EvalLanes>{2, 1, 2, 1, 2, 1, 2, 1}));

    TranslatorHarness nop;
    TranslateAll(nop, {Make{Opcode::V_NOP}});
    // V_NOP emits nothing either, but unlike an unhandled opcode it must not mark the translation
    // as failed.
    EXPECT_TRUE(nop.Ops().empty());
    EXPECT_FALSE(nop.info.translation_failed);
}

} // namespace
} // namespace Shader::Test

namespace Shader::Test {
namespace {

TEST(VectorAluDump, CarryAndCompareSequences) {
    TranslatorHarness add;
    TranslateAll(add, {Make{Opcode::V_ADD_I32}.Src(Vgpr(0)).Src(Vgpr(1)).Dst(Vgpr(2)).Mask(Vcc())});
    // The carry is found without a wider add: an unsigned sum that is below one of its operands
    // has wrapped. The ballot gathers these bits into a mask that is split over the two VCC words.
    // The text also fixes value numbers and use counts, so a reordered or extra instruction fails
    // here.
    EXPECT_EQ(::Test::IR::Strip(add.Text()), "Block $0 predecessors []\n"
                                             "%2     = GetVectorRegister VGPR0 (uses: 2)\n"
                                             "%3     = GetVectorRegister VGPR1 (uses: 1)\n"
                                             "%4     = IAdd32 %2, %3 (uses: 2)\n"
                                             "         SetVectorRegister VGPR2, %4\n"
                                             "%5     = ULessThan32 %4, %2 (uses: 1)\n"
                                             "%6     = Ballot %5 (uses: 1)\n"
                                             "%7     = UnpackUint2x32 %6 (uses: 2)\n"
                                             "%8     = CompositeExtractU32x2 %7, #0 (uses: 1)\n"
                                             "         SetVccLo %8\n"
                                             "%9     = CompositeExtractU32x2 %7, #1 (uses: 1)\n"
                                             "         SetVccHi %9\n");
    TranslatorHarness cmpx;
    TranslateAll(cmpx, {Make{Opcode::V_CMPX_NGE_F32}.Src(Vgpr(0)).Src(Vgpr(1)).Mask(Vcc())});
    // NGE is a single unordered less-than, which holds on NaN without a separate negation. The AND
    // with the old EXEC comes before SetExec and the ballot, so EXEC and VCC get the same narrowed
    // mask.
    EXPECT_EQ(cmpx.Ops(), (std::vector<std::string>{
                              "GetVectorRegister", "BitCastF32U32", "GetVectorRegister",
                              "BitCastF32U32", "FPUnordLessThan32", "GetExec", "LogicalAnd",
                              "SetExec", "Ballot", "UnpackUint2x32", "CompositeExtractU32x2",
                              "CompositeExtractU32x2", "SetVccLo", "SetVccHi"}));
}

} // namespace
} // namespace Shader::Test
