// AAC on FFmpeg. ADTS input is cut into frames by the 13-bit length of each header (a frame
// not yet whole in the input is NOT_ENOUGH_DATA and consumes nothing). Raw input is configured
// with a two-byte AudioSpecificConfig (AAC LC, the job's frequency index, the channel
// configuration of the instance's channel count) and the remaining input of a job is decoded
// as one access unit. FFmpeg decodes to float; the samples are rounded and clipped to 16 bits
// first, so every output encoding derives from the same 16-bit PCM.

#include "core/libraries/ajm/ajm_aac.h"
#include "common/logging/log.h"
#include "core/libraries/ajm/ajm_error.h"
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <immintrin.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
}

namespace Libraries::Ajm {

namespace {

// Values of the first word given to Initialize. A config_type of 0 means that no configuration has
// arrived yet.
constexpr u32 ConfigAdts = 1;
constexpr u32 ConfigRaw = 2;
// Indexed by the sampling-frequency index of the raw configuration. Reset refuses raw indices of
// 12 and above, so DecodeUnit may look up the rate without a check of its own; with ADTS the index
// is not checked and must not be used here.
constexpr u32 SampleRates[12] = {96000, 88200, 64000, 48000, 44100, 32000,
                                 24000, 22050, 16000, 12000, 11025, 8000};
// Indexed by channel count, not by configuration number: 7 and 8 channels map to configurations 11
// and 12, and a count of 0 falls back to stereo.
constexpr u32 ChannelConfigs[9] = {2, 1, 2, 3, 4, 5, 6, 11, 12};
// The shortest ADTS header. Having this many bytes also means that bytes 3 to 5, which hold the
// frame length, can be read.
constexpr std::size_t AdtsHeaderSize = 7;

s16 ToS16(float x) {
    const float scaled = std::nearbyint(x * 32768.0f);
    // The clamp comes before the cast because converting an out-of-range float to an integer is
    // undefined. An input of 1.0 scales to 32768 and ends as 32767, while -1.0 gives exactly
    // -32768.
    return static_cast<s16>(std::clamp(scaled, -32768.0f, 32767.0f));
}

/// Rounds (to nearest, ties to even) and clips count samples to 16 bits, eight at a time.
void ToS16(const float* in, s16* out, std::size_t count) {
    const __m128 scale = _mm_set1_ps(32768.0f);
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m128i lo = _mm_cvtps_epi32(_mm_mul_ps(_mm_loadu_ps(in + i), scale));
        const __m128i hi = _mm_cvtps_epi32(_mm_mul_ps(_mm_loadu_ps(in + i + 4), scale));
        // The saturating pack narrows two groups of four 32-bit values to eight 16-bit ones, so a
        // scaled 40000 is stored as 32767. Unaligned loads and stores are used because the
        // pointers carry no alignment promise.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packs_epi32(lo, hi));
    }
    // Takes the last count % 8 samples; a 1,024-sample plane leaves none.
    for (; i < count; ++i) {
        out[i] = ToS16(in[i]);
    }
}

/// The stereo case of the above, interleaving the two planes on the way.
void ToS16Stereo(const float* left, const float* right, s16* out, std::size_t count) {
    const __m128 scale = _mm_set1_ps(32768.0f);
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m128i l =
            _mm_packs_epi32(_mm_cvtps_epi32(_mm_mul_ps(_mm_loadu_ps(left + i), scale)),
                            _mm_cvtps_epi32(_mm_mul_ps(_mm_loadu_ps(left + i + 4), scale)));
        const __m128i r =
            _mm_packs_epi32(_mm_cvtps_epi32(_mm_mul_ps(_mm_loadu_ps(right + i), scale)),
                            _mm_cvtps_epi32(_mm_mul_ps(_mm_loadu_ps(right + i + 4), scale)));
        // The low unpack yields l0 r0 to l3 r3 and the high one l4 r4 to l7 r7, so eight samples
        // per channel fill 16 values. The output must have room for 2 * count samples.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), _mm_unpacklo_epi16(l, r));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i + 8), _mm_unpackhi_epi16(l, r));
    }
    for (; i < count; ++i) {
        out[2 * i] = ToS16(left[i]);
        out[2 * i + 1] = ToS16(right[i]);
    }
}

} // namespace

