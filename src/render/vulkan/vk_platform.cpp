/*
 * Brings Vulkan up for the process and holds the small helpers that later code calls on it.
 * LoadVulkanLoader fills the shared dispatcher with the entry points that need no instance;
 * CreateInstance calls it, matches the wanted layers and extensions against the offered ones,
 * creates the instance and initialises the dispatcher again with it. The messenger and object
 * naming therefore come after CreateInstance, since they use functions that exist only then. The
 * driver preload runs beside this with a library handle of its own and never touches the
 * dispatcher. State shared across the process is the dispatcher, the loader's recorded outcome,
 * the preload record and the message counter.
 */
#include "render/vulkan/vk_platform.h"
#include "render/vulkan/vk_device_lost.h"
#include "render/vulkan/vk_upscaler.h"

#include <atomic>
#include <dlfcn.h>
#include <mutex>
#include <thread>
#include <SDL.h>
#include <SDL_vulkan.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include "common/assert.h"
#include "common/logging/log.h"
#include "common/thread.h"

// Defines the storage of the dynamic dispatcher. It must stand in exactly one source file of the
// program: a second one gives a duplicate symbol, none an unresolved one.
VULKAN_HPP_DEFAULT_DISPATCH_LOADER_DYNAMIC_STORAGE

// The installed headers predate the layer-settings extension.
#ifndef VK_EXT_layer_settings
#define VK_EXT_LAYER_SETTINGS_EXTENSION_NAME "VK_EXT_layer_settings"
typedef enum VkLayerSettingTypeEXT {
    // Layers read these values across a binary interface, so they must stay equal to the
    // extension's own numbers.
    VK_LAYER_SETTING_TYPE_BOOL32_EXT = 0,
    VK_LAYER_SETTING_TYPE_STRING_EXT = 7,
} VkLayerSettingTypeEXT;
// Field order and types are the layout a layer reads. pValues points to valueCount values of the
// given type, which must stay alive until vkCreateInstance returns.
typedef struct VkLayerSettingEXT {
    const char* pLayerName;
    const char* pSettingName;
    VkLayerSettingTypeEXT type;
    uint32_t valueCount;
    const void* pValues;
} VkLayerSettingEXT;
typedef struct VkLayerSettingsCreateInfoEXT {
    VkStructureType sType;
    const void* pNext;
    uint32_t settingCount;
    const VkLayerSettingEXT* pSettings;
} VkLayerSettingsCreateInfoEXT;
// The cast is needed because headers without the extension have no enumerator for this value.
#define VK_STRUCTURE_TYPE_LAYER_SETTINGS_CREATE_INFO_EXT static_cast<VkStructureType>(1000496000)
#endif

