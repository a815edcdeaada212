#pragma once

#include "render/vulkan/vk_common.h"

namespace Render::Vk {

/// A barrier over the first level and layer of a colour image, with its stages, accesses and
/// layouts; the queue family stays.
inline VkImageMemoryBarrier2 ColorImageBarrier(VkImage image, VkPipelineStageFlags2 src_stage,
                                               VkAccessFlags2 src_access,
                                               VkPipelineStageFlags2 dst_stage,
                                               VkAccessFlags2 dst_access, VkImageLayout from,
                                               VkImageLayout to) {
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
    return b;
}

} // namespace Render::Vk
