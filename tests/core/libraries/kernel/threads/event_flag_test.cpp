// Event flags through their registered functions, on host threads with records.
#include "core/libraries/kernel/threads/event_flag.h"
#include "sync_fixture.h"
#include <ctime>
#include <string>

namespace Kernel = Libraries::Kernel;
using SyncTest::Fn;
using SyncTest::RecordThread;

namespace {

// Wraps the registered event flag calls and starts waiters on threads of their own. Tests create
// and destroy their flags themselves. A waiter is handed back only once it is in the flag's queue,
// so the order in which a test creates waiters is their order of arrival, and a following set,
// cancel or delete is sure to find them.
class EventFlags : public SyncTest::SyncFixture {
protected:
    // Attribute 0x22 gives a flag with several waiters in priority order, 0x21 also takes several,
    // and 0x01 takes just one.
    u64 Create(u32 attr, u64 pattern) {
        u64 handle = 0;
        EXPECT_EQ(create(&handle, "flag", attr, pattern, nullptr), 0);
        return handle;
    }
    size_t Waiting(u64 handle) {
        // The handle must be live, since the record found is used without a null check. The lock
        // is needed because waiting threads change the list.
        auto* flag = Kernel::FindEventFlag(reinterpret_cast<void*>(handle));
        std::scoped_lock lock{flag->lock};
        return flag->waiters.size();
    }
    u64 Pattern(u64 handle) {
        u64 result = 0;
        // An OR poll for all bits without a clear mode reads the pattern and leaves it unchanged.
        // The status is ignored because an empty pattern makes the poll fail, yet it still writes
        // 0 as the result.
        poll(handle, ~0ULL, 0x02, &result);
        return result;
    }
    /// A waiter on another thread; its status and result land in the given places.
    std::unique_ptr<RecordThread> Waiter(u64 handle, u64 bits, u32 mode, std::atomic<s32>* status,
                                         std::atomic<u64>* result, s32 prio = 700) {
        const size_t before = Waiting(handle);
        // The lambda copies its arguments, as the thread outlives this call. The places that
        // status and result point to must last until the thread is joined.
        auto thread = std::make_unique<RecordThread>(
            [=, this] {
                // Starting with all bits set shows whether the wait wrote a result, even when that
                // result is 0.
                u64 out = ~0ULL;
                *status = wait(handle, bits, mode, &out, nullptr);
                *result = out;
            },
            prio);
        // The bits must not be served by the current pattern: such a wait would return at once,
        // never show in the queue, and fail this check.
        EXPECT_TRUE(SyncTest::WaitFor([&] { return Waiting(handle) == before + 1; }));
        return thread;
    }

    s32 (*create)(u64*, const char*, u32, u64, const void*) =
        Fn<s32 (*)(u64*, const char*, u32, u64, const void*)>("sceKernelCreateEventFlag");
    s32 (*destroy)(u64) = Fn<s32 (*)(u64)>("sceKernelDeleteEventFlag");
    s32 (*set)(u64, u64) = Fn<s32 (*)(u64, u64)>("sceKernelSetEventFlag");
    s32 (*clear)(u64, u64) = Fn<s32 (*)(u64, u64)>("sceKernelClearEventFlag");
    s32 (*cancel)(u64, u64, s32*) = Fn<s32 (*)(u64, u64, s32*)>("sceKernelCancelEventFlag");
    s32 (*wait)(u64, u64, u32, u64*,
                u32*) = Fn<s32 (*)(u64, u64, u32, u64*, u32*)>("sceKernelWaitEventFlag");
    s32 (*poll)(u64, u64, u32, u64*) = Fn<s32 (*)(u64, u64, u32, u64*)>("sceKernelPollEventFlag");
};

} // namespace

