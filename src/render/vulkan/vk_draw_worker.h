#pragma once

// Draw workers: threads that record parts of a run of repeated draws into command lists of
// their own while the draw-recording thread records its part. The lists are then handed to
// the scheduler's recording thread in draw order (vk_rasterizer_runs.cpp plans and merges the
// runs; vk_run_part.h is one part's state).
//
// The one hand-off between the draw-recording thread and a worker is a pair of tickets: the
// recording thread writes the part's inputs and increments the go ticket; the worker does the
// job, stores the done ticket with release order and wakes its waiters. No lock is taken on
// either side, and no worker runs guest code.

#include <array>
#include <atomic>
#include <memory>
#include <span>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>
#include "common/types.h"

namespace Render::Vk {

/// Why no run of draws started after a direct draw, and how look-aheads ended.
enum class NoRunReason : u32 {
    HudArmed = 0,
    WorkersOff = 1,
    InARun = 2,
    NoRepeatDraw = 3,
    NoPushDescs = 4,
    HugeBinding = 5,
    FastPathsOff = 6,
    Trace = 7,
    RepeatsOff = 8,
    TextureMemoOff = 9,
    NeedsBarrier = 10,
    NoPass = 11,
    OtherPass = 12,
    Skipping = 13,
    TooShort = 14,
    Started = 15,
    EndsNotADraw = 16,
    EndsNotLookedUp = 17,
    EndsStateChanged = 18,
    EndsOtherPipeline = 19,
};
inline constexpr u32 NumNoRunReasons = 20;
inline constexpr std::array<std::string_view, NumNoRunReasons> NoRunReasonNames{
    "HUD armed",        "workers off",         "in a run",
    "no repeat draw",   "no push descs",       "huge binding",
    "fast paths off",   "trace",               "repeats off",
    "texture memo off", "needs barrier",       "no pass",
    "other pass",       "skipping",            "too short",
    "started",          "ends: not a draw",    "ends: not looked up",
    "ends: state changed", "ends: other pipeline"};

/// Why a part stopped before its end draw, or handed a draw back; the draw-recording thread
/// records those draws.
enum class PartStopReason : u32 {
    BadRecord = 0,
    NotDrawnByPipeline = 1,
    DepthEnables = 2,
    DepthAlways = 3,
    MemoryOrImagesChanged = 4,
    Dma = 5,
    SpecialBuffer = 6,
    WrittenBuffer = 7,
    HugeBuffer = 8,
    UploadTexel = 9,
    UploadInOrderSmall = 10,
    UploadInOrderLarge = 11,
    UploadHugeWindow = 12,
    BufferUpload = 13,
    BufferBarrier = 14,
    TextureSet = 15,
    TextureLookup = 16,
    NewSampler = 17,
    VertexBuffer = 18,
    IndexBuffer = 19,
    SignatureSize = 20,
    NoRoomBufferInfos = 22,
    NoRoomStream = 23,
    NoRoomImageInfos = 24,
    IndirectArguments = 25,
    /// A draw that would bind anew (its shader registers or its state changed) in a run whose
    /// parts record only draws that keep the bindings of the run's first draw.
    Rebinds = 26,
};
inline constexpr u32 NumPartStopReasons = 27;
inline constexpr std::array<std::string_view, NumPartStopReasons> PartStopReasonNames{
    "bad record",
    "not drawn by pipeline",
    "depth enables",
    "depth always",
    "memory or images changed",
    "DMA",
    "special buffer",
    "written buffer",
    "huge buffer",
    "upload texel",
    "upload in order <=64K",
    "upload in order >64K",
    "upload huge window",
    "buffer upload",
    "buffer barrier",
    "texture set",
    "texture lookup",
    "new sampler",
    "vertex buffer",
    "index buffer",
    "signature size",
    "no room",
    "no room (buffer infos)",
    "no room (stream)",
    "no room (image infos)",
    "indirect arguments",
    "rebinds"};
/// Reasons that end a part for good; any other hands its draw back when pieces are left.
inline constexpr u32 PartEndingReasons = 0x8040F0;
inline bool EndsPart(PartStopReason reason) {
    const u32 r = static_cast<u32>(reason);
    return r >= NumPartStopReasons - 1 || ((PartEndingReasons >> r) & 1) != 0;
}

/// Texture lookups a part gave up, by why: the image is not in the texture cache's binding
/// memo, it is not usable by a part (waits for an upload, is bound or drawn into by this
/// draw's pass), it has no view for the binding yet, or it is not in the layout the binding
/// reads it in. Process-wide counts, added to by every draw thread; the run report takes them.
enum class LookupGivenUp : u32 { NoLookup = 0, ImageState = 1, NoView = 2, Layout = 3 };
inline constexpr u32 NumLookupsGivenUp = 4;
void CountLookupGivenUp(LookupGivenUp why);
/// The counts since the last call, each exchanged with 0.
std::array<u64, NumLookupsGivenUp> TakeLookupsGivenUp();

/// A part's descriptor image infos: one stage's `adding` infos (its images' and samplers')
/// fit beside the `in_use` ones.
inline constexpr u32 MaxPartImageInfos = 512;
inline bool PartImageInfosFit(u32 in_use, u32 adding) {
    return u64{in_use} + adding <= MaxPartImageInfos;
}

/// Draws [first, end) of part `i` of a run of `draws` draws in `parts` parts: a worker's part
/// weighs 16, the draw-recording thread's own part (part 0) `weight`.
std::pair<u32, u32> RunPartBounds(u32 draws, u32 parts, u32 weight, u32 i);
/// The shortest run from VANTOR_MIN_RUN's value (unset: 24), from 16 to `longest` draws;
/// compared unsigned, so a negative value counts as the largest.
u32 MinRunLength(const char* value, u32 longest);
/// Parts of a run: one per `half_min_run` draws, at most one more than the workers.
/// With `more_workers` false, five workers or more still give at most six parts.
u32 RunParts(u32 draws, u32 half_min_run, u32 workers, bool more_workers = true);
/// Each part's window of the stream buffer in a run of `draws` draws in `parts` parts: 2 KiB a
/// draw of a part, in steps of 256 KiB, from 256 KiB to 1 MiB.
u64 RunChunkBytes(u32 draws, u32 parts);

/// One buffer range a part's draws read, as the part hands it to the draw-recording thread.
struct PartAccess {
    const void* buffer = nullptr;
    u64 offset = 0;
    u32 size = 0;
    u8 kind = 0;

