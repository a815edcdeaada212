// Test programs assembled by llvm-mc through the whole chain on the CPU Vulkan device:
// translation with the default pass table, the SPIR-V back end, then a dispatch or a draw.
// Compute programs run in eight lanes (the device's subgroup): lane n reads 32 dwords at
// n * 128 of the buffer in s[0:3] and writes 16 dwords at n * 64 of the buffer in s[4:7]; inputs
// come from the buffer so that nothing is folded away before the device runs it. The
// expectations are the lane evaluator's.

#include "common/assert.h"
#include "common/throw_scope.h"
#include "gcn_programs.h"
#include "shader_translator/backend/bindings.h"
#include "shader_translator/backend/spirv/emit_spirv.h"
#include "support/lavapipe.h"
#include "support/spirv_check.h"
#include "translate_test_support.h"
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>

namespace Shader::Test {
namespace {

constexpr u32 Lanes = 8;
constexpr u32 InputWords = 32;
constexpr u32 OutputWords = 16;

using LaneInput = std::array<u32, InputWords>;
using LaneOutput = std::array<u32, OutputWords>;

/// A raw buffer descriptor of size bytes at a made-up address (the device binds its own).
std::array<u32, 4> RawBuffer(u32 address, u32 size) {
    return {address, 0, size, 4 | 5 << 3 | 6 << 6 | 7 << 9 | 4 << 12 | 4 << 15};
}

u32 FBits(f32 value) {
    return std::bit_cast<u32>(value);
}

/// Translation records of one stage for the device.
void SetStage(Translation& t, const ::Test::Lavapipe& gpu, HwStage stage, SwStage l_stage) {
    t.profile = gpu.Profile();
    t.info.stage = stage;
    t.info.l_stage = l_stage;
    t.runtime_info.stage = stage;
    t.runtime_info.l_stage = l_stage;
}

/// The SPIR-V module of a translated program, or nothing with a test failure.
std::vector<u32> Module(std::string_view name, Translation& t) {
    TranslationResult result =
        TranslateProgram(LoadProgram(name), t.pools, t.info, t.runtime_info, t.profile);
    if (!result.Ok()) {
        ADD_FAILURE() << name << ": " << result.error;
        return {};
    }
    const TestCommon::ThrowOnAssertScope throws;
    try {
        Backend::Bindings bindings;
        std::vector<u32> module =
            Backend::SPIRV::BuildModule(t.profile, t.runtime_info, *result.program, bindings);
        const std::string report = ::Test::ValidateSpirv(module);
        if (report.empty()) {
            return module;
        }
        ADD_FAILURE() << name << ": " << report;
    } catch (const Common::AssertFailure& failure) {
        ADD_FAILURE() << name << ": " << failure.Message();
    }
    return {};
}

class ProgramOnTheDevice : public ::testing::Test {
protected:
    void SetUp() override {
        gpu = ::Test::Lavapipe::Get();
        if (gpu == nullptr) {
            GTEST_SKIP() << ::Test::Lavapipe::Unavailable();
        }
    }

