// Guest mutexes through their registered functions, on host threads with thread records.
#include "common/host/futex.h"
#include "core/libraries/kernel/threads/mutex.h"
#include "core/libraries/kernel/time.h"
#include "support/log_capture.h"
#include "sync_fixture.h"
#include <climits>
#include <csignal>
#include <ctime>
#include <unistd.h>
#include <x86intrin.h>

namespace Kernel = Libraries::Kernel;
using SyncTest::Fn;
using SyncTest::RealtimeIn;
using SyncTest::RecordThread;
using Ts = Kernel::OrbisKernelTimespec;

namespace {

using Init = s32 (*)(u64*, u64*);
using Op = s32 (*)(u64*);
using AttrSet = s32 (*)(u64*, s32);
using AttrGet = s32 (*)(u64*, s32*);

class Mutexes : public SyncTest::SyncFixture {
protected:
    Init init = Fn<Init>("pthread_mutex_init", "libScePosix");
    Op lock = Fn<Op>("pthread_mutex_lock");
    Op trylock = Fn<Op>("pthread_mutex_trylock");
    Op unlock = Fn<Op>("pthread_mutex_unlock");
    Op destroy = Fn<Op>("pthread_mutex_destroy");
    Op sce_lock = Fn<Op>("scePthreadMutexLock");
    Op isowned = Fn<Op>("scePthreadMutexIsowned");
    s32 (*sce_timedlock)(u64*, u64) = Fn<s32 (*)(u64*, u64)>("scePthreadMutexTimedlock");
    s32 (*timedlock)(u64*, const Ts*) = Fn<s32 (*)(u64*, const Ts*)>("pthread_mutex_timedlock");
    Op attr_init = Fn<Op>("pthread_mutexattr_init");
    Op attr_destroy = Fn<Op>("pthread_mutexattr_destroy");
    AttrSet settype = Fn<AttrSet>("pthread_mutexattr_settype");
    AttrGet gettype = Fn<AttrGet>("pthread_mutexattr_gettype");

    /// A mutex of the given type, made through an attribute object.
    u64 MakeMutex(s32 type) {
        u64 attr = 0;
        EXPECT_EQ(attr_init(&attr), 0);
        EXPECT_EQ(settype(&attr, type), 0);
        u64 handle = 0;
        EXPECT_EQ(init(&handle, &attr), 0);
        EXPECT_EQ(attr_destroy(&attr), 0);
        return handle;
    }

    /// Holds the mutex on another thread until the returned release is called.
    struct Holder {
        std::atomic<bool> held{false};
        std::atomic<bool> release{false};
        std::unique_ptr<RecordThread> thread;
        void Release() {
            release = true;
            thread->Join();
        }
    };
    void HoldElsewhere(Holder& holder, u64* handle) {
        holder.thread = std::make_unique<RecordThread>([this, &holder, handle] {
            EXPECT_EQ(lock(handle), 0);
            holder.held = true;
            SyncTest::WaitFor([&] { return holder.release.load(); });
            EXPECT_EQ(unlock(handle), 0);
        });
        ASSERT_TRUE(SyncTest::WaitFor([&] { return holder.held.load(); }));
    }
};

} // namespace

