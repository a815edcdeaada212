#pragma once

#include <array>
#include <span>
#include <unordered_map>
#include <string>
#include <string_view>
#include <vector>
#include "common/types.h"
#include "render/vulkan/vk_common.h"
#include "render/vulkan/vk_memory_allocator.h"
#include "render/vulkan/vk_platform.h"

namespace Render::Vk {

namespace LiverpoolToVK {

/// The format features the renderer needs of the Vulkan format standing for a guest format.
namespace FeatureSet {
inline constexpr VkFormatFeatureFlags2 Full = 0x18000c0c3;
inline constexpr VkFormatFeatureFlags2 Packed = 0x18000c083;
inline constexpr VkFormatFeatureFlags2 Fetch = 0xc041;
inline constexpr VkFormatFeatureFlags2 Colour = 0xc081;
inline constexpr VkFormatFeatureFlags2 Sample = 0xc001;
inline constexpr VkFormatFeatureFlags2 Depth = 0x200;
} // namespace FeatureSet

struct SurfaceFormatRow {
    u32 data_format;
    u32 number_format;
    VkFormat vk_format;
    VkFormatFeatureFlags2 required;
};

struct DepthFormatRow {
    u32 z_format;
    u32 stencil_format;
    VkFormat vk_format;
    VkFormatFeatureFlags2 required;
};

namespace Detail {
/// The required set of a row follows from its number format, except for the packed,
/// three-component and block formats.
constexpr VkFormatFeatureFlags2 RequiredFor(u32 data, u32 number) {
    if (data >= 16 && data <= 19) {
        return FeatureSet::Packed;
    }
    if (data == 13) {
        return FeatureSet::Fetch;
    }
    if (data == 34 || (data >= 35 && data <= 41)) {
        return FeatureSet::Sample;
    }
    switch (number) {
    case 0: case 1: case 4: case 5: case 7:
        return FeatureSet::Full;
    case 2: case 3: case 6:
        return FeatureSet::Fetch;
    case 9:
        return FeatureSet::Colour;
    default:
        return FeatureSet::Sample;
    }
}
constexpr SurfaceFormatRow Row(u32 data, u32 number, VkFormat format) {
    return {data, number, format, RequiredFor(data, number)};
}
} // namespace Detail

/// Guest (data format, number format) to Vulkan format with the features the row needs,
/// sorted by data format and then number format.
inline constexpr SurfaceFormatRow surface_format_table[] = {
    // FormatInvalid: every number format has no Vulkan equivalent.
    Detail::Row(0, 0, VK_FORMAT_UNDEFINED), Detail::Row(0, 1, VK_FORMAT_UNDEFINED),
    Detail::Row(0, 2, VK_FORMAT_UNDEFINED), Detail::Row(0, 3, VK_FORMAT_UNDEFINED),
    Detail::Row(0, 4, VK_FORMAT_UNDEFINED), Detail::Row(0, 5, VK_FORMAT_UNDEFINED),
    Detail::Row(0, 6, VK_FORMAT_UNDEFINED), Detail::Row(0, 7, VK_FORMAT_UNDEFINED),
    Detail::Row(0, 9, VK_FORMAT_UNDEFINED), Detail::Row(0, 10, VK_FORMAT_UNDEFINED),
    Detail::Row(0, 11, VK_FORMAT_UNDEFINED), Detail::Row(0, 12, VK_FORMAT_UNDEFINED),
    Detail::Row(0, 13, VK_FORMAT_UNDEFINED),
    Detail::Row(1, 0, VK_FORMAT_R8_UNORM), Detail::Row(1, 1, VK_FORMAT_R8_SNORM),
    Detail::Row(1, 4, VK_FORMAT_R8_UINT), Detail::Row(1, 5, VK_FORMAT_R8_SINT),
    Detail::Row(1, 9, VK_FORMAT_R8_SRGB),
    Detail::Row(2, 0, VK_FORMAT_R16_UNORM), Detail::Row(2, 1, VK_FORMAT_R16_SNORM),
    Detail::Row(2, 4, VK_FORMAT_R16_UINT), Detail::Row(2, 5, VK_FORMAT_R16_SINT),
    Detail::Row(2, 7, VK_FORMAT_R16_SFLOAT),
    Detail::Row(3, 0, VK_FORMAT_R8G8_UNORM), Detail::Row(3, 1, VK_FORMAT_R8G8_SNORM),
    Detail::Row(3, 4, VK_FORMAT_R8G8_UINT), Detail::Row(3, 5, VK_FORMAT_R8G8_SINT),
    Detail::Row(3, 9, VK_FORMAT_R8G8_SRGB),
    Detail::Row(4, 4, VK_FORMAT_R32_UINT), Detail::Row(4, 5, VK_FORMAT_R32_SINT),
    Detail::Row(4, 7, VK_FORMAT_R32_SFLOAT),
    Detail::Row(5, 0, VK_FORMAT_R16G16_UNORM), Detail::Row(5, 1, VK_FORMAT_R16G16_SNORM),
    Detail::Row(5, 4, VK_FORMAT_R16G16_UINT), Detail::Row(5, 5, VK_FORMAT_R16G16_SINT),
    Detail::Row(5, 7, VK_FORMAT_R16G16_SFLOAT),
    Detail::Row(6, 7, VK_FORMAT_B10G11R11_UFLOAT_PACK32),
    Detail::Row(9, 0, VK_FORMAT_A2B10G10R10_UNORM_PACK32),
    Detail::Row(9, 1, VK_FORMAT_A2B10G10R10_SNORM_PACK32),
    Detail::Row(9, 4, VK_FORMAT_A2B10G10R10_UINT_PACK32),
    Detail::Row(9, 5, VK_FORMAT_A2B10G10R10_SINT_PACK32),
    Detail::Row(10, 0, VK_FORMAT_R8G8B8A8_UNORM), Detail::Row(10, 1, VK_FORMAT_R8G8B8A8_SNORM),
    Detail::Row(10, 4, VK_FORMAT_R8G8B8A8_UINT), Detail::Row(10, 5, VK_FORMAT_R8G8B8A8_SINT),
    Detail::Row(10, 9, VK_FORMAT_R8G8B8A8_SRGB),
    Detail::Row(11, 4, VK_FORMAT_R32G32_UINT), Detail::Row(11, 5, VK_FORMAT_R32G32_SINT),
    Detail::Row(11, 7, VK_FORMAT_R32G32_SFLOAT),
    Detail::Row(12, 0, VK_FORMAT_R16G16B16A16_UNORM),
    Detail::Row(12, 1, VK_FORMAT_R16G16B16A16_SNORM),
    Detail::Row(12, 4, VK_FORMAT_R16G16B16A16_UINT),
    Detail::Row(12, 5, VK_FORMAT_R16G16B16A16_SINT),
    Detail::Row(12, 6, VK_FORMAT_R16G16B16A16_SNORM),
    Detail::Row(12, 7, VK_FORMAT_R16G16B16A16_SFLOAT),
    Detail::Row(13, 4, VK_FORMAT_R32G32B32_UINT), Detail::Row(13, 5, VK_FORMAT_R32G32B32_SINT),
    Detail::Row(13, 7, VK_FORMAT_R32G32B32_SFLOAT),
    Detail::Row(14, 4, VK_FORMAT_R32G32B32A32_UINT),
    Detail::Row(14, 5, VK_FORMAT_R32G32B32A32_SINT),
    Detail::Row(14, 7, VK_FORMAT_R32G32B32A32_SFLOAT),
    Detail::Row(16, 0, VK_FORMAT_R5G6B5_UNORM_PACK16),
    Detail::Row(17, 0, VK_FORMAT_A1R5G5B5_UNORM_PACK16),
    Detail::Row(18, 0, VK_FORMAT_R5G5B5A1_UNORM_PACK16),
    Detail::Row(19, 0, VK_FORMAT_B4G4R4A4_UNORM_PACK16),
    Detail::Row(34, 7, VK_FORMAT_E5B9G9R9_UFLOAT_PACK32),
    Detail::Row(35, 0, VK_FORMAT_BC1_RGBA_UNORM_BLOCK),
    Detail::Row(35, 9, VK_FORMAT_BC1_RGBA_SRGB_BLOCK),
    Detail::Row(36, 0, VK_FORMAT_BC2_UNORM_BLOCK), Detail::Row(36, 9, VK_FORMAT_BC2_SRGB_BLOCK),
    Detail::Row(37, 0, VK_FORMAT_BC3_UNORM_BLOCK), Detail::Row(37, 9, VK_FORMAT_BC3_SRGB_BLOCK),
    Detail::Row(38, 0, VK_FORMAT_BC4_UNORM_BLOCK), Detail::Row(38, 1, VK_FORMAT_BC4_SNORM_BLOCK),
    Detail::Row(39, 0, VK_FORMAT_BC5_UNORM_BLOCK), Detail::Row(39, 1, VK_FORMAT_BC5_SNORM_BLOCK),
    Detail::Row(40, 0, VK_FORMAT_BC6H_UFLOAT_BLOCK),
    Detail::Row(40, 1, VK_FORMAT_BC6H_SFLOAT_BLOCK),
    Detail::Row(41, 0, VK_FORMAT_BC7_UNORM_BLOCK), Detail::Row(41, 9, VK_FORMAT_BC7_SRGB_BLOCK),
};

/// Guest depth buffer (Z format, stencil format) to a Vulkan depth format. Z format 2 has no
/// row.
inline constexpr DepthFormatRow depth_format_table[] = {
    {0, 0, VK_FORMAT_UNDEFINED, FeatureSet::Depth},
    {0, 1, VK_FORMAT_D32_SFLOAT_S8_UINT, FeatureSet::Depth},
    {1, 0, VK_FORMAT_D16_UNORM, FeatureSet::Depth},
    {1, 1, VK_FORMAT_D16_UNORM_S8_UINT, FeatureSet::Depth},
    {3, 0, VK_FORMAT_D32_SFLOAT, FeatureSet::Depth},
    {3, 1, VK_FORMAT_D32_SFLOAT_S8_UINT, FeatureSet::Depth},
};

inline constexpr u32 DataFormatCount = 64;
inline constexpr u32 NumberFormatCount = 16;

namespace Detail {
constexpr auto MakeLookup() {
    std::array<VkFormat, DataFormatCount * NumberFormatCount> out{};
    for (auto& f : out) {
        f = VK_FORMAT_UNDEFINED;
    }
    for (const auto& row : surface_format_table) {
        out[row.data_format * NumberFormatCount + row.number_format] = row.vk_format;
    }
    return out;
}
} // namespace Detail

/// The surface table as a 64 x 16 array indexed by data format * 16 + number format.
inline constexpr auto surface_format_lookup = Detail::MakeLookup();

/// The Vulkan format of a guest surface format. Pairs outside the table (guest input) give
/// UNDEFINED, with a log line for pairs outside the array.
VkFormat SurfaceFormat(u32 data_format, u32 number_format);
/// The Vulkan format of a guest depth buffer, looked up by (Z, stencil); a pair without a
/// row gives UNDEFINED and a log line.
VkFormat DepthFormat(u32 z_format, u32 stencil_format);

} // namespace LiverpoolToVK

/// A map of format properties as the device reported them (optimal | buffer features).
using FormatPropertiesMap = std::unordered_map<VkFormat, VkFormatProperties3>;

/// The optimal-tiling and buffer features of a queried format; asserts for one not queried.
VkFormatFeatureFlags2 FormatFeatures(const FormatPropertiesMap& map, VkFormat format);
/// The format itself when it has every required feature, else the first substitute that has,
/// else the format unchanged.
VkFormat ChooseSupportedFormat(const FormatPropertiesMap& map, VkFormat format,
                               VkFormatFeatureFlags2 required);
/// Logs every table row whose Vulkan format lacks the row's features (at Info), and how many
/// do in one warning.
void ReportUnsupportedFormats(const FormatPropertiesMap& map);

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

/// FSR's cooperative-matrix and FP8 extensions. Newer than the installed headers: the names
/// and the structures below are spelled here.
inline constexpr const char* CooperativeMatrixExtensionName = "VK_KHR_cooperative_matrix";
inline constexpr const char* ShaderFloat8ExtensionName = "VK_EXT_shader_float8";

/// What the device answered about those features; all false for an extension it lacks.
struct CooperativeFeatureQueries {
    bool cooperative_matrix = false;
    bool shader_float8 = false;
    bool shader_float8_cooperative_matrix = false;
};

/// What FSR gets of the device.
struct FsrDeviceFeatures {
    bool cooperative_matrices = false;
    bool fp8 = false;
};

/// With FSR 3 available: enables cooperative matrices, then FP8 (only with the first), each
/// when the device offers the extension and its features and the list holds at most 63
/// names; logs what it found.
FsrDeviceFeatures AddFsrExtensions(std::span<const std::string> available,
                                   const CooperativeFeatureQueries& queries,
                                   std::vector<std::string>& enabled);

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
/// read through Common's switches. A missing required extension or robustness feature stops;
/// each missing optional one is logged at Info, and how many in one warning.
ExtensionDecision DecideExtensions(std::span<const std::string> available,
                                   const ExtensionQueries& queries);

/// The renderer's one view of the GPU: instance, chosen device, logical device, queues,
/// allocator and what the rest of the renderer asks about them. Immutable once made.
class Instance {
public:
    /// before_device_creation runs right before the logical device is made: the program gives
    /// back the address range it held for the driver there (null: nothing to do).
    /// `validation_settings` are the layer's switches when validation is on.
    Instance(WindowSystem window_system, s32 gpu_index, bool enable_validation,
             bool enable_crash_diagnostic, std::span<const std::string> window_extensions = {},
             void (*before_device_creation)() = nullptr,
             const ValidationSettings& validation_settings = {});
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
    /// Whether colour write masks are dynamic state (extended dynamic state 3).
    bool HasDynamicColourWriteMask() const { return dynamic_colour_write_mask; }
    /// Primitive restart for list topologies, and for patch lists, as the device enabled them
    /// (the list-restart extension with its two features).
    bool HasListRestart() const { return list_restart; }
    bool HasPatchListRestart() const { return patch_list_restart; }
    /// 16-bit storage-buffer access, enabled whenever the device has it.
    bool HasStorage16BitAccess() const { return vk11_features.storageBuffer16BitAccess != 0; }
    u64 GetVramBudget() const { return vram_budget; }
    /// The device-local heaps' use when the device was made (needs the budget extension).
    u64 GetVramUsageAtStart() const { return vram_usage_at_start; }
    const std::vector<u32>& GetDeviceLocalHeaps() const { return device_local_heaps; }
    MemoryAllocator& GetAllocator() const { return *allocator; }

