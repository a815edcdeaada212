#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include "render/buffer_cache/buffer.h"
#include "render/texture_cache/image.h"
#include "render/texture_cache/image_memory.h"
#include "render/vulkan/deferred_free.h"
#include "render/vulkan/memory_block_use.h"
#include "render/vulkan/vk_scheduler.h"
#include "render/vulkan/vk_test_device.h"
#include "support/wait.h"

namespace Render::Vk {
namespace {

using namespace std::chrono_literals;

/// Buffers and images released on the CPU device while the main scheduler gates the frees.
class DeferredFreeOnDevice : public Test::VulkanDevice {
protected:
    void SetUp() override {
        VulkanDevice::SetUp();
        if (IsSkipped()) {
            return;
        }
        scheduler = std::make_unique<Scheduler>(*instance);
        allocations_before = instance->GetAllocator().GetStatistics().allocation_count;
    }
    void TearDown() override {
        if (scheduler) {
            scheduler.reset();
            Dispatch().vkDeviceWaitIdle(instance->GetDevice());
            DeferredFree::Get().Drain();
        }
        VulkanDevice::TearDown();
    }

    /// A buffer and an image made and released; notes what the image's block holds without it.
    void MakeAndRelease() {
        auto buffer = std::make_unique<Render::Buffer>(*instance, 0, 256 << 10,
                                                       Render::MemoryUsage::DeviceLocal, "released");
        UniqueImage image{instance->GetDevice(), &instance->GetAllocator()};
        image.Create(Vk::Test::Image2D(VK_FORMAT_R8G8B8A8_UNORM, 64, 64, VK_IMAGE_USAGE_SAMPLED_BIT));
        image_block = reinterpret_cast<u64>(
            instance->GetAllocator().GetAllocationInfo(image.allocation).memory);
        const auto image_record = MemoryBlockUse::Get().Find(image_block);
        ASSERT_TRUE(image_record);
        EXPECT_GE(image_record->in_use, static_cast<s64>(image.size_bytes));
        image_use_after_free = image_record->in_use - static_cast<s64>(image.size_bytes);
        image_bytes = image.size_bytes;
        image.Release();
        buffer.reset();
    }

    /// Freed: the allocator holds no more than before, and the image's block is back to what
    /// it held without the image (the buffer's dedicated block is gone with it).
    void ExpectAllFreed() {
        EXPECT_EQ(instance->GetAllocator().GetStatistics().allocation_count, allocations_before);
        const auto record = MemoryBlockUse::Get().Find(image_block);
        if (record) {
            EXPECT_EQ(record->in_use, image_use_after_free);
        }
    }

