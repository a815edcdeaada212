/*
 * Runs an FFmpeg codec on the caller's thread, one picture per call. The caller fills Buffer(),
 * then Decode sends it and Receive fetches a picture, converting it when it is not NV12. Flush
 * reaches the same Receive by way of draining, and a later Decode brings the codec out of that
 * state.
 */
#include "core/libraries/videodec/sync_decoder.h"
#include "common/logging/log.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace Libraries::Videodec {

namespace {
constexpr auto Error = Common::Log::Level::Error;
} // namespace

SyncDecoder::SyncDecoder(CodecPtr codec_, Common::Log::Class log_class_, bool copy_primaries_,
                         bool log_interlaced_)
    : codec{std::move(codec_)}, log_class{log_class_}, copy_primaries{copy_primaries_},
      log_interlaced{log_interlaced_} {}

bool SyncDecoder::IsH264() const {
    return codec->codec_id == AV_CODEC_ID_H264;
}

// Buffer() must already hold unit.size bytes and the padding. The packet owns no reference to
// them, so the buffer may be refilled once this returns.
SyncDecoder::Outcome SyncDecoder::Decode(const AccessUnit& unit, FramePtr& picture) {
    PacketPtr packet{av_packet_alloc()};
    if (!packet) {
        LOG_GENERIC(log_class, Error, "Failed to allocate packet");
        return Outcome::Failed;
    }
    // The packet points at the padded host copy; FFmpeg copies what it keeps.
    packet->data = buffer.data();
    packet->size = static_cast<int>(static_cast<u32>(unit.size));
    packet->pts = unit.pts;
    packet->dts = unit.dts;
    // The user value travels with the picture through reordering.
    codec->reordered_opaque = static_cast<s64>(unit.user);
    int result = avcodec_send_packet(codec.get(), packet.get());
    if (result == AVERROR_EOF) {
        // Drained by a flush: start the codec again.
        avcodec_flush_buffers(codec.get());
        result = avcodec_send_packet(codec.get(), packet.get());
    }
    if (result < 0) {
        LOG_GENERIC(log_class, Error, "Error sending packet to decoder: {}", result);
        return Outcome::Failed;
    }
    return Receive(picture, true);
}

// Gives one picture per call, so a caller empties the codec by repeating it until the answer is
// NoPicture.
SyncDecoder::Outcome SyncDecoder::Flush(FramePtr& picture) {
    // Later flushes answer end-of-file here; draining goes on all the same.
    avcodec_send_packet(codec.get(), nullptr);
    return Receive(picture, false);
}

// Also ends draining, so the next Decode is accepted at once. The converter and the host buffer
// are kept.
void SyncDecoder::Reset() {
    avcodec_flush_buffers(codec.get());
}

SyncDecoder::Outcome SyncDecoder::Receive(FramePtr& picture, bool from_decode) {
    FramePtr frame{av_frame_alloc()};
    if (!frame) {
        LOG_GENERIC(log_class, Error, "Failed to allocate frame");
        return Outcome::Failed;
    }
    const int result = avcodec_receive_frame(codec.get(), frame.get());
    // EAGAIN means the codec wants more input first, end-of-file that draining has finished;
    // neither is an error or logged.
    if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) {
        return Outcome::NoPicture;
    }
    if (result < 0) {
        LOG_GENERIC(log_class, Error, "Error receiving frame from decoder: {}", result);
        return Outcome::Failed;
    }
    if (from_decode && log_interlaced && frame->interlaced_frame) {
        LOG_GENERIC(log_class, Common::Log::Level::Warning,
                    "Interlaced video output is not suported.");
    }
    if (frame->format != AV_PIX_FMT_NV12) {
        // The source frame stays alive through the conversion and is freed by the assignment; a
        // null result has been logged there.
        frame = ConvertNV12Frame(converter, *frame, copy_primaries, log_class);
        if (!frame) {
            return Outcome::Failed;
        }
    }
    // The caller's picture is replaced only on success; every other outcome leaves it as it was.
    picture = std::move(frame);
    return Outcome::Picture;
}

} // namespace Libraries::Videodec
