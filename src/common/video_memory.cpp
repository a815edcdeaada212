// The graphics card's video memory and name for the automatic quality and the launcher's GPU
// facts. It runs before the renderer exists and must not disturb it, so it opens the Vulkan
// loader itself and makes an instance of its own with its own function pointers, destroyed
// before it returns.

#define VK_NO_PROTOTYPES
#include <vulkan/vulkan.h>

#include <algorithm>
#include <cstring>
#include <dlfcn.h>
#include <vector>
#include "common/auto_quality.h"

namespace {

struct Library {
    void* handle = dlopen("libvulkan.so.1", RTLD_NOW | RTLD_LOCAL);
    ~Library() {
        if (handle != nullptr) {
            dlclose(handle);
        }
    }
};

/// One look at the devices; every instance made loads each installed driver, which is most
/// of a start's time before the renderer.
std::pair<u64, std::string> AskTheDevices() {
    const Library library;
    if (library.handle == nullptr) {
        return {0, {}};
    }
    const auto get_instance_proc = reinterpret_cast<PFN_vkGetInstanceProcAddr>(
        dlsym(library.handle, "vkGetInstanceProcAddr"));
    if (get_instance_proc == nullptr) {
        return {0, {}};
    }
    const auto create_instance = reinterpret_cast<PFN_vkCreateInstance>(
        get_instance_proc(nullptr, "vkCreateInstance"));
    if (create_instance == nullptr) {
        return {0, {}};
    }
    VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
    app.pApplicationName = "VantorEmberlin GPU query";
    app.apiVersion = VK_API_VERSION_1_1;
    VkInstanceCreateInfo info{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    info.pApplicationInfo = &app;
    VkInstance instance = VK_NULL_HANDLE;
    if (create_instance(&info, nullptr, &instance) != VK_SUCCESS) {
        return {0, {}};
    }
    const auto load = [&](const char* name) { return get_instance_proc(instance, name); };
    const auto destroy_instance = reinterpret_cast<PFN_vkDestroyInstance>(load("vkDestroyInstance"));
    const auto enumerate = reinterpret_cast<PFN_vkEnumeratePhysicalDevices>(
        load("vkEnumeratePhysicalDevices"));
    const auto properties = reinterpret_cast<PFN_vkGetPhysicalDeviceProperties>(
        load("vkGetPhysicalDeviceProperties"));
    const auto memory = reinterpret_cast<PFN_vkGetPhysicalDeviceMemoryProperties>(
        load("vkGetPhysicalDeviceMemoryProperties"));

    u64 best_mb = 0;
    std::string best_name;
    if (enumerate != nullptr && properties != nullptr && memory != nullptr) {
        u32 count = 0;
        std::vector<VkPhysicalDevice> devices;
        if (enumerate(instance, &count, nullptr) == VK_SUCCESS && count > 0) {
            devices.resize(count);
            if (enumerate(instance, &count, devices.data()) < VK_SUCCESS) {
                count = 0;
            }
            devices.resize(count);
        }
        bool found = false;
        for (VkPhysicalDevice device : devices) {
            VkPhysicalDeviceProperties props{};
            properties(device, &props);
            // Software rasterisers are no graphics card to size the quality by.
            if (props.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU) {
                continue;
            }
            VkPhysicalDeviceMemoryProperties heaps{};
            memory(device, &heaps);
            u64 largest = 0;
            for (u32 i = 0; i < heaps.memoryHeapCount && i < VK_MAX_MEMORY_HEAPS; ++i) {
                if (heaps.memoryHeaps[i].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) {
                    largest = std::max<u64>(largest, heaps.memoryHeaps[i].size);
                }
            }
            const u64 mb = largest >> 20;
            if (!found || mb >= best_mb) {
                found = true;
                best_mb = mb;
                best_name.assign(props.deviceName,
                                 strnlen(props.deviceName, std::min<std::size_t>(
                                                               VK_MAX_PHYSICAL_DEVICE_NAME_SIZE,
                                                               255)));
            }
        }
    }
    if (destroy_instance != nullptr) {
        destroy_instance(instance, nullptr);
    }
    return {best_mb, best_name};
}

} // namespace

std::pair<u64, std::string> QueryVideoMemory() {
    // The cards do not change while the program runs: the automatic quality and the settings'
    // GPU facts share the first answer.
    static const std::pair<u64, std::string> answer = AskTheDevices();
    return answer;
}
