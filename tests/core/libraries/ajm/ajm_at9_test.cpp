// ATRAC9: the configuration word, the RIFF header, superframe and end-of-stream bookkeeping and
// the output encodings on a fake superframe decoder, and FFmpeg's decoder opened with the
// configuration. No ATRAC9 encoder or sample is at hand, so real streams are not decoded here.

#include "core/libraries/ajm/ajm_at9.h"
#include "core/libraries/ajm/ajm_error.h"
#include "support/log_capture.h"
#include <array>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <vector>

namespace {

using namespace Libraries::Ajm;

/// 48 kHz, stereo, 128-byte frames, 4 frames a superframe: 512-byte superframes of 256 samples
/// per frame and channel.
constexpr std::array<u8, 4> Stereo48k = {0xFE, 0x72, 0x0F, 0xF0};
// 128 bytes a frame times 4 frames.
constexpr u32 Superframe = 512;

/// Fills each superframe with sample values that tell the superframe, frame, sample and
/// channel apart: superframe * 0.25 + (frame * 256 + sample) / 4096 + channel / 8.
class FakeSuperframes final : public At9SuperframeDecoder {
public:
    bool Open(std::span<const u8, 4>, const At9CodecInfo& opened) override {
        // Decode needs the channel count from here to tell interleaved samples apart.
        info = opened;
        ++opens;
        return open_result;
    }
    int Decode(std::span<const u8> superframe, std::span<float> pcm) override {
        // Recorded before the failure check, so a failing call counts as well, and decoded.size()
        // - 1 below is the index of the current superframe.
        decoded.emplace_back(superframe.begin(), superframe.end());
        if (fail != 0) {
            return fail;
        }
        const u32 channels = info.channels;
        for (std::size_t i = 0; i < pcm.size(); ++i) {
            // pcm covers the whole superframe, interleaved, so i / channels is frame * 256 +
            // sample. In the second superframe, i = 1025 is frame 2, sample 0, channel 1: 0.25 +
            // 512 / 4096 + 1 / 8 = 0.5.
            const std::size_t frame_sample = i / channels;
            pcm[i] = static_cast<float>(decoded.size() - 1) * 0.25f +
                     static_cast<float>(frame_sample) / 4096.0f +
                     static_cast<float>(i % channels) / 8.0f;
        }
        return 0;
    }

    At9CodecInfo info;
    int opens = 0;
    bool open_result = true;
    // A nonzero value is returned by Decode in place of samples.
    int fail = 0;
    std::vector<std::vector<u8>> decoded;
};

// The codec owns the fake; the plain pointer lets a test look inside it and is valid for as long
// as the codec lives.
struct Decoder {
    FakeSuperframes* fake;
    std::unique_ptr<AjmAt9Decoder> codec;
};

Decoder MakeDecoder(u32 encoding = 2, u32 codec_flags = 0, bool initialize = true) {
    auto fake = std::make_unique<FakeSuperframes>();
    // Braced initialisers are evaluated from left to right, so fake.get() is read before the move
    // empties fake.
    Decoder d{fake.get(), std::make_unique<AjmAt9Decoder>(encoding, codec_flags, std::move(fake))};
    if (initialize) {
        // Initialize expects 8 bytes: the configuration word, then four that stay zero here.
        u8 params[8] = {};
        std::memcpy(params, Stereo48k.data(), 4);
        d.codec->Initialize(params, sizeof(params));
    }
    return d;
}

std::vector<u8> Stream(u32 superframes) {
    std::vector<u8> bytes(std::size_t{superframes} * Superframe);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Each superframe is filled with its number counted from 1, so one byte of what the fake
        // received tells which superframe it was.
        bytes[i] = static_cast<u8>(i / Superframe + 1);
    }
    return bytes;
}

// Reads the codec information as four 32-bit words and returns the third, the bytes left in the
// current superframe. The other three are fixed by the configuration and compared on each call.
u32 BytesLeft(const AjmAt9Decoder& codec) {
    const auto info = codec.GetCodecInfo();
    u32 fields[4];
    std::memcpy(fields, info.data(), sizeof(fields));
    EXPECT_EQ(fields[0], Superframe);
    EXPECT_EQ(fields[1], 4u);
    EXPECT_EQ(fields[3], 256u);
    return fields[2];
}

