/*
 * Adds up time-stamp ticks per slot in two places: a StageBTimes that covers one report window,
 * and process-wide atomics that nothing here resets. Add feeds both, StageBTotals copies the
 * atomics out, and the Describe functions turn window sums into text per frame. A separate atomic
 * flag hands out the import probe a single time.
 */
#include "render/vulkan/vk_stage_b_times.h"

#include <algorithm>
#include <atomic>
#include <fmt/format.h>

namespace Render::Vk {

namespace {

std::array<std::atomic<u64>, NumStageBSlots>& Totals() {
    static std::array<std::atomic<u64>, NumStageBSlots> totals{};
    return totals;
}

} // namespace

void StageBTimes::Add(StageBSlot slot, u64 record_ticks) {
    const auto i = static_cast<std::size_t>(slot);
    ticks[i] += record_ticks;
    ++counts[i];
    // Relaxed is enough: the sum orders no other data, and fetch_add loses no ticks when several
    // threads add at once.
    Totals()[i].fetch_add(record_ticks, std::memory_order_relaxed);
}

AmdGpu::PhaseCounters StageBTotals() {
    AmdGpu::PhaseCounters out{};
    for (std::size_t i = 0; i < NumStageBSlots; ++i) {
        out[i] = Totals()[i].load(std::memory_order_relaxed);
    }
    return out;
}

namespace {
std::atomic<bool> import_probed{false};
} // namespace

bool TakeHostImportProbe(u64 flips) {
    // The load keeps later calls from writing the flag again; the exchange lets one thread win
    // when several arrive together. 2999 flips give false, 3000 can give true.
    return flips > 2999 && !import_probed.load(std::memory_order_relaxed) &&
           !import_probed.exchange(true, std::memory_order_relaxed);
}

bool HostImportProbed() {
    return import_probed.load(std::memory_order_relaxed);
}

std::string DescribeStageB(const StageBTimes& t, double frames, double ms_per_tick) {
    // The divisor stays at least 1, so zero frames print the plain sums. 120 counted draws over 60
    // frames show as 2.
    const double n = std::max(frames, 1.0);
    const auto ms = [&](StageBSlot s) { return static_cast<double>(t.Ticks(s)) * ms_per_tick / n; };
    const auto count = [&](StageBSlot s) { return static_cast<double>(t.Count(s)) / n; };
    using S = StageBSlot;
    return fmt::format("Stage B ms a frame: decode {:.2f}, repeat draws {:.2f} ({:.0f}), full "
                       "draws {:.2f} ({:.0f}), runs and looking for them {:.2f}, indirect draws "
                       "{:.2f} ({:.0f}), dispatches {:.2f} ({:.0f}), tasks {:.2f} ({:.0f})",
                       ms(S::Decode), ms(S::RepeatDraws), count(S::RepeatDraws), ms(S::FullDraws),
                       count(S::FullDraws), ms(S::Runs), ms(S::IndirectDraws),
                       count(S::IndirectDraws), ms(S::Dispatches), count(S::Dispatches),
                       ms(S::Tasks), count(S::Tasks));
}

std::string DescribeInOrderTasks(u64 fences, u64 copy_back_ticks, double frames,
                                 double ms_per_tick) {
    const double n = std::max(frames, 1.0);
    return fmt::format("In-order tasks: {:.0f} fences a frame, {:.2f} ms a frame copying back "
                       "ahead",
                       static_cast<double>(fences) / n,
                       static_cast<double>(copy_back_ticks) * ms_per_tick / n);
}

} // namespace Render::Vk
