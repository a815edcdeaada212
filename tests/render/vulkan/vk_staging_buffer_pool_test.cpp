/*
 * Tests, on a Vulkan device, of a pool that hands out staging memory either from shared stream
 * buffers or from dedicated buffers. The fixture builds a scheduler and a pool for each test; a
 * request is tied to the scheduler's current tick, and its memory comes back for ordinary reuse
 * once the GPU has passed that tick. Two clocks therefore matter: Finish moves the GPU forward,
 * while Collect counts a frame, ages idle buffers and brings the byte totals up to date. The last
 * test drives the underlying ring directly, without the pool.
 */
#include <cstring>
#include <gtest/gtest.h>
#include <numeric>
#include <vector>
#include "common/assert.h"
#include "common/throw_scope.h"
#include "render/buffer_cache/buffer.h"
#include "render/vulkan/deferred_free.h"
#include "render/vulkan/vk_scheduler.h"
#include "render/vulkan/vk_staging_buffer_pool.h"
#include "render/vulkan/vk_test_device.h"

namespace Render::Vk {
namespace {

constexpr u64 KiB = 1024;
constexpr u64 MiB = 1024 * KiB;

class StagingPool : public Test::VulkanDevice {
protected:
    void SetUp() override {
        VulkanDevice::SetUp();
        // A skip raised in the base SetUp returns from that function alone, so this one goes on
        // running. The check leaves both pointers null, and TearDown, which runs after a skip too,
        // relies on that.
        if (!IsSkipped()) {
            scheduler = std::make_unique<Scheduler>(*instance);
            pool = std::make_unique<StagingBufferPool>(*instance, *scheduler);
        }
    }
    void TearDown() override {
        if (scheduler) {
            // The pool was built on the scheduler, so it must go first.
            pool.reset();
            scheduler.reset();
            // Everything the pool released waits in the deferred free; the GPU is idle now.
            Dispatch().vkDeviceWaitIdle(instance->GetDevice());
            DeferredFree::Get().Drain();
        }
        VulkanDevice::TearDown();
    }

    /// Submits what was recorded and waits until the GPU has passed it.
    void Finish() { scheduler->Wait(scheduler->CurrentTick()); }
    // One Collect stands for one frame. No work is submitted here, so buffers grow idle while the
    // GPU's progress stays where it was.
    void CollectFrames(u64 frames) {
        for (u64 i = 0; i < frames; ++i) {
            pool->Collect();
        }
    }

