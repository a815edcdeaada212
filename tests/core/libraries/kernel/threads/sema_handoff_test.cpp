// POSIX semaphore hand-offs between a post and the waiters it takes off the list, as the
// registered functions run them on host threads with records.
#include "core/libraries/kernel/threads/posix_sema.h"
#include "core/libraries/kernel/threads/pthread.h"
#include "sync_fixture.h"
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace Kernel = Libraries::Kernel;
using SyncTest::Fn;
using SyncTest::RecordThread;

namespace {

using Op = s32 (*)(u64*);

class SemaHandOffs : public SyncTest::SyncFixture {
protected:
    s32 (*init)(u64*, s32, s32) = Fn<s32 (*)(u64*, s32, s32)>("sem_init");
    Op destroy = Fn<Op>("sem_destroy");
    Op post = Fn<Op>("sem_post");
    Op wait = Fn<Op>("sem_wait");
    s32 (*reltimedwait)(u64*, u32) = Fn<s32 (*)(u64*, u32)>("sem_reltimedwait_np");
};

} // namespace

// Waiters whose short waits run out just as posts take them off the list: every unit posted is
// taken exactly once, and once all are done no thread is left on the list, marked as queued on
// it, or counted as announced (a waiter that left by itself and was also taken off by a post
// would count twice).
TEST_F(SemaHandOffs, TimedWaitsRacingPostsKeepTheListExact) {
    u64 sem = 0;
    ASSERT_EQ(init(&sem, 0, 0), 0);
    Kernel::PthreadSem* record = Kernel::FindPthreadSem(reinterpret_cast<void*>(sem));
    ASSERT_NE(record, nullptr);
    constexpr int Units = 200'000;
    std::atomic<int> taken{0};
    std::vector<Kernel::Pthread*> waiters; // records outlive their threads
    {
        std::vector<std::unique_ptr<RecordThread>> threads;
        for (int t = 0; t < 4; ++t) {
            threads.push_back(std::make_unique<RecordThread>([&] {
                while (taken.load() < Units) {
                    if (reltimedwait(&sem, 1 + taken.load() % 3) == 0) {
                        taken++;
                    }
                }
            }));
            waiters.push_back(threads.back()->Record());
        }
        for (int t = 0; t < 2; ++t) {
            threads.push_back(std::make_unique<RecordThread>([&] {
                for (int i = 0; i < Units / 2; ++i) {
                    ASSERT_EQ(post(&sem), 0);
                }
            }));
        }
    }
    EXPECT_EQ(taken.load(), Units);
    EXPECT_EQ(record->count.load(), 0);
    {
        std::scoped_lock lock{record->lock};
        EXPECT_TRUE(record->waiters.empty());
    }
    EXPECT_EQ(record->announced.load(), 0u);
    for (const Kernel::Pthread* waiter : waiters) {
        EXPECT_EQ(waiter->sem_queued_on.load(), nullptr);
    }
    EXPECT_EQ(destroy(&sem), 0);
}

// A ring of four threads passing one unit through four semaphores: each post wakes a waiter
// that is asleep or about to sleep, and a lost wake-up stops the ring (the join limit ends it).
TEST_F(SemaHandOffs, RingOfFourPassesEveryUnit) {
    constexpr int Ring = 4;
    constexpr int Rounds = 2'000;
    u64 sems[Ring] = {};
    for (int i = 0; i < Ring; ++i) {
        ASSERT_EQ(init(&sems[i], 0, i == 0 ? 1 : 0), 0);
    }
    std::atomic<int> passes{0};
    {
        std::vector<std::unique_ptr<RecordThread>> threads;
        for (int me = 0; me < Ring; ++me) {
            threads.push_back(std::make_unique<RecordThread>([&, me] {
                for (int i = 0; i < Rounds; ++i) {
                    ASSERT_EQ(wait(&sems[me]), 0);
                    passes++;
                    ASSERT_EQ(post(&sems[(me + 1) % Ring]), 0);
                }
            }));
        }
    }
    EXPECT_EQ(passes.load(), Ring * Rounds);
    s32 left = -1;
    ASSERT_EQ(Fn<s32 (*)(u64*, s32*)>("sem_getvalue")(&sems[0], &left), 0);
    EXPECT_EQ(left, 1) << "the unit is back where it started";
    for (u64& s : sems) {
        EXPECT_EQ(destroy(&s), 0);
    }
}
