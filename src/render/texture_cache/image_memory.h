#pragma once

// A process-wide record of the GPU memory images hold, by image kind, and the two lines the
// scheduler's memory report logs from it ("VRAM images", "VRAM texture pools").

#include <string>
#include "common/types.h"
#include "render/vulkan/vk_common.h"

namespace Render::Vk {
class MemoryAllocator;
struct MemoryPool;
} // namespace Render::Vk

namespace Render {

/// Books an image's memory: its allocation size when allocated, minus that size when
/// released, under the create info kept with the image. 0 bytes books nothing.
void BookImageMemory(const VkImageCreateInfo& info, s64 bytes);

/// The bytes booked for every image kind together.
s64 BookedImageBytes();

/// "targets N MB, textures N MB" and then, largest first, up to 24 kinds of 4 MiB or more.
std::string DescribeImageMemoryByFormat();

/// Block and allocation figures of each image pool of the allocator that exists; empty when
/// none does.
std::string DescribeImagePools(const Vk::MemoryAllocator& allocator);

/// Forgets every booked kind. Tests only.
void ResetImageMemoryForTest();

} // namespace Render