float AacFloatScale() {
    // The bits stand for 2^-15 * (1 + 2^-15). With it 32767 becomes 1.0 after rounding, and -32768
    // lands slightly below -1.0.
    return std::bit_cast<float>(0x38000100u);
}

// Opens no decoder: context stays null until Initialize brings a configuration, and ProcessData
// answers NOT_INITIALIZED up to then. The two allocations are checked later, in Reset. Unless bit
// 1 of the codec flags is set, the first two decoded frames are held back.
AjmAacDecoder::AjmAacDecoder(u32 encoding_, u32 codec_flags_, u32 channels_)
    : encoding{encoding_}, codec_flags{codec_flags_}, channels{channels_} {
    packet = av_packet_alloc();
    frame = av_frame_alloc();
    startup_skip = (codec_flags & 2) ? 0 : 2;
}

AjmAacDecoder::~AjmAacDecoder() {
    Close();
    av_frame_free(&frame);
    av_packet_free(&packet);
}

void AjmAacDecoder::Close() {
    // Frees the context together with its extradata and sets the pointer to null. It accepts a
    // null context, so Close may run any number of times.
    avcodec_free_context(&context);
}

// Shorter parameters are ignored and leave the earlier configuration and decoder in place. The
// fields are copied bytewise because params may be unaligned.
void AjmAacDecoder::Initialize(const void* params, std::size_t size) {
    if (size < 8) {
        return;
    }
    std::memcpy(&config_type, params, 4);
    std::memcpy(&frequency_index, static_cast<const u8*>(params) + 4, 4);
    Reset();
}

// Brings the decoder back to the start of a stream under the current configuration. Clearing the
// stream fields makes GetNextFrameSize report 0 until another frame has been decoded.
void AjmAacDecoder::Reset() {
    startup_skip = (codec_flags & 2) ? 0 : 2;
    stream_rate = stream_channels = stream_frame = stream_bit_rate = 0;
    he_aac = false;
    if (context != nullptr && !used_since_open && opened_type == config_type &&
        opened_index == frequency_index) {
        // Opened for this configuration and not fed since: as good as new. A reset job that
        // also sends the configuration would otherwise open the decoder twice. (Flushing is
        // not enough for a used decoder: its noise generator keeps running.)
        return;
    }
    // Closing before the checks means that each refusal below leaves context null, which
    // ProcessData reports as NOT_INITIALIZED instead of decoding with the old configuration.
    Close();
    if (config_type != ConfigAdts && config_type != ConfigRaw) {
        if (config_type != 0) {
            LOG_ERROR(Lib_Ajm, "AAC configuration type {} unknown", config_type);
        }
        return;
    }
    // Keeps both table lookups in range: SampleRates has 12 entries and ChannelConfigs has 9. ADTS
    // skips this check because its headers carry the rate and channels.
    if (config_type == ConfigRaw && (frequency_index >= 12 || channels > 8)) {
        LOG_ERROR(Lib_Ajm, "raw AAC with frequency index {} and {} channels refused",
                  frequency_index, channels);
        return;
    }
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
    if (codec == nullptr || packet == nullptr || frame == nullptr) {
        LOG_ERROR(Lib_Ajm, "the AAC decoder is not available");
        return;
    }
    context = avcodec_alloc_context3(codec);
    if (context == nullptr) {
        return;
    }
    if (config_type == ConfigRaw) {
        // AudioSpecificConfig: 5 bits object type (2, LC), 4 bits frequency index, 4 bits
        // channel configuration, 3 bits of GASpecificConfig (all 0: 1,024-sample frames).
        const u32 cfg = ChannelConfigs[channels];
        // FFmpeg frees extradata along with the context, so it must come from FFmpeg's allocator.
        // The zeroed padding is there for bit readers that run past the end.
        context->extradata = static_cast<u8*>(av_mallocz(2 + AV_INPUT_BUFFER_PADDING_SIZE));
        if (context->extradata == nullptr) {
            Close();
            return;
        }
        // For 48,000 Hz (index 3) in stereo (configuration 2) the two bytes are 0x11 and 0x90: the
        // index is split, three bits in the first byte and its lowest bit on top of the second.
        context->extradata[0] = static_cast<u8>((2 << 3) | (frequency_index >> 1));
        context->extradata[1] = static_cast<u8>(((frequency_index & 1) << 7) | (cfg << 3));
        context->extradata_size = 2;
    }
    const int err = avcodec_open2(context, codec, nullptr);
    if (err < 0) {
        char text[AV_ERROR_MAX_STRING_SIZE] = {};
        av_strerror(err, text, sizeof(text));
        LOG_ERROR(Lib_Ajm, "the AAC decoder did not open: {}", text);
        Close();
        return;
    }
    // Recorded after a successful open, so the shortcut at the top of Reset compares against what
    // the context was really made for.
    opened_type = config_type;
    opened_index = frequency_index;
    used_since_open = false;
}

