// ATRAC9 on FFmpeg. The configuration word is parsed here for the codec information; FFmpeg
// gets it as version-2 extradata and decodes a superframe per packet. The superframe is decoded
// when its first frame is asked for (its bytes must all be in the input then), and each call
// hands out the next of its frames, counting the superframe's size over its frames as used.
// A RIFF/WAVE header in front of the data (codec flag bit 0) configures the instance and sets
// its gapless values; one that breaks the format is a codec error, never a crash.

#include "core/libraries/ajm/ajm_at9.h"
#include "common/logging/log.h"
#include "core/libraries/ajm/ajm_error.h"
#include <algorithm>
#include <cmath>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

namespace Libraries::Ajm {

namespace {

// Indexed by a four-bit field, so all 16 values are covered. Some rates appear twice with
// different frame lengths: 48,000 Hz has 256 samples per frame at index 7 and 64 at index 9.
constexpr u32 SampleRates[16] = {11025, 12000, 16000, 22050, 24000, 32000,  44100,  48000,
                                 44100, 48000, 64000, 88200, 96000, 128000, 176400, 192000};
constexpr u32 FrameSamplesLog2[16] = {6, 6, 7, 7, 7, 8, 8, 8, 6, 6, 7, 7, 7, 8, 8, 8};
// The channel field has three bits, so 6 and 7 can occur and must be refused before the lookup.
constexpr u32 ConfigChannels[6] = {1, 2, 2, 6, 8, 4};

constexpr u32 FlagRiffHeader = 1u << 0;
constexpr u32 FlagNonInterleaved = 1u << 8;

/// The wave-format identifier of ATRAC9, in the byte order RIFF files store it.
constexpr u8 At9SubFormat[16] = {0xD2, 0x42, 0xE1, 0x47, 0xBA, 0x36, 0x8D, 0x4D,
                                 0x88, 0xFC, 0x61, 0x65, 0x4F, 0x8C, 0x83, 0x6C};

// Chunk fields may lie at any address, hence the copy instead of a cast. The bytes are taken in
// host order, which matches RIFF on a little-endian machine.
u32 ReadU32(const u8* p) {
    u32 v;
    std::memcpy(&v, p, 4);
    return v;
}
u16 ReadU16(const u8* p) {
    u16 v;
    std::memcpy(&v, p, 2);
    return v;
}

std::string AvError(int err) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(err, text, sizeof(text));
    return text;
}

// Holds one FFmpeg context per configuration. Open must succeed before Decode; a null context
// marks the decoder as not open, and Decode then returns EINVAL.
class FfmpegAt9Decoder final : public At9SuperframeDecoder {
public:
    FfmpegAt9Decoder() : packet{av_packet_alloc()}, frame{av_frame_alloc()} {}
    ~FfmpegAt9Decoder() override {
        avcodec_free_context(&context);
        av_frame_free(&frame);
        av_packet_free(&packet);
    }

    bool Open(std::span<const u8, 4> config, const At9CodecInfo& info) override {
        // Open may be called again for a new configuration. Dropping the old context first also
        // means that a failed open cannot leave the earlier one in use.
        avcodec_free_context(&context);
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_ATRAC9);
        if (codec == nullptr || packet == nullptr || frame == nullptr) {
            LOG_ERROR(Lib_Ajm, "the ATRAC9 decoder is not available");
            return false;
        }
        context = avcodec_alloc_context3(codec);
        if (context == nullptr) {
            return false;
        }
        // Version 2, the configuration bytes, four bytes not read.
        context->extradata = static_cast<u8*>(av_mallocz(12 + AV_INPUT_BUFFER_PADDING_SIZE));
        if (context->extradata == nullptr) {
            avcodec_free_context(&context);
            return false;
        }
        context->extradata[0] = 2;
        std::memcpy(context->extradata + 4, config.data(), 4);
        context->extradata_size = 12;
        // A packet carries a whole superframe, so the block size is that of the superframe and not
        // of a single frame.
        context->block_align = static_cast<int>(info.superframe_size);
        const int err = avcodec_open2(context, codec, nullptr);
        if (err < 0) {
            LOG_ERROR(Lib_Ajm, "the ATRAC9 decoder did not open: {}", AvError(err));
            avcodec_free_context(&context);
            return false;
        }
        channels = info.channels;
        return true;
    }

