// Guest threads cancelled while they sleep in a condition wait or a semaphore wait (guest
// stacks in the real guest address window).
#include "core/libraries/kernel/threads/condvar.h"
#include "core/libraries/kernel/threads/posix_sema.h"
#include "core/libraries/kernel/threads/sleepq.h"
#include "sync_fixture.h"

namespace Kernel = Libraries::Kernel;
using Kernel::Pthread;
using SyncTest::Fn;

namespace {

using Op = s32 (*)(u64*);

u64 g_mutex = 0;
u64 g_cond = 0;
u64 g_sem = 0;
std::atomic<s32> g_owned_at_cleanup{-1};

void UnlockAtCleanup(void*) {
    g_owned_at_cleanup = Fn<Op>("pthread_mutex_isowned_np")(&g_mutex);
    Fn<Op>("pthread_mutex_unlock")(&g_mutex);
}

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

class CancelledWaits : public ::testing::Test {
protected:
    static void SetUpTestSuite() { SyncTest::Symbols(); }
};

} // namespace

TEST_F(CancelledWaits, ConditionWaiterEndsHoldingItsMutex) {
    ASSERT_EQ(Fn<s32 (*)(u64*, u64*)>("pthread_mutex_init")(&g_mutex, nullptr), 0);
    ASSERT_EQ(Fn<s32 (*)(u64*, u64*)>("pthread_cond_init")(&g_cond, nullptr), 0);
    g_owned_at_cleanup = -1;
    Pthread* thread = Start([](void*) -> void* {
        EXPECT_EQ(Fn<Op>("pthread_mutex_lock")(&g_mutex), 0);
        Fn<void (*)(void (*)(void*), void*)>("pthread_cleanup_push",
                                             "libScePosix")(&UnlockAtCleanup, nullptr);
        for (;;) {
            Fn<s32 (*)(u64*, u64*)>("pthread_cond_wait")(&g_cond, &g_mutex);
        }
    });
    auto* cv = Kernel::FindCond(reinterpret_cast<void*>(g_cond));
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

TEST_F(CancelledWaits, SemaphoreWaiterEnds) {
    ASSERT_EQ(Fn<s32 (*)(u64*, s32, s32)>("sem_init")(&g_sem, 0, 0), 0);
    Pthread* thread = Start([](void*) -> void* {
        for (;;) {
            Fn<Op>("sem_wait")(&g_sem);
        }
    });
    auto* sem = Kernel::FindPthreadSem(reinterpret_cast<void*>(g_sem));
    ASSERT_TRUE(SyncTest::WaitFor([&] {
        std::scoped_lock lock{sem->lock};
        return !sem->waiters.empty();
    }));
    EXPECT_EQ(Fn<s32 (*)(Pthread*)>("pthread_cancel")(thread), 0);
    EXPECT_EQ(Join(thread), reinterpret_cast<void*>(1));
    EXPECT_TRUE(sem->waiters.empty());
    EXPECT_EQ(Fn<Op>("sem_destroy")(&g_sem), 0);
}
