/*
 * Tracks which pages of guest memory the CPU and the GPU have modified and works out which must be
 * uploaded. Ranges are cut at region boundaries, and each region holds its bitmaps, their
 * one-bit-per-word summaries and a mutex. Marking a page CPU-modified takes its write watch away;
 * collecting it for upload puts the watch back, so that the next CPU write is noticed. Pages
 * rewritten in successive epochs may stay unwatched ("hot") and are then uploaded once per sync
 * point. Bits and watches change together under the region's mutex, while the range queries read
 * without it.
 */
#include "render/buffer_cache/memory_tracker.h"

#include <algorithm>
#include <bit>
#include "common/ab_variant.h"
#include "common/assert.h"
#include "common/env_switch.h"
#include "common/perf.h"
#include "common/perf_counters.h"
#include "render/page_manager.h"

namespace Render {

namespace {

using Words = std::array<u64, PageTracker::WordsPerRegion>;

constexpr auto Relaxed = std::memory_order_relaxed;

/// The pages [first, last] of a region, and the mask of word w within them.
struct PageSpan {
    u64 first;
    u64 last;

    // size must not be 0, as the last page comes from offset + size - 1. Two bytes across a page
    // boundary already span two pages.
    static PageSpan Of(u64 offset, u64 size) {
        return {offset >> PageTracker::PageBits, (offset + size - 1) >> PageTracker::PageBits};
    }
    u64 FirstWord() const { return first / 64; }
    u64 LastWord() const { return last / 64; }
    // w has to lie within the span. For pages 60 to 70, word 0 gives bits 60 to 63 and word 1
    // gives bits 0 to 6 (0x7F). A high bit of 63 is handled apart because shifting a u64 by 64 is
    // undefined.
    u64 Mask(u64 w) const {
        const u64 lo = w == FirstWord() ? first % 64 : 0;
        const u64 hi = w == LastWord() ? last % 64 : 63;
        const u64 upto = hi == 63 ? ~u64{0} : (u64{1} << (hi + 1)) - 1;
        return upto & (~u64{0} << lo);
    }
    /// One bit per word of the span.
    u64 WordBits() const {
        // Pages 60 to 70 touch words 0 and 1, giving 0b11. No overlap with a summary rules out
        // modified pages; an overlap only means that the words need a look, since other pages
        // share them.
        const u64 hi = LastWord();
        const u64 upto = hi == 63 ? ~u64{0} : (u64{1} << (hi + 1)) - 1;
        return upto & (~u64{0} << FirstWord());
    }
};

// Derives the summary bit from the word as it stands, so it must follow the word's store. The
// separate load and store need the region mutex, or updates for two words could undo each other.
void UpdateSummary(std::atomic<u64>& summary, const PageTracker::Bitmap& bits, u64 w) {
    const u64 bit = u64{1} << w;
    const u64 old = summary.load(Relaxed);
    const u64 value = bits[w].load(Relaxed) != 0 ? old | bit : old & ~bit;
    if (value != old) {
        summary.store(value, std::memory_order_release);
    }
}

/// Merges the pages to upload of one region call into ascending guest ranges.
class UploadRuns {
public:
    UploadRuns(VAddr base_, UploadList& list_) : base{base_}, list{list_} {}
    ~UploadRuns() { Flush(); }

    // Words must come in ascending order. Bits 60 to 63 of word 0 open the run [60, 64); bits 0 to
    // 2 of word 1 start at page 64, equal to end, and stretch it to [60, 67).
    void Word(u64 w, u64 bits) {
        while (bits != 0) {
            const u64 start_bit = std::countr_zero(bits);
            const u64 length = std::countr_one(bits >> start_bit);
            const u64 start = w * 64 + start_bit;
            if (!open || start != end) {
                Flush();
                open = true;
                first = start;
            }
            end = start + length;
            bits = length + start_bit >= 64 ? 0 : bits & (~u64{0} << (start_bit + length));
        }
    }

