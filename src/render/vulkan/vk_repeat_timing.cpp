/*
 * Sums ticks per slot, groups draws into spans and turns both into two text lines. Report finds
 * the tick rate by comparing the time-stamp counter with the steady clock since its previous call,
 * hands the sums to Describe, then starts a new interval. A span still open at that point carries
 * over into the next report.
 */
#include "render/vulkan/vk_repeat_timing.h"

#include <algorithm>
#include <fmt/format.h>
#include "common/thread.h"

namespace Render::Vk {

// Indexed by Slot value, so the order must follow the enum; a missing entry would still compile
// and leave an empty name at the end.
const std::array<std::string_view, RepeatTiming::NumSlots> RepeatTiming::SlotNames{
    "lookup",
    "cull+sharps",
    "rebind",
    "vertex+index",
    "dynamic state",
    "push",
    "record",
    "failed tries",
    "repeat draws",
    "full draws",
    "rebind: signatures",
    "rebind: buffers",
    "rebind: textures",
    "rebind: all stages",
    "rebind: checks",
    "index buffer",
    "offsets+stages",
    "rebind: prologue",
    "rebind: changed resources",
    "dispatch: lookup",
    "dispatch: bind",
    "dispatch: barriers",
    "dispatch: push",
    "dispatch: record",
    "dispatch: reset",
    "dispatches",
    "switch: same vs",
    "switch: same ps",
    "switch: both differ",
    "switch: other",
    "buffer: written",
    "buffer: read",
    "buffer: image invalidate",
};

// Each phase counts once even at zero ticks, and Dispatches gets the sum: phases of 100, 50, 0,
// 20, 30 and 10 add 210 there.
void RepeatTiming::AddDispatch(const DispatchPhaseTicks& phases) {
    static_assert(DispatchLookup + NumDispatchPhases == Dispatches,
                  "the dispatch phases' slots end at the dispatches' slot");
    u64 whole = 0;
    for (std::size_t p = 0; p < NumDispatchPhases; ++p) {
        Add(static_cast<Slot>(DispatchLookup + p), phases[p]);
        whole += phases[p];
    }
    Add(Dispatches, whole);
}

// Rendering values 7, 7, 7, 9 close a span of 3 and open one of 1.
void RepeatTiming::CountDrawSpan(u64 rendering) {
    if (rendering != 0 && rendering == span_rendering) {
        ++span_length;
        return;
    }
    CloseDrawSpan();
    span_rendering = rendering;
    span_length = rendering != 0 ? 1 : 0;
}

void RepeatTiming::CloseDrawSpan() {
    if (span_length != 0) {
        const u64 n = span_length;
        // Weighted by draws, not spans: a span of 40 adds 40 to the 32-63 bin.
        spans[n < 8 ? 0 : n < 32 ? 1 : n < 64 ? 2 : n < 256 ? 3 : 4] += n;
    }
    span_length = 0;
    span_rendering = 0;
}

std::array<std::string, 2> RepeatTiming::Report(u64 frames) {
    const u64 tsc = Now();
    const s64 ns = Common::SteadyNowNs();
    std::array<std::string, 2> lines;
    // The first call has no earlier stamp, and a clock that has not advanced would give a zero or
    // wrapped difference.
    if (stamped && ns > report_ns && tsc > report_tsc) {
        // 3,000,000,000 ticks in 1,000,000,000 ns, or 1000 ms, give 3,000,000 ticks per ms.
        const double ticks_per_ms = static_cast<double>(tsc - report_tsc) /
                                    (static_cast<double>(ns - report_ns) / 1e6);
        lines = Describe(sums, spans, ticks_per_ms, frames);
    }
    stamped = true;
    report_tsc = tsc;
    report_ns = ns;
    sums = {};
    spans = {};
    return lines;
}

std::array<std::string, 2> RepeatTiming::Describe(const std::array<Sum, NumSlots>& sums,
                                                  const std::array<u64, 5>& spans,
                                                  double ticks_per_ms, u64 frames) {
    const double n = static_cast<double>(std::max<u64>(frames, 1));
    std::string slots;
    for (u32 i = 0; i < NumSlots; ++i) {
        // 6,000,000 ticks and a count of 200 over 2 frames, at 3,000,000 ticks per ms, print 1.000
        // ms (100, 10.00 us each).
        const double ms = static_cast<double>(sums[i].ticks) / ticks_per_ms / n;
        const double count = static_cast<double>(sums[i].count) / n;
        slots += fmt::format("{}{} {:.3f} ms ({:.0f}, {:.2f} us each)", i == 0 ? "" : ", ",
                             SlotNames[i], ms, count, count != 0 ? 1000.0 * ms / count : 0.0);
    }
    return {fmt::format("Repeat timing per frame: {}", slots),
            fmt::format("Draw spans in one render pass per frame, draws by span length: <8: "
                        "{:.0f}, 8-31: {:.0f}, 32-63: {:.0f}, 64-255: {:.0f}, 256+: {:.0f}",
                        static_cast<double>(spans[0]) / n, static_cast<double>(spans[1]) / n,
                        static_cast<double>(spans[2]) / n, static_cast<double>(spans[3]) / n,
                        static_cast<double>(spans[4]) / n)};
}

} // namespace Render::Vk
