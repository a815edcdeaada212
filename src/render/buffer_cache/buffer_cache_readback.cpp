// Readbacks: bringing what the GPU wrote back into guest memory, on the thread that faulted
// (through the GPU command thread, in order with the draws), ahead of time through the
// writer thread, or by a synchronous download; the readback prefetch and its report.

#include <algorithm>
#include <chrono>
#include <boost/range/iterator_range.hpp>
#include <fmt/format.h>
#include "common/alignment.h"
#include "common/ab_variant.h"
#include "common/assert.h"
#include "common/env_switch.h"
#include "common/logging/log.h"
#include "common/perf.h"
#include "common/thread.h"
#include "render/buffer_cache/buffer_cache.h"
#include "render/vulkan/vk_runtime.h"
#include "render/vulkan/vk_scheduler.h"

namespace Render {

namespace {

// Guest memory the GPU has written comes back in three stages: the written ranges are copied into
// host-cached staging memory at a scheduler tick, that tick is waited for, then the bytes are
// written to guest memory and the pages' GPU-modified marks cleared. A shared readback record
// links the stages, so the thread that records the copy need not be the one that delivers it. The
// record's mutex settles which thread delivers, its stale flag stops delivery, and delivery_mutex
// keeps two deliveries apart. Windows that faulted are remembered, and PrefetchReadbacks copies
// them ahead, skipping for a while those that went stale.
constexpr u64 WindowAlign = 512 << 10;
// Faults outside the noted bindings are counted by blocks of 1 << 16 bytes; the report's text says
// 64 KB, so the two must change together.
constexpr u64 FaultBlockBits = 16;
// Nanoseconds: a window with no fault for more than 5 s is dropped from the prefetch list.
constexpr u64 WindowLife = 5'000'000'000;
constexpr u64 ReportPeriod = 10'000'000'000;
// When the list is full, a new faulting window is still read back but not remembered, until an
// older one expires.
constexpr std::size_t MaxWindows = 64;

// Each thread has its own value, so AttributeWriteToShader sees only a hash set on the same
// thread; 0 means that no shader is credited.
thread_local u64 binding_compute_shader = 0;

u64 NowNs() {
    return static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count());
}

bool PrefetchEnabled() {
    static const bool on = Common::IsEnvSwitchOn("VANTOR_PREFETCH_READBACKS", true);
    return on;
}

u64 PrefetchFlushGapNs() {
    // Read once, in microseconds. Unset gives 1000, which the return below turns into 1,000,000
    // ns, or 1 ms.
    static const u64 gap = [] {
        const auto text = Common::GetEnvSwitch("VANTOR_PREFETCH_FLUSH_US");
        if (!text) {
            return u64{1000};
        }
        // Leading digits; text without any gives 0.
        const s64 value = Common::ParseEnvNumber(*text).value_or(0);
        // A negative number becomes 0, and with a gap of 0 the time test in PrefetchReadbacks
        // passes on every call.
        return value < 0 ? u64{0} : static_cast<u64>(value);
    }();
    return gap * 1000;
}

// The upper limit of 127 keeps 2 * backoff + 1 in BackOffWindow at 255 or less, so its cast to u8
// can't wrap. A cap of 0 means that windows are never skipped.
u8 BackoffCap() {
    static const u8 cap =
        static_cast<u8>(std::clamp<s64>(Common::GetEnvSwitchNumber("VANTOR_PREFETCH_BACKOFF", 31),
                                        0, 127));
    return cap;
}

// Both ranges are half-open: [0, 4) and [4, 8) touch but don't overlap.
bool Overlaps(VAddr a0, VAddr a1, VAddr b0, VAddr b1) {
    return a0 < b1 && b0 < a1;
}

/// Region mutexes of the existing tracker regions of [start, end), locked in ascending order.
class RegionLocks {
public:
    // Since every holder locks in the same ascending order, two of them with overlapping ranges
    // can't deadlock. An empty range returns first, as end - 1 would wrap for an end of 0.
    RegionLocks(PageTracker& tracker, VAddr start, VAddr end) {
        if (start >= end) {
            return;
        }
        const u64 first = start >> PageTracker::RegionBits;
        // The last byte decides, so a range ending exactly on a region border doesn't lock the
        // region after it.
        const u64 last = (end - 1) >> PageTracker::RegionBits;
        for (u64 index = first; index <= last; ++index) {
            if (PageTracker::Region* const region = tracker.FindRegion(index)) {
                region->mutex.lock();
                regions.push_back(region);
            }
        }
    }
    ~RegionLocks() {
        for (auto it = regions.rbegin(); it != regions.rend(); ++it) {
            (*it)->mutex.unlock();
        }
    }
    // A copy would unlock the same mutexes a second time.
    RegionLocks(const RegionLocks&) = delete;
    RegionLocks& operator=(const RegionLocks&) = delete;

    const boost::container::small_vector<PageTracker::Region*, 4>& Regions() const {
        return regions;
    }

private:
    boost::container::small_vector<PageTracker::Region*, 4> regions;
};

/// Calls fn(region offset, size) for the part of [start, end) inside the region.
template <typename Fn>
void ForPartIn(const PageTracker::Region& region, VAddr start, VAddr end, Fn&& fn) {
    const VAddr lo = std::max(start, region.base);
    const VAddr hi = std::min(end, region.base + PageTracker::RegionSize);
    // Where the range misses the region, hi - lo would wrap to a huge size.
    if (lo < hi) {
        fn(lo - region.base, hi - lo);
    }
}

} // namespace

void BufferCache::SetBindingComputeShader(u64 hash) {
    binding_compute_shader = hash;
}

