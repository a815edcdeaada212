/*
 * Picks a Vulkan GPU, builds the logical device from the optional extensions, features and queues
 * that GPU offers, and tears it all down again at the end. The free functions make the decisions
 * (ranking, memory budget, queue split, extension choice) on plain values; Instance gathers their
 * inputs from the driver and acts on the answers. The constructor's order matters, because later
 * steps read members that earlier ones filled: choose the GPU, read its extensions and properties,
 * list the local heaps, create the device, compute the budget. Inside CreateDevice the extension
 * flags decide which feature structures are chained. A failure there is logged and leaves device
 * null, which the constructor turns into a stop.
 */
#include "render/vulkan/vk_instance.h"

#include <algorithm>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include "common/assert.h"
#include "common/env_switch.h"
#include "common/logging/log.h"
#include "common/logging/backend.h"
#include "common/video_memory.h"
#include "render/vulkan/deferred_free.h"
#include "render/vulkan/memory_block_use.h"
#include "render/vulkan/vk_device_lost.h"
#include "render/vulkan/vk_upscaler.h"

namespace Render::Vk {

namespace {

constexpr u64 GiB = 1ull << 30;

// Size in bytes of the biggest single device-local heap, not the sum of them; 0 when no heap
// carries the flag. It serves as the last tie-break in RanksBefore.
u64 LargestLocalHeap(const VkPhysicalDeviceMemoryProperties& props) {
    u64 largest = 0;
    for (u32 i = 0; i < props.memoryHeapCount; ++i) {
        if (props.memoryHeaps[i].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) {
            largest = std::max<u64>(largest, props.memoryHeaps[i].size);
        }
    }
    return largest;
}

} // namespace

// Strict ordering for std::sort: the first criterion on which the two differ decides, and later
// ones are not looked at. Vulkan 1.3 support comes first because the constructor refuses anything
// lower, so an integrated GPU with 1.3 goes before a discrete one with 1.2. Two equal records
// yield false both ways, as std::sort demands.
bool RanksBefore(const RankingRecord& a, const RankingRecord& b) {
    const bool a13 = a.api_version >= VK_API_VERSION_1_3;
    const bool b13 = b.api_version >= VK_API_VERSION_1_3;
    if (a13 != b13) {
        return a13;
    }
    const bool a_discrete = a.type == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
    const bool b_discrete = b.type == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
    if (a_discrete != b_discrete) {
        return a_discrete;
    }
    const bool a_cpu = a.type == VK_PHYSICAL_DEVICE_TYPE_CPU;
    const bool b_cpu = b.type == VK_PHYSICAL_DEVICE_TYPE_CPU;
    // Here neither or both devices are discrete. A software device loses to anything else, so a
    // has precedence exactly when b is the CPU one.
    if (a_cpu != b_cpu) {
        return b_cpu;
    }
    return a.largest_local_heap > b.largest_local_heap;
}

// Takes the records by value because it sorts them. Sorting moves them around, so the answer is
// the index stored in the winning record, which still refers to the caller's device list. The list
// must not be empty.
std::size_t ChooseDevice(std::vector<RankingRecord> records) {
    ASSERT(!records.empty());
    std::sort(records.begin(), records.end(), RanksBefore);
    return records.front().index;
}

// Bytes the renderer may plan with. On an integrated GPU the memory is shared with the system, so
// current usage and 8 GiB are held back; on other devices usage is ignored and only a small
// reserve is kept.
u64 ComputeVramBudget(bool integrated, u64 total, u64 usage) {
    if (integrated) {
        // Signed arithmetic, because the result can drop below zero and would wrap to a huge
        // budget as u64. With 16 GiB total and 3 GiB used, 5 GiB remain; with 8 GiB total and 1
        // GiB used the result is -1 GiB and the floor of 2 GiB applies.
        const s64 left = static_cast<s64>(total) - static_cast<s64>(usage) -
                         static_cast<s64>(8 * GiB);
        return static_cast<u64>(std::max<s64>(left, static_cast<s64>(2 * GiB)));
    }
    // The reserve is an eighth of the memory, capped at 1 GiB: 4 GiB gives 3.5 GiB, 8 GiB gives 7
    // GiB and 24 GiB gives 23 GiB.
    return total - std::min<u64>(total / 8, GiB);
}

// Vendors pack driverVersion in their own ways, so the driver id selects the bit layout. NVIDIA
// uses 10, 8, 8 and 6 bits: (551 << 22) | (86 << 14) prints as 551.86.0.0. Intel on Windows uses
// 18 and 14 bits, and the default is Vulkan's own 10, 10 and 12 split.
std::string DriverVersionText(VkDriverId driver_id, u32 v) {
    switch (driver_id) {
    case VK_DRIVER_ID_NVIDIA_PROPRIETARY:
        return fmt::format("{}.{}.{}.{}", v >> 22, (v >> 14) & 0xff, (v >> 6) & 0xff, v & 0x3f);
    case VK_DRIVER_ID_INTEL_PROPRIETARY_WINDOWS:
        return fmt::format("{}.{}", v >> 14, v & 0x3fff);
    default:
        return fmt::format("{}.{}.{}", v >> 22, (v >> 12) & 0x3ff, v & 0xfff);
    }
}

// Index of a family with graphics support, or -1 when there is none, which CreateDevice treats as
// fatal. The loop runs on after a match, so with graphics in families 0 and 2 the result is 2.
s32 PickGraphicsFamily(std::span<const VkQueueFamilyProperties> families) {
    s32 chosen = -1;
    for (std::size_t i = 0; i < families.size(); ++i) {
        if (families[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) {
            chosen = static_cast<s32>(i);
        }
    }
    return chosen;
}

// Splits the n queues of the graphics family into consecutive runs: the renderer's own from index
// 0, then Streamline's, then FSR 3's. With n = 16 and 3 asked for, own is 3, Streamline takes 3 to
// 5, FSR 3 starts at 6 and 9 are requested in total. An upscaler's share is granted whole or not
// at all.
QueuePlan PlanQueues(u32 n, u32 streamline_asks, bool fsr3_available) {
    QueuePlan plan;
    plan.own = std::min(n, 3u);
    u32 s = streamline_asks;
    // The total may not exceed 12, since CreateDevice passes a priorities array of 12 floats and
    // the driver reads one per requested queue. A request that does not fit is dropped entirely
    // rather than trimmed: with n = 4 and 2 asked for, 3 + 2 > 4 leaves Streamline with 0.
    if (s > 0 && (plan.own + s > n || plan.own + s >= 13)) {
        LOG_WARNING(Render_Vulkan, "DLSS: {} more queues don't fit the family's {}", s, n);
        s = 0;
        plan.streamline_dropped = true;
    }
    plan.streamline = s;
    // Tested after Streamline's share is settled, so a dropped request there can make room here.
    // With n = 16 and 8 Streamline queues, 3 + 8 + 3 = 14 passes the limit of 12 and FSR 3 gets
    // none.
    if (fsr3_available && plan.own + s + 3 <= n && plan.own + s + 3 < 13) {
        plan.fsr3 = 3;
        plan.fsr3_first_index = plan.own + s;
    }
    plan.requested = plan.own + plan.streamline + plan.fsr3;
    return plan;
}

// Turns the list of offered extensions and the queried feature bits into the names to enable and
// the flags that the rest of the renderer reads. Required extensions and features assert; optional
// ones merely leave their flag false. CreateDevice later uses these flags to choose the feature
// structures, so a flag must be true only when its extension is in the enabled list.
ExtensionDecision DecideExtensions(std::span<const std::string> available,
                                   const ExtensionQueries& q) {
    ExtensionDecision out;
    auto& f = out.flags;
    std::size_t unavailable = 0;
    // Appends the name if the device offers it and reports whether it did. Misses are counted for
    // the single warning at the end, so an extension that was deliberately not tried must not come
    // through here.
    auto add = [&](const char* name) {
        if (ContainsName(available, name)) {
            LOG_INFO(Render_Vulkan, "Enabling extension: {}", name);
            out.enabled.emplace_back(name);
            return true;
        }
        LOG_INFO(Render_Vulkan, "Extension {} unavailable.", name);
        ++unavailable;
        return false;
    };
    auto require = [&](const char* name) {
        ASSERT_MSG(add(name), "Required Vulkan extension unavailable: {}", name);
    };
    require(VK_KHR_SWAPCHAIN_EXTENSION_NAME);
    require(VK_KHR_PUSH_DESCRIPTOR_EXTENSION_NAME);
    require(VK_EXT_VERTEX_ATTRIBUTE_DIVISOR_EXTENSION_NAME);
    require(VK_EXT_ROBUSTNESS_2_EXTENSION_NAME);
    // The extension being present does not imply its features, so the three bits are checked on
    // their own. CreateDevice then switches the image and null-descriptor ones on without asking
    // again.
    ASSERT_MSG(q.robust_buffer_access2, "Required Vulkan feature unavailable: robustBufferAccess2");
    ASSERT_MSG(q.robust_image_access2, "Required Vulkan feature unavailable: robustImageAccess2");
    ASSERT_MSG(q.null_descriptor, "Required Vulkan feature unavailable: nullDescriptor");
    // maintenance5, maintenance8 and the feedback-loop dynamic state are newer than the
    // installed headers: their flags stay false.
    f.attachment_feedback_loop_layout = add(VK_EXT_ATTACHMENT_FEEDBACK_LOOP_LAYOUT_EXTENSION_NAME);
    // Setting the switch to a value beginning with 0 takes the extension back out. pop_back
    // removes the right entry only because add has just appended it; another add in between would
    // make this drop the wrong name.
    if (f.attachment_feedback_loop_layout &&
        Common::GetEnvSwitch("VANTOR_FEEDBACK_LAYOUT_ALONE").value_or("").starts_with("0")) {
        out.enabled.pop_back();
        f.attachment_feedback_loop_layout = false;
    }
    // The state is logged when the device offers the extension, even if the switch turned it off;
    // a device without it has already been logged as such by add.
    if (f.attachment_feedback_loop_layout || ContainsName(available, VK_EXT_ATTACHMENT_FEEDBACK_LOOP_LAYOUT_EXTENSION_NAME)) {
        LOG_INFO(Render_Vulkan, "Attachment feedback loop layout: {}",
                 !f.attachment_feedback_loop_layout ? "off" : "on, in every graphics pipeline");
    }
    f.depth_range_unrestricted = add(VK_EXT_DEPTH_RANGE_UNRESTRICTED_EXTENSION_NAME);
    f.dynamic_state_3 = add(VK_EXT_EXTENDED_DYNAMIC_STATE_3_EXTENSION_NAME);
    f.custom_border_color = add(VK_EXT_CUSTOM_BORDER_COLOR_EXTENSION_NAME);
    f.depth_clip_control = add(VK_EXT_DEPTH_CLIP_CONTROL_EXTENSION_NAME);
    f.depth_clip_enable = add(VK_EXT_DEPTH_CLIP_ENABLE_EXTENSION_NAME);
    f.vertex_input_dynamic_state = add(VK_EXT_VERTEX_INPUT_DYNAMIC_STATE_EXTENSION_NAME);
    // For this one driver id the extension is not even tried, so list_restart stays false and
    // CreateDevice leaves its two restart members alone.
    if (q.driver_id != static_cast<VkDriverId>(28)) {
        f.list_restart = add(VK_EXT_PRIMITIVE_TOPOLOGY_LIST_RESTART_EXTENSION_NAME);
    }
    f.amd_shader_explicit_vertex_parameter =
        add(VK_AMD_SHADER_EXPLICIT_VERTEX_PARAMETER_EXTENSION_NAME);
    // The KHR barycentric extension is only a fallback: a device offering the AMD one never gets
    // both flags.
    if (!f.amd_shader_explicit_vertex_parameter) {
        f.fragment_shader_barycentric = add(VK_KHR_FRAGMENT_SHADER_BARYCENTRIC_EXTENSION_NAME);
    }
    f.provoking_vertex = add(VK_EXT_PROVOKING_VERTEX_EXTENSION_NAME);
    f.shader_stencil_export = add(VK_EXT_SHADER_STENCIL_EXPORT_EXTENSION_NAME);
    f.image_load_store_lod = add(VK_AMD_SHADER_IMAGE_LOAD_STORE_LOD_EXTENSION_NAME);
    f.amd_gcn_shader = add(VK_AMD_GCN_SHADER_EXTENSION_NAME);
    f.amd_shader_trinary_minmax = add(VK_AMD_SHADER_TRINARY_MINMAX_EXTENSION_NAME);
    f.nv_framebuffer_mixed_samples = add(VK_NV_FRAMEBUFFER_MIXED_SAMPLES_EXTENSION_NAME);
    f.amd_mixed_attachment_samples = add(VK_AMD_MIXED_ATTACHMENT_SAMPLES_EXTENSION_NAME);
    f.shader_atomic_float = add(VK_EXT_SHADER_ATOMIC_FLOAT_EXTENSION_NAME);
    f.shader_atomic_float2 = add(VK_EXT_SHADER_ATOMIC_FLOAT_2_EXTENSION_NAME);
    f.workgroup_memory_explicit_layout =
        add(VK_KHR_WORKGROUP_MEMORY_EXPLICIT_LAYOUT_EXTENSION_NAME);
    f.image_2d_view_of_3d = add(VK_EXT_IMAGE_2D_VIEW_OF_3D_EXTENSION_NAME);
    f.image_view_min_lod = add(VK_EXT_IMAGE_VIEW_MIN_LOD_EXTENSION_NAME);
    f.memory_budget = add(VK_EXT_MEMORY_BUDGET_EXTENSION_NAME);
    f.external_memory_host = add(VK_EXT_EXTERNAL_MEMORY_HOST_EXTENSION_NAME);
    // On by default. A switch value beginning with 0, or a device that does not report the
    // multiDraw feature, skips the attempt, and a skipped attempt is not counted as unavailable.
    if (!Common::GetEnvSwitch("VANTOR_MULTI_DRAW").value_or("").starts_with("0") &&
        q.multi_draw) {
        f.multi_draw = add(VK_EXT_MULTI_DRAW_EXTENSION_NAME);
    }
    f.shader_clock = add(VK_KHR_SHADER_CLOCK_EXTENSION_NAME);
    // Off by default, the reverse of the multi-draw switch: the checkpoints are asked for only
    // when the value begins with 1.
    if (Common::GetEnvSwitch("VANTOR_GPU_DIAG").value_or("").starts_with("1")) {
        f.gpu_checkpoints = add(VK_NV_DEVICE_DIAGNOSTIC_CHECKPOINTS_EXTENSION_NAME);
    }
    // Presence is tested before calling add so that a device lacking this diagnostic extension, or
    // the feature behind it, does not raise the count in the warning below. The address binding
    // report is handled the same way.
    if (ContainsName(available, VK_EXT_DEVICE_FAULT_EXTENSION_NAME) && q.device_fault) {
        f.device_fault = add(VK_EXT_DEVICE_FAULT_EXTENSION_NAME);
    }
    if (ContainsName(available, VK_EXT_DEVICE_ADDRESS_BINDING_REPORT_EXTENSION_NAME) &&
        q.report_address_binding) {
        f.address_binding_report = add(VK_EXT_DEVICE_ADDRESS_BINDING_REPORT_EXTENSION_NAME);
    }
    // The same ceiling of 64 names is kept by AddFsrExtensions and by the DLSS loop in
    // CreateDevice when they append to this list.
    ASSERT(out.enabled.size() <= 64);
    if (unavailable > 0) {
        LOG_WARNING(Render_Vulkan,
                    "{} optional device extensions unavailable, what needs them stays off (each "
                    "is logged at Info)",
                    unavailable);
    }
    return out;
}

// Appends FSR's extensions to the list that DecideExtensions began. An extension goes in only if
// its feature bit was reported, the device offers it and the list holds at most 63 names, so the
// list never grows past 64 here.
FsrDeviceFeatures AddFsrExtensions(std::span<const std::string> available,
                                   const CooperativeFeatureQueries& q,
                                   std::vector<std::string>& enabled) {
    const auto add = [&](const char* name, bool supported) {
        if (!supported || enabled.size() > 63 || !ContainsName(available, name)) {
            return false;
        }
        LOG_INFO(Render_Vulkan, "Enabling extension: {}", name);
        enabled.emplace_back(name);
        return true;
    };
    FsrDeviceFeatures out;
    out.cooperative_matrices = add(CooperativeMatrixExtensionName, q.cooperative_matrix);
    // The && order matters: without cooperative matrices the FP8 extension is not even tried, so
    // fp8 implies cooperative_matrices. Both of its feature bits must be set, the general one and
    // the one for use in cooperative matrices.
    out.fp8 = out.cooperative_matrices &&
              add(ShaderFloat8ExtensionName,
                  q.shader_float8 && q.shader_float8_cooperative_matrix);
    const auto text = [](bool on) { return on ? "on" : "not on this GPU"; };
    LOG_INFO(Render_Vulkan, "FSR: cooperative matrices {}, FP8 {} (FSR 4 needs the first)",
             text(out.cooperative_matrices), text(out.fp8));
    return out;
}

namespace LiverpoolToVK {

// Translates a guest format pair by direct index into a flat table holding NumberFormatCount
// entries per data format: data format 2 with number format 1 reads entry 2 * NumberFormatCount +
// 1. An unknown pair is logged and gives VK_FORMAT_UNDEFINED.
VkFormat SurfaceFormat(u32 data_format, u32 number_format) {
    // Both values need their own check. A number format that is too large would otherwise often
    // still land inside the table, on an entry belonging to a later data format.
    if (data_format >= DataFormatCount || number_format >= NumberFormatCount) {
        LOG_ERROR(Render_Vulkan, "Unknown surface format data_format={}, number_format={}",
                  data_format, number_format);
        return VK_FORMAT_UNDEFINED;
    }
    return surface_format_lookup[data_format * NumberFormatCount + number_format];
}

// Searches the table for a row matching both formats. A pair without a row is logged and gives
// VK_FORMAT_UNDEFINED, so callers have to expect that value.
VkFormat DepthFormat(u32 z_format, u32 stencil_format) {
    for (const auto& row : depth_format_table) {
        if (row.z_format == z_format && row.stencil_format == stencil_format) {
            return row.vk_format;
        }
    }
    LOG_ERROR(Render_Vulkan, "Unknown depth format z_format={}, stencil_format={}", z_format,
              stencil_format);
    return VK_FORMAT_UNDEFINED;
}

} // namespace LiverpoolToVK

namespace {

std::string FormatName(VkFormat format) {
    return vk::to_string(static_cast<vk::Format>(format));
}

std::string FeatureNames(VkFormatFeatureFlags2 flags) {
    return vk::to_string(vk::FormatFeatureFlags2(flags));
}

/// Formats queried besides those of the guest tables.
constexpr VkFormat extra_formats[] = {VK_FORMAT_A2R10G10B10_UNORM_PACK32,
                                      VK_FORMAT_B8G8R8A8_UNORM, VK_FORMAT_B8G8R8A8_SRGB,
                                      VK_FORMAT_D24_UNORM_S8_UINT};

} // namespace

// Features of a format as an optimally tiled image or as a buffer, joined into one mask; linear
// tiling is left out. The format must be one that GetFormatProperties queried, otherwise this
// asserts.
VkFormatFeatureFlags2 FormatFeatures(const FormatPropertiesMap& map, VkFormat format) {
    const auto it = map.find(format);
    ASSERT_MSG(it != map.end(), "Properties of format {} have not been queried.",
               FormatName(format));
    return it->second.optimalTilingFeatures | it->second.bufferFeatures;
}

// Returns the format itself if it has all the required features, else the first listed substitute
// that has them. If no substitute fits, the unsupported format comes back unchanged, so the result
// is no proof of support. FormatFeatures asserts on formats missing from the map, hence a new
// substitute must also be queried.
VkFormat ChooseSupportedFormat(const FormatPropertiesMap& map, VkFormat format,
                               VkFormatFeatureFlags2 required) {
    // An undefined format passes straight through, before any lookup or substitution.
    if (format == VK_FORMAT_UNDEFINED) {
        return format;
    }
    // Every required bit must be present; having some of them is not enough.
    const auto has = [&](VkFormat f) { return (FormatFeatures(map, f) & required) == required; };
    if (has(format)) {
        return format;
    }
    std::span<const VkFormat> candidates;
    static constexpr VkFormat r8[] = {VK_FORMAT_R8_UNORM};
    static constexpr VkFormat r8g8[] = {VK_FORMAT_R8G8_UNORM};
    static constexpr VkFormat d16s8[] = {VK_FORMAT_D24_UNORM_S8_UINT,
                                         VK_FORMAT_D32_SFLOAT_S8_UINT};
    // Substitutes keep the number of components. An sRGB format falls back to its UNORM twin, so
    // the values are no longer decoded from sRGB when read; D16 with stencil falls back to a
    // deeper format with stencil, trying D24 before D32.
    switch (format) {
    case VK_FORMAT_R8_SRGB:
        candidates = r8;
        break;
    case VK_FORMAT_R8G8_SRGB:
        candidates = r8g8;
        break;
    case VK_FORMAT_D16_UNORM_S8_UINT:
        candidates = d16s8;
        break;
    default:
        break;
    }
    for (const VkFormat candidate : candidates) {
        if (has(candidate)) {
            return candidate;
        }
    }
    return format;
}

// Compares what the guest format tables need with what the device has. It only logs and replaces
// nothing; ChooseSupportedFormat is where a substitute is picked.
void ReportUnsupportedFormats(const FormatPropertiesMap& map) {
    // With warnings off, neither the summary nor the rows would be seen, so the walk over both
    // tables is skipped.
    if (!Common::Log::IsEnabled(Common::Log::Class::Render_Vulkan, Common::Log::Level::Warning)) {
        return;
    }
    // Most devices lack a feature or two of many rows: one warning, the rows for a closer look.
    std::size_t surface_rows = 0;
    std::size_t surface_short = 0;
    for (const auto& row : LiverpoolToVK::surface_format_table) {
        if (row.vk_format == VK_FORMAT_UNDEFINED) {
            continue;
        }
        ++surface_rows;
        // Keeps the bits that are required but not offered: required 0b101 against an offered
        // 0b001 leaves 0b100. Extra features of the device do not show up.
        const VkFormatFeatureFlags2 missing = row.required & ~FormatFeatures(map, row.vk_format);
        if (missing != 0) {
            ++surface_short;
            LOG_INFO(Render_Vulkan,
                     "Surface format data_format={}, number_format={} is not fully supported "
                     "(vk_format={}, missing features={})",
                     row.data_format, row.number_format, FormatName(row.vk_format),
                     FeatureNames(missing));
        }
    }
    std::size_t depth_rows = 0;
    std::size_t depth_short = 0;
    for (const auto& row : LiverpoolToVK::depth_format_table) {
        if (row.vk_format == VK_FORMAT_UNDEFINED) {
            continue;
        }
        ++depth_rows;
        const VkFormatFeatureFlags2 missing = row.required & ~FormatFeatures(map, row.vk_format);
        if (missing != 0) {
            ++depth_short;
            LOG_INFO(Render_Vulkan,
                     "Depth format z_format={}, stencil_format={} is not fully supported "
                     "(vk_format={}, missing features={})",
                     row.z_format, row.stencil_format, FormatName(row.vk_format),
                     FeatureNames(missing));
        }
    }
    if (surface_short + depth_short > 0) {
        LOG_WARNING(Render_Vulkan,
                    "The device lacks features of {} of {} surface formats and {} of {} depth "
                    "formats (each is logged at Info)",
                    surface_short, surface_rows, depth_short, depth_rows);
    }
}

// Builds the map that FormatFeatures and ChooseSupportedFormat look things up in. It covers both
// guest tables and extra_formats; any format to be looked up later has to be in one of these
// three.
FormatPropertiesMap Instance::GetFormatProperties(vk::PhysicalDevice pd) const {
    FormatPropertiesMap map;
    const auto query = [&](VkFormat format) {
        // Several guest rows can share one Vulkan format, so a format already in the map is not
        // queried again.
        if (map.contains(format)) {
            return;
        }
        VkFormatProperties3 props3{VK_STRUCTURE_TYPE_FORMAT_PROPERTIES_3};
        VkFormatProperties2 props2{VK_STRUCTURE_TYPE_FORMAT_PROPERTIES_2, &props3};
        Dispatch().vkGetPhysicalDeviceFormatProperties2(pd, format, &props2);
        props3.pNext = nullptr;
        map.emplace(format, props3);
    };
    for (const auto& row : LiverpoolToVK::surface_format_table) {
        query(row.vk_format);
    }
    for (const auto& row : LiverpoolToVK::depth_format_table) {
        query(row.vk_format);
    }
    for (const VkFormat format : extra_formats) {
        query(format);
    }
    return map;
}

// Asks whether a sampled, optimally tiled 2D BC1 image can be created with the flag that allows
// uncompressed views of its blocks. Only success or failure of the query counts and the returned
// limits are dropped. The BC1 answer then stands for block texel views in general.
void Instance::CollectImageFormatInfo() {
    VkPhysicalDeviceImageFormatInfo2 info{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_IMAGE_FORMAT_INFO_2};
    info.format = VK_FORMAT_BC1_RGBA_UNORM_BLOCK;
    info.type = VK_IMAGE_TYPE_2D;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = VK_IMAGE_USAGE_SAMPLED_BIT;
    info.flags = VK_IMAGE_CREATE_BLOCK_TEXEL_VIEW_COMPATIBLE_BIT;
    VkImageFormatProperties2 props{VK_STRUCTURE_TYPE_IMAGE_FORMAT_PROPERTIES_2};
    block_texel_view_support = Dispatch().vkGetPhysicalDeviceImageFormatProperties2(
                                   physical_device, &info, &props) == VK_SUCCESS;
    LOG_INFO(Render_Vulkan, "Block Texel View support: {}",
             block_texel_view_support ? "Yes" : "No");
    ReportUnsupportedFormats(format_properties);
}

// Runs when the allocator obtains a block of device memory. It records size and device-locality in
// MemoryBlockUse under the raw memory handle, the same key that OnFreeDeviceMemory removes, so the
// two must stay paired. The unused last argument is the user data, which CreateDevice passes as
// null.
void OnAllocateDeviceMemory(MemoryAllocator* allocator, u32 memory_type, VkDeviceMemory memory,
                            VkDeviceSize size, void*) {
    const bool local = allocator->MemoryProperties().memoryTypes[memory_type].propertyFlags &
                       VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
    MemoryBlockUse::Get().Set(reinterpret_cast<u64>(memory), size, local);
}

void OnFreeDeviceMemory(MemoryAllocator*, u32, VkDeviceMemory memory, VkDeviceSize, void*) {
    MemoryBlockUse::Get().Remove(reinterpret_cast<u64>(memory));
}

// Brings everything up, or stops on an assertion. A gpu_index of 0 or more names a device by its
// place in the driver's list; a negative one lets ChooseDevice rank them. The Vulkan instance is
// created in the initializer list, so the body can already use it.
Instance::Instance(WindowSystem window_system, s32 gpu_index, bool enable_validation,
                   bool enable_crash_diagnostic, std::span<const std::string> window_extensions,
                   void (*before_device_creation)(),
                   const ValidationSettings& validation_settings)
    : instance{CreateInstance(window_system, enable_validation, enable_crash_diagnostic,
                              window_extensions, false, validation_settings)} {
    auto& d = Dispatch();
    EnumeratePhysicalDevices();
    // The drivers are loaded for this instance now: the start-up query's hold can go.
    ReleaseVideoMemoryQuery();
    if (enable_validation) {
        debug_callback = CreateDebugCallback(instance);
    }
    ASSERT_MSG(!physical_devices.empty(), "No physical devices found");
    LOG_INFO(Render_Vulkan, "Found {} physical devices", physical_devices.size());
    if (gpu_index >= 0) {
        ASSERT_MSG(static_cast<std::size_t>(gpu_index) < physical_devices.size(),
                   "Invalid physical device index {} provided when only {} devices exist",
                   gpu_index, physical_devices.size());
        physical_device = physical_devices[gpu_index];
    } else {
        std::vector<RankingRecord> records;
        for (std::size_t i = 0; i < physical_devices.size(); ++i) {
            VkPhysicalDeviceMemoryProperties mem{};
            d.vkGetPhysicalDeviceMemoryProperties(physical_devices[i], &mem);
            VkPhysicalDeviceProperties2 props{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2};
            d.vkGetPhysicalDeviceProperties2(physical_devices[i], &props);
            // i is stored with the record since ChooseDevice sorts its copy; the returned value
            // therefore still indexes physical_devices.
            records.push_back({props.properties.apiVersion, props.properties.deviceType,
                               LargestLocalHeap(mem), i});
        }
        physical_device = physical_devices[ChooseDevice(std::move(records))];
    }
    // Extensions and properties are read before CreateDevice, which depends on
    // available_extensions and driver_id. CollectDeviceParameters runs ahead of the 1.3 check, so
    // the log already names the GPU when that check fails.
    GetSupportedExtensions();
    format_properties = GetFormatProperties(physical_device);
    d.vkGetPhysicalDeviceProperties(physical_device, &properties);
    d.vkGetPhysicalDeviceMemoryProperties(physical_device, &memory_properties);
    VkPhysicalDeviceDriverProperties driver{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRIVER_PROPERTIES};
    VkPhysicalDeviceProperties2 props2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2, &driver};
    d.vkGetPhysicalDeviceProperties2(physical_device, &props2);
    driver_id = driver.driverID;
    vendor_name = driver.driverName;
    CollectDeviceParameters();
    ASSERT_MSG(properties.apiVersion >= VK_API_VERSION_1_3,
               "Vulkan {}.{} is required, but only {}.{} is supported by device!", 1, 3,
               VK_API_VERSION_MAJOR(properties.apiVersion),
               VK_API_VERSION_MINOR(properties.apiVersion));
    const bool integrated = properties.deviceType == VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU;
    for (u32 i = 0; i < memory_properties.memoryHeapCount; ++i) {
        // On an integrated GPU every heap counts as local, flagged or not, because it shares the
        // system's memory. The list must be complete before CreateDevice, which already calls
        // LogVramAt, and ComputeBudget sums over it as well.
        if (integrated || (memory_properties.memoryHeaps[i].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT)) {
            device_local_heaps.push_back(i);
        }
    }
    CreateDevice(before_device_creation);
    // Nothing of the renderer can run without a device: stop here, naming the cause that
    // CreateDevice logged, rather than going on with empty queues.
    if (!device) {
        UNREACHABLE_MSG("The Vulkan device could not be created; see the fatal line above");
    }
    CollectImageFormatInfo();
    // Has to follow CreateDevice: the budget reads flags.memory_budget, which is false until the
    // extensions have been decided.
    ComputeBudget();
    if (driver_id != VK_DRIVER_ID_AMD_PROPRIETARY &&
        driver_id != VK_DRIVER_ID_INTEL_PROPRIETARY_WINDOWS) {
        CollectToolingInfo();
    }
}

// Teardown in dependency order. The device-lost reporter lets go of the handles first, the GPU is
// idle before anything is freed, and whatever was made from the device goes before the device, as
// the messengers go before the instance.
Instance::~Instance() {
    GetDeviceLostReporter().ClearTarget();
    auto& d = Dispatch();
    if (device) {
        d.vkDeviceWaitIdle(device);
        if (Dlss::IsActive()) {
            Dlss::Shutdown();
        }
        // Postponed frees are carried out while the allocator still exists, which is why this
        // comes before allocator.reset().
        DeferredFree::Get().Drain();
    }
    // The allocator holds memory of the device, so it must go before vkDestroyDevice. Its free
    // callback can still run at this point.
    allocator.reset();
    if (address_binding_callback) {
        d.vkDestroyDebugUtilsMessengerEXT(instance, address_binding_callback, nullptr);
    }
    if (device) {
        d.vkDestroyDevice(device, nullptr);
    }
    if (debug_callback) {
        d.vkDestroyDebugUtilsMessengerEXT(instance, debug_callback, nullptr);
    }
    if (instance) {
        d.vkDestroyInstance(instance, nullptr);
    }
}

void Instance::EnumeratePhysicalDevices() {
    const VkResult r = EnumerateAll(physical_devices, [&](u32* c, VkPhysicalDevice* p) {
        return Dispatch().vkEnumeratePhysicalDevices(instance, c, p);
    });
    ASSERT_MSG(r == VK_SUCCESS, "Failed to enumerate physical devices: {}", ResultName(r));
}

// Fills available_extensions with the names the device itself offers; the null layer name leaves
// layers out. If the query fails the list stays empty, and CreateDevice then gives up with a
// critical log line.
void Instance::GetSupportedExtensions() {
    std::vector<VkExtensionProperties> props;
    const VkResult r = EnumerateAll(props, [&](u32* c, VkExtensionProperties* p) {
        return Dispatch().vkEnumerateDeviceExtensionProperties(physical_device, nullptr, c, p);
    });
    if (r != VK_SUCCESS) {
        LOG_ERROR(Render_Vulkan, "Could not query supported extensions: {}", ResultName(r));
        return;
    }
    for (const auto& p : props) {
        available_extensions.emplace_back(p.extensionName);
    }
}

void Instance::CollectDeviceParameters() {
    const u32 v = properties.apiVersion;
    LOG_INFO(Render_Vulkan, "GPU_Vendor: {}", vendor_name);
    // deviceName is a fixed-size array, so strnlen bounds the read by the array's size rather than
    // relying on a terminator.
    LOG_INFO(Render_Vulkan, "GPU_Model: {}",
             std::string_view(properties.deviceName,
                              strnlen(properties.deviceName, sizeof(properties.deviceName))));
    LOG_INFO(Render_Vulkan, "GPU_Integrated: {}",
             properties.deviceType == VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU ? "Yes" : "No");
    LOG_INFO(Render_Vulkan, "GPU_Vulkan_Driver: {} {}", vendor_name,
             DriverVersionText(driver_id, properties.driverVersion));
    LOG_INFO(Render_Vulkan, "GPU_Vulkan_Version: {}.{}.{}", v >> 22, (v >> 12) & 0x3ff,
             v & 0xfff);
    LOG_INFO(Render_Vulkan, "GPU_Vulkan_Extensions: {}", fmt::join(available_extensions, ", "));
}

namespace {

// The feature structures of FSR's extensions, as the Vulkan registry defines them.
constexpr auto CooperativeMatrixFeaturesType = static_cast<VkStructureType>(1000506000);
constexpr auto ShaderFloat8FeaturesType = static_cast<VkStructureType>(1000567000);

// The driver writes into this structure through a pNext chain, so the order and types of its
// members must match the Vulkan registry exactly. The features default to VK_FALSE: when the
// extension is not offered and the structure is never queried, it reads as unsupported.
struct CooperativeMatrixFeatures {
    VkStructureType sType = CooperativeMatrixFeaturesType;
    void* pNext = nullptr;
    VkBool32 cooperativeMatrix = VK_FALSE;
    VkBool32 cooperativeMatrixRobustBufferAccess = VK_FALSE;
};

struct ShaderFloat8Features {
    VkStructureType sType = ShaderFloat8FeaturesType;
    void* pNext = nullptr;
    VkBool32 shaderFloat8 = VK_FALSE;
    VkBool32 shaderFloat8CooperativeMatrix = VK_FALSE;
};

/// Feature structures of one device creation: each queried from the device, then chained.
class FeatureChain {
public:
    // The chain begins empty and Head() is null until the first Add. The structures live inside
    // this object, so it must outlast the vkCreateDevice call that receives Head().
    explicit FeatureChain(VkPhysicalDevice pd) : physical_device{pd} {}

