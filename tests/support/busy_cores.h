// Every core of the machine kept busy, for a test or a benchmark that times something on a
// loaded machine.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace Test {

/// One spinning thread per hardware thread, from `from` (now by default) until the object
/// goes.
class BusyCores {
public:
    explicit BusyCores(std::chrono::steady_clock::time_point from = {}) {
        const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < cores; ++i) {
            spinners.emplace_back([this, from] {
                std::this_thread::sleep_until(from);
                while (!stop.load(std::memory_order_relaxed)) {
                }
            });
        }
    }
    ~BusyCores() {
        stop.store(true, std::memory_order_relaxed);
        for (std::thread& spinner : spinners) {
            spinner.join();
        }
    }
    BusyCores(const BusyCores&) = delete;
    BusyCores& operator=(const BusyCores&) = delete;

private:
    std::atomic<bool> stop{false};
    std::vector<std::thread> spinners;
};

} // namespace Test
