#pragma once

#include "common/logging/types.h"
#include "core/libraries/videodec/decoder_common.h"
#include "core/libraries/videodec/nv12_frame.h"
#include <vector>

// The decoding core of the two synchronous video-decoder libraries: one access unit in, at most
// one NV12 picture out, on the calling thread. No lock: a decoder is used by one thread at a
// time (the game's contract).
namespace Libraries::Videodec {

class SyncDecoder {
public:
    enum class Outcome {
        Picture,   ///< a picture came out (NV12)
        NoPicture, ///< the codec holds it back for now, or has nothing left after a flush
        Failed,    ///< allocation, send, receive or conversion failed (logged)
    };

    struct AccessUnit {
        u64 size = 0; ///< the bytes are in Buffer(), followed by the padding
        s64 pts = 0;
        s64 dts = 0;
        u64 user = 0;
    };

    /// codec is open; log_class names the library in the log. copy_primaries: conversions
    /// keep the colour primaries; log_interlaced: decodes log interlaced pictures.
    SyncDecoder(CodecPtr codec, Common::Log::Class log_class, bool copy_primaries,
                bool log_interlaced);

    /// The host buffer an access unit is read into before Decode (reused from call to call).
    std::vector<u8>& Buffer() { return buffer; }

    /// Sends the access unit in Buffer() and receives one picture. A codec drained by a flush
    /// is restarted first.
    Outcome Decode(const AccessUnit& unit, FramePtr& picture);
    /// Puts the codec into draining and receives one of its remaining pictures.
    Outcome Flush(FramePtr& picture);
    /// Drops everything the codec holds.
    void Reset();

    bool IsH264() const;

private:
    Outcome Receive(FramePtr& picture, bool from_decode);

    CodecPtr codec;
    SwsPtr converter;
    Common::Log::Class log_class;
    bool copy_primaries;
    bool log_interlaced;
    std::vector<u8> buffer;
};

} // namespace Libraries::Videodec
