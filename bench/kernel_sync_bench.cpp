// Guest mutexes, condition variables and POSIX semaphores beside the host's pthread_mutex_t,
// std::condition_variable and sem_t, uncontended and contended. Contended locks and semaphore
// hand-offs also report the futex calls they made per lock or hand-off.
#include "common/host/futex.h"
#include "core/aerolib/nid.h"
#include "core/libraries/kernel/kernel.h"
#include "core/libraries/kernel/threads/condvar.h"
#include "core/libraries/kernel/threads/mutex.h"
#include "core/libraries/kernel/threads/pthread.h"
#include "core/loader/symbols_resolver.h"
#include "core/signals.h"
#include "ratio_report.h"
#include <atomic>
#include <benchmark/benchmark.h>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <linux/perf_event.h>
#include <mutex>
#include <pthread.h>
#include <semaphore.h>
#include <string>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace Kernel = Libraries::Kernel;

namespace {

Core::Loader::SymbolsResolver& Symbols() {
    static auto* sym = [] {
        auto* table = new Core::Loader::SymbolsResolver();
        Kernel::RegisterLib(table);
        return table;
    }();
    return *sym;
}

template <typename F>
F Fn(std::string_view name) {
    return reinterpret_cast<F>(
        Symbols().FindSymbol(Core::AeroLib::NidOfName(name), "libkernel", "libkernel")->address);
}

/// Every benchmark thread runs with a guest thread record.
void EnterRecord() {
    static thread_local Kernel::Pthread record;
    Kernel::SetCurrentThread(&record);
}

Kernel::PthreadMutexT NewMutex() {
    Kernel::PthreadMutexT m = nullptr;
    Kernel::MutexInit(&m, nullptr, nullptr);
    return m;
}

// Through the registered entries, as the game calls them.
void BM_GuestMutexUncontended(benchmark::State& state) {
    EnterRecord();
    Kernel::PthreadMutexT m = NewMutex();
    const auto lock = Fn<s32 (*)(Kernel::PthreadMutexT*)>("scePthreadMutexLock");
    const auto unlock = Fn<s32 (*)(Kernel::PthreadMutexT*)>("scePthreadMutexUnlock");
    for (auto _ : state) {
        lock(&m);
        unlock(&m);
    }
}
BENCHMARK(BM_GuestMutexUncontended);

void BM_HostMutexUncontended(benchmark::State& state) {
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    for (auto _ : state) {
        pthread_mutex_lock(&m);
        pthread_mutex_unlock(&m);
    }
}
BENCHMARK(BM_HostMutexUncontended);

// Contended locks, through the registered entries as the game calls them, beside a default
// pthread_mutex_t doing the same: every thread locks one shared mutex, counts, unlocks. Each
// lock sits beside the count it guards, as in a game's object. Both sides give, per lock, the
// futex calls made (the guest's own count; for pthread_mutex_t the kernel's, where the system
// lets a process count its system calls; the ratio line says so where it cannot), the sleeps
// (voluntary context switches) and how often the lock went to another thread than its last
// holder; the ratio lines print them.
using MutexOp = s32 (*)(Kernel::PthreadMutexT*);
struct alignas(64) GuestCounter {
    Kernel::PthreadMutexT handle = nullptr;
    u64 count = 0;
    int last = -1; ///< the last holder's thread index
    u64 handovers = 0;
};
struct alignas(64) HostCounter {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    u64 count = 0;
    int last = -1;
    u64 handovers = 0;
};

/// The count a holder keeps, with the hand-overs it sees.
template <typename Counter>
[[gnu::always_inline]] inline void Count(Counter& counter, int me) {
    ++counter.count;
    if (counter.last != me) {
        counter.last = me;
        ++counter.handovers;
    }
}

/// The id of the kernel's futex system call tracepoint; -1 where tracefs is not mounted.
long FutexTracepointId() {
    static const long id = [] {
        for (const char* path : {"/sys/kernel/tracing/events/syscalls/sys_enter_futex/id",
                                 "/sys/kernel/debug/tracing/events/syscalls/sys_enter_futex/id"}) {
            if (FILE* file = std::fopen(path, "r")) {
                long value = -1;
                const int read = std::fscanf(file, "%ld", &value);
                std::fclose(file);
                if (read == 1) {
                    return value;
                }
            }
        }
        return -1L;
    }();
    return id;
}

/// The kernel's count of the calling thread's futex system calls, from the syscall
/// tracepoint; -1 where the system does not let this process open it (errno says why).
int OpenFutexSyscallCounter() {
    const long id = FutexTracepointId();
    if (id < 0) {
        errno = ENOENT;
        return -1;
    }
    perf_event_attr attr{};
    attr.type = PERF_TYPE_TRACEPOINT;
    attr.size = sizeof(attr);
    attr.config = static_cast<u64>(id);
    return static_cast<int>(syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0));
}

