// MP3 decoding on FFmpeg: the parser cuts the job's input into frames, the decoder decodes
// each, the resampler turns its planar output into the job's packed sample format, and the
// shared sample accounting writes what the gapless counters leave. Library failures (damaged
// game data) become CODEC_ERROR results with FFmpeg's code, never an end of the process.
//
// The header parser also finds the gapless marker some encoders put in the first frame's
// ancillary data: it skips the side information (the main data lengths tell where the
// ancillary data starts) and looks for a 10-byte record starting 0xB4 with a CRC-8.

#include "core/libraries/ajm/ajm_mp3.h"
#include "common/logging/log.h"
#include "core/libraries/ajm/ajm_error.h"
#include <algorithm>
#include <climits>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libswresample/swresample.h>
}

namespace Libraries::Ajm {

namespace {

// Indexed by the header's two-bit version and rate fields. ParseMp3Header refuses version 1 and
// rate index 3 before the lookup, so the zero row is never used as a divisor.
constexpr u32 SampleRates[4][3] = {
    {11025, 12000, 8000},  // MPEG-2.5
    {0, 0, 0},             // reserved
    {22050, 24000, 16000}, // MPEG-2
    {44100, 48000, 32000}, // MPEG-1
};
constexpr u32 BitRatesV1[15] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
constexpr u32 BitRatesV2[15] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
constexpr u32 BitRatesV25[9] = {0, 8, 16, 24, 32, 40, 48, 56, 64};

std::string AvError(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof(text));
    return text;
}

// These are packed formats, so a converted frame has its channels interleaved in data[0], the
// layout WriteFrameSamples takes.
AVSampleFormat AjmToAVSampleFormat(u32 encoding) {
    switch (static_cast<AjmFormatEncoding>(encoding)) {
    case AjmFormatEncoding::S32:
        return AV_SAMPLE_FMT_S32;
    case AjmFormatEncoding::Float:
        return AV_SAMPLE_FMT_FLT;
    case AjmFormatEncoding::S16:
    default:
        return AV_SAMPLE_FMT_S16;
    }
}

/// Reads bits most significant first from bytes [0, limit) of a frame.
class BitReader {
public:
    BitReader(const u8* data_, std::size_t limit_) : data{data_}, limit{limit_} {}
    /// The count bits at bit position pos; false when any lies at or past the limit.
    bool Read(u64 pos, u32 count, u32& value) const {
        // Rounds the end up to whole bytes: 12 bits at position 20 end at bit 32 and need a limit
        // of 4. A failed read leaves value untouched.
        if ((pos + count + 7) / 8 > limit) {
            return false;
        }
        value = 0;
        for (u32 i = 0; i < count; ++i) {
            const u64 bit = pos + i;
            value = (value << 1) | ((data[bit / 8] >> (7 - bit % 8)) & 1);
        }
        return true;
    }

private:
    const u8* data;
    std::size_t limit;
};

} // namespace

// Starts from 0xFF with polynomial 0x45, top bit first and no final inversion. The single byte
// 0xFF gives 0, and no bytes at all give 0xFF.
u8 Mp3MarkerCrc8(const u8* data, std::size_t size) {
    u8 crc = 0xFF;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x80) ? static_cast<u8>((crc << 1) ^ 0x45) : static_cast<u8>(crc << 1);
        }
    }
    return crc;
}