namespace Render::Vk {

namespace {

constexpr const char* ValidationLayer = "VK_LAYER_KHRONOS_validation";
constexpr const char* CrashDiagnosticLayer = "VK_LAYER_LUNARG_crash_diagnostic";

// Raised in DebugUtilsCallback, which may run on several threads at once. Relaxed order is enough
// because no other data is published through the counter.
std::atomic<u64> validation_messages{0};

// A null layer asks for the extensions of the loader and drivers, a name for those the layer
// itself provides. The outcome goes through `result`, which must not be null, so a caller can tell
// a failed query from an empty list.
std::vector<std::string> LayerExtensionNames(const char* layer, VkResult* result) {
    std::vector<VkExtensionProperties> props;
    *result = EnumerateAll(props, [&](u32* count, VkExtensionProperties* data) {
        return Dispatch().vkEnumerateInstanceExtensionProperties(layer, count, data);
    });
    std::vector<std::string> names;
    for (const auto& p : props) {
        names.emplace_back(p.extensionName);
    }
    return names;
}

} // namespace

// The work happens in the constructor of a function-local static, so concurrent first calls wait
// for one attempt. Later calls only read its outcome: a failure is remembered with its text and
// not tried again.
bool LoadVulkanLoader(std::string* why) {
    struct Loader {
        void* handle = nullptr;
        std::string error;
        Loader() {
            // RTLD_NOW resolves the library's symbols here, so an unresolved one fails the open
            // and not a later call. RTLD_LOCAL keeps them out of the lookup of other libraries.
            handle = dlopen("libvulkan.so.1", RTLD_NOW | RTLD_LOCAL);
            if (!handle) {
                const char* text = dlerror();
                error = fmt::format("the Vulkan loader libvulkan.so.1 could not be opened ({})",
                                    text ? text : "unknown reason");
                return;
            }
            auto gipa = reinterpret_cast<PFN_vkGetInstanceProcAddr>(
                dlsym(handle, "vkGetInstanceProcAddr"));
            if (!gipa) {
                error = "the Vulkan loader has no vkGetInstanceProcAddr";
                return;
            }
            // With only this pointer the dispatcher can fetch the functions that need no instance.
            // Instance functions stay null until CreateInstance initialises it again.
            Dispatch().init(gipa);
        }
    };
    static Loader loader;
    if (why) {
        *why = loader.error;
    }
    // An empty text is the mark of success, so each failing path of the constructor must set
    // `error`.
    return loader.error.empty();
}

namespace {
// The mutex guards both other members. `started` says that a preload was ever begun, while
// `thread` is joinable only until someone has waited for it.
struct DriverPreload {
    std::mutex mutex;
    bool started = false;
    std::jthread thread; // last: joined before the rest goes at the process's end
};
DriverPreload& TheDriverPreload() {
    static DriverPreload preload;
    return preload;
}
} // namespace

void StartDriverPreload() {
    auto& preload = TheDriverPreload();
    std::scoped_lock lock{preload.mutex};
    if (preload.started) {
        return;
    }
    // Stays true after FinishDriverPreload has joined the thread, so a later start does not load
    // the drivers a second time.
    preload.started = true;
    preload.thread = std::jthread{[] {
        Common::SetCurrentThreadName("VantorEmberlin:DriverPreload");
        // A handle of its own: the dispatcher is the starting thread's, and the loader's
        // library stays open until the process ends, as LoadVulkanLoader leaves it.
        void* loader = dlopen("libvulkan.so.1", RTLD_NOW | RTLD_LOCAL);
        // Failure is silent here: LoadVulkanLoader opens the same library and gives its caller the
        // reason.
        if (!loader) {
            return;
        }
        // A null instance is valid below because vkEnumerateInstanceExtensionProperties is one of
        // the functions that can be looked up before an instance exists.
        const auto gipa =
            reinterpret_cast<PFN_vkGetInstanceProcAddr>(dlsym(loader, "vkGetInstanceProcAddr"));
        const auto enumerate =
            gipa ? reinterpret_cast<PFN_vkEnumerateInstanceExtensionProperties>(
                       gipa(nullptr, "vkEnumerateInstanceExtensionProperties"))
                 : nullptr;
        u32 count = 0;
        if (enumerate) {
            // The count is thrown away; the call is made for its effect on the loader.
            enumerate(nullptr, &count, nullptr);
        }
    }};
}

// Waits with the mutex held, so a concurrent StartDriverPreload blocks until the thread ends. The
// thread itself never takes this mutex, so the wait cannot deadlock on it. After the join the
// thread is no longer joinable, and another call returns at once.
void FinishDriverPreload() {
    auto& preload = TheDriverPreload();
    std::scoped_lock lock{preload.mutex};
    if (preload.thread.joinable()) {
        preload.thread.join();
    }
}

// A layer that is asked for but not offered is logged and left out, because vkCreateInstance fails
// as a whole on an unknown layer name. With nothing on offer the function returns before the
// requests, so no line is logged for each layer.
std::vector<std::string> ChooseInstanceLayers(std::span<const std::string> available,
                                              bool enable_validation,
                                              bool enable_crash_diagnostic) {
    std::vector<std::string> layers;
    if (available.empty()) {
        return layers;
    }
    auto request = [&](const char* name) {
        if (ContainsName(available, name)) {
            layers.emplace_back(name);
        } else {
            LOG_ERROR(Render_Vulkan, "Requested layer {} is not available", name);
        }
    };
    if (enable_validation) {
        request(ValidationLayer);
    }
    if (enable_crash_diagnostic) {
        request(CrashDiagnosticLayer);
    }
    return layers;
}

// Gathers candidates first and filters them by `available` afterwards, since one unsupported name
// would make vkCreateInstance fail. For example, a headless start without HDR has two candidates,
// the surface and debug-utils extensions; if the loader offers only debug-utils, the result is
// that one name and the other is logged.
std::vector<std::string> ChooseInstanceExtensions(std::span<const std::string> available,
                                                  WindowSystem window_system,
                                                  std::span<const std::string> window_extensions,
                                                  bool hdr_allowed) {
    std::vector<std::string> candidates;
    if (available.empty()) {
        return candidates;
    }
    if (window_system != WindowSystem::Headless) {
        // The window system names its own surface extensions (the generic one among them).
        for (const auto& name : window_extensions) {
            // Keeps the window system's order and drops repeats, so each name is requested once.
            if (!ContainsName(candidates, name)) {
                candidates.push_back(name);
            }
        }
    }
    // The device always enables its swapchain extension, which needs the generic surface
    // extension on the instance, so a headless instance asks for it as well.
    if (!ContainsName(candidates, VK_KHR_SURFACE_EXTENSION_NAME)) {
        candidates.emplace_back(VK_KHR_SURFACE_EXTENSION_NAME);
    }
    if (hdr_allowed) {
        // Without this extension a surface reports no colour spaces beyond the standard sRGB one,
        // so HDR output could not be selected.
        candidates.emplace_back(VK_EXT_SWAPCHAIN_COLOR_SPACE_EXTENSION_NAME);
    }
    candidates.emplace_back(VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
    if (window_system != WindowSystem::Headless) {
        // Runs before the filter, so a name added here is also dropped when the loader does not
        // offer it.
        Dlss::Startup(candidates);
    }
    std::vector<std::string> chosen;
    for (auto& name : candidates) {
        if (ContainsName(available, name)) {
            chosen.push_back(std::move(name));
        } else {
            LOG_INFO(Render_Vulkan, "Candidate instance extension {} is not available", name);
        }
    }
    return chosen;
}

// Lists only departures from the layer's defaults: core checks are on unless disabled, the other
// two off unless enabled. Default settings therefore give two empty lists, while core off with
// sync on gives one disable and one enable.
ValidationFeatureList ValidationFeatureLists(const ValidationSettings& settings) {
    ValidationFeatureList out;
    if (!settings.core) {
        out.disables.push_back(VK_VALIDATION_FEATURE_DISABLE_CORE_CHECKS_EXT);
    }
    if (settings.sync) {
        out.enables.push_back(VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT);
    }
    if (settings.gpu) {
        out.enables.push_back(VK_VALIDATION_FEATURE_ENABLE_GPU_ASSISTED_EXT);
    }
    return out;
}

// The order of steps matters. The loader must be open before any dispatcher call, and layers are
// chosen before the extension list is finished because the chosen layers decide which settings
// extension is added. Everything the create info points to is a local that lives until
// vkCreateInstance returns.
vk::Instance CreateInstance(WindowSystem window_system, bool enable_validation,
                            bool enable_crash_diagnostic,
                            std::span<const std::string> window_extensions, bool hdr_allowed,
                            const ValidationSettings& settings) {
    LOG_INFO(Render_Vulkan, "Creating vulkan instance");
    std::string why;
    if (!LoadVulkanLoader(&why)) {
        UNREACHABLE_MSG("Vulkan is not available: {}. Install a Vulkan driver and its loader.",
                        why);
    }
    auto& d = Dispatch();

    // A Vulkan 1.0 loader lacks vkEnumerateInstanceVersion. The version then stays at 1.0 and the
    // check below stops the start with that number in its message.
    u32 version = VK_API_VERSION_1_0;
    if (d.vkEnumerateInstanceVersion) {
        const VkResult r = d.vkEnumerateInstanceVersion(&version);
        ASSERT_MSG(r == VK_SUCCESS, "Failed to query Vulkan API version: {}", ResultName(r));
    }
    // Versions are packed with the major number above the minor and the minor above the patch, so
    // a plain comparison works: 1.2.198 is 4202694, below 1.3.0 at 4206592.
    ASSERT_MSG(version >= VK_API_VERSION_1_3,
               "Vulkan {}.{} is required, but only {}.{} is supported by instance!", 1, 3,
               VK_API_VERSION_MAJOR(version), VK_API_VERSION_MINOR(version));

    std::vector<VkLayerProperties> layer_props;
    const VkResult layer_result = EnumerateAll(layer_props, [&](u32* c, VkLayerProperties* p) {
        return d.vkEnumerateInstanceLayerProperties(c, p);
    });
    std::vector<std::string> available_layers;
    // A failed query and an empty list both leave available_layers empty, so no layer is chosen
    // and the start goes on without any.
    if (layer_result != VK_SUCCESS || layer_props.empty()) {
        LOG_ERROR(Render_Vulkan, "Failed to query layer properties: {}", ResultName(layer_result));
    } else {
        for (const auto& p : layer_props) {
            available_layers.emplace_back(p.layerName);
        }
    }
    const auto layers =
        ChooseInstanceLayers(available_layers, enable_validation, enable_crash_diagnostic);

    VkResult ext_result;
    const auto available_exts = LayerExtensionNames(nullptr, &ext_result);
    if (ext_result != VK_SUCCESS || available_exts.empty()) {
        LOG_ERROR(Render_Vulkan, "Failed to query extension properties: {}",
                  ResultName(ext_result));
    }
    // After a failed query an empty span is passed in place of whatever was gathered, and no
    // extension is chosen from it.
    auto extensions = ChooseInstanceExtensions(
        ext_result == VK_SUCCESS ? std::span<const std::string>(available_exts)
                                 : std::span<const std::string>{},
        window_system, window_extensions, hdr_allowed);

    bool layer_settings = false;
    bool validation_features = false;
    // Settings extensions are provided by the layers themselves, so each chosen layer is asked by
    // name; the list queried above with a null layer need not contain them.
    for (const auto& layer : layers) {
        VkResult r;
        const auto names = LayerExtensionNames(layer.c_str(), &r);
        if (r != VK_SUCCESS) {
            LOG_ERROR(Render_Vulkan, "Failed to query extension properties of {}: {}", layer,
                      ResultName(r));
        }
        if (ContainsName(names, VK_EXT_LAYER_SETTINGS_EXTENSION_NAME)) {
            layer_settings = true;
        } else if (layer == ValidationLayer &&
                   ContainsName(names, VK_EXT_VALIDATION_FEATURES_EXTENSION_NAME)) {
            validation_features = true;
        } else {
            LOG_ERROR(Render_Vulkan, "Settings for layer {} not available.", layer);
        }
    }
    if (layer_settings) {
        extensions.emplace_back(VK_EXT_LAYER_SETTINGS_EXTENSION_NAME);
        // Only one of the two forms is chained below, and layer settings take precedence.
        validation_features = false;
    } else if (validation_features) {
        // An older validation layer takes its switches only as validation features.
        extensions.emplace_back(VK_EXT_VALIDATION_FEATURES_EXTENSION_NAME);
    }
    LOG_INFO(Render_Vulkan, "Enabled instance extensions: {}", fmt::join(extensions, ", "));
    LOG_INFO(Render_Vulkan, "Enabled instance layers: {}", fmt::join(layers, ", "));

    // The settings list points at these variables. They are VkBool32 because a layer reads four
    // bytes for each value, where a C++ bool may hold only one.
    const VkBool32 core = settings.core, sync = settings.sync, gpu = settings.gpu,
                   yes = VK_TRUE;
    // One switch drives several entries: `sync` sets two and `gpu` all the gpuav ones. With
    // default settings validate_core is 1 and those are 0. The last entry is on whatever the
    // settings say.
    const VkLayerSettingEXT layer_setting_list[] = {
        {ValidationLayer, "validate_core", VK_LAYER_SETTING_TYPE_BOOL32_EXT, 1, &core},
        {ValidationLayer, "validate_sync", VK_LAYER_SETTING_TYPE_BOOL32_EXT, 1, &sync},
        {ValidationLayer, "syncval_submit_time_validation", VK_LAYER_SETTING_TYPE_BOOL32_EXT, 1,
         &sync},
        {ValidationLayer, "gpuav_enable", VK_LAYER_SETTING_TYPE_BOOL32_EXT, 1, &gpu},
        {ValidationLayer, "gpuav_descriptor_checks", VK_LAYER_SETTING_TYPE_BOOL32_EXT, 1, &gpu},
        {ValidationLayer, "gpuav_buffers_validation", VK_LAYER_SETTING_TYPE_BOOL32_EXT, 1, &gpu},
        {ValidationLayer, "gpuav_indirect_draws_buffers", VK_LAYER_SETTING_TYPE_BOOL32_EXT, 1,
         &gpu},
        {ValidationLayer, "gpuav_indirect_dispatches_buffers", VK_LAYER_SETTING_TYPE_BOOL32_EXT,
         1, &gpu},
        {ValidationLayer, "gpuav_indirect_trace_rays_buffers", VK_LAYER_SETTING_TYPE_BOOL32_EXT,
         1, &gpu},
        {ValidationLayer, "gpuav_buffer_copies", VK_LAYER_SETTING_TYPE_BOOL32_EXT, 1, &gpu},
        {"lunarg_crash_diagnostic", "sync_after_commands", VK_LAYER_SETTING_TYPE_BOOL32_EXT, 1,
         &yes},
    };
    const VkLayerSettingsCreateInfoEXT layer_settings_info{
        VK_STRUCTURE_TYPE_LAYER_SETTINGS_CREATE_INFO_EXT, nullptr,
        static_cast<u32>(std::size(layer_setting_list)), layer_setting_list};

    // These hold pointers into the strings of `layers` and `extensions`. Neither vector may change
    // from here until the instance is created, since growth could move the strings and leave the
    // pointers dangling.
    std::vector<const char*> layer_names, ext_names;
    for (const auto& l : layers) {
        layer_names.push_back(l.c_str());
    }
    for (const auto& e : extensions) {
        ext_names.push_back(e.c_str());
    }
    const VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO, nullptr, "Vantor Emberlin",
                                VK_MAKE_VERSION(1, 0, 0), "Vantor Emberlin",
                                VK_MAKE_VERSION(1, 0, 0), version};
    // Kept in a named local because the struct below stores pointers into its two vectors; a
    // temporary would be gone before vkCreateInstance reads them.
    const auto features = ValidationFeatureLists(settings);
    const VkValidationFeaturesEXT validation_features_info{
        VK_STRUCTURE_TYPE_VALIDATION_FEATURES_EXT,
        nullptr,
        static_cast<u32>(features.enables.size()),
        features.enables.data(),
        static_cast<u32>(features.disables.size()),
        features.disables.data()};
    if (validation_features) {
        LOG_INFO(Render_Vulkan, "Layer checks given as features: {} on, {} off",
                 features.enables.size(), features.disables.size());
    }
    // Layer settings and validation features are chained only together with their extension.
    const void* chain = layer_settings        ? static_cast<const void*>(&layer_settings_info)
                        : validation_features ? &validation_features_info
                                              : nullptr;
    const VkInstanceCreateInfo info{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO,
                                    chain,
                                    0,
                                    &app,
                                    static_cast<u32>(layer_names.size()),
                                    layer_names.data(),
                                    static_cast<u32>(ext_names.size()),
                                    ext_names.data()};
    VkInstance instance = VK_NULL_HANDLE;
    const VkResult r = d.vkCreateInstance(&info, nullptr, &instance);
    ASSERT_MSG(r == VK_SUCCESS, "Failed to create instance: {}", ResultName(r));
    // Fetches the functions that depend on this instance. Without it the debug-utils pointers used
    // further down would stay null.
    d.init(vk::Instance(instance));
    // vk::Instance is a plain handle that destroys nothing by itself, so the caller has to destroy
    // the instance.
    return vk::Instance(instance);
}

vk::DebugUtilsMessengerEXT CreateDebugCallback(vk::Instance instance) {
    const VkDebugUtilsMessengerCreateInfoEXT info{
        VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT,
        nullptr,
        0,
        0x1111,
        7,
        &DebugUtilsCallback,
        nullptr};
    VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
    // The pointer is null when the debug-utils extension was not enabled, for instance because
    // ChooseInstanceExtensions dropped it. That case is turned into a result code so that it ends
    // in the same assertion as a refused creation.
    const VkResult r = Dispatch().vkCreateDebugUtilsMessengerEXT
                           ? Dispatch().vkCreateDebugUtilsMessengerEXT(instance, &info, nullptr,
                                                                       &messenger)
                           : VK_ERROR_EXTENSION_NOT_PRESENT;
    ASSERT_MSG(r == VK_SUCCESS, "Failed to create debug callback: {}", ResultName(r));
    return vk::DebugUtilsMessengerEXT(messenger);
}

// Runs on the thread whose Vulkan call raised the message, before that call returns. Returning
// VK_FALSE lets the call go on; VK_TRUE would ask the layer to abort it.
VKAPI_ATTR VkBool32 VKAPI_CALL DebugUtilsCallback(
    VkDebugUtilsMessageSeverityFlagBitsEXT severity, VkDebugUtilsMessageTypeFlagsEXT,
    const VkDebugUtilsMessengerCallbackDataEXT* data, void*) {
    using Common::Log::Level;
    // Warnings match neither branch below and keep this level, so they are logged as Info.
    Level level = Level::Info;
    if (severity == VK_DEBUG_UTILS_MESSAGE_SEVERITY_VERBOSE_BIT_EXT ||
        severity == VK_DEBUG_UTILS_MESSAGE_SEVERITY_INFO_BIT_EXT) {
        level = Level::Debug;
    } else if (severity == VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT) {
        level = Level::Error;
    }
    // Severity bits grow with gravity, so the comparison takes warnings and errors. Counting comes
    // before the log filter, so a message the log hides still raises ValidationMessageCount.
    if (severity >= VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT) {
        validation_messages.fetch_add(1, std::memory_order_relaxed);
    }
    if (Common::Log::IsEnabled(Common::Log::Class::Render_Vulkan, level)) {
        // The message id may be null by the Vulkan rules, and fmt does not accept a null string.
        const char* id = data && data->pMessageIdName ? data->pMessageIdName : "<null>";
        const char* text = data && data->pMessage ? data->pMessage : "<null>";
        LOG_GENERIC(Common::Log::Class::Render_Vulkan, level, "{}: {}", id, text);
    }
    return VK_FALSE;
}

u64 ValidationMessageCount() {
    return validation_messages.load(std::memory_order_relaxed);
}

// Asks SDL twice, first for the count and then for the names. An empty result stands for no window
// or for a refusal; the first refusal is not logged, but SDL keeps its text, which
// PresentationUnavailable puts in its answer.
std::vector<std::string> WindowSystemExtensions(SDL_Window* window) {
    std::vector<std::string> out;
    unsigned count = 0;
    if (!window || !SDL_Vulkan_GetInstanceExtensions(window, &count, nullptr)) {
        return out;
    }
    std::vector<const char*> names(count);
    if (!SDL_Vulkan_GetInstanceExtensions(window, &count, names.data())) {
        LOG_ERROR(Render_Vulkan, "Window system extensions unavailable: {}", SDL_GetError());
        return out;
    }
    // Uses the count from the second call, which is the number of names actually written, and
    // copies them into strings of their own.
    out.assign(names.begin(), names.begin() + count);
    return out;
}

// The instance must have been created with the extensions WindowSystemExtensions gives for this
// window, or SDL cannot make the surface.
vk::SurfaceKHR CreateSurface(vk::Instance instance, WindowSystem window_system,
                             SDL_Window* window) {
    if (window_system == WindowSystem::Sdl && window) {
        VkSurfaceKHR surface = VK_NULL_HANDLE;
        // A null surface counts as a failure even when SDL reports success.
        if (!SDL_Vulkan_CreateSurface(window, static_cast<VkInstance>(instance), &surface) ||
            !surface) {
            LOG_CRITICAL(Render_Vulkan, "Failed to initialize SDL2 surface: {}", SDL_GetError());
            UNREACHABLE();
        }
        return vk::SurfaceKHR(surface);
    }
    LOG_CRITICAL(Render_Vulkan, "Presentation not supported on this platform");
    UNREACHABLE();
}

void SetObjectName(VkDevice device, VkObjectType type, u64 handle, std::string_view name) {
    auto& d = Dispatch();
    // Vulkan does not allow naming a null handle, and the function pointer is null when
    // debug-utils is not enabled; both cases return without a message.
    if (!d.vkSetDebugUtilsObjectNameEXT || handle == 0) {
        return;
    }
    // A string_view need not end in a null character, which Vulkan requires of the name, so the
    // text is copied.
    const std::string text{name};
    const VkDebugUtilsObjectNameInfoEXT info{VK_STRUCTURE_TYPE_DEBUG_UTILS_OBJECT_NAME_INFO_EXT,
                                             nullptr, type, handle, text.c_str()};
    const VkResult r = d.vkSetDebugUtilsObjectNameEXT(device, &info);
    if (r != VK_SUCCESS) {
        LOG_DEBUG(Render_Vulkan, "Could not name {}: {}", text, ResultName(r));
    }
}

// Anything but VK_SUCCESS stops the process, including codes that are not errors, such as
// VK_INCOMPLETE or VK_SUBOPTIMAL_KHR. A caller for which those are normal must handle them before
// calling this.
void Check(VkResult result, std::string_view what) {
    if (result == VK_SUCCESS) {
        return;
    }
    // Comes before the assertion because nothing after that would run.
    if (result == VK_ERROR_DEVICE_LOST) {
        ReportDeviceLost();
    }
    ASSERT_MSG(false, "{}: {}", what, ResultName(result));
}

} // namespace Render::Vk
