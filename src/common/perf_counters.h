#pragma once

#include <array>
#include <atomic>
#include "common/types.h"

// Per-thread event counters that any thread can add to without a lock and that a reader sums
// over all threads, and the process's frame counter. The frame-time profiler reports them;
// the renderer adds to them and reads their sums.
namespace Common::Perf {

inline constexpr u32 CounterCount = 80;

/// Counter slots with a fixed role.
namespace Counter {
inline constexpr u32 Draws = 0;
inline constexpr u32 Dispatches = 1;
inline constexpr u32 SchedulerFlushes = 36;
inline constexpr u32 Barriers = 37;
inline constexpr u32 RenderingBegins = 38;
inline constexpr u32 RenderingSwitches = 39;
inline constexpr u32 GpuBusyNs = 53;
inline constexpr u32 DrawDispatchSwitches = 54;
inline constexpr u32 BarriersBeforeWork = 55;
inline constexpr u32 DescriptorSetsBound = 56;
inline constexpr u32 DescriptorSetsSkipped = 57;
/// Pipeline builds that held up a thread other than a shader compiler: time and count.
inline constexpr u32 PipelineCreationNs = 58;
inline constexpr u32 PipelineCreations = 59;
/// Waits for a pipeline's background build: time and count.
inline constexpr u32 CompileWaitNs = 60;
inline constexpr u32 CompileWaits = 61;
/// The buffer cache's binding paths.
inline constexpr u32 SmallBuffersBound = 4;
inline constexpr u32 SmallBuffersInPlace = 5;
inline constexpr u32 SmallBuffersUploaded = 6;
inline constexpr u32 SmallBuffersRewritten = 7;
inline constexpr u32 SmallBuffersRewrittenAgain = 8; // of the above, not the page's first use
inline constexpr u32 StreamCopies = 9;
inline constexpr u32 StreamCopiesReused = 10;
inline constexpr u32 SmallBuffersKeptInPass = 11; // copied: an upload would end the pass
inline constexpr u32 LargerBuffersKeptInPass = 12;
inline constexpr u32 RememberedBindingsKept = 35; // kept over images changed elsewhere
inline constexpr u32 RewrittenBuffersCopied = 47;
/// Bytes of CPU-written memory uploaded for use, of them for buffers the GPU writes, for
/// texel buffers (added).
inline constexpr u32 UploadedBytes = 67;
inline constexpr u32 UploadedWrittenBytes = 68;
inline constexpr u32 UploadedTexelBytes = 69;
} // namespace Counter

/// One thread's block. Only its thread adds; readers load.
struct ThreadCounters {
    std::array<std::atomic<u64>, CounterCount> counters{};

    void Add(u32 counter, u64 n = 1) {
        counters[counter].fetch_add(n, std::memory_order_relaxed);
    }
};

/// A zeroed block for the calling thread, registered in the list of all blocks. Blocks live
/// until the process ends, so the counts of ended threads stay in the sums.
ThreadCounters& NewThreadCounters();
/// The calling thread's block, created on first use.
ThreadCounters& CurrentThreadCounters();
/// The counter summed over every block, under the list's mutex.
u64 SumCounter(u32 counter);

/// Frames shown so far; advanced at every flip.
std::atomic<u64>& FrameCounter();

} // namespace Common::Perf
