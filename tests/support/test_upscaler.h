/*
 * Supplies upscaler modules that need no special hardware. The base class reports itself active on
 * any device while offering neither DLSS nor FSR 3, and the derived one adds an evaluation that
 * records real commands. An evaluation moves both images to transfer layouts, blits, and returns
 * them to the layouts it was told, so the caller's idea of them stays right. Arguments and call
 * counts are left in public fields for the test to read.
 */
#pragma once

// An upscaler for tests on the CPU device: its evaluation is a linear blit of the colour input
// into the output, so a test sees the scene at the output size where an upscaler would leave
// it. Installed with Render::Vk::SetUpscalerModule.

#include <atomic>
#include "render/vulkan/vk_platform.h"
#include "render/vulkan/vk_upscaler.h"

namespace Test {

/// A module that runs on any device and asks nothing of it: the ground of the tests' upscalers.
class SimpleUpscaler : public Render::Vk::UpscalerModule {
public:
    void Startup(std::vector<std::string>&) override {}
    bool DeviceSupported(VkPhysicalDevice) override { return true; }
    bool DlssSupportedOnGpu() const override { return false; }
    bool Fsr3Available() const override { return false; }
    // The reference stays good for as long as the module lives, as it names a member.
    const Render::Vk::UpscalerRequirements& Requirements() const override { return none; }
    void DeviceCreated(VkInstance, VkPhysicalDevice, VkDevice,
                       const Render::Vk::UpscalerQueueLayout&) override {}
    bool IsActive() const override { return true; }
    void Shutdown() override {}

private:
    Render::Vk::UpscalerRequirements none;
};

class BlitUpscaler final : public SimpleUpscaler {
public:

    // Only records into cmd, so the output holds the picture once the caller's submission has run.
    // The two unnamed images and the flag have no effect on the result.
    bool Evaluate(VkCommandBuffer cmd, const Render::Vk::UpscalerImage& color,
                  const Render::Vk::UpscalerImage&, const Render::Vk::UpscalerImage&,
                  const Render::Vk::UpscalerImage& output, float jitter_x, float jitter_y,
                  bool, u8 mode_setting) override {
        last_jitter_x = jitter_x;
        last_jitter_y = jitter_y;
        last_mode_setting = mode_setting;
        auto& d = Render::Vk::Dispatch();
        Barrier(cmd, color.image, color.layout, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
        Barrier(cmd, output.image, output.layout, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
        VkImageBlit blit{};
        blit.srcSubresource = blit.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        // Only the far corners are set; the near ones stay at the origin from the zero
        // initialisation. A 960x540 input is thus stretched over the whole of a 1920x1080 output,
        // with the linear filter filling in between.
        blit.srcOffsets[1] = {static_cast<s32>(color.width), static_cast<s32>(color.height), 1};
        blit.dstOffsets[1] = {static_cast<s32>(output.width), static_cast<s32>(output.height), 1};
        d.vkCmdBlitImage(cmd, color.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, output.image,
                         VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &blit, VK_FILTER_LINEAR);
        // Besides restoring the layouts, these make the blit's writes visible to the commands that
        // follow.
        Barrier(cmd, color.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, color.layout);
        Barrier(cmd, output.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, output.layout);
        // Counts recorded evaluations, which says nothing yet of the GPU having run them.
        evaluations.fetch_add(1);
        return true;
    }

    void TagFrameGenInputs(VkCommandBuffer, const Render::Vk::UpscalerImage& depth,
                           const Render::Vk::UpscalerImage& motion,
                           const Render::Vk::UpscalerImage* hudless) override {
        tagged_depth = depth.image;
        tagged_motion = motion.image;
        // A missing image is stored as a null handle, so one from an earlier call does not linger.
        tagged_hudless = hudless ? hudless->image : VK_NULL_HANDLE;
        dlss_tags.fetch_add(1);
    }
    // Keeps none of its arguments: the tagged images come from the other tagging call alone.
    void Fsr3TagFrameGenInputs(VkCommandBuffer, const Render::Vk::UpscalerImage&,
                               const Render::Vk::UpscalerImage&, float, float, u64) override {
        fsr3_tags.fetch_add(1);
    }

    // The atomics may be polled while another thread records. The plain fields have no such
    // protection.
    std::atomic<u32> evaluations{0};
    // Reads 0xFF until the first evaluation stores its setting.
    std::atomic<u8> last_mode_setting{0xFF};
    /// What the last evaluation and tagging were given (read once the GPU thread is idle).
    float last_jitter_x = 0.0f;
    float last_jitter_y = 0.0f;
    std::atomic<u32> dlss_tags{0};
    std::atomic<u32> fsr3_tags{0};
    VkImage tagged_depth = VK_NULL_HANDLE;
    VkImage tagged_motion = VK_NULL_HANDLE;
    VkImage tagged_hudless = VK_NULL_HANDLE;

private:
    // Moves the first level and layer of a colour image between layouts. It waits for all earlier
    // commands and holds back all later ones, so it need not know how the image was used before or
    // will be used next. The `from` layout must be the image's current one, or its contents may be
    // lost.
    static void Barrier(VkCommandBuffer cmd, VkImage image, VkImageLayout from, VkImageLayout to) {
        VkImageMemoryBarrier2 b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
        b.srcStageMask = b.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
        b.srcAccessMask = b.dstAccessMask =
            VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
        b.oldLayout = from;
        b.newLayout = to;
        b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        b.image = image;
        b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        VkDependencyInfo dep{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
        dep.imageMemoryBarrierCount = 1;
        dep.pImageMemoryBarriers = &b;
        Render::Vk::Dispatch().vkCmdPipelineBarrier2(cmd, &dep);
    }
};

} // namespace Test
