/*
 * Tries to import ranges of host memory into Vulkan and logs how each try went, keeping none of
 * the imported memory. ProbeHostImport is the gate: it reads an environment switch, builds the
 * range list and passes it to ProbeHostImportRanges, which settles the pointer alignment and calls
 * Attempt for each usable range and handle type. Attempt releases what it created and returns the
 * outcome as text. The one piece of shared state is the pair of atomics set through
 * PublishParticleArena, so the arena is probed only if it was published before the list is built.
 */
#include "render/vulkan/vk_host_import.h"

#include <chrono>
#include <vector>
#include <fmt/format.h>
#include "common/env_switch.h"
#include "common/logging/log.h"
#include "render/vulkan/vk_instance.h"

namespace Render::Vk {

namespace {

// Both bounds stay 0 until published, which later makes the arena a range of length 0 that is
// skipped.
std::atomic<u64> particle_start{0};
std::atomic<u64> particle_end{0};

double MsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

bool InfoOn() {
    return Common::Log::IsEnabled(Common::Log::Class::Render_Vulkan, Common::Log::Level::Info);
}

// Returns a description for the log in every case, so a failed step ends this attempt but not the
// probe. `alignment` must be a non-zero power of two, because the rounding below masks with
// alignment - 1.
std::string Attempt(const Instance& instance, const HostImportRange& range,
                    VkExternalMemoryHandleTypeFlagBits type, u64 alignment) {
    auto& d = Dispatch();
    const VkDevice device = instance.GetDevice();
    // The range is widened to whole alignment units, since an import needs both its pointer and
    // its size aligned. With alignment 0x1000, start 0x12345 and length 0x1000 become start
    // 0x12000, end 0x14000 and length 0x2000.
    const u64 start = range.start & ~(alignment - 1);
    const u64 end = (range.start + range.length + alignment - 1) & ~(alignment - 1);
    const u64 length = end - start;
    VkMemoryHostPointerPropertiesEXT pointer{VK_STRUCTURE_TYPE_MEMORY_HOST_POINTER_PROPERTIES_EXT};
    const VkResult r = d.vkGetMemoryHostPointerPropertiesEXT(
        device, type, reinterpret_cast<const void*>(start), &pointer);
    if (r != VK_SUCCESS) {
        return fmt::format("pointer refused ({})", ResultName(r));
    }
    if (pointer.memoryTypeBits == 0) {
        return "no memory type offered";
    }
    VkPhysicalDeviceMemoryProperties props{};
    d.vkGetPhysicalDeviceMemoryProperties(instance.GetPhysicalDevice(), &props);
    std::string offered;
    s32 chosen = -1;
    for (u32 t = 0; t < props.memoryTypeCount; ++t) {
        if (!(pointer.memoryTypeBits & (1u << t))) {
            continue;
        }
        const auto flags = props.memoryTypes[t].propertyFlags;
        offered += fmt::format("{}{} ({})", offered.empty() ? "" : ", ", t,
                               vk::to_string(vk::MemoryPropertyFlags(flags)));
        // The first offered type is the fallback, and a host-coherent one replaces whatever was
        // chosen before. If types 1, 3 and 4 are offered and only 3 is coherent, the result is 3;
        // among several coherent types the last wins.
        if (chosen < 0 || (flags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT)) {
            chosen = static_cast<s32>(t);
        }
    }
    // Still negative when the offered bits name no type below memoryTypeCount.
    if (chosen < 0) {
        return "no memory type offered";
    }
    VkImportMemoryHostPointerInfoEXT import{VK_STRUCTURE_TYPE_IMPORT_MEMORY_HOST_POINTER_INFO_EXT,
                                            nullptr, type, reinterpret_cast<void*>(start)};
    // The import info hangs off this structure's pNext, so the allocation receives both: it wraps
    // the existing host pages and allows device addresses.
    VkMemoryAllocateFlagsInfo flags_info{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_FLAGS_INFO, &import,
                                         VK_MEMORY_ALLOCATE_DEVICE_ADDRESS_BIT, 0};
    const VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, &flags_info, length,
                                     static_cast<u32>(chosen)};
    VkDeviceMemory memory = VK_NULL_HANDLE;
    const auto alloc_start = std::chrono::steady_clock::now();
    const VkResult ar = d.vkAllocateMemory(device, &alloc, nullptr, &memory);
    const double alloc_ms = MsSince(alloc_start);
    if (ar != VK_SUCCESS) {
        // The shift rounds down to whole megabytes, so a 0xd0000-byte range is reported as 0 MB.
        return fmt::format("types offered [{}], import of {} MB failed ({}) in {:.2f} ms", offered,
                           length >> 20, ResultName(ar), alloc_ms);
    }
    // A buffer bound to imported memory has to be created with the same external handle type.
    const VkExternalMemoryBufferCreateInfo external{
        VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_BUFFER_CREATE_INFO, nullptr,
        static_cast<VkExternalMemoryHandleTypeFlags>(type)};
    const VkBufferCreateInfo buffer_info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO, &external, 0,
                                         length, 0x200F3, VK_SHARING_MODE_EXCLUSIVE};
    // A failed creation or bind only changes this text; the import itself still counts as
    // successful.
    std::string buffer_status = "no buffer";
    VkBuffer buffer = VK_NULL_HANDLE;
    if (d.vkCreateBuffer(device, &buffer_info, nullptr, &buffer) == VK_SUCCESS) {
        const VkResult br = d.vkBindBufferMemory(device, buffer, memory, 0);
        buffer_status = br == VK_SUCCESS ? "buffer bound"
                                         : fmt::format("buffer bind failed ({})", ResultName(br));
        d.vkDestroyBuffer(device, buffer, nullptr);
    }
    const auto free_start = std::chrono::steady_clock::now();
    // Freed after the buffer bound to it is destroyed, and timed separately because releasing an
    // import can have its own cost.
    d.vkFreeMemory(device, memory, nullptr);
    const double free_ms = MsSince(free_start);
    return fmt::format("imported {} MB as type {} in {:.2f} ms, {}, freed in {:.2f} ms (types "
                       "offered [{}])",
                       length >> 20, chosen, alloc_ms, buffer_status, free_ms, offered);
}

} // namespace

