#pragma once

#include "common/types.h"
#include "core/libraries/ajm/ajm_instance.h"
#include <vector>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

// The AAC decoder of the audio-decoder library on FFmpeg's AAC decoder: ADTS frames split by
// their length field, or raw access units configured from the job's initialisation
// parameters. PCM goes out as 16-bit samples (float and 32-bit output derive from them).
namespace Libraries::Ajm {

class AjmAacDecoder final : public AjmCodec {
public:
    AjmAacDecoder(u32 encoding, u32 codec_flags, u32 channels);
    ~AjmAacDecoder() override;

    /// 8 bytes: u32 configuration type (1 ADTS, 2 raw), u32 sampling-frequency index.
    void Initialize(const void* params, std::size_t size) override;
    void Reset() override;
    std::vector<u8> GetCodecInfo() const override;
    AjmFormat GetFormat() const override;
    u32 GetMinimumInputSize() const override;
    u32 GetNextFrameSize(const AjmGaplessState& gapless) const override;
    AjmDecoderResult ProcessData(AjmInput& input, AjmOutputWriter& output,
                                 AjmGaplessState& gapless) override;

private:
    void Close();
    /// Sends one access unit and takes its frame into pcm; 0 or FFmpeg's error.
    int DecodeUnit(const u8* data, std::size_t size);

    u32 encoding;
    u32 codec_flags;
    u32 channels;
    u32 config_type = 0;
    u32 frequency_index = 0;
    u32 startup_skip = 0;
    /// The configuration the open context was made for.
    u32 opened_type = 0;
    u32 opened_index = 0;
    bool used_since_open = false;
    AVCodecContext* context = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    std::vector<s16> pcm;
    std::vector<s16> plane;
    std::vector<u8> out_bytes;
    // What the last decoded frame told of the stream.
    u32 stream_rate = 0;
    u32 stream_channels = 0;
    u32 stream_frame = 0;
    u32 stream_bit_rate = 0;
    bool he_aac = false;
};

/// The multiplier float output applies to each 16-bit sample (close to 1/32767).
float AacFloatScale();

} // namespace Libraries::Ajm
