// The thread interrupt: interrupted code keeps every register, the flags and the extended
// state, however often it is interrupted and whatever the routine does to them.
#include "common/host/kernel_interrupt.h"
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <optional>
#include <pthread.h>
#include <thread>

extern "C" {
// Loads the 16 YMM registers from pattern, r8 to r14 with known values and the flags with
// ZF CF PF AF SF OF and DF set, then spins without touching the flags until *stop is non-zero;
// stores the registers and the flags into out (16 * 32 bytes of YMM, then the flags, then
// r8 to r14).
void InterruptedLoop(const u8* pattern, const volatile u64* stop, u8* out);
extern char InterruptedLoopStart[];
extern char InterruptedLoopEnd[];
}

asm(R"(
    .text
    .globl InterruptedLoop
    .globl InterruptedLoopStart
    .globl InterruptedLoopEnd
InterruptedLoop:
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %rdx
    vmovdqu 0(%rdi), %ymm0
    vmovdqu 32(%rdi), %ymm1
    vmovdqu 64(%rdi), %ymm2
    vmovdqu 96(%rdi), %ymm3
    vmovdqu 128(%rdi), %ymm4
    vmovdqu 160(%rdi), %ymm5
    vmovdqu 192(%rdi), %ymm6
    vmovdqu 224(%rdi), %ymm7
    vmovdqu 256(%rdi), %ymm8
    vmovdqu 288(%rdi), %ymm9
    vmovdqu 320(%rdi), %ymm10
    vmovdqu 352(%rdi), %ymm11
    vmovdqu 384(%rdi), %ymm12
    vmovdqu 416(%rdi), %ymm13
    vmovdqu 448(%rdi), %ymm14
    vmovdqu 480(%rdi), %ymm15
    movabsq $0x0808080808080808, %r8
    movabsq $0x0909090909090909, %r9
    movabsq $0x1010101010101010, %r10
    movabsq $0x1111111111111111, %r11
    movabsq $0x1212121212121212, %r12
    movabsq $0x1313131313131313, %r13
    movabsq $0x1414141414141414, %r14
    pushq $0xCD5
    popfq
InterruptedLoopStart:
    movq (%rsi), %rcx
    jrcxz InterruptedLoopStart
InterruptedLoopEnd:
    pushfq
    popq %rax
    cld
    popq %rdx
    vmovdqu %ymm0, 0(%rdx)
    vmovdqu %ymm1, 32(%rdx)
    vmovdqu %ymm2, 64(%rdx)
    vmovdqu %ymm3, 96(%rdx)
    vmovdqu %ymm4, 128(%rdx)
    vmovdqu %ymm5, 160(%rdx)
    vmovdqu %ymm6, 192(%rdx)
    vmovdqu %ymm7, 224(%rdx)
    vmovdqu %ymm8, 256(%rdx)
    vmovdqu %ymm9, 288(%rdx)
    vmovdqu %ymm10, 320(%rdx)
    vmovdqu %ymm11, 352(%rdx)
    vmovdqu %ymm12, 384(%rdx)
    vmovdqu %ymm13, 416(%rdx)
    vmovdqu %ymm14, 448(%rdx)
    vmovdqu %ymm15, 480(%rdx)
    vzeroupper
    movq %rax, 512(%rdx)
    movq %r8, 520(%rdx)
    movq %r9, 528(%rdx)
    movq %r10, 536(%rdx)
    movq %r11, 544(%rdx)
    movq %r12, 552(%rdx)
    movq %r13, 560(%rdx)
    movq %r14, 568(%rdx)
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    ret
)");

