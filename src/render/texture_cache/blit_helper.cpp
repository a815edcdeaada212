/*
 * Both draws of this base helper ignore their arguments, record no commands and end in one shared
 * warning.
 */
#include "render/texture_cache/blit_helper.h"

#include "common/logging/log.h"

namespace Render {

void BlitHelper::CopyBetweenMsImages(u32, u32, u32, VkFormat, bool, VkImage, VkImage) {
    ReportUndrawn("a copy between sample counts");
}

void BlitHelper::ReinterpretColorAsMsDepth(u32, u32, u32, VkFormat, VkFormat, VkImage, VkImage) {
    ReportUndrawn("a colour image drawn into multisampled depth");
}

void BlitHelper::ReportUndrawn(const char* draw) {
    // exchange lets one caller through even when several threads arrive together; relaxed order
    // suffices, as the flag guards no other data.
    if (!reported.exchange(true, std::memory_order_relaxed)) {
        LOG_WARNING(Render_Vulkan,
                    "No blit helper draws here: {} and every later such draw leave the "
                    "destination undrawn",
                    draw);
    }
}

} // namespace Render
