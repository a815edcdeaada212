// Latency of waking a thread blocked on an event queue by a user-event trigger, beside a
// std::condition_variable notify of a blocked thread in the same run; and of a guest signal
// sent with pthread_kill to a guest thread running guest code until its handler ran, beside a
// host pthread_kill to a host thread with a plain handler.
#include "core/libraries/kernel/equeue.h"
#include "core/libraries/kernel/kernel.h"
#include "core/libraries/kernel/threads/exception.h"
#include "core/libraries/kernel/threads/pthread.h"
#include "core/loader/symbols_resolver.h"
#include "core/memory.h"
#include <csignal>
#include <cstring>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <vector>
#include <pthread.h>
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

/// A trigger and the wait that collects it on one thread, with range(0) events registered and
/// the last one triggered; beside an eventfd write, epoll_wait and read with as many eventfds
/// registered on one epoll set.
void BM_EqueueTriggerWait(benchmark::State& state) {
    SetUpKernel();
    const s32 count = static_cast<s32>(state.range(0));
    u64 queue = 0;
    Kernel::sceKernelCreateEqueue(&queue, "bench");
    for (s32 id = 0; id < count; ++id) {
        Kernel::sceKernelAddUserEventEdge(queue, id);
    }
    Kernel::KEvent ev{};
    s32 out = 0;
    const u32 no_wait = 0;
    for (auto _ : state) {
        Kernel::sceKernelTriggerUserEvent(queue, count - 1, 0);
        if (Kernel::sceKernelWaitEqueue(queue, &ev, 1, &out, &no_wait) != 0 || out != 1) {
            state.SkipWithError("the event was not collected");
            break;
        }
    }
    Kernel::sceKernelDeleteEqueue(queue);
}
BENCHMARK(BM_EqueueTriggerWait)->Arg(1)->Arg(100)->Arg(5000);

void BM_EpollTriggerWait(benchmark::State& state) {
    const s32 count = static_cast<s32>(state.range(0));
    const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    std::vector<int> fds;
    for (s32 i = 0; i < count; ++i) {
        const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (fd < 0) {
            state.SkipWithError("eventfd failed (descriptor limit?)");
            break;
        }
        epoll_event add{};
        add.events = EPOLLIN;
        add.data.u32 = static_cast<u32>(i);
        ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &add);
        fds.push_back(fd);
    }
    if (static_cast<s32>(fds.size()) == count) {
        const int last = fds.back();
        epoll_event got{};
        u64 value = 1;
        for (auto _ : state) {
            benchmark::DoNotOptimize(::write(last, &value, sizeof(value)));
            benchmark::DoNotOptimize(::epoll_wait(epoll, &got, 1, 0));
            benchmark::DoNotOptimize(::read(last, &value, sizeof(value)));
        }
    }
    for (const int fd : fds) {
        ::close(fd);
    }
    ::close(epoll);
}
BENCHMARK(BM_EpollTriggerWait)->Arg(1)->Arg(100)->Arg(5000);

std::atomic<u64> g_handled{0};
std::atomic<bool> g_stop{false};
VAddr g_spin = 0;

/// Guest code that spins until a handler moves it on: jmp . ; ret.
VAddr SpinCode() {
    if (g_spin == 0) {
        Core::GetMemoryManager()->MapMemory(&g_spin, 0, Core::GuestPageSize,
                                            Core::MemoryProt::CpuReadWrite |
                                                Core::MemoryProt::CpuExec,
                                            Core::MemoryMapFlags::NoFlags, Core::VMAType::Code,
                                            "bench spin");
        const u8 code[] = {0xEB, 0xFE, 0xC3};
        std::memcpy(reinterpret_cast<void*>(g_spin), code, sizeof(code));
    }
    return g_spin;
}

void GuestHandler(s32, void*, void* context) {
    g_handled.fetch_add(1, std::memory_order_release);
    if (g_stop.load()) {
        const u64 next = g_spin + 2; // past the loop
        std::memcpy(static_cast<u8*>(context) + 0xE0, &next, 8);
    }
}

void WaitHandled(u64 target) {
    while (g_handled.load(std::memory_order_acquire) < target) {
    }
}

void BM_GuestPthreadKillToHandler(benchmark::State& state) {
    SetUpKernel();
    SpinCode();
    const Kernel::OrbisSigaction act{reinterpret_cast<u64>(&GuestHandler), Kernel::OrbisSaSigInfo,
                                     {}, 0};
    Kernel::posix_sigaction(31, &act, nullptr);
    g_stop = false;
    g_handled = 0;
    Kernel::Pthread* thread = nullptr;
    Kernel::posix_pthread_create_name_np(
        &thread, nullptr,
        [](void*) -> void* {
            reinterpret_cast<void (*)()>(g_spin)();
            return nullptr;
        },
        nullptr, nullptr);
    u64 sent = 0;
    for (auto _ : state) {
        Kernel::posix_pthread_kill(thread, 31);
        WaitHandled(++sent);
    }
    g_stop = true;
    Kernel::posix_pthread_kill(thread, 31);
    Kernel::ThreadJoin(thread, nullptr, nullptr);
}
BENCHMARK(BM_GuestPthreadKillToHandler)->UseRealTime();

void HostHandler(int) {
    g_handled.fetch_add(1, std::memory_order_release);
}

void BM_HostPthreadKillToHandler(benchmark::State& state) {
    struct sigaction action {};
    action.sa_handler = &HostHandler;
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR1, &action, nullptr);
    g_stop = false;
    g_handled = 0;
    std::thread spinner([] {
        while (!g_stop.load(std::memory_order_relaxed)) {
        }
    });
    u64 sent = 0;
    for (auto _ : state) {
        pthread_kill(spinner.native_handle(), SIGUSR1);
        WaitHandled(++sent);
    }
    g_stop = true;
    spinner.join();
}
BENCHMARK(BM_HostPthreadKillToHandler)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    return Bench::RunWithRatios(argc, argv,
                                {{"BM_UserEventTriggerToWake/real_time",
                                  "BM_CondVarNotifyToWake/real_time"},
                                 {"BM_EqueueTriggerWait/1", "BM_EpollTriggerWait/1", 1.5},
                                 {"BM_EqueueTriggerWait/100", "BM_EpollTriggerWait/100", 1.5},
                                 {"BM_EqueueTriggerWait/5000", "BM_EpollTriggerWait/5000", 1.5},
                                 {"BM_GuestPthreadKillToHandler/real_time",
                                  "BM_HostPthreadKillToHandler/real_time"}});
}
