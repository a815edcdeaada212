/*
 * Exercises the runtime that records barriers, copies, fills and image transitions, mostly on a
 * test device, and compares bytes read back with computed patterns. The fixtures build on one
 * another: RuntimeTest snapshots the counters, RuntimeCopyTest adds patterned host-readable
 * buffers, and BackingTest swaps in a blit helper that notes calls instead of drawing. Tracking an
 * access adds it to the pending barrier and to the current epoch, hazard queries compare a range
 * with that epoch, and a flush with something pending records the barrier and opens the next
 * epoch. Many expectations hold only while the work stays in one command buffer, so the places of
 * Finish and Flush matter. Buffer contents are read after Finish, while counters and queued
 * barriers are read during recording.
 */
#include <cstdlib>
#include <cstring>
#include <memory>
#include <gtest/gtest.h>
#include <algorithm>
#include <vector>
#include "common/assert.h"
#include "common/throw_scope.h"
#include "render/buffer_cache/buffer.h"
#include "render/texture_cache/blit_helper.h"
#include "render/texture_cache/image.h"
#include "render/vulkan/vk_command_recorder.h"
#include "render/vulkan/vk_runtime.h"
#include "render/vulkan/vk_scheduler.h"
#include "render/vulkan/vk_test_device.h"
#include "support/log_capture.h"

namespace Render::Vk {
namespace {

// Held as u64 so that the 64-bit synchronization2 flags fit the case tables and the runtime's
// stage and access arguments without a cast.
constexpr u64 CopyStage = VK_PIPELINE_STAGE_2_COPY_BIT;
constexpr u64 TransferRead = VK_ACCESS_2_TRANSFER_READ_BIT;
constexpr u64 TransferWrite = VK_ACCESS_2_TRANSFER_WRITE_BIT;

// The runtime's tests run with synchronisation validation: a missing barrier is a message.
class RuntimeTest : public Test::RuntimeDevice {
protected:
    void SetUp() override {
        RuntimeDevice::SetUp();
        // A skip raised in the base SetUp returns only from that function, so it has to be asked
        // for here. The snapshot comes after the base setup, which keeps barriers counted before
        // that point out of Barriers().
        if (!IsSkipped()) {
            counters_before = ThreadRuntimeCounters();
        }
    }

    // The default is host-cached memory because the copy tests fill buffers and read them back
    // through MappedData().
    std::unique_ptr<Buffer> MakeBuffer(u64 size,
                                       Render::MemoryUsage usage = Render::MemoryUsage::HostCached) {
        return std::make_unique<Buffer>(*instance, 0, size, usage);
    }

    /// A copy recorded straight into the main command buffer, then tracked.
    void RawCopy(Buffer& src, Buffer& dst, u64 src_offset, u64 dst_offset, u64 size) {
        // No hazard query and no flush happen here, unlike in Runtime::CopyBuffer. The caller
        // decides whether FlushBarriers comes first, which is what the synchronisation validation
        // test depends on.
        const VkBufferCopy region{src_offset, dst_offset, size};
        Dispatch().vkCmdCopyBuffer(scheduler->CommandBuffer(), src.Handle(), dst.Handle(), 1,
                                   &region);
        // Both sides are tracked: the read of the source matters to a later write of it, the write
        // of the destination to any later access.
        runtime->TrackBufferAccess(src, src_offset, size, CopyStage, TransferRead, false);
        runtime->TrackBufferAccess(dst, dst_offset, size, CopyStage, TransferWrite, false);
    }

    // Counts from SetUp onwards. A test that wants the barriers of one step takes this value
    // before the step and subtracts.
    u64 Barriers() const { return ThreadRuntimeCounters().barriers - counters_before.barriers; }

