/*
 * Destroys GPU images, buffers and allocations on a worker thread, once the GPU can no longer be
 * using them. Push stamps an entry with the frame count and time; when enough of either has
 * passed, the worker gives it the current GPU tick as its gate and frees it after that tick is
 * done. One mutex guards the queue, the flags and the tick queries, while the counters are atomics
 * readable without it. Drain skips the waiting, so the GPU must already be finished with whatever
 * is queued.
 */
#include "render/vulkan/deferred_free.h"

#include <chrono>
#include "common/logging/log.h"
#include "common/thread.h"
#include "render/vulkan/memory_block_use.h"

namespace Render {

namespace {

// How often the worker looks again at a front entry that is not due yet.
constexpr auto PollInterval = std::chrono::milliseconds{4};
constexpr s64 SlowFreeNs = 20'000'000;

} // namespace

DeferredFree& DeferredFree::Get() {
    static DeferredFree instance;
    return instance;
}

DeferredFree::DeferredFree(Clock clock_)
    : clock{clock_ ? std::move(clock_) : Clock{Common::SteadyNowNs}} {
    worker = std::jthread([this](std::stop_token stop) { Run(stop); });
}

DeferredFree::~DeferredFree() {
    // Must come before the stop request, because Run returns on a stop even with entries left in
    // the queue.
    Drain();
    worker.request_stop();
    worker.join();
}

// Fixes the size while the allocation still exists. Free subtracts this same size later, so each
// entry has to pass through here exactly once.
void DeferredFree::Count(PendingFree& entry) {
    if (entry.allocation && entry.allocator) {
        const Vk::AllocationInfo info = entry.allocator->GetAllocationInfo(entry.allocation);
        entry.size = info.size;
        entry.memory = info.memory;
    }
    pending_count.fetch_add(1, std::memory_order_relaxed);
    pending_bytes.fetch_add(entry.size, std::memory_order_relaxed);
}

void DeferredFree::Push(PendingFree entry) {
    Count(entry);
    entry.frame = frame_count.load(std::memory_order_acquire);
    entry.time = clock();
    // Zero means no gate tick has been assigned yet.
    entry.gate = 0;
    {
        std::scoped_lock lock{mutex};
        queue.push_back(entry);
    }
    work.notify_one();
}

void DeferredFree::FreeNow(PendingFree entry) {
    Count(entry);
    Free(entry);
}

void DeferredFree::Drain() {
    std::unique_lock lock{mutex};
    drain = true;
    work.notify_all();
    // An empty queue is not enough: the worker removes an entry before freeing it, and busy covers
    // that gap.
    idle.wait(lock, [this] { return queue.empty() && !busy; });
    drain = false;
}

void DeferredFree::SetTickQueries(CurrentTickQuery current_tick, TickDoneQuery tick_done) {
    std::scoped_lock lock{mutex};
    current_tick_query = std::move(current_tick);
    tick_done_query = std::move(tick_done);
}

void DeferredFree::AdvanceFrame() {
    frame_count.fetch_add(1, std::memory_order_acq_rel);
}

u64 DeferredFree::PendingCount() const {
    return pending_count.load(std::memory_order_relaxed);
}

u64 DeferredFree::PendingBytes() const {
    return pending_bytes.load(std::memory_order_relaxed);
}

// Called with the mutex held and a non-empty queue. Without a current-tick query entries are due
// at once.
bool DeferredFree::FrontDue() {
    if (drain || !current_tick_query) {
        return true;
    }
    PendingFree& front = queue.front();
    if (front.gate == 0) {
        const u64 frames = frame_count.load(std::memory_order_acquire);
        const s64 now = clock();
        const auto eligible = [&](const PendingFree& e) {
            return frames >= e.frame + FramesBeforeGate || now - e.time >= NsBeforeGate;
        };
        if (!eligible(front)) {
            return false;
        }
        // One tick for everything that became eligible together.
        const u64 gate = current_tick_query();
        for (PendingFree& e : queue) {
            if (e.gate != 0) {
                continue;
            }
            if (!eligible(e)) {
                // Entries are in push order, so the ones behind are normally younger still. If the
                // first three are eligible at tick 40, all three get gate 40.
                break;
            }
            e.gate = gate;
        }
    }
    return !tick_done_query || tick_done_query(front.gate);
}

void DeferredFree::Run(std::stop_token stop) {
    Common::SetCurrentThreadName("VantorEmberlin:DeferredFree");
    std::unique_lock lock{mutex};
    while (!stop.stop_requested()) {
        if (!work.wait(lock, stop, [this] { return !queue.empty(); })) {
            return;
        }
        while (!queue.empty()) {
            if (!FrontDue()) {
                // Wakes early for a drain; otherwise the front is checked again after the
                // interval.
                work.wait_for(lock, stop, PollInterval, [this] { return drain; });
                if (stop.stop_requested()) {
                    return;
                }
                continue;
            }
            const PendingFree entry = queue.front();
            queue.pop_front();
            busy = true;
            // Destruction can be slow, so it runs unlocked and Push is not held up.
            lock.unlock();
            Free(entry);
            lock.lock();
            busy = false;
        }
        idle.notify_all();
    }
}

void DeferredFree::Free(const PendingFree& e) {
    AddMemoryBlockUse(reinterpret_cast<u64>(e.memory), -static_cast<s64>(e.size));
    const s64 start = Common::SteadyNowNs();
    // With an allocator the memory goes along with its image or buffer; with only a device, just
    // the handles are destroyed.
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
    // Lowered after the destruction, so the pending figures include an entry still being freed.
    pending_count.fetch_sub(1, std::memory_order_relaxed);
    pending_bytes.fetch_sub(e.size, std::memory_order_relaxed);
    const s64 took = Common::SteadyNowNs() - start;
    if (took >= SlowFreeNs) {
        LOG_WARNING(Render_Vulkan, "Slow GPU memory free: {} of {} MB took {} ms",
                    e.image ? "image" : "buffer", e.size >> 20, took / 1'000'000);
    }
}

} // namespace Render
