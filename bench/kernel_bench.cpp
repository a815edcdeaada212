// Kernel time reads, guest thread creation and the guest heap's scaling against the host's
// own calls.
#include "core/libraries/kernel/threads/pthread.h"
#include "core/libraries/kernel/time.h"
#include "core/libraries/libc_internal/heap.h"
#include "core/loader/symbols_resolver.h"
#include "core/signals.h"
#include "ratio_report.h"
#include <benchmark/benchmark.h>
#include <cstdlib>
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

// The guest heap's malloc/free pairs (64 bytes, through the allocation map) on 1 to 8 threads
// beside the host heap's: the time per pair on eight threads against one thread's is the
// scaling (0.25 is four times one thread's throughput), the host heap's beside it for what the
// machine allows at the time.
void BM_GuestHeapPairs(benchmark::State& state) {
    for (auto _ : state) {
        void* block = Libraries::LibcInternal::Malloc(64);
        benchmark::DoNotOptimize(block);
        Libraries::LibcInternal::Free(block);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GuestHeapPairs)->Threads(1)->Threads(8)->UseRealTime();

void BM_HostHeapPairs(benchmark::State& state) {
    for (auto _ : state) {
        void* block = std::malloc(64);
        benchmark::DoNotOptimize(block);
        std::free(block);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HostHeapPairs)->Threads(1)->Threads(8)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    return Bench::RunWithRatios(
        argc, argv,
        {{"BM_ClockGettimeMonotonic", "BM_HostClockGettime", 1.2},
         {"BM_GuestThreadCreateJoin/process_time/real_time",
          "BM_HostThreadCreateJoin/process_time/real_time", 2.0, true},
         {"BM_GuestThreadCreateJoin/process_time/real_time",
          "BM_HostThreadCreateJoin/process_time/real_time"},
         {"BM_GuestHeapPairs/real_time/threads:8", "BM_GuestHeapPairs/real_time/threads:1", 0.25},
         {"BM_HostHeapPairs/real_time/threads:8", "BM_HostHeapPairs/real_time/threads:1"},
         {"BM_GuestHeapPairs/real_time/threads:1", "BM_HostHeapPairs/real_time/threads:1", 1.5},
         {"BM_GuestHeapPairs/real_time/threads:8", "BM_HostHeapPairs/real_time/threads:8", 1.5}});
}
