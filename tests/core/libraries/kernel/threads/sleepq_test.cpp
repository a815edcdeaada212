// Sleep queues, deferred wake-ups and ThreadSleep.
#include "core/libraries/kernel/threads/sleepq.h"
#include "core/libraries/kernel/time.h"
#include "sync_fixture.h"
#include <vector>

namespace Kernel = Libraries::Kernel;
using Kernel::Pthread;
using SyncTest::SyncFixture;

namespace {

// Drives the sleep queue table, the batching of deferred wake-ups and the forms of ThreadSleep
// from a single host thread. Queue adds records that have no thread behind them while it holds the
// channel's lock; the tests then look up, remove or drain them under the same kind of lock. A
// channel is just an address: channel_object lends its address and its value is not read. The
// fixture's self record holds the lock level, the deferred wakes and the wake semaphore that the
// checks look at.
class SleepQueues : public SyncFixture {
protected:
    /// Queues each thread on the channel as the lock holder would.
    void Queue(const void* channel, std::initializer_list<Pthread*> threads) {
        Kernel::SleepqLock(channel);
        for (Pthread* td : threads) {
            Kernel::SleepqAdd(channel, td);
        }
        Kernel::SleepqUnlock(channel);
    }

    int channel_object = 0;
    const void* channel = &channel_object;
};

} // namespace

TEST_F(SleepQueues, QueuesAreLentAndGivenBackInOrder) {
    Pthread a, b;
    Kernel::SleepQueue* a_queue = a.sleepqueue;
    Kernel::SleepQueue* b_queue = b.sleepqueue;
    Queue(channel, {&a, &b});
    // Queuing a thread lends its own queue to the channel, so the record's pointer stays null
    // until a removal gives a queue back.
    EXPECT_EQ(a.sleepqueue, nullptr);
    EXPECT_EQ(b.wchan, channel);

    Kernel::SleepqLock(channel);
    Kernel::SleepQueue* sq = Kernel::SleepqLookup(channel);
    ASSERT_EQ(sq, a_queue) << "the first arrival's queue serves the channel";
    EXPECT_EQ(sq->count, 2u);
    // Either thread leaving first takes the spare the later arrival lent.
    EXPECT_TRUE(Kernel::SleepqRemove(sq, &a));
    EXPECT_EQ(a.sleepqueue, b_queue);
    EXPECT_EQ(a.wchan, nullptr);
    // False says no waiter is left. As the last one out, b gets the queue that served the channel,
    // which is the one a brought.
    EXPECT_FALSE(Kernel::SleepqRemove(sq, &b));
    EXPECT_EQ(b.sleepqueue, a_queue);
    EXPECT_EQ(Kernel::SleepqLookup(channel), nullptr) << "the empty queue left its chain";
    Kernel::SleepqUnlock(channel);
    EXPECT_EQ(self.lock_level.load(), 0);
}

TEST_F(SleepQueues, RemoveAllWakesInArrivalOrder) {
    Pthread a, b, c;
    Queue(channel, {&a, &b, &c});
    // A second channel in the same chain keeps its own queue.
    alignas(8) static char space[1 << 16];
    // Tries up to 8192 addresses (65536 bytes in steps of 8) for one that hashes like the channel,
    // because only a collision puts two queues in one chain.
    const void* neighbour = nullptr;
    for (std::size_t offset = 0; offset < sizeof(space) && !neighbour; offset += 8) {
        if (Kernel::SleepqHash(space + offset) == Kernel::SleepqHash(channel)) {
            neighbour = space + offset;
        }
    }
    ASSERT_NE(neighbour, nullptr);
    Pthread d;
    Queue(neighbour, {&d});

    std::vector<Pthread*> woken;
    Kernel::SleepqLock(channel);
    Kernel::SleepqRemoveAll(
        Kernel::SleepqLookup(channel),
        [](Pthread* td, void* arg) { static_cast<std::vector<Pthread*>*>(arg)->push_back(td); },
        &woken);
    EXPECT_EQ(Kernel::SleepqLookup(channel), nullptr);
    // The lock taken for the channel covers the neighbour too, since equal hashes mean the same
    // chain.
    ASSERT_NE(Kernel::SleepqLookup(neighbour), nullptr);
    EXPECT_TRUE(Kernel::SleepqRemove(Kernel::SleepqLookup(neighbour), &d) == false);
    Kernel::SleepqUnlock(channel);

    EXPECT_EQ(woken, (std::vector<Pthread*>{&a, &b, &c}));
    for (Pthread* td : {&a, &b, &c, &d}) {
        EXPECT_NE(td->sleepqueue, nullptr);
        EXPECT_EQ(td->wchan, nullptr);
    }
    EXPECT_NE(a.sleepqueue, b.sleepqueue);
    EXPECT_NE(b.sleepqueue, c.sleepqueue);
}

TEST_F(SleepQueues, DeferredWakesFlushInBatchesOfFifty) {
    std::vector<std::unique_ptr<Kernel::Semaphore>> semas;
    for (int i = 0; i < 51; ++i) {
        semas.push_back(std::make_unique<Kernel::Semaphore>(2));
        Kernel::DeferWake(&self, semas.back().get());
    }
    // The 51st deferral found fifty wakes held and posted those first, so only its own entry
    // remains.
    EXPECT_EQ(self.nwaiter_defer, 1);
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(semas[i]->Count(), 1) << i;
    }
    EXPECT_EQ(semas[50]->Count(), 0);
    // A sleep posts what is left before it waits.
    EXPECT_FALSE(Kernel::ThreadSleep(&self, Kernel::RelativeTimeout, 0, 0));
    EXPECT_EQ(semas[50]->Count(), 1);
    EXPECT_EQ(self.nwaiter_defer, 0);
}

TEST_F(SleepQueues, ThreadSleepForms) {
    // Absolute times at or before the clock make one non-waiting try.
    Kernel::OrbisKernelTimespec now{};
    ASSERT_EQ(Kernel::ClockGettime(0, &now), 0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(Kernel::ThreadSleep(&self, &now, 0, 0));
    const Kernel::OrbisKernelTimespec past{now.tv_sec - 100, 0};
    EXPECT_FALSE(Kernel::ThreadSleep(&self, &past, 0, 0));
    EXPECT_LT(SyncTest::ElapsedMs(start), 1000);

    // A clock that cannot be read counts as expired.
    const Kernel::OrbisKernelTimespec later{now.tv_sec + 3600, 0};
    EXPECT_FALSE(Kernel::ThreadSleep(&self, &later, 0, 999));

    // A post that came first ends the sleep at once, on every form.
    self.wake_sema.release();
    EXPECT_TRUE(Kernel::ThreadSleep(&self, &later, 0, 0));
    self.wake_sema.release();
    EXPECT_TRUE(Kernel::ThreadSleep(&self, Kernel::RelativeTimeout, ~0ULL, 0));
    self.wake_sema.release();
    EXPECT_TRUE(Kernel::ThreadSleep(&self, nullptr, 0, 0));

    start = std::chrono::steady_clock::now();
    // No post is pending here, so the sleep has to end by its timeout: 3000 microseconds, hence at
    // least 3 ms.
    EXPECT_FALSE(Kernel::ThreadSleep(&self, Kernel::RelativeTimeout, 3000, 0));
    EXPECT_GE(SyncTest::ElapsedMs(start), 3);
}