// Widens a range to the 512 KB block around its start, so that neighbouring faults share one
// window and the exact comparisons of window bounds match. Address 0x12345000 with size 0x1000
// gives [0x12300000, 0x12380000); address 0x1237F000 with size 0x2000 runs past the block and
// gives [0x12300000, 0x12381000). The result never leaves the arena.
std::pair<VAddr, VAddr> BufferCache::ReadbackWindowOf(const Buffer& arena, VAddr address,
                                                      u64 size) {
    const VAddr base = arena.CpuAddr();
    const VAddr arena_end = base + arena.SizeBytes();
    const VAddr w0 = std::max(base, address & ~(WindowAlign - 1));
    const VAddr w1 = std::min(arena_end, std::max(address + size, w0 + WindowAlign));
    return {w0, w1};
}

bool BufferCache::OnGpuThread() const {
    // Without the command processor's ordered commands every readback runs on the caller.
    return !post_ordered || (on_gpu_thread && on_gpu_thread());
}

// Turns one run of pages into copies of just the parts found in written_ranges, packed into
// staging from offset total on, each start rounded to 64 bytes. Copies of 100 and 8 bytes from a
// total of 0 get offsets 0 and 128, and 192 is returned. Offsets are still relative to an
// allocation the caller has yet to make.
u64 BufferCache::AddReadbackRun(const Buffer& arena, VAddr r0, VAddr r1, u64 total,
                                boost::container::small_vector<ReadbackCopy, 8>& copies) {
    const auto run = boost::icl::interval<VAddr>::right_open(r0, r1);
    for (const auto& range : boost::make_iterator_range(written_ranges.equal_range(run))) {
        const VAddr c0 = std::max(r0, range.lower());
        const VAddr c1 = std::min(r1, range.upper());
        if (c0 >= c1) {
            continue;
        }
        copies.push_back({c0 - arena.CpuAddr(), total, c1 - c0});
        total += Common::AlignUp(c1 - c0, u64{64});
    }
    // From here the ranges are recorded only in copies: a later collection won't find them, so the
    // caller must deliver the bytes or add the ranges back as DiscardReadback does. Subtracting
    // waits until the loop is over because the loop iterates over the same set.
    written_ranges.subtract(run);
    g_gpu_clear_generation.fetch_add(1, std::memory_order_relaxed);
    return total;
}

// Returns the staging bytes needed, or 0 when there is nothing to copy. A page yields a copy only
// if it is marked GPU-modified and also has a part in written_ranges. The page bits stay set; they
// are cleared once the bytes are in guest memory.
u64 BufferCache::CollectGpuModifiedRuns(const Buffer& arena, VAddr address, u64 size,
                                        boost::container::small_vector<ReadbackCopy, 8>& copies) {
    // Runs of GPU-modified pages, region by region under its mutex; then their copies.
    boost::container::small_vector<std::pair<VAddr, VAddr>, 8> runs;
    const VAddr end = address + size;
    for (VAddr at = address; at < end;) {
        const u64 index = at >> PageTracker::RegionBits;
        const VAddr base = index << PageTracker::RegionBits;
        const VAddr part_end = std::min(end, base + PageTracker::RegionSize);
        PageTracker::Region* const region = tracker.FindRegion(index);
        // A summary of 0 lets a region without GPU-modified pages be passed over without taking
        // its mutex.
        if (region && region->gpu_summary.load(std::memory_order_relaxed) != 0) {
            std::scoped_lock lock{region->mutex};
            const u64 first = (at - base) >> PageTracker::PageBits;
            const u64 last = (part_end - 1 - base) >> PageTracker::PageBits;
            for (u64 page = first; page <= last; ++page) {
                // One bit per page in 64-bit words: page 70 is bit 6 of word 1.
                const u64 bits = region->gpu_modified[page / 64].load(std::memory_order_relaxed);
                if (!((bits >> (page % 64)) & 1)) {
                    continue;
                }
                // The first and last pages are clipped to the request, so a range starting in the
                // middle of a page doesn't copy what lies before it.
                const VAddr p0 = std::max(at, base + (page << PageTracker::PageBits));
                const VAddr p1 = std::min(part_end, base + ((page + 1) << PageTracker::PageBits));
                // The list outlives the region loop, so pages on both sides of a region border
                // join into one run too.
                if (!runs.empty() && runs.back().second == p0) {
                    runs.back().second = p1;
                } else {
                    runs.emplace_back(p0, p1);
                }
            }
        }
        at = part_end;
    }
    u64 total = 0;
    for (const auto& [r0, r1] : runs) {
        total = AddReadbackRun(arena, r0, r1, total, copies);
    }
    return total;
}

// Records the copy into the current command buffer but doesn't submit it; the caller must see to a
// flush before anyone waits for the tick. An empty result means that no written bytes were found
// in the window, and nothing was registered.
BufferCache::ReadbackRef BufferCache::StartReadback(Buffer& arena, VAddr w0, VAddr w1) {
    auto readback = std::make_shared<Readback>();
    readback->arena_base = arena.CpuAddr();
    readback->start = w0;
    readback->end = w1;
    const u64 total = CollectGpuModifiedRuns(arena, w0, w1 - w0, readback->copies);
    if (total == 0) {
        return {};
    }
    // This allocation has to last until some thread has read it, so it is held until
    // PruneReadbacks passes it to FreeDeferred.
    readback->staging = runtime.staging_pool.Request(total, MemoryUsage::HostCached, 0, true);
    boost::container::small_vector<VkBufferCopy, 8> regions;
    for (ReadbackCopy& copy : readback->copies) {
        // The offset becomes absolute in the staging buffer, as the copy command needs;
        // ApplyReadback subtracts staging.offset again because it reads from the allocation's own
        // mapped pointer.
        copy.staging_offset += readback->staging.offset;
        regions.push_back({copy.arena_offset, copy.staging_offset, copy.size});
    }
    readback->tick = scheduler.CurrentTick();
    runtime.CopyBuffer(arena, *readback->staging.buffer, {regions.data(), regions.size()});
    // Being in this list lets MarkReadbacksStale reach the readback. The bounds are widened along
    // with it, or the early return there could miss the new window.
    live_readbacks.push_back(readback);
    live_lowest = std::min(live_lowest, w0);
    live_highest = std::max(live_highest, w1);
    g_gpu_clear_generation.fetch_add(1, std::memory_order_relaxed);
    return readback;
}

