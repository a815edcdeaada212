#include <cstdlib>
#include <cstring>
#include <memory>
#include <gtest/gtest.h>
#include "render/buffer_cache/buffer.h"
#include "render/texture_cache/image.h"
#include "render/vulkan/vk_runtime.h"
#include "render/vulkan/vk_scheduler.h"
#include "render/vulkan/vk_test_device.h"
#include "support/log_capture.h"

namespace Render::Vk {
namespace {

constexpr u64 CopyStage = VK_PIPELINE_STAGE_2_COPY_BIT;
constexpr u64 TransferRead = VK_ACCESS_2_TRANSFER_READ_BIT;
constexpr u64 TransferWrite = VK_ACCESS_2_TRANSFER_WRITE_BIT;

// The runtime's tests run with synchronisation validation: a missing barrier is a message.
class RuntimeTest : public Test::RuntimeDevice {
protected:
    void SetUp() override {
        RuntimeDevice::SetUp();
        if (!IsSkipped()) {
            counters_before = ThreadRuntimeCounters();
        }
    }

    std::unique_ptr<Buffer> MakeBuffer(u64 size, Render::MemoryUsage usage = Render::MemoryUsage::HostCached) {
        return std::make_unique<Buffer>(*instance, 0, size, usage);
    }

    /// A copy recorded straight into the main command buffer, then tracked.
    void RawCopy(Buffer& src, Buffer& dst, u64 src_offset, u64 dst_offset, u64 size) {
        const VkBufferCopy region{src_offset, dst_offset, size};
        Dispatch().vkCmdCopyBuffer(scheduler->CommandBuffer(), src.Handle(), dst.Handle(), 1,
                                   &region);
        runtime->TrackBufferAccess(src, src_offset, size, CopyStage, TransferRead, false);
        runtime->TrackBufferAccess(dst, dst_offset, size, CopyStage, TransferWrite, false);
    }

    u64 Barriers() const { return ThreadRuntimeCounters().barriers - counters_before.barriers; }

