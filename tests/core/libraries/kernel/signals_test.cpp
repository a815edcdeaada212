// Guest signals: the action and exception tables, masks, sigwait and sigsuspend, and delivery
// to guest threads, in guest code (registers written back from the context) and in host waits.
#include "core/aerolib/nid.h"
#include "core/libraries/kernel/kernel.h"
#include "core/libraries/kernel/service_thread.h"
#include "core/libraries/kernel/threads/exception.h"
#include "core/libraries/kernel/threads/pthread.h"
#include "core/loader/symbols_resolver.h"
#include "core/memory.h"
#include "threads/sync_fixture.h"
#include <atomic>
#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

namespace Kernel = Libraries::Kernel;
using Kernel::OrbisSigaction;
using Kernel::Pthread;
using Kernel::SigSet;

namespace {

using SyncTest::Fn;
using SyncTest::Symbols;

// The lambdas passed as func capture nothing, so they convert to plain function pointers; whatever
// a thread shares with its test is therefore a static, a global or arg. A failed creation is only
// recorded, and the caller then gets null.
Pthread* Create(Kernel::PthreadEntryFunc func, void* arg = nullptr) {
    Pthread* thread = nullptr;
    EXPECT_EQ(Kernel::posix_pthread_create_name_np(&thread, nullptr, func, arg, nullptr), 0);
    return thread;
}

// Waits without a limit and hands back what the thread's routine returned, which several tests use
// as their result: a register value, a mask bit or an error count of zero.
void* Join(Pthread* thread) {
    void* value = nullptr;
    EXPECT_EQ(Kernel::ThreadJoin(thread, &value, nullptr), 0);
    return value;
}

/// Executable guest memory holding code.
VAddr GuestCode(std::initializer_list<u8> bytes) {
    // Zero leaves the choice of address to the mapping, which writes it back here. One page is
    // mapped whatever the length of bytes, so the code has to fit in Core::GuestPageSize.
    VAddr code = 0;
    EXPECT_EQ(Core::GetMemoryManager()->MapMemory(
                  &code, 0, Core::GuestPageSize,
                  Core::MemoryProt::CpuReadWrite | Core::MemoryProt::CpuExec,
                  Core::MemoryMapFlags::NoFlags, Core::VMAType::Code, "signal test code"),
              0);
    std::memcpy(reinterpret_cast<void*>(code), std::data(bytes), bytes.size());
    return code;
}

// The handler is passed as a bare address, so a test can also give a number that is no function as
// long as it is never called. The ASSERT leaves only this helper when it fails; the calling test
// goes on.
void SetAction(s32 sig, u64 handler, s32 flags, SigSet mask = {}) {
    const OrbisSigaction act{handler, flags, mask, 0};
    ASSERT_EQ(Kernel::posix_sigaction(sig, &act, nullptr), 0);
}

// The offset is in bytes from the start of the context. Copying with memcpy avoids reading the
// untyped block through a u64 pointer.
u64 ContextReg(void* context, u32 offset) {
    u64 value;
    std::memcpy(&value, static_cast<u8*>(context) + offset, 8);
    return value;
}

// A write here changes the saved copy, not the live register. It takes effect when the handler
// returns and the interrupted code is resumed from the context.
void SetContextReg(void* context, u32 offset, u64 value) {
    std::memcpy(static_cast<u8*>(context) + offset, &value, 8);
}

// Byte offsets into the context a handler receives: the third argument of an OrbisSaSigInfo
// handler, the second of an exception handler.
constexpr u32 CtxRax = 0x78;
constexpr u32 CtxRip = 0xE0;
constexpr u32 CtxRsp = 0xF8;

// Actions set by the test's host thread apply to the guest threads it creates, so the table is
// shared and outlives a test. TearDown clears it, or a handler from one test would still be
// installed in the next.
class Signals : public ::testing::Test {
protected:
    static void SetUpTestSuite() { Symbols(); }
    void TearDown() override {
        for (s32 sig = 1; sig <= 128; ++sig) {
            // These three numbers are refused by posix_sigaction, as the first test checks, so
            // there is never an action to clear.
            if (sig != 9 && sig != 17 && sig != 32) {
                const OrbisSigaction none{};
                Kernel::posix_sigaction(sig, &none, nullptr);
            }
        }
        // An exception handler can be installed only once until it is removed, so one left behind
        // would make the next install for that signal fail. Results are ignored because most of
        // these signals have no handler at this point.
        for (const s32 sig : {1, 4, 8, 10, 11, 30}) {
            Kernel::sceKernelRemoveExceptionHandler(sig);
        }
    }
};

std::atomic<s32> g_handler_tid{0};
std::atomic<int> g_runs{0};

} // namespace