struct Decoded {
    AjmDecoderResult result;
    std::size_t consumed;
    std::vector<float> pcm;
};

// Makes one ProcessData call on the input from offset on. consumed counts from that offset, so a
// caller adds it to go on, and gapless carries over from call to call.
Decoded Process(AjmAt9Decoder& codec, const std::vector<u8>& input, std::size_t offset,
                AjmGaplessState& gapless) {
    Decoded run;
    // Room for one whole superframe of stereo floats. The filler -9 is a value the fake never
    // produces, so samples that weren't written stand out.
    run.pcm.assign(256 * 2 * 4, -9.0f);
    const AjmBuffer buffer{reinterpret_cast<u64>(run.pcm.data()), run.pcm.size() * 4};
    AjmOutputWriter writer{std::span<const AjmBuffer>{&buffer, 1}};
    AjmInput in{std::span<const u8>{input}.subspan(offset)};
    run.result = codec.ProcessData(in, writer, gapless);
    run.consumed = in.Consumed();
    return run;
}

TEST(At9Config, TheConfigurationWordGivesTheCodecInformation) {
    // After the marker 0xFE, 0x72 is 0111 001 0: rate index 7, channel configuration 1 and a
    // validation bit of 0. In 0x0F 0xF0 the first 11 bits are 127, the frame size less one, and
    // the next two are 2, for 1 << 2 = 4 frames.
    const auto info = ParseAt9Config(Stereo48k);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->channels, 2u);
    EXPECT_EQ(info->sample_rate, 48000u);
    EXPECT_EQ(info->superframe_size, Superframe);
    EXPECT_EQ(info->frames_per_superframe, 4u);
    EXPECT_EQ(info->frame_samples, 256u);

    // For the refused words the numbers don't matter: parsing yields no value, so they are not
    // compared.
    struct Case {
        const char* name;
        std::array<u8, 4> config;
        bool valid;
        u32 channels;
        u32 rate;
        u32 superframe;
        u32 frames;
        u32 samples;
    };
    const Case Cases[] = {
        // Index 6 (44.1 kHz, 256 samples), mono, 64-byte frames, one a superframe.
        {"mono 44.1 kHz", {0xFE, 0x60, 0x07, 0xE0}, true, 1, 44100, 64, 1, 256},
        // Index 0 (11025 Hz, 64 samples), 7.1, 2048-byte frames, two a superframe.
        {"7.1 11 kHz", {0xFE, 0x08, 0xFF, 0xE8}, true, 8, 11025, 4096, 2, 64},
        {"5.1", {0xFE, 0x76, 0x0F, 0xF0}, true, 6, 48000, 512, 4, 256},
        {"no marker", {0xFD, 0x72, 0x0F, 0xF0}, false, 0, 0, 0, 0, 0},
        {"channel configuration 6", {0xFE, 0x7C, 0x0F, 0xF0}, false, 0, 0, 0, 0, 0},
        {"validation bit", {0xFE, 0x73, 0x0F, 0xF0}, false, 0, 0, 0, 0, 0},
    };
    for (const auto& c : Cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = ParseAt9Config(c.config);
        ASSERT_EQ(parsed.has_value(), c.valid);
        if (parsed) {
            EXPECT_EQ(parsed->channels, c.channels);
            EXPECT_EQ(parsed->sample_rate, c.rate);
            EXPECT_EQ(parsed->superframe_size, c.superframe);
            EXPECT_EQ(parsed->frames_per_superframe, c.frames);
            EXPECT_EQ(parsed->frame_samples, c.samples);
        }
    }
}

TEST(At9Decoder, FormatAndBitRateComeFromTheConfiguration) {
    auto d = MakeDecoder(0);
    const AjmFormat format = d.codec->GetFormat();
    EXPECT_EQ(format.channels, 2u);
    EXPECT_EQ(format.channel_mask, 0x3u);
    EXPECT_EQ(format.sample_rate, 48000u);
    // A superframe of 512 * 8 = 4096 bits lasts 4 * 256 = 1024 samples, and 4096 * 48000 / 1024 =
    // 192000.
    EXPECT_EQ(format.bit_rate, 192000u);
    // Before a configuration there is nothing to divide by.
    auto bare = MakeDecoder(0, 0, false);
    EXPECT_EQ(bare.codec->GetFormat().bit_rate, 0u);
    ::Test::LogCapture log;
    // Four bytes would hold the configuration word, but a block shorter than 8 is turned down with
    // a log line.
    const u8 short_params[4] = {};
    bare.codec->Initialize(short_params, sizeof(short_params));
    EXPECT_TRUE(log.Contains("Incorrect At9 initialization buffer size 4"));
}

