/*
 * Hands jobs to compiler threads and waiting threads through one atomic state: whoever moves it
 * from Pending to Running owns the work, and the job then ends as Done. A job that a waiter ran
 * early can therefore stay queued; the compiler thread that pops it later fails the claim and
 * moves on. The patch counter report uses its own thread, apart from the pool, and touches its
 * block only through atomic operations.
 */
#include "render/vulkan/vk_pipeline_compiler.h"

#include <algorithm>
#include <array>
#include <exception>
#include "common/ab_variant.h"
#include "common/host/thread.h"
#include "common/logging/log.h"
#include "common/perf.h"
#include "common/thread.h"

namespace Render::Vk {

bool PipelineCompileJob::TryRun() {
    u32 expected = Pending;
    if (!state.compare_exchange_strong(expected, Running, std::memory_order_acq_rel)) {
        return false;
    }
    // A failing job still ends done: a waiter must never block on work that cannot finish.
    try {
        work();
    } catch (const std::exception& e) {
        LOG_ERROR(Render_Vulkan, "Pipeline compile job failed: {}", e.what());
    } catch (...) {
        LOG_ERROR(Render_Vulkan, "Pipeline compile job failed");
    }
    // Frees whatever the work captured before any waiter resumes, and keeps a finished job that is
    // still referenced from holding those captures.
    work = {};
    MarkDone();
    return true;
}

void PipelineCompileJob::MarkDone() {
    {
        // The store needs the mutex although state is atomic: without it, a waiter that had just
        // seen the job unfinished could miss the notification and sleep forever.
        std::scoped_lock lock{mutex};
        state.store(Done, std::memory_order_release);
    }
    done_cv.notify_all();
}

// A job's own work must not wait on that job: the state is already Running, so the wait would
// never end.
void PipelineCompileJob::Wait() {
    if (IsDone() || TryRun()) {
        return;
    }
    std::unique_lock lock{mutex};
    done_cv.wait(lock, [this] { return IsDone(); });
}

void PipelineCompileJob::Cancel() {
    u32 expected = Pending;
    if (!state.compare_exchange_strong(expected, Running, std::memory_order_acq_rel)) {
        Wait();
        return;
    }
    // A cancelled job also ends as Done, so IsDone() does not tell whether the work ran or
    // succeeded.
    work = {};
    MarkDone();
}

u32 CompilerThreadCount(u32 n) {
    if (n >= 18) {
        return 8;
    }
    // Below 3 processors m is 2, and 2 / 4 gives 0, so the outer max supplies the one thread. For
    // n = 8 the result is 8 / 4 = 2, for n = 9 it is 9 / 2 = 4.
    const u32 m = n >= 3 ? std::max(n, 2u) : 2u;
    if (n <= 8) {
        return std::max(m / 4, 1u);
    }
    return m / 2;
}

PipelineCompiler::PipelineCompiler(u32 thread_count) {
    threads.reserve(thread_count);
    for (u32 i = 0; i < thread_count; ++i) {
        threads.emplace_back([this](std::stop_token stop) { ThreadLoop(stop); });
    }
}

PipelineCompiler::~PipelineCompiler() {
    {
        std::scoped_lock lock{queue_mutex};
        for (const auto& job : queue) {
            job->Cancel();
        }
        queue.clear();
    }
    // Every thread is told to stop before the first join, so they wind down together; a job
    // already running is finished first.
    for (auto& thread : threads) {
        thread.request_stop();
    }
    queue_cv.notify_all();
    threads.clear(); // joins
}

PipelineCompileJobRef PipelineCompiler::Submit(Common::UniqueFunction<void> work, bool front) {
    auto job = std::make_shared<PipelineCompileJob>(std::move(work));
    if (threads.empty()) {
        job->TryRun();
        return job;
    }
    {
        std::scoped_lock lock{queue_mutex};
        if (front) {
            queue.push_front(job);
        } else {
            queue.push_back(job);
        }
    }
    queue_cv.notify_one();
    return job;
}

std::size_t PipelineCompiler::QueuedCount() {
    std::scoped_lock lock{queue_mutex};
    return queue.size();
}

void PipelineCompiler::ThreadLoop(std::stop_token stop) {
    Common::SetCurrentThreadName("VantorEmberlin:ShaderCompiler");
    Common::Host::LowerCurrentThreadPriority();
    while (!stop.stop_requested()) {
        PipelineCompileJobRef job;
        {
            std::unique_lock lock{queue_mutex};
            queue_cv.wait(lock, stop, [this] { return !queue.empty(); });
            // The wait returns with an empty queue only on a stop request, and the loop condition
            // then ends the thread.
            if (queue.empty()) {
                continue;
            }
            job = std::move(queue.front());
            queue.pop_front();
        }
        // Run with the queue unlocked; a job a waiter ran or that was cancelled does nothing.
        job->TryRun();
    }
}

// The thread starts inside this initialiser list, so it must stay the last member: Loop uses the
// block, the mutex and the condition variable at once.
PatchCounterReport::PatchCounterReport(u32* block, std::chrono::milliseconds step)
    : block{block}, step{step}, thread{[this](std::stop_token stop) { Loop(stop); }} {}

PatchCounterReport::~PatchCounterReport() {
    thread.request_stop();
    sleep_cv.notify_all();
    thread.join();
}

u32 PatchCounterReport::CurrentMode() {
    static const bool walk = Common::IsAbVariant("walk");
    return walk && Common::Perf::AbOffWindow.load(std::memory_order_relaxed) ? 2 : 0;
}

void PatchCounterReport::Loop(std::stop_token stop) {
    std::atomic_ref<u32> running{block[CounterCount + 1]};
    running.exchange(1);
    std::atomic_ref<u32> mode{block[CounterCount]};
    while (!stop.stop_requested()) {
        for (u32 i = 0; i < StepsPerReport && !stop.stop_requested(); ++i) {
            mode.exchange(CurrentMode());
            std::unique_lock lock{sleep_mutex};
            // The predicate is never true, so a stray wake-up resumes the sleep; only the timeout
            // or a stop ends it.
            sleep_cv.wait_for(lock, stop, step, [] { return false; });
        }
        if (stop.stop_requested()) {
            break;
        }
        std::array<u32, CounterCount> counts{};
        for (u32 i = 0; i < CounterCount; ++i) {
            // Reading and zeroing in one atomic step keeps additions that arrive meanwhile for the
            // next report. The counters are reset even when the log level hides them.
            counts[i] = std::atomic_ref<u32>{block[i]}.exchange(0);
        }
        if (Common::Log::IsEnabled(Common::Log::Class::Render_Vulkan, Common::Log::Level::Info)) {
            LOG_INFO(Render_Vulkan, "Patch counters: {} {} {} {} {} {} {} {}", counts[0],
                     counts[1], counts[2], counts[3], counts[4], counts[5], counts[6], counts[7]);
        }
    }
    running.exchange(0);
}

} // namespace Render::Vk
