// The texture cache's thread crossings: CPU writes seen on game threads against the recording
// thread's registrations, and against write-backs finishing on the scheduler's thread. Built
// for the ThreadSanitizer set as well.

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>
#include <gtest/gtest.h>
#include "texture_cache_fixture.h"

namespace Render::Vk {
namespace {

// The recording thread marks a target the GPU redrew while another thread registers and
// unregisters the image: neither loses the other's bits.
TEST(ImageFlags, MarkingAGpuWriteKeepsBitsOtherThreadsSet) {
    std::atomic<u32> flags{Image::CpuModified};
    std::atomic<bool> started{false};
    std::atomic<bool> done{false};
    std::atomic<u32> lost{0};
    std::thread registrar{[&] {
        while (!started.load()) {
            std::this_thread::yield();
        }
        for (u32 i = 0; i < 200'000; ++i) {
            flags.fetch_or(Image::Registered);
            lost += (flags.load() & Image::Registered) == 0;
            flags.fetch_and(~Image::Registered);
            lost += (flags.load() & Image::Registered) != 0;
        }
        done = true;
    }};
    u64 marks = 0;
    started = true;
    while (!done.load(std::memory_order_relaxed)) {
        Image::MarkGpuWritten(flags);
        ++marks;
    }
    registrar.join();
    Image::MarkGpuWritten(flags);
    EXPECT_EQ(lost.load(), 0u) << "over " << marks << " marks";
    EXPECT_EQ(flags.load(), Image::GpuModified);
}

// CPU writes seen on another thread walk the page lists while the recording thread registers,
// watches and frees images there: each invalidation sees whole lists and live images.
TEST_F(TextureCacheTest, InvalidationsOnAnotherThreadMeetRegistrationsSafely) {
    constexpr VAddr Area = Base + 0x800000;
    std::atomic<bool> done{false};
    std::thread writer{[&] {
        u64 offset = 0;
        while (!done.load(std::memory_order_relaxed)) {
            cache->InvalidateMemory(Area + offset, 64);
            offset = (offset + 0x1040) % 0x40000;
        }
    }};
    for (u32 round = 0; round < 200; ++round) {
        const VAddr address = Area + (round % 16) * 0x4000;
        const Common::SlotId id = cache->FindImage(Display(32, 32, address));
        cache->TrackImage(id);
        if (round % 3 == 0) {
            cache->FreeImage(id);
        }
    }
    done = true;
    writer.join();
    cache->UnmapMemory(Area, 0x40000);
    EXPECT_EQ(cache->ImagesInPage(Area >> TextureCache::PageBits), 0u);
}

// A game thread keeps writing over images the collection releases with a write-back queued
// (faulting, or through the host with its bytes named), while the scheduler's thread finishes
// earlier write-backs: every pending write-back either wrote its pages or let go of them, no
// watcher is left over the area and every edge copy is back in its pool.
TEST_F(TextureCollectionTest, WriteBacksFinishWhileAnotherThreadWritesOverThem) {
    constexpr VAddr Area = Base + 0xA00000;
    constexpr u64 AreaSize = 0x40000;
    CollectionThresholds t = cache->Thresholds();
    t.pressured = t.critical = 0;
    cache->SetThresholdsForTest(t);
    std::atomic<bool> done{false};
    std::thread writer{[&] {
        u64 offset = 0;
        for (u64 i = 0; !done.load(std::memory_order_relaxed); ++i) {
            if (i % 2 == 0) {
                cache->InvalidateFaultedMemory(Area + offset, 16);
            } else {
                cache->InvalidateMemory(Area + offset, 16);
            }
            offset = (offset + 0x2300) % AreaSize;
        }
    }};
    const std::size_t free_copies = cache->FreeEdgeCopies();
    u64 tick = 1000;
    u64 queued = 0;
    for (u32 round = 0; round < 24; ++round) {
        // 4 KiB from the middle of a page: both of its pages shared.
        const VAddr address = Area + (round % 12) * 0x5000 + 0x800;
        cache->SetFrameTickForTest(tick);
        const Common::SlotId id = GpuWritten(address, 1);
        cache->TrackImage(id);
        tick += 200;
        cache->SetFrameTickForTest(tick);
        cache->RunGarbageCollector();
        queued += cache->IsImageLive(id) ? 0 : 1;
        if (round % 4 == 3) {
            scheduler->Flush(); // the queued write-backs may run now, on the scheduler's thread
        }
    }
    EXPECT_EQ(queued, 24u);
    EXPECT_TRUE(cache->WaitForWriteBacks(std::chrono::seconds{30}));
    done = true;
    writer.join();
    EXPECT_EQ(cache->PendingWriteBacks(), 0u);
    cache->UnmapMemory(Area, AreaSize);
    for (u64 page = Area; page < Area + AreaSize; page += 4096) {
        const auto state = pages->Page(page);
        ASSERT_TRUE(state.has_value());
        ASSERT_EQ(state->write_watchers, 0u) << std::hex << page;
    }
    EXPECT_EQ(cache->FreeEdgeCopies(), free_copies);
}

// Synchronous downloads on the command processor's thread, write-backs landing on the
// scheduler's thread and unmaps on a game thread freeing images (taking turns with the
// recording under the map lock, as the rasterizer does) take the cache's locks in one order.
// The download holds the download set's lock while it notes its bytes in the write-back queue;
// a landing write-back holds the queue while it reaches the page table; an unmap that took
// the page table before the download set's lock closed the circle (and erased images while
// the download looked at the set).
TEST_F(TextureCollectionTest, DownloadsWriteBacksAndUnmapsTakeTheirLocksInOneOrder) {
    constexpr VAddr Released = Base + 0xC00000; // write-backs queued by the collection
    constexpr VAddr Storage = Base + 0xD00000;  // downloaded each round
    constexpr VAddr Unmapped = Base + 0xE00000; // freed by the game thread
    CollectionThresholds t = cache->Thresholds();
    t.pressured = t.critical = 0;
    cache->SetThresholdsForTest(t);
    std::mutex map_mutex;
    std::atomic<bool> done{false};
    std::atomic<u32> unmaps{0};
    std::thread game{[&] {
        while (!done.load(std::memory_order_relaxed)) {
            {
                std::scoped_lock lock{map_mutex};
                cache->UnmapMemory(Unmapped, 0x40000);
            }
            unmaps.fetch_add(1, std::memory_order_relaxed);
            std::this_thread::yield();
        }
    }};
    ImageBinding storage{Display(64, 16, Storage), {}, BindingType::Storage};
    storage.view_info.format = VK_FORMAT_R8G8B8A8_UNORM;
    storage.view_info.is_storage = true;
    std::vector<u8> pattern;
    // Each round's write-back waits on the scheduler's thread until the round's download is
    // done, so that the download meets it pending.
    std::atomic<u32> downloaded{0};
    u64 tick = 1000;
    for (u32 round = 0; round < 16; ++round) {
        scheduler->DeferPriorityOperation([&downloaded, round] {
            while (downloaded.load() <= round) {
                std::this_thread::yield();
            }
        });
        {
            std::scoped_lock lock{map_mutex};
            cache->SetFrameTickForTest(tick);
            cache->TrackImage(GpuWritten(Released + (round % 8) * 0x8000, 1));
            tick += 200;
            cache->SetFrameTickForTest(tick);
            cache->RunGarbageCollector(); // queues the write-back of the image above
            for (u32 i = 0; i < 4; ++i) {
                cache->FindImage(Display(32, 32, Unmapped + i * 0x10000));
            }
            const Common::SlotId id = cache->FindImage(storage);
            cache->FindTexture(id, storage);
            pattern = Fill(cache->GetImage(id));
        }
        EXPECT_GT(cache->PendingWriteBacks(), 0u);
        cache->ProcessDownloads(); // with the write-back pending
        downloaded.store(round + 1);
        scheduler->Flush(); // the write-back may land now, on the scheduler's thread
    }
    EXPECT_TRUE(cache->WaitForWriteBacks(std::chrono::seconds{30}));
    done = true;
    game.join();
    EXPECT_GT(unmaps.load(), 0u);
    EXPECT_EQ(cache->PendingWriteBacks(), 0u);
    EXPECT_EQ(cache->PendingDownloads(), 0u);
    EXPECT_EQ(GuestRows(Storage, 64, 16, 64), pattern);
}

} // namespace
} // namespace Render::Vk
