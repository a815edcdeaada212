#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>
#include "common/types.h"
#include "render/vulkan/vk_common.h"
#include "render/vulkan/upscaler_resolve.h"
#include "render/vulkan/vk_memory_allocator.h"
#include "render/vulkan/vk_upscaler.h"

namespace Render::Vk {

class Instance;

/// What exists only because the scene is upscaled: the upscaler's output image, the composite
/// image the upscaled scene and the game's HUD are combined in, the copy of the scene taken
/// before the HUD ("layer base"), and the output-size colour and depth targets HUD draws are
/// redirected into. Also the once-a-frame upscale decision and the scene's texture LOD bias.
///
/// Frame preparation (SetOutputSize, the composite) and the rasterizer's resolve and HUD
/// redirect (AcquireOutput, BlitOutput, CopyLayerBase, PrepareHud, HudColorView) call it from
/// their threads, which the presenter keeps apart (the flip takes the recording lock). No call
/// waits for the GPU: replaced images are destroyed 16 frames later.
class DlssUpscale {
public:
    struct TargetImage {
        VkImage image = VK_NULL_HANDLE;
        MemoryAllocator::Allocation* memory = nullptr;
        VkImageView view = VK_NULL_HANDLE;
        std::vector<std::pair<VkFormat, VkImageView>> extra_views;
        explicit operator bool() const { return image != VK_NULL_HANDLE; }
    };
    struct HudTargets {
        VkImageView color = VK_NULL_HANDLE;
        VkImageView depth = VK_NULL_HANDLE;
        VkExtent2D extent{};
        bool has_stencil = false;
    };
    /// What frame preparation hands to the composite.
    struct CompositeInputs {
        VkPipeline pipeline = VK_NULL_HANDLE;
        VkPipelineLayout pipeline_layout = VK_NULL_HANDLE;
        VkImageView hud_layer = VK_NULL_HANDLE; ///< shader-read-only, visible to compute
        VkImageView scene = VK_NULL_HANDLE;     ///< the output image, shader-read-only
        VkImageView layer_base = VK_NULL_HANDLE; ///< may be null
        VkImage composite = VK_NULL_HANDLE;
        VkImageView composite_view = VK_NULL_HANDLE;
        VkExtent2D extent{};
        float sharpness = 0.0f;
        VkImage hud_color = VK_NULL_HANDLE;     ///< may be null
        VkImageView hud_color_view = VK_NULL_HANDLE;
    };
    /// Called with the new output width when the game's render size should be fitted to it.
    using RefitHook = std::function<void(u32 output_width)>;

    /// The process's object, made on first use for this instance; null when VANTOR_UPSCALERS
    /// begins with "0".
    static DlssUpscale* Get(const Instance& instance);
    /// Destroys the process's object (the GPU must be idle); the presenter's end and tests.
    static void Release();

    explicit DlssUpscale(const Instance& instance, RefitHook refit = {});
    ~DlssUpscale();
    DlssUpscale(const DlssUpscale&) = delete;
    DlssUpscale& operator=(const DlssUpscale&) = delete;

    /// Once per prepared frame with the frame's size and the render size the resolve published.
    void SetOutputSize(u32 output_width, u32 output_height, u32 render_width, u32 render_height);
    /// The output image in the general layout, its previous contents discarded.
    UpscalerImage AcquireOutput(VkCommandBuffer cmd);
    /// Blits the output into destination (transfer-destination layout) at its extent.
    void BlitOutput(VkCommandBuffer cmd, VkImage destination, VkExtent2D destination_extent);
    /// After the resolve wrote the output: the output moves to the shader-read-only layout for
    /// the composite, and frame preparation may take it.
    void FinishOutput(VkCommandBuffer cmd);
    /// Copies source (transfer-source layout) into the layer base.
    void CopyLayerBase(VkCommandBuffer cmd, VkImage source, VkFormat format, VkExtent2D extent);
    /// The cleared full-size HUD targets in these formats, at the output images' size.
    HudTargets PrepareHud(VkCommandBuffer cmd, VkFormat color_format, VkFormat depth_format);
    /// A view of the HUD colour target in another format of its texel size; null when none.
    VkImageView HudColorView(VkFormat format);
    /// Records the composite pass (one 8 x 8 group per 8 x 8 pixels).
    static void RecordComposite(VkCommandBuffer cmd, const CompositeInputs& inputs);
    static std::array<u32, 3> CompositeGroups(u32 width, u32 height) {
        return {(width + 7) / 8, (height + 7) / 8, 1};
    }
    /// The scene's texture LOD bias for a render width scaled to an output width (sixteenths).
    static float LodBias(u32 render_width, u32 output_width);

    /// The inputs frame preparation fills for a HUD layer view, taking the three flags.
    CompositeInputs TakeCompositeInputs(VkImageView hud_layer, float sharpness);

    // What frame preparation and the resolve read and set.
    std::atomic<bool> output_ready{false};
    std::atomic<bool> layer_base_valid{false};
    std::atomic<bool> hud_drawn{false};

    VkExtent2D ImageExtent() const { return image_extent; }
    VkExtent2D WantedExtent() const { return wanted; }
    VkExtent2D HudExtent() const { return hud_extent; }
    VkImage OutputImage() const { return output.image; }
    VkImage HudColorImage() const { return hud_color.image; }
    std::size_t RetiredCount() const { return retired.size(); }
    u64 FrameCount() const { return frame_count; }
    bool CompositePipelineMade() const { return pipeline != VK_NULL_HANDLE; }

private:
    TargetImage MakeImage(const char* name, VkFormat format, VkExtent2D extent,
                          VkImageUsageFlags usage, VkImageAspectFlags aspect, bool mutable_format,
                          const char* what);
    void Destroy(TargetImage& target);
    void Retire(TargetImage& target);
    void Resize(VkExtent2D extent);
    /// The composite's pipeline, made at the first output: a start that never upscales (every
    /// start without an upscaler) does not compile it.
    void MakeCompositePipeline();

    const Instance& instance;
    VkDevice device;
    RefitHook refit;
    VkSampler sampler = VK_NULL_HANDLE;
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    VkPipelineLayout pipeline_layout = VK_NULL_HANDLE;
    VkPipeline pipeline = VK_NULL_HANDLE;
    TargetImage output;
    TargetImage composite;
    TargetImage layer_base;
    VkExtent2D layer_base_extent{};
    VkFormat layer_base_format = VK_FORMAT_UNDEFINED;
    TargetImage hud_color;
    TargetImage hud_depth;
    VkFormat hud_color_format = VK_FORMAT_UNDEFINED;
    VkFormat hud_depth_format = VK_FORMAT_UNDEFINED;
    VkExtent2D hud_extent{};
    VkExtent2D wanted{};
    VkExtent2D image_extent{};
    u64 frame_count = 0;
    u32 last_output_width = 0;
    u32 same_width_count = 0;
    std::deque<std::pair<u64, TargetImage>> retired;
};

} // namespace Render::Vk