/// Why the pthread side of the contended rows has no futex count; empty when it has one.
std::string HostFutexCountMissing() {
    const int fd = OpenFutexSyscallCounter();
    if (fd >= 0) {
        close(fd);
        return {};
    }
    if (FutexTracepointId() < 0) {
        return "pthread_mutex_t's futex calls not counted: tracefs is not mounted";
    }
    return std::string{"pthread_mutex_t's futex calls not counted: the tracepoint cannot be "
                       "opened ("} +
           std::strerror(errno) + ", kernel.perf_event_paranoid)";
}

/// One thread's futex system calls and sleeps over a contended row, reported per lock.
class ThreadWaits {
public:
    /// count_futex: the kernel's count of the thread's futex calls is reported too.
    explicit ThreadWaits(bool count_futex)
        : fd{count_futex ? OpenFutexSyscallCounter() : -1}, calls{Calls()}, sleeps{Sleeps()} {}
    ThreadWaits(const ThreadWaits&) = delete;
    ThreadWaits& operator=(const ThreadWaits&) = delete;
    ~ThreadWaits() {
        if (fd >= 0) {
            close(fd);
        }
    }

    template <typename Counter>
    void Report(benchmark::State& state, const Counter& counter) const {
        const auto per_lock = [&](double value) {
            return benchmark::Counter(value / static_cast<double>(state.iterations()),
                                      benchmark::Counter::kAvgThreads);
        };
        if (fd >= 0) {
            state.counters["futex_per_lock"] = per_lock(static_cast<double>(Calls() - calls));
        }
        state.counters["sleeps_per_lock"] = per_lock(static_cast<double>(Sleeps() - sleeps));
        if (state.thread_index() == 0) { // every thread has stopped: the counter is final
            state.counters["handovers_per_lock"] =
                static_cast<double>(counter.handovers) /
                static_cast<double>(state.iterations() * state.threads());
        }
    }

private:
    u64 Calls() const {
        u64 value = 0;
        return fd >= 0 && read(fd, &value, sizeof(value)) == sizeof(value) ? value : 0;
    }
    static u64 Sleeps() {
        rusage usage{};
        getrusage(RUSAGE_THREAD, &usage);
        return static_cast<u64>(usage.ru_nvcsw);
    }

    int fd;
    u64 calls;
    u64 sleeps;
};
GuestCounter g_guest_counter;
HostCounter g_host_counter;

/// Futex calls per iteration and thread over a run, as a counter averaged over the threads.
void ReportFutexCalls(benchmark::State& state, u64 before, const char* name) {
    const double calls = static_cast<double>(Common::Host::FutexCallCount() - before);
    state.counters[name] =
        benchmark::Counter(calls / static_cast<double>(state.iterations() * state.threads()),
                           benchmark::Counter::kAvgThreads);
}

void BM_GuestMutexContended(benchmark::State& state) {
    EnterRecord();
    static const auto init =
        Fn<s32 (*)(Kernel::PthreadMutexT*, const void*, const char*)>("scePthreadMutexInit");
    static const auto destroy = Fn<MutexOp>("scePthreadMutexDestroy");
    static const auto lock = Fn<MutexOp>("scePthreadMutexLock");
    static const auto unlock = Fn<MutexOp>("scePthreadMutexUnlock");
    const int me = state.thread_index();
    if (me == 0) {
        init(&g_guest_counter.handle, nullptr, "bench"); // every thread starts after this
        g_guest_counter.last = -1;
        g_guest_counter.handovers = 0;
    }
    const ThreadWaits waits{false}; // the futex calls are counted by the guest's own count
    const u64 futex_before = Common::Host::FutexCallCount();
    for (auto _ : state) {
        lock(&g_guest_counter.handle);
        Count(g_guest_counter, me);
        unlock(&g_guest_counter.handle);
    }
    ReportFutexCalls(state, futex_before, "futex_per_lock");
    waits.Report(state, g_guest_counter);
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        destroy(&g_guest_counter.handle); // every thread has stopped before this
    }
}
BENCHMARK(BM_GuestMutexContended)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