    bool operator==(const PartAccess&) const = default;
};

/// What the pieces of a part leave for the draw-recording thread: the buffer ranges their
/// draws read and the images they use, each list split into pieces by the pieces' ends.
struct PieceAccesses {
    static constexpr u32 MaxPieces = 64;
    std::vector<PartAccess> accesses;
    std::vector<u32> images;
    std::array<u32, MaxPieces> access_ends{};
    std::array<u32, MaxPieces> image_ends{};
    u32 closed = 0; ///< pieces whose lists are closed

    void Clear() {
        accesses.clear();
        images.clear();
        closed = 0;
    }
    /// Piece k's entries of the access list.
    std::pair<u32, u32> AccessSpan(u32 k) const {
        return {k == 0 ? 0 : access_ends[k - 1], access_ends[k]};
    }
    std::pair<u32, u32> ImageSpan(u32 k) const {
        return {k == 0 ? 0 : image_ends[k - 1], image_ends[k]};
    }
};

/// Closes the lists of the next piece (the entries since the piece before): with `sort`, its
/// accesses are sorted by buffer, offset and size with equal ones dropped, and with `merge`
/// too, ranges of one buffer and kind that touch or overlap become one (while the size stays
/// below 2^32); its images are sorted with repeats dropped. Then the ends are kept. At most
/// MaxPieces pieces: a call past them does nothing and answers false.
bool ClosePieceAccesses(PieceAccesses& lists, bool sort, bool merge);

/// Which of `parts` participants adds a buffer's reads to its read tracker (the next one adds
/// them to its use tracker): a share by the buffer's address, so that each tracker has one
/// writer.
u32 ReadReportShare(const void* buffer, u32 parts);

/// Where a worker moves before a record job: nowhere, to the efficiency cores (which it tries
/// again at each job until the move takes effect: never on a processor without core classes)
/// or back to the performance cores. `efficiency` is VANTOR_WORKER_EFFICIENCY_CORES; with the
/// A/B variant "stageb_batch" selected (`variant`) the efficiency cores are for its "on" half
/// only (`off_half`: the current window is its "off" half).
enum class CoreMove : u8 { Stay, ToEfficiency, ToPerformance };
inline CoreMove CoreMoveBeforeRecordJob(bool efficiency, bool variant, bool off_half,
                                        bool on_efficiency) {
    const bool wanted = efficiency && !(variant && off_half);
    if (wanted == on_efficiency) {
        return CoreMove::Stay;
    }
    return wanted ? CoreMove::ToEfficiency : CoreMove::ToPerformance;
}

/// How a part ended before its end draw: for good by its reason, with all its pieces used,
/// or at its last draw.
enum class PartStopKind : u32 { ForGood = 0, NoPieceLeft = 1, LastDraw = 2 };

/// Adds the steady-clock nanoseconds since `last` to `bucket`, moves `last` to now and
/// returns the lap.
s64 LapTimer(s64& last, u64& bucket);

/// Sorts [start, end) ranges by start and makes ranges that overlap or touch one; returns
/// how many are left at the front.
u32 MergeRanges(std::span<std::pair<u64, u64>> ranges);

/// Why a part cannot bind a guest range it found no buffer for: an upload that must be
/// ordered with the GPU work already recorded (the range has no arena, or the command buffer
/// being recorded uses it), by size; else one the draw-recording thread simply makes.
inline PartStopReason UploadStop(u64 size, bool ordered) {
    if (!ordered) {
        return PartStopReason::BufferUpload;
    }
    return size <= 0x10000 ? PartStopReason::UploadInOrderSmall
                           : PartStopReason::UploadInOrderLarge;
}

/// Returns once `word` holds `value` (acquire): 4096 processor pauses, then a yield a try.
template <typename T>
void SpinUntilEqual(const std::atomic<T>& word, T value) {
    for (u32 i = 0; word.load(std::memory_order_acquire) != value; ++i) {
        if (i < 4096) {
            __builtin_ia32_pause();
        } else {
            std::this_thread::yield();
        }
    }
}

/// The worker threads, started and joined by their one owner (the rasterizer).
class DrawWorkers {
public:
    using Job = void (*)(void* context, u32 worker);
    /// Called on each worker thread with its number: `start` once it is named, raised and
    /// placed, before its first job; `end` as it ends, after its last. Either may be null.
    struct ThreadHooks {
        Job start = nullptr;
        Job end = nullptr;
    };

