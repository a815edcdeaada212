#include "common/perf.h"

#include <cstdlib>
#include "common/logging/log.h"
#include "common/thread.h"

namespace Common::Perf {

std::atomic<bool> AbOffWindow{false};

namespace {
std::atomic<u64> g_spin_total_ns{0};
} // namespace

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
    static ReportWindow window;
    const auto report = window.OnFlip(SteadyNowNs(), SpinTotalNs());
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
