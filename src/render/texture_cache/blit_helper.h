#pragma once

#include <atomic>
#include "common/types.h"
#include "render/vulkan/vk_common.h"

namespace Render::Vk {
class Instance;
class Scheduler;
} // namespace Render::Vk

namespace Render {

/// Draws that copy between images of different sample counts or kinds. This base draws
/// nothing: it says so once, when first asked, so that an image left undrawn is not silent.
/// The texture cache's helper draws; the runtime takes whichever it is given.
class BlitHelper {
public:
    BlitHelper(const Vk::Instance& instance, Vk::Scheduler& scheduler)
        : instance{instance}, scheduler{scheduler} {}
    virtual ~BlitHelper() = default;

    /// Draws the source (SHADER_READ_ONLY_OPTIMAL) into the destination
    /// (COLOR_ATTACHMENT_OPTIMAL) with `dst_samples` samples.
    virtual void CopyBetweenMsImages(u32 width, u32 height, u32 dst_samples, VkFormat format,
                                     bool src_msaa, VkImage source, VkImage destination);
    /// Draws a single-sample colour image into a multisampled depth image
    /// (DEPTH_STENCIL_ATTACHMENT_OPTIMAL).
    virtual void ReinterpretColorAsMsDepth(u32 width, u32 height, u32 num_samples,
                                           VkFormat src_format, VkFormat dst_format, VkImage source,
                                           VkImage destination);

protected:
    const Vk::Instance& instance;
    Vk::Scheduler& scheduler;

private:
    void ReportUndrawn(const char* draw);

    std::atomic<bool> reported{false};
};

} // namespace Render
