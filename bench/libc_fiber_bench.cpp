// The guest C library's snprintf beside the host's, malloc/free pairs through the allocation
// map beside the host heap on 1 to 8 threads, and a fiber round trip beside swapcontext.
#include "core/libraries/fiber/fiber.h"
#include "core/libraries/libc_internal/heap.h"
#include "core/libraries/libc_internal/printf.h"
#include "core/tls.h"
#include "ratio_report.h"
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <ucontext.h>
#include <vector>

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

void FiberBounce(u64, u64) {
    for (;;) {
        Libraries::Fiber::sceFiberReturnToThread(0, nullptr);
    }
}

// Run into a fiber and back: two switches per iteration.
void BM_FiberRoundTrip(benchmark::State& state) {
    alignas(64) Core::Tcb tcb{};
    Core::SetTcbBase(&tcb);
    std::vector<u8> stack(64 * 1024 + 16);
    auto* context = reinterpret_cast<u8*>((reinterpret_cast<u64>(stack.data()) + 15) & ~u64{15});
    alignas(8) Libraries::Fiber::OrbisFiber fiber{};
    Libraries::Fiber::_sceFiberInitializeImpl(&fiber, "bench", &FiberBounce, 0, context,
                                              64 * 1024, nullptr, 0);
    for (auto _ : state) {
        Libraries::Fiber::sceFiberRun(&fiber, 0, nullptr);
    }
    Core::SetTcbBase(nullptr);
}
BENCHMARK(BM_FiberRoundTrip);

ucontext_t g_main_context;
ucontext_t g_bounce_context;

void UcontextBounce() {
    for (;;) {
        swapcontext(&g_bounce_context, &g_main_context);
    }
}

void BM_SwapcontextRoundTrip(benchmark::State& state) {
    std::vector<u8> stack(64 * 1024);
    getcontext(&g_bounce_context);
    g_bounce_context.uc_stack.ss_sp = stack.data();
    g_bounce_context.uc_stack.ss_size = stack.size();
    g_bounce_context.uc_link = nullptr;
    makecontext(&g_bounce_context, &UcontextBounce, 0);
    for (auto _ : state) {
        swapcontext(&g_main_context, &g_bounce_context);
    }
}
BENCHMARK(BM_SwapcontextRoundTrip);

} // namespace

int main(int argc, char** argv) {
    return Bench::RunWithRatios(
        argc, argv,
        {{"BM_GuestSnprintf", "BM_HostSnprintf"},
         {"BM_FiberRoundTrip", "BM_SwapcontextRoundTrip"},
         {"BM_GuestMallocFree/real_time/threads:1", "BM_HostMallocFree/real_time/threads:1", 1.5},
         {"BM_GuestMallocFree/real_time/threads:2", "BM_HostMallocFree/real_time/threads:2", 1.5},
         {"BM_GuestMallocFree/real_time/threads:4", "BM_HostMallocFree/real_time/threads:4", 1.5},
         {"BM_GuestMallocFree/real_time/threads:8", "BM_HostMallocFree/real_time/threads:8", 1.5},
         // Scaling: the time per pair on eight threads against one thread's (0.25 is four times
         // the throughput), the host heap's beside it for what the machine allows.
         {"BM_GuestMallocFree/real_time/threads:8", "BM_GuestMallocFree/real_time/threads:1",
          0.25},
         {"BM_HostMallocFree/real_time/threads:8", "BM_HostMallocFree/real_time/threads:1"}});
}
