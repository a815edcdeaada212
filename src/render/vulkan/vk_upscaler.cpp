// The DLSS and FSR 3 layers up to their libraries: switches, the files beside the program, the
// loading, readiness and the upscaler choice. What lies past the loading (Streamline's
// initialisation, FidelityFX's contexts, evaluation and frame generation) needs the vendors'
// libraries and their GPUs; here it answers "not ready", so the game's own anti-aliasing and
// FSR 1 stay.

#include "render/vulkan/vk_upscaler.h"

#include <array>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <dlfcn.h>
#include <unistd.h>
#include "common/env_switch.h"
#include "common/host/paths.h"
#include "common/logging/backend.h"
#include "common/logging/log.h"
#include "render/live_settings.h"
#include "render/vulkan/upscaler_state.h"

namespace Render::Vk {

namespace {

std::string Getenv(const char* name) {
    const char* value = Common::GetEnvSwitchText(name);
    return value ? std::string{value} : std::string{};
}

std::atomic<UpscalerModule*> installed{nullptr};
std::atomic<u64> frame_index{1};

constexpr std::array<const char*, 5> FfxEntryPoints = {
    "ffxCreateContext", "ffxDestroyContext", "ffxConfigure", "ffxQuery", "ffxDispatch"};

std::mutex missing_names_lock;
std::vector<std::string> missing_names;
std::atomic<VkInstance> kept_instance{VK_NULL_HANDLE};

} // namespace

bool IsRegularFile(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::symlink_status(path, ec).type() ==
           std::filesystem::file_type::regular;
}

LibraryUpscalers::LibraryUpscalers(std::filesystem::path exe_folder_)
    : exe_folder{std::move(exe_folder_)} {}

LibraryUpscalers::~LibraryUpscalers() {
    // The loader stays loaded for the process in the program; a test's module lets it go.
    if (fsr3_library) {
        dlclose(fsr3_library);
    }
}

void LibraryUpscalers::Startup(std::vector<std::string>&) {
    Dlss::ReadSwitches(Dlss::GetSettings(), Getenv);
    GetUpscalerState().enabled = Dlss::ReadMode() != 0;
    Fsr3Startup();
    if (dlss_started) {
        // Streamline was never initialised here, so there are no requirements to add again.
        return;
    }
    dlss_started = true;
    if (!UpscalersAllowed()) {
        LOG_INFO(Render_Vulkan, "DLSS: off in settings.ini");
        return;
    }
    if (Getenv("VANTOR_DLSS_UNSUPPORTED").starts_with('1')) {
        LOG_INFO(Render_Vulkan, "DLSS: no RTX card, Streamline left out");
        return;
    }
    const std::filesystem::path folder = exe_folder.empty() ? "dlss" : exe_folder / "dlss";
    const std::filesystem::path interposer = folder / "sl.interposer.dll";
    // NVIDIA's Streamline and DLSS come as Windows libraries, whose interposer is loaded only
    // with a signature this platform has no service to verify: a Linux build loads none of
    // them, so the folder's contents only change what the line names.
    if (!IsRegularFile(interposer)) {
        LOG_INFO(Render_Vulkan, "DLSS is not available in this build (NVIDIA's Streamline and "
                                "DLSS libraries are Windows-only); FSR 1 and the game's own "
                                "anti-aliasing stay");
        return;
    }
    LOG_INFO(Render_Vulkan,
             "DLSS is not available in this build ({} is a Windows library, which a Linux build "
             "never loads); FSR 1 and the game's own anti-aliasing stay",
             interposer.string());
}

bool LibraryUpscalers::Fsr3Startup() {
    if (fsr3_started) {
        return fsr3_loaded;
    }
    fsr3_started = true;
    if (!UpscalersAllowed()) {
        return false;
    }
    // The switch's choice at start; the PC settings change it while the game runs.
    LiveSettings::fsr3_fg_wanted.store(Getenv("VANTOR_FSR3_FG").starts_with('1'));
    const std::filesystem::path loader = exe_folder / "amd_fidelityfx_loader_vk.dll";
    if (!IsRegularFile(loader)) {
        // This build comes without AMD FidelityFX: the usual case, not a fault.
        LOG_INFO(Render_Vulkan,
                 "FSR 3 is not available in this build (its AMD FidelityFX libraries are not in "
                 "{}); FSR 1 and the game's own anti-aliasing stay",
                 exe_folder.string());
        return false;
    }
    for (const char* name :
         {"amd_fidelityfx_upscaler_vk.dll", "amd_fidelityfx_framegeneration_vk.dll"}) {
        if (!IsRegularFile(exe_folder / name)) {
            LOG_WARNING(Render_Vulkan, "FSR: {} not next to the exe", name);
        }
    }
    void* library = dlopen(loader.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        const char* why = dlerror();
        LOG_ERROR(Render_Vulkan, "FSR 3: loading {} failed ({})", loader.string(),
                  why ? why : "unknown");
        return false;
    }
    for (const char* name : FfxEntryPoints) {
        if (!dlsym(library, name)) {
            LOG_ERROR(Render_Vulkan, "FSR 3: {} lacks the FFX API functions", loader.string());
            dlclose(library);
            return false;
        }
    }
    fsr3_library = library;
    fsr3_loaded = true;
    LOG_INFO(Render_Vulkan, "FSR 3: {} loaded (frame generation {} at start)", loader.string(),
             LiveSettings::fsr3_fg_wanted.load() ? "on" : "off");
    return true;
}

bool LibraryUpscalers::DeviceSupported(VkPhysicalDevice) {
    const bool fsr3 = Fsr3Startup();
    // Without Streamline the answer is FSR 3's. Device creation hands over the device only
    // when something can run on it; otherwise the choice (nothing) is made now.
    if (!fsr3) {
        ChooseOnce();
    }
    return fsr3;
}

void LibraryUpscalers::DeviceCreated(VkInstance instance, VkPhysicalDevice, VkDevice device,
                                     const UpscalerQueueLayout& layout) {
    // Streamline's part needs an initialised Streamline: never here.
    if (fsr3_loaded) {
        Fsr3DeviceCreated(instance, device, layout);
    }
    ChooseOnce();
}

void LibraryUpscalers::Fsr3DeviceCreated(VkInstance instance, VkDevice device,
                                         const UpscalerQueueLayout& layout) {
    if (!Dispatch().vkGetDeviceProcAddr) {
        LOG_ERROR(Render_Vulkan, "FSR 3: no vkGetDeviceProcAddr");
        return;
    }
    Fsr3::KeepInstance(instance);
    (void)device;
    auto& state = GetUpscalerState();
    state.fsr3_ready = true;
    state.running = true;
    LOG_INFO(Render_Vulkan, "FSR 3: ready");
    if (layout.fsr3_first_index == 0) {
        LOG_INFO(Render_Vulkan, "FSR 3: no frame generation, its queues don't fit this GPU's");
        return;
    }
    fsr3_fg_usable = true;
    LOG_INFO(Render_Vulkan, "FSR 3: frame generation ready (queues {}..{} of family {})",
             layout.fsr3_first_index, layout.fsr3_first_index + 2, layout.family);
}

void LibraryUpscalers::ChooseOnce() {
    if (!chosen) {
        chosen = true;
        ChooseAtStart();
        PublishFacts();
    }
}

void LibraryUpscalers::PublishFacts() const {
    // Streamline is never initialised here: neither DLSS frame generation nor Reflex, and one
    // generated frame at most, as a card that has them starts with.
    LiveSettings::dlss_fg_available.store(StreamlineFrameGenReady());
    LiveSettings::reflex_available.store(false);
    LiveSettings::dlss_fg_max_generated.store(1);
    LiveSettings::fsr3_fg_available.store(fsr3_fg_usable.load());
}

bool LibraryUpscalers::Fsr3FrameGenWanted() const {
    return LiveSettings::fsr3_fg_wanted.load(std::memory_order_relaxed);
}

bool LibraryUpscalers::IsActive() const {
    return fsr3_loaded || GetUpscalerState().running.load();
}

void LibraryUpscalers::FrameGenFailed(u8 owner, std::string_view result) {
    if (owner == 2) {
        LOG_ERROR(Render_Vulkan, "FSR 3: the swapchain wasn't made ({})", result);
        LOG_ERROR(Render_Vulkan, "FSR 3: frame generation off for this session");
        fsr3_fg_usable = false;
        LiveSettings::fsr3_fg_failed.store(true);
        return;
    }
    LOG_ERROR(Render_Vulkan,
              "DLSS frame generation: Streamline couldn't make the swapchain ({}), frame "
              "generation off for this session",
              result);
}

void LibraryUpscalers::Shutdown() {
    auto& state = GetUpscalerState();
    state.running = false;
    if (fsr3_loaded && state.fsr3_ready.exchange(false)) {
        LOG_INFO(Render_Vulkan, "FSR 3: shut down after {} frames ({} failed)", 0, 0);
    }
}

UpscalerModule& GetUpscalerModule() {
    // Never destroyed: the instance's destructor reaches it at any point of the exit.
    static auto* const library =
        new LibraryUpscalers(Common::Host::ExecutableDir().value_or(std::filesystem::path{}));
    UpscalerModule* module = installed.load(std::memory_order_acquire);
    return module ? *module : *library;
}

void SetUpscalerModule(UpscalerModule* module) {
    installed.store(module, std::memory_order_release);
}

namespace Dlss {

bool Evaluate(VkCommandBuffer cmd, const UpscalerImage& color, const UpscalerImage& motion,
              const UpscalerImage& depth, const UpscalerImage& output, float jitter_x,
              float jitter_y, bool reset) {
    auto& state = GetUpscalerState();
    const bool reset_wish = state.changed.exchange(false) || reset;
    if (state.fsr3_active.load()) {
        return Fsr3::Evaluate(cmd, color, motion, depth, output, jitter_x, jitter_y, reset_wish);
    }
    // Streamline is never ready in the library layers; another module may evaluate.
    return GetUpscalerModule().Evaluate(cmd, color, motion, depth, output, jitter_x, jitter_y,
                                        reset_wish, ModeSetting());
}

void TagFrameGenInputs(VkCommandBuffer cmd, const UpscalerImage& depth,
                       const UpscalerImage& motion, const UpscalerImage* hudless) {
    if (GetUpscalerState().fsr3_active.load()) {
        return;
    }
    // The library layers never get Streamline's frame generation ready: only another module
    // takes the tags.
    GetUpscalerModule().TagFrameGenInputs(cmd, depth, motion, hudless);
}

u64 ApplyOptions() {
    // No Reflex or frame generation to set: the frame is numbered.
    return frame_index.fetch_add(1, std::memory_order_relaxed);
}

void LogMessage(u32 type, const char* text) {
    const std::string_view line = TrimLogText(text);
    if (type == 2) {
        LOG_ERROR(Render_Vulkan, "Streamline: {}", line);
    } else if (type == 1) {
        LOG_WARNING(Render_Vulkan, "Streamline: {}", line);
    } else {
        LOG_DEBUG(Render_Vulkan, "Streamline: {}", line);
    }
}

} // namespace Dlss

namespace Fsr3 {

void TagFrameGenInputs(VkCommandBuffer cmd, const UpscalerImage& depth,
                       const UpscalerImage& motion, float jitter_x, float jitter_y, u64 token) {
    if (!GetUpscalerState().fsr3_active.load()) {
        return;
    }
    // FSR 3's loader gets no frame-generation context here; another module may take them.
    GetUpscalerModule().Fsr3TagFrameGenInputs(cmd, depth, motion, jitter_x, jitter_y, token);
}

bool Evaluate(VkCommandBuffer, const UpscalerImage&, const UpscalerImage&, const UpscalerImage&,
              const UpscalerImage&, float, float, bool) {
    if (!GetUpscalerState().fsr3_ready.load()) {
        return false;
    }
    // FidelityFX's upscaling context is not made on this platform.
    static std::once_flag said;
    std::call_once(said, [] {
        LOG_WARNING(Render_Vulkan, "FSR 3: upscaling contexts are not made here, the game's own "
                                   "picture stays");
    });
    return false;
}

void KeepInstance(VkInstance instance) {
    kept_instance.store(instance, std::memory_order_release);
}

PFN_vkVoidFunction GetDeviceProcAddr(VkDevice device, const char* name) {
    auto& d = Dispatch();
    if (!name || !d.vkGetDeviceProcAddr) {
        return nullptr;
    }
    if (const PFN_vkVoidFunction f = d.vkGetDeviceProcAddr(device, name)) {
        return f;
    }
    const std::string_view text{name};
    if (text.size() > 2 && (text.ends_with("KHR") || text.ends_with("EXT"))) {
        const std::string core{text.substr(0, text.size() - 3)};
        if (const PFN_vkVoidFunction f = d.vkGetDeviceProcAddr(device, core.c_str())) {
            return f;
        }
    }
    const VkInstance instance = kept_instance.load(std::memory_order_acquire);
    if (text.size() > 13 && text.find("PhysicalDevice") != std::string_view::npos &&
        d.vkGetInstanceProcAddr) {
        if (const PFN_vkVoidFunction f = d.vkGetInstanceProcAddr(instance, name)) {
            return f;
        }
    }
    std::scoped_lock lock{missing_names_lock};
    if (missing_names.size() < 64 &&
        std::find(missing_names.begin(), missing_names.end(), text) == missing_names.end()) {
        missing_names.emplace_back(text);
        LOG_WARNING(Render_Vulkan, "FSR 3: Vulkan function {} not available", text);
    }
    return nullptr;
}

} // namespace Fsr3

} // namespace Render::Vk
