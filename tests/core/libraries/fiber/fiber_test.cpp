// Fibers: runs, switches, returns to the thread, restarts of fibers without a context, the size
// check and the fatal faults. Built twice: on the test's own thread carrying a guest TCB, and
// (FIBER_TESTS_ON_GUEST_THREADS) on real guest threads with their stacks in the guest window.
#include "common/thread.h"
#include "core/libraries/fiber/fiber.h"
#include "core/tls.h"
#ifdef FIBER_TESTS_ON_GUEST_THREADS
#include "core/aerolib/nid.h"
#include "core/file_sys/handle_table.h"
#include "core/file_sys/mount_table.h"
#include "core/libraries/kernel/kernel.h"
#include "core/libraries/kernel/threads/pthread.h"
#include "core/loader/symbols_resolver.h"
#include "support/test_env.h"
#include <fstream>
#include <string_view>
#include <sys/mman.h>
#include <unistd.h>
#endif
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include <xmmintrin.h>

namespace Fiber = Libraries::Fiber;
using Fiber::OrbisFiber;

namespace {

// Owns a 16-byte-aligned block that serves as a fiber's stack. The memory is left uninitialized,
// and it has to outlive any run of the fiber that was given it. The sizes used below are all
// multiples of 16, as aligned_alloc expects.
struct Context {
    explicit Context(std::size_t bytes)
        : memory{static_cast<u8*>(std::aligned_alloc(16, bytes))}, size{bytes} {}
    ~Context() { std::free(memory); }
    u8* memory;
    std::size_t size;
};

// Fiber entries are plain functions that receive two integers, so they share results and find each
// other through these globals. g_a and g_b point at fibers local to a test body and are valid only
// while that body runs.
std::vector<u64> g_log;
OrbisFiber* g_a = nullptr;
OrbisFiber* g_b = nullptr;
int g_starts = 0;

// A null context goes in together with size 0, because a null address with a nonzero size is
// refused with ErrorInvalid.
s32 Init(OrbisFiber* fiber, Fiber::FiberEntry entry, u64 arg, Context* context) {
    return Fiber::_sceFiberInitializeImpl(fiber, "fiber", entry, arg,
                                          context ? context->memory : nullptr,
                                          context ? context->size : 0, nullptr, 0);
}

using Body = void (*)();

class Fibers : public ::testing::Test {
protected:
    // Clears what earlier tests left in the globals. g_names is not covered here; the test that
    // uses it clears it itself.
    void SetUp() override {
        g_log.clear();
        g_starts = 0;
    }

