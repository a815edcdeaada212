// The guest C library's snprintf beside the host's, malloc/free pairs through the allocation
// map beside the host heap on 1 to 8 threads (and the map's own enter and take beside them),
// and a fiber round trip beside swapcontext.
#include "core/libraries/fiber/fiber.h"
#include "core/libraries/libc_internal/block_map.h"
#include "core/libraries/libc_internal/heap.h"
#include "core/libraries/libc_internal/printf.h"
#include "core/tls.h"
#include "ratio_report.h"
#include <benchmark/benchmark.h>
#include <cstddef>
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

// The guest heap's own share of a pair: entering a block in the map of live blocks and taking
// it out again, as Malloc and Free do around the host heap's calls, each thread on a block of
// its own (as the host heap's per-thread cache hands each thread the same block again).
void BM_BlockMapEnterTake(benchmark::State& state) {
    static Libc::BlockMap map;
    void* const block = std::malloc(64);
    const auto address = reinterpret_cast<VAddr>(block);
    for (auto _ : state) {
        map.Enter(address, Libc::BlockRecord{0, true});
        benchmark::DoNotOptimize(map.TakeHost(address));
    }
    std::free(block);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BlockMapEnterTake)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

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

// A context switch written by hand that saves and loads what a fiber switch does: rax, rcx,
// the resume address, rbx, rsp, rbp, r8-r15, the x87 control word and MXCSR (swapcontext also
// changes the signal mask with a system call, so it is no like-for-like anchor).
struct alignas(16) HandContext {
    u64 words[14];
    u16 control_word;
    u32 mxcsr;
};
static_assert(offsetof(HandContext, control_word) == 0x70);
static_assert(offsetof(HandContext, mxcsr) == 0x74);

extern "C" void BenchHandSwitch(HandContext* from, const HandContext* to);
asm(R"(
    .text
    .globl BenchHandSwitch
    .type BenchHandSwitch, @function
BenchHandSwitch:
    mov %rax, 0x00(%rdi)
    mov %rcx, 0x08(%rdi)
    lea 1f(%rip), %rax
    mov %rax, 0x10(%rdi)
    mov %rbx, 0x18(%rdi)
    mov %rsp, 0x20(%rdi)
    mov %rbp, 0x28(%rdi)
    mov %r8, 0x30(%rdi)
    mov %r9, 0x38(%rdi)
    mov %r10, 0x40(%rdi)
    mov %r11, 0x48(%rdi)
    mov %r12, 0x50(%rdi)
    mov %r13, 0x58(%rdi)
    mov %r14, 0x60(%rdi)
    mov %r15, 0x68(%rdi)
    fnstcw 0x70(%rdi)
    stmxcsr 0x74(%rdi)
    ldmxcsr 0x74(%rsi)
    fldcw 0x70(%rsi)
    mov 0x08(%rsi), %rcx
    mov 0x18(%rsi), %rbx
    mov 0x28(%rsi), %rbp
    mov 0x30(%rsi), %r8
    mov 0x38(%rsi), %r9
    mov 0x40(%rsi), %r10
    mov 0x48(%rsi), %r11
    mov 0x50(%rsi), %r12
    mov 0x58(%rsi), %r13
    mov 0x60(%rsi), %r14
    mov 0x68(%rsi), %r15
    mov 0x20(%rsi), %rsp
    mov 0x00(%rsi), %rax
    jmp *0x10(%rsi)
1:
    ret
    .size BenchHandSwitch, .-BenchHandSwitch
)");

HandContext g_hand_main;
HandContext g_hand_bounce;

[[noreturn]] void HandBounce() {
    for (;;) {
        BenchHandSwitch(&g_hand_bounce, &g_hand_main);
    }
}

void BM_HandSwitchRoundTrip(benchmark::State& state) {
    std::vector<u8> stack(64 * 1024);
    const u64 top = (reinterpret_cast<u64>(stack.data()) + stack.size()) & ~u64{15};
    g_hand_bounce = {};
    g_hand_bounce.words[2] = reinterpret_cast<u64>(&HandBounce);
    g_hand_bounce.words[4] = top - 8; // as after a call
    asm volatile("fnstcw %0" : "=m"(g_hand_bounce.control_word));
    asm volatile("stmxcsr %0" : "=m"(g_hand_bounce.mxcsr));
    for (auto _ : state) {
        BenchHandSwitch(&g_hand_main, &g_hand_bounce);
    }
}
BENCHMARK(BM_HandSwitchRoundTrip);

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
         {"BM_FiberRoundTrip", "BM_HandSwitchRoundTrip"},
         {"BM_FiberRoundTrip", "BM_SwapcontextRoundTrip"},
         // A malloc/free pair never waits: its CPU time is what it costs the game, and time the
         // thread spends waiting for a core on a busy machine is counted on neither side. Wall
         // time beside it.
         {"BM_GuestMallocFree/real_time/threads:1", "BM_HostMallocFree/real_time/threads:1", 1.5,
          true},
         {"BM_GuestMallocFree/real_time/threads:2", "BM_HostMallocFree/real_time/threads:2", 1.5,
          true},
         {"BM_GuestMallocFree/real_time/threads:4", "BM_HostMallocFree/real_time/threads:4", 1.5,
          true},
         {"BM_GuestMallocFree/real_time/threads:8", "BM_HostMallocFree/real_time/threads:8", 1.5,
          true},
         // Where the rest goes: the map's enter and take alone on as many threads, beside the
         // host heap's pair (the guest pair is about the sum of the two).
         {"BM_BlockMapEnterTake/real_time/threads:1", "BM_HostMallocFree/real_time/threads:1", 0,
          true},
         {"BM_BlockMapEnterTake/real_time/threads:2", "BM_HostMallocFree/real_time/threads:2", 0,
          true},
         {"BM_BlockMapEnterTake/real_time/threads:4", "BM_HostMallocFree/real_time/threads:4", 0,
          true},
         {"BM_BlockMapEnterTake/real_time/threads:8", "BM_HostMallocFree/real_time/threads:8", 0,
          true},
         {"BM_GuestMallocFree/real_time/threads:1", "BM_HostMallocFree/real_time/threads:1"},
         {"BM_GuestMallocFree/real_time/threads:2", "BM_HostMallocFree/real_time/threads:2"},
         {"BM_GuestMallocFree/real_time/threads:4", "BM_HostMallocFree/real_time/threads:4"},
         {"BM_GuestMallocFree/real_time/threads:8", "BM_HostMallocFree/real_time/threads:8"},
         // The heap's scaling, its one row: the wall time per pair on eight threads against one
         // thread's (0.25 is four times the throughput), the host heap's beside it for what the
         // machine allows at the time.
         {"BM_GuestMallocFree/real_time/threads:8", "BM_GuestMallocFree/real_time/threads:1", 0.25},
         {"BM_HostMallocFree/real_time/threads:8", "BM_HostMallocFree/real_time/threads:1"}});
}
