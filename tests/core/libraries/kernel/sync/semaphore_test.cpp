// The host semaphore: counts, saturation, bounded waits and interrupted waits.
#include "core/libraries/kernel/sync/semaphore.h"
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <thread>

namespace Kernel = Libraries::Kernel;
using namespace std::chrono_literals;

TEST(HostSemaphore, PostsAreKeptUpToTheMaximum) {
    Kernel::Semaphore sema{2};
    EXPECT_FALSE(sema.try_acquire());
    // A cancellation, a signal and a post may all arrive together: the third is dropped.
    sema.release();
    // The maximum is 2, so with a count starting at 0 the third release changes nothing, and
    // exactly two acquires succeed below.
    sema.release();
    sema.release();
    EXPECT_EQ(sema.Count(), 2);
    sema.acquire(); // a post that came before the wait is not lost
    EXPECT_TRUE(sema.try_acquire());
    EXPECT_FALSE(sema.try_acquire());
}

TEST(HostSemaphore, BoundedWaits) {
    Kernel::Semaphore sema{1};
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(sema.try_acquire_for(0us));
    EXPECT_FALSE(sema.try_acquire_for(-5ms));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms) << "no wait for <= 0";

    start = std::chrono::steady_clock::now();
    // Only the lower bound is checked: a wait must not end early, but a busy machine may end it
    // late.
    EXPECT_FALSE(sema.try_acquire_for(3ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 3ms);

    std::thread poster([&] {
        std::this_thread::sleep_for(20ms);
        sema.release();
    });
    // A thousand years is 8,760,000 hours, about 3.2e19 ns, more than a signed 64-bit count can
    // hold (about 9.2e18). The post after 20 ms is what ends the wait.
    EXPECT_TRUE(sema.try_acquire_for(std::chrono::hours(24 * 365 * 1000)))
        << "a far-off limit waits instead of overflowing";
    poster.join();
}

namespace {

std::atomic<int> g_hook_runs{0};
void CountHook() {
    g_hook_runs++;
}
// Does nothing, but has to be installed: the default action of SIGUSR1 would end the process.
void EmptyHandler(int) {}

} // namespace

TEST(HostSemaphore, InterruptedWaitRunsTheThreadsHookAndWaitsOn) {
    struct sigaction action {};
    struct sigaction old {};
    action.sa_handler = &EmptyHandler; // no SA_RESTART: the futex wait ends with EINTR
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, &old), 0);

    Kernel::Semaphore sema{2};
    std::atomic<bool> done{false};
    g_hook_runs = 0;
    std::thread waiter([&] {
        // Set from inside the waiter because the hook belongs to the calling thread.
        Kernel::SetWaitInterruptHook(&CountHook);
        sema.acquire();
        done = true;
        Kernel::SetWaitInterruptHook(nullptr);
    });
    const auto handle = waiter.native_handle();
    const auto until = std::chrono::steady_clock::now() + 10s;
    // A signal that arrives before the waiter sleeps in acquire interrupts nothing, so it is sent
    // again until the hook has run. The 10 s limit keeps a failure from hanging here.
    while (g_hook_runs.load() == 0 && std::chrono::steady_clock::now() < until) {
        pthread_kill(handle, SIGUSR1);
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_GT(g_hook_runs.load(), 0);
    EXPECT_FALSE(done.load()) << "the wait goes on after the hook";
    sema.release();
    waiter.join();
    EXPECT_TRUE(done.load());
    sigaction(SIGUSR1, &old, nullptr);
}
