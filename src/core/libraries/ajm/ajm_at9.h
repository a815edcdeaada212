#pragma once

#include "common/types.h"
#include "core/libraries/ajm/ajm_instance.h"
#include <memory>
#include <optional>
#include <span>
#include <vector>

// The ATRAC9 decoder of the audio-decoder library. ATRAC9 comes in superframes of a fixed size
// holding a power of two of frames. The superframe decoder underneath (FFmpeg's) takes whole
// superframes, so the first frame of each decodes the whole superframe and keeps its PCM; every
// call hands out one frame and counts a frame's share of the superframe's bytes as used.
namespace Libraries::Ajm {

/// What the 4-byte configuration data says of a stream (parsed here, not by the decoder).
struct At9CodecInfo {
    u32 channels = 0;
    u32 channel_config_index = 0;
    u32 sample_rate = 0;
    u32 superframe_size = 0;
    u32 frames_per_superframe = 0;
    u32 frame_samples = 0; ///< per channel
    u32 word_length = 16;
};

/// The configuration data as stored (first byte 0xFE); empty when it is not valid.
std::optional<At9CodecInfo> ParseAt9Config(std::span<const u8, 4> config);

/// Decodes whole superframes into interleaved float samples.
class At9SuperframeDecoder {
public:
    virtual ~At9SuperframeDecoder() = default;
    /// Prepares for the stream the configuration describes; false when refused.
    virtual bool Open(std::span<const u8, 4> config, const At9CodecInfo& info) = 0;
    /// One superframe (info.superframe_size bytes) into frames x samples x channels floats,
    /// frame after frame, interleaved. 0, or the decoder's (negative) error code.
    virtual int Decode(std::span<const u8> superframe, std::span<float> pcm) = 0;
};

/// FFmpeg's atrac9 decoder (version 2 extradata with the configuration, the superframe size
/// as the block alignment).
std::unique_ptr<At9SuperframeDecoder> MakeFfmpegAt9Decoder();

class AjmAt9Decoder final : public AjmCodec {
public:
    AjmAt9Decoder(u32 encoding, u32 codec_flags,
                  std::unique_ptr<At9SuperframeDecoder> decoder = MakeFfmpegAt9Decoder());

    /// 8 bytes: the 4 configuration bytes and 4 not read.
    void Initialize(const void* params, std::size_t size) override;
    void Reset() override;
    std::vector<u8> GetCodecInfo() const override;
    AjmFormat GetFormat() const override;
    u32 GetMinimumInputSize() const override;
    u32 GetNextFrameSize(const AjmGaplessState& gapless) const override;
    AjmDecoderResult ProcessData(AjmInput& input, AjmOutputWriter& output,
                                 AjmGaplessState& gapless) override;

    const At9CodecInfo& Info() const { return info; }

private:
    void Configure();
    /// Walks a RIFF header at the input's start; false when it breaks the format's rules.
    bool ReadRiffHeader(AjmInput& input, AjmGaplessState& gapless);
    /// The current frame of the decoded superframe in the output encoding and order.
    const u8* FramePcm();
    /// Ends the current superframe: the rest of its bytes is skipped in the input.
    void EndSuperframe(AjmInput& input);

    u32 encoding;
    u32 codec_flags;
    std::unique_ptr<At9SuperframeDecoder> decoder;
    bool initialized = false;
    bool opened = false;
    std::array<u8, 4> config{};
    At9CodecInfo info;
    u32 superframe_bytes_left = 0;
    u32 frame_index = 0;
    std::vector<float> superframe_pcm;
    std::vector<u8> frame_pcm;
};

} // namespace Libraries::Ajm