    /// Runs the program with each lane's input in one workgroup of `lanes`; each lane's
    /// output words.
    std::vector<LaneOutput> Run(std::string_view name,
                                const std::function<void(u32 lane, LaneInput&)>& fill,
                                u32 lanes = Lanes) {
        Translation t;
        SetStage(t, *gpu, HwStage::Compute, SwStage::Compute);
        t.runtime_info.num_user_data = 8;
        t.runtime_info.compute.workgroup_size = {lanes, 1, 1};
        // The data-share program's words lie below this (the device does not bound them).
        t.runtime_info.compute.shared_memory_size = 1024;
        std::vector<u32> user_data(16, 0);
        const auto in = RawBuffer(0x10000, lanes * InputWords * 4);
        const auto out = RawBuffer(0x20000, lanes * OutputWords * 4);
        std::copy(in.begin(), in.end(), user_data.begin());
        std::copy(out.begin(), out.end(), user_data.begin() + 4);
        t.info.user_data[CurrentUserDataSlot()].user_data = user_data;
        const std::vector<u32> module = Module(name, t);
        if (module.empty()) {
            return {};
        }
        std::vector<u8> input(lanes * InputWords * 4);
        for (u32 lane = 0; lane < lanes; ++lane) {
            LaneInput words{};
            fill(lane, words);
            std::memcpy(input.data() + lane * InputWords * 4, words.data(), InputWords * 4);
        }
        const auto run = gpu->RunCompute(module, input, lanes * OutputWords * 4);
        if (!run.ok) {
            ADD_FAILURE() << name << ": " << run.messages;
            return {};
        }
        std::vector<LaneOutput> output(lanes);
        for (u32 lane = 0; lane < lanes; ++lane) {
            std::memcpy(output[lane].data(), run.output.data() + lane * OutputWords * 4,
                        OutputWords * 4);
        }
        return output;
    }

