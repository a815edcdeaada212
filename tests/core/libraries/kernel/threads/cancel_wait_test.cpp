// Guest threads that sleep in condition and semaphore waits: cancelled there, or woken by a
// signal sent to them by name (guest stacks in the real guest address window).
#include "core/libraries/kernel/threads/condvar.h"
#include "core/libraries/kernel/threads/posix_sema.h"
#include "core/libraries/kernel/threads/sleepq.h"
#include "sync_fixture.h"

namespace Kernel = Libraries::Kernel;
using Kernel::Pthread;
using SyncTest::Fn;

namespace {

using Op = s32 (*)(u64*);

// The handles are globals because the thread bodies are lambdas without captures, passed on as
// plain entry functions, so they can't reach a test's locals. Each test initialises the ones it
// uses before it starts a thread.
u64 g_mutex = 0;
u64 g_cond = 0;
u64 g_sem = 0;
// -1 means the cleanup handler has not run. The handler replaces it with the answer of the
// ownership query, 1 when the ending thread holds the mutex.
std::atomic<s32> g_owned_at_cleanup{-1};

// Ownership has to be read before the unlock, which would change the answer. The unlock is also
// what lets the test destroy the mutex after the join.
void UnlockAtCleanup(void*) {
    g_owned_at_cleanup = Fn<Op>("pthread_mutex_isowned_np")(&g_mutex);
    Fn<Op>("pthread_mutex_unlock")(&g_mutex);
}

// EXPECT is used because gtest's ASSERT macros work only in functions returning void, so a failed
// creation is reported and the test goes on.
Pthread* Start(Kernel::PthreadEntryFunc body) {
    Pthread* thread = nullptr;
    EXPECT_EQ(Kernel::posix_pthread_create_name_np(&thread, nullptr, body, nullptr, nullptr), 0);
    return thread;
}

void* Join(Pthread* thread) {
    void* value = nullptr;
    EXPECT_EQ(Kernel::ThreadJoin(thread, &value, nullptr), 0);
    return value;
}

class GuestThreadWaits : public ::testing::Test {
protected:
    static void SetUpTestSuite() { SyncTest::Symbols(); }
};

} // namespace

TEST_F(GuestThreadWaits, ConditionWaiterEndsHoldingItsMutex) {
    ASSERT_EQ(Fn<s32 (*)(u64*, u64*)>("pthread_mutex_init")(&g_mutex, nullptr), 0);
    ASSERT_EQ(Fn<s32 (*)(u64*, u64*)>("pthread_cond_init")(&g_cond, nullptr), 0);
    g_owned_at_cleanup = -1;
    Pthread* thread = Start([](void*) -> void* {
        EXPECT_EQ(Fn<Op>("pthread_mutex_lock")(&g_mutex), 0);
        Fn<void (*)(void (*)(void*), void*)>("pthread_cleanup_push",
                                             "libScePosix")(&UnlockAtCleanup, nullptr);
        // The loop never returns by itself, so a join that comes back proves that the cancel ended
        // the thread.
        for (;;) {
            Fn<s32 (*)(u64*, u64*)>("pthread_cond_wait")(&g_cond, &g_mutex);
        }
    });
    auto* cv = Kernel::FindCond(reinterpret_cast<void*>(g_cond));
    // The cancel must hit a thread that is already asleep in the wait. The lookup finds a queue
    // only once someone sleeps on the variable, and it is made under the queue's lock.
    ASSERT_TRUE(SyncTest::WaitFor([&] {
        Kernel::SleepqLock(cv);
        const bool queued = Kernel::SleepqLookup(cv) != nullptr;
        Kernel::SleepqUnlock(cv);
        return queued;
    }));
    EXPECT_EQ(Fn<s32 (*)(Pthread*)>("pthread_cancel")(thread), 0);
    EXPECT_EQ(Join(thread), reinterpret_cast<void*>(1));
    EXPECT_EQ(g_owned_at_cleanup.load(), 1) << "the mutex was taken again before the exit";
    EXPECT_EQ(Fn<Op>("pthread_cond_destroy")(&g_cond), 0);
    EXPECT_EQ(Fn<Op>("pthread_mutex_destroy")(&g_mutex), 0) << "released by the cleanup";
}