void BM_HostMutexContended(benchmark::State& state) {
    const int me = state.thread_index();
    if (me == 0) {
        g_host_counter.last = -1;
        g_host_counter.handovers = 0;
    }
    const ThreadWaits waits{true};
    for (auto _ : state) {
        pthread_mutex_lock(&g_host_counter.mutex);
        Count(g_host_counter, me);
        pthread_mutex_unlock(&g_host_counter.mutex);
    }
    waits.Report(state, g_host_counter);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HostMutexContended)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

// Semaphore hand-offs: the threads pass one unit round a ring of semaphores, each waiting on
// its own and posting the next thread's, so every post wakes a thread that waits or is about
// to. The same threads run a guest ring through the registered entries and a ring of sem_t in
// turns of HandOffTurn laps each, and the row's anchor_ns counter is the sem_t turns' time: how
// long a sleeping thread takes to wake changes several-fold from one second to the next on a
// shared machine (a sem_t ring on 4 threads alone took 5 µs and 30 µs a hand-off in neighbouring
// repetitions), and rings timed in separate repetitions compared those moments rather than the
// semaphores. The row's time is a guest turn. When thread 0 starts a turn the other threads
// still make the last hand-offs of the other ring's turn, alike on both sides.
constexpr int MaxRing = 4;
constexpr int HandOffTurn = 16;
u64 g_guest_ring[MaxRing];
sem_t g_host_ring[MaxRing];

void BM_GuestSemHandOff(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    EnterRecord();
    static const auto init = Fn<s32 (*)(u64*, s32, s32)>("sem_init");
    static const auto wait = Fn<s32 (*)(u64*)>("sem_wait");
    static const auto post = Fn<s32 (*)(u64*)>("sem_post");
    static const auto destroy = Fn<s32 (*)(u64*)>("sem_destroy");
    const int n = state.threads();
    const int me = state.thread_index();
    const int next = (me + 1) % n;
    if (me == 0) {
        for (int i = 0; i < n; ++i) {
            init(&g_guest_ring[i], 0, i == 0 ? 1 : 0); // every thread starts after this
            sem_init(&g_host_ring[i], 0, i == 0 ? 1 : 0);
        }
    }
    const u64 futex_before = Common::Host::FutexCallCount();
    std::chrono::duration<double> anchor{0};
    for (auto _ : state) {
        const auto start = Clock::now();
        for (int lap = 0; lap < HandOffTurn; ++lap) {
            wait(&g_guest_ring[me]);
            post(&g_guest_ring[next]);
        }
        const auto middle = Clock::now();
        for (int lap = 0; lap < HandOffTurn; ++lap) {
            sem_wait(&g_host_ring[me]);
            sem_post(&g_host_ring[next]);
        }
        anchor += Clock::now() - middle;
        state.SetIterationTime(std::chrono::duration<double>(middle - start).count());
    }
    ReportFutexCalls(state, futex_before, "futex_per_hand_off");
    state.counters["futex_per_hand_off"].value /= HandOffTurn; // an iteration is a turn of laps
    // As the row's time: the turns' time over the iterations of all threads.
    state.counters["anchor_ns"] =
        benchmark::Counter(anchor.count() * 1e9 / static_cast<double>(state.iterations() * n),
                           benchmark::Counter::kAvgThreads);
    state.SetItemsProcessed(state.iterations() * HandOffTurn);
    if (me == 0) {
        for (int i = 0; i < n; ++i) {
            destroy(&g_guest_ring[i]); // every thread has stopped before this
            sem_destroy(&g_host_ring[i]);
        }
    }
}
BENCHMARK(BM_GuestSemHandOff)->Threads(2)->Threads(4)->UseManualTime();

/// One round trip: wake the partner, wait until it answers.
void BM_GuestCondRoundTrip(benchmark::State& state) {
    EnterRecord();
    Kernel::PthreadMutexT m = NewMutex();
    Kernel::PthreadCondT cv = nullptr;
    Kernel::CondInit(&cv, nullptr, nullptr);
    int turn = 0;
    bool stop = false;
    std::thread partner([&] {
        EnterRecord();
        m->Lock();
        while (!stop) {
            if (turn == 1) {
                turn = 0;
                cv->Signal();
            }
            cv->Wait(&m);
        }
        m->Unlock();
    });
    for (auto _ : state) {
        m->Lock();
        turn = 1;
        cv->Signal();
        while (turn != 0) {
            cv->Wait(&m);
        }
        m->Unlock();
    }
    m->Lock();
    stop = true;
    cv->Broadcast();
    m->Unlock();
    partner.join();
}
BENCHMARK(BM_GuestCondRoundTrip)->UseRealTime();

