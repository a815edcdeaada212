/*
 * Places NV12 pictures in a destination buffer and turns frames of other formats into NV12 first.
 * ConvertNV12Frame yields a frame that CopyNV12Frame accepts; the copy takes its offsets from
 * LayoutOf and moves both planes through CopyPlane with one writer function. Nothing is kept
 * between calls except the scaler context, which the caller owns and passes in again.
 */
#include "core/libraries/videodec/nv12_frame.h"
#include "common/logging/log.h"
#include <algorithm>
#include <cstring>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

namespace Libraries::Videodec {

namespace {

// Rounds up by integer division, so a multiple stays as it is and 0 stays 0: 1080 to 16 gives 1095
// / 16 = 68, times 16 = 1088. The alignment must not be 0.
constexpr u64 AlignUp(u64 value, u64 alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

// The default writer. It cannot report failure, so dst must be host memory with enough room, which
// CopyNV12Frame has compared with the picture size by then.
bool HostWrite(void* dst, const void* src, u64 size) {
    std::memcpy(dst, src, size);
    return true;
}

/// Copies one plane of rows rows into dst: the picture's rows, then its last row repeated up
/// to fill_rows. One block when the rows are contiguous on both sides.
bool CopyPlane(u8* dst, u64 pitch, const u8* src, s64 line_size, u64 width, u64 rows,
               u64 fill_rows, FrameWriter write) {
    // A padded or negative source stride fails this test and takes the row loop. A 1920-wide
    // picture has pitch 1920, so with a line size of 1920 it goes in one write.
    if (width == pitch && line_size == static_cast<s64>(width)) {
        if (!write(dst, src, width * rows)) {
            return false;
        }
    } else {
        for (u64 r = 0; r < rows; ++r) {
            if (!write(dst + r * pitch, src + static_cast<s64>(r) * line_size, width)) {
                return false;
            }
        }
    }
    // Needs rows >= 1, which holds because empty pictures are refused earlier. For 1080 rows
    // filled to 1088, row 1079 is written eight more times.
    const u8* last = src + static_cast<s64>(rows - 1) * line_size;
    for (u64 r = rows; r < fill_rows; ++r) {
        if (!write(dst + r * pitch, last, width)) {
            return false;
        }
    }
    return true;
}

} // namespace

void FrameDeleter::operator()(AVFrame* frame) const {
    // Takes the address of the parameter, so only this local copy is set to null; the owning
    // pointer is already letting go of the frame.
    av_frame_free(&frame);
}

void SwsDeleter::operator()(SwsContext* context) const {
    sws_freeContext(context);
}

Nv12Layout LayoutOf(u64 width, u64 height) {
    Nv12Layout layout;
    layout.width = width;
    layout.height = height;
    layout.aligned_width = AlignUp(width, 16);
    layout.pitch = AlignUp(width, 64);
    layout.aligned_height = AlignUp(height, 16);
    // For 1920 x 1080 the pitch is 1920 and the aligned height 1088, giving a plane of 2088960
    // bytes and a picture of 3133440. The plane is a multiple of 1024, so the 3 / 2 below is
    // exact.
    layout.plane_size = layout.pitch * layout.aligned_height;
    layout.picture_size = layout.plane_size * 3 / 2;
    return layout;
}

bool CopyNV12Frame(u8* dst, u64 room, const AVFrame& picture, FrameWriter writer) {
    if (picture.format != AV_PIX_FMT_NV12 || picture.width <= 0 || picture.height <= 0 ||
        picture.data[0] == nullptr || picture.data[1] == nullptr) {
        return false;
    }
    const Nv12Layout layout = LayoutOf(static_cast<u64>(picture.width),
                                       static_cast<u64>(picture.height));
    // Tested before the first write, against the aligned size and not the visible one, because the
    // fill rows are written too.
    if (room < layout.picture_size) {
        return false;
    }
    const FrameWriter write = writer != nullptr ? writer : &HostWrite;
    // An odd height still has a chroma row for its last luma row, and an odd width a U and V
    // pair for its last luma column (the pitch, a multiple of 64, has room for that byte).
    const u64 chroma_rows = (layout.height + 1) / 2;
    const u64 chroma_width = (layout.width + 1) & ~u64{1};
    // The chroma plane is not started when a luma write failed.
    return CopyPlane(dst, layout.pitch, picture.data[0], picture.linesize[0], layout.width,
                     layout.height, layout.aligned_height, write) &&
           CopyPlane(dst + layout.plane_size, layout.pitch, picture.data[1], picture.linesize[1],
                     chroma_width, chroma_rows, layout.aligned_height / 2, write);
}

FramePtr ConvertNV12Frame(SwsPtr& context, const AVFrame& frame, bool copy_primaries,
                          Common::Log::Class log_class) {
    FramePtr nv12{av_frame_alloc()};
    if (!nv12) {
        LOG_GENERIC(log_class, Common::Log::Level::Error, "Could not convert to NV12: {}",
                    ErrorText(AVERROR(ENOMEM)));
        return nullptr;
    }
    nv12->pts = frame.pts;
    // FFmpeg marks an absent time stamp with the smallest 64-bit value, which also becomes 0 here;
    // pts is passed on unchanged.
    nv12->pkt_dts = std::max<s64>(frame.pkt_dts, 0);
    nv12->format = AV_PIX_FMT_NV12;
    nv12->width = frame.width;
    nv12->height = frame.height;
    nv12->sample_aspect_ratio = frame.sample_aspect_ratio;
    nv12->crop_top = frame.crop_top;
    nv12->crop_bottom = frame.crop_bottom;
    nv12->crop_left = frame.crop_left;
    nv12->crop_right = frame.crop_right;
    nv12->reordered_opaque = frame.reordered_opaque;
    nv12->opaque = frame.opaque;
    if (copy_primaries) {
        nv12->color_primaries = frame.color_primaries;
    }
    // Format, width and height must be set before this call, which sizes the planes from them.
    // Alignment 0 lets FFmpeg choose the stride.
    int result = av_frame_get_buffer(nv12.get(), 0);
    // The context is released into the call because sws_getCachedContext either returns it or
    // frees it; keeping ownership here would free it twice.
    if (result >= 0) {
        // A context made for another size or format would overrun the planes: the cached
        // form makes a new one exactly when the source changed.
        context.reset(sws_getCachedContext(context.release(), frame.width, frame.height,
                                           static_cast<AVPixelFormat>(frame.format), nv12->width,
                                           nv12->height, AV_PIX_FMT_NV12, SWS_FAST_BILINEAR,
                                           nullptr, nullptr, nullptr));
        result = context ? sws_scale(context.get(), const_cast<const u8* const*>(frame.data),
                                     frame.linesize, 0, frame.height, nv12->data,
                                     nv12->linesize)
                         : AVERROR(EINVAL);
    }
    // sws_scale returns the number of rows written, so only negative values are errors, from the
    // buffer, the context or the scaling alike.
    if (result < 0) {
        LOG_GENERIC(log_class, Common::Log::Level::Error, "Could not convert to NV12: {}",
                    ErrorText(result));
        return nullptr;
    }
    return nv12;
}

std::string ErrorText(int error) {
    char text[64] = {};
    av_strerror(error, text, sizeof(text));
    return text;
}

} // namespace Libraries::Videodec