// Waits for the copy, writes it to guest memory and clears the window's marks. For a faulting
// thread, true means that guest memory holds the bytes, even if the writer thread put them there
// first; for the writer thread, true means that it did the delivery itself. False leaves the
// readback unfinished or discarded, and the caller needs another way to get the data.
bool BufferCache::ApplyReadback(Readback& rb, bool by_writer) {
    // The writer thread has already waited for the tick, in slices that let it stop.
    if (!by_writer) {
        scheduler.GetMasterSemaphore().Wait(rb.tick);
    }
    std::scoped_lock lock{rb.mutex};
    if (rb.written) {
        return !by_writer;
    }
    if (rb.discarded || rb.stale.load(std::memory_order_acquire)) {
        return false;
    }
    // From here to the region update no other delivery runs: a newer readback of an
    // overlapping window exists only once this one was marked stale, so it either landed
    // before (and this one now sees the mark and writes nothing) or lands after this one.
    std::scoped_lock delivery{delivery_mutex};
    // Looked at again because the mark may have been set while this thread waited for
    // delivery_mutex.
    if (rb.stale.load(std::memory_order_acquire)) {
        return false;
    }
    const Vk::StagingAllocation& staging = rb.staging;
    // Host-cached Vulkan memory need not be coherent, so it is synced before the first read.
    staging.buffer->SyncMapped(staging.offset, staging.size);
    // Paired with the decrement after the loop; a return added in between would leave the count
    // raised for good.
    g_guest_writes_in_progress.fetch_add(1, std::memory_order_acq_rel);
    const VAddr dead = g_dead_particle_half.load(std::memory_order_acquire);
    for (const ReadbackCopy& copy : rb.copies) {
        const VAddr c = rb.arena_base + copy.arena_offset;
        const VAddr d = c + copy.size;
        // Points at the byte that belongs to address c, so deliver can index it by the distance
        // from c.
        const u8* const source = staging.mapped + (copy.staging_offset - staging.offset);
        // An image write-back still pending over these pages would land over them later.
        const auto deliver = [&](VAddr from, u64 size) {
            YieldWriteBackPages(from, size);
            writer(reader_context, from, source + (from - c), size);
        };
        if (dead == 0) {
            deliver(c, copy.size);
            continue;
        }
        // The retired particle half holds dead data: never written back.
        if (c < dead) {
            deliver(c, std::min(d, dead) - c);
        }
        // A copy spanning the whole half is delivered in two parts, [c, dead) and [dead +
        // ParticleHalfSize, d). One lying inside it delivers nothing, yet its pages are still
        // cleared below with the rest of the window.
        if (d > dead + ParticleHalfSize) {
            const VAddr from = std::max(c, dead + ParticleHalfSize);
            deliver(from, d - from);
        }
    }
    g_guest_writes_in_progress.fetch_sub(1, std::memory_order_acq_rel);
    bool success;
    {
        // The last look at the stale mark and the clearing of the page bits happen under the same
        // region locks. If the mark is seen, the bits stay set, so the pages still count as
        // GPU-modified and will be read back again.
        RegionLocks regions{tracker, rb.start, rb.end};
        success = !rb.stale.load(std::memory_order_acquire);
        if (success) {
            for (PageTracker::Region* region : regions.Regions()) {
                // The whole window is cleared, not just the copied parts: marked pages with no
                // written range had nothing to bring back.
                ForPartIn(*region, rb.start, rb.end, [&](u64 offset, u64 size) {
                    tracker.ClearGpuModified(*region, offset, size);
                });
            }
        }
    }
    if (success) {
        rb.written = true;
        rb.by_writer = by_writer;
    }
    return success;
}

// Gives up on a readback and puts its ranges back into written_ranges, undoing what AddReadbackRun
// took out, so the next copy of the window includes them. Finished readbacks are left alone: a
// delivered one must not be listed as written again. The staging memory is released later by
// PruneReadbacks.
void BufferCache::DiscardReadback(Readback& rb) {
    std::scoped_lock lock{rb.mutex};
    if (rb.written || rb.discarded) {
        return;
    }
    for (const ReadbackCopy& copy : rb.copies) {
        const VAddr c = rb.arena_base + copy.arena_offset;
        written_ranges.add(boost::icl::interval<VAddr>::right_open(c, c + copy.size));
    }
    rb.discarded = true;
}

// Cancels delivery of every live readback that overlaps the range. It takes no readback mutex, so
// a delivery may be under way; ApplyReadback rechecks the flag for that reason.
void BufferCache::MarkReadbacksStale(VAddr address, u64 size) {
    // Pruning only sets this flag, and the bounds are worked out again at the next use. Until then
    // they are too wide, which costs a walk over the list but misses nothing.
    if (live_bounds_dirty) {
        live_lowest = ~VAddr{0};
        live_highest = 0;
        for (const ReadbackRef& rb : live_readbacks) {
            live_lowest = std::min(live_lowest, rb->start);
            live_highest = std::max(live_highest, rb->end);
        }
        live_bounds_dirty = false;
    }
    // With no live readbacks the recomputed bounds are ~0 and 0, so this returns at once. The
    // bounds are only an outer hull, hence the test of each window below.
    if (address >= live_highest || live_lowest >= address + size) {
        return;
    }
    for (const ReadbackRef& rb : live_readbacks) {
        if (Overlaps(rb->start, rb->end, address, address + size)) {
            rb->stale.exchange(true, std::memory_order_acq_rel);
        }
    }
}

