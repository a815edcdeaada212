// The graphics card's video memory and name for the automatic quality and the launcher's GPU
// facts. It runs before the renderer exists and must not disturb it, so it opens the Vulkan
// loader itself and makes an instance of its own with its own function pointers. Making an
// instance loads every installed driver, most of a start's time before the renderer; the
// instance is kept until the renderer has made its own, so the drivers are loaded once. On a
// host without a graphics card's device node the answer is known without the drivers.

#define VK_NO_PROTOTYPES
#include <vulkan/vulkan.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <dlfcn.h>
#include <mutex>
#include <optional>
#include <string_view>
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
/// of them when it fails early). `software_only`: devices were listed and every one is a
/// software rasteriser.
std::pair<u64, std::string> AskTheDevices(KeptQuery& kept, bool& software_only) {
    software_only = false;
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
        software_only = !devices.empty();
        for (VkPhysicalDevice device : devices) {
            VkPhysicalDeviceProperties props{};
            properties(device, &props);
            // Software rasterisers are no graphics card to size the quality by.
            if (props.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU) {
                continue;
            }
            software_only = false;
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

/// The devices' answer, once asked; `asking` while the first call is under way.
struct Answer {
    std::mutex mutex;
    std::condition_variable answered;
    bool asking = false;
    std::optional<std::pair<u64, std::string>> devices;
    bool software_only = false; ///< of the devices' answer
    std::filesystem::path dev{"/dev"};
    GraphicsCardsQuery ask = nullptr;
};

Answer& TheAnswer() {
    static Answer* const answer = new Answer;
    return *answer;
}

/// The Vulkan query; its loader and instance are kept until the release.
std::pair<u64, std::string> AskOverVulkan(bool& software_only) {
    KeptQuery query;
    auto devices = AskTheDevices(query, software_only);
    std::unique_lock lock{KeptMutex()};
    if (g_released) {
        lock.unlock();
        Close(query);
    } else {
        Kept() = query;
    }
    return devices;
}

} // namespace

std::pair<u64, std::string> AskTheGraphicsCards() {
    // The cards do not change while the program runs: the automatic quality and the settings'
    // GPU facts share the first answer.
    Answer& a = TheAnswer();
    std::unique_lock lock{a.mutex};
    a.answered.wait(lock, [&] { return !a.asking; });
    if (a.devices) {
        return *a.devices;
    }
    a.asking = true;
    const GraphicsCardsQuery ask = a.ask;
    lock.unlock();
    bool software_only = false;
    auto devices = ask ? ask() : AskOverVulkan(software_only);
    lock.lock();
    a.devices = devices;
    a.software_only = software_only;
    a.asking = false;
    a.answered.notify_all();
    return devices;
}

std::pair<u64, std::string> QueryVideoMemory() {
    std::filesystem::path dev;
    {
        Answer& a = TheAnswer();
        std::scoped_lock lock{a.mutex};
        dev = a.dev;
    }
    // Without a card's device node every device the drivers offer is a software one, which
    // the answer skips: it is known without loading them.
    if (!HasGraphicsDeviceNode(dev)) {
        return {0, {}};
    }
    return AskTheGraphicsCards();
}

bool OnlySoftwareDevices() {
    std::filesystem::path dev;
    {
        Answer& a = TheAnswer();
        std::scoped_lock lock{a.mutex};
        dev = a.dev;
    }
    if (!HasGraphicsDeviceNode(dev)) {
        return true;
    }
    AskTheGraphicsCards();
    Answer& a = TheAnswer();
    std::scoped_lock lock{a.mutex};
    return a.software_only;
}

bool HasGraphicsDeviceNode(const std::filesystem::path& dev) {
    const auto any_entry = [](const std::filesystem::path& folder, auto&& matches) {
        std::error_code ec;
        for (std::filesystem::directory_iterator it{folder, ec}, end; !ec && it != end;
             it.increment(ec)) {
            if (matches(it->path().filename().string())) {
                return true;
            }
        }
        return false;
    };
    const auto digits_after = [](std::string_view name, std::string_view prefix) {
        return name.size() > prefix.size() && name.starts_with(prefix) &&
               std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                           [](char c) { return c >= '0' && c <= '9'; });
    };
    return any_entry(dev / "dri",
                     [&](std::string_view name) {
                         return digits_after(name, "card") || digits_after(name, "renderD");
                     }) ||
           any_entry(dev, [&](std::string_view name) {
               return digits_after(name, "nvidia") || name == "dxg" || name == "kgsl-3d0" ||
                      digits_after(name, "mali");
           });
}

void SetGraphicsCardsQueryForTesting(std::filesystem::path dev, GraphicsCardsQuery ask) {
    Answer& a = TheAnswer();
    std::scoped_lock lock{a.mutex};
    a.dev = dev.empty() ? std::filesystem::path{"/dev"} : std::move(dev);
    a.ask = ask;
    a.devices.reset();
    a.software_only = false;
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
