// Instances on a fake codec of fixed-length frames: gapless skip and total, the room and
// input checks, output spread over buffers, gapless parameters, and a codec that makes no
// progress.

#include "core/libraries/ajm/ajm_error.h"
#include "core/libraries/ajm/ajm_instance.h"
#include <array>
#include <cstring>
#include <gtest/gtest.h>
#include <vector>

namespace {

using namespace Libraries::Ajm;

constexpr u32 Channels = 2;
constexpr u32 InputPerFrame = 100;

/// Frames of `frame` samples per channel, s16, each sample holding its index in the stream
/// (per channel, both channels alike). Each frame takes 100 input bytes.
class FakeCodec final : public AjmCodec {
public:
    explicit FakeCodec(u32 frame_, bool stalls_ = false) : frame{frame_}, stalls{stalls_} {}
    void Initialize(const void*, std::size_t) override {}
    void Reset() override { next_sample = 0; }
    std::vector<u8> GetCodecInfo() const override { return {0xC0, 0xDE}; }
    AjmFormat GetFormat() const override {
        return {Channels, GetChannelMask(Channels), 48000, 0, 0, 0};
    }
    u32 GetMinimumInputSize() const override { return InputPerFrame; }
    u32 GetNextFrameSize(const AjmGaplessState& g) const override {
        return NextFrameBytes(frame, Channels, 0, g);
    }
    AjmDecoderResult ProcessData(AjmInput& input, AjmOutputWriter& output,
                                 AjmGaplessState& g) override {
        ++calls;
        AjmDecoderResult r;
        if (stalls) {
            // Succeeds without taking or giving anything (bounded, so a failing test ends).
            if (calls > 1000) {
                r.result = ORBIS_AJM_RESULT_CODEC_ERROR;
            }
            return r;
        }
        input.Consume(InputPerFrame);
        std::vector<s16> pcm(frame * Channels);
        for (u32 i = 0; i < frame; ++i) {
            pcm[i * 2] = pcm[i * 2 + 1] = static_cast<s16>((next_sample + i) & 0x7FFF);
        }
        next_sample += frame;
        r.frames_decoded = 1;
        r.samples_written = WriteFrameSamples(output, g, reinterpret_cast<const u8*>(pcm.data()),
                                              frame, Channels, 2);
        return r;
    }

    u32 frame;
    bool stalls;
    u32 calls = 0;
    u32 next_sample = 0;
};

struct Records {
    u32 result;
    s32 internal;
    s32 consumed;
    s32 written;
    u64 samples;
    u32 gapless_total;
    u16 gapless_skip;
    u16 gapless_skipped;
    u32 frames;
    u32 unused;
};

/// An instance on a fake codec with helper verbs for jobs.
class AjmInstanceTest : public ::testing::Test {
protected:
    void Make(u32 frame, u64 flags = 1, bool stalls = false) {
        auto fake = std::make_unique<FakeCodec>(frame, stalls);
        codec = fake.get();
        instance = std::make_unique<AjmInstance>(std::move(fake), flags);
    }

    /// Runs one job over frames frames of input into the output buffers (sizes in bytes).
    Records Run(u32 frames, std::vector<u32> outputs, u64 flags = 0,
                std::optional<AjmGaplessParams> gapless = {}) {
        AjmJob job;
        job.flags = flags | AjmFlagStream | AjmFlagGapless | AjmFlagMultipleFrames;
        job.input.assign(frames * InputPerFrame, 0);
        job.gapless_params = gapless;
        out.clear();
        for (const u32 size : outputs) {
            out.emplace_back(size / 2, s16{-1});
            job.output_buffers.push_back({reinterpret_cast<u64>(out.back().data()), size});
        }
        Records r{};
        const u64 base = reinterpret_cast<u64>(&r);
        job.records.result = base;
        job.records.stream = base + 8;
        job.records.gapless = base + 24;
        job.records.multiple_frames = base + 32;
        // Only the flag asked for keeps more than one frame going.
        job.flags = (job.flags & ~AjmFlagMultipleFrames) | (flags & AjmFlagMultipleFrames);
        instance->ExecuteJob(job);
        return r;
    }

    /// The samples of output buffer i, one channel (both channels are alike).
    std::vector<s16> Left(std::size_t i, std::size_t count) const {
        std::vector<s16> left;
        for (std::size_t s = 0; s < count && s * 2 < out[i].size(); ++s) {
            left.push_back(out[i][s * 2]);
        }
        return left;
    }