    // Returns 0 or a negative FFmpeg error. pcm must have exactly the superframe's samples times
    // channels, and is filled interleaved.
    int Decode(std::span<const u8> superframe, std::span<float> pcm) override {
        if (context == nullptr) {
            return AVERROR(EINVAL);
        }
        // The decoder reads ahead by its padding: the bytes go into a padded copy.
        padded.assign(superframe.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        std::memcpy(padded.data(), superframe.data(), superframe.size());
        packet->data = padded.data();
        packet->size = static_cast<int>(superframe.size());
        int err = avcodec_send_packet(context, packet);
        if (err < 0) {
            return err;
        }
        err = avcodec_receive_frame(context, frame);
        if (err < 0) {
            return err;
        }
        const int nb_channels = frame->ch_layout.nb_channels;
        const std::size_t samples = static_cast<std::size_t>(frame->nb_samples);
        // FFmpeg's frame must agree with the parsed configuration before the copy: more samples
        // would run past pcm, and fewer channels would leave planes missing.
        if (static_cast<u32>(nb_channels) != channels || frame->format != AV_SAMPLE_FMT_FLTP ||
            samples * channels != pcm.size()) {
            LOG_ERROR(Lib_Ajm, "ATRAC9 superframe of {} samples x {} channels, {} expected",
                      samples, nb_channels, pcm.size());
            av_frame_unref(frame);
            return AVERROR_INVALIDDATA;
        }
        for (u32 c = 0; c < channels; ++c) {
            const auto* plane = reinterpret_cast<const float*>(frame->extended_data[c]);
            for (std::size_t s = 0; s < samples; ++s) {
                pcm[s * channels + c] = plane[s];
            }
        }
        av_frame_unref(frame);
        return 0;
    }

private:
    AVCodecContext* context = nullptr;
    AVPacket* packet;
    AVFrame* frame;
    u32 channels = 0;
    std::vector<u8> padded;
};

s16 ToS16(float x) {
    return static_cast<s16>(std::clamp(std::nearbyint(x * 32768.0f), -32768.0f, 32767.0f));
}
s32 ToS32(float x) {
    // Worked in double because a float cannot hold 2147483647: the upper limit would round to
    // 2147483648 and overflow the cast. An input of 0.5 gives 1073741824.
    const double scaled = std::nearbyint(static_cast<double>(x) * 2147483648.0);
    return static_cast<s32>(std::clamp(scaled, -2147483648.0, 2147483647.0));
}

} // namespace

// After the marker byte come 4 bits of rate index, 3 of channel index, 1 that must be zero, 11 of
// frame size minus one and 2 of superframe index; the last 3 are not read. FE 72 17 F0 gives
// 48,000 Hz, 2 channels, 192-byte frames of 256 samples, and 4 frames in a 768-byte superframe.
std::optional<At9CodecInfo> ParseAt9Config(std::span<const u8, 4> config) {
    if (config[0] != 0xFE) {
        return std::nullopt;
    }
    const u32 bits = (u32{config[1]} << 16) | (u32{config[2]} << 8) | config[3];
    const u32 rate_index = bits >> 20;
    const u32 channel_index = (bits >> 17) & 7;
    const u32 validation = (bits >> 16) & 1;
    const u32 frame_bytes = ((bits >> 5) & 0x7FF) + 1;
    const u32 superframe_index = (bits >> 3) & 3;
    if (channel_index >= std::size(ConfigChannels) || validation != 0) {
        return std::nullopt;
    }
    At9CodecInfo info;
    info.channels = ConfigChannels[channel_index];
    info.channel_config_index = channel_index;
    info.sample_rate = SampleRates[rate_index];
    info.frames_per_superframe = 1u << superframe_index;
    info.superframe_size = frame_bytes << superframe_index;
    info.frame_samples = 1u << FrameSamplesLog2[rate_index];
    return info;
}

