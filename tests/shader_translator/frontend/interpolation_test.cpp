// Pixel-input interpolation: through the host, by hand from the three vertices, and the
// per-vertex and flat reads of V_INTERP_MOV_F32.

#include "vector_test_support.h"
#include <gtest/gtest.h>

namespace Shader::Test {
namespace {

using IR::Attribute;

// Builds one decoded interpolation instruction. For V_INTERP_MOV_F32 the source is a vertex
// selector and not a register, so it goes in as a raw operand without a register field.
GcnInst Interp(Opcode op, u32 vsrc, u32 vdst, u32 param, u32 component) {
    Make make{op, InstCategory::VectorInterpolation};
    make.Src(op == Opcode::V_INTERP_MOV_F32 ? Operand(OperandField::Undefined, vsrc) : Vgpr(vsrc));
    make.Dst(Vgpr(vdst));
    // The component sits at bit 8 and the parameter at bit 10: parameter 5, component 2 gives
    // 0x200 | 0x1400 = 0x1600.
    make.Control((u64{component} << 8) | (u64{param} << 10));
    return make;
}

using Config = std::function<void(Info&, RuntimeInfo&, Profile&)>;

// Returns the harness setup for a pixel shader. The lambda captures by value because it runs after
// this function has returned.
Config Pixel(bool manual, bool per_vertex = false, FragmentInput input = {}) {
    return [=](Info& info, RuntimeInfo& runtime, Profile& profile) {
        info.stage = HwStage::Fragment;
        runtime.stage = HwStage::Fragment;
        runtime.fragment.input_ena = 1u << 2; // VGPRs 0 and 1: smooth centroid barycentrics
        // Every input slot gets the same setting, so a test may use any parameter number and still
        // meet it.
        runtime.fragment.inputs.fill(input);
        profile.needs_manual_interpolation = manual;
        profile.supports_explicit_vertex_parameter = per_vertex;
    };
}

/// Param5 component 2 at vertices 0, 1 and 2.
void Vertices(WaveState& state, f32 p0, f32 p1, f32 p2) {
    // The key is attribute, component and vertex index, the same three operands the evaluator
    // looks up for GetAttribute.
    const auto param = static_cast<Attribute>(static_cast<u32>(Attribute::Param0) + 5);
    state.attributes_in[{param, 2, 0}] = FBits(p0);
    state.attributes_in[{param, 2, 1}] = FBits(p1);
    state.attributes_in[{param, 2, 2}] = FBits(p2);
}

// With host interpolation P1 emits nothing and P2 emits the whole read. The evaluator does not
// interpolate: it returns the entry at index 0, so 7.0 is what a single attribute read has to
// leave in v4.
TEST(Interpolation, HostInterpolationRecordsTheBarycentricMode) {
    TranslatorHarness h{Pixel(false)};
    WaveState state;
    Vertices(state, 7.0f, 0.0f, 0.0f);
    TranslateAll(h, {Interp(Opcode::V_INTERP_P1_F32, 0, 4, 5, 2)});
    EXPECT_TRUE(h.Ops().empty()) << h.Text();
    TranslateAll(h, {Interp(Opcode::V_INTERP_P2_F32, 1, 4, 5, 2)});
    Evaluate(*h.block, state);
    EXPECT_EQ(state.lanes[0].v[4], FBits(7.0f));
    EXPECT_EQ(h.info.interpolation[5].mode, 1);
    EXPECT_EQ(h.info.interpolation[5].sampling, 5);

    // A j register the prologue did not fill with a barycentric stops the shader.
    TranslatorHarness unknown{Pixel(false)};
    // VGPR 7 is passed as j, while the setup puts barycentrics in VGPRs 0 and 1.
    EXPECT_NE(ReportOf([&] {
                  TranslateAll(unknown, {Interp(Opcode::V_INTERP_P2_F32, 7, 4, 5, 2)});
              }).find("Unhandled barycentric attribute"),
              std::string::npos);
}

// The vertices 1, 3 and 9 differ in their distances from the first (2 and 8), and i differs from
// j, so swapping vertices or barycentrics would change the sum.
TEST(Interpolation, ManualInterpolationFromTheThreeVertices) {
    TranslatorHarness h{Pixel(true)};
    WaveState state;
    Vertices(state, 1.0f, 3.0f, 9.0f);
    state.SetV(0, FBits(0.25f)); // i
    state.SetV(1, FBits(0.5f));  // j
    RunWave(
        h,
        {Interp(Opcode::V_INTERP_P1_F32, 0, 4, 5, 2), Interp(Opcode::V_INTERP_P2_F32, 1, 4, 5, 2)},
        state);
    // 1 + (3 - 1) * 0.25 + (9 - 1) * 0.5
    EXPECT_EQ(state.lanes[0].v[4], FBits(5.5f));
    EXPECT_EQ(h.info.interpolation[5].mode, 3);
    const auto ops = h.Ops();
    // One fused multiply-add for each of the two products in the sum.
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "FPFma32"), 2);
}

