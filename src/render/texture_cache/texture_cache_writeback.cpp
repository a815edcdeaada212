// Write-backs of released images that run once the GPU has copied them out, and the watchers
// that keep them from overwriting newer CPU writes.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>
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
} // namespace

struct TextureCache::WriteBackQueue {
    struct Entry {
        u64 serial = 0;
        u64 address = 0;
        u64 size = 0;
        u64 first_page = 0; // address >> 12
        /// One byte a 4 KiB page: written (or unmapped) since, its watcher dropped.
        std::vector<u8> skipped;
        Vk::StagingAllocation staging;
    };
    mutable std::mutex mutex;
    std::condition_variable idle;
    std::vector<Entry> entries;
    /// entries.size(), read without the mutex by invalidations that find nothing to do.
    std::atomic<u32> count{0};
    u64 next_serial = 1;
    bool closed = false;
};

namespace {

/// Calls fn(begin_page, end_page) for each run of pages of the entry not yet skipped.
template <typename Entry, typename Fn>
void ForEachKeptRun(const Entry& entry, Fn&& fn) {
    const u64 pages = entry.skipped.size();
    for (u64 i = 0; i < pages;) {
        if (entry.skipped[i]) {
            ++i;
            continue;
        }
        u64 j = i;
        while (j < pages && !entry.skipped[j]) {
            ++j;
        }
        fn(entry.first_page + i, entry.first_page + j);
        i = j;
    }
}

/// The entry's bytes within pages [begin_page, end_page).
template <typename Entry>
std::pair<u64, u64> BytesOfPages(const Entry& entry, u64 begin_page, u64 end_page) {
    const u64 begin = std::max(entry.address, begin_page << PageBits4K);
    const u64 end = std::min(entry.address + entry.size, end_page << PageBits4K);
    return {begin, end > begin ? end - begin : 0};
}

} // namespace

void TextureCache::OpenWriteBacks() {
    write_backs = std::make_shared<WriteBackQueue>();
}

void TextureCache::CloseWriteBacks() {
    WriteBackQueue& queue = *write_backs;
    std::scoped_lock lock{queue.mutex};
    queue.closed = true;
    for (WriteBackQueue::Entry& entry : queue.entries) {
        ForEachKeptRun(entry, [&](u64 begin_page, u64 end_page) {
            const auto [address, size] = BytesOfPages(entry, begin_page, end_page);
            page_manager.UpdatePageWatchers(address, size, -1);
        });
        runtime.staging_pool.FreeDeferred(entry.staging);
    }
    queue.entries.clear();
    queue.count.store(0, std::memory_order_relaxed);
    queue.idle.notify_all();
}

void TextureCache::QueueWriteBack(const Image& image, const Vk::StagingAllocation& staging) {
    WriteBackQueue& queue = *write_backs;
    const u64 address = image.info.guest_address;
    const u64 size = image.info.guest_size;
    u64 serial = 0;
    {
        std::scoped_lock lock{queue.mutex};
        // Watched from now on, before the image lets go of its own watcher.
        page_manager.UpdatePageWatchers(address, size, 1);
        // A CPU write that met the image since the collection chose it (on a game thread, its
        // invalidation finding no write-back to skip yet) may already have landed, unseen by
        // this watcher: its bytes are newer, so as for any CPU-modified image nothing goes back.
        if (image.flags & (Image::CpuModified | Image::MaybeCpuModified)) {
            page_manager.UpdatePageWatchers(address, size, -1);
            runtime.staging_pool.FreeDeferred(staging);
            return;
        }
        WriteBackQueue::Entry entry;
        entry.serial = serial = queue.next_serial++;
        entry.address = address;
        entry.size = size;
        entry.first_page = address >> PageBits4K;
        entry.skipped.assign(((address + size + Page4K - 1) >> PageBits4K) - entry.first_page, 0);
        entry.staging = staging;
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
    const WriteBackQueue::Entry& entry = *it;
    entry.staging.buffer->SyncMapped(entry.staging.offset, entry.size);
    PageTracker& tracker = cache->buffer_cache.Tracker();
    ForEachKeptRun(entry, [&](u64 begin_page, u64 end_page) {
        // Pages whose GPU-written buffer bytes are still to be read back keep those: marking
        // them host-written would drop the buffer's bytes, and its readback would land over
        // the image's anyway.
        for (u64 page = begin_page; page < end_page;) {
            const bool gpu = tracker.IsRangeGpuModified(page << PageBits4K, Page4K);
            u64 run_end = page + 1;
            while (run_end < end_page &&
                   tracker.IsRangeGpuModified(run_end << PageBits4K, Page4K) == gpu) {
                ++run_end;
            }
            const auto [address, size] = BytesOfPages(entry, page, run_end);
            if (!gpu) {
                cache->buffer_cache.WriteGuestBytes(
                    address, entry.staging.mapped + (address - entry.address), size);
                tracker.MarkHostWritten(address, size);
            }
            cache->page_manager.UpdatePageWatchers(address, size, -1);
            page = run_end;
        }
    });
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

void TextureCache::SkipWriteBackPages(u64 begin, u64 end) {
    WriteBackQueue& queue = *write_backs;
    if (queue.count.load(std::memory_order_relaxed) == 0 || begin >= end) {
        return;
    }
    std::scoped_lock lock{queue.mutex};
    const u64 first = begin >> PageBits4K;
    const u64 last = (end + Page4K - 1) >> PageBits4K; // exclusive
    for (WriteBackQueue::Entry& entry : queue.entries) {
        const u64 lo = std::max(first, entry.first_page);
        const u64 hi = std::min(last, entry.first_page + entry.skipped.size());
        // Runs of pages newly skipped, each dropping its watcher in one call.
        for (u64 page = lo; page < hi;) {
            if (entry.skipped[page - entry.first_page]) {
                ++page;
                continue;
            }
            u64 run_end = page;
            while (run_end < hi && !entry.skipped[run_end - entry.first_page]) {
                entry.skipped[run_end - entry.first_page] = 1;
                ++run_end;
            }
            const auto [address, size] = BytesOfPages(entry, page, run_end);
            page_manager.UpdatePageWatchers(address, size, -1);
            page = run_end;
        }
    }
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
