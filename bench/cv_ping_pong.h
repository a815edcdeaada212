// The host's own wake-up latency: two threads hand a counter back and forth under one mutex
// with two condition variables. Benchmarks of wake-ups measure against it in the same run.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>
#include <benchmark/benchmark.h>
#include "common/types.h"

namespace Bench {

inline void ConditionVariablePingPong(benchmark::State& state) {
    std::mutex m;
    std::condition_variable ping_cv;
    std::condition_variable pong_cv;
    u64 ping = 0;
    u64 pong = 0;
    bool stop = false;
    std::thread other{[&] {
        std::unique_lock lock{m};
        while (true) {
            ping_cv.wait(lock, [&] { return stop || ping != pong; });
            if (stop) {
                return;
            }
            pong = ping;
            pong_cv.notify_one();
        }
    }};
    for (auto _ : state) {
        std::unique_lock lock{m};
        ++ping;
        ping_cv.notify_one();
        pong_cv.wait(lock, [&] { return pong == ping; });
    }
    {
        std::scoped_lock lock{m};
        stop = true;
    }
    ping_cv.notify_one();
    other.join();
}

} // namespace Bench
