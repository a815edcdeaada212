#pragma once

// The frame-time profiler's per-flip bookkeeping, in the least form the GPU driver needs: the
// frame counter (perf_counters.h), the time busy-waited before submissions, and the
// alternating A/B windows. Every
// 10 s of flips ends a report window: its frames and spin per frame are logged, and while
// VANTOR_AB is set the A/B window flag is inverted, so the windows alternate between running
// the named variant (flag clear, the first window) and not running it (flag set).

#include <atomic>
#include <optional>
#include "common/perf_counters.h"
#include "common/types.h"

namespace Common::Perf {

/// Set during the A/B windows in which the variant VANTOR_AB names is off.
extern std::atomic<bool> AbOffWindow;

/// Adds busy-waited time to the spin total.
void AddSpinNs(u64 ns);
[[nodiscard]] u64 SpinTotalNs();

/// Once per executed flip (the vertical-blank thread): advances the frame counter.
void OnFlip();

/// The report windows' arithmetic over a given clock.
class ReportWindow {
public:
    static constexpr s64 LengthNs = 10'000'000'000;

    struct Report {
        u64 frames;
        double spin_us_per_frame;
    };

    /// A flip at now with the spin total so far; the window's report when this flip ends it.
    std::optional<Report> OnFlip(s64 now_ns, u64 spin_total_ns);

private:
    bool started = false;
    s64 start_ns = 0;
    u64 frames = 0;
    u64 spin_at_start = 0;
};

} // namespace Common::Perf
