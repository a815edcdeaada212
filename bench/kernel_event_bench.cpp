// Latency of waking a thread blocked on an event queue by a user-event trigger, beside a
// std::condition_variable notify of a blocked thread in the same run.
#include "core/libraries/kernel/equeue.h"
#include "core/libraries/kernel/kernel.h"
#include "core/libraries/kernel/threads/pthread.h"
#include "core/loader/symbols_resolver.h"
#include "ratio_report.h"
#include <atomic>
#include <benchmark/benchmark.h>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace Kernel = Libraries::Kernel;

namespace {

void SetUpKernel() {
    static auto* sym = [] {
        auto* table = new Core::Loader::SymbolsResolver();
        Kernel::RegisterLib(table);
        return table;
    }();
    (void)sym;
}

/// Ping-pong: the waiter blocks on the queue, the benchmark thread triggers and waits for the
/// waiter's acknowledgement on a second queue. One iteration is one trigger-to-wake round trip
/// in each direction, so half of it is the latency.
void BM_UserEventTriggerToWake(benchmark::State& state) {
    SetUpKernel();
    u64 ping = 0, pong = 0;
    Kernel::sceKernelCreateEqueue(&ping, "ping");
    Kernel::sceKernelCreateEqueue(&pong, "pong");
    Kernel::sceKernelAddUserEventEdge(ping, 1);
    Kernel::sceKernelAddUserEventEdge(pong, 1);
    std::atomic<bool> stop{false};
    std::thread waiter([&] {
        Kernel::KEvent ev{};
        s32 out = 0;
        while (Kernel::sceKernelWaitEqueue(ping, &ev, 1, &out, nullptr) == 0 && !stop) {
            Kernel::sceKernelTriggerUserEvent(pong, 1, 0);
        }
    });
    Kernel::KEvent ev{};
    s32 out = 0;
    for (auto _ : state) {
        Kernel::sceKernelTriggerUserEvent(ping, 1, 0);
        Kernel::sceKernelWaitEqueue(pong, &ev, 1, &out, nullptr);
    }
    stop = true;
    Kernel::sceKernelTriggerUserEvent(ping, 1, 0);
    waiter.join();
    Kernel::sceKernelDeleteEqueue(ping);
    Kernel::sceKernelDeleteEqueue(pong);
}
BENCHMARK(BM_UserEventTriggerToWake)->UseRealTime();

/// The same ping-pong over two host condition variables.
void BM_CondVarNotifyToWake(benchmark::State& state) {
    struct Side {
        std::mutex m;
        std::condition_variable cv;
        bool set = false;
        void Signal() {
            {
                std::scoped_lock lock{m};
                set = true;
            }
            cv.notify_one();
        }
        void Wait() {
            std::unique_lock lock{m};
            cv.wait(lock, [&] { return set; });
            set = false;
        }
    } ping, pong;
    std::atomic<bool> stop{false};
    std::thread waiter([&] {
        for (;;) {
            ping.Wait();
            if (stop) {
                break;
            }
            pong.Signal();
        }
    });
    for (auto _ : state) {
        ping.Signal();
        pong.Wait();
    }
    stop = true;
    ping.Signal();
    waiter.join();
}
BENCHMARK(BM_CondVarNotifyToWake)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    return Bench::RunWithRatios(argc, argv,
                                {{"BM_UserEventTriggerToWake/real_time",
                                  "BM_CondVarNotifyToWake/real_time"}});
}
