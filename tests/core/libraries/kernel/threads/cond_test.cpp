// Condition variables through their registered functions, on host threads with records.
#include "core/libraries/kernel/threads/condvar.h"
#include "core/libraries/kernel/threads/mutex.h"
#include "core/libraries/kernel/threads/sleepq.h"
#include "core/libraries/kernel/time.h"
#include "sync_fixture.h"
#include <ctime>
#include <vector>

namespace Kernel = Libraries::Kernel;
using SyncTest::Fn;
using SyncTest::RecordThread;
using Ts = Kernel::OrbisKernelTimespec;

namespace {

using Op = s32 (*)(u64*);
using Wait = s32 (*)(u64*, u64*);

// Gives each test a fresh mutex and condition variable, reached through the functions registered
// under their guest names. The pthread calls answer with plain error numbers, while the scePthread
// ones add 0x80020000: a timeout is 60 in the first and 0x8002003C in the second. Tests start
// waiters on other threads and poll the sleep queue until these are asleep, so that a signal can't
// come too early.
class Conds : public SyncTest::SyncFixture {
protected:
    void SetUp() override {
        SyncFixture::SetUp();
        ASSERT_EQ(mutex_init(&m, nullptr), 0);
        ASSERT_EQ(Fn<s32 (*)(u64*, u64*)>("pthread_cond_init")(&cv, nullptr), 0);
    }
    // The mutex must be unlocked when a test ends, since destroying a held one is refused. The
    // base fixture goes down last, after the calls that still run on its thread record.
    void TearDown() override {
        EXPECT_EQ(Fn<Op>("pthread_cond_destroy")(&cv), 0);
        EXPECT_EQ(Fn<Op>("pthread_mutex_destroy")(&m), 0);
        SyncFixture::TearDown();
    }
    bool Owned() { return Fn<Op>("pthread_mutex_isowned_np")(&m) == 1; }
    /// Waiters queued on the variable right now.
    u64 Queued() {
        // With nobody waiting there is no queue and the lookup gives null, counted as 0. The
        // number is a snapshot that can be outdated once the lock is dropped, so tests poll it.
        Kernel::SleepqLock(Record());
        Kernel::SleepQueue* sq = Kernel::SleepqLookup(Record());
        const u64 count = sq ? sq->count : 0;
        Kernel::SleepqUnlock(Record());
        return count;
    }
    Kernel::PthreadCond* Record() { return Kernel::FindCond(reinterpret_cast<void*>(cv)); }

    s32 (*mutex_init)(u64*, u64*) = Fn<s32 (*)(u64*, u64*)>("pthread_mutex_init");
    Op lock = Fn<Op>("pthread_mutex_lock");
    Op unlock = Fn<Op>("pthread_mutex_unlock");
    Wait wait = Fn<Wait>("pthread_cond_wait");
    s32 (*timedwait)(u64*, u64*,
                     const Ts*) = Fn<s32 (*)(u64*, u64*, const Ts*)>("pthread_cond_timedwait");
    s32 (*sce_timedwait)(u64*, u64*, u64) = Fn<s32 (*)(u64*, u64*, u64)>("scePthreadCondTimedwait");
    Op signal = Fn<Op>("pthread_cond_signal");
    Op broadcast = Fn<Op>("pthread_cond_broadcast");
    u64 m = 0;
    u64 cv = 0;
};

} // namespace

