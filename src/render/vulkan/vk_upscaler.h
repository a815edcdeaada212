#pragma once

#include <string>
#include <vector>
#include "common/types.h"
#include "render/vulkan/vk_common.h"

// The upscaler module as instance and device creation see it: what the upscalers ask of the
// instance and the device, and the hand-over of the device once it is made. The upscalers
// themselves are not part of this platform; the default module says so once and reports them
// unsupported, so the device is made without them.
namespace Render::Vk {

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
};

/// The process's module: the unsupported one unless another was installed.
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

namespace Fsr3 {
/// Whether FSR 3 is available.
inline bool Startup() {
    return GetUpscalerModule().Fsr3Available();
}
} // namespace Fsr3

} // namespace Render::Vk
