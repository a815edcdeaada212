#pragma once

#include "common/types.h"
#include "core/libraries/ajm/ajm_batch.h"
#include <memory>
#include <span>
#include <vector>

// A decoder instance of a context: its flags, gapless counters and decoded-sample count, the
// decoder interface the codecs implement and what the codecs share (the output writer, the
// sample accounting). Instances run on their context's worker only and need no lock.
namespace Libraries::Ajm {

enum class AjmCodecType : u32 {
    Mp3Dec = 0,
    At9Dec = 1,
    M4aacDec = 2,
    Max = 23,
};

enum class AjmFormatEncoding : u32 {
    S16 = 0,
    S32 = 1,
    Float = 2,
};

/// Instance flags as the game gives them at creation.
struct AjmInstanceFlags {
    u64 raw = 0;
    u32 Revision() const { return raw & 7; }
    u32 Channels() const { return (raw >> 3) & 0xF; }
    u32 Encoding() const { return (raw >> 7) & 7; }
    bool GaplessLoop() const { return (raw >> 10) & 1; }
    u32 CodecFlags() const { return static_cast<u32>((raw >> 32) & 0xFFFFFFF); }
};

struct AjmGaplessState {
    u32 init_total = 0; ///< 0: no limit
    u16 init_skip = 0;
    u32 total = 0; ///< samples per channel still to output
    u16 skip = 0;  ///< samples per channel still to skip
    u16 skipped = 0;
};

struct AjmFormat {
    u32 channels = 0;
    u32 channel_mask = 0;
    u32 sample_rate = 0;
    u32 encoding = 0;
    u32 bit_rate = 0;
    u32 reserved = 0;
};
static_assert(sizeof(AjmFormat) == FormatRecordSize);

struct AjmDecoderResult {
    u32 result = 0;
    s32 internal_result = 0;
    u32 frames_decoded = 0;
    u32 samples_written = 0; ///< per channel
    bool stream_restarted = false;
};

/// A job's input bytes with a read position.
class AjmInput {
public:
    explicit AjmInput(std::span<const u8> bytes_) : bytes{bytes_} {}
    std::span<const u8> Rest() const { return bytes.subspan(position); }
    std::size_t Left() const { return bytes.size() - position; }
    std::size_t Consumed() const { return position; }
    void Consume(std::size_t count) { position += std::min(count, Left()); }

private:
    std::span<const u8> bytes;
    std::size_t position = 0;
};

/// A job's output buffers in the game's memory with a cursor on the current one.
class AjmOutputWriter {
public:
    explicit AjmOutputWriter(std::span<const AjmBuffer> buffers_)
        : buffers(buffers_.begin(), buffers_.end()) {}
    /// Bytes left in the buffers from the cursor on.
    u64 BytesLeft() const;
    u64 BytesWritten() const { return written; }
    /// Copies whole samples into the buffers in order; returns the samples written. Logs
    /// "Could not write {} samples" for what did not fit (or could not be written).
    u32 Write(const void* samples, u32 count, u32 bytes_per_sample);

private:
    std::vector<AjmBuffer> buffers;
    std::size_t cursor = 0;
    u64 written = 0;
};

/// Bytes per sample of an encoding (0 for an encoding with no size).
u32 GetPCMSize(u32 encoding);
/// The channel mask of a channel count (0 for a count with no mask, logged).
u32 GetChannelMask(u32 channels);
/// Bytes of PCM a frame of frame_samples (per channel) will give under the gapless state.
u32 NextFrameBytes(u32 frame_samples, u32 channels, u32 encoding, const AjmGaplessState& g);
/// Writes the part of a decoded frame (frame_samples per channel, interleaved) the skip and
/// the total leave, moves the counters, and returns the samples written per channel.
u32 WriteFrameSamples(AjmOutputWriter& writer, AjmGaplessState& g, const u8* pcm, u32 frame_samples,
                      u32 channels, u32 bytes_per_sample);

class AjmCodec {
public:
    virtual ~AjmCodec() = default;
    virtual void Initialize(const void* params, std::size_t size) = 0;
    virtual void Reset() = 0;
    /// The codec information record (empty: nothing to write).
    virtual std::vector<u8> GetCodecInfo() const = 0;
    virtual AjmFormat GetFormat() const = 0;
    virtual u32 GetMinimumInputSize() const = 0;
    virtual u32 GetNextFrameSize(const AjmGaplessState& gapless) const = 0;
    virtual AjmDecoderResult ProcessData(AjmInput& input, AjmOutputWriter& output,
                                         AjmGaplessState& gapless) = 0;
};

class AjmInstance {
public:
    AjmInstance(std::unique_ptr<AjmCodec> codec, u64 flags);

    /// Makes an instance with the decoder of a codec type; null for a type with no decoder.
    static std::unique_ptr<AjmInstance> Create(AjmCodecType type, u64 flags);

    /// Makes the decoder for a codec type and instance flags (null: none).
    using CodecFactory = std::unique_ptr<AjmCodec> (*)(AjmCodecType type, u64 flags);
    /// Replaces the decoders Create makes (tests); null restores the real ones.
    static void SetCodecFactory(CodecFactory factory);

    void ExecuteJob(AjmJob& job);

    const AjmGaplessState& Gapless() const { return gapless; }
    u32 DecodedSamples() const { return decoded_samples; }

private:
    u32 ApplyGapless(const AjmGaplessParams& params);
    void WriteRecords(const AjmJob& job, u32 result, s32 internal_result, u32 frames, u64 consumed,
                      u64 written);

    AjmInstanceFlags flags;
    std::array<u8, 24> format_params{};
    AjmGaplessState gapless;
    std::array<u8, 8> resample_params{};
    u32 decoded_samples = 0;
    std::unique_ptr<AjmCodec> codec;
};

} // namespace Libraries::Ajm