    // Queries one feature structure by itself, appends it to the chain and returns it for editing.
    // As returned it enables everything the device supports in it; a caller wanting less
    // overwrites members afterwards. The structure stays the tail until the next Add, which writes
    // its pNext, so a caller may clear that pointer only before then.
    template <typename T>
    T& Add(VkStructureType type) {
        // Each structure has its own heap block. When the vector grows it moves the owning
        // pointers and not the bytes, so the returned references and the pNext links stay valid.
        auto storage = std::make_unique<std::byte[]>(sizeof(T));
        T* s = new (storage.get()) T{};
        s->sType = type;
        VkPhysicalDeviceFeatures2 query{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2, s};
        Dispatch().vkGetPhysicalDeviceFeatures2(physical_device, &query);
        s->pNext = nullptr;
        auto* base = reinterpret_cast<VkBaseOutStructure*>(s);
        if (tail) {
            tail->pNext = base;
        } else {
            head = base;
        }
        tail = base;
        structs.push_back(std::move(storage));
        return *s;
    }
    const void* Head() const { return head; }

private:
    VkPhysicalDevice physical_device;
    std::vector<std::unique_ptr<std::byte[]>> structs;
    VkBaseOutStructure* head = nullptr;
    VkBaseOutStructure* tail = nullptr;
};

} // namespace

// Makes the device, fetches its queues and creates the allocator. Every early return comes after a
// critical log line and leaves device null, which the constructor checks. The work has three
// stages: query what is supported, decide extensions and queues, then chain only the wanted
// features and create.
void Instance::CreateDevice(void (*before_device_creation)()) {
    auto& d = Dispatch();
    const auto has = [&](const char* name) { return ContainsName(available_extensions, name); };

    VkPhysicalDeviceRobustness2FeaturesEXT robustness{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ROBUSTNESS_2_FEATURES_EXT};
    VkPhysicalDeviceMultiDrawFeaturesEXT multi_draw{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MULTI_DRAW_FEATURES_EXT};
    VkPhysicalDeviceFaultFeaturesEXT fault{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FAULT_FEATURES_EXT};
    VkPhysicalDeviceAddressBindingReportFeaturesEXT binding{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ADDRESS_BINDING_REPORT_FEATURES_EXT};
    vk13_features = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
    vk12_features = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES, &vk13_features};
    vk11_features = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_FEATURES, &vk12_features};
    VkPhysicalDeviceFeatures2 features2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2,
                                        &vk11_features};
    // Only structures of extensions the device offers are queried: the layers refuse others.
    void** tail = &vk13_features.pNext;
    const auto link = [&](auto& s, bool present) {
        if (present) {
            *tail = &s;
            tail = &s.pNext;
        }
    };
    link(robustness, has(VK_EXT_ROBUSTNESS_2_EXTENSION_NAME));
    link(multi_draw, has(VK_EXT_MULTI_DRAW_EXTENSION_NAME));
    link(fault, has(VK_EXT_DEVICE_FAULT_EXTENSION_NAME));
    link(binding, has(VK_EXT_DEVICE_ADDRESS_BINDING_REPORT_EXTENSION_NAME));
    // One call fills the three core structures and whichever extension structures were linked.
    // Those not linked keep their zeros, so DecideExtensions sees their features as unsupported.
    d.vkGetPhysicalDeviceFeatures2(physical_device, &features2);
    features = features2.features;
    // The linked extension structures are locals of this function while vk13_features is a member,
    // so the link is cut before it can dangle.
    vk13_features.pNext = nullptr;

    VkPhysicalDeviceVulkan11Properties vk11_props{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_PROPERTIES};
    VkPhysicalDeviceProperties2 props2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2,
                                       &vk11_props};
    d.vkGetPhysicalDeviceProperties2(physical_device, &props2);
    LOG_INFO(Render_Vulkan, "Physical device subgroup size {}", vk11_props.subgroupSize);

    // Checked first because DecideExtensions would otherwise assert on its first required
    // extension.
    if (available_extensions.empty()) {
        LOG_CRITICAL(Render_Vulkan, "No extensions supported by device.");
        return;
    }
    auto decision = DecideExtensions(
        available_extensions,
        ExtensionQueries{driver_id, robustness.robustBufferAccess2 == VK_TRUE,
                         robustness.robustImageAccess2 == VK_TRUE,
                         robustness.nullDescriptor == VK_TRUE, multi_draw.multiDraw == VK_TRUE,
                         fault.deviceFault == VK_TRUE, binding.reportAddressBinding == VK_TRUE});
    flags = decision.flags;
    enabled_extensions = std::move(decision.enabled);
    if (flags.multi_draw) {
        VkPhysicalDeviceMultiDrawPropertiesEXT md{
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MULTI_DRAW_PROPERTIES_EXT};
        VkPhysicalDeviceProperties2 p{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2, &md};
        d.vkGetPhysicalDeviceProperties2(physical_device, &p);
        // The renderer's batch size is capped at 256: a device limit of 2048 gives 256, a limit of
        // 100 stays 100. The log line shows the device's own limit.
        max_multi_draw_count = std::min(md.maxMultiDrawCount, 256u);
        LOG_INFO(Render_Vulkan, "- maxMultiDrawCount: {}", md.maxMultiDrawCount);
    }
    // The upscalers' extensions come last, so that a refusal can drop them again.
    const std::size_t own_extensions = enabled_extensions.size();
    bool upscalers = false;
    bool fsr3 = false;
    FsrDeviceFeatures fsr;
    auto& upscaler = GetUpscalerModule();
    if (Dlss::DeviceSupported(physical_device)) {
        bool failed = false;
        for (const auto& name : upscaler.Requirements().device_extensions) {
            LOG_INFO(Render_Vulkan, "DLSS: device extension {} asked for", name);
            // A name that is already enabled is not listed twice. The EXT buffer address extension
            // is skipped because the core 1.2 bufferDeviceAddress feature is enabled below, and
            // Vulkan forbids using both together.
            if (ContainsName(enabled_extensions, name) ||
                name == VK_EXT_BUFFER_DEVICE_ADDRESS_EXTENSION_NAME) {
                continue;
            }
            if (enabled_extensions.size() >= 64 || !ContainsName(available_extensions, name)) {
                LOG_WARNING(Render_Vulkan, "DLSS: device extension {} unavailable, DLSS off",
                            name);
                // One missing extension turns DLSS off, but the loop goes on so that the log names
                // every missing one.
                failed = true;
                continue;
            }
            enabled_extensions.push_back(name);
        }
        upscalers = !failed;
        fsr3 = upscalers && Fsr3::Startup();
    }
    // FSR's structures are queried only for the extensions the device offers: the layers
    // refuse others.
    CooperativeMatrixFeatures cooperative;
    ShaderFloat8Features float8;
    if (fsr3) {
        VkPhysicalDeviceFeatures2 query{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
        void** query_tail = &query.pNext;
        if (has(CooperativeMatrixExtensionName)) {
            *query_tail = &cooperative;
            query_tail = &cooperative.pNext;
        }
        if (has(ShaderFloat8ExtensionName)) {
            *query_tail = &float8;
        }
        // If neither extension is offered there is nothing to query, and both structures keep
        // their VK_FALSE defaults.
        if (query.pNext) {
            d.vkGetPhysicalDeviceFeatures2(physical_device, &query);
        }
        fsr = AddFsrExtensions(available_extensions,
                               {cooperative.cooperativeMatrix == VK_TRUE,
                                float8.shaderFloat8 == VK_TRUE,
                                float8.shaderFloat8CooperativeMatrix == VK_TRUE},
                               enabled_extensions);
    }

    std::vector<VkQueueFamilyProperties> families;
    EnumerateAll(families, [&](u32* c, VkQueueFamilyProperties* p) {
        d.vkGetPhysicalDeviceQueueFamilyProperties(physical_device, c, p);
        return VK_SUCCESS;
    });
    if (families.empty()) {
        LOG_CRITICAL(Render_Vulkan, "Physical device reported no queues.");
        return;
    }
    const s32 family = PickGraphicsFamily(families);
    if (family < 0) {
        LOG_CRITICAL(Render_Vulkan, "Unable to find graphics and/or present queues.");
        return;
    }
    queue_family_index = static_cast<u32>(family);
    const u32 n = families[queue_family_index].queueCount;
    const auto& asks = upscaler.Requirements();
    // Streamline's queues are asked for only if DLSS works on this GPU. Otherwise the request is
    // 0, and FSR 3 may still get its three.
    const QueuePlan plan =
        PlanQueues(n,
                   upscalers && upscaler.DlssSupportedOnGpu()
                       ? asks.graphics_queues + asks.compute_queues
                       : 0,
                   fsr3);
    LOG_INFO(Render_Vulkan, "Queues of the family's {}: {} ours, {} Streamline's, {} FSR 3's", n,
             plan.own, plan.streamline, plan.fsr3);
    // Twelve entries match the limit in PlanQueues; raising one requires raising the other.
    static constexpr float priorities[12] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    // The second entry asks for one optical flow queue. It is always filled in but is submitted
    // only when layout.has_optical_flow makes the queue info count 2.
    std::array<VkDeviceQueueCreateInfo, 2> queue_infos{{
        {VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO, nullptr, 0, queue_family_index,
         plan.requested, priorities},
        {VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO, nullptr, 0, 0, 1, priorities},
    }};
    UpscalerQueueLayout layout{queue_family_index, 0, plan.own, 0, 0, false,
                               plan.fsr3_first_index};
    if (upscalers && asks.optical_flow_queues > 0) {
        if (ContainsName(enabled_extensions, VK_NV_OPTICAL_FLOW_EXTENSION_NAME)) {
            for (u32 i = 0; i < families.size(); ++i) {
                if (families[i].queueFlags & VK_QUEUE_OPTICAL_FLOW_BIT_NV) {
                    layout.optical_flow_family = i;
                    layout.has_optical_flow = true;
                    break;
                }
            }
            if (!layout.has_optical_flow) {
                LOG_WARNING(Render_Vulkan, "DLSS: no optical flow queue family on this GPU");
            }
        } else {
            LOG_WARNING(Render_Vulkan, "DLSS: optical flow queue asked for without {}",
                        VK_NV_OPTICAL_FLOW_EXTENSION_NAME);
        }
    }
    queue_infos[1].queueFamilyIndex = layout.optical_flow_family;

    // The creation chain: core features as supported, extension structures as supported.
    const bool no_robust = Common::IsEnvSwitchOn("VANTOR_DIAG_NO_ROBUST_BUFFERS");
    FeatureChain chain{physical_device};
    auto& f2 = chain.Add<VkPhysicalDeviceFeatures2>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2);
    const VkPhysicalDeviceFeatures s = features;
    // Starts from nothing and turns features on by name, each only as far as the device supports
    // it. A core feature missing from the list below stays off, so new code relying on one must
    // add it here.
    f2.features = VkPhysicalDeviceFeatures{};
    auto& e = f2.features;
    // The diagnostic switch has to clear this together with robustBufferAccess2 further down,
    // since Vulkan requires the former whenever the latter is enabled.
    e.robustBufferAccess = s.robustBufferAccess && !no_robust;
    e.imageCubeArray = s.imageCubeArray;
    e.independentBlend = s.independentBlend;
    e.geometryShader = s.geometryShader;
    e.tessellationShader = s.tessellationShader;
    e.sampleRateShading = s.sampleRateShading;
    e.dualSrcBlend = s.dualSrcBlend;
    e.logicOp = s.logicOp;
    e.multiDrawIndirect = s.multiDrawIndirect;
    e.depthClamp = s.depthClamp;
    e.depthBiasClamp = s.depthBiasClamp;
    e.fillModeNonSolid = s.fillModeNonSolid;
    e.depthBounds = s.depthBounds;
    e.wideLines = s.wideLines;
    e.multiViewport = s.multiViewport;
    e.samplerAnisotropy = s.samplerAnisotropy;
    e.vertexPipelineStoresAndAtomics = s.vertexPipelineStoresAndAtomics;
    e.fragmentStoresAndAtomics = s.fragmentStoresAndAtomics;
    e.shaderImageGatherExtended = s.shaderImageGatherExtended;
    e.shaderStorageImageExtendedFormats = s.shaderStorageImageExtendedFormats;
    e.shaderStorageImageMultisample = s.shaderStorageImageMultisample;
    e.shaderClipDistance = s.shaderClipDistance;
    e.shaderFloat64 = s.shaderFloat64;
    e.shaderInt64 = s.shaderInt64;
    e.shaderInt16 = s.shaderInt16;
    e.shaderResourceMinLod = s.shaderResourceMinLod;
    e.sparseBinding = s.sparseBinding;
    e.sparseResidencyBuffer = s.sparseResidencyBuffer;
    auto& c11 = chain.Add<VkPhysicalDeviceVulkan11Features>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_FEATURES);
    // Clears everything Add had enabled. The null pNext loses nothing because c11 is still the
    // tail; moved below the next Add, this line would cut off the rest of the chain.
    c11 = {c11.sType, nullptr};
    c11.storageBuffer16BitAccess = vk11_features.storageBuffer16BitAccess;
    c11.shaderDrawParameters = vk11_features.shaderDrawParameters;
    auto& c12 = chain.Add<VkPhysicalDeviceVulkan12Features>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES);
    const auto v12 = vk12_features;
    c12 = {c12.sType, c12.pNext};
    c12.samplerMirrorClampToEdge = v12.samplerMirrorClampToEdge;
    c12.drawIndirectCount = v12.drawIndirectCount;
    c12.storageBuffer8BitAccess = v12.storageBuffer8BitAccess;
    c12.shaderBufferInt64Atomics = v12.shaderBufferInt64Atomics;
    c12.shaderSharedInt64Atomics = v12.shaderSharedInt64Atomics;
    c12.shaderFloat16 = v12.shaderFloat16;
    c12.shaderInt8 = v12.shaderInt8;
    c12.scalarBlockLayout = v12.scalarBlockLayout;
    c12.uniformBufferStandardLayout = v12.uniformBufferStandardLayout;
    c12.separateDepthStencilLayouts = v12.separateDepthStencilLayouts;
    c12.hostQueryReset = v12.hostQueryReset;
    c12.timelineSemaphore = v12.timelineSemaphore;
    c12.bufferDeviceAddress = v12.bufferDeviceAddress;
    c12.shaderOutputLayer = v12.shaderOutputLayer;
    auto& c13 = chain.Add<VkPhysicalDeviceVulkan13Features>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES);
    const auto v13 = vk13_features;
    c13 = {c13.sType, c13.pNext};
    c13.robustImageAccess = v13.robustImageAccess;
    c13.pipelineCreationCacheControl = v13.pipelineCreationCacheControl;
    c13.shaderDemoteToHelperInvocation = v13.shaderDemoteToHelperInvocation;
    c13.subgroupSizeControl = v13.subgroupSizeControl;
    c13.synchronization2 = v13.synchronization2;
    c13.dynamicRendering = v13.dynamicRendering;
    c13.maintenance4 = v13.maintenance4;
    auto& r2 = chain.Add<VkPhysicalDeviceRobustness2FeaturesEXT>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ROBUSTNESS_2_FEATURES_EXT);
    // Set without reading the queried values, which DecideExtensions has already asserted to be
    // present. Only buffer robustness obeys the diagnostic switch.
    r2.robustBufferAccess2 = !no_robust;
    r2.robustImageAccess2 = VK_TRUE;
    r2.nullDescriptor = VK_TRUE;
    chain.Add<VkPhysicalDeviceVertexAttributeDivisorFeaturesEXT>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VERTEX_ATTRIBUTE_DIVISOR_FEATURES_EXT);
