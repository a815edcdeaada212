#pragma once

#include <array>
#include <vector>
#include "common/types.h"
#include "render/vulkan/host_passes/post_processing_pass.h"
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
/// Whether FSR 1 draws the frame's picture itself, full-screen triangles into the frame's UNORM
/// view (EASU, then RCAS when it is on), in place of its own output image and the
/// post-processing pass drawing from it: the same picture with one full pass less. So when the
/// pass runs in single precision (the precision those pipelines have) on the encoded picture
/// (`encoded`: gamma-encoded values, which the frame's view stores as they are), into an SDR
/// frame, and the post-processing pass would draw the plain picture of the decoded source
/// (`plain_look`: no sharpening, grading or other curve).
constexpr bool DrawsFrame(bool runs, bool half, bool hdr, bool encoded, bool plain_look) {
    return runs && !half && !hdr && encoded && plain_look;
}
} // namespace Fsr

/// FSR 1: EASU upscaling, then optionally RCAS sharpening, from the display image to a
/// half-float image of the output size, or into the frame itself (RenderFrame). The passes work
/// on whatever values the input view gives and store them as they come: fed the gamma-encoded
/// picture, as the algorithm is made to be, they draw the encoded picture. One
/// set of images per frame, used in turn, made again on the first use after the output size
/// changed; the old ones are released once the GPU is past every frame that used them.
class FsrPass {
public:
    FsrPass() = default;
    ~FsrPass();
    FsrPass(const FsrPass&) = delete;
    FsrPass& operator=(const FsrPass&) = delete;

    /// `half`: both passes in binary16 arithmetic (the device has 16-bit float and integer
    /// shader arithmetic); else in single precision.
    /// `frame_format`: the 8-bit UNORM format of the frames (one with an sRGB twin), whose
    /// frames RenderFrame may draw; none for UNDEFINED or another format.
    void Create(VkDevice device, MemoryAllocator& allocator, Scheduler& scheduler, u32 image_count,
                bool half, bool host_markers = false, VkFormat frame_format = VK_FORMAT_UNDEFINED);
    bool Half() const { return half; }
    /// Whether RenderFrame can draw a frame of this format: the one given to Create, an 8-bit
    /// UNORM format with an sRGB twin.
    bool DrawsFrames(VkFormat format) const {
        return frame_rcas != VK_NULL_HANDLE && format == frame_format;
    }
    /// Records the pass when it runs (`input` in shader-read-only layout) and returns the view
    /// to sample next, in shader-read-only layout: its output, or `input` when it does not run.
    VkImageView Render(VkCommandBuffer cmd, VkImageView input, u32 in_w, u32 in_h, u32 out_w,
                       u32 out_h, FsrSettings settings, bool hdr);
    /// EASU, then RCAS when `settings` switch it on, drawn into the target's UNORM view as the
    /// frame's last picture step (Fsr::DrawsFrame chose it, DrawsFrames holds for its format):
    /// `input` is the encoded picture, in shader-read-only layout, and the frame holds the
    /// encoded result as it is stored. The target's image in colour-attachment layout and left
    /// in the general layout, ready for fragment-shader reads, as the post-processing pass
    /// leaves it. The output is at the target's size, which must be larger than the input's.
    void RenderFrame(VkCommandBuffer cmd, VkImageView input, u32 in_w, u32 in_h,
                     const PostProcessingPass::Target& target, FsrSettings settings);
    /// Whether the last Render or RenderFrame ran the pass, and the image its output view shows
    /// (after RenderFrame, the target's).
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
    /// The next frame's images at the output size, remade when the size changed.
    ImageSet& NextSet(u32 out_w, u32 out_h);
    /// EASU into `target_image`'s view, drawn in single precision, dispatched in binary16; the
    /// image is left in shader-read-only layout for `next_stage`'s reads.
    void RecordEasu(VkCommandBuffer cmd, VkImageView input, u32 in_w, u32 in_h, u32 out_w,
                    u32 out_h, VkImage target_image, VkImageView target_view, bool square,
                    VkPipelineStageFlags2 next_stage);
    /// A full-screen triangle of `pipeline` into `target` (in colour-attachment layout).
    void Draw(VkCommandBuffer cmd, VkPipeline pipeline, VkImageView input, VkImageView target,
              u32 width, u32 height, const Fsr::Constants& constants);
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
    VkPipeline easu_draw = VK_NULL_HANDLE;  ///< EASU drawn; single precision only
    VkPipeline frame_easu = VK_NULL_HANDLE; ///< EASU into a frame's UNORM view; none without one
    VkPipeline frame_rcas = VK_NULL_HANDLE; ///< RCAS into a frame's UNORM view; none without one
    VkFormat frame_format = VK_FORMAT_UNDEFINED;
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