std::vector<u8> AjmAacDecoder::GetCodecInfo() const {
    // Just the first byte is ever set. It follows the last decoded frame: 1 for a frame of 2,048
    // samples or more, or for a raw stream coming out at twice its configured rate, such as index
    // 6 (24,000) giving 48,000.
    std::vector<u8> info(8, 0);
    info[0] = he_aac ? 1 : 0;
    return info;
}

AjmFormat AjmAacDecoder::GetFormat() const {
    AjmFormat format;
    format.channels = stream_channels;
    format.channel_mask = stream_channels != 0 ? GetChannelMask(stream_channels) : 0;
    format.sample_rate = stream_rate;
    format.encoding = encoding;
    format.bit_rate = stream_bit_rate;
    return format;
}

u32 AjmAacDecoder::GetMinimumInputSize() const {
    return 0;
}

u32 AjmAacDecoder::GetNextFrameSize(const AjmGaplessState& gapless) const {
    if (stream_frame == 0) {
        return 0;
    }
    return NextFrameBytes(stream_frame, stream_channels, encoding, gapless);
}

int AjmAacDecoder::DecodeUnit(const u8* data, std::size_t size) {
    // Set before sending, so that a packet FFmpeg rejects also counts as use and the next Reset
    // reopens the decoder.
    used_since_open = true;
    // The packet borrows the caller's bytes and owns no buffer, so freeing it later leaves them
    // alone. The cast is needed because AVPacket has no const data pointer.
    packet->data = const_cast<u8*>(data);
    packet->size = static_cast<int>(size);
    int err = avcodec_send_packet(context, packet);
    if (err < 0) {
        return err;
    }
    err = avcodec_receive_frame(context, frame);
    // A packet that gives no frame is a failure as well, since AVERROR(EAGAIN) is negative.
    if (err < 0) {
        return err;
    }
    const int nb_channels = frame->ch_layout.nb_channels;
    const int samples = frame->nb_samples;
    // Checked before the counts size any buffer and before the planes are read as floats.
    if (nb_channels <= 0 || samples <= 0 ||
        (frame->format != AV_SAMPLE_FMT_FLTP && frame->format != AV_SAMPLE_FMT_FLT)) {
        av_frame_unref(frame);
        return AVERROR_INVALIDDATA;
    }
    const std::size_t total = static_cast<std::size_t>(nb_channels) * samples;
    pcm.resize(total);
    // Packed float is already interleaved, and a single planar channel has the same layout, so one
    // straight conversion covers both.
    if (frame->format == AV_SAMPLE_FMT_FLT || nb_channels == 1) {
        ToS16(reinterpret_cast<const float*>(frame->data[0]), pcm.data(), total);
    } else if (nb_channels == 2) {
        ToS16Stereo(reinterpret_cast<const float*>(frame->extended_data[0]),
                    reinterpret_cast<const float*>(frame->extended_data[1]), pcm.data(),
                    static_cast<std::size_t>(samples));
    } else {
        // With three or more channels each plane is converted into the scratch buffer and then
        // spread out with a stride of nb_channels.
        plane.resize(static_cast<std::size_t>(samples));
        for (int c = 0; c < nb_channels; ++c) {
            ToS16(reinterpret_cast<const float*>(frame->extended_data[c]), plane.data(),
                  plane.size());
            for (int s = 0; s < samples; ++s) {
                pcm[static_cast<std::size_t>(s) * nb_channels + c] = plane[s];
            }
        }
    }
    // These describe what pcm now holds; ProcessData passes them on with it, so they change
    // together.
    stream_channels = static_cast<u32>(nb_channels);
    stream_frame = static_cast<u32>(samples);
    stream_rate = static_cast<u32>(frame->sample_rate);
    stream_bit_rate = static_cast<u32>(context->bit_rate);
    // Spectral band replication doubles the frame and the rate.
    he_aac = samples >= 2048 ||
             (config_type == ConfigRaw && stream_rate == 2 * SampleRates[frequency_index]);
    av_frame_unref(frame);
    return 0;
}