// Windows are matched by their exact bounds; if the window has expired from the list, nothing
// happens.
void BufferCache::BackOffWindow(const Readback& rb, bool success) {
    for (ReadbackWindow& window : readback_windows) {
        if (window.start == rb.start && window.end == rb.end) {
            if (success) {
                window.backoff = 0;
            } else {
                // Repeated failures give 1, 3, 7, 15 and 31 skipped passes, then stay at 31 with
                // the default cap. One success starts the series over.
                window.backoff = std::min<u8>(BackoffCap(), static_cast<u8>(2 * window.backoff + 1));
                window.skips = window.backoff;
            }
            return;
        }
    }
}

// Drops delivered and discarded readbacks from the live list. Those delivered by the writer thread
// get their success counted here, as no faulting thread has done it; for discarded ones the
// failure was counted by whoever discarded them.
void BufferCache::PruneReadbacks() {
    std::erase_if(live_readbacks, [&](const ReadbackRef& rb) {
        std::unique_lock lock{rb->mutex};
        if (!rb->written && !rb->discarded) {
            return false;
        }
        if (rb->written) {
            readback_stats.delivered_early += rb->by_writer;
            // ahead_accounted makes each made-ahead readback count once for its window, whichever
            // of the several places gets to it first.
            if (rb->made_ahead && !rb->ahead_accounted) {
                rb->ahead_accounted = true;
                lock.unlock();
                BackOffWindow(*rb, true);
            }
        }
        // Another thread may still hold a reference, but ApplyReadback returns at its written or
        // discarded test before it touches the staging memory.
        runtime.staging_pool.FreeDeferred(rb->staging);
        live_bounds_dirty = true;
        return true;
    });
}

// Finishes each unfinished readback that overlaps [w0, w1): delivered if possible, otherwise
// discarded. It has to come before a new collection over the window, because pending readbacks
// hold ranges that were taken out of written_ranges.
void BufferCache::CompleteReadbacks(VAddr w0, VAddr w1) {
    const auto pending = [&](Readback& rb) {
        std::scoped_lock lock{rb.mutex};
        return !rb.written && !rb.discarded && Overlaps(rb.start, rb.end, w0, w1);
    };
    const u64 tick = scheduler.CurrentTick();
    for (const ReadbackRef& rb : live_readbacks) {
        // A tick at or past the current one belongs to a copy not submitted yet, and waiting for
        // it below would never end. One flush submits all such copies, so the loop stops there.
        if (pending(*rb) && rb->tick >= tick) {
            scheduler.Flush();
            break;
        }
    }
    for (const ReadbackRef& rb : live_readbacks) {
        if (!pending(*rb)) {
            continue;
        }
        // A readback already stale is dropped without waiting for the GPU. One that goes stale
        // during the wait fails inside ApplyReadback and is treated the same way.
        const bool failed = rb->stale.load(std::memory_order_acquire) || !ApplyReadback(*rb, false);
        bool account = false;
        {
            std::scoped_lock lock{rb->mutex};
            if (rb->made_ahead && !rb->ahead_accounted) {
                rb->ahead_accounted = true;
                account = true;
            }
        }
        if (failed) {
            DiscardReadback(*rb);
        }
        if (account) {
            BackOffWindow(*rb, !failed);
        }
    }
}

// Looks up the arena holding both the first and the last byte; size must not be 0. Callers must
// handle null, which is the result when no single arena holds the range and none of its pages is
// marked GPU-modified.
Buffer* BufferCache::ReadbackArena(VAddr address, u64 size) {
    Buffer* const arena = arenas.Find(address);
    if (arena && arena == arenas.Find(address + size - 1)) {
        return arena;
    }
    // Memory no window holds was never written by the GPU; a range over two is migrated.
    if (!tracker.IsRangeGpuModified(address, size)) {
        return nullptr;
    }
    return GetArena(address, size);
}

// Copies, waits for the GPU and writes the bytes, all on the calling thread. Unfinished readbacks
// over the range must be completed first: their ranges are missing from written_ranges and
// wouldn't be copied here.
void BufferCache::DownloadRange(Buffer& arena, VAddr address, u64 size) {
    boost::container::small_vector<ReadbackCopy, 8> copies;
    const u64 total = CollectGpuModifiedRuns(arena, address, size, copies);
    if (total == 0) {
        return;
    }
    const Vk::StagingAllocation staging =
        runtime.staging_pool.Request(total, MemoryUsage::HostCached, 0);
    boost::container::small_vector<VkBufferCopy, 8> regions;
    for (ReadbackCopy& copy : copies) {
        copy.staging_offset += staging.offset;
        regions.push_back({copy.arena_offset, copy.staging_offset, copy.size});
    }
    runtime.CopyBuffer(arena, *staging.buffer, {regions.data(), regions.size()});
    // Read before the flush, while it still names the command buffer that holds the copy.
    const u64 tick = scheduler.CurrentTick();
    scheduler.Flush();
    scheduler.Wait(tick);
    staging.buffer->SyncMapped(staging.offset, total);
    // The newest bytes: no older readback may write between these and the clear.
    std::scoped_lock delivery{delivery_mutex};
    for (const ReadbackCopy& copy : copies) {
        YieldWriteBackPages(arena.CpuAddr() + copy.arena_offset, copy.size);
        writer(reader_context, arena.CpuAddr() + copy.arena_offset,
               staging.mapped + (copy.staging_offset - staging.offset), copy.size);
    }
    tracker.ClearGpuModified(address, size);
}

