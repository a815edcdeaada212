// The profiler's costs beside the host primitives they stand on: a counter add against a
// thread-local increment, a zone against two clock reads, a snapshot over 64 blocks against a
// plain copy of them, a flip outside a report window against one snapshot, one sample of a
// spinning thread against a condition-variable ping-pong, the slot vector against
// std::vector, and the debugger's pause of eight busy threads against its 50 ms bound.
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>
#include <benchmark/benchmark.h>
#include "bench/cv_ping_pong.h"
#include "bench/ratio_report.h"
#include "common/perf.h"
#include "common/sampler.h"
#include "common/slot_vector.h"
#include "core/debug_state_impl.h"

namespace {

using namespace Common::Perf;

thread_local u64 t_plain = 0;

void BM_ThreadLocalIncrement(benchmark::State& state) {
    for (auto _ : state) {
        ++t_plain;
        benchmark::DoNotOptimize(t_plain);
    }
}
BENCHMARK(BM_ThreadLocalIncrement);

void BM_CounterAdd(benchmark::State& state) {
    for (auto _ : state) {
        CurrentThreadCounters().Add(Counter::Draws);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_CounterAdd);

void BM_TwoClockReads(benchmark::State& state) {
    timespec ts;
    for (auto _ : state) {
        clock_gettime(CLOCK_MONOTONIC, &ts);
        benchmark::DoNotOptimize(ts);
        clock_gettime(CLOCK_MONOTONIC, &ts);
        benchmark::DoNotOptimize(ts);
    }
}
BENCHMARK(BM_TwoClockReads);

void BM_ScopedZone(benchmark::State& state) {
    for (auto _ : state) {
        ScopedZone zone{ZoneKind::BufferUpload, 64};
    }
}
BENCHMARK(BM_ScopedZone);

/// 64 counter blocks, one per thread (made once).
void EnsureSixtyFourBlocks() {
    static const bool made = [] {
        while (CounterBlockCount() < 64) {
            std::thread{[] { CurrentThreadCounters().Add(Counter::Draws); }}.join();
        }
        return true;
    }();
    (void)made;
}

void BM_MemcpyOfSixtyFourBlocks(benchmark::State& state) {
    std::vector<u8> from(64 * 640, 1), to(64 * 640);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), from.size());
        benchmark::DoNotOptimize(to.data());
    }
}
BENCHMARK(BM_MemcpyOfSixtyFourBlocks);

void BM_TakeSnapshot(benchmark::State& state) {
    EnsureSixtyFourBlocks();
    Snapshot s;
    for (auto _ : state) {
        TakeSnapshot(s);
        benchmark::DoNotOptimize(s);
    }
}
BENCHMARK(BM_TakeSnapshot);

/// A report that does nothing outside itself, over the real snapshot.
class QuietHooks final : public ReportHooks {
public:
    void TakeSnapshot(Snapshot& out) override { Common::Perf::TakeSnapshot(out); }
    bool InfoEnabled() const override { return false; }
    void Info(std::string) override {}
    void Warn(std::string) override {}
    void SlowFrame(u64) override {}
    void NoteFrame(bool, double) override {}
    void PostCpuReport() override {}
    const char* AbSwitch() const override { return nullptr; }
    std::vector<ThreadTimes> TakeThreadTimes() override { return {}; }
};

void BM_OnFlipOutsideAReport(benchmark::State& state) {
    EnsureSixtyFourBlocks();
    QuietHooks hooks;
    std::atomic<u64> flips{0};
    std::atomic<bool> limited{false}, ab_off{false};
    std::atomic<u64> spin{0};
    FrameReport report{hooks, {&flips, &limited, &ab_off, &spin}};
    s64 now = 1'000'000;
    for (auto _ : state) {
        now += 1'000; // 1 us frames: the 10 s report never comes in a benchmark run
        report.OnFlip(now);
    }
}
BENCHMARK(BM_OnFlipOutsideAReport);

std::atomic<bool> g_spin{true};

