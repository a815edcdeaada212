// Kernel time reads and guest thread creation against the host's own calls.
#include "core/libraries/kernel/threads/pthread.h"
#include "core/libraries/kernel/time.h"
#include "core/loader/symbols_resolver.h"
#include "core/signals.h"
#include "ratio_report.h"
#include <benchmark/benchmark.h>
#include <ctime>
#include <pthread.h>

namespace Kernel = Libraries::Kernel;

namespace {

void Register() {
    static Core::Loader::SymbolsResolver sym;
    static const bool done = [] {
        Kernel::RegisterTime(&sym);
        // The program always runs with the fault dispatcher, which arms the checked guest
        // copies the clock calls write through; without it they take the system-call path.
        Core::SignalDispatch::Instance();
        return true;
    }();
    (void)done;
}

void BM_ReadTsc(benchmark::State& state) {
    Register();
    for (auto _ : state) {
        benchmark::DoNotOptimize(Kernel::sceKernelReadTsc());
    }
}
BENCHMARK(BM_ReadTsc);

void BM_GetProcessTime(benchmark::State& state) {
    Register();
    for (auto _ : state) {
        benchmark::DoNotOptimize(Kernel::sceKernelGetProcessTime());
    }
}
BENCHMARK(BM_GetProcessTime);

void BM_GetProcessTimeCounter(benchmark::State& state) {
    Register();
    for (auto _ : state) {
        benchmark::DoNotOptimize(Kernel::sceKernelGetProcessTimeCounter());
    }
}
BENCHMARK(BM_GetProcessTimeCounter);

void BM_ClockGettimeMonotonic(benchmark::State& state) {
    Register();
    Kernel::OrbisKernelTimespec ts{};
    for (auto _ : state) {
        benchmark::DoNotOptimize(Kernel::ClockGettime(4, &ts));
    }
}
BENCHMARK(BM_ClockGettimeMonotonic);

void BM_HostClockGettime(benchmark::State& state) {
    timespec ts{};
    for (auto _ : state) {
        benchmark::DoNotOptimize(clock_gettime(CLOCK_MONOTONIC, &ts));
    }
}
BENCHMARK(BM_HostClockGettime);

void* Nothing(void* arg) {
    return arg;
}

void BM_GuestThreadCreateJoin(benchmark::State& state) {
    for (auto _ : state) {
        Kernel::Pthread* thread = nullptr;
        Kernel::posix_pthread_create_name_np(&thread, nullptr, &Nothing, nullptr, nullptr);
        Kernel::ThreadJoin(thread, nullptr, nullptr);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GuestThreadCreateJoin)->UseRealTime();

void BM_HostThreadCreateJoin(benchmark::State& state) {
    for (auto _ : state) {
        pthread_t thread;
        pthread_create(&thread, nullptr, &Nothing, nullptr);
        pthread_join(thread, nullptr);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HostThreadCreateJoin)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    return Bench::RunWithRatios(
        argc, argv,
        {{"BM_ClockGettimeMonotonic", "BM_HostClockGettime", 1.2},
         {"BM_GuestThreadCreateJoin/real_time", "BM_HostThreadCreateJoin/real_time", 2.0}});
}
