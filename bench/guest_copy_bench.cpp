// The kernel's checked guest copies with the fault dispatcher installed (as in the game) beside
// a plain memcpy and beside the system-call copy they use without the dispatcher; the clock read
// the game makes most often beside the host's.
#include "common/host/safe_read.h"
#include "core/guest_copy.h"
#include "core/libraries/kernel/time.h"
#include "core/loader/symbols_resolver.h"
#include "core/signals.h"
#include "ratio_report.h"
#include <array>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace Kernel = Libraries::Kernel;

namespace {

void Prepare(benchmark::State& state) {
    static Core::Loader::SymbolsResolver sym;
    static const bool ready = [] {
        Kernel::RegisterTime(&sym);
        Core::SignalDispatch::Instance();
        return Common::Host::GuardedCopyReady();
    }();
    if (!ready) {
        state.SkipWithError("the fault dispatcher did not arm the checked copies");
    }
}

alignas(16) std::array<u8, 16> g_record{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
alignas(16) std::array<u8, 16> g_guest{};

void BM_CheckedCopy16(benchmark::State& state) {
    Prepare(state);
    for (auto _ : state) {
        benchmark::DoNotOptimize(Core::CopyToGuest(g_guest.data(), g_record.data(), 16));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_CheckedCopy16);

void BM_SystemCallCopy16(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            Common::Host::WriteMemorySafely(g_guest.data(), g_record.data(), 16));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_SystemCallCopy16);

void BM_Memcpy16(benchmark::State& state) {
    u8* guest = g_guest.data();
    for (auto _ : state) {
        benchmark::DoNotOptimize(guest);
        std::memcpy(guest, g_record.data(), 16);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Memcpy16);

// memcpy as a call the compiler cannot see through: what any copy routine out of line costs.
void BM_Memcpy16Call(benchmark::State& state) {
    static void* (*volatile copy)(void*, const void*, size_t) = std::memcpy;
    for (auto _ : state) {
        benchmark::DoNotOptimize(copy(g_guest.data(), g_record.data(), 16));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Memcpy16Call);

void BM_CheckedClockGettime(benchmark::State& state) {
    Prepare(state);
    Kernel::OrbisKernelTimespec ts{};
    for (auto _ : state) {
        benchmark::DoNotOptimize(Kernel::ClockGettime(4, &ts));
    }
}
BENCHMARK(BM_CheckedClockGettime);

void BM_HostClockGettime(benchmark::State& state) {
    timespec ts{};
    for (auto _ : state) {
        benchmark::DoNotOptimize(clock_gettime(CLOCK_MONOTONIC, &ts));
    }
}
BENCHMARK(BM_HostClockGettime);

} // namespace

int main(int argc, char** argv) {
    return Bench::RunWithRatios(argc, argv,
                                {{"BM_CheckedCopy16", "BM_Memcpy16Call", 1.5},
                                 {"BM_CheckedCopy16", "BM_Memcpy16", 0},
                                 {"BM_SystemCallCopy16", "BM_Memcpy16", 0},
                                 {"BM_CheckedClockGettime", "BM_HostClockGettime", 1.2}});
}