// Returns 0 once the header fields are filled, even when no marker is found or the data ends too
// early to look for one; an error leaves info untouched. For FF FB 90 00 the version is 3, bit
// rate index 9 gives 128 kbps and rate index 0 gives 44,100 Hz, so frame_size is 128 * 144000 /
// 44100 = 417 bytes, or 418 with the padding bit.
s32 ParseMp3Header(const u8* data, std::size_t count, bool find_marker, AjmMp3FrameInfo& info) {
    if (data == nullptr || count < 4) {
        return ORBIS_AJM_ERROR_INVALID_PARAMETER;
    }
    const u32 h = (u32{data[0]} << 24) | (u32{data[1]} << 16) | (u32{data[2]} << 8) | data[3];
    if (h < 0xFFE00000u) {
        return ORBIS_AJM_ERROR_INVALID_PARAMETER;
    }
    const u32 version = (h >> 19) & 3;
    const u32 rate_index = (h >> 10) & 3;
    const u32 bit_rate_index = (h >> 12) & 0xF;
    if (version == 1 || rate_index == 3 || bit_rate_index == 0 || bit_rate_index == 15) {
        return ORBIS_AJM_ERROR_INVALID_PARAMETER;
    }
    const bool mpeg1 = version == 3;
    u32 kbps = 0;
    if (mpeg1) {
        kbps = BitRatesV1[bit_rate_index];
    } else if (version == 2) {
        kbps = BitRatesV2[bit_rate_index];
    } else if (bit_rate_index <= 8) {
        kbps = BitRatesV25[bit_rate_index];
    } else {
        return ORBIS_AJM_ERROR_INVALID_PARAMETER;
    }
    const u32 sample_rate = SampleRates[version][rate_index];
    const u32 channels = ((h >> 6) & 3) == 3 ? 1 : 2;
    info = {};
    info.sample_rate = sample_rate;
    info.bit_rate = kbps * 1000;
    info.channels = channels;
    info.samples_per_frame = mpeg1 ? 1152 : 576;
    info.frame_size =
        static_cast<u64>(kbps) * (mpeg1 ? 144000 : 72000) / sample_rate + ((h >> 9) & 1);
    if (!find_marker) {
        return 0;
    }

    // Everything below reads only what the game handed over and what belongs to this frame.
    const std::size_t limit = std::min<u64>(count, info.frame_size);
    // The subtraction cannot wrap: count is at least 4, and the smallest frame the tables allow, 8
    // kbps at 24,000 Hz, has 24 bytes.
    const BitReader bits{data + 4, limit - 4};
    // A clear protection bit means a 16-bit CRC follows the header. The next line steps over the
    // fields ahead of the first 12-bit main data length.
    u64 pos = ((h >> 16) & 1) ? 0 : 16;
    pos += mpeg1 ? (channels == 1 ? 18 : 20) : (channels == 1 ? 9 : 10);
    u64 main_data_bits = 0;
    const u32 granules = mpeg1 ? 2 : 1;
    for (u32 gr = 0; gr < granules; ++gr) {
        for (u32 ch = 0; ch < channels; ++ch) {
            u32 length = 0;
            if (!bits.Read(pos, 12, length)) {
                return 0;
            }
            main_data_bits += length;
            // Goes from one length field to the next. In MPEG-1 stereo without a CRC, pos ends at
            // 20 + 4 * 59 = 256 bits, the 32 bytes of side information.
            pos += mpeg1 ? 59 : 63;
        }
    }
    // Takes the main data to start right behind the side information, which fits a first frame
    // because it has no earlier frame to borrow from. With 256 bits of side information and 1000
    // of main data this is 4 + 157 = 161.
    const u64 ancillary = 4 + (pos + main_data_bits + 7) / 8;
    if (ancillary + 4 <= limit) {
        const char* tag = reinterpret_cast<const char*>(data + ancillary);
        if (std::memcmp(tag, "Xing", 4) == 0 || std::memcmp(tag, "Info", 4) == 0) {
            LOG_ERROR(Lib_Ajm, "Xing/Lame header is not implemented.");
            return 0;
        }
        if (std::memcmp(tag, "VBRI", 4) == 0) {
            LOG_ERROR(Lib_Ajm, "VBRI header is not implemented.");
            return 0;
        }
    }
    if (ancillary + 13 >= info.frame_size) {
        return 0;
    }
    // The first 0xB4 decides: the break ends the search whether or not its check byte matches. The
    // bound keeps all ten bytes inside limit, and the delay and the total are stored most
    // significant byte first.
    for (u64 at = ancillary; at + 10 <= limit; ++at) {
        if (data[at] != 0xB4) {
            continue;
        }
        if (Mp3MarkerCrc8(data + at, 9) == data[at + 9]) {
            info.encoder_delay = (u32{data[at + 1]} << 8) | data[at + 2];
            info.total_samples = (u32{data[at + 3]} << 24) | (u32{data[at + 4]} << 16) |
                                 (u32{data[at + 5]} << 8) | data[at + 6];
            info.ofl_type = 3;
        }
        break;
    }
    return 0;
}

AjmMp3Decoder::AjmMp3Decoder(u32 encoding_, u32 codec_flags_)
    : encoding{encoding_}, codec_flags{codec_flags_} {}

std::unique_ptr<AjmMp3Decoder> AjmMp3Decoder::Create(u32 encoding, u32 codec_flags) {
    std::unique_ptr<AjmMp3Decoder> decoder{new AjmMp3Decoder(encoding, codec_flags)};
    if (!decoder->Open()) {
        LOG_ERROR(Lib_Ajm, "Could not open m_codec");
        return nullptr;
    }
    return decoder;
}

