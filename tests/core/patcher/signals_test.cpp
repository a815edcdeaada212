#include "common/host/signals.h"
#include "common/logging/backend.h"
#include "core/signals.h"
#include "support/log_capture.h"
#include "support/test_env.h"
#include <atomic>
#include <chrono>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/sink.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// A page that faults on every access until a handler opens it.
struct GuardPage {
    GuardPage() {
        mem = static_cast<u8*>(mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    }
    ~GuardPage() { munmap(mem, 4096); }
    bool Holds(void* address) const { return address >= mem && address < mem + 4096; }
    u8* mem;
};

GuardPage* g_page = nullptr;
std::vector<int> g_calls;
std::atomic<uintptr_t> g_handler_stack{0};
std::vector<bool> g_writes;

bool Declines(void* context, void* address) {
    if (g_page && g_page->Holds(address)) {
        g_calls.push_back(1);
    }
    return false;
}

bool Opens(void* context, void* address) {
    if (!g_page || !g_page->Holds(address)) {
        return false;
    }
    int local = 0;
    g_handler_stack = reinterpret_cast<uintptr_t>(&local);
    g_calls.push_back(2);
    g_writes.push_back(Common::Host::IsWriteFault(context));
    // Reads open the page for reading only, so the write after them faults again.
    mprotect(g_page->mem, 4096, g_writes.back() ? PROT_READ | PROT_WRITE : PROT_READ);
    return true;
}

bool Duplicate(void* context, void* address) {
    if (g_page && g_page->Holds(address)) {
        g_calls.push_back(3);
    }
    return false;
}

TEST(SignalDispatch, AccessViolationGoesToHandlersInPriorityOrder) {
    auto& dispatch = Core::SignalDispatch::Instance();
    // Registered out of order; the second registration of priority 200 is ignored.
    EXPECT_TRUE(dispatch.RegisterAccessViolationHandler(Opens, 201));
    EXPECT_TRUE(dispatch.RegisterAccessViolationHandler(Declines, 200));
    EXPECT_FALSE(dispatch.RegisterAccessViolationHandler(Duplicate, 200));

    GuardPage page;
    g_page = &page;
    g_calls.clear();
    g_writes.clear();
    uintptr_t thread_stack = 0;
    // On a thread of its own, which has to bring its own alternate stack.
    std::thread worker{[&] {
        ASSERT_TRUE(Core::SignalDispatch::EnsureAltStack());
        int local = 0;
        thread_stack = reinterpret_cast<uintptr_t>(&local);
        const u32 before = *reinterpret_cast<volatile u32*>(page.mem + 16);
        *reinterpret_cast<volatile u32*>(page.mem + 16) = before + 0x1234;
    }};
    worker.join();
    g_page = nullptr;

    EXPECT_EQ(g_calls, (std::vector<int>{1, 2, 1, 2}));
    EXPECT_EQ(g_writes, (std::vector<bool>{false, true}));
    EXPECT_EQ(*reinterpret_cast<u32*>(page.mem + 16), 0x1234u);
    // The handler ran on the alternate stack, far from the interrupted one.
    const uintptr_t distance = g_handler_stack > thread_stack ? g_handler_stack - thread_stack
                                                              : thread_stack - g_handler_stack;
    EXPECT_GT(distance, 64u * 1024u);
}

TEST(SignalDispatchDeathTest, UnhandledFaultCrashesWithAReport) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child that dies runs this body again, so the report path must not be random.
    const std::filesystem::path report = std::filesystem::absolute("patcher_crash_report.dmp");
    std::filesystem::remove(report);
    Core::SignalDispatch::Instance().SetCrashReportPath(report.string());
    GuardPage page;
    EXPECT_DEATH(*reinterpret_cast<volatile u32*>(page.mem) = 1,
                 "Unhandled access violation .*\\n(.|\\n)*Call stack:");
    std::ifstream file{report};
    std::string first_line;
    std::getline(file, first_line);
    EXPECT_NE(first_line.find("Unhandled access violation"), std::string::npos) << first_line;
    Core::SignalDispatch::Instance().SetCrashReportPath("");
    std::filesystem::remove(report);
}

// A log that never comes back, as when the faulting thread held the log's lock or the heap's.
class StuckSink final : public spdlog::sinks::sink {
public:
    void log(const spdlog::details::log_msg&) override { Stall(); }
    void flush() override { Stall(); }
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

private:
    [[noreturn]] static void Stall() {
        while (true) {
            pause();
        }
    }
};

