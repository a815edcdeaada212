#include "core/libraries/kernel/service_thread.h"

#include "common/thread.h"
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>
#include <unistd.h>

namespace Libraries::Kernel {

namespace {

struct ServiceState {
    boost::asio::io_context io;
    std::mutex mutex;
    std::condition_variable_any cv;
    std::atomic<u32> pending{0};
    std::atomic<s32> tid{0};
    std::mutex thread_mutex; ///< guards thread (start and stop)
    std::jthread thread;

    ~ServiceState() { Stop(); }

    void Stop() {
        std::scoped_lock lk{thread_mutex};
        if (!thread.joinable()) {
            return;
        }
        thread.request_stop();
        // A run with waits still pending is cut short: the thread leaves at once.
        io.stop();
        thread.join();
        thread = {};
        tid = 0;
    }
};

ServiceState& State() {
    static ServiceState state;
    return state;
}

void KernelServiceThread(std::stop_token stop) {
    auto& state = State();
    Common::SetCurrentThreadName("VantorEmberlin:KernelServiceThread");
    state.tid = static_cast<s32>(gettid());
    while (!stop.stop_requested()) {
        {
            std::unique_lock lk{state.mutex};
            state.cv.wait(lk, stop, [&] { return state.pending.load() != 0; });
        }
        if (stop.stop_requested()) {
            break;
        }
        // A request raised during the run leaves the count set: the next wait returns at once.
        state.pending = 0;
        // A failing handler throws out of run(), which ends the process.
        state.io.run();
        state.io.restart();
    }
}

} // namespace

boost::asio::io_context& GetKernelIoContext() {
    return State().io;
}

void WakeKernelServiceThread() {
    auto& state = State();
    {
        std::scoped_lock lk{state.mutex};
        ++state.pending;
    }
    state.cv.notify_one();
}

void PostToKernelService(std::function<void()> fn) {
    boost::asio::post(State().io, std::move(fn));
    WakeKernelServiceThread();
}

void StartKernelServiceThread() {
    auto& state = State();
    state.Stop();
    std::scoped_lock lk{state.thread_mutex};
    state.io.restart();
    state.thread = std::jthread(KernelServiceThread);
}

void StopKernelServiceThread() {
    State().Stop();
}

s32 KernelServiceThreadId() {
    return State().tid.load();
}

} // namespace Libraries::Kernel