// Adds the structure only when its extension was enabled, since a structure of a disabled
// extension does not belong in the chain. Its features stay as Add queried them, so whatever the
// device supports there is on.
#define VANTOR_CHAIN(flag, type, stype)                                                            \
    if (flags.flag) {                                                                              \
        chain.Add<type>(stype);                                                                    \
    }
    VANTOR_CHAIN(custom_border_color, VkPhysicalDeviceCustomBorderColorFeaturesEXT,
                 VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_CUSTOM_BORDER_COLOR_FEATURES_EXT)
    if (flags.dynamic_state_3) {
        // An enabled extension does not promise each of its features, so the colour write mask has
        // a flag of its own.
        dynamic_colour_write_mask =
            chain.Add<VkPhysicalDeviceExtendedDynamicState3FeaturesEXT>(
                     VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTENDED_DYNAMIC_STATE_3_FEATURES_EXT)
                .extendedDynamicState3ColorWriteMask == VK_TRUE;
    }
    VANTOR_CHAIN(depth_clip_control, VkPhysicalDeviceDepthClipControlFeaturesEXT,
                 VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DEPTH_CLIP_CONTROL_FEATURES_EXT)
    VANTOR_CHAIN(depth_clip_enable, VkPhysicalDeviceDepthClipEnableFeaturesEXT,
                 VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DEPTH_CLIP_ENABLE_FEATURES_EXT)
    VANTOR_CHAIN(vertex_input_dynamic_state, VkPhysicalDeviceVertexInputDynamicStateFeaturesEXT,
                 VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VERTEX_INPUT_DYNAMIC_STATE_FEATURES_EXT)
    if (flags.list_restart) {
        const auto& restart =
            chain.Add<VkPhysicalDevicePrimitiveTopologyListRestartFeaturesEXT>(
                VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PRIMITIVE_TOPOLOGY_LIST_RESTART_FEATURES_EXT);
        // List and patch-list restart are separate features; a device may have the first without
        // the second.
        list_restart = restart.primitiveTopologyListRestart == VK_TRUE;
        patch_list_restart = restart.primitiveTopologyPatchListRestart == VK_TRUE;
    }
    VANTOR_CHAIN(fragment_shader_barycentric, VkPhysicalDeviceFragmentShaderBarycentricFeaturesKHR,
                 VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FRAGMENT_SHADER_BARYCENTRIC_FEATURES_KHR)
    VANTOR_CHAIN(provoking_vertex, VkPhysicalDeviceProvokingVertexFeaturesEXT,
                 VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROVOKING_VERTEX_FEATURES_EXT)
    VANTOR_CHAIN(attachment_feedback_loop_layout,
                 VkPhysicalDeviceAttachmentFeedbackLoopLayoutFeaturesEXT,
                 VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ATTACHMENT_FEEDBACK_LOOP_LAYOUT_FEATURES_EXT)
    VANTOR_CHAIN(shader_atomic_float2, VkPhysicalDeviceShaderAtomicFloat2FeaturesEXT,
                 VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_ATOMIC_FLOAT_2_FEATURES_EXT)
    VANTOR_CHAIN(workgroup_memory_explicit_layout,
                 VkPhysicalDeviceWorkgroupMemoryExplicitLayoutFeaturesKHR,
                 VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_WORKGROUP_MEMORY_EXPLICIT_LAYOUT_FEATURES_KHR)
    VANTOR_CHAIN(image_2d_view_of_3d, VkPhysicalDeviceImage2DViewOf3DFeaturesEXT,
                 VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_IMAGE_2D_VIEW_OF_3D_FEATURES_EXT)
    VANTOR_CHAIN(image_view_min_lod, VkPhysicalDeviceImageViewMinLodFeaturesEXT,
                 VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_IMAGE_VIEW_MIN_LOD_FEATURES_EXT)
    VANTOR_CHAIN(shader_clock, VkPhysicalDeviceShaderClockFeaturesKHR,
                 VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_CLOCK_FEATURES_KHR)
    VANTOR_CHAIN(device_fault, VkPhysicalDeviceFaultFeaturesEXT,
                 VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FAULT_FEATURES_EXT)
    VANTOR_CHAIN(address_binding_report, VkPhysicalDeviceAddressBindingReportFeaturesEXT,
                 VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ADDRESS_BINDING_REPORT_FEATURES_EXT)
    VANTOR_CHAIN(multi_draw, VkPhysicalDeviceMultiDrawFeaturesEXT,
                 VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MULTI_DRAW_FEATURES_EXT)
