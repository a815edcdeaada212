// Instances run decode and control jobs: reset, parameters, then frames while the input and
// the room last, then the job's output records. Results go into the game's records through
// checked copies; a record that cannot be written is logged and skipped.

#include "core/libraries/ajm/ajm_instance.h"
#include "common/logging/log.h"
#include "core/guest_copy.h"
#include "core/libraries/ajm/ajm_aac.h"
#include "core/libraries/ajm/ajm_at9.h"
#include "core/libraries/ajm/ajm_error.h"
#include "core/libraries/ajm/ajm_mp3.h"
#include <algorithm>
#include <atomic>
#include <cstring>

namespace Libraries::Ajm {

// Sums from the cursor, so full and dropped buffers no longer count, and the current one counts
// with what remains of it, because Write shrinks its size as it fills. ExecuteJob compares the sum
// with the next frame's size before it decodes.
u64 AjmOutputWriter::BytesLeft() const {
    u64 left = 0;
    for (std::size_t i = cursor; i < buffers.size(); ++i) {
        left += buffers[i].size;
    }
    return left;
}

// Works in bytes and carries on from one buffer into the next: 6 samples of 2 bytes into buffers
// of 8 and 100 bytes put 8 bytes in the first and 4 in the second. bytes_per_sample must not be 0,
// as the result is divided by it; WriteFrameSamples checks that before it calls.
u32 AjmOutputWriter::Write(const void* samples, u32 count, u32 bytes_per_sample) {
    const auto* from = static_cast<const u8*>(samples);
    u64 bytes = static_cast<u64>(count) * bytes_per_sample;
    u64 copied = 0;
    while (bytes != 0) {
        if (cursor >= buffers.size()) {
            LOG_ERROR(Lib_Ajm, "Could not write {} samples", bytes / bytes_per_sample);
            break;
        }
        AjmBuffer& buffer = buffers[cursor];
        const u64 step = std::min(buffer.size, bytes);
        if (!Core::CopyToGuest(reinterpret_cast<void*>(buffer.address), from + copied, step)) {
            // An output buffer the game cannot have meant: drop it and what it would hold.
            LOG_ERROR(Lib_Ajm, "output buffer {:#x} cannot be written", buffer.address);
            // copied and bytes stay as they are, so the next buffer is offered the same samples.
            // Moving the cursor also takes this buffer out of BytesLeft.
            buffer.size = 0;
            ++cursor;
            continue;
        }
        buffer.address += step;
        buffer.size -= step;
        copied += step;
        bytes -= step;
        // Also passes a buffer that was empty from the start; without this the loop would stay on
        // it for ever.
        if (buffer.size == 0) {
            ++cursor;
        }
    }
    written += copied;
    return static_cast<u32>(copied / bytes_per_sample);
}

// The flags hold the encoding in three bits, so values 3 to 7 can arrive. They match no case and
// give 0, which ExecuteJob turns into a codec error before it decodes.
u32 GetPCMSize(u32 encoding) {
    switch (static_cast<AjmFormatEncoding>(encoding)) {
    case AjmFormatEncoding::S16:
        return 2;
    case AjmFormatEncoding::S32:
    case AjmFormatEncoding::Float:
        return 4;
    }
    return 0;
}

u32 GetChannelMask(u32 channels) {
    switch (channels) {
    case 1:
        return 0x4;
    case 2:
        return 0x3;
    case 4:
        return 0x33;
    case 6:
        return 0x60F;
    case 8:
        return 0x63F;
    default:
        LOG_ERROR(Lib_Ajm, "Unexpected number of channels: {}", channels);
        return 0;
    }
}

// Predicts what WriteFrameSamples will write, taking the skip first and the total second as it
// does, so the two must change together. With 1152 samples, a skip of 1000, a total of 100 and
// 16-bit stereo, the skip leaves 152, the total cuts them to 100, and the answer is 400 bytes.
u32 NextFrameBytes(u32 frame_samples, u32 channels, u32 encoding, const AjmGaplessState& g) {
    u32 n = frame_samples - std::min<u32>(frame_samples, g.skip);
    if (g.init_total != 0) {
        n = std::min(n, g.total);
    }
    return n * channels * GetPCMSize(encoding);
}

u32 WriteFrameSamples(AjmOutputWriter& writer, AjmGaplessState& g, const u8* pcm, u32 frame_samples,
                      u32 channels, u32 bytes_per_sample) {
    if (channels == 0 || bytes_per_sample == 0) {
        return 0;
    }
    const u32 k = std::min<u32>(g.skip, frame_samples);
    g.skip = static_cast<u16>(g.skip - k);
    u64 count = static_cast<u64>(frame_samples - k) * channels;
    if (g.init_total != 0) {
        count = std::min<u64>(count, static_cast<u64>(g.total) * channels);
    }
    const u32 written = writer.Write(pcm + static_cast<u64>(k) * channels * bytes_per_sample,
                                     static_cast<u32>(count), bytes_per_sample);
    const u32 w = written / channels;
    // Counts whatever part of the frame did not reach the output, at its front or its end: 1152
    // samples with a skip of 1000 and a total of 100 add 1052.
    g.skipped = static_cast<u16>(g.skipped + (frame_samples - w));
    if (g.init_total != 0) {
        g.total -= std::min(g.total, w);
    }
    return w;
}

AjmInstance::AjmInstance(std::unique_ptr<AjmCodec> codec_, u64 flags_)
    : flags{flags_}, codec{std::move(codec_)} {}

namespace {

std::unique_ptr<AjmCodec> MakeCodec(AjmCodecType type, u64 raw_flags) {
    const AjmInstanceFlags f{raw_flags};
    switch (type) {
    case AjmCodecType::Mp3Dec:
        return AjmMp3Decoder::Create(f.Encoding(), f.CodecFlags());
    case AjmCodecType::At9Dec:
        return std::make_unique<AjmAt9Decoder>(f.Encoding(), f.CodecFlags());
    case AjmCodecType::M4aacDec:
        return std::make_unique<AjmAacDecoder>(f.Encoding(), f.CodecFlags(), f.Channels());
    default:
        return nullptr;
    }
}

// Atomic, so a replacement through SetCodecFactory cannot collide with a Create on another thread.
// It starts with the real factory and is never set to null.
std::atomic<AjmInstance::CodecFactory> codec_factory{&MakeCodec};

} // namespace

void AjmInstance::SetCodecFactory(CodecFactory factory) {
    codec_factory.store(factory != nullptr ? factory : &MakeCodec);
}

// Null can also mean an MP3 decoder that failed to open, since MakeCodec passes on the null of
// AjmMp3Decoder::Create.
std::unique_ptr<AjmInstance> AjmInstance::Create(AjmCodecType type, u64 raw_flags) {
    auto codec = codec_factory.load()(type, raw_flags);
    if (!codec) {
        return nullptr;
    }
    return std::make_unique<AjmInstance>(std::move(codec), raw_flags);
}

// Replaces the initial values but keeps the progress made, which is the initial value minus the
// current one. With init_total 1000 and total 400, 600 samples are out: a new total of 1500 leaves
// 900, while 500 is below what is already out and is refused. A zero leaves its counter alone, and
// the two are judged separately, so one can be accepted while the other is refused.
u32 AjmInstance::ApplyGapless(const AjmGaplessParams& params) {
    u32 result = 0;
    const u32 t = params.total_samples;
    const u16 s = params.skip_samples;
    if (t == 0 && s == 0) {
        // "No change": the pair a game sends with every job once its stream is set up.
        return 0;
    }
    if (t != 0) {
        if (t < gapless.init_total - gapless.total) {
            LOG_WARNING(Lib_Ajm, "ORBIS_AJM_RESULT_INVALID_PARAMETER");
            result |= ORBIS_AJM_RESULT_INVALID_PARAMETER;
        } else {
            // The difference may wrap below zero in u32; adding t brings it back, as in 400 - 1000
            // + 1500 = 900.
            gapless.total = gapless.total - gapless.init_total + t;
            gapless.init_total = t;
        }
    }
    if (s != 0) {
        if (gapless.init_skip - gapless.skip > s) {
            LOG_WARNING(Lib_Ajm, "ORBIS_AJM_RESULT_INVALID_PARAMETER");
            result |= ORBIS_AJM_RESULT_INVALID_PARAMETER;
        } else {
            gapless.skip = static_cast<u16>(gapless.skip - gapless.init_skip + s);
            gapless.init_skip = s;
        }
    }
    return result;
}

void AjmInstance::ExecuteJob(AjmJob& job) {
    u32 result = 0;
    s32 internal_result = 0;
    // Runs before the parameters so that they meet rewound counters: nothing then counts as
    // already output or skipped, and ApplyGapless accepts whatever new values the job brings.
    if (job.flags & AjmFlagReset) {
        decoded_samples = 0;
        gapless.total = gapless.init_total;
        gapless.skip = gapless.init_skip;
        gapless.skipped = 0;
        codec->Reset();
    }
    if (job.init_params) {
        codec->Initialize(job.init_params->data(), job.init_params->size());
    }
    if (job.resample_params) {
        LOG_ERROR(Lib_Ajm, "Unimplemented: resample parameters");
        resample_params = *job.resample_params;
    }
    if (job.format_params) {
        LOG_ERROR(Lib_Ajm, "Unimplemented: format parameters");
        format_params = *job.format_params;
    }
    if (job.gapless_params) {
        result |= ApplyGapless(*job.gapless_params);
    }

    AjmInput input{job.input};
    AjmOutputWriter output{
        std::span<const AjmBuffer>{job.output_buffers.data(), job.output_buffers.size()}};
    u32 frames = 0;
    if (GetPCMSize(flags.Encoding()) == 0) {
        LOG_ERROR(Lib_Ajm, "sample encoding {} has no size", flags.Encoding());
        result |= ORBIS_AJM_RESULT_CODEC_ERROR;
    }
    // A job with input decodes until a check or the decoder stops it; the checks run before
    // every frame, so a multi-frame job ends reporting what ran out.
    const bool has_input = !job.input.empty();
    while (has_input && result == 0) {
        // With the loop flag, a used-up total begins another pass with the skip applied again.
        // This waits until another frame is about to be decoded, so a job that ends exactly on the
        // total still reports 0 left.
        if (gapless.init_total != 0 && gapless.total == 0 && flags.GaplessLoop()) {
            gapless.total = gapless.init_total;
            gapless.skip = gapless.init_skip;
            gapless.skipped = 0;
            decoded_samples = 0;
        }
        const bool output_done = gapless.init_total != 0 && gapless.total == 0;
        // A used-up total needs no more room, so full buffers do not stop the job then. Room and
        // input are both tested before the break, so one job can report both shortages.
        if (!output_done && output.BytesLeft() < codec->GetNextFrameSize(gapless)) {
            result |= ORBIS_AJM_RESULT_NOT_ENOUGH_ROOM;
        }
        if (input.Left() < codec->GetMinimumInputSize()) {
            result |= ORBIS_AJM_RESULT_NOT_ENOUGH_DATA;
        }
        if (result != 0) {
            break;
        }
        const std::size_t consumed_before = input.Consumed();
        const u64 written_before = output.BytesWritten();
        const AjmDecoderResult r = codec->ProcessData(input, output, gapless);
        if (r.stream_restarted) {
            decoded_samples = 0;
        } else {
            decoded_samples += r.samples_written;
        }
        // Added before the error check, so frames decoded ahead of a failure still show in the
        // records.
        frames += r.frames_decoded;
        if (r.result != 0) {
            result |= r.result;
            internal_result = r.internal_result;
            break;
        }
        // A decoder that takes nothing and gives nothing would be called again on the same
        // bytes for ever: its input is as good as exhausted.
        if (input.Consumed() == consumed_before && output.BytesWritten() == written_before) {
            result |= ORBIS_AJM_RESULT_NOT_ENOUGH_DATA;
            break;
        }
        if (!(job.flags & AjmFlagMultipleFrames)) {
            break;
        }
    }
    // Reached after errors and without input too, so a pure control job still gets its records,
    // with nothing consumed or written.
    WriteRecords(job, result, internal_result, frames, input.Consumed(), output.BytesWritten());
}

void AjmInstance::WriteRecords(const AjmJob& job, u32 result, s32 internal_result, u32 frames,
                               u64 consumed, u64 written) {
    const AjmJobRecords& r = job.records;
    const auto put = [](u64 address, const void* data, std::size_t size) {
        if (address != 0 && !Core::CopyToGuest(reinterpret_cast<void*>(address), data, size)) {
            LOG_ERROR(Lib_Ajm, "job record {:#x} cannot be written", address);
        }
    };
    if (r.multiple_frames != 0) {
        put(r.multiple_frames, &frames, sizeof(frames));
    }
    if (r.stream != 0) {
        // Two s32 and a u64 fill 16 bytes without padding, so no stray stack bytes reach the game.
        struct {
            s32 consumed;
            s32 written;
            u64 samples;
        } stream{static_cast<s32>(consumed), static_cast<s32>(written), decoded_samples};
        static_assert(sizeof(stream) == StreamRecordSize);
        put(r.stream, &stream, sizeof(stream));
    }
    if (r.format != 0) {
        const AjmFormat format = codec->GetFormat();
        put(r.format, &format, sizeof(format));
    }
    if (r.gapless != 0) {
        struct {
            u32 total;
            u16 skip;
            u16 skipped;
        } record{gapless.total, gapless.skip, gapless.skipped};
        static_assert(sizeof(record) == GaplessRecordSize);
        put(r.gapless, &record, sizeof(record));
    }
    if (r.codec_info != 0) {
        const std::vector<u8> info = codec->GetCodecInfo();
        // A record larger than the room the game gave is left out whole, not cut; the MP3 one
        // needs 10 bytes.
        if (!info.empty() && info.size() <= r.codec_info_size) {
            put(r.codec_info, info.data(), info.size());
        }
    }
    if (r.result != 0) {
        const u32 words[2] = {result, static_cast<u32>(internal_result)};
        put(r.result, words, sizeof(words));
    }
}

} // namespace Libraries::Ajm
