// The frame-time report on an injected clock and hand-built snapshots, and the CPU text.
#include <atomic>
#include <cmath>
#include <ctime>
#include <regex>
#include <thread>
#include <gtest/gtest.h>
#include "common/perf.h"
#include "common/perf_cpu.h"
#include "common/thread.h"

namespace {

using namespace Common::Perf;

// Nanoseconds in a millisecond; the report's clock and the time counters are in nanoseconds.
constexpr s64 Ms = 1'000'000;

// Stands in for the report's surroundings: it feeds in prepared data and records each outgoing
// call for the tests to inspect.
class FakeHooks final : public ReportHooks {
public:
    // Copies without clearing, so each frame sees the same counters until a test changes them. A
    // per-frame average therefore equals the value that was set.
    void TakeSnapshot(Snapshot& out) override { out = next; }
    bool InfoEnabled() const override { return info_enabled; }
    void Info(std::string line) override { infos.push_back(std::move(line)); }
    void Warn(std::string line) override { warnings.push_back(std::move(line)); }
    void SlowFrame(u64 start) override { slow_starts.push_back(start); }
    void NoteFrame(bool limited, double share) override { notes.emplace_back(limited, share); }
    void PostCpuReport() override { ++cpu_posts; }
    const char* AbSwitch() const override { return ab; }
    // Moving the vector out leaves it empty, so a second window gets no thread times unless a test
    // fills them again.
    std::vector<ThreadTimes> TakeThreadTimes() override { return std::move(thread_times); }

    Snapshot next{};
    bool info_enabled = true;
    const char* ab = nullptr;
    std::vector<ThreadTimes> thread_times;
    std::vector<std::string> infos;
    std::vector<std::string> warnings;
    std::vector<u64> slow_starts;
    std::vector<std::pair<bool, double>> notes;
    int cpu_posts = 0;
};

/// A frame report over its own globals, flipped at chosen times.
struct Profiler {
    FakeHooks hooks;
    std::atomic<u64> flips{0};
    std::atomic<bool> limited{false};
    std::atomic<bool> ab_off{false};
    std::atomic<u64> spin{0};
    // Declared after the hooks and atomics it refers to, so it is built after them and destroyed
    // before them.
    FrameReport report{hooks, ReportGlobals{&flips, &limited, &ab_off, &spin}};
    s64 now = 1'000 * Ms;

