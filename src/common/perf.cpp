#include "common/perf.h"

#include <algorithm>
#include <cstdlib>
#include "common/auto_quality.h"
#include "common/logging/log.h"
#include "common/thread.h"

namespace Common::Perf {

std::atomic<bool> AbOffWindow{false};

namespace {
std::atomic<u64> g_spin_total_ns{0};
std::atomic<bool> g_gpu_limited{false};

// Feeds the automatic quality from the draw and GPU-busy counters (vertical-blank thread).
void NoteGpuLoad(s64 now_ns) {
    static GpuLimitState state;
    static s64 last_ns = 0;
    static u64 last_draws = 0;
    static u64 last_busy = 0;
    const u64 draws = SumCounter(Counter::Draws);
    const u64 busy = SumCounter(Counter::GpuBusyNs);
    const s64 frame_ns = last_ns != 0 ? now_ns - last_ns : 0;
    const u64 frame_draws = draws - last_draws;
    const u64 frame_busy = busy - last_busy;
    last_ns = now_ns;
    last_draws = draws;
    last_busy = busy;
    if (frame_ns <= 0) {
        return;
    }
    const auto frame = state.OnFrame(static_cast<u64>(frame_ns), frame_draws, frame_busy);
    g_gpu_limited.store(state.Limited(), std::memory_order_relaxed);
    if (frame) {
        AutoQuality::NoteFrame(frame->gpu_limited, frame->busy_share);
    }
}
} // namespace

bool GpuLimited() {
    return g_gpu_limited.load(std::memory_order_relaxed);
}

std::optional<GpuLimitState::Frame> GpuLimitState::OnFrame(u64 frame_ns, u64 draws,
                                                           u64 gpu_busy_ns) {
    if (frame_ns == 0) {
        return std::nullopt;
    }
    const double share =
        std::min(static_cast<double>(gpu_busy_ns) / static_cast<double>(frame_ns), 1.5);
    smoothed = 0.95 * smoothed + 0.05 * share;
    if (smoothed > 0.85) {
        limited = true;
    } else if (smoothed < 0.6) {
        limited = false;
    }
    if (draws <= GameplayDraws) {
        return std::nullopt;
    }
    return Frame{limited, share};
}

void AddSpinNs(u64 ns) {
    g_spin_total_ns.fetch_add(ns, std::memory_order_relaxed);
}

u64 SpinTotalNs() {
    return g_spin_total_ns.load(std::memory_order_relaxed);
}

std::optional<ReportWindow::Report> ReportWindow::OnFlip(s64 now_ns, u64 spin_total_ns) {
    if (!started) {
        started = true;
        start_ns = now_ns;
        spin_at_start = spin_total_ns;
    }
    ++frames;
    if (now_ns - start_ns < LengthNs) {
        return std::nullopt;
    }
    const Report report{frames, static_cast<double>(spin_total_ns - spin_at_start) /
                                    static_cast<double>(frames) / 1000.0};
    start_ns = now_ns;
    frames = 0;
    spin_at_start = spin_total_ns;
    return report;
}

void OnFlip() {
    FrameCounter().fetch_add(1, std::memory_order_relaxed);
    const s64 now = SteadyNowNs();
    NoteGpuLoad(now);
    static ReportWindow window;
    const auto report = window.OnFlip(now, SpinTotalNs());
    if (!report) {
        return;
    }
    // Read at each report: VANTOR_AB is asked afresh, as the variant switch itself does.
    const bool ab = std::getenv("VANTOR_AB") != nullptr;
    LOG_INFO(Render, "Frame window{}: {} frames, spin {:.2f} us per frame",
             ab ? (AbOffWindow.load() ? " (A/B off)" : " (A/B on)") : "", report->frames,
             report->spin_us_per_frame);
    if (ab) {
        AbOffWindow.store(!AbOffWindow.load());
    }
}

} // namespace Common::Perf
