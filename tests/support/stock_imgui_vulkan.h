#pragma once

// Dear ImGui's own Vulkan back end (Debian's libimgui.a) over one of our devices, to hold our
// overlay renderer against: a render pass of its own into one colour view (cleared first), its
// descriptor pool, and the back end started there with its font picture. One at a time, in the
// ImGui context our overlay core made.

#include <imgui.h>
#include "common/types.h"
#include "render/vulkan/vk_common.h"

namespace Render::Vk {
class Instance;
}

namespace Test {

class StockImGuiVulkan {
public:
    StockImGuiVulkan() = default;
    StockImGuiVulkan(const StockImGuiVulkan&) = delete;
    StockImGuiVulkan& operator=(const StockImGuiVulkan&) = delete;
    /// Shuts the back end down and destroys what Init made; its drawing must be done.
    ~StockImGuiVulkan();

    /// Makes a pass that clears `view` and leaves it in `final_layout` (in the transfer source
    /// layout, transfers after the pass also wait for its writes), its framebuffer and the pool,
    /// starts the back end and records its font upload into `cmd` (for the caller to submit).
    /// The context keeps our renderer's name and our font as its font; the back end's is
    /// Font(). False where a step fails.
    bool Init(Render::Vk::Instance& instance, VkImageView view, VkFormat format,
              VkExtent2D extent, VkImageLayout final_layout, VkCommandBuffer cmd);

    /// The back end's font picture, as draw commands name it.
    [[nodiscard]] ImTextureID Font() const { return font; }

    /// Records the pass: the view cleared and the draw data drawn by the back end.
    void Draw(ImDrawData* draw, VkCommandBuffer cmd) const;

    /// Points the draw data's commands that use the font `from` at `to`.
    static void UseFont(ImDrawData* draw, ImTextureID from, ImTextureID to);

private:
    VkDevice device = VK_NULL_HANDLE;
    VkExtent2D extent{};
    VkRenderPass pass = VK_NULL_HANDLE;
    VkFramebuffer framebuffer = VK_NULL_HANDLE;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    ImTextureID font = nullptr;
    const char* our_name = nullptr;
    bool started = false;
};

} // namespace Test
