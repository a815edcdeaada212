// The graphics card's video memory and name for the automatic quality and the launcher's GPU
// facts. It runs before the renderer exists and must not disturb it, so it opens the Vulkan
// loader itself and makes an instance of its own with its own function pointers. Making an
// instance loads every installed driver, most of a start's time before the renderer; the
// instance is kept until the renderer has made its own, so the drivers are loaded once.

#define VK_NO_PROTOTYPES
#include <vulkan/vulkan.h>

#include <algorithm>
#include <cstring>
#include <dlfcn.h>
#include <mutex>
#include <utility>
#include <vector>
#include "common/video_memory.h"

namespace {

/// The query's loader and instance while they are kept.
struct KeptQuery {
    void* library = nullptr;
    VkInstance instance = VK_NULL_HANDLE;
    PFN_vkDestroyInstance destroy = nullptr;
};

std::mutex& KeptMutex() {
    static std::mutex mutex;
    return mutex;
}
KeptQuery& Kept() {
    static KeptQuery kept;
    return kept;
}
/// Set by the first release: a query that ends after it keeps nothing.
bool g_released = false;

/// Destroys the instance and closes the loader.
void Close(const KeptQuery& query) {
    if (query.instance != VK_NULL_HANDLE && query.destroy != nullptr) {
        query.destroy(query.instance, nullptr);
    }
    if (query.library != nullptr) {
        dlclose(query.library);
    }
}

/// One look at the devices; the loader and instance it opened go into `kept` (what is set
/// of them when it fails early).
std::pair<u64, std::string> AskTheDevices(KeptQuery& kept) {
    kept.library = dlopen("libvulkan.so.1", RTLD_NOW | RTLD_LOCAL);
    if (kept.library == nullptr) {
        return {0, {}};
    }
    const auto get_instance_proc =
        reinterpret_cast<PFN_vkGetInstanceProcAddr>(dlsym(kept.library, "vkGetInstanceProcAddr"));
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
    kept.instance = instance;
    kept.destroy = reinterpret_cast<PFN_vkDestroyInstance>(load("vkDestroyInstance"));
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
    return {best_mb, best_name};
}

} // namespace

std::pair<u64, std::string> QueryVideoMemory() {
    // The cards do not change while the program runs: the automatic quality and the settings'
    // GPU facts share the first answer.
    static const std::pair<u64, std::string> answer = [] {
        KeptQuery query;
        auto devices = AskTheDevices(query);
        std::unique_lock lock{KeptMutex()};
        if (g_released) {
            lock.unlock();
            Close(query);
        } else {
            Kept() = query;
        }
        return devices;
    }();
    return answer;
}

void ReleaseVideoMemoryQuery() {
    KeptQuery query;
    {
        std::scoped_lock lock{KeptMutex()};
        g_released = true;
        query = std::exchange(Kept(), KeptQuery{});
    }
    Close(query);
}