    FakeCodec* codec = nullptr;
    std::unique_ptr<AjmInstance> instance;
    std::vector<std::vector<s16>> out;
};

constexpr u32 Big = 1 << 16;

TEST_F(AjmInstanceTest, GaplessTotalCutsTheSecondFrameAndStopsOutput) {
    Make(1152);
    Records r = Run(3, {Big}, AjmFlagMultipleFrames, AjmGaplessParams{2048, 0});
    EXPECT_EQ(r.result, ORBIS_AJM_RESULT_NOT_ENOUGH_DATA); // input ran out after 3 frames
    EXPECT_EQ(r.frames, 3u);
    EXPECT_EQ(r.consumed, 300);
    EXPECT_EQ(r.written, (1152 + 896) * 2 * 2);
    EXPECT_EQ(r.samples, 2048u);
    EXPECT_EQ(r.gapless_total, 0u);
    EXPECT_EQ(r.gapless_skipped, 256 + 1152); // the cut and the whole third frame
}

TEST_F(AjmInstanceTest, GaplessLoopStartsTheCountersOverBeforeTheThirdFrame) {
    Make(1152, 1 | (1 << 10));
    Records r = Run(3, {Big}, AjmFlagMultipleFrames, AjmGaplessParams{2048, 0});
    EXPECT_EQ(r.written, (1152 + 896 + 1152) * 2 * 2);
    EXPECT_EQ(r.samples, 1152u); // counted again from the restart
    EXPECT_EQ(r.gapless_total, 2048u - 1152u);
}

TEST_F(AjmInstanceTest, SkipSpansAFrameAndTheNextStartsPartWay) {
    Make(1152);
    Records r = Run(1, {Big}, 0, AjmGaplessParams{0, 1500});
    EXPECT_EQ(r.result, 0u);
    EXPECT_EQ(r.written, 0);
    EXPECT_EQ(r.gapless_skip, 348);
    r = Run(1, {Big});
    EXPECT_EQ(r.written, (1152 - 348) * 4);
    EXPECT_EQ(Left(0, 1)[0], 1152 + 348);
}

TEST_F(AjmInstanceTest, TooLittleRoomStopsBeforeDecodingAndConsumesNothing) {
    Make(1152);
    Records r = Run(1, {1152 * 4 - 100});
    EXPECT_EQ(r.result, ORBIS_AJM_RESULT_NOT_ENOUGH_ROOM);
    EXPECT_EQ(r.consumed, 0);
    EXPECT_EQ(codec->calls, 0u);
}

TEST_F(AjmInstanceTest, OneFrameWithoutTheMultipleFramesFlag) {
    Make(1152);
    Records r = Run(3, {Big});
    EXPECT_EQ(r.result, 0u);
    EXPECT_EQ(r.consumed, 100);
    r = Run(3, {1152 * 4 * 2}, AjmFlagMultipleFrames);
    EXPECT_EQ(r.result, ORBIS_AJM_RESULT_NOT_ENOUGH_ROOM);
    EXPECT_EQ(r.frames, 2u);
}

TEST_F(AjmInstanceTest, AFrameSpreadsOverTwoBuffersInOrder) {
    Make(1152);
    Records r = Run(1, {1000, 4000});
    EXPECT_EQ(r.written, 1152 * 4);
    EXPECT_EQ(Left(0, 1).front(), 0);
    EXPECT_EQ(Left(0, 250).back(), 249); // 1000 bytes: 250 stereo frames
    EXPECT_EQ(Left(1, 1).front(), 250);
    EXPECT_EQ(Left(1, 902).back(), 1151);
    EXPECT_EQ(out[1][902 * 2], -1); // 4000 - 3608 bytes left untouched
}

TEST_F(AjmInstanceTest, GaplessParametersAfterOutput) {
    Make(400);
    Run(1, {Big}, 0, AjmGaplessParams{5000, 0});
    Records r = Run(0, {Big}, 0, AjmGaplessParams{0, 0}); // changes nothing, sets no bit
    EXPECT_EQ(r.result, 0u);
    EXPECT_EQ(r.gapless_total, 4600u);
    r = Run(0, {Big}, 0, AjmGaplessParams{1000, 0});
    EXPECT_EQ(r.result, 0u);
    EXPECT_EQ(r.gapless_total, 600u);
    r = Run(0, {Big}, 0, AjmGaplessParams{300, 0});
    EXPECT_EQ(r.result, ORBIS_AJM_RESULT_INVALID_PARAMETER);
    EXPECT_EQ(r.gapless_total, 600u);
}

TEST_F(AjmInstanceTest, ResetRestartsCountersAndTheCodec) {
    Make(1152);
    Run(1, {Big}, 0, AjmGaplessParams{2000, 100});
    Records r = Run(1, {Big}, AjmFlagReset);
    EXPECT_EQ(r.samples, 1152u - 100u);
    EXPECT_EQ(Left(0, 1)[0], 100);
}

TEST_F(AjmInstanceTest, ACodecThatTakesAndGivesNothingEndsTheJob) {
    Make(1152, 1, true);
    Records r = Run(4, {Big}, AjmFlagMultipleFrames);
    EXPECT_EQ(r.result, ORBIS_AJM_RESULT_NOT_ENOUGH_DATA);
    EXPECT_EQ(codec->calls, 1u);
}

TEST_F(AjmInstanceTest, AnEncodingWithoutASizeIsACodecError) {
    Make(1152, 1 | (3 << 7));
    Records r = Run(1, {Big});
    EXPECT_EQ(r.result, ORBIS_AJM_RESULT_CODEC_ERROR);
    EXPECT_EQ(codec->calls, 0u);
}

TEST(AjmChannelMask, KnownCountsAndTheRest) {
    const std::pair<u32, u32> Cases[] = {{1, 0x4},   {2, 0x3}, {4, 0x33}, {6, 0x60F},
                                         {8, 0x63F}, {3, 0},   {0, 0}};
    for (const auto& [channels, mask] : Cases) {
        EXPECT_EQ(GetChannelMask(channels), mask) << channels;
    }
}

} // namespace