// The input is marked default, so the result comes from its selector and component. Selector 3
// gives 1.0 for component 1, and selector 2 gives 0.0 for component 3. No vertex values are set;
// an attribute read would evaluate to 0 and miss the expected 1.0.
TEST(Interpolation, DefaultInputsAreConstants) {
    // A default input has to win over both ways of interpolating, and P1 emits nothing even by
    // hand.
    for (const bool manual : {false, true}) {
        TranslatorHarness h{Pixel(manual, false, FragmentInput{0, 1, 0, 3})};
        WaveState state;
        TranslateAll(h, {Interp(Opcode::V_INTERP_P1_F32, 0, 4, 5, 1)});
        EXPECT_TRUE(h.Ops().empty()) << h.Text();
        RunWave(h, {Interp(Opcode::V_INTERP_P2_F32, 1, 4, 5, 1)}, state);
        EXPECT_EQ(state.lanes[0].v[4], FBits(1.0f));
    }
    TranslatorHarness two{Pixel(false, false, FragmentInput{0, 1, 0, 2})};
    WaveState state;
    RunWave(two, {Interp(Opcode::V_INTERP_P2_F32, 1, 4, 5, 3)}, state);
    EXPECT_EQ(state.lanes[0].v[4], FBits(0.0f));
}

// Selector 2 reads vertex 0, selector 0 the difference of vertices 1 and 0, and selector 1 that of
// vertices 2 and 0. With 1, 3 and 9 these are 1, 2 and 8.
TEST(Interpolation, MovReadsVerticesOrTheFlatValue) {
    struct Case {
        bool per_vertex;
        u32 selector;
        f32 expected;
        u8 mode;
    };
    // Without per-vertex support the P0 move still works as a flat read, which is recorded as mode
    // 4 where per-vertex reads record 3.
    for (const Case& c : {Case{false, 2, 1.0f, 4}, Case{true, 2, 1.0f, 3}, Case{true, 1, 8.0f, 3},
                          Case{true, 0, 2.0f, 3}}) {
        TranslatorHarness h{Pixel(false, c.per_vertex)};
        WaveState state;
        Vertices(state, 1.0f, 3.0f, 9.0f);
        RunWave(h, {Interp(Opcode::V_INTERP_MOV_F32, c.selector, 4, 5, 2)}, state);
        EXPECT_EQ(state.lanes[0].v[4], FBits(c.expected)) << c.selector << c.per_vertex;
        EXPECT_EQ(h.info.interpolation[5].mode, c.mode) << c.selector << c.per_vertex;
    }
    // A difference needs the separate vertices, so selector 0 without per-vertex support stops on
    // an assertion.
    TranslatorHarness no_support{Pixel(false)};
    EXPECT_NE(ReportOf([&] {
                  TranslateAll(no_support, {Interp(Opcode::V_INTERP_MOV_F32, 0, 4, 5, 2)});
              }).find("Assertion Failed!"),
              std::string::npos);
    // Per-vertex support is on here, so the stop comes from the selector itself.
    TranslatorHarness bad{Pixel(false, true)};
    EXPECT_NE(ReportOf([&] {
                  TranslateAll(bad, {Interp(Opcode::V_INTERP_MOV_F32, 3, 4, 5, 2)});
              }).find("Invalid V_INTERP_MOV_F32 selector 3"),
              std::string::npos);
}

