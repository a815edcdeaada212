#pragma once

// Call sites that log only some of their lines (the first few, then a sample) count them in a
// word of their own: the limits' generation in the high half, the lines counted in it in the
// low half. A site counts afresh once the generation moved on.

#include <atomic>
#include "common/types.h"

namespace Common::Log {

extern std::atomic<u32> LineLimitGeneration;

/// Counts one more line of the site: how many it counted before this one since the limits were
/// last reset (0 for its first).
[[nodiscard]] inline u32 CountLimitedLine(std::atomic<u64>& site) noexcept {
    const u64 generation = LineLimitGeneration.load(std::memory_order_relaxed);
    u64 state = site.load(std::memory_order_relaxed);
    while (true) {
        const bool current = (state >> 32) == generation;
        const u64 next = current ? state + 1 : (generation << 32) | 1;
        if (site.compare_exchange_weak(state, next, std::memory_order_relaxed)) {
            return current ? static_cast<u32>(state) : 0;
        }
    }
}

/// Starts every limited site's count afresh, as in a new process (tests, between cases).
void ResetLineLimits() noexcept;

} // namespace Common::Log
