/*
 * Warns in the log when frames stop. OnFrame stores the current time in an atomic, and a watch
 * thread started by the first call compares it with the clock about once a second. Only changes
 * between running and stalled are logged, so a long stall gives one warning.
 */
#include "core/hang_watch.h"
#include "common/logging/log.h"
#include "common/thread.h"
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace Core::HangWatch {

namespace {

s64 NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::atomic<s64> g_last_frame_ns{0};

// Owns the watch thread; stopped and joined at process exit.
class Watcher {
public:
    Watcher() : thread{[this] { Run(); }} {}
    ~Watcher() {
        {
            std::scoped_lock lock{mutex};
            stop = true;
        }
        wake.notify_all();
        thread.join();
    }

private:
    void Run() {
        Common::SetCurrentThreadName("VantorEmberlin:HangWatch");
        bool stalled = false;
        std::unique_lock lock{mutex};
        // A timeout returns false and runs a check; a set stop flag returns true and ends the loop
        // at once.
        while (!wake.wait_for(lock, std::chrono::seconds{1}, [this] { return stop; })) {
            const s64 since = NowNs() - g_last_frame_ns.load(std::memory_order_relaxed);
            const s64 seconds = since / 1'000'000'000;
            if (!stalled && seconds >= StallSeconds) {
                stalled = true;
                LOG_WARNING(Core, "No frame presented for {} s: the game may be hung", seconds);
            } else if (stalled && seconds < StallSeconds) {
                stalled = false;
                LOG_INFO(Core, "Frames are presented again");
            }
        }
    }

    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
    // Declared last: members are built in order, so the mutex, condition and flag exist before Run
    // uses them.
    std::thread thread;
};

} // namespace

void OnFrame() {
    g_last_frame_ns.store(NowNs(), std::memory_order_relaxed);
    // Started after the store above, so the first check never measures from 0.
    static Watcher watcher;
}

s64 LastFrameNs() {
    return g_last_frame_ns.load(std::memory_order_relaxed);
}

} // namespace Core::HangWatch
