#pragma once

#include "common/types.h"
#include <atomic>
#include <chrono>
#include <cstdint>

namespace Libraries::Kernel {

/// The calling thread's hook for waits that a signal interrupted: run after the interruption
/// and before the wait goes on, so that deliveries pending for the thread run while it sleeps.
/// Does nothing until signal delivery installs one.
using WaitInterruptHook = void (*)();
void SetWaitInterruptHook(WaitInterruptHook hook);
void RunWaitInterruptHook();

/// A counting semaphore with a fixed maximum, starting at 0. Posts beyond the maximum are
/// dropped (the count saturates), so a wake-up that arrives together with others is never an
/// error. Waits are interruptible: a signal handler may run during them, after which the wait
/// resumes with its remaining time. Neither copied nor moved.
class Semaphore {
public:
    explicit Semaphore(s32 max_count) : max{max_count} {}
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    /// Posts one count (none when the count is already at the maximum).
    void release();
    /// Posts one count as release() does but leaves waking a sleeper to the caller: the word
    /// to pass to Common::Host::FutexWake(word, 1), or null when nobody sleeps on it. For a
    /// semaphore that may be gone once a waiter took the count: the wake names the word's
    /// address only, so the caller can finish its last touch of the owner first.
    std::atomic<u32>* ReleaseDeferringWake();
    /// Waits without limit for one count.
    void acquire();
    /// Takes one count if one is there; never waits.
    bool try_acquire();
    /// Waits at most ns nanoseconds for one count, then makes one last non-waiting try.
    bool try_acquire_for_ns(s64 ns);

    template <typename Rep, typename Period>
    bool try_acquire_for(std::chrono::duration<Rep, Period> d) {
        return try_acquire_for_ns(ClampedNs(d));
    }

    s32 Count() const { return static_cast<s32>(count.load(std::memory_order_relaxed)); }

private:
    template <typename Rep, typename Period>
    static s64 ClampedNs(std::chrono::duration<Rep, Period> d) {
        using namespace std::chrono;
        const auto limit = duration_cast<duration<Rep, Period>>(nanoseconds::max());
        if (d >= limit) {
            return nanoseconds::max().count();
        }
        return duration_cast<nanoseconds>(d).count();
    }

    std::atomic<u32> count{0};
    std::atomic<u32> waiters{0};
    const s32 max;
};

/// Monotonic clock in nanoseconds.
s64 MonotonicNs();
/// a + b saturated to the s64 range (b >= 0).
constexpr s64 SaturatingAdd(s64 a, s64 b) {
    return a > INT64_MAX - b ? INT64_MAX : a + b;
}

} // namespace Libraries::Kernel
