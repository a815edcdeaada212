// Guest mutexes, condition variables and POSIX semaphores beside the host's pthread_mutex_t,
// std::condition_variable and sem_t. Contended locks also report the futex calls they made
// per lock.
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
#include <condition_variable>
#include <mutex>
#include <pthread.h>
#include <semaphore.h>
#include <thread>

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

Kernel::PthreadMutexT g_contended = NewMutex();
pthread_mutex_t g_host_contended = PTHREAD_MUTEX_INITIALIZER;
u64 g_shared_counter = 0;

void BM_GuestMutexContended(benchmark::State& state) {
    EnterRecord();
    const u64 futex_before = Common::Host::FutexCallCount();
    for (auto _ : state) {
        g_contended->Lock();
        ++g_shared_counter;
        g_contended->Unlock();
    }
    const double futex_calls = static_cast<double>(Common::Host::FutexCallCount() - futex_before);
    state.counters["futex_per_lock"] =
        benchmark::Counter(futex_calls / static_cast<double>(state.iterations() * state.threads()),
                           benchmark::Counter::kAvgThreads);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GuestMutexContended)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

void BM_HostMutexContended(benchmark::State& state) {
    for (auto _ : state) {
        pthread_mutex_lock(&g_host_contended);
        ++g_shared_counter;
        pthread_mutex_unlock(&g_host_contended);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HostMutexContended)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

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
    return Bench::RunWithRatios(argc, argv, std::move(pairs));
}
