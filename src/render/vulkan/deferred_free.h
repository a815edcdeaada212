#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include "common/types.h"
#include "render/vulkan/vk_common.h"
#include "render/vulkan/vk_memory_allocator.h"

namespace Render {

/// A Vulkan buffer or image with its memory, to be destroyed once the GPU is done with it.
struct PendingFree {
    Vk::MemoryAllocator* allocator = nullptr;
    VkImage image = VK_NULL_HANDLE;
    VkBuffer buffer = VK_NULL_HANDLE;
    Vk::MemoryAllocator::Allocation* allocation = nullptr;
    /// The frame count when it was pushed.
    u64 frame = 0;
    /// When it was pushed, in ns of the steady clock.
    s64 time = 0;
    /// The scheduler tick the GPU must reach first; 0 while not yet chosen.
    u64 gate = 0;
    u64 size = 0;
    /// The device-memory block the allocation lives in, or null.
    VkDeviceMemory memory = VK_NULL_HANDLE;
    /// For a handle without an allocation (a sparse buffer): the device that destroys it.
    VkDevice device = VK_NULL_HANDLE;
};

/// Late release of GPU buffers and images, process-wide. Releasers push the handle and its
/// allocation; the worker thread destroys and frees each once two frames have been presented
/// (or 2 s have passed) and the GPU has reached the scheduler tick current at that moment.
class DeferredFree {
public:
    using CurrentTickQuery = std::function<u64()>;
    using TickDoneQuery = std::function<bool(u64)>;
    /// Now, in ns of a steady clock.
    using Clock = std::function<s64()>;

    static constexpr u64 FramesBeforeGate = 2;
    static constexpr s64 NsBeforeGate = 2'000'000'000;

    static DeferredFree& Get();

    /// Starts the worker. The process-wide instance reads the steady clock; another clock is
    /// for instances of one's own.
    explicit DeferredFree(Clock clock = {});
    /// Drains, then stops and joins the worker.
    ~DeferredFree();
    DeferredFree(const DeferredFree&) = delete;
    DeferredFree& operator=(const DeferredFree&) = delete;

    /// Queues a free; the entry's allocation size and block are read from its allocator.
    void Push(PendingFree entry);
    /// Frees the entry on the calling thread at once: the caller has waited for the GPU to
    /// finish everything that could use it.
    void FreeNow(PendingFree entry);
    /// Frees everything pending now, whatever its gate, and returns once the queue is empty
    /// and the worker idle. The caller makes sure the GPU no longer uses any of it.
    void Drain();
    /// Replaces both queries; with none installed a free is done as soon as the worker sees it.
    void SetTickQueries(CurrentTickQuery current_tick, TickDoneQuery tick_done);
    /// One more frame handed to the presenter.
    void AdvanceFrame();
    /// The frames AdvanceFrame counted so far.
    u64 FrameCount() const { return frame_count.load(std::memory_order_acquire); }

    u64 PendingCount() const;
    u64 PendingBytes() const;

private:
    /// Whether the front entry may be freed now; the mutex is held.
    bool FrontDue();
    /// Reads the entry's size and block from its allocator and counts it as pending.
    void Count(PendingFree& entry);
    void Run(std::stop_token stop);
    void Free(const PendingFree& entry);

    std::mutex mutex;
    std::condition_variable_any work;
    std::condition_variable idle;
    std::deque<PendingFree> queue;
    CurrentTickQuery current_tick_query;
    TickDoneQuery tick_done_query;
    std::atomic<u64> frame_count{0};
    std::atomic<u64> pending_count{0};
    std::atomic<u64> pending_bytes{0};
    bool busy = false;
    bool drain = false;
    Clock clock;
    std::jthread worker;
};

} // namespace Render
