/*
 * Checks the tracking that decides which guest pages must be uploaded again. Pages start as
 * CPU-modified; a collection lists and cleans them, a GPU write also marks them GPU-modified, and
 * CPU writes make them due for upload again. The page manager's watches have to follow those bits:
 * a page that is not CPU-modified is write-watched, and in mode 2 a GPU-modified page is
 * read-watched. A per-page model checks this over random operations, then fixed cases cover hot
 * pages and their budget, and at the end several threads work on the same pages.
 */
#include <random>
#include <thread>
#include <vector>
#include <gtest/gtest.h>
#include "render/buffer_cache/memory_tracker.h"
#include "render/page_manager.h"

namespace Render {
namespace {

constexpr u64 Page = PageTracker::PageSize;
constexpr u64 Region = PageTracker::RegionSize;
constexpr VAddr Base = 0x3'0000'0000; // region-aligned
constexpr u64 RegionIndex = Base >> PageTracker::RegionBits;

/// A tracker over a page manager whose host calls go nowhere, with the flips, sync points and
/// hot-page switch in the test's hands.
class TrackerTest : public ::testing::Test {
protected:
    // Starts again with fresh regions in the given mode. The flip and sync point counters are not
    // reset, so a test that calls this twice keeps their values.
    void Make(u32 mode, bool hot = false) {
        hot_pages = hot;
        // The tracker is built on the manager, so it goes first when the manager is replaced. The
        // member order below gives the same order at teardown.
        tracker.reset();
        manager = std::make_unique<PageManager>(nullptr, [](VAddr, u64, bool, bool, bool) {},
                                                false);
        manager->EnsureRegions(Base, 2 * Region);
        tracker = std::make_unique<PageTracker>(
            *manager, mode,
            PageTracker::Sources{&flips, &sync_points, [this] { return hot_pages; }});
    }
    void SetUp() override { Make(2); }

    // Asking for a region here creates it if it is missing, which matters to queries that answer
    // false for a missing region.
    PageTracker::Region& R(u64 i = 0) { return *tracker->GetRegion(RegionIndex + i); }

    /// Collects over a guest range region by region, as the upload path does.
    UploadList Collect(VAddr address, u64 size, bool is_write) {
        UploadList list;
        // CollectUploads works on one region and an offset inside it, so the range is cut at
        // region ends. Four pages starting two before a boundary become two calls of two pages.
        for (VAddr at = address; at < address + size;) {
            const VAddr region_end = (at / Region + 1) * Region;
            const u64 part = std::min(address + size, region_end) - at;
            auto& region = *tracker->GetRegion(at / Region);
            tracker->CollectUploads(region, is_write, at % Region, part, list);
            at += part;
        }
        return list;
    }

