/*
 * Hands out staging memory in two ways: small requests are cut from shared stream buffers, larger
 * or dedicated ones get a whole buffer. Buffers are kept per memory kind and reused under the
 * scheduler's ticks, though gpu_only requests may share one with pending work. Collect is the
 * pool's clock: it advances the frame counter that stamps each use, then releases buffers both
 * long idle and free on the GPU. Request holds the mutex while calling functions that lock it
 * again, so one thread must be able to take it twice.
 */
#include "render/vulkan/vk_staging_buffer_pool.h"

#include <algorithm>
#include <bit>
#include "common/alignment.h"
#include "common/assert.h"
#include "render/buffer_cache/buffer.h"
#include "render/vulkan/vk_scheduler.h"
#include "render/vulkan/vk_scheduler_report.h"

namespace Render::Vk {

namespace {

constexpr u64 MinGranularity = 64ull << 10;
// The most buffers one Collect drops from each list, so a large idle set goes over several calls.
constexpr std::size_t ReleasesPerCollect = 2;

// The idle limits count Collect calls, not time.
struct Thresholds {
    std::size_t crowded; ///< more stream buffers than this: the short idle time applies
    u64 stream_short;
    u64 stream_long;
    u64 dedicated;
};

constexpr Thresholds DeviceThresholds{4, 300, 3600, 300};
constexpr Thresholds HostThresholds{12, 1800, 72000, 600};

constexpr const Thresholds& ThresholdsOf(std::size_t kind) {
    return kind == 0 ? DeviceThresholds : HostThresholds;
}

constexpr Render::MemoryUsage KindOf(std::size_t index) {
    return static_cast<Render::MemoryUsage>(index);
}

} // namespace

StagingBufferPool::StagingBufferPool(const Instance& instance_, Scheduler& scheduler_)
    : instance{instance_}, scheduler{scheduler_} {}

StagingBufferPool::~StagingBufferPool() {
    // Each buffer hands its memory to the deferred free, so nothing waits for the GPU here.
    for (std::size_t kind = KindCount; kind-- > 0;) {
        dedicated_buffers[kind].clear();
    }
    for (auto& set : stream_pools) {
        set.entries.clear();
    }
}

std::size_t StagingBufferPool::Index(Render::MemoryUsage kind) {
    const auto index = static_cast<std::size_t>(kind);
    ASSERT_MSG(index < KindCount, "Staging memory of kind {} is not pooled", index);
    return index;
}

// Rounds up in steps of a quarter of the size's leading power of two, at least 64 KiB, so close
// sizes share a buffer size. For 1,100,000 bytes the power is 1,048,576, the step 262,144 and the
// result 1,310,720.
u64 StagingBufferPool::DedicatedSize(u64 size) {
    const u64 granularity = std::max(MinGranularity, std::bit_floor(size) / 4);
    // A zero-byte request still gets one granule: Vulkan has no empty buffers.
    return std::max(Common::AlignUp(size, granularity), granularity);
}

// The largest buffer a request may reuse, which keeps small requests off huge buffers. Rounding
// can add more than a quarter: 100,000 bytes get a 131,072-byte buffer, past the 125,000 of the
// second term, and without the first term the same request could not take it again.
u64 StagingBufferPool::ReuseBound(u64 size) {
    return std::max(DedicatedSize(size), size + size / 4);
}

StagingAllocation StagingBufferPool::Request(u64 size, Render::MemoryUsage kind, u64 alignment,
                                             bool dedicated, bool gpu_only) {
    std::scoped_lock lock{mutex};
    if (size <= MaxPooledSize && !dedicated) {
        return AllocateRoundRobin(kind, size, alignment, gpu_only);
    }
    return Allocate(size, kind, dedicated, gpu_only);
}

StagingAllocation StagingBufferPool::AllocateRoundRobin(Render::MemoryUsage kind, u64 size,
                                                        u64 alignment, bool gpu_only) {
    ASSERT_MSG(size <= MaxPooledSize, "Pooled staging request of {:#x} bytes", size);
    std::scoped_lock lock{mutex};
    StreamSet& set = stream_pools[Index(kind)];
    const std::size_t n = set.entries.size();
    std::size_t chosen = n;
    u64 offset = 0;
    for (std::size_t i = 0; i < n; ++i) {
        // Starts at the buffer that served last and wraps: with three entries and cursor 2 the
        // order is 2, 0, 1.
        const std::size_t index = (set.cursor + i) % n;
        const auto result = set.entries[index].buffer->Allocate(size, alignment, false);
        if (result.ok) {
            set.cursor = chosen = index;
            offset = result.offset;
            break;
        }
    }
    if (chosen == n && gpu_only && n > 0) {
        // Work recorded in order on the scheduler may share what earlier work still uses.
        chosen = (set.cursor + 1) % n;
        offset = 0;
    } else if (chosen == n) {
        // No entry had room, so the set grows and n becomes the new entry's index.
        set.entries.push_back(
            {std::make_unique<StreamBuffer>(instance, scheduler, kind, StreamBufferSize),
             frame_counter});
        set.cursor = chosen = n;
        const auto result = set.entries[chosen].buffer->Allocate(size, alignment, false);
        ASSERT(result.ok);
        offset = result.offset;
    }
    StreamEntry& entry = set.entries[chosen];
    // Without this stamp TrimStreamPools would count a busy buffer as idle.
    entry.frame = frame_counter;
    StreamBuffer* buffer = entry.buffer.get();
    return {buffer, offset, size, buffer->MappedSize() ? buffer->MappedData() + offset : nullptr,
            kind};
}

StagingAllocation StagingBufferPool::Allocate(u64 size, Render::MemoryUsage kind, bool dedicated,
                                              bool gpu_only) {
    std::scoped_lock lock{mutex};
    auto& list = dedicated_buffers[Index(kind)];
    const u64 bound = ReuseBound(size);
    auto& semaphore = scheduler.GetMasterSemaphore();
    bool refreshed = false;
    DedicatedEntry* chosen = nullptr;
    for (DedicatedEntry& e : list) {
        const u64 bytes = e.buffer->SizeBytes();
        if (e.held || bytes < size || bytes > bound) {
            continue;
        }
        // The CPU may write into this memory, so the buffer's last tick must have been reached.
        // The known tick can lag behind the GPU; it is refreshed at most once a call, and only
        // when a fitting buffer looks busy.
        if (!gpu_only && e.tick > semaphore.KnownGpuTick()) {
            if (!refreshed) {
                semaphore.Refresh();
                refreshed = true;
            }
            if (e.tick > semaphore.KnownGpuTick()) {
                continue;
            }
        }
        // The smallest fitting buffer wins, leaving larger ones for larger requests.
        if (!chosen || bytes < chosen->buffer->SizeBytes()) {
            chosen = &e;
        }
    }
    if (!chosen) {
        list.push_back({std::make_unique<Buffer>(instance, 0, DedicatedSize(size), kind,
                                                 "StagingBufferPool:Dedicated"),
                        0, frame_counter, false});
        chosen = &list.back();
    }
    chosen->tick = scheduler.CurrentTick();
    chosen->frame = frame_counter;
    // A held buffer is passed over, whatever its tick, until FreeDeferred; the others become
    // reusable through their tick alone.
    chosen->held = dedicated;
    Buffer* buffer = chosen->buffer.get();
    return {buffer, 0, size, buffer->MappedSize() ? buffer->MappedData() : nullptr, kind};
}

void StagingBufferPool::FreeDeferred(const StagingAllocation& allocation) {
    std::scoped_lock lock{mutex};
    auto& list = dedicated_buffers[Index(allocation.kind)];
    const auto it = std::find_if(list.begin(), list.end(), [&](const DedicatedEntry& e) {
        return e.buffer.get() == allocation.buffer;
    });
    ASSERT_MSG(it != list.end() && it->held, "FreeDeferred on an allocation that is not held");
    it->held = false;
    // Stamped anew because work recorded since the allocation may use the buffer, while the tick
    // stored then may already have passed.
    it->tick = scheduler.CurrentTick();
    it->frame = frame_counter;
}

void StagingBufferPool::Collect() {
    std::scoped_lock lock{mutex};
    ++frame_counter;
    std::array<u64, KindCount> bytes{};
    // Trimming comes before the sum, so the published sizes are those of the buffers that remain.
    for (std::size_t kind = 0; kind < KindCount; ++kind) {
        TrimStreamPools(kind);
        TrimDedicated(kind);
        bytes[kind] = stream_pools[kind].entries.size() * StreamBufferSize;
        for (const DedicatedEntry& e : dedicated_buffers[kind]) {
            bytes[kind] += e.buffer->SizeBytes();
        }
    }
    g_staging_device_bytes.store(bytes[0], std::memory_order_relaxed);
    g_staging_upload_bytes.store(bytes[1], std::memory_order_relaxed);
    g_staging_readback_bytes.store(bytes[2], std::memory_order_relaxed);
}

void StagingBufferPool::TrimStreamPools(std::size_t kind) {
    const Thresholds& limits = ThresholdsOf(kind);
    StreamSet& set = stream_pools[kind];
    auto& semaphore = scheduler.GetMasterSemaphore();
    std::size_t released = 0;
    // Walks from the back, so an erase moves only entries already visited.
    for (std::size_t i = set.entries.size(); i-- > 0 && released < ReleasesPerCollect;) {
        // Worked out again after each release: with five device buffers idle for 300 frames one
        // goes, then four are no longer crowded and the limit becomes 3600.
        const u64 threshold =
            set.entries.size() > limits.crowded ? limits.stream_short : limits.stream_long;
        StreamEntry& entry = set.entries[i];
        if (frame_counter - entry.frame < threshold ||
            !semaphore.IsFree(entry.buffer->LastCommitTick())) {
            continue;
        }
        set.entries.erase(set.entries.begin() + static_cast<std::ptrdiff_t>(i));
        ++released;
        // An erase below the cursor shifts its buffer down by one; the cursor follows to stay on
        // it.
        if (i < set.cursor) {
            --set.cursor;
        } else if (i == set.cursor) {
            set.cursor = 0;
        }
    }
    if (set.cursor >= set.entries.size()) {
        set.cursor = 0;
    }
}

void StagingBufferPool::TrimDedicated(std::size_t kind) {
    const u64 threshold = ThresholdsOf(kind).dedicated;
    auto& list = dedicated_buffers[kind];
    auto& semaphore = scheduler.GetMasterSemaphore();
    std::size_t released = 0;
    for (auto it = list.begin(); it != list.end() && released < ReleasesPerCollect;) {
        // Age alone is not enough: a held buffer still belongs to its caller, and an unfinished
        // tick means the GPU may still use it.
        if (!it->held && frame_counter - it->frame >= threshold && semaphore.IsFree(it->tick)) {
            it = list.erase(it);
            ++released;
        } else {
            ++it;
        }
    }
}

std::size_t StagingBufferPool::StreamBufferCount(Render::MemoryUsage kind) const {
    std::scoped_lock lock{mutex};
    return stream_pools[Index(kind)].entries.size();
}

std::vector<u64> StagingBufferPool::DedicatedSizes(Render::MemoryUsage kind) const {
    std::scoped_lock lock{mutex};
    std::vector<u64> sizes;
    for (const DedicatedEntry& e : dedicated_buffers[Index(kind)]) {
        // These are the rounded buffer sizes, not the sizes requested.
        sizes.push_back(e.buffer->SizeBytes());
    }
    return sizes;
}

u64 StagingBufferPool::FrameCounter() const {
    std::scoped_lock lock{mutex};
    return frame_counter;
}

} // namespace Render::Vk
