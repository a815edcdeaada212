#pragma once

// Where the draw-recording thread ("stage B") spends its time, by kind of record: sums of
// time-stamp-counter ticks and counts since its last report, the process-wide tick totals the
// command processor samples, and the report's lines.

#include <array>
#include <cstddef>
#include <string>
#include "common/types.h"
#include "render/amdgpu/rasterizer.h"

namespace Render::Vk {

/// What stage B times, in the order of its line.
enum class StageBSlot : u8 {
    Decode,        ///< a direct draw's record applied, up to the draw
    RepeatDraws,   ///< direct draws recorded as repeats of the one before
    FullDraws,     ///< the other direct draws
    Runs,          ///< worker runs and looking for them, after a direct draw
    IndirectDraws, ///< indirect draw records, whole
    Dispatches,    ///< dispatch records, whole
    Tasks,         ///< ordered tasks
    Count,
};
constexpr std::size_t NumStageBSlots = static_cast<std::size_t>(StageBSlot::Count);
static_assert(NumStageBSlots == AmdGpu::NumPhaseCounters);

/// The sums of one report window (the draw-recording thread's own).
struct StageBTimes {
    std::array<u64, NumStageBSlots> ticks{};
    std::array<u64, NumStageBSlots> counts{};

    /// One record's ticks into its slot and into the process-wide total.
    void Add(StageBSlot slot, u64 ticks);
    u64 Ticks(StageBSlot slot) const { return ticks[static_cast<std::size_t>(slot)]; }
    u64 Count(StageBSlot slot) const { return counts[static_cast<std::size_t>(slot)]; }
};

/// The ticks of every slot since the process started, over all rasterizers.
AmdGpu::PhaseCounters StageBTotals();

/// True once a process, at the first call whose flip count is past 2,999: the report runs the
/// host-memory import probe then.
bool TakeHostImportProbe(u64 flips);
/// Whether that call came.
bool HostImportProbed();

/// The report's first line: the sums in ms a frame, the counts of the drawing kinds a frame.
std::string DescribeStageB(const StageBTimes& times, double frames, double ms_per_tick);
/// Its second: the fences handled in order a frame and the ms a frame their preludes spent
/// copying GPU data back ahead.
std::string DescribeInOrderTasks(u64 fences, u64 copy_back_ticks, double frames,
                                 double ms_per_tick);

} // namespace Render::Vk
