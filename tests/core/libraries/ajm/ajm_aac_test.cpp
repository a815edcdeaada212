// The AAC decoder on streams made at test time (sox tone, ffmpeg's encoder): ADTS against
// faad's output, raw access units (the ADTS headers stripped here) against the ADTS decode,
// the start-up skip, the output encodings, and what an instance without configuration does.

#include "core/libraries/ajm/ajm_aac.h"
#include "core/libraries/ajm/ajm_error.h"
#include "pcm_compare.h"
#include "support/test_env.h"
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <optional>
#include <vector>

namespace {

using namespace Libraries::Ajm;
using namespace Test::Pcm;

/// Two decoders may start up to three frames apart.
constexpr long MaxShift = 3072 * 2;

// What one job leaves behind: pcm is cut to the bytes written, and the other fields are copied
// from the job's result records.
struct Output {
    std::vector<u8> pcm;
    u32 result = 0;
    u32 frames = 0;
    s32 consumed = 0;
};

/// One job over input: optional initialisation parameters, multiple frames or one.
Output RunJob(AjmInstance& instance, const std::vector<u8>& input,
              std::optional<std::array<u32, 2>> init, bool multiple = true, u64 flags = 0) {
    Output out;
    // 4 MiB is far more than the one-second tone needs, about 176 KB as 16-bit stereo and twice
    // that as float, so a job ends for want of input and not of room.
    out.pcm.assign(1 << 22, 0);
    AjmJob job;
    // Without the multiple-frames flag the job stops after one frame, which the start-up tests use
    // to watch frames one by one.
    job.flags = (multiple ? AjmFlagMultipleFrames : 0) | flags;
    job.input = input;
    // Without init the job carries no parameters, and the instance goes on with the configuration
    // it already has, or with none.
    if (init) {
        std::array<u8, 8> bytes;
        std::memcpy(bytes.data(), init->data(), 8);
        job.init_params = bytes;
    }
    job.output_buffers.push_back({reinterpret_cast<u64>(out.pcm.data()), out.pcm.size()});
    // The three records lie back to back in one struct: the result at byte 0, the stream record at
    // 8 and the frame count at 24. Moving or resizing a field breaks the offsets given to
    // job.records below.
    struct {
        u32 result;
        s32 internal;
        s32 consumed;
        s32 written;
        u64 samples;
        u32 frames;
        u32 unused;
    } records{};
    const u64 base = reinterpret_cast<u64>(&records);
    job.records = {.result = base, .stream = base + 8, .multiple_frames = base + 24};
    instance.ExecuteJob(job);
    // A negative count is taken as 0, since converted to size_t it would ask for an enormous
    // buffer.
    out.pcm.resize(static_cast<std::size_t>(std::max(records.written, 0)));
    out.result = records.result;
    out.frames = records.frames;
    out.consumed = records.consumed;
    return out;
}

// Packs the instance flags: channels from bit 3, encoding from bit 7, codec flags in the upper 32
// bits. Stereo float is 1 | 2 << 3 | 2 << 7 = 0x111. Encoding 0 gives s16, 1 gives s32 and 2 gives
// float.
std::unique_ptr<AjmInstance> AacInstance(u32 encoding, u32 channels = 2, u32 codec_flags = 0) {
    const u64 flags = 1 | (u64{channels} << 3) | (u64{encoding} << 7) | (u64{codec_flags} << 32);
    return AjmInstance::Create(AjmCodecType::M4aacDec, flags);
}

/// The ADTS frames of a stream, each split into its header and access unit.
std::vector<std::vector<u8>> AdtsFrames(const std::vector<u8>& stream) {
    std::vector<std::vector<u8>> frames;
    for (std::size_t at = 0; at + 7 <= stream.size();) {
        // The 13-bit frame length spans three bytes: two bits of byte 3, all of byte 4 and the top
        // three bits of byte 5. With 0 in those two bits, 0x2E and 0x7F it is 46 * 8 + 3 = 371,
        // header included.
        const std::size_t length =
            ((stream[at + 3] & 3u) << 11) | (stream[at + 4] << 3) | (stream[at + 5] >> 5);
        // A length below 7 can't hold its own header, and 0 would keep the loop in place forever.
        // A frame cut off by the end of the stream is dropped.
        if (length < 7 || at + length > stream.size()) {
            break;
        }
        // The frame is kept whole, header first; a caller that wants the bare access unit skips
        // the first 7 bytes.
        frames.emplace_back(stream.begin() + at, stream.begin() + at + length);
        at += length;
    }
    return frames;
}

// The two initialisation words: the first picks the framing, 1 for ADTS and 2 for raw units, and
// the second is the MPEG-4 index of the sampling rate, 4 for 44.1 kHz.
constexpr std::array<u32, 2> Adts{1, 4};
constexpr std::array<u32, 2> Raw44100{2, 4};

// The streams are made once for the suite and shared through static pointers, so tests must leave
// them unchanged.
class AacDecoding : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = new ::Test::TempDir;
        const std::string d = dir->Path().string();
        // One second of stereo, 440 Hz on one channel and 660 Hz on the other. The steps are
        // chained with &&, so a tool that fails stops the ones that need its output.
        Shell("cd '" + d + "' && sox -n -r 44100 -c 2 -b 16 tone.wav synth 1 sine 440 sine 660 " +
              "&& ffmpeg -v error -i tone.wav -c:a aac -b:a 128k -f adts tone.aac && " +
              "faad -q -b 1 -f 2 -o ref.raw tone.aac");
        stream = new std::vector<u8>(ReadFile(dir->Path() / "tone.aac"));
        reference = new std::vector<s16>(AsS16(ReadFile(dir->Path() / "ref.raw")));
    }
    static void TearDownTestSuite() {
        delete stream;
        delete reference;
        delete dir;
    }
    static inline ::Test::TempDir* dir = nullptr;
    static inline std::vector<u8>* stream = nullptr;
    static inline std::vector<s16>* reference = nullptr;
};

