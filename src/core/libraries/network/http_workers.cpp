#include "core/libraries/network/http_workers.h"

#include "common/thread.h"
#include <system_error>

namespace Libraries::Http {

HttpWorkers::~HttpWorkers() {
    // An owner that goes away waits for every job: none may outlive the workers' state.
    Stop(std::chrono::hours{24 * 365});
}

bool HttpWorkers::Submit(JobFunction run, void* job) {
    JoinEnded();
    std::scoped_lock lock{mutex};
    if (stopped) {
        return false;
    }
    queue.push_back({run, job});
    // Each queued job needs a waiting worker of its own, or a new thread.
    if (waiting >= queue.size()) {
        job_ready.notify_one();
        return true;
    }
    const auto self = workers.emplace(workers.end());
    try {
        // The new thread waits for the lock held here before it looks at its record.
        self->thread = std::thread{[this, self] {
            // Not the name of the game thread that started it.
            Common::SetCurrentThreadName("VantorEmberlin:HttpWorker");
            Loop(self);
        }};
    } catch (const std::system_error&) {
        workers.erase(self);
        queue.pop_back(); // still the job pushed above: the lock was held throughout
        return false;
    }
    return true;
}

void HttpWorkers::Loop(std::list<Worker>::iterator self) {
    std::unique_lock lock{mutex};
    for (;;) {
        while (queue.empty() && !stopped) {
            ++waiting;
            job_ready.wait(lock);
            --waiting;
        }
        if (queue.empty()) {
            break; // stopped, and nothing left to run
        }
        const Job next = queue.front();
        queue.pop_front();
        lock.unlock();
        next.run(next.job);
        lock.lock();
        if (queue.empty() && waiting >= MaxWaiting) {
            break;
        }
    }
    // The handle of this very thread goes to the list that Submit and Stop join.
    ended.push_back(std::move(self->thread));
    workers.erase(self);
    all_ended.notify_all();
}

void HttpWorkers::JoinEnded() {
    std::vector<std::thread> joinable;
    {
        std::scoped_lock lock{mutex};
        joinable.swap(ended);
    }
    for (auto& thread : joinable) {
        thread.join();
    }
}

bool HttpWorkers::Stop(std::chrono::milliseconds limit) {
    bool none_left = false;
    {
        std::unique_lock lock{mutex};
        stopped = true;
        job_ready.notify_all();
        none_left = all_ended.wait_for(lock, limit, [this] { return workers.empty(); });
    }
    JoinEnded();
    return none_left;
}

void HttpWorkers::Restart() {
    std::scoped_lock lock{mutex};
    stopped = false;
}

u32 HttpWorkers::ThreadCount() {
    std::scoped_lock lock{mutex};
    return static_cast<u32>(workers.size());
}

u32 HttpWorkers::WaitingCount() {
    std::scoped_lock lock{mutex};
    return waiting;
}

} // namespace Libraries::Http
