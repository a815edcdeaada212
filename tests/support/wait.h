// Waiting for what another thread (a timer, a worker) does, with bounds generous enough for a
// loaded machine: a check that needs a time span measures it, so load can only lengthen it.
#pragma once

#include <chrono>
#include <thread>

namespace Test {

/// The bound of a wait for work that is sure to end (a queue draining, a frame being
/// recorded): it only keeps a hang from stalling the suite, so it leaves room for any load.
inline constexpr std::chrono::milliseconds HangLimit{60000};

/// Milliseconds from `since` until `check` holds, polled every millisecond; -1 when it still
/// does not hold after `limit` (by default the hang limit: what a test waits for without a
/// limit of its own is sure to come, however slowly a loaded machine brings it).
template <typename F>
double MsUntil(F&& check,
               std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now(),
               std::chrono::milliseconds limit = HangLimit) {
    while (!check()) {
        if (std::chrono::steady_clock::now() - since > limit) {
            return -1.0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds{1});
    }
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since)
        .count();
}

} // namespace Test