AjmDecoderResult AjmAacDecoder::ProcessData(AjmInput& input, AjmOutputWriter& output,
                                            AjmGaplessState& gapless) {
    AjmDecoderResult result;
    if (context == nullptr) {
        result.result = ORBIS_AJM_RESULT_NOT_INITIALIZED;
        return result;
    }
    const auto rest = input.Rest();
    std::size_t unit = rest.size();
    if (config_type == ConfigAdts) {
        if (rest.size() < AdtsHeaderSize) {
            result.result = ORBIS_AJM_RESULT_NOT_ENOUGH_DATA;
            return result;
        }
        // A header opens with twelve set bits. There is no search for the next header: input that
        // does not start on one is an error and is not consumed.
        if (rest[0] != 0xFF || (rest[1] & 0xF0) != 0xF0) {
            LOG_ERROR(Lib_Ajm, "no ADTS header: {:02x} {:02x}", rest[0], rest[1]);
            result.result = ORBIS_AJM_RESULT_CODEC_ERROR;
            result.internal_result = AVERROR_INVALIDDATA;
            return result;
        }
        // The length is the low two bits of byte 3, all of byte 4 and the top three bits of byte
        // 5. Bytes 0x80, 0x2E, 0x7F give 0 + 368 + 3 = 371. It counts the header too, so a value
        // below 7 is malformed.
        unit = ((rest[3] & 3u) << 11) | (u32{rest[4]} << 3) | (rest[5] >> 5);
        if (unit < AdtsHeaderSize) {
            result.result = ORBIS_AJM_RESULT_CODEC_ERROR;
            result.internal_result = AVERROR_INVALIDDATA;
            return result;
        }
        if (unit > rest.size()) {
            result.result = ORBIS_AJM_RESULT_NOT_ENOUGH_DATA;
            return result;
        }
    } else if (unit == 0) {
        result.result = ORBIS_AJM_RESULT_NOT_ENOUGH_DATA;
        return result;
    }
    const int err = DecodeUnit(rest.data(), unit);
    // Returns before Consume, so the failed unit stays in the input.
    if (err < 0) {
        LOG_ERROR(Lib_Ajm, "AAC decoding failed: {:#x}", static_cast<u32>(err));
        result.result = ORBIS_AJM_RESULT_CODEC_ERROR;
        result.internal_result = err;
        return result;
    }
    input.Consume(unit);
    result.frames_decoded = 1;
    // A held-back frame still consumes its input and counts as decoded, but nothing is written and
    // the gapless state is untouched.
    if (startup_skip != 0) {
        --startup_skip;
        return result;
    }
    const u8* samples = reinterpret_cast<const u8*>(pcm.data());
    u32 bytes_per_sample = 2;
    if (encoding != static_cast<u32>(AjmFormatEncoding::S16)) {
        // 32-bit integers take the 16-bit sample in their high half; floats scale it.
        out_bytes.resize(pcm.size() * 4);
        for (std::size_t i = 0; i < pcm.size(); ++i) {
            if (encoding == static_cast<u32>(AjmFormatEncoding::Float)) {
                const float f = pcm[i] * AacFloatScale();
                std::memcpy(out_bytes.data() + i * 4, &f, 4);
            } else {
                // The shift is done unsigned so that no negative value is shifted: -1 becomes
                // 0xFFFF0000, which is -65536.
                const s32 v = static_cast<s32>(static_cast<u32>(static_cast<s32>(pcm[i])) << 16);
                std::memcpy(out_bytes.data() + i * 4, &v, 4);
            }
        }
        samples = out_bytes.data();
        bytes_per_sample = 4;
    }
    // samples points into pcm or out_bytes, both overwritten by later decoding, so the data has to
    // be written out within this call.
    result.samples_written = WriteFrameSamples(output, gapless, samples, stream_frame,
                                               stream_channels, bytes_per_sample);
    return result;
}

} // namespace Libraries::Ajm
