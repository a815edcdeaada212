#include "common/perf.h"
#include <gtest/gtest.h>

namespace {

using Common::Perf::ReportWindow;

TEST(PerfReportWindow, EndsEveryTenSecondsWithTheSpinPerFrame) {
    constexpr s64 S = 1'000'000'000;
    ReportWindow window;
    // The first flip opens the window; flips before its 10 s report nothing.
    EXPECT_FALSE(window.OnFlip(5 * S, 0));
    EXPECT_FALSE(window.OnFlip(10 * S, 3'000));
    EXPECT_FALSE(window.OnFlip(15 * S - 1, 6'000));
    const auto first = window.OnFlip(15 * S, 12'000);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->frames, 4u);
    EXPECT_DOUBLE_EQ(first->spin_us_per_frame, 3.0); // 12 us over 4 frames
    // The next window counts from the flip that ended the last one, spin included.
    EXPECT_FALSE(window.OnFlip(20 * S, 12'000));
    const auto second = window.OnFlip(25 * S, 12'000);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->frames, 2u);
    EXPECT_DOUBLE_EQ(second->spin_us_per_frame, 0.0);
}

} // namespace