    // Declared before the pool so that implicit destruction, which runs in reverse order, also
    // removes the pool first.
    std::unique_ptr<Scheduler> scheduler;
    std::unique_ptr<StagingBufferPool> pool;
};

TEST_F(StagingPool, FirstUploadTakesOneStreamBufferAndLaterOnesFillIt) {
    // The arguments are size, memory kind and alignment. Two optional flags used further down ask
    // for a held dedicated buffer and mark the work as GPU-only.
    const StagingAllocation a = pool->Request(1 * KiB, Render::MemoryUsage::HostUncached, 4);
    ASSERT_NE(a.buffer, nullptr);
    EXPECT_EQ(a.offset, 0u);
    EXPECT_EQ(a.size, 1 * KiB);
    EXPECT_EQ(a.kind, Render::MemoryUsage::HostUncached);
    EXPECT_EQ(a.buffer->SizeBytes(), 16 * MiB);
    EXPECT_EQ(a.mapped, a.buffer->MappedData());
    EXPECT_EQ(pool->StreamBufferCount(Render::MemoryUsage::HostUncached), 1u);

    // The first request ends at 1024, already a multiple of 256, but the test accepts any later
    // aligned offset.
    const StagingAllocation b = pool->Request(100, Render::MemoryUsage::HostUncached, 256);
    EXPECT_EQ(b.buffer, a.buffer);
    EXPECT_GE(b.offset, 1 * KiB);
    EXPECT_EQ(b.offset % 256, 0u);
    EXPECT_EQ(b.mapped, b.buffer->MappedData() + b.offset);

    // Each memory kind has its own stream buffers, so this request cannot share the upload buffer.
    pool->Request(4 * KiB, Render::MemoryUsage::DeviceLocal, 256);

    pool->Collect();
    // The totals count whole buffers, not requested bytes: 1 KiB and 100 bytes together still cost
    // one 16 MiB buffer.
    EXPECT_EQ(g_staging_upload_bytes.load(), 16 * MiB);
    EXPECT_EQ(g_staging_device_bytes.load(), 16 * MiB);
    EXPECT_EQ(g_staging_readback_bytes.load(), 0u);
}

TEST_F(StagingPool, SixteenMiBIsPooledAndOneByteMoreIsDedicated) {
    const StagingAllocation pooled = pool->Request(16 * MiB, Render::MemoryUsage::HostUncached, 0);
    EXPECT_EQ(pool->StreamBufferCount(Render::MemoryUsage::HostUncached), 1u);
    EXPECT_TRUE(pool->DedicatedSizes(Render::MemoryUsage::HostUncached).empty());
    EXPECT_EQ(pooled.offset, 0u);

    const StagingAllocation big = pool->Request(16 * MiB + 1, Render::MemoryUsage::HostUncached, 0);
    EXPECT_EQ(big.offset, 0u);
    // Dedicated sizes are rounded up: 16 MiB plus one byte becomes 20 MiB, the next multiple of 4
    // MiB.
    EXPECT_EQ(big.buffer->SizeBytes(), 20 * MiB);
    EXPECT_EQ(pool->DedicatedSizes(Render::MemoryUsage::HostUncached), std::vector<u64>{20 * MiB});
    pool->Collect();
    // Stream and dedicated buffers of one kind add to the same total: 16 + 20 MiB.
    EXPECT_EQ(g_staging_upload_bytes.load(), 36 * MiB);
}

TEST_F(StagingPool, BusyStreamBuffersGrowTheSetUnlessTheWorkIsGpuOnly) {
    const auto kind = Render::MemoryUsage::DeviceLocal;
    // A request for the full 16 MiB leaves no room behind it, so the next one must find or create
    // another buffer.
    const StagingAllocation first = pool->Request(16 * MiB, kind, 256);
    const StagingAllocation second = pool->Request(16 * MiB, kind, 256);
    EXPECT_NE(first.buffer, second.buffer);
    EXPECT_EQ(pool->StreamBufferCount(kind), 2u);

    // Both are in use by unsubmitted work: GPU-only work shares the buffer after the cursor.
    const StagingAllocation shared = pool->Request(1 * KiB, kind, 256, false, true);
    EXPECT_EQ(pool->StreamBufferCount(kind), 2u);
    EXPECT_EQ(shared.buffer, first.buffer);
    // Offset 0 overlaps the range handed out as first, so only the order of the GPU work keeps the
    // two uses apart.
    EXPECT_EQ(shared.offset, 0u);

    // The same request without the GPU-only flag may not touch busy space, so a third buffer is
    // made.
    const StagingAllocation grown = pool->Request(1 * KiB, kind, 256);
    EXPECT_EQ(pool->StreamBufferCount(kind), 3u);
    EXPECT_EQ(grown.offset, 0u);

    // Once the GPU has passed them the space comes back without growing.
    Finish();
    // Without the wait neither request would fit: two buffers are full and the third already has 1
    // KiB taken.
    pool->Request(16 * MiB, kind, 256);
    pool->Request(16 * MiB, kind, 256);
    EXPECT_EQ(pool->StreamBufferCount(kind), 3u);
}

TEST_F(StagingPool, DedicatedBuffersAreReusedBySizeOnceTheGpuHasPassedThem) {
    const auto kind = Render::MemoryUsage::HostCached;
    const StagingAllocation a = pool->Request(100'000, kind, 0, true);
    EXPECT_EQ(a.buffer->SizeBytes(), 128 * KiB);
    EXPECT_EQ(a.mapped, a.buffer->MappedData());
    pool->FreeDeferred(a);

    // The tick of its last use is not submitted yet: only GPU-only work may take it now.
    const StagingAllocation early = pool->Request(110'000, kind, 0, true);
    EXPECT_NE(early.buffer, a.buffer);
    pool->FreeDeferred(early);
    // Both 128 KiB buffers are free but their tick is still unsubmitted. The GPU-only flag lifts
    // that restriction, and the tie goes to the one created first.
    const StagingAllocation gpu_only = pool->Request(110'000, kind, 0, true, true);
    EXPECT_EQ(gpu_only.buffer, a.buffer) << "the smaller of two equal candidates, listed first";
    pool->FreeDeferred(gpu_only);

    Finish();
    const StagingAllocation again = pool->Request(110'000, kind, 0, true);
    EXPECT_EQ(again.buffer, a.buffer);
    // The free 128 KiB buffer is more than twice 60,000 bytes, too large to be reused for it, so a
    // new one is made.
    const StagingAllocation small = pool->Request(60'000, kind, 0, true);
    EXPECT_NE(small.buffer, a.buffer);
    EXPECT_NE(small.buffer, early.buffer);
    EXPECT_EQ(small.buffer->SizeBytes(), 64 * KiB);
    EXPECT_EQ(pool->DedicatedSizes(kind), (std::vector<u64>{128 * KiB, 128 * KiB, 64 * KiB}));
}

TEST_F(StagingPool, TheSmallestDedicatedBufferWithinTheBoundIsChosen) {
    const auto kind = Render::MemoryUsage::DeviceLocal;
    // The larger buffer is created and freed first, so simply taking the first one that is big
    // enough would return the wrong buffer below.
    const StagingAllocation large = pool->Request(160'000, kind, 0, true);
    const StagingAllocation small = pool->Request(100'000, kind, 0, true);
    ASSERT_EQ(large.buffer->SizeBytes(), 192 * KiB);
    ASSERT_EQ(small.buffer->SizeBytes(), 128 * KiB);
    pool->FreeDeferred(large);
    pool->FreeDeferred(small);
    Finish();

    // 120,000 bytes may reuse up to 150,000: the 192 KiB buffer is never a candidate.
    EXPECT_EQ(pool->Request(120'000, kind, 0, true).buffer, small.buffer);
    // The previous request still holds the small buffer, so this one gets another of the same
    // size.
    EXPECT_EQ(pool->Request(120'000, kind, 0, true).buffer->SizeBytes(), 128 * KiB);
    EXPECT_EQ(pool->Request(150'000, kind, 0, true).buffer, large.buffer);
    // A non-dedicated request above 16 MiB takes a dedicated buffer that is not held.
    const StagingAllocation scratch = pool->Request(17 * MiB, kind, 0);
    pool->Collect();
    const auto sizes = pool->DedicatedSizes(kind);
    // This test makes no stream buffer, so the dedicated sizes alone must account for the device
    // total.
    EXPECT_EQ(g_staging_device_bytes.load(), std::accumulate(sizes.begin(), sizes.end(), u64{0}));
    Finish();
    // Nobody freed scratch: a buffer that is not held becomes reusable as soon as the GPU has
    // passed it.
    EXPECT_EQ(pool->Request(17 * MiB, kind, 0).buffer, scratch.buffer);
}

TEST_F(StagingPool, FreeingWhatIsNotHeldEndsTheProcess) {
    const StagingAllocation a = pool->Request(4 * KiB, Render::MemoryUsage::HostUncached, 0, true);
    const StagingAllocation pooled = pool->Request(4 * KiB, Render::MemoryUsage::HostUncached, 0);
    pool->FreeDeferred(a);
    // Turns a failed assertion into an exception the test can catch. The loop then covers a second
    // free of the same allocation and a free of pooled memory.
    TestCommon::ThrowOnAssertScope scope;
    for (const StagingAllocation& bad : {a, pooled}) {
        try {
            pool->FreeDeferred(bad);
            ADD_FAILURE() << "no assertion";
        } catch (const Common::AssertFailure& failure) {
            EXPECT_NE(failure.Message().find("FreeDeferred on an allocation that is not held"),
                      std::string_view::npos);
        }
    }
}

TEST_F(StagingPool, IdleStreamBuffersAreReleasedTwoPerFrameKeepingFourLonger) {
    const auto kind = Render::MemoryUsage::DeviceLocal;
    for (int i = 0; i < 7; ++i) {
        // Nothing is submitted between requests, so each one finds the earlier buffers full and
        // adds its own.
        pool->Request(16 * MiB, kind, 256);
    }
    ASSERT_EQ(pool->StreamBufferCount(kind), 7u);
    // Idle long enough but not yet passed by the GPU: nothing goes.
    CollectFrames(300);
    EXPECT_EQ(pool->StreamBufferCount(kind), 7u);
    Finish();
    const u64 pending = DeferredFree::Get().PendingCount();
    pool->Collect();
    EXPECT_EQ(pool->StreamBufferCount(kind), 5u);
    // Released buffers are queued in the deferred free instead of being destroyed on the spot.
    EXPECT_EQ(DeferredFree::Get().PendingCount(), pending + 2);
    pool->Collect();
    EXPECT_EQ(pool->StreamBufferCount(kind), 4u) << "the count must exceed 4 for each release";
    EXPECT_EQ(g_staging_device_bytes.load(), 4 * 16 * MiB);
    // Leaves the frame counter at 3599, so the next Collect is frame 3600, the first on which the
    // remaining four may go.
    CollectFrames(3600 - pool->FrameCounter() - 1);
    EXPECT_EQ(pool->StreamBufferCount(kind), 4u);
    pool->Collect();
    EXPECT_EQ(pool->StreamBufferCount(kind), 2u);
    pool->Collect();
    EXPECT_EQ(pool->StreamBufferCount(kind), 0u);
    // The cursor went back with the set: a new request starts a fresh buffer.
    EXPECT_EQ(pool->Request(1 * KiB, kind, 256).offset, 0u);
    EXPECT_EQ(pool->StreamBufferCount(kind), 1u);
}

TEST_F(StagingPool, HeldDedicatedBuffersStayAndFreedOnesGoAfterTheirIdleFrames) {
    const auto kind = Render::MemoryUsage::HostUncached;
    const StagingAllocation held = pool->Request(4 * KiB, kind, 0, true);
    for (int i = 0; i < 3; ++i) {
        // Freed buffers on an unsubmitted tick cannot be reused, so the three rounds create three
        // buffers beside the held one.
        pool->FreeDeferred(pool->Request(4 * KiB, kind, 0, true));
    }
    ASSERT_EQ(pool->DedicatedSizes(kind).size(), 4u);
    Finish();
    CollectFrames(599);
    EXPECT_EQ(pool->DedicatedSizes(kind).size(), 4u);
    pool->Collect();
    EXPECT_EQ(pool->DedicatedSizes(kind).size(), 2u) << "two per frame";
    pool->Collect();
    EXPECT_EQ(pool->DedicatedSizes(kind).size(), 1u);
    CollectFrames(2000);
    ASSERT_EQ(pool->DedicatedSizes(kind).size(), 1u);
    pool->FreeDeferred(held);
    Finish();
    // Idle time runs from the free, not from the request: this buffer has already lived through
    // 2601 Collects, yet it survives 599 more and goes on the 600th.
    CollectFrames(599);
    EXPECT_EQ(pool->DedicatedSizes(kind).size(), 1u);
    pool->Collect();
    EXPECT_TRUE(pool->DedicatedSizes(kind).empty());
}

// Bytes written through an upload allocation reach a readback allocation through the GPU.
TEST_F(StagingPool, UploadAndReadbackMemoryCarryBytesThroughTheGpu) {
    constexpr u64 size = 64 * KiB;
    const StagingAllocation upload = pool->Request(size, Render::MemoryUsage::HostUncached, 16);
    const StagingAllocation readback =
        pool->Request(size, Render::MemoryUsage::HostCached, 0, true);
    ASSERT_NE(upload.mapped, nullptr);
    ASSERT_NE(readback.mapped, nullptr);
    std::vector<u8> bytes(size);
    // The u8 counter wraps after 255, so the pattern repeats every 256 bytes: index 248 holds 255
    // and index 249 holds 0.
    std::iota(bytes.begin(), bytes.end(), u8{7});
    std::memcpy(upload.mapped, bytes.data(), size);
    // Cleared so that a copy that never ran cannot pass the comparison.
    std::memset(readback.mapped, 0, size);

    // The upload may start anywhere inside a shared stream buffer, so the copy has to use the
    // allocation's offsets.
    const VkBufferCopy copy{upload.offset, readback.offset, size};
    Dispatch().vkCmdCopyBuffer(scheduler->CommandBuffer(), upload.buffer->Handle(),
                               readback.buffer->Handle(), 1, &copy);
    Finish();
    EXPECT_EQ(std::memcmp(readback.mapped, bytes.data(), size), 0);
    // Freed after the comparison, since the pool may hand the memory to someone else from here on.
    pool->FreeDeferred(readback);
}

// The ring under the pool: a full buffer is busy until the GPU passes the tick of its commit.
TEST_F(StagingPool, StreamBufferSpaceComesBackWhenTheGpuPassesIt) {
    StreamBuffer ring{*instance, *scheduler, Render::MemoryUsage::HostUncached, 64 * KiB};
    // The last argument says whether the call may wait. A request larger than the whole ring is
    // refused.
    EXPECT_FALSE(ring.Reserve(64 * KiB + 1, 0, false));
    ASSERT_TRUE(ring.Allocate(64 * KiB, 0, false).ok);
    EXPECT_EQ(ring.LastCommitTick(), scheduler->CurrentTick());
    EXPECT_FALSE(ring.Allocate(1, 0, false).ok);
    EXPECT_EQ(ring.Laps(), 1u);
    // Submits the tick on which the first lap was committed, so the GPU can pass it.
    scheduler->Flush();
    // Waiting is allowed: the reservation blocks until the GPU is done with the first lap.
    const auto again = ring.Allocate(1 * KiB, 0, true);
    EXPECT_TRUE(again.ok);
    EXPECT_EQ(again.offset, 0u);

    const u32 word = 0x12345678;
    // Copy returns the offset it wrote to, which is relative to the start of the ring's mapping.
    const u64 at = ring.Copy(&word, sizeof(word), 64);
    EXPECT_EQ(at % 64, 0u);
    EXPECT_EQ(std::memcmp(ring.MappedData() + at, &word, sizeof(word)), 0);
}

} // namespace
} // namespace Render::Vk