void BM_HostCondRoundTrip(benchmark::State& state) {
    std::mutex m;
    std::condition_variable cv;
    int turn = 0;
    bool stop = false;
    std::thread partner([&] {
        std::unique_lock lock{m};
        while (!stop) {
            if (turn == 1) {
                turn = 0;
                cv.notify_all();
            }
            cv.wait(lock);
        }
    });
    for (auto _ : state) {
        std::unique_lock lock{m};
        turn = 1;
        cv.notify_all();
        cv.wait(lock, [&] { return turn == 0; });
    }
    {
        std::scoped_lock lock{m};
        stop = true;
    }
    cv.notify_all();
    partner.join();
}
BENCHMARK(BM_HostCondRoundTrip)->UseRealTime();

void BM_GuestSemPostWait(benchmark::State& state) {
    EnterRecord();
    u64 sem = 0;
    Fn<s32 (*)(u64*, s32, s32)>("sem_init")(&sem, 0, 0);
    const auto post = Fn<s32 (*)(u64*)>("sem_post");
    const auto wait = Fn<s32 (*)(u64*)>("sem_wait");
    for (auto _ : state) {
        post(&sem);
        wait(&sem);
    }
    Fn<s32 (*)(u64*)>("sem_destroy")(&sem);
}
BENCHMARK(BM_GuestSemPostWait);

void BM_HostSemPostWait(benchmark::State& state) {
    sem_t sem;
    sem_init(&sem, 0, 0);
    for (auto _ : state) {
        sem_post(&sem);
        sem_wait(&sem);
    }
    sem_destroy(&sem);
}
BENCHMARK(BM_HostSemPostWait);

// A kernel semaphore per thread, nothing shared: signal then wait, beside a sem_t per thread.
void BM_KernelSemaSignalWait(benchmark::State& state) {
    EnterRecord();
    static const auto create =
        Fn<s32 (*)(s32*, const char*, u32, s32, s32, const void*)>("sceKernelCreateSema");
    static const auto wait = Fn<s32 (*)(s32, s32, u32*)>("sceKernelWaitSema");
    static const auto signal = Fn<s32 (*)(s32, s32)>("sceKernelSignalSema");
    static const auto remove = Fn<s32 (*)(s32)>("sceKernelDeleteSema");
    s32 id = -1;
    if (create(&id, "bench", 1, 0, 1, nullptr) != 0) {
        state.SkipWithError("create failed");
        return;
    }
    for (auto _ : state) {
        signal(id, 1);
        wait(id, 1, nullptr);
    }
    remove(id);
}
BENCHMARK(BM_KernelSemaSignalWait)->ThreadRange(1, 16)->UseRealTime();

void BM_HostSemaPostWait(benchmark::State& state) {
    sem_t sem;
    sem_init(&sem, 0, 0);
    for (auto _ : state) {
        sem_post(&sem);
        sem_wait(&sem);
    }
    sem_destroy(&sem);
}
BENCHMARK(BM_HostSemaPostWait)->ThreadRange(1, 16)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    // As in the program: the fault dispatcher arms the checked reads of the game's handle
    // words, which otherwise take the system-call path.
    Core::SignalDispatch::Instance();
    // Uncontended pairs are work on the processor: CPU time against CPU time.
    std::vector<Bench::RatioPair> pairs{
        {"BM_GuestMutexUncontended", "BM_HostMutexUncontended", 2.0, true},
        {"BM_GuestSemPostWait", "BM_HostSemPostWait", 2.0, true},
    };
    for (const char* threads : {"1", "2", "4", "8", "16"}) {
        const std::string suffix = std::string{"/real_time/threads:"} + threads;
        pairs.push_back({"BM_KernelSemaSignalWait" + suffix, "BM_HostSemaPostWait" + suffix, 2.5});
    }
    // Contended locks and hand-offs are waits as much as work: wall time against wall time.
    const std::string futex_missing = HostFutexCountMissing();
    for (const char* threads : {"2", "4", "8"}) {
        const std::string suffix = std::string{"/real_time/threads:"} + threads;
        pairs.push_back({"BM_GuestMutexContended" + suffix,
                         "BM_HostMutexContended" + suffix,
                         2.0,
                         false,
                         {},
                         {"futex_per_lock", "sleeps_per_lock", "handovers_per_lock"},
                         {},
                         [futex_missing] { return futex_missing; }});
    }
    for (const char* threads : {"2", "4"}) {
        const std::string name = std::string{"BM_GuestSemHandOff/manual_time/threads:"} + threads;
        pairs.push_back({name, "sem_t ring, same run", 2.0, false, "anchor_ns"});
    }
    return Bench::RunWithRatios(argc, argv, std::move(pairs));
}