TEST_F(AacDecoding, AdtsMatchesTheReferenceDecoder) {
    auto instance = AacInstance(0);
    ASSERT_TRUE(instance);
    const Output out = RunJob(*instance, *stream, Adts);
    // A multiple-frames job runs until the input gives out, so this result is its normal end. The
    // consumed count tells that nothing was left over.
    EXPECT_EQ(out.result, ORBIS_AJM_RESULT_NOT_ENOUGH_DATA);
    EXPECT_EQ(out.consumed, static_cast<s32>(stream->size()));
    const auto frames = AdtsFrames(*stream);
    // The frame count includes the two start-up frames, although they write no samples.
    EXPECT_EQ(out.frames, frames.size());
    // The first two frames are the decoder's start-up and give no output.
    EXPECT_EQ(out.pcm.size(), (frames.size() - 2) * 1024 * 2 * 2);
    // The reference must hold most of the second's 44100 samples per channel, or the comparison
    // below would say little.
    ASSERT_GT(reference->size(), 40000u * 2);
    EXPECT_GE(AlignedSnr(AsS16(out.pcm), *reference, MaxShift), 60.0);
}

TEST_F(AacDecoding, RawAccessUnitsDecodeAsTheAdtsStreamDoes) {
    auto adts = AacInstance(0);
    const Output want = RunJob(*adts, *stream, Adts);
    // One instance takes all the units in order, because each frame overlaps with the one before
    // it.
    auto raw = AacInstance(0, 2);
    std::vector<u8> pcm;
    bool first = true;
    for (const auto& frame : AdtsFrames(*stream)) {
        const std::vector<u8> unit(frame.begin() + 7, frame.end()); // no CRC in these headers
        // The configuration goes with the first unit; the later jobs rely on the instance keeping
        // it.
        const Output out = RunJob(*raw, unit, first ? std::optional{Raw44100} : std::nullopt);
        first = false;
        ASSERT_EQ(out.result, ORBIS_AJM_RESULT_NOT_ENOUGH_DATA); // the one unit, then nothing
        ASSERT_EQ(out.consumed, static_cast<s32>(unit.size()));
        pcm.insert(pcm.end(), out.pcm.begin(), out.pcm.end());
    }
    EXPECT_TRUE(pcm == want.pcm);
}

TEST_F(AacDecoding, StartUpSkipOffByFlagAndBackAfterReset) {
    // Codec flag 2 turns the start-up skip off, so the very first frame already gives its 1024 * 2
    // * 2 = 4096 bytes.
    auto instance = AacInstance(0, 2, 2);
    const auto frames = AdtsFrames(*stream);
    Output out = RunJob(*instance, frames[0], Adts, false);
    EXPECT_EQ(out.pcm.size(), 1024u * 2 * 2);

    auto skipping = AacInstance(0);
    out = RunJob(*skipping, frames[0], Adts, false);
    // A skipped frame still counts as decoded.
    EXPECT_EQ(out.frames, 1u);
    EXPECT_TRUE(out.pcm.empty());
    out = RunJob(*skipping, frames[1], std::nullopt, false);
    EXPECT_TRUE(out.pcm.empty());
    out = RunJob(*skipping, frames[2], std::nullopt, false);
    EXPECT_EQ(out.pcm.size(), 1024u * 2 * 2);
    // The reset starts the skip again, so the fourth frame is swallowed like the first. The job
    // sends no parameters: the configuration outlives the reset.
    out = RunJob(*skipping, frames[3], std::nullopt, false, AjmFlagReset);
    EXPECT_TRUE(out.pcm.empty());
}

