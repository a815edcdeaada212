// The draw workers' threads and hand-shake, and how a run is split into parts.

#include <array>
#include <atomic>
#include <chrono>
#include <thread>
#include <gtest/gtest.h>
#include "render/vulkan/vk_draw_worker.h"

namespace {

using namespace Render::Vk;

TEST(RunSplitTest, PartsAndTheirDraws) {
    struct Case {
        u32 draws, half, workers;
        u32 parts;
    };
    for (const Case& c : {Case{48, 12, 7, 4}, Case{23, 12, 7, 1}, Case{4096, 12, 7, 8},
                          Case{100, 8, 2, 3}, Case{16, 8, 0, 1}}) {
        EXPECT_EQ(RunParts(c.draws, c.half, c.workers), c.parts) << c.draws << " draws";
    }
    // Weight 20 with 4 parts and 100 draws: each end is the next part's start.
    const std::array<std::pair<u32, u32>, 4> want{{{0, 29}, {29, 52}, {52, 76}, {76, 100}}};
    for (u32 i = 0; i < 4; ++i) {
        EXPECT_EQ(RunPartBounds(100, 4, 20, i), want[i]) << "part " << i;
    }
    // Every draw lands in exactly one part, whatever the weight.
    for (const u32 weight : {8u, 20u, 40u}) {
        for (const u32 parts : {2u, 5u, 8u}) {
            u32 next = 0;
            for (u32 i = 0; i < parts; ++i) {
                const auto [first, end] = RunPartBounds(4096, parts, weight, i);
                EXPECT_EQ(first, next);
                EXPECT_LE(first, end);
                next = end;
            }
            EXPECT_EQ(next, 4096u);
        }
    }
}

struct JobCounts {
    std::array<std::atomic<u32>, 8> jobs{};
    static void Run(void* context, u32 worker) {
        static_cast<JobCounts*>(context)->jobs[worker].fetch_add(1);
    }
};

TEST(DrawWorkersTest, EachJobRunsOnceOnItsWorkerAndOnlyTheWorkersGivenOne) {
    for (const u32 spins : {0u, 4096u}) {
        SCOPED_TRACE(spins);
        JobCounts counts;
        {
            DrawWorkers workers{5, spins, &JobCounts::Run, &counts};
            ASSERT_EQ(workers.Count(), 5u);
            // Runs of three parts: workers 1 and 2 only.
            for (u32 run = 0; run < 500; ++run) {
                workers.Start(1);
                workers.Start(2);
                workers.Wait(1);
                workers.Wait(2);
                EXPECT_EQ(counts.jobs[1].load(), run + 1);
                EXPECT_EQ(counts.jobs[2].load(), run + 1);
            }
        }
        for (const u32 idle : {0u, 3u, 4u, 5u}) {
            EXPECT_EQ(counts.jobs[idle].load(), 0u) << "worker " << idle;
        }
    }
}

TEST(DrawWorkersTest, StoppingWakesSleepingWorkersWithoutAJob) {
    JobCounts counts;
    {
        DrawWorkers workers{7, 0, &JobCounts::Run, &counts};
        // They sleep on their tickets by now; the destructor wakes and joins them.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (const auto& n : counts.jobs) {
        EXPECT_EQ(n.load(), 0u);
    }
}

} // namespace
