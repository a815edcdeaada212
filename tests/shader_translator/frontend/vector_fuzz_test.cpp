// Random instructions of the vector, data-share, export and interpolation encodings under
// random stage records: each translates or fails with a report, never anything else.

#include "shader_translator/frontend/decode.h"
#include "support/log_capture.h"
#include "vector_test_support.h"
#include <gtest/gtest.h>
#include <random>

namespace Shader::Test {
namespace {

// Trials that fail to decode, or decode into another category, are skipped and count towards
// neither total. The two totals together can therefore be well below 30000.
TEST(VectorFuzz, RandomInstructionsTranslateOrFailWithAReport) {
    ::Test::LogCapture quiet; // unknown opcodes and unmapped outputs are logged
    // The fixed seed makes runs with one standard library repeat the same trials. The mapping of
    // uniform_int_distribution is left to the implementation, so another library can give other
    // counts.
    std::mt19937_64 rng{0x5EED};
    // The bounds are inclusive, so random(n) gives 0 to n - 1. n must not be 0, as n - 1 would
    // wrap to the largest u64.
    const auto random = [&](u64 n) { return std::uniform_int_distribution<u64>{0, n - 1}(rng); };
    // Each pair is the mask of bits left random and the fixed prefix put in their place. For DS,
    // 0x03FFFFFF clears the top six bits and 0xD8000000 writes 110110 there.
    constexpr std::array<std::pair<u32, u32>, 5> prefixes{{
        {0x7FFFFFFF, 0x00000000}, // VOP2, VOP1, VOPC
        {0x03FFFFFF, 0xD0000000}, // VOP3, VOP3P
        {0x03FFFFFF, 0xD8000000}, // DS
        {0x03FFFFFF, 0xF8000000}, // EXP
        {0x03FFFFFF, 0xC8000000}, // VINTRP
    }};
    u32 translated = 0;
    u32 reported = 0;
    for (int trial = 0; trial < 30000; ++trial) {
        const auto [mask, bits] = prefixes[random(prefixes.size())];
        // The two extra words leave room for encodings longer than one word. A braced list is
        // evaluated left to right, which keeps the order of the draws fixed.
        std::vector<u32> words{(static_cast<u32>(rng()) & mask) | bits, static_cast<u32>(rng()),
                               static_cast<u32>(rng())};
        Gcn::InstDecoder decoder;
        GcnInst inst;
        const u32* cursor = words.data();
        if (decoder.decodeInstruction(cursor, words.data() + words.size(), inst) !=
            Gcn::DecodeStatus::Ok) {
            continue;
        }
        if (inst.category != InstCategory::VectorALU && inst.category != InstCategory::DataShare &&
            inst.category != InstCategory::Export &&
            inst.category != InstCategory::VectorInterpolation) {
            continue;
        }
        // The records draw from the same generator as the instruction words, so adding, removing
        // or reordering a draw here changes the trials that follow.
        TranslatorHarness h{[&](Info& info, RuntimeInfo& runtime, Profile& profile) {
            info.stage = static_cast<HwStage>(random(7));
            info.l_stage = static_cast<SwStage>(random(6));
            runtime.stage = info.stage;
            // 257 makes both ends possible, 0 and 256.
            runtime.num_allocated_vgprs = static_cast<u32>(random(257));
            runtime.fragment.input_ena = static_cast<u32>(rng());
            for (auto& input : runtime.fragment.inputs) {
                input = FragmentInput{static_cast<u8>(rng()), static_cast<u8>(random(2)),
                                      static_cast<u8>(random(2)), static_cast<u8>(rng())};
            }
            for (u64& color : runtime.fragment.color_buffers) {
                color = rng();
            }
            runtime.fragment.z_export_format = static_cast<u32>(random(16));
            runtime.fragment.depth_export_mask = static_cast<u8>(random(16));
            runtime.fragment.dual_source_blending = static_cast<u8>(random(2));
            for (auto& output : runtime.vertex.outputs) {
                for (VsOutput& component : output) {
                    component = static_cast<VsOutput>(random(32));
                }
            }
            runtime.vertex.tess_emulated_primitive = static_cast<u8>(random(2));
            profile.supports_native_16bit = random(2);
            profile.needs_manual_interpolation = random(2);
            profile.supports_explicit_vertex_parameter = random(2);
            profile.supports_fragment_barycentric = random(2);
            profile.needs_export_bias = random(2);
        }};
        const std::string report = ReportOf([&] { TranslateAll(h, {inst}); });
        if (report == "<no report>") {
            ++translated;
        } else {
            ++reported;
        }
    }
    // Both outcomes must be common, or the inputs explore little.
    EXPECT_GT(translated, 2500u);
    // The bounds are far below the number of trials, which leaves room for the skipped ones.
    EXPECT_GT(reported, 250u);
}

} // namespace
} // namespace Shader::Test
