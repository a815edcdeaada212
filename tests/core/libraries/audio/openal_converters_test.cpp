// The OpenAL back end's converters against values worked out by hand: the two float-to-16-bit
// rules, clipping, the downmix and the Std reorder.

#include "core/libraries/audio/openal_converters.h"
#include <array>
#include <cstring>
#include <gtest/gtest.h>

using namespace Libraries::AudioOut::OpenAL;

namespace {

TEST(OpenALConverters, FloatBecomes16BitByTheRuleOfItsConverter) {
    // 2.5/32768 is a half: the one-sample rule rounds it away from zero, the group rule to even.
    const float half = 2.5f / 32768.0f;
    struct Case {
        const char* name;
        Converter convert;
        u32 channels; ///< of the guest data
        s16 want_half;
    };
    const Case Cases[] = {
        {"mono", &ConvertFloatToS16Mono, 1, 3},
        {"stereo", &ConvertFloatToS16Stereo, 2, 2},
        {"8 channels", &ConvertFloatToS16Multi, 8, 2},
        {"8 channels, Std", &ConvertFloatToS16MultiStd, 8, 3},
    };
    for (const auto& c : Cases) {
        SCOPED_TRACE(c.name);
        // 16 samples: the half, full scale both ways, a tiny value, values past full scale
        // (at places the Std reorder leaves alone) and quarters.
        std::array<float, 16> in{};
        in.fill(0.25f);
        in[0] = half;
        in[1] = 1.0f;
        in[2] = -1.0f;
        in[3] = 1e-21f;
        in[8] = 3.0f;
        in[9] = -3.0f;
        std::array<s16, 16> out{};
        out.fill(0x5555);
        c.convert(in.data(), out.data(), 16 / c.channels);
        EXPECT_EQ(out[0], c.want_half);
        EXPECT_EQ(out[1], 32767);
        EXPECT_EQ(out[2], -32768);
        EXPECT_EQ(out[3], 0);
        EXPECT_EQ(out[8], 32767);
        EXPECT_EQ(out[9], -32768);
        EXPECT_EQ(out[15], 8192);
        // A frame count of 0 writes nothing.
        out.fill(0x5555);
        c.convert(in.data(), out.data(), 0);
        EXPECT_EQ(out[0], 0x5555);
    }
    EXPECT_EQ(FloatToS16(-half), -3);
    EXPECT_EQ(FloatToS16(1e-21f), 0);
}

TEST(OpenALConverters, TheDownmixDropsTheLfeAndSumsBothSurroundPairs) {
    const float k = 0.7071f;
    const float frame[8] = {0.1f, 0.2f, 0.3f, 0.9f, 0.4f, 0.5f, 0.6f, 0.7f};
    float mixed[2];
    DownmixFloatToFloatStereo(frame, mixed, 1);
    // Within a few units of the last place: the compiler may fuse the multiplies and adds.
    EXPECT_FLOAT_EQ(mixed[0], 0.1f + k * 0.3f + k * (0.4f + 0.6f));
    EXPECT_FLOAT_EQ(mixed[1], 0.2f + k * 0.3f + k * (0.5f + 0.7f));
    EXPECT_GT(mixed[1], 1.0f) << "a float mix to float is not clipped";
    s16 mixed16[2];
    DownmixFloatToS16Stereo(frame, mixed16, 1);
    EXPECT_EQ(mixed16[1], 32767);
    EXPECT_EQ(mixed16[0], FloatToS16(mixed[0]));

    const s16 lfe_only[8] = {0, 0, 0, 32767, 0, 0, 0, 0};
    DownmixS16ToFloatStereo(lfe_only, mixed, 1);
    EXPECT_EQ(mixed[0], 0.0f);
    EXPECT_EQ(mixed[1], 0.0f);

    const s16 lowest[8] = {-32768, 0, 0, 0, 0, 0, 0, 0};
    DownmixS16ToFloatStereo(lowest, mixed, 1);
    EXPECT_EQ(mixed[0], -1.0f);

    // Full-scale 16-bit input clips instead of wrapping; the mix is truncated toward zero.
    const s16 loud[8] = {32767, -32768, 32767, 0, 32767, -32768, 32767, -32768};
    DownmixS16ToS16Stereo(loud, mixed16, 1);
    EXPECT_EQ(mixed16[0], 32767);
    EXPECT_EQ(mixed16[1], -32768);
    const s16 quiet[8] = {100, -100, 3, 0, 1, -1, 0, 0};
    DownmixS16ToS16Stereo(quiet, mixed16, 1);
    EXPECT_EQ(mixed16[0], 102); // 100 + 2.1213 + 0.7071 = 102.83
    EXPECT_EQ(mixed16[1], -98); // -100 + 2.1213 - 0.7071 = -98.59
}

TEST(OpenALConverters, StdFramesReachTheOpenALOrder) {
    const s16 std_frame[16] = {0, 1, 2, 3, 6, 7, 4, 5, 10, 11, 12, 13, 16, 17, 14, 15};
    const s16 plain_frame[16] = {0, 1, 2, 3, 4, 5, 6, 7, 10, 11, 12, 13, 14, 15, 16, 17};
    s16 reordered[16];
    s16 copied[16];
    ReorderS16MultiStd(std_frame, reordered, 2);
    CopyS16Multi(plain_frame, copied, 2);
    EXPECT_EQ(std::memcmp(reordered, copied, sizeof(copied)), 0);

    const float std_float[8] = {0, 1, 2, 3, 6, 7, 4, 5};
    float out[8];
    ReorderFloatMultiStd(std_float, out, 1);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(out[i], static_cast<float>(i));
    }
    s16 out16[8];
    const float std_scaled[8] = {0, 0, 0, 0, 0.5f, 0.25f, 0, 0};
    ConvertFloatToS16MultiStd(std_scaled, out16, 1);
    EXPECT_EQ(out16[6], 16384);
    EXPECT_EQ(out16[7], 8192);
    EXPECT_EQ(out16[4], 0);
}

} // namespace
