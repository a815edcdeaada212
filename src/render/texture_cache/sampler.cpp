/*
 * Turns the four descriptor words into a Vulkan sampler. MakeSamplerInfo unpacks the bit fields,
 * replaces codes it cannot map, applies the quality's anisotropy rules and the device's limits,
 * and chooses the border colour. Sampler calls it, links in the custom border colour if there is
 * one, and owns the resulting handle until it is destroyed or released.
 */
#include "render/texture_cache/sampler.h"

#include <algorithm>
#include <utility>
#include "common/assert.h"
#include "common/logging/log.h"
#include "render/amdgpu/log_limited.h"
#include "render/vulkan/liverpool_to_vk.h"
#include "render/vulkan/vk_instance.h"

namespace Render {

namespace {

// Width must stay below 32, since shifting a 32-bit one by 32 is undefined.
constexpr u32 Bits(u32 word, u32 shift, u32 width) {
    return (word >> shift) & ((1u << width) - 1);
}

// Only bit 0 picks the filter: codes 1 and 3 are linear, 0 and 2 nearest. Bit 1 asks for
// anisotropy and is tested separately in MakeSamplerInfo.
VkFilter Filter(u32 mode) {
    return (mode & 1) ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
}

} // namespace

SamplerInfo MakeSamplerInfo(const Vk::Instance& instance, std::span<const u32, 4> words,
                            bool compare, u8 quality,
                            std::optional<std::array<f32, 4>> border_colour) {
    const u32 clamp_x = Bits(words[0], 0, 3), clamp_y = Bits(words[0], 3, 3),
              clamp_z = Bits(words[0], 6, 3);
    u32 ratio = Bits(words[0], 9, 3);
    const u32 compare_func = Bits(words[0], 12, 3);
    const u32 filter_mode = Bits(words[0], 29, 2);
    const u32 min_lod = Bits(words[1], 0, 12), max_lod = Bits(words[1], 12, 12);
    // Sign-extends a 14-bit field: the left shift moves its bit 13 into the sign bit and the
    // arithmetic right shift copies it down. 0x3F00 becomes -256, which is a bias of -1.0 after
    // the division by 256 below.
    const s32 lod_bias = static_cast<s32>(Bits(words[2], 0, 14) << 18) >> 18;
    const u32 mag = Bits(words[2], 20, 2), min = Bits(words[2], 22, 2);
    u32 mip = Bits(words[2], 26, 2);
    const u32 border_type = Bits(words[3], 30, 2);
    if (ratio > 4 || mip == 3) {
        LOG_LIMITED(LOG_ERROR, Render_Vulkan,
                    "Sampler with anisotropy ratio {} and mip filter {}: taken as {} and {}",
                    ratio, mip, std::min(ratio, 4u), mip == 3 ? 1 : mip);
        ratio = std::min(ratio, 4u);
        mip = mip == 3 ? 1 : mip;
    }
    const auto& limits = instance.GetProperties().limits;
    // At quality 3 a plain sampler gets anisotropy it did not ask for, but only if it already
    // filters linearly both ways and uses mips. Comparison samplers and other filter modes are
    // left as they are.
    const bool forced = !compare && quality == 3 && filter_mode == 0 && mip != 0 &&
                        (mag & 1) != 0 && (min & 1) != 0;
    const bool anisotropy = instance.GetFeatures().samplerAnisotropy &&
                            ((mag & 2) != 0 || (min & 2) != 0 || forced);
    SamplerInfo out;
    VkSamplerCreateInfo& ci = out.create;
    ci.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    ci.magFilter = Filter(mag);
    ci.minFilter = Filter(min);
    ci.mipmapMode = mip == 2 ? VK_SAMPLER_MIPMAP_MODE_LINEAR : VK_SAMPLER_MIPMAP_MODE_NEAREST;
    f32 max_anisotropy = 1.0f;
    // Applies even where the device lacks anisotropy, so a forced sampler still blends between
    // mips.
    if (forced) {
        ci.mipmapMode = VK_SAMPLER_MIPMAP_MODE_LINEAR;
    }
    if (anisotropy) {
        if (forced) {
            max_anisotropy = std::min(limits.maxSamplerAnisotropy, 16.0f);
        } else {
            // The ratio is a power of two: 3 gives 8x, which quality 1 lowers to 4x and quality 0
            // to 2x. The clamp to 4 above keeps this at 16x or less.
            max_anisotropy = std::min(limits.maxSamplerAnisotropy, static_cast<f32>(1u << ratio));
            if (quality == 1) {
                max_anisotropy = std::min(max_anisotropy, 4.0f);
            } else if (quality == 0) {
                max_anisotropy = std::min(max_anisotropy, 2.0f);
            }
        }
    }
    ci.anisotropyEnable = anisotropy ? VK_TRUE : VK_FALSE;
    ci.maxAnisotropy = max_anisotropy;
    ci.addressModeU = Vk::LiverpoolToVK::ClampMode(clamp_x);
    ci.addressModeV = Vk::LiverpoolToVK::ClampMode(clamp_y);
    ci.addressModeW = Vk::LiverpoolToVK::ClampMode(clamp_z);
    ci.mipLodBias = std::clamp(static_cast<f32>(lod_bias) / 256.0f, -limits.maxSamplerLodBias,
                               limits.maxSamplerLodBias);
    ci.compareEnable = compare ? VK_TRUE : VK_FALSE;
    // The three-bit code covers 0 to 7, the same range and order as VkCompareOp, so no table is
    // needed.
    ci.compareOp = static_cast<VkCompareOp>(compare_func);
    // LODs are unsigned with eight fraction bits: 0x180 is 384, or 1.5.
    ci.minLod = static_cast<f32>(min_lod) / 256.0f;
    ci.maxLod = static_cast<f32>(max_lod) / 256.0f;
    switch (border_type) {
    case 0:
        ci.borderColor = VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK;
        break;
    case 1:
        ci.borderColor = VK_BORDER_COLOR_FLOAT_OPAQUE_BLACK;
        break;
    case 2:
        ci.borderColor = VK_BORDER_COLOR_FLOAT_OPAQUE_WHITE;
        break;
    default:
        if (!instance.Flags().custom_border_color) {
            LOG_WARNING(Render_Vulkan, "Custom border color is not supported, falling back to "
                                       "black");
            ci.borderColor = VK_BORDER_COLOR_FLOAT_OPAQUE_BLACK;
        } else if (!border_colour) {
            LOG_WARNING(Render_Vulkan, "Border colour table not readable, falling back to black");
            ci.borderColor = VK_BORDER_COLOR_FLOAT_OPAQUE_BLACK;
        } else {
            // Only the flag and the colour are filled in. pNext stays null because a pointer into
            // this struct would go stale if the result were copied.
            out.custom_border = true;
            out.border.sType = VK_STRUCTURE_TYPE_SAMPLER_CUSTOM_BORDER_COLOR_CREATE_INFO_EXT;
            std::copy(border_colour->begin(), border_colour->end(),
                      out.border.customBorderColor.float32);
            out.border.format = VK_FORMAT_R32G32B32A32_SFLOAT;
            ci.borderColor = VK_BORDER_COLOR_FLOAT_CUSTOM_EXT;
        }
        break;
    }
    return out;
}

Sampler::Sampler(const Vk::Instance& instance, std::span<const u32, 4> words, bool compare,
                 u8 quality, std::optional<std::array<f32, 4>> border_colour)
    : device{instance.GetDevice()} {
    SamplerInfo info = MakeSamplerInfo(instance, words, compare, quality, border_colour);
    if (info.custom_border) {
        // Linked here, where info keeps its address until vkCreateSampler has returned.
        info.create.pNext = &info.border;
    }
    const VkResult r = Vk::Dispatch().vkCreateSampler(device, &info.create, nullptr, &sampler);
    ASSERT_MSG(r == VK_SUCCESS, "Failed to create sampler: {}", Vk::ResultName(r));
}

Sampler::~Sampler() {
    // Null after Release, when the handle belongs to someone else.
    if (sampler) {
        Vk::Dispatch().vkDestroySampler(device, sampler, nullptr);
    }
}

VkSampler Sampler::Release() {
    return std::exchange(sampler, VkSampler{VK_NULL_HANDLE});
}

} // namespace Render
