/*
 * Checks the thread helpers against the real host: names, core choice, clock arithmetic, sleeping
 * and priorities. Functions that decide from given numbers or texts are tested with fixed tables,
 * and those that act on a thread mostly run on a short-lived one, so its name or lost rights do
 * not stay with the test runner. Some tests change state of the whole process, such as a signal
 * handler or a resource limit, and put it back at their end.
 */
#include <linux/capability.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <csignal>
#include <thread>
#include <gtest/gtest.h>
#include "common/host/debugger.h"
#include "common/host/thread.h"
#include "common/thread.h"
#include "support/log_capture.h"
#include "support/test_env.h"

namespace {

// Reads the name the host holds for the calling thread, so it must be called on the thread being
// tested. Linux keeps at most 15 bytes of a name.
std::string HostName() {
    std::string name;
    EXPECT_TRUE(Common::Host::GetCurrentHostThreadName(name));
    return name;
}

TEST(ThreadNames, FullNameForTheLogShortNameForTheHost) {
    std::thread([] {
        Common::SetCurrentThreadName("VantorEmberlin:GpuCommandProcessor");
        EXPECT_EQ(Common::GetCurrentThreadName(), "VantorEmberlin:GpuCommandProcessor");
        // The host is given the name after the program's prefix (the prefix alone fills 15).
        EXPECT_EQ(HostName(), "GpuCommandProce");
        // With nothing after the prefix, the prefix itself is the host name; cutting it would
        // leave an empty one.
        Common::SetCurrentThreadName("VantorEmberlin:");
        EXPECT_EQ(HostName(), "VantorEmberlin:");
        // A host name of its own; the log keeps the whole name.
        Common::SetCurrentThreadName("VantorEmberlin:AudioOutputThread:0x7f00aa", "AudioOut:3");
        EXPECT_EQ(HostName(), "AudioOut:3");
        EXPECT_EQ(Common::GetCurrentThreadName(), "VantorEmberlin:AudioOutputThread:0x7f00aa");

        // Cut at a character boundary: the two-byte letter at bytes 14-15 is left out whole.
        Common::SetCurrentThreadName("AudioOutputThr\xc3\xa9:1");
        EXPECT_EQ(HostName(), "AudioOutputThr");
    }).join();
}

TEST(ThreadNames, RunningFiberIsAppended) {
    std::thread([] {
        Common::SetCurrentThreadName("Game:Main");
        Common::SetCurrentFiberName("F");
        EXPECT_EQ(Common::GetCurrentThreadName(), "Game:Main@@F");
        Common::SetCurrentFiberName(std::string(40, 'x'));
        // A fiber name is cut to 31 characters, and the thread's own name before the mark stays
        // whole.
        EXPECT_EQ(Common::GetCurrentThreadName(), "Game:Main@@" + std::string(31, 'x'));
        Common::SetCurrentFiberName("");
        EXPECT_EQ(Common::GetCurrentThreadName(), "Game:Main");
    }).join();
}

TEST(ThreadNames, UnnamedThreadShowsTheHostName) {
    std::thread([] {
        // The name is given to the host directly, so there is no full name to show and the host's
        // is used.
        pthread_setname_np(pthread_self(), "sdl-audio");
        EXPECT_EQ(Common::GetCurrentThreadName(), "sdl-audio");
    }).join();
}

TEST(ThreadNames, RenameFromAnotherThreadIsSeenByTheLog) {
    std::mutex mutex;
    std::condition_variable cv;
    // Stage 1 means the guest has named itself, stage 2 that the renames are done. Without the
    // first, the guest's own naming could overwrite a rename; without the second, it could read
    // its name too early.
    int stage = 0;
    std::string seen;
    std::thread guest([&] {
        Common::SetCurrentThreadName("Game:Worker");
        std::unique_lock lock{mutex};
        stage = 1;
        cv.notify_all();
        // Waiting here also keeps the guest alive, so its handle stays valid for the renames.
        cv.wait(lock, [&] { return stage == 2; });
        seen = Common::GetCurrentThreadName();
    });
    {
        std::unique_lock lock{mutex};
        cv.wait(lock, [&] { return stage == 1; });
        Common::SetThreadName(guest.native_handle(), "Game:RenamedWorker");
        // Room for the host's 15 bytes and the terminating zero.
        char host[16]{};
        pthread_getname_np(guest.native_handle(), host, sizeof(host));
        EXPECT_STREQ(host, "Game:RenamedWor");
        Common::SetThreadName(guest.native_handle(), "VantorEmberlin:Renamed");
        pthread_getname_np(guest.native_handle(), host, sizeof(host));
        EXPECT_STREQ(host, "Renamed");
        // Set again because the rename before it replaced the full name as well; the guest must
        // see the last one.
        Common::SetThreadName(guest.native_handle(), "Game:RenamedWorker");
        stage = 2;
        cv.notify_all();
    }
    guest.join();
    EXPECT_EQ(seen, "Game:RenamedWorker");
}

TEST(FewCores, SwitchThenHardwareCount) {
    struct Case {
        const char* env;
        u32 threads;
        bool want;
    };
    // A value that starts with 0 says no even with 4 threads, and "1" or "yes" says yes even with
    // 64. Without a setting the thread count decides, and a count of 0 is not taken as few.
    constexpr Case Cases[] = {
        {"0", 4, false}, {"0abc", 4, false}, {"1", 64, true},    {"yes", 64, true},
        {"", 8, true},   {"", 12, false},    {nullptr, 1, true}, {nullptr, 0, false},
    };
    for (const auto& c : Cases) {
        SCOPED_TRACE(testing::Message() << (c.env ? c.env : "unset") << " " << c.threads);
        EXPECT_EQ(Common::HasFewCores(c.env, c.threads), c.want);
    }
    ::Test::ScopedEnv env("VANTOR_FEW_CORES", "0");
    EXPECT_FALSE(Common::HasFewCores());
}

TEST(SpreadCores, RolesSkipTheFirstCoreAndWrap) {
    // The results follow 1 + role % (cores - 1): role 3 on 4 cores wraps to core 1. With one core
    // or none nothing is left after skipping the first, so there is no value.
    EXPECT_EQ(Common::PickSpreadCore(0, 4), 1u);
    EXPECT_EQ(Common::PickSpreadCore(1, 4), 2u);
    EXPECT_EQ(Common::PickSpreadCore(2, 4), 3u);
    EXPECT_EQ(Common::PickSpreadCore(3, 4), 1u);
    EXPECT_EQ(Common::PickSpreadCore(5, 2), 1u);
    EXPECT_FALSE(Common::PickSpreadCore(0, 1).has_value());
    EXPECT_FALSE(Common::PickSpreadCore(0, 0).has_value());
    // Whatever the host, spreading never fails the caller.
    std::thread([] { Common::SpreadCurrentThread(1); }).join();
}

TEST(CpuSets, FastestClassIsPerformanceNextIsEfficiency) {
    using Common::CpuClassEntry;
    {
        // Each entry is a processor's id and its class; a higher class is a faster one.
        const CpuClassEntry entries[] = {{0, 1}, {1, 1}, {2, 0}, {3, 0}};
        const auto info = Common::BuildCpuSetInfo(entries);
        EXPECT_TRUE(info.hybrid);
        EXPECT_EQ(info.performance_ids, (std::vector<u32>{0, 1}));
        EXPECT_EQ(info.efficiency_ids, (std::vector<u32>{2, 3}));
        ASSERT_GE(info.performance_map.size(), 2u);
        // The map is indexed by processor id, unlike the lists, which hold the ids.
        EXPECT_EQ(info.performance_map[1], 1);
    }
    {
        // Three classes: 2 is performance and 1, the next one down, is efficiency. Processor 2 in
        // the slowest class appears in neither list.
        const CpuClassEntry entries[] = {{0, 2}, {1, 1}, {2, 0}, {3, 2}};
        const auto info = Common::BuildCpuSetInfo(entries);
        EXPECT_TRUE(info.hybrid);
        EXPECT_EQ(info.performance_ids, (std::vector<u32>{0, 3}));
        EXPECT_EQ(info.efficiency_ids, (std::vector<u32>{1}));
    }
    {
        // With a single class the host is not hybrid, and all its processors are listed as
        // performance ones.
        const CpuClassEntry entries[] = {{0, 0}, {1, 0}};
        const auto info = Common::BuildCpuSetInfo(entries);
        EXPECT_FALSE(info.hybrid);
        EXPECT_EQ(info.performance_ids.size(), 2u);
    }
    EXPECT_FALSE(Common::BuildCpuSetInfo({}).hybrid);
    // On a host that is not hybrid there is nothing to pin to, so pinning reports false, yet the
    // current processor counts as a performance one.
    if (!Common::ReadCpuSets().hybrid) {
        EXPECT_FALSE(Common::PinCurrentThreadToPerformanceCores());
        EXPECT_TRUE(Common::IsCurrentProcessorPerformanceCore());
    }
}

TEST(HostProcessorList, RangesAndSingles) {
    EXPECT_EQ(Common::Host::ParseProcessorList("0-3,8,10-11\n"),
              (std::vector<u32>{0, 1, 2, 3, 8, 10, 11}));
    EXPECT_EQ(Common::Host::ParseProcessorList("5"), (std::vector<u32>{5}));
    // A part that is no number, runs backwards or lacks its end is skipped, and the parts after it
    // are still read.
    EXPECT_EQ(Common::Host::ParseProcessorList("x,3-1,2-,4"), (std::vector<u32>{4}));
    EXPECT_TRUE(Common::Host::ParseProcessorList("").empty());
    // A range is cut short, here after 4097 entries, so a huge one cannot fill memory.
    EXPECT_EQ(Common::Host::ParseProcessorList("0-4294967295").size(), 4097u);
}

TEST(HostDebugger, TracerPidField) {
    // The text has the form of Linux's /proc status file, where TracerPid is the tracing process
    // and 0 means none. A missing field reads as 0 too.
    EXPECT_EQ(Common::Host::ParseTracerPid("Name:\tx\nTracerPid:\t4242\nUid:\t0\n"), 4242u);
    EXPECT_EQ(Common::Host::ParseTracerPid("Name:\tx\nTracerPid:\t0\n"), 0u);
    EXPECT_EQ(Common::Host::ParseTracerPid("Name:\tx\n"), 0u);
    // Holds only while the tests themselves are not run under a debugger.
    EXPECT_FALSE(Common::Host::IsDebuggerAttached());
}

// 299,995,000 ticks in 100 ms are 2,999,950,000 Hz, exactly halfway between two steps, and go up;
// one hertz less goes down. In the long sample, ticks times a billion would be 5 * 10^19, more
// than 64 bits hold.
TEST(TscFrequency, RoundsToTheNearest100kHzHalvesUp) {
    // 100 ms samples: 2.99995 GHz and 2.999949999 GHz.
    EXPECT_EQ(Common::TscFrequencyFromSample(299'995'000, 100'000'000), 3'000'000'000u);
    EXPECT_EQ(Common::TscFrequencyFromSample(2'999'949'999, 1'000'000'000), 2'999'900'000u);
    // Large tick counts over long samples do not overflow.
    EXPECT_EQ(Common::TscFrequencyFromSample(50'000'000'000, 10'000'000'000), 5'000'000'000u);
    // A sample of no length gives 0 instead of a division by zero.
    EXPECT_EQ(Common::TscFrequencyFromSample(1, 0), 0u);
}

TEST(HexString, PaddedToTheWidthLongerValuesWhole) {
    // The width counts bytes, so 2 asks for four digits. 0x12345 needs five and is not cut.
    EXPECT_EQ(Common::ToHexString(0x1f, 2), "001f");
    EXPECT_EQ(Common::ToHexString(0x12345, 2), "12345");
    EXPECT_EQ(Common::ToHexString(0xABCDEF, 4), "00abcdef");
    EXPECT_EQ(Common::ToHexString(0, 0), "0");
}

TEST(PreciseSleep, SleepsAtLeastTheDurationAndReportsWhatIsLeft) {
    // Starts at a value other than 0, so the check below proves that the sleep wrote it.
    u64 remaining = 123;
    const s64 start = Common::SteadyNowNs();
    EXPECT_TRUE(Common::HighResolutionSleep(2'000'000, &remaining));
    EXPECT_GE(Common::SteadyNowNs() - start, 2'000'000);
    EXPECT_EQ(remaining, 0u);

    EXPECT_TRUE(Common::HighResolutionSleep(50, &remaining));
    // A negative duration counts as already over: the call succeeds with nothing left.
    EXPECT_TRUE(Common::HighResolutionSleep(-5'000'000, &remaining));
    EXPECT_EQ(remaining, 0u);
}

// The handler does nothing but has to be installed, as the default action of SIGUSR1 ends the
// process.
void IgnoreSignal(int) {}

TEST(PreciseSleep, SignalEndsOnlyAnAlertableSleep) {
    struct sigaction action {};
    action.sa_handler = IgnoreSignal;
    struct sigaction previous {};
    sigaction(SIGUSR1, &action, &previous);
    for (const bool alertable : {true, false}) {
        SCOPED_TRACE(alertable);
        bool completed = !alertable;
        u64 remaining = 0;
        std::atomic<bool> done{false};
        std::thread sleeper([&] {
            completed = Common::HighResolutionSleep(100'000'000, &remaining, alertable);
            done = true;
        });
        // Signals keep coming until the sleep ends, so one that lands before the sleep
        // started cannot make the test pass or fail by chance.
        while (!done) {
            // An alertable sleep ends at the first signal that reaches it; the other has to
            // outlast about twenty of them in its 100 ms. The thread is joined only after the
            // loop, so its handle is still valid here even when it has finished.
            pthread_kill(sleeper.native_handle(), SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        sleeper.join();
        EXPECT_EQ(completed, !alertable);
        if (alertable) {
            // The interrupted sleep must report the time it did not sleep.
            EXPECT_GT(remaining, 0u);
        } else {
            EXPECT_EQ(remaining, 0u);
        }
    }
    sigaction(SIGUSR1, &previous, nullptr);
}

/// Makes the calling thread an ordinary user's as far as priorities go: no right to raise one
/// past the nice limit (capabilities are the thread's own; the limit, lowered to 0, is the
/// process's and comes back with the returned guard).
bool DropTheRightToRaisePriorities() {
    // Process id 0 means the calling thread. This version of the interface spreads the
    // capabilities over two 32-bit words, hence the array of two below.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &header, data) != 0) {
        return false;
    }
    // The capability's number picks the word and the bit in it. The other capabilities are written
    // back as they were read.
    data[CAP_SYS_NICE / 32].effective &= ~(1u << (CAP_SYS_NICE % 32));
    return syscall(SYS_capset, &header, data) == 0;
}

TEST(ThreadPriority, ARefusedRaiseIsSaidOnceAtInfo) {
    rlimit nice{};
    ASSERT_EQ(getrlimit(RLIMIT_NICE, &nice), 0);
    // Only the soft limit goes to 0. The hard one is kept, since a process without privileges
    // could not raise it again to restore the limit.
    const rlimit none{0, nice.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_NICE, &none), 0);
    ::Test::LogCapture log;
    // Two threads with the same name are refused, yet one line is expected. Each gives up the
    // right for itself alone, so the test's thread keeps its own.
    for (int i = 0; i < 2; ++i) {
        std::thread([] {
            Common::SetCurrentThreadName("VantorEmberlin:AudioOutputThread:0x1", "AudioOut:0");
            ASSERT_TRUE(DropTheRightToRaisePriorities());
            EXPECT_FALSE(Common::SetCurrentThreadHighPriority());
        }).join();
    }
    // The limit belongs to the whole process, so later tests would run under it if it were not
    // restored.
    ASSERT_EQ(setrlimit(RLIMIT_NICE, &nice), 0);
    const std::string said = "run at normal priority: the host refused a raised one for "
                             "VantorEmberlin:AudioOutputThread:0x1";
    EXPECT_EQ(log.Count(said), 1u);
    for (const auto& line : log.Lines()) {
        if (line.text.find(said) != std::string::npos) {
            EXPECT_EQ(line.level, Common::Log::Level::Info);
        }
    }
}

TEST(PacingTimer, OversleepShortensTheNextCycle) {
    Common::PacingTimer timer{5'000'000};
    // Set by hand, so the test does not depend on how late the host really wakes the thread.
    timer.debt = 2'000'000;
    timer.Sleep();
    EXPECT_LE(timer.debt, 0);
    EXPECT_GT(timer.last_wake, 0);

    // A negative debt is not slept off: the cycle runs at once and the debt stays.
    timer.debt = -200'000'000;
    const s64 before = Common::SteadyNowNs();
    timer.Sleep();
    // The bound is loose on purpose: far above one 5 ms cycle on a busy host, but half of what
    // sleeping for the size of the debt would take.
    EXPECT_LT(Common::SteadyNowNs() - before, 100'000'000);
    EXPECT_LE(timer.debt, -200'000'000);
}

} // namespace