TEST_F(Mutexes, RelockByTheOwnerPerType) {
    struct Case {
        const char* name;
        s32 type;
        s32 relock;  // second pthread_mutex_lock
        s32 trylock; // pthread_mutex_trylock while held
        bool logs;
    };
    constexpr Case cases[] = {
        {"errorcheck", 1, 11, 16, false},
        {"recursive", 2, 0, 0, false},
        {"normal", 3, 11, 16, true}, // would wait for itself: refused with a log line
        {"adaptive", 4, 11, 16, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        u64 m = MakeMutex(c.type);
        ASSERT_EQ(lock(&m), 0);
        ::Test::LogCapture log;
        EXPECT_EQ(lock(&m), c.relock);
        EXPECT_EQ(log.Contains("relocked by its owner"), c.logs);
        EXPECT_EQ(trylock(&m), c.trylock);
        const int extra = c.type == 2 ? 2 : 0;
        for (int i = 0; i < extra + 1; ++i) {
            EXPECT_EQ(unlock(&m), 0);
        }
        EXPECT_EQ(unlock(&m), 1) << "one unlock too many";
        EXPECT_EQ(destroy(&m), 0);
    }
    u64 m = 0;
    ASSERT_EQ(init(&m, nullptr), 0);
    ASSERT_EQ(sce_lock(&m), 0);
    EXPECT_EQ(static_cast<u32>(sce_lock(&m)), 0x8002000Bu) << "no attributes: error-checking";
    EXPECT_EQ(static_cast<u32>(isowned(&m)), 0x80020001u);
    RecordThread([&] { EXPECT_EQ(isowned(&m), 0); }).Join();
    EXPECT_EQ(static_cast<u32>(Fn<Op>("scePthreadMutexDestroy")(&m)), 0x80020010u);
    EXPECT_EQ(unlock(&m), 0);
    EXPECT_EQ(destroy(&m), 0);
}

TEST_F(Mutexes, RecursiveCountTopsOut) {
    u64 m = MakeMutex(2);
    ASSERT_EQ(lock(&m), 0);
    Kernel::PthreadMutex* record = Kernel::FindMutex(reinterpret_cast<void*>(m));
    ASSERT_NE(record, nullptr);
    record->m_count = INT_MAX;
    EXPECT_EQ(lock(&m), 35);
    EXPECT_EQ(trylock(&m), 35);
    record->m_count = 0;
    EXPECT_EQ(unlock(&m), 0);
    EXPECT_EQ(destroy(&m), 0);
}

TEST_F(Mutexes, StaticHandlesAndNames) {
    const auto spins = Fn<AttrGet>("pthread_mutex_getspinloops_np");
    u64 adaptive = Kernel::MutexStaticAdaptive;
    u64 plain = Kernel::MutexStaticDefault;
    s32 count = -1;
    ASSERT_EQ(spins(&adaptive, &count), 0);
    EXPECT_EQ(count, 2000);
    ASSERT_EQ(lock(&plain), 0);
    ASSERT_EQ(spins(&plain, &count), 0);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(lock(&plain), 11) << "the default static mutex checks errors";
    EXPECT_EQ(unlock(&plain), 0);

    u64 untouched = 0;
    EXPECT_EQ(unlock(&untouched), 1);
    EXPECT_EQ(destroy(&untouched), 0);
    EXPECT_EQ(untouched, 0u) << "neither creates a record";

    // Unnamed mutexes take consecutive numbers, whichever thread makes them.
    u64 first = 0;
    u64 second = 0;
    ASSERT_EQ(init(&first, nullptr), 0);
    RecordThread([&] { ASSERT_EQ(init(&second, nullptr), 0); }).Join();
    const std::string a = Kernel::FindMutex(reinterpret_cast<void*>(first))->name;
    const std::string b = Kernel::FindMutex(reinterpret_cast<void*>(second))->name;
    ASSERT_EQ(a.rfind("Mutex", 0), 0u);
    EXPECT_EQ(std::stoi(b.substr(5)), std::stoi(a.substr(5)) + 1);
    // A given name is kept, cut at 32 bytes.
    u64 named = 0;
    const std::string long_name(40, 'n');
    ASSERT_EQ(Fn<s32 (*)(u64*, u64*, const char*)>("scePthreadMutexInit")(&named, nullptr,
                                                                          long_name.c_str()),
              0);
    EXPECT_EQ(Kernel::FindMutex(reinterpret_cast<void*>(named))->name, std::string(32, 'n'));
    for (u64* h : {&adaptive, &plain, &first, &second, &named}) {
        EXPECT_EQ(destroy(h), 0);
    }
}

TEST_F(Mutexes, HandlesThatAreNotLiveMutexesAreRefused) {
    u64 m = 0;
    ASSERT_EQ(init(&m, nullptr), 0);
    const u64 live = m;
    ASSERT_EQ(destroy(&m), 0);
    EXPECT_EQ(m, Kernel::MutexDestroyed);
    u64 stale = live;
    u64 bogus = reinterpret_cast<u64>(&stale) | 0x10;
    u64 misaligned = live + 8;
    for (u64* h : {&m, &stale, &bogus, &misaligned}) {
        SCOPED_TRACE(*h);
        EXPECT_EQ(lock(h), 22);
        EXPECT_EQ(unlock(h), 22);
        EXPECT_EQ(trylock(h), 22);
    }
    EXPECT_EQ(destroy(&m), 22);
    u64 fake_attr = reinterpret_cast<u64>(&stale);
    EXPECT_EQ(init(&m, &fake_attr), 22);
    EXPECT_EQ(gettype(&fake_attr, nullptr), 22);
}

TEST_F(Mutexes, TimedLocks) {
    u64 m = 0;
    ASSERT_EQ(init(&m, nullptr), 0);
    EXPECT_EQ(sce_timedlock(&m, 0), 0) << "a free mutex is taken at once";
    EXPECT_EQ(unlock(&m), 0);
    const Ts past = RealtimeIn(-10);
    EXPECT_EQ(timedlock(&m, &past), 0);
    EXPECT_EQ(unlock(&m), 0);
    const Ts bad{0, 1'000'000'000};

    Holder holder;
    HoldElsewhere(holder, &m);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(static_cast<u32>(sce_timedlock(&m, 0)), 0x8002003Cu);
    EXPECT_EQ(timedlock(&m, &past), 60);
    EXPECT_EQ(timedlock(&m, &bad), 22);
    EXPECT_LT(SyncTest::ElapsedMs(start), 1000) << "no waiting";
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(sce_timedlock(&m, 5000), static_cast<s32>(0x8002003C));
    EXPECT_GE(SyncTest::ElapsedMs(start), 5);

    // A deadline far in the future waits for the holder instead of overflowing.
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        holder.Release();
    });
    const Ts far{INT64_MAX / 2, 0};
    EXPECT_EQ(timedlock(&m, &far), 0);
    releaser.join();
    EXPECT_EQ(unlock(&m), 0);

    // The owner's own timed relock sleeps out the time, then times out.
    ASSERT_EQ(lock(&m), 0);
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(sce_timedlock(&m, 3000), static_cast<s32>(0x8002003C));
    EXPECT_GE(SyncTest::ElapsedMs(start), 3);
    const Ts negative{-1, 0};
    EXPECT_EQ(timedlock(&m, &negative), 22);
    EXPECT_EQ(unlock(&m), 0);
    EXPECT_EQ(destroy(&m), 0);
}