    ::Test::Lavapipe* gpu = nullptr;
};

u32 LanesBelow(u32 mask, u32 lane) {
    return static_cast<u32>(std::popcount(mask & ((1u << lane) - 1)));
}

TEST_F(ProgramOnTheDevice, MaskedBitCountsOfTheLanesBelow) {
    const auto mask = [](u32 lane) { return 0b10110110u ^ (lane * 0x25u); };
    const auto out = Run("lane_mbcnt", [&](u32 lane, LaneInput& in) {
        in[0] = mask(lane);
        in[1] = 3 * lane;
        in[2] = 0xFFFFFFFF;
        in[3] = 2;
    });
    ASSERT_EQ(out.size(), Lanes);
    for (u32 lane = 0; lane < Lanes; ++lane) {
        EXPECT_EQ(out[lane][0], LanesBelow(mask(lane), lane) + 3 * lane) << lane;
        // The high half counts lanes 32 to 63 below this one: none.
        EXPECT_EQ(out[lane][1], 3 * lane) << lane;
        EXPECT_EQ(out[lane][2], lane) << lane;
        EXPECT_EQ(out[lane][3], LanesBelow(0b10110110u, lane) + 2) << lane;
    }
}

TEST_F(ProgramOnTheDevice, SixteenBitPackedAndMixedPrecisionForms) {
    const auto out = Run("lane_half", [](u32, LaneInput& in) {
        const u32 values[] = {
            0x3C00,     0x4000,     0x1234ABCD,                         // v_add_f16, high half
            17,         0x0003,                                         // v_lshlrev_b16
            0x00110001, 0x00030003,                                     // v_pk_lshlrev_b16
            0x00120002, 0x80008000,                                     // v_pk_lshrrev_b16
            1,          0x8000,                                         // v_ashrrev_i16
            0x00017FFF, 0x00010001,                                     // v_pk_add_i16 clamp
            0x00050001, 0x00010002,                                     // v_pk_sub_u16 clamp
            FBits(2.0f), FBits(3.0f), FBits(1.0f), 0xAAAABBBB, 0x40000000, // the mixes
        };
        std::copy(std::begin(values), std::end(values), in.begin());
    });
    ASSERT_EQ(out.size(), Lanes);
    struct Expected {
        const char* form;
        u32 mask;
        u32 value;
    };
    const Expected expected[] = {
        {"v_add_f16 into the high half", 0xFFFFFFFF, 0x4200ABCD},
        {"v_lshlrev_b16 takes four bits of the count", 0xFFFF, 6},
        {"v_pk_lshlrev_b16", 0xFFFFFFFF, 0x00060006},
        {"v_pk_lshrrev_b16", 0xFFFFFFFF, 0x20002000},
        {"v_ashrrev_i16", 0xFFFF, 0xC000},
        {"v_pk_add_i16 clamp", 0xFFFFFFFF, 0x00027FFF},
        {"v_pk_sub_u16 clamp", 0xFFFFFFFF, 0x0004FFFF},
        {"v_mad_mix_f32", 0xFFFFFFFF, FBits(7.0f)},
        {"v_mad_mix_f32 of a high half", 0xFFFFFFFF, FBits(7.0f)},
        {"v_mad_mixlo_f16", 0xFFFFFFFF, 0xAAAA4700},
        {"v_mad_mixhi_f16", 0xFFFFFFFF, 0x4700BBBB},
    };
    for (u32 lane = 0; lane < Lanes; ++lane) {
        for (u32 i = 0; i < std::size(expected); ++i) {
            EXPECT_EQ(out[lane][i] & expected[i].mask, expected[i].value)
                << expected[i].form << ", lane " << lane;
        }
    }
}

TEST_F(ProgramOnTheDevice, DataShareAcrossLanes) {
    const auto out = Run("lane_data_share", [](u32 lane, LaneInput& in) {
        in[0] = 100 + lane;
        in[1] = 200 + lane;
        in[2] = 300 + lane;
        in[3] = 0x11110000 + lane;
        in[4] = 0xF00D + lane;
    });
    ASSERT_EQ(out.size(), Lanes);
    u32 sum = 0;
    for (u32 lane = 0; lane < Lanes; ++lane) {
        sum += 100 + lane;
    }
    for (u32 lane = 0; lane < Lanes; ++lane) {
        SCOPED_TRACE(lane);
        const u32 neighbour = lane ^ 1;
        EXPECT_EQ(out[lane][0], 100 + neighbour);
        // The paired forms count their offsets in dwords.
        EXPECT_EQ(out[lane][1], 200 + neighbour);
        EXPECT_EQ(out[lane][2], 300 + neighbour);
        // A 16-bit write into the high half keeps the low half.
        EXPECT_EQ(out[lane][3], (0xF00D + lane) << 16 | lane);
        EXPECT_EQ(out[lane][4], 0xF00D + lane);
        EXPECT_EQ(out[lane][5], lane);
        // Swizzles: bit-mask mode exchanging neighbours, quad mode reversing each quad.
        EXPECT_EQ(out[lane][6], 100 + neighbour);
        EXPECT_EQ(out[lane][7], 100 + ((lane & ~3u) | (3 - (lane & 3))));
        EXPECT_EQ(out[lane][8], sum);
    }
}

TEST_F(ProgramOnTheDevice, DivergentIfAndLoopNarrowTheLanesThatRunThem) {
    const std::array<u32, Lanes> a{0, 1, 2, 4, 5, 7, 3, 9};
    const auto out = Run("lane_llc_branches", [&](u32 lane, LaneInput& in) { in[0] = a[lane]; });
    ASSERT_EQ(out.size(), Lanes);
    for (u32 lane = 0; lane < Lanes; ++lane) {
        const u32 n = a[lane];
        EXPECT_EQ(out[lane][0], n < 5 ? 3 * n : n) << lane;
        EXPECT_EQ(out[lane][1], n == 0 ? 0 : n * (n - 1) / 2) << lane;
    }
}

// A 64-lane wave that the device runs as several subgroups: what one lane stores to shared or
// buffer memory, another reads in program order, as in lock step. A missing barrier shows as
// stale words in some runs, so it runs a few times.
TEST_F(ProgramOnTheDevice, AWaveSplitOverSubgroupsKeepsItsMemoryOrder) {
    if (gpu->Profile().subgroup_size >= 64) {
        GTEST_SKIP() << "the device runs whole waves";
    }
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        const auto out =
            Run("wave_exchange", [](u32 lane, LaneInput& in) { in[0] = 500 + lane; }, 64);
        ASSERT_EQ(out.size(), 64u);
        u32 right = 0;
        for (u32 lane = 0; lane < 64; ++lane) {
            right += out[lane][0] == 500 + (63 - lane) && out[lane][1] == 500 + (63 - lane);
        }
        EXPECT_EQ(right, 64u);
    }
}

// The same for a loop whose scalar loads read back what the lanes stored to the buffer: every
// lane sums the words of four lanes spread over the wave, each stored in that round.
TEST_F(ProgramOnTheDevice, ScalarLoadsOfAWaveSplitOverSubgroupsSeeTheOtherLanesStores) {
    if (gpu->Profile().subgroup_size >= 64) {
        GTEST_SKIP() << "the device runs whole waves";
    }
    const auto input = [](u32 lane) { return 500 + 3 * lane; };
    u32 sum = 0;
    for (u32 round = 0; round < 4; ++round) {
        sum += input(63 - 9 * round) + round;
    }
    for (int run = 0; run < 4; ++run) {
        SCOPED_TRACE(run);
        const auto out = Run(
            "wave_scalar_readback", [&](u32 lane, LaneInput& in) { in[0] = input(lane); }, 64);
        ASSERT_EQ(out.size(), 64u);
        u32 right = 0;
        for (u32 lane = 0; lane < 64; ++lane) {
            right += out[lane][0] == sum && out[lane][15] == input(lane) + 3;
        }
        EXPECT_EQ(right, 64u);
    }
}

TEST_F(ProgramOnTheDevice, SixtyFourBitFloatsWithoutPackingDeclareTheirType) {
    if (!gpu->Profile().supports_float64) {
        GTEST_SKIP() << "the device has no 64-bit floats";
    }
    const auto out = Run("lane_f64", [](u32 lane, LaneInput& in) { in[0] = FBits(1.5f + lane); });
    ASSERT_EQ(out.size(), Lanes);
    for (u32 lane = 0; lane < Lanes; ++lane) {
        EXPECT_EQ(out[lane][0], FBits(3.0f + 2.0f * lane)) << lane;
    }
}

// A control barrier with workgroup scope exists only in compute and control stages; in the
// others the wave is one invocation group and s_barrier keeps only a memory barrier.
TEST_F(ProgramOnTheDevice, WaveBarrierIsAControlBarrierOnlyWhereWorkgroupsExist) {
    struct Case {
        HwStage stage;
        SwStage l_stage;
        bool control;
    };
    const Case cases[] = {{HwStage::Vertex, SwStage::Vertex, false},
                          {HwStage::Fragment, SwStage::Fragment, false},
                          {HwStage::Compute, SwStage::Compute, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.l_stage));
        Translation t;
        SetStage(t, *gpu, c.stage, c.l_stage);
        t.runtime_info.compute.workgroup_size = {64, 1, 1};
        const std::vector<u32> module = Module("barrier", t);
        ASSERT_FALSE(module.empty());
        const std::string text = ::Test::DisassembleSpirv(module);
        EXPECT_EQ(text.find("OpControlBarrier") != std::string::npos, c.control) << text;
        EXPECT_EQ(text.find("OpMemoryBarrier") != std::string::npos, !c.control) << text;
    }
}