    RuntimeCounters counters_before{};
};

TEST_F(RuntimeTest, HazardsFollowTheAccessClassesWithinAnEpoch) {
    auto buffer = MakeBuffer(0x10000);
    // The first access is tracked with its mask. The second is a question put to WriteHazard or
    // ReadHazard and is not tracked itself.
    struct Case {
        const char* what;
        u64 first_offset, first_size, first_access;
        u64 second_offset, second_size;
        bool second_writes;
        bool hazard;
    };
    // Ranges are compared in 256-byte units, not bytes. In the first case bytes 0 to 99 and 200 to
    // 299 do not overlap, yet both touch the unit 0 to 255, so a hazard is reported. In the second
    // case 0 to 255 and 256 to 511 share no unit, so none is.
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
        // One buffer serves all the cases. The flush starts a new epoch, so an access tracked by
        // the previous case cannot count as a hazard in this one.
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
    // A new runtime starts in epoch 1 with the non-dispatch flag already set, so the flag has to
    // be cleared by hand below before a flush can find nothing pending.
    EXPECT_EQ(runtime->barrier_epoch, 1u);
    EXPECT_TRUE(runtime->non_dispatch_access_pending);

    // Nothing pending: no barrier, the epoch stays, an open rendering stays open.
    runtime->non_dispatch_access_pending = false;
    runtime->FlushBarriers();
    EXPECT_EQ(runtime->barrier_epoch, 1u);
    EXPECT_EQ(Barriers(), 0u);

    runtime->TrackBufferAccess(*buffer, 0, 64, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                               VK_ACCESS_2_SHADER_READ_BIT | VK_ACCESS_2_SHADER_WRITE_BIT, true);
    // The last argument marks the access as coming from a dispatch, which leaves the flag clear.
    // The indirect read below passes false and sets it.
    EXPECT_FALSE(runtime->non_dispatch_access_pending);
    // An indirect read adds its stage; only write bits reach the source access.
    runtime->TrackBufferAccess(*buffer, 64, 64, VK_PIPELINE_STAGE_2_DRAW_INDIRECT_BIT,
                               VK_ACCESS_2_INDIRECT_COMMAND_READ_BIT, false);
    EXPECT_TRUE(runtime->non_dispatch_access_pending);
    // Stages are OR-ed together over the accesses of the epoch, including that of the indirect
    // read, since a later write must wait for the reads as well.
    EXPECT_EQ(runtime->memory_barrier.srcStageMask,
              VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_2_DRAW_INDIRECT_BIT);
    // Of the three access bits tracked, shader read, shader write and indirect read, just the
    // shader write remains: only writes have to be made available by a barrier.
    EXPECT_EQ(runtime->memory_barrier.srcAccessMask, VK_ACCESS_2_SHADER_WRITE_BIT);

    runtime->FlushBarriers();
    EXPECT_EQ(runtime->barrier_epoch, 2u);
    EXPECT_EQ(Barriers(), 1u);
    EXPECT_FALSE(runtime->non_dispatch_access_pending);
    // The flush empties both masks, so the next barrier does not wait again for stages that this
    // one has covered.
    EXPECT_EQ(runtime->memory_barrier.srcStageMask, 0u);
    EXPECT_EQ(runtime->memory_barrier.srcAccessMask, 0u);
    // The write of bytes 0 to 63 belongs to epoch 1. In epoch 2 it lies behind the barrier and is
    // no hazard.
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
    // Records the transition to the attachment layout before the rendering opens, so that the
    // flush inside the first rendering finds a buffer access and no image barrier.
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
    // The render state keeps the view as a plain 64-bit number, hence the cast of the handle.
    state.colour[0].view = reinterpret_cast<u64>(view);
    state.colour[0].layout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    state.colour_count = 1;
    state.width = state.height = 16;
    state.layers = 1;
    scheduler->CommandBuffer();

    // A reference, not a copy: the counts read through it below include what the flushes have
    // added since.
    const auto& c = ThreadRuntimeCounters();
    scheduler->BeginRendering(state);
    runtime->TrackBufferAccess(*buffer, 0, 16, CopyStage, TransferWrite, false);
    runtime->FlushBarriers();
    EXPECT_FALSE(scheduler->IsRendering());
    // Only the buffer write was pending at this flush, so the ended rendering is put down to
    // buffer barriers.
    EXPECT_EQ(c.passes_ended_by_buffer_barriers - counters_before.passes_ended_by_buffer_barriers,
              1u);

    // The flush above closed the rendering, so a second one is opened to see the other reason.
    // This time an image leaving the colour attachment layout is what is pending.
    scheduler->BeginRendering(state);
    runtime->TransitionImage(image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                             VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
                             VK_ACCESS_2_SHADER_READ_BIT);
    runtime->FlushBarriers();
    EXPECT_FALSE(scheduler->IsRendering());
    EXPECT_EQ(c.passes_ended_by_colour_barriers - counters_before.passes_ended_by_colour_barriers,
              1u);
    // The recorded renderings refer to the view, and Vulkan forbids destroying a view while
    // submitted work still uses it, so the wait comes first.
    Finish();
    Dispatch().vkDestroyImageView(instance->GetDevice(), view, nullptr);
}

TEST_F(RuntimeTest, TransitionsSkipRepeatedReadsButNeverWrites) {
    SetSharedReadsForTest(false); // reads keep their own stage and access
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
    // The second write has the same layout, stage and access as the first and still queues a
    // barrier, because two writes must be ordered even when the layout stays.
    EXPECT_EQ(runtime->image_barriers.size(), 2u);
    EXPECT_TRUE(
        runtime->TransitionImage(image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, Fragment, Read));
    // The fragment stage can already see the image in this layout, so an identical read returns
    // false and the count stays at 3.
    EXPECT_FALSE(
        runtime->TransitionImage(image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, Fragment, Read));
    EXPECT_EQ(runtime->image_barriers.size(), 3u);
    // The same read at a stage the image was not made visible to needs a barrier of its own.
    EXPECT_TRUE(runtime->TransitionImage(image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                                         VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, Read));
    // Looked at before the flush below, which empties the list this refers into.
    const auto& last = runtime->image_barriers.back();
    EXPECT_EQ(last.oldLayout, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    // The source stage is that of the previous read: the new barrier chains on from the fragment
    // stage to the compute stage.
    EXPECT_EQ(last.srcStageMask, Fragment);

    // One level: one barrier for that level; the whole image then moves level by level.
    runtime->FlushBarriers();
    // Moves mip level 1 alone, so the two levels of the image are in different layouts from here
    // on.
    EXPECT_TRUE(runtime->TransitionImage(image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, CopyStage,
                                         TransferRead, SubresourceRange{1, 0, 1, 1}));
    ASSERT_EQ(runtime->image_barriers.size(), 1u);
    EXPECT_EQ(runtime->image_barriers[0].subresourceRange.baseMipLevel, 1u);
    EXPECT_EQ(runtime->image_barriers[0].subresourceRange.levelCount, 1u);
    // Level 1 is already a transfer source with the same stage and access, so the whole-image call
    // queues a barrier for level 0 alone, which makes 1 + 1 = 2.
    EXPECT_TRUE(runtime->TransitionImage(image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, CopyStage,
                                         TransferRead));
    ASSERT_EQ(runtime->image_barriers.size(), 2u);
    EXPECT_EQ(runtime->image_barriers[1].subresourceRange.baseMipLevel, 0u);
    // A range from a guest command past the image's levels queues nothing.
    EXPECT_FALSE(runtime->TransitionImage(image, VK_IMAGE_LAYOUT_GENERAL, CopyStage,
                                          TransferWrite, SubresourceRange{5, 0, 1, 1}));
    Finish();
    // The choice is set through a free function and is not part of the fixture, so it is handed
    // back here instead of being left for the tests that follow.
    SetSharedReadsForTest(std::nullopt);
}

// With shared reads a read is made visible to every stage and read access at once: later reads
// in the same layout, at any stage, need no barrier; a write still does, and so does a read in
// another layout.
TEST_F(RuntimeTest, SharedReadsSatisfyEveryLaterReadInTheirLayout) {
    SetSharedReadsForTest(true);
    ImageInfo info;
    info.width = info.height = 8;
    info.mip_levels = 2;
    Image image{*instance, info};
    constexpr auto Read = VK_ACCESS_2_SHADER_READ_BIT;
    EXPECT_TRUE(runtime->TransitionImage(image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                                         VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, Read));
    const auto& first = runtime->image_barriers.back();
    // The fragment read asked for is widened to all commands and to general memory reads. That is
    // why the compute read below needs nothing more.
    EXPECT_EQ(first.dstStageMask, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT);
    EXPECT_EQ(first.dstAccessMask, Read | VK_ACCESS_2_MEMORY_READ_BIT);
    EXPECT_FALSE(runtime->TransitionImage(image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                                          VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, Read));
    // The barrier covered the whole image, so a read of level 1 by itself is satisfied too.
    EXPECT_FALSE(runtime->TransitionImage(image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                                          VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, Read,
                                          SubresourceRange{1, 0, 1, 1}));
    EXPECT_EQ(runtime->image_barriers.size(), 1u);
    EXPECT_TRUE(runtime->TransitionImage(image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, CopyStage,
                                         TransferRead));
    EXPECT_TRUE(runtime->TransitionImage(image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, CopyStage,
                                         TransferWrite));
    EXPECT_TRUE(runtime->TransitionImage(image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, CopyStage,
                                         TransferWrite));
    // The barriers are the first read, the change to transfer source, and one for each of the two
    // writes, 4 in all. The two later shader reads added none.
    EXPECT_EQ(runtime->image_barriers.size(), 4u);
    Finish();
    SetSharedReadsForTest(std::nullopt);
}

// Two copies through one buffer: the second reads what the first wrote.
TEST_F(RuntimeTest, SyncValidationSeesACopyThatSkipsTheBarrier) {
    auto a = MakeBuffer(0x1000);
    auto b = MakeBuffer(0x1000);
    auto c = MakeBuffer(0x1000);
    // The same pair of copies runs twice and differs in the flush alone, so the validation message
    // can be traced to the absent barrier.
    for (const bool flush : {true, false}) {
        SCOPED_TRACE(flush ? "with FlushBarriers" : "without FlushBarriers");
        const u64 before = ValidationMessageCount();
        log->Clear();
        RawCopy(*a, *b, 0, 0, 0x100);
        // Holds in both passes: the runtime knows of the hazard whether or not the test then acts
        // on it. Without this the second pass would show less, since RawCopy never asks.
        ASSERT_TRUE(runtime->ReadHazard(*b, 0, 0x100));
        if (flush) {
            runtime->FlushBarriers();
        }
        RawCopy(*b, *c, 0, 0, 0x100);
        // Submits and waits for the work, and ends the command buffer before the messages are
        // counted, so the two passes do not share one.
        Finish();
        EXPECT_EQ(ValidationMessageCount() - before, flush ? 0u : 1u);
        EXPECT_EQ(log->Contains("SYNC-HAZARD-READ-AFTER-WRITE"), !flush);
    }
    // Moves the message baseline past the one provoked on purpose in the second pass.
    messages_before = ValidationMessageCount();
}

// A colour target for tests that need an open rendering.
struct RenderTarget {
    // Leaves the image in the attachment layout with its barrier already flushed, so a test can
    // open a rendering on `state` with none of this pending. Barrier counts should be sampled
    // after construction, because this flush adds to them.
    RenderTarget(const Instance& instance, Runtime& runtime) : device{instance.GetDevice()} {
        ImageInfo info;
        info.width = info.height = 16;
        image = std::make_unique<Image>(instance, info);
        runtime.TransitionImage(*image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                                VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                                VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
        runtime.FlushBarriers();
        VkImageViewCreateInfo view_info{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
        view_info.image = image->Handle();
        view_info.viewType = VK_IMAGE_VIEW_TYPE_2D;
        view_info.format = info.format;
        view_info.subresourceRange = image->WholeRange();
        // An EXPECT, because GoogleTest's fatal ASSERT macros return from the function and cannot
        // be used in a constructor.
        EXPECT_EQ(Dispatch().vkCreateImageView(device, &view_info, nullptr, &view), VK_SUCCESS);
        state.colour[0].view = reinterpret_cast<u64>(view);
        state.colour[0].layout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        state.colour_count = 1;
        state.width = state.height = 16;
        state.layers = 1;
    }
    /// Destroyed after the owner has waited for the GPU.
    ~RenderTarget() { Dispatch().vkDestroyImageView(device, view, nullptr); }

    VkDevice device;
    // The destructor body runs before the members are destroyed, so the view is gone by the time
    // its image is released.
    std::unique_ptr<Image> image;
    VkImageView view = VK_NULL_HANDLE;
    RenderState state{};
};

std::vector<u8> Pattern(u64 size, u8 seed) {
    std::vector<u8> bytes(size);
    for (u64 i = 0; i < size; ++i) {
        // The factor 7 is odd, so the 256 bytes of a block all differ, and i >> 8 shifts each
        // following block by one. With seed 1, byte 0 is 1, byte 1 is 8 and byte 256 is 1 + 1792 +
        // 1, which wraps to 2. A copy that lands 256 bytes off therefore shows up.
        bytes[i] = static_cast<u8>(seed + i * 7 + (i >> 8));
    }
    return bytes;
}

class RuntimeCopyTest : public RuntimeTest {
protected:
    std::unique_ptr<Buffer> Filled(u64 size, u8 seed) {
        auto buffer = MakeBuffer(size);
        const auto bytes = Pattern(size, seed);
        // Written by the host through the mapping, so the runtime tracks no access for it and the
        // buffer starts without hazards.
        std::memcpy(buffer->MappedData(), bytes.data(), size);
        return buffer;
    }
    // Copies straight out of the mapped memory. The bytes a copy or fill should have written are
    // there only once Finish has waited for the GPU.
    static std::vector<u8> Bytes(const Buffer& buffer, u64 offset, u64 size) {
        return {buffer.MappedData() + offset, buffer.MappedData() + offset + size};
    }
    static std::vector<u8> Slice(const std::vector<u8>& bytes, u64 offset, u64 size) {
        return {bytes.begin() + offset, bytes.begin() + offset + size};
    }
};

TEST_F(RuntimeCopyTest, BufferCopiesFlushOnlyWhereTheyMeetAnAccessOfTheEpoch) {
    struct Copy {
        int source, destination; // 0 = a, 1 = b, 2 = c
        u64 src_offset, dst_offset, size;
    };
    struct Case {
        const char* what;
        Copy first, second;
        bool flush;
    };
    // In the fourth case the copies write bytes 0 to 255 and 256 to 511 of b, two separate units,
    // so no barrier is due. In the last they write 0 to 99 and 200 to 299, which both lie in the
    // first unit, so one is due though no byte is written twice.
    const Case cases[] = {
        {"reads what was written", {0, 1, 0, 0, 256}, {1, 2, 0, 0, 256}, true},
        {"reads what was only read", {0, 1, 0, 0, 256}, {0, 2, 0, 0, 256}, false},
        {"writes what was read", {1, 2, 0, 0, 256}, {0, 1, 0, 0, 256}, true},
        {"writes another 256-byte unit", {0, 1, 0, 0, 256}, {0, 1, 256, 256, 256}, false},
        {"writes the same unit", {0, 1, 0, 0, 100}, {0, 1, 200, 200, 100}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // New buffers for each case, so that nothing tracked for an earlier case can cause a flush
        // here.
        std::unique_ptr<Buffer> buffers[] = {Filled(0x1000, 1), Filled(0x1000, 2),
                                             Filled(0x1000, 3)};
        std::vector<u8> expect[] = {Pattern(0x1000, 1), Pattern(0x1000, 2), Pattern(0x1000, 3)};
        u64 barriers = Barriers();
        for (const Copy* copy : {&c.first, &c.second}) {
            const VkBufferCopy region{copy->src_offset, copy->dst_offset, copy->size};
            runtime->CopyBuffer(*buffers[copy->source], *buffers[copy->destination], {&region, 1});
            // Repeats the copy on the host in the same order. In the first case the second copy
            // thus carries a's bytes on from b to c, and a missing barrier could show as b's old
            // bytes in c.
            std::copy_n(expect[copy->source].begin() + copy->src_offset, copy->size,
                        expect[copy->destination].begin() + copy->dst_offset);
            if (copy == &c.first) {
                // Sampled again after the first copy, so the comparison below counts only barriers
                // that the second copy caused.
                barriers = Barriers();
            }
        }
        EXPECT_EQ(Barriers() - barriers, c.flush ? 1u : 0u);
        Finish();
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(Bytes(*buffers[i], 0, 0x1000), expect[i]) << "buffer " << i;
        }
    }
}

// Four regions travel inside the record, five on the heap; both through the ring and through a
// draw worker's command list, and a discarded list frees what it holds.
TEST_F(RuntimeCopyTest, RecordedCopiesCarryAnyNumberOfRegions) {
    scheduler->EnableRecordingThread();
    for (const u64 count : {4u, 5u}) {
        SCOPED_TRACE(count);
        auto a = Filled(0x2000, 5);
        auto b = Filled(0x2000, 6);
        auto c = Filled(0x2000, 7);
        auto d = Filled(0x2000, 8);
        std::vector<VkBufferCopy> regions;
        for (u64 i = 0; i < count; ++i) {
            // The destinations run backwards while the sources run forwards, so a region with the
            // wrong index lands visibly wrong. For i = 0 the target is 0x1f00 to 0x1fff, the end
            // of the buffer. For i = 4 the source is 0xc00 and the target 0xf00, so the targets
            // never overlap.
            regions.push_back({i * 0x300, 0x1f00 - i * 0x400, 0x100});
        }
        runtime->CopyBuffer(*a, *b, regions);

        CommandList list, discarded;
        // While Current() points at a list, CopyBuffer records into that list instead of going to
        // the scheduler's recorder.
        CommandList::Current() = &list;
        runtime->CopyBuffer(*a, *c, regions);
        CommandList::Current() = &discarded;
        // Not replayed: the destination keeps its bytes.
        runtime->CopyBuffer(*a, *d, regions);
        // The lists are locals of this pass, so the pointer must be cleared before they go. It
        // also sends later recording back to the ordinary path.
        CommandList::Current() = nullptr;
        list.Close();
        discarded.Close();
        // Both lists are closed before this point. One is handed over for replay, while the other
        // is discarded, which has to free the five heap-held regions without running the copy.
        scheduler->Recorder()->RecordList(&list);
        discarded.Discard();
        Finish();
        // The replayed list lives on this stack frame, so the test waits for it to be done with
        // before leaving the scope.
        list.WaitAndRelease();

        auto expect = Pattern(0x2000, 6);
        for (const auto& r : regions) {
            // The temporary pattern lives until the end of this full expression, so the iterator
            // into it stays valid for the whole copy_n.
            std::copy_n(Pattern(0x2000, 5).begin() + r.srcOffset, r.size,
                        expect.begin() + r.dstOffset);
        }
        EXPECT_EQ(Bytes(*b, 0, 0x2000), expect);
        auto expect_c = Pattern(0x2000, 7);
        for (const auto& r : regions) {
            std::copy_n(Pattern(0x2000, 5).begin() + r.srcOffset, r.size,
                        expect_c.begin() + r.dstOffset);
        }
        EXPECT_EQ(Bytes(*c, 0, 0x2000), expect_c);
        EXPECT_EQ(Bytes(*d, 0, 0x2000), Pattern(0x2000, 8));
    }
}

TEST_F(RuntimeCopyTest, CopiesAndFillsStayInsideTheBuffers) {
    auto a = Filled(0x1000, 9);
    auto b = Filled(0x800, 10);
    const VkBufferCopy regions[] = {
        {0xf00, 0, 0x400},    // cut by the source's end: 0x100 bytes
        {0, 0x780, 0x400},    // cut by the destination's end: 0x80 bytes
        {0x1000, 0x100, 16},  // starts past the source: dropped
        {0x10, 0x800, 16},    // starts past the destination: dropped
    };
    // The copies come before the fills, and the order shows in the result: the regions read 0xf00
    // to 0xfff and 0 to 0x7f of a, parts of which the fills then overwrite. The bytes in b must be
    // the ones from before the fills.
    runtime->CopyBuffer(*a, *b, regions);
    runtime->FillBuffer(*a, 0x40, 0x20, 0xdeadbeef);
    runtime->FillBuffer(*a, 0xff0, 0x100, 0x01020304); // cut at the end
    runtime->FillBuffer(*a, 0x102, 8, 0);               // not dword-aligned: dropped
    // VK_WHOLE_SIZE reaches from the offset to the end of the buffer, here 0x800 - 0x7f0 = 16
    // bytes or four dwords. They overwrite the tail of what the second region wrote at 0x780.
    runtime->FillBuffer(*b, 0x7f0, VK_WHOLE_SIZE, 0x05060708);
    Finish();
    auto expect_b = Pattern(0x800, 10);
    const auto src = Pattern(0x1000, 9);
    // Expected bytes are applied in recording order: first the two regions that survive, taken
    // from the untouched pattern of a, then the fill of the last 16 bytes.
    std::copy_n(src.begin() + 0xf00, 0x100, expect_b.begin());
    std::copy_n(src.begin(), 0x80, expect_b.begin() + 0x780);
    for (u64 i = 0x7f0; i < 0x800; i += 4) {
        const u32 v = 0x05060708;
        std::memcpy(expect_b.data() + i, &v, 4);
    }
    EXPECT_EQ(Bytes(*b, 0, 0x800), expect_b);
    // Two fills change a: 0x20 bytes at 0x40, and the 16 bytes from 0xff0 that remain of the 0x100
    // asked for. The range at 0x102 keeps its pattern because that fill was dropped.
    auto expect_a = src;
    for (u64 i = 0; i < 0x20; i += 4) {
        const u32 v = 0xdeadbeef;
        std::memcpy(expect_a.data() + 0x40 + i, &v, 4);
    }
    for (u64 i = 0xff0; i < 0x1000; i += 4) {
        const u32 v = 0x01020304;
        std::memcpy(expect_a.data() + i, &v, 4);
    }
    EXPECT_EQ(Bytes(*a, 0, 0x1000), expect_a);
}

TEST_F(RuntimeCopyTest, ACopyOfFilledBytesInTheSameCommandBufferWaitsForTheFill) {
    auto a = Filled(0x1000, 13);
    auto b = Filled(0x1000, 14);
    // Closes off whatever came before, so the fill and the copy below share one new command buffer
    // with nothing else in it.
    Finish();
    runtime->FillBuffer(*a, 0, 0x100, 0x11223344);
    const VkBufferCopy region{0, 0x800, 0x100};
    runtime->CopyBuffer(*a, *b, {&region, 1});
    Finish(); // the validation layer sees a hazard when the barrier misses the fill's stage
    const auto bytes = Bytes(*b, 0x800, 4);
    // The fill writes whole 32-bit words, and on a little-endian host 0x11223344 is laid out in
    // memory with its lowest byte first.
    EXPECT_EQ(bytes, (std::vector<u8>{0x44, 0x33, 0x22, 0x11}));
}

TEST_F(RuntimeCopyTest, AFillOfAnUntouchedRangeEndsTheRenderingWithoutABarrier) {
    RenderTarget target{*instance, *runtime};
    auto a = Filled(0x1000, 11);
    scheduler->CommandBuffer();
    scheduler->BeginRendering(target.state);
    // Sampled after the target has been built, since its constructor flushes a barrier of its own.
    const u64 barriers = Barriers();
    // Vulkan does not allow vkCmdFillBuffer inside a rendering, so the rendering has to end.
    // Nothing in this epoch has touched `a`, so there is nothing for a barrier to wait on and the
    // count stays.
    runtime->FillBuffer(*a, 0, 0x100, 7);
    EXPECT_FALSE(scheduler->IsRendering());
    EXPECT_EQ(Barriers(), barriers);
    Finish();
}

// Runs each test twice: with true the recording thread is enabled, with false it is not. The
// expectations are the same for both.
class FastCopies : public RuntimeCopyTest, public ::testing::WithParamInterface<bool> {};

TEST_P(FastCopies, RecordAheadOncePerDestinationAndCommandBuffer) {
    if (GetParam()) {
        scheduler->EnableRecordingThread();
    }
    RenderTarget target{*instance, *runtime};
    auto staging = Filled(0x1000, 12);
    auto b = Filled(0x1000, 13);
    const auto& counters = ThreadRuntimeCounters();
    const u64 ahead = counters.copies_recorded_ahead;
    // Three neighbouring ranges that do not overlap, so each later step can pick one that its
    // command buffer has not used yet.
    const VkBufferCopy first{0, 0, 0x100}, second{0x100, 0x100, 0x100}, third{0x200, 0x200, 0x100};

    scheduler->BeginRendering(target.state);
    runtime->CopyBufferFast(*staging, *b, {&first, 1});
    // The copy has been recorded ahead of the open rendering, which is why the rendering need not
    // end for it.
    EXPECT_EQ(counters.copies_recorded_ahead - ahead, 1u);
    EXPECT_TRUE(scheduler->IsRendering());
    // The range is now used by this command buffer: the same copy goes the ordinary way.
    runtime->CopyBufferFast(*staging, *b, {&first, 1});
    EXPECT_EQ(counters.copies_recorded_ahead - ahead, 1u);
    EXPECT_FALSE(scheduler->IsRendering());
    // Moves on to a new command buffer. The uses recorded in the old one no longer stand in the
    // way of copying ahead.
    scheduler->Flush();

    // Untracked uploads in this command buffer forbid recording ahead in it.
    runtime->untracked_upload_serial = runtime->CurrentSerial();
    // The range of `second` is unused so far, so the matching serial set above is the one thing
    // that sends this copy the ordinary way.
    runtime->CopyBufferFast(*staging, *b, {&second, 1});
    EXPECT_EQ(counters.copies_recorded_ahead - ahead, 1u);
    scheduler->Flush();
    // After the flush the current serial no longer equals untracked_upload_serial, so copying
    // ahead is open again without the field being reset.
    runtime->CopyBufferFast(*staging, *b, {&third, 1});
    EXPECT_EQ(counters.copies_recorded_ahead - ahead, 2u);
    // All four calls tried, but two succeeded: the first use of `first`, and `third`. The repeated
    // `first` and the blocked `second` count as tries alone.
    EXPECT_EQ(counters.copies_tried_ahead - counters_before.copies_tried_ahead, 4u);
    Finish();
    auto expect = Pattern(0x1000, 13);
    // The three ranges join to 0 to 0x2ff with equal source and destination offsets, so one copy_n
    // stands for all of them. Copying `first` twice changes nothing.
    std::copy_n(Pattern(0x1000, 12).begin(), 0x300, expect.begin());
    EXPECT_EQ(Bytes(*b, 0, 0x1000), expect);
}

// A copy that cannot go ahead falls back to the ordinary one with the regions already kept
// inside the buffers: the cut and the drop are reported once, and the kept bytes arrive.
TEST_P(FastCopies, AFallbackReportsACutOrDropOnce) {
    if (GetParam()) {
        scheduler->EnableRecordingThread();
    }
    auto staging = Filled(0x1000, 14);
    auto b = Filled(0x800, 15);
    // Uses 0x700 to 0x70f of b in this command buffer. The first region below writes there too,
    // which forces CopyBufferFast onto its fallback.
    const VkBufferCopy used{0, 0x700, 0x10};
    runtime->CopyBuffer(*staging, *b, {&used, 1});
    // The first region would run past the source as well, where 0x1000 - 0xe00 leaves 0x200 bytes.
    // The destination leaves 0x800 - 0x700 = 0x100, and the smaller limit counts.
    std::vector<VkBufferCopy> regions = {
        {0xe00, 0x700, 0x300}, // cut by the destination's end to 0x100 bytes
        {0x10, 0x900, 0x10},   // starts past the destination: dropped
    };
    // Six regions are given and one is dropped, so five are kept.
    for (u64 i = 0; i < 4; ++i) {
        regions.push_back({0x100 * i, 0x100 * i, 0x40}); // more than the list keeps inline
    }
    log->Clear();
    const u64 ahead = ThreadRuntimeCounters().copies_recorded_ahead;
    runtime->CopyBufferFast(*staging, *b, regions);
    EXPECT_EQ(ThreadRuntimeCounters().copies_recorded_ahead, ahead);
    // The message names the size asked for, 0x300. A second report would mean that the fallback
    // had been given the original regions again and not the ones already cut.
    EXPECT_EQ(log->Count("Buffer copy 0xe00 -> 0x700 of 0x300 bytes cut to 0x100 bytes"), 1u);
    EXPECT_EQ(log->Count("Buffer copy 0x10 -> 0x900 of 0x10 bytes lies outside"), 1u);
    Finish();
    auto expect = Pattern(0x800, 15);
    const auto src = Pattern(0x1000, 14);
    // The earlier copy of 0x10 bytes to 0x700 needs no entry here, because this region overwrites
    // the same place after it. That also requires the fallback to put the two writes in order.
    std::copy_n(src.begin() + 0xe00, 0x100, expect.begin() + 0x700);
    for (u64 i = 0; i < 4; ++i) {
        std::copy_n(src.begin() + 0x100 * i, 0x40, expect.begin() + 0x100 * i);
    }
    EXPECT_EQ(Bytes(*b, 0, 0x800), expect);
}

// The name generator turns the parameter into the suffix of the test name, Ring for true and
// Direct for false.
INSTANTIATE_TEST_SUITE_P(Recording, FastCopies, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Ring" : "Direct"; });

TEST(BufferImageCopySpan, CountsTheLastRowOfTheLastSliceByItsWidth) {
    struct Case {
        VkFormat format;
        u32 row_length, image_height, width, height, depth, layers;
        u64 span;
    };
    // A row length or image height of 0 means tightly packed. In the third case one full row of 32
    // texels and a last row of 16 give 48 bytes. In the fifth the first layer takes 6 rows of 8
    // texels, the second 3 more rows and then 4 texels: 48 + 24 + 4 = 76 texels, or 304 bytes. BC1
    // counts blocks: 16 x 16 of 8 bytes is 2048.
    const Case cases[] = {
        {VK_FORMAT_R8G8B8A8_UNORM, 0, 0, 16, 16, 1, 1, 1024},
        {VK_FORMAT_BC1_RGBA_UNORM_BLOCK, 0, 0, 64, 64, 1, 1, 2048},
        {VK_FORMAT_R8_UNORM, 32, 0, 16, 2, 1, 1, 48},
        {VK_FORMAT_R8G8B8A8_UNORM, 0, 0, 4, 4, 2, 1, 128},
        {VK_FORMAT_R8G8B8A8_UNORM, 8, 6, 4, 4, 1, 2, 4 * (4 + 8 * (3 + 6))},
        {VK_FORMAT_UNDEFINED, 0, 0, 16, 16, 1, 1, 0},
        // Guest extents this large overflow 32 bits.
        {VK_FORMAT_R32G32B32A32_SFLOAT, 0, 0, 16384, 16384, 32, 1, 16ull * 16384 * 16384 * 32},
    };
    for (const auto& c : cases) {
        VkBufferImageCopy region{};
        region.bufferRowLength = c.row_length;
        region.bufferImageHeight = c.image_height;
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, c.layers};
        region.imageExtent = {c.width, c.height, c.depth};
        EXPECT_EQ(BufferImageCopySpan(region, c.format), c.span)
            << vk::to_string(vk::Format(c.format));
    }
}

TEST_F(RuntimeCopyTest, ImagesTakeAndGiveBackTheBufferBytesIn2DAnd3D) {
    struct Case {
        const char* what;
        ImageType type;
        u32 width, height, depth;
        u16 levels, layers;
    };
    const Case cases[] = {
        {"2D array with two levels", ImageType::Color2DArray, 16, 8, 1, 2, 2},
        {"3D", ImageType::Color3D, 8, 8, 4, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ImageInfo info;
        info.type = c.type;
        info.width = c.width;
        info.height = c.height;
        info.depth = c.depth;
        info.mip_levels = c.levels;
        info.array_layers = c.layers;
        Image image{*instance, info};
        // Starts with both kinds of flag set, so it can be seen that an upload clears the CPU ones
        // and leaves GpuModified alone.
        image.flags = Image::CpuModifiedMask | Image::GpuModified;
        // Every level whole, packed one after another.
        std::vector<VkBufferImageCopy> regions;
        u64 size = 0;
        for (u32 level = 0; level < c.levels; ++level) {
            VkBufferImageCopy r{};
            r.bufferOffset = size;
            r.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, level, 0, c.layers};
            // The depth is clamped because 1 >> 1 is 0 and Vulkan wants an extent of at least 1.
            // Width and height need no clamp for these cases, the smallest level being 8 x 4.
            r.imageExtent = {c.width >> level, c.height >> level, std::max(c.depth >> level, 1u)};
            regions.push_back(r);
            // The next level starts where this one ends. At four bytes a texel the array case
            // takes 16 x 8 x 2 x 4 = 1024 bytes for level 0 and 256 for level 1, 1280 in all.
            size += BufferImageCopySpan(r, info.format);
        }
        auto upload = Filled(size, 14);
        // The 0x100 bytes past the image data are a margin. They must still hold the fill pattern
        // at the end, which shows that the download wrote nothing beyond its regions.
        auto download = Filled(size + 0x100, 15);
        runtime->CopyBufferToImage(image, *upload, regions);
        // Checked right after recording: the flags change when the copy is asked for, not when the
        // GPU has run it.
        EXPECT_EQ(image.flags, Image::GpuModified);
        runtime->CopyImageToBuffer(image, *download, regions);
        // Unchanged image, new epoch: the second download needs no transition and no barrier.
        runtime->FlushBarriers();
        const u64 barriers = Barriers();
        // A new buffer with another seed, so it has no access in this epoch, and bytes that a
        // missing copy left behind would differ from the upload.
        auto again = Filled(size, 16);
        runtime->CopyImageToBuffer(image, *again, regions);
        EXPECT_TRUE(runtime->image_barriers.empty());
        EXPECT_EQ(Barriers(), barriers);
        Finish();
        EXPECT_EQ(Bytes(*download, 0, size), Pattern(size, 14));
        EXPECT_EQ(Bytes(*download, size, 0x100), Slice(Pattern(size + 0x100, 15), size, 0x100));
        EXPECT_EQ(Bytes(*again, 0, size), Pattern(size, 14));
    }
}

TEST_F(RuntimeCopyTest, ImageCopiesOutsideTheImageOrTheBufferAreCutOrDropped) {
    ImageInfo info;
    info.width = info.height = 8;
    Image image{*instance, info};
    auto upload = Filled(0x400, 17);
    VkBufferImageCopy whole{};
    whole.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    whole.imageExtent = {8, 8, 1};
    // Gives all 64 texels known contents from the first 0x100 bytes of the upload buffer, so the
    // later regions can be told apart by what they change.
    runtime->CopyBufferToImage(image, *upload, {&whole, 1});

    // Past the right edge: cut to 4 texels a row, rows read with the given row length.
    VkBufferImageCopy cut = whole;
    // The source is the second 0x100 bytes of the buffer. A row length of 8 texels keeps the rows
    // 32 bytes apart although only 4 texels of each are taken after the cut.
    cut.bufferOffset = 0x100;
    cut.bufferRowLength = 8;
    cut.imageOffset = {4, 0, 0};
    cut.imageExtent = {100, 8, 1};
    // Each entry breaks one limit and is otherwise a valid whole-image copy. For the third, 0x3f0
    // + 0x100 is 0x4f0, past the 0x400 bytes of the buffer. It is dropped whole, not cut.
    VkBufferImageCopy dropped[] = {whole, whole, whole, whole};
    dropped[0].imageSubresource.mipLevel = 3;     // no such level
    dropped[1].imageSubresource.baseArrayLayer = 1; // no such layer
    dropped[2].bufferOffset = 0x3f0;               // bytes past the buffer
    dropped[3].imageOffset = {8, 0, 0};            // starts past the edge
    std::vector<VkBufferImageCopy> regions{cut};
    regions.insert(regions.end(), std::begin(dropped), std::end(dropped));
    // The cut region goes first in the same call as the four bad ones, so dropping those must not
    // take the good one with them.
    runtime->CopyBufferToImage(image, *upload, regions);

    auto download = Filled(0x100, 18);
    runtime->CopyImageToBuffer(image, *download, {&whole, 1});
    Finish();
    const auto src = Pattern(0x400, 17);
    std::vector<u8> expect(src.begin(), src.begin() + 0x100);
    for (u32 row = 0; row < 8; ++row) {
        // Texel 4 starts 16 bytes into a row of 32. For row 1, the 16 bytes at 0x120 of the upload
        // land at 0x30 of the download, while the left half of the row keeps the first upload.
        std::copy_n(src.begin() + 0x100 + row * 32, 16, expect.begin() + row * 32 + 16);
    }
    EXPECT_EQ(Bytes(*download, 0, 0x100), expect);
}

/// Records the draws the runtime asks for.
class FakeBlitHelper : public BlitHelper {
public:
    using BlitHelper::BlitHelper;
    struct Call {
        u32 dst_samples;
        bool src_msaa;
        VkImage source, destination;
    };
    void CopyBetweenMsImages(u32 width, u32 height, u32 dst_samples, VkFormat format,
                             bool src_msaa, VkImage source, VkImage destination) override {
        // Nothing is drawn, so a backing made through this helper holds no copied contents. Tests
        // using it look at the calls, not the pixels. Size and format are not kept.
        calls.push_back({dst_samples, src_msaa, source, destination});
    }
    std::vector<Call> calls;
};

class BackingTest : public RuntimeCopyTest {
protected:
    void SetUp() override {
        RuntimeCopyTest::SetUp();
        // A skipped setup may have left no instance or scheduler to build the helper from, so both
        // are used only after this check.
        if (IsSkipped()) {
            return;
        }
        auto fake = std::make_unique<FakeBlitHelper>(*instance, *scheduler);
        // Taken before the move. The pointer does not own the helper and is valid only as long as
        // the helper installed below lives.
        blits = fake.get();
        UseBlitHelper(std::move(fake));
    }
    FakeBlitHelper* blits = nullptr;
};

TEST_F(BackingTest, ASampleCountGetsItsOwnBackingOnceAndTheContentsAreDrawnOver) {
    ImageInfo info;
    info.width = info.height = 16;
    Image image{*instance, info};
    RenderTarget target{*instance, *runtime};
    scheduler->CommandBuffer();
    scheduler->BeginRendering(target.state);
    const u64 barriers = Barriers();
    // The image already has one sample, so the call must change nothing, not even end the open
    // rendering, although contents are asked for.
    runtime->SetBackingSamples(image, 1, true);
    EXPECT_TRUE(scheduler->IsRendering());
    EXPECT_EQ(Barriers(), barriers);

    // Handle() returns the image of the current backing, so it has to be saved before the switch
    // to be compared with afterwards.
    const VkImage single = image.Handle();
    runtime->SetBackingSamples(image, 4, true);
    EXPECT_FALSE(scheduler->IsRendering());
    EXPECT_EQ(Barriers() - barriers, 1u);
    ASSERT_EQ(image.backings.size(), 2u);
    // `backing` points into `backings`. Adding a backing has to keep it pointing at a live
    // element.
    EXPECT_EQ(image.backing, &image.backings[1]);
    EXPECT_EQ(image.backing->num_samples, 4u);
    EXPECT_EQ(image.backing->image.create_info.samples, VK_SAMPLE_COUNT_4_BIT);
    // The new backing is left as a colour attachment, the layout in which the helper would draw
    // into it.
    EXPECT_EQ(image.backing->last_layout, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    ASSERT_EQ(blits->calls.size(), 1u);
    EXPECT_EQ(blits->calls[0].dst_samples, 4u);
    EXPECT_FALSE(blits->calls[0].src_msaa);
    EXPECT_EQ(blits->calls[0].source, single);
    EXPECT_EQ(blits->calls[0].destination, image.Handle());

    const VkImage multi = image.Handle();
    runtime->SetBackingSamples(image, 1, true);
    // Going back to one sample finds the first backing again instead of making a third. The
    // contents are still drawn across, this time from the multisampled image.
    EXPECT_EQ(image.backings.size(), 2u);
    EXPECT_EQ(image.Handle(), single);
    ASSERT_EQ(blits->calls.size(), 2u);
    EXPECT_TRUE(blits->calls[1].src_msaa);
    EXPECT_EQ(blits->calls[1].source, multi);
    Finish();
}

// The runtime made without a helper draws nothing between sample counts: it says so, once.
TEST_F(RuntimeCopyTest, WithoutABlitHelperTheUndrawnBackingIsReportedOnce) {
    ImageInfo info;
    info.width = info.height = 8;
    Image a{*instance, info};
    Image b{*instance, info};
    log->Clear();
    // Three switches with contents wanted, on two images and in both directions, would each need a
    // draw. The single message therefore holds across images, not per image.
    runtime->SetBackingSamples(a, 4, true);
    runtime->SetBackingSamples(b, 4, true);
    runtime->SetBackingSamples(a, 1, true);
    EXPECT_EQ(log->Count("No blit helper draws here: a copy between sample counts"), 1u);
    Finish();
}

TEST_F(BackingTest, CountsTheDeviceLacksGetTheLargestItHasBelowThem) {
    ImageInfo info;
    info.width = info.height = 8;
    Image image{*instance, info};
    // The counts below are worked out for a device that offers exactly 1 and 4 samples, so others
    // are skipped.
    if (image.supported_samples != (VK_SAMPLE_COUNT_1_BIT | VK_SAMPLE_COUNT_4_BIT)) {
        GTEST_SKIP() << "the device offers other sample counts";
    }
    runtime->SetBackingSamples(image, 8, false);
    // The backing remembers the 8 samples asked for, while its Vulkan image is made with the 4 the
    // device has.
    EXPECT_EQ(image.backing->num_samples, 8u);
    EXPECT_EQ(image.backing->image.create_info.samples, VK_SAMPLE_COUNT_4_BIT);
    runtime->SetBackingSamples(image, 1, false);
    runtime->SetBackingSamples(image, 8, false);
    // The second request for 8 finds the existing backing by the remembered count. Matching on the
    // image's real count of 4 would miss it and add another on each switch.
    EXPECT_EQ(image.backings.size(), 2u);
    // A third count moves the backings out of the image; the current one stays current.
    runtime->SetBackingSamples(image, 4, true);
    // A request for 4 gets a backing of its own, although the one for 8 has 4 real samples too.
    // The list now stands for 1, 8 and 4.
    ASSERT_EQ(image.backings.size(), 3u);
    EXPECT_EQ(image.backing, &image.backings[2]);
    ASSERT_EQ(blits->calls.size(), 1u);
    // This is the first draw, since the earlier switches passed false for the contents. Its source
    // is the backing for 8, the current one before the switch.
    EXPECT_EQ(blits->calls[0].source, image.backings[1].image.image);
    runtime->SetBackingSamples(image, 2, false);
    // Of the counts 1 and 4, the largest not above 2 is 1, so the request for 2 gets a
    // single-sampled image as the fourth backing.
    EXPECT_EQ(image.backing->image.create_info.samples, VK_SAMPLE_COUNT_1_BIT);
    EXPECT_TRUE(blits->calls.size() == 1u);
    EXPECT_EQ(image.backings.size(), 4u);
    Finish();
}

TEST_F(BackingTest, AFourSampleBackingResolvesToItsClearColour) {
    ImageInfo info;
    info.width = info.height = 8;
    Image multi{*instance, info};
    Image single{*instance, info};
    runtime->SetBackingSamples(multi, 4, false);
    runtime->TransitionImage(multi, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                             VK_PIPELINE_STAGE_2_CLEAR_BIT, TransferWrite);
    // The clear and the resolve are recorded straight into the command buffer, past the runtime,
    // so the queued transitions must be flushed by hand before each of them.
    runtime->FlushBarriers();
    VkClearColorValue red{};
    red.float32[0] = 1.0f;
    red.float32[3] = 0.5f;
    const auto range = multi.WholeRange();
    Dispatch().vkCmdClearColorImage(scheduler->CommandBuffer(), multi.Handle(),
                                    VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &red, 1, &range);
    runtime->TransitionImage(multi, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                             VK_PIPELINE_STAGE_2_RESOLVE_BIT, TransferRead);
    runtime->TransitionImage(single, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                             VK_PIPELINE_STAGE_2_RESOLVE_BIT, TransferWrite);
    // One flush covers both transitions, which bring the source and the destination of the resolve
    // into their layouts together.
    runtime->FlushBarriers();
    const VkImageResolve resolve{{VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1}, {},
                                 {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1}, {}, {8, 8, 1}};
    Dispatch().vkCmdResolveImage(scheduler->CommandBuffer(), multi.Handle(),
                                 VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, single.Handle(),
                                 VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &resolve);
    auto download = Filled(256, 0);
    VkBufferImageCopy whole{};
    whole.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    whole.imageExtent = {8, 8, 1};
    runtime->CopyImageToBuffer(single, *download, {&whole, 1});
    Finish();
    for (u32 i = 0; i < 64; ++i) {
        // All four samples of a texel hold the clear colour, so resolving them gives it back
        // unchanged. As 8-bit values 1.0 is 255, and 0.5 x 255 = 127.5 is expected as 128.
        EXPECT_EQ(Bytes(*download, i * 4, 4), (std::vector<u8>{255, 0, 0, 128})) << i;
    }
}

TEST_F(BackingTest, TheScaledBackingIsLeftFirstAndDepthImagesKeepTheirCount) {
    ImageInfo info;
    info.width = info.height = 8;
    Image image{*instance, info};
    image.scaled_backing = std::make_unique<Image::ScaledBacking>();
    image.scaled_backing->num_samples = 4;
    // Puts the image by hand into the state of rendering through its scaled backing, with a count
    // that differs from the one asked for below.
    image.backing = image.scaled_backing.get();
    int changed = 0;
    g_image_changed_hook = [&changed](const Image&) { ++changed; };
    runtime->SetBackingSamples(image, 1, true);
    // The hook is a global and its lambda holds a reference to the local `changed`, so it is
    // cleared before that local can go out of scope.
    g_image_changed_hook = nullptr;
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(image.backing, &image.backings[0]);
    // The first ordinary backing already has one sample, so once the scaled one is left nothing is
    // drawn, even though contents were asked for.
    EXPECT_TRUE(blits->calls.empty());

    ImageInfo depth_info;
    depth_info.width = depth_info.height = 8;
    depth_info.format = VK_FORMAT_D32_SFLOAT;
    depth_info.is_depth = true;
    Image depth{*instance, depth_info};
    // While this object lives, a failing assertion throws AssertFailure, so the refusal to change
    // a depth image's sample count can be caught.
    TestCommon::ThrowOnAssertScope scope;
    EXPECT_THROW(runtime->SetBackingSamples(depth, 4, false), Common::AssertFailure);
}

TEST(BarrierStatistics, WritesTheTalliesRankedEveryTenSeconds) {
    ::Test::LogCapture log;
    BarrierStatistics stats;
    // The source access stays 0 from the initialisation, which is why the image line below reads
    // "None ->".
    VkImageMemoryBarrier2 image{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
    image.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    image.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    image.dstAccessMask = TransferWrite;
    stats.Count(false, TransferWrite, CopyStage, {});
    // The first call writes at once, whatever the time given. It also sets the point from which
    // the interval is measured.
    stats.WriteOut(1);
    EXPECT_TRUE(log.Contains("Barriers: 1 outside a pass, writes { TransferWrite }"));
    log.Clear();
    stats.Count(true, 0, VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, {&image, 1});
    stats.Count(true, 0, VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, {&image, 1});
    stats.Count(false, 0, CopyStage, {});
    // One short of the interval after the first write at 1, so nothing may appear. The tallies are
    // kept, as the counts of 2 in the next write show.
    stats.WriteOut(1 + BarrierStatistics::WriteInterval - 1);
    EXPECT_EQ(log.Lines().size(), 0u);
    stats.WriteOut(1 + BarrierStatistics::WriteInterval);
    const auto lines = log.Lines();
    // Two identical barriers with an image give one image line and one barrier line, each with a
    // count of 2. The lone copy barrier follows with 1. The tally written at time 1 does not come
    // back, so writing starts the counts anew.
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
