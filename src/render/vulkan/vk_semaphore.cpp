/*
 * Tracks GPU progress through a Vulkan timeline semaphore and caches the highest counter value
 * read from it. A wait tries the cached tick first, then one fresh counter read, and blocks in
 * Vulkan only when both are too low. Refresh is the only writer of the cached tick, so threads
 * that poll and threads that wait meet in its compare-exchange.
 */
#include "render/vulkan/vk_semaphore.h"

#include <limits>
#include "common/assert.h"
#include "render/vulkan/vk_device_lost.h"
#include "render/vulkan/vk_instance.h"

namespace Render::Vk {

Semaphore::Semaphore(const Instance& instance) : device{instance.GetDevice()} {
    const VkSemaphoreTypeCreateInfo type{VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO, nullptr,
                                         VK_SEMAPHORE_TYPE_TIMELINE, 0};
    // The chained type makes this a timeline semaphore; without it Vulkan creates a binary one,
    // which has no counter to read or wait on. Its initial value 0 matches gpu_tick, and the first
    // submission takes tick 1.
    const VkSemaphoreCreateInfo info{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO, &type, 0};
    const VkResult r = Dispatch().vkCreateSemaphore(device, &info, nullptr, &semaphore);
    ASSERT_MSG(r == VK_SUCCESS, "Failed to create master semaphore: {}", ResultName(r));
}

Semaphore::~Semaphore() {
    if (semaphore) {
        Dispatch().vkDestroySemaphore(device, semaphore, nullptr);
    }
}

void Semaphore::Refresh() {
    while (true) {
        u64 known = gpu_tick.load(std::memory_order_acquire);
        u64 counter = 0;
        const VkResult r = Dispatch().vkGetSemaphoreCounterValue(device, semaphore, &counter);
        if (r != VK_SUCCESS) {
            if (r == VK_ERROR_DEVICE_LOST) {
                ReportDeviceLost();
            }
            ASSERT_MSG(false, "Failed to get master semaphore value: {}", ResultName(r));
        }
        if (counter < known) {
            return;
        }
        // A failed exchange means another thread changed the tick after the load. With known 5 and
        // counter 8, a thread that stores 9 first makes this fail, and the next pass starts from 9
        // instead of overwriting it with 8.
        if (gpu_tick.compare_exchange_strong(known, counter, std::memory_order_acq_rel)) {
            return;
        }
    }
}

void Semaphore::Wait(u64 tick) {
    WaitFor(tick, std::numeric_limits<u64>::max());
}

bool Semaphore::WaitFor(u64 tick, u64 timeout_ns) {
    if (KnownGpuTick() >= tick) {
        return true;
    }
    Refresh();
    if (KnownGpuTick() >= tick) {
        return true;
    }
    const VkSemaphoreWaitInfo info{VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO, nullptr, 0, 1,
                                   &semaphore, &tick};
    while (true) {
        const VkResult r = Dispatch().vkWaitSemaphores(device, &info, timeout_ns);
        if (r == VK_SUCCESS) {
            break;
        }
        if (r == VK_TIMEOUT && timeout_ns != std::numeric_limits<u64>::max()) {
            return false;
        }
        if (r == VK_ERROR_DEVICE_LOST) {
            ReportDeviceLost();
            ASSERT_MSG(false, "Device lost while waiting for the GPU");
        }
        // Only a time-out may be waited out again; the wait has none, so any other result
        // is a driver failure that no retry mends.
        if (r != VK_TIMEOUT) {
            ASSERT_MSG(false, "Failed to wait for the master semaphore: {}", ResultName(r));
        }
    }
    // The Vulkan wait does not touch gpu_tick, so without this read KnownGpuTick would still
    // report the old value after a successful wait.
    Refresh();
    return true;
}

} // namespace Render::Vk
