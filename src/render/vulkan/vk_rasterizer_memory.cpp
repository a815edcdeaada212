// Guest-memory notifications: the mapped ranges behind their gate, unmapping in its fixed
// order, CPU-write invalidation, and the memory work of the command processor.

#include "common/assert.h"
#include "common/logging/log.h"
#include "common/perf_counters.h"
#include "common/recursive_lock.h"
#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <vector>
#include "core/memory.h"
#include "render/buffer_cache/buffer.h"
#include "render/buffer_cache/copy_pool.h"
#include "render/vulkan/vk_instance.h"
#include "render/vulkan/vk_rasterizer_hooks.h"
#include "render/vulkan/vk_runtime.h"
#include "render/vulkan/vk_scheduler.h"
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

bool Rasterizer::OverlapsMapped(VAddr address, u64 size) const {
    if (size == 0 || address + size < address) {
        return false;
    }
    LockMapShared();
    const bool overlaps =
        boost::icl::intersects(mapped_ranges, Interval::right_open(address, address + size));
    UnlockMapShared();
    return overlaps;
}

void Rasterizer::MapMemory(VAddr address, u64 size) {
    mapping_generation.fetch_add(1);
    gpu_memory_generation.fetch_add(1);
    memory_generation.fetch_add(1);
    if (size != 0 && address + size > address) {
        ChangeMapped([&] { mapped_ranges.add(Interval::right_open(address, address + size)); });
    }
    buffer_cache->MapMemory(address, size);
}

