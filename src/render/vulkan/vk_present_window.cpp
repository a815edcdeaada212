/*
 * Reads a game window's size and state through SDL, and tests whether frames can be presented in
 * it by creating a trial instance. The test goes from window to loader, extensions, instance and
 * devices, and stops at the first failure with its reason. A trial instance that passes can be
 * handed to a CheckInstance, which then owns it.
 */
#include "render/vulkan/vk_present_window.h"

#include <vector>
#include <SDL.h>
#include <SDL_vulkan.h>
#include <fmt/format.h>
#include "render/vulkan/vk_common.h"
#include "render/vulkan/vk_platform.h"

namespace Render::Vk {

// Asks SDL on each call, so a resize shows at the next one. A negative size becomes 0; cast
// directly, -1 would turn into 4294967295.
u32 SdlPresentWindow::Width() const {
    int w = 0;
    int h = 0;
    SDL_Vulkan_GetDrawableSize(window, &w, &h);
    return static_cast<u32>(w > 0 ? w : 0);
}

u32 SdlPresentWindow::Height() const {
    int w = 0;
    int h = 0;
    SDL_Vulkan_GetDrawableSize(window, &w, &h);
    return static_cast<u32>(h > 0 ? h : 0);
}

bool SdlPresentWindow::IsMinimized() const {
    return (SDL_GetWindowFlags(window) & SDL_WINDOW_MINIMIZED) != 0;
}

// Clearing both members makes a second call do nothing, so the destructor may follow an explicit
// Reset.
void CheckInstance::Reset() {
    if (instance) {
        destroy(instance, nullptr);
    }
    instance = nullptr;
    destroy = nullptr;
}

std::string PresentationUnavailable(SDL_Window* window, CheckInstance* keep) {
    if (!window) {
        return "there is no game window";
    }
    if (!(SDL_GetWindowFlags(window) & SDL_WINDOW_VULKAN)) {
        return "the game window is not a Vulkan window";
    }
    std::string why;
    if (!LoadVulkanLoader(&why)) {
        return why;
    }
    const auto extensions = WindowSystemExtensions(window);
    if (extensions.empty()) {
        return fmt::format("the window system has no Vulkan surface ({})", SDL_GetError());
    }
    std::vector<const char*> names;
    for (const auto& e : extensions) {
        names.push_back(e.c_str());
    }
    auto& d = Dispatch();
    const VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO, nullptr, "probe", 1, "probe",
                                1, VK_API_VERSION_1_3};
    VkInstanceCreateInfo info{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO, nullptr, 0, &app};
    info.enabledExtensionCount = static_cast<u32>(names.size());
    info.ppEnabledExtensionNames = names.data();
    VkInstance instance = VK_NULL_HANDLE;
    if (const VkResult r = d.vkCreateInstance(&info, nullptr, &instance); r != VK_SUCCESS) {
        return fmt::format("no Vulkan 1.3 instance with the window's extensions ({})",
                           ResultName(r));
    }
    // These are fetched from the trial instance directly because the dispatcher has not been
    // initialised with it, and its instance functions are left as they were.
    auto destroy = reinterpret_cast<PFN_vkDestroyInstance>(
        d.vkGetInstanceProcAddr(instance, "vkDestroyInstance"));
    auto enumerate = reinterpret_cast<PFN_vkEnumeratePhysicalDevices>(
        d.vkGetInstanceProcAddr(instance, "vkEnumeratePhysicalDevices"));
    auto properties = reinterpret_cast<PFN_vkGetPhysicalDeviceProperties>(
        d.vkGetInstanceProcAddr(instance, "vkGetPhysicalDeviceProperties"));
    u32 count = 0;
    enumerate(instance, &count, nullptr);
    std::vector<VkPhysicalDevice> devices(count);
    enumerate(instance, &count, devices.data());
    bool usable = false;
    for (VkPhysicalDevice device : devices) {
        VkPhysicalDeviceProperties p{};
        properties(device, &p);
        // One suitable device is enough: a 1.2 device beside a 1.3 one still passes.
        usable |= p.apiVersion >= VK_API_VERSION_1_3;
    }
    if (!usable) {
        destroy(instance, nullptr);
        return count == 0 ? "no Vulkan device" : "no Vulkan 1.3 device";
    }
    if (keep) {
        // Destroys an instance held from an earlier check, whose handle would otherwise be
        // overwritten and lost.
        keep->Reset();
        keep->instance = instance;
        keep->destroy = destroy;
    } else {
        destroy(instance, nullptr);
    }
    return {};
}

} // namespace Render::Vk
