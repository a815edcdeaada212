// The NV12 picture copy (layout, fill rows, padding kept, block and row paths, room checks)
// on frames made here, and the conversion's context following a change of size or format.

#include "core/libraries/videodec/nv12_frame.h"
#include "support/log_capture.h"
#include <gtest/gtest.h>
#include <algorithm>
#include <cstring>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
}

namespace {

using namespace Libraries::Videodec;

/// The bytes of an NV12 chroma row: ceil(W / 2) pairs of U and V.
int ChromaWidth(int width) {
    // Rounds up to an even count, so 63 gives 64 and 64 stays 64: an odd last column still needs a
    // U and a V byte of its own.
    return (width + 1) & ~1;
}

/// An NV12 frame whose byte at (row, column) of each plane tells its plane, row and column.
FramePtr MakeNv12(int width, int height, int extra_line = 0) {
    FramePtr frame{av_frame_alloc()};
    frame->format = AV_PIX_FMT_NV12;
    frame->width = width;
    frame->height = height;
    // Format and size have to be set first, since the allocation sizes the planes from them. The
    // alignment of 64 leaves a 1920-byte line at 1920, so a source line can equal the destination
    // pitch.
    EXPECT_EQ(av_frame_get_buffer(frame.get(), 64), 0);
    // A wider line than the picture takes the row path whatever the width.
    if (extra_line != 0) {
        FramePtr wide{av_frame_alloc()};
        wide->format = AV_PIX_FMT_NV12;
        wide->width = width + extra_line;
        wide->height = height;
        EXPECT_EQ(av_frame_get_buffer(wide.get(), 64), 0);
        // Narrowing the width after the allocation leaves linesize alone: a picture 128 wide with
        // 64 extra keeps lines of 192 bytes, longer than its destination pitch of 128.
        wide->width = width;
        frame = std::move(wide);
    }
    for (int r = 0; r < height; ++r) {
        for (int c = 0; c < width; ++c) {
            // The cast wraps modulo 256. Neighbouring rows differ by 7 and neighbouring columns by
            // 1, so a copy shifted by one row or one byte fails the comparison.
            frame->data[0][r * frame->linesize[0] + c] = static_cast<u8>(r * 7 + c);
        }
    }
    for (int r = 0; r < (height + 1) / 2; ++r) {
        for (int c = 0; c < ChromaWidth(width); ++c) {
            // Starting at 0x80 makes chroma row 0 differ from luma row 0, so swapped planes are
            // noticed.
            frame->data[1][r * frame->linesize[1] + c] = static_cast<u8>(0x80 + r * 3 + c);
        }
    }
    return frame;
}

TEST(CopyNV12Frame, LayoutFillRowsAndPadding) {
    struct Case {
        const char* name;
        int width, height, extra_line;
        u64 pitch, aligned_height;
    };
    // Expected pitches are widths rounded up to 64 and expected heights are rounded up to 16: 1922
    // gives 1984, 1080 gives 1088 and 35 gives 48.
    const Case cases[] = {
        {"1920 wide: pitch equals width, one block", 1920, 1080, 0, 1920, 1088},
        {"1922 wide: row by row", 1922, 1080, 0, 1984, 1088},
        {"odd height", 64, 35, 0, 64, 48},
        {"odd width: the last column's U and V", 63, 20, 0, 64, 32},
        {"one row", 64, 1, 0, 64, 16},
        {"width equals pitch, wider source lines", 128, 20, 64, 128, 32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FramePtr frame = MakeNv12(c.width, c.height, c.extra_line);
        const Nv12Layout layout = LayoutOf(c.width, c.height);
        ASSERT_EQ(layout.pitch, c.pitch);
        ASSERT_EQ(layout.aligned_height, c.aligned_height);
        ASSERT_EQ(layout.picture_size, c.pitch * c.aligned_height * 3 / 2);
        // The prefill marks untouched bytes, and the 64 bytes past the picture catch an overrun.
        // The copy is told of picture_size alone, so it has no claim to them.
        std::vector<u8> buffer(layout.picture_size + 64, 0xCD);
        ASSERT_TRUE(CopyNV12Frame(buffer.data(), layout.picture_size, *frame));
        const u64 w = c.width;
        const u64 chroma_rows = (c.height + 1) / 2;
        for (u64 r = 0; r < layout.aligned_height; ++r) {
            // Rows below the picture have to repeat its last row: at height 35, rows 35 to 47 are
            // compared with source row 34.
            const u64 src = std::min<u64>(r, c.height - 1);
            const u8* row = buffer.data() + r * layout.pitch;
            ASSERT_EQ(std::memcmp(row, frame->data[0] + src * frame->linesize[0], w), 0)
                << "luma row " << r;
            for (u64 x = w; x < layout.pitch; ++x) {
                ASSERT_EQ(row[x], 0xCD) << "luma row " << r << " byte " << x;
            }
        }
        // At width 63 a chroma row fills all 64 bytes of the pitch while a luma row leaves one
        // byte of padding, so the two planes need separate padding checks.
        const u64 chroma_w = ChromaWidth(c.width);
        for (u64 r = 0; r < layout.aligned_height / 2; ++r) {
            const u64 src = std::min<u64>(r, chroma_rows - 1);
            const u8* row = buffer.data() + layout.plane_size + r * layout.pitch;
            ASSERT_EQ(std::memcmp(row, frame->data[1] + src * frame->linesize[1], chroma_w), 0)
                << "chroma row " << r;
            for (u64 x = chroma_w; x < layout.pitch; ++x) {
                ASSERT_EQ(row[x], 0xCD) << "chroma row " << r << " byte " << x;
            }
        }
        // Nothing past the picture.
        for (u64 i = layout.picture_size; i < buffer.size(); ++i) {
            ASSERT_EQ(buffer[i], 0xCD) << "byte " << i;
        }
    }
}

TEST(CopyNV12Frame, RefusesTooLittleRoomAndOtherFormats) {
    const FramePtr frame = MakeNv12(64, 36);
    const Nv12Layout layout = LayoutOf(64, 36);
    std::vector<u8> buffer(layout.picture_size, 0xCD);
    // One byte short of the 4608 that 64x36 needs (64 * 48 * 3 / 2). The refusal has to come
    // before the first write, as the count of 0xCD bytes then shows.
    EXPECT_FALSE(CopyNV12Frame(buffer.data(), layout.picture_size - 1, *frame));
    EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 0xCD),
              static_cast<std::ptrdiff_t>(buffer.size()));
    FramePtr planar{av_frame_alloc()};
    planar->format = AV_PIX_FMT_YUV420P;
    planar->width = 64;
    planar->height = 36;
    ASSERT_EQ(av_frame_get_buffer(planar.get(), 0), 0);
    // The room is sufficient here, so the refusal can come from the format alone.
    EXPECT_FALSE(CopyNV12Frame(buffer.data(), buffer.size(), *planar));
}

