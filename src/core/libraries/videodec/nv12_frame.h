#pragma once

#include "common/logging/types.h"
#include "common/types.h"
#include <memory>
#include <string>

extern "C" {
struct AVFrame;
struct SwsContext;
}

// The NV12 picture the three video-decoder libraries place in a game's frame buffer, and the
// conversion of decoded frames of other formats to NV12. Pure: FFmpeg frames in, bytes out.
//
// A picture of W x H takes pitch P = W aligned up to 64 and aligned height A = H aligned up
// to 16: a luma plane of A rows of P bytes, then the interleaved chroma plane of A / 2 rows.
// Rows past the picture repeat its last row (luma and chroma alike); in each luma row only the
// first W bytes are written, in each chroma row the ceil(W / 2) pairs of U and V.
namespace Libraries::Videodec {

struct FrameDeleter {
    void operator()(AVFrame* frame) const;
};
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;

struct SwsDeleter {
    void operator()(SwsContext* context) const;
};
using SwsPtr = std::unique_ptr<SwsContext, SwsDeleter>;

/// The frame-buffer layout of a W x H picture, computed in 64 bits.
struct Nv12Layout {
    u64 width = 0;
    u64 height = 0;
    u64 aligned_width = 0;  ///< W aligned up to 16
    u64 pitch = 0;          ///< W aligned up to 64
    u64 aligned_height = 0; ///< H aligned up to 16
    u64 plane_size = 0;     ///< pitch x aligned height: where the chroma plane starts
    u64 picture_size = 0;   ///< plane x 3 / 2
};
Nv12Layout LayoutOf(u64 width, u64 height);

/// Writes size bytes from src to dst; false when the destination cannot take them.
using FrameWriter = bool (*)(void* dst, const void* src, u64 size);

/// Copies an NV12 picture into dst, which has room bytes. Writes nothing and returns false
/// when the room is below the picture's size or the picture is not NV12 or empty. The planes
/// go in one block each when the width equals the pitch and the source rows are contiguous,
/// row by row otherwise. Chroma takes ceil(H / 2) rows of ceil(W / 2) pairs. With a writer
/// every write goes through it (for guest memory); false when one of them failed (what went
/// before stays written).
bool CopyNV12Frame(u8* dst, u64 room, const AVFrame& picture, FrameWriter writer = nullptr);

/// Converts a decoded frame to a new NV12 frame of the same size, scaled with the fast bilinear
/// scaler through context, which is made on first use and again only when the source's size
/// or format changes. The new frame keeps the time stamps (a negative decode time stamp becomes
/// 0), the aspect ratio, the crops, the opaque value and, with copy_primaries, the colour
/// primaries. None on failure, after logging "Could not convert to NV12: ..." under log_class.
FramePtr ConvertNV12Frame(SwsPtr& context, const AVFrame& frame, bool copy_primaries,
                          Common::Log::Class log_class);

/// FFmpeg's text for an error number.
std::string ErrorText(int error);

} // namespace Libraries::Videodec
