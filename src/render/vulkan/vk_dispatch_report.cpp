#include "render/vulkan/vk_dispatch_report.h"

#include <algorithm>
#include <chrono>
#include <utility>
#include <x86intrin.h>
#include <fmt/format.h>
#include "common/logging/log.h"

namespace Render::Vk {

DispatchPhaseClock::DispatchPhaseClock(DispatchPhaseTicks& sums_) : sums{sums_}, stamp{__rdtsc()} {}

void DispatchPhaseClock::Lap(DispatchPhase phase) {
    const u64 now = __rdtsc();
    sums[static_cast<std::size_t>(phase)] += now - stamp;
    own[static_cast<std::size_t>(phase)] += now - stamp;
    stamp = now;
}

std::string DispatchReport::Describe(const DispatchPhaseTicks& p,
                                     const BufferCache::WrittenCounters& c, double frames,
                                     double ms_per_tick) {
    static_assert(NumDispatchPhases == 6, "the line names six phases");
    const double n = std::max(frames, 1.0);
    const auto per_frame = [n](u64 v) { return static_cast<double>(v) / n; };
    const auto ms = [&](u64 ticks) { return static_cast<double>(ticks) * ms_per_tick / n; };
    const auto phase = [&](DispatchPhase at) { return ms(p[static_cast<std::size_t>(at)]); };
    return fmt::format("Dispatches ms a frame: lookup {:.2f}, bind {:.2f}, barriers {:.2f}, push "
                       "{:.2f}, record {:.2f}, reset {:.2f}; written buffers a frame: {:.0f} found "
                       "ready, {:.0f} the long way ({:.0f} not resident, {:.0f} CPU modified, "
                       "{:.0f} not all marked; ms resident {:.2f}, sync {:.2f}, ranges {:.2f})",
                       phase(DispatchPhase::Lookup), phase(DispatchPhase::Bind),
                       phase(DispatchPhase::Barriers), phase(DispatchPhase::Push),
                       phase(DispatchPhase::Record), phase(DispatchPhase::Reset),
                       per_frame(c.found_ready), per_frame(c.long_way), per_frame(c.not_resident),
                       per_frame(c.cpu_modified), per_frame(c.not_all_marked), ms(c.resident_ticks),
                       ms(c.sync_ticks), ms(c.ranges_ticks));
}

void DispatchReport::Report(u64 now_flips, BufferCache& cache) {
    if (open && now_flips < flips + 600) {
        return;
    }
    const u64 now_tsc = __rdtsc();
    const u64 now_ns = static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                            std::chrono::steady_clock::now().time_since_epoch())
                                            .count());
    const BufferCache::WrittenCounters counters = cache.TakeWrittenCounters();
    const DispatchPhaseTicks phases = std::exchange(phase_ticks, {});
    if (open && now_tsc > tsc) {
        const double ms_per_tick =
            static_cast<double>(now_ns - ns) / static_cast<double>(now_tsc - tsc) / 1'000'000.0;
        LOG_INFO(Render_Vulkan, "{}",
                 Describe(phases, counters, static_cast<double>(now_flips - flips), ms_per_tick));
    }
    open = true;
    flips = now_flips;
    tsc = now_tsc;
    ns = now_ns;
}

} // namespace Render::Vk