TEST(CopyNV12Frame, StopsAtAFailedWrite) {
    const FramePtr frame = MakeNv12(1922, 4);
    std::vector<u8> buffer(LayoutOf(1922, 4).picture_size);
    // Static storage lets the lambda count without a capture. The reset on the next line keeps a
    // repeated run of the test from starting at the old count.
    static int writes;
    writes = 0;
    const FrameWriter fails_third = [](void* dst, const void* src, u64 size) {
        if (++writes == 3) {
            return false;
        }
        std::memcpy(dst, src, size);
        return true;
    };
    // At width 1922 the pitch is 1984, so rows are written one by one and there are more than
    // three writes to make. A count of exactly 3 shows that nothing is attempted after the
    // failure.
    EXPECT_FALSE(CopyNV12Frame(buffer.data(), buffer.size(), *frame, fails_third));
    EXPECT_EQ(writes, 3);
}

/// A yuv444p frame of a flat colour per plane.
FramePtr MakeYuv444(int width, int height, u8 y, u8 u, u8 v) {
    FramePtr frame{av_frame_alloc()};
    frame->format = AV_PIX_FMT_YUV444P;
    frame->width = width;
    frame->height = height;
    frame->pts = 40;
    // An unset decode time goes in here, and the conversion test expects it to come out as 0.
    frame->pkt_dts = AV_NOPTS_VALUE;
    frame->reordered_opaque = 0x1234;
    frame->color_primaries = AVCOL_PRI_BT709;
    EXPECT_EQ(av_frame_get_buffer(frame.get(), 0), 0);
    for (int r = 0; r < height; ++r) {
        std::memset(frame->data[0] + r * frame->linesize[0], y, width);
        std::memset(frame->data[1] + r * frame->linesize[1], u, width);
        std::memset(frame->data[2] + r * frame->linesize[2], v, width);
    }
    return frame;
}