TEST_F(Signals, TablesAndSetsCheckTheirArguments) {
    SigSet set{};
    // The three signals cannot be given an action, not even queried with null pointers, yet a set
    // accepts them as members. The refusal is -1 with 22 (EINVAL) in the thread's error slot.
    for (const s32 sig : {9, 17, 32}) {
        EXPECT_EQ(Kernel::posix_sigaction(sig, nullptr, nullptr), -1) << sig;
        EXPECT_EQ(*Kernel::__Error(), 22);
        EXPECT_EQ(Kernel::posix_sigaddset(&set, sig), 0) << sig;
    }
    // Valid signals run from 1 to 128, so 0 and 129 are the nearest values outside. The set calls
    // answer -1, while posix_pthread_kill returns the error number itself.
    for (const s32 sig : {0, 129, -1}) {
        EXPECT_EQ(Kernel::posix_sigaddset(&set, sig), -1);
        EXPECT_EQ(Kernel::posix_sigismember(&set, sig), -1);
        EXPECT_EQ(Kernel::posix_pthread_kill(nullptr, sig), 22);
    }
    EXPECT_EQ(Kernel::posix_sigismember(&set, 32), 1);
    // Signal n is bit n - 1: 9 sets bit 8, 17 sets bit 16 and 32 sets bit 31. The exact comparison
    // also shows that the refused additions above left no stray bit in this word.
    EXPECT_EQ(set.bits[0], (1u << 8) | (1u << 16) | (1u << 31));
    EXPECT_EQ(Kernel::posix_sigdelset(&set, 32), 0);
    EXPECT_EQ(Kernel::posix_sigismember(&set, 32), 0);
    EXPECT_EQ(Kernel::posix_sigfillset(&set), 0);
    EXPECT_EQ(Kernel::posix_sigismember(&set, 128), 1);
    EXPECT_EQ(Kernel::posix_sigemptyset(&set), 0);
    EXPECT_EQ(Kernel::posix_sigismember(&set, 1), 0);
    EXPECT_EQ(Kernel::posix_sigemptyset(nullptr), -1);

    // signal(): OrbisSaRestart unless the signal is in _sigintr; it returns the old handler.
    auto* sigintr = reinterpret_cast<SigSet*>(
        Symbols()
            .FindSymbol(Core::AeroLib::NidOfName("_sigintr"), "libkernel", "libkernel")
            ->address);
    // The set is a variable exported by libkernel, found by symbol as a guest would find it.
    // Changing it before posix_signal shows that the call reads it each time: 20 gets no restart
    // flag, while 21, which is not in the set, does.
    sigintr->Add(20);
    EXPECT_EQ(Kernel::posix_signal(20, 0x1000), 0u);
    EXPECT_EQ(Kernel::GetSignalAction(20).flags, 0);
    EXPECT_EQ(Kernel::posix_signal(20, 0x2000), 0x1000u);
    EXPECT_EQ(Kernel::posix_signal(21, 0x1000), 0u);
    EXPECT_EQ(Kernel::GetSignalAction(21).flags, Kernel::OrbisSaRestart);
    *sigintr = {};
    // Zero is a valid old handler, as the first calls for 20 and 21 show, so failure is told apart
    // by a value with all bits set.
    EXPECT_EQ(Kernel::posix_signal(9, 1), ~u64{0});

    // Exception handlers: only the exception signals, once each until removed.
    constexpr s32 Einval = static_cast<s32>(0x80020016);
    // The sceKernel calls return their errors as 0x80020000 plus the number: 0x80020016 ends in
    // 0x16, which is 22, the same EINVAL the posix calls give.
    EXPECT_EQ(Kernel::sceKernelInstallExceptionHandler(11, 0x1234), 0);
    EXPECT_EQ(Kernel::sceKernelInstallExceptionHandler(11, 0x1234), static_cast<s32>(0x80020023));
    EXPECT_EQ(Kernel::GetSignalAction(11).flags, 0x42);
    EXPECT_EQ(Kernel::sceKernelRemoveExceptionHandler(11), 0);
    EXPECT_EQ(Kernel::GetSignalAction(11).handler, 0u);
    EXPECT_EQ(Kernel::sceKernelInstallExceptionHandler(11, 0x1234), 0);
    // A delivery that copied the action before the handler was removed takes the default.
    EXPECT_EQ(Kernel::sceKernelInstallExceptionHandler(8, 0x1234), 0);
    // The table holds the address of a function that can really be called, not the 0x1234 that was
    // installed; jumping to that would crash. It is fetched before the removal because the removal
    // clears the entry.
    const u64 callback = Kernel::GetSignalAction(8).handler;
    EXPECT_EQ(Kernel::sceKernelRemoveExceptionHandler(8), 0);
    reinterpret_cast<void (*)(s32, void*, void*)>(callback)(8, nullptr, nullptr);
    EXPECT_EQ(Kernel::sceKernelInstallExceptionHandler(12, 0x1234), Einval);
    EXPECT_EQ(Kernel::sceKernelRemoveExceptionHandler(2), Einval);
    EXPECT_EQ(Kernel::sceKernelRaiseException(nullptr, 11), Einval);
    EXPECT_EQ(Kernel::sceKernelDebugRaiseException(1, 1), Einval);
}