// Reads back the whole window around the range, so nearby faults find their pages already
// delivered. Older readbacks finish first, then the download brings what is left in
// written_ranges.
void BufferCache::SyncDownload(VAddr address, u64 size) {
    if (Buffer* const arena = ReadbackArena(address, size)) {
        const auto [w0, w1] = ReadbackWindowOf(*arena, address, size);
        CompleteReadbacks(w0, w1);
        DownloadRange(*arena, w0, w1 - w0);
        return;
    }
    // No one window can hold the range (too large): window by window.
    for (VAddr at = address; at < address + size;) {
        // Steps to the next arena granule border, so each part lies in one granule and a single
        // lookup serves it.
        const VAddr granule_end = ((at >> DenseArenas::GranuleBits) + 1) << DenseArenas::GranuleBits;
        const u64 part = std::min(address + size, granule_end) - at;
        // A granule that no arena holds has nothing to bring back and is stepped over.
        if (Buffer* const window = arenas.Find(at)) {
            CompleteReadbacks(at, at + part);
            DownloadRange(*window, at, part);
        }
        at += part;
    }
}

// Blocks until the command has run on the GPU thread, so fn may capture the caller's locals by
// reference, as ReadMemory does.
void BufferCache::RunOrdered(Common::UniqueFunction<void> fn) {
    // The completion byte: 1 when the command ran; 2 when it was dropped unrun.
    struct Completion {
        std::atomic<u8> byte{0};
    } completion;
    struct Guard {
        Completion* completion;
        Common::UniqueFunction<void> fn;
        Guard(Completion* c, Common::UniqueFunction<void> f) : completion{c}, fn{std::move(f)} {}
        // A moved-from guard has no completion, so destroying it while the function object is
        // passed along doesn't report a dropped command.
        Guard(Guard&& other) noexcept
            : completion{std::exchange(other.completion, nullptr)}, fn{std::move(other.fn)} {}
        ~Guard() {
            // Still set only if the call never finished; without this signal the waiting thread
            // would sleep forever.
            if (completion) {
                completion->byte.store(2, std::memory_order_release);
                completion->byte.notify_one();
            }
        }
        void operator()() {
            fn();
            // Taken out before signalling, so the destructor can't later write 2 into a completion
            // whose stack frame may be gone.
            Completion* const c = std::exchange(completion, nullptr);
            c->byte.store(1, std::memory_order_release);
            c->byte.notify_one();
        }
    };
    post_ordered(Common::UniqueFunction<void>{Guard{&completion, std::move(fn)}});
    completion.byte.wait(0, std::memory_order_acquire);
    ASSERT_MSG(completion.byte.load(std::memory_order_acquire) == 1,
               "A readback's ordered command ended without running");
}

void BufferCache::SyncDownloadOnGpuThread(VAddr address, u64 size) {
    RunOrdered([this, address, size] { SyncDownload(address, size); });
}

// Credits a fault to the smallest noted binding that contains it. With 1 MB bound at 0x100000 and
// 64 KB at 0x180000, a fault at 0x181000 counts for the second.
void BufferCache::WriteBindingFault(VAddr a) {
    std::scoped_lock lock{written_binding_mutex};
    WrittenBinding* best = nullptr;
    u64 best_size = ~u64{0};
    for (auto& [address, binding] : written_bindings) {
        // The map is walked in ascending address order, so no later binding can contain the fault.
        if (address > a) {
            break;
        }
        if (a < address + binding.largest && binding.largest < best_size) {
            best = &binding;
            best_size = binding.largest;
        }
    }
    if (best) {
        ++best->faults;
        best->lowest_fault = std::min(best->lowest_fault, a);
        best->highest_fault = std::max(best->highest_fault, a);
    } else {
        ++faults_outside_bindings;
        // Rounds down to the block start: 0x1234567 is counted under 0x1230000.
        ++faults_by_block[a & ~((u64{1} << FaultBlockBits) - 1)];
    }
}

// Counts writes by the current compute shader to the blocks the last report picked out. It does
// nothing until a report has found such blocks.
void BufferCache::AttributeWriteToShader(VAddr address, VAddr end) {
    const u64 shader = binding_compute_shader;
    if (shader == 0 || most_faulted_blocks[0] == 0) {
        return;
    }
    for (const VAddr block : most_faulted_blocks) {
        // The array is filled from the front, so the first 0 ends it.
        if (block == 0) {
            break;
        }
        if (Overlaps(address, end, block, block + (u64{1} << FaultBlockBits))) {
            std::scoped_lock lock{written_binding_mutex};
            ++faults_by_shader[{block, shader}];
        }
    }
}

void BufferCache::NoteWriteBinding(VAddr address, u64 size) {
    // Bindings under 64 KB aren't noted, and binding the same range twice in a row counts once.
    if (size < (64 << 10) || last_binding_noted == std::pair<VAddr, u64>{address, size}) {
        return;
    }
    last_binding_noted = {address, size};
    std::scoped_lock lock{written_binding_mutex};
    WrittenBinding& binding = written_bindings[address];
    binding.largest = std::max(binding.largest, size);
    ++binding.binds;
}

