#pragma once

// The threads that carry out sent requests. A job goes to a worker that waits for one, or to a
// new thread when none waits: there is no limit, so that any number of exchanges may wait on
// the network at once, as each would on a thread of its own. A worker that finishes a job
// waits for the next one, or ends when enough others already wait, so a burst leaves a few
// threads behind, not all of them. Stop, in the program's shutdown, refuses new jobs, lets the
// running ones finish within a time limit and joins every thread that ended.

#include "common/types.h"
#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace Libraries::Http {

class HttpWorkers {
public:
    using JobFunction = void (*)(void* job);

    /// Workers that wait for jobs once they finish one; more end.
    static constexpr u32 MaxWaiting = 8;

    HttpWorkers() = default;
    ~HttpWorkers();
    HttpWorkers(const HttpWorkers&) = delete;
    HttpWorkers& operator=(const HttpWorkers&) = delete;

    /// Runs run(job) on a worker. False when the workers are stopped or no thread could be
    /// started for it; the job was then not taken and the caller still owns it.
    [[nodiscard]] bool Submit(JobFunction run, void* job);

    /// Refuses new jobs, wakes the waiting workers so that they end, and waits up to `limit`
    /// for the running jobs to finish; joins every thread that ended. True when none is left;
    /// a worker still inside its job after the limit ends by itself when the job returns (its
    /// job may use only what lives to the process's end).
    bool Stop(std::chrono::milliseconds limit);

    /// Takes jobs again after Stop.
    void Restart();

    /// Threads that exist (running or waiting), and those waiting for a job, for tests.
    [[nodiscard]] u32 ThreadCount();
    [[nodiscard]] u32 WaitingCount();

private:
    struct Job {
        JobFunction run;
        void* job;
    };
    struct Worker {
        std::thread thread;
    };

    void Loop(std::list<Worker>::iterator self);
    /// Joins the threads that ended; called without the lock.
    void JoinEnded();

    std::mutex mutex;
    std::condition_variable job_ready;
    std::condition_variable all_ended;
    std::deque<Job> queue;
    std::list<Worker> workers;
    /// Threads whose loop returned, waiting to be joined.
    std::vector<std::thread> ended;
    u32 waiting = 0;
    bool stopped = false;
};

} // namespace Libraries::Http
