// Guest-memory notifications: the mapped ranges behind their gate, unmapping in its fixed
// order, CPU-write invalidation, and the memory work of the command processor.

#include "common/assert.h"
#include "common/logging/log.h"
#include "common/recursive_lock.h"
#include "core/memory.h"
#include "render/amdgpu/liverpool.h"
#include "render/vulkan/vk_rasterizer.h"

namespace Render::Vk {

namespace {

using Interval = boost::icl::interval<VAddr>;

} // namespace

// The gate's read side is recursive per thread: a thread already holding it (a fault taken
// inside a notification, say) counts one more hold and never waits for a writer.
void Rasterizer::LockMapShared() const {
    if (!Common::IncrementRecursiveLock(&mapped_mutex, Common::RecursiveLockKind::Shared)) {
        return;
    }
    std::unique_lock lock{mapped_mutex};
    mapped_cv.wait(lock, [this] { return !pending_map; });
    ++reader_count;
}

void Rasterizer::UnlockMapShared() const {
    if (!Common::DecrementRecursiveLock(&mapped_mutex, Common::RecursiveLockKind::Shared)) {
        return;
    }
    std::scoped_lock lock{mapped_mutex};
    if (--reader_count == 0) {
        mapped_cv.notify_all();
    }
}

template <typename F>
void Rasterizer::ChangeMapped(F&& change) {
    {
        std::unique_lock lock{mapped_mutex};
        mapped_cv.wait(lock, [this] { return !pending_map && reader_count == 0; });
        pending_map = true;
    }
    // Readers wait for the flag, so the set is changed without the mutex.
    change();
    {
        std::scoped_lock lock{mapped_mutex};
        pending_map = false;
    }
    mapped_cv.notify_all();
}

bool Rasterizer::IsMapped(VAddr address, u64 size) const {
    if (size == 0 || address + size < address) {
        return false;
    }
    LockMapShared();
    bool mapped = false;
    const auto it = mapped_ranges.find(address);
    // Adjacent ranges are joined, so the range is mapped when one interval holds all of it.
    if (it != mapped_ranges.end()) {
        mapped = it->lower() <= address && address + size <= it->upper();
    }
    UnlockMapShared();
    return mapped;
}

void Rasterizer::MapMemory(VAddr address, u64 size) {
    mapping_generation.fetch_add(1);
    memory_generation.fetch_add(1);
    if (size != 0 && address + size > address) {
        ChangeMapped([&] { mapped_ranges.add(Interval::right_open(address, address + size)); });
    }
    buffer_cache->MapMemory(address, size);
}

void Rasterizer::UnmapMemory(VAddr address, u64 size) {
    mapping_generation.fetch_add(1);
    memory_generation.fetch_add(1);
    // No lock of ours is held while in-flight work drains; a draw thread never waits for
    // its own pipe.
    if (pipe && !CurrentRasterizerThread().draw_thread) {
        pipe->WaitDrained();
    }
    WaitQueuedProtections();
    buffer_cache->UnmapMemory(address, size);
    {
        // Images over the range are dropped here under the map mutex once the texture cache
        // exists; the mutex is already taken so the protocol holds for it.
        const auto lock = LockMapMutex();
    }
    if (size != 0 && address + size > address) {
        ChangeMapped(
            [&] { mapped_ranges.subtract(Interval::right_open(address, address + size)); });
    }
}

bool Rasterizer::ReadGuestMemory(VAddr address, void* dst, u64 size) {
    if (!IsMapped(address, size)) {
        return false;
    }
    if (config.guest.reader) {
        config.guest.reader(config.guest.context, address, static_cast<u8*>(dst), size);
        return true;
    }
    Core::MemoryManager* const memory = config.memory ? config.memory : Core::TryGetMemoryManager();
    return memory && memory->CopyFromBacking(address, static_cast<u8*>(dst), size);
}

void Rasterizer::InvalidateMemoryFromFault(VAddr address, u64 size) {
    memory_generation.fetch_add(1);
    if (!IsMapped(address, size)) {
        return;
    }
    if (buffer_cache->IsRangeGpuModified(address, size)) {
        return;
    }
    buffer_cache->InvalidateMemory(address, size);
}

void Rasterizer::PrepareRange(VAddr address, u64 size) {
    buffer_cache->PrepareRange(address, size);
}

void Rasterizer::ReprotectRange(VAddr address, u64 size, bool read, bool write, bool execute) {
    buffer_cache->ReprotectRange(address, size, read, write, execute);
}

void Rasterizer::InvalidateMemory(VAddr address, u64 size) {
    memory_generation.fetch_add(1);
    buffer_cache->InvalidateMemory(address, size);
}

void Rasterizer::ReadBackMemory(VAddr address, u64 size) {
    buffer_cache->ReadBackMemory(address, size);
}

void Rasterizer::PrepareGuestWrite(VAddr address, u64 size) {
    if (buffer_cache->IsRangeGpuModified(address, size)) {
        buffer_cache->ReadMemory(address, size, true);
    }
}

void Rasterizer::ClearGpuModified(VAddr address, u64 size) {
    buffer_cache->Tracker().ClearGpuModified(address, size);
}

bool Rasterizer::PageHost::InvalidateMemory(VAddr address, u64 size, bool) {
    if (!rasterizer.IsMapped(address, size)) {
        return false;
    }
    rasterizer.memory_generation.fetch_add(1);
    rasterizer.buffer_cache->InvalidateMemory(address, size);
    return true;
}

void Rasterizer::PageHost::ReadMemory(VAddr address, u64 size, bool) {
    rasterizer.buffer_cache->ReadMemory(address, size, false);
}

bool Rasterizer::PageHost::IsRendererThread() const {
    return CurrentRasterizerThread().draw_thread || rasterizer.liverpool->IsGpuThread();
}

bool Rasterizer::PageHost::MustDrainBeforeFault() const {
    return rasterizer.pipe && rasterizer.liverpool->IsGpuThread();
}

// ---- Memory work of the command processor ----
// Fills, inline copies, GDS and occlusion queries are carried out once the buffer cache's GDS
// buffer and the occlusion queries are wired here; until then each is logged once.

void Rasterizer::FillBuffer(VAddr address, u32 num_bytes, u32 value, bool is_gds) {
    static std::atomic<bool> logged{false};
    if (!logged.exchange(true)) {
        LOG_WARNING(Render_Vulkan, "Buffer fills are not carried out yet ({} bytes at {:#x})",
                    num_bytes, address);
    }
}

void Rasterizer::FillGds(u32 offset, u32 num_bytes, u32 value) {
    static std::atomic<bool> logged{false};
    if (!logged.exchange(true)) {
        LOG_WARNING(Render_Vulkan, "GDS fills are not carried out yet ({} bytes at {:#x})",
                    num_bytes, offset);
    }
}

void Rasterizer::InlineData(VAddr dst, VAddr src, u32 num_bytes, bool dst_is_gds,
                            bool src_is_gds) {
    static std::atomic<bool> logged{false};
    if (!logged.exchange(true)) {
        LOG_WARNING(Render_Vulkan, "Inline copies are not carried out yet ({} bytes to {:#x})",
                    num_bytes, dst);
    }
}

std::optional<u32> Rasterizer::ReadGdsAfterIdle(u32 byte_offset) {
    return std::nullopt;
}

void Rasterizer::OcclusionEvent(VAddr address, u32 num_render_backends) {}

} // namespace Render::Vk
