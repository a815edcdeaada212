#pragma once

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>
#include "common/types.h"
#include "render/vulkan/vk_common.h"

namespace Render::Vk {

/// Offsets within one device-memory block: a free list ordered by offset, merged on release.
/// Not thread-safe; the allocator locks around it.
class BlockSubAllocator {
public:
    explicit BlockSubAllocator(VkDeviceSize size);

    /// The offset of `size` bytes aligned to `alignment` (a power of two), or nothing.
    std::optional<VkDeviceSize> Allocate(VkDeviceSize size, VkDeviceSize alignment);
    /// Gives back a range Allocate returned.
    void Free(VkDeviceSize offset);

    VkDeviceSize Size() const { return size; }
    VkDeviceSize Used() const { return used; }
    bool Empty() const { return live.empty(); }

private:
    VkDeviceSize size;
    VkDeviceSize used = 0;
    std::map<VkDeviceSize, VkDeviceSize> free_ranges; ///< offset -> length
    std::map<VkDeviceSize, VkDeviceSize> live;        ///< offset -> length taken
};

/// What memory a resource wants.
enum class MemoryUsage : u8 {
    DeviceLocal,     ///< GPU only
    HostSequential,  ///< host-visible, written once in order (uploads)
    HostRandom,      ///< host-visible and cached (readbacks)
    Mapped,          ///< device-local when the host can see it, else host-visible
};

struct MemoryPool;

struct AllocationCreateInfo {
    MemoryUsage usage = MemoryUsage::DeviceLocal;
    bool dedicated = false;
    /// Allocate from this pool's blocks (its memory type decides; usage is not read).
    MemoryPool* pool = nullptr;
};

struct AllocationInfo {
    u32 memory_type = 0;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkDeviceSize offset = 0;
    VkDeviceSize size = 0;
    void* mapped = nullptr; ///< Host pointer of the allocation when host-visible.
};

struct AllocatorStatistics {
    u64 block_count = 0;
    u64 allocation_count = 0;
    u64 block_bytes = 0;
    u64 allocation_bytes = 0;
};

class MemoryAllocator;
/// Called for every device-memory block the allocator takes from or returns to the driver.
using DeviceMemoryCallback = void (*)(MemoryAllocator* allocator, u32 memory_type,
                                      VkDeviceMemory memory, VkDeviceSize size, void* user_data);

struct DeviceMemoryCallbacks {
    DeviceMemoryCallback allocate = nullptr;
    DeviceMemoryCallback free = nullptr;
    void* user_data = nullptr;
};

/// The renderer's device-memory sub-allocator. Blocks of 32 MiB per memory type, linear and
/// optimal resources in separate blocks (so the buffer-image granularity never applies within a
/// block); dedicated memory when asked or for more than half a block. Thread-safe.
class MemoryAllocator {
public:
    static constexpr VkDeviceSize BlockSize = 32ull << 20;
    struct Allocation;

    MemoryAllocator(VkPhysicalDevice physical_device, VkDevice device,
                    DeviceMemoryCallbacks callbacks, bool buffer_device_address);
    ~MemoryAllocator();
    MemoryAllocator(const MemoryAllocator&) = delete;
    MemoryAllocator& operator=(const MemoryAllocator&) = delete;

    /// Failures (no fitting type, over budget, driver refusal) are results, nothing is made.
    VkResult CreateBuffer(const VkBufferCreateInfo& info, const AllocationCreateInfo& alloc,
                          VkBuffer* buffer, Allocation** allocation,
                          AllocationInfo* out_info = nullptr);
    VkResult CreateImage(const VkImageCreateInfo& info, const AllocationCreateInfo& alloc,
                         VkImage* image, Allocation** allocation,
                         AllocationInfo* out_info = nullptr);
    void DestroyBuffer(VkBuffer buffer, Allocation* allocation);
    void DestroyImage(VkImage image, Allocation* allocation);

    /// Memory for given requirements; bind it yourself.
    VkResult AllocateMemory(const VkMemoryRequirements& req, const AllocationCreateInfo& alloc,
                            bool linear, Allocation** allocation);
    void FreeMemory(Allocation* allocation);

    AllocationInfo GetAllocationInfo(const Allocation* allocation) const;
    /// Flush / invalidate a range of a host-visible allocation (whole when size is WHOLE_SIZE),
    /// widened to the device's non-coherent atom and clamped to the block.
    VkResult Flush(const Allocation* allocation, VkDeviceSize offset, VkDeviceSize size);
    VkResult Invalidate(const Allocation* allocation, VkDeviceSize offset, VkDeviceSize size);

    /// The memory type for these type bits and usage, or nothing.
    std::optional<u32> FindMemoryType(u32 type_bits, MemoryUsage usage) const;
    /// The memory type an image with this description would get.
    std::optional<u32> FindMemoryTypeForImage(const VkImageCreateInfo& info,
                                              MemoryUsage usage) const;

    AllocatorStatistics GetStatistics() const;

    /// A pool of blocks of one memory type and size, apart from the default blocks. With
    /// `ignore_granularity`, linear and optimal resources share its blocks.
    MemoryPool* CreatePool(u32 memory_type, VkDeviceSize block_size, bool ignore_granularity);
    /// Destroys an empty pool and its blocks; a pool that still holds allocations asserts.
    void DestroyPool(MemoryPool* pool);
    AllocatorStatistics GetPoolStatistics(const MemoryPool* pool) const;
    /// Bytes of a heap the allocator will use at most.
    VkDeviceSize HeapBudget(u32 heap) const;
    /// Bytes of each heap in blocks now.
    std::vector<VkDeviceSize> HeapUse() const;
    /// Replaces the heaps' budgets (a block past its heap's budget is refused with
    /// ErrorOutOfDeviceMemory); missing entries keep theirs.
    void SetHeapBudgets(std::span<const VkDeviceSize> budgets);

    const VkPhysicalDeviceMemoryProperties& MemoryProperties() const { return memory_props; }

    /// The two pools small block-compressed images share, made together on first need by
    /// their user (either may stay null when it could not be made). They live with the
    /// allocator.
    /// The allocator's two image pools, made once; read by the memory report's thread while the
    /// first pooled image makes them, so they are published with release order.
    struct ImagePools {
        std::once_flag once;
        std::array<std::atomic<MemoryPool*>, 2> pools{};
    };
    ImagePools& GetImagePools() { return image_pools; }
    const ImagePools& GetImagePools() const { return image_pools; }

private:
    struct Block;
    VkResult NewBlock(u32 type, VkDeviceSize size, bool linear, bool dedicated, MemoryPool* pool,
                      Block** out);
    void ReleaseBlock(Block* block);
    VkResult FlushOrInvalidate(const Allocation* allocation, VkDeviceSize offset,
                               VkDeviceSize size, bool flush);

    VkPhysicalDevice physical_device;
    VkDevice device;
    DeviceMemoryCallbacks callbacks;
    bool buffer_device_address;
    VkPhysicalDeviceMemoryProperties memory_props{};
    VkDeviceSize non_coherent_atom = 1;
    std::vector<VkDeviceSize> heap_budget;

    mutable std::mutex mutex;
    std::vector<std::unique_ptr<Block>> blocks;
    std::vector<std::unique_ptr<MemoryPool>> pools;
    std::vector<VkDeviceSize> heap_used;
    u64 allocation_count = 0;
    u64 allocation_bytes = 0;
    ImagePools image_pools;
};

} // namespace Render::Vk
