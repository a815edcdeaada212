#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>
#include "common/types.h"
#include "render/vulkan/vk_common.h"
#include "render/vulkan/vk_memory_allocator.h"
#include "render/vulkan/vk_platform.h"

namespace Render::Vk {

/// What device choice needs to know of one GPU.
struct RankingRecord {
    u32 api_version = 0;
    VkPhysicalDeviceType type = VK_PHYSICAL_DEVICE_TYPE_OTHER;
    u64 largest_local_heap = 0;
    std::size_t index = 0;
};

/// True when a ranks before b: Vulkan 1.3 first, then discrete GPUs, then anything but a CPU,
/// then the larger device-local heap.
bool RanksBefore(const RankingRecord& a, const RankingRecord& b);
/// The index of the best-ranked record's device; the list must not be empty.
std::size_t ChooseDevice(std::vector<RankingRecord> records);

/// The video memory the renderer plans to use, from the total and usage of its heaps.
u64 ComputeVramBudget(bool integrated, u64 total, u64 usage);

/// The driver version as the vendor writes it.
std::string DriverVersionText(VkDriverId driver_id, u32 version);

/// The highest-index family with graphics, or -1.
s32 PickGraphicsFamily(std::span<const VkQueueFamilyProperties> families);

/// How a queue family is shared between the renderer and the upscalers.
struct QueuePlan {
    u32 own = 0;
    u32 streamline = 0;
    u32 fsr3 = 0;
    u32 fsr3_first_index = 0;
    u32 requested = 0;
    bool streamline_dropped = false;
};
QueuePlan PlanQueues(u32 family_queue_count, u32 streamline_asks, bool fsr3_available);

/// Optional device extensions that were enabled; each user tests its flag.
struct DeviceExtensionFlags {
    bool maintenance5 = false;
    bool maintenance8 = false;
    bool attachment_feedback_loop_layout = false;
    bool attachment_feedback_loop_dynamic_state = false;
    bool depth_range_unrestricted = false;
    bool dynamic_state_3 = false;
    bool custom_border_color = false;
    bool depth_clip_control = false;
    bool depth_clip_enable = false;
    bool vertex_input_dynamic_state = false;
    bool list_restart = false;
    bool amd_shader_explicit_vertex_parameter = false;
    bool fragment_shader_barycentric = false;
    bool provoking_vertex = false;
    bool shader_stencil_export = false;
    bool image_load_store_lod = false;
    bool amd_gcn_shader = false;
    bool amd_shader_trinary_minmax = false;
    bool nv_framebuffer_mixed_samples = false;
    bool amd_mixed_attachment_samples = false;
    bool shader_atomic_float = false;
    bool shader_atomic_float2 = false;
    bool workgroup_memory_explicit_layout = false;
    bool image_2d_view_of_3d = false;
    bool image_view_min_lod = false;
    bool memory_budget = false;
    bool external_memory_host = false;
    bool shader_clock = false;
    bool gpu_checkpoints = false;
    bool device_fault = false;
    bool address_binding_report = false;
    bool multi_draw = false;
};

/// What the extension choice reads of the device besides its extension names.
struct ExtensionQueries {
    VkDriverId driver_id = VK_DRIVER_ID_MESA_LLVMPIPE;
    bool robust_buffer_access2 = false;
    bool robust_image_access2 = false;
    bool null_descriptor = false;
    bool multi_draw = false;
    bool device_fault = false;
    bool report_address_binding = false;
};

struct ExtensionDecision {
    std::vector<std::string> enabled;
    DeviceExtensionFlags flags;
};

/// The device extensions to enable, in order, with the flags. The environment switches are
/// read through Common's switches. A missing required extension or robustness feature stops.
ExtensionDecision DecideExtensions(std::span<const std::string> available,
                                   const ExtensionQueries& queries);

/// The renderer's one view of the GPU: instance, chosen device, logical device, queues,
/// allocator and what the rest of the renderer asks about them. Immutable once made.
class Instance {
public:
    Instance(WindowSystem window_system, s32 gpu_index, bool enable_validation,
             bool enable_crash_diagnostic, std::span<const std::string> window_extensions = {});
    ~Instance();
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    vk::Instance GetInstance() const { return instance; }
    vk::PhysicalDevice GetPhysicalDevice() const { return physical_device; }
    vk::Device GetDevice() const { return device; }
    vk::Queue GetGraphicsQueue() const { return graphics_queue; }
    vk::Queue GetPresentQueue() const { return present_queue; }
    u32 GetQueueFamilyIndex() const { return queue_family_index; }
    const VkPhysicalDeviceProperties& GetProperties() const { return properties; }
    const VkPhysicalDeviceMemoryProperties& GetMemoryProperties() const {
        return memory_properties;
    }
    const VkPhysicalDeviceFeatures& GetFeatures() const { return features; }
    const VkPhysicalDeviceVulkan12Features& GetVk12Features() const { return vk12_features; }
    const VkPhysicalDeviceVulkan13Features& GetVk13Features() const { return vk13_features; }
    VkDriverId GetDriverId() const { return driver_id; }
    const std::string& GetVendorName() const { return vendor_name; }
    const std::vector<std::string>& GetAvailableExtensions() const {
        return available_extensions;
    }
    const std::vector<std::string>& GetEnabledExtensions() const { return enabled_extensions; }
    const DeviceExtensionFlags& Flags() const { return flags; }
    u32 GetMaxMultiDrawCount() const { return max_multi_draw_count; }
    u64 GetVramBudget() const { return vram_budget; }
    const std::vector<u32>& GetDeviceLocalHeaps() const { return device_local_heaps; }
    MemoryAllocator& GetAllocator() const { return *allocator; }

    /// Logs the process's use of video memory at a named moment (needs the budget extension).
    void LogVramAt(std::string_view moment) const;

private:
    void EnumeratePhysicalDevices();
    void GetSupportedExtensions();
    void CollectDeviceParameters();
    void CreateDevice();
    void ComputeBudget();
    void CollectToolingInfo();

    vk::Instance instance;
    vk::DebugUtilsMessengerEXT debug_callback;
    std::vector<VkPhysicalDevice> physical_devices;
    vk::PhysicalDevice physical_device;
    vk::Device device;
    vk::Queue graphics_queue;
    vk::Queue present_queue;
    u32 queue_family_index = 0;
    VkPhysicalDeviceProperties properties{};
    VkPhysicalDeviceMemoryProperties memory_properties{};
    VkPhysicalDeviceFeatures features{};
    VkPhysicalDeviceVulkan11Features vk11_features{};
    VkPhysicalDeviceVulkan12Features vk12_features{};
    VkPhysicalDeviceVulkan13Features vk13_features{};
    VkDriverId driver_id{};
    std::string vendor_name;
    std::vector<std::string> available_extensions;
    std::vector<std::string> enabled_extensions;
    DeviceExtensionFlags flags;
    u32 max_multi_draw_count = 0;
    u64 vram_budget = 0;
    std::vector<u32> device_local_heaps;
    std::unique_ptr<MemoryAllocator> allocator;
};

/// The allocator's device-memory callbacks: they keep the block table current.
void OnAllocateDeviceMemory(MemoryAllocator* allocator, u32 memory_type, VkDeviceMemory memory,
                            VkDeviceSize size, void* user_data);
void OnFreeDeviceMemory(MemoryAllocator* allocator, u32 memory_type, VkDeviceMemory memory,
                        VkDeviceSize size, void* user_data);

} // namespace Render::Vk
