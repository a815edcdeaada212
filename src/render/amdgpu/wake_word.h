#pragma once

#include <atomic>
#include <climits>
#include "common/host/futex.h"
#include "common/types.h"

namespace AmdGpu {

/// The memory-write wake word: a counter that grows after every GPU write to a label, and a
/// count of threads waiting for it to change. Waiters sleep on the word itself (futex).
class MemoryWakeWord {
public:
    [[nodiscard]] u32 Load() const noexcept { return word.load(std::memory_order_acquire); }

    /// Adds 1 and wakes every waiter, if any.
    void Bump() noexcept {
        word.fetch_add(1, std::memory_order_acq_rel);
        if (waiters.load(std::memory_order_acquire) != 0) {
            word.notify_all();
            // Sleepers of SleepFor wait on the word directly: notify_all alone reaches only
            // the waiters the library itself keeps count of.
            Common::Host::FutexWake(word, INT_MAX);
        }
    }

    /// A sleeper about to check its condition one last time and sleep, and the same gone.
    void AddWaiter() noexcept { waiters.fetch_add(1, std::memory_order_acq_rel); }
    void RemoveWaiter() noexcept { waiters.fetch_sub(1, std::memory_order_acq_rel); }
    /// Sleeps while the word still holds seen, at most ns; true when the time ran out.
    bool SleepFor(u32 seen, s64 ns) noexcept {
        return Common::Host::FutexWaitFor(word, seen, ns) == Common::Host::FutexResult::TimedOut;
    }

    /// Sleeps while the word still holds seen.
    void Wait(u32 seen) noexcept {
        waiters.fetch_add(1, std::memory_order_acq_rel);
        word.wait(seen, std::memory_order_acquire);
        waiters.fetch_sub(1, std::memory_order_acq_rel);
    }

    [[nodiscard]] bool HasWaiters() const noexcept {
        return waiters.load(std::memory_order_acquire) != 0;
    }

private:
    std::atomic<u32> word{0};
    std::atomic<u32> waiters{0};
};

/// The process-wide wake word, shared with the game hooks' label wait.
MemoryWakeWord& GetMemoryWakeWord();

} // namespace AmdGpu