    /// Starts `count` threads, "VantorEmberlin:DrawWorker1" and on; each runs `job` with its
    /// number (1 to count) for every job it is given. Spins `spins` rounds before it sleeps.
    /// Throws std::system_error when a thread cannot start.
    DrawWorkers(u32 count, u32 spins, Job job, void* context, ThreadHooks hooks);
    DrawWorkers(u32 count, u32 spins, Job job, void* context)
        : DrawWorkers(count, spins, job, context, ThreadHooks{}) {}
    /// Requests the stop, wakes every worker and joins it; a worker that sees the stop does no
    /// further job.
    ~DrawWorkers();
    DrawWorkers(const DrawWorkers&) = delete;
    DrawWorkers& operator=(const DrawWorkers&) = delete;

    u32 Count() const { return static_cast<u32>(workers.size()); }
    /// Gives worker n (1 to Count) its next job.
    void Start(u32 n);
    /// Returns once worker n finished its job: spins, then yields; never sleeps.
    void Wait(u32 n);
    /// The spin count by default: 4096 below 12 hardware threads, else 32768.
    static u32 DefaultSpins(u32 hardware_threads);

private:
    struct alignas(64) Worker {
        std::atomic<u32> go{0};
        std::atomic<u32> done{0};
        std::thread thread;
    };
    void Loop(Worker& worker, u32 n);
    /// Does the jobs given until a stop is requested.
    void RunJobs(Worker& worker, u32 n);
    void StopAll();

    const Job job;
    const ThreadHooks hooks;
    void* const context;
    const u32 spins;
    std::atomic<bool> stop{false};
    std::vector<std::unique_ptr<Worker>> workers;
};

} // namespace Render::Vk
