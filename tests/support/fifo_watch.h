// A guard for a test that puts a FIFO where the program writes or reads: if the work it guards
// has not ended within the hang limit, the FIFO is opened from the other side (for reading, so
// a writer waiting there goes on; for writing and closed at once, so a reader waiting there
// reads the end), and the test fails instead of hanging.
#pragma once

#include "support/wait.h"
#include <condition_variable>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace Test {

class FifoWatch {
public:
    /// Who may wait at the FIFO: a writer (for a reader to come) or a reader (for a writer).
    enum class Waiter { Writer, Reader };

    explicit FifoWatch(std::filesystem::path fifo_, Waiter waiter = Waiter::Writer)
        : fifo{std::move(fifo_)} {
        watcher = std::thread{[this, waiter] {
            std::unique_lock lock{mutex};
            if (!ended.wait_for(lock, HangLimit, [this] { return done; })) {
                fired = true;
                if (waiter == Waiter::Writer) {
                    reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                } else if (const int writer =
                               ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                           writer >= 0) {
                    ::close(writer);
                }
            }
        }};
    }
    /// Ends the watch; true when the work ended within the hang limit.
    bool End() {
        {
            const std::scoped_lock lock{mutex};
            done = true;
        }
        ended.notify_all();
        if (watcher.joinable()) {
            watcher.join();
        }
        if (reader >= 0) {
            ::close(reader);
            reader = -1;
        }
        return !fired;
    }
    ~FifoWatch() { End(); }
    FifoWatch(const FifoWatch&) = delete;
    FifoWatch& operator=(const FifoWatch&) = delete;

private:
    std::filesystem::path fifo;
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    bool fired = false;
    int reader = -1;
    std::thread watcher;
};

} // namespace Test