TEST_F(AacDecoding, AResetStreamDecodesAsAFreshInstanceDoes) {
    // Nothing the old stream left in the decoder (overlap, noise generator) reaches the new
    // one, whether or not the reset job sends the configuration again.
    const Output fresh = RunJob(*AacInstance(0), *stream, Adts);
    auto instance = AacInstance(0);
    // Stopping halfway through the stream leaves the decoder with state from the middle of the
    // tone, which the reset has to clear.
    const std::vector<u8> half(stream->begin(), stream->begin() + stream->size() / 2);
    RunJob(*instance, half, Adts);
    const Output again = RunJob(*instance, *stream, std::nullopt, true, AjmFlagReset);
    EXPECT_TRUE(again.pcm == fresh.pcm);
    const Output configured = RunJob(*instance, *stream, Adts, true, AjmFlagReset);
    EXPECT_TRUE(configured.pcm == fresh.pcm);
}

TEST_F(AacDecoding, FloatAndS32OutputDeriveFromTheS16Samples) {
    const auto s16 = AsS16(RunJob(*AacInstance(0), *stream, Adts).pcm);
    const Output f = RunJob(*AacInstance(2), *stream, Adts);
    const Output i32 = RunJob(*AacInstance(1), *stream, Adts);
    ASSERT_EQ(f.pcm.size(), s16.size() * 4);
    ASSERT_EQ(i32.pcm.size(), s16.size() * 4);
    bool floats_match = true;
    bool ints_match = true;
    for (std::size_t i = 0; i < s16.size(); ++i) {
        float fv;
        s32 iv;
        std::memcpy(&fv, f.pcm.data() + i * 4, 4);
        std::memcpy(&iv, i32.pcm.data() + i * 4, 4);
        // Both comparisons are exact. Float output is the 16-bit sample times one constant, and
        // s32 output is the sample moved up by 16 bits, so 1 becomes 65536.
        floats_match &= fv == s16[i] * AacFloatScale();
        ints_match &= iv == s16[i] * 65536;
    }
    EXPECT_TRUE(floats_match);
    EXPECT_TRUE(ints_match);
    // The scale maps 32767 to 1.0, so the lowest sample goes slightly past -1.0.
    EXPECT_FLOAT_EQ(32767 * AacFloatScale(), 1.0f);
    EXPECT_NEAR(-32768 * AacFloatScale(), -1.00003f, 1e-5);
}

TEST_F(AacDecoding, HalfFramesGarbageAndNoConfiguration) {
    const auto frames = AdtsFrames(*stream);
    auto instance = AacInstance(0);
    // An incomplete frame is no error: nothing is consumed, so the caller can send the same bytes
    // again with the rest.
    std::vector<u8> half(frames[0].begin(), frames[0].begin() + frames[0].size() / 2);
    Output out = RunJob(*instance, half, Adts);
    EXPECT_EQ(out.result, ORBIS_AJM_RESULT_NOT_ENOUGH_DATA);
    EXPECT_EQ(out.consumed, 0);

    std::vector<u8> garbage(600);
    for (std::size_t i = 0; i < garbage.size(); ++i) {
        // A fixed pattern that starts with 3 and 94, which is no ADTS sync word.
        garbage[i] = static_cast<u8>(i * 91 + 3);
    }
    out = RunJob(*AacInstance(0), garbage, Adts);
    EXPECT_EQ(out.result, ORBIS_AJM_RESULT_CODEC_ERROR);
    EXPECT_EQ(out.consumed, 0);

    out = RunJob(*AacInstance(0), frames[0], std::nullopt);
    EXPECT_EQ(out.result, ORBIS_AJM_RESULT_NOT_INITIALIZED);
    // Neither an unknown framing, 3, nor the rate index 12 configures the instance, so the job
    // ends as if no parameters had been sent.
    for (const std::array<u32, 2> bad : {std::array<u32, 2>{3, 4}, std::array<u32, 2>{2, 12}}) {
        out = RunJob(*AacInstance(0), frames[0], bad);
        EXPECT_EQ(out.result, ORBIS_AJM_RESULT_NOT_INITIALIZED);
    }
    // Raw units have no header to name their channels, so the count comes from the instance flags,
    // and 9 is refused.
    out = RunJob(*AacInstance(0, 9), frames[0], Raw44100);
    EXPECT_EQ(out.result, ORBIS_AJM_RESULT_NOT_INITIALIZED);
}

} // namespace
