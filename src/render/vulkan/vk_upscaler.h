#pragma once

#include <atomic>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>
#include "common/types.h"
#include "render/vulkan/upscaler_logic.h"
#include "render/vulkan/vk_common.h"

// The upscaler module as instance and device creation see it: what the upscalers ask of the
// instance and the device, and the hand-over of the device once it is made. DLSS and FSR 3 are
// the vendors' libraries, put beside the program by the player; the default module looks for
// them there and, since their inner working is not part of this program, goes no further than
// the checks and the loading: DLSS's interposer never passes its signature check (there is no
// signature service here), and FSR 3's loader is opened but gets no contexts. The game's own
// anti-aliasing and FSR 1 then stay.
namespace Render::Vk {

/// An image as the upscalers receive it.
struct UpscalerImage {
    VkImage image = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
    VkFormat format = VK_FORMAT_UNDEFINED;
    VkImageLayout layout = VK_IMAGE_LAYOUT_UNDEFINED;
    VkImageUsageFlags usage = 0;
    u32 width = 0;
    u32 height = 0;
};

/// Where the upscalers' queues sit in the family, handed over after device creation.
struct UpscalerQueueLayout {
    u32 family = 0;
    u32 first_own_index = 0;
    u32 own_count = 0; ///< DLSS's queues follow at this index
    u32 optical_flow_family = 0;
    u32 optical_flow_index = 0;
    bool has_optical_flow = false;
    u32 fsr3_first_index = 0;
};

/// What DLSS asks of device creation.
struct UpscalerRequirements {
    std::vector<std::string> device_extensions; ///< each once, in the order first asked
    u32 graphics_queues = 0;
    u32 compute_queues = 0;
    u32 optical_flow_queues = 0;
};

class UpscalerModule {
public:
    virtual ~UpscalerModule() = default;
    /// Before the instance is made (with a window only): may add instance extensions.
    virtual void Startup(std::vector<std::string>& instance_extensions) = 0;
    /// Whether an upscaler can run on this GPU (DLSS runs on it, or FSR 3 is available).
    virtual bool DeviceSupported(VkPhysicalDevice physical_device) = 0;
    /// DLSS runs on this GPU: its queues are planned.
    virtual bool DlssSupportedOnGpu() const = 0;
    /// FSR 3's libraries are present.
    virtual bool Fsr3Available() const = 0;
    virtual const UpscalerRequirements& Requirements() const = 0;
    virtual void DeviceCreated(VkInstance instance, VkPhysicalDevice physical_device,
                               VkDevice device, const UpscalerQueueLayout& layout) = 0;
    virtual bool IsActive() const = 0;
    virtual void Shutdown() = 0;
    /// Records the upscale of colour into output (DLSS's evaluation) in the DLSS mode
    /// mode_setting (Dlss::ModeSetting); false when no upscaler of the module can, and the
    /// game's own picture stays.
    virtual bool Evaluate(VkCommandBuffer, const UpscalerImage& /*color*/,
                          const UpscalerImage& /*motion*/, const UpscalerImage& /*depth*/,
                          const UpscalerImage& /*output*/, float /*jitter_x*/,
                          float /*jitter_y*/, bool /*reset*/, u8 /*mode_setting*/) {
        return false;
    }
    /// Hands an evaluated frame's depth and motion vectors (and the picture without the HUD,
    /// when there is one) to DLSS frame generation; nothing without it.
    virtual void TagFrameGenInputs(VkCommandBuffer, const UpscalerImage& /*depth*/,
                                   const UpscalerImage& /*motion*/,
                                   const UpscalerImage* /*hudless*/) {}
    /// The same for FSR 3's frame generation, with the frame's jitter and the token (a tick of
    /// the submitted work) its present is matched with.
    virtual void Fsr3TagFrameGenInputs(VkCommandBuffer, const UpscalerImage& /*depth*/,
                                       const UpscalerImage& /*motion*/, float /*jitter_x*/,
                                       float /*jitter_y*/, u64 /*token*/) {}
    /// FSR 3's frame generation could run in this session (its queues fit; not failed).
    virtual bool Fsr3FrameGenUsable() const { return false; }
    /// The player asked for FSR 3's frame generation.
    virtual bool Fsr3FrameGenWanted() const { return false; }
    /// DLSS frame generation through Streamline is set up on the device.
    virtual bool StreamlineFrameGenReady() const { return false; }
    /// A frame-generation owner (1 Streamline, 2 FSR 3) could not make the swapchain: that
    /// frame generation is off until the program ends.
    virtual void FrameGenFailed(u8 /*owner*/, std::string_view /*result*/) {}
    /// FSR 3's frame generation switched off, its pending frames dropped.
    virtual void ResetFsr3FrameGen() {}
};

/// The layers over the vendors' libraries, looking for them in one folder (the program's).
class LibraryUpscalers final : public UpscalerModule {
public:
    explicit LibraryUpscalers(std::filesystem::path exe_folder);
    ~LibraryUpscalers() override;