    /// Optimal-tiling and buffer features of a format of the guest tables.
    VkFormatFeatureFlags2 GetFormatFeatureFlags(VkFormat format) const {
        return FormatFeatures(format_properties, format);
    }
    /// The format, or a substitute with every required feature (see ChooseSupportedFormat).
    VkFormat GetSupportedFormat(VkFormat format, VkFormatFeatureFlags2 required) const {
        return ChooseSupportedFormat(format_properties, format, required);
    }
    bool IsBlockTexelViewSupported() const { return block_texel_view_support; }

    /// Logs the process's use of video memory at a named moment (needs the budget extension).
    void LogVramAt(std::string_view moment) const;

private:
    void EnumeratePhysicalDevices();
    void GetSupportedExtensions();
    void CollectDeviceParameters();
    void CreateDevice(void (*before_device_creation)());
    void ComputeBudget();
    void CollectToolingInfo();
    FormatPropertiesMap GetFormatProperties(vk::PhysicalDevice device) const;
    void CollectImageFormatInfo();

    vk::Instance instance;
    vk::DebugUtilsMessengerEXT debug_callback;
    vk::DebugUtilsMessengerEXT address_binding_callback;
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
    bool dynamic_colour_write_mask = false;
    bool list_restart = false;
    bool patch_list_restart = false;
    u64 vram_budget = 0;
    u64 vram_usage_at_start = 0;
    std::vector<u32> device_local_heaps;
    std::unique_ptr<MemoryAllocator> allocator;
    FormatPropertiesMap format_properties;
    bool block_texel_view_support = false;
};

/// The allocator's device-memory callbacks: they keep the block table current.
void OnAllocateDeviceMemory(MemoryAllocator* allocator, u32 memory_type, VkDeviceMemory memory,
                            VkDeviceSize size, void* user_data);
void OnFreeDeviceMemory(MemoryAllocator* allocator, u32 memory_type, VkDeviceMemory memory,
                        VkDeviceSize size, void* user_data);

} // namespace Render::Vk