// The allocations are tested together, ahead of avcodec_open2, so that it never runs on a null
// context. After a failure Create drops the object, and the destructor frees what had been made.
bool AjmMp3Decoder::Open() {
    codec = avcodec_find_decoder(AV_CODEC_ID_MP3);
    if (codec == nullptr) {
        return false;
    }
    context = avcodec_alloc_context3(codec);
    parser = av_parser_init(codec->id);
    packet = av_packet_alloc();
    frame = av_frame_alloc();
    converted = av_frame_alloc();
    return context != nullptr && parser != nullptr && packet != nullptr && frame != nullptr &&
           converted != nullptr && avcodec_open2(context, codec, nullptr) >= 0;
}

AjmMp3Decoder::~AjmMp3Decoder() {
    swr_free(&resampler);
    if (parser != nullptr) {
        av_parser_close(parser);
    }
    av_frame_free(&converted);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
}

// The parameters are ignored: the encoding is fixed at creation, and the stream's properties come
// from its frames.
void AjmMp3Decoder::Initialize(const void*, std::size_t) {}

void AjmMp3Decoder::Reset() {
    avcodec_flush_buffers(context);
    // The parser holds the bytes of a frame it has not finished; a new stream must not start
    // with them.
    if (AVCodecParserContext* fresh = av_parser_init(codec->id)) {
        // The old parser goes only once the new one exists, so a failed allocation still leaves
        // one to work with.
        av_parser_close(parser);
        parser = fresh;
    }
    // The next frame then counts as a stream's first and is searched for a marker again. With
    // frame_samples at 0, GetNextFrameSize asks for no room until a header has been parsed.
    header_seen = false;
    frame_samples = 0;
}

std::vector<u8> AjmMp3Decoder::GetCodecInfo() const {
    if (!header_seen) {
        return {};
    }
    const u8 b3 = header[3];
    return {header[0],
            header[1],
            header[2],
            header[3],
            static_cast<u8>(header[1] & 1),
            static_cast<u8>((b3 >> 6) & 3),
            static_cast<u8>((b3 >> 4) & 3),
            static_cast<u8>((b3 >> 3) & 1),
            static_cast<u8>((b3 >> 2) & 1),
            static_cast<u8>(b3 & 3)};
}

u32 AjmMp3Decoder::Channels() const {
    return static_cast<u32>(std::max(context->ch_layout.nb_channels, 0));
}

AjmFormat AjmMp3Decoder::GetFormat() const {
    AjmFormat format;
    format.channels = Channels();
    format.channel_mask = format.channels != 0 ? GetChannelMask(format.channels) : 0;
    format.sample_rate = static_cast<u32>(context->sample_rate);
    format.encoding = encoding;
    format.bit_rate = static_cast<u32>(context->bit_rate);
    return format;
}

u32 AjmMp3Decoder::GetMinimumInputSize() const {
    return 4;
}

// Assumes the next frame is like the last one parsed: 1152 samples in 16-bit stereo ask for 4608
// bytes when the gapless state cuts nothing.
u32 AjmMp3Decoder::GetNextFrameSize(const AjmGaplessState& gapless) const {
    return NextFrameBytes(frame_samples, Channels(), encoding, gapless);
}

// Gives back the input frame itself when its format already fits, otherwise the decoder's own
// converted frame, which the next conversion overwrites; the caller frees neither. Rate and layout
// are the same on both sides, so just the sample format changes. Null means the library failed.
AVFrame* AjmMp3Decoder::ConvertAudioFrame(AVFrame* in) {
    const AVSampleFormat want = AjmToAVSampleFormat(encoding);
    if (in->format == want) {
        return in;
    }
    av_frame_unref(converted);
    converted->format = want;
    converted->sample_rate = in->sample_rate;
    converted->pts = in->pts;
    converted->pkt_dts = in->pkt_dts < 0 ? 0 : in->pkt_dts;
    int err = av_channel_layout_copy(&converted->ch_layout, &in->ch_layout);
    const bool same = resampler != nullptr && resampler_format == in->format &&
                      resampler_rate == in->sample_rate &&
                      resampler_channels == in->ch_layout.nb_channels;
    if (err >= 0 && !same) {
        // Setting the resampler up costs more than converting a frame: only when the stream's
        // format changes.
        resampler_format = -1;
        err = swr_alloc_set_opts2(&resampler, &in->ch_layout, want, in->sample_rate, &in->ch_layout,
                                  static_cast<AVSampleFormat>(in->format), in->sample_rate, 0,
                                  nullptr);
        if (err >= 0) {
            err = swr_init(resampler);
        }
        // Stored only after success. A failed setup leaves resampler_format at -1, which matches
        // no decoded frame, so the next frame tries again.
        if (err >= 0) {
            resampler_format = in->format;
            resampler_rate = in->sample_rate;
            resampler_channels = in->ch_layout.nb_channels;
        }
    }
    if (err >= 0) {
        err = swr_convert_frame(resampler, converted, in);
    }
    if (err < 0) {
        LOG_ERROR(Lib_Ajm, "Could not convert frame: {}", AvError(err));
        return nullptr;
    }
    return converted;
}

