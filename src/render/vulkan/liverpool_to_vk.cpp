#include "render/vulkan/liverpool_to_vk.h"

#include <bit>
#include "common/assert.h"

namespace Render::Vk::LiverpoolToVK {

VkSampleCountFlagBits RawNumSamples(u32 num_samples, VkSampleCountFlags supported) {
    if (num_samples == 0 || num_samples > 16 || !std::has_single_bit(num_samples)) {
        UNREACHABLE();
    }
    u32 count = num_samples;
    while (count > 1 && !(supported & count)) {
        count >>= 1;
    }
    return static_cast<VkSampleCountFlagBits>(count);
}

} // namespace Render::Vk::LiverpoolToVK