    std::unique_ptr<Scheduler> scheduler;
    u64 allocations_before = 0;
    u64 image_block = 0;
    s64 image_use_after_free = 0;
    u64 image_bytes = 0;
};

TEST_F(DeferredFreeOnDevice, ReleasesAreFreedWhileRunningOnceFramesAndTheGpuHavePassed) {
    auto& frees = DeferredFree::Get();
    const auto released = std::chrono::steady_clock::now();
    MakeAndRelease();
    ASSERT_EQ(frees.PendingCount(), 2u);
    EXPECT_GE(frees.PendingBytes(), image_bytes + (256 << 10));
    scheduler->Wait(scheduler->CurrentTick());
    std::this_thread::sleep_for(60ms);
    // Past 2 s the frees may go without frames: a loaded machine only skips the check.
    if (std::chrono::steady_clock::now() - released < 1500ms) {
        EXPECT_EQ(frees.PendingCount(), 2u) << "freed before two frames were presented";
    }

    frees.AdvanceFrame();
    frees.AdvanceFrame();
    // The gate is the tick recorded when the frees became eligible: submit it and wait.
    EXPECT_GE(::Test::MsUntil([&] {
                  scheduler->Wait(scheduler->CurrentTick());
                  return frees.PendingCount() == 0;
              }),
              0.0);
    EXPECT_EQ(frees.PendingBytes(), 0u);
    ExpectAllFreed();
}

TEST_F(DeferredFreeOnDevice, DrainAtShutdownFreesWhatTheGpuHasNotPassed) {
    MakeAndRelease();
    ASSERT_EQ(DeferredFree::Get().PendingCount(), 2u);
    // As the instance's teardown does: the device is idle, then everything goes.
    Dispatch().vkDeviceWaitIdle(instance->GetDevice());
    DeferredFree::Get().Drain();
    EXPECT_EQ(DeferredFree::Get().PendingCount(), 0u);
    EXPECT_EQ(DeferredFree::Get().PendingBytes(), 0u);
    ExpectAllFreed();
}

/// Bytes of the named tally category, 0 when it does not exist.
s64 TallyBytes(std::string_view name) {
    for (const auto& category : MemoryTally::Get().Snapshot()) {
        if (category.name == name) {
            return category.bytes;
        }
    }
    return 0;
}

TEST_F(DeferredFreeOnDevice, DeviceLocalBuffersBookTheirCategoryUntilReleasedIntoTheFreedRing) {
    constexpr std::string_view Category = "tally test  (DeviceLocal)";
    const s64 before = TallyBytes(Category);
    auto first = std::make_unique<Render::Buffer>(*instance, 0, 1 << 20,
                                                  Render::MemoryUsage::DeviceLocal, "tally test 1");
    auto second = std::make_unique<Render::Buffer>(*instance, 0, 2 << 20,
                                                   Render::MemoryUsage::DeviceLocal, "tally test 22");
    // Lavapipe's only memory type is device-local.
    EXPECT_GE(TallyBytes(Category) - before, 3 << 20);
    EXPECT_NE(DescribeGpuMemoryUse().find("tally test  (DeviceLocal)"), std::string::npos);

    const u64 address = first->BufferDeviceAddress();
    first.reset();
    EXPECT_GE(TallyBytes(Category) - before, 2 << 20) << "the other buffer keeps its bytes";
    EXPECT_LT(TallyBytes(Category) - before, 3 << 20);
    const std::string freed = DescribeFreedBuffer(address + 0x40);
    EXPECT_NE(freed.find(fmt::format("FREED buffer {:#x}+0x100000 (+0x40)", address)),
              std::string::npos)
        << freed;
    second.reset();
    EXPECT_EQ(TallyBytes(Category), before);
}

TEST_F(DeferredFreeOnDevice, ImageMemoryIsBookedAndPoolsDescribed) {
    auto& allocator = instance->GetAllocator();
    ResetImageMemoryForTest();
    EXPECT_EQ(DescribeImagePools(allocator), "");
    {
        // An image's memory is booked at creation and taken back at release.
        UniqueImage image(instance->GetDevice(), &allocator);
        image.Create(Vk::Test::Image2D(VK_FORMAT_R8G8B8A8_UNORM, 1024, 1024,
                                       VK_IMAGE_USAGE_SAMPLED_BIT |
                                           VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT));
        EXPECT_GE(BookedImageBytes(), 4 << 20);
        EXPECT_NE(DescribeImageMemoryByFormat().find("target 1024x1024 R8G8B8A8Unorm x1 4 MB"),
                  std::string::npos);
    }
    EXPECT_EQ(BookedImageBytes(), 0);

    const auto info =
        Vk::Test::Image2D(VK_FORMAT_BC1_RGBA_UNORM_BLOCK, 256, 256, VK_IMAGE_USAGE_SAMPLED_BIT);
    const auto type = allocator.FindMemoryTypeForImage(info, MemoryUsage::DeviceLocal);
    ASSERT_TRUE(type);
    MemoryPool* pool = allocator.CreatePool(*type, 16 << 20, true);
    ASSERT_NE(pool, nullptr);
    VkImage image = VK_NULL_HANDLE;
    MemoryAllocator::Allocation* allocation = nullptr;
    AllocationCreateInfo alloc;
    alloc.pool = pool;
    ASSERT_EQ(allocator.CreateImage(info, alloc, &image, &allocation), VK_SUCCESS);
    // The allocator's own image pools are described. Only the second: no leading separator.
    auto& pools = allocator.GetImagePools().pools;
    MemoryPool* const kept[2] = {pools[0].load(), pools[1].load()};
    pools[0] = nullptr;
    pools[1] = pool;
    EXPECT_EQ(DescribeImagePools(allocator), "1 blocks 16 MB, 1 images 0 MB");
    pools[0] = pool;
    EXPECT_EQ(DescribeImagePools(allocator),
              "1 blocks 16 MB, 1 images 0 MB; 1 blocks 16 MB, 1 images 0 MB");
    pools[0] = kept[0];
    pools[1] = kept[1];
    allocator.DestroyImage(image, allocation);
    allocator.DestroyPool(pool);
    ResetImageMemoryForTest();
}

} // namespace
} // namespace Render::Vk