// The GPU-thread half of a fault: finds a readback that already covers the window or records and
// submits a new one, and returns it for the faulting thread to wait on. Empty means there is
// nothing to wait for: no arena, no written bytes, or a stale read that was handed off.
BufferCache::ReadbackRef BufferCache::FindOrStartReadback(u64 request_ns, VAddr a, u64 n,
                                                          bool is_write) {
    const u64 now = NowNs();
    readback_stats.take_up_ns += now > request_ns ? now - request_ns : 0;
    ++readback_stats.take_ups;
    PruneReadbacks();
    WriteBindingFault(a);
    Buffer* const arena = ReadbackArena(a, n);
    if (!arena) {
        return {};
    }
    // Plain names rather than a structured binding: the lambdas below capture them.
    const auto window_range = ReadbackWindowOf(*arena, a, n);
    const VAddr w0 = window_range.first;
    const VAddr w1 = window_range.second;
    Vk::Semaphore& semaphore = scheduler.GetMasterSemaphore();
    semaphore.Refresh();
    const u64 current = scheduler.CurrentTick();
    const u64 gpu = semaphore.KnownGpuTick();
    // The current tick is still being recorded, so current - 1 is the newest that can be
    // submitted: with current 10 and the GPU at 7, two are in flight. The comparison keeps the
    // subtraction from wrapping.
    readback_stats.in_flight += current - 1 > gpu ? current - 1 - gpu : 0;
    const u64 serial = scheduler.CommandBufferSerial();
    // Only for the report: counts faults where the command buffer being recorded has no tracked
    // use of the window and no untracked upload.
    if (runtime.untracked_upload_serial != serial &&
        !arena->UseTracker().Overlaps(w0 - arena->CpuAddr(), w1 - arena->CpuAddr(), serial)) {
        ++readback_stats.untouched;
    }
    const auto window = std::find_if(readback_windows.begin(), readback_windows.end(),
                                     [&](const auto& w) { return w.start == w0 && w.end == w1; });
    if (window != readback_windows.end()) {
        window->last_fault_ns = now;
    } else if (readback_windows.size() < MaxWindows) {
        readback_windows.push_back({w0, w1, now, 0, 0});
    }
    // A matching copy may still sit in the command buffer being recorded. Without the flush, the
    // faulting thread would wait for a tick nobody has submitted.
    const bool unsubmitted = std::any_of(live_readbacks.begin(), live_readbacks.end(),
                                         [&](const ReadbackRef& rb) {
                                             std::scoped_lock lock{rb->mutex};
                                             return !rb->written && !rb->discarded &&
                                                    Overlaps(rb->start, rb->end, w0, w1) &&
                                                    rb->tick >= current;
                                         });
    if (unsubmitted) {
        scheduler.Flush();
    }
    ReadbackRef result;
    for (const ReadbackRef& rb : live_readbacks) {
        std::unique_lock lock{rb->mutex};
        // Only a readback that covers the whole window will do; partial overlaps are finished by
        // CompleteReadbacks below.
        if (rb->written || rb->discarded || rb->stale.load(std::memory_order_acquire) ||
            rb->start > w0 || rb->end < w1) {
            continue;
        }
        ++readback_stats.waited_for_existing;
        // A fault that can use the made-ahead copy shows the prefetch was worthwhile, so its
        // window's backoff is reset.
        const bool account = rb->made_ahead && !rb->ahead_accounted;
        rb->ahead_accounted = rb->ahead_accounted || account;
        lock.unlock();
        if (account) {
            BackOffWindow(*rb, true);
        }
        result = rb;
        break;
    }
    if (!result) {
        CompleteReadbacks(w0, w1);
        // Searched for again, since the push_back above may have moved the entries. Clearing skips
        // lets the next prefetch pass copy this window, though the backoff itself is kept.
        const auto it = std::find_if(readback_windows.begin(), readback_windows.end(),
                                     [&](const auto& w) { return w.start == w0 && w.end == w1; });
        if (it != readback_windows.end()) {
            it->skips = 0;
        }
        result = StartReadback(*arena, w0, w1);
        if (result) {
            ++readback_stats.fault_copies;
            scheduler.Flush();
        }
    }
    // Reads of what a stale-read dispatch just wrote go ahead with the bytes in guest memory.
    if (result && !is_write && HandOffStaleRead(result)) {
        result.reset();
    }
    return result;
}

void BufferCache::ReadMemory(VAddr address, u64 size, bool is_write) {
    ReadMemory(address, size, is_write, OnGpuThread());
}

// On the GPU thread the download runs directly, as posting a command and waiting for it there
// would block the thread that has to run it. Elsewhere the copy is started by an ordered command,
// but the wait and the write to guest memory happen on the calling thread, leaving the GPU thread
// free.
void BufferCache::ReadMemory(VAddr a, u64 n, bool is_write, bool gpu_thread) {
    // Written as a subtraction because a + n could wrap for a large n.
    if (n == 0 || a >= DenseArenas::AddressLimit || DenseArenas::AddressLimit - a < n) {
        return;
    }
    gpu_thread = gpu_thread || !post_ordered;
    const auto download = [&] {
        if (gpu_thread) {
            SyncDownload(a, n);
        } else {
            SyncDownloadOnGpuThread(a, n);
        }
    };
    if (gpu_thread) {
        SyncDownload(a, n);
    } else if (const VAddr dead = g_dead_particle_half.load(std::memory_order_acquire);
               dead != 0 && dead <= a && a + n <= dead + ParticleHalfSize) {
        // The retired particle half: its GPU data is dead, nothing is read back.
        RegionLocks regions{tracker, a, a + n};
        for (PageTracker::Region* region : regions.Regions()) {
            ForPartIn(*region, a, a + n, [&](u64 offset, u64 size) {
                // This branch returns before InvalidateRange below, so a write has to hand the
                // pages to the CPU here.
                if (is_write) {
                    tracker.MarkCpuModifiedClearGpuModified(*region, offset, size);
                } else {
                    tracker.ClearGpuModified(*region, offset, size);
                }
            });
        }
        return;
    } else {
        const u64 request_ns = NowNs();
        ReadbackRef rb;
        u64 taken_ns = 0;
        RunOrdered([&] {
            rb = FindOrStartReadback(request_ns, a, n, is_write);
            taken_ns = NowNs();
        });
        if (rb) {
            u64 bytes = 0;
            for (const ReadbackCopy& copy : rb->copies) {
                bytes += copy.size;
            }
            g_readback_waits.bytes.fetch_add(bytes, std::memory_order_relaxed);
            const bool ok = ApplyReadback(*rb, false);
            const u64 now = NowNs();
            g_readback_waits.after_take_up_ns.fetch_add(now - std::min(now, taken_ns),
                                                        std::memory_order_relaxed);
            g_readback_waits.total_ns.fetch_add(now - request_ns, std::memory_order_relaxed);
            g_readback_waits.count.fetch_add(1, std::memory_order_relaxed);
            rb.reset();
            // The readback went stale during the wait. The ordered download discards it, which
            // puts its ranges back, and copies the window afresh.
            if (!ok) {
                SyncDownloadOnGpuThread(a, n);
            }
        }
    }
    if (!is_write) {
        return;
    }
    // Hand the range to the CPU; pages the GPU wrote again meanwhile are downloaded again.
    for (int pass = 0; pass < 3; ++pass) {
        // True means that pages were GPU-modified again, so they need another download before the
        // CPU may have them. The third pass doesn't download, which limits this to two extra
        // downloads.
        if (!tracker.InvalidateRange(a, n) || pass == 2) {
            return;
        }
        download();
    }
}

