// Write-backs of released images that run once the GPU has copied them out, and the watchers
// that keep them from overwriting newer CPU writes.

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>
#include "common/alignment.h"
#include "render/buffer_cache/buffer_cache.h"
#include "render/buffer_cache/memory_tracker.h"
#include "render/page_manager.h"
#include "render/texture_cache/texture_cache.h"
#include "render/vulkan/vk_runtime.h"
#include "render/vulkan/vk_scheduler.h"
#include "render/vulkan/vk_staging_buffer_pool.h"

namespace Render {

namespace {
constexpr u64 PageBits4K = 12;
constexpr u64 Page4K = u64{1} << PageBits4K;

/// What a pending write-back does with one of its 4 KiB pages.
enum PageState : u8 {
    Watched = 0, // watched; written back whole (less the bytes the host named)
    Skipped = 1, // written or unmapped since: left out, its watcher dropped
    Merged = 2,  // shared with other data the CPU wrote: only bytes still as copied go back
};

/// The part of a range [address, address + size) on 4 KiB page `page`.
std::pair<u64, u64> PartOnPage(u64 address, u64 size, u64 page) {
    const u64 begin = std::max(address, page << PageBits4K);
    const u64 end = std::min(address + size, (page + 1) << PageBits4K);
    return {begin, end > begin ? end - begin : 0};
}

/// Fixed slots of one 4 KiB page each, for the copies of guest bytes under an image's edge
/// pages: taken in the fault handler, so everything is allocated up front.
struct EdgeCopyPool {
    static constexpr u16 Slots = 1024;
    EdgeCopyPool() : bytes(std::make_unique<u8[]>(std::size_t{Slots} * Page4K)) {
        free_slots.reserve(Slots);
        for (u16 i = Slots; i > 0; --i) {
            free_slots.push_back(i);
        }
    }
    u8* Data(u16 slot) { return bytes.get() + std::size_t{slot - 1u} * Page4K; }
    std::mutex mutex; // a leaf: taken under an image's mutex or the queue's; nothing under it
    std::unique_ptr<u8[]> bytes;
    std::vector<u16> free_slots; // 1-based
};

/// One pending write-back.
struct WriteBackEntry {
    u64 serial = 0;
    u64 address = 0;
    u64 size = 0;
    u64 first_page = 0; // address >> 12
    std::vector<u8> pages; // a PageState a 4 KiB page
    /// Copy slots for the first and last page when the entry holds only part of them
    /// (0 when it holds the whole page or the pool had none).
    std::array<u16, 2> edge{};
    /// Bytes the host wrote since, named exactly: sorted, disjoint [begin, end).
    std::vector<std::pair<u64, u64>> written;
    Vk::StagingAllocation staging;

