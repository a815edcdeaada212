#pragma once

#include <array>
#include <atomic>
#include <string>
#include <string_view>
#include <vector>
#include "common/types.h"

// The frame profiler's data layer: per-thread event counters in fixed slots, timed zones of
// fixed kinds summed process-wide, and per-thread records of page-fault and readback time.
// The frame-time report (perf.h) collects all of it at each flip with TakeSnapshot.
//
// Counting costs one thread-local load, a null test and an unlocked add: each thread owns a
// 64-byte aligned block that only it writes. Blocks and records are never freed, so ended
// threads' counts stay in the sums and cached pointers stay valid. Time is CLOCK_MONOTONIC ns.
namespace Common::Perf {

inline constexpr u32 CounterCount = 80;
/// Slots 0 to 77 are collected; 78 and 79 are spare.
inline constexpr u32 CollectedCounters = 78;

/// Counter slots. Slots marked "added" take a quantity (bytes or ns); the rest count events.
namespace Counter {
inline constexpr u32 Draws = 0;
inline constexpr u32 Dispatches = 1;
inline constexpr u32 ShaderLookups = 2;
inline constexpr u32 ShaderLookupsRemembered = 3;
inline constexpr u32 SmallBuffersBound = 4;
inline constexpr u32 SmallBuffersInPlace = 5;
inline constexpr u32 SmallBuffersUploaded = 6;
inline constexpr u32 SmallBuffersRewritten = 7;
inline constexpr u32 SmallBuffersRewrittenAgain = 8; // of the above, not the page's first use
inline constexpr u32 StreamCopies = 9;
inline constexpr u32 StreamCopiesReused = 10;
inline constexpr u32 SmallBuffersKeptInPass = 11; // copied: an upload would end the pass
inline constexpr u32 LargerBuffersKeptInPass = 12;
inline constexpr u32 EmptyDraws = 13;
inline constexpr u32 FarShadowCastersSkipped = 14;
inline constexpr u32 ShadowAtlasDraws = 15;
inline constexpr u32 ShadowCascades = 16;
inline constexpr u32 FarCascadeDraws = 17;
inline constexpr u32 FarCascadeDrawsKept = 18; // nothing counts it yet
inline constexpr u32 SmallReflectionDrawsSkipped = 19;
inline constexpr u32 ReflectionDraws = 20;
inline constexpr u32 SmallRainDrawsSkipped = 21;
inline constexpr u32 RepeatDraws = 22;
inline constexpr u32 RepeatDrawsNewBuffers = 23;
inline constexpr u32 RepeatDrawsNewBuffersTextures = 24;
inline constexpr u32 RepeatDrawsNewPipeline = 25;
inline constexpr u32 StagesKeptBound = 26;
inline constexpr u32 StagesKeptByDescriptors = 27;
inline constexpr u32 StagesFoundByChangedLookup = 28;
inline constexpr u32 DrawsWithoutPush = 29;
inline constexpr u32 ReboundStagesBuffersKept = 30;
inline constexpr u32 ReboundStagesTexturesKept = 31;
inline constexpr u32 ShaderMissesFullCompare = 32;
inline constexpr u32 TextureLookups = 33;
inline constexpr u32 TextureLookupsRemembered = 34;
inline constexpr u32 RememberedBindingsKept = 35; // kept over images changed elsewhere
inline constexpr u32 SchedulerFlushes = 36;
inline constexpr u32 Barriers = 37;
inline constexpr u32 RenderingBegins = 38;
inline constexpr u32 RenderingSwitches = 39;
inline constexpr u32 PassesEndedByBufferBarriers = 40;
inline constexpr u32 PassesEndedByFeedbackBarriers = 41;
inline constexpr u32 PassesEndedByDepthBarriers = 42;
inline constexpr u32 PassesEndedByColourBarriers = 43;
inline constexpr u32 PassesEndedByAccessOnly = 44;
inline constexpr u32 BufferUploads = 45;
inline constexpr u32 BufferUploadsAhead = 46;
inline constexpr u32 RewrittenBuffersCopied = 47;
inline constexpr u32 DmaSyncs = 48;
inline constexpr u32 WriteFaults = 49;
inline constexpr u32 WriteFaultsRepeated = 50;
inline constexpr u32 WriteFaultsNextPage = 51;
inline constexpr u32 ReadFaults = 52;
inline constexpr u32 GpuBusyNs = 53; // added
inline constexpr u32 DrawDispatchSwitches = 54;
inline constexpr u32 BarriersBeforeWork = 55;
inline constexpr u32 SharedMemoryDispatches = 56;
inline constexpr u32 SharedMemoryClearedBytes = 57; // added
inline constexpr u32 DescriptorSetsBound = 58;
inline constexpr u32 DescriptorSetsSkipped = 59;
inline constexpr u32 ModifiedBuffersRead = 60;
inline constexpr u32 NotCopiedTooBig = 61;
inline constexpr u32 NotCopiedTooBigBytes = 62; // added
inline constexpr u32 NotCopiedPartlyModified = 63;
inline constexpr u32 NotCopiedNotLately = 64;
inline constexpr u32 NotCopiedGpuModified = 65;
inline constexpr u32 NotCopiedOverBudget = 66;
/// Bytes of CPU-written memory uploaded for use, of them for buffers the GPU writes, for
/// texel buffers (added).
inline constexpr u32 UploadedBytes = 67;
inline constexpr u32 UploadedWrittenBytes = 68;
inline constexpr u32 UploadedTexelBytes = 69;
inline constexpr u32 WriteProtects = 70;
inline constexpr u32 WriteProtectBytes = 71; // added
inline constexpr u32 ReadProtects = 72;
inline constexpr u32 ReadProtectBytes = 73; // added
inline constexpr u32 Unprotects = 74;
inline constexpr u32 UnprotectBytes = 75; // added
inline constexpr u32 HostPassRuns = 76;
inline constexpr u32 CollectionNs = 77; // added: the texture cache's once-a-frame collection
} // namespace Counter

/// One thread's block. Only its own thread adds (a relaxed load and store, no locked
/// instruction); readers load relaxed and see the old or the new value.
struct alignas(64) ThreadCounters {
    std::array<std::atomic<u64>, CounterCount> counters{};