TEST(ConvertNV12Frame, FollowsSizeChangesAndKeepsTheFrameProperties) {
    // One context serves all three steps, so each conversion after the first meets a context made
    // for another size.
    SwsPtr context;
    const struct {
        int width, height;
        u8 y, u, v;
    } steps[] = {{640, 360, 50, 90, 200}, {1280, 720, 120, 30, 220}, {63, 35, 200, 128, 16}};
    for (const auto& s : steps) {
        SCOPED_TRACE(s.width);
        const FramePtr source = MakeYuv444(s.width, s.height, s.y, s.u, s.v);
        const FramePtr nv12 =
            ConvertNV12Frame(context, *source, s.width == 63, Common::Log::Class::Lib_Vdec2);
        ASSERT_TRUE(nv12);
        EXPECT_EQ(nv12->format, AV_PIX_FMT_NV12);
        EXPECT_EQ(nv12->width, s.width);
        EXPECT_EQ(nv12->height, s.height);
        EXPECT_EQ(nv12->pts, 40);
        EXPECT_EQ(nv12->pkt_dts, 0);
        EXPECT_EQ(nv12->reordered_opaque, 0x1234);
        EXPECT_EQ(nv12->color_primaries, s.width == 63 ? AVCOL_PRI_BT709 : AVCOL_PRI_UNSPECIFIED);
        const int last = s.height - 1;
        // The far corner is checked because a context left at a smaller size would not reach it.
        // Flat planes make the expected value independent of chroma subsampling, leaving a
        // rounding error of 1.
        EXPECT_NEAR(nv12->data[0][last * nv12->linesize[0] + s.width - 1], s.y, 1);
        const int last_chroma = (s.height + 1) / 2 - 1;
        // The last pair (an odd width's last column has one of its own).
        const int last_pair = ChromaWidth(s.width) - 2;
        // For 63x35 this is chroma row 17, with U at byte 62 and V at byte 63.
        EXPECT_NEAR(nv12->data[1][last_chroma * nv12->linesize[1] + last_pair], s.u, 1);
        EXPECT_NEAR(nv12->data[1][last_chroma * nv12->linesize[1] + last_pair + 1], s.v, 1);
    }
}

TEST(ConvertNV12Frame, AFailureIsLoggedAndGivesNothing) {
    ::Test::LogCapture log;
    SwsPtr context;
    // No planes are allocated and the size is 0x0, so there is nothing to convert from.
    FramePtr broken{av_frame_alloc()};
    broken->format = AV_PIX_FMT_YUV444P;
    broken->width = 0;
    broken->height = 0;
    EXPECT_FALSE(ConvertNV12Frame(context, *broken, false, Common::Log::Class::Lib_Vdecsw));
    EXPECT_TRUE(log.Contains("Could not convert to NV12: "));
}

} // namespace
