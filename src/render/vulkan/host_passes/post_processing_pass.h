#pragma once

#include <atomic>
#include <optional>
#include <string_view>
#include "common/types.h"
#include "render/vulkan/vk_common.h"

namespace Render::Vk {

/// The push-constant block of the post-processing pass (32 bytes). The caller sets the first
/// three members; Render fills the grading and sharpening ones from the chosen look.
struct PostProcessingSettings {
    float gamma = 1.0f;
    u32 hdr = 0;
    u32 srgb_input = 0;
    float saturation = 1.0f;
    float vibrance = 0.0f;
    float contrast = 0.0f;
    float split_tone = 0.0f;
    float sharpen = 0.0f;
};
static_assert(sizeof(PostProcessingSettings) == 32);

/// The look chosen for the frames: -1 until first read from the switches, then set by them or
/// by the settings window. Plain values without a lock: the next frame picks a change up.
inline std::atomic<s32> g_color_grading_mode{-1}; ///< 0 original, 1 vivid, 2 cinematic
inline std::atomic<s32> g_sharpening_level{-1};   ///< 0 off, 1 low, 2 medium, 3 high

namespace PostProcessing {
/// "vivid" 1, "cinematic" 2, anything else (or unset) 0; exact and case-sensitive.
s32 GradingModeFromText(std::optional<std::string_view> text);
/// "low" 1, "medium" 2, "high" 3, anything else 0.
s32 SharpeningLevelFromText(std::optional<std::string_view> text);
/// Writes the look's grading values and the sharpening strength into the block.
void ApplyLook(PostProcessingSettings& settings, s32 grading_mode, s32 sharpening_level);
/// The display gamma the shader may take: 0.1 to 2.0, 1.0 for a value that is not finite.
float ClampGamma(float gamma);
/// Whether the pass, with these settings (the look already applied), leaves every byte of a
/// source of `view_format` as it is in a target of `target_format`: an 8-bit sRGB view decoded
/// on sampling and encoded again by the shader's curve at gamma 1, into a UNORM target of the
/// same channel order, without HDR, sharpening or grading. A copy of the source's bytes is then
/// the same picture.
bool KeepsBytes(const PostProcessingSettings& settings, VkFormat view_format,
                VkFormat target_format);
/// Whether the pass (the look already applied) draws the plain picture, which a target viewed
/// in an sRGB format can do with a sample and a store: SDR, a source that needs no decoding, no
/// sharpening and no grading, at the standard curve (gamma 1).
bool DrawsPlain(const PostProcessingSettings& settings);
/// The 8-bit sRGB format with the bytes of an 8-bit UNORM colour format, UNDEFINED for others.
VkFormat SrgbTwin(VkFormat unorm);
/// The 8-bit UNORM format with the bytes of an 8-bit sRGB colour format, UNDEFINED for others.
VkFormat UnormTwin(VkFormat srgb);
} // namespace PostProcessing

/// The last picture step of every presented frame: one full-screen triangle that decodes,
/// sharpens, encodes for the display and grades the source into the frame's image.
class PostProcessingPass {
public:
    struct Target {
        VkImage image = VK_NULL_HANDLE;
        VkImageView view = VK_NULL_HANDLE;
        u32 width = 0;
        u32 height = 0;
        /// The view's format; UNDEFINED: the pass always draws.
        VkFormat format = VK_FORMAT_UNDEFINED;
        /// A view of the image in SrgbTwin(format), or none: the plain picture (DrawsPlain) is
        /// drawn through it.
        VkImageView srgb_view = VK_NULL_HANDLE;
    };
    /// A source image that may be copied instead of drawn: its whole first level is sampled.
    struct CopySource {
        VkImageView view = VK_NULL_HANDLE;
        VkFormat view_format = VK_FORMAT_UNDEFINED;
        /// In shader-read-only layout, made for transfer reads; left in that layout.
        VkImage image = VK_NULL_HANDLE;
        u32 width = 0;
        u32 height = 0;
    };

    PostProcessingPass() = default;
    ~PostProcessingPass();
    PostProcessingPass(const PostProcessingPass&) = delete;
    PostProcessingPass& operator=(const PostProcessingPass&) = delete;

    /// Builds the pipelines for targets of the colour format and, where it has one, for its
    /// sRGB twin.
    void Create(VkDevice device, VkFormat color_format, bool host_markers = false);
    /// Records the pass: `source` in shader-read-only layout, the target's image in
    /// colour-attachment layout; the image is left in the general layout, ready for
    /// fragment-shader reads.
    void Render(VkCommandBuffer cmd, VkImageView source, const Target& target,
                PostProcessingSettings settings);
    /// Render, or where the source is the target's size and the pass would keep its bytes
    /// (KeepsBytes), a copy of them: the same picture for far less work, the target left in
    /// the same layout. Returns whether it copied.
    bool RenderOrCopy(VkCommandBuffer cmd, const CopySource& source, const Target& target,
                      PostProcessingSettings settings);

    /// Whether the pass with these settings, completed with the chosen look, draws the plain
    /// picture (PostProcessing::DrawsPlain).
    static bool DrawsPlain(PostProcessingSettings settings);

private:
    void Destroy();
    /// The look from the switches and the kept gamma, as the shader is given them.
    static PostProcessingSettings Complete(PostProcessingSettings settings);

    VkDevice device = VK_NULL_HANDLE;
    VkPipeline pipeline = VK_NULL_HANDLE;
    VkPipeline plain_pipeline = VK_NULL_HANDLE; ///< into the twin's view; none without one
    VkPipelineLayout pipeline_layout = VK_NULL_HANDLE;
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    VkSampler sampler = VK_NULL_HANDLE;
    bool host_markers = false;
};

} // namespace Render::Vk
