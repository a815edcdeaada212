#include "render/vulkan/vk_upscaler.h"

#include <atomic>
#include <mutex>
#include "common/logging/log.h"

namespace Render::Vk {

namespace {

// Neither DLSS nor FSR 3 exists on this platform: each says so once and is unsupported.
class UnsupportedUpscalers final : public UpscalerModule {
public:
    void Startup(std::vector<std::string>&) override {
        std::call_once(first_logged, [] {
            LOG_INFO(Render_Vulkan, "DLSS: not available on this platform");
        });
    }
    bool DeviceSupported(VkPhysicalDevice) override {
        std::vector<std::string> unused;
        Startup(unused);
        std::call_once(second_logged, [] {
            LOG_INFO(Render_Vulkan, "FSR 3: not available on this platform");
        });
        return false;
    }
    bool DlssSupportedOnGpu() const override { return false; }
    bool Fsr3Available() const override { return false; }
    const UpscalerRequirements& Requirements() const override { return none; }
    void DeviceCreated(VkInstance, VkPhysicalDevice, VkDevice,
                       const UpscalerQueueLayout&) override {}
    bool IsActive() const override { return false; }
    void Shutdown() override {}

private:
    std::once_flag first_logged;
    std::once_flag second_logged;
    UpscalerRequirements none;
};

std::atomic<UpscalerModule*> installed{nullptr};

} // namespace

UpscalerModule& GetUpscalerModule() {
    static UnsupportedUpscalers unsupported;
    UpscalerModule* module = installed.load(std::memory_order_acquire);
    return module ? *module : unsupported;
}

void SetUpscalerModule(UpscalerModule* module) {
    installed.store(module, std::memory_order_release);
}

} // namespace Render::Vk