    std::atomic<u64> flips{0};
    std::atomic<u64> sync_points{0};
    bool hot_pages = false;
    std::unique_ptr<PageManager> manager;
    std::unique_ptr<PageTracker> tracker;
};

TEST_F(TrackerTest, MatchesAPerPageModelOnSeededRandomOperations) {
    for (const u32 mode : {0u, 1u, 2u}) {
        Make(mode);
        constexpr u64 Pages = 2 * Region / Page;
        // The defaults are the state of a fresh region: everything still to upload and nothing
        // written by the GPU.
        struct PageModel {
            bool cpu = true;
            bool gpu = false;
        };
        std::vector<PageModel> model(Pages);
        // The seed is fixed per mode, so a failing operation number can be reproduced.
        std::mt19937_64 rng{0x5eed + mode};
        // Both regions must exist before the first operation, since the model counts their pages
        // as CPU-modified from the start.
        R(0);
        R(1);
        for (int op = 0; op < 3000; ++op) {
            // Ranges of up to 200 pages, unaligned, often across the region boundary.
            const u64 first = rng() % Pages;
            const VAddr address = Base + first * Page + rng() % Page;
            const u64 room = Base + 2 * Region - address;
            // The size is at least one byte and never runs past the second region.
            const u64 size = 1 + rng() % std::min<u64>(200 * Page, room);
            // The page of the last byte, so a range touching one byte of a page covers that page.
            // Twenty bytes starting ten before a page end cover two pages.
            const u64 last = (address + size - 1 - Base) / Page;
            const int kind = static_cast<int>(rng() % 6);
            std::vector<std::pair<VAddr, u64>> expected;
            // Adjacent pages join into one range, except at a region start: pages 4095 and 4096
            // stay separate because each region is collected on its own.
            const auto expect_upload = [&](u64 p) {
                if (!expected.empty() && expected.back().first + expected.back().second ==
                                             Base + p * Page && (Base + p * Page) % Region != 0) {
                    expected.back().second += Page;
                } else {
                    expected.emplace_back(Base + p * Page, Page);
                }
            };
            UploadList list;
            switch (kind) {
            case 0: // the GPU reads the range
                for (u64 p = first; p <= last; ++p) {
                    if (model[p].cpu) {
                        expect_upload(p);
                    }
                    // A read leaves the GPU bit alone, so a page the GPU wrote earlier keeps it.
                    model[p].cpu = false;
                }
                list = Collect(address, size, false);
                break;
            case 1: // the GPU writes the range
                for (u64 p = first; p <= last; ++p) {
                    if (model[p].cpu) {
                        expect_upload(p);
                    }
                    // The old contents are uploaded first where they were CPU-modified; after that
                    // the GPU's copy is the newer one.
                    model[p] = {false, true};
                }
                list = Collect(address, size, true);
                break;
            case 2: { // the CPU writes the range (a fault or a notification)
                const bool needs_readback = tracker->InvalidateRange(address, size);
                bool gpu_anywhere = false;
                for (u64 p = first; p <= last; ++p) {
                    gpu_anywhere |= model[p].gpu;
                }
                // In mode 0 the return value is not compared with the model, as GPU-modified pages
                // do not ask for a readback there.
                if (mode != 0) {
                    EXPECT_EQ(needs_readback, gpu_anywhere);
                }
                // Region parts without GPU pages are marked (all of them in mode 0).
                for (u64 r = first / 4096; r <= last / 4096; ++r) {
                    // Cuts the range to one region. Pages 4090 to 4100 are judged as 4090 to 4095
                    // and 4096 to 4100, each on its own.
                    const u64 lo = std::max(first, r * 4096);
                    const u64 hi = std::min(last, r * 4096 + 4095);
                    bool gpu = false;
                    for (u64 p = lo; p <= hi; ++p) {
                        gpu |= model[p].gpu;
                    }
                    // A single GPU page keeps its whole region part unmarked, including the pages
                    // beside it that hold no GPU data.
                    if (mode == 0 || !gpu) {
                        for (u64 p = lo; p <= hi; ++p) {
                            model[p].cpu = true;
                        }
                    }
                }
                break;
            }
            case 3: // a readback handed the range back to the CPU
                tracker->MarkHostWritten(address, size);
                for (u64 p = first; p <= last; ++p) {
                    // Both bits are set outright, whatever the page held, so the next collection
                    // uploads what the CPU now has.
                    model[p] = {true, false};
                }
                break;
            case 4:
                tracker->ClearGpuModified(address, size);
                for (u64 p = first; p <= last; ++p) {
                    // The CPU bit stays as it was, so a page can end with neither bit and is then
                    // clean and still write-watched.
                    model[p].gpu = false;
                }
                break;
            case 5: {
                tracker->MarkCpuModifiedUnlessGpuModified(address, size);
                // The same rule per region part as for a CPU write, but here it holds in mode 0
                // too: GPU data anywhere in the part blocks the marking.
                for (u64 r = first / 4096; r <= last / 4096; ++r) {
                    const u64 lo = std::max(first, r * 4096);
                    const u64 hi = std::min(last, r * 4096 + 4095);
                    bool gpu = false;
                    for (u64 p = lo; p <= hi; ++p) {
                        gpu |= model[p].gpu;
                    }
                    for (u64 p = lo; p <= hi && !gpu; ++p) {
                        model[p].cpu = true;
                    }
                }
                break;
            }
            }
            // Operations other than the two collections leave both lists empty.
            ASSERT_EQ(list.ranges, expected) << "op " << op << " kind " << kind;
            u64 bytes = 0;
            for (const auto& range : expected) {
                bytes += range.second;
            }
            ASSERT_EQ(list.bytes, bytes);
            // Bitmaps, queries and page protection follow the model over the touched pages.
            for (u64 p = first; p <= last; ++p) {
                const VAddr at = Base + p * Page;
                ASSERT_EQ(!tracker->IsRangeClean(at, 1), model[p].cpu) << "page " << p;
                ASSERT_EQ(tracker->IsRangeGpuModified(at, 1), model[p].gpu) << "page " << p;
                const auto state = manager->Page(at);
                // A page is watched for writes exactly while it is not CPU-modified. Without the
                // watch a CPU write would go unseen, and a second watch would outlast its release.
                ASSERT_EQ(state->write_watchers, model[p].cpu ? 0 : 1) << "page " << p;
                ASSERT_EQ(state->read_watch, mode == 2 && model[p].gpu) << "page " << p;
            }
        }
        for (u64 i = 0; i < 2; ++i) {
            auto& region = R(i);
            for (u64 w = 0; w < PageTracker::WordsPerRegion; ++w) {
                // A summary has one bit per 64-page word, set exactly when that word is non-zero.
                EXPECT_EQ((region.cpu_summary.load() >> w) & 1,
                          region.cpu_modified[w].load() != 0 ? 1u : 0u);
                EXPECT_EQ((region.gpu_summary.load() >> w) & 1,
                          region.gpu_modified[w].load() != 0 ? 1u : 0u);
            }
        }
    }
}

TEST_F(TrackerTest, FirstUseUploadsEverythingThenTheRangeIsCleanAndWriteProtected) {
    EXPECT_FALSE(tracker->IsRangeClean(Base, Page)) << "no region yet";
    const UploadList list = Collect(Base + Region - 2 * Page, 4 * Page, false);
    EXPECT_EQ(list.ranges, (std::vector<std::pair<VAddr, u64>>{{Base + Region - 2 * Page, 2 * Page},
                                                               {Base + Region, 2 * Page}}))
        << "one range per region part";
    EXPECT_TRUE(tracker->IsRangeClean(Base + Region - 2 * Page, 4 * Page));
    EXPECT_EQ(manager->Page(Base + Region)->write_watchers, 1);

    const u64 generation = g_memory_generation.load();
    // The collection above cleaned this page, so marking it is a real change and must raise the
    // generation.
    tracker->MarkCpuModifiedUnlessGpuModified(Base + Region + Page, Page);
    EXPECT_GT(g_memory_generation.load(), generation);
    const u64 after = g_memory_generation.load();
    tracker->MarkCpuModifiedUnlessGpuModified(Base + Region + Page, Page);
    EXPECT_EQ(g_memory_generation.load(), after) << "already CPU-modified: nothing changes";
    EXPECT_EQ(manager->Page(Base + Region + Page)->write_watchers, 0);
}

TEST_F(TrackerTest, GpuModifiedPagesAreReadWatchedOnlyInModeTwo) {
    for (const u32 mode : {1u, 2u}) {
        Make(mode);
        Collect(Base, 4 * Page, true);
        EXPECT_TRUE(tracker->IsRangeGpuModified(Base + 3 * Page, 1));
        EXPECT_EQ(manager->Page(Base)->read_watch, mode == 2);
        // A CPU write of a range holding GPU data asks for a readback and marks nothing there.
        EXPECT_TRUE(tracker->InvalidateRange(Base, 8 * Page));
        EXPECT_TRUE(tracker->IsRangeClean(Base, 4 * Page));
        tracker->ClearGpuModified(Base, 4 * Page);
        EXPECT_FALSE(tracker->IsRangeGpuModified(Base, 4 * Page));
        EXPECT_FALSE(manager->Page(Base)->read_watch);
    }
    // Mode 0 marks GPU-modified pages as well: a page carries both states.
    Make(0);
    // Collecting as a write sets the GPU bit, and the invalidation then adds the CPU bit without
    // clearing it.
    Collect(Base, Page, true);
    EXPECT_FALSE(tracker->InvalidateRange(Base, Page));
    EXPECT_FALSE(tracker->IsRangeClean(Base, Page));
    EXPECT_TRUE(tracker->IsRangeGpuModified(Base, Page));
}

TEST_F(TrackerTest, PagesRewrittenInTwoEpochsStayHotAndUnprotectedUntilTheSyncPoint) {
    Make(2, true);
    // Collecting first cleans the pages, so the invalidation that follows counts as a new write in
    // the current epoch.
    const auto rewrite = [&] {
        Collect(Base, 64 * Page, false);
        tracker->InvalidateRange(Base, 64 * Page);
    };
    // An epoch is 16 flips: 16 gives epoch 1, 32 gives 2 and 64 gives 4.
    flips = 16; // epoch 1
    rewrite();
    flips = 32; // epoch 2: written in both
    rewrite();
    EXPECT_TRUE(tracker->IsRangeRewritten(Base, 64 * Page));

    // Made hot: uploaded but left CPU-modified and unprotected.
    UploadList list = Collect(Base, 64 * Page, false);
    // The data is uploaded once more although the pages stay CPU-modified, so the GPU has the
    // contents as of this collection.
    EXPECT_EQ(list.bytes, 64 * Page);
    EXPECT_EQ(tracker->Hot().made.load(), 64u);
    EXPECT_TRUE(tracker->IsRangeHot(Base, 64 * Page));
    EXPECT_EQ(manager->Page(Base)->write_watchers, 0);
    // Already hot: neither uploaded nor protected again.
    list = Collect(Base, 64 * Page, false);
    EXPECT_EQ(list.bytes, 0u);
    EXPECT_EQ(tracker->Hot().kept.load(), 64u);

    // A sync point ends them: the query at once, the bitmap at the next collection.
    ++sync_points;
    EXPECT_FALSE(tracker->IsRangeHot(Base, 64 * Page));
    flips = 64; // epoch 4: last written in epoch 2, no longer a candidate
    list = Collect(Base, 64 * Page, false);
    EXPECT_EQ(list.bytes, 64 * Page);
    EXPECT_TRUE(tracker->IsRangeClean(Base, 64 * Page));
    EXPECT_EQ(manager->Page(Base)->write_watchers, 1);
    EXPECT_FALSE(tracker->IsRangeRewritten(Base, 64 * Page));
}

TEST_F(TrackerTest, TheHotBudgetOfAFlipRunsOutAfter2048Pages) {
    Make(2, true);
    // One 64-page word more than the budget, so the last word is the one that finds it used up.
    constexpr u64 Pages = PageTracker::HotPagesPerFlip + 64;
    flips = 16;
    Collect(Base, Pages * Page, false);
    tracker->InvalidateRange(Base, Pages * Page);
    flips = 32;
    Collect(Base, Pages * Page, false);
    tracker->InvalidateRange(Base, Pages * Page);
    // A new flip brings a full budget, and 33 / 16 is still epoch 2, so the writes of epochs 1 and
    // 2 keep the pages candidates.
    flips = 33;
    const UploadList list = Collect(Base, Pages * Page, false);
    // Running out of budget changes only how pages are left afterwards; the upload still covers
    // all of them.
    EXPECT_EQ(list.bytes, Pages * Page);
    EXPECT_EQ(tracker->Hot().made.load(), PageTracker::HotPagesPerFlip);
    EXPECT_EQ(tracker->Hot().budget_exhausted.load(), 1u);
    EXPECT_TRUE(tracker->IsRangeClean(Base + PageTracker::HotPagesPerFlip * Page, 64 * Page))
        << "the word past the budget is uploaded and protected as usual";
}

TEST_F(TrackerTest, QueriesOfMissingOrOutOfRangeRegionsAnswerFalse) {
    // Creates the first region only, so the query below runs into a region that does not exist.
    Collect(Base, Page, false);
    EXPECT_FALSE(tracker->IsRangeClean(Base + Region - Page, 2 * Page)) << "the next region is missing";
    EXPECT_FALSE(tracker->IsRangeHot(Base + 5 * Region, Page));
    EXPECT_FALSE(tracker->IsRangeRewritten(Base, 0));
    EXPECT_FALSE(tracker->IsRangeClean(PageTracker::AddressLimit - Page, 2 * Page));
    // The end of this range wraps round to Page - 1, so comparing it with the limit alone would
    // not be enough.
    EXPECT_FALSE(tracker->IsRangeClean(~u64{0} - Page, 2 * Page)) << "wrapping range";
    EXPECT_FALSE(tracker->InvalidateRange(PageTracker::AddressLimit, Page));
}

// The recording thread collects, game threads invalidate and the draw workers query without
// locks, all at once; afterwards every page's protection still matches its state.
TEST_F(TrackerTest, ConcurrentCollectionsInvalidationsAndQueriesKeepProtectionInStep) {
    Make(2, true);
    R(0);
    R(1);
    constexpr u64 Pages = 2 * Region / Page;
    const auto random_range = [](std::mt19937_64& rng) {
        // At most 64 pages from a start below Pages - 64 keep the range inside the two regions.
        const u64 first = rng() % (Pages - 64);
        return std::pair<VAddr, u64>{Base + first * Page, (1 + rng() % 64) * Page};
    };
    std::atomic<bool> stop{false};
    std::vector<std::jthread> threads;
    threads.emplace_back([&] { // recording
        std::mt19937_64 rng{1};
        for (int i = 0; i < 4000; ++i) {
            const auto [address, size] = random_range(rng);
            if (i % 5 == 0) {
                tracker->ClearGpuModified(address, size);
            } else {
                Collect(address, size, i % 3 == 0);
            }
            if (i % 100 == 0) {
                // 4000 steps move the flips from 0 to 40, which passes through epochs 0, 1 and 2
                // and lets pages become hot during the run.
                ++sync_points;
                ++flips;
            }
        }
        // The recording loop alone has a fixed length; the other threads run until it sets this.
        stop = true;
    });
    for (int g = 0; g < 2; ++g) { // game threads' faults and notifications
        threads.emplace_back([&, g] {
            std::mt19937_64 rng{10u + g};
            while (!stop.load()) {
                const auto [address, size] = random_range(rng);
                if (tracker->InvalidateRange(address, size)) {
                    tracker->MarkHostWritten(address, size); // as a readback would
                }
            }
        });
    }
    for (int w = 0; w < 2; ++w) { // draw workers
        threads.emplace_back([&, w] {
            std::mt19937_64 rng{20u + w};
            u64 answers = 0;
            while (!stop.load()) {
                const auto [address, size] = random_range(rng);
                // The answers depend on timing while other threads change the pages, so they are
                // summed and not compared with expected values.
                answers += tracker->IsRangeClean(address, size) + tracker->IsRangeHot(address, size) +
                           tracker->IsRangeRewritten(address, size) +
                           tracker->IsRangeGpuModified(address, size);
            }
            EXPECT_GE(answers, 0u);
        });
    }
    // Joins the threads. Bits and watches can be compared only once nobody changes them.
    threads.clear();
    for (u64 p = 0; p < Pages; ++p) {
        const VAddr at = Base + p * Page;
        const auto& region = R(p * Page / Region);
        // Page 4200 is page 104 of region 1, so it is found in word 1 at bit 40.
        const u64 w = (p % 4096) / 64;
        const u64 bit = u64{1} << (p % 64);
        const bool cpu = region.cpu_modified[w].load() & bit;
        const bool gpu = region.gpu_modified[w].load() & bit;
        const auto state = manager->Page(at);
        // Hot pages fit the same rule, since they keep their CPU bit and have no write watch.
        ASSERT_EQ(state->write_watchers, cpu ? 0 : 1) << "page " << p;
        ASSERT_EQ(state->read_watch, gpu) << "page " << p;
    }
}

} // namespace
} // namespace Render