TEST(SignalDispatchDeathTest, FaultWhileTheLogIsStuckStillEndsTheProcessWithItsReport) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    GuardPage page;
    const auto fault_with_stuck_log = [&] {
        // A handler that waited on the log would hang: the alarm then ends the process with
        // another signal than the fault's.
        alarm(60);
        Core::SignalDispatch::Instance().SetCrashReportPath("");
        static ::Test::LogCapture started_log;
        Common::Log::SetCaptureSink(std::make_shared<StuckSink>());
        *reinterpret_cast<volatile u32*>(page.mem) = 1;
    };
    // Ended by the fault (or by the sanitizer's report of it), not by the alarm.
    const auto not_by_the_alarm = [](int status) {
        return !(WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM);
    };
    EXPECT_EXIT(fault_with_stuck_log(), not_by_the_alarm,
                "Unhandled access violation .*\\n(.|\\n)*Call stack:");
}

TEST(SignalDispatchDeathTest, AbortAndTerminateAreReportedOnce) {
    using testing::HasSubstr;
    using testing::Not;
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Core::SignalDispatch::Instance();
    EXPECT_DEATH(std::abort(), "The process ends: the abort signal");
    // terminate reports itself, then aborts without a second line.
    EXPECT_DEATH(std::terminate(), testing::AllOf(HasSubstr("std::terminate was called"),
                                                  Not(HasSubstr("the abort signal"))));
}

// The shutdown's wait for what fault handlers deferred: it does not return while an item
// posted before it still runs, and returns once that item has run.
std::atomic<bool> g_deferred_open{false};
std::atomic<u64> g_deferred_value{0};

TEST(SignalDispatch, WaitDeferredRunEndsOnceTheWorkPostedBeforeItRan) {
    Core::SignalDispatch::Instance();
    ASSERT_TRUE(Core::SignalDispatch::WaitDeferredRun(60'000'000'000)) << "an earlier item";
    g_deferred_open = false;
    g_deferred_value = 0;
    ASSERT_TRUE(Core::SignalDispatch::Defer(
        [](u64 a, u64, u64) {
            g_deferred_open.wait(false);
            g_deferred_value = a;
        },
        7, 0));
    EXPECT_FALSE(Core::SignalDispatch::WaitDeferredRun(20'000'000)) << "returned while it ran";
    g_deferred_open = true;
    g_deferred_open.notify_all();
    EXPECT_TRUE(Core::SignalDispatch::WaitDeferredRun(60'000'000'000));
    EXPECT_EQ(g_deferred_value.load(), 7u);
}

// The crash hook's shutdown runs on the reporting thread, inside an item: its wait counts that
// item as run and returns at once (it cannot wait for itself), where it once used up its limit.
std::atomic<int> g_wait_inside{-1};

TEST(SignalDispatch, WaitDeferredRunOnTheReportingThreadCountsItsOwnItemAsRun) {
    Core::SignalDispatch::Instance();
    ASSERT_TRUE(Core::SignalDispatch::WaitDeferredRun(60'000'000'000)) << "an earlier item";
    g_wait_inside = -1;
    ASSERT_TRUE(Core::SignalDispatch::Defer(
        [](u64, u64, u64) {
            // A limit that a wait for itself would use up, long enough to tell on any load.
            g_wait_inside = Core::SignalDispatch::WaitDeferredRun(3'000'000'000) ? 1 : 0;
        },
        0, 0));
    ASSERT_TRUE(Core::SignalDispatch::WaitDeferredRun(60'000'000'000));
    EXPECT_EQ(g_wait_inside.load(), 1) << "the wait on the reporting thread waited for itself";
}

TEST(SignalDispatch, WaitForPidWaitsForTheProcessToEnd) {
    // The child's 200 ms start when the parent has read its clock, so a parent that a loaded
    // machine holds up before the wait cannot find the child already gone.
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    const pid_t child = fork();
    if (child == 0) {
        close(go[1]);
        char byte;
        if (read(go[0], &byte, 1) != 1) {
            _exit(1);
        }
        usleep(200 * 1000);
        _exit(0);
    }
    ASSERT_GT(child, 0);
    close(go[0]);
    testing::internal::CaptureStderr();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(write(go[1], "g", 1), 1);
    close(go[1]);
    Core::WaitForPid(child);
    const auto waited = std::chrono::steady_clock::now() - start;
    const std::string output = testing::internal::GetCapturedStderr();
    EXPECT_GE(waited, std::chrono::milliseconds{150});
    EXPECT_EQ(output, "Waiting for process " + std::to_string(child) + " to exit...\n");
    waitpid(child, nullptr, 0);

    // A process that is gone: no line, no wait.
    testing::internal::CaptureStderr();
    Core::WaitForPid(child);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    // One that has ended but is not reaped yet (the launcher that started us still holds it):
    // nothing to wait for, so no line either.
    const pid_t ended = fork();
    if (ended == 0) {
        _exit(0);
    }
    ASSERT_GT(ended, 0);
    siginfo_t info{};
    ASSERT_EQ(waitid(P_PID, ended, &info, WEXITED | WNOWAIT), 0);
    testing::internal::CaptureStderr();
    Core::WaitForPid(ended);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    waitpid(ended, nullptr, 0);
}

} // namespace