void Rasterizer::UnmapMemory(VAddr address, u64 size) {
    mapping_generation.fetch_add(1);
    gpu_memory_generation.fetch_add(1);
    memory_generation.fetch_add(1);
    // No lock of ours is held while in-flight work drains; a draw thread never waits for
    // its own pipe.
    if (pipe && !CurrentRasterizerThread().draw_thread) {
        pipe->WaitDrained();
    }
    WaitQueuedProtections();
    buffer_cache->UnmapMemory(address, size);
    {
        // Images over the range go under the map mutex (the page table's writer is the
        // recording thread).
        const auto lock = LockMapMutex();
        texture_cache->UnmapMemory(address, size);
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
    // The game has not written these pages yet: a pending write-back's bytes there stay.
    texture_cache->InvalidateMemoryAhead(address, size);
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
    // Game threads say false; on the command or recording thread a read-back posted to the
    // command thread would wait for itself.
    InvalidateCpuWrite(address, size, page_host.IsRendererThread(), false);
}

bool Rasterizer::InvalidateCpuWrite(VAddr address, u64 size, bool renderer_thread,
                                    bool faulted) {
    namespace Perf = Common::Perf;
    memory_generation.fetch_add(1);
    if (!OverlapsMapped(address, size)) {
        return false;
    }
    {
        Perf::ScopedZone zone{Perf::ZoneKind::FaultBuffers};
        buffer_cache->InvalidateMemory(address, size, renderer_thread);
    }
    // With the pipe on, the draw thread holds the map mutex across its records: a write over
    // pages no image touches does not wait for it (the page counts are read without a lock).
    if (pipe && address + size <= TextureCache::AddressLimit) {
        const u64 first = address >> TextureCache::PageBits;
        const u64 last = (address + size - 1) >> TextureCache::PageBits;
        bool images = false;
        for (u64 page = first; page <= last && !images; ++page) {
            images = texture_cache->ImagesInPage(page) != 0;
        }
        if (!images) {
            return true;
        }
    }
    const auto lock = LockMapMutex();
    Perf::ScopedZone zone{Perf::ZoneKind::FaultImages};
    if (faulted) {
        // A faulting write: its extent past the address is not known.
        texture_cache->InvalidateFaultedMemory(address, size);
    } else {
        texture_cache->InvalidateMemory(address, size);
    }
    return true;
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

bool Rasterizer::PageHost::InvalidateMemory(VAddr address, u64 size, bool renderer_thread) {
    return rasterizer.InvalidateCpuWrite(address, size, renderer_thread, true);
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
// Bytes the GPU never wrote are filled and copied by the CPU in guest memory (through the
// checked backing calls, after the caches were told); anything else goes through the buffer
// cache's windows on the GPU.

bool Rasterizer::WriteGuestMemory(VAddr address, const void* src, u64 size) {
    if (config.guest.writer) {
        if (!IsMapped(address, size)) {
            return false;
        }
        return config.guest.writer(config.guest.context, address, static_cast<const u8*>(src),
                                   size);
    }
    Core::MemoryManager* const memory = config.memory ? config.memory : Core::TryGetMemoryManager();
    return memory && memory->TryWriteBacking(address, static_cast<const u8*>(src), size);
}

bool Rasterizer::IsGuestBacked(VAddr address, u64 size) {
    if (!IsMapped(address, size)) {
        return false;
    }
    if (config.guest.writer) {
        return !config.guest.backed || config.guest.backed(config.guest.context, address, size);
    }
    Core::MemoryManager* const memory = config.memory ? config.memory : Core::TryGetMemoryManager();
    return memory && memory->IsBacked(address, size);
}

void Rasterizer::FillBuffer(VAddr address, u32 num_bytes, u32 value, bool is_gds) {
    memory_generation.fetch_add(1);
    gpu_memory_generation.fetch_add(1);
    if (((address | num_bytes) & 3) != 0) {
        // The game's packet: a skip, not a stop.
        NoteSkippedDraw("F", "fill not a multiple of 4 bytes", address);
        return;
    }
    if (is_gds) {
        FillGds(static_cast<u32>(address), num_bytes, value);
        return;
    }
    // A fill that starts at a colour or depth target's metadata clears every layer of it, even
    // one of no bytes.
    texture_cache->MarkMetaCleared(address);
    if (num_bytes == 0) {
        return;
    }
    if (buffer_cache->IsRegionGpuModified(address, num_bytes)) {
        BufferCache::ObtainResult out;
        buffer_cache->ObtainBuffer(out, address, num_bytes, true, false, false);
        runtime.FillBuffer(*out.buffer, out.offset, num_bytes, value);
        return;
    }
    // Written a chunk at a time: a range that runs into memory not backed gets none of it.
    if (!IsGuestBacked(address, num_bytes)) {
        NoteSkippedDraw("F", "fill of memory not backed", address);
        return;
    }
    InvalidateCpuWrite(address, num_bytes, page_host.IsRendererThread(), false);
    constexpr u32 Chunk = 64 << 10;
    std::vector<u32> words(std::min(num_bytes, Chunk) / 4, value);
    for (u64 done = 0; done < num_bytes;) {
        const u64 part = std::min<u64>(num_bytes - done, Chunk);
        if (!WriteGuestMemory(address + done, words.data(), part)) {
            NoteSkippedDraw("F", "fill of memory not backed", address + done);
            return;
        }
        done += part;
    }
}

void Rasterizer::FillGds(u32 offset, u32 num_bytes, u32 value) {
    if (((offset | num_bytes) & 3) != 0 || offset > BufferCache::GdsBufferSize ||
        num_bytes > BufferCache::GdsBufferSize - offset) {
        NoteSkippedDraw("F", "GDS fill outside the GDS", offset);
        return;
    }
    if (num_bytes != 0) {
        runtime.FillBuffer(buffer_cache->GdsBuffer(), offset, num_bytes, value);
    }
}

void Rasterizer::InlineData(VAddr dst, VAddr src, u32 num_bytes, bool dst_is_gds,
                            bool src_is_gds) {
    memory_generation.fetch_add(1);
    gpu_memory_generation.fetch_add(1);
    if (num_bytes == 0) {
        return;
    }
    const auto gds_fits = [&](VAddr offset) {
        return offset <= BufferCache::GdsBufferSize &&
               num_bytes <= BufferCache::GdsBufferSize - offset;
    };
    if ((dst_is_gds && !gds_fits(dst)) || (src_is_gds && !gds_fits(src))) {
        NoteSkippedDraw("F", "copy outside the GDS", dst);
        return;
    }
    // An image at the source may hold bytes the GPU drew that guest memory has not seen yet
    // (nothing marks its pages): such a copy is done on the GPU, from the image.
    const bool image_at_source =
        !src_is_gds &&
        texture_cache->FindImageFromRange(src, num_bytes, false).index != Common::SlotId::Invalid;
    if (!dst_is_gds && !src_is_gds && !image_at_source &&
        !buffer_cache->IsRegionGpuModified(dst, num_bytes) &&
        !buffer_cache->IsRegionGpuModified(src, num_bytes)) {
        CopyGuestMemory(dst, src, num_bytes);
        return;
    }
    Buffer* source = &buffer_cache->GdsBuffer();
    u64 source_offset = src;
    Buffer* const arena = image_at_source ? buffer_cache->GetArena(src, num_bytes) : nullptr;
    if (arena) {
        // In its arena, never a stream copy of guest memory: the upload brings in the image.
        buffer_cache->EnsureResident(*arena, src >> BufferCache::BlockBits,
                                     (src + num_bytes - 1) >> BufferCache::BlockBits);
        buffer_cache->UploadPages(*arena, src, num_bytes, false, true);
        source = arena;
        source_offset = src - arena->CpuAddr();
    } else if (!src_is_gds) {
        BufferCache::ObtainResult out;
        buffer_cache->ObtainBuffer(out, src, num_bytes, false, true, false);
        source = out.buffer;
        source_offset = out.offset;
    }
    Buffer* destination = &buffer_cache->GdsBuffer();
    u64 destination_offset = dst;
    if (!dst_is_gds) {
        // A texture at the destination takes its contents from the GPU's copy before its next
        // use.
        texture_cache->MarkBufferWrittenAt(dst);
        BufferCache::ObtainResult out;
        buffer_cache->ObtainBuffer(out, dst, num_bytes, true, true, false);
        destination = out.buffer;
        destination_offset = out.offset;
    }
    const VkBufferCopy region{source_offset, destination_offset, num_bytes};
    runtime.CopyBuffer(*source, *destination, {&region, 1});
}

struct Rasterizer::GuestCopy {
    Rasterizer& rasterizer;
    VAddr src;
    VAddr dst;
    std::atomic<bool> failed{false};
};

// One chunk: the source bytes into the chunk's place in the staging bytes, then on to the
// destination. On the copy pool's threads too.
void Rasterizer::CopyGuestChunk(void* context, VAddr address, u8* staging, u64 size) {
    auto& copy = *static_cast<GuestCopy*>(context);
    const VAddr to = copy.dst + (address - copy.src);
    if (!copy.rasterizer.ReadGuestMemory(address, staging, size) ||
        !copy.rasterizer.WriteGuestMemory(to, staging, size)) {
        copy.failed.store(true, std::memory_order_relaxed);
    }
}

void Rasterizer::CopyGuestMemory(VAddr dst, VAddr src, u32 num_bytes) {
    constexpr u64 PoolMin = 64 << 10;
    // The staging bytes a call of the pool copies through.
    constexpr u64 Stretch = 8 << 20;
    if (!IsMapped(src, num_bytes) || !IsMapped(dst, num_bytes)) {
        NoteSkippedDraw("F", "copy of memory not mapped", src);
        return;
    }
    // Copied in chunks, some on other threads: a destination that runs into memory not backed
    // gets none of them.
    if (!IsGuestBacked(dst, num_bytes)) {
        NoteSkippedDraw("F", "copy of memory not backed", src);
        return;
    }
    InvalidateCpuWrite(dst, num_bytes, page_host.IsRendererThread(), false);
    // Chunks of overlapping ranges would read what other chunks write: those are copied here a
    // stretch at a time, each read whole before it is written, the stretches in the order
    // that reads every source byte before it is overwritten.
    const bool overlap = src < dst + num_bytes && dst < src + num_bytes;
    const bool backward = overlap && dst > src;
    CopyPool& pool = config.guest.copies ? *config.guest.copies : CopyPool::Get();
    const u64 stretches = (u64{num_bytes} + Stretch - 1) / Stretch;
    const auto staging = std::make_unique_for_overwrite<u8[]>(std::min<u64>(num_bytes, Stretch));
    GuestCopy copy{*this, src, dst};
    for (u64 k = 0; k < stretches && !copy.failed.load(std::memory_order_relaxed); ++k) {
        const u64 offset = (backward ? stretches - 1 - k : k) * Stretch;
        const u64 size = std::min<u64>(num_bytes - offset, Stretch);
        if (num_bytes < PoolMin || overlap) {
            CopyGuestChunk(&copy, src + offset, staging.get(), size);
        } else {
            pool.Copy(&CopyGuestChunk, &copy, src + offset, staging.get(), size);
        }
    }
    if (copy.failed.load(std::memory_order_relaxed)) {
        NoteSkippedDraw("F", "copy of memory not backed", src);
    }
}

std::optional<u32> Rasterizer::ReadGdsAfterIdle(u32 byte_offset) {
    if (byte_offset > BufferCache::GdsBufferSize - 4) {
        return std::nullopt;
    }
    if (!gds_readback) {
        gds_readback = std::make_unique<Buffer>(instance, 0, 4, Render::MemoryUsage::HostCached,
                                                "GDS readback");
    }
    const VkBufferCopy region{byte_offset, 0, 4};
    runtime.CopyBuffer(buffer_cache->GdsBuffer(), *gds_readback, {&region, 1});
    const u64 tick = scheduler.CurrentTick();
    scheduler.Flush();
    scheduler.Wait(tick);
    gds_readback->SyncMapped(0, 4);
    u32 value;
    std::memcpy(&value, gds_readback->MappedData(), 4);
    return value;
}

void Rasterizer::OcclusionEvent(VAddr address, u32 num_render_backends) {
    constexpr u64 Written = u64{1} << 63;
    const u32 slots = std::min<u32>(num_render_backends, 16);
    repeat.valid = false; // a query begins or ends between the draws
    const auto write_slot = [&](u32 slot, u64 value) {
        const VAddr at = address + 16 * u64{slot};
        if (WriteGuestMemory(at, &value, 8)) {
            buffer_cache->Tracker().ClearGpuModified(at, 8);
        }
    };
    if (!occlusion_running) {
        occlusion_running = true;
        for (u32 i = 0; i < slots; ++i) {
            write_slot(i, Written);
        }
        scheduler.BeginOcclusionQuery();
        return;
    }
    occlusion_running = false;
    Scheduler::OcclusionQueries queries = scheduler.EndOcclusionQuery();
    // The guest reads a result at once: the count of the last query that ended here, or
    // visible for an address never measured.
    const u64 count = FindOcclusionResult(address).value_or(1);
    for (u32 i = 0; i < slots; ++i) {
        write_slot(i, i == 0 ? count | Written : Written);
    }
    if (queries.pool) {
        scheduler.DeferPriorityOperation(
            MakeOcclusionResultTask(instance.GetDevice(), queries.pool, std::move(queries.indices),
                                    queries.incomplete ? 1 : 0, address));
    }
}

bool Rasterizer::CanPrefetchCompute() const {
    return !pipe && pipeline_cache && pipeline_cache->TranslatesOnThreads();
}

void Rasterizer::PrefetchCompute(std::span<const u32, AmdGpu::NumComputeRegs> regs) {
    namespace Regs = AmdGpu::Regs;
    if (!CanPrefetchCompute() || !config.guest_memory) {
        return;
    }
    // The game's registers and code: every address below the 40-bit space, every read checked.
    constexpr u64 Limit = u64{1} << 40;
    AmdGpu::GuestMemory& memory = *config.guest_memory;
    const u64 program = (u64{regs[Regs::COMPUTE_PGM_LO - Regs::ComputeBase]} |
                         u64{regs[Regs::COMPUTE_PGM_HI - Regs::ComputeBase] & 0xFF} << 32)
                        << 8;
    if (program == 0 || program >= Limit) {
        return;
    }
    // The first instruction carries the distance to the binary information in its literal.
    std::array<u32, 2> first{};
    if (!memory.Read(program, first.data(), sizeof(first)) || first[0] != 0xBEEB03FF) {
        return;
    }
    const u64 header = program + (u64{first[1]} * 2 + 2) * 4;
    std::array<u8, 32> block{};
    if (header + block.size() > Limit || !memory.Read(header, block.data(), block.size()) ||
        std::memcmp(block.data(), "OrbShdr", 7) != 0) {
        return;
    }
    u32 length_word = 0;
    std::memcpy(&length_word, block.data() + 8, 4);
    const u64 length = length_word >> 8;
    if (length == 0 || program + length >= Limit) {
        return;
    }
    pipeline_cache->PrefetchCompute(regs);
}

} // namespace Render::Vk
