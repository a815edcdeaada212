// Fibers on a host thread that carries a guest TCB: runs, switches, returns to the thread,
// restarts of fibers without a context, the size check and the fatal faults.
#include "core/libraries/fiber/fiber.h"
#include "core/tls.h"
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <vector>
#include <xmmintrin.h>

namespace Fiber = Libraries::Fiber;
using Fiber::OrbisFiber;

namespace {

struct Context {
    explicit Context(std::size_t bytes)
        : memory{static_cast<u8*>(std::aligned_alloc(16, bytes))}, size{bytes} {}
    ~Context() { std::free(memory); }
    u8* memory;
    std::size_t size;
};

std::vector<u64> g_log;
OrbisFiber* g_a = nullptr;
OrbisFiber* g_b = nullptr;
int g_starts = 0;

s32 Init(OrbisFiber* fiber, Fiber::FiberEntry entry, u64 arg, Context* context) {
    return Fiber::_sceFiberInitializeImpl(fiber, "fiber", entry, arg,
                                          context ? context->memory : nullptr,
                                          context ? context->size : 0, nullptr, 0);
}

class Fibers : public ::testing::Test {
protected:
    void SetUp() override {
        Core::SetTcbBase(&tcb);
        g_log.clear();
        g_starts = 0;
    }
    void TearDown() override { Core::SetTcbBase(nullptr); }