void BM_SampleASpinningThread(benchmark::State& state) {
    // The sampler's own thread samples; here one registered spinner is sampled by it, and the
    // figure is the time of the sampler's tick over that thread, read from its record.
    if (Common::Sampler::CurrentMode() == Common::Sampler::Mode::Off) {
        state.SkipWithError("VANTOR_SAMPLER is off");
        return;
    }
    g_spin.store(true);
    std::thread spinner{[] {
        Common::Sampler::Add("gpu");
        while (g_spin.load(std::memory_order_relaxed)) {
        }
        Common::Sampler::Remove();
    }};
    const auto shortest_park = [] {
        u64 park = ~u64{0};
        Common::Sampler::InspectRecord(
            "gpu", [](const Common::Sampler::ThreadRecord& r, void* out) {
                *static_cast<u64*>(out) = r.shortest_park_ns;
            },
            &park);
        return park;
    };
    // Until the spinner is registered and sampled once, its record holds no park time (the
    // all-ones start value, which is no figure).
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds{10};
    while (shortest_park() == ~u64{0} && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds{5});
    }
    if (shortest_park() == ~u64{0}) {
        g_spin.store(false);
        spinner.join();
        state.SkipWithError("the spinner was never sampled");
        return;
    }
    for (auto _ : state) {
        std::this_thread::sleep_for(std::chrono::milliseconds{25});
        state.SetIterationTime(static_cast<double>(shortest_park()) / 1e9);
    }
    g_spin.store(false);
    spinner.join();
}
BENCHMARK(BM_SampleASpinningThread)->UseManualTime()->Iterations(40);

void BM_ConditionVariablePingPong(benchmark::State& state) {
    Bench::ConditionVariablePingPong(state);
}
BENCHMARK(BM_ConditionVariablePingPong);

// Both containers are made visible to the optimiser's "anything may read it" (their
// bookkeeping and storage escape) and memory is clobbered after each round, so that neither
// loop can be folded away: a local vector whose storage never escapes was once reduced to an
// empty loop, and the ratio then depended on inlining.
void BM_StdVectorPushIndexPop(benchmark::State& state) {
    std::vector<u64> v;
    v.reserve(1024);
    benchmark::DoNotOptimize(v);
    for (auto _ : state) {
        v.push_back(7);
        benchmark::DoNotOptimize(v[v.size() - 1]);
        v.pop_back();
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_StdVectorPushIndexPop);

void BM_SlotVectorInsertLookupErase(benchmark::State& state) {
    Common::SlotVector<u64> slots;
    benchmark::DoNotOptimize(slots);
    for (auto _ : state) {
        const auto id = slots.Insert(7u);
        benchmark::DoNotOptimize(slots[id]);
        slots.Erase(id);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_SlotVectorInsertLookupErase);

/// Eight listed threads counting as fast as they can: the time from the pause's call until
/// every one of them has stopped (the pause returns only then).
void BM_PauseEightCountingThreads(benchmark::State& state) {
    Core::DebugStateImpl debug;
    std::atomic<bool> stop{false};
    std::atomic<int> ready{0};
    std::array<std::atomic<u64>, 8> counts{};
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < counts.size(); ++i) {
        threads.emplace_back([&, i] {
            debug.AddCurrentThreadToGuestList();
            ready.fetch_add(1);
            while (!stop.load(std::memory_order_relaxed)) {
                counts[i].fetch_add(1, std::memory_order_relaxed);
            }
            debug.RemoveCurrentThreadFromGuestList();
        });
    }
    while (ready.load() < static_cast<int>(counts.size())) {
        std::this_thread::yield();
    }
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        debug.PauseGuestThreads();
        const auto stopped = std::chrono::steady_clock::now();
        debug.ResumeGuestThreads();
        state.SetIterationTime(std::chrono::duration<double>(stopped - start).count());
        std::this_thread::sleep_for(std::chrono::milliseconds{5}); // they count again
    }
    stop.store(true);
    for (auto& thread : threads) {
        thread.join();
    }
}
BENCHMARK(BM_PauseEightCountingThreads)->UseManualTime()->Iterations(40);

/// The bound a pause of the debugger must stay within: a figure of its own, so that the pause
/// is read beside it.
void BM_FiftyMilliseconds(benchmark::State& state) {
    for (auto _ : state) {
        state.SetIterationTime(0.050);
    }
}
BENCHMARK(BM_FiftyMilliseconds)->UseManualTime()->Iterations(1);

} // namespace

int main(int argc, char** argv) {
    return Bench::RunWithRatios(
        argc, argv,
        {
            {"BM_CounterAdd", "BM_ThreadLocalIncrement", 2.0},
            {"BM_ScopedZone", "BM_TwoClockReads", 1.5},
            {"BM_TakeSnapshot", "BM_MemcpyOfSixtyFourBlocks", 3.0},
            {"BM_OnFlipOutsideAReport", "BM_TakeSnapshot", 1.5},
            {"BM_SampleASpinningThread/iterations:40/manual_time", "BM_ConditionVariablePingPong",
             5.0},
            // Both single-threaded: CPU time, so a wait for a core on a busy machine counts
            // in neither.
            {"BM_SlotVectorInsertLookupErase", "BM_StdVectorPushIndexPop", 2.0, true},
            {"BM_PauseEightCountingThreads/iterations:40/manual_time",
             "BM_FiftyMilliseconds/iterations:1/manual_time", 1.0},
        });
}
