// The water waves on the CPU: the half conversion, the spectrum and every moment against the
// NumPy reference, and the same bytes whatever the number of workers.

#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>
#include <gtest/gtest.h>
#include "render/vulkan/game_textures/waves.h"

namespace Render::Vk::GameTextures {
namespace {

// Widens a half so that stored values can be compared as floats. A normal half's exponent is
// rebiased by 127 - 15 = 112 and its mantissa moves up 23 - 10 = 13 bits: 0x3C00 has exponent 15,
// which becomes 127, giving 1.0.
float HalfToFloat(u16 h) {
    const u32 sign = u32{h & 0x8000u} << 16;
    const u32 exponent = (h >> 10) & 0x1F;
    const u32 mantissa = h & 0x3FF;
    if (exponent == 0) {
        return std::bit_cast<float>(sign) + (mantissa ? std::ldexp(float(mantissa), -24) : 0.0f);
    }
    return std::bit_cast<float>(sign | ((exponent + 112) << 23) | (mantissa << 13));
}

// The conversion never yields an infinity or a NaN: what lies outside the range is held at the
// largest half of its sign, and NaN becomes the largest positive one.
TEST(Waves, FloatToHalfTable) {
    struct Case {
        float value;
        u16 half;
    };
    const Case cases[] = {
        {0.0f, 0x0000},
        {-0.0f, 0x8000},
        {1.0f, 0x3C00},
        {-2.0f, 0xC000},
        {0.5f, 0x3800},
        {65504.0f, 0x7BFF},
        {65520.0f, 0x7BFF}, // would round up past the largest half
        {1e10f, 0x7BFF},
        {-1e10f, 0xFBFF},
        {INFINITY, 0x7BFF},
        {-INFINITY, 0xFBFF},
        {NAN, 0x7BFF},
        {0x1p-14f, 0x0400},   // the smallest normal half
        {0x1.FFFFFEp-15f, 0x0000}, // just below it: zero, no subnormals
        {-0x1p-20f, 0x8000},
        // Ties round up (away from zero in magnitude), not to even.
        {1.0f + 0x1p-11f, 0x3C01},
        {1.0f + 3 * 0x1p-11f, 0x3C02},
        {1.0f + 0x1p-12f, 0x3C00},
        {-(1.0f + 0x1p-11f), 0xBC01},
        // A carry out of the mantissa moves to the next exponent.
        {2.0f - 0x1p-12f, 0x4000},
    };
    for (const Case& c : cases) {
        // The bit patterns are compared, since as floats 0x8000 and 0x0000 would be equal.
        EXPECT_EQ(FloatToHalf(c.value), c.half) << c.value;
    }
}

TEST(Waves, LevelOffsets) {
    // A level takes side * side * 4 channels * 48 moments halves. Level 0 with side 256 takes
    // 0xC00000, and level 1 a quarter of that, 0x300000. The last entry is the end of level 8,
    // whose single texel takes 192 halves.
    const u64 expected[] = {0,        0xC00000, 0xF00000, 0xFC0000, 0xFF0000,
                            0xFFC000, 0xFFF000, 0xFFFC00, 0xFFFF00, 0xFFFFC0};
    for (u32 v = 0; v <= WaveLevels; ++v) {
        EXPECT_EQ(WaveLevelOffset(v), expected[v]) << v;
    }
}

TEST(Waves, SeededStreamIsTheMersenneTwisters) {
    // The reference draws NumPy's RandomState(20261125) stream; these are its first outputs.
    std::mt19937 rng(20261125);
    // The C++ standard fixes this engine's output, unlike that of its distributions, so the
    // integers are the same with any conforming library.
    for (u32 expected : {2818706003u, 2472368787u, 1274847020u, 3800845029u, 1637814776u}) {
        EXPECT_EQ(rng(), expected);
    }
}

// Whatever lies outside the band must be exactly zero, including the constant term at (0, 0), so
// no wave adds a mean of its own.
TEST(Waves, SpectrumKeepsOnlyTheBand) {
    const WaveSpectrum spectrum = MakeWaveSpectrum();
    ASSERT_EQ(spectrum.h0.size(), 65536u);
    for (int ky = -128; ky < 128; ++ky) {
        for (int kx = -128; kx < 128; ++kx) {
            const float k = std::hypot(float(kx), float(ky));
            // Negative frequencies sit in the upper half of each axis: -1 & 255 is 255 and -128
            // becomes 128.
            const auto h = spectrum.h0[(u32(ky) & 255) * 256 + (u32(kx) & 255)];
            // Both limits belong to the band: (2, 0) with length 2 must be zero, while (2, 2) with
            // about 2.83 and (64, 0) are left unchecked.
            if (k < 2.5f || k > 64.0f) {
                ASSERT_EQ(h, std::complex<float>{}) << kx << "," << ky;
            }
        }
    }
    EXPECT_GT(spectrum.slope_normaliser, 0.0f);
    EXPECT_GT(spectrum.height_normaliser, 0.0f);
}

// The two sets are made once for the whole suite, with one and with six workers, and the tests
// just read them.
class WavesData : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        one = new std::vector<u16>(MakeWaves(1));
        six = new std::vector<u16>(MakeWaves(6));
    }
    static void TearDownTestSuite() {
        delete one;
        delete six;
    }
    // Data is ordered by level, then moment, then texel, with four halves a texel, so `index` is 4
    // * texel + channel. At level 8 the width is 1, and moment 5's channel 2 lies 5 * 4 + 2 = 22
    // halves past the level's start.
    static float At(const std::vector<u16>& data, u32 level, u32 moment, u64 index) {
        const u64 w = WaveSide >> level;
        return HalfToFloat(data[WaveLevelOffset(level) + moment * w * w * 4 + index]);
    }
    static inline std::vector<u16>* one = nullptr;
    static inline std::vector<u16>* six = nullptr;
};

