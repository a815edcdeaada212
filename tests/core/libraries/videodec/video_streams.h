#pragma once

// Video streams for the decoder tests, made once per test program by the ffmpeg command line
// from its test pattern, with their access units (ffprobe's packets), the order their pictures
// are shown in (each picture's packet position) and reference NV12 pictures decoded by ffmpeg.

#include "common/types.h"
#include <string>
#include <vector>

namespace Test {

struct VideoFrame {
    u32 width = 0;
    u32 height = 0;
    /// Tight NV12: W x H luma bytes, then ceil(H / 2) rows of ceil(W / 2) interleaved U and V
    /// pairs.
    std::vector<u8> nv12;

    /// The bytes of a chroma row: W, or W + 1 for an odd width.
    u32 ChromaWidth() const { return (width + 1) & ~1u; }
    const u8* Luma(u32 row) const { return nv12.data() + u64{row} * width; }
    const u8* Chroma(u32 row) const {
        return nv12.data() + u64{width} * height + u64{row} * ChromaWidth();
    }
};

struct VideoStream {
    std::vector<u8> bytes; ///< the Annex-B stream
    struct Unit {
        u64 pos = 0;
        u64 size = 0;
    };
    std::vector<Unit> units;           ///< access units in decode order
    std::vector<u64> display_pos;      ///< each picture's access-unit position, display order
    std::vector<VideoFrame> reference; ///< the pictures in display order

    const u8* UnitData(std::size_t i) const { return bytes.data() + units[i].pos; }
    /// The index of the access unit at a stream position.
    std::size_t UnitAt(u64 pos) const;
};

enum class StreamKind {
    H264_1080p, ///< 1920 x 1080, B-frames (display order differs from decode order)
    H264_1922,  ///< 1922 x 1080 (the width is not a multiple of 64)
    H264_Small, ///< 64 x 36
    Hevc_1080p, ///< 1920 x 1080 HEVC
    Hevc_Small, ///< 128 x 72 HEVC
    H264_444Odd,   ///< yuv444p at 63 x 35: converted, odd width and height
    H264_444Change ///< yuv444p, 640 x 360 then 1280 x 720 in one stream
};

/// The stream of that kind, made on first use (a failed tool run fails the calling test).
const VideoStream& GetStream(StreamKind kind);

} // namespace Test
