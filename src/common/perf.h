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

/// Whether the GPU is the limit of the frame rate: the profiler's state at the last flip.
[[nodiscard]] bool GpuLimited();

/// The GPU-limited state's arithmetic. The frame's busy share (GPU busy time over the frame
/// time, at most 1.5) is smoothed (0.95 old, 0.05 new); the state turns on above 0.85 and off
/// below 0.6. Frames with more than GameplayDraws draws count as gameplay.
class GpuLimitState {
public:
    static constexpr u64 GameplayDraws = 1499;

    struct Frame {
        bool gpu_limited;
        double busy_share;
    };

    /// One flip (frame_ns above 0); the frame for the automatic quality when it is gameplay.
    std::optional<Frame> OnFrame(u64 frame_ns, u64 draws, u64 gpu_busy_ns);
    bool Limited() const { return limited; }

private:
    double smoothed = 0.0;
    bool limited = false;
};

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
