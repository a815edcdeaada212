#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>
#include "common/types.h"

namespace Render {
class Buffer;
class StreamBuffer;
enum class MemoryUsage : u8;
} // namespace Render

namespace Render::Vk {

class Instance;
class Scheduler;

/// A staging request's memory: a range of a pool buffer, which the caller does not own.
struct StagingAllocation {
    Buffer* buffer = nullptr;
    u64 offset = 0;
    u64 size = 0;         ///< as asked, not padded
    u8* mapped = nullptr; ///< host mapping plus offset, or null
    Render::MemoryUsage kind{};
};

/// Temporary GPU buffer memory of three kinds: DeviceLocal scratch, HostUncached uploads and
/// HostCached readbacks. Requests of up to 16 MiB come out of 16 MiB stream buffers tried in
/// rotation; larger ones, and those the caller keeps until FreeDeferred, get a dedicated buffer
/// that is reused for later requests of a similar size. Collect, once per frame, releases what
/// has been idle for long enough and the GPU has passed. Thread-safe (one recursive mutex).
class StagingBufferPool {
public:
    static constexpr u64 StreamBufferSize = 16ull << 20;
    static constexpr u64 MaxPooledSize = StreamBufferSize;
    static constexpr std::size_t KindCount = 3;

    StagingBufferPool(const Instance& instance, Scheduler& scheduler);
    ~StagingBufferPool();
    StagingBufferPool(const StagingBufferPool&) = delete;
    StagingBufferPool& operator=(const StagingBufferPool&) = delete;

    /// `dedicated`: served from a buffer of its own, held until FreeDeferred. `gpu_only`: used
    /// only by GPU work recorded in order, so space still in use by earlier work may be shared.
    /// The alignment applies to pooled requests; a dedicated buffer is used from offset 0.
    StagingAllocation Request(u64 size, Render::MemoryUsage kind, u64 alignment,
                              bool dedicated = false, bool gpu_only = false);
    /// Gives back what a dedicated request returned; it is reused once the GPU passes now.
    void FreeDeferred(const StagingAllocation& allocation);
    /// The per-frame step: ages the buffers, releases idle ones, updates the byte counters.
    void Collect();

    /// The two steps of Request, for callers with fixed arguments.
    StagingAllocation AllocateRoundRobin(Render::MemoryUsage kind, u64 size, u64 alignment,
                                         bool gpu_only);
    StagingAllocation Allocate(u64 size, Render::MemoryUsage kind, bool dedicated, bool gpu_only);

    /// Sizing of a new dedicated buffer and the largest one reused for a request.
    static u64 DedicatedSize(u64 size);
    static u64 ReuseBound(u64 size);

    /// What the pool holds now, for tests and reports.
    std::size_t StreamBufferCount(Render::MemoryUsage kind) const;
    std::vector<u64> DedicatedSizes(Render::MemoryUsage kind) const;
    u64 FrameCounter() const;

private:
    struct StreamEntry {
        std::unique_ptr<StreamBuffer> buffer;
        u64 frame = 0;
    };
    struct StreamSet {
        std::vector<StreamEntry> entries;
        std::size_t cursor = 0;
    };
    struct DedicatedEntry {
        std::unique_ptr<Buffer> buffer;
        u64 tick = 0;
        u64 frame = 0;
        bool held = false;
    };

    void TrimStreamPools(std::size_t kind);
    void TrimDedicated(std::size_t kind);
    static std::size_t Index(Render::MemoryUsage kind);

    const Instance& instance;
    Scheduler& scheduler;
    std::array<StreamSet, KindCount> stream_pools;
    std::array<std::vector<DedicatedEntry>, KindCount> dedicated_buffers;
    u64 frame_counter = 0;
    mutable std::recursive_mutex mutex;
};

} // namespace Render::Vk
