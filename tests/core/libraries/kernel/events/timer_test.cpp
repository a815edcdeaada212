// Timer and high-resolution timer events on the kernel service thread.
#include "core/libraries/kernel/equeue.h"
#include "core/libraries/kernel/service_thread.h"
#include "support/log_capture.h"
#include "../threads/sync_fixture.h"
#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>
#include <vector>

namespace Kernel = Libraries::Kernel;
using Kernel::EventFilter;
using Kernel::KEvent;
using Clock = std::chrono::steady_clock;

namespace {

constexpr s32 Ok = 0;
constexpr s32 Enoent = static_cast<s32>(0x80020002);
constexpr s32 Einval = static_cast<s32>(0x80020016);
constexpr s32 Etimedout = static_cast<s32>(0x8002003C);
constexpr s16 Timer = static_cast<s16>(EventFilter::Timer);
constexpr s16 HrTimer = static_cast<s16>(EventFilter::HrTimer);

class TimerEvents : public SyncTest::SyncFixture {
protected:
    void SetUp() override {
        SyncFixture::SetUp();
        ASSERT_EQ(Kernel::sceKernelCreateEqueue(&eq, "timers"), Ok);
        queue = Kernel::GetEqueue(static_cast<s32>(eq));
    }
    void TearDown() override {
        queue.reset();
        Kernel::sceKernelDeleteEqueue(eq);
        SyncFixture::TearDown();
    }
    /// One wait without limit (or with a timeout in µs); returns the event.
    KEvent Wait(std::optional<u32> timeout_us = std::nullopt, s32* status = nullptr) {
        KEvent ev{};
        s32 out = 0;
        const s32 s =
            Kernel::sceKernelWaitEqueue(eq, &ev, 1, &out, timeout_us ? &*timeout_us : nullptr);
        if (status) {
            *status = s;
        } else {
            EXPECT_EQ(s, Ok);
        }
        return ev;
    }
    u64 eq = 0;
    std::shared_ptr<Kernel::EventQueue> queue;
};

/// User plus system clock ticks of one host thread.
u64 ThreadTicks(s32 tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // Fields after the command's closing parenthesis: state is field 3, utime 14, stime 15.
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    u64 utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) {
            utime = std::stoull(field);
        } else if (i == 15) {
            stime = std::stoull(field);
        }
    }
    return utime + stime;
}

} // namespace

