/*
 * Splits a large read of guest memory into chunks that worker threads and the caller run side by
 * side. Copy queues all chunks but the first, wakes the workers, reads the first itself and then
 * helps to empty the queue. One mutex guards the job list and the pending count, which covers
 * queued and running jobs alike.
 */
#include "render/buffer_cache/copy_pool.h"

#include <algorithm>
#include <fmt/format.h>
#include "common/alignment.h"
#include "common/env_switch.h"
#include "common/thread.h"
#include "core/memory.h"

namespace Render {

namespace {

void ReadBacking(void* context, VAddr address, u8* dst, u64 size) {
    static_cast<Core::MemoryManager*>(context)->CopyFromBacking(address, dst, size);
}

u32 DefaultWorkers() {
    if (!Common::IsEnvSwitchOn("VANTOR_PARALLEL_COPY", true)) {
        return 0;
    }
    // An unknown thread count is reported as 0 and so gives one worker.
    return std::thread::hardware_concurrency() >= 9 ? 3 : 1;
}

} // namespace

CopyPool& CopyPool::Get() {
    static CopyPool pool{DefaultWorkers()};
    return pool;
}

CopyPool::CopyPool(u32 count) {
    workers.reserve(count);
    for (u32 i = 0; i < count; ++i) {
        workers.emplace_back([this, i](std::stop_token stop) { Work(stop, i); });
    }
}

CopyPool::~CopyPool() {
    for (auto& worker : workers) {
        worker.request_stop();
    }
    work.notify_all();
    workers.clear(); // joins
}

void CopyPool::Copy(Core::MemoryManager* memory, VAddr address, u8* dst, u64 size) {
    Copy(&ReadBacking, memory, address, dst, size);
}

void CopyPool::Copy(Reader reader, void* context, VAddr address, u8* dst, u64 size) {
    if (size < ParallelMin || workers.empty()) {
        reader(context, address, dst, size);
        return;
    }
    const u64 chunks = std::min<u64>(size >> 20, workers.size() + 1);
    // With 3 workers, 5 MiB makes min(5, 4) = 4 chunks of 1.25 MiB: the caller's own and three
    // jobs.
    const u64 chunk = Common::AlignUp((size + chunks - 1) / chunks, ChunkAlign);
    {
        std::scoped_lock lock{mutex};
        u64 pushed = 0;
        for (u64 k = 1; k * chunk < size && pushed < chunks - 1; ++k, ++pushed) {
            jobs.push_back({reader, context, address + k * chunk, dst + k * chunk,
                            std::min(size - k * chunk, chunk)});
            ++pending;
        }
    }
    work.notify_all();
    reader(context, address, dst, std::min(size, chunk));
    std::unique_lock lock{mutex};
    while (true) {
        // Chunks may still be running on other threads, so the wait is for the count and not for
        // the queue.
        if (jobs.empty()) {
            done.wait(lock, [this] { return pending == 0; });
            return;
        }
        RunOne(lock);
    }
}

void CopyPool::RunOne(std::unique_lock<std::mutex>& lock) {
    const Job job = jobs.back();
    jobs.pop_back();
    lock.unlock();
    // Several threads call the reader at once with the same context, so it must cope with that.
    job.reader(job.context, job.address, job.dst, job.size);
    lock.lock();
    if (--pending == 0) {
        done.notify_all();
    }
}

void CopyPool::Work(std::stop_token stop, u32 index) {
    Common::SetCurrentThreadName(fmt::format("VantorEmberlin:CopyPool{}", index));
    std::unique_lock lock{mutex};
    while (!stop.stop_requested()) {
        if (!work.wait(lock, stop, [this] { return !jobs.empty(); })) {
            return;
        }
        RunOne(lock);
    }
}

} // namespace Render
