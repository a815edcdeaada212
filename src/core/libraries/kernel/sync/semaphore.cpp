// The host semaphore under every kernel wait: a count word with futex sleeps. The count and
// the waiter count are atomics with sequentially consistent updates, so a post either sees a
// sleeper and wakes it or the sleeper's futex sees the new count and does not sleep.
#include "core/libraries/kernel/sync/semaphore.h"

#include "common/host/futex.h"
#include <time.h>

namespace Libraries::Kernel {

namespace {

void NoHook() {}

thread_local WaitInterruptHook g_wait_hook = &NoHook;

} // namespace

void SetWaitInterruptHook(WaitInterruptHook hook) {
    g_wait_hook = hook ? hook : &NoHook;
}

void RunWaitInterruptHook() {
    g_wait_hook();
}

s64 MonotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<s64>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

void Semaphore::release() {
    if (std::atomic<u32>* const word = ReleaseDeferringWake()) {
        Common::Host::FutexWake(*word, 1);
    }
}

std::atomic<u32>* Semaphore::ReleaseDeferringWake() {
    u32 value = count.load(std::memory_order_relaxed);
    do {
        if (static_cast<s32>(value) >= max) {
            return nullptr;
        }
    } while (!count.compare_exchange_weak(value, value + 1, std::memory_order_seq_cst,
                                          std::memory_order_relaxed));
    return waiters.load(std::memory_order_seq_cst) != 0 ? &count : nullptr;
}

bool Semaphore::try_acquire() {
    u32 value = count.load(std::memory_order_relaxed);
    while (value != 0) {
        if (count.compare_exchange_weak(value, value - 1, std::memory_order_acquire,
                                        std::memory_order_relaxed)) {
            return true;
        }
    }
    return false;
}

void Semaphore::acquire() {
    while (!try_acquire()) {
        waiters.fetch_add(1, std::memory_order_seq_cst);
        const auto result = Common::Host::FutexWait(count, 0);
        waiters.fetch_sub(1, std::memory_order_seq_cst);
        if (result == Common::Host::FutexResult::Interrupted) {
            RunWaitInterruptHook();
        }
    }
}

bool Semaphore::try_acquire_for_ns(s64 ns) {
    if (ns <= 0) {
        return try_acquire();
    }
    const s64 deadline = SaturatingAdd(MonotonicNs(), ns);
    for (;;) {
        if (try_acquire()) {
            return true;
        }
        const s64 left = deadline - MonotonicNs();
        if (left <= 0) {
            break;
        }
        waiters.fetch_add(1, std::memory_order_seq_cst);
        const auto result = Common::Host::FutexWaitFor(count, 0, left);
        waiters.fetch_sub(1, std::memory_order_seq_cst);
        if (result == Common::Host::FutexResult::Interrupted) {
            RunWaitInterruptHook();
        }
    }
    return try_acquire();
}

} // namespace Libraries::Kernel
