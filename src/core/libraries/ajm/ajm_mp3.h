#pragma once

#include "common/types.h"
#include "core/libraries/ajm/ajm_instance.h"
#include <array>
#include <memory>

struct AVCodec;
struct AVCodecContext;
struct AVCodecParserContext;
struct AVFrame;
struct AVPacket;
struct SwrContext;

// The MP3 decoder of the audio-decoder library, on FFmpeg's parser, decoder and resampler,
// and the frame-header parser the game can also call on its own.
namespace Libraries::Ajm {

/// What ParseMp3Header finds in a frame (the game's 40-byte record).
struct AjmMp3FrameInfo {
    u64 frame_size = 0;
    u32 channels = 0;
    u32 samples_per_frame = 0;
    u32 bit_rate = 0;
    u32 sample_rate = 0;
    u32 encoder_delay = 0;
    u32 reserved = 0;
    u32 total_samples = 0;
    u32 ofl_type = 0; ///< 3 when the gapless marker was found
};
static_assert(sizeof(AjmMp3FrameInfo) == 40);

/// Parses the Layer III frame header at data (count bytes, host memory) and, with
/// find_marker, the gapless marker of the frame's ancillary data. Reads no byte at or past
/// min(count, frame size). Returns 0 or ORBIS_AJM_ERROR_INVALID_PARAMETER.
s32 ParseMp3Header(const u8* data, std::size_t count, bool find_marker, AjmMp3FrameInfo& info);

/// CRC-8 of the gapless marker (polynomial 0x45, initial 0xFF, most significant bit first).
u8 Mp3MarkerCrc8(const u8* data, std::size_t size);

class AjmMp3Decoder final : public AjmCodec {
public:
    /// Null when FFmpeg's MP3 decoder cannot be opened (logged).
    static std::unique_ptr<AjmMp3Decoder> Create(u32 encoding, u32 codec_flags);
    ~AjmMp3Decoder() override;

    void Initialize(const void* params, std::size_t size) override;
    void Reset() override;
    std::vector<u8> GetCodecInfo() const override;
    AjmFormat GetFormat() const override;
    u32 GetMinimumInputSize() const override;
    u32 GetNextFrameSize(const AjmGaplessState& gapless) const override;
    AjmDecoderResult ProcessData(AjmInput& input, AjmOutputWriter& output,
                                 AjmGaplessState& gapless) override;

private:
    AjmMp3Decoder(u32 encoding, u32 codec_flags);
    bool Open();
    u32 Channels() const;
    /// The frame in the job's sample format (the frame itself when it already is), or null.
    AVFrame* ConvertAudioFrame(AVFrame* frame);

    u32 encoding;
    u32 codec_flags;
    const AVCodec* codec = nullptr;
    AVCodecContext* context = nullptr;
    AVCodecParserContext* parser = nullptr;
    SwrContext* resampler = nullptr;
    /// What the resampler was set up for: it is set up again only when a frame differs.
    int resampler_format = -1;
    int resampler_rate = 0;
    int resampler_channels = 0;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    AVFrame* converted = nullptr;
    std::array<u8, 4> header{};
    bool header_seen = false;
    u32 frame_samples = 0;
};

} // namespace Libraries::Ajm
