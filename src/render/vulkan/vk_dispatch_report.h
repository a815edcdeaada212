#pragma once

// The rasterizer's dispatch line: where the recording of dispatches spends its time, beside
// how the buffer cache served their written buffers.

#include <array>
#include <cstddef>
#include <string>
#include "common/types.h"
#include "render/buffer_cache/buffer_cache.h"

namespace Render::Vk {

/// The phases of recording one dispatch, in order.
enum class DispatchPhase : u8 { Lookup, Bind, Barriers, Push, Record, Reset, Count };
constexpr std::size_t NumDispatchPhases = static_cast<std::size_t>(DispatchPhase::Count);
/// Time-stamp-counter ticks spent in each phase.
using DispatchPhaseTicks = std::array<u64, NumDispatchPhases>;

/// The phase stamps of one dispatch being recorded: each lap adds the ticks since the last
/// stamp (the first taken at construction) to its phase's sum. One read of the time-stamp
/// counter a phase; the sums belong to the one thread recording dispatches.
class DispatchPhaseClock {
public:
    explicit DispatchPhaseClock(DispatchPhaseTicks& sums);
    void Lap(DispatchPhase phase);
    /// This dispatch's ticks by phase.
    const DispatchPhaseTicks& Ticks() const { return own; }

private:
    DispatchPhaseTicks& sums;
    DispatchPhaseTicks own{};
    u64 stamp;
};

/// The phase sums of the dispatch line, which the draw-recording thread's report logs and
/// clears beside its own. Owned by the thread recording dispatches.
class DispatchReport {
public:
    DispatchPhaseTicks& PhaseTicks() { return phase_ticks; }
    /// The line: the phase sums in ms a frame, then the written requests' counts per frame
    /// over `frames` and their tick sums in ms a frame, at `ms_per_tick`.
    static std::string Describe(const DispatchPhaseTicks& phases,
                                const BufferCache::WrittenCounters& counters, double frames,
                                double ms_per_tick);

private:
    DispatchPhaseTicks phase_ticks{};
};

} // namespace Render::Vk