    void Flush() {
        if (!open) {
            return;
        }
        open = false;
        const u64 bytes = (end - first) << PageTracker::PageBits;
        list.ranges.emplace_back(base + (first << PageTracker::PageBits), bytes);
        list.bytes += bytes;
    }

private:
    VAddr base;
    UploadList& list;
    bool open = false;
    u64 first = 0;
    u64 end = 0;
};

} // namespace

bool HotPagesEnabledBySwitch() {
    static const bool on = Common::IsEnvSwitchOn("VANTOR_HOT_PAGES", true);
    static const bool ab = Common::IsAbVariant("hot_pages");
    return on && !(ab && Common::Perf::AbOffWindow.load(Relaxed));
}

PageTracker::PageTracker(PageManager& page_manager_, u32 mode_)
    : PageTracker{page_manager_, mode_, Sources{}} {}

PageTracker::PageTracker(PageManager& page_manager_, u32 mode_, Sources sources_)
    : page_manager{page_manager_}, mode{mode_}, sources{std::move(sources_)},
      table{std::make_unique<std::atomic<Region*>[]>(NumRegions)} {
    // Sources the caller left empty fall back to the process-wide ones. The counters are not owned
    // and must outlive the tracker's use of them.
    if (!sources.flips) {
        sources.flips = &Common::Perf::FrameCounter();
    }
    if (!sources.sync_points) {
        sources.sync_points = &g_sync_point_count;
    }
    if (!sources.hot_pages_enabled) {
        sources.hot_pages_enabled = HotPagesEnabledBySwitch;
    }
}

PageTracker::~PageTracker() = default;

// Finds a region or makes it on demand. A hit needs no lock, but making one changes the pool and
// the free list, so callers have to serialise that.
PageTracker::Region* PageTracker::GetRegion(u64 index) {
    ASSERT(index < NumRegions);
    if (Region* const existing = table[index].load(std::memory_order_acquire)) {
        return existing;
    }
    if (free_list.empty()) {
        // A block's regions start with every page CPU-modified, nothing GPU-modified.
        auto& block = pool.emplace_back(std::make_unique<Region[]>(RegionsPerBlock));
        for (u64 i = RegionsPerBlock; i-- > 0;) {
            Region& region = block[i];
            region.page_manager = &page_manager;
            region.mode = mode;
            for (u64 w = 0; w < WordsPerRegion; ++w) {
                // No page is watched yet, and an unwatched page has to count as CPU-modified, or
                // writes to it would go unnoticed.
                region.cpu_modified[w].store(~u64{0}, Relaxed);
                region.gpu_modified[w].store(0, Relaxed);
                region.written_this_epoch[w].store(0, Relaxed);
                region.written_last_epoch[w].store(0, Relaxed);
                region.hot[w].store(0, Relaxed);
            }
            free_list.push_back(&region);
        }
    }
    Region* const region = free_list.back();
    free_list.pop_back();
    // Set before the release store below, so that a thread finding the region through an acquire
    // load sees it complete.
    region->base = index << RegionBits;
    table[index].store(region, std::memory_order_release);
    g_memory_generation.fetch_add(1, Relaxed);
    return region;
}

s32 PageTracker::CurrentEpoch() const {
    // An epoch lasts 16 flips: flips 32 to 47 are epoch 2.
    return static_cast<s32>(sources.flips->load(Relaxed) >> 4);
}

bool PageTracker::HotPagesEnabled() const {
    return sources.hot_pages_enabled();
}

// Brings the write history up to the current epoch; it runs under the region mutex and before new
// writes are recorded. Going from epoch 5 to 6, this epoch's words become the last epoch's. Going
// from 5 to 8, both end up empty, as nothing was recorded in epoch 7.
void PageTracker::RollEpoch(Region& region) const {
    const s32 cur = CurrentEpoch();
    const s32 epoch = region.epoch.load(Relaxed);
    if (epoch == cur) {
        return;
    }
    for (u64 w = 0; w < WordsPerRegion; ++w) {
        const u64 last = epoch + 1 == cur ? region.written_this_epoch[w].load(Relaxed) : 0;
        region.written_last_epoch[w].store(last, Relaxed);
        region.written_this_epoch[w].store(0, Relaxed);
    }
    region.epoch.store(cur, Relaxed);
}

// Changes the watches of both page sets with a single call over the narrowest span that covers
// them: bits 0x6 in word 1 alone give pages 65 to 66. A set whose delta is 0 does not widen the
// span, and with no page left nothing is called.
void PageTracker::ProtectUpdate(Region& region, const Words& write_bits, const Words& read_bits,
                                s32 write_delta, s32 read_delta) {
    s64 first = -1;
    s64 last = -1;
    for (u64 w = 0; w < WordsPerRegion; ++w) {
        const u64 bits = (write_delta != 0 ? write_bits[w] : 0) | (read_delta != 0 ? read_bits[w] : 0);
        if (bits == 0) {
            continue;
        }
        if (first < 0) {
            first = static_cast<s64>(w * 64 + std::countr_zero(bits));
        }
        last = static_cast<s64>(w * 64 + 63 - std::countl_zero(bits));
    }
    if (first < 0) {
        return;
    }
    region.page_manager->Update(region.base, static_cast<u32>(first), static_cast<u32>(last),
                                write_bits.data(), read_bits.data(), write_delta, read_delta);
}

// The caller holds the region mutex. Only pages not yet CPU-modified are handled: the others have
// already given up their write watch, and a second -1 would upset the balance.
void PageTracker::MarkCpuModified(Region& region, u64 offset, u64 size) {
    const PageSpan span = PageSpan::Of(offset, size);
    Words newly{};
    bool any = false;
    for (u64 w = span.FirstWord(); w <= span.LastWord(); ++w) {
        const u64 old = region.cpu_modified[w].load(Relaxed);
        const u64 bits = span.Mask(w) & ~old;
        if (bits == 0) {
            continue;
        }
        if (!any) {
            RollEpoch(region);
            any = true;
        }
        region.cpu_modified[w].store(old | bits, Relaxed);
        region.written_this_epoch[w].fetch_or(bits, Relaxed);
        g_memory_generation.fetch_add(1, Relaxed);
        newly[w] = bits;
        UpdateSummary(region.cpu_summary, region.cpu_modified, w);
    }
    if (any) {
        ProtectUpdate(region, newly, newly, -1, 0);
    }
}

void PageTracker::LockAndMarkCpuModified(Region& region, u64 offset, u64 size) {
    std::scoped_lock lock{region.mutex};
    MarkCpuModified(region, offset, size);
}

// All or nothing within the region: one GPU-modified page leaves the whole part unmarked. Check
// and marking share one lock, so no GPU mark can slip in between.
void PageTracker::MarkCpuModifiedUnlessGpuModified(Region& region, u64 offset, u64 size) {
    const PageSpan span = PageSpan::Of(offset, size);
    std::scoped_lock lock{region.mutex};
    if (region.gpu_summary.load(Relaxed) & span.WordBits()) {
        for (u64 w = span.FirstWord(); w <= span.LastWord(); ++w) {
            if (region.gpu_modified[w].load(Relaxed) & span.Mask(w)) {
                return;
            }
        }
    }
    MarkCpuModified(region, offset, size);
}

void PageTracker::MarkCpuModifiedClearGpuModified(Region& region, u64 offset, u64 size) {
    const PageSpan span = PageSpan::Of(offset, size);
    Words newly{};
    Words cleared{};
    bool rolled = false;
    for (u64 w = span.FirstWord(); w <= span.LastWord(); ++w) {
        const u64 m = span.Mask(w);
        const u64 cpu = region.cpu_modified[w].load(Relaxed);
        const u64 bits = m & ~cpu;
        if (bits != 0) {
            if (!rolled) {
                RollEpoch(region);
                rolled = true;
            }
            region.cpu_modified[w].store(cpu | bits, Relaxed);
            region.written_this_epoch[w].fetch_or(bits, Relaxed);
            g_memory_generation.fetch_add(1, Relaxed);
            newly[w] = bits;
            UpdateSummary(region.cpu_summary, region.cpu_modified, w);
        }
        const u64 gpu = region.gpu_modified[w].load(Relaxed);
        if (gpu & m) {
            region.gpu_modified[w].store(gpu & ~m, Relaxed);
            g_gpu_clear_generation.fetch_add(1, Relaxed);
            cleared[w] = gpu & m;
            UpdateSummary(region.gpu_summary, region.gpu_modified, w);
        }
    }
    // Read watches are placed in mode 2 only, so only there is one taken off for each page that
    // stops being GPU-modified.
    const bool read_watched = region.mode == 2;
    ProtectUpdate(region, newly, cleared, -1, read_watched ? -1 : 0);
}

// Leaves the CPU marks, and with them the write watches, as they are. The caller holds the mutex.
void PageTracker::ClearGpuModified(Region& region, u64 offset, u64 size) {
    const PageSpan span = PageSpan::Of(offset, size);
    if ((region.gpu_summary.load(Relaxed) & span.WordBits()) == 0) {
        return;
    }
    Words cleared{};
    for (u64 w = span.FirstWord(); w <= span.LastWord(); ++w) {
        const u64 gpu = region.gpu_modified[w].load(Relaxed);
        const u64 bits = gpu & span.Mask(w);
        if (bits == 0) {
            continue;
        }
        region.gpu_modified[w].store(gpu & ~bits, Relaxed);
        g_gpu_clear_generation.fetch_add(1, Relaxed);
        cleared[w] = bits;
        UpdateSummary(region.gpu_summary, region.gpu_modified, w);
    }
    if (region.mode == 2) {
        ProtectUpdate(region, cleared, cleared, 0, -1);
    }
}

void PageTracker::LockAndClearGpuModified(Region& region, u64 offset, u64 size) {
    // This look at the summary spares the mutex when the GPU has modified nothing there;
    // ClearGpuModified checks again under the lock.
    if ((region.gpu_summary.load(std::memory_order_acquire) &
         PageSpan::Of(offset, size).WordBits()) == 0) {
        return;
    }
    std::scoped_lock lock{region.mutex};
    ClearGpuModified(region, offset, size);
}

// Regions are made as needed, so the range has to stay within the table or GetRegion asserts. Each
// region merges its own runs: dirty pages on both sides of a region boundary give two list
// entries.
void PageTracker::CollectRangeUploads(VAddr address, u64 size, bool is_write,
                                      UploadList& list) {
    for (VAddr at = address; at < address + size;) {
        const u64 index = at >> RegionBits;
        const VAddr region_end = (index + 1) << RegionBits;
        const u64 part = std::min(address + size, region_end) - at;
        CollectUploads(*GetRegion(index), is_write, at - (index << RegionBits), part, list);
        at += part;
    }
}

// Only lists pages; copying them is up to the caller. The watches are back before this returns, so
// a CPU write during the copy marks its page again for a later call. Hot pages simply keep their
// mark.
void PageTracker::CollectUploads(Region& region, bool is_write, u64 offset, u64 size,
                                 UploadList& list) {
    const PageSpan span = PageSpan::Of(offset, size);
    UploadRuns runs{region.base, list};
    Words cleared{};
    // The whole span becomes GPU-modified and loses its CPU marks. Dirty pages are still uploaded,
    // because a GPU write need not cover all of a page.
    if (is_write) {
        Words became_gpu{};
        std::scoped_lock lock{region.mutex};
        for (u64 w = span.FirstWord(); w <= span.LastWord(); ++w) {
            const u64 m = span.Mask(w);
            const u64 cpu = region.cpu_modified[w].load(Relaxed);
            const u64 gpu = region.gpu_modified[w].load(Relaxed);
            cleared[w] = m & cpu;
            // Pages already GPU-modified are left out, so that their read watch is not counted
            // twice; cleared does the same for write watches.
            became_gpu[w] = m & ~gpu;
            region.cpu_modified[w].store(cpu & ~m, Relaxed);
            region.gpu_modified[w].store(gpu | m, Relaxed);
            UpdateSummary(region.cpu_summary, region.cpu_modified, w);
            UpdateSummary(region.gpu_summary, region.gpu_modified, w);
            runs.Word(w, cleared[w]);
        }
        runs.Flush();
        const bool read_watched = region.mode == 2;
        ProtectUpdate(region, cleared, became_gpu, 1, read_watched ? 1 : 0);
        return;
    }

    if ((region.cpu_summary.load(std::memory_order_acquire) & span.WordBits()) == 0) {
        return;
    }
    std::scoped_lock lock{region.mutex};
    const bool hot_on = HotPagesEnabled();
    const s32 cur = CurrentEpoch();
    u64 budget = 0;
    if (hot_on) {
        const u64 flips = sources.flips->load(Relaxed);
        if (hot_flip_seen.exchange(flips, Relaxed) != flips) {
            hot_made_this_flip.store(0, Relaxed);
        }
        const u64 made = hot_made_this_flip.load(Relaxed);
        // Calls on different regions hold different mutexes and can together pass the limit, so
        // the rest is clamped at 0.
        budget = made > HotPagesPerFlip ? 0 : HotPagesPerFlip - made;
        const u64 sync = sources.sync_points->load(Relaxed);
        // Hot bits hold only for the sync point they were set at. After a new one they are
        // dropped, so that hot pages are uploaded again.
        if (region.hot_generation.load(Relaxed) != sync) {
            for (auto& word : region.hot) {
                word.store(0, Relaxed);
            }
            region.hot_generation.store(sync, Relaxed);
        }
    }
    const s32 epoch = region.epoch.load(Relaxed);
    const bool epoch_recent = hot_on && (epoch == cur || epoch == cur - 1);
    u64 made_hot = 0;
    u64 kept_hot = 0;
    u64 exhausted = 0;
    for (u64 w = span.FirstWord(); w <= span.LastWord(); ++w) {
        const u64 m = span.Mask(w);
        const u64 cpu = region.cpu_modified[w].load(Relaxed);
        const u64 dirty = m & cpu;
        // By the region's record, a candidate was written in two successive epochs, is dirty now
        // and has no GPU changes.
        const u64 candidates = epoch_recent ? region.written_this_epoch[w].load(Relaxed) &
                                                  region.written_last_epoch[w].load(Relaxed) &
                                                  ~region.gpu_modified[w].load(Relaxed) & dirty
                                            : 0;
        const u64 hot = region.hot[w].load(Relaxed);
        const u64 already = candidates & hot;
        u64 new_hot = candidates & ~hot;
        if (new_hot != 0) {
            const u64 count = std::popcount(new_hot);
            // The allowance is granted by whole words: with 6 left and 10 candidates none becomes
            // hot, yet a later word with 4 still can.
            if (count > budget) {
                new_hot = 0;
                ++exhausted;
            } else {
                budget -= count;
                made_hot += count;
            }
        }
        u64 upload = dirty;
        // A hot page keeps its CPU mark and stays unwatched, which saves a fault when it is
        // written again. With dirty pages 0b1111, 0b0001 already hot and 0b0010 newly hot, the
        // mark is cleared for 0b1100 and the upload is 0b1110: the already hot page went up
        // earlier at this sync point.
        if ((new_hot | already) != 0) {
            region.hot[w].store(hot | new_hot, Relaxed);
            kept_hot += std::popcount(already);
            cleared[w] = dirty & ~(new_hot | already);
            // Writes to an unwatched page are not noticed, so a hot page is entered as written by
            // hand to stay a candidate. Epochs divisible by four leave this out, so that a page
            // has to be caught writing again to qualify.
            if (new_hot != 0 && (cur & 3) != 0) {
                RollEpoch(region);
                region.written_this_epoch[w].fetch_or(new_hot, Relaxed);
            }
            upload = dirty & ~already;
        } else {
            cleared[w] = dirty;
        }
        region.cpu_modified[w].store(cpu & ~cleared[w], Relaxed);
        UpdateSummary(region.cpu_summary, region.cpu_modified, w);
        runs.Word(w, upload);
    }
    runs.Flush();
    if (made_hot != 0) {
        hot_made_this_flip.fetch_add(made_hot, Relaxed);
        g_memory_generation.fetch_add(1, Relaxed);
    }
    hot_stats.made.fetch_add(made_hot, Relaxed);
    hot_stats.kept.fetch_add(kept_hot, Relaxed);
    hot_stats.budget_exhausted.fetch_add(exhausted, Relaxed);
    // Hot pages are not in the set, so they get no write watch.
    ProtectUpdate(region, cleared, cleared, 1, 0);
}

// Calls fn for each region the range touches, in ascending order, with the region's index, the
// offset in it and the part's size. Three pages starting one page before a region's end give parts
// of one and two pages.
template <typename Fn>
void PageTracker::ForEachPart(VAddr address, u64 size, Fn&& fn) {
    if (size == 0) {
        return;
    }
    const u64 end = address + size < address ? ~u64{0} : address + size;
    for (VAddr at = address; at < end;) {
        if (at >= AddressLimit) {
            // The offset passed here is the full address, so a callback has to test for the null
            // region before using it.
            fn(nullptr, at, end - at); // no region lies past 1 TiB
            return;
        }
        const VAddr region_end = ((at >> RegionBits) + 1) << RegionBits;
        const VAddr part_end = std::min(end, region_end);
        fn(at >> RegionBits, at - ((at >> RegionBits) << RegionBits), part_end - at);
        at = part_end;
    }
}

namespace {

/// Adapts a part callback to the region pointer of the tracker.
template <typename Tracker, typename Fn>
auto WithRegion(Tracker& tracker, Fn&& fn) {
    // Holds the tracker and the callback by reference, so it may be used only within the
    // expression that creates it. The type of index, nullptr or a number, picks the branch at
    // compile time.
    return [&tracker, &fn](auto index, u64 offset, u64 size) {
        using Index = decltype(index);
        if constexpr (std::is_same_v<Index, std::nullptr_t>) {
            return fn(static_cast<PageTracker::Region*>(nullptr), offset, size);
        } else {
            return fn(tracker.FindRegion(index), offset, size);
        }
    };
}

} // namespace

// A region not made yet counts as not clean, as its pages would start CPU-modified; an empty range
// is clean. With no lock taken, the answer can be outdated by the time it is used.
bool PageTracker::IsRangeClean(VAddr address, u64 size) const {
    bool clean = true;
    ForEachPart(address, size, WithRegion(*this, [&](Region* region, u64 offset, u64 part) {
                    // A return in the callback ends just this part, so the flag is what makes the
                    // remaining parts fall through.
                    if (!clean) {
                        return;
                    }
                    if (!region) {
                        clean = false;
                        return;
                    }
                    const PageSpan span = PageSpan::Of(offset, part);
                    if ((region->cpu_summary.load(std::memory_order_acquire) & span.WordBits()) ==
                        0) {
                        return;
                    }
                    for (u64 w = span.FirstWord(); w <= span.LastWord() && clean; ++w) {
                        clean = (region->cpu_modified[w].load(Relaxed) & span.Mask(w)) == 0;
                    }
                }));
    return clean;
}

// True when each CPU-modified page of the range is hot for the current sync point; unmodified
// pages pass too. A region whose hot bits stem from another sync point fails as a whole, even with
// no page modified.
bool PageTracker::IsRangeHot(VAddr address, u64 size) const {
    const u64 sync = sources.sync_points->load(Relaxed);
    bool hot = true;
    ForEachPart(address, size, WithRegion(*this, [&](Region* region, u64 offset, u64 part) {
                    if (!hot) {
                        return;
                    }
                    if (!region || region->hot_generation.load(Relaxed) != sync) {
                        hot = false;
                        return;
                    }
                    const PageSpan span = PageSpan::Of(offset, part);
                    for (u64 w = span.FirstWord(); w <= span.LastWord() && hot; ++w) {
                        const u64 dirty = region->cpu_modified[w].load(Relaxed) & span.Mask(w);
                        hot = (dirty & ~region->hot[w].load(Relaxed)) == 0;
                    }
                }));
    return hot;
}

// Asks for every page to be CPU-modified and at least one to have been written in the current or
// the previous epoch.
bool PageTracker::IsRangeRewritten(VAddr address, u64 size) const {
    if (size == 0) {
        return false;
    }
    const s32 cur = CurrentEpoch();
    bool all_dirty = true;
    bool written = false;
    ForEachPart(address, size, WithRegion(*this, [&](Region* region, u64 offset, u64 part) {
                    if (!all_dirty) {
                        return;
                    }
                    if (!region) {
                        all_dirty = false;
                        return;
                    }
                    const PageSpan span = PageSpan::Of(offset, part);
                    const s32 epoch = region->epoch.load(Relaxed);
                    for (u64 w = span.FirstWord(); w <= span.LastWord() && all_dirty; ++w) {
                        const u64 m = span.Mask(w);
                        all_dirty = (region->cpu_modified[w].load(Relaxed) & m) == m;
                        u64 recent = 0;
                        // Reads the history as RollEpoch would leave it, without changing it. For
                        // a region still at epoch 7 during epoch 8, the "this epoch" words hold
                        // the writes of 7, while the "last epoch" words, from 6, are too old to
                        // count.
                        if (epoch == cur) {
                            recent = region->written_this_epoch[w].load(Relaxed) |
                                     region->written_last_epoch[w].load(Relaxed);
                        } else if (epoch + 1 == cur) {
                            recent = region->written_this_epoch[w].load(Relaxed);
                        }
                        written = written || (recent & m) != 0;
                    }
                }));
    return all_dirty && written;
}

// Here a region not made yet counts as unmodified, since new regions start without GPU marks.
bool PageTracker::IsRangeGpuModified(VAddr address, u64 size) const {
    bool modified = false;
    ForEachPart(address, size, WithRegion(*this, [&](Region* region, u64 offset, u64 part) {
                    if (modified || !region) {
                        return;
                    }
                    const PageSpan span = PageSpan::Of(offset, part);
                    if ((region->gpu_summary.load(std::memory_order_acquire) & span.WordBits()) ==
                        0) {
                        return;
                    }
                    for (u64 w = span.FirstWord(); w <= span.LastWord() && !modified; ++w) {
                        modified = (region->gpu_modified[w].load(Relaxed) & span.Mask(w)) != 0;
                    }
                }));
    return modified;
}

// The all-or-nothing rule holds per region: a range across two can be marked in one and left alone
// in the other.
void PageTracker::MarkCpuModifiedUnlessGpuModified(VAddr address, u64 size) {
    ForEachPart(address, size, WithRegion(*this, [&](Region* region, u64 offset, u64 part) {
                    if (region) {
                        MarkCpuModifiedUnlessGpuModified(*region, offset, part);
                    }
                }));
}

void PageTracker::MarkHostWritten(VAddr address, u64 size) {
    ForEachPart(address, size, WithRegion(*this, [&](Region* region, u64 offset, u64 part) {
                    // Where no region exists there is nothing to mark, because one made later
                    // starts CPU-modified.
                    if (region) {
                        std::scoped_lock lock{region->mutex};
                        MarkCpuModifiedClearGpuModified(*region, offset, part);
                    }
                }));
}

void PageTracker::ClearGpuModified(VAddr address, u64 size) {
    ForEachPart(address, size, WithRegion(*this, [&](Region* region, u64 offset, u64 part) {
                    if (region) {
                        LockAndClearGpuModified(*region, offset, part);
                    }
                }));
}

// Returns true when some region's part holds a GPU-modified page. That part stays unmarked, while
// parts in other regions are still marked. In mode 0 the GPU marks are not looked at, all existing
// regions are marked and the result is false.
bool PageTracker::InvalidateRange(VAddr address, u64 size) {
    bool gpu_involved = false;
    ForEachPart(address, size, WithRegion(*this, [&](Region* region, u64 offset, u64 part) {
                    if (!region) {
                        return;
                    }
                    if (mode == 0) {
                        LockAndMarkCpuModified(*region, offset, part);
                        return;
                    }
                    const PageSpan span = PageSpan::Of(offset, part);
                    std::scoped_lock lock{region->mutex};
                    for (u64 w = span.FirstWord(); w <= span.LastWord(); ++w) {
                        if (region->gpu_modified[w].load(Relaxed) & span.Mask(w)) {
                            gpu_involved = true;
                            return;
                        }
                    }
                    MarkCpuModified(*region, offset, part);
                }));
    return gpu_involved;
}

} // namespace Render
