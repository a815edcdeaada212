/*
 * Collects Vulkan images, buffers and bare allocations in a locked queue and destroys them
 * together in Drain. Push looks up the allocation's size and memory block, and Drain subtracts
 * that same size from the block's recorded use before releasing the resource.
 */
#include "render/deferred_free.h"

#include "render/vulkan/memory_block_use.h"

namespace Render {

DeferredFree& DeferredFree::Get() {
    static DeferredFree instance;
    return instance;
}

void DeferredFree::Push(PendingFree entry) {
    if (entry.allocation && entry.allocator) {
        const Vk::AllocationInfo info = entry.allocator->GetAllocationInfo(entry.allocation);
        entry.size = info.size;
        entry.memory = info.memory;
    }
    std::scoped_lock lock{mutex};
    pending_bytes += entry.size;
    queue.push_back(entry);
}

void DeferredFree::Drain() {
    std::deque<PendingFree> taken;
    {
        std::scoped_lock lock{mutex};
        // Swapping the queue out under the lock lets the destroy calls run without it; a Push that
        // comes after the swap waits for none of them and is kept for the next Drain.
        taken.swap(queue);
        pending_bytes = 0;
    }
    for (const PendingFree& e : taken) {
        AddMemoryBlockUse(reinterpret_cast<u64>(e.memory), -static_cast<s64>(e.size));
        if (e.allocator) {
            if (e.image) {
                e.allocator->DestroyImage(e.image, e.allocation);
            } else if (e.buffer) {
                e.allocator->DestroyBuffer(e.buffer, e.allocation);
            } else if (e.allocation) {
                e.allocator->FreeMemory(e.allocation);
            }
        } else if (e.device) {
            if (e.image) {
                Vk::Dispatch().vkDestroyImage(e.device, e.image, nullptr);
            }
            if (e.buffer) {
                Vk::Dispatch().vkDestroyBuffer(e.device, e.buffer, nullptr);
            }
        }
    }
}

u64 DeferredFree::PendingCount() const {
    std::scoped_lock lock{mutex};
    return queue.size();
}

u64 DeferredFree::PendingBytes() const {
    std::scoped_lock lock{mutex};
    return pending_bytes;
}

} // namespace Render