// One call takes one parser step, which yields at most one coded frame; ExecuteJob calls again for
// jobs with several frames.
AjmDecoderResult AjmMp3Decoder::ProcessData(AjmInput& input, AjmOutputWriter& output,
                                            AjmGaplessState& gapless) {
    AjmDecoderResult result;
    const auto rest = input.Rest();
    u8* data = nullptr;
    int size = 0;
    const int used =
        av_parser_parse2(parser, context, &data, &size, rest.data(),
                         static_cast<int>(std::min<std::size_t>(rest.size(), INT_MAX / 2)),
                         AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
    if (used < 0) {
        LOG_ERROR(Lib_Ajm, "Error while parsing {}", used);
        result.result = ORBIS_AJM_RESULT_CODEC_ERROR;
        result.internal_result = used;
        return result;
    }
    // Consumed even when no frame came out: the parser has kept those bytes and joins them with
    // the next input, so offering them again would double them.
    input.Consume(static_cast<std::size_t>(used));
    if (size <= 0) {
        result.result = ORBIS_AJM_RESULT_NOT_ENOUGH_DATA;
        return result;
    }

    // The gapless marker belongs to a stream's first frame. Past it, the bytes after a frame's
    // own main data hold later frames' main data (the bit reservoir), where a marker's byte
    // and a matching check byte turn up by chance: taken there, they would cut the stream.
    const bool first_frame = !header_seen;
    std::memcpy(header.data(), data, std::min<std::size_t>(4, static_cast<std::size_t>(size)));
    // Must come after first_frame has taken the old value, or no frame would be searched for the
    // marker.
    header_seen = size >= 4;
    AjmMp3FrameInfo info;
    if (ParseMp3Header(data, static_cast<std::size_t>(size), first_frame, info) == 0) {
        frame_samples = info.samples_per_frame;
        // A marker overrides gapless values that came with the job, because ApplyGapless has
        // already run. A total of 0 with a delay skips samples but sets no limit.
        if (info.encoder_delay != 0 || info.total_samples != 0) {
            gapless.init_total = gapless.total = info.total_samples;
            gapless.init_skip = gapless.skip = static_cast<u16>(info.encoder_delay);
            gapless.skipped = 0;
        }
    } else {
        // Not an error for the job: the packet still goes to the decoder, and frame_samples keeps
        // its earlier value.
        LOG_WARNING(Lib_Ajm, "frame header {:02x} {:02x} {:02x} {:02x} not understood", header[0],
                    header[1], header[2], header[3]);
    }

    // Borrowed from the input or the parser's own buffer; the packet does not own these bytes.
    packet->data = data;
    packet->size = size;
    packet->pts = parser->pts;
    packet->dts = parser->dts;
    packet->flags = parser->key_frame == 1 ? AV_PKT_FLAG_KEY : 0;
    int err = avcodec_send_packet(context, packet);
    if (err < 0) {
        LOG_ERROR(Lib_Ajm, "Error submitting the packet to the decoder {}", err);
        result.result = ORBIS_AJM_RESULT_CODEC_ERROR;
        result.internal_result = err;
        return result;
    }
    const u32 bytes_per_sample = GetPCMSize(encoding);
    while (true) {
        err = avcodec_receive_frame(context, frame);
        // EAGAIN is the normal end: the decoder has handed out what it had and wants another
        // packet.
        if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) {
            break;
        }
        if (err < 0) {
            LOG_ERROR(Lib_Ajm, "Error during decoding {}", err);
            result.result = ORBIS_AJM_RESULT_CODEC_ERROR;
            result.internal_result = err;
            break;
        }
        ++result.frames_decoded;
        AVFrame* pcm = ConvertAudioFrame(frame);
        if (pcm == nullptr) {
            av_frame_unref(frame);
            result.result = ORBIS_AJM_RESULT_CODEC_ERROR;
            break;
        }
        result.samples_written +=
            WriteFrameSamples(output, gapless, pcm->data[0], static_cast<u32>(pcm->nb_samples),
                              Channels(), bytes_per_sample);
        // Released only after the write, since pcm may be this very frame.
        av_frame_unref(frame);
    }
    return result;
}

} // namespace Libraries::Ajm