    void Startup(std::vector<std::string>& instance_extensions) override;
    bool DeviceSupported(VkPhysicalDevice physical_device) override;
    bool DlssSupportedOnGpu() const override { return false; }
    bool Fsr3Available() const override { return fsr3_loaded; }
    const UpscalerRequirements& Requirements() const override { return requirements; }
    void DeviceCreated(VkInstance instance, VkPhysicalDevice physical_device, VkDevice device,
                       const UpscalerQueueLayout& layout) override;
    bool IsActive() const override;
    void Shutdown() override;

    /// FSR 3's start-up: whether its loader library is loaded with its five entry points.
    bool Fsr3Startup();
    void FrameGenFailed(u8 owner, std::string_view result) override;
    bool Fsr3FrameGenUsable() const override { return fsr3_fg_usable.load(); }
    /// The player's choice: the switch at start, then the PC settings.
    bool Fsr3FrameGenWanted() const override;

private:
    void Fsr3DeviceCreated(VkInstance instance, VkDevice device, const UpscalerQueueLayout& l);
    void ChooseOnce();
    /// What the PC settings offer follows from these: published once the choice is made.
    void PublishFacts() const;

    std::filesystem::path exe_folder;
    UpscalerRequirements requirements;
    bool dlss_started = false;
    bool dlss_initialised = false; ///< never: the interposer does not pass its check here
    bool fsr3_started = false;
    bool fsr3_loaded = false;
    /// Set at device creation, cleared by the present thread when its swapchain fails.
    std::atomic<bool> fsr3_fg_usable{false};
    bool chosen = false;
    void* fsr3_library = nullptr;
};

/// A regular file: not missing, not a folder, not a symbolic link.
bool IsRegularFile(const std::filesystem::path& path);

/// The process's module: the library layers beside the program unless another was installed.
UpscalerModule& GetUpscalerModule();
/// Installs a module (null restores the unsupported one); for tests.
void SetUpscalerModule(UpscalerModule* module);

namespace Dlss {
inline void Startup(std::vector<std::string>& instance_extensions) {
    GetUpscalerModule().Startup(instance_extensions);
}
inline bool DeviceSupported(VkPhysicalDevice physical_device) {
    return GetUpscalerModule().DeviceSupported(physical_device);
}
inline void DeviceCreated(VkInstance instance, VkPhysicalDevice physical_device, VkDevice device,
                          const UpscalerQueueLayout& layout) {
    GetUpscalerModule().DeviceCreated(instance, physical_device, device, layout);
}
inline bool IsActive() {
    return GetUpscalerModule().IsActive();
}
inline void Shutdown() {
    GetUpscalerModule().Shutdown();
}
} // namespace Dlss

namespace Dlss {
/// Records the upscale of colour into output at the resolve; false keeps the game's own
/// picture. Hands over to FSR 3 while it is the active upscaler.
bool Evaluate(VkCommandBuffer cmd, const UpscalerImage& color, const UpscalerImage& motion,
              const UpscalerImage& depth, const UpscalerImage& output, float jitter_x,
              float jitter_y, bool reset);
/// After a successful evaluation: the frame's inputs for DLSS frame generation (hudless may
/// be null). Nothing while FSR 3 is the active upscaler.
void TagFrameGenInputs(VkCommandBuffer cmd, const UpscalerImage& depth,
                       const UpscalerImage& motion, const UpscalerImage* hudless);
/// Once per prepared frame: numbers the frame (from 1) and returns its number.
u64 ApplyOptions();
/// Streamline's log callback: 2 errors, 1 warnings, the rest debug lines.
void LogMessage(u32 type, const char* text);
} // namespace Dlss

namespace Fsr3 {
/// Whether FSR 3 is available.
inline bool Startup() {
    return GetUpscalerModule().Fsr3Available();
}
bool Evaluate(VkCommandBuffer cmd, const UpscalerImage& color, const UpscalerImage& motion,
              const UpscalerImage& depth, const UpscalerImage& output, float jitter_x,
              float jitter_y, bool reset);
/// After a successful upscale while FSR 3 is active: prepares the frame for generation.
void TagFrameGenInputs(VkCommandBuffer cmd, const UpscalerImage& depth,
                       const UpscalerImage& motion, float jitter_x, float jitter_y, u64 token);
/// The device-function lookup FidelityFX is given: the loader's, then the core name of a KHR
/// or EXT function, then the instance's for physical-device functions; a name found nowhere is
/// reported once (up to 64 names).
PFN_vkVoidFunction GetDeviceProcAddr(VkDevice device, const char* name);
/// The instance GetDeviceProcAddr asks for physical-device functions.
void KeepInstance(VkInstance instance);
} // namespace Fsr3

} // namespace Render::Vk