TEST_F(Conds, TimeoutsAndArgumentChecks) {
    // Nanoseconds must stay below 1'000'000'000, so the first form is one too high, and the second
    // has negative seconds.
    const Ts bad_forms[] = {{0, 1'000'000'000}, {-1, 0}};
    for (const Ts& t : bad_forms) {
        // The mutex is not held here, so checking it first would give 1, as the plain wait below
        // does, instead of 22.
        EXPECT_EQ(timedwait(&cv, &m, &t), 22) << "checked before the mutex";
    }
    EXPECT_EQ(timedwait(&cv, &m, nullptr), 22);
    EXPECT_EQ(wait(&cv, &m), 1) << "a mutex the caller does not hold";
    u64 static_mutex = 0;
    EXPECT_EQ(wait(&cv, &static_mutex), 1);

    ASSERT_EQ(lock(&m), 0);
    Ts now{};
    ASSERT_EQ(Kernel::ClockGettime(0, &now), 0);
    const Ts past{now.tv_sec - 5, 0};
    EXPECT_EQ(timedwait(&cv, &m, &past), 60);
    EXPECT_TRUE(Owned()) << "the mutex is held again after a timeout";
    EXPECT_EQ(static_cast<u32>(sce_timedwait(&cv, &m, 0)), 0x8002003Cu);
    EXPECT_TRUE(Owned());
    const auto start = std::chrono::steady_clock::now();
    // The relative time is in microseconds: 5000 are the 5 ms that must have passed at least.
    EXPECT_EQ(Fn<s32 (*)(u64*, u64*, u64)>("pthread_cond_reltimedwait_np")(&cv, &m, 5000), 60);
    EXPECT_GE(SyncTest::ElapsedMs(start), 5);
    EXPECT_EQ(Queued(), 0u) << "timed-out waiters leave the queue";
    EXPECT_EQ(unlock(&m), 0);
}

TEST_F(Conds, StaticDestroyedAndAttributes) {
    const auto destroy = Fn<Op>("pthread_cond_destroy");
    u64 fresh = Kernel::CondStatic;
    // Destroying a handle that was never used succeeds and leaves 0, from which the next use can
    // still create a record. Only destroying a real record leaves CondDestroyed, and then calls
    // are refused with 22.
    EXPECT_EQ(destroy(&fresh), 0);
    EXPECT_EQ(fresh, 0u);
    EXPECT_EQ(signal(&fresh), 0) << "first use creates the record";
    EXPECT_NE(Kernel::FindCond(reinterpret_cast<void*>(fresh)), nullptr);
    EXPECT_EQ(destroy(&fresh), 0);
    EXPECT_EQ(fresh, Kernel::CondDestroyed);
    EXPECT_EQ(destroy(&fresh), 22);
    EXPECT_EQ(signal(&fresh), 22);
    EXPECT_EQ(static_cast<u32>(Fn<Op>("scePthreadCondSignal")(&fresh)), 0x80020016u);
    // The address of a local variable stands for a handle that leads to no object. It is tried
    // both as a condition and as an attribute.
    u64 bogus = reinterpret_cast<u64>(&fresh);
    EXPECT_EQ(broadcast(&bogus), 22);
    u64 refused = 0;
    EXPECT_EQ(Fn<s32 (*)(u64*, u64*)>("pthread_cond_init")(&refused, &bogus), 22)
        << "an attribute handle that is no attribute object";

    u64 attr = 0;
    ASSERT_EQ(Fn<Op>("pthread_condattr_init")(&attr), 0);
    const auto setclock = Fn<s32 (*)(u64*, s32)>("pthread_condattr_setclock");
    struct Case {
        s32 clock;
        s32 result;
    };
    // The order matters: clock 5 is refused and leaves the attribute as it was, so it still holds
    // clock 4 from the case before, which the variable created next must take over.
    for (const Case c :
         {Case{0, 0}, Case{1, 0}, Case{2, 0}, Case{3, 22}, Case{4, 0}, Case{5, 22}}) {
        EXPECT_EQ(setclock(&attr, c.clock), c.result) << c.clock;
    }
    u64 on_clock4 = 0;
    ASSERT_EQ(Fn<s32 (*)(u64*, u64*)>("pthread_cond_init")(&on_clock4, &attr), 0);
    EXPECT_EQ(Kernel::FindCond(reinterpret_cast<void*>(on_clock4))->clock_id, 4);
    // A monotonic-clock deadline (small numbers) is read on clock 4, so it lies in the past.
    ASSERT_EQ(lock(&m), 0);
    Ts mono{};
    ASSERT_EQ(Kernel::ClockGettime(4, &mono), 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(timedwait(&on_clock4, &m, &mono), 60);
    EXPECT_LT(SyncTest::ElapsedMs(start), 1000);
    EXPECT_EQ(unlock(&m), 0);
    EXPECT_EQ(destroy(&on_clock4), 0);
    EXPECT_EQ(Fn<s32 (*)(u64*, s32)>("pthread_condattr_setpshared")(&attr, 1), 22);
    EXPECT_EQ(Fn<Op>("pthread_condattr_destroy")(&attr), 0);
    EXPECT_EQ(Fn<Op>("pthread_condattr_destroy")(&attr), 22);

    // Signal-to a thread that is not alive.
    Kernel::Pthread stranger;
    // This record was constructed but never started as a thread, so the call answers 3 rather than
    // the 1 given for a live thread that is not waiting there.
    EXPECT_EQ(Fn<s32 (*)(u64*, Kernel::Pthread*)>("pthread_cond_signalto_np")(&cv, &stranger), 3);
}

TEST_F(Conds, PingPongAndFifoSignals) {
    int turn = 0;
    constexpr int Rounds = 2000;
    const auto player = [&](int me) {
        for (int i = 0; i < Rounds; ++i) {
            ASSERT_EQ(lock(&m), 0);
            // An even turn belongs to player 0 and an odd one to player 1. The test is repeated
            // after each wake-up, under the mutex that guards the counter, so a wake-up alone
            // never lets a player move out of turn.
            while (turn % 2 != me) {
                ASSERT_EQ(wait(&cv, &m), 0);
            }
            ++turn;
            ASSERT_EQ(signal(&cv), 0);
            ASSERT_EQ(unlock(&m), 0);
        }
    };
    {
        RecordThread a([&] { player(0); });
        RecordThread b([&] { player(1); });
    }
    // Each player adds 2000, giving 4000. The read takes no lock and relies on both threads having
    // ended with the block above.
    EXPECT_EQ(turn, 2 * Rounds);

    // Two waiters, one signal: the earlier waiter wakes, the other keeps waiting.
    std::vector<int> woken;
    const auto waiter = [&](int id) {
        ASSERT_EQ(lock(&m), 0);
        EXPECT_EQ(wait(&cv, &m), 0);
        woken.push_back(id);
        ASSERT_EQ(unlock(&m), 0);
    };
    RecordThread first([&] { waiter(1); });
    // The first waiter must be queued before the second starts, otherwise the arrival order that
    // the signal follows would be left to chance.
    ASSERT_TRUE(SyncTest::WaitFor([&] { return Queued() == 1; }));
    RecordThread second([&] { waiter(2); });
    ASSERT_TRUE(SyncTest::WaitFor([&] { return Queued() == 2; }));
    ASSERT_EQ(signal(&cv), 0);
    first.Join();
    EXPECT_EQ(Queued(), 1u);
    ASSERT_EQ(lock(&m), 0);
    EXPECT_EQ(woken, std::vector<int>{1});
    ASSERT_EQ(unlock(&m), 0);
    ASSERT_EQ(signal(&cv), 0);
    second.Join();
    EXPECT_EQ(woken, (std::vector<int>{1, 2}));
}

TEST_F(Conds, SignalUnderTheMutexIsPostedAtUnlock) {
    std::atomic<bool> returned{false};
    RecordThread waiter([&] {
        ASSERT_EQ(lock(&m), 0);
        EXPECT_EQ(wait(&cv, &m), 0);
        returned = true;
        ASSERT_EQ(unlock(&m), 0);
    });
    ASSERT_TRUE(SyncTest::WaitFor([&] { return Queued() == 1; }));
    ASSERT_EQ(lock(&m), 0);
    ASSERT_EQ(signal(&cv), 0);
    // A signal from the thread that holds the mutex only notes the waiter in that thread's record.
    // The unlock then posts it and brings the count back to 0, so the waiter does not wake just to
    // block on the mutex.
    EXPECT_EQ(self.nwaiter_defer, 1);
    EXPECT_EQ(waiter.Record()->wake_sema.Count(), 0) << "not posted while the mutex is held";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The wait has to take the mutex again before it returns, so this stays false for as long as
    // the test thread holds it.
    EXPECT_FALSE(returned.load());
    ASSERT_EQ(unlock(&m), 0);
    EXPECT_EQ(self.nwaiter_defer, 0);
    waiter.Join();
    EXPECT_TRUE(returned.load());
}

TEST_F(Conds, RecursiveMutexIsReleasedWholeDuringTheWait) {
    u64 rm = 0;
    u64 attr = 0;
    ASSERT_EQ(Fn<Op>("pthread_mutexattr_init")(&attr), 0);
    ASSERT_EQ(Fn<s32 (*)(u64*, s32)>("pthread_mutexattr_settype")(&attr, 2), 0);
    ASSERT_EQ(mutex_init(&rm, &attr), 0);
    std::atomic<bool> done{false};
    RecordThread waiter([&] {
        ASSERT_EQ(lock(&rm), 0);
        // The mutex is now held two levels deep. The wait must give up both and restore both,
        // which the two good unlocks and the refused third one show.
        ASSERT_EQ(lock(&rm), 0);
        EXPECT_EQ(wait(&cv, &rm), 0);
        EXPECT_EQ(unlock(&rm), 0);
        EXPECT_EQ(unlock(&rm), 0);
        EXPECT_EQ(unlock(&rm), 1) << "held exactly twice again";
        done = true;
    });
    ASSERT_TRUE(SyncTest::WaitFor([&] { return Queued() == 1; }));
    // If the wait had released only one level, this lock would block for good, because the owner
    // sleeps until the signal that follows.
    ASSERT_EQ(lock(&rm), 0) << "free while its owner waits";
    ASSERT_EQ(signal(&cv), 0);
    ASSERT_EQ(unlock(&rm), 0);
    waiter.Join();
    EXPECT_TRUE(done.load());
    EXPECT_EQ(Fn<Op>("pthread_mutex_destroy")(&rm), 0);
    EXPECT_EQ(Fn<Op>("pthread_mutexattr_destroy")(&attr), 0);
}

TEST_F(Conds, BroadcastPostsInBatchesOfFifty) {
    // 120 records queued as waiters of a broadcaster that does not hold their mutex.
    std::vector<std::unique_ptr<Kernel::Pthread>> waiters;
    Kernel::PthreadCond* record = Record();
    Kernel::SleepqLock(record);
    for (int i = 0; i < 120; ++i) {
        waiters.push_back(std::make_unique<Kernel::Pthread>());
        Kernel::SleepqAdd(record, waiters.back().get());
    }
    Kernel::CondWakeBatch batch{};
    batch.curthread = &self;
    // The callback gathers the removed waiters in the batch and posts them whenever fifty are
    // together: 120 make 50 + 50 posted here, with 20 left in the batch.
    Kernel::SleepqRemoveAll(Kernel::SleepqLookup(record), &Kernel::CondBroadcastWake, &batch);
    Kernel::SleepqUnlock(record);
    const auto posted = [&] {
        int n = 0;
        for (auto& w : waiters) {
            n += w->wake_sema.Count();
        }
        return n;
    };
    EXPECT_EQ(posted(), 100) << "two full batches posted while collecting";
    EXPECT_EQ(batch.count, 20);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(waiters[i]->wake_sema.Count(), 1) << "in queue order";
    }
    // The last, partly filled batch is posted only by this call; without it 20 waiters would stay
    // asleep.
    batch.Flush();
    EXPECT_EQ(posted(), 120);

    // The whole road: real waiters, one broadcast, all wake.
    std::atomic<int> awake{0};
    {
        std::vector<std::unique_ptr<RecordThread>> threads;
        for (int i = 0; i < 16; ++i) {
            threads.push_back(std::make_unique<RecordThread>([&] {
                ASSERT_EQ(lock(&m), 0);
                EXPECT_EQ(wait(&cv, &m), 0);
                awake++;
                ASSERT_EQ(unlock(&m), 0);
            }));
        }
        // All sixteen must be asleep first, because a thread that began to wait after the single
        // broadcast would never be woken.
        ASSERT_TRUE(SyncTest::WaitFor([&] { return Queued() == 16; }));
        ASSERT_EQ(broadcast(&cv), 0);
    }
    EXPECT_EQ(awake.load(), 16);
    // A broadcast that empties the queue must also take back the mark that there are waiters.
    EXPECT_FALSE(Record()->has_user_waiters);
}
