/*
 * Times the phases of recording a dispatch and formats the totals as one log line. A clock takes a
 * stamp when built, and each lap charges the ticks since the previous stamp to the phase just
 * finished, in the caller's running sums and in its own copy. Describe turns such sums and the
 * buffer cache's counters into per-frame figures.
 */
#include "render/vulkan/vk_dispatch_report.h"

#include <algorithm>
#include <x86intrin.h>
#include <fmt/format.h>

namespace Render::Vk {

DispatchPhaseClock::DispatchPhaseClock(DispatchPhaseTicks& sums_) : sums{sums_}, stamp{__rdtsc()} {}

void DispatchPhaseClock::Lap(DispatchPhase phase) {
    const u64 now = __rdtsc();
    sums[static_cast<std::size_t>(phase)] += now - stamp;
    own[static_cast<std::size_t>(phase)] += now - stamp;
    // The same reading ends this phase and starts the next, so no ticks fall between them.
    stamp = now;
}

std::string DispatchReport::Describe(const DispatchPhaseTicks& p,
                                     const BufferCache::WrittenCounters& c, double frames,
                                     double ms_per_tick) {
    static_assert(NumDispatchPhases == 6, "the line names six phases");
    // Zero frames count as one, which avoids a division by zero. 6,000,000 ticks at 0.000001 ms
    // each over 3 frames print as 2.00.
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

} // namespace Render::Vk