TEST_F(WavesData, SameBytesWithOneAndSixWorkers) {
    ASSERT_EQ(one->size(), WaveHalves);
    ASSERT_EQ(six->size(), WaveHalves);
    // memcmp counts bytes, two a half. The sizes are asserted first because it reads both arrays
    // in full.
    EXPECT_EQ(std::memcmp(one->data(), six->data(), WaveHalves * 2), 0);
}

TEST_F(WavesData, MatchesTheNumPyReference) {
    std::ifstream file(std::string{WAVES_REFERENCE_DIR} + "/waves.bin", std::ios::binary);
    ASSERT_TRUE(file) << "no reference in " << WAVES_REFERENCE_DIR;
    const std::vector<char> bytes{std::istreambuf_iterator<char>(file), {}};
    std::vector<float> reference(bytes.size() / 4);
    std::memcpy(reference.data(), bytes.data(), reference.size() * 4);
    const u64 per_moment = WaveHalves / WaveMoments; // all levels of one moment
    // The file holds two normalisers, all levels of moments 0 and 47, then the four level 8
    // channels of each moment. A wrong size would shift every later read.
    ASSERT_EQ(reference.size(), 2 + 2 * per_moment + WaveMoments * 4);

    const WaveSpectrum spectrum = MakeWaveSpectrum();
    EXPECT_NEAR(spectrum.slope_normaliser, reference[0], 1e-5 * reference[0]);
    EXPECT_NEAR(spectrum.height_normaliser, reference[1], 1e-5 * reference[1]);

    u64 at = 2;
    for (u32 moment : {0u, 47u}) {
        for (u32 level = 0; level < WaveLevels; ++level) {
            const u64 w = WaveSide >> level;
            // Only the largest excess over the tolerance is kept, so a level gives one failure and
            // not one for each value.
            u64 worst = 0;
            float worst_error = 0.0f;
            for (u64 i = 0; i < w * w * 4; ++i) {
                const float expected = reference[at + i];
                const float error = std::abs(At(*one, level, moment, i) - expected);
                // The tolerance is relative above magnitude 1 and fixed below it: 4.0 allows
                // 0.0041 and 0.2 allows 0.0011.
                const float allowed = 1e-3f * std::max(1.0f, std::abs(expected)) + 1e-4f;
                if (error - allowed > worst_error) {
                    worst_error = error - allowed;
                    worst = i;
                }
            }
            EXPECT_EQ(worst_error, 0.0f)
                << "moment " << moment << " level " << level << " value " << worst << ": "
                << At(*one, level, moment, worst) << " against " << reference[at + worst];
            // The cursor has to move on by the whole level for the next one to line up.
            at += w * w * 4;
        }
    }
    for (u32 moment = 0; moment < WaveMoments; ++moment) {
        for (u32 c = 0; c < 4; ++c) {
            EXPECT_NEAR(At(*one, 8, moment, c), reference[at + c],
                        1e-3f * std::max(1.0f, std::abs(reference[at + c])) + 1e-4f)
                << "moment " << moment << " channel " << c;
        }
        at += 4;
    }
}

TEST_F(WavesData, EveryMomentHasZeroMeanHeightAndSlope) {
    for (u32 moment = 0; moment < WaveMoments; ++moment) {
        // Level 8 is the mean of the whole tile.
        EXPECT_NEAR(At(*one, 8, moment, 0), 0.0f, 1e-3f) << moment;
        EXPECT_NEAR(At(*one, 8, moment, 1), 0.0f, 1e-3f) << moment;
        EXPECT_NEAR(At(*one, 8, moment, 2), 0.0f, 1e-3f) << moment;
        // Channel 3 averages squares, which cannot cancel out as the signed channels do.
        EXPECT_GT(At(*one, 8, moment, 3), 0.5f) << moment; // the mean squared slope
    }
}

// The moments form a loop, so the step from 47 back to 0 should be about as large as the one from
// 0 to 1. The step is the root mean square difference of channel 2 over level 0.
TEST_F(WavesData, LastMomentLeadsSmoothlyIntoTheFirst) {
    const auto step = [](u32 a, u32 b) {
        double sum = 0.0;
        for (u64 i = 0; i < 65536 * 4; i += 4) {
            const double d = At(*one, 0, a, i + 2) - At(*one, 0, b, i + 2);
            sum += d * d;
        }
        return std::sqrt(sum / 65536);
    };
    const double wrap = step(47, 0);
    const double ordinary = step(0, 1);
    // A zero step would mean that the last moment repeats the first.
    EXPECT_GT(wrap, 0.0);
    EXPECT_LT(wrap, 1.25 * ordinary);
    EXPECT_GT(wrap, 0.8 * ordinary);
}

} // namespace
} // namespace Render::Vk::GameTextures