    RuntimeCounters counters_before{};
};

TEST_F(RuntimeTest, HazardsFollowTheAccessClassesWithinAnEpoch) {
    auto buffer = MakeBuffer(0x10000);
    struct Case {
        const char* what;
        u64 first_offset, first_size, first_access;
        u64 second_offset, second_size;
        bool second_writes;
        bool hazard;
    };
    const Case cases[] = {
        {"read after write in a shared 256-byte unit", 0, 100, TransferWrite, 200, 100, false,
         true},
        {"read after write in another unit", 0, 256, TransferWrite, 256, 256, false, false},
        {"read after read", 0, 0x1000, TransferRead, 0, 0x1000, false, false},
        {"write after read", 0, 0x1000, TransferRead, 0x800, 16, true, true},
        {"write after write", 0x4000, 4, TransferWrite, 0x4000, 4, true, true},
        {"host and indirect reads belong to no class", 0, 0x1000,
         VK_ACCESS_2_HOST_READ_BIT | VK_ACCESS_2_INDIRECT_COMMAND_READ_BIT, 0, 0x1000, true,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        runtime->FlushBarriers();
        runtime->TrackBufferAccess(*buffer, c.first_offset, c.first_size, CopyStage,
                                   c.first_access, false);
        EXPECT_EQ(c.second_writes ? runtime->WriteHazard(*buffer, c.second_offset, c.second_size)
                                  : runtime->ReadHazard(*buffer, c.second_offset, c.second_size),
                  c.hazard);
        // Every access is a use of the command buffer.
        EXPECT_TRUE(buffer->UseTracker().Overlaps(c.first_offset, c.first_offset + c.first_size,
                                                  runtime->CurrentSerial()));
    }
}

TEST_F(RuntimeTest, TrackingAccumulatesTheBarrierAndAFlushStartsAnEpoch) {
    auto buffer = MakeBuffer(0x1000);
    EXPECT_EQ(runtime->barrier_epoch, 1u);
    EXPECT_TRUE(runtime->non_dispatch_access_pending);

    // Nothing pending: no barrier, the epoch stays, an open rendering stays open.
    runtime->non_dispatch_access_pending = false;
    runtime->FlushBarriers();
    EXPECT_EQ(runtime->barrier_epoch, 1u);
    EXPECT_EQ(Barriers(), 0u);

    runtime->TrackBufferAccess(*buffer, 0, 64, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                               VK_ACCESS_2_SHADER_READ_BIT | VK_ACCESS_2_SHADER_WRITE_BIT, true);
    EXPECT_FALSE(runtime->non_dispatch_access_pending);
    // An indirect read adds its stage; only write bits reach the source access.
    runtime->TrackBufferAccess(*buffer, 64, 64, VK_PIPELINE_STAGE_2_DRAW_INDIRECT_BIT,
                               VK_ACCESS_2_INDIRECT_COMMAND_READ_BIT, false);
    EXPECT_TRUE(runtime->non_dispatch_access_pending);
    EXPECT_EQ(runtime->memory_barrier.srcStageMask,
              VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_2_DRAW_INDIRECT_BIT);
    EXPECT_EQ(runtime->memory_barrier.srcAccessMask, VK_ACCESS_2_SHADER_WRITE_BIT);

    runtime->FlushBarriers();
    EXPECT_EQ(runtime->barrier_epoch, 2u);
    EXPECT_EQ(Barriers(), 1u);
    EXPECT_FALSE(runtime->non_dispatch_access_pending);
    EXPECT_EQ(runtime->memory_barrier.srcStageMask, 0u);
    EXPECT_EQ(runtime->memory_barrier.srcAccessMask, 0u);
    EXPECT_FALSE(runtime->ReadHazard(*buffer, 0, 64));

    // The same access again in the new epoch is tracked again, not taken for the old one.
    runtime->TrackBufferAccess(*buffer, 0, 64, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                               VK_ACCESS_2_SHADER_READ_BIT | VK_ACCESS_2_SHADER_WRITE_BIT, true);
    EXPECT_TRUE(runtime->ReadHazard(*buffer, 0, 64));
}

TEST_F(RuntimeTest, AFlushInsideARenderingEndsItAndSaysWhy) {
    auto buffer = MakeBuffer(0x1000);
    ImageInfo info;
    info.width = info.height = 16;
    Image image{*instance, info};
    runtime->TransitionImage(image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                             VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                             VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
    runtime->FlushBarriers();
    VkImageViewCreateInfo view_info{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    view_info.image = image.Handle();
    view_info.viewType = VK_IMAGE_VIEW_TYPE_2D;
    view_info.format = info.format;
    view_info.subresourceRange = image.WholeRange();
    VkImageView view = VK_NULL_HANDLE;
    ASSERT_EQ(Dispatch().vkCreateImageView(instance->GetDevice(), &view_info, nullptr, &view),
              VK_SUCCESS);
    RenderState state{};
    state.colour[0].view = reinterpret_cast<u64>(view);
    state.colour[0].layout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    state.colour_count = 1;
    state.width = state.height = 16;
    state.layers = 1;
    scheduler->CommandBuffer();

    const auto& c = ThreadRuntimeCounters();
    scheduler->BeginRendering(state);
    runtime->TrackBufferAccess(*buffer, 0, 16, CopyStage, TransferWrite, false);
    runtime->FlushBarriers();
    EXPECT_FALSE(scheduler->IsRendering());
    EXPECT_EQ(c.passes_ended_by_buffer_barriers - counters_before.passes_ended_by_buffer_barriers,
              1u);

    scheduler->BeginRendering(state);
    runtime->TransitionImage(image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                             VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
                             VK_ACCESS_2_SHADER_READ_BIT);
    runtime->FlushBarriers();
    EXPECT_FALSE(scheduler->IsRendering());
    EXPECT_EQ(c.passes_ended_by_colour_barriers - counters_before.passes_ended_by_colour_barriers,
              1u);
    Finish();
    Dispatch().vkDestroyImageView(instance->GetDevice(), view, nullptr);
}

TEST_F(RuntimeTest, TransitionsSkipRepeatedReadsButNeverWrites) {
    ImageInfo info;
    info.width = info.height = 8;
    info.mip_levels = 2;
    Image image{*instance, info};
    constexpr auto Fragment = VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT;
    constexpr auto Read = VK_ACCESS_2_SHADER_READ_BIT;

    EXPECT_TRUE(runtime->TransitionImage(image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, CopyStage,
                                         TransferWrite));
    // A write always reaches the image's own record, which asks for a barrier after a write.
    EXPECT_TRUE(runtime->TransitionImage(image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, CopyStage,
                                         TransferWrite));
    EXPECT_EQ(runtime->image_barriers.size(), 2u);
    EXPECT_TRUE(
        runtime->TransitionImage(image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, Fragment, Read));
    EXPECT_FALSE(
        runtime->TransitionImage(image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, Fragment, Read));
    EXPECT_EQ(runtime->image_barriers.size(), 3u);
    // The same read at a stage the image was not made visible to needs a barrier of its own.
    EXPECT_TRUE(runtime->TransitionImage(image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                                         VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, Read));
    const auto& last = runtime->image_barriers.back();
    EXPECT_EQ(last.oldLayout, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    EXPECT_EQ(last.srcStageMask, Fragment);

    // One level: one barrier for that level; the whole image then moves level by level.
    runtime->FlushBarriers();
    EXPECT_TRUE(runtime->TransitionImage(image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, CopyStage,
                                         TransferRead, SubresourceRange{1, 0, 1, 1}));
    ASSERT_EQ(runtime->image_barriers.size(), 1u);
    EXPECT_EQ(runtime->image_barriers[0].subresourceRange.baseMipLevel, 1u);
    EXPECT_EQ(runtime->image_barriers[0].subresourceRange.levelCount, 1u);
    EXPECT_TRUE(runtime->TransitionImage(image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, CopyStage,
                                         TransferRead));
    ASSERT_EQ(runtime->image_barriers.size(), 2u);
    EXPECT_EQ(runtime->image_barriers[1].subresourceRange.baseMipLevel, 0u);
    // A range from a guest command past the image's levels queues nothing.
    EXPECT_FALSE(runtime->TransitionImage(image, VK_IMAGE_LAYOUT_GENERAL, CopyStage,
                                          TransferWrite, SubresourceRange{5, 0, 1, 1}));
    Finish();
}

// Two copies through one buffer: the second reads what the first wrote.
TEST_F(RuntimeTest, SyncValidationSeesACopyThatSkipsTheBarrier) {
    auto a = MakeBuffer(0x1000);
    auto b = MakeBuffer(0x1000);
    auto c = MakeBuffer(0x1000);
    for (const bool flush : {true, false}) {
        SCOPED_TRACE(flush ? "with FlushBarriers" : "without FlushBarriers");
        const u64 before = ValidationMessageCount();
        log->Clear();
        RawCopy(*a, *b, 0, 0, 0x100);
        ASSERT_TRUE(runtime->ReadHazard(*b, 0, 0x100));
        if (flush) {
            runtime->FlushBarriers();
        }
        RawCopy(*b, *c, 0, 0, 0x100);
        Finish();
        EXPECT_EQ(ValidationMessageCount() - before, flush ? 0u : 1u);
        EXPECT_EQ(log->Contains("SYNC-HAZARD-READ-AFTER-WRITE"), !flush);
    }
    messages_before = ValidationMessageCount();
}

TEST(BarrierStatistics, WritesTheTalliesRankedEveryTenSeconds) {
    ::Test::LogCapture log;
    BarrierStatistics stats;
    VkImageMemoryBarrier2 image{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
    image.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    image.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    image.dstAccessMask = TransferWrite;
    stats.Count(false, TransferWrite, CopyStage, {});
    stats.WriteOut(1);
    EXPECT_TRUE(log.Contains("Barriers: 1 outside a pass, writes { TransferWrite }"));
    log.Clear();
    stats.Count(true, 0, VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, {&image, 1});
    stats.Count(true, 0, VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, {&image, 1});
    stats.Count(false, 0, CopyStage, {});
    stats.WriteOut(1 + BarrierStatistics::WriteInterval - 1);
    EXPECT_EQ(log.Lines().size(), 0u);
    stats.WriteOut(1 + BarrierStatistics::WriteInterval);
    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].text.find("Image barriers: 2 ending a pass, Undefined -> "
                                 "TransferDstOptimal, None -> { TransferWrite }"),
              std::string::npos);
    EXPECT_NE(lines[1].text.find("Barriers: 2 ending a pass, writes None, stages "
                                 "{ FragmentShader }, with image barriers"),
              std::string::npos);
    EXPECT_NE(lines[2].text.find("Barriers: 1 outside a pass, writes None, stages { Copy }"),
              std::string::npos);
}

} // namespace
} // namespace Render::Vk