std::unique_ptr<At9SuperframeDecoder> MakeFfmpegAt9Decoder() {
    return std::make_unique<FfmpegAt9Decoder>();
}

AjmAt9Decoder::AjmAt9Decoder(u32 encoding_, u32 codec_flags_,
                             std::unique_ptr<At9SuperframeDecoder> decoder_)
    : encoding{encoding_}, codec_flags{codec_flags_}, decoder{std::move(decoder_)} {}

// Just the first four of the eight bytes are used. initialized is set even when the configuration
// proves invalid, so ProcessData then reports a codec error and not NOT_INITIALIZED.
void AjmAt9Decoder::Initialize(const void* params, std::size_t size) {
    if (size != 8) {
        LOG_ERROR(Lib_Ajm, "Incorrect At9 initialization buffer size {}", size);
        return;
    }
    std::memcpy(config.data(), params, 4);
    Configure();
    initialized = true;
}

void AjmAt9Decoder::Configure() {
    const auto parsed = ParseAt9Config(config);
    info = parsed.value_or(At9CodecInfo{});
    if (!parsed) {
        LOG_ERROR(Lib_Ajm, "ATRAC9 configuration {:02x} {:02x} {:02x} {:02x} is not valid",
                  config[0], config[1], config[2], config[3]);
    }
    // An invalid configuration never reaches the decoder. A valid one reopens it, so no decoding
    // state carries over from the previous stream.
    opened = parsed && decoder->Open(config, info);
    frame_index = 0;
    superframe_bytes_left = info.superframe_size;
    // Decode compares its output with this exact size: 4 frames of 256 samples in stereo make
    // 2,048 floats.
    superframe_pcm.assign(
        std::size_t{info.frames_per_superframe} * info.frame_samples * info.channels, 0.0f);
    // Room for one frame in the output encoding, such as 256 * 2 * 2 = 1,024 bytes for 16-bit
    // stereo.
    frame_pcm.assign(std::size_t{info.frame_samples} * info.channels * GetPCMSize(encoding), 0);
}

void AjmAt9Decoder::Reset() {
    // Before the first Initialize there is no configuration to restart from, so nothing happens.
    if (initialized) {
        Configure();
    }
}

std::vector<u8> AjmAt9Decoder::GetCodecInfo() const {
    std::vector<u8> record(16);
    // The order of the four words is the record's layout. The third is a running value that
    // shrinks as frames are handed out.
    const u32 fields[4] = {info.superframe_size, info.frames_per_superframe, superframe_bytes_left,
                           info.frame_samples};
    std::memcpy(record.data(), fields, sizeof(fields));
    return record;
}

AjmFormat AjmAt9Decoder::GetFormat() const {
    AjmFormat format;
    format.channels = info.channels;
    format.channel_mask = info.channels != 0 ? GetChannelMask(info.channels) : 0;
    format.sample_rate = info.sample_rate;
    format.encoding = encoding;
    const u32 divisor = info.frame_samples * info.frames_per_superframe;
    // Superframe bits divided by superframe duration: 48000 * 768 * 8 / 1024 = 288,000 bits per
    // second. The zero test covers an instance without a valid configuration.
    format.bit_rate = divisor != 0 ? info.sample_rate * info.superframe_size * 8 / divisor : 0;
    return format;
}

u32 AjmAt9Decoder::GetMinimumInputSize() const {
    // A new superframe needs all its bytes, for example 768; after one of four frames 576 remain.
    return superframe_bytes_left;
}

u32 AjmAt9Decoder::GetNextFrameSize(const AjmGaplessState& gapless) const {
    return NextFrameBytes(info.frame_samples, info.channels, encoding, gapless);
}