    void Add(u32 counter, u64 n = 1) {
        std::atomic<u64>& slot = counters[counter];
        slot.store(slot.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
    }
};
static_assert(sizeof(ThreadCounters) == 640);

namespace Detail {
// Constant-initialised, and declared so: without constinit every reader in another file goes
// through the C++ thread-local wrapper and calls its (empty) init function on each access.
[[gnu::tls_model("initial-exec")]] extern constinit thread_local ThreadCounters* t_counters;
} // namespace Detail

/// A block for the calling thread, cached as the thread's block: one an ended thread gave
/// back (its counts stay, so the sums over all blocks never drop), else a new zeroed one in the
/// list of all blocks. Called once per thread, when its cached block is null; the block goes
/// back when the thread ends.
ThreadCounters& NewThreadCounters();
/// The calling thread's block, created on first use.
inline ThreadCounters& CurrentThreadCounters() {
    ThreadCounters* block = Detail::t_counters;
    return block ? *block : NewThreadCounters();
}
/// The counter summed over every block, under the list's mutex.
u64 SumCounter(u32 counter);

/// Zone kinds; ZoneName gives the text the reports print.
enum class ZoneKind : u32 {
    ShaderTranslate = 0,
    PipelineCreate = 1,
    PipelineWait = 2,
    GpuWait = 3,
    TextureUpload = 4,
    TextureEvict = 5,
    BufferUpload = 6,
    BufferDownload = 7,
    ReadbackWait = 8,
    Residency = 9,
    SparseBind = 10,
    PageFaults = 11,
    PageProtect = 12,
    GpuPageProtect = 13,
    DmaSync = 14,
    GpuThreadBusy = 15,
    WaitingOnGame = 16,
    Present = 17,
    FrameWait = 18,
    PipeDrain = 19,
    FaultBuffers = 20,
    FaultImages = 21,
    FaultAhead = 22,
    Count = 23,
};
inline constexpr u32 ZoneKindCount = static_cast<u32>(ZoneKind::Count);

std::string_view ZoneName(ZoneKind kind);

/// One zone kind's running totals, on its own cache line.
struct alignas(64) ZoneLine {
    std::atomic<u64> total_ns{0};
    std::atomic<u64> calls{0};
    std::atomic<u64> amount{0};
};
using ZoneTotals = std::array<ZoneLine, ZoneKindCount>;
/// The process-wide totals, added to with locked adds, taken by TakeSnapshot.
ZoneTotals& Zones();

/// Monotonic time in ns (the clock zones and the frame report use).
s64 NowNs();

/// Records a closed zone of kind that took elapsed_ns; amount is bytes (0: none). For sites
/// that measured the time themselves.
void RecordZone(ZoneKind kind, u64 elapsed_ns, u64 amount = 0);

/// A timed zone: the start is taken when it is opened, the zone recorded when it closes.
class ScopedZone {
public:
    explicit ScopedZone(ZoneKind kind, u64 amount = 0)
        : kind{kind}, amount{amount}, start{static_cast<u64>(NowNs())} {}
    ~ScopedZone() {
        if (open) {
            RecordZone(kind, static_cast<u64>(NowNs()) - start, amount);
        }
    }
    ScopedZone(const ScopedZone&) = delete;
    ScopedZone& operator=(const ScopedZone&) = delete;

