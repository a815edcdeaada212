// POSIX and kernel semaphores through their registered functions, on host threads with records.
#include "core/libraries/kernel/threads/kernel_sema.h"
#include "core/libraries/kernel/threads/posix_sema.h"
#include "core/libraries/kernel/time.h"
#include "support/log_capture.h"
#include "sync_fixture.h"
#include <climits>
#include <csignal>
#include <ctime>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

namespace Kernel = Libraries::Kernel;
using SyncTest::Fn;
using SyncTest::RealtimeIn;
using SyncTest::RecordThread;
using Ts = Kernel::OrbisKernelTimespec;

namespace {

using Op = s32 (*)(u64*);

class PosixSemas : public SyncTest::SyncFixture {
protected:
    s32 (*init)(u64*, s32, s32) = Fn<s32 (*)(u64*, s32, s32)>("sem_init", "libScePosix");
    Op destroy = Fn<Op>("sem_destroy");
    Op wait = Fn<Op>("sem_wait");
    Op trywait = Fn<Op>("sem_trywait");
    Op post = Fn<Op>("sem_post");
    s32 (*timedwait)(u64*, const Ts*) = Fn<s32 (*)(u64*, const Ts*)>("sem_timedwait");
    s32 (*getvalue)(u64*, s32*) = Fn<s32 (*)(u64*, s32*)>("sem_getvalue");
    s32 (*sce_timedwait)(u64*, u32) = Fn<s32 (*)(u64*, u32)>("scePthreadSemTimedwait");

    s32 Errno() { return *Kernel::__Error(); }
    s32 Value(u64* sem) {
        s32 value = -1;
        EXPECT_EQ(getvalue(sem, &value), 0);
        return value;
    }
};

} // namespace

