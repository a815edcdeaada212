#pragma once

// Where the draw-recording thread's draws and dispatches spend their time, in time-stamp-counter
// ticks by slot (VANTOR_REPEAT_TIMING): laps of the steps of a repeat draw, measures of their
// sub-steps, whole repeat and full draws, and the dispatch phases. The repeat report prints them
// every 600 frames, beside a histogram of how many draws follow one another in one render pass.

#include <array>
#include <string>
#include <string_view>
#include <x86intrin.h>
#include "common/types.h"
#include "render/vulkan/vk_dispatch_report.h"

namespace Render::Vk {

class RepeatTiming {
public:
    enum Slot : u32 {
        Lookup = 0,
        CullSharps = 1,
        Rebind = 2,
        VertexIndex = 3,
        DynamicState = 4,
        Push = 5,
        Record = 6,
        FailedTries = 7,
        RepeatDraws = 8,
        FullDraws = 9,
        RebindSignatures = 10,
        RebindBuffers = 11,
        RebindTextures = 12,
        RebindAllStages = 13,
        RebindChecks = 14,
        IndexBuffer = 15,
        OffsetsStages = 16,
        RebindPrologue = 17,
        RebindChangedResources = 18,
        DispatchLookup = 19, ///< the dispatch phases follow in DispatchPhase order
        Dispatches = 25,
        SwitchSameVs = 26,
        SwitchSamePs = 27,
        SwitchBothDiffer = 28,
        SwitchOther = 29,
        BufferWritten = 30,
        BufferRead = 31,
        BufferImageInvalidate = 32,
    };
    static constexpr u32 NumSlots = 33;
    static const std::array<std::string_view, NumSlots> SlotNames;

    struct Sum {
        u64 ticks = 0;
        u64 count = 0;
    };

    static u64 Now() { return __rdtsc(); }
    /// A draw starts: the lap stamp and the draw's start stamp.
    void Start() { start = lap = Now(); }
    /// The ticks since the lap stamp into `slot`; the lap stamp moves to now.
    void Lap(Slot slot) {
        const u64 now = Now();
        Add(slot, now - lap);
        lap = now;
    }
    /// The ticks since `since` into `slot`, the lap stamp left alone.
    void Measure(Slot slot, u64 since) { Add(slot, Now() - since); }
    /// The ticks since the draw's start into `slot`.
    void SinceStart(Slot slot) { Add(slot, Now() - start); }
    void Count(Slot slot) { ++sums[slot].count; }
    void Add(Slot slot, u64 ticks) {
        sums[slot].ticks += ticks;
        ++sums[slot].count;
    }
    /// One dispatch's phase ticks, and its whole.
    void AddDispatch(const DispatchPhaseTicks& phases);
    const Sum& At(Slot slot) const { return sums[slot]; }

    /// The draw-span histogram: after each direct draw, the scheduler's rendering (0: none).
    void CountDrawSpan(u64 rendering);
    /// An indirect draw or a dispatch ends the span.
    void CloseDrawSpan();
    const std::array<u64, 5>& Spans() const { return spans; }

    /// The timing lines of a report over `frames` frames; empty when the report only takes its
    /// stamps (the first). Clears the slots and the histogram.
    std::array<std::string, 2> Report(u64 frames);
    /// The two lines for the given sums at `ticks_per_ms` over `frames` frames.
    static std::array<std::string, 2> Describe(const std::array<Sum, NumSlots>& sums,
                                                const std::array<u64, 5>& spans,
                                                double ticks_per_ms, u64 frames);

private:
    std::array<Sum, NumSlots> sums{};
    u64 start = 0;
    u64 lap = 0;
    u64 span_rendering = 0;
    u64 span_length = 0;
    std::array<u64, 5> spans{};
    bool stamped = false;
    u64 report_tsc = 0;
    s64 report_ns = 0;
};

} // namespace Render::Vk