// An input naming a parameter the vertex stage does not write reads its register's default
// value, as one the register marks default does: P2 and a P0 move give the constant, a P10 or
// P20 move the difference 0, and no vertex value is read. The same input naming a written
// parameter reads the vertices.
TEST(Interpolation, InputsNamingUnwrittenParametersReadTheirDefault) {
    struct Case {
        const char* name;
        FragmentInput input; ///< param, default flag, flat flag, default selector
        u32 unwritten;
        bool manual;
        bool per_vertex;
        Opcode op;
        u32 selector; ///< of a move: 0 P10, 1 P20, 2 P0
        f32 expected;
        bool reads_vertices = false;
    };
    // unwritten_params is a mask with bit n for parameter n, and this is the bit of parameter 2,
    // which the inputs below name.
    constexpr u32 Two = 1u << 2;
    const Case cases[] = {
        {"interpolated", {2, 0, 0, 1}, Two, false, false, Opcode::V_INTERP_P2_F32, 0, 0.0f},
        {"interpolated, selector 3",
         {2, 0, 0, 3},
         Two,
         false,
         false,
         Opcode::V_INTERP_P2_F32,
         0,
         1.0f},
        {"by hand", {2, 0, 0, 2}, Two, true, false, Opcode::V_INTERP_P2_F32, 0, 1.0f},
        {"flat", {2, 0, 1, 3}, Two, false, false, Opcode::V_INTERP_MOV_F32, 2, 1.0f},
        {"flat, marked default too",
         {2, 1, 1, 0},
         Two,
         false,
         true,
         Opcode::V_INTERP_MOV_F32,
         2,
         0.0f},
        {"a vertex difference", {2, 0, 0, 3}, Two, false, true, Opcode::V_INTERP_MOV_F32, 1, 0.0f},
        {"marked default, moved", {2, 1, 0, 3}, 0, false, false, Opcode::V_INTERP_MOV_F32, 2, 1.0f},
        {"another parameter unwritten",
         {2, 0, 1, 3},
         1u << 3,
         false,
         false,
         Opcode::V_INTERP_MOV_F32,
         2,
         7.0f,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Pixel has no argument for the unwritten mask, so its setup is wrapped and the mask is
        // added after it has run.
        const Config pixel = Pixel(c.manual, c.per_vertex, c.input);
        TranslatorHarness h{[&](Info& info, RuntimeInfo& runtime, Profile& profile) {
            pixel(info, runtime, profile);
            runtime.fragment.unwritten_params = c.unwritten;
        }};
        WaveState state;
        // The values are stored for Param5, the instruction's own parameter. The input's parameter
        // number decides whether the default applies, while a real read still goes to Param5.
        // Vertex 0 holds 7.0, which cannot be mistaken for the constants 0 and 1.
        Vertices(state, 7.0f, 3.0f, 9.0f);
        state.SetV(0, FBits(0.25f));
        state.SetV(1, FBits(0.5f));
        std::vector<GcnInst> code;
        // P2 completes what P1 began, so the pair is translated together; a move stands alone.
        if (c.op == Opcode::V_INTERP_P2_F32) {
            code.push_back(Interp(Opcode::V_INTERP_P1_F32, 0, 4, 5, 2));
        }
        // The source argument means the vertex selector for a move and VGPR 1, holding j, for P2.
        code.push_back(Interp(c.op, c.op == Opcode::V_INTERP_MOV_F32 ? c.selector : 1, 4, 5, 2));
        RunWave(h, code, state);
        EXPECT_EQ(state.lanes[0].v[4], FBits(c.expected));
        const auto ops = h.Ops();
        // Checking the value alone would not show a vertex read whose result is dropped, so the
        // reads are counted too.
        EXPECT_EQ(std::count(ops.begin(), ops.end(), "GetAttribute"), c.reads_vertices ? 1 : 0)
            << h.Text();
    }
}

// Param31 is the last parameter that can be addressed. Parameter 32 has to stop the translation
// wherever an attribute is really formed: in P2, in the move, and in P1 when interpolating by
// hand.
TEST(Interpolation, ParametersPastThirtyOneOverflow) {
    TranslatorHarness last{Pixel(false)};
    TranslateAll(last, {Interp(Opcode::V_INTERP_P2_F32, 1, 4, 31, 0)});
    EXPECT_NE(last.Text().find("Param31"), std::string::npos) << last.Text();
    // P1 without manual interpolation emits nothing and checks nothing.
    TranslatorHarness host{Pixel(false)};
    TranslateAll(host, {Interp(Opcode::V_INTERP_P1_F32, 0, 4, 32, 0)});
    EXPECT_FALSE(host.info.translation_failed);
    for (const Opcode op : {Opcode::V_INTERP_P2_F32, Opcode::V_INTERP_MOV_F32}) {
        // Per-vertex support is on so that source 1, a vertex difference for the move, reaches the
        // parameter check and does not stop on the missing support.
        TranslatorHarness h{Pixel(false, true)};
        EXPECT_NE(ReportOf([&] {
                      TranslateAll(h, {Interp(op, 1, 4, 32, 0)});
                  }).find("Overflow on register arithmetic"),
                  std::string::npos);
    }
    TranslatorHarness manual{Pixel(true)};
    EXPECT_NE(ReportOf([&] {
                  TranslateAll(manual, {Interp(Opcode::V_INTERP_P1_F32, 0, 4, 32, 0)});
              }).find("Overflow on register arithmetic"),
              std::string::npos);
}

} // namespace
} // namespace Shader::Test

namespace Shader::Test {
namespace {

// Pins the exact IR of a P1 and P2 pair. P1 adds no line to it; the read names component 1 and
// index 0 and is cast to bits before it is stored in v4.
TEST(InterpolationDump, HostInterpolatedRead) {
    TranslatorHarness h{Pixel(false)};
    TranslateAll(h, {Interp(Opcode::V_INTERP_P1_F32, 0, 4, 3, 1),
                     Interp(Opcode::V_INTERP_P2_F32, 1, 4, 3, 1)});
    EXPECT_EQ(::Test::IR::Strip(h.Text()), "Block $0 predecessors []\n"
                                           "%2     = GetAttribute Param3, #1, #0 (uses: 1)\n"
                                           "%3     = BitCastU32F32 %2 (uses: 1)\n"
                                           "         SetVectorRegister VGPR4, %3\n");
}

} // namespace
} // namespace Shader::Test
