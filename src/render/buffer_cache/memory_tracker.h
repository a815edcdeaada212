#pragma once

#include <array>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>
#include "common/types.h"

namespace Render {

class PageManager;

/// Raised whenever pages newly become CPU-modified, a tracking region is made, pages newly
/// become hot, or residency grows; readers only compare it with a value they remember.
inline std::atomic<u64> g_memory_generation{0};
/// Raised once per word in which GPU-modified pages were cleared.
inline std::atomic<u64> g_gpu_clear_generation{0};
/// Advanced by the command processor at memory waits and suspensions; hot pages live until it
/// changes.
inline std::atomic<u64> g_sync_point_count{0};

/// Guest ranges to copy to the GPU, in ascending order, with their byte total.
struct UploadList {
    std::vector<std::pair<VAddr, u64>> ranges;
    u64 bytes = 0;
};

/// Whether the guest or the GPU copy of each 4 KiB page below 1 TiB is newer: CPU-modified
/// pages must be uploaded before the GPU reads them, GPU-modified ones read back before the
/// CPU does. Every change is mirrored into page protection with one page-manager update per
/// operation: a clean page holds one write watch (its first CPU write faults), a
/// CPU-modified one none, and in readback mode 2 a GPU-modified page a read watch.
///
/// Units: page 4 KiB, word 64 pages, region 64 words (16 MiB). Regions are made by the upload
/// path only (which serialises it) and never freed; each has a mutex held by every change; the
/// summaries and the range queries are read without it (a stale answer sends the caller down
/// a slower path that checks again under the lock).
class PageTracker {
public:
    static constexpr u64 PageBits = 12;
    static constexpr u64 PageSize = u64{1} << PageBits;
    static constexpr u64 RegionBits = 24;
    static constexpr u64 RegionSize = u64{1} << RegionBits;
    static constexpr u64 WordsPerRegion = 64;
    static constexpr u64 AddressLimit = u64{1} << 40;
    static constexpr u64 NumRegions = AddressLimit >> RegionBits;
    static constexpr u64 RegionsPerBlock = 32;
    /// At most this many pages are made hot per flip.
    static constexpr u64 HotPagesPerFlip = 2048;

    using Bitmap = std::array<std::atomic<u64>, WordsPerRegion>;

    struct alignas(64) Region {
        PageManager* page_manager = nullptr;
        VAddr base = 0;
        u32 mode = 0;
        Bitmap cpu_modified;
        Bitmap gpu_modified;
        Bitmap written_this_epoch;
        Bitmap written_last_epoch;
        std::atomic<s32> epoch{0};
        Bitmap hot;
        std::atomic<u64> hot_generation{0};
        std::atomic<u64> cpu_summary{~u64{0}};
        std::atomic<u64> gpu_summary{0};
        std::mutex mutex;
    };

    /// The process-wide figures the tracker reads; tests give their own.
    struct Sources {
        /// The flip count (epoch = flips >> 4); null reads the profiler's frame counter.
        const std::atomic<u64>* flips = nullptr;
        /// Null reads g_sync_point_count.
        const std::atomic<u64>* sync_points = nullptr;
        /// Whether rewritten pages may stay unprotected between sync points; empty reads
        /// VANTOR_HOT_PAGES and the "hot_pages" A/B window.
        std::function<bool()> hot_pages_enabled;
    };

    /// Counts of the hot-page rule, for the periodic report.
    struct HotStats {
        std::atomic<u64> made{0};
        std::atomic<u64> kept{0};
        std::atomic<u64> budget_exhausted{0};
    };

    /// `mode` is the readbacks_mode setting (2: GPU-modified pages are read-watched).
    PageTracker(PageManager& page_manager, u32 mode);
    PageTracker(PageManager& page_manager, u32 mode, Sources sources);
    ~PageTracker();
    PageTracker(const PageTracker&) = delete;
    PageTracker& operator=(const PageTracker&) = delete;

    u32 Mode() const { return mode; }

    /// The region of table index (address >> 24), or null when it was never made.
    Region* FindRegion(u64 index) const {
        return index < NumRegions ? table[index].load(std::memory_order_acquire) : nullptr;
    }
    /// Makes the region of a table index; only the upload path calls it, one thread at a time.
    Region* GetRegion(u64 index);