TEST(At9Decoder, EachSuperframeIsDecodedOnceAndHandedOutAFrameAtATime) {
    auto d = MakeDecoder();
    const auto input = Stream(2);
    AjmGaplessState gapless;
    std::size_t offset = 0;
    EXPECT_EQ(d.codec->GetMinimumInputSize(), Superframe);
    // Eight calls walk through two superframes of four frames.
    for (u32 frame = 0; frame < 8; ++frame) {
        SCOPED_TRACE(frame);
        const Decoded run = Process(*d.codec, input, offset, gapless);
        ASSERT_EQ(run.result.result, 0u);
        EXPECT_EQ(run.result.frames_decoded, 1u);
        EXPECT_EQ(run.result.samples_written, 256u);
        // A call takes just its frame's 128 bytes from the input, although the first call of a
        // superframe hands all 512 to the decoder.
        EXPECT_EQ(run.consumed, 128u);
        offset += run.consumed;
        // The count rises at frames 0 and 4; the three calls after each are served from samples
        // already decoded.
        EXPECT_EQ(d.fake->decoded.size(), frame / 4 + 1);
        // The frame's first sample of each channel, as the fake wrote it.
        EXPECT_FLOAT_EQ(run.pcm[0], (frame / 4) * 0.25f + (frame % 4) * 256 / 4096.0f);
        EXPECT_FLOAT_EQ(run.pcm[1], run.pcm[0] + 0.125f);
        // Whole superframe again as bytes left after its fourth frame.
        EXPECT_EQ(BytesLeft(*d.codec),
                  frame % 4 == 3 ? Superframe : Superframe - 128 * (frame % 4 + 1));
    }
    ASSERT_EQ(d.fake->decoded.size(), 2u);
    EXPECT_EQ(d.fake->decoded[1][0], 2) << "the second superframe's own bytes";
    EXPECT_EQ(d.fake->decoded[1].size(), Superframe);
}

TEST(At9Decoder, AJobWithLessThanTheSuperframeLeftDecodesNothing) {
    auto fake = std::make_unique<FakeSuperframes>();
    // The fake moves into the codec and the codec into the instance, so this pointer is the test's
    // remaining way to reach it.
    auto* seen = fake.get();
    auto codec = std::make_unique<AjmAt9Decoder>(0, 0, std::move(fake));
    AjmInstance instance{std::move(codec), (0ull << 7) | 1};
    std::vector<s16> pcm(4096);
    AjmJob job;
    // Configuration and data arrive in the same job, so the parameters have to be applied before
    // the input is looked at.
    job.flags = AjmFlagMultipleFrames | AjmFlagInitParams;
    job.init_params = std::array<u8, 8>{0xFE, 0x72, 0x0F, 0xF0, 0, 0, 0, 0};
    const auto input = Stream(1);
    // 511 bytes, one short of a superframe. It would cover three 128-byte frames, but a superframe
    // is decoded whole or not at all.
    job.input.assign(input.begin(), input.begin() + Superframe - 1);
    job.output_buffers.push_back({reinterpret_cast<u64>(pcm.data()), pcm.size() * 2});
    // Filled beforehand with a value that is no expected result, so the comparison shows that the
    // job wrote its record.
    u32 result_record[2] = {0xFFFF, 0xFFFF};
    job.records.result = reinterpret_cast<u64>(result_record);
    instance.ExecuteJob(job);
    EXPECT_EQ(result_record[0], ORBIS_AJM_RESULT_NOT_ENOUGH_DATA);
    EXPECT_TRUE(seen->decoded.empty());
}