#undef VANTOR_CHAIN

    std::vector<const char*> names;
    // The pointers refer to the strings inside enabled_extensions, so nothing may be added to that
    // vector before the device exists. Shrinking it in the retry below leaves the remaining
    // strings in place.
    for (const auto& name : enabled_extensions) {
        names.push_back(name.c_str());
    }
    // The upscalers' structures sit in front of the chain, so that a refusal drops them with
    // their extensions.
    void* upscaler_chain = const_cast<void*>(chain.Head());
    // Both structures are reused from the query and assigned whole, which also replaces their old
    // pNext links. With everything on, the driver sees optical flow, cooperative matrices, FP8 and
    // then the chain's own structures.
    if (fsr.fp8) {
        float8 = {ShaderFloat8FeaturesType, upscaler_chain, VK_TRUE, VK_TRUE};
        upscaler_chain = &float8;
    }
    if (fsr.cooperative_matrices) {
        cooperative = {CooperativeMatrixFeaturesType, upscaler_chain, VK_TRUE, VK_FALSE};
        upscaler_chain = &cooperative;
    }
    VkPhysicalDeviceOpticalFlowFeaturesNV optical_flow{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_OPTICAL_FLOW_FEATURES_NV, upscaler_chain, VK_TRUE};
    // The last argument, pEnabledFeatures, must be null because the chain already contains a
    // VkPhysicalDeviceFeatures2.
    VkDeviceCreateInfo info{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO,
                            layout.has_optical_flow ? &optical_flow : upscaler_chain,
                            0,
                            layout.has_optical_flow ? 2u : 1u,
                            queue_infos.data(),
                            0,
                            nullptr,
                            static_cast<u32>(names.size()),
                            names.data(),
                            nullptr};
    // The address range held for the driver goes back to the host now, and the log is on
    // disk before a driver that might crash inside device creation gets control.
    if (before_device_creation != nullptr) {
        before_device_creation();
    }
    Common::Log::FlushAll();
    VkDevice new_device = VK_NULL_HANDLE;
    VkResult r = d.vkCreateDevice(physical_device, &info, nullptr, &new_device);
    // Second and last attempt. Names, structures, the optical flow entry and the extra queues are
    // all undone together, since leaving any of them would ask for something whose extension is
    // gone. With 3 own queues out of 9 requested, the retry asks for 3.
    if (r != VK_SUCCESS && upscalers) {
        // The upscalers' additions cost only the upscalers: the device is made without them.
        LOG_WARNING(Render_Vulkan,
                    "DLSS: the driver refused the device with its extensions ({}), DLSS off",
                    ResultName(r));
        enabled_extensions.resize(own_extensions);
        names.resize(own_extensions);
        info.pNext = chain.Head();
        info.queueCreateInfoCount = 1;
        info.enabledExtensionCount = static_cast<u32>(names.size());
        queue_infos[0].queueCount = plan.own;
        upscalers = false;
        const VkDevice refused = new_device;
        new_device = VK_NULL_HANDLE;
        r = d.vkCreateDevice(physical_device, &info, nullptr, &new_device);
        // Clears up a handle that a driver may have written despite reporting failure. The
        // function pointer is tested because d.init(device) has not run yet.
        if (refused && refused != new_device && d.vkDestroyDevice) {
            d.vkDestroyDevice(refused, nullptr);
        }
    }
    if (r != VK_SUCCESS) {
        LOG_CRITICAL(Render_Vulkan, "Failed to create device: {}", ResultName(r));
        if (new_device && d.vkDestroyDevice) {
            d.vkDestroyDevice(new_device, nullptr);
        }
        return;
    }
    device = vk::Device(new_device);
    // Loads the device-level functions; the queue fetches and other device calls below depend on
    // it.
    d.init(device);
    VkQueue queue = VK_NULL_HANDLE;
    d.vkGetDeviceQueue(device, queue_family_index, 0, &queue);
    graphics_queue = vk::Queue(queue);
    if (upscalers) {
        LOG_INFO(Render_Vulkan, "DLSS: device created");
        Common::Log::FlushAll();
        Dlss::DeviceCreated(instance, physical_device, device, layout);
    }
    // With a single queue this is skipped and queue still holds the graphics one, so both members
    // end up naming the same queue. Code that submits and presents from different threads must
    // allow for that.
    if (plan.own >= 2) {
        d.vkGetDeviceQueue(device, queue_family_index, 1, &queue);
    }
    present_queue = vk::Queue(queue);
    LOG_INFO(Render_Vulkan, "Present queue: {}", plan.own >= 2 ? "separate" : "shared");
    // Needs both queues, hence its place here. The destructor clears this target before it
    // destroys the device.
    GetDeviceLostReporter().SetTarget({device, graphics_queue, present_queue,
                                       flags.gpu_checkpoints, flags.device_fault,
                                       flags.address_binding_report});
    if (flags.address_binding_report) {
        const VkDebugUtilsMessengerCreateInfoEXT info{
            VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT, nullptr, 0,
            VK_DEBUG_UTILS_MESSAGE_SEVERITY_INFO_BIT_EXT,
            VK_DEBUG_UTILS_MESSAGE_TYPE_DEVICE_ADDRESS_BINDING_BIT_EXT, &OnAddressBindingReport};
        VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
        // A failure is tolerated: address_binding_callback stays null and the destructor skips it.
        if (d.vkCreateDebugUtilsMessengerEXT &&
            d.vkCreateDebugUtilsMessengerEXT(instance, &info, nullptr, &messenger) == VK_SUCCESS) {
            address_binding_callback = messenger;
        }
    }
    if (flags.gpu_checkpoints) {
        LOG_INFO(Render_Vulkan, "GPU checkpoints: on (VANTOR_GPU_DIAG)");
    }
    LogVramAt("device made");
    // Created last, once the device and its functions are usable. The final argument follows what
    // was enabled in the chain, not merely what the device supports.
    allocator = std::make_unique<MemoryAllocator>(
        physical_device, device,
        DeviceMemoryCallbacks{&OnAllocateDeviceMemory, &OnFreeDeviceMemory, nullptr},
        c12.bufferDeviceAddress == VK_TRUE);
}