TEST_F(PosixSemas, CountsAndErrors) {
    u64 sem = 0;
    ASSERT_EQ(init(&sem, 0, 0), 0);
    EXPECT_EQ(trywait(&sem), -1);
    EXPECT_EQ(Errno(), 35);
    EXPECT_EQ(post(&sem), 0);
    EXPECT_EQ(trywait(&sem), 0);
    EXPECT_EQ(Value(&sem), 0);

    const Ts past = RealtimeIn(-1);
    const Ts bad{0, 1'000'000'000};
    EXPECT_EQ(timedwait(&sem, &past), -1);
    EXPECT_EQ(Errno(), 60);
    EXPECT_EQ(timedwait(&sem, &bad), -1);
    EXPECT_EQ(Errno(), 22);
    EXPECT_EQ(static_cast<u32>(sce_timedwait(&sem, 0)), 0x8002003Cu);
    ASSERT_EQ(post(&sem), 0);
    EXPECT_EQ(timedwait(&sem, &bad), 0) << "a free unit is taken before the time is looked at";

    Kernel::FindPthreadSem(reinterpret_cast<void*>(sem))->count = INT_MAX;
    EXPECT_EQ(post(&sem), -1);
    EXPECT_EQ(Errno(), 84);
    EXPECT_EQ(static_cast<u32>(Fn<Op>("scePthreadSemPost")(&sem)), 0x80020054u);
    EXPECT_EQ(Value(&sem), INT_MAX);
    EXPECT_EQ(destroy(&sem), 0);
    EXPECT_EQ(sem, 0u);

    // Missing, destroyed and made-up handles.
    u64 bogus = reinterpret_cast<u64>(&sem);
    for (u64* h : {static_cast<u64*>(nullptr), &sem, &bogus}) {
        *Kernel::__Error() = 0;
        EXPECT_EQ(wait(h), -1);
        EXPECT_EQ(Errno(), 22);
        EXPECT_EQ(post(h), -1);
        EXPECT_EQ(destroy(h), -1);
    }
    EXPECT_EQ(static_cast<u32>(Fn<Op>("scePthreadSemWait")(&sem)), 0x80020016u);
    EXPECT_EQ(init(nullptr, 0, 1), 0) << "nothing created, no error";
    EXPECT_EQ(init(&sem, 0, -1), -1);
    const auto sce_init = Fn<s32 (*)(u64*, s32, s32, const char*)>("scePthreadSemInit");
    EXPECT_EQ(static_cast<u32>(sce_init(&sem, 1, 0, "s")), 0x80020016u);
    EXPECT_EQ(static_cast<u32>(sce_init(&sem, 0, -1, "s")), 0x80020016u);
    EXPECT_EQ(sem, 0u);
}

TEST_F(PosixSemas, TwoWaitersOnePostWakeExactlyOne) {
    u64 sem = 0;
    ASSERT_EQ(init(&sem, 0, 0), 0);
    std::atomic<int> returned{0};
    const auto waiter = [&] {
        EXPECT_EQ(wait(&sem), 0);
        returned++;
    };
    RecordThread a(waiter);
    RecordThread b(waiter);
    auto* record = Kernel::FindPthreadSem(reinterpret_cast<void*>(sem));
    const auto queued = [&] {
        std::scoped_lock lock{record->lock};
        return record->waiters.size();
    };
    ASSERT_TRUE(SyncTest::WaitFor([&] { return queued() == 2; }));
    ASSERT_EQ(post(&sem), 0);
    ASSERT_TRUE(SyncTest::WaitFor([&] { return returned.load() == 1; }));
    // The loser queues again and keeps waiting.
    ASSERT_TRUE(SyncTest::WaitFor([&] { return queued() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(returned.load(), 1);
    EXPECT_EQ(Value(&sem), 0);
    ASSERT_EQ(post(&sem), 0);
    a.Join();
    b.Join();
    EXPECT_EQ(returned.load(), 2);
    EXPECT_EQ(destroy(&sem), 0);
}

namespace {

/// The ping-pong test's ping semaphore and its partner's record, as the watchpoint's signal
/// handler sees them.
std::atomic<Kernel::PthreadSem*> g_ping{nullptr};
std::atomic<Kernel::Pthread*> g_partner{nullptr};
/// Set while the round's unit is still to be given; whoever clears it gives it.
std::atomic<bool> g_unit_due{false};

/// Runs on the partner right after each of its reads or writes of the ping count. Inside its
/// locked step (critical count raised) before it announced itself, the unit is given there, as
/// a post would give it (nobody announced: the count is raised and no lock taken). A waiter
/// that announces itself before its last look at the count sees that unit; one that looks
/// first sleeps through it.
void GiveUnitInsideTheLockedStep(int, siginfo_t*, void*) {
    Kernel::PthreadSem* const sem = g_ping.load();
    if (g_partner.load()->critical_count.load() != 0 && sem->announced.load() == 0 &&
        g_unit_due.exchange(false)) {
        sem->count.fetch_add(1);
    }
}

} // namespace

// Two threads hand a unit to each other through two semaphores, many times over: each post
// that finds the other side about to sleep must wake it, although a post that finds nobody
// announced takes no lock. A watchpoint on the partner's looks at the count gives the unit
// inside its locked step where it has not announced itself yet, the one moment a post there
// would find nobody to wake. A lost wake-up shows once the unit was given: the partner queued
// asleep with the unit still there (its wait would end only at its time limit, and take the
// unit then).
TEST_F(PosixSemas, PingPongNeverLosesAWakeUp) {
    u64 ping = 0;
    u64 pong = 0;
    ASSERT_EQ(init(&ping, 0, 0), 0);
    ASSERT_EQ(init(&pong, 0, 0), 0);
    constexpr int Rounds = 2000;
    constexpr u32 Limit = 2'000'000; // microseconds
    Kernel::PthreadSem* const record = Kernel::FindPthreadSem(reinterpret_cast<void*>(ping));
    g_ping = record;
    const int signal = SIGRTMIN + 7;
    struct sigaction action {};
    struct sigaction old {};
    action.sa_sigaction = &GiveUnitInsideTheLockedStep;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(signal, &action, &old), 0);
    std::atomic<bool> done{false};
    std::atomic<bool> tried{false};
    std::atomic<int> watch{-1}; // the partner's watchpoint descriptor
    RecordThread partner([&] {
        g_partner = Kernel::GetCurrentThread();
        const int fd = SyncTest::WatchOnThisThread(&record->count, 4, signal);
        watch = fd;
        tried = true;
        while (!done) {
            if (sce_timedwait(&ping, Limit) == 0) {
                post(&pong);
            }
        }
        if (fd >= 0) {
            close(fd);
        }
    });
    while (!tried.load()) {
    }
    int lost_round = -1;
    for (int i = 0; i < Rounds && lost_round < 0; ++i) {
        // Given in the partner's locked step, or posted once it announced itself.
        g_unit_due = true;
        while (watch.load() >= 0 && g_unit_due.load() && record->announced.load() == 0) {
            std::this_thread::yield();
        }
        if (g_unit_due.exchange(false)) {
            post(&ping);
        }
        {
            std::scoped_lock lock{record->lock};
            if (!record->waiters.empty() && record->count.load() > 0) {
                lost_round = i;
            }
        }
        if (lost_round >= 0) {
            break; // the partner's pong comes only at its time limit
        }
        EXPECT_EQ(sce_timedwait(&pong, Limit), 0);
    }
    done = true;
    post(&ping); // lets the partner out of its last wait
    partner.Join();
    sigaction(signal, &old, nullptr);
    EXPECT_EQ(lost_round, -1) << "the partner slept through a unit given in its locked step";
    EXPECT_EQ(destroy(&ping), 0);
    EXPECT_EQ(destroy(&pong), 0);
    if (watch.load() < 0) {
        GTEST_SKIP() << "no hardware watchpoint here: the ping-pong ran without one";
    }
}

TEST_F(PosixSemas, RelativeWaitTimesOutAfterItsTime) {
    u64 sem = 0;
    ASSERT_EQ(init(&sem, 0, 0), 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Fn<s32 (*)(u64*, u32)>("sem_reltimedwait_np")(&sem, 5000), -1);
    EXPECT_EQ(Errno(), 60);
    EXPECT_GE(SyncTest::ElapsedMs(start), 5);
    RecordThread poster([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(post(&sem), 0);
    });
    EXPECT_EQ(sce_timedwait(&sem, 10'000'000), 0);
    EXPECT_EQ(destroy(&sem), 0);
}

namespace {

class KernelSemas : public SyncTest::SyncFixture {
protected:
    s32 Create(s32 init, s32 max, u32 attr = 1) {
        s32 id = -1;
        EXPECT_EQ(create(&id, "sema", attr, init, max, nullptr), 0);
        return id;
    }
    /// A thread waiting for need units; its result lands in *result.
    std::unique_ptr<RecordThread> Waiter(s32 id, s32 need, std::atomic<s32>* result, s32 prio = 700,
                                         u32* timeout = nullptr) {
        const s32 before = Kernel::KernelSemaWaiters(id);
        auto thread = std::make_unique<RecordThread>(
            [=, this] {
                *result = wait(id, need, timeout);
                std::scoped_lock lock{order_lock};
                order.push_back(need * 1000 + prio);
            },
            prio);
        EXPECT_TRUE(SyncTest::WaitFor([&] { return Kernel::KernelSemaWaiters(id) == before + 1; }));
        return thread;
    }

    s32 (*create)(s32*, const char*, u32, s32, s32, const void*) =
        Fn<s32 (*)(s32*, const char*, u32, s32, s32, const void*)>("sceKernelCreateSema");
    s32 (*wait)(s32, s32, u32*) = Fn<s32 (*)(s32, s32, u32*)>("sceKernelWaitSema");
    s32 (*signal)(s32, s32) = Fn<s32 (*)(s32, s32)>("sceKernelSignalSema");
    s32 (*poll)(s32, s32) = Fn<s32 (*)(s32, s32)>("sceKernelPollSema");
    s32 (*cancel)(s32, s32, s32*) = Fn<s32 (*)(s32, s32, s32*)>("sceKernelCancelSema");
    s32 (*remove)(s32) = Fn<s32 (*)(s32)>("sceKernelDeleteSema");
    std::mutex order_lock;
    std::vector<s32> order;
};

} // namespace

TEST_F(KernelSemas, IdsArgumentsAndStatuses) {
    // A fresh table hands out 0, then 1, and gives a deleted id back first.
    Core::Loader::SymbolsResolver sym;
    Kernel::RegisterKernelSema(&sym);
    EXPECT_EQ(Create(0, 1), 0);
    EXPECT_EQ(Create(0, 1), 1);
    EXPECT_EQ(remove(0), 0);
    EXPECT_EQ(Create(0, 1), 0);
    EXPECT_EQ(remove(0), 0);
    EXPECT_EQ(remove(1), 0);

    struct Case {
        const char* name;
        const char* sema_name;
        u32 attr;
        s32 init;
        s32 max;
    };
    const Case refused[] = {
        {"no name", nullptr, 1, 0, 1},    {"attribute 3", "s", 3, 0, 1},
        {"negative init", "s", 1, -1, 1}, {"zero max", "s", 1, 0, 0},
        {"init above max", "s", 1, 2, 1},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        ::Test::LogCapture log;
        s32 id = -1;
        EXPECT_EQ(static_cast<u32>(create(&id, c.sema_name, c.attr, c.init, c.max, nullptr)),
                  0x80020016u);
        EXPECT_TRUE(log.Contains("Semaphore creation parameters are invalid!"));
    }

    const s32 id = Create(1, 3, 0);
    struct Call {
        const char* name;
        s32 result;
        u32 status;
    };
    u32 zero = 0;
    const Call calls[] = {
        {"poll 0", poll(id, 0), 0x80020016},
        {"poll above max", poll(id, 4), 0x80020016},
        {"wait -1", wait(id, -1, nullptr), 0x80020016},
        {"signal -1", signal(id, -1), 0x80020016},
        {"signal past max", signal(id, 3), 0x80020016},
        {"poll 2", poll(id, 2), 0x80020010},
        {"wait 2, no time", wait(id, 2, &zero), 0x8002003C},
        {"poll 1", poll(id, 1), 0u},
        {"unknown id", poll(99999, 1), 0x80020003},
        {"negative id", signal(-1, 1), 0x80020003},
    };
    for (const auto& c : calls) {
        EXPECT_EQ(static_cast<u32>(c.result), c.status) << c.name;
    }
    EXPECT_EQ(signal(id, 3), 0);
    EXPECT_EQ(signal(id, 1), static_cast<s32>(0x80020016)) << "the count stays at its maximum";
    EXPECT_EQ(poll(id, 3), 0);
    EXPECT_EQ(remove(id), 0);
    EXPECT_EQ(static_cast<u32>(poll(id, 1)), 0x80020003u);
    EXPECT_EQ(static_cast<u32>(remove(id)), 0x80020003u);
}

// A full table refuses the next semaphore with ENOMEM and its log line; a deleted id makes
// room again.
TEST_F(KernelSemas, FullTableRefusesWithEnomem) {
    std::vector<s32> ids;
    s32 id = -1;
    s32 status = 0;
    while (ids.size() <= Kernel::KernelSemaCapacity &&
           (status = create(&id, "fill", 1, 0, 1, nullptr)) == 0) {
        ids.push_back(id);
    }
    {
        ::Test::LogCapture log;
        EXPECT_EQ(static_cast<u32>(create(&id, "one more", 1, 0, 1, nullptr)), 0x8002000Cu);
        EXPECT_TRUE(log.Contains("Semaphore table full"));
    }
    EXPECT_EQ(static_cast<u32>(status), 0x8002000Cu);
    EXPECT_EQ(ids.size(), Kernel::KernelSemaCapacity);
    ASSERT_FALSE(ids.empty());
    ASSERT_EQ(remove(ids.back()), 0);
    ASSERT_EQ(create(&id, "again", 1, 0, 1, nullptr), 0);
    ids.back() = id;
    for (const s32 each : ids) {
        EXPECT_EQ(remove(each), 0);
    }
}

TEST_F(KernelSemas, LaterWaitersThatNeedLessAreServedFirst) {
    const s32 id = Create(0, 10);
    std::atomic<s32> needs3{-1}, needs1{-1};
    auto first = Waiter(id, 3, &needs3);
    auto second = Waiter(id, 1, &needs1);
    ASSERT_EQ(signal(id, 1), 0);
    second->Join();
    EXPECT_EQ(needs1.load(), 0);
    EXPECT_EQ(needs3.load(), -1) << "needs more than is there";
    ASSERT_EQ(signal(id, 2), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(needs3.load(), -1) << "two units are not three";
    ASSERT_EQ(signal(id, 1), 0);
    first->Join();
    EXPECT_EQ(needs3.load(), 0);
    EXPECT_EQ(order, (std::vector<s32>{1700, 3700}));
    EXPECT_EQ(remove(id), 0);
}

TEST_F(KernelSemas, PriorityOrderServesLowerValuesFirst) {
    const s32 id = Create(0, 10, 2);
    std::atomic<s32> r[3];
    auto a = Waiter(id, 1, &r[0], 700);
    auto b = Waiter(id, 2, &r[1], 500);
    auto c = Waiter(id, 3, &r[2], 500);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(SyncTest::WaitFor([&] { return Kernel::KernelSemaWaiters(id) == 3 - i; }));
        ASSERT_EQ(signal(id, i == 0 ? 2 : i == 1 ? 3 : 1), 0);
        ASSERT_TRUE(SyncTest::WaitFor([&] {
            std::scoped_lock lock{order_lock};
            return order.size() == static_cast<std::size_t>(i + 1);
        }));
    }
    EXPECT_EQ(order, (std::vector<s32>{2500, 3500, 1700}));
    EXPECT_EQ(remove(id), 0);
}

TEST_F(KernelSemas, TimeoutsAreWrittenBack) {
    const s32 id = Create(0, 1);
    // Signalled partway: the time left is written back (in 1/1000 of the guest's units here,
    // so that a loaded machine cannot turn the wait into a timeout).
    u32 timeout = 1'000'000;
    std::atomic<s32> result{-1};
    auto waiter = Waiter(id, 1, &result, 700, &timeout);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    ASSERT_EQ(signal(id, 1), 0);
    waiter->Join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_GT(timeout, 0u);
    EXPECT_LE(timeout, 600'000u);

    u32 short_wait = 2000;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(static_cast<u32>(wait(id, 1, &short_wait)), 0x8002003Cu);
    EXPECT_GE(SyncTest::ElapsedMs(start), 2);
    EXPECT_EQ(short_wait, 0u);
    EXPECT_EQ(Kernel::KernelSemaWaiters(id), 0) << "the timed-out waiter left the list";
    EXPECT_EQ(remove(id), 0);
}

TEST_F(KernelSemas, CancelAndDeleteEndWaits) {
    const s32 id = Create(2, 5);
    ASSERT_EQ(poll(id, 2), 0);
    std::atomic<s32> r1{-1}, r2{-1};
    auto a = Waiter(id, 1, &r1);
    auto b = Waiter(id, 4, &r2);
    s32 count = -1;
    ASSERT_EQ(cancel(id, -1, &count), 0);
    a->Join();
    b->Join();
    EXPECT_EQ(count, 2);
    EXPECT_EQ(static_cast<u32>(r1.load()), 0x80020055u);
    EXPECT_EQ(static_cast<u32>(r2.load()), 0x80020055u);
    EXPECT_EQ(poll(id, 2), 0) << "back to the initial count";
    EXPECT_EQ(static_cast<u32>(poll(id, 1)), 0x80020010u);

    // A delete ends the wait; the id is reused at once while the woken waiter still holds
    // the old record.
    std::atomic<s32> r3{-1};
    auto c = Waiter(id, 1, &r3);
    ASSERT_EQ(remove(id), 0);
    const s32 reused = Create(0, 1);
    c->Join();
    EXPECT_EQ(static_cast<u32>(r3.load()), 0x8002000Du);
    EXPECT_EQ(reused, id);
    EXPECT_EQ(Kernel::KernelSemaWaiters(reused), 0);
    EXPECT_EQ(remove(reused), 0);
}

// Waits and signals that wake no one run without a lock, beside other threads that create and
// delete semaphores (so records are used again under other ids) and call on the ids they deleted.
// Calls on a deleted id must never reach a semaphore that another id names, and a wait beside a
// signal must never lose a wake-up.
TEST_F(KernelSemas, LockFreeCallsNeverReachAnotherIdsSemaphore) {
    constexpr int Owners = 4;
    constexpr int Rounds = 20000;
    s32 owned[Owners];
    for (s32& id : owned) {
        id = Create(0, 1);
    }
    const s32 shared = Create(0, 1); // before the churn, which makes and deletes the rest
    std::atomic<bool> churning{true};
    std::atomic<int> stale_hits{0};
    RecordThread churn([&] {
        while (churning.load()) {
            const s32 id = Create(0, 2);
            EXPECT_EQ(signal(id, 1), 0);
            EXPECT_EQ(remove(id), 0);
            // On the deleted id: nothing, or the semaphore made there since (never one of ours).
            for (const s32 result : {signal(id, 1), poll(id, 1)}) {
                stale_hits += result == 0;
            }
        }
    });
    std::vector<std::unique_ptr<RecordThread>> owners;
    for (const s32 id : owned) {
        owners.push_back(std::make_unique<RecordThread>([&, id] {
            for (int i = 0; i < Rounds; ++i) {
                ASSERT_EQ(signal(id, 1), 0);
                ASSERT_EQ(wait(id, 1, nullptr), 0);
            }
        }));
    }
    // One waiter and one signaller on a shared semaphore: every signal must be taken.
    RecordThread taker([&] {
        for (int i = 0; i < Rounds; ++i) {
            u32 timeout = 5'000'000;
            ASSERT_EQ(wait(shared, 1, &timeout), 0) << "round " << i;
        }
    });
    for (int i = 0; i < Rounds; ++i) {
        while (signal(shared, 1) != 0) {
            std::this_thread::yield(); // the count is at its maximum until the taker takes it
        }
    }
    taker.Join();
    for (auto& owner : owners) {
        owner->Join();
    }
    churning = false;
    churn.Join();
    EXPECT_EQ(stale_hits.load(), 0);
    for (const s32 id : owned) {
        EXPECT_EQ(static_cast<u32>(poll(id, 1)), 0x80020010u) << "a stray signal reached it";
        EXPECT_EQ(remove(id), 0);
    }
    EXPECT_EQ(static_cast<u32>(poll(shared, 1)), 0x80020010u);
    EXPECT_EQ(remove(shared), 0);
}
