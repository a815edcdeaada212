#pragma once

#include <atomic>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>
#include "common/types.h"
#include "render/vulkan/vk_common.h"

namespace Render::Vk {

class Instance;
class PresentWindow;

/// The functions an owner of the swapchain lends it; an empty slot is the standard Vulkan
/// entry point. The surface slots are read from the Streamline owner's table only.
struct SwapchainEntryPoints {
    PFN_vkCreateSwapchainKHR create_swapchain = nullptr;
    PFN_vkDestroySwapchainKHR destroy_swapchain = nullptr;
    PFN_vkGetSwapchainImagesKHR get_swapchain_images = nullptr;
    PFN_vkAcquireNextImageKHR acquire_next_image = nullptr;
    /// The window system's surface creation of the frame-generation layer (a Windows surface;
    /// the surface here is made by SDL, so it is carried but not called).
    PFN_vkVoidFunction create_surface = nullptr;
    PFN_vkDestroySurfaceKHR destroy_surface = nullptr;
};

/// Who makes the Vulkan swapchain: the swapchain itself, or a frame-generation layer that must
/// make it to insert its generated frames.
enum SwapchainOwner : u8 {
    OwnSwapchain = 0,
    StreamlineSwapchain = 1, ///< DLSS frame generation
    Fsr3Swapchain = 2,       ///< FSR 3 frame generation
};

/// What the frame-generation layers tell and lend the swapchain. Their conditions are flags
/// other threads may change at any time; each is read once per decision.
class SwapchainOwners {
public:
    virtual ~SwapchainOwners() = default;
    /// FSR 3's frame generation is available in this run, FSR 3 is the upscaler in use and its
    /// frame generation is wanted.
    virtual bool Fsr3FrameGen() const = 0;
    /// DLSS frame generation through Streamline is set up on the device.
    virtual bool StreamlineFrameGen() const = 0;
    /// The entry points of an owner (1 or 2); owner 0's are all empty.
    virtual SwapchainEntryPoints Table(u8 owner) const = 0;
    /// An owner's creation failed: its frame generation goes off until the program ends.
    virtual void FrameGenFailed(u8 owner, std::string_view result) = 0;
    /// FSR 3's frame generation off and its pending frames dropped, before it gives the
    /// swapchain up.
    virtual void ResetFsr3FrameGen() = 0;
    /// The present function for a swapchain of this owner, else null (vkQueuePresentKHR):
    /// for owner 2 FSR 3's while its frame-generation swapchain context exists; for owners 0
    /// and 1 Streamline's while it exists and DLSS is ready.
    virtual PFN_vkQueuePresentKHR PresentFunction(u8 owner) const = 0;
};

/// The process's frame-generation layers as the upscaler module reports them.
SwapchainOwners& LibrarySwapchainOwners();

/// What the swapchain reads of the settings. `present_mode` is asked again after the
/// present-mode-changed flag was raised. `owners` null: the process's layers.
struct SwapchainConfig {
    std::function<std::string()> present_mode = [] { return std::string{"Mailbox"}; };
    bool hdr_allowed = false;
    SwapchainOwners* owners = nullptr;
};

/// The Vulkan objects the swapchain works with, and the window's surface: made by the caller,
/// made again by `remake_surface` after a loss (null handle: it cannot be).
struct SwapchainTarget {
    VkInstance instance = VK_NULL_HANDLE;
    VkPhysicalDevice physical_device = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    VkQueue present_queue = VK_NULL_HANDLE;
    u32 queue_family = 0;
    VkSurfaceKHR surface = VK_NULL_HANDLE;
    std::function<VkSurfaceKHR()> remake_surface;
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

/// The owner that should make the swapchain now: FSR 3 before Streamline, else the swapchain
/// itself. Owners in `failed` (a bit per owner) are passed over.
u8 ChooseOwner(const SwapchainOwners& owners, u8 failed = 0);

/// The window's surface and its swapchain: one view and two semaphores per image. Made again
/// when the window's size, the HDR state, the present mode or the owner changes, or the surface
/// reports itself out of date. Used only by the thread that presents.
class Swapchain {
public:
    Swapchain(const Instance& instance, PresentWindow& window, SwapchainConfig config);
    Swapchain(SwapchainTarget target, PresentWindow& window, SwapchainConfig config);
    ~Swapchain();
    Swapchain(const Swapchain&) = delete;
    Swapchain& operator=(const Swapchain&) = delete;

    void Create(u32 width, u32 height);
    void Recreate(u32 width, u32 height);
    /// Makes the swapchain again when the present-mode setting changed or the owner must change.
    void ApplyLiveChanges();
    /// HDR on or off; on a surface without an HDR format the swapchain stays SDR (GetHDR
    /// says which it is).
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
    VkSwapchainKHR Handle() const { return swapchain; }

private:
    /// False (logged) when the surface's formats cannot be listed and `fatal` is not set.
    bool FindPresentFormat(bool fatal = true);
    void FindPresentMode();
    void Destroy(bool keep_swapchain);
    void RemakeSurface();
    void DestroySurface();

    SwapchainTarget target;
    PresentWindow& window;
    SwapchainConfig config;
    SwapchainOwners& owners;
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
    /// Who makes the Vulkan swapchain (SwapchainOwner); 0 until the first creation chooses it.
    u8 owner = OwnSwapchain;
    /// The owner's entry points, copied at each creation attempt.
    SwapchainEntryPoints entry_points{};
    u32 image_count = 0;
    u32 image_index = 0;
    u32 frame_index = 0;
    bool needs_recreation = true;
    bool surface_lost = false;
    bool usable = true;
    bool hdr = false;
    bool hdr_supported = false;
    /// HDR was asked for on a surface without an HDR format (and that was said).
    bool hdr_refused = false;
};

} // namespace Render::Vk