// Exports that go nowhere (the fourth depth component, the null target) leave nothing to
// emit instead of an invalid module.
TEST_F(ProgramOnTheDevice, ExportsToNowhereMakeAValidPixelShader) {
    Translation t;
    SetStage(t, *gpu, HwStage::Fragment, SwStage::Fragment);
    t.runtime_info.fragment.z_export_format = 3; // depth in x, the fourth component in w
    t.runtime_info.fragment.depth_export_mask = 0xF;
    const std::vector<u32> module = Module("draw_ps_export_null", t);
    EXPECT_FALSE(module.empty());
}

/// A colour export descriptor: data, number and export formats and the four selectors.
u64 ColorTarget(u32 data_format, u32 number_format, u32 export_format,
                std::array<u8, 4> selectors) {
    u64 d = data_format | number_format << 6 | export_format << 13;
    for (u32 c = 0; c < 4; ++c) {
        d |= u64{selectors[c]} << (32 + 8 * c);
    }
    return d;
}

/// A normal or zero half's value.
f32 HalfValue(u16 bits) {
    const u32 exponent = (bits >> 10) & 0x1F;
    const f32 magnitude =
        exponent == 0 ? 0.0f : std::ldexp(1.0f + (bits & 0x3FF) / 1024.0f, static_cast<int>(exponent) - 15);
    return bits & 0x8000 ? -magnitude : magnitude;
}

