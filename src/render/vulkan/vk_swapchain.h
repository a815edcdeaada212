#pragma once

#include <atomic>
#include <functional>
#include <span>
#include <string>
#include <vector>
#include "common/types.h"
#include "render/vulkan/vk_common.h"

namespace Render::Vk {

class Instance;
class PresentWindow;

/// What the swapchain reads of the settings. `present_mode` is asked again after the
/// present-mode-changed flag was raised.
struct SwapchainConfig {
    std::function<std::string()> present_mode = [] { return std::string{"Mailbox"}; };
    bool hdr_allowed = false;
};

/// Raised by the settings when the player picks another present mode; the swapchain takes and
/// clears it at the next frame.
inline std::atomic<bool> g_present_mode_changed{false};

/// The choices of the swapchain, apart from the device so they can be tested on lists.
namespace SwapchainChoice {

inline constexpr VkFormat HdrFormat = VK_FORMAT_A2B10G10R10_UNORM_PACK32;
inline constexpr VkColorSpaceKHR HdrColorSpace = VK_COLOR_SPACE_HDR10_ST2084_EXT;

struct FormatChoice {
    VkSurfaceFormatKHR format{};
    bool hdr_supported = false;
    bool found = false; ///< false: no usable SDR format in the list
};
/// The first B8G8R8A8_UNORM or R8G8B8A8_UNORM entry in list order (never an sRGB format);
/// R8G8B8A8_UNORM with sRGB non-linear when the first entry is UNDEFINED. HDR is offered when
/// the list holds the HDR10 pair and HDR is allowed.
FormatChoice ChooseSurfaceFormat(std::span<const VkSurfaceFormatKHR> formats, bool hdr_allowed);

/// "Fifo", "Mailbox", "Immediate" (the names the log uses), else "Other".
const char* PresentModeName(VkPresentModeKHR mode);
/// The mode for the setting's text (exact, with case; anything else is Mailbox with an error),
/// Fifo when that mode is not listed (with a warning). Logs "Present mode: {}".
VkPresentModeKHR ChoosePresentMode(const std::string& setting,
                                   std::span<const VkPresentModeKHR> listed);

/// currentExtent, or the requested size clamped to the surface's range when the surface
/// leaves it to the swapchain (width 0xFFFFFFFF).
VkExtent2D ChooseExtent(const VkSurfaceCapabilitiesKHR& caps, u32 width, u32 height);
/// One image more than the minimum, within the maximum when there is one.
u32 ChooseImageCount(const VkSurfaceCapabilitiesKHR& caps);

/// What a result of acquiring or presenting asks of the swapchain.
enum class Outcome : u8 {
    Ok,             ///< go on
    OkThenRecreate, ///< the image is good to present, the swapchain is made again after
    Recreate,       ///< no image: make the swapchain again
    RecreateSurface,///< the surface went: make it and the swapchain again
    Fatal,          ///< a device failure: the process ends
};
Outcome AcquireOutcome(VkResult result);
Outcome PresentOutcome(VkResult result);

} // namespace SwapchainChoice

/// The window's surface and its swapchain: one view and two semaphores per image. Made again
/// when the window's size, the HDR state or the present mode changes, or the surface reports
/// itself out of date. Used only by the thread that presents.
class Swapchain {
public:
    Swapchain(const Instance& instance, PresentWindow& window, SwapchainConfig config);
    ~Swapchain();
    Swapchain(const Swapchain&) = delete;
    Swapchain& operator=(const Swapchain&) = delete;

    void Create(u32 width, u32 height);
    void Recreate(u32 width, u32 height);
    /// Makes the swapchain again when the present-mode setting changed.
    void ApplyLiveChanges();
    void SetHDR(bool hdr);
    /// False: no image was acquired and the swapchain must be made again.
    bool AcquireNextImage();
    /// Presents the acquired image on the present queue (the caller holds the queue's lock).
    /// False: the swapchain must be made again.
    bool Present();

    VkSurfaceFormatKHR GetSurfaceFormat() const { return surface_format; }
    VkPresentModeKHR GetPresentMode() const { return present_mode; }
    VkExtent2D GetExtent() const { return extent; }
    u32 GetWidth() const { return width; }
    u32 GetHeight() const { return height; }
    u32 GetImageCount() const { return image_count; }
    u32 GetImageIndex() const { return image_index; }
    VkImage GetImage() const { return images[image_index]; }
    VkImageView GetImageView() const { return image_views[image_index]; }
    VkSemaphore GetImageAcquiredSemaphore() const { return image_acquired[frame_index]; }
    VkSemaphore GetPresentReadySemaphore() const { return present_ready[image_index]; }
    bool GetHDR() const { return hdr; }
    bool IsHDRSupported() const { return hdr_supported; }
    /// False once the surface was lost and could not be made again (the display went): no
    /// swapchain is made any more and nothing is presented.
    bool IsUsable() const { return usable; }
    u8 Owner() const { return owner; }

private:
    /// False (logged) when the surface's formats cannot be listed and `fatal` is not set.
    bool FindPresentFormat(bool fatal = true);
    void FindPresentMode();
    void Destroy();
    void RemakeSurface();

    const Instance& instance;
    PresentWindow& window;
    SwapchainConfig config;
    VkDevice device;
    VkSwapchainKHR swapchain = VK_NULL_HANDLE;
    VkSurfaceKHR surface = VK_NULL_HANDLE;
    VkSurfaceFormatKHR surface_format{};
    VkPresentModeKHR present_mode = VK_PRESENT_MODE_FIFO_KHR;
    VkExtent2D extent{};
    VkSurfaceTransformFlagBitsKHR transform = VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR;
    VkCompositeAlphaFlagBitsKHR composite_alpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
    std::vector<VkImage> images;
    std::vector<VkImageView> image_views;
    std::vector<VkSemaphore> image_acquired;
    std::vector<VkSemaphore> present_ready;
    u32 width = 0;
    u32 height = 0;
    /// Who makes the Vulkan swapchain: 0 itself; the frame-generation layers (1, 2) have no
    /// library in this build, so it stays 0.
    u8 owner = 0;
    u32 image_count = 0;
    u32 image_index = 0;
    u32 frame_index = 0;
    bool needs_recreation = true;
    bool surface_lost = false;
    bool usable = true;
    bool hdr = false;
    bool hdr_supported = false;
};

} // namespace Render::Vk