// Walks the chunks up to "data" and consumes the header only on reaching it. On failure the input
// is left as it was, but a fmt or fact chunk already passed has taken effect on the configuration
// or the gapless values.
bool AjmAt9Decoder::ReadRiffHeader(AjmInput& input, AjmGaplessState& gapless) {
    const auto rest = input.Rest();
    if (rest.size() < 12 || std::memcmp(rest.data() + 8, "WAVE", 4) != 0) {
        LOG_ERROR(Lib_Ajm, "RIFF header without WAVE");
        return false;
    }
    std::size_t pos = 12;
    bool configured = false;
    while (pos + 8 <= rest.size()) {
        const u8* chunk = rest.data() + pos;
        const u32 size = ReadU32(chunk + 4);
        const u8* data = chunk + 8;
        const std::size_t available = rest.size() - pos - 8;
        // Tested before the size check because the audio may well be longer than this job's input.
        // Consuming just the chunk's eight header bytes leaves the input at the first superframe.
        if (std::memcmp(chunk, "data", 4) == 0) {
            if (!configured) {
                LOG_ERROR(Lib_Ajm, "RIFF data chunk before its fmt chunk");
                return false;
            }
            input.Consume(pos + 8);
            return true;
        }
        // Must precede the reads below, which rely on the chunk's declared size lying within the
        // input.
        if (size > available) {
            LOG_ERROR(Lib_Ajm, "RIFF chunk of {} bytes past the input's {}", size, available);
            return false;
        }
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            // The exact size also covers the fixed offsets: the identifier takes bytes 24 to 39
            // and the configuration bytes 44 to 47 of 52.
            if (size != 52 || ReadU16(data) != 0xFFFE ||
                std::memcmp(data + 24, At9SubFormat, sizeof(At9SubFormat)) != 0) {
                LOG_ERROR(Lib_Ajm, "RIFF fmt chunk is not ATRAC9 ({} bytes)", size);
                return false;
            }
            // Initialize insists on eight bytes, so the four configuration bytes are followed by
            // zeros. The call also restarts decoding at a superframe boundary.
            u8 params[8] = {};
            std::memcpy(params, data + 44, 4);
            Initialize(params, sizeof(params));
            configured = true;
        } else if (std::memcmp(chunk, "fact", 4) == 0) {
            if (size != 12) {
                LOG_ERROR(Lib_Ajm, "RIFF fact chunk of {} bytes", size);
                return false;
            }
            // The init values keep the stream's original limits beside the working ones;
            // ProcessData needs both to tell a finished stream from one without a limit.
            gapless.init_total = gapless.total = ReadU32(data);
            gapless.init_skip = gapless.skip = ReadU16(data + 4);
            gapless.skipped = 0;
        }
        // Chunks are padded to even sizes.
        pos += 8 + std::size_t{size} + (size & 1);
    }
    LOG_ERROR(Lib_Ajm, "RIFF header without a data chunk in the input");
    return false;
}

// Converts the frame at frame_index from superframe_pcm into the output encoding and layout. The
// returned buffer is reused by the next call.
const u8* AjmAt9Decoder::FramePcm() {
    const u32 channels = info.channels;
    const u32 samples = info.frame_samples;
    const float* in = superframe_pcm.data() + std::size_t{frame_index} * samples * channels;
    const bool planar = (codec_flags & FlagNonInterleaved) != 0;
    const u32 bytes = GetPCMSize(encoding);
    for (u32 s = 0; s < samples; ++s) {
        for (u32 c = 0; c < channels; ++c) {
            const float x = in[s * channels + c];
            // Sample 3 of channel 1 in a 256-sample stereo frame goes to index 259 when planar and
            // to 7 when interleaved.
            const std::size_t index =
                planar ? std::size_t{c} * samples + s : std::size_t{s} * channels + c;
            u8* out = frame_pcm.data() + index * bytes;
            switch (static_cast<AjmFormatEncoding>(encoding)) {
            case AjmFormatEncoding::S16: {
                const s16 v = ToS16(x);
                std::memcpy(out, &v, 2);
                break;
            }
            case AjmFormatEncoding::S32: {
                const s32 v = ToS32(x);
                std::memcpy(out, &v, 4);
                break;
            }
            case AjmFormatEncoding::Float:
                std::memcpy(out, &x, 4);
                break;
            }
        }
    }
    return frame_pcm.data();
}