TEST_F(GuestThreadWaits, SemaphoreWaiterEnds) {
    ASSERT_EQ(Fn<s32 (*)(u64*, s32, s32)>("sem_init")(&g_sem, 0, 0), 0);
    Pthread* thread = Start([](void*) -> void* {
        for (;;) {
            Fn<Op>("sem_wait")(&g_sem);
        }
    });
    auto* sem = Kernel::FindPthreadSem(reinterpret_cast<void*>(g_sem));
    // The waiting thread changes this list itself, so it is read under the semaphore's lock until
    // that thread has been joined.
    ASSERT_TRUE(SyncTest::WaitFor([&] {
        std::scoped_lock lock{sem->lock};
        return !sem->waiters.empty();
    }));
    EXPECT_EQ(Fn<s32 (*)(Pthread*)>("pthread_cancel")(thread), 0);
    EXPECT_EQ(Join(thread), reinterpret_cast<void*>(1));
    EXPECT_TRUE(sem->waiters.empty());
    EXPECT_EQ(Fn<Op>("sem_destroy")(&g_sem), 0);
}

TEST_F(GuestThreadWaits, SignalToAChosenWaiter) {
    ASSERT_EQ(Fn<s32 (*)(u64*, u64*)>("pthread_mutex_init")(&g_mutex, nullptr), 0);
    ASSERT_EQ(Fn<s32 (*)(u64*, u64*)>("pthread_cond_init")(&g_cond, nullptr), 0);
    // Static storage lets the captureless lambda reach the counter. It is reset because it would
    // keep its value if the test ran again in one process.
    static std::atomic<int> woken{0};
    woken = 0;
    const auto waiter = [](void*) -> void* {
        EXPECT_EQ(Fn<Op>("pthread_mutex_lock")(&g_mutex), 0);
        EXPECT_EQ(Fn<s32 (*)(u64*, u64*)>("pthread_cond_wait")(&g_cond, &g_mutex), 0);
        woken++;
        EXPECT_EQ(Fn<Op>("pthread_mutex_unlock")(&g_mutex), 0);
        return nullptr;
    };
    auto* cv = Kernel::FindCond(reinterpret_cast<void*>(g_cond));
    const auto queued = [&] {
        Kernel::SleepqLock(cv);
        Kernel::SleepQueue* sq = Kernel::SleepqLookup(cv);
        const u64 count = sq ? sq->count : 0;
        Kernel::SleepqUnlock(cv);
        return count;
    };
    // Each waiter is seen in the queue before the next step, so the order is first, then second.
    // Waking the second shows that the choice goes by thread, not by arrival.
    Pthread* first = Start(waiter);
    ASSERT_TRUE(SyncTest::WaitFor([&] { return queued() == 1; }));
    Pthread* second = Start(waiter);
    ASSERT_TRUE(SyncTest::WaitFor([&] { return queued() == 2; }));

    const auto signalto = Fn<s32 (*)(u64*, Pthread*)>("pthread_cond_signalto_np");
    EXPECT_EQ(signalto(&g_cond, second), 0) << "the later waiter, chosen";
    EXPECT_EQ(Join(second), nullptr);
    EXPECT_EQ(woken.load(), 1);
    EXPECT_EQ(queued(), 1u) << "the first keeps waiting";

    // The first thread must still be waiting on the other variable for the answer 1 to mean
    // "alive, but elsewhere", so it is woken only after this check.
    u64 other_cond = 0;
    ASSERT_EQ(Fn<s32 (*)(u64*, u64*)>("pthread_cond_init")(&other_cond, nullptr), 0);
    EXPECT_EQ(signalto(&other_cond, first), 1) << "alive, but not waiting there";
    EXPECT_EQ(signalto(&g_cond, second), 3) << "finished";
    EXPECT_EQ(signalto(&g_cond, first), 0);
    EXPECT_EQ(Join(first), nullptr);
    EXPECT_EQ(Fn<Op>("pthread_cond_destroy")(&other_cond), 0);
    EXPECT_EQ(Fn<Op>("pthread_cond_destroy")(&g_cond), 0);
    EXPECT_EQ(Fn<Op>("pthread_mutex_destroy")(&g_mutex), 0);
}
