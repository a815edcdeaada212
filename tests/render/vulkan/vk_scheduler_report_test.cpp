/*
 * Checks the GPU cost fit, the per-work statistics and the report lines against inputs small
 * enough to solve by hand. The fit tests feed samples through Add, read Solve's costs, shares and
 * explained percentage, and pass that result to FormatLine. The statistics test adds spans, then
 * looks for fragments of the formatted text. The last test compares whole lines, so a change of
 * wording, rounding or field order in the reports shows up here as a failure.
 */
#include <cmath>
#include <string>
#include <gtest/gtest.h>
#include "render/vulkan/vk_scheduler_report.h"

namespace Render::Vk {
namespace {

std::size_t CountOf(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    // Resuming one character after each match counts overlapping occurrences too, and the loop
    // ends once find returns npos.
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

TEST(GpuCostFit, HandSolvedCaseWithIdleRegressors) {
    // y = 10 + 2 * draws over draws 1..100; the other counts never move, so only the ridge
    // keeps the system solvable (and biases it a little). Shares: 2 * 5050 / 11100 and
    // 10 * 100 / 11100.
    GpuCostFit fit;
    for (int draws = 1; draws <= 100; ++draws) {
        fit.Add({static_cast<double>(draws), 0, 0, 0, 0, 0}, 10.0 + 2.0 * draws);
    }
    const auto r = fit.Solve();
    EXPECT_NEAR(r.cost[0], 2.0, 1e-4);
    EXPECT_NEAR(r.cost[6], 10.0, 1e-2);
    // An idle count puts only zeros in its column, so nothing can pull its cost away from zero,
    // hence a far tighter tolerance than for the costs above.
    for (int i = 1; i < 6; ++i) {
        EXPECT_NEAR(r.cost[i], 0.0, 1e-9) << i;
    }
    EXPECT_NEAR(r.share[0], 2.0 * 5050 * 100 / 11100, 1e-2);
    EXPECT_NEAR(r.share[6], 10.0 * 100 * 100 / 11100, 1e-2);
    EXPECT_NEAR(r.explained, 100.0, 1e-3);
    EXPECT_EQ(r.count, 100u);
    // The text rounds what Solve returned: 10100 / 11100 is 91% for draws, 1000 / 11100 is 9% for
    // the fixed cost, and 11100 us over 100 command buffers is 111 us on average.
    const std::string line = GpuCostFit::FormatLine(r);
    EXPECT_NE(line.find("Host GPU time of command buffers: 2.00 us a draw (91%), 0.00 us a "
                        "dispatch (0%)"),
              std::string::npos)
        << line;
    EXPECT_NE(line.find("and 10 us each (9%), following 100% of its variation over 100 command "
                        "buffers of 111 us on average"),
              std::string::npos)
        << line;
}

TEST(GpuCostFit, RecoversEveryCostOfAnExactMix) {
    const GpuCostFit::Counts truth{3.0, 0.5, 2.0, 1.0, 4.0, 0.25};
    GpuCostFit fit;
    u32 state = 12345;
    // A fixed seed and wrapping u32 arithmetic make every run see the same samples. The top byte
    // is used, giving counts of 0 to 255, because the low bits of such a generator repeat after
    // short periods.
    const auto next = [&] {
        state = state * 1664525u + 1013904223u;
        return static_cast<double>(state >> 24);
    };
    for (int i = 0; i < 150; ++i) {
        GpuCostFit::Counts x;
        // Each sample starts from a fixed cost of 7, which the fit has to return in slot 6, after
        // the six per-count costs.
        double y = 7.0;
        for (int k = 0; k < 6; ++k) {
            x[k] = next();
            y += truth[k] * x[k];
        }
        fit.Add(x, y);
    }
    const auto r = fit.Solve();
    for (int k = 0; k < 6; ++k) {
        EXPECT_NEAR(r.cost[k], truth[k], 1e-4) << k;
    }
    EXPECT_NEAR(r.cost[6], 7.0, 1e-2);
    double shares = 0;
    for (double s : r.share) {
        shares += s;
    }
    EXPECT_NEAR(shares, 100.0, 1e-3);
    fit.Clear();
    EXPECT_EQ(fit.Count(), 0u);
}

TEST(GpuCostFit, CountsThatMoveTogetherGetNoNegativeCost) {
    // Every command buffer has one barrier per draw, give or take one, and the time falls a
    // little when a barrier is added: plain least squares answers a negative barrier cost.
    GpuCostFit fit;
    for (int i = 0; i < 120; ++i) {
        const double draws = 1 + i % 7;
        const double jitter = (i % 3) - 1.0;
        // With barriers = draws + jitter, the time equals 40 + 7 * draws - 2 * barriers, so an
        // unconstrained fit would answer 7 and -2. The fourth count is 1 in every sample and
        // cannot be told apart from the fixed cost, so no check here says how the 40 is split.
        fit.Add({draws, 0, draws + jitter, 1, 0, 0}, 40.0 + 5.0 * draws - 2.0 * jitter);
    }
    const auto r = fit.Solve();
    for (int k = 0; k < 7; ++k) {
        EXPECT_GE(r.cost[k], 0.0) << k;
    }
    // Exactly zero is required, not merely something small: a tiny negative cost could print as
    // "-0.00". The search for '-' below also means that no wording of this line may contain a
    // hyphen.
    EXPECT_EQ(r.cost[2], 0.0);
    EXPECT_GT(r.cost[0], 1.0);
    EXPECT_EQ(GpuCostFit::FormatLine(r).find('-'), std::string::npos) << GpuCostFit::FormatLine(r);
}

TEST(WorkStatistics, KeysKindsAndTheListOfTheCostliest) {
    struct Case {
        u8 kind;
        u64 value;
        bool dispatch;
    };
    const Case cases[] = {
        {4, 0x00000000deadbeefull, true},
        {5, 0x0000000000000001ull, true},
        {2, 0x00000000deadbeefull, false},
        {3, 0x1200000000000001ull, false},
        {4, 0x0600000000000001ull, false}, // top byte 6 ^ 4 = 2: not a dispatch key
    };
    for (const auto& c : cases) {
        const u64 key = WorkKey(c.kind, c.value);
        EXPECT_EQ(IsDispatchKey(key), c.dispatch) << std::hex << c.value;
        // The kind may alter only the top byte; the lower 56 bits of the value have to come
        // through unchanged.
        EXPECT_EQ(key & 0x00ffffffffffffffull, c.value & 0x00ffffffffffffffull);
    }

    WorkStatistics few;
    SpanCounters counters{};
    counters[static_cast<u32>(SpanCounter::Barriers)] = 4;
    counters[static_cast<u32>(SpanCounter::RenderingEnds)] = 2;
    // Arguments after the key are the span's own time and the time before it, in microseconds.
    // Both spans share one key and must merge into one record: 400 us over 2 spans is 200 us each,
    // and 50 us before them is 25 us before each.
    few.AddSpan({4, 0xabc}, 100.0, 0.0, &counters);
    few.AddSpan({4, 0xabc}, 300.0, 50.0, &counters);
    few.AddSpan({2, 0x111}, 1000.0, 0.0, nullptr);
    few.AddSpan({2, 0x222}, 10.0, 20.0, nullptr);
    // Totals are divided by the 2 frames: draws 1010 us give 0.51 ms, dispatches 400 us give 0.20
    // ms, the gaps of 50 + 20 us give 0.04 ms, and 6 untimed commands become 3.
    const std::string line = few.FormatLine(2.0, 6);
    EXPECT_NE(line.find("GPU work a frame over 2 frames: draws 0.51 ms (x1), dispatches 0.20 ms "
                        "(x1), in between them 0.04 ms, 3 commands untimed"),
              std::string::npos)
        << line;
    EXPECT_EQ(CountOf(line, "\n  "), 3u);
    // The costliest first (time plus time before), dispatches by name, counters per span.
    const auto draw = line.find("\n  draw     0x0000000000000111: 0.50 ms a frame, x0.5 a frame, "
                                "1000.0 us each");
    const auto dispatch = line.find("\n  dispatch 0x0000000000000abc: 0.23 ms a frame, x1.0 a "
                                    "frame, 200.0 us each, 25.0 us before each (with 4.0 "
                                    "barriers of 0.0 images, 0.0 layout changes, 0.0 full waits, "
                                    "2.0 pass ends, 0.0 begins");
    // Both positions must exist before they are compared, since npos is the largest value and
    // would make the order check misleading.
    ASSERT_NE(draw, std::string::npos) << line;
    ASSERT_NE(dispatch, std::string::npos) << line;
    EXPECT_LT(draw, dispatch);

    WorkStatistics many;
    // Times equal the values, so 29 (0x1d) is the costliest. There must be more spans than
    // ListedRecords for the cut to be tested, and value 4 stays out only while at most 25 are
    // listed.
    for (u64 i = 0; i < 30; ++i) {
        many.AddSpan({2, i}, static_cast<double>(i), 0.0, nullptr);
    }
    const std::string listed = many.FormatLine(1.0, 0);
    EXPECT_EQ(CountOf(listed, "\n  "), WorkStatistics::ListedRecords);
    EXPECT_EQ(listed.find("0x0000000000000004:"), std::string::npos); // among the 5 cheapest
    EXPECT_NE(listed.find("0x000000000000001d:"), std::string::npos);
}

TEST(SchedulerReports, ThrottleReasonsRecorderAndMemoryLines) {
    const std::pair<u64, const char*> reasons[] = {
        {0, "nothing"},
        {0x1, "nothing"},
        {0x4 | 0x100, "power limit, power brake"},
        {0x8 | 0x40 | 0x80, "hardware slowdown, too hot (driver), too hot (hardware)"},
    };
    for (const auto& [mask, text] : reasons) {
        EXPECT_EQ(ThrottleReasonText(mask), text) << mask;
    }

    CommandRecorder::Stats stats;
    // Over 600 frames and 10 s, 6000 records make 10 a frame and 2.5 s of work makes 25% busy. 300
    // fused draws in 30 calls are 10 at a time, yet only half a draw a frame, which prints as 0.
    stats.records = 6000;
    stats.busy_ns = 2'500'000'000;
    stats.draws_fused = 300;
    stats.multi_draw_calls = 30;
    stats.run_end = {1, 2, 3, 4, 5};
    // The first entry ended no runs, so the second line leaves it out and lists only 0x40.
    stats.breakers = {{0x1230, 0, 0}, {0x40, 7, 1}};
    auto lines = RecorderReportLines(stats, 600, 10.0);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Command recording thread: 10 commands a frame, 25% busy; the GPU command "
                        "thread waited for it 0.0 times a frame, 0.00 ms a frame; 0 draws a frame "
                        "made 10 at a time by multi-draw (runs ended in 10 s by another command "
                        "1, index buffer 2, instances 3, end of published 4, most per call 5)");
    EXPECT_EQ(lines[1], "Commands ending multi-draw runs in 10 s (code offset in the executable, "
                        "runs ended before their first draw and after one): 0x40 7 before a draw "
                        "1 after");
    stats.breakers.clear();
    // Without breakers the second line disappears altogether; this call also covers a frame count
    // of zero.
    EXPECT_EQ(RecorderReportLines(stats, 0, 10.0).size(), 1u);

    // Sizes are in bytes and shifted by 20 to give whole megabytes. The readback size, 1 << 19, is
    // half a megabyte and prints as 0 MB.
    const MemoryReportFacts facts{3u << 20,  100u << 20, 1u << 20, 64u << 20, 40u << 20,
                                  {0, 5u << 20, 1u << 19}, 9, 2u << 20, 5};
    MemoryReportSources sources;
    // Only this source is filled in, and the report must still come out with all six lines,
    // keeping the positions indexed below.
    sources.buffers = [] { return std::string{"arena 12 MB"}; };
    const auto memory = MemoryReportLines(facts, sources);
    // An assertion that ends the test is needed here, because the checks below index up to element
    // 5.
    ASSERT_EQ(memory.size(), 6u);
    EXPECT_EQ(memory[0], "VRAM: 3 MB used of a 100 MB budget (1 MB at startup); the game's "
                         "images 0 MB");
    EXPECT_EQ(memory[1], "VRAM split: VMA blocks 64 MB, 40 MB of them in use; staging device 0 "
                         "MB, upload 5 MB, readback 0 MB");
    EXPECT_EQ(memory[3], "VRAM buffers: arena 12 MB");
    EXPECT_EQ(memory[5], "VRAM waiting to be freed: 9 allocations, 2 MB; 5 deferred operations");
}

} // namespace
} // namespace Render::Vk
