/*
 * Builds small GCN programs as raw words and checks what surrounds a translated shader: parsing
 * and expanding fetch shaders, number conversions on reads, the prologue that fills the starting
 * registers, and the copy shader layout. Fetch shaders live in host memory registered as guest
 * memory, and the user data carries their addresses. Most tests translate into a harness block,
 * run the block in an evaluator with chosen attribute values and compare registers. Refused input
 * is checked by turning asserts into exceptions for the length of a scope.
 */
#include "common/path_util.h"
#include "common/throw_scope.h"
#include "gcn_encode.h"
#include "ir_eval.h"
#include "render/amdgpu/guest_memory.h"
#include "shader_translator/frontend/copy_shader.h"
#include "shader_translator/frontend/fetch_shader.h"
#include "support/host_guest_memory.h"
#include "support/test_env.h"
#include "translator_harness.h"
#include <cmath>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>

namespace Shader::Gcn {
namespace {

using namespace Shader::Test;
using AmdGpu::NumberConversion;

using ::Test::HostBuffersOnly;

// Lo and Hi split a host address into the two user data registers that hold it. The host regions
// are registered under their own addresses, so the pair works as a guest pointer.
u32 Lo(const void* pointer) {
    return static_cast<u32>(reinterpret_cast<u64>(pointer));
}
u32 Hi(const void* pointer) {
    return static_cast<u32>(reinterpret_cast<u64>(pointer) >> 32);
}

Words VAddI32(u32 vdst, u32 sgpr, u32 vsrc) {
    // VOP2 layout: opcode from bit 25, destination VGPR from 17, second source VGPR from 9 and the
    // first source in the low 9 bits, where a small number names an SGPR. VAddI32(0, 5, 0) means
    // v0 = s5 + v0.
    return {Raw(InstEncoding::VOP2, "V_ADD_I32") << 25 | vdst << 17 | vsrc << 9 | sgpr};
}

/// A fetch shader in host memory, its descriptor table and the draw's user data:
/// s[0:1] the fetch shader, s[2:3] the table.
struct FetchSetUp {
    // The registered regions and the user data point into this object, and the table is stored
    // inside it. It therefore has to stay where it was built, and alive, for as long as the parser
    // or translator may read through it.
    explicit FetchSetUp(Words fetch_code, u32 word3 = 0) : code{std::move(fetch_code)} {
        memory.AddHostRegion(code.data(), code.size() * 4);
        memory.AddHostRegion(table.data(), table.size() * 4);
        // The attribute's descriptor starts at dword 4 of the table, so its word 3, with the
        // selects and formats, is dword 7. The other words stay 0.
        table[4 + 3] = word3;
        user_data = {
            Lo(code.data()), Hi(code.data()), Lo(table.data()), Hi(table.data()), 0, 0, 0, 0};
    }
    // Fills the slot that is current at the time of the call, so changes to user_data have to be
    // made before it.
    void Attach(Info& info) const { info.user_data[CurrentUserDataSlot()].user_data = user_data; }