    alignas(64) Core::Tcb tcb{};
};

void EntryA(u64 init, u64 run) {
    g_log.push_back(init);
    g_log.push_back(run);
    u64 received = 0;
    EXPECT_EQ(Fiber::sceFiberSwitch(g_b, 7, &received), 0);
    g_log.push_back(received);
    EXPECT_EQ(g_b->state.load(), Fiber::Idle);
    Fiber::sceFiberReturnToThread(100, nullptr);
    std::abort();
}

void EntryB(u64 init, u64 run) {
    g_log.push_back(init);
    g_log.push_back(run);
    EXPECT_EQ(g_a->state.load(), Fiber::Idle) << "the fiber that switched away is idle";
    OrbisFiber* self = nullptr;
    EXPECT_EQ(Fiber::sceFiberGetSelf(&self), 0);
    EXPECT_EQ(self, g_b);
    EXPECT_EQ(Fiber::sceFiberRun(g_a, 0, nullptr), Fiber::ErrorPermission);
    EXPECT_EQ(Fiber::sceFiberFinalize(g_b), Fiber::ErrorState) << "running";
    u64 received = 0;
    EXPECT_EQ(Fiber::sceFiberReturnToThread(42, &received), 0);
    g_log.push_back(received);
    EXPECT_EQ(Fiber::sceFiberSwitch(g_a, 9, nullptr), 0);
    std::abort();
}

TEST_F(Fibers, RunSwitchReturnAndResume) {
    Context ca(64 * 1024), cb(64 * 1024);
    alignas(8) OrbisFiber a{}, b{};
    g_a = &a;
    g_b = &b;
    ASSERT_EQ(Init(&a, &EntryA, 11, &ca), 0);
    ASSERT_EQ(Init(&b, &EntryB, 22, &cb), 0);
    u64 out = 0;
    ASSERT_EQ(Fiber::sceFiberRun(&a, 1, &out), 0);
    EXPECT_EQ(out, 42u);
    EXPECT_EQ(b.state.load(), Fiber::Idle);
    EXPECT_EQ(tcb.tcb_fiber, nullptr);
    // b resumes in its return to the thread, then switches to a, which resumes in its switch.
    ASSERT_EQ(Fiber::sceFiberRun(&b, 5, &out), 0);
    EXPECT_EQ(out, 100u);
    EXPECT_EQ((std::vector<u64>{11, 1, 22, 7, 5, 9}), g_log);
    EXPECT_EQ(Fiber::sceFiberFinalize(&a), 0);
    EXPECT_EQ(Fiber::sceFiberRun(&a, 0, nullptr), Fiber::ErrorState);
}

void EntryCounting(u64, u64 run) {
    ++g_starts;
    Fiber::sceFiberReturnToThread(run + static_cast<u64>(g_starts), nullptr);
    std::abort();
}

TEST_F(Fibers, WithoutAContextAFiberStartsAgainFromItsEntry) {
    alignas(8) OrbisFiber fiber{};
    ASSERT_EQ(Init(&fiber, &EntryCounting, 0, nullptr), 0);
    u64 out = 0;
    ASSERT_EQ(Fiber::sceFiberRun(&fiber, 10, &out), 0);
    EXPECT_EQ(out, 11u);
    ASSERT_EQ(Fiber::sceFiberRun(&fiber, 20, &out), 0);
    EXPECT_EQ(out, 22u);
    EXPECT_EQ(g_starts, 2);
}

TEST_F(Fibers, ChecksOutsideFiberModeAndSizes) {
    alignas(8) OrbisFiber fiber{};
    OrbisFiber* self = nullptr;
    EXPECT_EQ(Fiber::sceFiberGetSelf(&self), Fiber::ErrorPermission);
    EXPECT_EQ(Fiber::sceFiberReturnToThread(0, nullptr), Fiber::ErrorPermission);
    Context context(1024);
    struct Case {
        u64 size;
        s32 result;
    };
    for (const Case c : {Case{511, Fiber::ErrorRange}, Case{512, 0}, Case{520, Fiber::ErrorInvalid}}) {
        EXPECT_EQ(Fiber::_sceFiberInitializeImpl(&fiber, "f", &EntryCounting, 0, context.memory,
                                                 c.size, nullptr, 0),
                  c.result)
            << c.size;
    }
    EXPECT_EQ(Fiber::sceFiberSwitch(&fiber, 0, nullptr), Fiber::ErrorPermission);
    EXPECT_EQ(Fiber::_sceFiberInitializeImpl(&fiber, "f", &EntryCounting, 0, context.memory + 8,
                                             512, nullptr, 0),
              Fiber::ErrorAlignment);
    EXPECT_EQ(Fiber::_sceFiberInitializeImpl(&fiber, "f", &EntryCounting, 0, nullptr, 512,
                                             nullptr, 0),
              Fiber::ErrorInvalid);
    alignas(8) u32 option = 0;
    EXPECT_EQ(Fiber::_sceFiberInitializeImpl(&fiber, "f", &EntryCounting, 0, nullptr, 0, &option,
                                             0),
              Fiber::ErrorInvalid);
    EXPECT_EQ(Fiber::sceFiberOptParamInitialize(&option), 0);
    EXPECT_EQ(Fiber::_sceFiberInitializeImpl(&fiber, "a-name-longer-than-thirty-one-chars",
                                             &EntryCounting, 5, nullptr, 0, &option, 0),
              0);
    Fiber::OrbisFiberInfo info{};
    EXPECT_EQ(Fiber::sceFiberGetInfo(&fiber, &info), Fiber::ErrorInvalid);
    info.size = sizeof(info);
    EXPECT_EQ(Fiber::sceFiberGetInfo(&fiber, &info), 0);
    EXPECT_STREQ(info.name, "a-name-longer-than-thirty-one-c");
    EXPECT_EQ(info.arg_on_initialize, 5u);
    EXPECT_EQ(info.size_context_margin, ~u64{0});
}

TEST_F(Fibers, ContextSizeCheckMeasuresTheUntouchedBottom) {
    ASSERT_EQ(Fiber::sceFiberStartContextSizeCheck(1), Fiber::ErrorInvalid);
    ASSERT_EQ(Fiber::sceFiberStartContextSizeCheck(0), 0);
    EXPECT_EQ(Fiber::sceFiberStartContextSizeCheck(0), Fiber::ErrorState);
    Context context(4096);
    alignas(8) OrbisFiber fiber{};
    ASSERT_EQ(Init(&fiber, &EntryCounting, 0, &context), 0);
    // What a fiber that used the top 1024 bytes leaves behind.
    std::memset(context.memory + 4096 - 1024, 0, 1024);
    Fiber::OrbisFiberInfo info{};
    info.size = sizeof(info);
    ASSERT_EQ(Fiber::sceFiberGetInfo(&fiber, &info), 0);
    EXPECT_EQ(info.size_context_margin, 3064u);
    // A running fiber really uses its context from the top (room enough for sanitizer frames).
    Context roomy(64 * 1024);
    alignas(8) OrbisFiber runner{};
    ASSERT_EQ(Init(&runner, &EntryCounting, 0, &roomy), 0);
    ASSERT_EQ(Fiber::sceFiberGetInfo(&runner, &info), 0);
    EXPECT_EQ(info.size_context_margin, roomy.size - 8);
    u64 out = 0;
    ASSERT_EQ(Fiber::sceFiberRun(&runner, 1, &out), 0);
    ASSERT_EQ(Fiber::sceFiberGetInfo(&runner, &info), 0);
    EXPECT_LT(info.size_context_margin, roomy.size - 8);
    EXPECT_GT(info.size_context_margin, 0u);
    context.memory[0] = 0;
    ASSERT_EQ(Fiber::sceFiberGetInfo(&fiber, &info), 0);
    EXPECT_EQ(info.size_context_margin, 0u) << "a broken guard leaves no margin";
    EXPECT_EQ(Fiber::sceFiberStopContextSizeCheck(), 0);
    EXPECT_EQ(Fiber::sceFiberStopContextSizeCheck(), Fiber::ErrorState);
}

void EntrySetsMxcsr(u64, u64) {
    // Round toward zero and raise the divide-by-zero flag, then give control back.
    _mm_setcsr((_mm_getcsr() & ~0x6000u) | 0x6000u | 0x0004u);
    Fiber::sceFiberReturnToThread(0, nullptr);
    std::abort();
}

TEST_F(Fibers, ExceptionFlagsSurviveTheSwitchControlBitsDoNot) {
    Context context(16 * 1024);
    alignas(8) OrbisFiber fiber{};
    ASSERT_EQ(Init(&fiber, &EntrySetsMxcsr, 0, &context), 0);
    const u32 before = _mm_getcsr() & ~0x3Fu;
    _mm_setcsr(before);
    ASSERT_EQ(Fiber::sceFiberRun(&fiber, 0, nullptr), 0);
    const u32 after = _mm_getcsr();
    _mm_setcsr(before);
    EXPECT_EQ(after & 0x3Fu, 0x04u);
    EXPECT_EQ(after & ~0x3Fu, before);
}

void EntryReturns(u64, u64) {}

void EntryBreaksItsGuard(u64, u64) {
    g_a->context_start = g_a->addr_context;
    *static_cast<u64*>(g_a->addr_context) = 0;
    Fiber::sceFiberReturnToThread(0, nullptr);
}

using FibersDeathTest = Fibers;

TEST_F(FibersDeathTest, ReturningEntryAndBrokenGuardAreFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    alignas(8) OrbisFiber fiber{};
    ASSERT_EQ(Init(&fiber, &EntryReturns, 0, nullptr), 0);
    EXPECT_DEATH(Fiber::sceFiberRun(&fiber, 0, nullptr), "Fiber entry function returned");

    // The fatal report itself needs room on the fiber's stack.
    Context context(64 * 1024);
    alignas(8) OrbisFiber guarded{};
    g_a = &guarded;
    ASSERT_EQ(Init(&guarded, &EntryBreaksItsGuard, 0, &context), 0);
    EXPECT_DEATH(Fiber::sceFiberRun(&guarded, 0, nullptr),
                 "Stack overflow detected in fiber with size = 0x10000");
}

} // namespace