TEST_F(Mutexes, AttributeRules) {
    u64 attr = 0;
    ASSERT_EQ(attr_init(&attr), 0);
    const auto setprotocol = Fn<AttrSet>("pthread_mutexattr_setprotocol");
    const auto setceiling = Fn<AttrSet>("pthread_mutexattr_setprioceiling");
    const auto getceiling = Fn<AttrGet>("pthread_mutexattr_getprioceiling");
    s32 value = -1;
    EXPECT_EQ(getceiling(&attr, &value), 22) << "only the protect protocol has a ceiling";
    EXPECT_EQ(setceiling(&attr, 300), 22);
    ASSERT_EQ(setprotocol(&attr, 2), 0);
    ASSERT_EQ(getceiling(&attr, &value), 0);
    EXPECT_EQ(value, 767);
    struct Case {
        s32 ceiling;
        s32 result;
    };
    for (const Case c : {Case{255, 22}, Case{256, 0}, Case{767, 0}, Case{768, 22}}) {
        SCOPED_TRACE(c.ceiling);
        EXPECT_EQ(setceiling(&attr, c.ceiling), c.result);
    }
    EXPECT_EQ(setprotocol(&attr, 3), 22);
    for (const s32 type : {0, 5, -1}) {
        EXPECT_EQ(settype(&attr, type), 22) << type;
    }
    EXPECT_EQ(Fn<AttrSet>("pthread_mutexattr_setpshared")(&attr, 1), 22);
    EXPECT_EQ(Fn<AttrSet>("pthread_mutexattr_setpshared")(&attr, 0), 0);

    // setkind stores any type unchecked; gettype then refuses it and init fails.
    ASSERT_EQ(Fn<AttrSet>("pthread_mutexattr_setkind_np")(&attr, 9), 0);
    EXPECT_EQ(gettype(&attr, &value), 22);
    u64 m = 0;
    EXPECT_EQ(init(&m, &attr), 22);
    EXPECT_EQ(m, 0u);
    const auto getkind = Fn<s32 (*)(u64)>("scePthreadMutexattrGetkind");
    EXPECT_EQ(static_cast<u32>(getkind(attr)), 0x80020009u);
    *Kernel::__Error() = 0;
    EXPECT_EQ(static_cast<u32>(getkind(0)), 0x8001FFFFu);
    EXPECT_EQ(*Kernel::__Error(), 22);

    EXPECT_EQ(attr_destroy(&attr), 0);
    EXPECT_EQ(attr, 0u);
    EXPECT_EQ(attr_destroy(&attr), 22);
    EXPECT_EQ(static_cast<u32>(Fn<Op>("scePthreadMutexattrDestroy")(&attr)), 0x80020016u);
    EXPECT_EQ(attr_init(nullptr), 22);
}