TEST(At9Decoder, AStreamEndingInsideASuperframePassesOverItsOtherFrames) {
    auto d = MakeDecoder();
    const auto input = Stream(2);
    AjmGaplessState gapless;
    // The stream has 256 samples left, exactly one frame. The other three frames of the superframe
    // are passed over in the same call: four frames counted, 256 samples written, all 512 bytes
    // consumed.
    gapless.init_total = gapless.total = 256;
    const Decoded run = Process(*d.codec, input, 0, gapless);
    EXPECT_EQ(run.result.result, 0u);
    EXPECT_EQ(run.result.frames_decoded, 4u);
    EXPECT_EQ(run.result.samples_written, 256u);
    EXPECT_EQ(run.consumed, Superframe) << "the input is at the next superframe";
    EXPECT_EQ(BytesLeft(*d.codec), Superframe);
    EXPECT_EQ(gapless.total, 0u);
    EXPECT_EQ(d.fake->decoded.size(), 1u);
}

TEST(At9Decoder, EncodingsAndChannelOrder) {
    struct Case {
        const char* name;
        u32 encoding;
        u32 codec_flags;
    };
    const Case Cases[] = {
        {"s16", 0, 0}, {"s32", 1, 0}, {"float", 2, 0}, {"float planar", 2, 0x100}};
    for (const auto& c : Cases) {
        SCOPED_TRACE(c.name);
        auto d = MakeDecoder(c.encoding, c.codec_flags);
        const auto input = Stream(1);
        AjmGaplessState gapless;
        const Decoded run = Process(*d.codec, input, 0, gapless);
        ASSERT_EQ(run.result.result, 0u);
        // The buffer is declared as floats but holds whatever the encoding writes, so the integer
        // samples are copied out of its bytes.
        const auto* bytes = reinterpret_cast<const u8*>(run.pcm.data());
        // Sample 1 of channel 1: 1/4096 + 1/8.
        const float want = 1.0f / 4096.0f + 0.125f;
        // Interleaved, sample 1 of channel 1 is at 1 * 2 + 1 = 3. Planar output puts the 256
        // samples of channel 0 first, so it is at 257.
        const std::size_t index = (c.codec_flags & 0x100) ? 256 + 1 : 1 * 2 + 1;
        if (c.encoding == 0) {
            s16 v;
            std::memcpy(&v, bytes + index * 2, 2);
            // The sample is 4104 as s16, from 8 + 4096, and 4104 * 65536 = 268959744 as s32.
            EXPECT_EQ(v, static_cast<s16>(std::nearbyint(want * 32768.0f)));
        } else if (c.encoding == 1) {
            s32 v;
            std::memcpy(&v, bytes + index * 4, 4);
            EXPECT_EQ(v, static_cast<s32>(std::nearbyint(want * 2147483648.0)));
        } else {
            EXPECT_FLOAT_EQ(run.pcm[index], want);
        }
    }
}

// Builds a 114-byte header: 12 bytes of RIFF and WAVE, then fmt with 60, LIST with 14, fact with
// 20 and the 8-byte head of the data chunk. The caller appends the superframes.
std::vector<u8> RiffHeader(std::array<u8, 4> config, u32 total, u16 skip) {
    std::vector<u8> h;
    const auto put32 = [&](u32 v) {
        for (int i = 0; i < 4; ++i) {
            h.push_back(static_cast<u8>(v >> (8 * i)));
        }
    };
    const auto tag = [&](const char* t) {
        for (int i = 0; i < 4; ++i) {
            h.push_back(static_cast<u8>(t[i]));
        }
    };
    tag("RIFF");
    put32(0);
    tag("WAVE");
    tag("fmt ");
    put32(52);
    // Of the 52 bytes, the format tag, the sub-format at 24 and the configuration word at 44 are
    // filled in; the rest stay zero.
    std::vector<u8> fmt(52, 0);
    fmt[0] = 0xFE;
    fmt[1] = 0xFF;
    const u8 guid[16] = {0xD2, 0x42, 0xE1, 0x47, 0xBA, 0x36, 0x8D, 0x4D,
                         0x88, 0xFC, 0x61, 0x65, 0x4F, 0x8C, 0x83, 0x6C};
    std::memcpy(fmt.data() + 24, guid, 16);
    std::memcpy(fmt.data() + 44, config.data(), 4);
    h.insert(h.end(), fmt.begin(), fmt.end());
    // A chunk that says nothing about the stream: the parser has to step over it by its size to
    // reach fact.
    tag("LIST");
    put32(6);
    h.insert(h.end(), {'a', 'b', 'c', 'd', 'e', 'f'});
    tag("fact");
    // The fact chunk holds the total sample count in 4 bytes, the samples to skip in 2, and 6
    // bytes of zero.
    put32(12);
    put32(total);
    h.push_back(static_cast<u8>(skip));
    h.push_back(static_cast<u8>(skip >> 8));
    h.insert(h.end(), 6, 0);
    tag("data");
    put32(Superframe * 2);
    return h;
}

