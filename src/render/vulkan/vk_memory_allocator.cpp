/*
 * Places Vulkan buffers and images inside larger vkAllocateMemory blocks, so most requests cost a
 * free-list search instead of a driver call. Creating a resource asks Vulkan for its memory
 * requirements, picks a memory type, finds or makes a matching block, takes an offset from that
 * block's BlockSubAllocator and binds the resource there. Freeing runs the other way and may hand
 * the emptied block back to the driver. Blocks, pools, heap use and the counters share one mutex,
 * which NewBlock and ReleaseBlock expect their caller to hold. A pool's allocations must be freed
 * before the pool is destroyed, because its blocks point back to it.
 */
#include "render/vulkan/vk_memory_allocator.h"

#include <algorithm>
#include "common/assert.h"

namespace Render::Vk {

namespace {
// The mask works only for a power-of-two alignment: AlignUp(100, 64) is 163 with its low six bits
// cleared, 128. A value near the top of the range wraps to a small result, which Allocate checks
// for.
constexpr VkDeviceSize AlignUp(VkDeviceSize value, VkDeviceSize alignment) {
    return (value + alignment - 1) & ~(alignment - 1);
}
// Clears the low bits under the same power-of-two rule, so AlignDown(100, 64) is 64.
constexpr VkDeviceSize AlignDown(VkDeviceSize value, VkDeviceSize alignment) {
    return value & ~(alignment - 1);
}
} // namespace

BlockSubAllocator::BlockSubAllocator(VkDeviceSize size_) : size{size_} {
    // A size of zero leaves the free list empty, so Allocate then finds nothing instead of meeting
    // a zero-length range.
    if (size > 0) {
        free_ranges.emplace(0, size);
    }
}

// First fit from the lowest offset. Taking 512 bytes at alignment 256 from the free range
// 100..1100 returns 256 and leaves two free ranges, 100..256 and 768..1100. The alignment gap
// therefore stays usable and is not counted in `used`.
std::optional<VkDeviceSize> BlockSubAllocator::Allocate(VkDeviceSize length,
                                                        VkDeviceSize alignment) {
    if (length == 0 || alignment == 0 || (alignment & (alignment - 1)) != 0) {
        return std::nullopt;
    }
    for (auto it = free_ranges.begin(); it != free_ranges.end(); ++it) {
        const VkDeviceSize start = it->first;
        const VkDeviceSize end = start + it->second;
        const VkDeviceSize offset = AlignUp(start, alignment);
        // The order matters with unsigned values: the first test catches AlignUp wrapping round,
        // and the second ensures that `end - offset` cannot underflow in the third.
        if (offset < start || offset > end || end - offset < length) {
            continue;
        }
        // The old entry must go before the front gap is stored, since both use `start` as key and
        // emplace does not overwrite. `start` and `end` were copied out because erasing
        // invalidates `it`.
        free_ranges.erase(it);
        if (offset > start) {
            free_ranges.emplace(start, offset - start);
        }
        if (offset + length < end) {
            free_ranges.emplace(offset + length, end - offset - length);
        }
        live.emplace(offset, length);
        used += length;
        return offset;
    }
    return std::nullopt;
}

// The length comes from `live`, so callers pass only the offset. Neighbouring free ranges are
// merged at once, so no two entries in the list touch: with 0..64 and 128..192 free, giving back
// 64..128 leaves the single range 0..192.
void BlockSubAllocator::Free(VkDeviceSize offset) {
    const auto it = live.find(offset);
    ASSERT_MSG(it != live.end(), "Freeing offset {:#x} that was never allocated", offset);
    VkDeviceSize start = offset;
    VkDeviceSize length = it->second;
    used -= length;
    live.erase(it);
    // The freed range is not in the map yet, so this finds the first free range after it. The
    // following range is absorbed first, and the iterator erase returns still has the preceding
    // range just before it.
    auto next = free_ranges.lower_bound(start);
    if (next != free_ranges.end() && next->first == start + length) {
        length += next->second;
        next = free_ranges.erase(next);
    }
    if (next != free_ranges.begin()) {
        auto prev = std::prev(next);
        if (prev->first + prev->second == start) {
            start = prev->first;
            length += prev->second;
            free_ranges.erase(prev);
        }
    }
    free_ranges.emplace(start, length);
}

// Settings shared by a pool's blocks, plus counters of its live allocations that change only under
// the allocator's mutex. The blocks themselves sit in the allocator's common list and are told
// apart by their pool pointer.
struct MemoryPool {
    u32 type;
    VkDeviceSize block_size;
    bool ignore_granularity;
    u64 allocation_count = 0;
    u64 allocation_bytes = 0;
};

// One vkAllocateMemory result. `pool` is null for the default blocks, and `mapped` is null when
// the memory type is not host-visible. There is no destructor that frees the handle, so
// ReleaseBlock must run before a Block is destroyed.
struct MemoryAllocator::Block {
    u32 type;
    bool linear;
    bool dedicated;
    MemoryPool* pool;
    VkDeviceMemory memory;
    void* mapped;
    BlockSubAllocator sub;
};

// The handle given to callers, owned by them until FreeMemory deletes it. The raw block pointer
// stays valid while the block list grows, because the list holds unique_ptrs and the blocks do not
// move.
struct MemoryAllocator::Allocation {
    Block* block;
    VkDeviceSize offset;
    VkDeviceSize size;
};

MemoryAllocator::MemoryAllocator(VkPhysicalDevice physical_device_, VkDevice device_,
                                 DeviceMemoryCallbacks callbacks_, bool buffer_device_address_)
    : physical_device{physical_device_}, device{device_}, callbacks{callbacks_},
      buffer_device_address{buffer_device_address_} {
    Dispatch().vkGetPhysicalDeviceMemoryProperties(physical_device, &memory_props);
    VkPhysicalDeviceProperties props{};
    Dispatch().vkGetPhysicalDeviceProperties(physical_device, &props);
    // At least 1, since the alignment masks need a nonzero power of two; an atom of 1 leaves
    // offsets unchanged.
    non_coherent_atom = std::max<VkDeviceSize>(props.limits.nonCoherentAtomSize, 1);
    heap_used.assign(memory_props.memoryHeapCount, 0);
    for (u32 i = 0; i < memory_props.memoryHeapCount; ++i) {
        // The starting budget is about 80% of the heap. Dividing first keeps the product from
        // exceeding the heap size.
        heap_budget.push_back(memory_props.memoryHeaps[i].size / 10 * 8);
    }
}

MemoryAllocator::~MemoryAllocator() {
    std::scoped_lock lock{mutex};
    for (auto& block : blocks) {
        ReleaseBlock(block.get());
    }
    blocks.clear();
}

// Tries the flag sets in order of preference and returns the lowest allowed index that has all the
// flags of the set. For HostRandom with type 1 visible and coherent and type 2 visible and cached,
// the first set matches neither and the second picks type 2, although type 1 comes earlier.
std::optional<u32> MemoryAllocator::FindMemoryType(u32 type_bits, MemoryUsage usage) const {
    constexpr VkMemoryPropertyFlags Local = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
    constexpr VkMemoryPropertyFlags Visible =
        VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    constexpr VkMemoryPropertyFlags Cached = VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
    // Preferred flag sets first, then the must-haves alone.
    std::vector<VkMemoryPropertyFlags> wanted;
    switch (usage) {
    case MemoryUsage::DeviceLocal:
        // The set 0 matches any type that `type_bits` allows, so DeviceLocal can fall back to
        // memory that is not device-local.
        wanted = {Local, 0};
        break;
    case MemoryUsage::HostSequential:
        wanted = {Visible, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT};
        break;
    case MemoryUsage::HostRandom:
        wanted = {Visible | Cached, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | Cached,
                  VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT};
        break;
    case MemoryUsage::Mapped:
        wanted = {Local | Visible, Visible, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT};
        break;
    }
    for (const VkMemoryPropertyFlags flags : wanted) {
        for (u32 i = 0; i < memory_props.memoryTypeCount; ++i) {
            if ((type_bits & (1u << i)) &&
                (memory_props.memoryTypes[i].propertyFlags & flags) == flags) {
                return i;
            }
        }
    }
    return std::nullopt;
}

// Creates a short-lived image just to read its requirements, which Vulkan reports for an image
// object; no memory is bound to it. A failed creation gives nothing, like having no fitting type.
std::optional<u32> MemoryAllocator::FindMemoryTypeForImage(const VkImageCreateInfo& info,
                                                           MemoryUsage usage) const {
    VkImage image = VK_NULL_HANDLE;
    if (Dispatch().vkCreateImage(device, &info, nullptr, &image) != VK_SUCCESS) {
        return std::nullopt;
    }
    VkMemoryRequirements req{};
    Dispatch().vkGetImageMemoryRequirements(device, image, &req);
    Dispatch().vkDestroyImage(device, image, nullptr);
    return FindMemoryType(req.memoryTypeBits, usage);
}

VkDeviceSize MemoryAllocator::HeapBudget(u32 heap) const {
    std::scoped_lock lock{mutex};
    return heap < heap_budget.size() ? heap_budget[heap] : 0;
}

std::vector<VkDeviceSize> MemoryAllocator::HeapUse() const {
    std::scoped_lock lock{mutex};
    return heap_used;
}

// Lowering a budget below current use frees nothing; it only makes NewBlock refuse further blocks.
void MemoryAllocator::SetHeapBudgets(std::span<const VkDeviceSize> budgets) {
    std::scoped_lock lock{mutex};
    for (std::size_t i = 0; i < std::min(budgets.size(), heap_budget.size()); ++i) {
        heap_budget[i] = budgets[i];
    }
}

// The caller holds the mutex. The heap use, the block list and the callback are touched only after
// allocation and mapping have both succeeded, so a failure leaves no trace.
VkResult MemoryAllocator::NewBlock(u32 type, VkDeviceSize size, bool linear, bool dedicated,
                                   MemoryPool* pool, Block** out) {
    const u32 heap = memory_props.memoryTypes[type].heapIndex;
    // Whole blocks count here, not the bytes handed out. With a budget of 100 MiB and 64 MiB in
    // use, a 32 MiB block fits at 96 MiB, and another would reach 128 MiB and be refused without
    // asking the driver.
    if (heap_used[heap] + size > heap_budget[heap]) {
        return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    }
    // Vulkan requires this flag on memory bound to buffers whose device address is used. Blocks
    // are shared, so it is set on each one when the feature is on.
    const VkMemoryAllocateFlagsInfo flags{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_FLAGS_INFO, nullptr,
                                          VK_MEMORY_ALLOCATE_DEVICE_ADDRESS_BIT, 0};
    const VkMemoryAllocateInfo info{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO,
                                    buffer_device_address ? &flags : nullptr, size, type};
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkResult r = Dispatch().vkAllocateMemory(device, &info, nullptr, &memory);
    if (r != VK_SUCCESS) {
        return r;
    }
    void* mapped = nullptr;
    if (memory_props.memoryTypes[type].propertyFlags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) {
        // Mapped once for the block's whole life, because Vulkan does not allow mapping memory
        // that is already mapped. Allocations derive their host pointers from this base.
        r = Dispatch().vkMapMemory(device, memory, 0, VK_WHOLE_SIZE, 0, &mapped);
        if (r != VK_SUCCESS) {
            Dispatch().vkFreeMemory(device, memory, nullptr);
            return r;
        }
    }
    heap_used[heap] += size;
    blocks.push_back(std::unique_ptr<Block>(
        new Block{type, linear, dedicated, pool, memory, mapped, BlockSubAllocator{size}}));
    // Runs with the mutex held, as does the free callback, so a callback must not call allocator
    // methods that lock it.
    if (callbacks.allocate) {
        callbacks.allocate(this, type, memory, size, callbacks.user_data);
    }
    *out = blocks.back().get();
    return VK_SUCCESS;
}

// Does not remove the block from `blocks`; the caller does that afterwards, under the same lock.
// The callback comes first, while the memory handle is still valid.
void MemoryAllocator::ReleaseBlock(Block* block) {
    if (callbacks.free) {
        callbacks.free(this, block->type, block->memory, block->sub.Size(), callbacks.user_data);
    }
    heap_used[memory_props.memoryTypes[block->type].heapIndex] -= block->sub.Size();
    if (block->mapped) {
        Dispatch().vkUnmapMemory(device, block->memory);
    }
    Dispatch().vkFreeMemory(device, block->memory, nullptr);
}

// Searches existing blocks first and makes a new one only when none has room. The memory type is
// chosen before locking, as that reads only properties fixed at construction.
VkResult MemoryAllocator::AllocateMemory(const VkMemoryRequirements& req,
                                         const AllocationCreateInfo& alloc, bool linear,
                                         Allocation** allocation) {
    MemoryPool* pool = alloc.pool;
    const auto type = pool ? std::optional<u32>{pool->type}
                           : FindMemoryType(req.memoryTypeBits, alloc.usage);
    // A pool's type is used without a search, so it may not suit this resource; the bit test turns
    // that into an error result.
    if (!type || !(req.memoryTypeBits & (1u << *type))) {
        return VK_ERROR_FEATURE_NOT_PRESENT;
    }
    // In a pool that ignores the granularity, linear and optimal resources share blocks.
    if (pool && pool->ignore_granularity) {
        linear = false;
    }
    const VkDeviceSize block_size = pool ? pool->block_size : BlockSize;
    // The sub-allocator rejects an alignment of 0, so 0 is treated as 1.
    const VkDeviceSize alignment = std::max<VkDeviceSize>(req.alignment, 1);
    std::scoped_lock lock{mutex};
    Block* block = nullptr;
    std::optional<VkDeviceSize> offset;
    // Outside pools, anything over 16 MiB gets its own block, while exactly 16 MiB still shares
    // one. Inside a pool only an explicit request does this.
    const bool dedicated = alloc.dedicated || (!pool && req.size > BlockSize / 2);
    if (pool && !dedicated && req.size > block_size) {
        return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    }
    if (!dedicated) {
        for (auto& b : blocks) {
            // Matching on `linear` keeps buffers and linear images away from optimally tiled
            // images, so neighbours in a block need no bufferImageGranularity spacing.
            if (b->pool == pool && b->type == *type && b->linear == linear && !b->dedicated) {
                offset = b->sub.Allocate(req.size, alignment);
                if (offset) {
                    block = b.get();
                    break;
                }
            }
        }
    }
    if (!block) {
        const VkResult r =
            NewBlock(*type, dedicated ? req.size : block_size, linear, dedicated, pool, &block);
        if (r != VK_SUCCESS) {
            return r;
        }
        offset = block->sub.Allocate(req.size, alignment);
        // A fresh block starts at offset 0, which suits any power-of-two alignment, and the checks
        // above make it at least as large as the request. This relies on a nonzero size, as
        // Vulkan's own requirements give.
        ASSERT(offset.has_value());
    }
    ++allocation_count;
    allocation_bytes += req.size;
    if (pool) {
        ++pool->allocation_count;
        pool->allocation_bytes += req.size;
    }
    *allocation = new Allocation{block, *offset, req.size};
    return VK_SUCCESS;
}

// Accepts null. The block's range and the counters are updated before the allocation is deleted,
// since both read its fields.
void MemoryAllocator::FreeMemory(Allocation* allocation) {
    if (!allocation) {
        return;
    }
    std::scoped_lock lock{mutex};
    Block* block = allocation->block;
    block->sub.Free(allocation->offset);
    --allocation_count;
    allocation_bytes -= allocation->size;
    if (block->pool) {
        --block->pool->allocation_count;
        block->pool->allocation_bytes -= allocation->size;
    }
    delete allocation;
    // Dedicated blocks go with their resource; one empty shared block per type stays for reuse.
    if (!block->sub.Empty()) {
        return;
    }
    if (!block->dedicated) {
        // Looks for another empty block of the same pool, type and tiling class. If there is one,
        // this block goes; if not, it stays, so repeatedly freeing and allocating around a block
        // boundary does not reach the driver each time.
        const bool other_empty = std::any_of(blocks.begin(), blocks.end(), [block](const auto& b) {
            return b.get() != block && b->pool == block->pool && b->type == block->type &&
                   b->linear == block->linear && !b->dedicated && b->sub.Empty();
        });
        if (!other_empty) {
            return;
        }
    }
    // Release must precede the erase, which destroys the Block that ReleaseBlock reads.
    ReleaseBlock(block);
    std::erase_if(blocks, [block](const auto& b) { return b.get() == block; });
}

// Buffers always count as linear. If allocating or binding fails, the buffer is destroyed and both
// outputs become null, so the caller has nothing to clean up.
VkResult MemoryAllocator::CreateBuffer(const VkBufferCreateInfo& info,
                                       const AllocationCreateInfo& alloc, VkBuffer* buffer,
                                       Allocation** allocation, AllocationInfo* out_info) {
    VkResult r = Dispatch().vkCreateBuffer(device, &info, nullptr, buffer);
    if (r != VK_SUCCESS) {
        return r;
    }
    VkMemoryRequirements req{};
    Dispatch().vkGetBufferMemoryRequirements(device, *buffer, &req);
    r = AllocateMemory(req, alloc, true, allocation);
    if (r == VK_SUCCESS) {
        r = Dispatch().vkBindBufferMemory(device, *buffer, (*allocation)->block->memory,
                                          (*allocation)->offset);
        // The range goes back here because the shared failure path below destroys only the buffer;
        // when AllocateMemory itself failed there is no allocation to free.
        if (r != VK_SUCCESS) {
            FreeMemory(*allocation);
        }
    }
    if (r != VK_SUCCESS) {
        Dispatch().vkDestroyBuffer(device, *buffer, nullptr);
        *buffer = VK_NULL_HANDLE;
        *allocation = nullptr;
        return r;
    }
    if (out_info) {
        *out_info = GetAllocationInfo(*allocation);
    }
    return VK_SUCCESS;
}

VkResult MemoryAllocator::CreateImage(const VkImageCreateInfo& info,
                                      const AllocationCreateInfo& alloc, VkImage* image,
                                      Allocation** allocation, AllocationInfo* out_info) {
    VkResult r = Dispatch().vkCreateImage(device, &info, nullptr, image);
    if (r != VK_SUCCESS) {
        return r;
    }
    VkMemoryRequirements req{};
    Dispatch().vkGetImageMemoryRequirements(device, *image, &req);
    // Only VK_IMAGE_TILING_LINEAR images join the buffers' blocks; other tilings use the separate
    // set.
    r = AllocateMemory(req, alloc, info.tiling == VK_IMAGE_TILING_LINEAR, allocation);
    if (r == VK_SUCCESS) {
        r = Dispatch().vkBindImageMemory(device, *image, (*allocation)->block->memory,
                                         (*allocation)->offset);
        if (r != VK_SUCCESS) {
            FreeMemory(*allocation);
        }
    }
    if (r != VK_SUCCESS) {
        Dispatch().vkDestroyImage(device, *image, nullptr);
        *image = VK_NULL_HANDLE;
        *allocation = nullptr;
        return r;
    }
    if (out_info) {
        *out_info = GetAllocationInfo(*allocation);
    }
    return VK_SUCCESS;
}

// The buffer goes before its memory, as the range may be reused or the block released straight
// away. Either argument may be null.
void MemoryAllocator::DestroyBuffer(VkBuffer buffer, Allocation* allocation) {
    if (buffer) {
        Dispatch().vkDestroyBuffer(device, buffer, nullptr);
    }
    FreeMemory(allocation);
}

void MemoryAllocator::DestroyImage(VkImage image, Allocation* allocation) {
    if (image) {
        Dispatch().vkDestroyImage(device, image, nullptr);
    }
    FreeMemory(allocation);
}

// Takes no lock: the fields read do not change while the allocation lives, and a block with a live
// allocation is not released.
AllocationInfo MemoryAllocator::GetAllocationInfo(const Allocation* allocation) const {
    const Block* b = allocation->block;
    return AllocationInfo{b->type, b->memory, allocation->offset, allocation->size,
                          b->mapped ? static_cast<u8*>(b->mapped) + allocation->offset
                                    : nullptr};
}

// Offsets are relative to the allocation, while Vulkan wants them relative to the memory object.
// With an atom of 64 and an allocation at 256, offset 10 and size 20 cover 266..286, which widens
// to 256..320.
VkResult MemoryAllocator::FlushOrInvalidate(const Allocation* allocation, VkDeviceSize offset,
                                            VkDeviceSize size, bool flush) {
    const Block* b = allocation->block;
    if (memory_props.memoryTypes[b->type].propertyFlags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT) {
        return VK_SUCCESS;
    }
    if (offset >= allocation->size) {
        return VK_SUCCESS;
    }
    // VK_WHOLE_SIZE is the largest 64-bit value, so the minimum turns it into the rest of the
    // allocation.
    const VkDeviceSize length = std::min(size, allocation->size - offset);
    const VkDeviceSize start = AlignDown(allocation->offset + offset, non_coherent_atom);
    // Rounding up could pass the end of the block when its size is not a multiple of the atom;
    // Vulkan accepts an unaligned size if the range ends exactly at the end of the memory.
    const VkDeviceSize end = std::min(
        AlignUp(allocation->offset + offset + length, non_coherent_atom), b->sub.Size());
    const VkMappedMemoryRange range{VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE, nullptr, b->memory,
                                    start, end - start};
    return flush ? Dispatch().vkFlushMappedMemoryRanges(device, 1, &range)
                 : Dispatch().vkInvalidateMappedMemoryRanges(device, 1, &range);
}

VkResult MemoryAllocator::Flush(const Allocation* allocation, VkDeviceSize offset,
                                VkDeviceSize size) {
    return FlushOrInvalidate(allocation, offset, size, true);
}

VkResult MemoryAllocator::Invalidate(const Allocation* allocation, VkDeviceSize offset,
                                     VkDeviceSize size) {
    return FlushOrInvalidate(allocation, offset, size, false);
}

// `block_bytes` counts whole blocks and `allocation_bytes` the requested sizes, so their
// difference is memory held but not handed out.
AllocatorStatistics MemoryAllocator::GetStatistics() const {
    std::scoped_lock lock{mutex};
    AllocatorStatistics stats;
    stats.block_count = blocks.size();
    for (const auto& b : blocks) {
        stats.block_bytes += b->sub.Size();
    }
    stats.allocation_count = allocation_count;
    stats.allocation_bytes = allocation_bytes;
    return stats;
}

// Takes no device memory yet; the first allocation from the pool makes its first block. The
// returned pointer stays valid until DestroyPool or the allocator's end, as the list holds
// unique_ptrs.
MemoryPool* MemoryAllocator::CreatePool(u32 memory_type, VkDeviceSize block_size,
                                        bool ignore_granularity) {
    if (memory_type >= memory_props.memoryTypeCount || block_size == 0) {
        return nullptr;
    }
    std::scoped_lock lock{mutex};
    pools.push_back(std::make_unique<MemoryPool>(
        MemoryPool{memory_type, block_size, ignore_granularity}));
    return pools.back().get();
}

void MemoryAllocator::DestroyPool(MemoryPool* pool) {
    if (!pool) {
        return;
    }
    std::scoped_lock lock{mutex};
    ASSERT_MSG(pool->allocation_count == 0, "Destroying a memory pool with {} allocations",
               pool->allocation_count);
    // Even with no allocations left, a pool can hold the empty block FreeMemory keeps for reuse.
    // The predicate runs exactly once per element, so releasing inside it frees each block once.
    std::erase_if(blocks, [&](const auto& b) {
        if (b->pool != pool) {
            return false;
        }
        ReleaseBlock(b.get());
        return true;
    });
    // The pool goes last, after the blocks that point to it.
    std::erase_if(pools, [pool](const auto& p) { return p.get() == pool; });
}

// Block figures come from scanning the common list, while allocation figures come from the pool's
// own counters, so `pool` must not be null.
AllocatorStatistics MemoryAllocator::GetPoolStatistics(const MemoryPool* pool) const {
    std::scoped_lock lock{mutex};
    AllocatorStatistics stats;
    for (const auto& b : blocks) {
        if (b->pool == pool) {
            ++stats.block_count;
            stats.block_bytes += b->sub.Size();
        }
    }
    stats.allocation_count = pool->allocation_count;
    stats.allocation_bytes = pool->allocation_bytes;
    return stats;
}

} // namespace Render::Vk
