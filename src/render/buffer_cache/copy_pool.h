#pragma once

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>
#include "common/types.h"

namespace Core {
class MemoryManager;
}

namespace Render {

/// Copies large runs of guest memory into host memory (staging buffers) with a few worker
/// threads. Process-wide, made on first use. The caller copies the first chunk itself and then
/// runs queued chunks until every pending one, its own or another caller's, is done.
class CopyPool {
public:
    /// Reads guest bytes into host memory; the pool's chunks all go through it.
    using Reader = void (*)(void* context, VAddr address, u8* dst, u64 size);

    /// Copies below this size stay on the calling thread.
    static constexpr u64 ParallelMin = 2 << 20;
    static constexpr u64 ChunkAlign = 16 << 10;

    /// No workers when VANTOR_PARALLEL_COPY begins with "0"; else 1, or 3 with 9 or more
    /// hardware threads.
    static CopyPool& Get();

    explicit CopyPool(u32 workers);
    ~CopyPool();
    CopyPool(const CopyPool&) = delete;
    CopyPool& operator=(const CopyPool&) = delete;

    /// Copies guest memory through the memory manager's backing (unbacked pages read as
    /// zeros); returns when all size bytes are copied.
    void Copy(Core::MemoryManager* memory, VAddr address, u8* dst, u64 size);
    /// The same through a reader of one's own.
    void Copy(Reader reader, void* context, VAddr address, u8* dst, u64 size);

    u32 WorkerCount() const { return static_cast<u32>(workers.size()); }

private:
    struct Job {
        Reader reader;
        void* context;
        VAddr address;
        u8* dst;
        u64 size;
    };

    void Work(std::stop_token stop, u32 index);
    /// Takes the last queued job and runs it with the job mutex let go (lock holds it before
    /// and after), then counts it done, waking waiters at zero.
    void RunOne(std::unique_lock<std::mutex>& lock);

    std::mutex mutex;
    std::condition_variable_any work;
    std::condition_variable done;
    std::vector<Job> jobs;
    u64 pending = 0;
    std::vector<std::jthread> workers;
};

} // namespace Render