TEST(At9Decoder, ARiffHeaderConfiguresTheStreamAndRestartsIt) {
    // Codec flag 1 makes the decoder look for a header. It gets no parameters, so the
    // configuration can come from nowhere but the fmt chunk.
    auto d = MakeDecoder(2, 1, false);
    auto input = RiffHeader(Stereo48k, 44100, 1024);
    const std::size_t header = input.size();
    const auto stream = Stream(2);
    input.insert(input.end(), stream.begin(), stream.end());
    AjmGaplessState gapless;
    const Decoded run = Process(*d.codec, input, 0, gapless);
    EXPECT_EQ(run.result.result, 0u);
    EXPECT_TRUE(run.result.stream_restarted);
    // One call takes the whole header and the first 128-byte frame after it.
    EXPECT_EQ(run.consumed, header + 128);
    EXPECT_EQ(gapless.init_total, 44100u);
    EXPECT_EQ(gapless.init_skip, 1024u);
    // 768 samples are still to be skipped. The frame's 256 were decoded and dropped against the
    // header's 1024.
    EXPECT_EQ(gapless.skip, 1024u - 256u) << "the first frame went to the skip";
    EXPECT_EQ(d.fake->opens, 1);
    ASSERT_EQ(d.fake->decoded.size(), 1u);
    EXPECT_EQ(d.fake->decoded[0][0], 1) << "decoded from right after the data header";

    // Without codec flag bit 0 the same bytes are ATRAC9 data.
    auto plain = MakeDecoder(2, 0);
    AjmGaplessState g2;
    const Decoded raw = Process(*plain.codec, input, 0, g2);
    EXPECT_FALSE(raw.result.stream_restarted);
    ASSERT_EQ(plain.fake->decoded.size(), 1u);
    // The decoder was handed the first 512 bytes of the input as they are, the 114 header bytes
    // included.
    EXPECT_EQ(std::memcmp(plain.fake->decoded[0].data(), "RIFF", 4), 0);
}

TEST(At9Decoder, BrokenRiffHeadersAreCodecErrors) {
    // Each case overwrites bytes of a good header at an offset.
    struct Case {
        const char* name;
        std::size_t offset;
        std::vector<u8> bytes;
    };
    const std::vector<u8> good = RiffHeader(Stereo48k, 100, 0);
    // Where the chunks start in the good header: fmt at 12, LIST at 72 and fact at 86. They follow
    // RiffHeader's layout and must change along with it.
    const std::size_t fmt = 12, list = fmt + 8 + 52, fact = list + 8 + 6;
    const Case Cases[] = {
        {"no WAVE", 8, {'W', 'A', 'V', 'X'}},
        {"fmt of 50 bytes", fmt + 4, {50, 0, 0, 0}},
        {"format tag 1", fmt + 8, {1, 0}},
        {"another sub-format", fmt + 8 + 24, {0}},
        {"fact of 10 bytes", fact + 4, {10, 0, 0, 0}},
        {"a chunk past the input", list + 4, {0xFF, 0xFF, 0xFF, 0x7F}},
    };
    for (const auto& c : Cases) {
        SCOPED_TRACE(c.name);
        // Each case damages its own copy, so exactly one thing is wrong with the header at a time.
        auto input = good;
        ASSERT_LE(c.offset + c.bytes.size(), input.size());
        std::memcpy(input.data() + c.offset, c.bytes.data(), c.bytes.size());
        const auto stream = Stream(1);
        input.insert(input.end(), stream.begin(), stream.end());
        auto d = MakeDecoder(2, 1, false);
        AjmGaplessState gapless;
        const Decoded run = Process(*d.codec, input, 0, gapless);
        EXPECT_EQ(run.result.result, ORBIS_AJM_RESULT_CODEC_ERROR);
        // A refused header is left in the input, and none of the bytes after it reach the decoder.
        EXPECT_EQ(run.consumed, 0u);
        EXPECT_TRUE(d.fake->decoded.empty());
    }
    // A header whose data chunk is not in the input.
    auto d = MakeDecoder(2, 1, false);
    // Without the last 8 bytes, the data tag and its size, the parser runs out of chunks.
    const std::vector<u8> cut(good.begin(), good.end() - 8);
    AjmGaplessState gapless;
    EXPECT_EQ(Process(*d.codec, cut, 0, gapless).result.result, ORBIS_AJM_RESULT_CODEC_ERROR);
}