TEST_F(Signals, CallsOnTheCallingThreadRefuseHostThreadsAndBadStacks) {
    SigSet set{};
    s32 sig = 0;
    EXPECT_EQ(Kernel::posix_sigprocmask(1, &set, nullptr), 22);
    EXPECT_EQ(Kernel::posix_sigwait(&set, &sig), 22);
    // A null mask is reported as -1 with 14 (EFAULT) in the error slot, unlike the two calls
    // before it, which return 22 directly because the test's own thread is not a guest thread.
    EXPECT_EQ(Kernel::posix_sigsuspend(nullptr), -1);
    EXPECT_EQ(*Kernel::__Error(), 14);
    EXPECT_EQ(Kernel::posix_sigpending(nullptr), -1);
    EXPECT_EQ(*Kernel::__Error(), 14);

    static std::atomic<int> failures{0};
    failures = 0;
    Join(Create([](void*) -> void* {
        struct Case {
            Kernel::OrbisStack ss;
            s32 result;
            s32 err;
        };
        static u8 stack[4096];
        const u64 base = reinterpret_cast<u64>(stack);
        // 2047 bytes are too few (12, ENOMEM), but the size does not matter when the stack is
        // being disabled, so 16 passes. An unknown flag and OrbisSsOnStack, which a caller may not
        // set, give 22. The accepted 4096-byte stack has to stay last, because the query after the
        // loop expects to find it.
        const Case cases[] = {
            {{base, 2047, 0, 0}, -1, 12},
            {{base, 16, Kernel::OrbisSsDisable, 0}, 0, 0},
            {{base, 4096, 0x8, 0}, -1, 22},
            {{base, 4096, Kernel::OrbisSsOnStack, 0}, -1, 22},
            {{base, 4096, 0, 0}, 0, 0},
        };
        for (const auto& c : cases) {
            *Kernel::__Error() = 0;
            // The error slot is cleared before each case, so the 22 left by the third case cannot
            // satisfy the fourth. It is compared only where a failure is expected.
            if (Kernel::posix_sigaltstack(&c.ss, nullptr) != c.result ||
                (c.result != 0 && *Kernel::__Error() != c.err)) {
                ++failures;
            }
        }
        Kernel::OrbisStack old{};
        Kernel::posix_sigaltstack(nullptr, &old);
        if (old.addr != base || old.size != 4096 || old.flags != 0) {
            ++failures;
        }
        SigSet bad{};
        // On a guest thread the call works, so the 22 here comes from 7 not being a valid way to
        // change the mask.
        if (Kernel::posix_sigprocmask(7, &bad, nullptr) != 22) {
            ++failures;
        }
        return nullptr;
    }));
    EXPECT_EQ(failures.load(), 0);
}

