#pragma once

// The Vulkan sampler of a guest sampler descriptor (four words), with the texture quality's
// anisotropy rules.

#include <array>
#include <optional>
#include <span>
#include "common/types.h"
#include "render/vulkan/vk_common.h"

namespace Render::Vk {
class Instance;
}

namespace Render {

/// What a sampler is made from, decoded from its descriptor.
struct SamplerInfo {
    VkSamplerCreateInfo create{};
    VkSamplerCustomBorderColorCreateInfoEXT border{};
    bool custom_border = false;
};

/// The create information of a descriptor at a texture quality (0 low to 3 epic);
/// `border_colour` is the table entry a border type 3 reads (none: it is not readable).
/// Codes no sampler has (anisotropy ratio above 4, mip filter 3) are replaced (16x, nearest)
/// with a rate-limited error.
SamplerInfo MakeSamplerInfo(const Vk::Instance& instance, std::span<const u32, 4> words,
                            bool compare, u8 quality,
                            std::optional<std::array<f32, 4>> border_colour);

class Sampler {
public:
    Sampler(const Vk::Instance& instance, std::span<const u32, 4> words, bool compare, u8 quality,
            std::optional<std::array<f32, 4>> border_colour);
    ~Sampler();
    Sampler(const Sampler&) = delete;
    Sampler& operator=(const Sampler&) = delete;

    VkSampler Handle() const { return sampler; }
    /// Hands the Vulkan sampler over (its owner destroys it later); the sampler becomes null.
    VkSampler Release();

private:
    VkDevice device;
    VkSampler sampler = VK_NULL_HANDLE;
};

} // namespace Render
