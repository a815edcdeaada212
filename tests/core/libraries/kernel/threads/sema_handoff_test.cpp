// POSIX semaphore hand-offs between a post and the waiters it takes off the list, as the
// registered functions run them on host threads with records.
#include "core/libraries/kernel/threads/posix_sema.h"
#include "core/libraries/kernel/threads/pthread.h"
#include "sync_fixture.h"
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <ctime>
#include <linux/perf_event.h>
#include <memory>
#include <mutex>
#include <sys/ioctl.h>
#include <unistd.h>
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

namespace {

/// The waiter the held post takes off the list, as the poster's watchpoint handler sees it.
std::atomic<Kernel::Pthread*> g_waiter{nullptr};
/// While set, the poster is held right after it cleared the waiter's mark (once).
std::atomic<bool> g_hold{false};
std::atomic<bool> g_held{false};
/// Set by the waiter as its wait returns; a poster's touch of its record after that counts.
std::atomic<bool> g_waiter_returned{false};
std::atomic<int> g_late_touches{0};
/// The poster's watchpoints.
std::array<int, 3> g_watches{-1, -1, -1};

/// Runs on the poster right after each of its reads or writes of the waiter's mark and wake
/// semaphore.
void OnPosterTouch(int, siginfo_t*, void*) {
    if (g_waiter_returned.load()) {
        g_late_touches++;
    }
    // The handler's own look at the mark would fire the watchpoints again.
    for (const int fd : g_watches) {
        ioctl(fd, PERF_EVENT_IOC_DISABLE, 0);
    }
    const bool cleared = g_waiter.load()->sem_queued_on.load() == nullptr;
    for (const int fd : g_watches) {
        ioctl(fd, PERF_EVENT_IOC_ENABLE, 0);
    }
    if (cleared && g_hold.load() && !g_held.exchange(true)) {
        const timespec step{0, 1'000'000};
        for (int i = 0; i < 20'000 && g_hold.load(); ++i) {
            nanosleep(&step, nullptr);
        }
    }
}

struct HeldPostRun {
    bool watched = false; ///< the poster got its watchpoints
    bool held = false;    ///< the post was held with the waiter taken off
    s32 waited = -2;      ///< the timed waiter's result
    bool same_slot = false;
    u32 announced = 0; ///< the new semaphore's, with its waiter queued, after the post ended
    std::size_t queued = 0;
    bool woke_before_limit = false;
    s32 new_waited = -2;
    int late_touches = 0;
};

} // namespace

