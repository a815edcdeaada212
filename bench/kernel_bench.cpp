// Kernel time reads and guest thread creation against the host's own calls (the guest heap's
// figures are libc_fiber_bench's).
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

// Create + join is work on two threads (the caller's and the new one's, each started and
// ended by the host): both rows measure the process's CPU time, which waits for a core on a
// busy machine do not change, beside the wall time. The creator is a guest thread, as the
// game's are (only the first thread, made by the host, takes the primary thread's way).
void BM_GuestThreadCreateJoin(benchmark::State& state) {
    Register();
    static thread_local Kernel::Pthread creator;
    Kernel::SetCurrentThread(&creator);
    for (auto _ : state) {
        Kernel::Pthread* thread = nullptr;
        Kernel::posix_pthread_create_name_np(&thread, nullptr, &Nothing, nullptr, nullptr);
        Kernel::ThreadJoin(thread, nullptr, nullptr);
    }
    Kernel::SetCurrentThread(nullptr);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GuestThreadCreateJoin)->MeasureProcessCPUTime()->UseRealTime();

void BM_HostThreadCreateJoin(benchmark::State& state) {
    for (auto _ : state) {
        pthread_t thread;
        pthread_create(&thread, nullptr, &Nothing, nullptr);
        pthread_join(thread, nullptr);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HostThreadCreateJoin)->MeasureProcessCPUTime()->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    return Bench::RunWithRatios(argc, argv,
                                {{"BM_ClockGettimeMonotonic", "BM_HostClockGettime", 1.2},
                                 {"BM_GuestThreadCreateJoin/process_time/real_time",
                                  "BM_HostThreadCreateJoin/process_time/real_time", 2.0, true},
                                 {"BM_GuestThreadCreateJoin/process_time/real_time",
                                  "BM_HostThreadCreateJoin/process_time/real_time"}});
}
