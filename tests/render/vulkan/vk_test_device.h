#pragma once

#include "render/buffer_cache/buffer.h"
#include "render/texture_cache/blit_helper.h"
#include "render/vulkan/vk_instance.h"
#include "render/vulkan/vk_runtime.h"
#include "render/vulkan/vk_scheduler.h"
#include "support/log_capture.h"
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace Render::Vk::Test {

/// A single-level, single-layer 2D image of optimal tiling.
inline VkImageCreateInfo Image2D(VkFormat format, u32 width, u32 height, VkImageUsageFlags usage) {
    VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = format;
    info.extent = {width, height, 1};
    info.mipLevels = info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = usage;
    return info;
}

/// Records a barrier on the first level and layer of a colour image that orders every earlier
/// command's reads and writes before every later command's, moving it from one layout to another.
void ColorBarrier(VkCommandBuffer cmd, VkImage image, VkImageLayout from, VkImageLayout to);

/// Why the tests on the CPU device cannot run here, or empty when they can.
std::string Unavailable();

/// One instance on the CPU device with the validation layer for a whole test program. Every
/// test fails when the layers sent a message while it ran.
class VulkanDevice : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;
    void TearDown() override;

    static inline std::string* why = nullptr;
    static inline ::Test::LogCapture* log = nullptr;
    static inline Instance* instance = nullptr;
    u64 messages_before = 0;
};

/// The device with synchronisation validation (a missing barrier is a message), and a
/// scheduler and runtime for each test; what a test leaves recorded is submitted and waited for.
class RuntimeDevice : public VulkanDevice {
protected:
    static void SetUpTestSuite();
    void SetUp() override;
    void TearDown() override;

    /// Flushes the pending barriers, submits what was recorded and waits for it.
    void Finish();
    /// Finishes the work so far and goes on with a runtime that draws through this helper.
    void UseBlitHelper(std::unique_ptr<BlitHelper> helper);
    /// The `size` bytes at `offset` of a device buffer, copied back through the GPU.
    std::vector<u8> BufferBytes(Render::Buffer& buffer, u64 offset, u64 size);

    std::unique_ptr<Scheduler> scheduler;
    std::unique_ptr<Runtime> runtime;
};

} // namespace Render::Vk::Test