void PublishParticleArena(u64 start, u64 end) {
    particle_start.store(start, std::memory_order_relaxed);
    particle_end.store(end, std::memory_order_relaxed);
}

// The first two ranges share a start, so their results differ by size alone. An end at or below
// the start gives length 0 instead of wrapping to a huge unsigned value.
std::vector<HostImportRange> HostImportProbeRanges(u64 backing) {
    const u64 pstart = particle_start.load(std::memory_order_relaxed);
    const u64 pend = particle_end.load(std::memory_order_relaxed);
    return {
        {"backing view, first 64 MB", backing, 0x4000000},
        {"backing view, first 1 GB", backing, 0x40000000},
        {"hot fault region 0x2edb10000", 0x2edb10000, 0xd0000},
        {"particle arena", pstart, pend > pstart ? pend - pstart : 0},
    };
}

void ProbeHostImport(const Instance& instance, u64 backing_base) {
    // An unset variable reads as empty and leaves the probe off; any value beginning with "1"
    // turns it on.
    if (!Common::GetEnvSwitch("VANTOR_HOST_IMPORT_PROBE").value_or("").starts_with("1")) {
        return;
    }
    const auto ranges = HostImportProbeRanges(backing_base);
    ProbeHostImportRanges(instance, ranges);
}

// Does not look at the environment switch, so a direct call probes whenever the extension is
// available.
void ProbeHostImportRanges(const Instance& instance, std::span<const HostImportRange> ranges) {
    if (!instance.Flags().external_memory_host) {
        LOG_INFO(Render_Vulkan, "Host import probe: VK_EXT_external_memory_host not supported");
        return;
    }
    VkPhysicalDeviceExternalMemoryHostPropertiesEXT host{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTERNAL_MEMORY_HOST_PROPERTIES_EXT};
    // The host properties are chained through pNext, so this one query fills in the import
    // alignment too.
    VkPhysicalDeviceProperties2 props{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2, &host};
    Dispatch().vkGetPhysicalDeviceProperties2(instance.GetPhysicalDevice(), &props);
    // A driver reporting no alignment (or one that is not a power of two) gets page alignment.
    u64 alignment = host.minImportedHostPointerAlignment;
    if (alignment == 0 || (alignment & (alignment - 1)) != 0) {
        alignment = 4096;
    }
    LOG_INFO(Render_Vulkan, "Host import probe: pointers aligned to {} bytes",
             host.minImportedHostPointerAlignment);
    static constexpr VkExternalMemoryHandleTypeFlagBits types[] = {
        VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT,
        VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_MAPPED_FOREIGN_MEMORY_BIT_EXT};
    for (const auto& range : ranges) {
        if (range.start == 0 || range.length == 0) {
            LOG_INFO(Render_Vulkan, "Host import probe: {}: not known yet", range.name);
            continue;
        }
        for (const auto type : types) {
            // The outcome goes only to the info log, so with that level off the costly import is
            // not attempted at all.
            if (!InfoOn()) {
                continue;
            }
            const std::string outcome = Attempt(instance, range, type, alignment);
            LOG_INFO(Render_Vulkan, "Host import probe: {} at {:#x}, {}: {}", range.name,
                     range.start, vk::to_string(static_cast<vk::ExternalMemoryHandleTypeFlagBits>(type)),
                     outcome);
        }
    }
}

} // namespace Render::Vk