    // Advances the clock by the frame's length and then reports the flip, so 16.7 becomes
    // 16,700,000 ns. The first call has no earlier flip to measure from, which is why tests open
    // with Flip(0).
    void Flip(double frame_ms) {
        now += static_cast<s64>(frame_ms * 1e6);
        report.OnFlip(now);
    }
    void SetSlot(u32 counter, u64 value) { hooks.next[SnapshotCounters + counter] = value; }
};

TEST(PerfFrameReport, FirstFlipOnlyStartsTheClocks) {
    Profiler p;
    p.Flip(0);
    EXPECT_EQ(p.flips.load(), 0u);
    EXPECT_EQ(p.report.Usual(), 0.0);
    p.Flip(40); // not slow with no usual yet; it sets usual
    EXPECT_EQ(p.flips.load(), 1u);
    EXPECT_TRUE(p.hooks.warnings.empty());
    EXPECT_DOUBLE_EQ(p.report.Usual(), 40.0);
}

TEST(PerfFrameReport, SlowFrameRule) {
    struct Case {
        double frame_ms;
        bool warned;
    };
    // usual 16.7: slow from 1.75 x 16.7 = 29.2 ms and 30 ms on; 100 ms always.
    constexpr Case Cases[] = {{29, false}, {30, true}, {25, false}, {99, true}, {100, true}};
    for (const Case& c : Cases) {
        SCOPED_TRACE(c.frame_ms);
        // A new report for each case, because the frame under test would itself shift the usual
        // time away from 16.7.
        Profiler p;
        p.Flip(0);
        p.Flip(16.7);
        p.Flip(c.frame_ms);
        EXPECT_EQ(p.hooks.warnings.size(), c.warned ? 1u : 0u);
        // The sampler has a higher bar than the warning: 99 ms warns only, while 100 ms also
        // reaches the sampler.
        EXPECT_EQ(p.hooks.slow_starts.size(), c.frame_ms >= 100 ? 1u : 0u);
    }
    // Being over 30 ms is not enough on its own: with a usual time of 40 the limit is 1.75 x 40 =
    // 70 ms.
    Profiler p;
    p.Flip(0);
    p.Flip(40);
    p.Flip(60); // usual 40: 60 < 70
    EXPECT_TRUE(p.hooks.warnings.empty());
}

TEST(PerfFrameReport, WarningsAreLimitedToFourASecondAndOnlyWarnedFramesReachTheSampler) {
    Profiler p;
    p.Flip(0);
    p.Flip(16);
    p.SetSlot(Counter::Draws, 12);
    p.SetSlot(Counter::Dispatches, 3);
    // End of the first slow frame. The six ends fall 0 to 750 ms after it, all inside one second.
    const s64 first_end = p.now + 150 * Ms;
    for (int i = 0; i < 6; ++i) {
        p.Flip(150); // six slow frames within 1 s of the first warning
    }
    EXPECT_EQ(p.hooks.warnings.size(), 4u);
    ASSERT_EQ(p.hooks.slow_starts.size(), 4u) << "the rate-limited ones never reach the sampler";
    // The sampler is given the start of the slow frame, not the flip that ended it.
    EXPECT_EQ(p.hooks.slow_starts[0], static_cast<u64>(first_end - 150 * Ms));
    EXPECT_EQ(p.hooks.warnings[0].rfind("Perf: slow frame 150.0 ms (usual ", 0), 0u)
        << p.hooks.warnings[0];
    EXPECT_NE(p.hooks.warnings[0].find("12 draws, 3 dispatches: nothing recorded"),
              std::string::npos);
    // Only the clock is moved here, without a flip. The last flip was at first_end + 750 ms and
    // the next one comes at + 1200 ms, so the report sees a frame of 450 ms, which is still slow.
    p.now = first_end + 1200 * Ms - 150 * Ms;
    p.Flip(150); // 1.2 s after the first warning: a new window
    EXPECT_EQ(p.hooks.warnings.size(), 5u);
    EXPECT_EQ(p.hooks.slow_starts.size(), 5u);
}

TEST(PerfFrameReport, ASpikeMovesTheUsualTimeByItsCapOnly) {
    Profiler p;
    p.Flip(0);
    p.Flip(16);
    p.Flip(300);
    // This equals 16 + 0.05 x (28 - 16), with 28 being 1.75 x 16. At the same weight an uncapped
    // 300 ms would give 30.2 and hide later slow frames.
    EXPECT_NEAR(p.report.Usual(), 16.6, 1e-9);
}

TEST(PerfFrameReport, GpuLimitedHasHysteresisAndTheGovernorSeesBusyFramesOnly) {
    Profiler p;
    p.Flip(0);
    p.SetSlot(Counter::GpuBusyNs, 20 * Ms); // a 10 ms frame: share capped at 1.5
    p.SetSlot(Counter::Draws, 1499);
    int frames_to_limit = 0;
    // The bound keeps the test from hanging if the flag never changes; the count check then fails
    // at 100. After 16 frames the average is still about 0.84, just below the threshold.
    while (!p.limited.load() && frames_to_limit < 100) {
        p.Flip(10);
        ++frames_to_limit;
    }
    EXPECT_EQ(frames_to_limit, 17) << "1.5 x (1 - 0.95^n) passes 0.85 at n = 17";
    EXPECT_TRUE(p.hooks.notes.empty()) << "menus (under 1500 draws) never reach the governor";

    p.SetSlot(Counter::GpuBusyNs, 0);
    // Exactly 1500 draws already counts as a busy frame, so from here on each flip adds a note.
    p.SetSlot(Counter::Draws, 1500);
    int frames_to_clear = 0;
    while (p.limited.load() && frames_to_clear < 100) {
        p.Flip(10);
        ++frames_to_clear;
    }
    // Busy falls from just over 0.85 below 0.6 only after several frames, not at once.
    EXPECT_EQ(frames_to_clear, 8); // 0.873 x 0.95^m < 0.6 at m = 8
    ASSERT_EQ(p.hooks.notes.size(), 8u);
    // The first note still says limited, since the average has barely fallen, yet its share is 0:
    // the governor gets the frame's own share, not the average. The last note already says not
    // limited, so the flag is updated before the note is sent.
    EXPECT_TRUE(p.hooks.notes[0].first);
    EXPECT_EQ(p.hooks.notes[0].second, 0.0);
    EXPECT_FALSE(p.hooks.notes.back().first);
}

TEST(PerfFrameReport, AbWindowsAlternateStartingWithTheVariantOn) {
    Profiler p;
    p.hooks.ab = "host_passes";
    p.SetSlot(Counter::HostPassRuns, 2);
    p.Flip(0);
    // A total for the window, not a value per frame: 30 ms over 1,000 frames gives the 0.03 ms in
    // the text. The host pass counter is per frame, so 2 becomes 2,000.
    p.spin.store(30 * Ms);
    for (int i = 0; i < 1000; ++i) {
        p.Flip(10); // 1,000 frames: the 10 s report at the last
    }
    ASSERT_FALSE(p.hooks.infos.empty());
    EXPECT_EQ(p.hooks.infos.back(),
              "A/B: the window above ran with host_passes on, 2000 host pass runs, 0.03 ms spun "
              "a frame");
    // Closing a window turns the variant off for the next one and resets the spin total, so time
    // from one variant is not charged to the other.
    EXPECT_TRUE(p.ab_off.load());
    EXPECT_EQ(p.spin.load(), 0u);
    for (int i = 0; i < 1000; ++i) {
        p.Flip(10);
    }
    EXPECT_EQ(p.hooks.infos.back().rfind("A/B: the window above ran with host_passes off", 0), 0u);
    EXPECT_FALSE(p.ab_off.load());

    // Without the switch nothing alternates; with the info level off the step still runs.
    Profiler quiet;
    quiet.hooks.ab = "native_draws";
    quiet.hooks.info_enabled = false;
    quiet.Flip(0);
    // One frame longer than 10 s closes the window by itself. The flag flips and the CPU report is
    // posted although no line is logged.
    quiet.Flip(10'001);
    EXPECT_TRUE(quiet.hooks.infos.empty());
    EXPECT_TRUE(quiet.ab_off.load());
    EXPECT_EQ(quiet.hooks.cpu_posts, 1);
}

TEST(PerfFrameReport, FormatReportOrdersByTimeWithThresholds) {
    Snapshot s{};
    // Time, calls and amount sit in three parallel ranges of the snapshot, each indexed by the
    // zone kind.
    const auto zone = [&](ZoneKind kind, u64 ns, u64 calls, u64 amount = 0) {
        const u32 k = static_cast<u32>(kind);
        s[SnapshotZoneNs + k] = ns;
        s[SnapshotZoneCalls + k] = calls;
        s[SnapshotZoneAmount + k] = amount;
    };
    EXPECT_EQ(FormatReport(s), "nothing recorded");
    zone(ZoneKind::GpuWait, 2'000'000, 4);
    zone(ZoneKind::PipelineCreate, 2'000'000, 1); // equal totals keep kind order
    zone(ZoneKind::Present, 99'999, 9);           // under 0.1 ms and no amount: left out
    zone(ZoneKind::BufferUpload, 50'000, 3, 3 << 20); // short but over 1 MiB: kept
    zone(ZoneKind::ShaderTranslate, 12'340'000, 2);
    // The 50,000 ns of the upload round up to 0.1 ms, and 3 << 20 bytes print as 3.0 MB. Pipeline
    // create precedes the wait although it was set later, as ties follow the enum.
    EXPECT_EQ(FormatReport(s), "shader translate 12.3 ms x2, pipeline create 2.0 ms x1, gpu wait "
                               "2.0 ms x4, buffer upload 0.1 ms x3 (3.0 MB)");
}

TEST(PerfFrameReport, TheTenLinesOfAWindow) {
    Profiler p;
    // These values repeat in each of the window's 496 frames, so the totals are 496 x 8 = 3968 ms
    // and 496 x 2 = 992 ms.
    p.hooks.next[SnapshotZoneNs + static_cast<u32>(ZoneKind::GpuThreadBusy)] = 8 * Ms;
    p.hooks.next[SnapshotZoneNs + static_cast<u32>(ZoneKind::FrameWait)] = 2 * Ms;
    p.SetSlot(Counter::Draws, 100);
    p.SetSlot(Counter::Dispatches, 10);
    p.SetSlot(Counter::GpuBusyNs, 4 * Ms);
    p.SetSlot(Counter::ShaderLookups, 10);
    p.SetSlot(Counter::ShaderLookupsRemembered, 9);
    p.SetSlot(Counter::WriteFaults, 4);
    p.SetSlot(Counter::WriteFaultsRepeated, 1);
    p.SetSlot(Counter::RenderingBegins, 5);
    p.SetSlot(Counter::RenderingSwitches, 2);
    p.hooks.thread_times = {{"Game:Main", 100 * Ms, 0}, {"Game:Render", 0, 500 * Ms}};
    p.Flip(0);
    for (int i = 0; i < 495; ++i) {
        p.Flip(20);
    }
    p.Flip(100); // 9.9 s + 100 ms: the slow frame closes the 10 s window
    const std::vector<std::string>& lines = p.hooks.infos;
    ASSERT_EQ(lines.size(), 10u);
    // 496 frames in 10 s give 49.6 fps. The busy figure leaves the wait out: (3968 - 992) / 10,000
    // is 30%, and the wait itself is 10%.
    EXPECT_EQ(lines[0].rfind("Perf: 49.6 fps over 10.0 s, worst frame 100.0 ms, 1 frames over 25 "
                             "ms, gpu thread 30% busy, 0% waiting on game and 10% on presentation,"
                             " host GPU busy 4.0 ms a frame, 100 draws, 10 dispatches,",
                             0),
              0u)
        << lines[0];
    EXPECT_NE(lines[0].find("90% of shader lookups remembered, 0% of small buffers bound in "
                            "place | gpu thread busy 3968.0 ms x0, frame wait 992.0 ms x0"),
              std::string::npos)
        << lines[0];
    // Only the 100 ms frame is over 25 ms, so this line shows the values of one frame and not the
    // totals of the window.
    EXPECT_EQ(lines[1], "Perf: the 1 frames over 25 ms had 100 draws and 10 dispatches each "
                        "(usual 100 and 10), host GPU 4.0 ms; each took | gpu thread busy 8.0 ms "
                        "x0, frame wait 2.0 ms x0");
    EXPECT_EQ(lines[2].rfind("Perf: game threads made 4 write and 0 read faults per frame, 25% of",
                             0),
              0u);
    // Sorted by faults and waiting together: 500 ms of the 10 s window is 5%, ahead of 100 ms or
    // 1%, although Game:Main was listed first.
    EXPECT_EQ(lines[3], "Perf: threads that spent the most time in page faults: Game:Render 0% "
                        "(5% waiting for copies back), Game:Main 1% (0% waiting for copies back)");
    // The last figure is what remains: 5 passes begun, less the 2 ended by new targets and no
    // barriers, leaves 3.
    EXPECT_EQ(lines[8], "Perf: render passes ended per frame: 2 by new render targets, 0 by buffer "
                        "barriers, image barriers 0 feedback, 0 depth, 0 colour (0 of them "
                        "changing access only); 3 by copies, clears, dispatches and submits");
    // The busy share is the smoothed one. It sits at 4 / 20 = 0.2 until the last frame, whose 4 /
    // 100 pulls it to 0.95 x 0.2 + 0.05 x 0.04 = 0.192.
    EXPECT_EQ(lines[9], "Perf: host GPU the limit in 0% of frames (busy 19% of the time)");
    EXPECT_EQ(p.hooks.cpu_posts, 1);

    // The next window starts empty: no thread times, no slow frames.
    for (int i = 0; i < 500; ++i) {
        p.Flip(20);
    }
    // Nine new lines and not ten, because the line about slow frames is left out when there were
    // none. The thread line thus moves from index 3 of its window to index 2, which is 12 overall.
    ASSERT_EQ(lines.size(), 19u);
    EXPECT_EQ(lines[12], "Perf: threads that spent the most time in page faults: none");
}

TEST(PerfCpu, ParsesProcLinesAndGivesZeroForOddOnes) {
    // A thread name may contain spaces and brackets, so the fields must be counted from the last
    // closing bracket. The result adds user and system ticks: 250 + 50.
    EXPECT_EQ(ParseTaskStatTicks("42 (a (b) c) R 1 2 3 4 5 6 7 8 9 10 250 50 0 0"), 300u);
    EXPECT_EQ(ParseTaskStatTicks("garbage"), 0u);
    EXPECT_EQ(ParseTaskStatTicks("42 (x) R 1"), 0u);
    // Idle adds the idle and I/O wait columns, 80 + 5. The numbered cpu lines only count
    // processors, and their ticks stay out of the total.
    const CpuTicks t = ParseProcStat("cpu  10 0 5 80 5 0 0 0 0 0\ncpu0 1 2\ncpu1 3 4\nintr 9\n");
    EXPECT_EQ(t.total, 100u);
    EXPECT_EQ(t.idle, 85u);
    EXPECT_EQ(t.processors, 2u);
    EXPECT_EQ(ParseProcStat("nonsense").total, 0u);
}

// The phase counter passes control back and forth: 1 the thread is named and running, 2 measuring
// starts, 3 it stops, 4 the thread's own share is ready, 5 it may end. Each side waits for the
// other's value, so no step can be skipped.
TEST(PerfCpu, ASpinningThreadShowsItsShareOfACore) {
    CpuUsage usage;
    std::atomic<int> phase{0};
    double own_share = 0.0;
    std::thread spinner{[&] {
        Common::SetCurrentThreadName("VantorEmberlin:CpuSpinner");
        phase.store(1);
        while (phase.load() != 2) {
        }
        timespec cpu0, wall0, cpu1, wall1;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu0);
        clock_gettime(CLOCK_MONOTONIC, &wall0);
        while (phase.load() != 3) {
        }
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu1);
        clock_gettime(CLOCK_MONOTONIC, &wall1);
        const auto ns = [](const timespec& a, const timespec& b) {
            return static_cast<double>(b.tv_sec - a.tv_sec) * 1e9 +
                   static_cast<double>(b.tv_nsec - a.tv_nsec);
        };
        // CPU time over wall time, in percent. On a loaded machine the thread gets less than a
        // full core, so the report is compared with this figure and not with 100.
        own_share = ns(cpu0, cpu1) / ns(wall0, wall1) * 100.0;
        phase.store(4);
        while (phase.load() != 5) {
        }
    }};
    while (phase.load() != 1) {
    }
    // Taken just before the measured second, so that the next report covers about the same stretch
    // as the thread's own clocks.
    EXPECT_TRUE(usage.Report(1.0).find("% of a core in all (") != std::string::npos);
    phase.store(2);
    std::this_thread::sleep_for(std::chrono::seconds{1});
    phase.store(3);
    while (phase.load() != 4) {
    }
    // The thread is still spinning in phase 4 here; once ended, it would no longer be among the
    // process's threads to be read.
    const std::string text = usage.Report(1.0);
    phase.store(5);
    // Joined before the ASSERT below, which returns on failure: destroying a thread that is still
    // joinable would end the whole test program.
    spinner.join();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, std::regex{"CpuSpinner ([0-9]+)%,"})) << text;
    const double shown = std::stod(m[1]);
    EXPECT_NEAR(shown, own_share, 10.0) << text;
}

} // namespace
