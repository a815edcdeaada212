// The draw workers' ways to bind guest buffers without the recording thread: the arena in
// place when its pages are current, a copy into the worker's slice of the stream buffer, or a
// list of ranges the recording thread uploads first. Also the other upload copies that are
// not part of the main lookup.

#include <algorithm>
#include <bit>
#include "common/ab_variant.h"
#include "common/alignment.h"
#include "common/env_switch.h"
#include "common/hash.h"
#include "common/logging/log.h"
#include "common/perf.h"
#include "common/perf_counters.h"
#include "render/buffer_cache/buffer_cache.h"
#include "render/vulkan/vk_runtime.h"
#include "render/vulkan/vk_scheduler.h"
#include "render/vulkan/vk_semaphore.h"

namespace Render {

namespace {

// True only for the setting chosen as the A/B variant, and only while an off window runs. The
// callers then act as if their switch were off.
bool AbOff(bool selected) {
    return selected && Common::Perf::AbOffWindow.load(std::memory_order_relaxed);
}

bool SmallRewriteAlways() {
    // The switch is read once, but the A/B window is tested on every call, so the answer can
    // change while running.
    static const bool on = Common::IsEnvSwitchOn("VANTOR_SMALL_REWRITE_ALWAYS", true);
    static const bool ab = Common::IsAbVariant("small_rewrite_always");
    return on && !AbOff(ab);
}

bool SmallStream() {
    static const bool on = Common::IsEnvSwitchOn("VANTOR_SMALL_STREAM", true);
    static const bool ab = Common::IsAbVariant("small_stream");
    return on && !AbOff(ab);
}

bool WorkerTexel() {
    static const bool on = Common::IsEnvSwitchOn("VANTOR_WORKER_TEXEL", true);
    return on;
}

bool WorkerUploadCopy() {
    static const bool on = Common::IsEnvSwitchOn("VANTOR_WORKER_UPLOAD_COPY", true);
    return on;
}

bool RewritePageMemo() {
    // Has no environment switch of its own: on except in an off window of its A/B run.
    static const bool ab = Common::IsAbVariant("rewrite_page_memo");
    return !AbOff(ab);
}

} // namespace

// Returns the arena that holds both the first and the last byte, or null. The last byte is size -
// 1, so a range that ends exactly at an arena's end still passes.
Buffer* BufferCache::OneArena(VAddr address, u64 size) const {
    if (size == 0 || address >= DenseArenas::AddressLimit ||
        DenseArenas::AddressLimit - address < size) {
        return nullptr;
    }
    Buffer* const arena = arenas.Find(address);
    return arena && arena == arenas.Find(address + size - 1) ? arena : nullptr;
}

// True if the current commands use the range, and also when no arena holds the address. Only the
// start is looked up; the part past the arena's end is cut off.
bool BufferCache::CheckArenaRangeOnWorker(VAddr address, u64 size) const {
    Buffer* const arena = address < DenseArenas::AddressLimit ? arenas.Find(address) : nullptr;
    if (!arena) {
        return true;
    }
    const u64 offset = address - arena->CpuAddr();
    return const_cast<BufferCache*>(this)->UsedByCurrentCommands(
        *arena, offset, std::min(size, arena->SizeBytes() - offset));
}

// Grants the range only if it is wholly resident and unused by the current commands. An empty
// outcome is a refusal.
BufferCache::WorkerOutcome BufferCache::FindArenaRangeOnWorker(VAddr address, u64 size) const {
    Buffer* const arena = OneArena(address, size);
    if (!arena) {
        return {};
    }
    // Making memory resident writes the device-address table, which the command buffer being
    // recorded reads: only resident ranges can be uploaded ahead of it.
    const u64 offset = address - arena->CpuAddr();
    if (!IsResident(address >> BlockBits, (address + size - 1) >> BlockBits) ||
        const_cast<BufferCache*>(this)->UsedByCurrentCommands(*arena, offset, size)) {
        return {};
    }
    return {arena, offset, true};
}

// Sub-ranges are half-open offsets from address. The outcome is all or nothing: one sub-range that
// is neither current nor fit for upload refuses the whole buffer. Entries already added to uploads
// stay there.
BufferCache::WorkerOutcome BufferCache::ObtainBufferOnWorker(
    VAddr address, u64 size, std::span<const std::pair<u64, u64>> sub_ranges,
    std::vector<UploadRequest>* uploads) {
    Buffer* const arena = OneArena(address, size);
    if (!arena) {
        return {};
    }
    const WorkerOutcome in_place{arena, address - arena->CpuAddr(), true};
    // With no sub-ranges named, nothing is checked or marked as used.
    if (sub_ranges.empty()) {
        return in_place;
    }
    const bool hot_on = tracker.HotPagesEnabled();
    for (const auto& [begin, end] : sub_ranges) {
        // Empty, reversed or overlong sub-ranges are skipped here and again in the marking loop.
        if (begin >= end || end > size) {
            continue;
        }
        const VAddr r = address + begin;
        const u64 n = end - begin;
        // Current means resident and either clean or, with hot pages enabled, hot.
        if (IsResident(r >> BlockBits, (r + n - 1) >> BlockBits) &&
            (tracker.IsRangeClean(r, n) || (hot_on && tracker.IsRangeHot(r, n)))) {
            continue;
        }
        // A request is uploaded ahead of the commands being recorded. If those already use the
        // range, they would read the new bytes, so it is refused.
        if (!uploads || !IsResident(r >> BlockBits, (r + n - 1) >> BlockBits) ||
            UsedByCurrentCommands(*arena, r - arena->CpuAddr(), n)) {
            return {};
        }
        uploads->push_back({r, n});
    }
    // A second loop, so that a refusal above leaves no page marked.
    for (const auto& [begin, end] : sub_ranges) {
        if (begin < end && end <= size) {
            MarkPagesUsed((address + begin) >> BlockBits, (address + end - 1) >> BlockBits);
        }
    }
    return in_place;
}

// True means the texel read may go on without the arena path.
bool BufferCache::ObtainTexelBufferOnWorker(VAddr address, u64 size) const {
    if (!WorkerTexel()) {
        return false;
    }
    // Metadata here, or an image starting here under a read of some bytes, needs the arena
    // path, which synchronises the image.
    std::shared_lock lock{images_mutex};
    // Metadata rules the address out even for an empty read, while an image starting there matters
    // only when bytes are read.
    return !image_link ||
           !(image_link->HasMetadataAt(address) || (size != 0 && image_link->ImageStartsAt(address)));
}

// Appends the guest bytes to the worker's slice. When they don't fit it refuses and leaves
// slice.used as it was.
BufferCache::WorkerOutcome BufferCache::CopyToSlice(WorkerStreamSlice& slice, VAddr address,
                                                    u64 size) {
    // With an alignment of 256 and 300 bytes used, the copy starts at 512.
    const u64 pos = Common::AlignUp(slice.used, stream_alignment);
    if (pos + size > slice.capacity) {
        return {};
    }
    // An empty range reads nothing but still gets a valid, aligned offset to bind.
    if (size > 0) {
        ReadGuest(address, slice.mapped + pos, size);
    }
    slice.used = pos + size;
    // pos counts from the slice's start; adding slice.offset makes it an offset into the whole
    // stream buffer.
    return {&stream_buffer, slice.offset + pos, true};
}

BufferCache::WorkerOutcome BufferCache::BudgetedSliceCopy(WorkerStreamSlice& slice,
                                                          VAddr address, u64 size) {
    // The budget is asked first, so a refusal there leaves the slice untouched.
    if (!SpendShared(small_stream_budget, Flip(), size, SmallStreamBudget)) {
        return {};
    }
    return CopyToSlice(slice, address, size);
}

// Tries the cheap ways first: the page memo, the small-read path, a copy of rewritten data,
// budgeted copies, then the arena in place. An empty outcome means the worker could not bind the
// buffer itself.
BufferCache::WorkerOutcome BufferCache::UploadOnWorker(VAddr a, u32 n, bool texel,
                                                       WorkerStreamSlice& slice) {
    if (a >= DenseArenas::AddressLimit || DenseArenas::AddressLimit - a < n) {
        return {};
    }
    const u64 page = a >> PageTracker::PageBits;
    // n >= 1 is tested first because a + n - 1 would fall below a for an empty range.
    const bool one_page = n >= 1 && n <= PageTracker::PageSize &&
                          page == (a + n - 1) >> PageTracker::PageBits;
    // The same worker copied this page as rewritten before: again, at once.
    if (!texel && one_page && slice.page_memo[page & 127] == page && RewritePageMemo()) {
        return CopyToSlice(slice, a, n);
    }
    const bool hot_on = tracker.HotPagesEnabled();
    const auto hot_allowed = [&] { return hot_on && tracker.IsRangeHot(a, n); };
    const u64 flip = Flip();
    // Slice copies come from guest memory, which lacks what the GPU wrote, so the copies below all
    // require this to be false.
    const bool gpu_modified = n > 0 && tracker.IsRangeGpuModified(a, n);
    // Each way through this block returns, so a small read the GPU has not modified never reaches
    // the code for larger ones.
    if (n <= SmallRead && !gpu_modified) {
        if (n == 0) {
            return CopyToSlice(slice, a, 0);
        }
        if (texel) {
            return CopyToSlice(slice, a, n);
        }
        Common::Perf::ThreadCounters& counters = Common::Perf::CurrentThreadCounters();
        counters.Add(Common::Perf::Counter::SmallBuffersBound);
        Buffer* const arena = OneArena(a, n);
        if (!arena) {
            return {};
        }
        const u64 offset = a - arena->CpuAddr();
        // If the write tracker reports an overlap for the current barrier epoch, the bytes are
        // taken from guest memory and the arena is not bound.
        if (arena->WriteTracker().Overlaps(offset, offset + n, runtime.barrier_epoch)) {
            return CopyToSlice(slice, a, n);
        }
        if (tracker.IsRangeClean(a, n) || hot_allowed()) {
            counters.Add(Common::Perf::Counter::SmallBuffersInPlace);
            MarkPagesUsed(a >> BlockBits, (a + n - 1) >> BlockBits);
            return {arena, offset, true};
        }
        bool to_small_stream = false;
        if (tracker.IsRangeRewritten(a, n)) {
            const bool always = n <= PageTracker::PageSize && SmallRewriteAlways();
            // Up to a page, with the switch on, rewritten data is copied each time. Otherwise only
            // the first read of a page in a flip is copied here, and later ones go on to the
            // checks below.
            if (!always) {
                std::scoped_lock lock{page_use_mutex};
                // 4096 slots shared by the workers, hence the lock. Page 0x1005 evicts page 5,
                // whose next read then counts as a first one again.
                FlipMemoSlot& slot = small_read_memo[page & 0xfff];
                if (slot.key == page && slot.flip == flip) {
                    to_small_stream = true;
                } else {
                    slot = {page, flip};
                }
            }
            if (!to_small_stream) {
                // Only a range within one page is remembered, as the shortcut at the top tests a
                // single page.
                if (one_page && SmallRewriteAlways()) {
                    slice.page_memo[page & 127] = page;
                }
                counters.Add(Common::Perf::Counter::SmallBuffersRewritten);
                return CopyToSlice(slice, a, n);
            }
        }
        // The arena copy is out of date but the current commands already use it, so new bytes go
        // to the slice within the budget and the arena stays as it is.
        if (SmallStream() && UsedByCurrentCommands(*arena, offset, n)) {
            counters.Add(Common::Perf::Counter::SmallBuffersKeptInPass);
            return BudgetedSliceCopy(slice, a, n);
        }
        return {};
    }
    if (texel && !ObtainTexelBufferOnWorker(a, n)) {
        return {};
    }
    // Larger rewritten ranges are copied once per start address and flip, as far as the budget
    // allows.
    if (n <= RewrittenReadLimit && !gpu_modified && tracker.IsRangeRewritten(a, n)) {
        bool copy = false;
        {
            std::scoped_lock lock{page_use_mutex};
            // Indexed by address bits 8 to 17, so addresses 0x40000 apart share a slot. The key is
            // the full address.
            FlipMemoSlot& slot = rewritten_read_memo[(a >> 8) & 0x3ff];
            // The order matters: a range already copied in this flip never reaches Spend, so it
            // takes nothing from the budget.
            if (!(slot.key == a && slot.flip == flip) &&
                Spend(rewritten_read_budget, flip, n, RewrittenReadBudget)) {
                slot = {a, flip};
                copy = true;
            }
        }
        if (copy) {
            // A full slice is no refusal yet; the arena may still serve the range.
            if (WorkerOutcome out = CopyToSlice(slice, a, n); out.ok) {
                Common::Perf::CurrentThreadCounters().Add(
                    Common::Perf::Counter::RewrittenBuffersCopied);
                return out;
            }
        }
    }
    Buffer* const arena = OneArena(a, n);
    if (!arena) {
        return {};
    }
    const u64 offset = a - arena->CpuAddr();
    const bool hot = hot_allowed();
    // Takes only ranges that the current commands use, and counts them. The next copy has its own
    // switch and drops that condition.
    if (n <= SmallStreamLimit && SmallStream() && !hot && !tracker.IsRangeClean(a, n) &&
        !gpu_modified && UsedByCurrentCommands(*arena, offset, n)) {
        if (WorkerOutcome out = BudgetedSliceCopy(slice, a, n); out.ok) {
            Common::Perf::CurrentThreadCounters().Add(
                Common::Perf::Counter::LargerBuffersKeptInPass);
            return out;
        }
    }
    const bool clean = tracker.IsRangeClean(a, n);
    if (n <= SmallStreamLimit && WorkerUploadCopy() && !clean && !hot && !gpu_modified) {
        if (WorkerOutcome out = BudgetedSliceCopy(slice, a, n); out.ok) {
            return out;
        }
    }
    // In place is the last resort and needs resident blocks whose content is clean or allowed as
    // hot.
    if (!IsResident(a >> BlockBits, (a + n - 1) >> BlockBits) || !(clean || hot)) {
        return {};
    }
    MarkPagesUsed(a >> BlockBits, (a + n - 1) >> BlockBits);
    return {arena, offset, true};
}

// Empty ranges, ranges past the address limit and ranges without an arena are silently left alone.
void BufferCache::UploadRange(VAddr address, u64 size) {
    if (size == 0 || address >= DenseArenas::AddressLimit ||
        DenseArenas::AddressLimit - address < size) {
        return;
    }
    Buffer* const arena = GetArena(address, size);
    if (!arena) {
        return;
    }
    // The blocks must be resident before UploadPages copies into them.
    EnsureResident(*arena, address >> BlockBits, (address + size - 1) >> BlockBits);
    UploadPages(*arena, address, size, false, false);
}

// Unlike UploadRange, it collects the stale pages itself and hands them to CopyUploads, and it
// accepts only a range that OneArena finds.
void BufferCache::UploadRangeAhead(VAddr address, u64 size) {
    Buffer* const arena = OneArena(address, size);
    if (!arena) {
        return;
    }
    const u64 first = address >> BlockBits;
    const u64 last = (address + size - 1) >> BlockBits;
    EnsureResident(*arena, first, last);
    UploadList list;
    tracker.CollectRangeUploads(address, size, false, list);
    // An empty list means the pages are already up to date. They are still marked as used below.
    if (!list.ranges.empty()) {
        Common::Perf::CurrentThreadCounters().Add(Common::Perf::Counter::UploadedBytes,
                                                  list.bytes);
        CopyUploads(*arena, list, true);
    }
    MarkPagesUsed(first, last);
}

// Gives an image upload its source bytes. An empty range or one past the limit yields the null
// buffer at offset 0.
BufferCache::ObtainResult BufferCache::ObtainBufferForImage(VAddr address, u32 size) {
    ObtainResult out{&null_buffer, 0};
    if (size == 0 || address >= DenseArenas::AddressLimit ||
        DenseArenas::AddressLimit - address < size) {
        return out;
    }
    // Guest memory is behind what the GPU wrote, so the bytes must come through ObtainBuffer.
    if (tracker.IsRangeGpuModified(address, size)) {
        ObtainBuffer(out, address, size, false, false, false);
        return out;
    }
    const Vk::StagingAllocation staging =
        runtime.staging_pool.Request(size, MemoryUsage::HostUncached, stream_alignment);
    copies.Copy(reader, reader_context, address, staging.mapped, size);
    // After the copy, so that the sync covers the bytes just written.
    staging.buffer->SyncMapped(staging.offset, size);
    return {staging.buffer, staging.offset};
}

// Uploads the changed pages of all resident memory. If the memory generation is the one of the
// last full pass, it returns early.
void BufferCache::SynchronizeResidentMemory() {
    fault_processing.store(true, std::memory_order_release);
    const u64 generation = g_memory_generation.load(std::memory_order_acquire);
    if (generation == resident_memory_generation) {
        return;
    }
    Common::Perf::ScopedZone zone{Common::Perf::ZoneKind::DmaSync};
    // Every resident granule, run by run, into its window.
    constexpr u64 Shift = ResidencyGranuleBits - BlockBits;
    for (u64 w = 0; w < NumResidencyGranules / 64; ++w) {
        u64 bits = resident_granules[w].load(std::memory_order_acquire);
        while (bits) {
            // Takes one run of set bits at a time. For 0b11101100, first is 2 and run is 2, and
            // clearing below bit 4 leaves 0b11100000 for the next round.
            const u64 first = std::countr_zero(bits);
            const u64 run = std::countr_one(bits >> first);
            // A run that reaches bit 63 would need a shift by 64, which is undefined, so that case
            // yields 0 directly.
            bits = run + first >= 64 ? 0 : bits & (~u64{0} << (first + run));
            // Bit 2 of word 1 is granule 66; a run of 2 ends before granule 68. The shifts turn
            // granules into blocks and blocks into addresses.
            VAddr start = ((w * 64 + first) << Shift) << BlockBits;
            const VAddr end = ((w * 64 + first + run) << Shift) << BlockBits;
            while (start < end) {
                Buffer* const window = arenas.Find(start);
                // A run may cross several arenas, so it is cut at each arena's end. Where there is
                // none, start jumps to the next dense granule, which keeps the loop moving.
                const VAddr window_end =
                    window ? std::min(end, window->CpuAddr() + window->SizeBytes())
                           : std::min(end, ((start >> DenseArenas::GranuleBits) + 1)
                                               << DenseArenas::GranuleBits);
                if (window) {
                    UploadPages(*window, start, window_end - start, false, false);
                }
                start = window_end;
            }
        }
    }
    // The generation seen before: a CPU write during the uploads raised it, so the next call
    // looks again.
    resident_memory_generation = generation;
}

// Measures how often guest memory still holds what a stream copy took, by hashing a sample now and
// again once the GPU has passed its tick.
void BufferCache::CheckInPlaceHazards(VAddr address, u64 size, u64 tick) {
    if (!hazard_ring) {
        hazard_ring = std::make_unique<std::array<HazardSample, 1024>>();
    }
    const u64 flip = Flip();
    const u64 calls = ++hazard_calls;
    std::array<u8, 4096> bytes;
    if (calls % 16 == 0) {
        // Samples the GPU is done with: did guest memory keep what the stream copy took?
        bool refreshed = false;
        while (hazard_read != hazard_write) {
            const HazardSample& sample = (*hazard_ring)[hazard_read & 1023];
            // Samples are checked oldest first. The first unfinished one refreshes the semaphore
            // and is tried again; if one is still unfinished after that, the rest wait for a later
            // call.
            if (sample.tick > scheduler.GpuTick()) {
                if (refreshed) {
                    break;
                }
                scheduler.GetMasterSemaphore().Refresh();
                refreshed = true;
                continue;
            }
            ++hazard_read;
            // The GPU has written here since, so a comparison would say nothing about CPU writes.
            // The sample is consumed but not counted.
            if (tracker.IsRangeGpuModified(sample.address, sample.size)) {
                continue;
            }
            ReadGuest(sample.address, bytes.data(), sample.size);
            ++hazard_figures.checked;
            if (Common::ComputeHash64(bytes.data(), sample.size) == sample.hash) {
                ++hazard_figures.unchanged;
            } else {
                ++hazard_figures.changed;
            }
            // Summed here and divided by the number checked in the report, which gives the average
            // age in flips.
            hazard_figures.frames += flip - sample.flip;
        }
    }
    // Reports at most once in 600 flips, and only when a call comes in. With nothing checked, the
    // divisions are skipped and 0.0 is printed.
    if (flip >= hazard_last_report + 600) {
        const InPlaceHazardFigures& f = hazard_figures;
        const double total = static_cast<double>(f.checked);
        LOG_INFO(Render_Vulkan,
                 "In place hazard: of {} sampled stream copies checked once the GPU had finished "
                 "with them, {} still held what was copied and {} had changed ({:.1f}%), {:.2f} "
                 "frames after the copy on average; {} not checked in time",
                 f.checked, f.unchanged, f.changed, total ? f.changed * 100.0 / total : 0.0,
                 total ? static_cast<double>(f.frames) / total : 0.0, f.overwritten);
        hazard_figures = {};
        hazard_last_report = flip;
    }
    // Samples calls 1, 65, 129 and so on, if the range fits the 4096-byte local buffer.
    if (size <= bytes.size() && (calls & 63) == 1) {
        ReadGuest(address, bytes.data(), size);
        // Both counters only grow, so their difference is the fill level. With write 1030 and read
        // 6 the ring is full: the oldest sample is dropped and slot 1030 & 1023 = 6 is reused.
        if (hazard_write - hazard_read == hazard_ring->size()) {
            ++hazard_read;
            ++hazard_figures.overwritten;
        }
        (*hazard_ring)[hazard_write & 1023] = {address, size, tick,
                                               Common::ComputeHash64(bytes.data(), size), flip};
        ++hazard_write;
    }
}

} // namespace Render
