/*
 * Drives a frame trace by hand through requests and flips, and checks the text, file names and
 * image dumps that result. A request only arms the trace: the next flip opens frame 0, two more
 * open frames 1 and 2, and a fourth ends it and writes the text file. Each test has its own trace
 * in a temporary folder.
 */
#include <fstream>
#include <sstream>
#include <gtest/gtest.h>
#include "render/frame_trace/frame_trace.h"
#include "support/log_capture.h"
#include "support/test_env.h"

namespace {

s64 fake_time = 1000;
s64 FakeClock() {
    return fake_time;
}

TEST(FrameTrace, ThreeFramesFromTheFlipAfterTheRequest) {
    ::Test::TempDir dir;
    ::Test::LogCapture log;
    Render::FrameTrace trace{dir.Path()};
    trace.SetClock(&FakeClock);
    trace.OnFlip(); // nothing armed
    EXPECT_FALSE(trace.IsActive());
    trace.Request();
    trace.Request(); // two requests, one trace
    EXPECT_TRUE(log.Contains("Frame trace asked for, starting at the next flip"));
    trace.OnFlip();
    ASSERT_TRUE(trace.IsActive());
    EXPECT_EQ(trace.PicturesFolder(), dir.Path() / "frame_trace_images_1000");
    trace.AppendLine("draw 1");
    trace.OnFlip();
    trace.AppendLine("draw 2");
    trace.OnFlip();
    // Moved between the third and fourth flips, so the names tell the two clock readings apart:
    // the pictures folder keeps the starting flip's 1000, the text file gets the ending flip's
    // 1001.
    fake_time = 1001;
    trace.OnFlip();
    EXPECT_FALSE(trace.IsActive());
    const auto file = dir.Path() / "frame_trace_1001.txt";
    std::ifstream in{file};
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "=== frame 0\ndraw 1\n=== frame 1\ndraw 2\n=== frame 2\n");
    // The items are the two appended lines; the frame headings are not counted.
    EXPECT_TRUE(log.Contains("Frame trace of 3 frames, 2 items written to"));
}

TEST(FrameTrace, RequestDuringATraceStartsItOver) {
    ::Test::TempDir dir;
    Render::FrameTrace trace{dir.Path()};
    trace.Request();
    trace.OnFlip();
    trace.AppendLine("old");
    trace.Request();
    // Opens frame 0 again instead of frame 1, which drops the line already gathered.
    trace.OnFlip();
    EXPECT_EQ(trace.Text(), "=== frame 0\n");
    EXPECT_TRUE(trace.MarkDescribed(5));
    EXPECT_FALSE(trace.MarkDescribed(5));
}

// Bound images are dumped in the trace's second frame only, each address once, at most 80 a
// trace; the picture number is the address's low 40 bits under the entry count.
TEST(FrameTrace, BoundImagesAreDumpedInTheSecondFrameOnceEachUpToEighty) {
    ::Test::TempDir dir;
    Render::FrameTrace trace{dir.Path()};
    EXPECT_FALSE(trace.TakeImageDump(0x1000)) << "no trace";
    trace.Request();
    trace.OnFlip();
    EXPECT_FALSE(trace.TakeImageDump(0x1000)) << "frame 0";
    trace.OnFlip();
    trace.NextEntry();
    trace.NextEntry();
    const u64 address = 0xAB'1234'5678'9000ull; // bits above 40 are dropped
    // Two entries give 2 << 40, so the number is 0x234'5678'9000.
    EXPECT_EQ(trace.TakeImageDump(address), (0x34'5678'9000ull | (u64{2} << 40)));
    EXPECT_FALSE(trace.TakeImageDump(address)) << "once an address";
    // Starts at 1 because the address above took the first of the 80 places. 0x1000 is accepted
    // here, so its earlier refusals did not mark it as dumped.
    for (u64 i = 1; i < Render::FrameTrace::MaxImageDumps; ++i) {
        ASSERT_TRUE(trace.TakeImageDump(i << 12)) << i;
    }
    EXPECT_FALSE(trace.TakeImageDump(0x7'0000'0000ull)) << "80 a trace";
    trace.OnFlip();
    EXPECT_FALSE(trace.TakeImageDump(0x8'0000'0000ull)) << "frame 2";
    trace.Request();
    trace.OnFlip();
    // The first flip restarts at frame 0, the second reaches the dumping frame.
    trace.OnFlip();
    EXPECT_TRUE(trace.TakeImageDump(address)) << "a new trace starts the set again";
}

} // namespace
