#pragma once

#include <array>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>
#include "common/types.h"
#include "render/vulkan/vk_common.h"
#include "render/vulkan/vk_memory_allocator.h"
#include "render/vulkan/range_tracker.h"

namespace Render::Vk {
class Instance;
class Scheduler;
} // namespace Render::Vk

namespace Render {

/// The memory kind of a buffer; it picks the memory and the creation path.
enum class MemoryUsage : u8 {
    DeviceLocal = 0,  ///< GPU only
    HostUncached = 1, ///< host-visible, written in order (uploads)
    HostCached = 2,   ///< host-visible and cached (readbacks)
    Stream = 3,       ///< host-visible, device-local where the host can see it
    Sparse = 4,       ///< no memory of its own: its pages are bound elsewhere
};

/// The usages every buffer is made with.
inline constexpr VkBufferUsageFlags BufferUsageFlags =
    VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT |
    VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT |
    VK_BUFFER_USAGE_INDEX_BUFFER_BIT | VK_BUFFER_USAGE_VERTEX_BUFFER_BIT |
    VK_BUFFER_USAGE_INDIRECT_BUFFER_BIT | VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT;

/// "DeviceLocal", "HostUncached", ... ("Invalid" for any other value).
std::string_view MemoryUsageName(MemoryUsage usage);

/// The memory-tally category a device-local buffer books under: "{base} ({usage})", where the
/// base is the name cut before its first digit (a digit in first place keeps the name whole),
/// or "guest memory" / "unnamed" for an unnamed buffer with or without a guest address.
std::string TallyCategoryName(std::string_view name, u64 cpu_addr, MemoryUsage usage);

/// The device ranges of the last 256 released buffers, kept to describe the addresses of GPU
/// faults after a device loss. Process-wide; its own mutex.
class FreedBufferRing {
public:
    static constexpr std::size_t Capacity = 256;

    static FreedBufferRing& Get();

    void Record(u64 device_address, u64 size, s64 now_ns);
    /// "FREED buffer {address:#x}+{size:#x} (+{offset:#x}), {} ms ago; " for each entry holding
    /// the address, joined by "or ".
    std::string Describe(u64 device_address, s64 now_ns) const;

private:
    struct Entry {
        u64 address = 0;
        u64 size = 0;
        s64 time = 0;
    };
    mutable std::mutex mutex;
    std::array<Entry, Capacity> entries{};
    std::size_t next = 0;
};

/// What the freed-buffer ring knows of a device address (empty when nothing).
std::string DescribeFreedBuffer(u64 device_address);

/// A GPU buffer with its memory, device address, optional persistent host mapping and the
/// runtime's per-buffer access trackers. Owned by one holder; its memory is released through
/// the deferred free once the buffer is destroyed. Fields are set at construction and only read
/// afterwards.
class Buffer {
public:
    /// An empty name names the buffer "Buffer {cpu address:#x}:{size:#x}".
    Buffer(const Vk::Instance& instance, u64 cpu_addr, u64 size, MemoryUsage usage,
           std::string_view name = {});
    virtual ~Buffer();
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    u64 CpuAddr() const { return cpu_addr; }
    u64 SizeBytes() const { return size_bytes; }
    VkBuffer Handle() const { return buffer; }
    /// The host mapping; usable only when MappedSize() is not 0.
    u8* MappedData() const { return mapped; }
    u64 MappedSize() const { return mapped_size; }
    bool IsCoherent() const { return is_coherent; }
    MemoryUsage Usage() const { return usage; }
    u64 BufferDeviceAddress() const;

    /// Sized for the buffer: other threads may test them while the recording thread adds.
    Vk::RangeTracker& ReadTracker() { return read_tracker; }
    Vk::RangeTracker& WriteTracker() { return write_tracker; }
    Vk::RangeTracker& UseTracker() { return use_tracker; }

    /// Flushes (or, for HostCached, invalidates) a range of non-coherent mapped memory.
    void SyncMapped(u64 offset, u64 size) const;

protected:
    /// A stand-in with a range and a device address but no handle or memory (a device that
    /// is not there, in tests).
    struct Placeholder {
        u64 device_address = 0;
    };
    Buffer(const Vk::Instance& instance, u64 cpu_addr, u64 size, MemoryUsage usage,
           Placeholder placeholder);

    void Rename(std::string_view name) const;

    const Vk::Instance& instance;

private:
    u64 cpu_addr;
    u64 size_bytes;
    u8* mapped = nullptr;
    u64 mapped_size = 0;
    bool is_coherent = false;
    MemoryUsage usage;
    VkBuffer buffer = VK_NULL_HANDLE;
    u64 device_address = 0;
    Vk::MemoryAllocator::Allocation* allocation = nullptr;
    /// The memory-tally category booked, or -1, and the bytes booked there.
    s32 tally_index = -1;
    u64 tally_bytes = 0;
    Vk::RangeTracker read_tracker;
    Vk::RangeTracker write_tracker;
    Vk::RangeTracker use_tracker;
};

/// A Buffer used as a ring: reserve a range, write it through the mapping, commit it. Space of
/// an earlier lap is reused once the GPU has passed the tick at which it was committed. No
/// lock: one thread at a time.
class StreamBuffer : public Buffer {
public:
    struct AllocateResult {
        u64 offset = 0;
        bool ok = false;
    };

    StreamBuffer(const Vk::Instance& instance, Vk::Scheduler& scheduler, MemoryUsage usage,
                 u64 size);
    ~StreamBuffer() override;

    /// Reserves size bytes at the alignment (0: none); the range starts at Offset() and is
    /// Reserved() bytes long. False when it is larger than the buffer, or when the space is
    /// still in use by the GPU and waiting is not allowed.
    bool Reserve(u64 size, u64 alignment, bool may_wait);
    /// Makes the reserved range visible to its reader and ends the reservation.
    void Commit();
    /// A reservation committed at once, without a flush or invalidation.
    AllocateResult Allocate(u64 size, u64 alignment, bool may_wait);
    /// Copies bytes into the ring (waiting when needed) and returns their offset.
    u64 Copy(const void* data, u64 size, u64 alignment);

    u64 Offset() const { return offset; }
    u64 Reserved() const { return reserved; }
    u64 Laps() const { return laps; }
    /// The scheduler tick of the last commit.
    u64 LastCommitTick() const { return last_commit_tick; }

private:
    struct Watermark {
        u64 tick = 0;
        u64 end = 0;
    };

    /// Commit's bookkeeping after any flush: advance and record the watermark.
    void Advance();

    Vk::Scheduler& scheduler;
    u64 atom;
    u64 offset = 0;
    u64 reserved = 0;
    u64 laps = 0;
    u64 last_commit_tick = 0;
    std::vector<Watermark> current;
    u64 current_used = 0;
    u64 previous_used = 0;
    bool wrapped = false;
    std::vector<Watermark> previous;
    u64 next = 0;
    u64 free_up_to = 0;
};

} // namespace Render
