#pragma once

#include <atomic>
#include "common/types.h"
#include "render/vulkan/vk_common.h"

namespace Render::Vk {

class Instance;

/// GPU progress in ticks: a timeline semaphore that every submission signals with its tick,
/// the current tick (the next submission's) and the highest value seen on the GPU. Tick t is
/// complete when t <= the GPU tick; tick 0 is complete from the start. Lock-free.
class Semaphore {
public:
    explicit Semaphore(const Instance& instance);
    ~Semaphore();
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    VkSemaphore Handle() const { return semaphore; }
    VkDevice GetDevice() const { return device; }

    /// The tick of work recorded now and not yet submitted.
    u64 CurrentTick() const { return current_tick.load(std::memory_order_acquire); }
    /// The GPU tick as last read, without asking Vulkan.
    u64 KnownGpuTick() const { return gpu_tick.load(std::memory_order_acquire); }
    /// Takes the current tick for a submission and advances it.
    u64 NextTick() { return current_tick.fetch_add(1, std::memory_order_acq_rel); }

    /// Whether tick t is complete, refreshing once when the known value is too low.
    bool IsFree(u64 tick) {
        if (tick <= KnownGpuTick()) {
            return true;
        }
        Refresh();
        return tick <= KnownGpuTick();
    }

    /// Raises the GPU tick to the semaphore's counter; it never moves back.
    void Refresh();
    /// Returns once the GPU tick is at least tick.
    void Wait(u64 tick);
    /// Waits at most timeout_ns; true when the GPU tick reached tick.
    bool WaitFor(u64 tick, u64 timeout_ns);

private:
    VkDevice device;
    VkSemaphore semaphore = VK_NULL_HANDLE;
    std::atomic<u64> gpu_tick{0};
    std::atomic<u64> current_tick{1};
};

} // namespace Render::Vk