// Delivers prefetched copies as soon as the GPU reaches them. A failed delivery is ignored here:
// the readback stays live and UpdateReadbackPrefetch discards it.
void BufferCache::ReadbackWriterThread(std::stop_token stop) {
    Common::SetCurrentThreadName("VantorEmberlin:ReadbackWriter");
    constexpr u64 WaitSlice = 10'000'000;
    Vk::Semaphore& semaphore = scheduler.GetMasterSemaphore();
    while (!stop.stop_requested()) {
        ReadbackRef rb;
        {
            std::unique_lock lock{writer_mutex};
            // False means that a stop was requested while the queue was empty.
            if (!writer_cv.wait(lock, stop, [&] { return !writer_queue.empty(); })) {
                return;
            }
            rb = std::move(writer_queue.front());
            writer_queue.pop_front();
        }
        bool reached = false;
        // Waits in slices of 10 ms, so the thread notices a stop request, or that a faulting
        // thread has finished this readback; then reached stays false and the readback is skipped.
        while (!(reached = semaphore.WaitFor(rb->tick, WaitSlice)) && !stop.stop_requested()) {
            std::scoped_lock lock{rb->mutex};
            if (rb->written || rb->discarded) {
                break;
            }
        }
        if (reached) {
            ApplyReadback(*rb, true);
        }
    }
}

// Discards stale readbacks, each counted as a failure for its window if it was made ahead, then
// prunes. Their ranges are thereby back in written_ranges before the next prefetch copies are
// recorded.
void BufferCache::UpdateReadbackPrefetch() {
    for (const ReadbackRef& rb : live_readbacks) {
        if (!rb->stale.load(std::memory_order_acquire)) {
            continue;
        }
        bool account = false;
        {
            std::scoped_lock lock{rb->mutex};
            if (rb->written || rb->discarded) {
                continue;
            }
            account = rb->made_ahead && !rb->ahead_accounted;
            rb->ahead_accounted = rb->ahead_accounted || account;
        }
        DiscardReadback(*rb);
        if (account) {
            BackOffWindow(*rb, false);
        }
    }
    PruneReadbacks();
}

void BufferCache::PrefetchReadbacks() {
    PrefetchReadbacks(NowNs());
}

void BufferCache::PrefetchReadbacks(u64 now) {
    UpdateReadbackPrefetch();
    ReportResidency(now);
    // The upkeep above runs even with prefetching switched off, as readbacks made for faults also
    // need pruning.
    if (readback_windows.empty() || !PrefetchEnabled()) {
        return;
    }
    std::erase_if(readback_windows,
                  [&](const ReadbackWindow& w) { return now - std::min(now, w.last_fault_ns) > WindowLife; });
    // Windows with an unfinished readback are left out, since that readback already holds their
    // written ranges.
    boost::container::small_vector<std::pair<VAddr, VAddr>, 32> busy;
    for (const ReadbackRef& rb : live_readbacks) {
        std::scoped_lock lock{rb->mutex};
        if (!rb->written && !rb->discarded) {
            busy.emplace_back(rb->start, rb->end);
        }
    }
    std::vector<ReadbackRef> made;
    for (ReadbackWindow& window : readback_windows) {
        const VAddr s = window.start;
        const VAddr e = window.end;
        if (s >= e || !tracker.IsRangeGpuModified(s, e - s) ||
            std::any_of(busy.begin(), busy.end(),
                        [&](const auto& r) { return Overlaps(s, e, r.first, r.second); })) {
            continue;
        }
        // Only a window that is due uses up a skip: those not GPU-modified or already being read
        // back were passed over above.
        if (window.skips > 0) {
            --window.skips;
            ++readback_stats.windows_skipped;
            continue;
        }
        Buffer* const arena = ReadbackArena(s, e - s);
        if (!arena) {
            continue;
        }
        const auto [w0, w1] = ReadbackWindowOf(*arena, s, e - s);
        if (ReadbackRef rb = StartReadback(*arena, w0, w1)) {
            rb->made_ahead = true;
            ++readback_stats.made_ahead;
            // Keeps a later window that overlaps this one from being copied again in the same
            // pass.
            busy.emplace_back(w0, w1);
            made.push_back(std::move(rb));
        }
    }
    if (!made.empty()) {
        {
            std::scoped_lock lock{writer_mutex};
            // New readbacks go ahead of older queued ones, in the order they were made.
            writer_queue.insert(writer_queue.begin(), made.begin(), made.end());
        }
        writer_cv.notify_one();
        prefetch_tick = scheduler.CurrentTick();
    }
    // The ticks are equal only while the prefetch copies are still unsubmitted; any other flush
    // moves the current tick on and submits them. With the default gap and a last flush at 5.0 ms,
    // a call at 5.4 ms leaves them waiting and one at 6.0 ms flushes.
    if (prefetch_tick == scheduler.CurrentTick()) {
        static const bool gap_ab = Common::IsAbVariant("prefetch_flush_gap");
        const bool gap_applies =
            !gap_ab || !Common::Perf::AbOffWindow.load(std::memory_order_relaxed);
        if (!gap_applies || now - std::min(now, prefetch_flush_ns) >= PrefetchFlushGapNs() ||
            prefetch_flush_ns == 0) {
            scheduler.Flush();
            prefetch_flush_ns = now;
        }
    }
    // The first report covers the first 10 s of prefetching.
    if (!last_readback_report) {
        last_readback_report = now;
    } else if (now - *last_readback_report >= ReportPeriod) {
        last_readback_report = now;
        ReportReadbacks();
    }
}

