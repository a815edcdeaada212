#pragma once

#include "common/types.h"
#include <atomic>

// Waits and wakes on a 32-bit word shared by the threads of this process. A wait sleeps only
// while the word still holds the expected value; every wait may also end early (a wake, a
// signal, a spurious return), so callers re-check their condition in a loop.
namespace Common::Host {

enum class FutexResult {
    Woken,       ///< woken, or the word no longer held the expected value
    TimedOut,    ///< the time ran out
    Interrupted, ///< a signal handler ran on this thread during the wait
};

/// Sleeps while word == expected, without a time limit.
FutexResult FutexWait(std::atomic<u32>& word, u32 expected) noexcept;
/// Sleeps while word == expected, at most ns nanoseconds on the monotonic clock (0 or less
/// returns TimedOut at once).
FutexResult FutexWaitFor(std::atomic<u32>& word, u32 expected, s64 ns) noexcept;
/// Sleeps while word == expected, until the absolute real-time clock reaches sec/nsec.
FutexResult FutexWaitUntilRealtime(std::atomic<u32>& word, u32 expected, s64 sec,
                                   s64 nsec) noexcept;
/// Wakes up to count threads sleeping on word.
void FutexWake(std::atomic<u32>& word, s32 count) noexcept;

/// Futex system calls made by this process so far (waits and wakes), for measurements.
u64 FutexCallCount() noexcept;

} // namespace Common::Host