TEST_F(Signals, HandlerChangesToRaxAndRipReachTheInterruptedGuestCode) {
    // jmp . ; ret: only a handler that moves rip past the loop ends it.
    static VAddr code = 0;
    // EB FE is a two-byte jump to itself, which puts the ret at offset 2. The address is static
    // because both the handler and the thread's routine need it and neither can capture.
    code = GuestCode({0xEB, 0xFE, 0xC3});
    g_handler_tid = 0;
    SetAction(31, reinterpret_cast<u64>(+[](s32 sig, void*, void* context) {
                  g_handler_tid = static_cast<s32>(gettid());
                  EXPECT_EQ(sig, 31);
                  // The loop is a single instruction, so an interrupted thread is stopped exactly
                  // at code. Setting rip to code + 2 lands on the ret, and rax is then the
                  // function's return value, 0xABCD.
                  EXPECT_EQ(ContextReg(context, CtxRip), code);
                  SetContextReg(context, CtxRip, code + 2);
                  SetContextReg(context, CtxRax, 0xABCD);
              }),
              Kernel::OrbisSaSigInfo);
    static std::atomic<bool> ready{false};
    static std::atomic<s32> target_tid{0};
    ready = false;
    Pthread* thread = Create([](void*) -> void* {
        target_tid = static_cast<s32>(gettid());
        ready = true;
        return reinterpret_cast<void*>(reinterpret_cast<u64 (*)()>(code)());
    });
    while (!ready) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The thread sets ready just before it enters the guest code. The pause lets it reach the
    // loop, where the handler expects to find rip.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(Kernel::posix_pthread_kill(thread, 31), 0);
    EXPECT_EQ(Join(thread), reinterpret_cast<void*>(0xABCD));
    // The handler has to run on the thread that was signalled, not on the one that called
    // posix_pthread_kill.
    EXPECT_EQ(g_handler_tid.load(), target_tid.load());
    EXPECT_EQ(Kernel::posix_pthread_kill(thread, 31), 3); // dead now
}

TEST_F(Signals, ThreeSendsRunTheHandlerThreeTimes) {
    // xor eax, eax ; loop: cmp rax, 3 ; jne loop ; ret. Each delivery adds 1 to rax.
    static VAddr code = 0;
    // The xor takes 2 bytes, the cmp 4 and the jne 2, so the jne ends at offset 8; FA is -6 and
    // leads back to offset 2, the cmp, without clearing rax again.
    code = GuestCode({0x31, 0xC0, 0x48, 0x83, 0xF8, 0x03, 0x75, 0xFA, 0xC3});
    SetAction(31, reinterpret_cast<u64>(+[](s32, void*, void* context) {
                  // The value is read from the context and written back there, so rax goes 0, 1,
                  // 2, 3 across the deliveries. An increment that falls between the cmp and the
                  // jne is seen on the next round.
                  SetContextReg(context, CtxRax, ContextReg(context, CtxRax) + 1);
              }),
              Kernel::OrbisSaSigInfo);
    static std::atomic<bool> ready{false};
    ready = false;
    Pthread* thread = Create([](void*) -> void* {
        ready = true;
        return reinterpret_cast<void*>(reinterpret_cast<u64 (*)()>(code)());
    });
    while (!ready) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The sends follow each other without waiting for the handler, so repeated requests have to be
    // counted. If two were merged into one, rax would stop at 2 and the join would never return.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Kernel::posix_pthread_kill(thread, 31), 0);
    }
    EXPECT_EQ(Join(thread), reinterpret_cast<void*>(3));
}