void AjmAt9Decoder::EndSuperframe(AjmInput& input) {
    // Also drops the bytes of frames that were not handed out; after the last frame the count is
    // already 0.
    input.Consume(superframe_bytes_left);
    superframe_bytes_left = info.superframe_size;
    frame_index = 0;
}

AjmDecoderResult AjmAt9Decoder::ProcessData(AjmInput& input, AjmOutputWriter& output,
                                            AjmGaplessState& gapless) {
    AjmDecoderResult result;
    // Looked for on each call, so a header can start a new stream on an instance already in use.
    // The length test must come first, as the comparison reads four bytes.
    if ((codec_flags & FlagRiffHeader) != 0 && input.Left() >= 4 &&
        std::memcmp(input.Rest().data(), "RIFF", 4) == 0) {
        if (!ReadRiffHeader(input, gapless)) {
            result.result = ORBIS_AJM_RESULT_CODEC_ERROR;
            result.internal_result = AVERROR_INVALIDDATA;
            return result;
        }
        result.stream_restarted = true;
    }
    // Comes after the RIFF step because a header can itself initialize the instance.
    if (!initialized) {
        result.result = ORBIS_AJM_RESULT_NOT_INITIALIZED;
        return result;
    }
    // Also keeps a zero frame count away from the divisions below.
    if (!opened || info.frames_per_superframe == 0) {
        LOG_ERROR(Lib_Ajm, "Atrac9Decode failed ret = {:#x}",
                  static_cast<u32>(AVERROR_DECODER_NOT_FOUND));
        result.result = ORBIS_AJM_RESULT_CODEC_ERROR;
        result.internal_result = AVERROR_DECODER_NOT_FOUND;
        return result;
    }
    // Later frames of the superframe come from superframe_pcm without decoding again. If decoding
    // fails, nothing is consumed and frame_index stays 0, so the next call starts on a superframe
    // again.
    if (frame_index == 0) {
        if (input.Left() < info.superframe_size) {
            // Only after a RIFF header in this job: otherwise the job's check came first.
            result.result = ORBIS_AJM_RESULT_NOT_ENOUGH_DATA;
            return result;
        }
        const int err = decoder->Decode(input.Rest().first(info.superframe_size), superframe_pcm);
        if (err != 0) {
            LOG_ERROR(Lib_Ajm, "Atrac9Decode failed ret = {:#x}", static_cast<u32>(err));
            result.result = ORBIS_AJM_RESULT_CODEC_ERROR;
            result.internal_result = err;
            return result;
        }
    }
    result.frames_decoded = 1;
    const u32 frames = info.frames_per_superframe;
    // Each frame accounts for an equal share, 768 / 4 = 192 bytes, and the last one takes whatever
    // is left so that the total is exact.
    const u32 used =
        frame_index + 1 == frames ? superframe_bytes_left : info.superframe_size / frames;
    input.Consume(used);
    superframe_bytes_left -= std::min(used, superframe_bytes_left);
    // FramePcm reads frame_index, so the increment has to follow this call.
    result.samples_written = WriteFrameSamples(output, gapless, FramePcm(), info.frame_samples,
                                               info.channels, GetPCMSize(encoding));
    ++frame_index;
    if (frame_index % frames == 0) {
        // A non-zero init_total means that the stream has a limit, and a total of 0 that it is
        // used up. If that happens after the second of four frames, frames_decoded becomes 1 + 2 =
        // 3 and the remaining 384 bytes are consumed.
        EndSuperframe(input);
    } else if (gapless.init_total != 0 && gapless.total == 0) {
        // The stream ended inside the superframe: its other frames are passed over unplayed.
        result.frames_decoded += frames - frame_index;
        EndSuperframe(input);
    }
    return result;
}

} // namespace Libraries::Ajm
