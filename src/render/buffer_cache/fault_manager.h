#pragma once

#include <array>
#include <memory>
#include <span>
#include <utility>
#include <vector>
#include <vulkan/vulkan.h>
#include "common/types.h"

namespace Render {

class Buffer;
class BufferCache;

namespace Vk {
class Instance;
class Scheduler;
} // namespace Vk

/// Turns the pages shaders reached without a GPU buffer into buffers. Translated shaders set
/// one bit per such page in the fault bitmap; once a frame a small compute shader compacts the
/// set bits into a list of page addresses in one of eight host-readable slots and clears the
/// bitmap. When the GPU has finished a slot, the listed pages are merged into ranges, their
/// page-table entries are written again and the cache makes them resident and uploads them.
class FaultManager {
public:
    static constexpr u32 SlotCount = 8;
    static constexpr u64 SlotBytes = 8 * 1024;
    /// The list's room: the count, then at most this many minus one addresses.
    static constexpr u32 MaxPageFaults = 1024;

    /// One bit per page of 2^page_bits bytes, page_count pages (a multiple of 32).
    FaultManager(const Vk::Instance& instance, Vk::Scheduler& scheduler, BufferCache& cache,
                 u32 page_bits, u64 page_count);
    ~FaultManager();
    FaultManager(const FaultManager&) = delete;
    FaultManager& operator=(const FaultManager&) = delete;

    /// Once a frame, on the thread that owns recording: first applies every slot the GPU has
    /// finished (waiting for the slot about to be reused when it is still busy), then records
    /// the parse of the bitmap into the next slot.
    void ProcessFaultBuffer();
    /// Applies every slot whose parse the GPU has finished. Runs where recording is
    /// serialised (the frame step, or the recording thread), never from the scheduler's
    /// completed operations: applying may migrate arenas.
    void ApplyCompletedSlots();

    /// The bitmap shaders set bits in ("fault_buffer" in the translated shaders).
    Buffer& FaultBuffer() { return *fault_buffer; }
    u64 FaultBufferSize() const { return fault_buffer_size; }
    u64 PageSize() const { return page_size; }
    /// The work groups of one parse: one invocation per bitmap word, 64 to a group.
    u32 DispatchGroups() const { return static_cast<u32>(((page_count >> 5) + 63) >> 6); }

    /// The ranges a fault list names: at most MaxPageFaults - 1 addresses whatever its count;
    /// an address that is not page-aligned or lies past the bitmap's pages is skipped.
    /// Adjacent and repeated pages merge; the result is sorted and half-open.
    static std::vector<std::pair<VAddr, VAddr>> MergeFaultList(std::span<const u8> slot,
                                                               u64 page_size, u64 page_count);

private:
    void ApplySlot(u32 slot);

    const Vk::Instance& instance;
    Vk::Scheduler& scheduler;
    BufferCache& buffer_cache;
    u32 page_bits;
    u64 page_size;
    u64 page_count;
    u64 fault_buffer_size;
    std::unique_ptr<Buffer> fault_buffer;
    std::unique_ptr<Buffer> download_buffer;
    std::array<u64, SlotCount> slot_ticks{};
    u32 current_slot = 0;
    /// The tick of the last parse recorded (0: none), waited for before the objects go.
    u64 last_tick = 0;
    VkDescriptorSetLayout descriptor_set_layout = VK_NULL_HANDLE;
    VkPipelineLayout pipeline_layout = VK_NULL_HANDLE;
    VkPipeline pipeline = VK_NULL_HANDLE;
};

} // namespace Render
