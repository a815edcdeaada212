#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>
#include "common/types.h"
#include "common/unique_function.h"

// Background shader translation and pipeline builds: a small pool of compiler threads with one
// shared queue of jobs. A job runs once, on a compiler thread or on the first thread that
// waits for it before a compiler thread took it; it can be cancelled before it starts.
namespace Render::Vk {

/// One unit of queued work, held by shared ownership between the queue and its users.
class PipelineCompileJob {
public:
    enum State : u32 { Pending = 0, Running = 1, Done = 2 };

    explicit PipelineCompileJob(Common::UniqueFunction<void> work) : work{std::move(work)} {}
    PipelineCompileJob(const PipelineCompileJob&) = delete;
    PipelineCompileJob& operator=(const PipelineCompileJob&) = delete;

    /// Runs the work when nobody ran, runs or cancelled it; false otherwise. What the work
    /// wrote is visible to every thread that sees the job done.
    bool TryRun();
    /// Returns once the job is done, running it here when it is still pending.
    void Wait();
    /// Drops a pending job without running it; a running one is waited for.
    void Cancel();

    bool IsDone() const { return state.load(std::memory_order_acquire) == Done; }
    u32 GetState() const { return state.load(std::memory_order_acquire); }

private:
    void MarkDone();

    std::atomic<u32> state{Pending};
    Common::UniqueFunction<void> work;
    std::mutex mutex;
    std::condition_variable done_cv;
};

using PipelineCompileJobRef = std::shared_ptr<PipelineCompileJob>;

/// The compiler thread count for a machine with n logical processors: 1 up to 7, 2 at 8,
/// n / 2 from 9 to 17, 8 from 18 on.
u32 CompilerThreadCount(u32 logical_processors);

/// The pool. Its destructor cancels what is still queued and joins every thread; jobs that
/// outlive it are done.
class PipelineCompiler {
public:
    explicit PipelineCompiler(u32 thread_count);
    ~PipelineCompiler();
    PipelineCompiler(const PipelineCompiler&) = delete;
    PipelineCompiler& operator=(const PipelineCompiler&) = delete;

    /// Queues work at the front (needed now: newest first, ahead of the back) or at the back
    /// (oldest first). Without threads the work runs here and the job comes back done.
    PipelineCompileJobRef Submit(Common::UniqueFunction<void> work, bool front);

    u32 ThreadCount() const { return static_cast<u32>(threads.size()); }
    std::size_t QueuedCount();

private:
    void ThreadLoop(std::stop_token stop);

    std::mutex queue_mutex;
    std::condition_variable_any queue_cv;
    std::deque<PipelineCompileJobRef> queue;
    std::vector<std::jthread> threads;
};

/// Logs the eight counters that patched shaders add to in the patch scratch buffer, every
/// 100 steps (10 s at the default step), and sets the block's mode word for the shaders. The
/// block (eight u32 counters, a mode word, a running flag) must outlive the report; its
/// owner destroys the report first, which stops and joins its thread.
class PatchCounterReport {
public:
    static constexpr u32 CounterCount = 8;
    static constexpr u32 StepsPerReport = 100;

    PatchCounterReport(u32* block, std::chrono::milliseconds step = std::chrono::milliseconds{100});
    ~PatchCounterReport();
    PatchCounterReport(const PatchCounterReport&) = delete;
    PatchCounterReport& operator=(const PatchCounterReport&) = delete;

    /// The mode word patched shaders read: 2 during the A/B windows that turn the "walk"
    /// variant off, else 0.
    static u32 CurrentMode();

private:
    void Loop(std::stop_token stop);

    u32* block;
    std::chrono::milliseconds step;
    std::mutex sleep_mutex;
    std::condition_variable_any sleep_cv;
    std::jthread thread;
};

} // namespace Render::Vk
