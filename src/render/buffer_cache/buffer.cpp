/*
 * Creates Vulkan buffers with their memory, device address and host mapping, and hands them to a
 * deferred free on destruction. A buffer books device-local bytes in a shared tally and leaves its
 * device range in a process-wide ring, from which a fault address can later be described. The
 * stream buffer runs on top as a ring: Reserve picks a range and waits for the GPU where needed,
 * the caller writes through the mapping, and Commit flushes and records a watermark. Watermarks
 * pair a tick with an end offset, so the next lap knows what it may overwrite.
 */
#include "render/buffer_cache/buffer.h"

#include <algorithm>
#include <cstring>
#include <fmt/format.h>
#include <numeric>
#include "common/alignment.h"
#include "common/assert.h"
#include "common/thread.h"
#include "render/vulkan/deferred_free.h"
#include "render/vulkan/memory_block_use.h"
#include "render/vulkan/vk_instance.h"
#include "render/vulkan/vk_platform.h"
#include "render/vulkan/vk_scheduler.h"

namespace Render {

namespace {

constexpr VkBufferUsageFlags BufferUsages = BufferUsageFlags;

// Watermark arrays start with, and grow by, this many entries.
constexpr std::size_t WatermarkStep = 256;

Vk::MemoryUsage AllocatorUsage(MemoryUsage usage) {
    switch (usage) {
    case MemoryUsage::DeviceLocal:
        return Vk::MemoryUsage::DeviceLocal;
    case MemoryUsage::HostUncached:
        return Vk::MemoryUsage::HostSequential;
    case MemoryUsage::HostCached:
        return Vk::MemoryUsage::HostRandom;
    case MemoryUsage::Stream:
        return Vk::MemoryUsage::Mapped;
    case MemoryUsage::Sparse:
        break;
    }
    UNREACHABLE_MSG("Unexpected memory usage {}", static_cast<u32>(usage));
}

} // namespace

std::string_view MemoryUsageName(MemoryUsage usage) {
    switch (usage) {
    case MemoryUsage::DeviceLocal:
        return "DeviceLocal";
    case MemoryUsage::HostUncached:
        return "HostUncached";
    case MemoryUsage::HostCached:
        return "HostCached";
    case MemoryUsage::Stream:
        return "Stream";
    case MemoryUsage::Sparse:
        return "Sparse";
    }
    return "Invalid";
}

std::string TallyCategoryName(std::string_view name, u64 cpu_addr, MemoryUsage usage) {
    std::string_view base = name;
    if (base.empty()) {
        base = cpu_addr != 0 ? "guest memory" : "unnamed";
    }
    // Buffers whose names differ just in a number share one category: "Pool12" and "Pool13" both
    // cut to "Pool". A digit in first place is left alone, as the cut would leave an empty base.
    const std::size_t digit = base.find_first_of("0123456789");
    if (digit != std::string_view::npos && digit > 0) {
        base = base.substr(0, digit);
    }
    return fmt::format("{} ({})", base, MemoryUsageName(usage));
}

FreedBufferRing& FreedBufferRing::Get() {
    static FreedBufferRing ring;
    return ring;
}

void FreedBufferRing::Record(u64 device_address, u64 size, s64 now_ns) {
    std::scoped_lock lock{mutex};
    entries[next] = {device_address, size, now_ns};
    next = (next + 1) % Capacity;
}

std::string FreedBufferRing::Describe(u64 address, s64 now_ns) const {
    std::scoped_lock lock{mutex};
    std::string text;
    for (const Entry& e : entries) {
        // Unused slots have size 0 and are skipped. Testing address < e.address first keeps the
        // unsigned subtraction from wrapping. For an entry at 0x1000 of size 0x200, 0x11ff matches
        // with offset 0x1ff and 0x1200 does not. Several entries can match, since a device address
        // may be handed out again after a release.
        if (e.size == 0 || address < e.address || address - e.address >= e.size) {
            continue;
        }
        fmt::format_to(std::back_inserter(text), "{}FREED buffer {:#x}+{:#x} (+{:#x}), {} ms ago; ",
                       text.empty() ? "" : "or ", e.address, e.size, address - e.address,
                       (now_ns - e.time) / 1'000'000);
    }
    return text;
}

std::string DescribeFreedBuffer(u64 device_address) {
    return FreedBufferRing::Get().Describe(device_address, Common::SteadyNowNs());
}

Buffer::Buffer(const Vk::Instance& instance_, u64 cpu_addr_, u64 size, MemoryUsage usage_,
               std::string_view name)
    : instance{instance_}, cpu_addr{cpu_addr_}, size_bytes{size}, usage{usage_},
      read_tracker{size}, write_tracker{size}, use_tracker{size} {
    const VkDevice device = instance.GetDevice();
    VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    info.size = size;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    info.usage = BufferUsages;
    if (usage == MemoryUsage::Sparse) {
        info.flags = VK_BUFFER_CREATE_SPARSE_BINDING_BIT | VK_BUFFER_CREATE_SPARSE_RESIDENCY_BIT;
        Vk::Check(Vk::Dispatch().vkCreateBuffer(device, &info, nullptr, &buffer),
                  "Failed to create a sparse buffer");
    } else {
        Vk::AllocationCreateInfo alloc{};
        alloc.usage = AllocatorUsage(usage);
        alloc.dedicated = true;
        Vk::AllocationInfo alloc_info{};
        const VkResult r =
            instance.GetAllocator().CreateBuffer(info, alloc, &buffer, &allocation, &alloc_info);
        ASSERT_MSG(r == VK_SUCCESS, "Failed allocating buffer with error {}", Vk::ResultName(r));
        AddMemoryBlockUse(reinterpret_cast<u64>(alloc_info.memory),
                          static_cast<s64>(alloc_info.size));
        const VkMemoryPropertyFlags flags =
            instance.GetMemoryProperties().memoryTypes[alloc_info.memory_type].propertyFlags;
        if (alloc_info.mapped) {
            mapped = static_cast<u8*>(alloc_info.mapped);
            mapped_size = size;
        }
        is_coherent = (flags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT) != 0;
        // The tally takes the allocator's size, which may exceed the requested one, and keeps it
        // in tally_bytes so that the destructor subtracts the same amount. Without device-local
        // memory tally_index stays -1 and nothing is booked.
        if (flags & VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT) {
            auto& tally = MemoryTally::Get();
            tally_index = tally.FindOrAdd(TallyCategoryName(name, cpu_addr, usage));
            tally_bytes = alloc_info.size;
            tally.Add(tally_index, static_cast<s64>(tally_bytes));
        }
    }
    const VkBufferDeviceAddressInfo address{VK_STRUCTURE_TYPE_BUFFER_DEVICE_ADDRESS_INFO, nullptr,
                                            buffer};
    device_address = Vk::Dispatch().vkGetBufferDeviceAddress(device, &address);
    ASSERT_MSG(device_address != 0, "Failed to get buffer device address");
    if (name.empty()) {
        Rename(fmt::format("Buffer {:#x}:{:#x}", cpu_addr, size));
    } else {
        Rename(name);
    }
}

// No Vulkan call is made here: the handle and allocation stay null and mapped_size stays 0, so
// SyncMapped returns at once and the destructor queues nothing to free, though it still records a
// non-empty device range in the ring.
Buffer::Buffer(const Vk::Instance& instance_, u64 cpu_addr_, u64 size, MemoryUsage usage_,
               Placeholder placeholder)
    : instance{instance_}, cpu_addr{cpu_addr_}, size_bytes{size}, usage{usage_},
      device_address{placeholder.device_address}, read_tracker{size}, write_tracker{size},
      use_tracker{size} {}

Buffer::~Buffer() {
    if (device_address != 0 && size_bytes != 0) {
        FreedBufferRing::Get().Record(device_address, size_bytes, Common::SteadyNowNs());
    }
    // The handle is queued rather than destroyed, since commands already submitted may still use
    // it. An entry with an allocation is released through the allocator; a sparse buffer has none
    // and carries just the device.
    PendingFree entry{};
    entry.buffer = buffer;
    if (allocation) {
        entry.allocator = &instance.GetAllocator();
        entry.allocation = allocation;
    } else {
        entry.device = instance.GetDevice();
    }
    if (buffer) {
        DeferredFree::Get().Push(entry);
    }
    if (tally_index >= 0) {
        MemoryTally::Get().Add(tally_index, -static_cast<s64>(tally_bytes));
        tally_index = -1;
    }
}

u64 Buffer::BufferDeviceAddress() const {
    ASSERT_MSG(device_address != 0, "Can't get BDA from a non BDA buffer");
    return device_address;
}

// Coherent or unmapped memory and empty ranges need no call. For HostCached the host is the
// reader, so its stale cache lines are dropped; for the other kinds the host is the writer, so its
// writes are pushed out.
void Buffer::SyncMapped(u64 offset, u64 size) const {
    if (mapped_size == 0 || is_coherent || size == 0) {
        return;
    }
    auto& allocator = instance.GetAllocator();
    const VkResult r = usage == MemoryUsage::HostCached
                           ? allocator.Invalidate(allocation, offset, size)
                           : allocator.Flush(allocation, offset, size);
    Vk::Check(r, "Failed to flush or invalidate mapped memory");
}

void Buffer::Rename(std::string_view name) const {
    Vk::SetObjectName(instance.GetDevice(), VK_OBJECT_TYPE_BUFFER, reinterpret_cast<u64>(buffer),
                      name);
}

StreamBuffer::StreamBuffer(const Vk::Instance& instance_, Vk::Scheduler& scheduler_,
                           MemoryUsage usage_, u64 size)
    : Buffer{instance_, 0, size, usage_}, scheduler{scheduler_},
      atom{std::max<u64>(instance_.GetProperties().limits.nonCoherentAtomSize, 1)},
      current(WatermarkStep), previous(WatermarkStep) {
    Rename(fmt::format("StreamBuffer({}):{:#x}", MemoryUsageName(usage_), size));
}

StreamBuffer::~StreamBuffer() = default;

bool StreamBuffer::Reserve(u64 size, u64 alignment, bool may_wait) {
    // Non-coherent memory is flushed in whole atoms, so both start and size are rounded to them; a
    // flush then cannot touch a neighbouring reservation. With an atom of 64 and an alignment of
    // 48, the start is aligned to 192 and a size of 100 becomes 128.
    if (MappedSize() != 0 && !IsCoherent()) {
        size = Common::AlignUp(size, atom);
        alignment = alignment == 0 ? atom : std::lcm(atom, alignment);
    }
    if (size > SizeBytes()) {
        return false;
    }
    offset = Common::AlignUp(offset, std::max<u64>(alignment, 1));
    u64 end = offset + size;
    if (end > SizeBytes()) {
        // The range does not fit before the end, so a new lap starts at offset 0. This lap's
        // watermarks become previous, the ones to wait on, and the swapped-in array is refilled
        // from index 0. The space left at the end is skipped.
        previous_used = current_used;
        wrapped = true;
        current_used = offset = next = free_up_to = 0;
        ++laps;
        std::swap(current, previous);
        if (size == 0) {
            reserved = 0;
            return true;
        }
        end = size;
    } else if (!wrapped || end <= free_up_to) {
        reserved = size;
        return true;
    }
    auto& semaphore = scheduler.GetMasterSemaphore();
    // Watermarks rise in both tick and end, so the walk stops at the first whose end covers the
    // request. With ends 100, 300 and 500 and a request ending at 250, it waits for two ticks.
    // next and free_up_to persist, so a refused call can be repeated and resumes here.
    while (next < previous_used) {
        const Watermark& mark = previous[next];
        if (!semaphore.IsFree(mark.tick)) {
            if (!may_wait) {
                return false;
            }
            scheduler.Wait(mark.tick);
        }
        free_up_to = mark.end;
        ++next;
        if (end <= free_up_to) {
            break;
        }
    }
    reserved = size;
    return true;
}

void StreamBuffer::Commit() {
    SyncMapped(offset, reserved);
    Advance();
}

void StreamBuffer::Advance() {
    offset += reserved;
    last_commit_tick = scheduler.CurrentTick();
    // Commits within one tick extend a single watermark, as they are freed together; a new tick
    // gets its own entry.
    if (current_used > 0 && current[current_used - 1].tick == last_commit_tick) {
        current[current_used - 1].end = offset;
        return;
    }
    if (current_used + 1 >= current.size()) {
        current.resize(current.size() + WatermarkStep);
    }
    current[current_used++] = {last_commit_tick, offset};
}

StreamBuffer::AllocateResult StreamBuffer::Allocate(u64 size, u64 alignment, bool may_wait) {
    if (!Reserve(size, alignment, may_wait)) {
        return {};
    }
    const u64 start = offset;
    Advance();
    return {start, true};
}

u64 StreamBuffer::Copy(const void* data, u64 size, u64 alignment) {
    const bool ok = MappedSize() != 0 && Reserve(size, alignment, true);
    ASSERT_MSG(ok, "Failed to copy {:#x} bytes", size);
    const u64 start = offset;
    std::memcpy(MappedData() + start, data, size);
    Commit();
    return start;
}

} // namespace Render