TEST_F(EventFlags, CreationAndArguments) {
    const u64 flag = Create(0x22, 0x5);
    auto* record = Kernel::FindEventFlag(reinterpret_cast<void*>(flag));
    ASSERT_NE(record, nullptr);
    EXPECT_TRUE(record->several_waiters);
    EXPECT_TRUE(record->priority_order);
    EXPECT_EQ(record->pattern, 0x5u);

    u64 handle = 0;
    const std::string longest(31, 'n');
    const std::string too_long(32, 'n');
    int option = 0;
    struct Case {
        const char* name;
        u64* handle;
        const char* flag_name;
        u32 attr;
        const void* options;
        u32 status;
    };
    const Case cases[] = {
        {"no handle", nullptr, "f", 0, nullptr, 0x80020016},
        {"no name", &handle, nullptr, 0, nullptr, 0x80020016},
        {"attribute above 0x22", &handle, "f", 0x23, nullptr, 0x80020016},
        {"queue mode 3", &handle, "f", 0x13, nullptr, 0x80020016},
        {"options", &handle, "f", 0, &option, 0x80020016},
        {"name of 32", &handle, too_long.c_str(), 0, nullptr, 0x8002003F},
        {"name of 31", &handle, longest.c_str(), 0, nullptr, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(static_cast<u32>(create(c.handle, c.flag_name, c.attr, 0, c.options)), c.status)
            << c.name;
    }
    // Only the last case, the name of 31 characters, succeeds, so this is the flag it made.
    EXPECT_EQ(destroy(handle), 0);

    u64 result = 0;
    struct Mode {
        u64 bits;
        u32 mode;
    };
    // Zero bits are refused even with a valid mode. The low digit must be 1 or 2, and 3 or 4 as
    // the high digit is refused. The flag's pattern 0x5 already holds bit 1, so these refusals
    // come from the arguments, not from an unserved poll.
    for (const Mode m :
         {Mode{0, 0x01}, Mode{1, 0x00}, Mode{1, 0x03}, Mode{1, 0x31}, Mode{1, 0x41}}) {
        EXPECT_EQ(static_cast<u32>(poll(flag, m.bits, m.mode, &result)), 0x80020016u) << m.mode;
    }
    EXPECT_EQ(destroy(flag), 0);
    // A deleted or made-up handle is refused like a missing one.
    for (u64 bad : {flag, u64{0}, reinterpret_cast<u64>(&result)}) {
        EXPECT_EQ(static_cast<u32>(set(bad, 1)), 0x80020003u);
        EXPECT_EQ(static_cast<u32>(poll(bad, 1, 0x01, &result)), 0x80020003u);
        EXPECT_EQ(static_cast<u32>(destroy(bad)), 0x80020003u);
    }
}

TEST_F(EventFlags, AndOrAndClearModes) {
    struct Case {
        const char* name;
        u64 initial;
        u64 bits;
        u32 mode;
        u64 set;
        u64 result;
        u64 after;
    };
    // The low digit of the mode picks AND (1) or OR (2), the high digit clears everything (1) or
    // just the awaited bits (2). The result is the pattern before clearing. In the third case 0x5
    // with 0x2 set becomes 0x7, which contains 0x3; the waiter gets 0x7 and the flag keeps 0x4.
    const Case cases[] = {
        {"and, no clear", 0x1, 0x3, 0x01, 0x2, 0x3, 0x3},
        {"and, clear all", 0x1, 0x3, 0x11, 0x2, 0x3, 0x0},
        {"and, clear bits", 0x5, 0x3, 0x21, 0x2, 0x7, 0x4},
        {"or, clear bits", 0x0, 0x6, 0x22, 0x2, 0x2, 0x0},
        {"or, clear all", 0x8, 0x6, 0x12, 0x4, 0xC, 0x0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const u64 flag = Create(0x01, c.initial);
        std::atomic<s32> status{-1};
        std::atomic<u64> result{0};
        auto waiter = Waiter(flag, c.bits, c.mode, &status, &result);
        ASSERT_EQ(set(flag, c.set), 0);
        waiter->Join();
        EXPECT_EQ(status.load(), 0);
        EXPECT_EQ(result.load(), c.result);
        EXPECT_EQ(Pattern(flag), c.after);
        EXPECT_EQ(destroy(flag), 0);
    }

    // A poll that the pattern cannot serve.
    const u64 flag = Create(0x01, 0);
    u64 result = ~0ULL;
    EXPECT_EQ(static_cast<u32>(poll(flag, 0x8, 0x02, &result)), 0x80020010u);
    EXPECT_EQ(result, 0u);
    ASSERT_EQ(set(flag, 0xF0), 0);
    // The pattern is ANDed with the argument, 0xF0 & 0x30 = 0x30, so a caller that wants to drop
    // bits passes their complement.
    ASSERT_EQ(clear(flag, 0x30), 0);
    EXPECT_EQ(Pattern(flag), 0x30u) << "clear keeps the given bits";
    EXPECT_EQ(destroy(flag), 0);
}

TEST_F(EventFlags, WaitersAndReleaseOrder) {
    // Two OR waiters and a set that clears everything: only the first is released.
    u64 flag = Create(0x21, 0);
    std::atomic<s32> s1{-1}, s2{-1};
    std::atomic<u64> r1{0}, r2{0};
    auto first = Waiter(flag, 0x1, 0x12, &s1, &r1);
    auto second = Waiter(flag, 0x3, 0x12, &s2, &r2);
    // Bit 0x1 would satisfy both waiters, but the first one's mode clears the whole pattern before
    // the second is looked at.
    ASSERT_EQ(set(flag, 0x1), 0);
    first->Join();
    EXPECT_EQ(s1.load(), 0);
    // That a thread stays asleep can't be waited for, so a wrongly released one gets a little time
    // to show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(s2.load(), -1) << "the first cleared the pattern";
    ASSERT_EQ(set(flag, 0x2), 0);
    second->Join();
    EXPECT_EQ(r2.load(), 0x2u);

    // Cancel releases everyone with the new pattern.
    auto a = Waiter(flag, 0x100, 0x01, &s1, &r1);
    auto b = Waiter(flag, 0x200, 0x01, &s2, &r2);
    s32 count = -1;
    // The new pattern 0x10 serves neither waiter. Both are released with the cancelled status and
    // still receive that pattern as their result.
    ASSERT_EQ(cancel(flag, 0x10, &count), 0);
    a->Join();
    b->Join();
    EXPECT_EQ(count, 2);
    EXPECT_EQ(static_cast<u32>(s1.load()), 0x80020055u);
    EXPECT_EQ(static_cast<u32>(s2.load()), 0x80020055u);
    EXPECT_EQ(r1.load(), 0x10u);
    EXPECT_EQ(r2.load(), 0x10u);
    EXPECT_EQ(destroy(flag), 0);

    // Priority order: the lower value is served first, whatever the arrival.
    flag = Create(0x22, 0);
    // The waiter with priority 700 is queued first on purpose. Each set serves only one of the
    // two, as the one served clears the pattern, so the first to return shows who was preferred.
    auto late = Waiter(flag, 0x1, 0x12, &s1, &r1, 700);
    auto urgent = Waiter(flag, 0x1, 0x12, &s2, &r2, 500);
    ASSERT_EQ(set(flag, 0x1), 0);
    urgent->Join();
    EXPECT_EQ(s2.load(), 0);
    EXPECT_EQ(Waiting(flag), 1u);
    ASSERT_EQ(set(flag, 0x1), 0);
    late->Join();
    EXPECT_EQ(destroy(flag), 0);

    // One waiter at a time, and a delete under a waiter.
    flag = Create(0x01, 0);
    auto only = Waiter(flag, 0x1, 0x01, &s1, &r1);
    u64 result = 0;
    u32 timeout = 1'000'000;
    // The flag takes one waiter, so the second is refused at once. The timeout of one second keeps
    // the test from hanging should the call wait after all.
    EXPECT_EQ(static_cast<u32>(wait(flag, 0x2, 0x01, &result, &timeout)), 0x80020001u);
    // Deleting succeeds even with a thread waiting, which then returns with a status of its own
    // and the pattern 0 as its result.
    EXPECT_EQ(destroy(flag), 0);
    only->Join();
    EXPECT_EQ(static_cast<u32>(s1.load()), 0x8002000Du);
    EXPECT_EQ(r1.load(), 0u);
}

TEST_F(EventFlags, TimeoutOfOneMillisecond) {
    const u64 flag = Create(0x01, 0x4);
    u64 result = 0;
    u32 timeout = 1000;
    timespec start{};
    timespec end{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    EXPECT_EQ(static_cast<u32>(wait(flag, 0x1, 0x01, &result, &timeout)), 0x8002003Cu);
    clock_gettime(CLOCK_MONOTONIC, &end);
    // The nanosecond difference may be negative, and the seconds make up for it: from 1 s
    // 999'500'000 ns to 2 s 600'000 ns gives 1'000'000 - 998'900 = 1100 microseconds.
    const s64 elapsed_us =
        (end.tv_sec - start.tv_sec) * 1'000'000 + (end.tv_nsec - start.tv_nsec) / 1000;
    EXPECT_GE(elapsed_us, 1000);
    EXPECT_LT(elapsed_us, 5'000'000);
    // A wait that times out writes back that no time is left, reports the pattern as it stood, and
    // leaves the queue.
    EXPECT_EQ(timeout, 0u);
    EXPECT_EQ(result, 0x4u);
    EXPECT_EQ(Waiting(flag), 0u);
    EXPECT_EQ(destroy(flag), 0);
}
