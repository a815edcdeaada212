#pragma once

// The blit helper that draws: a colour image whose four channels hold per-sample depths
// drawn into a multisampled depth image, and copies between sample counts, each as one
// full-screen triangle with dynamic rendering and a pushed descriptor.

#include <vector>
#include "render/texture_cache/blit_helper.h"

namespace Render {

class MsBlitHelper final : public BlitHelper {
public:
    MsBlitHelper(const Vk::Instance& instance, Vk::Scheduler& scheduler);
    ~MsBlitHelper() override;
    MsBlitHelper(const MsBlitHelper&) = delete;
    MsBlitHelper& operator=(const MsBlitHelper&) = delete;

    void CopyBetweenMsImages(u32 width, u32 height, u32 dst_samples, VkFormat format,
                             bool src_msaa, VkImage source, VkImage destination) override;
    void ReinterpretColorAsMsDepth(u32 width, u32 height, u32 num_samples, VkFormat src_format,
                                   VkFormat dst_format, VkImage source,
                                   VkImage destination) override;

    /// Pipelines made so far: colour-to-depth and copies.
    std::size_t DepthPipelineCount() const { return depth_pipelines.size(); }
    std::size_t CopyPipelineCount() const { return copy_pipelines.size(); }

private:
    struct Entry {
        u32 samples;
        VkFormat format;
        bool src_msaa;
        VkPipeline pipeline;
    };

    VkPipeline GetPipeline(std::vector<Entry>& list, u32 samples, VkFormat format, bool src_msaa,
                           bool depth);
    VkImageView MakeView(VkImage image, VkFormat format, VkImageAspectFlags aspect,
                         VkImageUsageFlags usage);
    void Draw(VkImageView source, VkPipeline pipeline, u32 width, u32 height);

    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    VkPipelineLayout pipeline_layout = VK_NULL_HANDLE;
    VkShaderModule fullscreen_vs = VK_NULL_HANDLE;
    VkShaderModule color_to_depth_fs = VK_NULL_HANDLE;
    VkShaderModule ms_copy_fs = VK_NULL_HANDLE;
    VkShaderModule single_copy_fs = VK_NULL_HANDLE;
    std::vector<Entry> depth_pipelines;
    std::vector<Entry> copy_pipelines;
};

} // namespace Render
