// A thread's signal mask read by a sender while the thread changes it (host threads with guest
// thread records; the ThreadSanitizer build checks the two sides are synchronised).
#include "core/libraries/kernel/threads/exception.h"
#include "sync_fixture.h"
#include <atomic>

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