// A timed waiter whose time runs out while the post that took it off the list is held just
// after clearing its mark (a watchpoint on the poster's touches of the waiter's record holds
// it there). The waiter must not be back before the post is done: once back, it destroys the
// semaphore and the next one made takes the same slot, where a post still at work would lower
// the new waiter's count and empty its list, so the one post made to it would wake nobody.
// The waiter's record must not be touched by the post once its wait returned either (records
// are freed when enough are cached). A post that comes only after the time ran out reaches no
// window: the run is made again with a longer time.
TEST_F(SemaHandOffs, TimedOutWaiterIsBackOnlyOnceItsPostIsDone) {
    const int signal = SIGRTMIN + 8;
    struct sigaction action {};
    struct sigaction old {};
    action.sa_sigaction = &OnPosterTouch;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(signal, &action, &old), 0);

    constexpr u32 NewLimit = 5'000'000; // microseconds, the new semaphore's waiter
    const auto run = [&](u32 limit) {
        HeldPostRun out;
        u64 sem = 0;
        EXPECT_EQ(init(&sem, 0, 0), 0);
        Kernel::PthreadSem* const slot = Kernel::FindPthreadSem(reinterpret_cast<void*>(sem));
        g_hold = true;
        g_held = false;
        g_waiter_returned = false;
        g_late_touches = 0;
        u64 next = 0;
        std::atomic<bool> next_made{false};
        RecordThread waiter([&] {
            out.waited = reltimedwait(&sem, limit);
            g_waiter_returned = true;
            EXPECT_EQ(destroy(&sem), 0);
            EXPECT_EQ(init(&next, 0, 0), 0);
            next_made = true;
        });
        Kernel::Pthread* const record = waiter.Record();
        g_waiter = record;
        std::atomic<int> watched{-2};
        std::atomic<bool> posted{false};
        RecordThread poster([&] {
            const char* sema = reinterpret_cast<const char*>(&record->wake_sema);
            std::array<int, 3>& fds = g_watches;
            fds = {SyncTest::WatchOnThisThread(&record->sem_queued_on, 8, signal),
                   SyncTest::WatchOnThisThread(sema, 4, signal),
                   SyncTest::WatchOnThisThread(sema + 4, 4, signal)};
            const bool all = std::all_of(fds.begin(), fds.end(), [](int fd) { return fd >= 0; });
            watched = all ? 1 : 0;
            if (all && SyncTest::WaitFor([&] {
                    std::scoped_lock lock{slot->lock};
                    return !slot->waiters.empty() || g_waiter_returned.load();
                })) {
                EXPECT_EQ(post(&sem), 0);
            }
            for (int& fd : fds) {
                if (fd >= 0) {
                    close(fd);
                }
                fd = -1;
            }
            posted = true;
        });
        EXPECT_TRUE(SyncTest::WaitFor([&] { return watched.load() != -2; }));
        out.watched = watched.load() == 1;
        // Back already (with the post held or too late), or waiting for the held post.
        EXPECT_TRUE(SyncTest::WaitFor(
            [&] { return next_made.load() || posted.load() || record->sem_handoff.load() == 2; }));
        std::unique_ptr<RecordThread> next_waiter;
        const auto start_next_waiter = [&] {
            ASSERT_TRUE(SyncTest::WaitFor([&] { return next_made.load(); }));
            Kernel::PthreadSem* const fresh = Kernel::FindPthreadSem(reinterpret_cast<void*>(next));
            out.same_slot = fresh == slot;
            next_waiter = std::make_unique<RecordThread>([&] {
                const auto begin = std::chrono::steady_clock::now();
                out.new_waited = reltimedwait(&next, NewLimit);
                out.woke_before_limit =
                    std::chrono::steady_clock::now() - begin < std::chrono::microseconds(NewLimit);
            });
            EXPECT_TRUE(SyncTest::WaitFor([&] {
                std::scoped_lock lock{fresh->lock};
                return fresh->waiters.size() == 1;
            }));
        };
        if (next_made.load()) {
            start_next_waiter(); // while the post is still held
        }
        g_hold = false;
        poster.Join();
        waiter.Join();
        out.held = g_held.load();
        if (!next_waiter) {
            start_next_waiter();
        }
        Kernel::PthreadSem* const fresh = Kernel::FindPthreadSem(reinterpret_cast<void*>(next));
        {
            std::scoped_lock lock{fresh->lock};
            out.queued = fresh->waiters.size();
        }
        out.announced = fresh->announced.load();
        EXPECT_EQ(post(&next), 0);
        next_waiter->Join();
        out.late_touches = g_late_touches.load();
        EXPECT_EQ(fresh->announced.load(), 0u);
        EXPECT_EQ(destroy(&next), 0);
        return out;
    };

    HeldPostRun out;
    for (u32 limit : {100'000u, 400'000u, 1'600'000u, 6'400'000u}) {
        out = run(limit);
        if (!out.watched || out.held) {
            break;
        }
    }
    sigaction(signal, &old, nullptr);
    if (!out.watched) {
        GTEST_SKIP() << "no hardware watchpoints here: the held post was not made";
    }
    ASSERT_TRUE(out.held) << "every post came after the waiter's time ran out";
    EXPECT_EQ(out.waited, 0) << "the waiter taken off takes the posted unit";
    EXPECT_TRUE(out.same_slot) << "the arena gives the freed slot to the next semaphore";
    EXPECT_EQ(out.queued, 1u) << "the new semaphore's waiter is still on its list";
    EXPECT_EQ(out.announced, 1u);
    EXPECT_EQ(out.new_waited, 0);
    EXPECT_TRUE(out.woke_before_limit) << "the post to the new semaphore woke its waiter";
    EXPECT_EQ(out.late_touches, 0) << "the post touched the waiter's record after it returned";
}