namespace {

std::atomic<u64> g_calls{0};

// ThreadSanitizer holds asynchronous signals until the thread reaches one of its own points,
// which guest-like code that only spins never does.
#ifdef VANTOR_TSAN
#define SKIP_UNDER_TSAN() GTEST_SKIP() << "signals wait for ThreadSanitizer's own points"
#else
#define SKIP_UNDER_TSAN()
#endif

bool InLoop(u64 rip) {
    return rip >= reinterpret_cast<u64>(InterruptedLoopStart) &&
           rip < reinterpret_cast<u64>(InterruptedLoopEnd);
}

// What a routine may do: use every vector register, the flags and the rounding mode.
void ClobberingRoutine() {
    asm volatile("vpcmpeqb %%ymm0, %%ymm0, %%ymm0\n\t"
                 "vmovdqa %%ymm0, %%ymm7\n\t"
                 "vmovdqa %%ymm0, %%ymm15\n\t"
                 "vzeroall\n\t"
                 "xorl %%eax, %%eax\n\t"
                 "std\n\t"
                 "cld"
                 :
                 :
                 : "rax", "cc", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7",
                   "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15");
    u32 mxcsr = 0x7F80; // round toward zero from the default
    asm volatile("ldmxcsr %0" : : "m"(mxcsr));
    g_calls.fetch_add(1, std::memory_order_relaxed);
}

/// Runs InterruptedLoop with the stack pointer moved down by `shift` bytes, so the signal
/// frames land at every alignment relative to the interrupted stack.
void LoopAtDepth(u64 shift, const u8* pattern, const volatile u64* stop, u8* out) {
    volatile u8* room = static_cast<u8*>(__builtin_alloca(shift + 8));
    room[0] = 0;
    InterruptedLoop(pattern, stop, out);
}

TEST(ThreadInterrupt, InterruptedCodeKeepsItsRegistersFlagsAndVectorState) {
    SKIP_UNDER_TSAN();
    ASSERT_TRUE(Common::Host::InstallThreadInterrupt(&InLoop, &ClobberingRoutine));
    alignas(32) std::array<u8, 512> pattern;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        pattern[i] = static_cast<u8>(i * 7 + 3);
    }
    constexpr u64 Depths = 8;
    constexpr u64 InterruptionsPerDepth = 400;
    for (u64 depth = 0; depth < Depths; ++depth) {
        SCOPED_TRACE(depth);
        alignas(32) std::array<u8, 576> out{};
        volatile u64 stop = 0;
        std::atomic<bool> started{false};
        u32 mxcsr_after = 0;
        const u64 calls_before = g_calls.load();
        std::thread looper([&] {
            u32 mxcsr = 0x1F80;
            asm volatile("ldmxcsr %0" : : "m"(mxcsr));
            started = true;
            LoopAtDepth(depth * 8, pattern.data(), &stop, out.data());
            asm volatile("stmxcsr %0" : "=m"(mxcsr_after));
        });
        while (!started) {
            std::this_thread::yield();
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (g_calls.load() - calls_before < InterruptionsPerDepth &&
               std::chrono::steady_clock::now() < deadline) {
            const u64 before = g_calls.load();
            ASSERT_EQ(Common::Host::SendThreadInterrupt(looper.native_handle()), 0);
            for (int spin = 0; spin < 10000 && g_calls.load() == before; ++spin) {
                std::this_thread::yield();
            }
        }
        stop = 1;
        looper.join();
        EXPECT_GE(g_calls.load() - calls_before, InterruptionsPerDepth);

        EXPECT_EQ(std::memcmp(out.data(), pattern.data(), pattern.size()), 0) << "YMM registers";
        u64 flags = 0;
        std::memcpy(&flags, out.data() + 512, 8);
        EXPECT_EQ(flags & 0xCD5, 0xCD5u) << "flags " << std::hex << flags;
        for (u64 reg = 0; reg < 7; ++reg) {
            u64 value = 0;
            std::memcpy(&value, out.data() + 520 + reg * 8, 8);
            EXPECT_EQ(value, 0x0101010101010101ULL * (reg < 2 ? 8 + reg : 0x10 + reg - 2))
                << "r" << 8 + reg;
        }
        EXPECT_EQ(mxcsr_after & 0xFFC0u, 0x1F80u) << "rounding mode and masks";
    }
}

TEST(ThreadInterrupt, NothingIsRedirectedWhileHostFramesAreBelowTheGuestCode) {
    SKIP_UNDER_TSAN();
    ASSERT_TRUE(Common::Host::InstallThreadInterrupt(&InLoop, &ClobberingRoutine));
    alignas(32) std::array<u8, 512> pattern{};
    alignas(32) std::array<u8, 576> out{};
    for (const bool host_call : {true, false}) {
        SCOPED_TRACE(host_call);
        volatile u64 stop = 0;
        std::atomic<bool> started{false};
        std::thread looper([&] {
            std::optional<Common::Host::HostCallScope> scope;
            if (host_call) {
                scope.emplace();
            }
            started = true;
            InterruptedLoop(pattern.data(), &stop, out.data());
        });
        while (!started) {
            std::this_thread::yield();
        }
        const u64 before = g_calls.load();
        // Generous: the routine runs within microseconds when it is allowed to.
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::seconds(host_call ? 1 : 60);
        while (g_calls.load() == before && std::chrono::steady_clock::now() < deadline) {
            ASSERT_EQ(Common::Host::SendThreadInterrupt(looper.native_handle()), 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        stop = 1;
        looper.join();
        EXPECT_EQ(g_calls.load() == before, host_call);
    }
}

} // namespace
