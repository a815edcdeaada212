// The draw workers' threads and hand-shake, and how a run is split into parts.

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>
#include <gtest/gtest.h>
#include "render/vulkan/vk_draw_worker.h"

namespace {

using namespace Render::Vk;

TEST(RunSplitTest, PartsAndTheirDraws) {
    struct Case {
        u32 draws, half, workers;
        u32 parts;
        bool more_workers = true;
    };
    // Without more workers: six parts from five workers on, fewer workers as they are.
    for (const Case& c : {Case{48, 12, 7, 4}, Case{23, 12, 7, 1}, Case{4096, 12, 7, 8},
                          Case{100, 8, 2, 3}, Case{16, 8, 0, 1}, Case{4096, 12, 7, 6, false},
                          Case{4096, 12, 5, 6, false}, Case{4096, 12, 4, 5, false},
                          Case{48, 12, 7, 4, false}}) {
        EXPECT_EQ(RunParts(c.draws, c.half, c.workers, c.more_workers), c.parts)
            << c.draws << " draws, " << c.workers << " workers";
    }
    // The shortest run and its half, the draws a part takes at least.
    struct MinRun {
        const char* value;
        u32 draws;
    };
    for (const MinRun& m : {MinRun{nullptr, 24}, MinRun{"5", 16}, MinRun{"16", 16},
                            MinRun{"100", 100}, MinRun{"-1", 4096}, MinRun{"99999", 4096}}) {
        EXPECT_EQ(MinRunLength(m.value, 4096), m.draws) << (m.value ? m.value : "unset");
    }
    EXPECT_EQ(RunParts(48, MinRunLength("5", 4096) / 2, 7), 6u); // a part per 8 draws
    EXPECT_EQ(RunParts(48, MinRunLength(nullptr, 4096) / 2, 7), 4u); // a part per 12 draws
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
    // Each part's window of the stream buffer: 2 KiB a draw in 256 KiB steps, 256 KiB to 1 MiB.
    struct Chunk {
        u32 draws, parts;
        u64 bytes;
    };
    for (const Chunk& c : {Chunk{100, 4, 256 << 10}, Chunk{256, 2, 256 << 10},
                           Chunk{257, 2, 256 << 10}, Chunk{258, 2, 512 << 10},
                           Chunk{600, 2, 768 << 10}, Chunk{4096, 2, 1 << 20},
                           Chunk{1000, 8, 256 << 10}}) {
        EXPECT_EQ(RunChunkBytes(c.draws, c.parts), c.bytes) << c.draws << " in " << c.parts;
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

// What a worker thread owns for its jobs (its descriptor heap) is made by the start hook on
// that thread before its first job and ended by the end hook on it after its last, also for a
// worker that never got a job.
struct ThreadOwned {
    static thread_local u32 owner;
    std::array<std::atomic<u32>, 8> started{};
    std::array<std::atomic<u32>, 8> ended{};
    std::array<std::atomic<u32>, 8> jobs_with_own{};
    static void Start(void* context, u32 worker) {
        owner = worker;
        static_cast<ThreadOwned*>(context)->started[worker].fetch_add(1);
    }
    static void Job(void* context, u32 worker) {
        if (owner == worker) {
            static_cast<ThreadOwned*>(context)->jobs_with_own[worker].fetch_add(1);
        }
    }
    static void End(void* context, u32 worker) {
        if (owner == worker) {
            static_cast<ThreadOwned*>(context)->ended[worker].fetch_add(1);
        }
        owner = 0;
    }
};
thread_local u32 ThreadOwned::owner = 0;

TEST(DrawWorkersTest, ThreadHooksRunOnTheWorkerBeforeItsFirstJobAndAfterItsLast) {
    ThreadOwned owned;
    {
        DrawWorkers workers{3, 0, &ThreadOwned::Job, &owned, {&ThreadOwned::Start, &ThreadOwned::End}};
        for (u32 run = 0; run < 20; ++run) {
            workers.Start(1);
            workers.Start(2);
            workers.Wait(1);
            workers.Wait(2);
        }
    }
    for (u32 n = 1; n <= 3; ++n) {
        EXPECT_EQ(owned.started[n].load(), 1u) << "worker " << n;
        EXPECT_EQ(owned.ended[n].load(), 1u) << "worker " << n;
        EXPECT_EQ(owned.jobs_with_own[n].load(), n == 3 ? 0u : 20u) << "worker " << n;
    }
}

// Before a record job a worker moves to the efficiency cores while the switch is on (also each
// job again while the move never took effect), back when it is off; with "stageb_batch"
// selected only in the variant's "on" half, and back to the performance cores in its "off"
// half. A worker already where it should be stays.
TEST(DrawWorkersTest, WorkersMoveBetweenCoreClassesOnlyWhenThePlacementChanges) {
    struct Case {
        bool efficiency, variant, off_half, on_efficiency;
        CoreMove move;
    };
    for (const Case& c : {Case{true, false, false, false, CoreMove::ToEfficiency},
                          Case{true, false, true, false, CoreMove::ToEfficiency},
                          Case{true, false, false, true, CoreMove::Stay},
                          Case{false, false, false, true, CoreMove::ToPerformance},
                          Case{false, false, false, false, CoreMove::Stay},
                          Case{true, true, false, false, CoreMove::ToEfficiency},
                          Case{true, true, true, true, CoreMove::ToPerformance},
                          Case{true, true, true, false, CoreMove::Stay},
                          Case{true, true, false, true, CoreMove::Stay},
                          Case{false, true, false, true, CoreMove::ToPerformance}}) {
        EXPECT_EQ(CoreMoveBeforeRecordJob(c.efficiency, c.variant, c.off_half, c.on_efficiency),
                  c.move)
            << c.efficiency << c.variant << c.off_half << c.on_efficiency;
    }
}

} // namespace

namespace {

using namespace Render::Vk;

// The lists a piece leaves for the draw-recording thread: sorted with repeats dropped, ranges
// of one buffer and kind merged where they touch (not across a gap, a kind or 2^32 bytes),
// each piece's entries apart from the piece before; unsorted, nothing changes.
TEST(PieceAccessesTest, ClosingAPieceSortsMergesAndEndsItsEntries) {
    int a_storage = 0, b_storage = 0;
    const void* a = &a_storage;
    const void* b = &b_storage;
    struct Case {
        const char* name;
        bool sort, merge;
        std::vector<PartAccess> in;
        std::vector<PartAccess> out;
    };
    const std::vector<PartAccess> touching{{a, 256, 256, 0}, {a, 0, 256, 0}};
    const Case cases[] = {
        {"touching ranges merge", true, true, touching, {{a, 0, 512, 0}}},
        {"touching ranges without merging", true, false, touching,
         {{a, 0, 256, 0}, {a, 256, 256, 0}}},
        {"a gap of one byte", true, true, {{a, 0, 256, 0}, {a, 257, 43, 0}},
         {{a, 0, 256, 0}, {a, 257, 43, 0}}},
        {"overlapping, another kind", true, true, {{a, 0, 256, 0}, {a, 128, 256, 1}},
         {{a, 0, 256, 0}, {a, 128, 256, 1}}},
        {"another buffer", true, true, {{b, 256, 16, 0}, {a, 0, 256, 0}},
         std::less<const void*>{}(a, b)
             ? std::vector<PartAccess>{{a, 0, 256, 0}, {b, 256, 16, 0}}
             : std::vector<PartAccess>{{b, 256, 16, 0}, {a, 0, 256, 0}}},
        {"a merge that would reach 2^32 bytes", true, true,
         {{a, 0, 0x80000000u, 0}, {a, 0x80000000u, 0x80000000u, 0}},
         {{a, 0, 0x80000000u, 0}, {a, 0x80000000u, 0x80000000u, 0}}},
        {"the same range twice, merging", true, true, {{a, 64, 64, 0}, {a, 64, 64, 1}},
         {{a, 64, 64, 0}}},
        {"the same range twice, no merging", true, false, {{a, 64, 64, 0}, {a, 64, 64, 1}},
         {{a, 64, 64, 0}}},
        {"not sorted: merging changes nothing", false, true, touching, touching},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PieceAccesses lists;
        // A piece before, whose entries stay as they were.
        lists.accesses = {{b, 0, 8, 0}};
        lists.images = {9, 9};
        ASSERT_TRUE(ClosePieceAccesses(lists, c.sort, c.merge));
        lists.accesses.insert(lists.accesses.end(), c.in.begin(), c.in.end());
        lists.images.insert(lists.images.end(), {7, 3, 7});
        ASSERT_TRUE(ClosePieceAccesses(lists, c.sort, c.merge));
        const auto [first, end] = lists.AccessSpan(1);
        EXPECT_EQ(first, 1u);
        EXPECT_EQ(std::vector<PartAccess>(lists.accesses.begin() + first,
                                          lists.accesses.begin() + end),
                  c.out);
        const auto [image_first, image_end] = lists.ImageSpan(1);
        const std::vector<u32> images(lists.images.begin() + image_first,
                                      lists.images.begin() + image_end);
        EXPECT_EQ(images, (c.sort ? std::vector<u32>{3, 7} : std::vector<u32>{7, 3, 7}));
        EXPECT_EQ(lists.images[0], 9u);
        EXPECT_EQ(lists.ImageSpan(0).second, c.sort ? 1u : 2u);
        // A piece without entries ends where the one before ended.
        ASSERT_TRUE(ClosePieceAccesses(lists, c.sort, c.merge));
        EXPECT_EQ(lists.AccessSpan(2), std::make_pair(end, end));
    }
    PieceAccesses full;
    for (u32 k = 0; k < PieceAccesses::MaxPieces; ++k) {
        ASSERT_TRUE(ClosePieceAccesses(full, true, false));
    }
    EXPECT_FALSE(ClosePieceAccesses(full, true, false)) << "no 65th piece";
}

// Read reports share the buffers out by address: every share lies among the participants,
// with two participants the first adds every read range (and the second every use), with
// three each takes some.
TEST(PieceAccessesTest, ReadReportSharesCoverTheParticipants) {
    std::vector<std::array<u8, 64>> buffers(256);
    std::array<u32, 3> of_three{};
    for (const auto& buffer : buffers) {
        EXPECT_EQ(ReadReportShare(buffer.data(), 1), 0u);
        EXPECT_EQ(ReadReportShare(buffer.data(), 2), 0u);
        const u32 share = ReadReportShare(buffer.data(), 3);
        ASSERT_LT(share, 3u);
        ++of_three[share];
        EXPECT_EQ(ReadReportShare(buffer.data(), 3), share) << "the same each time";
    }
    for (const u32 n : of_three) {
        EXPECT_GT(n, 0u);
    }
}

} // namespace

namespace {

using namespace Render::Vk;

// The vertex ranges of a draw a part binds: those that touch or overlap become one, a byte
// between two keeps them apart, in whatever order the descriptors name them.
TEST(PartRangesTest, VertexRangesThatTouchMergeAndAGapOfOneByteKeepsTwo) {
    using Ranges = std::vector<std::pair<u64, u64>>;
    const struct {
        const char* name;
        Ranges in;
        Ranges out;
    } cases[] = {
        {"touching end to start", {{0x2000, 0x2030}, {0x1000, 0x2000}}, {{0x1000, 0x2030}}},
        {"a gap of one byte", {{0x1000, 0x2000}, {0x2001, 0x2030}},
         {{0x1000, 0x2000}, {0x2001, 0x2030}}},
        {"one inside another", {{0x1000, 0x3000}, {0x1100, 0x1200}}, {{0x1000, 0x3000}}},
        {"a chain out of order, and one apart",
         {{0x5000, 0x6000}, {0x1000, 0x1800}, {0x1800, 0x2000}, {0x1F00, 0x2400}},
         {{0x1000, 0x2400}, {0x5000, 0x6000}}},
        {"one range", {{0x40, 0x70}}, {{0x40, 0x70}}},
        {"none", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Ranges ranges = c.in;
        const u32 n = MergeRanges(ranges);
        ranges.resize(n);
        EXPECT_EQ(ranges, c.out);
    }
}

// A range a part finds no buffer for: an upload ordered with the GPU work is told apart at
// 64 KiB; one that is not ordered is the draw-recording thread's plain upload.
TEST(PartRangesTest, AnOrderedUploadOfUpTo64KiBIsTheSmallStop) {
    const struct {
        u64 size;
        bool ordered;
        PartStopReason reason;
    } cases[] = {
        {1, true, PartStopReason::UploadInOrderSmall},
        {0x10000, true, PartStopReason::UploadInOrderSmall},
        {0x10001, true, PartStopReason::UploadInOrderLarge},
        {u64{1} << 33, true, PartStopReason::UploadInOrderLarge},
        {0x10000, false, PartStopReason::BufferUpload},
        {0x10001, false, PartStopReason::BufferUpload},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UploadStop(c.size, c.ordered), c.reason) << c.size << " " << c.ordered;
        EXPECT_FALSE(EndsPart(c.reason)) << "handed back, not an end";
    }
    EXPECT_EQ(PartStopReasonNames[static_cast<u32>(PartStopReason::UploadInOrderSmall)],
              "upload in order <=64K");
    EXPECT_EQ(PartStopReasonNames[static_cast<u32>(PartStopReason::UploadInOrderLarge)],
              "upload in order >64K");
}

} // namespace
