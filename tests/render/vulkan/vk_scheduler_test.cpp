#include <atomic>
#include <chrono>
#include <thread>
#include <unordered_map>
#include <vector>
#include <gtest/gtest.h>
#include "common/assert.h"
#include "common/throw_scope.h"
#include "render/vulkan/vk_command_recorder.h"
#include "render/vulkan/vk_resource_pool.h"
#include "render/vulkan/vk_scheduler.h"
#include "render/vulkan/vk_semaphore.h"
#include "render/vulkan/vk_test_device.h"

namespace Render::Vk {
namespace {

using Test::VulkanDevice;

// The host raises a timeline semaphore as the GPU would at the end of a submission.
void HostSignal(const Semaphore& semaphore, u64 value) {
    const VkSemaphoreSignalInfo info{VK_STRUCTURE_TYPE_SEMAPHORE_SIGNAL_INFO, nullptr,
                                     semaphore.Handle(), value};
    ASSERT_EQ(Dispatch().vkSignalSemaphore(semaphore.GetDevice(), &info), VK_SUCCESS);
}

class Scheduling : public VulkanDevice, public ::testing::WithParamInterface<bool> {};

// The same sequence with submissions on the calling thread and through the recording thread.
TEST_P(Scheduling, FlushesAdvanceTicksAndDeferredWorkRunsInOrder) {
    Scheduler scheduler{*instance};
    if (GetParam()) {
        scheduler.EnableRecordingThread();
    }
    EXPECT_EQ(scheduler.CurrentTick(), 1u);
    EXPECT_EQ(scheduler.GpuTick(), 0u);
    std::vector<int> order;
    u64 last = scheduler.CurrentTick();
    for (int i = 0; i < 1000; ++i) {
        if (i % 100 == 0) {
            scheduler.DeferDelete([&order, i] { order.push_back(i); });
        }
        scheduler.Flush();
        EXPECT_EQ(scheduler.CurrentTick(), last + 1);
        EXPECT_LE(scheduler.GpuTick(), last);
        last = scheduler.CurrentTick();
    }
    // Waiting on the current tick submits it first.
    const u64 tick = scheduler.CurrentTick();
    scheduler.Wait(tick);
    EXPECT_GE(scheduler.GpuTick(), tick);
    EXPECT_EQ(scheduler.CurrentTick(), tick + 1);
    scheduler.RunCompletedOperations();
    ASSERT_EQ(order.size(), 10u);
    for (std::size_t i = 0; i < order.size(); ++i) {
        EXPECT_EQ(order[i], static_cast<int>(i) * 100);
    }
    // A passed tick is no reason to submit.
    scheduler.Wait(tick);
    EXPECT_EQ(scheduler.CurrentTick(), tick + 1);
}

TEST_P(Scheduling, DeferredOperationsMayFlushAndQueueMore) {
    Scheduler scheduler{*instance};
    if (GetParam()) {
        scheduler.EnableRecordingThread();
    }
    std::vector<int> ran;
    const u64 queued_at = scheduler.CurrentTick();
    scheduler.DeferDelete([&] {
        ran.push_back(1);
        // Both would deadlock if operations ran under the scheduler's locks.
        scheduler.DeferDelete([&] { ran.push_back(3); });
        scheduler.Flush();
    });
    scheduler.DeferDelete([&] { ran.push_back(2); });
    scheduler.RunCompletedOperations();
    EXPECT_TRUE(ran.empty()) << "ran before its tick was submitted";
    scheduler.Wait(queued_at);
    scheduler.RunCompletedOperations();
    ASSERT_GE(ran.size(), 2u);
    EXPECT_EQ(ran[0], 1);
    EXPECT_EQ(ran[1], 2);
    scheduler.Wait(scheduler.CurrentTick());
    scheduler.RunCompletedOperations();
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
}

INSTANTIATE_TEST_SUITE_P(Paths, Scheduling, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Recorder" : "Direct"; });

TEST_F(VulkanDevice, WaitPastTheCurrentTickAndTooManySemaphoresAssert) {
    Scheduler scheduler{*instance};
    TestCommon::ThrowOnAssertScope scope;
    EXPECT_THROW(scheduler.Wait(scheduler.CurrentTick() + 1), Common::AssertFailure);
    SubmitInfo info;
    for (u32 i = 0; i < SubmitInfo::MaxSignals - 1; ++i) {
        info.AddSignal(VK_NULL_HANDLE, 0);
    }
    EXPECT_THROW(info.AddSignal(VK_NULL_HANDLE, 0), Common::AssertFailure);
    for (u32 i = 0; i < SubmitInfo::MaxWaits; ++i) {
        info.AddWait(VK_NULL_HANDLE, 0);
    }
    EXPECT_THROW(info.AddWait(VK_NULL_HANDLE, 0), Common::AssertFailure);
}

TEST_F(VulkanDevice, FourWaitsInOneSubmission) {
    Scheduler scheduler{*instance};
    std::vector<std::unique_ptr<Semaphore>> others;
    SubmitInfo info;
    for (u32 i = 0; i < SubmitInfo::MaxWaits; ++i) {
        others.push_back(std::make_unique<Semaphore>(*instance));
        HostSignal(*others.back(), 5);
        info.AddWait(others.back()->Handle(), 5);
    }
    const u64 tick = scheduler.CurrentTick();
    scheduler.Flush(info);
    scheduler.Wait(tick);
    EXPECT_GE(scheduler.GpuTick(), tick);
}

TEST_F(VulkanDevice, PriorityOperationsRunOnTheRunnerAfterTheirTick) {
    std::atomic<int> ran{0};
    {
        Scheduler scheduler{*instance};
        scheduler.DeferPriorityOperation([&] { ran.fetch_add(1); });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(ran.load(), 0);
        scheduler.Flush();
        for (int i = 0; i < 5000 && ran.load() == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(ran.load(), 1);
        // Queued for a tick never submitted: destruction drops it without hanging.
        scheduler.DeferPriorityOperation([&] { ran.fetch_add(10); });
    }
    EXPECT_EQ(ran.load(), 1);
}

TEST_F(VulkanDevice, CommandPoolGrowsByFourAndReusesPassedSlots) {
    Semaphore semaphore{*instance};
    CommandPool pool{*instance, &semaphore};
    std::vector<VkCommandBuffer> first;
    for (int i = 0; i < 4; ++i) {
        first.push_back(pool.Commit());
    }
    EXPECT_EQ(pool.SlotCount(), 4u);
    // All four stamped with tick 1, which the GPU has not reached: grow.
    const VkCommandBuffer fifth = pool.Commit();
    EXPECT_EQ(pool.SlotCount(), 8u);
    EXPECT_EQ(std::count(first.begin(), first.end(), fifth), 0);
    for (int i = 0; i < 3; ++i) {
        pool.Commit();
    }
    // Tick 1 done: the first slots come back without growing (found after the refresh).
    semaphore.NextTick();
    HostSignal(semaphore, 1);
    EXPECT_EQ(pool.Commit(), first[0]);
    EXPECT_EQ(pool.SlotCount(), 8u);
}

// The CPU device never runs out of pool memory: a pool here holds 32 sets.
PFN_vkAllocateDescriptorSets real_allocate_sets = nullptr;
PFN_vkResetDescriptorPool real_reset_pool = nullptr;
std::unordered_map<VkDescriptorPool, u32> sets_in_pool;
VKAPI_ATTR VkResult VKAPI_CALL LimitedAllocateSets(VkDevice device,
                                                   const VkDescriptorSetAllocateInfo* info,
                                                   VkDescriptorSet* sets) {
    auto& used = sets_in_pool[info->descriptorPool];
    if (used + info->descriptorSetCount > 32) {
        return VK_ERROR_OUT_OF_POOL_MEMORY;
    }
    used += info->descriptorSetCount;
    return real_allocate_sets(device, info, sets);
}
VKAPI_ATTR VkResult VKAPI_CALL CountingResetPool(VkDevice device, VkDescriptorPool pool,
                                                 VkDescriptorPoolResetFlags flags) {
    sets_in_pool[pool] = 0;
    return real_reset_pool(device, pool, flags);
}

/// Heaps of 32-set pools and a layout of one storage buffer; the device's own calls are put
/// back when the test ends.
class LimitedDescriptorPools : public VulkanDevice {
protected:
    void SetUp() override {
        VulkanDevice::SetUp();
        if (IsSkipped()) {
            return;
        }
        real_allocate_sets = Dispatch().vkAllocateDescriptorSets;
        real_reset_pool = Dispatch().vkResetDescriptorPool;
        Dispatch().vkAllocateDescriptorSets = &LimitedAllocateSets;
        Dispatch().vkResetDescriptorPool = &CountingResetPool;
        sets_in_pool.clear();
        const VkDescriptorSetLayoutBinding binding{0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1,
                                                   VK_SHADER_STAGE_COMPUTE_BIT, nullptr};
        const VkDescriptorSetLayoutCreateInfo layout_info{
            VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO, nullptr, 0, 1, &binding};
        ASSERT_EQ(Dispatch().vkCreateDescriptorSetLayout(instance->GetDevice(), &layout_info,
                                                         nullptr, &layout),
                  VK_SUCCESS);
    }
    void TearDown() override {
        if (real_allocate_sets) {
            Dispatch().vkAllocateDescriptorSets = real_allocate_sets;
            Dispatch().vkResetDescriptorPool = real_reset_pool;
        }
        if (layout != VK_NULL_HANDLE) {
            Dispatch().vkDestroyDescriptorSetLayout(instance->GetDevice(), layout, nullptr);
        }
        VulkanDevice::TearDown();
    }

    static constexpr VkDescriptorPoolSize sizes[] = {{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 32}};
    VkDescriptorSetLayout layout = VK_NULL_HANDLE;
};

TEST_F(LimitedDescriptorPools, DescriptorHeapRetiresFullPoolsAndReusesPassedOnes) {
    Semaphore semaphore{*instance};
    std::vector<Common::UniqueFunction<void>> deferred;
    {
        DescriptorHeap heap{*instance, &semaphore, sizes, 32,
                            [&](Common::UniqueFunction<void> op) {
                                deferred.push_back(std::move(op));
                            }};
        const VkDescriptorPool first_pool = heap.CurrentPool();
        std::vector<VkDescriptorSet> sets;
        for (int i = 0; i < 32; ++i) {
            sets.push_back(heap.Commit(layout));
        }
        EXPECT_EQ(heap.RetiredPoolCount(), 0u);
        std::sort(sets.begin(), sets.end());
        EXPECT_EQ(std::unique(sets.begin(), sets.end()), sets.end());
        // Full: retired with tick 1 and a new pool, as the GPU has not passed it.
        heap.Commit(layout);
        EXPECT_EQ(heap.RetiredPoolCount(), 1u);
        EXPECT_NE(heap.CurrentPool(), first_pool);
        for (int i = 0; i < 31; ++i) {
            heap.Commit(layout);
        }
        semaphore.NextTick();
        HostSignal(semaphore, 1);
        semaphore.Refresh();
        heap.Commit(layout); // the second pool retires; the first is passed and reset
        EXPECT_EQ(heap.CurrentPool(), first_pool);
        EXPECT_EQ(heap.RetiredPoolCount(), 1u);
    }
    // The pool retired at tick 2 and the current one, whose sets are used at tick 2 too (never
    // submitted), were handed on, not waited for.
    ASSERT_EQ(deferred.size(), 2u);
    for (auto& op : deferred) {
        op();
    }
}

// Sets for lists played later (a run's part): a pool filled by the part is kept while the
// lists are not played, even when a flush between two pieces let the GPU pass the tick at
// which the part filled it, and after the play until the GPU passed the submission that
// played them.
TEST_F(LimitedDescriptorPools, DescriptorHeapKeepsAPoolOfListsNotPlayedUntilTheirSubmissionIsPassed) {
    Semaphore semaphore{*instance};
    std::vector<Common::UniqueFunction<void>> deferred;
    const auto pass = [&](u64 tick) {
        semaphore.NextTick();
        HostSignal(semaphore, tick);
        semaphore.Refresh();
    };
    {
        DescriptorHeap heap{*instance, &semaphore, sizes, 32,
                            [&](Common::UniqueFunction<void> op) {
                                deferred.push_back(std::move(op));
                            }};
        const auto fill = [&](u32 sets) {
            for (u32 i = 0; i < sets; ++i) {
                heap.Commit(layout);
            }
        };
        // The part fills its first pool at tick 1 and goes on in a second.
        heap.Hold();
        const VkDescriptorPool first_pool = heap.CurrentPool();
        fill(33);
        EXPECT_EQ(heap.OldestRetiredLastUse(), DescriptorHeap::NotPlayed);
        // A draw between two pieces flushed: tick 1 is submitted and passed. The part's
        // second pool fills; the first one is not reset, its sets wait for their piece.
        pass(1);
        fill(32);
        EXPECT_NE(heap.CurrentPool(), first_pool);
        EXPECT_EQ(heap.RetiredPoolCount(), 2u);
        // The pieces are played into the command buffer of tick 2.
        heap.Release(2);
        EXPECT_FALSE(heap.Held());
        EXPECT_EQ(heap.OldestRetiredLastUse(), 2u);
        EXPECT_EQ(heap.CurrentPoolLastUse(), 2u);
        // Tick 2 not passed: the next full pool takes a new one.
        fill(32);
        EXPECT_NE(heap.CurrentPool(), first_pool);
        EXPECT_EQ(heap.RetiredPoolCount(), 3u);
        // Passed: the first pool is reset and used again.
        pass(2);
        fill(32);
        EXPECT_EQ(heap.CurrentPool(), first_pool);
        EXPECT_EQ(sets_in_pool[first_pool], 32u);
        EXPECT_EQ(heap.RetiredPoolCount(), 3u);
        // Held again, the current pool's sets wait for their lists too.
        heap.Hold();
        heap.Commit(layout);
        EXPECT_EQ(heap.CurrentPoolLastUse(), DescriptorHeap::NotPlayed);
        heap.Release(3);
    }
    // Every pool was either destroyed at once (passed) or handed on.
    for (auto& op : deferred) {
        op();
    }
    EXPECT_FALSE(deferred.empty());
}

PFN_vkCmdBeginRendering real_begin_rendering = nullptr;
u32 renderings_begun = 0;
VKAPI_ATTR void VKAPI_CALL CountingBeginRendering(VkCommandBuffer cmd,
                                                  const VkRenderingInfo* info) {
    ++renderings_begun;
    real_begin_rendering(cmd, info);
}

TEST_P(Scheduling, OneRenderingPerStateByteForByte) {
    auto& allocator = instance->GetAllocator();
    const auto image_info =
        Vk::Test::Image2D(VK_FORMAT_R8G8B8A8_UNORM, 16, 16, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
    VkImage image;
    MemoryAllocator::Allocation* allocation;
    ASSERT_EQ(allocator.CreateImage(image_info, {}, &image, &allocation), VK_SUCCESS);
    const VkDevice device = instance->GetDevice();
    const VkImageViewCreateInfo view_info{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO, nullptr, 0,
                                          image, VK_IMAGE_VIEW_TYPE_2D, image_info.format, {},
                                          {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1}};
    VkImageView view;
    ASSERT_EQ(Dispatch().vkCreateImageView(device, &view_info, nullptr, &view), VK_SUCCESS);
    real_begin_rendering = Dispatch().vkCmdBeginRendering;
    Dispatch().vkCmdBeginRendering = &CountingBeginRendering;
    renderings_begun = 0;
    {
        Scheduler scheduler{*instance};
        const VkImageMemoryBarrier2 to_attachment{
            VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2, nullptr, VK_PIPELINE_STAGE_2_NONE, 0,
            VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
            VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
            VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_QUEUE_FAMILY_IGNORED,
            VK_QUEUE_FAMILY_IGNORED, image, {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1}};
        const VkDependencyInfo dep{VK_STRUCTURE_TYPE_DEPENDENCY_INFO, nullptr, 0, 0, nullptr, 0,
                                   nullptr, 1, &to_attachment};
        Dispatch().vkCmdPipelineBarrier2(scheduler.CommandBuffer(), &dep);
        if (GetParam()) {
            scheduler.EnableRecordingThread();
            scheduler.ClearDirectMode();
        }
        RenderState state{};
        state.colour[0] = {reinterpret_cast<u64>(view), VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                           {0, 0, 0, 0}, 1};
        state.colour_count = 1;
        state.width = state.height = 16;
        state.layers = 1;
        scheduler.BeginRendering(state);
        scheduler.BeginRendering(state);
        state.reserved[3] = 1; // any byte makes another rendering
        scheduler.BeginRendering(state);
        EXPECT_EQ(scheduler.RenderingCount(), 2u);
        scheduler.Wait(scheduler.CurrentTick()); // ends the rendering, submits, waits
        EXPECT_FALSE(scheduler.IsRendering());
    }
    Dispatch().vkCmdBeginRendering = real_begin_rendering;
    EXPECT_EQ(renderings_begun, 2u);
    Dispatch().vkDestroyImageView(device, view, nullptr);
    allocator.DestroyImage(image, allocation);
}

} // namespace
} // namespace Render::Vk
