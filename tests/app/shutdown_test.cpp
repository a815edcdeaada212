// The one shutdown: a step that ends up calling Shutdown again on its own thread (as a fault
// inside a step does, through the crash hook) returns at once instead of waiting for itself,
// and a second thread's call waits for the first to finish; one stuck in a step is ended by its
// guard. Run in a child process: the shutdown is once per process, and a hang there ends the
// child by its alarm.
#include "emulator/emulator.h"
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>
#include <time.h>
#include <unistd.h>

namespace {

void ShutDownWithAStepThatReentersIt() {
    ::alarm(10);
    auto& emulator = Core::Emulator::GetInstance();
    static std::atomic<int> steps{0};
    static std::atomic<bool> other_saw_it_done{false};
    static std::thread other;
    emulator.SetExtraShutdownStep([] {
        steps.fetch_add(1);
        auto& self = Core::Emulator::GetInstance();
        self.Shutdown(); // on the shutting-down thread: returns at once
        if (self.IsShutDown()) {
            ::_exit(3); // the re-entered call ran the end of the shutdown itself
        }
        other = std::thread([] {
            Core::Emulator::GetInstance().Shutdown();
            other_saw_it_done = Core::Emulator::GetInstance().IsShutDown();
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    });
    emulator.Shutdown();
    other.join();
    if (!emulator.IsShutDown() || steps.load() != 1) {
        ::_exit(4);
    }
    if (!other_saw_it_done) {
        ::_exit(5); // the other thread's call returned before the shutdown was done
    }
    emulator.Shutdown(); // later calls return at once
    ::_exit(steps.load() == 1 ? 0 : 6);
}

TEST(EmulatorShutdown, ReenteredOnItsOwnThreadReturnsAndOthersWait) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(ShutDownWithAStepThatReentersIt(), ::testing::ExitedWithCode(0), "");
}

// The last guard: a shutdown stuck in a step (a wait without a stop) ends the process after
// its bound with the code it was to end with, saying what it still waited for.
void EndWithAStepThatNeverReturns() {
    ::alarm(60);
    auto& emulator = Core::Emulator::GetInstance();
    emulator.SetExtraShutdownStep([] {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::seconds{1});
        }
    });
    emulator.EndProcess(7);
}

TEST(EmulatorShutdown, OneThatDoesNotEndIsEndedByItsGuardWithItsExitCode) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(EndWithAStepThatNeverReturns(), ::testing::ExitedWithCode(7),
                "The shutdown has not ended after 10 s: it still waits for the program's own "
                "last step; the process ends with code 7");
}

// Two ends at once, as when the display goes and the game, its video out stopped by that
// shutdown, ends itself with its own status while the shutdown runs: the first end's status is
// the process's, whichever thread reaches the end of the process first.
void EndTwiceAtOnce() {
    ::alarm(10);
    auto& emulator = Core::Emulator::GetInstance();
    static std::atomic<pid_t> first{0};
    first = ::gettid();
    emulator.SetExtraShutdownStep([] {
        std::thread{[] { Core::Emulator::GetInstance().EndProcess(0); }}.detach();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    });
    // The first thread is slow at its last step, so the second one's end comes first.
    emulator.SetReleaseBeforeExit([] {
        if (::gettid() == first.load()) {
            const timespec pause{0, 300'000'000};
            ::nanosleep(&pause, nullptr);
        }
    });
    emulator.EndProcess(2);
}

TEST(EmulatorShutdown, TheFirstEndsStatusIsTheProcesss) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(EndTwiceAtOnce(), ::testing::ExitedWithCode(2), "");
}

} // namespace