    u64 PageCount() const { return pages.size(); }
    /// Which edge slot serves the page (0 first, 1 last), or -1.
    int EdgeOf(u64 page) const {
        if (page == first_page && (address & (Page4K - 1)) != 0) {
            return 0;
        }
        const u64 last = first_page + pages.size() - 1;
        if (page == last && ((address + size) & (Page4K - 1)) != 0) {
            return page == first_page ? 0 : 1;
        }
        return -1;
    }
};

} // namespace

struct TextureCache::WriteBackQueue {
    using Entry = WriteBackEntry;
    mutable std::mutex mutex;
    std::condition_variable idle;
    std::vector<Entry> entries;
    /// entries.size(), read without the mutex by invalidations that find nothing to do.
    std::atomic<u32> count{0};
    u64 next_serial = 1;
    bool closed = false;
    EdgeCopyPool copies;
};

namespace {

using Entry = WriteBackEntry;

/// Calls fn(begin_page, end_page) for each run of pages of the entry still watched.
void ForEachWatchedRun(const Entry& entry, const auto& fn) {
    const u64 pages = entry.PageCount();
    for (u64 i = 0; i < pages;) {
        if (entry.pages[i] != Watched) {
            ++i;
            continue;
        }
        u64 j = i;
        while (j < pages && entry.pages[j] == Watched) {
            ++j;
        }
        fn(entry.first_page + i, entry.first_page + j);
        i = j;
    }
}

/// The entry's bytes within pages [begin_page, end_page).
std::pair<u64, u64> BytesOfPages(const Entry& entry, u64 begin_page, u64 end_page) {
    const u64 begin = std::max(entry.address, begin_page << PageBits4K);
    const u64 end = std::min(entry.address + entry.size, end_page << PageBits4K);
    return {begin, end > begin ? end - begin : 0};
}

/// Adds [begin, end) to a sorted list of disjoint ranges, joining those it meets.
void AddRange(std::vector<std::pair<u64, u64>>& ranges, u64 begin, u64 end) {
    auto it = std::lower_bound(ranges.begin(), ranges.end(), begin,
                               [](const auto& r, u64 at) { return r.second < at; });
    auto last = it;
    while (last != ranges.end() && last->first <= end) {
        begin = std::min(begin, last->first);
        end = std::max(end, last->second);
        ++last;
    }
    it = ranges.erase(it, last);
    ranges.insert(it, {begin, end});
}

/// Calls fn(begin, end) for the runs of [begin, end) outside the sorted ranges.
void ForEachGap(const std::vector<std::pair<u64, u64>>& ranges, u64 begin, u64 end,
                const auto& fn) {
    auto it = std::lower_bound(ranges.begin(), ranges.end(), begin,
                               [](const auto& r, u64 at) { return r.second <= at; });
    for (; begin < end && it != ranges.end() && it->first < end; ++it) {
        if (it->first > begin) {
            fn(begin, it->first);
        }
        begin = std::max(begin, it->second);
    }
    if (begin < end) {
        fn(begin, end);
    }
}

/// Calls fn(offset, length) for each run of bytes where `now` still equals `copy`.
void ForEachUnchangedRun(const u8* now, const u8* copy, u64 size, const auto& fn) {
    for (u64 i = 0; i < size;) {
        if (now[i] != copy[i]) {
            ++i;
            continue;
        }
        u64 j = i;
        while (j < size && now[j] == copy[j]) {
            ++j;
        }
        fn(i, j - i);
        i = j;
    }
}

} // namespace

u16 TextureCache::TakeEdgeCopy(u64 begin, u64 size) {
    EdgeCopyPool& pool = write_backs->copies;
    if (size == 0 || size > Page4K) {
        return 0;
    }
    u16 slot = 0;
    {
        std::scoped_lock lock{pool.mutex};
        if (pool.free_slots.empty()) {
            return 0;
        }
        slot = pool.free_slots.back();
        pool.free_slots.pop_back();
    }
    buffer_cache.ReadGuestBytes(begin, pool.Data(slot), size);
    return slot;
}

void TextureCache::GiveEdgeCopy(u16& slot) {
    if (slot == 0) {
        return;
    }
    EdgeCopyPool& pool = write_backs->copies;
    std::scoped_lock lock{pool.mutex};
    pool.free_slots.push_back(slot);
    slot = 0;
}

void TextureCache::GiveEdgeCopiesLocked(Image& image, bool head, bool tail) {
    if (head) {
        GiveEdgeCopy(image.edge_copy[0]);
    }
    if (tail) {
        GiveEdgeCopy(image.edge_copy[1]);
    }
}

namespace {

/// Writes the bytes of [begin, begin + size) from `src` where guest memory still holds what
/// `copy` does, marking them host-written; the copy then holds what was written.
template <typename Cache>
void WriteUnchanged(Cache& cache, u8* copy, u64 begin, u64 size, const u8* src) {
    std::array<u8, Page4K> now;
    cache.ReadGuestBytes(begin, now.data(), size);
    bool wrote = false;
    ForEachUnchangedRun(now.data(), copy, size, [&](u64 offset, u64 length) {
        cache.WriteGuestBytes(begin + offset, src + offset, length);
        std::memcpy(copy + offset, src + offset, length);
        wrote = true;
    });
    if (wrote) {
        cache.Tracker().MarkHostWritten(begin, size);
    }
}

} // namespace

void TextureCache::WriteImageBytes(Image& image, const u8* src, u64 size) {
    const u64 f = image.info.guest_address;
    const u64 e = f + size;
    std::scoped_lock lock{image.mutex};
    EdgeCopyPool& pool = write_backs->copies;
    u64 plain_begin = f;
    u64 plain_end = e;
    const u64 head_end = std::min(e, Common::AlignDown(f, Page4K) + Page4K);
    if (image.edge_copy[0] != 0) {
        WriteUnchanged(buffer_cache, pool.Data(image.edge_copy[0]), f, head_end - f, src);
        plain_begin = head_end;
    }
    const u64 tail_begin = std::max(head_end, Common::AlignDown(e - 1, Page4K));
    if (image.edge_copy[1] != 0 && tail_begin < e && tail_begin >= plain_begin) {
        WriteUnchanged(buffer_cache, pool.Data(image.edge_copy[1]), tail_begin, e - tail_begin,
                       src + (tail_begin - f));
        plain_end = tail_begin;
    }
    if (plain_end > plain_begin) {
        buffer_cache.WriteGuestBytes(plain_begin, src + (plain_begin - f), plain_end - plain_begin);
        // The guest copy is the newest now: the buffer cache uploads it again where it held the
        // GPU's bytes.
        buffer_cache.Tracker().MarkHostWritten(plain_begin, plain_end - plain_begin);
    }
}

void TextureCache::OpenWriteBacks() {
    write_backs = std::make_shared<WriteBackQueue>();
}

namespace {

void GiveEntryCopies(EdgeCopyPool& pool, Entry& entry) {
    std::scoped_lock lock{pool.mutex};
    for (u16& slot : entry.edge) {
        if (slot != 0) {
            pool.free_slots.push_back(slot);
            slot = 0;
        }
    }
}

} // namespace

void TextureCache::CloseWriteBacks() {
    WriteBackQueue& queue = *write_backs;
    std::scoped_lock lock{queue.mutex};
    queue.closed = true;
    for (Entry& entry : queue.entries) {
        ForEachWatchedRun(entry, [&](u64 begin_page, u64 end_page) {
            const auto [address, size] = BytesOfPages(entry, begin_page, end_page);
            page_manager.UpdatePageWatchers(address, size, -1);
        });
        GiveEntryCopies(queue.copies, entry);
        runtime.staging_pool.FreeDeferred(entry.staging);
    }
    queue.entries.clear();
    queue.count.store(0, std::memory_order_relaxed);
    queue.idle.notify_all();
}

bool TextureCache::EdgeCopiesCoverUntrackedLocked(const Image& image) const {
    const u64 f = image.info.guest_address;
    const u64 e = f + image.info.guest_size;
    const bool tracked = image.tracked_begin != 0 && image.tracked_end != 0;
    const u64 watched_begin = tracked ? std::max(image.tracked_begin, f) : e;
    const u64 watched_end = tracked ? std::min(image.tracked_end, e) : e;
    // What the copies cover at each end.
    const u64 head_end =
        image.edge_copy[0] != 0 ? std::min(e, Common::AlignDown(f, Page4K) + Page4K) : f;
    const u64 tail_begin =
        image.edge_copy[1] != 0 ? std::max(head_end, Common::AlignDown(e - 1, Page4K)) : e;
    if (!tracked || watched_begin >= watched_end) {
        return head_end >= tail_begin;
    }
    // Watched whole: the mark does not come from pages it stopped watching.
    if (watched_begin == f && watched_end == e) {
        return false;
    }
    return head_end >= watched_begin && tail_begin <= watched_end;
}

void TextureCache::QueueWriteBack(Image& image, const Vk::StagingAllocation& staging) {
    WriteBackQueue& queue = *write_backs;
    const u64 address = image.info.guest_address;
    const u64 size = image.info.guest_size;
    u64 serial = 0;
    {
        std::scoped_lock lock{queue.mutex};
        std::scoped_lock image_lock{image.mutex};
        // A CPU write that met the image since the collection chose it (on a game thread, its
        // invalidation finding no write-back to skip yet) may already have landed: its bytes
        // are newer, so as for any CPU-modified image nothing goes back. An image that only
        // stopped watching pages it shares with other data holds copies of its part of them:
        // those pages are merged.
        if ((image.flags & Image::CpuModified) ||
            ((image.flags & Image::MaybeCpuModified) && !EdgeCopiesCoverUntrackedLocked(image))) {
            runtime.staging_pool.FreeDeferred(staging);
            return;
        }
        Entry entry;
        entry.serial = serial = queue.next_serial++;
        entry.address = address;
        entry.size = size;
        entry.first_page = address >> PageBits4K;
        entry.pages.assign(((address + size + Page4K - 1) >> PageBits4K) - entry.first_page,
                           Watched);
        entry.staging = staging;
        // The image's copies come along; the other edge pages get a slot for a fault's copy.
        const u64 last_page = entry.first_page + entry.PageCount() - 1;
        for (const u64 page : {entry.first_page, last_page}) {
            const int edge = entry.EdgeOf(page);
            if (edge < 0 || entry.edge[edge] != 0) {
                continue;
            }
            const int image_edge = page == entry.first_page ? 0 : 1;
            if (image.edge_copy[image_edge] != 0) {
                entry.edge[edge] = std::exchange(image.edge_copy[image_edge], 0);
                entry.pages[page - entry.first_page] = Merged;
            } else {
                const auto [begin, n] = PartOnPage(address, size, page);
                entry.edge[edge] = TakeEdgeCopy(begin, n);
            }
        }
        // Watched from now on, before the image lets go of its own watcher; merged pages are
        // not watched (their copy tells what the CPU changed).
        ForEachWatchedRun(entry, [&](u64 begin_page, u64 end_page) {
            const auto [begin, n] = BytesOfPages(entry, begin_page, end_page);
            page_manager.UpdatePageWatchers(begin, n, 1);
        });
        queue.entries.push_back(std::move(entry));
        queue.count.store(static_cast<u32>(queue.entries.size()), std::memory_order_relaxed);
    }
    scheduler.DeferPriorityOperation(
        [queue = write_backs, serial, cache = this] { RunWriteBack(queue, serial, cache); });
}

void TextureCache::RunWriteBack(const std::shared_ptr<WriteBackQueue>& queue_ptr, u64 serial,
                                TextureCache* cache) {
    WriteBackQueue& queue = *queue_ptr;
    std::scoped_lock lock{queue.mutex};
    // A closed queue's cache is gone: nothing of it is touched.
    if (queue.closed) {
        return;
    }
    const auto it = std::find_if(queue.entries.begin(), queue.entries.end(),
                                 [serial](const auto& e) { return e.serial == serial; });
    if (it == queue.entries.end()) {
        return;
    }
    Entry& entry = *it;
    entry.staging.buffer->SyncMapped(entry.staging.offset, entry.size);
    BufferCache& buffers = cache->buffer_cache;
    PageTracker& tracker = buffers.Tracker();
    const u8* const src = entry.staging.mapped;
    const auto write_plain = [&](u64 begin, u64 end) {
        ForEachGap(entry.written, begin, end, [&](u64 b, u64 e) {
            buffers.WriteGuestBytes(b, src + (b - entry.address), e - b);
            tracker.MarkHostWritten(b, e - b);
        });
    };
    const u64 pages = entry.PageCount();
    for (u64 i = 0; i < pages;) {
        const u8 state = entry.pages[i];
        const u64 page = entry.first_page + i;
        if (state == Skipped) {
            ++i;
            continue;
        }
        // Pages whose GPU-written buffer bytes are still to be read back keep those: marking
        // them host-written would drop the buffer's bytes, and its readback would land over
        // the image's anyway.
        const bool gpu = tracker.IsRangeGpuModified(page << PageBits4K, Page4K);
        if (state == Merged) {
            const int edge = entry.EdgeOf(page);
            if (!gpu && edge >= 0 && entry.edge[edge] != 0) {
                const auto part = PartOnPage(entry.address, entry.size, page);
                const u64 begin = part.first;
                const u64 n = part.second;
                u8* const copy = queue.copies.Data(entry.edge[edge]);
                // The host's named writes count as changes even where they wrote the same
                // bytes.
                ForEachGap(entry.written, begin, begin + n, [&](u64 b, u64 e) {
                    WriteUnchanged(buffers, copy + (b - begin), b, e - b,
                                   src + (b - entry.address));
                });
            }
            ++i;
            continue;
        }
        u64 run_end = i + 1;
        while (run_end < pages && entry.pages[run_end] == Watched &&
               tracker.IsRangeGpuModified((entry.first_page + run_end) << PageBits4K, Page4K) ==
                   gpu) {
            ++run_end;
        }
        const auto [address, size] = BytesOfPages(entry, page, entry.first_page + run_end);
        if (!gpu) {
            write_plain(address, address + size);
        }
        cache->page_manager.UpdatePageWatchers(address, size, -1);
        i = run_end;
    }
    GiveEntryCopies(queue.copies, entry);
    cache->runtime.staging_pool.FreeDeferred(entry.staging);
    const u64 address = entry.address;
    const u64 size = entry.size;
    queue.entries.erase(it);
    queue.count.store(static_cast<u32>(queue.entries.size()), std::memory_order_relaxed);
    // Images made over the range since read the older guest bytes; those the GPU has written
    // since hold newer ones.
    cache->InvalidateImages(address, size, true);
    queue.idle.notify_all();
}

namespace {

/// Calls fn(entry, page) for each page of [begin, end) (4 KiB aligned) an entry holds.
template <typename Queue>
void ForEachEntryPage(Queue& queue, u64 begin, u64 end, const auto& fn) {
    const u64 first = begin >> PageBits4K;
    const u64 last = (end + Page4K - 1) >> PageBits4K; // exclusive
    for (Entry& entry : queue.entries) {
        const u64 lo = std::max(first, entry.first_page);
        const u64 hi = std::min(last, entry.first_page + entry.PageCount());
        for (u64 page = lo; page < hi; ++page) {
            fn(entry, page);
        }
    }
}

} // namespace

void TextureCache::SkipWriteBackPages(u64 begin, u64 end) {
    WriteBackQueue& queue = *write_backs;
    if (queue.count.load(std::memory_order_relaxed) == 0 || begin >= end) {
        return;
    }
    std::scoped_lock lock{queue.mutex};
    ForEachEntryPage(queue, begin, end, [&](Entry& entry, u64 page) {
        u8& state = entry.pages[page - entry.first_page];
        if (state == Watched) {
            const auto [address, size] = BytesOfPages(entry, page, page + 1);
            page_manager.UpdatePageWatchers(address, size, -1);
        }
        state = Skipped;
    });
}

void TextureCache::FaultWriteBackPages(u64 begin, u64 end) {
    WriteBackQueue& queue = *write_backs;
    if (queue.count.load(std::memory_order_relaxed) == 0 || begin >= end) {
        return;
    }
    std::scoped_lock lock{queue.mutex};
    ForEachEntryPage(queue, begin, end, [&](Entry& entry, u64 page) {
        u8& state = entry.pages[page - entry.first_page];
        if (state != Watched) {
            return;
        }
        const auto [address, size] = BytesOfPages(entry, page, page + 1);
        const int edge = entry.EdgeOf(page);
        if (edge >= 0 && entry.edge[edge] != 0) {
            // The faulting write has not landed yet: these are the bytes it may change.
            buffer_cache.ReadGuestBytes(address, queue.copies.Data(entry.edge[edge]), size);
            state = Merged;
        } else {
            state = Skipped;
        }
        page_manager.UpdatePageWatchers(address, size, -1);
    });
}

void TextureCache::NoteWriteBackBytes(u64 begin, u64 end) {
    WriteBackQueue& queue = *write_backs;
    if (queue.count.load(std::memory_order_relaxed) == 0 || begin >= end) {
        return;
    }
    std::scoped_lock lock{queue.mutex};
    ForEachEntryPage(queue, Common::AlignDown(begin, Page4K), end, [&](Entry& entry, u64 page) {
        u8& state = entry.pages[page - entry.first_page];
        if (state == Skipped) {
            return;
        }
        const auto [address, size] = BytesOfPages(entry, page, page + 1);
        const u64 b = std::max(begin, address);
        const u64 e = std::min(end, address + size);
        if (b >= e) {
            return;
        }
        if (b == address && e == address + size) {
            // All the entry holds of the page: nothing of it goes back.
            if (state == Watched) {
                page_manager.UpdatePageWatchers(address, size, -1);
            }
            state = Skipped;
            return;
        }
        AddRange(entry.written, b, e);
    });
}

std::size_t TextureCache::FreeEdgeCopies() const {
    std::scoped_lock lock{write_backs->copies.mutex};
    return write_backs->copies.free_slots.size();
}

std::size_t TextureCache::PendingWriteBacks() const {
    std::scoped_lock lock{write_backs->mutex};
    return write_backs->entries.size();
}

bool TextureCache::WaitForWriteBacks(std::chrono::milliseconds timeout) {
    scheduler.Flush();
    WriteBackQueue& queue = *write_backs;
    std::unique_lock lock{queue.mutex};
    return queue.idle.wait_for(lock, timeout, [&queue] { return queue.entries.empty(); });
}

} // namespace Render
