// The MP3 decoder: header vectors, the gapless marker (bounded by what the game handed over),
// and decoding streams made at test time (sox tone, lame) against mpg123's output.

#include "core/libraries/ajm/ajm_error.h"
#include "core/libraries/ajm/ajm_mp3.h"
#include "pcm_compare.h"
#include "support/bad_pages.h"
#include "support/log_capture.h"
#include "support/test_env.h"
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <vector>

namespace {

using namespace Libraries::Ajm;
using namespace Test::Pcm;

/// Two decoders may start up to two frames apart: they may treat the tag frame and the
/// priming frames differently.
constexpr long MaxShift = 2304 * 2;

// The sizes follow from the Layer III formula, rounded down. MPEG-1 at 128 kbit/s gives 144 *
// 128000 / 44100 = 417.9, so 417, and the padding bit adds one. MPEG-2 and 2.5 frames hold half
// the samples, so the factor is 72: 72 * 80000 / 22050 = 261.
TEST(Mp3Header, Vectors) {
    struct Case {
        const char* name;
        std::array<u8, 4> bytes;
        std::size_t count;
        s32 status;
        u64 frame_size;
        u32 channels, samples, bit_rate, sample_rate;
    };
    constexpr s32 Bad = ORBIS_AJM_ERROR_INVALID_PARAMETER;
    const Case Cases[] = {
        {"MPEG-1 128 kbit/s", {0xFF, 0xFB, 0x90, 0x64}, 4, 0, 417, 2, 1152, 128000, 44100},
        {"padded", {0xFF, 0xFB, 0x92, 0x64}, 4, 0, 418, 2, 1152, 128000, 44100},
        {"single channel", {0xFF, 0xFB, 0x90, 0xC4}, 4, 0, 417, 1, 1152, 128000, 44100},
        {"MPEG-2 index 9", {0xFF, 0xF3, 0x90, 0x64}, 4, 0, 261, 2, 576, 80000, 22050},
        {"MPEG-2.5 index 9", {0xFF, 0xE3, 0x90, 0x64}, 4, Bad},
        {"MPEG-2.5 index 8", {0xFF, 0xE3, 0x80, 0x64}, 4, 0, 417, 2, 576, 64000, 11025},
        {"three bytes", {0xFF, 0xFB, 0x90, 0x64}, 3, Bad},
        {"no sync", {0xFF, 0xD0, 0x90, 0x64}, 4, Bad},
        {"rate index 3", {0xFF, 0xFB, 0x9C, 0x64}, 4, Bad},
        {"reserved version", {0xFF, 0xEB, 0x90, 0x64}, 4, Bad},
        {"free format", {0xFF, 0xFB, 0x00, 0x64}, 4, Bad},
    };
    for (const Case& c : Cases) {
        SCOPED_TRACE(c.name);
        AjmMp3FrameInfo info;
        // The count is passed apart from the array, which holds four bytes in every case, so
        // "three bytes" tests the stated length and not the contents. With false the parser is not
        // asked for gapless data.
        ASSERT_EQ(ParseMp3Header(c.bytes.data(), c.count, false, info), c.status);
        // A refused header has no expected fields: the rows marked Bad leave them zero, and they
        // are not compared.
        if (c.status == 0) {
            EXPECT_EQ(info.frame_size, c.frame_size);
            EXPECT_EQ(info.channels, c.channels);
            EXPECT_EQ(info.samples_per_frame, c.samples);
            EXPECT_EQ(info.bit_rate, c.bit_rate);
            EXPECT_EQ(info.sample_rate, c.sample_rate);
        }
    }
}

/// An MPEG-1 frame of 417 bytes with empty side information, so its ancillary data starts at
/// byte 36, and a gapless marker (delay 576, total 88200) at byte 40. The CRC byte 0x50 was
/// computed apart from this code.
std::vector<u8> MarkerFrame() {
    // Four header bytes and 32 bytes of stereo MPEG-1 side information end at byte 36. The ten
    // marker bytes fill 40 to 49, so frame[49] is the check byte that tests flip to spoil the
    // marker.
    std::vector<u8> frame(417, 0);
    const u8 head[] = {0xFF, 0xFB, 0x90, 0x64};
    const u8 marker[] = {0xB4, 0x02, 0x40, 0x00, 0x01, 0x58, 0x88, 0x00, 0x00, 0x50};
    std::memcpy(frame.data(), head, 4);
    std::memcpy(frame.data() + 40, marker, sizeof(marker));
    return frame;
}

TEST(Mp3Header, GaplessMarkerIsFoundOnlyWithinTheBytesHandedOver) {
    std::vector<u8> frame = MarkerFrame();
    AjmMp3FrameInfo info;
    ASSERT_EQ(ParseMp3Header(frame.data(), frame.size(), true, info), 0);
    EXPECT_EQ(info.encoder_delay, 576u);
    EXPECT_EQ(info.total_samples, 88200u);
    EXPECT_EQ(info.ofl_type, 3u);

    // The same info object held type 3 from the call before, so the 0 expected below also shows
    // that each parse clears what an earlier one found.
    frame[49] ^= 1; // a CRC that does not match
    ASSERT_EQ(ParseMp3Header(frame.data(), frame.size(), true, info), 0);
    EXPECT_EQ(info.ofl_type, 0u);
    // Flipping the same bit again restores the valid marker, so the short copy below can miss it
    // only because of its length.
    frame[49] ^= 1;

    // The game hands over 45 bytes, the last ones of a mapping: the marker lies past them
    // and nothing past them is read.
    const ::Test::BadPages pages;
    auto* cut = static_cast<u8*>(pages.Get(::Test::BadPointer::CutShort, 90));
    std::memcpy(cut, frame.data(), 45);
    // Of the marker's bytes 40 to 49 only 40 to 44 are inside the 45 handed over. The frame size
    // is still reported, as it comes from the four header bytes alone; a frame longer than the
    // input is no error here.
    ASSERT_EQ(ParseMp3Header(cut, 45, true, info), 0);
    EXPECT_EQ(info.frame_size, 417u);
    EXPECT_EQ(info.ofl_type, 0u);
}

// The tag covers bytes 36 to 39 and leaves the valid marker at 40 in place, so the 0 expected at
// the end shows that a frame with this tag yields no gapless data even with a marker behind it.
TEST(Mp3Header, InfoTagIsReportedAsNotImplemented) {
    std::vector<u8> frame = MarkerFrame();
    std::memcpy(frame.data() + 36, "Info", 4);
    ::Test::LogCapture log;
    AjmMp3FrameInfo info;
    ASSERT_EQ(ParseMp3Header(frame.data(), frame.size(), true, info), 0);
    EXPECT_TRUE(log.Contains("Xing/Lame header is not implemented."));
    EXPECT_EQ(info.ofl_type, 0u);
}

struct Decoded {
    std::vector<u8> pcm;
    u32 result = 0;
    u32 frames = 0;
    u32 gapless_total = 0;
    u16 gapless_skip = 0;
    u16 gapless_skipped = 0;
};

/// Runs one multiple-frames job over input on the instance.
Decoded Decode(AjmInstance& instance, const std::vector<u8>& input, u32 bytes_per_sample,
               u64 extra_flags = 0) {
    Decoded d;
    // Generous room, so that a job ends for lack of input and not of output. For s16 it is 64
    // bytes per input byte plus 65536: 200 input bytes get 78336, while a 417-byte stereo frame
    // decodes to only 4608.
    d.pcm.assign(input.size() * 64 * bytes_per_sample / 2 + 65536, 0);
    AjmJob job;
    job.flags = AjmFlagMultipleFrames | AjmFlagGapless | extra_flags;
    job.input = input;
    job.output_buffers.push_back({reinterpret_cast<u64>(d.pcm.data()), d.pcm.size()});
    // The layout must match the offsets given to the job below: 8 bytes of result, 16 of stream at
    // 8, 8 of gapless at 24 and 8 of multiple frames at 32. Moving or resizing a field means
    // changing those offsets too.
    struct {
        u32 result;
        s32 internal;
        s32 consumed;
        s32 written;
        u64 samples;
        u32 total;
        u16 skip;
        u16 skipped;
        u32 frames;
        u32 unused;
    } records{};
    // The job carries plain addresses into this local struct, so the struct has to outlive
    // ExecuteJob, and its fields are read only after that call.
    const u64 base = reinterpret_cast<u64>(&records);
    job.records = {
        .result = base, .stream = base + 8, .gapless = base + 24, .multiple_frames = base + 32};
    instance.ExecuteJob(job);
    // The written count is signed, so a negative one is clamped before the cast. Cutting pcm to it
    // lets tests compare sizes and contents without the unused rest of the buffer.
    d.pcm.resize(static_cast<std::size_t>(std::max(records.written, 0)));
    d.result = records.result;
    d.frames = records.frames;
    d.gapless_total = records.total;
    d.gapless_skip = records.skip;
    d.gapless_skipped = records.skipped;
    return d;
}

// The sample encoding sits from bit 7 of the instance flags. The tests here pass 0 for s16 and 2
// for float, and the bytes_per_sample given to Decode has to agree with it.
std::unique_ptr<AjmInstance> Mp3Instance(u32 encoding) {
    return AjmInstance::Create(AjmCodecType::Mp3Dec, 1 | (u64{encoding} << 7));
}

class Mp3Decoding : public ::testing::Test {
protected:
    // Runs once for the whole suite, so the tests share these files and must not change them. The
    // && chain makes one failing tool fail the command. Each channel has its own tone, so swapped
    // channels would not match the reference, and -t leaves out the tag frame for notag.mp3.
    static void SetUpTestSuite() {
        dir = new ::Test::TempDir;
        const std::string d = dir->Path().string();
        Shell("cd '" + d +
              "' && sox -n -r 44100 -c 2 -b 16 tone.wav synth 1 sine 440 sine 660 && " +
              "lame --quiet -b 128 tone.wav cbr.mp3 && lame --quiet -V 2 tone.wav " +
              "vbr.mp3 && lame --quiet -t -b 128 tone.wav notag.mp3");
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }
    static std::filesystem::path File(const char* name) { return dir->Path() / name; }
    // Decodes to raw s16 with mpg123's own gapless trimming off, so the priming samples stay in.
    // Each call overwrites ref.raw, which is why it is read back at once.
    static std::vector<s16> Reference(const char* name) {
        const auto raw = File("ref.raw");
        Shell("mpg123 -q -s --no-gapless '" + File(name).string() + "' > '" + raw.string() + "'");
        return AsS16(ReadFile(raw));
    }
    static inline ::Test::TempDir* dir = nullptr;
};

TEST_F(Mp3Decoding, StreamsMatchTheReferenceDecoder) {
    for (const char* name : {"cbr.mp3", "vbr.mp3", "notag.mp3"}) {
        SCOPED_TRACE(name);
        const auto want = Reference(name);
        // Keeps a nearly empty reference from passing, and gives AlignedSnr the samples it needs:
        // it reads 4096 values from the middle without a bounds check on want. One second of
        // stereo is about 88200 values.
        ASSERT_GT(want.size(), 40000u * 2);
        auto instance = Mp3Instance(0);
        ASSERT_TRUE(instance);
        const Decoded d = Decode(*instance, ReadFile(File(name)), 2);
        EXPECT_EQ(d.result, ORBIS_AJM_RESULT_NOT_ENOUGH_DATA); // the input ran out
        // 44100 samples at 1152 per frame are 38.3 frames, so at least 39 are needed to hold the
        // tone.
        EXPECT_GE(d.frames, 39u);
        EXPECT_GE(AlignedSnr(AsS16(d.pcm), want, MaxShift), 60.0);
    }
}

TEST_F(Mp3Decoding, FloatOutputIsTheSameSound) {
    const auto input = ReadFile(File("cbr.mp3"));
    auto s16_instance = Mp3Instance(0);
    auto float_instance = Mp3Instance(2);
    const auto s16_pcm = AsS16(Decode(*s16_instance, input, 2).pcm);
    const Decoded f = Decode(*float_instance, input, 4);
    // Has to stop the test on a mismatch, because the memcpy below copies f.pcm.size() bytes into
    // a vector sized from the s16 decode.
    ASSERT_EQ(f.pcm.size(), s16_pcm.size() * 4);
    std::vector<float> floats(s16_pcm.size());
    std::memcpy(floats.data(), f.pcm.data(), f.pcm.size());
    double worst = 0;
    for (std::size_t i = 0; i < floats.size(); ++i) {
        worst = std::max(worst, std::abs(floats[i] - s16_pcm[i] / 32768.0));
    }
    // The bound is one and a half s16 steps, which leaves room for the rounding to 16 bits but not
    // for a different scale or a shifted sample.
    EXPECT_LT(worst, 1.5 / 32768);
}

TEST_F(Mp3Decoding, ResetStartsTheNewStreamWithoutTheOldTail) {
    const auto old_stream = ReadFile(File("cbr.mp3"));
    const auto new_stream = ReadFile(File("vbr.mp3"));
    auto fresh = Mp3Instance(0);
    const Decoded want = Decode(*fresh, new_stream, 2);

    auto instance = Mp3Instance(0);
    // Half a frame: the parser keeps it, waiting for the rest.
    const Decoded half =
        Decode(*instance, std::vector<u8>(old_stream.begin() + 417, old_stream.begin() + 617), 2);
    EXPECT_EQ(half.result, ORBIS_AJM_RESULT_NOT_ENOUGH_DATA);
    EXPECT_TRUE(half.pcm.empty());
    // Reset and new input travel in one job, so the reset must take effect before the first byte
    // is parsed. Were the 200 old bytes kept, they would be joined to the new stream and the
    // output would differ from the fresh instance's.
    const Decoded got = Decode(*instance, new_stream, 2, AjmFlagReset);
    EXPECT_EQ(got.frames, want.frames);
    EXPECT_TRUE(got.pcm == want.pcm);
}

TEST_F(Mp3Decoding, AMarkerInTheFirstFrameSetsTheGaplessCounters) {
    auto instance = Mp3Instance(0);
    std::vector<u8> input = MarkerFrame();
    const auto stream = ReadFile(File("notag.mp3"));
    input.insert(input.end(), stream.begin(), stream.begin() + 417);
    const Decoded d = Decode(*instance, input, 2);
    // The marker frame: 576 skipped, 576 written of the 88200.
    EXPECT_EQ(d.pcm.size(), (1152 - 576 + 1152) * 4u);
    // The total falls by the samples written, 576 and then 1152, and not by the 576 skipped: 88200
    // - 1728 = 86472.
    EXPECT_EQ(d.gapless_total, 88200u - 576u - 1152u);
    EXPECT_EQ(d.gapless_skip, 0);
}

// Audio data past the first frame that happens to read as a marker (its byte and a matching
// check byte) is not one: the stream is not cut there.
TEST_F(Mp3Decoding, AMarkerPastTheFirstFrameIsNotTakenAsOne) {
    const auto stream = ReadFile(File("notag.mp3"));
    // The byte offsets of the stream's first twelve frames.
    std::vector<std::size_t> starts{0};
    // Thirteen offsets bound twelve frames: starts[12] is the end of the twelfth. Each step trusts
    // the frame size of the header before it, so a failed parse must end the test.
    while (starts.size() < 13) {
        AjmMp3FrameInfo info;
        ASSERT_EQ(ParseMp3Header(stream.data() + starts.back(), stream.size() - starts.back(),
                                 false, info),
                  0);
        starts.push_back(starts.back() + info.frame_size);
    }
    // Builds four real frames, the marker frame and eight more real ones. The two variants differ
    // in one bit of the check byte, so any difference in output comes from the marker being taken;
    // its skip alone would remove 576 samples, or 2304 bytes.
    const auto decode_with = [&](bool marker_in_the_middle) {
        std::vector<u8> input(stream.begin(), stream.begin() + starts[4]);
        std::vector<u8> fake = MarkerFrame(); // its skip of 576 and total of 88200
        if (!marker_in_the_middle) {
            fake[49] ^= 1;
        }
        input.insert(input.end(), fake.begin(), fake.end());
        input.insert(input.end(), stream.begin() + starts[4], stream.begin() + starts[12]);
        auto instance = Mp3Instance(0);
        return Decode(*instance, input, 2);
    };
    const Decoded plain = decode_with(false);
    const Decoded marked = decode_with(true);
    EXPECT_EQ(marked.pcm.size(), plain.pcm.size());
    EXPECT_EQ(marked.frames, plain.frames);
    EXPECT_EQ(marked.gapless_total, 0u);
}

TEST_F(Mp3Decoding, GarbageIsNotEnoughDataAndNoCodecInfoBeforeAHeader) {
    auto decoder = AjmMp3Decoder::Create(0, 0);
    ASSERT_TRUE(decoder);
    EXPECT_TRUE(decoder->GetCodecInfo().empty());
    std::vector<u8> garbage(4096);
    for (std::size_t i = 0; i < garbage.size(); ++i) {
        // The step of 37 runs through all 256 byte values, so 0xFF does occur, but 0x24 always
        // follows it. That byte lacks the upper sync bits, so no frame header can be found.
        garbage[i] = static_cast<u8>(i * 37 + 11);
    }
    auto instance = Mp3Instance(0);
    const Decoded d = Decode(*instance, garbage, 2);
    EXPECT_NE(d.result, 0u);
    EXPECT_TRUE(d.pcm.empty());
}

} // namespace