// Adds up the local heaps and hands the sums to ComputeVramBudget. With the memory budget
// extension the driver's current budget and usage are used. Without it the full heap sizes count
// and usage stays 0, so an integrated GPU with 16 GiB gets 8 GiB.
void Instance::ComputeBudget() {
    VkPhysicalDeviceMemoryBudgetPropertiesEXT budget{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_BUDGET_PROPERTIES_EXT};
    VkPhysicalDeviceMemoryProperties2 props{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_PROPERTIES_2,
                                            flags.memory_budget ? &budget : nullptr};
    Dispatch().vkGetPhysicalDeviceMemoryProperties2(physical_device, &props);
    u64 total = 0, usage = 0;
    for (const u32 heap : device_local_heaps) {
        if (flags.memory_budget) {
            total += budget.heapBudget[heap];
            usage += budget.heapUsage[heap];
        } else {
            total += props.memoryProperties.memoryHeaps[heap].size;
        }
    }
    vram_usage_at_start = usage;
    vram_budget = ComputeVramBudget(
        properties.deviceType == VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU, total, usage);
}

void Instance::CollectToolingInfo() {
    std::vector<VkPhysicalDeviceToolProperties> tools;
    const VkResult r = EnumerateAll(tools, [&](u32* c, VkPhysicalDeviceToolProperties* p) {
        // The list function is called with a null p when only the count is wanted. When p is set,
        // each element needs its sType before the driver fills it in.
        for (u32 i = 0; p && i < *c; ++i) {
            p[i] = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_TOOL_PROPERTIES};
        }
        return Dispatch().vkGetPhysicalDeviceToolProperties(physical_device, c, p);
    });
    // The tool list is only informative, so a failed query is logged and start-up goes on.
    if (r != VK_SUCCESS) {
        LOG_ERROR(Render_Vulkan, "Could not get Vulkan tool properties: {}", ResultName(r));
        return;
    }
    for (const auto& tool : tools) {
        LOG_INFO(Render_Vulkan, "Attached debugging tool: {}", tool.name);
    }
}

// Logs how much local memory is in use at a named moment. It needs the memory budget extension, so
// it is silent before CreateDevice has set the flags, and it skips the driver query when Info
// logging is off.
void Instance::LogVramAt(std::string_view moment) const {
    if (!flags.memory_budget ||
        !Common::Log::IsEnabled(Common::Log::Class::Render_Vulkan, Common::Log::Level::Info)) {
        return;
    }
    VkPhysicalDeviceMemoryBudgetPropertiesEXT budget{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_BUDGET_PROPERTIES_EXT};
    VkPhysicalDeviceMemoryProperties2 props{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_PROPERTIES_2,
                                            &budget};
    Dispatch().vkGetPhysicalDeviceMemoryProperties2(physical_device, &props);
    u64 sum = 0;
    for (const u32 heap : device_local_heaps) {
        sum += budget.heapUsage[heap];
    }
    // The shift turns bytes into units of 1,048,576: 1,610,612,736 bytes print as 1536.
    LOG_INFO(Render_Vulkan, "VRAM at start, {}: {} MB", moment, sum >> 20);
}

} // namespace Render::Vk
