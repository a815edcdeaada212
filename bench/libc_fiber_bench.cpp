// The guest C library's snprintf beside the host's, and malloc/free pairs through the
// allocation map beside the host heap on 1 to 8 threads.
#include "core/libraries/libc_internal/heap.h"
#include "core/libraries/libc_internal/printf.h"
#include "ratio_report.h"
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>

namespace Libc = Libraries::LibcInternal;

namespace {

void BM_GuestSnprintf(benchmark::State& state) {
    char buffer[64];
    int value = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            Libc::Snprintf(buffer, sizeof(buffer), "%d %s %08x %.3f", ++value, "text", 0xBEEFu,
                           3.14159));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_GuestSnprintf);

void BM_HostSnprintf(benchmark::State& state) {
    char buffer[64];
    int value = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(std::snprintf(buffer, sizeof(buffer), "%d %s %08x %.3f",
                                               ++value, "text", 0xBEEFu, 3.14159));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_HostSnprintf);

void BM_GuestMallocFree(benchmark::State& state) {
    for (auto _ : state) {
        void* block = Libc::Malloc(64);
        benchmark::DoNotOptimize(block);
        Libc::Free(block);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GuestMallocFree)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

void BM_HostMallocFree(benchmark::State& state) {
    for (auto _ : state) {
        void* block = std::malloc(64);
        benchmark::DoNotOptimize(block);
        std::free(block);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HostMallocFree)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    return Bench::RunWithRatios(
        argc, argv,
        {{"BM_GuestSnprintf", "BM_HostSnprintf"},
         {"BM_GuestMallocFree/real_time/threads:1", "BM_HostMallocFree/real_time/threads:1"},
         {"BM_GuestMallocFree/real_time/threads:2", "BM_HostMallocFree/real_time/threads:2"},
         {"BM_GuestMallocFree/real_time/threads:4", "BM_HostMallocFree/real_time/threads:4"},
         {"BM_GuestMallocFree/real_time/threads:8", "BM_HostMallocFree/real_time/threads:8"}});
}