TEST_F(TimerEvents, PeriodicTimerKeepsItsPeriodWithoutDrift) {
    const auto start = Clock::now();
    ASSERT_EQ(Kernel::sceKernelAddTimerEvent(eq, 1, 10'000, 0x55), Ok);
    s64 total = 0;
    Clock::time_point hundredth{};
    // Until the hundredth expiry has been counted (1 s at a 10 ms period), however late a
    // loaded machine wakes the waiter.
    while (total < 100 && Clock::now() < start + std::chrono::seconds(10)) {
        const KEvent ev = Wait();
        EXPECT_EQ(ev.filter, Timer);
        EXPECT_EQ(ev.udata, 0x55u);
        total += ev.data;
        if (total >= 100) {
            hundredth = Clock::now();
        }
    }
    ASSERT_NE(hundredth, Clock::time_point{});
    // Never early: the hundredth expiry comes no earlier than 2 ms before start + 1 s. The
    // upper bound allows for a loaded machine waking the waiter late (a quiet machine sees
    // well under 2 ms); instrumented builds are woken later still.
#ifdef VANTOR_SANITIZED
    constexpr s64 MaxLateUs = 250'000;
#else
    constexpr s64 MaxLateUs = 25'000;
#endif
    const auto offset = std::chrono::duration_cast<std::chrono::microseconds>(
                            hundredth - (start + std::chrono::seconds(1)))
                            .count();
    EXPECT_GE(offset, -2000);
    EXPECT_LE(offset, MaxLateUs);
    // Expirations a late waiter missed are counted in the events it gets, never more.
    EXPECT_LE(total, 100 + offset / 10'000 + 2);
    EXPECT_EQ(Kernel::sceKernelDeleteTimerEvent(eq, 1), Ok);
    EXPECT_EQ(Kernel::sceKernelDeleteTimerEvent(eq, 1), Enoent);
}

TEST_F(TimerEvents, ExpiriesBeforeAWaitAreCountedInData) {
    using std::chrono::milliseconds;
    const auto periods = [](Clock::duration d) { return s64(d / milliseconds(100)); };
    const auto before_add = Clock::now();
    ASSERT_EQ(Kernel::sceKernelAddTimerEvent(eq, 2, 100'000, 0), Ok);
    std::this_thread::sleep_for(milliseconds(350)); // expiries at 100, 200, 300
    const s64 first = Wait().data;
    // The expiries before the wait come in its one event: 3 on a quiet machine; never more
    // than had passed, and at least two unless the service thread fell 150 ms behind.
    EXPECT_GE(first, 2);
    EXPECT_LE(first, periods(Clock::now() - before_add));
    // The next wait reports what expired since (1 unless the waiter woke late).
    const s64 second = Wait().data;
    EXPECT_GE(second, 1);
    EXPECT_LE(first + second, periods(Clock::now() - before_add));
}

TEST_F(TimerEvents, PeriodsAreWholeMillisecondsAndNeverZero) {
    const struct {
        u32 usec;
        s64 interval_ns;
    } cases[] = {{2'500, 2'000'000}, {999, 1'000'000}, {0, 1'000'000}, {1'000'000, 1'000'000'000}};
    s32 id = 10;
    for (const auto& c : cases) {
        ASSERT_EQ(Kernel::sceKernelAddTimerEvent(eq, id, c.usec, 0), Ok);
        EXPECT_EQ(queue->Peek(id, Timer)->interval, c.interval_ns) << c.usec;
        ASSERT_EQ(Kernel::sceKernelDeleteTimerEvent(eq, id), Ok);
        ++id;
    }
}

TEST_F(TimerEvents, SubMillisecondTimerLeavesTheServiceThreadMostlyIdle) {
    ASSERT_TRUE(SyncTest::WaitFor([] { return Kernel::KernelServiceThreadId() != 0; }));
    const s32 tid = Kernel::KernelServiceThreadId();
    ASSERT_EQ(Kernel::sceKernelAddTimerEvent(eq, 3, 999, 0), Ok);
    const u64 before = ThreadTicks(tid);
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const u64 ticks = ThreadTicks(tid) - before;
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double share = static_cast<double>(ticks) / sysconf(_SC_CLK_TCK) / seconds;
    // A thousand wake-ups a second cost a quiet machine about 1% of a core; a loaded machine
    // (and an instrumented build) several times that. The bound guards against a busy loop,
    // which takes the whole core.
    constexpr double MaxShare = 0.25;
    EXPECT_LT(share, MaxShare);
    // It does fire: about once a millisecond.
    const s64 count = Wait().data;
    EXPECT_GT(count, 100);
    EXPECT_LT(count, 1200);
}

TEST_F(TimerEvents, ShortHighResolutionTimersArePolled) {
    const Kernel::OrbisKernelTimespec armed{0, 1'200'000};
    const Kernel::OrbisKernelTimespec small{0, 1'199'999};
    ASSERT_EQ(Kernel::sceKernelAddHRTimerEvent(eq, 1, &armed, 0xA), Ok);
    const auto regular = queue->Peek(1, HrTimer);
    ASSERT_TRUE(regular);
    EXPECT_TRUE(regular->armed);
    EXPECT_EQ(regular->event.flags, Kernel::EV_ONESHOT | Kernel::EV_CLEAR);
    EXPECT_FALSE(queue->HasSmallTimers());

    ASSERT_EQ(Kernel::sceKernelAddHRTimerEvent(eq, 2, &small, 0xB), Ok);
    EXPECT_FALSE(queue->Peek(2, HrTimer));
    EXPECT_TRUE(queue->HasSmallTimers());
    // The regular one of ident 1 is still found and deleted while a small timer is pending.
    EXPECT_EQ(Kernel::sceKernelDeleteHRTimerEvent(eq, 1), Ok);
    EXPECT_FALSE(queue->Peek(1, HrTimer));

    const KEvent ev = Wait();
    EXPECT_EQ(ev.ident, 2u);
    EXPECT_EQ(ev.udata, 0xBu);
    EXPECT_EQ(ev.data, 1);
    EXPECT_FALSE(queue->HasSmallTimers()); // handed out once
    s32 status = 0;
    Wait(20'000, &status);
    EXPECT_EQ(status, Etimedout);
    EXPECT_EQ(Kernel::sceKernelDeleteHRTimerEvent(eq, 2), Enoent);

    const Kernel::OrbisKernelTimespec negative{0, -1};
    EXPECT_EQ(Kernel::sceKernelAddHRTimerEvent(eq, 3, &negative, 0), Einval);
}

TEST_F(TimerEvents, WaiterWhoseSmallTimerWasTakenFallsBackToOtherEvents) {
    ASSERT_EQ(Kernel::sceKernelAddUserEventEdge(eq, 7), Ok);
    const Kernel::OrbisKernelTimespec far{0, 1'000'000}; // 1 ms, polled
    ASSERT_EQ(Kernel::sceKernelAddHRTimerEvent(eq, 1, &far, 0), Ok);
    std::atomic<int> done{0};
    std::vector<KEvent> got(2);
    std::vector<std::thread> waiters;
    for (int i = 0; i < 2; ++i) {
        waiters.emplace_back([&, i] {
            got[i] = Wait();
            ++done;
        });
    }
    ASSERT_TRUE(SyncTest::WaitFor([&] { return done.load() == 1; }));
    // The other waiter no longer spins on an empty small-timer map: a user trigger ends it.
    ASSERT_TRUE(SyncTest::WaitFor([&] { return queue->Waiters() == 1; }));
    ASSERT_EQ(Kernel::sceKernelTriggerUserEvent(eq, 7, 0x77), Ok);
    for (auto& t : waiters) {
        t.join();
    }
    const bool first_timer = got[0].filter == HrTimer;
    EXPECT_EQ(got[first_timer ? 0 : 1].ident, 1u);
    EXPECT_EQ(got[first_timer ? 1 : 0].udata, 0x77u);
}

TEST_F(TimerEvents, ThreeQuarterSecondTimerFiresOnTime) {
    // 0.75 s has the top bit of its fraction set.
    const Kernel::OrbisKernelTimespec ts{0, 750'000'000};
    EXPECT_EQ(Kernel::FixedPointToNs(Kernel::FixedPointFromTimespec(0, 750'000'000)) / 1000,
              750'000 - 1);
    const auto start = Clock::now();
    ASSERT_EQ(Kernel::sceKernelAddHRTimerEvent(eq, 4, &ts, 0), Ok);
    const KEvent ev = Wait();
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    EXPECT_EQ(ev.ident, 4u);
    EXPECT_EQ(ev.data, 1);
    EXPECT_GE(elapsed, 749);
    EXPECT_LT(elapsed, 900);
    EXPECT_FALSE(queue->Peek(4, HrTimer)); // one-shot: the wait removed it
}

TEST_F(TimerEvents, DeletingAnArmedTimerCancelsItOnce) {
    ::Test::LogCapture log;
    ASSERT_EQ(Kernel::sceKernelAddTimerEvent(eq, 5, 100'000, 0), Ok);
    ASSERT_EQ(Kernel::sceKernelDeleteTimerEvent(eq, 5), Ok);
    ASSERT_TRUE(SyncTest::WaitFor([&] { return log.Contains("Timer cancelled"); }));
    s32 status = 0;
    Wait(250'000, &status);
    EXPECT_EQ(status, Etimedout);
    EXPECT_EQ(log.Count("Timer cancelled"), 1u);
}

TEST_F(TimerEvents, QueuesDeletedUnderFiringTimers) {
    // Timers completing on the service thread race with the queue's deletion.
    for (int round = 0; round < 50; ++round) {
        u64 q = 0;
        ASSERT_EQ(Kernel::sceKernelCreateEqueue(&q, "racing"), Ok);
        for (s32 id = 0; id < 8; ++id) {
            ASSERT_EQ(Kernel::sceKernelAddTimerEvent(q, id, 1'000, 0), Ok);
        }
        const Kernel::OrbisKernelTimespec ts{0, 1'500'000};
        ASSERT_EQ(Kernel::sceKernelAddHRTimerEvent(q, 100, &ts, 0), Ok);
        std::this_thread::sleep_for(std::chrono::microseconds(500 + 100 * (round % 20)));
        ASSERT_EQ(Kernel::sceKernelDeleteEqueue(q), Ok);
    }
}
