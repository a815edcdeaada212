/*
 * Splits a run of draws into parts, tidies the ranges and images those parts read, and runs the
 * worker threads that do the parts' jobs. The sizing functions are pure arithmetic, and the
 * tidying ones work in place on the caller's lists. Each worker has a pair of tickets: Start
 * raises `go`, RunJobs runs the job and copies that ticket to `done`, and Wait spins until the two
 * agree. StopAll uses the same `go` ticket to wake a worker, with `stop` set first so that no job
 * is done for it.
 */
#include "render/vulkan/vk_draw_worker.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <tuple>
#include <fmt/format.h>
#include <x86intrin.h>
#include "common/host/thread.h"
#include "common/thread.h"

namespace Render::Vk {

// Adjacent parts compute their common bound with the same `at` call, so rounding leaves no gap or
// overlap. With 100 draws, 3 parts and weight 8, the total is 40 and the parts are [0, 20), [20,
// 60) and [60, 100). `parts` must be at least 1.
std::pair<u32, u32> RunPartBounds(u32 draws, u32 parts, u32 weight, u32 i) {
    const u64 total = u64{weight} + 16 * u64{parts - 1};
    const auto at = [&](u32 k) { return static_cast<u32>(u64{draws} * (weight + 16 * k) / total); };
    return {i == 0 ? 0 : at(i - 1), i + 1 == parts ? draws : at(i)};
}

// Text without a number parses as 0 and gives 16. `longest` must be at least 16, since std::clamp
// needs ordered bounds.
u32 MinRunLength(const char* value, u32 longest) {
    const u64 n = value ? static_cast<u64>(std::strtoll(value, nullptr, 10)) : 24;
    return static_cast<u32>(std::clamp<u64>(n, 16, longest));
}

// The result is 0 when the run is shorter than `half_min_run`. 100 draws at 12 a part allow 8
// parts, which 7 workers can take, but without `more_workers` the answer is 6.
u32 RunParts(u32 draws, u32 half_min_run, u32 workers, bool more_workers) {
    const u32 most = !more_workers && workers >= 5 ? 6 : workers + 1;
    return std::min(draws / std::max<u32>(half_min_run, 1), most);
}

u64 RunChunkBytes(u32 draws, u32 parts) {
    constexpr u64 Step = 256 << 10;
    // 1000 draws in 4 parts want 250 * 2048 = 512000 bytes, which rounds up to two steps, 524288.
    const u64 wanted = u64{draws / std::max<u32>(parts, 1)} * 2048;
    return std::clamp<u64>((wanted + Step - 1) / Step * Step, Step, 4 * Step);
}

u32 MergeRanges(std::span<std::pair<u64, u64>> ranges) {
    std::sort(ranges.begin(), ranges.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    u32 merged = 0;
    for (const auto& range : ranges) {
        // The larger end is kept because a range may lie wholly inside the one before it. {0, 4},
        // {4, 8}, {10, 12} leaves {0, 8}, {10, 12} and returns 2.
        if (merged != 0 && range.first <= ranges[merged - 1].second) {
            ranges[merged - 1].second = std::max(ranges[merged - 1].second, range.second);
        } else {
            ranges[merged++] = range;
        }
    }
    return merged;
}

bool ClosePieceAccesses(PieceAccesses& lists, bool sort, bool merge) {
    const u32 k = lists.closed;
    if (k >= PieceAccesses::MaxPieces) {
        return false;
    }
    // Only the entries after the last closed piece are touched; moving earlier ones would break
    // the ends already kept.
    const u32 access_start = k == 0 ? 0 : lists.access_ends[k - 1];
    const u32 image_start = k == 0 ? 0 : lists.image_ends[k - 1];
    if (sort) {
        auto& accesses = lists.accesses;
        const auto first = accesses.begin() + access_start;
        std::sort(first, accesses.end(), [](const PartAccess& a, const PartAccess& b) {
            return std::tie(a.buffer, a.offset, a.size) < std::tie(b.buffer, b.offset, b.size);
        });
        // Equal ranges keep their first entry (its kind).
        accesses.erase(std::unique(first, accesses.end(),
                                   [](const PartAccess& a, const PartAccess& b) {
                                       return a.buffer == b.buffer && a.offset == b.offset &&
                                              a.size == b.size;
                                   }),
                       accesses.end());
        if (merge && accesses.size() - access_start >= 2) {
            // `current` indexes the last entry kept and stays below `i`, so the list is compacted
            // in place. Offset 0 size 16 followed by offset 16 size 8 becomes offset 0 size 24.
            u64 current = access_start;
            for (u64 i = access_start + 1; i < accesses.size(); ++i) {
                PartAccess& c = accesses[current];
                const PartAccess& e = accesses[i];
                const u64 end = c.offset + c.size;
                const u64 merged = std::max(end, e.offset + e.size) - c.offset;
                if (e.buffer == c.buffer && e.kind == c.kind && e.offset <= end &&
                    merged < (u64{1} << 32)) {
                    c.size = static_cast<u32>(merged);
                } else {
                    accesses[++current] = e;
                }
            }
            accesses.resize(current + 1);
        }
        auto& images = lists.images;
        std::sort(images.begin() + image_start, images.end());
        images.erase(std::unique(images.begin() + image_start, images.end()), images.end());
    }
    lists.access_ends[k] = static_cast<u32>(lists.accesses.size());
    lists.image_ends[k] = static_cast<u32>(lists.images.size());
    lists.closed = k + 1;
    return true;
}

namespace {
std::array<std::atomic<u64>, NumLookupsGivenUp> lookups_given_up{};
} // namespace

void CountLookupGivenUp(LookupGivenUp why) {
    lookups_given_up[static_cast<u32>(why)].fetch_add(1, std::memory_order_relaxed);
}

std::array<u64, NumLookupsGivenUp> TakeLookupsGivenUp() {
    std::array<u64, NumLookupsGivenUp> counts{};
    for (u32 i = 0; i < NumLookupsGivenUp; ++i) {
        // The exchange reads and resets in one step, so a count added meanwhile lands in this take
        // or the next and is not lost.
        counts[i] = lookups_given_up[i].exchange(0, std::memory_order_relaxed);
    }
    return counts;
}

u32 ReadReportShare(const void* buffer, u32 parts) {
    constexpr u64 Golden = 0x9E3779B97F4A7C15ull;
    // Doubling the hash makes the share even whenever `parts` is even: with 4 parts it is 0 or 2,
    // which leaves 1 and 3 for the use trackers.
    const u64 h = ((reinterpret_cast<std::uintptr_t>(buffer) / 64) * Golden) >> 32;
    return static_cast<u32>((2 * h) % std::max<u32>(parts, 1));
}

s64 LapTimer(s64& last, u64& bucket) {
    const s64 now = Common::SteadyNowNs();
    const s64 lap = now - last;
    // A negative lap adds nothing to the bucket but is still returned as it is.
    bucket += static_cast<u64>(std::max<s64>(lap, 0));
    last = now;
    return lap;
}

DrawWorkers::DrawWorkers(u32 count, u32 spins_, Job job_, void* context_, ThreadHooks hooks_)
    : job{job_}, hooks{hooks_}, context{context_}, spins{spins_} {
    workers.reserve(count);
    try {
        for (u32 n = 1; n <= count; ++n) {
            // Each Worker has its own allocation, so the reference its thread holds stays valid
            // while the vector changes.
            auto worker = std::make_unique<Worker>();
            Worker& w = *worker;
            workers.push_back(std::move(worker));
            w.thread = std::thread{[this, &w, n] { Loop(w, n); }};
        }
    } catch (...) {
        // The threads already started are stopped and joined before the error leaves.
        StopAll();
        throw;
    }
}

DrawWorkers::~DrawWorkers() {
    StopAll();
}

void DrawWorkers::StopAll() {
    stop.store(true, std::memory_order_release);
    for (const auto& w : workers) {
        if (w->thread.joinable()) {
            // The increment comes after the store to `stop`, so a worker that acquires this ticket
            // also sees the stop.
            w->go.fetch_add(1, std::memory_order_acq_rel);
            w->go.notify_all();
            w->thread.join();
        }
    }
    workers.clear();
}

u32 DrawWorkers::DefaultSpins(u32 hardware_threads) {
    return hardware_threads < 12 ? 4096 : 32768;
}

// Inputs written before this call are visible to the job through the ticket. Wait must come
// between two Starts of one worker: two quick increments can be taken as a single job.
void DrawWorkers::Start(u32 n) {
    Worker& w = *workers[n - 1];
    w.go.fetch_add(1, std::memory_order_acq_rel);
    w.go.notify_one();
}

void DrawWorkers::Wait(u32 n) {
    Worker& w = *workers[n - 1];
    // A worker that was never started has both tickets at 0, so this returns at once.
    SpinUntilEqual(w.done, w.go.load(std::memory_order_relaxed));
}

void DrawWorkers::Loop(Worker& w, u32 n) {
    Common::SetCurrentThreadName(fmt::format("VantorEmberlin:DrawWorker{}", n));
    Common::Host::RaiseCurrentThreadPriority();
    Common::PinCurrentThreadToPerformanceCores();
    if (hooks.start) {
        hooks.start(context, n);
    }
    RunJobs(w, n);
    if (hooks.end) {
        hooks.end(context, n);
    }
}

void DrawWorkers::RunJobs(Worker& w, u32 n) {
    u32 last = 0;
    for (;;) {
        if (stop.load(std::memory_order_acquire)) {
            return;
        }
        u32 ticket = w.go.load(std::memory_order_acquire);
        for (u32 i = 0; ticket == last && i < spins; ++i) {
            if (stop.load(std::memory_order_acquire)) {
                return;
            }
            _mm_pause();
            ticket = w.go.load(std::memory_order_acquire);
        }
        while (ticket == last) {
            w.go.wait(last, std::memory_order_acquire);
            ticket = w.go.load(std::memory_order_acquire);
        }
        last = ticket;
        // The ticket that ended the wait may be StopAll's, which carries no job.
        if (stop.load(std::memory_order_acquire)) {
            return;
        }
        job(context, n);
        // The release store makes the job's results visible to the thread whose Wait reads this
        // ticket.
        w.done.store(ticket, std::memory_order_release);
        w.done.notify_all();
    }
}

} // namespace Render::Vk