    void SetAmount(u64 bytes) { amount = bytes; }
    /// The zone is not counted.
    void Cancel() { open = false; }

private:
    ZoneKind kind;
    u64 amount;
    u64 start;
    bool open = true;
};

/// Page-fault and readback time of one thread since the last periodic report.
struct ThreadRecord {
    std::string name; ///< the thread's name when the record was made, cut before "@@"
    std::atomic<u64> fault_ns{0};
    std::atomic<u64> readback_ns{0};
};

/// The calling thread's record, made on first use (that takes a lock and allocates).
ThreadRecord& CurrentThreadRecord();

/// Gives the calling thread its counter block and thread record now. Threads whose counting
/// may happen inside a signal handler (guest threads, in the page-fault handler) call this
/// before that can happen, so the handler never allocates or locks.
void PrepareCurrentThread();

/// Counts from inside a signal handler: into the calling thread's block when it has one (see
/// PrepareCurrentThread), else into a process-wide block that the sums include. Never
/// allocates or locks.
void AddInSignalHandler(u32 counter, u64 n = 1);

/// One record's times taken (and cleared) by TakeThreadTimes.
struct ThreadTimes {
    std::string name;
    u64 fault_ns;
    u64 readback_ns;
};
/// Takes and clears every record's two times under the record mutex; records with both times
/// 0 are left out.
std::vector<ThreadTimes> TakeThreadTimes();

/// Everything recorded between two snapshots: zone totals, calls and amounts of the 23 kinds,
/// then the increase of the collected counter slots.
inline constexpr u32 SnapshotZoneNs = 0;
inline constexpr u32 SnapshotZoneCalls = ZoneKindCount;
inline constexpr u32 SnapshotZoneAmount = 2 * ZoneKindCount;
inline constexpr u32 SnapshotCounters = 3 * ZoneKindCount;
inline constexpr u32 SnapshotSize = SnapshotCounters + CollectedCounters;
using Snapshot = std::array<u64, SnapshotSize>;
static_assert(sizeof(Snapshot) == 1176);

/// Fills out with everything recorded since the previous call and clears the zone totals.
/// The frame report's OnFlip is its one caller.
void TakeSnapshot(Snapshot& out);

/// The number of counter blocks made so far (ended threads' blocks are handed out again).
std::size_t CounterBlockCount();

/// Flips seen by the frame report, not counting the first (which only starts the clocks);
/// its low 32 bits are the current frame number.
extern std::atomic<u64> FlipCount;
/// The same counter, for the callers that take it by reference.
inline std::atomic<u64>& FrameCounter() {
    return FlipCount;
}

} // namespace Common::Perf
