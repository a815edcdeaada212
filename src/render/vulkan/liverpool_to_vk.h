#pragma once

#include "common/types.h"
#include "render/vulkan/vk_common.h"

namespace Render::Vk::LiverpoolToVK {

/// The largest supported sample count that is a power of two not above `num_samples` (1 at
/// least). A count that is not a power of two of at most 16 is unreachable.
VkSampleCountFlagBits RawNumSamples(u32 num_samples, VkSampleCountFlags supported);

} // namespace Render::Vk::LiverpoolToVK