    // Region operations: a byte offset and size within the region (offset + size <= 16 MiB,
    // size > 0). The unlocked ones expect the caller to hold the region's mutex.
    void MarkCpuModified(Region& region, u64 offset, u64 size);
    void LockAndMarkCpuModified(Region& region, u64 offset, u64 size);
    void MarkCpuModifiedUnlessGpuModified(Region& region, u64 offset, u64 size);
    void MarkCpuModifiedClearGpuModified(Region& region, u64 offset, u64 size);
    void ClearGpuModified(Region& region, u64 offset, u64 size);
    void LockAndClearGpuModified(Region& region, u64 offset, u64 size);
    /// Appends the pages the GPU needs of the range to the list: for a write use every
    /// CPU-modified page, which the GPU copy then owns; for a read use the CPU-modified pages
    /// (hot ones aside), which become clean.
    void CollectUploads(Region& region, bool is_write, u64 offset, u64 size, UploadList& list);
    /// The same over a guest range, region by region, making the regions it needs (the
    /// upload path only; the range lies below 1 TiB).
    void CollectRangeUploads(VAddr address, u64 size, bool is_write, UploadList& list);

    // Range operations over guest addresses, region by region; ranges past 1 TiB are cut.
    /// Every region exists and no page is CPU-modified.
    bool IsRangeClean(VAddr address, u64 size) const;
    /// Every region exists with hot pages of the current sync point, and every CPU-modified
    /// page of the range is hot.
    bool IsRangeHot(VAddr address, u64 size) const;
    /// Every region exists, every page is CPU-modified and one was newly written in this epoch
    /// or the one before.
    bool IsRangeRewritten(VAddr address, u64 size) const;
    /// Some page of the range is GPU-modified (missing regions hold none).
    bool IsRangeGpuModified(VAddr address, u64 size) const;
    /// Host-side writes that raise no fault: marks the existing regions' pages CPU-modified
    /// unless a page of the region's part is GPU-modified.
    void MarkCpuModifiedUnlessGpuModified(VAddr address, u64 size);
    /// After a host-side write of the range (its GPU data read back first): the guest copy is
    /// the newest, so the pages become CPU-modified and no longer GPU-modified.
    void MarkHostWritten(VAddr address, u64 size);
    void ClearGpuModified(VAddr address, u64 size);
    /// The CPU is about to write the range: marks the existing regions' pages CPU-modified. In
    /// mode 0 GPU-modified pages are marked too; otherwise a region part holding GPU-modified
    /// pages is left alone and true is returned: the caller reads the range back first.
    bool InvalidateRange(VAddr address, u64 size);

    const HotStats& Hot() const { return hot_stats; }
    /// The counters, for a report that takes and zeroes them.
    HotStats& Hot() { return hot_stats; }
    /// Whether rewritten pages may stay unprotected until the next sync point (the sources'
    /// switch).
    bool HotPagesEnabled() const;

private:
    /// Calls fn(region or null, offset, size) for each region part of the range.
    template <typename Fn>
    static void ForEachPart(VAddr address, u64 size, Fn&& fn);

    void ProtectUpdate(Region& region, const std::array<u64, WordsPerRegion>& write_bits,
                       const std::array<u64, WordsPerRegion>& read_bits, s32 write_delta,
                       s32 read_delta);
    void RollEpoch(Region& region) const;
    s32 CurrentEpoch() const;

    PageManager& page_manager;
    u32 mode;
    Sources sources;
    std::unique_ptr<std::atomic<Region*>[]> table;
    std::deque<std::unique_ptr<Region[]>> pool;
    std::vector<Region*> free_list;
    HotStats hot_stats;
    /// Pages made hot since the flip count was last seen changed (shared by all regions).
    std::atomic<u64> hot_made_this_flip{0};
    std::atomic<u64> hot_flip_seen{~u64{0}};
};

/// VANTOR_HOT_PAGES (on by default), and while the A/B variant "hot_pages" is selected, only
/// in the windows with the variant on.
bool HotPagesEnabledBySwitch();

} // namespace Render
