#pragma once

#include <array>
#include <vector>
#include "common/types.h"
#include "render/vulkan/vk_common.h"
#include "render/vulkan/vk_memory_allocator.h"

namespace Render::Vk {

class Scheduler;

/// The FSR 1 settings the presenter passes to every run.
struct FsrSettings {
    bool enable = true;
    bool use_rcas = true;
    float rcas_attenuation = 0.25f; ///< stops: 0 sharpest, each +1 halves the sharpening
};

namespace Fsr {
/// The 80-byte push block: Const0..Const3 and Sample, four words each.
using Constants = std::array<u32, 20>;
/// EASU's constants for the whole input scaled to the output; Sample.x squares (HDR) when
/// EASU is the last pass.
Constants EasuConstants(u32 in_w, u32 in_h, u32 out_w, u32 out_h, bool square);
/// RCAS's constants: the sharpness 2^-attenuation as a float and as binary16 in both halves.
Constants RcasConstants(float attenuation, bool square);
/// Binary16 of a float by the table method (mantissa truncated, overflow to the largest
/// finite value).
u16 HalfFromFloat(float value);
/// Groups of 16 x 16 pixels covering the output.
std::array<u32, 3> Groups(u32 out_w, u32 out_h);
/// Whether both passes can run in binary16 arithmetic: the device's 16-bit float and integer
/// shader arithmetic (the device is made with both when it offers them).
constexpr bool HalfPrecision(const VkPhysicalDeviceFeatures& features,
                             const VkPhysicalDeviceVulkan12Features& features12) {
    return features.shaderInt16 && features12.shaderFloat16;
}
/// Whether the passes run in binary16: where the device can (HalfPrecision), unless it is a CPU
/// device. There the shaders' binary16 arithmetic is emulated with conversions around single
/// precision, and both passes run several times slower in it than in single precision.
constexpr bool PickHalf(const VkPhysicalDeviceFeatures& features,
                        const VkPhysicalDeviceVulkan12Features& features12,
                        VkPhysicalDeviceType device_type) {
    return HalfPrecision(features, features12) && device_type != VK_PHYSICAL_DEVICE_TYPE_CPU;
}
/// Whether the pass runs: switched on and the output larger in at least one direction.
constexpr bool Runs(bool enable, u32 in_w, u32 in_h, u32 out_w, u32 out_h) {
    return enable && (out_w > in_w || out_h > in_h);
}
} // namespace Fsr

/// FSR 1: EASU upscaling, then optionally RCAS sharpening, from the display image to a
/// half-float image of the output size. One set of images per frame, used in turn, made again
/// on the first use after the output size changed; the old ones are released once the GPU is
/// past every frame that used them.
class FsrPass {
public:
    FsrPass() = default;
    ~FsrPass();
    FsrPass(const FsrPass&) = delete;
    FsrPass& operator=(const FsrPass&) = delete;

    /// `half`: both passes in binary16 arithmetic (the device has 16-bit float and integer
    /// shader arithmetic); else in single precision.
    void Create(VkDevice device, MemoryAllocator& allocator, Scheduler& scheduler,
                u32 image_count, bool half, bool host_markers = false);
    bool Half() const { return half; }
    /// Records the pass when it runs (`input` in shader-read-only layout) and returns the view
    /// to sample next, in shader-read-only layout: its output, or `input` when it does not run.
    VkImageView Render(VkCommandBuffer cmd, VkImageView input, u32 in_w, u32 in_h, u32 out_w,
                       u32 out_h, FsrSettings settings, bool hdr);
    /// Whether the last Render ran the pass, and the image its output view shows.
    bool Ran() const { return ran; }
    VkImage LastOutputImage() const { return last_output; }

private:
    struct ImageSet {
        u8 id = 0;
        bool needs_recreate = true;
        VkImage intermediary = VK_NULL_HANDLE;
        MemoryAllocator::Allocation* intermediary_memory = nullptr;
        VkImageView intermediary_view = VK_NULL_HANDLE;
        VkImage output = VK_NULL_HANDLE;
        MemoryAllocator::Allocation* output_memory = nullptr;
        VkImageView output_view = VK_NULL_HANDLE;
    };
    void Release(ImageSet& set, bool deferred);
    void MakeImages(ImageSet& set);
    void Dispatch(VkCommandBuffer cmd, VkPipeline pipeline, VkImageView input, VkImageView output,
                  const Fsr::Constants& constants, std::array<u32, 3> groups);

    VkDevice device = VK_NULL_HANDLE;
    MemoryAllocator* allocator = nullptr;
    Scheduler* scheduler = nullptr;
    VkSampler sampler = VK_NULL_HANDLE;
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    VkPipelineLayout pipeline_layout = VK_NULL_HANDLE;
    VkPipeline easu = VK_NULL_HANDLE;
    VkPipeline rcas = VK_NULL_HANDLE;
    u32 out_width = 0;
    u32 out_height = 0;
    u32 current = 0;
    std::vector<ImageSet> sets;
    bool host_markers = false;
    bool half = false;
    bool ran = false;
    VkImage last_output = VK_NULL_HANDLE;
};

} // namespace Render::Vk