TEST_F(ProgramOnTheDevice, DrawInterpolatesAndExportsToTheColourTarget) {
    constexpr u32 Size = 16;
    Translation vs;
    SetStage(vs, *gpu, HwStage::Vertex, SwStage::Vertex);
    const std::vector<u32> vertex = Module("draw_vs", vs);
    ASSERT_FALSE(vertex.empty());

    struct Case {
        const char* program;
        u64 target;
        u32 vk_format;
        u32 texel_size;
        f32 tolerance;
        bool exchanged; ///< the selectors exchange x and y and give constants for z and w
    };
    const Case cases[] = {
        // Four 32-bit floats (export format 32_ABGR).
        {"draw_ps", ColorTarget(14, 7, 9, {4, 5, 6, 7}), 109, 16, 1e-5f, false},
        // Halves (export format FP16_ABGR) from a compressed export; selectors 0 and 1 are the
        // constants 0.0 and 1.0.
        {"draw_ps_compressed", ColorTarget(12, 7, 4, {5, 4, 1, 0}), 97, 8, 2e-3f, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        Translation fs;
        SetStage(fs, *gpu, HwStage::Fragment, SwStage::Fragment);
        fs.runtime_info.fragment.input_ena = 1u << 1; // v[0:1]: smooth centre barycentrics
        fs.runtime_info.fragment.input_addr = 1u << 1;
        fs.runtime_info.fragment.num_inputs = 2;
        fs.runtime_info.fragment.inputs[0] = {0, 0, 0, 0};
        fs.runtime_info.fragment.inputs[1] = {1, 0, 1, 0};
        fs.runtime_info.fragment.color_buffers[0] = c.target;
        const std::vector<u32> fragment = Module(c.program, fs);
        ASSERT_FALSE(fragment.empty());

        ::Test::Lavapipe::Draw draw;
        draw.vertex = vertex;
        draw.fragment = fragment;
        draw.width = Size;
        draw.height = Size;
        draw.color_format = c.vk_format;
        draw.texel_size = c.texel_size;
        const auto result = gpu->RunDraw(draw);
        ASSERT_TRUE(result.ok) << result.messages;
        ASSERT_EQ(result.output.size(), Size * Size * c.texel_size);
        for (u32 y = 0; y < Size; ++y) {
            for (u32 x = 0; x < Size; ++x) {
                SCOPED_TRACE(testing::Message() << "pixel " << x << ", " << y);
                const u8* at = result.output.data() + (y * Size + x) * c.texel_size;
                f32 texel[4];
                for (u32 k = 0; k < 4; ++k) {
                    if (c.texel_size == 16) {
                        std::memcpy(&texel[k], at + 4 * k, 4);
                    } else {
                        u16 half;
                        std::memcpy(&half, at + 2 * k, 2);
                        texel[k] = HalfValue(half);
                    }
                }
                // The interpolated position is the pixel centre's; the flat parameter is
                // the first vertex's number.
                const f32 px = (x + 0.5f) * 2.0f / Size - 1.0f;
                const f32 py = (y + 0.5f) * 2.0f / Size - 1.0f;
                EXPECT_NEAR(texel[0], c.exchanged ? py : px, c.tolerance);
                EXPECT_NEAR(texel[1], c.exchanged ? px : py, c.tolerance);
                EXPECT_EQ(texel[2], c.exchanged ? 1.0f : 0.0f);
                EXPECT_NEAR(texel[3], c.exchanged ? 0.0f : 1.0f, 1e-6f);
            }
        }
    }
}

} // namespace
} // namespace Shader::Test
