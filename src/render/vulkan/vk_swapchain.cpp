// The window's swapchain. Every re-creation waits for the device to be idle before it destroys
// views, semaphores or the swapchain; nothing here keeps fences of its own.

#include "render/vulkan/vk_swapchain.h"

#include <algorithm>
#include <SDL_vulkan.h>
#include "common/assert.h"
#include "common/logging/backend.h"
#include "common/logging/log.h"
#include "render/live_settings.h"
#include "render/vulkan/vk_device_lost.h"
#include "render/vulkan/vk_instance.h"
#include "render/vulkan/vk_platform.h"
#include "render/vulkan/vk_present_window.h"
#include "render/vulkan/vk_scheduler.h"
#include "render/vulkan/vk_upscaler.h"
#include "render/vulkan/upscaler_state.h"

namespace Render::Vk {

namespace SwapchainChoice {

// The HDR test is independent of the SDR pick: `format` gets an SDR entry even when HDR is
// supported, and `hdr_supported` is already settled when one of the returns below is taken. An
// empty list gives both flags false.
FormatChoice ChooseSurfaceFormat(std::span<const VkSurfaceFormatKHR> formats, bool hdr_allowed) {
    FormatChoice out;
    out.hdr_supported =
        hdr_allowed && std::any_of(formats.begin(), formats.end(), [](const auto& f) {
            return f.format == HdrFormat && f.colorSpace == HdrColorSpace;
        });
    // A lone UNDEFINED entry is the surface's way of saying it has no preference, so the pair is
    // chosen here instead of being searched for.
    if (!formats.empty() && formats[0].format == VK_FORMAT_UNDEFINED) {
        out.format = {VK_FORMAT_R8G8B8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR};
        out.found = true;
        return out;
    }
    for (const auto& f : formats) {
        if (f.format == VK_FORMAT_B8G8R8A8_UNORM || f.format == VK_FORMAT_R8G8B8A8_UNORM) {
            out.format = f;
            out.found = true;
            return out;
        }
    }
    return out;
}

const char* PresentModeName(VkPresentModeKHR mode) {
    switch (mode) {
    case VK_PRESENT_MODE_FIFO_KHR:
        return "Fifo";
    case VK_PRESENT_MODE_MAILBOX_KHR:
        return "Mailbox";
    case VK_PRESENT_MODE_IMMEDIATE_KHR:
        return "Immediate";
    default:
        return "Other";
    }
}

VkPresentModeKHR ChoosePresentMode(const std::string& setting,
                                   std::span<const VkPresentModeKHR> listed) {
    VkPresentModeKHR mode;
    if (setting == "Fifo") {
        mode = VK_PRESENT_MODE_FIFO_KHR;
    } else if (setting == "Mailbox") {
        mode = VK_PRESENT_MODE_MAILBOX_KHR;
    } else if (setting == "Immediate") {
        mode = VK_PRESENT_MODE_IMMEDIATE_KHR;
    } else {
        LOG_ERROR(Render_Vulkan, "Unknown present mode {}, defaulting to Mailbox.", setting);
        mode = VK_PRESENT_MODE_MAILBOX_KHR;
    }
    // Fifo passes through this test too. If the list is empty, even a "Fifo" setting gives the
    // warning, and the result is still Fifo.
    if (std::find(listed.begin(), listed.end(), mode) == listed.end()) {
        LOG_WARNING(Render, "Requested present mode {} is not supported, falling back to {}.",
                    PresentModeName(mode), "Fifo");
        mode = VK_PRESENT_MODE_FIFO_KHR;
    }
    LOG_INFO(Render_Vulkan, "Present mode: {}", PresentModeName(mode));
    return mode;
}

VkExtent2D ChooseExtent(const VkSurfaceCapabilitiesKHR& caps, u32 width, u32 height) {
    // A surface that fixes its own size overrides the caller's, so the resulting extent can differ
    // from the width and height passed in. Otherwise, a request of 5000x700 on a surface ranging
    // from 1x1 to 4096x4096 gives 4096x700.
    if (caps.currentExtent.width != 0xFFFFFFFF) {
        return caps.currentExtent;
    }
    return {std::clamp(width, caps.minImageExtent.width, caps.maxImageExtent.width),
            std::clamp(height, caps.minImageExtent.height, caps.maxImageExtent.height)};
}

// A maximum of 0 means the surface sets no upper limit. Minimum 2 with maximum 0 gives 3; minimum
// 2 with maximum 2 gives 2.
u32 ChooseImageCount(const VkSurfaceCapabilitiesKHR& caps) {
    u32 count = caps.minImageCount + 1;
    if (caps.maxImageCount != 0 && caps.maxImageCount < count) {
        count = caps.maxImageCount;
    }
    return count;
}

// Unlisted results, among them a lost device and the timeout codes, become Fatal. Timeouts are not
// expected because AcquireNextImage waits with UINT64_MAX.
Outcome AcquireOutcome(VkResult result) {
    switch (result) {
    case VK_SUCCESS:
        return Outcome::Ok;
    case VK_SUBOPTIMAL_KHR:
        // The image is acquired and its semaphore will be signalled: it must be presented.
        return Outcome::OkThenRecreate;
    case VK_ERROR_OUT_OF_DATE_KHR:
    case VK_ERROR_UNKNOWN:
        return Outcome::Recreate;
    case VK_ERROR_SURFACE_LOST_KHR:
        return Outcome::RecreateSurface;
    default:
        return Outcome::Fatal;
    }
}

// Suboptimal is a plain Recreate here, unlike in AcquireOutcome: the image has already been handed
// to the queue, so nothing is left to present before the swapchain is made again.
Outcome PresentOutcome(VkResult result) {
    switch (result) {
    case VK_SUCCESS:
        return Outcome::Ok;
    case VK_SUBOPTIMAL_KHR:
    case VK_ERROR_OUT_OF_DATE_KHR:
        return Outcome::Recreate;
    case VK_ERROR_SURFACE_LOST_KHR:
        return Outcome::RecreateSurface;
    default:
        return Outcome::Fatal;
    }
}

} // namespace SwapchainChoice

using namespace SwapchainChoice;

namespace {

/// The layers over the vendors' libraries: their conditions come from the upscaler module.
/// Neither ever lends functions here (Streamline is never initialised, FidelityFX makes no
/// frame-generation swapchain context), so their tables stay empty and they present nothing.
class LibraryOwners final : public SwapchainOwners {
public:
    // The three conditions are read one after another, not as one snapshot, and a false one ends
    // the reading. Callers therefore keep the answer for a decision instead of asking twice.
    bool Fsr3FrameGen() const override {
        const UpscalerModule& module = GetUpscalerModule();
        return module.Fsr3FrameGenUsable() && GetUpscalerState().fsr3_active.load() &&
               module.Fsr3FrameGenWanted();
    }
    bool StreamlineFrameGen() const override {
        return GetUpscalerModule().StreamlineFrameGenReady();
    }
    SwapchainEntryPoints Table(u8) const override { return {}; }
    void FrameGenFailed(u8 owner, std::string_view result) override {
        GetUpscalerModule().FrameGenFailed(owner, result);
    }
    void ResetFsr3FrameGen() override { GetUpscalerModule().ResetFsr3FrameGen(); }
    PFN_vkQueuePresentKHR PresentFunction(u8) const override { return nullptr; }
};

} // namespace

// The object is built on the first call and shared by later ones. It outlives the swapchains that
// hold a reference to it, unless they are themselves static objects.
SwapchainOwners& LibrarySwapchainOwners() {
    static LibraryOwners owners;
    return owners;
}

u8 ChooseOwner(const SwapchainOwners& owners, u8 failed) {
    // The failed bit is tested before the owner's condition is asked. With `failed` = 4 (1 << 2),
    // FSR 3 is skipped and Streamline is considered; with 6, both are skipped and the result is
    // OwnSwapchain.
    if (!(failed & (1u << Fsr3Swapchain)) && owners.Fsr3FrameGen()) {
        return Fsr3Swapchain;
    }
    if (!(failed & (1u << StreamlineSwapchain)) && owners.StreamlineFrameGen()) {
        return StreamlineSwapchain;
    }
    return OwnSwapchain;
}

namespace {

// Gathers the plain Vulkan handles and creates the first surface. The returned target keeps a
// reference to the window inside `remake_surface`, so the window must outlive the swapchain that
// stores it.
SwapchainTarget TargetOf(const Instance& instance, PresentWindow& window) {
    SwapchainTarget target;
    target.instance = static_cast<VkInstance>(instance.GetInstance());
    target.physical_device = static_cast<VkPhysicalDevice>(instance.GetPhysicalDevice());
    target.device = static_cast<VkDevice>(instance.GetDevice());
    target.present_queue = static_cast<VkQueue>(instance.GetPresentQueue());
    target.queue_family = instance.GetQueueFamilyIndex();
    target.surface = static_cast<VkSurfaceKHR>(
        CreateSurface(instance.GetInstance(), WindowSystem::Sdl, window.Handle()));
    // The window system may be gone with the display: then nothing is presented any more
    // (the game ends through the display's loss) instead of the process stopping here.
    target.remake_surface = [vk_instance = target.instance, &window]() -> VkSurfaceKHR {
        VkSurfaceKHR surface = VK_NULL_HANDLE;
        if (!SDL_Vulkan_CreateSurface(window.Handle(), vk_instance, &surface) || !surface) {
            LOG_ERROR(Render_Vulkan, "The window's surface cannot be made again: {}",
                      SDL_GetError());
            return VK_NULL_HANDLE;
        }
        return surface;
    };
    return target;
}

} // namespace

Swapchain::Swapchain(const Instance& instance, PresentWindow& window_, SwapchainConfig config_)
    : Swapchain(TargetOf(instance, window_), window_, std::move(config_)) {}

// Members are initialised in the order the class declares them, so `owners`, `device` and
// `surface` read the already filled `config` and `target` rather than the moved-from parameters.
// Reordering those declarations would break this. From here on `surface` is the live handle;
// `target.surface` is not updated when the surface is made again.
Swapchain::Swapchain(SwapchainTarget target_, PresentWindow& window_, SwapchainConfig config_)
    : target{std::move(target_)}, window{window_}, config{std::move(config_)},
      owners{config.owners ? *config.owners : LibrarySwapchainOwners()}, device{target.device},
      surface{target.surface} {
    if (!FindPresentFormat(false)) {
        // The window went while the renderer started (closed, or the display lost): the game
        // ends through the window's own path; nothing is presented meanwhile.
        LOG_ERROR(Render_Vulkan, "The window's surface is gone: frames are not shown");
        // A valid format is still set because GetSurfaceFormat can be called on an unusable
        // swapchain.
        surface_format = {VK_FORMAT_B8G8R8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR};
        // With this false, Create returns before it makes anything and AcquireNextImage returns
        // false. The destructor still releases whatever surface handle exists.
        usable = false;
        return;
    }
    // The mode has to be known before Create, which copies `present_mode` into the creation info.
    FindPresentMode();
    Create(window.Width(), window.Height());
}

Swapchain::~Swapchain() {
    // Vulkan requires a surface's swapchains to be destroyed before the surface, so this order
    // must stay.
    Destroy(false);
    DestroySurface();
}

void Swapchain::DestroySurface() {
    if (!surface) {
        return;
    }
    // A surface Streamline's interposer made is its to destroy.
    const PFN_vkDestroySurfaceKHR destroy = owners.Table(StreamlineSwapchain).destroy_surface;
    (destroy ? destroy : Dispatch().vkDestroySurfaceKHR)(target.instance, surface, nullptr);
    // Clearing the handle makes a second call harmless, which RemakeSurface relies on when it
    // cleans up after a failed attempt.
    surface = VK_NULL_HANDLE;
}

// Refreshes the SDR format and the HDR support flag for the current surface. `fatal` decides
// whether a query error other than a lost surface stops the process. A list without a suitable SDR
// format is treated as unreachable whatever `fatal` says.
bool Swapchain::FindPresentFormat(bool fatal) {
    std::vector<VkSurfaceFormatKHR> formats;
    const VkResult r = EnumerateAll(formats, [&](u32* count, VkSurfaceFormatKHR* out) {
        return Dispatch().vkGetPhysicalDeviceSurfaceFormatsKHR(target.physical_device, surface,
                                                               count, out);
    });
    if (r != VK_SUCCESS && (!fatal || r == VK_ERROR_SURFACE_LOST_KHR)) {
        // A surface made again after a loss: the display itself may be gone.
        LOG_ERROR(Render_Vulkan, "Failed to query surface formats: {}", ResultName(r));
        return false;
    }
    ASSERT_MSG(r == VK_SUCCESS, "Failed to query surface formats: {}", ResultName(r));
    const FormatChoice choice = ChooseSurfaceFormat(formats, config.hdr_allowed);
    if (!choice.found) {
        UNREACHABLE_MSG("Unable to find required swapchain format!");
    }
    // This stays the SDR pair even while HDR is on; Create substitutes the HDR pair itself, so
    // turning HDR off needs no new query.
    surface_format = choice.format;
    hdr_supported = choice.hdr_supported;
    return true;
}

void Swapchain::FindPresentMode() {
    std::vector<VkPresentModeKHR> modes;
    const VkResult r = EnumerateAll(modes, [&](u32* count, VkPresentModeKHR* out) {
        return Dispatch().vkGetPhysicalDeviceSurfacePresentModesKHR(target.physical_device,
                                                                    surface, count, out);
    });
    if (r != VK_SUCCESS) {
        LOG_ERROR(Render, "Failed to query available present modes, falling back to Fifo as "
                          "guaranteed supported option.");
        // Vulkan requires surfaces that can be presented to to support Fifo, so it is usable
        // without a list.
        present_mode = VK_PRESENT_MODE_FIFO_KHR;
        return;
    }
    // The setting is read anew at each call, which is how a changed setting reaches the next
    // creation.
    present_mode = ChoosePresentMode(config.present_mode(), modes);
}

// Replaces a lost surface from within Create. The old swapchain goes first, then its surface, then
// the new surface is queried again, because its formats and modes may differ from the old one's.
void Swapchain::RemakeSurface() {
    LOG_WARNING(Render_Vulkan, "The window's surface was lost: making it again");
    Destroy(false);
    DestroySurface();
    // Cleared before the attempt, so a failure below ends in `usable` = false and not in another
    // try at the next frame.
    surface_lost = false;
    surface = target.remake_surface ? target.remake_surface() : VK_NULL_HANDLE;
    if (!surface || !FindPresentFormat(false)) {
        LOG_ERROR(Render_Vulkan, "The window's surface cannot be made again: frames are no "
                                 "longer shown");
        // The new surface may exist although its formats could not be listed, so it is released
        // here; a null handle is ignored.
        DestroySurface();
        usable = false;
        return;
    }
    FindPresentMode();
}

// Tears down the old objects and builds the new set in order: surface if lost, swapchain, images,
// views, semaphores. It can return early with no swapchain; callers learn that from
// AcquireNextImage returning false, not from this call.
void Swapchain::Create(u32 width_, u32 height_) {
    width = width_;
    height = height_;
    // Cleared at the start, so the early returns below can raise it again to ask for another
    // attempt.
    needs_recreation = false;
    if (surface_lost) {
        RemakeSurface();
    }
    if (!usable) {
        return;
    }
    // FSR 3's frame-generation swapchain takes the present one over when FSR 3 stays the owner;
    // every other way the present one goes first.
    const bool keep = swapchain && owner == Fsr3Swapchain && owners.Fsr3FrameGen();
    // The loop below overwrites `entry_points`, so the function matching the maker of the old
    // swapchain is saved now for destroying the survivor later.
    const PFN_vkDestroySwapchainKHR old_destroy = entry_points.destroy_swapchain;
    Destroy(keep);
    VkSwapchainKHR survivor = keep ? swapchain : VK_NULL_HANDLE;
    // From here the survivor is held by the local handle alone, so a later Destroy cannot release
    // it a second time through the member.
    swapchain = VK_NULL_HANDLE;
    images.clear();
    const auto drop_survivor = [&] {
        if (survivor) {
            (old_destroy ? old_destroy : Dispatch().vkDestroySwapchainKHR)(device, survivor,
                                                                           nullptr);
            survivor = VK_NULL_HANDLE;
        }
    };
    // The indices start over because the semaphore and image arrays are rebuilt, possibly with
    // fewer entries than the old indices reached.
    image_index = 0;
    frame_index = 0;
    auto& d = Dispatch();
    VkSurfaceCapabilitiesKHR caps{};
    const VkResult caps_result =
        d.vkGetPhysicalDeviceSurfaceCapabilitiesKHR(target.physical_device, surface, &caps);
    if (caps_result == VK_ERROR_SURFACE_LOST_KHR) {
        // Made again at the next frame, or given up when it cannot be.
        drop_survivor();
        surface_lost = needs_recreation = true;
        return;
    }
    ASSERT_MSG(caps_result == VK_SUCCESS, "Failed to query surface capabilities: {}",
               ResultName(caps_result));
    extent = ChooseExtent(caps, width, height);
    // This is only the count asked for. The driver may make more images, and the real number
    // replaces it once the images are listed.
    image_count = ChooseImageCount(caps);
    // Identity is preferred; a surface that does not support it gets its current transform, which
    // needs no extra rotation by the presentation engine.
    transform = (caps.supportedTransforms & VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR)
                    ? VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR
                    : caps.currentTransform;
    composite_alpha = (caps.supportedCompositeAlpha & VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR)
                          ? VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR
                          : VK_COMPOSITE_ALPHA_INHERIT_BIT_KHR;
    // One format serves both the images and their views, so the two cannot disagree when HDR is
    // switched.
    const VkFormat view_format = hdr ? HdrFormat : surface_format.format;
    const u32 family = target.queue_family;
    VkSwapchainCreateInfoKHR info{VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR};
    info.surface = surface;
    info.minImageCount = image_count;
    info.imageFormat = view_format;
    info.imageColorSpace = hdr ? HdrColorSpace : surface_format.colorSpace;
    info.imageExtent = extent;
    info.imageArrayLayers = 1;
    info.imageUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                      VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    // With exclusive sharing, Vulkan ignores the queue family list given below.
    info.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
    info.queueFamilyIndexCount = 1;
    info.pQueueFamilyIndices = &family;
    info.preTransform = transform;
    info.compositeAlpha = composite_alpha;
    info.presentMode = present_mode;
    info.clipped = VK_TRUE;
    info.oldSwapchain = VK_NULL_HANDLE;

    // The owner's layer makes it, or the swapchain itself; a layer that fails is switched off
    // and the next owner tries, so this ends with the swapchain's own creation at the latest.
    u8 failed = 0;
    // If both layers are wanted and both fail, `failed` goes 0, 4, 6 and the third pass picks
    // OwnSwapchain. Its empty table leads to the standard creation, which leaves the loop or the
    // function, so the loop ends.
    for (;;) {
        owner = ChooseOwner(owners, failed);
        entry_points = owner == OwnSwapchain ? SwapchainEntryPoints{} : owners.Table(owner);
        if (owner != Fsr3Swapchain) {
            // Only FSR 3's own swapchain replaces the one that survived.
            drop_survivor();
        }
        // An owner that lends no creation function also takes this path, and `owner` still records
        // it. The tables of LibraryOwners are empty, so its owners are all served by the standard
        // call.
        if (!entry_points.create_swapchain) {
            const VkResult r = d.vkCreateSwapchainKHR(device, &info, nullptr, &swapchain);
            // Both results are put off to a later Create, which makes the surface again first.
            // Until then the image lists are empty and the swapchain is null, so AcquireNextImage
            // refuses.
            if (r == VK_ERROR_SURFACE_LOST_KHR || r == VK_ERROR_NATIVE_WINDOW_IN_USE_KHR) {
                swapchain = VK_NULL_HANDLE;
                surface_lost = needs_recreation = true;
                return;
            }
            ASSERT_MSG(r == VK_SUCCESS, "Failed to create swapchain: {}", ResultName(r));
            break;
        }
        // The layer receives its own copy, so nothing it does to the structure can leak into the
        // next owner's attempt.
        VkSwapchainCreateInfoKHR copy = info;
        const VkResult r = entry_points.create_swapchain(device, &copy, nullptr, &swapchain);
        if (r == VK_SUCCESS) {
            break;
        }
        swapchain = VK_NULL_HANDLE;
        owners.FrameGenFailed(owner, ResultName(r));
        // Setting the bit keeps this owner out of the next pass even if its condition still reads
        // true.
        failed |= static_cast<u8>(1u << owner);
        // The next owner makes a swapchain of its own, and a surface cannot serve a second one
        // while the survivor still occupies it.
        drop_survivor();
    }
    // FSR 3's frame generation runs exactly while its swapchain is the one in use.
    LiveSettings::fsr3_fg_on.store(owner == Fsr3Swapchain, std::memory_order_relaxed);

    VkResult listed;
    if (entry_points.get_swapchain_images) {
        u32 count = 0;
        entry_points.get_swapchain_images(device, swapchain, &count, nullptr);
        images.resize(count);
        listed = entry_points.get_swapchain_images(device, swapchain, &count, images.data());
        // The second call writes back how many handles it filled. Four announced and three filled
        // leaves three; the minimum also keeps the list from growing past the handles actually
        // received.
        images.resize(std::min<std::size_t>(count, images.size()));
    } else {
        listed = EnumerateAll(images, [&](u32* count, VkImage* out) {
            return d.vkGetSwapchainImagesKHR(device, swapchain, count, out);
        });
    }
    ASSERT_MSG(listed == VK_SUCCESS, "Failed to create swapchain images: {}",
               ResultName(listed));
    // Views, semaphores and the frame rotation are sized from the images that exist, not from the
    // count requested.
    image_count = static_cast<u32>(images.size());

    image_views.resize(image_count);
    for (u32 i = 0; i < image_count; ++i) {
        VkImageViewCreateInfo view{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
        view.image = images[i];
        view.viewType = VK_IMAGE_VIEW_TYPE_2D;
        view.format = view_format;
        view.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        const VkResult vr = d.vkCreateImageView(device, &view, nullptr, &image_views[i]);
        ASSERT_MSG(vr == VK_SUCCESS, "Failed to create image view: {}", ResultName(vr));
    }
    for (u32 i = 0; i < image_count; ++i) {
        SetObjectName(device, VK_OBJECT_TYPE_IMAGE, reinterpret_cast<u64>(images[i]),
                      fmt::format("Swapchain Image {}", i));
        SetObjectName(device, VK_OBJECT_TYPE_IMAGE_VIEW, reinterpret_cast<u64>(image_views[i]),
                      fmt::format("Swapchain ImageView {}", i));
    }
    // The two sets are indexed differently. An acquire semaphore is picked by `frame_index`,
    // because the image index is unknown before acquiring; a present semaphore is picked by
    // `image_index`, so it stays tied to the image being shown.
    image_acquired.resize(image_count);
    present_ready.resize(image_count);
    const VkSemaphoreCreateInfo semaphore{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
    for (u32 i = 0; i < image_count; ++i) {
        VkResult sr = d.vkCreateSemaphore(device, &semaphore, nullptr, &image_acquired[i]);
        ASSERT_MSG(sr == VK_SUCCESS, "Failed to create image acquired semaphore: {}",
                   ResultName(sr));
        sr = d.vkCreateSemaphore(device, &semaphore, nullptr, &present_ready[i]);
        ASSERT_MSG(sr == VK_SUCCESS, "Failed to create present ready semaphore: {}",
                   ResultName(sr));
        SetObjectName(device, VK_OBJECT_TYPE_SEMAPHORE, reinterpret_cast<u64>(image_acquired[i]),
                      fmt::format("Swapchain Semaphore: image_acquired {}", i));
        SetObjectName(device, VK_OBJECT_TYPE_SEMAPHORE, reinterpret_cast<u64>(present_ready[i]),
                      fmt::format("Swapchain Semaphore: present_ready {}", i));
    }
}

void Swapchain::Recreate(u32 width_, u32 height_) {
    LOG_DEBUG(Render_Vulkan, "Recreate the swapchain: width={} height={} HDR={}", width_,
              height_, hdr);
    Create(width_, height_);
}

// Releases the per-image objects and, unless told to keep it, the swapchain. The lists are cleared
// and the handle nulled, so a repeated call is harmless; that happens when Create runs
// RemakeSurface and then calls this itself. The `images` list is left for Create to clear, since
// its handles belong to the swapchain.
void Swapchain::Destroy(bool keep_swapchain) {
    auto& d = Dispatch();
    // The GPU may still be using the views and semaphores, so the wait must precede their
    // destruction. A failed wait is logged and the teardown goes on.
    const VkResult r = WaitDeviceIdle(device);
    if (r != VK_SUCCESS) {
        if (r == VK_ERROR_DEVICE_LOST) {
            ReportDeviceLost();
        }
        LOG_WARNING(Render_Vulkan, "Failed to wait for device to become idle: {}", ResultName(r));
    }
    for (VkImageView view : image_views) {
        d.vkDestroyImageView(device, view, nullptr);
    }
    image_views.clear();
    if (!keep_swapchain && swapchain) {
        (entry_points.destroy_swapchain ? entry_points.destroy_swapchain
                                        : d.vkDestroySwapchainKHR)(device, swapchain, nullptr);
        // Never destroyed twice: a creation that fails before it makes one leaves none.
        swapchain = VK_NULL_HANDLE;
    }
    for (VkSemaphore s : image_acquired) {
        d.vkDestroySemaphore(device, s, nullptr);
    }
    for (VkSemaphore s : present_ready) {
        d.vkDestroySemaphore(device, s, nullptr);
    }
    image_acquired.clear();
    present_ready.clear();
}

// Meant to be called between frames, before an image is acquired, because it may replace the
// swapchain along with its images and semaphores.
void Swapchain::ApplyLiveChanges() {
    // Reading and clearing in one atomic step means a change raised just afterwards stays set for
    // the next call instead of being lost.
    const bool mode_changed = g_present_mode_changed.exchange(false);
    // No failed bits are carried over from the last creation. A layer that failed must therefore
    // report itself off after FrameGenFailed, or the swapchain would be made again at each call.
    const u8 wanted = ChooseOwner(owners);
    if (!mode_changed && wanted == owner) {
        return;
    }
    LOG_INFO(Render_Vulkan, "Swapchain: made again (owner {} -> {}{})", owner, wanted,
             mode_changed ? ", V-Sync changed" : "");
    Common::Log::FlushAll();
    // This also runs when FSR 3 stays the owner and just the present mode changed, because its
    // swapchain is replaced in that case too. It has to come before Recreate.
    if (owner == Fsr3Swapchain) {
        owners.ResetFsr3FrameGen();
    }
    if (mode_changed) {
        FindPresentMode();
    }
    // Create asks for the owner again and may fall back, so the final owner can differ from
    // `wanted`; the log line below reports the real one.
    Recreate(width, height);
    LOG_INFO(Render_Vulkan, "Swapchain: owner {} with {} images", owner, image_count);
}

void Swapchain::SetHDR(bool hdr_) {
    if (hdr_ && !hdr_supported) {
        // The surface lists no HDR10 format: a swapchain in it is one the device refuses, so
        // the SDR one stays. Said once for each request, not at every flip that repeats it.
        if (!hdr_refused) {
            LOG_WARNING(Render_Vulkan,
                        "HDR was asked for, but the display offers no HDR format: the picture "
                        "stays SDR");
            hdr_refused = true;
        }
        // The refused request goes on as a request for SDR. If the picture is already SDR, the
        // comparison below ends the call without a re-creation.
        hdr_ = false;
    } else if (!hdr_) {
        // Asking for SDR ends the refused request, so a later request for HDR is warned about
        // again.
        hdr_refused = false;
    }
    if (hdr_ == hdr) {
        return;
    }
    const VkResult r = WaitDeviceIdle(device);
    if (r != VK_SUCCESS) {
        LOG_WARNING(ImGui, "Failed to wait for Vulkan device idle on mode change: {}",
                    ResultName(r));
    }
    // Must be set before Recreate, since Create reads it to choose the image format and colour
    // space.
    hdr = hdr_;
    Recreate(width, height);
}

// Acquires the next image into `image_index`, signalling the semaphore of the current frame slot.
// The slot does not advance here but in Present, so GetImageAcquiredSemaphore returns the right
// semaphore in between.
bool Swapchain::AcquireNextImage() {
    // Covers a surface given up for good as well as a creation that was put off and left no
    // swapchain or images.
    if (!usable || !swapchain || images.empty()) {
        return false;
    }
    const VkResult r =
        (entry_points.acquire_next_image ? entry_points.acquire_next_image
                                         : Dispatch().vkAcquireNextImageKHR)(
            device, swapchain, UINT64_MAX, image_acquired[frame_index], VK_NULL_HANDLE,
            &image_index);
    switch (AcquireOutcome(r)) {
    case Outcome::Ok:
        return !needs_recreation;
    case Outcome::OkThenRecreate:
        // The caller still draws and presents this image. The flag stays raised, so Present
        // returns false afterwards and the re-creation follows.
        needs_recreation = true;
        return true;
    case Outcome::Recreate:
        needs_recreation = true;
        return false;
    case Outcome::RecreateSurface:
        needs_recreation = true;
        surface_lost = true;
        return false;
    case Outcome::Fatal:
        break;
    }
    if (r == VK_ERROR_DEVICE_LOST) {
        ReportDeviceLost();
    }
    LOG_CRITICAL(Render_Vulkan, "Swapchain acquire returned unknown result {}", ResultName(r));
    UNREACHABLE();
}

// Queues the acquired image for display once its `present_ready` semaphore is signalled, so the
// caller must already have submitted the work that signals it. Call it after AcquireNextImage
// returned true; otherwise `image_index` does not name an acquired image.
bool Swapchain::Present() {
    const VkPresentInfoKHR info{VK_STRUCTURE_TYPE_PRESENT_INFO_KHR,
                                nullptr,
                                1,
                                &present_ready[image_index],
                                1,
                                &swapchain,
                                &image_index,
                                nullptr};
    // Asked at each present, because a layer's function can come and go while the same swapchain
    // stays in use.
    const PFN_vkQueuePresentKHR layer_present = owners.PresentFunction(owner);
    VkResult r;
    if (layer_present) {
        const VkPresentInfoKHR copy = info;
        r = layer_present(target.present_queue, &copy);
    } else {
        r = Dispatch().vkQueuePresentKHR(target.present_queue, &info);
    }
    switch (PresentOutcome(r)) {
    case Outcome::Ok:
    // PresentOutcome does not return OkThenRecreate; the label is here so the switch covers the
    // whole enum.
    case Outcome::OkThenRecreate:
        break;
    case Outcome::Recreate:
        needs_recreation = true;
        break;
    case Outcome::RecreateSurface:
        needs_recreation = true;
        surface_lost = true;
        break;
    case Outcome::Fatal:
        if (r == VK_ERROR_DEVICE_LOST) {
            ReportDeviceLost();
        }
        ASSERT_MSG(false, "Swapchain presentation failed: {}", ResultName(r));
    }
    // The slot advances even when a re-creation is due; Create sets it back to 0. With three
    // images it runs 0, 1, 2, 0.
    frame_index = (frame_index + 1) % image_count;
    // Also false when the present itself succeeded but the acquire before it was suboptimal,
    // because the flag is kept until Create clears it.
    return !needs_recreation;
}

} // namespace Render::Vk