    /// Runs a test body where fibers run: on this thread with its own TCB, or on a guest thread.
    static void Run(Body body) {
#ifdef FIBER_TESTS_ON_GUEST_THREADS
        namespace Kernel = Libraries::Kernel;
        Kernel::Pthread* thread = nullptr;
        // The body travels through the thread's single void* argument, which is why Body is a
        // captureless function pointer. The join below keeps the test from ending before the
        // body's expectations are recorded.
        ASSERT_EQ(Kernel::posix_pthread_create_name_np(
                      &thread, nullptr,
                      [](void* arg) -> void* {
                          EXPECT_NE(Core::GetTcbBase(), nullptr);
                          reinterpret_cast<Body>(arg)();
                          return nullptr;
                      },
                      reinterpret_cast<void*>(body), "FiberTest"),
                  0);
        ASSERT_EQ(Kernel::ThreadJoin(thread, nullptr, nullptr), 0);
#else
        // The TCB lives in this stack frame, so the base is set back to null before the frame goes
        // away. A failed ASSERT inside the body returns only from the body, so the reset still
        // happens.
        alignas(64) Core::Tcb tcb{};
        tcb.tcb_self = &tcb;
        Core::SetTcbBase(&tcb);
        body();
        Core::SetTcbBase(nullptr);
#endif
    }
};

/// A test whose body runs where fibers run (see Fibers::Run).
#define FIBER_TEST(Suite, Name)                                                                    \
    void Suite##Name##Body();                                                                      \
    TEST_F(Suite, Name) { Run(&Suite##Name##Body); }                                               \
    void Suite##Name##Body()

// Dereferences the base without a check, so it may be called only inside a body started by Run.
Core::Tcb& ThreadTcb() {
    return *Core::GetTcbBase();
}

// Runs in two halves. The first run logs 11 and 1 and hands 7 to b. Control comes back inside
// sceFiberSwitch only when b switches here with 9, which lands in received; the 100 then goes to
// whoever ran b the second time.
void EntryA(u64 init, u64 run) {
    g_log.push_back(init);
    g_log.push_back(run);
    u64 received = 0;
    EXPECT_EQ(Fiber::sceFiberSwitch(g_b, 7, &received), 0);
    g_log.push_back(received);
    EXPECT_EQ(g_b->state.load(), Fiber::Idle);
    Fiber::sceFiberReturnToThread(100, nullptr);
    // Reached only if the fiber were resumed after its last return, which the test never does.
    // Aborting marks that spot clearly, since leaving an entry function is itself fatal.
    std::abort();
}

void EntryB(u64 init, u64 run) {
    g_log.push_back(init);
    g_log.push_back(run);
    EXPECT_EQ(g_a->state.load(), Fiber::Idle) << "the fiber that switched away is idle";
    OrbisFiber* self = nullptr;
    EXPECT_EQ(Fiber::sceFiberGetSelf(&self), 0);
    EXPECT_EQ(self, g_b);
    // A thread that is already running a fiber cannot start another with sceFiberRun; from inside
    // a fiber the way to a is sceFiberSwitch.
    EXPECT_EQ(Fiber::sceFiberRun(g_a, 0, nullptr), Fiber::ErrorPermission);
    EXPECT_EQ(Fiber::sceFiberFinalize(g_b), Fiber::ErrorState) << "running";
    u64 received = 0;
    // Leaves 42 in the first sceFiberRun's out value and suspends b here. The second
    // sceFiberRun(&b, 5) resumes at this point, so received becomes 5.
    EXPECT_EQ(Fiber::sceFiberReturnToThread(42, &received), 0);
    g_log.push_back(received);
    EXPECT_EQ(Fiber::sceFiberSwitch(g_a, 9, nullptr), 0);
    std::abort();
}

FIBER_TEST(Fibers, RunSwitchReturnAndResume) {
    Context ca(64 * 1024), cb(64 * 1024);
    alignas(8) OrbisFiber a{}, b{};
    g_a = &a;
    g_b = &b;
    ASSERT_EQ(Init(&a, &EntryA, 11, &ca), 0);
    ASSERT_EQ(Init(&b, &EntryB, 22, &cb), 0);
    u64 out = 0;
    // One run passes through both fibers: a starts, switches to b, and b returns to the thread.
    // The 42 therefore comes from b although a was the fiber that was run.
    ASSERT_EQ(Fiber::sceFiberRun(&a, 1, &out), 0);
    EXPECT_EQ(out, 42u);
    EXPECT_EQ(b.state.load(), Fiber::Idle);
    EXPECT_EQ(ThreadTcb().tcb_fiber, nullptr);
    // b resumes in its return to the thread, then switches to a, which resumes in its switch.
    ASSERT_EQ(Fiber::sceFiberRun(&b, 5, &out), 0);
    EXPECT_EQ(out, 100u);
    // Pairs in order: a's start (11, 1), b's start (22, 7), then b resumed with 5 and a resumed
    // with 9. A fiber that restarted instead of resuming would log its init value a second time.
    EXPECT_EQ((std::vector<u64>{11, 1, 22, 7, 5, 9}), g_log);
    EXPECT_EQ(Fiber::sceFiberFinalize(&a), 0);
    // Finalizing ends the fiber's use: a was idle and could have been resumed a line earlier, but
    // now a run is refused.
    EXPECT_EQ(Fiber::sceFiberRun(&a, 0, nullptr), Fiber::ErrorState);
}

std::vector<std::string> g_names;

std::string ThreadName() {
    std::string name;
    Common::GetCurrentThreadName(name);
    return name;
}

void EntryNamedA(u64, u64) {
    g_names.push_back(ThreadName());
    // a is never resumed after this switch; the thread gets control back from b.
    Fiber::sceFiberSwitch(g_b, 0, nullptr);
    std::abort();
}

void EntryNamedB(u64, u64) {
    g_names.push_back(ThreadName());
    // Renaming the fiber that is running changes the thread's name at once, without waiting for
    // the next switch.
    Fiber::sceFiberRename(g_b, "renamed");
    g_names.push_back(ThreadName());
    Fiber::sceFiberReturnToThread(0, nullptr);
    std::abort();
}

FIBER_TEST(Fibers, TheThreadsNameCarriesTheRunningFibersName) {
    Common::SetCurrentThreadName("Game:Main");
    g_names.clear();
    Context ca(64 * 1024);
    alignas(8) OrbisFiber a{}, b{};
    g_a = &a;
    g_b = &b;
    // Calls the initializer directly because Init names every fiber "fiber", and this test needs
    // two different names.
    ASSERT_EQ(Fiber::_sceFiberInitializeImpl(&a, "first", &EntryNamedA, 0, ca.memory, ca.size,
                                             nullptr, 0),
              0);
    // Without a context of its own: it runs on the thread's stack.
    ASSERT_EQ(Fiber::_sceFiberInitializeImpl(&b, "second", &EntryNamedB, 0, nullptr, 0, nullptr,
                                             0),
              0);
    ASSERT_EQ(Fiber::sceFiberRun(&a, 0, nullptr), 0);
    EXPECT_EQ(ThreadName(), "Game:Main") << "back on the thread's own code";
    // The fiber's name follows the thread's own after "@@". A switch replaces that part rather
    // than adding another, so b shows as "Game:Main@@second" with no trace of "first".
    EXPECT_EQ((std::vector<std::string>{"Game:Main@@first", "Game:Main@@second",
                                        "Game:Main@@renamed"}),
              g_names);
}

// Adds the number of starts to the run argument, so the returned value shows both that the
// argument arrived and how often the entry began.
void EntryCounting(u64, u64 run) {
    ++g_starts;
    Fiber::sceFiberReturnToThread(run + static_cast<u64>(g_starts), nullptr);
    std::abort();
}

FIBER_TEST(Fibers, WithoutAContextAFiberStartsAgainFromItsEntry) {
    alignas(8) OrbisFiber fiber{};
    ASSERT_EQ(Init(&fiber, &EntryCounting, 0, nullptr), 0);
    u64 out = 0;
    ASSERT_EQ(Fiber::sceFiberRun(&fiber, 10, &out), 0);
    EXPECT_EQ(out, 11u);
    // A resumed fiber would continue after its return and hit the abort. Starting over gives 20 +
    // 2 = 22, as the first run gave 10 + 1 = 11.
    ASSERT_EQ(Fiber::sceFiberRun(&fiber, 20, &out), 0);
    EXPECT_EQ(out, 22u);
    EXPECT_EQ(g_starts, 2);
}

FIBER_TEST(Fibers, ChecksOutsideFiberModeAndSizes) {
    alignas(8) OrbisFiber fiber{};
    OrbisFiber* self = nullptr;
    EXPECT_EQ(Fiber::sceFiberGetSelf(&self), Fiber::ErrorPermission);
    EXPECT_EQ(Fiber::sceFiberReturnToThread(0, nullptr), Fiber::ErrorPermission);
    Context context(1024);
    struct Case {
        u64 size;
        s32 result;
    };
    // 511 is below the minimum and gets the range error, although it is an odd size too. 512 is
    // accepted. 520 is large enough but still refused: it is a multiple of 8, not of 16.
    for (const Case c : {Case{511, Fiber::ErrorRange}, Case{512, 0}, Case{520, Fiber::ErrorInvalid}}) {
        EXPECT_EQ(Fiber::_sceFiberInitializeImpl(&fiber, "f", &EntryCounting, 0, context.memory,
                                                 c.size, nullptr, 0),
                  c.result)
            << c.size;
    }
    // No fiber is running on this thread, so there is nothing to switch away from.
    EXPECT_EQ(Fiber::sceFiberSwitch(&fiber, 0, nullptr), Fiber::ErrorPermission);
    // The block is 16-byte aligned, so 8 bytes in is aligned to 8 only. The 512 bytes still fit in
    // the block; the address alone is what is refused.
    EXPECT_EQ(Fiber::_sceFiberInitializeImpl(&fiber, "f", &EntryCounting, 0, context.memory + 8,
                                             512, nullptr, 0),
              Fiber::ErrorAlignment);
    EXPECT_EQ(Fiber::_sceFiberInitializeImpl(&fiber, "f", &EntryCounting, 0, nullptr, 512,
                                             nullptr, 0),
              Fiber::ErrorInvalid);
    alignas(8) u32 option = 0;
    // A zeroed option block is refused; the same block passes below once
    // sceFiberOptParamInitialize has prepared it.
    EXPECT_EQ(Fiber::_sceFiberInitializeImpl(&fiber, "f", &EntryCounting, 0, nullptr, 0, &option,
                                             0),
              Fiber::ErrorInvalid);
    EXPECT_EQ(Fiber::sceFiberOptParamInitialize(&option), 0);
    EXPECT_EQ(Fiber::_sceFiberInitializeImpl(&fiber, "a-name-longer-than-thirty-one-chars",
                                             &EntryCounting, 5, nullptr, 0, &option, 0),
              0);
    Fiber::OrbisFiberInfo info{};
    // The caller has to state the structure's size first; with size still 0 the query is refused.
    EXPECT_EQ(Fiber::sceFiberGetInfo(&fiber, &info), Fiber::ErrorInvalid);
    info.size = sizeof(info);
    EXPECT_EQ(Fiber::sceFiberGetInfo(&fiber, &info), 0);
    // Names are cut to 31 characters, here just after the "c" of "chars".
    EXPECT_STREQ(info.name, "a-name-longer-than-thirty-one-c");
    EXPECT_EQ(info.arg_on_initialize, 5u);
    // This fiber has no context and the body starts no size check, so the margin is reported as
    // all ones rather than a byte count. Code that subtracts the margin from a size must allow for
    // that value.
    EXPECT_EQ(info.size_context_margin, ~u64{0});
}

FIBER_TEST(Fibers, ContextSizeCheckMeasuresTheUntouchedBottom) {
    // The argument must be 0. The check is either on or off, so a second start is an error, and it
    // is on before the fibers below are initialized.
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
    // 4096 bytes less the 1024 overwritten at the top and the 8-byte guard at the bottom: 3064.
    EXPECT_EQ(info.size_context_margin, 3064u);
    // A running fiber really uses its context from the top (room enough for sanitizer frames).
    Context roomy(64 * 1024);
    alignas(8) OrbisFiber runner{};
    ASSERT_EQ(Init(&runner, &EntryCounting, 0, &roomy), 0);
    ASSERT_EQ(Fiber::sceFiberGetInfo(&runner, &info), 0);
    // Nothing has run yet, so everything but the guard counts as untouched: 65536 - 8 = 65528. The
    // block came uninitialized, so this figure depends on what initialization wrote into it.
    EXPECT_EQ(info.size_context_margin, roomy.size - 8);
    u64 out = 0;
    ASSERT_EQ(Fiber::sceFiberRun(&runner, 1, &out), 0);
    ASSERT_EQ(Fiber::sceFiberGetInfo(&runner, &info), 0);
    EXPECT_LT(info.size_context_margin, roomy.size - 8);
    EXPECT_GT(info.size_context_margin, 0u);
    // One changed byte at the lowest address is enough to break the guard. The query reports 0
    // instead of ending the process, unlike a return from a running fiber in the death test below.
    context.memory[0] = 0;
    ASSERT_EQ(Fiber::sceFiberGetInfo(&fiber, &info), 0);
    EXPECT_EQ(info.size_context_margin, 0u) << "a broken guard leaves no margin";
    // The check would otherwise stay on for tests that run later in the same process.
    EXPECT_EQ(Fiber::sceFiberStopContextSizeCheck(), 0);
    EXPECT_EQ(Fiber::sceFiberStopContextSizeCheck(), Fiber::ErrorState);
}

void EntrySetsMxcsr(u64, u64) {
    // Round toward zero and raise the divide-by-zero flag, then give control back.
    _mm_setcsr((_mm_getcsr() & ~0x6000u) | 0x6000u | 0x0004u);
    Fiber::sceFiberReturnToThread(0, nullptr);
    std::abort();
}

FIBER_TEST(Fibers, ExceptionFlagsSurviveTheSwitchControlBitsDoNot) {
    Context context(16 * 1024);
    alignas(8) OrbisFiber fiber{};
    ASSERT_EQ(Init(&fiber, &EntrySetsMxcsr, 0, &context), 0);
    // The low six bits of MXCSR are the sticky exception flags; clearing them first means a flag
    // seen afterwards came from the fiber. With the usual 0x1F80 the fiber sets 0x7F84, and the
    // thread must then read 0x1F84: the flag kept, the rounding mode back.
    const u32 before = _mm_getcsr() & ~0x3Fu;
    _mm_setcsr(before);
    ASSERT_EQ(Fiber::sceFiberRun(&fiber, 0, nullptr), 0);
    const u32 after = _mm_getcsr();
    // Puts the register back before the checks, so a failure cannot leave a raised flag behind.
    _mm_setcsr(before);
    EXPECT_EQ(after & 0x3Fu, 0x04u);
    EXPECT_EQ(after & ~0x3Fu, before);
}

void EntryReturns(u64, u64) {}

// The stack grows down from the top of the context, so an overflow reaches the lowest 8 bytes,
// where the guard lies. Zeroing them imitates one, and the return to the thread is where it must
// be noticed.
void EntryBreaksItsGuard(u64, u64) {
    g_a->context_start = g_a->addr_context;
    *static_cast<u64*>(g_a->addr_context) = 0;
    Fiber::sceFiberReturnToThread(0, nullptr);
}

using FibersDeathTest = Fibers;

FIBER_TEST(FibersDeathTest, ReturningEntryAndBrokenGuardAreFatal) {
    // In this style the child process starts the test program afresh and runs the test up to the
    // death statement, instead of continuing from a bare fork. Each fatal run happens in the
    // child, so the parent's fibers stay unrun.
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

#ifdef FIBER_TESTS_ON_GUEST_THREADS

// Kernel calls run on the caller's stack, so a fiber's context must hold the deepest common
// kernel call. The context sits on top of an inaccessible page: a call that ran past it would
// fault, not corrupt memory. The size check then tells how much of the context the calls used.

Core::Loader::SymbolsResolver& KernelSymbols() {
    // Built once on first use and kept until the process ends, so addresses taken from it stay
    // valid.
    static Core::Loader::SymbolsResolver* sym = [] {
        auto* table = new Core::Loader::SymbolsResolver();
        Libraries::Kernel::RegisterLib(table);
        return table;
    }();
    return *sym;
}

// The address is simply cast to F, with nothing to compare it against, so each call site must
// spell out the function's exact signature.
template <typename F>
F KernelFn(std::string_view name, std::string_view library = "libkernel") {
    const auto* record = KernelSymbols().FindSymbol(Core::AeroLib::NidOfName(name), library, "libkernel");
    EXPECT_NE(record, nullptr) << name;
    return reinterpret_cast<F>(record->address);
}

// Uses EXPECT rather than ASSERT throughout: a failed ASSERT would return from the entry function,
// which is fatal to the process. The local buffers lie in the fiber's context and count toward the
// measured use.
void EntryCallsTheKernel(u64, u64) {
    using OpenFn = s32 (*)(const char*, s32, u16);
    using ReadFn = s64 (*)(s32, void*, u64);
    using SeekFn = s64 (*)(s32, s64, s32);
    using CloseFn = s32 (*)(s32);
    char buffer[64] = {};
    const s32 fd = KernelFn<OpenFn>("sceKernelOpen")("/app0/data.bin", 0, 0);
    EXPECT_GE(fd, 0);
    // The file holds "hello fiber", 11 bytes, so a 64-byte request comes back short.
    EXPECT_EQ(KernelFn<ReadFn>("sceKernelRead")(fd, buffer, sizeof(buffer)), 11);
    EXPECT_EQ(KernelFn<SeekFn>("sceKernelLseek")(fd, 0, 0), 0);
    EXPECT_EQ(KernelFn<CloseFn>("sceKernelClose")(fd), 0);
    // Failing calls write their error lines from the fiber's stack too.
    EXPECT_LT(KernelFn<OpenFn>("sceKernelOpen")("/app0/missing.bin", 0, 0), 0);
    EXPECT_LT(KernelFn<CloseFn>("sceKernelClose")(-1), 0);
    alignas(8) u8 stat[120] = {};
    EXPECT_EQ(KernelFn<s32 (*)(const char*, void*)>("sceKernelStat")("/app0/data.bin", stat), 0);

    EXPECT_EQ(KernelFn<s32 (*)(u32)>("sceKernelUsleep")(10), 0);
    EXPECT_GT(KernelFn<u64 (*)()>("sceKernelGetProcessTime")(), 0u);
    alignas(8) u8 time[16] = {};
    EXPECT_EQ(KernelFn<s32 (*)(s32, void*)>("clock_gettime")(0, time), 0);

    u64 mutex = 0;
    EXPECT_EQ(KernelFn<s32 (*)(u64*, void*, const char*)>("scePthreadMutexInit")(&mutex, nullptr,
                                                                                   "fiber"),
              0);
    EXPECT_EQ(KernelFn<s32 (*)(u64*)>("scePthreadMutexLock")(&mutex), 0);
    EXPECT_EQ(KernelFn<s32 (*)(u64*)>("scePthreadMutexUnlock")(&mutex), 0);
    EXPECT_EQ(KernelFn<s32 (*)(u64*)>("scePthreadMutexDestroy")(&mutex), 0);
    s32 sema = 0;
    EXPECT_EQ(KernelFn<s32 (*)(s32*, const char*, u32, s32, s32, void*)>("sceKernelCreateSema")(
                  &sema, "fiber", 0, 0, 1, nullptr),
              0);
    // The semaphore starts at 0, so this signal has to come before the wait. The wait has no
    // timeout and would otherwise block for good.
    EXPECT_EQ(KernelFn<s32 (*)(s32, s32)>("sceKernelSignalSema")(sema, 1), 0);
    EXPECT_EQ(KernelFn<s32 (*)(s32, s32, u32*)>("sceKernelWaitSema")(sema, 1, nullptr), 0);
    EXPECT_EQ(KernelFn<s32 (*)(s32)>("sceKernelDeleteSema")(sema), 0);

    s64 physical = 0;
    EXPECT_EQ(KernelFn<s32 (*)(s64, s64, u64, u64, s32, s64*)>("sceKernelAllocateDirectMemory")(
                  0, 0x10000000, 0x10000, 0x10000, 0, &physical),
              0);
    void* mapped = nullptr;
    EXPECT_EQ(KernelFn<s32 (*)(void**, u64, s32, s32, s64, u64)>("sceKernelMapDirectMemory")(
                  &mapped, 0x10000, 3, 0, physical, 0x10000),
              0);
    // The mapping and the physical range behind it are given back separately, the mapping first.
    EXPECT_EQ(KernelFn<s32 (*)(void*, u64)>("sceKernelMunmap")(mapped, 0x10000), 0);
    EXPECT_EQ(KernelFn<s32 (*)(s64, u64)>("sceKernelReleaseDirectMemory")(physical, 0x10000), 0);
    Fiber::sceFiberReturnToThread(0, nullptr);
    std::abort();
}

FIBER_TEST(Fibers, CommonKernelCallsFitA16KiBContext) {
    // Builds the symbol table on the thread's own stack. Left to the first KernelFn call, the
    // registration would run inside the 16 KiB context and count in the measurement.
    KernelSymbols();
    auto& handles = Core::FileSys::GetHandleTable();
    // The handle table is shared by the whole process, so the standard handles are created only if
    // descriptor 0 is not there yet.
    if (!handles.GetFile(0)) {
        handles.CreateStdHandles();
    }
    Test::TempDir app;
    // The stream is a temporary, closed at the end of this statement, so the text is in the file
    // before the fiber reads it.
    std::ofstream(app.Path() / "data.bin") << "hello fiber";
    Core::FileSys::GetMountTable().Mount(app.Path(), "/app0", true);

    constexpr std::size_t ContextSize = 16 * 1024;
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void* region = mmap(nullptr, page + ContextSize, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(region, MAP_FAILED);
    // The protected page lies below the context because the stack grows downward. With 4096-byte
    // pages the region is 20480 bytes and the context starts at offset 4096, which also meets the
    // 16-byte alignment.
    ASSERT_EQ(mprotect(region, page, PROT_NONE), 0);
    u8* context = static_cast<u8*>(region) + page;

    ASSERT_EQ(Fiber::sceFiberStartContextSizeCheck(0), 0);
    alignas(8) OrbisFiber fiber{};
    ASSERT_EQ(Fiber::_sceFiberInitializeImpl(&fiber, "kernel", &EntryCallsTheKernel, 0, context,
                                             ContextSize, nullptr, 0),
              0);
    ASSERT_EQ(Fiber::sceFiberRun(&fiber, 0, nullptr), 0);
    Fiber::OrbisFiberInfo info{};
    info.size = sizeof(info);
    ASSERT_EQ(Fiber::sceFiberGetInfo(&fiber, &info), 0);
    EXPECT_EQ(Fiber::sceFiberStopContextSizeCheck(), 0);
    // The guard counts as used, so an untouched context would give 16384 - 16376 = 8.
    const u64 used = ContextSize - info.size_context_margin;
    ::testing::Test::RecordProperty("kernel_call_stack_bytes", static_cast<int>(used));
    std::printf("Deepest kernel call from a fiber used %llu of %zu context bytes\n",
                static_cast<unsigned long long>(used), ContextSize);
    EXPECT_GT(info.size_context_margin, 0u);
    // Not a repeat of the check above. If no margin had been measured, the all-ones value would
    // pass as greater than 0, but the subtraction would wrap to 16385 and fail here.
    EXPECT_LT(used, ContextSize);

    EXPECT_EQ(Fiber::sceFiberFinalize(&fiber), 0);
    // The mount refers to app's directory, so it is removed before app is destroyed at the end of
    // the body.
    Core::FileSys::GetMountTable().Unmount("/app0");
    munmap(region, page + ContextSize);
}

#endif

} // namespace
