// Signals and joins between host threads with guest thread records: a sender reading the
// mask its target changes, two threads joining each other (the ThreadSanitizer build checks
// the synchronisation and the lock order).
#include "core/libraries/kernel/threads/exception.h"
#include "sync_fixture.h"
#include <atomic>
#include <thread>

namespace {

namespace Kernel = Libraries::Kernel;

TEST(SignalMasks, SendsWhileTheTargetMasksAndUnmasksAreEachDeliveredOnce) {
    constexpr s32 Sig = 31;
    const Kernel::OrbisSigaction ignore{1, 0, {}, 0};
    ASSERT_EQ(Kernel::posix_sigaction(Sig, &ignore, nullptr), 0);
    // The target's record stays in the thread set for the program: dead, it is never found
    // again and never collected (it is not detached).
    auto* target = new Kernel::Pthread();
    Kernel::ThreadState::Instance().Link(target);
    std::atomic<bool> stop{false};
    SyncTest::RecordThread sender([&] {
        for (int i = 0; i < 2000; ++i) {
            EXPECT_EQ(Kernel::posix_pthread_kill(target, Sig), 0);
        }
        stop = true;
    });
    std::thread masker([&] {
        Kernel::SetCurrentThread(target);
        Kernel::SigSet set{};
        set.Add(Sig);
        while (!stop.load()) {
            Kernel::posix_sigprocmask(1, &set, nullptr);
            Kernel::posix_sigprocmask(2, &set, nullptr); // delivers what came meanwhile
        }
        Kernel::posix_sigprocmask(2, &set, nullptr);
        Kernel::SetCurrentThread(nullptr);
    });
    sender.Join();
    masker.join();
    EXPECT_EQ(target->signals.pending[Sig - 1].load(), 0u) << "every send was taken";
    {
        std::scoped_lock lock{target->lock};
        target->state = 1;
    }
    const Kernel::OrbisSigaction none{};
    Kernel::posix_sigaction(Sig, &none, nullptr);
}

} // namespace

namespace {

// Two threads timed-joining each other: both time out, and the record locks are never taken in
// opposite orders (ThreadSanitizer's lock-order check runs on this in its build).
TEST(ThreadJoins, TwoThreadsJoiningEachOtherBothTimeOut) {
    auto* a = new Kernel::Pthread();
    auto* b = new Kernel::Pthread();
    Kernel::ThreadState::Instance().Link(a);
    Kernel::ThreadState::Instance().Link(b);
    const auto join_soon = [](Kernel::Pthread* self, Kernel::Pthread* target) {
        Kernel::SetCurrentThread(self);
        const auto deadline = SyncTest::RealtimeIn(0);
        const s64 soon[2] = {deadline.tv_sec, deadline.tv_nsec};
        const s32 result = Kernel::ThreadJoin(target, nullptr, soon);
        Kernel::SetCurrentThread(nullptr);
        return result;
    };
    for (int round = 0; round < 200; ++round) {
        s32 ra = -1, rb = -1;
        std::thread ta([&] { ra = join_soon(a, b); });
        std::thread tb([&] { rb = join_soon(b, a); });
        ta.join();
        tb.join();
        ASSERT_EQ(ra, 60) << round;
        ASSERT_EQ(rb, 60) << round;
    }
    // Dead, they are never found again; not detached, they are never collected.
    for (Kernel::Pthread* record : {a, b}) {
        std::scoped_lock lock{record->lock};
        record->state = 1;
    }
}

} // namespace