// Eight threads hammer one mutex of each spinning kind, half of them through the timed lock,
// which sleeps on the word without polling it: a locker that finds the word polled or slept on
// must still be let in, and no two may hold the mutex at once.
TEST_F(Mutexes, EightThreadsCountExactly) {
    struct Case {
        const char* name;
        s32 type;
    };
    constexpr Case kCases[] = {{"error-checking", 1}, {"recursive", 2}, {"adaptive", 4}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        u64 m = MakeMutex(c.type);
        u64 counter = 0;
        {
            std::vector<std::unique_ptr<RecordThread>> threads;
            for (int t = 0; t < 8; ++t) {
                threads.push_back(std::make_unique<RecordThread>([&, timed = t % 2 == 1] {
                    for (int i = 0; i < 50'000; ++i) {
                        ASSERT_EQ(timed ? sce_timedlock(&m, 10'000'000) : lock(&m), 0);
                        ++counter;
                        ASSERT_EQ(unlock(&m), 0);
                    }
                }));
            }
        }
        EXPECT_EQ(counter, 400'000u);
        EXPECT_EQ(destroy(&m), 0);
    }
}

namespace {

/// The mutex whose poller the watchpoint holds, and whether to hold it.
std::atomic<Kernel::PthreadMutex*> g_polled{nullptr};
std::atomic<bool> g_hold_poller{false};
std::atomic<bool> g_poller_held{false};
/// While held, the poll is made to look as if it had just begun (as one the scheduler keeps
/// on a processor would), however long the test takes: its start is set ahead of the counter.
std::atomic<bool> g_poll_fresh{true};

/// The counter a poll's start is read from.
s64 PollClockNow() {
    return static_cast<s64>(__rdtsc());
}

/// Runs on the locker right after each of its reads or writes of the lock word. Once it polls
/// the word (it holds the poller's mark), it is kept there while the test asks.
void HoldThePoller(int, siginfo_t*, void*) {
    Kernel::PthreadMutex* const m = g_polled.load();
    if (m != nullptr && m->m_poller.load() != 0 && g_hold_poller.load()) {
        if (g_poll_fresh.load()) {
            m->m_poller.store(PollClockNow() + (s64{1} << 50));
        }
        g_poller_held = true;
        while (g_hold_poller.load()) {
        }
    }
}

} // namespace

// An unlock that finds a sleeper while another locker polls leaves the wake-up to the poller.
// A watchpoint keeps the poller inside its poll while the holder unlocks, so the wake-up is
// left to it; then the poller either takes the lock (and must make its own unlock wake the
// sleeper) or, the lock taken by a third thread meanwhile, spends its budget and sleeps too
// (and the third thread's unlock must wake one of them). A poller kept off for longer than a
// poll lasts is left nothing: the unlock wakes the sleeper, which gets the lock while the
// poller is still held. Every locker gets the lock.
TEST_F(Mutexes, AWakeUpLeftToThePollerIsMade) {
    struct Case {
        const char* name;
        bool taken_meanwhile;
        bool poll_fresh;
    };
    constexpr Case kCases[] = {{"the poller takes the lock", false, true},
                               {"the poller sleeps too", true, true},
                               {"the poller is kept off past its budget", false, false}};
    const int signal = SIGRTMIN + 8;
    struct sigaction action {};
    struct sigaction old {};
    action.sa_sigaction = &HoldThePoller;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(signal, &action, &old), 0);
    bool watched = true;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        u64 m = 0;
        ASSERT_EQ(init(&m, nullptr), 0);
        Kernel::PthreadMutex* const record = Kernel::FindMutex(reinterpret_cast<void*>(m));
        ASSERT_NE(record, nullptr);
        g_polled = record;
        Holder holder;
        HoldElsewhere(holder, &m);
        std::atomic<int> got{0};
        const auto lock_once = [&] {
            EXPECT_EQ(lock(&m), 0);
            got.fetch_add(1);
            EXPECT_EQ(unlock(&m), 0);
        };
        // The sleeper polls out its budget against the holder, marks the word and sleeps.
        RecordThread sleeper(lock_once);
        ASSERT_TRUE(SyncTest::WaitFor([&] {
            return record->m_sleepers.load() == 1 && record->m_poller.load() == 0 &&
                   record->m_lock.load() == 2;
        }));
        // Set before the poller starts: its first poll may reach the watch before this thread
        // runs again, and would take the last case's setting.
        g_poll_fresh = c.poll_fresh;
        g_hold_poller = true;
        std::atomic<int> watch{-2};
        RecordThread poller([&] {
            const int fd = SyncTest::WatchOnThisThread(&record->m_lock, 4, signal);
            watch = fd;
            if (fd < 0) {
                return;
            }
            lock_once();
            close(fd);
        });
        ASSERT_TRUE(SyncTest::WaitFor([&] { return watch.load() != -2; }));
        if (watch.load() < 0) {
            g_hold_poller = false;
            holder.Release();
            watched = false;
            break;
        }
        ASSERT_TRUE(SyncTest::WaitFor([&] { return g_poller_held.load(); }));
        const u32 skipped = record->m_skipped_wakes.load();
        if (!c.poll_fresh) {
            const s64 began = record->m_poller.load();
            ASSERT_TRUE(SyncTest::WaitFor([&] {
                return PollClockNow() - began > 2 * Kernel::PthreadMutex::PollBudgetTicks;
            }));
            holder.Release();
            EXPECT_EQ(record->m_skipped_wakes.load(), skipped) << "no wake-up was left";
            EXPECT_TRUE(SyncTest::WaitFor([&] { return got.load() == 1; }))
                << "the sleeper waited for the held poller with the lock free";
            EXPECT_TRUE(g_poller_held.load());
        } else {
            holder.Release();
            EXPECT_EQ(record->m_skipped_wakes.load(), skipped + 1) << "the wake-up was left";
        }
        Holder third;
        if (c.taken_meanwhile) {
            HoldElsewhere(third, &m);
        }
        g_hold_poller = false;
        g_poller_held = false;
        if (c.taken_meanwhile) {
            ASSERT_TRUE(SyncTest::WaitFor([&] { return record->m_sleepers.load() == 2; }));
            third.Release();
        }
        const bool all = SyncTest::WaitFor([&] { return got.load() == 2; });
        EXPECT_TRUE(all) << "a sleeper was not woken";
        while (!all && got.load() != 2) {
            Common::Host::FutexWake(record->m_lock, INT_MAX); // lets the lost sleeper out
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        sleeper.Join();
        poller.Join();
        EXPECT_EQ(destroy(&m), 0);
    }
    g_polled = nullptr;
    sigaction(signal, &old, nullptr);
    if (!watched) {
        GTEST_SKIP() << "no hardware watchpoint here";
    }
}
