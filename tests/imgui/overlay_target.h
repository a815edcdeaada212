#pragma once

// An RGBA8 colour target the overlay core draws into on the CPU device, with a host-visible
// copy of it that is read back after each frame.

#include <cstddef>
#include <gtest/gtest.h>
#include "common/types.h"
#include "imgui/imgui_core.h"
#include "render/vulkan/vk_instance.h"
#include "render/vulkan/vk_platform.h"
#include "render/vulkan/vk_scheduler.h"
#include "render/vulkan/vk_test_device.h"

namespace ImGui::Test {

class OverlayTarget {
public:
    /// Makes a target of w by h texels in `format` (four bytes a texel) and its readback
    /// buffer (any earlier one is destroyed).
    void Make(Render::Vk::Instance& instance, Render::Vk::Scheduler& scheduler, u32 w, u32 h,
              VkFormat format = VK_FORMAT_R8G8B8A8_UNORM) {
        Destroy(scheduler);
        owner = &instance;
        width = w;
        height = h;
        auto& allocator = instance.GetAllocator();
        ASSERT_EQ(allocator.CreateImage(Render::Vk::Test::Image2D(
                                            format, w, h,
                                            VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT |
                                                VK_IMAGE_USAGE_TRANSFER_SRC_BIT),
                                        {}, &image, &image_memory),
                  VK_SUCCESS);
        VkImageViewCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
        info.image = image;
        info.viewType = VK_IMAGE_VIEW_TYPE_2D;
        info.format = format;
        info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        ASSERT_EQ(Render::Vk::Dispatch().vkCreateImageView(Device(), &info, nullptr, &view),
                  VK_SUCCESS);
        VkBufferCreateInfo buffer{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
        buffer.size = VkDeviceSize{w} * h * 4;
        buffer.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
        Render::Vk::AllocationInfo mapping{};
        ASSERT_EQ(allocator.CreateBuffer(buffer, {Render::Vk::MemoryUsage::HostRandom}, &readback,
                                         &readback_memory, &mapping),
                  VK_SUCCESS);
        mapped = static_cast<const u8*>(mapping.mapped);
    }

    /// Waits for the scheduler's work and destroys the target; nothing when none was made.
    void Destroy(Render::Vk::Scheduler& scheduler) {
        if (owner == nullptr) {
            return;
        }
        scheduler.Wait(scheduler.CurrentTick());
        auto& allocator = owner->GetAllocator();
        Render::Vk::Dispatch().vkDestroyImageView(Device(), view, nullptr);
        allocator.DestroyImage(image, image_memory);
        allocator.DestroyBuffer(readback, readback_memory);
        owner = nullptr;
        image = VK_NULL_HANDLE;
        view = VK_NULL_HANDLE;
        readback = VK_NULL_HANDLE;
        mapped = nullptr;
    }

    /// One overlay frame of frame_width by frame_height into the target, waited for and read
    /// back whole; returns what NewFrame returned.
    u32 Frame(Render::Vk::Scheduler& scheduler, u32 frame_width, u32 frame_height,
              bool reused = false) {
        u32 id = 0;
        scheduler.Wait(Submit(scheduler, frame_width, frame_height, &id, reused));
        EXPECT_EQ(owner->GetAllocator().Invalidate(readback_memory, 0, VK_WHOLE_SIZE),
                  VK_SUCCESS);
        return id;
    }

    /// The same frame submitted and not waited for (as when other frames are in flight);
    /// returns its tick.
    u64 Submit(Render::Vk::Scheduler& scheduler, u32 frame_width, u32 frame_height,
               u32* frame_id = nullptr, bool reused = false) {
        const u32 id = ImGui::Core::NewFrame(reused, frame_width, frame_height);
        if (frame_id != nullptr) {
            *frame_id = id;
        }
        const VkCommandBuffer cmd = scheduler.CommandBuffer();
        Barrier(cmd, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_READ_BIT,
                VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
        ImGui::Core::Render(cmd, view, {frame_width, frame_height}, scheduler);
        Barrier(cmd, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT, VK_PIPELINE_STAGE_2_COPY_BIT,
                VK_ACCESS_2_TRANSFER_READ_BIT);
        VkBufferImageCopy region{};
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        region.imageExtent = {width, height, 1};
        Render::Vk::Dispatch().vkCmdCopyImageToBuffer(
            cmd, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readback, 1, &region);
        const u64 tick = scheduler.CurrentTick();
        scheduler.Flush();
        return tick;
    }

    /// The four bytes (R, G, B, A) of texel (x, y) as the last frame left it.
    const u8* Texel(u32 x, u32 y) const { return mapped + (std::size_t{y} * width + x) * 4; }

    u32 Width() const { return width; }
    u32 Height() const { return height; }

private:
    VkDevice Device() const { return static_cast<VkDevice>(owner->GetDevice()); }

    void Barrier(VkCommandBuffer cmd, VkImageLayout from, VkImageLayout to,
                 VkPipelineStageFlags2 src_stage, VkAccessFlags2 src_access,
                 VkPipelineStageFlags2 dst_stage, VkAccessFlags2 dst_access) {
        VkImageMemoryBarrier2 b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
        b.srcStageMask = src_stage;
        b.srcAccessMask = src_access;
        b.dstStageMask = dst_stage;
        b.dstAccessMask = dst_access;
        b.oldLayout = from;
        b.newLayout = to;
        b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        b.image = image;
        b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        VkDependencyInfo dependency{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
        dependency.imageMemoryBarrierCount = 1;
        dependency.pImageMemoryBarriers = &b;
        Render::Vk::Dispatch().vkCmdPipelineBarrier2(cmd, &dependency);
    }

    Render::Vk::Instance* owner = nullptr;
    u32 width = 0;
    u32 height = 0;
    VkImage image = VK_NULL_HANDLE;
    Render::Vk::MemoryAllocator::Allocation* image_memory = nullptr;
    VkImageView view = VK_NULL_HANDLE;
    VkBuffer readback = VK_NULL_HANDLE;
    Render::Vk::MemoryAllocator::Allocation* readback_memory = nullptr;
    const u8* mapped = nullptr;
};

} // namespace ImGui::Test
