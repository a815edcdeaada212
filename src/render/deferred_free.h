#pragma once

#include <deque>
#include <mutex>
#include "common/types.h"
#include "render/vulkan/vk_common.h"
#include "render/vulkan/vk_memory_allocator.h"

namespace Render {

/// A Vulkan buffer or image with its memory, to be destroyed once the GPU is done with it.
struct PendingFree {
    Vk::MemoryAllocator* allocator = nullptr;
    VkDevice device = VK_NULL_HANDLE;
    VkImage image = VK_NULL_HANDLE;
    VkBuffer buffer = VK_NULL_HANDLE;
    Vk::MemoryAllocator::Allocation* allocation = nullptr;
    u64 size = 0;
    VkDeviceMemory memory = VK_NULL_HANDLE;
};

/// Late release of GPU buffers and images, process-wide. Frees are kept until Drain, which the
/// instance runs at teardown once the device is idle; releasing them earlier, on a worker of
/// its own gated by frames and GPU ticks, is still to come.
class DeferredFree {
public:
    static DeferredFree& Get();

    /// Queues a free; the entry's allocation size and block are read from its allocator.
    void Push(PendingFree entry);
    /// Frees everything queued now. The caller makes sure the GPU no longer uses any of it.
    void Drain();

    u64 PendingCount() const;
    u64 PendingBytes() const;

private:
    mutable std::mutex mutex;
    std::deque<PendingFree> queue;
    u64 pending_bytes = 0;
};

} // namespace Render
