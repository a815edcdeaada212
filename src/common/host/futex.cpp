/*
 * Wraps the raw futex system call in private (one-process) waits and wakes. Each wait hands the
 * call's return value straight to ResultOf, which reads errno, so no other call may come in
 * between. A process-wide counter records the system calls; a wait that returns before reaching
 * the kernel is not counted.
 */
#include "common/host/futex.h"

#include <cerrno>
#include <climits>
#include <ctime>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Common::Host {

namespace {

std::atomic<u64> g_futex_calls{0};

long Futex(std::atomic<u32>& word, int op, u32 value, const timespec* timeout, u32 mask) {
    static_assert(sizeof(std::atomic<u32>) == sizeof(u32));
    g_futex_calls.fetch_add(1, std::memory_order_relaxed);
    return syscall(SYS_futex, reinterpret_cast<u32*>(&word), op, value, timeout, nullptr, mask);
}

FutexResult ResultOf(long rc, bool timed) {
    if (rc == 0) {
        return FutexResult::Woken;
    }
    switch (errno) {
    case EINTR:
        return FutexResult::Interrupted;
    case ETIMEDOUT:
        return timed ? FutexResult::TimedOut : FutexResult::Woken;
    default: // EAGAIN: the word changed before the wait began
        return FutexResult::Woken;
    }
}

} // namespace

FutexResult FutexWait(std::atomic<u32>& word, u32 expected) noexcept {
    return ResultOf(Futex(word, FUTEX_WAIT_PRIVATE, expected, nullptr, 0), false);
}

FutexResult FutexWaitFor(std::atomic<u32>& word, u32 expected, s64 ns) noexcept {
    if (ns <= 0) {
        return FutexResult::TimedOut;
    }
    // FUTEX_WAIT takes a relative time, split here into whole seconds and the rest: 1'500'000'000
    // ns becomes 1 s and 500'000'000 ns.
    const timespec timeout{static_cast<time_t>(ns / 1'000'000'000),
                           static_cast<long>(ns % 1'000'000'000)};
    return ResultOf(Futex(word, FUTEX_WAIT_PRIVATE, expected, &timeout, 0), true);
}

FutexResult FutexWaitUntilRealtime(std::atomic<u32>& word, u32 expected, s64 sec,
                                   s64 nsec) noexcept {
    // The kernel rejects negative seconds with EINVAL, which ResultOf would report as Woken, and a
    // caller's loop would then spin.
    if (sec < 0) {
        return FutexResult::TimedOut;
    }
    const timespec deadline{static_cast<time_t>(sec), static_cast<long>(nsec)};
    // The bitset wait takes an absolute deadline, unlike the plain one; matching any bit lets
    // FutexWake's ordinary wake reach it.
    return ResultOf(Futex(word, FUTEX_WAIT_BITSET_PRIVATE | FUTEX_CLOCK_REALTIME, expected,
                          &deadline, FUTEX_BITSET_MATCH_ANY),
                    true);
}

void FutexWake(std::atomic<u32>& word, s32 count) noexcept {
    Futex(word, FUTEX_WAKE_PRIVATE, static_cast<u32>(count), nullptr, 0);
}

u64 FutexCallCount() noexcept {
    return g_futex_calls.load(std::memory_order_relaxed);
}

} // namespace Common::Host