TEST(At9Decoder, FailuresAndMissingConfiguration) {
    auto bare = MakeDecoder(0, 0, false);
    const auto input = Stream(1);
    AjmGaplessState gapless;
    Decoded run = Process(*bare.codec, input, 0, gapless);
    EXPECT_EQ(run.result.result, ORBIS_AJM_RESULT_NOT_INITIALIZED);
    EXPECT_EQ(run.consumed, 0u);

    auto d = MakeDecoder();
    // The log prints this code as an unsigned hexadecimal number, 0xbebbb1b7.
    d.fake->fail = -1094995529;
    ::Test::LogCapture log;
    run = Process(*d.codec, input, 0, gapless);
    EXPECT_EQ(run.result.result, ORBIS_AJM_RESULT_CODEC_ERROR);
    EXPECT_EQ(run.result.internal_result, -1094995529);
    // Nothing is consumed and the superframe still has its 512 bytes left, so the same input can
    // be offered again.
    EXPECT_EQ(run.consumed, 0u);
    EXPECT_EQ(BytesLeft(*d.codec), Superframe) << "the superframe position stays";
    EXPECT_TRUE(log.Contains("Atrac9Decode failed ret = 0xbebbb1b7"));
}

TEST(At9Ffmpeg, OpensWithTheConfigurationAndRefusesWhatItCannotDecode) {
    auto ffmpeg = MakeFfmpegAt9Decoder();
    const auto info = ParseAt9Config(Stereo48k);
    ASSERT_TRUE(info);
    EXPECT_TRUE(ffmpeg->Open(Stereo48k, *info));
    // Two frames a superframe: a configuration FFmpeg refuses, so the stream cannot decode.
    const std::array<u8, 4> two_frames = {0xFE, 0x72, 0x0F, 0xE8};
    // Built without a superframe decoder of the test's own, so real decoding is behind it.
    AjmAt9Decoder codec{0, 0};
    u8 params[8] = {};
    std::memcpy(params, two_frames.data(), 4);
    // The refusal doesn't show here. It comes out as the codec error of the first ProcessData.
    codec.Initialize(params, sizeof(params));
    std::vector<s16> pcm(4096);
    const AjmBuffer buffer{reinterpret_cast<u64>(pcm.data()), pcm.size() * 2};
    AjmOutputWriter writer{std::span<const AjmBuffer>{&buffer, 1}};
    // 512 bytes are two superframes at this configuration, 128 * 2 each, so the error can't come
    // from too little input.
    const auto input = Stream(1);
    AjmInput in{input};
    AjmGaplessState gapless;
    EXPECT_EQ(codec.ProcessData(in, writer, gapless).result, ORBIS_AJM_RESULT_CODEC_ERROR);

    // Garbage where a superframe should be: an error or samples, never a crash, and the
    // samples stay within the buffer.
    AjmAt9Decoder real{0, 0};
    std::memcpy(params, Stereo48k.data(), 4);
    real.Initialize(params, sizeof(params));
    std::vector<u8> garbage(Superframe);
    for (std::size_t i = 0; i < garbage.size(); ++i) {
        garbage[i] = static_cast<u8>(i * 131 + 7);
    }
    AjmInput garbage_in{garbage};
    // A new writer starts again at the front of the same buffer, whose 4096 samples are twice what
    // one superframe gives.
    AjmOutputWriter garbage_out{std::span<const AjmBuffer>{&buffer, 1}};
    const AjmDecoderResult r = real.ProcessData(garbage_in, garbage_out, gapless);
    EXPECT_TRUE(r.result == 0 || r.result == ORBIS_AJM_RESULT_CODEC_ERROR) << r.result;
    // On an error the input must not have moved; when samples come out, the test leaves the
    // position open.
    if (r.result == ORBIS_AJM_RESULT_CODEC_ERROR) {
        EXPECT_EQ(garbage_in.Consumed(), 0u);
    }
}

} // namespace
