#pragma once

// The frame-time report: at each flip of the game's display OnFlip measures the frame, warns
// about slow frames (and hands the worst to the stack sampler), keeps a running usual frame
// time and host-GPU busy share, and every 10 s writes a block of report lines over that window
// from the counters and zones of perf_counters.h. It also runs the A/B windows of VANTOR_AB
// and posts a per-thread CPU report to its report thread, so no flip waits for a report.

#include <atomic>
#include <optional>
#include <string>
#include "common/ab_variant.h"
#include "common/perf_counters.h"
#include "common/types.h"
#include "common/unique_function.h"

namespace Common::Perf {

namespace Detail {
extern std::atomic<bool> gpu_limited;
}
/// Whether the host GPU is the limit of the frame rate (the busy share's hysteresis at the
/// last flip); read by the buffer cache and the automatic quality.
[[nodiscard]] inline bool GpuLimited() {
    return Detail::gpu_limited.load(std::memory_order_relaxed);
}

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
    /// The smoothed busy share.
    double Busy() const { return smoothed; }

private:
    double smoothed = 0.0;
    bool limited = false;
};
/// Set during the A/B windows in which the variant VANTOR_AB names is off; inverted at each
/// periodic report while VANTOR_AB is set, so the first window runs with the variant.
extern std::atomic<bool> AbOffWindow;
/// An A/B toggle whose variant is asked for once: on, except in the off windows while its
/// variant is the one VANTOR_AB names.
class AbToggle {
public:
    explicit AbToggle(std::string_view variant) : selected{IsAbVariant(variant)} {}
    bool On() const { return !selected || !AbOffWindow.load(std::memory_order_relaxed); }

private:
    bool selected;
};
/// ns the graphics driver busy-waited before submits; taken by the A/B report line.
extern std::atomic<u64> SpinTime;

/// Adds busy-waited time to SpinTime.
inline void AddSpinNs(u64 ns) {
    SpinTime.fetch_add(ns, std::memory_order_relaxed);
}

/// Once per flip of the game's display, from one thread at a time.
void OnFlip();

/// Runs task on the report thread, after the tasks posted before it. The first call starts
/// the thread; it lives to the end of the process.
void PostReport(UniqueFunction<void> task);

/// The zone list of a report line: kinds by total time, longest first, "nothing recorded"
/// when none passes the thresholds.
std::string FormatReport(const Snapshot& window);

/// The per-thread CPU text since the previous call (seconds: the time since then, used when
/// the call cannot measure it itself). The first call takes the first readings.
std::string ReportProcessCpu(double seconds);

/// Receives slow frames of 100 ms or more (the frame's start, ns); installed by the stack
/// sampler. Null: nobody listens.
using SlowFrameSink = void (*)(u64 frame_start_ns);
void SetSlowFrameSink(SlowFrameSink sink);

/// What the frame report reaches outside itself; the process's own one logs, reads the
/// environment and posts to the report thread, tests record.
class ReportHooks {
public:
    virtual ~ReportHooks() = default;
    virtual void TakeSnapshot(Snapshot& out) = 0;
    virtual bool InfoEnabled() const = 0;
    virtual void Info(std::string line) = 0;
    virtual void Warn(std::string line) = 0;
    virtual void SlowFrame(u64 frame_start_ns) = 0;
    /// A frame of at least 1500 draws, for the automatic quality governor.
    virtual void NoteFrame(bool gpu_limited, double gpu_share) = 0;
    /// Queue the per-thread CPU report.
    virtual void PostCpuReport() = 0;
    /// VANTOR_AB as it is now; null when unset.
    virtual const char* AbSwitch() const = 0;
    /// Take the thread records' times (TakeThreadTimes).
    virtual std::vector<ThreadTimes> TakeThreadTimes() = 0;
};

/// The process-wide values the report writes; tests give their own.
struct ReportGlobals {
    std::atomic<u64>* flip_count = &FlipCount;
    std::atomic<bool>* gpu_limited = &Detail::gpu_limited;
    std::atomic<bool>* ab_off_window = &AbOffWindow;
    std::atomic<u64>* spin_time = &SpinTime;
};

/// The state of OnFlip and its arithmetic, over the flip times it is given.
class FrameReport {
public:
    static constexpr s64 ReportPeriodNs = 10'000'000'000;
    static constexpr s64 WarningWindowNs = 1'000'000'000;
    static constexpr u32 WarningsPerWindow = 4;

    explicit FrameReport(ReportHooks& hooks, ReportGlobals globals = {})
        : hooks{hooks}, globals{globals} {}

    void OnFlip(s64 now_ns);

    double Usual() const { return usual; }
    double GpuBusy() const { return gpu_state.Busy(); }

private:
    void WriteReport(s64 now_ns);
    void AbStep();
    void ClearWindow();

    ReportHooks& hooks;
    ReportGlobals globals;
    s64 last_flip = 0;
    s64 last_report = 0;
    s64 warning_start = 0;
    u32 warning_count = 0;
    double usual = 0.0;
    GpuLimitState gpu_state;
    u64 gpu_limited_frames = 0;
    u64 window_frames = 0;
    u64 window_slow = 0;
    double window_worst = 0.0;
    Snapshot window_sums{};
    Snapshot slow_sums{};
    Snapshot frame{};
};

} // namespace Common::Perf