    HostBuffersOnly memory;
    Words code;
    std::array<u32, 16> table{};
    std::vector<u32> user_data;
};

/// The fetch shader of one XYZW attribute: descriptor table in s[2:3] at dword 4.
Words OneAttributeFetch(Words extra = {}) {
    // The descriptor is loaded into s[8:11], which the buffer load names as 2 because its resource
    // field counts groups of four SGPRs; the table is named as 1 because its field counts pairs.
    // The code is 6 dwords, or 24 bytes, since the buffer load takes two; extra goes between the
    // two loads.
    return Join(
        {Smrd("S_LOAD_DWORDX4", 8, 1, true, 4), Sopp("S_WAITCNT"), extra,
         Mubuf("BUFFER_LOAD_FORMAT_XYZW", {.idxen = true, .vaddr = 0, .vdata = 4, .srsrc = 2}),
         Sopp("S_WAITCNT"), Sop1("S_SETPC_B64", 0, 0)});
}

u32 DescriptorWord3(u32 data_format, u32 num_format, std::array<u32, 4> selects) {
    // Selects take three bits each from bit 0, the number format starts at bit 12 and the data
    // format at bit 15. DescriptorWord3(14, 7, {4, 5, 6, 7}) is 0x77FAC.
    return selects[0] | selects[1] << 3 | selects[2] << 6 | selects[3] << 9 | num_format << 12 |
           data_format << 15;
}

TEST(FetchShaderTest, ParsesTheAttributeAndItsSize) {
    FetchSetUp set_up{OneAttributeFetch(VAddI32(0, 5, 0))};
    Info info;
    set_up.Attach(info);
    FetchShaderData data;
    // Without the flag the parser returns false even though the user data already points at a
    // fetch shader.
    EXPECT_FALSE(ParseFetchShader(info, data));
    info.has_fetch_shader = true;
    ASSERT_TRUE(ParseFetchShader(info, data));
    // Seven dwords: the six of the plain fetch shader and the V_ADD_I32.
    EXPECT_EQ(data.code_size, 28u);
    ASSERT_EQ(data.attributes.size(), 1u);
    const FetchAttribute& a = data.attributes[0];
    EXPECT_EQ(a.first_vgpr, 4);
    EXPECT_EQ(a.component_count, 4);
    EXPECT_EQ(a.table_sgpr, 2);
    EXPECT_EQ(a.descriptor_offset, 4);
    EXPECT_EQ(a.index_vgpr, 0);
    // The add into v0 makes s5 the base vertex register. Nothing adds to v3, so the base instance
    // keeps the "no register" value.
    EXPECT_EQ(data.base_vertex_sgpr, 5);
    EXPECT_EQ(data.base_instance_sgpr, FetchNoSgpr);

    FetchSetUp plain{OneAttributeFetch()};
    plain.Attach(info);
    FetchShaderData plain_data;
    ASSERT_TRUE(ParseFetchShader(info, plain_data));
    EXPECT_EQ(plain_data.code_size, 24u);
}

TEST(FetchShaderTest, BadFetchShadersFailTheTranslation) {
    // Turns a failed assert into an exception until the end of the scope, so that one test can go
    // through several refused inputs.
    const TestCommon::ThrowOnAssertScope throws;
    Words endless(300, Sopp("S_WAITCNT")[0]);
    const Words cases[] = {
        OneAttributeFetch(VAddI32(1, 5, 1)),           // offsets a VGPR other than 0 and 3
        OneAttributeFetch(Sop2("S_ADD_U32", 0, 0, 1)), // not a fetch instruction
        endless,                                       // never returns
        Words{0xFFFFFFFF},                             // illegal
        Join({Sopp("S_WAITCNT")}),                     // runs off the readable memory
    };
    for (const Words& code : cases) {
        FetchSetUp set_up{code};
        Info info;
        info.has_fetch_shader = true;
        set_up.Attach(info);
        FetchShaderData data;
        EXPECT_THROW(ParseFetchShader(info, data), Common::AssertFailure);
    }
    // An address outside every mapping, and user data too short for the pair.
    FetchSetUp set_up{OneAttributeFetch()};
    Info info;
    info.has_fetch_shader = true;
    set_up.user_data[0] = 0x1000;
    set_up.user_data[1] = 0;
    set_up.Attach(info);
    FetchShaderData data;
    EXPECT_THROW(ParseFetchShader(info, data), Common::AssertFailure);
    // The pair would be entries 7 and 8, but the user data has eight entries, 0 to 7.
    info.fetch_shader_sgpr = 7;
    EXPECT_THROW(ParseFetchShader(info, data), Common::AssertFailure);
}

/// Translates the call into the fetch shader (s_swappc_b64 s[6:7], s[0:1]) of a vertex shader
/// and evaluates it with Param0 holding bits.
struct Expanded {
    Expanded(Words fetch, u32 word3, std::array<u32, 4> bits) : set_up{std::move(fetch), word3} {
        // The user data has to be attached before the call is translated, because that is when the
        // fetch shader is read.
        set_up.Attach(h.info);
        h.info.stage = HwStage::Vertex;
        h.TranslateAll(Sop1("S_SWAPPC_B64", 6, 0));
        for (u32 c = 0; c < 4; ++c) {
            // Param0 plays the fetched attribute: its four components hold the raw bits that the
            // conversion and the swizzle then work on.
            state.attributes[{static_cast<u64>(IR::Attribute::Param0), c}] = bits[c];
        }
        state.Run(*h.block);
    }
    FetchSetUp set_up;
    TranslatorHarness h;
    EvalState state;
};

TEST(FetchShaderTest, ExpansionConvertsAndSwizzlesEachAttribute) {
    // Component c holds c + 1, so each result tells which component was read.
    const std::array<u32, 4> bits{std::bit_cast<u32>(1.0f), std::bit_cast<u32>(2.0f),
                                  std::bit_cast<u32>(3.0f), std::bit_cast<u32>(4.0f)};
    {
        // 32-bit unorm: divided by 2^32 after the integer conversion.
        const Expanded e{OneAttributeFetch(),
                         DescriptorWord3(4, 0, {4, 5, 6, 7}),
                         {0x80000000, 0x40000000, 0, 0xFFFFFFFF}};
        // Translating the call itself sets the flag and records the first register of the pair,
        // s0.
        EXPECT_TRUE(e.h.info.has_fetch_shader);
        EXPECT_EQ(e.h.info.fetch_shader_sgpr, 0u);
        // The descriptor's formats are recorded for the back end.
        ASSERT_EQ(e.h.info.vs_inputs.size(), 1u);
        EXPECT_EQ(e.h.info.vs_inputs[0].data_format, 4u);
        EXPECT_EQ(e.h.info.vs_inputs[0].num_format, 0u);
        EXPECT_FALSE(e.h.info.vs_inputs[0].instance_rate);
        // 0x80000000 / 2^32 is 0.5 and 0x40000000 / 2^32 is 0.25, both exact in f32.
        EXPECT_EQ(std::bit_cast<f32>(e.state.vgpr[4]), 0.5f);
        EXPECT_EQ(std::bit_cast<f32>(e.state.vgpr[5]), 0.25f);
        // One 32-bit component: the W select of 7 reads X.
        EXPECT_EQ(std::bit_cast<f32>(e.state.vgpr[7]), 0.5f);
    }
    struct SwizzleCase {
        u32 data_format;
        std::array<u32, 4> selects;
        std::array<f32, 4> expected;
    };
    // Selects 0 and 1 are the constants 0.0 and 1.0, and 4 to 7 pick X to W. The format's own
    // component order applies beneath them: with format 7, select 4 asks for X and gets 3.0, the
    // third value.
    const SwizzleCase cases[] = {
        {7, {4, 5, 6, 7}, {3.0f, 2.0f, 1.0f, 4.0f}},  // 11_11_10 exchanges X and Z
        {1, {4, 7, 7, 1}, {1.0f, 1.0f, 1.0f, 1.0f}},  // one component: W reads X
        {8, {4, 5, 6, 7}, {4.0f, 3.0f, 2.0f, 1.0f}},  // 10_10_10_2 reversed
        {14, {0, 1, 5, 4}, {0.0f, 1.0f, 2.0f, 1.0f}}, // constants
    };
    for (const SwizzleCase& c : cases) {
        SCOPED_TRACE(c.data_format);
        const Expanded e{OneAttributeFetch(), DescriptorWord3(c.data_format, 7, c.selects), bits};
        for (u32 i = 0; i < 4; ++i) {
            // The results start at v4 because the buffer load names v4 as its first data register.
            EXPECT_EQ(std::bit_cast<f32>(e.state.vgpr[4 + i]), c.expected[i]) << i;
        }
    }
    // A typed load's own format replaces the descriptor's.
    const Words typed = Join({Smrd("S_LOAD_DWORDX4", 8, 1, true, 4),
                              Mtbuf("TBUFFER_LOAD_FORMAT_XY",
                                    {.idxen = true, .vdata = 4, .srsrc = 2, .dfmt = 4, .nfmt = 2}),
                              Sop1("S_SETPC_B64", 0, 0)});
    const Expanded e{typed, DescriptorWord3(14, 7, {4, 5, 6, 7}), {7, 9, 0, 0}};
    // The raw inputs are the integers 7 and 9. Number format 2 converts them to floats; the
    // descriptor's format 7 would have left the bits alone.
    EXPECT_EQ(std::bit_cast<f32>(e.state.vgpr[4]), 7.0f);
    EXPECT_EQ(std::bit_cast<f32>(e.state.vgpr[5]), 9.0f);
    ASSERT_EQ(e.h.info.vs_inputs.size(), 1u);
    EXPECT_EQ(e.h.info.vs_inputs[0].data_format, 4u);
    EXPECT_EQ(e.h.info.vs_inputs[0].num_format, 2u);
    // A load indexed by the instance register reads per instance.
    const Words per_instance = Join(
        {Smrd("S_LOAD_DWORDX4", 8, 1, true, 4),
         Mubuf("BUFFER_LOAD_FORMAT_XYZW", {.idxen = true, .vaddr = 3, .vdata = 4, .srsrc = 2}),
         Sop1("S_SETPC_B64", 0, 0)});
    const Expanded instanced{per_instance, DescriptorWord3(14, 7, {4, 5, 6, 7}), bits};
    ASSERT_EQ(instanced.h.info.vs_inputs.size(), 1u);
    EXPECT_TRUE(instanced.h.info.vs_inputs[0].instance_rate);
    // The XY load fills v4 and v5 and must leave v6 untouched, although the descriptor has four
    // selects.
    EXPECT_FALSE(e.state.WroteV(6));
}

TEST(FetchShaderTest, DumpWritesTheFetchShaderBytes) {
    const ::Test::TempDir root;
    // The dump goes below the user root, so the root is moved to the temporary directory before
    // anything is translated.
    Common::FS::SetUserRoot(root.Path());
    FetchSetUp set_up{OneAttributeFetch(), DescriptorWord3(14, 7, {4, 5, 6, 7})};
    TranslatorHarness h;
    h.profile.dump_shaders = true;
    set_up.Attach(h.info);
    h.info.stage = HwStage::Vertex;
    h.info.pgm_hash = 0xABCDEF;
    h.TranslateAll(Sop1("S_SWAPPC_B64", 6, 0));
    // The name is built from the stage prefix and the program hash, padded to 16 hex digits.
    const std::filesystem::path file = Common::FS::GetUserPath(Common::FS::PathType::ShaderDir) /
                                       "dumps" / "vs_0x0000000000abcdef.fetch.bin";
    std::ifstream in{file, std::ios::binary};
    const std::string bytes{std::istreambuf_iterator<char>{in}, {}};
    // Must stop the test on a mismatch: the memcmp below reads 24 bytes and would run past a
    // shorter string.
    ASSERT_EQ(bytes.size(), 24u) << file;
    EXPECT_EQ(std::memcmp(bytes.data(), set_up.code.data(), 24), 0);
}

TEST(FetchShaderTest, InlineModeTranslatesTheFetchShaderInPlace) {
    // S_ADD_U32 makes the fetch shader parser fail, so this program can pass only if it is
    // translated like ordinary code.
    FetchSetUp set_up{Join({Sop2("S_ADD_U32", 9, 2, 3), Sop1("S_SETPC_B64", 0, 0)})};
    TranslatorHarness h;
    h.profile.inline_fetch_shader = true;
    set_up.Attach(h.info);
    h.info.stage = HwStage::Export;
    h.TranslateAll(Sop1("S_SWAPPC_B64", 6, 0));
    // Inline mode leaves no parsed fetch shader behind: the flag stays false, the addition appears
    // in the block and a later parse finds nothing to do.
    EXPECT_FALSE(h.info.has_fetch_shader);
    EXPECT_NE(h.Find(IR::Opcode::IAdd32), nullptr);
    FetchShaderData data;
    EXPECT_FALSE(ParseFetchShader(h.info, data));

    const TestCommon::ThrowOnAssertScope throws;
    // This harness keeps the default stage and leaves inline mode off, and the same call is then
    // refused.
    TranslatorHarness pixel;
    set_up.Attach(pixel.info);
    EXPECT_THROW(pixel.TranslateAll(Sop1("S_SWAPPC_B64", 6, 0)), Common::AssertFailure);
}

TEST(ReadConversionTest, MatchesTheMathInDouble) {
    struct Case {
        NumberConversion conversion;
        u32 bits;
        double expected;
    };
    // The sRGB curve is linear up to 0.04045 and a power above it. The two pieces meet there, so
    // the case at the threshold holds whichever side the rounded f32 falls on.
    const auto srgb = [](double x) {
        return x > 0.04045 ? std::pow((x + 0.055) / 1.055, 2.4) : x / 12.92;
    };
    // The SnormNz kinds compute (2x + 1) / (2^n - 1): for 8 bits -128 gives -255 / 255 = -1 and
    // 127 gives 1, and for 16 bits 0 gives 1 / 65535, so no code reads as exact zero. Uint32ToUnit
    // divides by 2^32, so its top code stays below 1 in exact math.
    const Case cases[] = {
        {NumberConversion::UintToFloat, 300, 300.0},
        {NumberConversion::SintToFloat, 0xFFFFFFFE, -2.0},
        {NumberConversion::UnitToSigned, std::bit_cast<u32>(0.75f), 0.5},
        {NumberConversion::SnormNz8, 0xFFFFFF80, -1.0}, // -128
        {NumberConversion::SnormNz8, 127, 1.0},
        {NumberConversion::SnormNz16, 0, 1.0 / 65535.0},
        {NumberConversion::Uint32ToUnit, 0xFFFFFFFF, 4294967295.0 / 4294967296.0},
        {NumberConversion::SrgbToLinear, std::bit_cast<u32>(0.04045f), 0.04045 / 12.92},
        {NumberConversion::SrgbToLinear, std::bit_cast<u32>(0.5f), srgb(0.5)},
        {NumberConversion::SrgbToLinear, std::bit_cast<u32>(1.0f), 1.0},
        {NumberConversion::None, std::bit_cast<u32>(-3.5f), -3.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<u32>(c.conversion));
        TranslatorHarness h;
        // The attribute is typed as a float but carries the raw bits of the case, so the integer
        // conversions have to reinterpret them.
        const IR::F32 in = h.ir().GetAttribute(IR::Attribute::Param0);
        h.ir().SetVectorReg(IR::VectorReg(0),
                            IR::ApplyReadNumberConversion(h.ir(), in, c.conversion));
        EvalState state;
        state.attributes[{static_cast<u64>(IR::Attribute::Param0), 0}] = c.bits;
        state.Run(*h.block);
        // The tolerance is absolute up to a magnitude of 1 and relative above it: 300 may be off
        // by 0.0003. This leaves room for f32 rounding against the double formula.
        EXPECT_NEAR(std::bit_cast<f32>(state.vgpr[0]), c.expected,
                    1e-6 * std::max(1.0, std::abs(c.expected)));
    }
}

// A 32-bit unorm needs its own conversion, while unorm format 10 needs none. Number format 6
// depends on the width: 8 bits for data format 3 and 16 bits for 12. Format 4 has no such
// conversion, so the pair is refused with the data format named in the message.
TEST(ReadConversionTest, MappingByFormats) {
    EXPECT_EQ(MapNumberConversion(4, 0), NumberConversion::Uint32ToUnit);
    EXPECT_EQ(MapNumberConversion(10, 0), NumberConversion::None);
    EXPECT_EQ(MapNumberConversion(10, 2), NumberConversion::UintToFloat);
    EXPECT_EQ(MapNumberConversion(10, 3), NumberConversion::SintToFloat);
    EXPECT_EQ(MapNumberConversion(3, 6), NumberConversion::SnormNz8);
    EXPECT_EQ(MapNumberConversion(12, 6), NumberConversion::SnormNz16);
    EXPECT_EQ(MapNumberConversion(14, 7), NumberConversion::None);
    const TestCommon::ThrowOnAssertScope throws;
    try {
        (void)MapNumberConversion(4, 6);
        // Reached only if the call returns normally, which has to count as a failure because the
        // catch block would be skipped.
        ADD_FAILURE();
    } catch (const Common::AssertFailure& failure) {
        EXPECT_NE(failure.Message().find("data_fmt = 4"), std::string::npos);
    }
}

/// The prologue of a shader set up by set_up, evaluated with attributes.
struct Prologue {
    template <typename SetUp>
    explicit Prologue(SetUp set_up, std::map<std::pair<u64, u32>, u32> attributes = {})
        : h{set_up} {
        // The prologue is emitted straight into the block without translating an instruction, so
        // the registers found afterwards come from the prologue alone.
        h.translator.EmitPrologue(*h.block);
        state.attributes = std::move(attributes);
        // One zero for each SGPR from s0 to s103, so that a user data read finds a value whatever
        // count the set-up asks for.
        state.user_data.assign(104, 0);
        state.Run(*h.block);
    }
    bool Wrote(u32 vgpr) const { return state.WroteV(vgpr); }
    TranslatorHarness h;
    EvalState state;
};

std::pair<u64, u32> Attr(IR::Attribute attribute, u32 comp = 0) {
    return {static_cast<u64>(attribute), comp};
}

TEST(PrologueTest, FragmentInputs) {
    const auto fragment = [](bool barycentric) {
        return [barycentric](Info& info, RuntimeInfo& runtime, Profile& profile) {
            info.l_stage = SwStage::Fragment;
            runtime.stage = HwStage::Fragment;
            // Input bit 1 takes v0 and v1, and bits 8 to 11 take v2 to v5. Bit 11 is missing from
            // input_addr, so its register v5 is written with 0 instead of the coordinate.
            runtime.fragment.input_ena = (1u << 1) | (0xFu << 8);
            runtime.fragment.input_addr = 0x7u << 8;
            profile.supports_fragment_barycentric = barycentric;
        };
    };
    const std::map<std::pair<u64, u32>, u32> attributes{
        {Attr(IR::Attribute::FragCoord, 0), std::bit_cast<u32>(10.0f)},
        {Attr(IR::Attribute::FragCoord, 2), std::bit_cast<u32>(0.5f)},
        {Attr(IR::Attribute::BaryCoordSmooth, 1), std::bit_cast<u32>(0.25f)}};
    Prologue plain{fragment(false), attributes};
    // Without barycentric support v0 and v1 are left unwritten but still take up their places, so
    // the position starts at v2.
    EXPECT_FALSE(plain.Wrote(0));
    EXPECT_FALSE(plain.Wrote(1));
    EXPECT_EQ(std::bit_cast<f32>(plain.state.vgpr[2]), 10.0f);
    EXPECT_EQ(std::bit_cast<f32>(plain.state.vgpr[4]), 0.5f);
    EXPECT_TRUE(plain.Wrote(5));
    EXPECT_EQ(plain.state.vgpr[5], 0u);
    EXPECT_TRUE(plain.state.exec);
    EXPECT_EQ(plain.h.Ops().front(), "Prologue");

    Prologue bary{fragment(true), attributes};
    // With support, the same layout now has the second barycentric coordinate in v1.
    EXPECT_EQ(std::bit_cast<f32>(bary.state.vgpr[1]), 0.25f);

    Prologue coverage{[](Info& info, RuntimeInfo& runtime, Profile&) {
        info.l_stage = SwStage::Fragment;
        runtime.stage = HwStage::Fragment;
        runtime.fragment.input_ena = 1u << 14;
        runtime.fragment.input_addr = 1u << 14;
        runtime.fragment.num_samples = 1;
    }};
    // No earlier input is enabled, so input 14 lands in v0. With one sample its value is 1.
    EXPECT_EQ(coverage.state.vgpr[0], 1u);
}

TEST(PrologueTest, VertexIndicesAndBaseRegisters) {
    // Four different numbers, so that a register shows which index went into it.
    const std::map<std::pair<u64, u32>, u32> ids{{Attr(IR::Attribute::VertexId), 100},
                                                 {Attr(IR::Attribute::InstanceId), 9},
                                                 {Attr(IR::Attribute::BaseVertex), 30},
                                                 {Attr(IR::Attribute::BaseInstance), 2}};
    const auto vertex = [](HwStage stage, u16 base_vertex_offset) {
        return [=](Info& info, RuntimeInfo& runtime, Profile&) {
            info.l_stage = SwStage::Vertex;
            info.stage = stage;
            runtime.stage = stage;
            runtime.num_user_data = 4;
            runtime.vgpr_comp_cnt = 3;
            // A step rate of 0 must not be used as a divisor: v1 becomes 0. A rate of 4 gives v2 =
            // 9 / 4 = 2.
            runtime.vertex.step_rate_0 = 0;
            runtime.vertex.step_rate_1 = 4;
            runtime.vertex.base_vertex_ud_offset = base_vertex_offset;
        };
    };
    Prologue vs{vertex(HwStage::Vertex, 0), ids};
    EXPECT_EQ(vs.state.vgpr[0], 100u);
    EXPECT_EQ(vs.state.vgpr[1], 0u);
    EXPECT_EQ(vs.state.vgpr[2], 2u);
    EXPECT_EQ(vs.state.vgpr[3], 9u);

    Prologue ls{vertex(HwStage::Local, 0), ids};
    EXPECT_EQ(ls.state.vgpr[1], 0u);
    // A local shader has a different layout: v2 isn't written, while the instance index is still
    // in v3.
    EXPECT_FALSE(ls.Wrote(2));
    EXPECT_EQ(ls.state.vgpr[3], 9u);

    Prologue based{vertex(HwStage::Vertex, 0x4E), ids};
    // Offset 0x4E refers to s2, which receives the base vertex. The index in v0 then has the base
    // taken off, 100 - 30 = 70, so a shader that adds s2 gets 100 back.
    EXPECT_EQ(based.state.sgpr[2], 30u);
    EXPECT_EQ(based.state.vgpr[0], 70u);

    const TestCommon::ThrowOnAssertScope throws;
    // Counted the same way, 0x5C would be s16, past the sixteen user data registers s0 to s15.
    EXPECT_THROW(Prologue{vertex(HwStage::Vertex, 0x5C)}, Common::AssertFailure);
}

TEST(PrologueTest, AParsedFetchShaderThatAddsTheBaseKeepsTheIndex) {
    const auto run = [](u32 fetch_sgpr) {
        FetchSetUp set_up{OneAttributeFetch(VAddI32(0, fetch_sgpr, 0)),
                          DescriptorWord3(14, 7, {4, 5, 6, 7})};
        TranslatorHarness h{[](Info& info, RuntimeInfo& runtime, Profile&) {
            info.l_stage = SwStage::Vertex;
            info.stage = HwStage::Vertex;
            runtime.vertex.base_vertex_ud_offset = 0x4E;
        }};
        set_up.Attach(h.info);
        // The call has to be translated before the prologue is emitted, since the prologue depends
        // on which base register the fetch shader was found to add.
        h.TranslateAll(Sop1("S_SWAPPC_B64", 6, 0));
        h.translator.EmitPrologue(*h.block);
        EvalState state;
        state.attributes = {{Attr(IR::Attribute::VertexId), 100},
                            {Attr(IR::Attribute::BaseVertex), 30}};
        state.Run(*h.block);
        return state.vgpr[0];
    };
    // The fetch shader adds s2, the register that offset 0x4E refers to, so v0 keeps the full
    // index 100 instead of the 70 seen without a fetch shader. If it adds s3, the two disagree and
    // the prologue refuses.
    EXPECT_EQ(run(2), 100u);
    const TestCommon::ThrowOnAssertScope throws;
    EXPECT_THROW(run(3), Common::AssertFailure);
}

TEST(PrologueTest, OtherStages) {
    Prologue gs{[](Info& info, RuntimeInfo& runtime, Profile&) {
        info.l_stage = SwStage::Geometry;
        runtime.geometry.input_primitive = 5;
    }};
    // Input primitive 5 writes two registers, v0 and v2, and skips v1.
    EXPECT_EQ(gs.state.VgprsWritten(), 2u);
    EXPECT_TRUE(gs.Wrote(0) && gs.Wrote(2));

    Prologue triangles{[](Info& info, RuntimeInfo& runtime, Profile&) {
        info.l_stage = SwStage::Geometry;
        runtime.geometry.input_primitive = 12;
    }};
    // Input primitive 12 writes seven registers, and v6 holds 5, not 6.
    EXPECT_EQ(triangles.state.VgprsWritten(), 7u);
    EXPECT_EQ(triangles.state.vgpr[6], 5u);

    Prologue cs{[](Info& info, RuntimeInfo& runtime, Profile&) {
                    info.l_stage = SwStage::Compute;
                    runtime.num_user_data = 12;
                    runtime.compute.tgid_enable = {1, 0, 1};
                },
                {{Attr(IR::Attribute::WorkgroupId, 0), 7},
                 {Attr(IR::Attribute::WorkgroupId, 2), 9},
                 {Attr(IR::Attribute::LocalInvocationId, 1), 3}}};
    // The workgroup IDs follow the 12 user data registers without gaps: Y is disabled, so Z moves
    // down to s13.
    EXPECT_EQ(cs.state.sgpr[12], 7u);
    EXPECT_EQ(cs.state.sgpr[13], 9u);
    EXPECT_EQ(cs.state.vgpr[1], 3u);
    EXPECT_EQ(cs.h.FindAll(IR::Opcode::GetUserData).size(), 12u);

    const TestCommon::ThrowOnAssertScope throws;
    EXPECT_THROW(Prologue([](Info& info, RuntimeInfo& runtime, Profile&) {
                     info.l_stage = SwStage::Compute;
                     // X would take s103, the last SGPR, and Y would need s104, so the prologue
                     // refuses.
                     runtime.num_user_data = 103;
                     runtime.compute.tgid_enable = {1, 1, 0};
                 }),
                 Common::AssertFailure);
}

Words Exp(u32 target, u32 enable, std::array<u32, 4> vgprs) {
    // The first dword holds the encoding, the target from bit 4 and the enable mask; the second
    // holds one VGPR number per byte, component 0 lowest. Exp(12, 0x3, {1, 2, 0, 0}) is 0xF80000C3
    // and 0x00000201.
    return {0xF8000000u | target << 4 | enable,
            vgprs[3] << 24 | vgprs[2] << 16 | vgprs[1] << 8 | vgprs[0]};
}

TEST(CopyShaderTest, RingOffsetsBecomeExportSlots) {
    // The ring offset of a load is its immediate plus the value of its offset register. Here v1
    // comes from 0 (128 is the inline constant 0), v2 from s4 = 256 and v3 from 4 + s5 = 5. The
    // exports then tell which target and component each of those offsets feeds.
    const Words code = Join({
        {0xBEEB03FF, 0x12},
        Sopk("S_MOVK_I32", 4, 0x100),
        Sop1("S_MOV_B32", 5, 129), // inline 1: the value 1, not its code
        Mubuf("BUFFER_LOAD_DWORD", {.offset = 0, .vdata = 1, .soffset = 128}),
        Mubuf("BUFFER_LOAD_DWORD", {.offset = 0, .vdata = 2, .soffset = 4}),
        Mubuf("BUFFER_LOAD_DWORD", {.offset = 4, .vdata = 3, .soffset = 5}),
        Exp(12, 0x3, {1, 2, 0, 0}),
        Exp(35, 0x1, {3, 0, 0, 0}),
        Sopp("S_ENDPGM"),
    });
    const CopyShaderLayout layout = ParseCopyShader(code);
    EXPECT_EQ(layout.load_count, 3u);
    // One parameter is exported, but the count is the highest slot plus one: 35 - 32 + 1 = 4.
    EXPECT_EQ(layout.param_count, 4u);
    EXPECT_EQ(layout.vertex_stride, 0u); // offsets 0 and 5: (5 - 0) >> 6
    const std::map<s32, std::pair<u64, u64>> expected{{0, {12, 0}}, {256, {12, 1}}, {5, {35, 0}}};
    EXPECT_EQ(layout.ring_map, expected);

    const Words positions = Join({{0xBEEB03FF, 0},
                                  Sopk("S_MOVK_I32", 4, 0x100),
                                  Mubuf("BUFFER_LOAD_DWORD", {.vdata = 1}),
                                  Mubuf("BUFFER_LOAD_DWORD", {.vdata = 2, .soffset = 4}),
                                  Exp(12, 0x3, {1, 2, 0, 0}),
                                  Sopp("S_ENDPGM")});
    const CopyShaderLayout only_positions = ParseCopyShader(positions);
    EXPECT_EQ(only_positions.param_count, 0u);
    // The offsets are 0 and 256, and (256 - 0) >> 6 is 4.
    EXPECT_EQ(only_positions.vertex_stride, 4u);
}

TEST(CopyShaderTest, RefusedShapes) {
    const TestCommon::ThrowOnAssertScope throws;
    // In turn: a program without the opening word the others share, a load into v64, a load whose
    // offset register s9 was not set, an instruction the parser doesn't handle, and an opening
    // word with nothing after it.
    const Words refused[] = {
        Join({Sopp("S_ENDPGM")}),
        Join({{0xBEEB03FF, 0}, Mubuf("BUFFER_LOAD_DWORD", {.vdata = 64}), Sopp("S_ENDPGM")}),
        Join({{0xBEEB03FF, 0},
              Mubuf("BUFFER_LOAD_DWORD", {.vdata = 1, .soffset = 9}),
              Sopp("S_ENDPGM")}),
        Join({{0xBEEB03FF, 0}, Sop2("S_LSHL_B32", 4, 0, 129), Sopp("S_ENDPGM")}),
        Words{0xBEEB03FF},
    };
    for (const Words& code : refused) {
        EXPECT_THROW(ParseCopyShader(code), Common::AssertFailure);
    }
    // The loop has already required refused[1] to throw, so this second run checks only the
    // message for the load into v64.
    try {
        ParseCopyShader(refused[1]);
    } catch (const Common::AssertFailure& failure) {
        EXPECT_NE(failure.Message().find("offsets array for geometry shaders is too short"),
                  std::string::npos);
    }
}

} // namespace
} // namespace Shader::Gcn
