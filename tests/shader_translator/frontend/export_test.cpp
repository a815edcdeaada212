// Exports: render targets with their formats, swizzles and conversions, depth, positions
// through the vertex-output map, and the write-side number conversions against C++ math.

#include "shader_translator/frontend/translate/export.h"
#include "support/log_capture.h"
#include "vector_test_support.h"
#include <cmath>
#include <gtest/gtest.h>
#include <limits>

namespace Shader::Test {
namespace {

using IR::Attribute;

/// An EXP of VGPRs 0 to 3.
GcnInst Exp(u32 target, u32 en, bool compressed = false, bool valid_mask = false) {
    // The four sources are filled whatever EN says, so in an uncompressed export component i comes
    // from VGPR i and a test can tell the source register from the value it finds.
    Make make{Opcode::EXP, InstCategory::Export};
    for (u32 i = 0; i < 4; ++i) {
        make.Src(Vgpr(i));
    }
    // EN takes bits 0 to 3, the target bits 4 to 9, the compressed flag bit 10 and the valid-mask
    // flag bit 12; bit 11 stays clear. Exp(32, 0xF, false, true) gives 0x120F. A target above 63
    // would run into the compressed flag.
    make.Control(en | (target << 4) | (u64{compressed} << 10) | (u64{valid_mask} << 12));
    return make;
}

/// A colour export descriptor.
u64 Color(u32 export_format, u32 conversion = 0, std::array<u8, 4> swizzle = {4, 5, 6, 7},
          u32 data_format = 10, u32 number_format = 7) {
    // The low half holds the formats and the conversion, the high half one selector byte per
    // channel, channel 0 lowest. Color(9, 0, {6, 5, 4, 7}) has 0x121CA below and 0x07040506 above.
    u64 d = data_format | (number_format << 6) | (conversion << 10) | (export_format << 13);
    for (u32 c = 0; c < 4; ++c) {
        // The selector must be widened before the shift: a u8 promotes to a 32-bit int, and
        // shifting that by 32 or more is undefined.
        d |= u64{swizzle[c]} << (32 + 8 * c);
    }
    return d;
}

/// The attribute writes of lane 0 as (attribute, component) -> float bits.
std::map<std::pair<Attribute, u32>, u32> Writes(const WaveState& state) {
    std::map<std::pair<Attribute, u32>, u32> out;
    for (const auto& [key, value] : state.attributes_out) {
        // The third element of the key is the lane. Dropping the other lanes leaves one value for
        // each pair, so a test can compare the whole map and notice an unexpected write too.
        if (std::get<2>(key) == 0) {
            out[{std::get<0>(key), std::get<1>(key)}] = value;
        }
    }
    return out;
}

// VGPRs 0 to 3 hold 0.125, 0.25, 0.375 and 0.5. The values differ, so a result names the register
// it came from, and they are exact in binary, so the tests can compare bits.
WaveState FourValues() {
    WaveState state;
    for (u32 i = 0; i < 4; ++i) {
        state.SetV(i, FBits(static_cast<f32>(i + 1) / 8.0f));
    }
    return state;
}

using Config = std::function<void(Info&, RuntimeInfo&, Profile&)>;

// Translates and runs one export on its own harness and returns what lane 0 wrote. The wave state
// is taken by value, so the caller's copy keeps its registers and can serve several exports.
std::map<std::pair<Attribute, u32>, u32> Export(const Config& set_up, const GcnInst& inst,
                                                WaveState state = FourValues(),
                                                u8* mrt_mask = nullptr) {
    TranslatorHarness h{set_up};
    RunWave(h, {inst}, state);
    // The mask is read after the run because translating the export is what sets it; a caller that
    // passes no pointer skips it.
    if (mrt_mask) {
        *mrt_mask = h.info.mrt_mask;
    }
    return Writes(state);
}

// The returned function captures the descriptors by copy, so it stays valid after this call
// returns. Descriptors left out of the braces are 0, which means export format 0 for those
// targets.
Config Targets(std::array<u64, 8> color_buffers, bool dual_source = false) {
    return [=](Info& info, RuntimeInfo& runtime, Profile&) {
        info.stage = HwStage::Fragment;
        runtime.fragment.color_buffers = color_buffers;
        runtime.fragment.dual_source_blending = dual_source;
    };
}

// The mask is EN cut down to the channels the format carries. Format 3 carries channels 0 and 3,
// so EN 0xF leaves 0x9 and EN 0x6 leaves nothing. Formats 4 to 8 belong to the compressed path, so
// the uncompressed helper refuses 4, and the compressed one refuses 9.
TEST(ExportHelpers, FormatMasksAndCompressedNumberFormats) {
    struct Case {
        u32 format;
        u32 en;
        u32 mask;
    };
    for (const Case& c : {Case{1, 0xF, 0x1}, Case{2, 0xF, 0x3}, Case{3, 0xF, 0x9},
                          Case{3, 0x6, 0x0}, Case{9, 0xF, 0xF}, Case{9, 0x5, 0x5}}) {
        EXPECT_EQ(Gcn::MaskFromExportFormat(c.format, c.en), c.mask) << c.format;
    }
    EXPECT_NE(ReportOf([] {
                  (void)Gcn::MaskFromExportFormat(4, 0xF);
              }).find("Unimplemented uncompressed export format 4"),
              std::string::npos);
    using AmdGpu::NumberFormat;
    EXPECT_EQ(Gcn::NumberFormatCompressed(4), NumberFormat::Float);
    EXPECT_EQ(Gcn::NumberFormatCompressed(5), NumberFormat::Unorm);
    EXPECT_EQ(Gcn::NumberFormatCompressed(6), NumberFormat::Snorm);
    EXPECT_EQ(Gcn::NumberFormatCompressed(7), NumberFormat::Uint);
    EXPECT_EQ(Gcn::NumberFormatCompressed(8), NumberFormat::Sint);
    EXPECT_NE(ReportOf([] {
                  (void)Gcn::NumberFormatCompressed(9);
              }).find("Unimplemented compressed export format 9"),
              std::string::npos);
}

// Each conversion is emitted as IR, evaluated on one lane and compared with the same formula in
// double. The inputs cover both signs of zero, the ends of the signed and unsigned unit ranges,
// values just inside and outside them, and one with a fraction to cut off.
TEST(ExportHelpers, WriteConversionsMatchDoubleMath) {
    const f32 values[] = {-2.0f, -1.0f,  -0.5f, -0.0f, 0.0f,  0.25f,
                          0.5f,  0.999f, 1.0f,  3.0f,  300.7f};
    const auto clamp = [](double x, double lo, double hi) { return std::min(std::max(x, lo), hi); };
    // Saturates at both ends before the cast, since converting an out-of-range double to u32 is
    // undefined. So -2.0 gives 0 and 300.7 gives 300.
    const auto to_u = [](double x) -> u32 {
        return x <= 0.0 ? 0 : x >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<u32>(x);
    };
    // Cuts towards zero and keeps the two's complement bits: -2.0 becomes 0xFFFFFFFE and -0.5
    // becomes 0. It has no saturation, so its input must fit an s32; the largest magnitude here is
    // 32768.
    const auto to_s = [](double x) -> u32 {
        return static_cast<u32>(static_cast<s32>(std::trunc(x)));
    };
    for (u32 kind = 0; kind <= 6; ++kind) {
        for (const f32 value : values) {
            TranslatorHarness h;
            IR::IREmitter& ir = h.ir();
            // The register holds raw bits. The bit cast makes the conversion see them as a float
            // without changing them.
            const IR::F32 in = ir.BitCastF32U32(ir.GetVectorReg(IR::VectorReg{0}));
            ir.SetVectorReg(IR::VectorReg{1},
                            IR::ApplyWriteNumberConversion(
                                ir, in, static_cast<AmdGpu::NumberConversion>(kind)));
            WaveState state;
            state.SetV(0, FBits(value));
            Evaluate(*h.block, state);
            const double x = value;
            u32 expected = 0;
            switch (kind) {
            case 0:
                expected = FBits(value);
                break;
            case 1:
                expected = to_u(x);
                break;
            case 2:
                expected = to_s(x);
                break;
            // Maps -1 to 1 onto 0 to 1 without a clamp, so 3.0 gives 2.0 and -2.0 gives -0.5.
            case 3:
                expected = FBits(static_cast<f32>((x + 1.0) / 2.0));
                break;
            // The signed range has no code for exact zero: 1.0 gives (255 - 1) / 2 = 127, -1.0
            // gives -128, and 0.0 gives -0.5, which is cut to 0. The next kind does the same with
            // 16 bits, ending at 32767 and -32768.
            case 4:
                expected = to_s((clamp(x, -1.0, 1.0) * 255.0 - 1.0) / 2.0);
                break;
            case 5:
                expected = to_s((clamp(x, -1.0, 1.0) * 65535.0 - 1.0) / 2.0);
                break;
            // Values are clamped first, so 3.0 also gives 0xFFFFFFFF, while 0.5 gives 0x80000000.
            case 6:
                // The unit range onto the whole 32 bits: 1.0 is the top value.
                expected = clamp(x, 0.0, 1.0) == 1.0 ? 0xFFFFFFFFu
                                                     : to_u(clamp(x, 0.0, 1.0) * 4294967296.0);
                break;
            }
            // The comparison is on bits, so kind 0 has to keep the sign of -0.0.
            EXPECT_EQ(state.lanes[0].v[1], expected) << "kind " << kind << " value " << value;
        }
    }
    EXPECT_NE(ReportOf([] {
                  TranslatorHarness h;
                  (void)IR::ApplyWriteNumberConversion(h.ir(), h.ir().Imm32(1.0f),
                                                       AmdGpu::NumberConversion::SrgbToLinear);
              }).find("Unreachable code!"),
              std::string::npos);
}

TEST(ExportRenderTarget, FormatMasksSwizzlesAndConstantSelectors) {
    const f32 c[4] = {0.125f, 0.25f, 0.375f, 0.5f};
    u8 mask = 0;
    // 32_R writes channel 0 only.
    auto writes = Export(Targets({Color(1)}), Exp(0, 0xF), FourValues(), &mask);
    // EN asks for four components, but the format mask 0x1 leaves one write. The MRT mask counts
    // targets, not channels: its bit 0 stands for target 0.
    EXPECT_EQ(writes, (std::map<std::pair<Attribute, u32>, u32>{
                          {{Attribute::RenderTarget0, 0}, FBits(c[0])}}));
    EXPECT_EQ(mask, 1);
    // The channels take components 2, 1, 0, 3.
    writes = Export(Targets({Color(9, 0, {6, 5, 4, 7})}), Exp(0, 0xF));
    EXPECT_EQ(writes, (std::map<std::pair<Attribute, u32>, u32>{
                          {{Attribute::RenderTarget0, 0}, FBits(c[2])},
                          {{Attribute::RenderTarget0, 1}, FBits(c[1])},
                          {{Attribute::RenderTarget0, 2}, FBits(c[0])},
                          {{Attribute::RenderTarget0, 3}, FBits(c[3])}}));
    // Selectors 0 and 1 are the constants; 2, 3 and bytes past 7 leave the channel its own
    // component.
    writes = Export(Targets({Color(9, 0, {0, 1, 0xFE, 4})}), Exp(0, 0xF));
    // Channel 2 has selector 0xFE and falls back to component 2, 0.375. Channel 3 has selector 4
    // and takes component 0, 0.125.
    EXPECT_EQ(writes, (std::map<std::pair<Attribute, u32>, u32>{
                          {{Attribute::RenderTarget0, 0}, FBits(0.0f)},
                          {{Attribute::RenderTarget0, 1}, FBits(1.0f)},
                          {{Attribute::RenderTarget0, 2}, FBits(c[2])},
                          {{Attribute::RenderTarget0, 3}, FBits(c[0])}}));
    // Export format 0 and EN 0 only mark the target.
    writes = Export(Targets({0, 0, 0, Color(0)}), Exp(3, 0xF), FourValues(), &mask);
    // The target's bit has to appear in the mask although no attribute is written.
    EXPECT_TRUE(writes.empty());
    EXPECT_EQ(mask, 1 << 3);
    writes = Export(Targets({0, 0, Color(9)}), Exp(2, 0), FourValues(), &mask);
    EXPECT_TRUE(writes.empty());
    EXPECT_EQ(mask, 1 << 2);
}

TEST(ExportRenderTarget, DualSourceConversionsBiasAndCompression) {
    // MRT1 with the dual-source flag uses descriptor 0 (32_R); MRT2 keeps its own.
    auto writes = Export(Targets({Color(1), Color(9), Color(9)}, true), Exp(1, 0xF));
    // Descriptor 0 allows one channel, so one write shows that MRT1 ignored its own descriptor,
    // which would have given four.
    EXPECT_EQ(writes.size(), 1u);
    writes = Export(Targets({Color(1), Color(9), Color(9)}, true), Exp(2, 0xF));
    EXPECT_EQ(writes.size(), 4u);

    // Conversion 1 turns the value into an unsigned integer's bits.
    WaveState state = FourValues();
    // The fraction is cut, not rounded, and the result is the integer 7, not the bits of 7.0f.
    state.SetV(0, FBits(7.9f));
    writes = Export(Targets({Color(1, 1)}), Exp(0, 0x1), state);
    EXPECT_EQ((writes[{Attribute::RenderTarget0, 0}]), 7u);

    // The bias applies to 8-bit unorm targets only.
    const Config biased8 = [](Info& info, RuntimeInfo& runtime, Profile& profile) {
        info.stage = HwStage::Fragment;
        runtime.fragment.color_buffers[0] = Color(9, 0, {4, 5, 6, 7}, 10, 0);
        profile.needs_export_bias = true;
    };
    // Differs from the 8-bit set-up in the data format alone, 12 instead of 10, and the profile
    // still asks for the bias. An unchanged value therefore shows that the format decides.
    const Config biased16 = [](Info& info, RuntimeInfo& runtime, Profile& profile) {
        info.stage = HwStage::Fragment;
        runtime.fragment.color_buffers[0] = Color(9, 0, {4, 5, 6, 7}, 12, 0);
        profile.needs_export_bias = true;
    };
    writes = Export(biased8, Exp(0, 0xF));
    // The bias is subtracted. It is written as bits so that the expected f32 matches exactly.
    EXPECT_EQ((writes[{Attribute::RenderTarget0, 2}]),
              FBits(0.375f - std::bit_cast<f32>(0x37039605u)));
    writes = Export(biased16, Exp(0, 0xF));
    EXPECT_EQ((writes[{Attribute::RenderTarget0, 2}]), FBits(0.375f));

    // UNORM16_ABGR: both registers hold two unorm halves each.
    WaveState packed;
    // The low half of each register comes first. VGPR 0 gives 0x0000 for channel 0 and 0xFFFF for
    // channel 1; VGPR 1 gives 0x8000, or 32768 / 65535, for channel 2 and 0x0000 for channel 3.
    packed.SetV(0, 0xFFFF0000);
    packed.SetV(1, 0x00008000);
    writes = Export(Targets({Color(5)}), Exp(0, 0x5, true), packed);
    EXPECT_EQ((writes[{Attribute::RenderTarget0, 0}]), FBits(0.0f));
    EXPECT_EQ((writes[{Attribute::RenderTarget0, 1}]), FBits(1.0f));
    EXPECT_EQ((writes[{Attribute::RenderTarget0, 2}]), FBits(32768.0f / 65535.0f));
    EXPECT_EQ((writes[{Attribute::RenderTarget0, 3}]), FBits(0.0f));
}

// The valid-mask flag of an export becomes a conditional discard in a pixel shader, and it must
// come before the first attribute write. A vertex shader has nothing to discard, so there the same
// flag adds no such instruction.
TEST(ExportRenderTarget, ValidMaskDiscardsOnlyInPixelShaders) {
    TranslatorHarness pixel{Targets({Color(9)})};
    TranslateAll(pixel, {Exp(0, 0xF, false, true)});
    const auto ops = pixel.Ops();
    const auto discard = std::find(ops.begin(), ops.end(), "DiscardCond");
    const auto first_set = std::find(ops.begin(), ops.end(), "SetAttribute");
    ASSERT_NE(discard, ops.end()) << pixel.Text();
    EXPECT_LT(discard, first_set);

    TranslatorHarness vertex{
        [](Info& info, RuntimeInfo&, Profile&) { info.stage = HwStage::Vertex; }};
    TranslateAll(vertex, {Exp(32, 0xF, false, true)});
    EXPECT_EQ(vertex.Find(IR::Opcode::DiscardCond), nullptr);
}

TEST(ExportDepth, ComponentsGoToDepthStencilAndMaskTheFourthNowhere) {
    // Builds a fragment set-up from the depth format and the component mask. Uncompressed exports
    // obey both, on top of EN.
    const auto depth = [](u32 format, u8 mask) -> Config {
        return [=](Info& info, RuntimeInfo& runtime, Profile&) {
            info.stage = HwStage::Fragment;
            runtime.fragment.z_export_format = format;
            runtime.fragment.depth_export_mask = mask;
        };
    };
    // Format 3 passes components 0 and 3. Component 0 is the depth; component 3 has no destination
    // and disappears.
    auto writes = Export(depth(3, 0xF), Exp(8, 0xF));
    EXPECT_EQ(writes, (std::map<std::pair<Attribute, u32>, u32>{
                          {{Attribute::Depth, 0}, FBits(0.125f)}}));
    // The null target takes no write either.
    EXPECT_TRUE(Export(depth(3, 0xF), Exp(9, 0xF)).empty());
    // Format 9 passes all four components, and it is the mask 0x3 that stops the export after
    // depth and stencil.
    writes = Export(depth(9, 0x3), Exp(8, 0xF));
    EXPECT_EQ(writes, (std::map<std::pair<Attribute, u32>, u32>{
                          {{Attribute::Depth, 0}, FBits(0.125f)},
                          {{Attribute::StencilRef, 0}, FBits(0.25f)}}));
    // Compressed: the first register gives depth and stencil, the second the sample mask.
    WaveState packed;
    // These are half floats, low half first: 0x3800 is 0.5 and 0x3C00 is 1.0, then 0x3400 is 0.25.
    // The last half, 0x4000 or 2.0, is the fourth component and must not appear in the result.
    packed.SetV(0, 0x3C003800);
    packed.SetV(1, 0x40003400);
    // The component mask is 0 here and three values are still written: the compressed path doesn't
    // apply it.
    writes = Export(depth(4, 0), Exp(8, 0x5, true), packed);
    EXPECT_EQ(writes, (std::map<std::pair<Attribute, u32>, u32>{
                          {{Attribute::Depth, 0}, FBits(0.5f)},
                          {{Attribute::StencilRef, 0}, FBits(1.0f)},
                          {{Attribute::SampleMask, 0}, FBits(0.25f)}}));
    // Unlike a render target, a depth export format of 0 is refused.
    EXPECT_NE(ReportOf([&] {
                  Export(depth(0, 0xF), Exp(8, 0x1));
              }).find("Unimplemented uncompressed export format 0"),
              std::string::npos);
}

TEST(ExportVertex, PositionsThroughTheOutputMapAndParameters) {
    const Config vertex = [](Info& info, RuntimeInfo& runtime, Profile&) {
        info.stage = HwStage::Vertex;
        info.l_stage = SwStage::Vertex;
        // Row 0 of the map serves Position1, target 13, and row 1 serves Position2, target 14.
        // Position0 has no row and is written as it is. Output 20 stands for clip distance 5, as
        // the expected writes show.
        runtime.vertex.outputs[0] = {static_cast<VsOutput>(20), VsOutput::CullDist0, VsOutput::None,
                                     VsOutput::PointSize};
        runtime.vertex.outputs[1] = {VsOutput::ViewportIndex, VsOutput::None, VsOutput::None,
                                     VsOutput::EdgeFlag};
    };
    ::Test::LogCapture log;
    auto writes = Export(vertex, Exp(13, 0xF));
    EXPECT_EQ(writes, (std::map<std::pair<Attribute, u32>, u32>{
                          {{Attribute::ClipDistance, 5}, FBits(0.125f)},
                          {{Attribute::CullDistance, 0}, FBits(0.25f)},
                          {{Attribute::PointSize, 0}, FBits(0.5f)}}));
    EXPECT_TRUE(log.Contains("The z component of Position1 isn't mapped, skipping"));

    writes = Export(vertex, Exp(12, 0x3));
    EXPECT_EQ(writes, (std::map<std::pair<Attribute, u32>, u32>{
                          {{Attribute::Position0, 0}, FBits(0.125f)},
                          {{Attribute::Position0, 1}, FBits(0.25f)}}));
    // Target 35 is used directly as the attribute number, and EN 0x4 writes component 2 from VGPR
    // 2.
    writes = Export(vertex, Exp(35, 0x4));
    EXPECT_EQ(writes, (std::map<std::pair<Attribute, u32>, u32>{
                          {{static_cast<Attribute>(35), 2}, FBits(0.375f)}}));

    // Tessellation-based primitive emulation drops the viewport index with a warning.
    const Config emulated = [&](Info& info, RuntimeInfo& runtime, Profile& profile) {
        // Reuses the plain vertex set-up, so the result can differ only through the emulation
        // flag.
        vertex(info, runtime, profile);
        runtime.vertex.tess_emulated_primitive = 1;
    };
    writes = Export(emulated, Exp(14, 0x1));
    EXPECT_TRUE(writes.empty());
    EXPECT_TRUE(log.Contains("ViewportIndex is exported in vertex shader but tessellation-based "
                             "primitive emulation is active. Not implemented yet."));

    EXPECT_NE(ReportOf([&] {
                  // EN 0x8 selects the w slot of Position2, which is mapped to EdgeFlag. Unlike an
                  // unmapped slot, which is logged and skipped, an output without a handler is
                  // reported as an error.
                  Export(vertex, Exp(14, 0x8));
              }).find("Unhandled output 2 on attribute Position2"),
              std::string::npos);
    EXPECT_NE(ReportOf([&] {
                  Export(vertex, Exp(32, 0x5, true));
              }).find("Compressed exports only supported for render targets"),
              std::string::npos);
}

} // namespace
} // namespace Shader::Test

namespace Shader::Test {
namespace {

// Fixes the exact IR of a parameter export. EN 0x5 writes components 0 and 2 from VGPRs 0 and 2:
// the registers line up with the components and are not packed. A change in value numbering or in
// the printed form changes this text as well.
TEST(ExportDump, ParameterExport) {
    TranslatorHarness h{[](Info& info, RuntimeInfo&, Profile&) { info.stage = HwStage::Vertex; }};
    TranslateAll(h, {Exp(33, 0x5)});
    EXPECT_EQ(::Test::IR::Strip(h.Text()), "Block $0 predecessors []\n"
                                           "%2     = GetVectorRegister VGPR0 (uses: 1)\n"
                                           "%3     = BitCastF32U32 %2 (uses: 1)\n"
                                           "         SetAttribute Param1, %3, #0\n"
                                           "%4     = GetVectorRegister VGPR2 (uses: 1)\n"
                                           "%5     = BitCastF32U32 %4 (uses: 1)\n"
                                           "         SetAttribute Param1, %5, #2\n");
}

} // namespace
} // namespace Shader::Test
