/*
 * Exercises the pipeline compiler's job queue, single compile jobs and the periodic patch counter
 * report with real threads. Where the order matters, a job blocking on a Gate first occupies the
 * single compiler thread, the test queues more work behind it, and opening the gate lets the queue
 * drain. Conditions that depend on another thread are polled with MsUntil, and a negative result
 * from it fails the test.
 */
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <gtest/gtest.h>
#include "render/vulkan/vk_pipeline_compiler.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace Render::Vk {
namespace {

using namespace std::chrono_literals;

TEST(CompilerThreadCount, FollowsTheProcessorCount) {
    struct Case {
        u32 processors;
        u32 threads;
    };
    // Up to 7 processors give one thread and exactly 8 give two. From 9 on the rows follow half
    // the count rounded down, so 9 gives 4, until the ceiling of 8 that 16 already reaches.
    constexpr Case cases[] = {{0, 1}, {1, 1}, {2, 1}, {7, 1}, {8, 2},  {9, 4},
                              {12, 6}, {16, 8}, {17, 8}, {18, 8}, {64, 8}};
    for (const Case& c : cases) {
        EXPECT_EQ(CompilerThreadCount(c.processors), c.threads) << c.processors;
    }
}

TEST(PipelineCompiler, WithoutThreadsRunsInsideSubmit) {
    PipelineCompiler compiler{0};
    std::thread::id ran_on;
    const auto job = compiler.Submit([&] { ran_on = std::this_thread::get_id(); }, false);
    // Nothing waits before this check, so Submit itself has to finish the job before it returns.
    EXPECT_TRUE(job->IsDone());
    EXPECT_EQ(ran_on, std::this_thread::get_id());
}

// Holds the only compiler thread until released.
struct Gate {
    std::atomic<bool> entered{false};
    std::atomic<bool> open{false};
    void Block() {
        // Set before the loop, so that a test seeing entered knows the thread is held and will
        // take no other job until open is set.
        entered = true;
        while (!open) {
            std::this_thread::sleep_for(1ms);
        }
    }
};

TEST(PipelineCompiler, FrontJobsRunNewestFirstAheadOfTheBack) {
    PipelineCompiler compiler{1};
    Gate gate;
    const auto blocker = compiler.Submit([&] { gate.Block(); }, false);
    // Without this wait the front jobs below could overtake the blocker, which was queued at the
    // back, and run before the order is complete.
    ASSERT_GE(::Test::MsUntil([&] { return gate.entered.load(); }), 0);

    std::mutex order_mutex;
    std::string order;
    auto note = [&](char c) {
        // The character is captured by value because the parameter is gone once note returns,
        // while the job runs later.
        return [&, c] {
            std::scoped_lock lock{order_mutex};
            order += c;
        };
    };
    const auto a = compiler.Submit(note('A'), false);
    const auto b = compiler.Submit(note('B'), false);
    const auto c = compiler.Submit(note('C'), true);
    const auto d = compiler.Submit(note('D'), true);
    gate.open = true;
    // B is expected last, so once it is done the single thread has appended all four letters.
    ASSERT_GE(::Test::MsUntil([&] { return b->IsDone(); }), 0);
    // A and B queue at the back in order, C goes to the front and D in front of C, which gives D,
    // C, A, B.
    EXPECT_EQ(order, "DCAB");
}

TEST(PipelineCompiler, WaitRunsAPendingJobOnTheWaiter) {
    PipelineCompiler compiler{1};
    Gate gate;
    compiler.Submit([&] { gate.Block(); }, false);
    ASSERT_GE(::Test::MsUntil([&] { return gate.entered.load(); }), 0);

    std::atomic<int> runs{0};
    std::thread::id ran_on;
    const auto job = compiler.Submit(
        [&] {
            ++runs;
            ran_on = std::this_thread::get_id();
        },
        true);
    // The only compiler thread is still held by the gate, so this returns only if the waiting
    // thread runs the job itself.
    job->Wait();
    EXPECT_TRUE(job->IsDone());
    EXPECT_EQ(ran_on, std::this_thread::get_id());
    // The compiler thread pops the job later and leaves it alone.
    gate.open = true;
    // Queued behind the finished job's stale entry, so its completion shows that the compiler
    // thread has gone past that entry without a second run.
    const auto last = compiler.Submit([] {}, false);
    ASSERT_GE(::Test::MsUntil([&] { return last->IsDone(); }), 0);
    EXPECT_EQ(runs, 1);
}

TEST(PipelineCompileJob, CancelDropsPendingWorkAndWaitsForRunningWork) {
    bool ran = false;
    PipelineCompileJob pending{[&] { ran = true; }};
    pending.Cancel();
    EXPECT_TRUE(pending.IsDone());
    EXPECT_FALSE(pending.TryRun());
    pending.Wait();
    EXPECT_FALSE(ran);

    Gate gate;
    std::atomic<bool> finished{false};
    PipelineCompileJob running{[&] {
        gate.Block();
        finished = true;
    }};
    std::thread runner{[&] { running.TryRun(); }};
    ASSERT_GE(::Test::MsUntil([&] { return gate.entered.load(); }), 0);
    std::thread opener{[&] {
        std::this_thread::sleep_for(20ms);
        gate.open = true;
    }};
    // The gate opens about 20 ms later, so Cancel normally meets a job in mid-run and must block
    // until the function has returned; finished is set after the gate.
    running.Cancel();
    EXPECT_TRUE(finished);
    EXPECT_TRUE(running.IsDone());
    runner.join();
    opener.join();
}

TEST(PipelineCompileJob, AFailingJobEndsDone) {
    ::Test::LogCapture log;
    PipelineCompileJob job{[] { throw std::runtime_error{"no module"}; }};
    // True means that this call ran the job, not that it succeeded: the exception stays inside
    // TryRun and ends in the log.
    EXPECT_TRUE(job.TryRun());
    job.Wait();
    EXPECT_TRUE(job.IsDone());
    EXPECT_TRUE(log.Contains("Pipeline compile job failed: no module"));
}

TEST(PipelineCompiler, DestructionCancelsQueuedJobs) {
    Gate gate;
    std::atomic<int> runs{0};
    PipelineCompileJobRef blocker;
    std::vector<PipelineCompileJobRef> queued;
    std::thread opener;
    {
        PipelineCompiler compiler{1};
        blocker = compiler.Submit([&] { gate.Block(); }, false);
        ASSERT_GE(::Test::MsUntil([&] { return gate.entered.load(); }), 0);
        for (int i = 0; i < 4; ++i) {
            queued.push_back(compiler.Submit([&] { ++runs; }, i % 2 == 0));
        }
        // The compiler's destructor has to wait for the blocked job, so another thread must open
        // the gate while the destructor is running.
        opener = std::thread{[&] {
            std::this_thread::sleep_for(20ms);
            gate.open = true;
        }};
    }
    opener.join();
    EXPECT_TRUE(blocker->IsDone());
    for (const auto& job : queued) {
        EXPECT_TRUE(job->IsDone());
    }
    EXPECT_EQ(runs, 0);
}

// Many submitters and waiters against several threads: every job runs exactly once.
TEST(PipelineCompiler, EveryJobRunsOnceUnderContention) {
    constexpr int PerThread = 200;
    std::atomic<int> runs{0};
    {
        PipelineCompiler compiler{4};
        std::vector<std::thread> submitters;
        for (int t = 0; t < 4; ++t) {
            submitters.emplace_back([&, t] {
                for (int i = 0; i < PerThread; ++i) {
                    // The parity of i + t mixes front and back submissions within each thread and
                    // between threads.
                    auto job = compiler.Submit([&] { ++runs; }, (i + t) % 2 == 0);
                    if (i % 3 == 0) {
                        job->Wait();
                    }
                }
            });
        }
        for (auto& s : submitters) {
            s.join();
        }
        const auto last = compiler.Submit([] {}, false);
        last->Wait();
        // An empty queue only shows that the jobs were popped, hence the second wait on the run
        // count.
        ASSERT_GE(::Test::MsUntil([&] { return compiler.QueuedCount() == 0; }), 0);
        // A job popped just now may still be running; the destructor cancels none of them.
        ASSERT_GE(::Test::MsUntil([&] { return runs.load() == 4 * PerThread; }), 0);
    }
    EXPECT_EQ(runs, 4 * PerThread);
}

TEST(PatchCounterReport, ReportsAndResetsTheCountersEachPeriod) {
    ::Test::LogCapture log;
    alignas(16) u32 block[10]{};
    block[0] = 5;
    block[7] = 9;
    block[8] = 77; // the mode word, rewritten at once
    {
        PatchCounterReport report{block, 1ms};
        ASSERT_GE(::Test::MsUntil([&] { return log.Contains("Patch counters: 5 0 0 0 0 0 0 9"); }),
                  0);
        EXPECT_EQ(std::atomic_ref<u32>{block[0]}.load(), 0u);
        EXPECT_EQ(std::atomic_ref<u32>{block[8]}.load(), 0u);
        // Word 9 reads 1 while the report lives and 0 once it is destroyed.
        EXPECT_EQ(std::atomic_ref<u32>{block[9]}.load(), 1u);
        // Added atomically because the report's thread uses the block at the same time. The next
        // line shows 4 alone, as the earlier 5 and 9 were reset.
        std::atomic_ref<u32>{block[3]}.fetch_add(4);
        ASSERT_GE(::Test::MsUntil([&] { return log.Contains("Patch counters: 0 0 0 4 0 0 0 0"); }),
                  0);
    }
    // Destroyed: stopped and joined, the block no longer written.
    EXPECT_EQ(block[9], 0u);
}

TEST(PatchCounterReport, StopsPromptlyInTheMiddleOfAPeriod) {
    alignas(16) u32 block[10]{};
    const auto start = std::chrono::steady_clock::now();
    { PatchCounterReport report{block}; }
    // The report is destroyed right after its start, so its thread has to be woken from its wait
    // rather than sleep the period out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

} // namespace
} // namespace Render::Vk