void BufferCache::ReportReadbacks() {
    const bool info = Common::Log::IsEnabled(Common::Log::Class::Render, Common::Log::Level::Info);
    // Taken and zeroed even when the log level is off, so each report covers only its own period.
    const ReadbackStats s = std::exchange(readback_stats, {});
    if (info) {
        // At least 1, so a period without faults doesn't divide by zero.
        const double n = static_cast<double>(std::max<u64>(s.take_ups, 1));
        LOG_INFO(Render,
                 "Readbacks: {} on game thread faults, {} of those waited for a copy already "
                 "made, {} made ahead, {} written back before the game touched them, {} skipped "
                 "as they kept going stale, {} windows tracked; game threads waited {:.2f} ms on "
                 "average for this thread to take theirs up, {:.1f} command buffers were in "
                 "flight then, and {:.0f}% were of memory the one being recorded hadn't touched; "
                 "{} exposure and arena reads let through stale ({} arena)",
                 s.fault_copies + s.waited_for_existing, s.waited_for_existing, s.made_ahead,
                 s.delivered_early, s.windows_skipped, readback_windows.size(),
                 static_cast<double>(s.take_up_ns) / n / 1e6,
                 static_cast<double>(s.in_flight) / n,
                 static_cast<double>(s.untouched) * 100.0 / n, s.stale_let_through,
                 s.stale_particle);
    }
    // The four counters are taken one by one while other threads add to them, so one wait's
    // figures may fall into two reports.
    const u64 waits = g_readback_waits.count.exchange(0);
    const u64 bytes = g_readback_waits.bytes.exchange(0);
    const u64 after = g_readback_waits.after_take_up_ns.exchange(0);
    const u64 total = g_readback_waits.total_ns.exchange(0);
    if (info) {
        const double m = static_cast<double>(std::max<u64>(waits, 1));
        LOG_INFO(Render,
                 "Readbacks: game thread waits for their own copies: {:.0f}, {:.2f} ms each in "
                 "all, of it {:.2f} ms after the GPU thread took them up (the GPU getting to the "
                 "copy), {:.0f} KB each",
                 m, static_cast<double>(total) / m / 1e6, static_cast<double>(after) / m / 1e6,
                 static_cast<double>(bytes) / m / 1024);
    }
    std::scoped_lock lock{written_binding_mutex};
    std::string text = fmt::format("{} outside any of 64 KB or more", faults_outside_bindings);
    std::vector<std::pair<u32, VAddr>> blocks;
    for (const auto& [block, count] : faults_by_block) {
        // The count comes first in the pair, so the reverse sort puts the most faulted blocks at
        // the front.
        blocks.emplace_back(count, block);
    }
    std::sort(blocks.rbegin(), blocks.rend());
    if (!blocks.empty()) {
        text += " (by 64 KB block:";
        for (std::size_t i = 0; i < std::min<std::size_t>(blocks.size(), 8); ++i) {
            fmt::format_to(std::back_inserter(text), " {:#x} {}", blocks[i].second,
                           blocks[i].first);
        }
        text += ")";
    }
    // faults_by_shader was gathered for the blocks chosen by the previous report, so it is printed
    // and cleared before the choice is renewed below.
    if (most_faulted_blocks[0] != 0) {
        if (faults_by_shader.empty()) {
            text += "; no compute shader bound the most faulted blocks for writing (draws or DMA "
                    "wrote them)";
        } else {
            std::vector<std::tuple<u32, VAddr, u64>> shaders;
            for (const auto& [key, count] : faults_by_shader) {
                shaders.emplace_back(count, key.first, key.second);
            }
            std::sort(shaders.rbegin(), shaders.rend());
            text += "; compute shaders binding the most faulted blocks for writing:";
            for (std::size_t i = 0; i < std::min<std::size_t>(shaders.size(), 8); ++i) {
                const auto& [count, block, hash] = shaders[i];
                fmt::format_to(std::back_inserter(text), " {:#x} by cs {:#x} x{}", block, hash,
                               count);
            }
        }
        faults_by_shader.clear();
    }
    most_faulted_blocks.fill(0);
    // Picks up to four blocks with at least 100 faults. Counts of 300, 120 and 40 fill two entries
    // and leave the rest 0, which is where AttributeWriteToShader stops.
    for (std::size_t i = 0, k = 0; i < blocks.size() && k < 4; ++i) {
        if (blocks[i].first >= 100) {
            most_faulted_blocks[k++] = blocks[i].second;
        }
    }
    faults_by_block.clear();
    std::vector<std::pair<u64, VAddr>> faulted;
    for (const auto& [address, binding] : written_bindings) {
        if (binding.faults != 0) {
            faulted.emplace_back(binding.faults, address);
        }
    }
    std::sort(faulted.rbegin(), faulted.rend());
    for (std::size_t i = 0; i < std::min<std::size_t>(faulted.size(), 8); ++i) {
        // Fault addresses are printed relative to the binding's start: a lowest fault of 0x104000
        // in a binding at 0x100000 shows as 0x4000.
        const WrittenBinding& b = written_bindings[faulted[i].second];
        fmt::format_to(std::back_inserter(text),
                       "; {} in {:#x} ({} KB, bound for writing {} times) at offsets {:#x}-{:#x}",
                       b.faults, faulted[i].second, b.largest >> 10, b.binds,
                       b.lowest_fault - faulted[i].second, b.highest_fault - faulted[i].second);
    }
    written_bindings.clear();
    // Must be reset along with the map, or a binding repeated from the last period would be taken
    // as already noted and be missing from the new one.
    last_binding_noted = {0, 0};
    faults_outside_bindings = 0;
    if (info) {
        LOG_INFO(Render, "Readbacks: game thread faults by buffer bound for writing: {}", text);
    }
}

} // namespace Render