TEST_F(Signals, SigwaitTakesBlockedSignalsLowestFirst) {
    static std::atomic<bool> blocked{false};
    static std::atomic<s32> first{0}, second{0};
    blocked = false;
    Pthread* thread = Create([](void*) -> void* {
        SigSet set{};
        set.Add(20);
        set.Add(21);
        // The first argument 1 adds the set to the mask. It has to happen before blocked is set,
        // or a signal could be delivered instead of staying pending for posix_sigwait.
        Kernel::posix_sigprocmask(1, &set, nullptr);
        blocked = true;
        // Both are sent before the wait: the lower comes first.
        while (Kernel::GetCurrentThread()->signals.pending[20].load() == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        s32 sig = 0;
        // A wait also consumes the signal it returns; otherwise the second call would report 20
        // again.
        Kernel::posix_sigwait(&set, &sig);
        first = sig;
        Kernel::posix_sigwait(&set, &sig);
        second = sig;
        return nullptr;
    });
    while (!blocked) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    SetAction(20, 0x10, 0); // a handler that must never run: blocked signals are only waited for
    // The higher signal goes first, so once the thread sees 20 pending, 21 is pending too. Taking
    // them in order of arrival would give 21 first and fail the test.
    EXPECT_EQ(Kernel::posix_pthread_kill(thread, 21), 0);
    EXPECT_EQ(Kernel::posix_pthread_kill(thread, 20), 0);
    Join(thread);
    EXPECT_EQ(first.load(), 20);
    EXPECT_EQ(second.load(), 21);
}

TEST_F(Signals, SigsuspendRunsTheHandlerAndEndsWithEintr) {
    g_runs = 0;
    SetAction(31, reinterpret_cast<u64>(+[](s32) { ++g_runs; }), 0);
    static std::atomic<bool> waiting{false};
    static std::atomic<s32> result{0}, err{0};
    waiting = false;
    Pthread* thread = Create([](void*) -> void* {
        SigSet block{};
        block.Add(31);
        // With 31 blocked before waiting is set, a signal sent early stays pending instead of
        // running the handler outside posix_sigsuspend. The empty mask passed below opens it only
        // for the length of that call.
        Kernel::posix_sigprocmask(1, &block, nullptr);
        waiting = true;
        const SigSet open{};
        result = Kernel::posix_sigsuspend(&open);
        // Read straight after the call, before the mask query below can touch the error slot.
        err = *Kernel::__Error();
        SigSet now{};
        Kernel::posix_sigprocmask(1, nullptr, &now);
        return reinterpret_cast<void*>(static_cast<u64>(now.Has(31)));
    });
    while (!waiting) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Long enough for the thread to settle in its wait. The count must still be 0 afterwards,
    // which shows that the wait alone does not run the handler.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(g_runs.load(), 0);
    EXPECT_EQ(Kernel::posix_pthread_kill(thread, 31), 0);
    EXPECT_EQ(Join(thread), reinterpret_cast<void*>(1)); // the mask came back
    EXPECT_EQ(result.load(), -1);
    EXPECT_EQ(err.load(), 4);
    EXPECT_EQ(g_runs.load(), 1);
}

TEST_F(Signals, AlternateStackResetHandNodeferAndMask) {
    static u8 alt[16384];
    static std::atomic<u64> seen_rsp{0};
    static std::atomic<bool> self_blocked{false}, extra_blocked{false};
    static std::atomic<int> nested{0};
    SigSet extra{};
    // 40 is never sent. It is there to show that the action's own mask is added while the handler
    // runs and taken away afterwards.
    extra.Add(40);
    SetAction(31, reinterpret_cast<u64>(+[](s32) {
                  int local = 0;
                  // The address of a local tells which stack the handler runs on: it has to lie
                  // between alt and alt + 16384.
                  seen_rsp = reinterpret_cast<u64>(&local);
                  SigSet mask{};
                  Kernel::posix_sigprocmask(1, nullptr, &mask);
                  self_blocked = mask.Has(31);
                  extra_blocked = mask.Has(40);
              }),
              Kernel::OrbisSaOnStack | Kernel::OrbisSaResetHand, extra);
    SetAction(33, reinterpret_cast<u64>(+[](s32) {
                  // Only the first run raises the signal again. The second makes nested 2 and
                  // returns, which ends the recursion.
                  if (++nested == 1) {
                      Kernel::posix_raise(33); // OrbisSaNoDefer: runs again inside the first run
                  }
              }),
              Kernel::OrbisSaNoDefer);
    static std::atomic<int> stage_failures{0};
    stage_failures = 0;
    nested = 0;
    Join(Create([](void*) -> void* {
        const Kernel::OrbisStack ss{reinterpret_cast<u64>(alt), sizeof(alt), 0, 0};
        // The alternate stack belongs to the thread that registers it, so this has to run on the
        // thread that raises 31. The checks that follow rely on the handler having finished when
        // posix_raise returns.
        if (Kernel::posix_sigaltstack(&ss, nullptr) != 0 || Kernel::posix_raise(31) != 0) {
            ++stage_failures;
        }
        Kernel::OrbisStack after{};
        Kernel::posix_sigaltstack(nullptr, &after);
        if (after.flags != 0) {
            ++stage_failures; // not left marked as in use
        }
        SigSet mask{};
        Kernel::posix_sigprocmask(1, nullptr, &mask);
        if (mask.Has(31) || mask.Has(40)) {
            ++stage_failures; // the handler's mask is undone
        }
        Kernel::posix_raise(33);
        return nullptr;
    }));
    EXPECT_EQ(stage_failures.load(), 0);
    EXPECT_GT(seen_rsp.load(), reinterpret_cast<u64>(alt));
    EXPECT_LT(seen_rsp.load(), reinterpret_cast<u64>(alt) + sizeof(alt));
    EXPECT_TRUE(self_blocked.load());
    EXPECT_TRUE(extra_blocked.load());
    EXPECT_EQ(Kernel::GetSignalAction(31).handler, 0u); // OrbisSaResetHand
    EXPECT_EQ(nested.load(), 2);
}

TEST_F(Signals, RaiseExceptionRunsTheHandlerOnTheTarget) {
    static std::atomic<s32> got_sig{0};
    static std::atomic<s32> target_tid{0};
    static std::atomic<bool> ready{false};
    got_sig = 0;
    g_handler_tid = 0;
    ready = false;
    // An exception handler takes the signal and the context only, without the middle argument of
    // an OrbisSaSigInfo handler.
    ASSERT_EQ(Kernel::sceKernelInstallExceptionHandler(
                  30, reinterpret_cast<u64>(+[](s32 sig, void* context) {
                      got_sig = sig;
                      g_handler_tid = static_cast<s32>(gettid());
                      EXPECT_NE(context, nullptr);
                  })),
              0);
    Pthread* thread = Create([](void*) -> void* {
        target_tid = static_cast<s32>(gettid());
        ready = true;
        const SigSet open{};
        Kernel::posix_sigsuspend(&open);
        return nullptr;
    });
    while (!ready) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Lets the thread get into posix_sigsuspend, so that the exception reaches it inside a host
    // wait. The end of that wait is also what lets the thread return and be joined.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(Kernel::sceKernelRaiseException(thread, 30), 0);
    Join(thread);
    EXPECT_EQ(got_sig.load(), 30);
    EXPECT_EQ(g_handler_tid.load(), target_tid.load());
}

TEST_F(Signals, SleepsTakeDeliveriesAlertableAtOnceOthersAfterwards) {
    static VAddr code = 0;
    code = GuestCode({0xEB, 0xFE, 0xC3}); // jmp . ; ret
    static std::atomic<s64> handled_at{0};
    SetAction(31, reinterpret_cast<u64>(+[](s32, void*, void* context) {
                  handled_at = std::chrono::steady_clock::now().time_since_epoch().count();
                  // In the alertable round the thread is interrupted in its sleep, where rip is
                  // not code and must be left alone. Only the other round finds it in the loop and
                  // has to move it to the ret.
                  if (ContextReg(context, CtxRip) == code) {
                      SetContextReg(context, CtxRip, code + 2);
                  }
              }),
              Kernel::OrbisSaSigInfo);
    static std::atomic<bool> sleeping{false};
    static std::atomic<s32> result{0}, err{0};
    static std::atomic<s64> woke_at{0};
    // A non-null argument selects usleep, which a signal ends early; null selects sceKernelUsleep,
    // which sleeps its full time and leaves the delivery for later.
    for (const bool alertable : {true, false}) {
        SCOPED_TRACE(alertable ? "usleep" : "sceKernelUsleep");
        sleeping = false;
        handled_at = 0;
        Pthread* thread = Create(
            [](void* arg) -> void* {
                sleeping = true;
                if (arg) {
                    result = Fn<s32 (*)(u32)>("usleep", "libScePosix")(2'000'000);
                    err = *Kernel::__Error();
                } else {
                    result = Fn<s32 (*)(u32)>("sceKernelUsleep")(200'000);
                }
                woke_at = std::chrono::steady_clock::now().time_since_epoch().count();
                if (!arg) {
                    // The signal sent during the sleep is still outstanding here. Entering guest
                    // code gives it a place to be delivered, and the join would hang if it had
                    // been lost.
                    reinterpret_cast<void (*)()>(code)(); // ends only through the handler
                }
                return nullptr;
            },
            alertable ? reinterpret_cast<void*>(1) : nullptr);
        while (!sleeping) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // 20 ms falls well inside both sleeps, the 200 ms one and the 2 s one.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const auto sent = std::chrono::steady_clock::now();
        EXPECT_EQ(Kernel::posix_pthread_kill(thread, 31), 0);
        Join(thread);
        ASSERT_NE(handled_at.load(), 0);
        if (alertable) {
            EXPECT_EQ(result.load(), -1);
            EXPECT_EQ(err.load(), 4);
            EXPECT_LE(handled_at.load(), woke_at.load());
            // The counts are in nanoseconds, so the limit is one second. An uninterrupted usleep
            // would take two.
            EXPECT_LT(woke_at.load() - sent.time_since_epoch().count(), 1'000'000'000);
        } else {
            EXPECT_EQ(result.load(), 0);
            EXPECT_GE(handled_at.load(), woke_at.load());
        }
    }
}

TEST_F(Signals, GuestDivideByZeroReachesTheExceptionHandler) {
    // xor edx, edx ; mov eax, 1 ; xor ecx, ecx ; div ecx ; ret
    static VAddr code = 0;
    // The instructions take 2, 5, 2 and 2 bytes, so the div starts at offset 9 and the ret is at
    // 11.
    code = GuestCode({0x31, 0xD2, 0xB8, 0x01, 0x00, 0x00, 0x00, 0x31, 0xC9, 0xF7, 0xF1, 0xC3});
    static std::atomic<s32> got_sig{0};
    got_sig = 0;
    ASSERT_EQ(Kernel::sceKernelInstallExceptionHandler(
                  8, reinterpret_cast<u64>(+[](s32 sig, void* context) {
                      got_sig = sig;
                      // A divide error leaves rip at the div itself, so returning without moving
                      // it would fault again at once. Skipping its two bytes reaches the ret with
                      // 0x99 in rax.
                      if (ContextReg(context, CtxRip) == code + 9) {
                          SetContextReg(context, CtxRip, code + 11); // past the div
                          SetContextReg(context, CtxRax, 0x99);
                      }
                  })),
              0);
    Pthread* thread = Create([](void*) -> void* {
        return reinterpret_cast<void*>(reinterpret_cast<u64 (*)()>(code)());
    });
    EXPECT_EQ(Join(thread), reinterpret_cast<void*>(0x99));
    EXPECT_EQ(got_sig.load(), 8);
}

extern "C" u64 VantorYmmCheck(u64 iterations);
extern "C" void VantorYmmCheckEnd();
extern "C" void VantorYmmClobber();

TEST_F(Signals, VectorRegistersSurviveAStormOfDeliveries) {
    if (!__builtin_cpu_supports("avx2")) {
        GTEST_SKIP() << "no AVX2";
    }
    static VAddr code = 0;
    code = GuestCode({0x90});
    const auto begin = reinterpret_cast<const u8*>(&VantorYmmCheck);
    // The length is the distance between the two symbols, so VantorYmmCheckEnd has to lie after
    // VantorYmmCheck, and 16 more bytes take in what stands at the end symbol. The copy runs at
    // another address, so the routine must not depend on where it was linked.
    const auto size = reinterpret_cast<const u8*>(&VantorYmmCheckEnd) - begin + 16;
    ASSERT_LT(size, static_cast<ptrdiff_t>(Core::GuestPageSize));
    std::memcpy(reinterpret_cast<void*>(code), begin, static_cast<size_t>(size));
    g_runs = 0;
    SetAction(31, reinterpret_cast<u64>(+[](s32) {
                  // Overwrites vector registers on the interrupted thread, so the check can return
                  // 0 only if delivery saves and restores them.
                  VantorYmmClobber();
                  ++g_runs;
              }),
              0);
    static std::atomic<bool> done{false};
    done = false;
    Pthread* thread = Create([](void*) -> void* {
        const u64 result = reinterpret_cast<u64 (*)(u64)>(code)(20'000'000);
        done = true;
        return reinterpret_cast<void*>(result);
    });
    int sent = 0;
    // Stops when the check has finished, or after 20,000 sends, which at 50 µs or more apart take
    // at least a second.
    while (!done && sent < 20'000) {
        ASSERT_EQ(Kernel::posix_pthread_kill(thread, 31), 0);
        ++sent;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    EXPECT_EQ(Join(thread), nullptr);
    // A result of 0 means little if hardly any signal arrived during the loop, so a minimum number
    // of deliveries is required.
    EXPECT_GE(g_runs.load(), 20);
}

// A delivery retry keeps its target's record until the chain ended: a record rebuilt for a new
// thread under a retry in flight had its signal state read and written by the old chain.
TEST_F(Signals, ARecordWithADeliveryRetryInFlightIsNotReused) {
    SetAction(31, 1, 0);
    // The service thread is held, so the retry chain cannot run before the end of the test.
    static std::atomic<bool> held{false}, open{false};
    held = false;
    open = false;
    // The posted function spins on the service thread until open is set, so whatever is queued
    // behind it has to wait.
    Kernel::PostToKernelService([] {
        held = true;
        while (!open) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    // The destructor frees the service thread on every way out, including a failed ASSERT below.
    // It is declared before the first of them; otherwise an early return would leave that thread
    // spinning for good.
    struct Opener {
        ~Opener() { open = true; }
    } opener;
    ASSERT_TRUE(SyncTest::WaitFor([] { return held.load(); }));

    static std::atomic<bool> in_host{false}, leave{false};
    in_host = false;
    leave = false;
    Pthread* target = Create([](void*) -> void* {
        in_host = true;
        while (!leave) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return nullptr;
    });
    ASSERT_TRUE(SyncTest::WaitFor([] { return in_host.load(); }));
    EXPECT_EQ(Kernel::posix_pthread_kill(target, 31), 0); // host code: the request is retried
    // A detached thread needs no join, so once it ends only the outstanding retry keeps its record
    // from being collected.
    EXPECT_EQ(Kernel::ThreadDetach(target), 0);
    leave = true;
    // Reading the record of a finished, detached thread is possible here because the held retry
    // still keeps it.
    ASSERT_TRUE(SyncTest::WaitFor([&] { return target->tid.load() == Kernel::TidTerminated; }));

    // Enough finished threads that later creations collect records and reuse them.
    for (u32 i = 0; i < 3 * Kernel::CollectThreshold; ++i) {
        Pthread* next = Create([](void*) -> void* { return nullptr; });
        // Each new thread is joined before the next is made, so records do come free for reuse;
        // target's must never be among them.
        EXPECT_NE(next, target) << "creation " << i;
        Join(next);
    }
}
