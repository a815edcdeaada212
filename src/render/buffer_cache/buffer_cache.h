#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>
#include <boost/container/small_vector.hpp>
#include <boost/icl/interval_set.hpp>
#include "common/types.h"
#include "common/unique_function.h"
#include "core/memory_observer.h"
#include "render/buffer_cache/arena_set.h"
#include "render/buffer_cache/buffer.h"
#include "render/buffer_cache/buffer_image_link.h"
#include "render/buffer_cache/copy_pool.h"
#include "render/buffer_cache/memory_tracker.h"
#include "render/buffer_cache/sparse_arenas.h"
#include "render/vulkan/vk_staging_buffer_pool.h"

namespace AmdGpu {
class Liverpool;
}

namespace Render::Vk {
class Instance;
class Runtime;
class Scheduler;
struct SubmitInfo;
} // namespace Render::Vk

namespace Render {

class PageManager;

/// The base of the half of the game's particle arena it is about to retire (its GPU data is
/// dead and never read back), 0 when none; and the count of readback deliveries writing guest
/// memory now, which the particle hook waits to drain before it moves the half.
inline std::atomic<u64> g_dead_particle_half{0};
inline std::atomic<u64> g_guest_writes_in_progress{0};
inline constexpr u64 ParticleHalfSize = 30 << 20;

/// Whether the compute shader's output may be read by game threads a frame late (its written
/// ranges are read back right after the dispatch and reads of them do not wait): 0xa8b68717
/// and the hashes VANTOR_STALE_READ_SHADERS lists (comma-separated hexadecimal).
bool IsStaleReadShader(u64 hash);
/// The hashes of a VANTOR_STALE_READ_SHADERS text, zeros dropped.
std::vector<u64> ParseStaleReadShaders(std::string_view text);
/// Called from the game's code where it retires a half of its particle arena: the half's GPU
/// data is dropped instead of read back.
void ParticleArenaDiscardHook();

/// Process-wide totals of game threads' waits for their own readbacks, taken by the report.
struct ReadbackWaitTotals {
    std::atomic<u64> count{0};
    std::atomic<u64> bytes{0};
    std::atomic<u64> after_take_up_ns{0};
    std::atomic<u64> total_ns{0};
};
inline ReadbackWaitTotals g_readback_waits;

/// Guest memory in GPU buffers on a device without sparse binding: the table's 64 MiB
/// granules each name their window, a DeviceLocal buffer over a run of granules (at most
/// 2 GiB) made on first touch. A request over two windows, or a window and free granules, gets
/// one new window filled from the old ones by a GPU copy. Windows are wholly resident.
class DenseArenas final : public ArenaSet {
public:
    static constexpr u64 MaxWindow = u64{2} << 30;

    /// `budget`: the most bytes live windows may hold together.
    DenseArenas(const Vk::Instance& instance, Vk::Runtime& runtime, u64 budget);
    ~DenseArenas() override;

    /// Null when the window would pass 2 GiB or the budget.
    Buffer* GetArena(VAddr address, u64 size) override;

private:
    const Vk::Instance& instance;
    Vk::Runtime& runtime;
    u64 budget;
};

/// The GPU copy of guest memory: answers each request for a guest range with a buffer and the
/// offset of the range's first byte in it, uploading the pages the CPU changed first.
///
/// It hears of guest mappings as the memory manager's observer. Those calls come with the
/// memory manager's main mutex held, on any thread: they never call back into memory-manager
/// operations that take it, and touch only the tracker, the page manager and the mapped set.
class FaultManager;

class BufferCache final : public Core::MemoryObserver {
public:
    struct ObtainResult {
        Buffer* buffer = nullptr;
        u64 offset = 0;
    };

    static constexpr u64 StreamBufferSize = 128 << 20;
    static constexpr u64 NullBufferSize = 64 << 10;
    static constexpr u64 GdsBufferSize = 64 << 10;
    static constexpr u64 SmallRead = 16 << 10;
    static constexpr u64 UploadChunk = 8 << 20;
    /// Residency and page-use blocks: 1 MiB (the arena page shift of the shaders' tables).
    static constexpr u64 BlockBits = 20;
    static constexpr u64 NumBlocks = DenseArenas::AddressLimit >> BlockBits;
    /// Residency is granted per 2 MiB granule, so neighbouring small uses write entries once.
    static constexpr u64 ResidencyGranuleBits = 21;
    static constexpr u64 BlocksPerResidencyGranule = u64{1} << (ResidencyGranuleBits - BlockBits);
    static constexpr u64 NumResidencyGranules = DenseArenas::AddressLimit >> ResidencyGranuleBits;
    /// One u64 a block: the device address of the arena byte holding the block's first guest
    /// byte, 0 when not resident. Its first 16 bytes are the bounds record {lowest arena device
    /// address, highest arena device-address end}, so blocks 0 and 1 never get entries.
    static constexpr u64 BdaTableSize = NumBlocks * 8;
    static constexpr u64 BdaBoundsBlocks = 2;

    /// Writes bytes into guest memory past its protection: true when they were written; false,
    /// nothing written, when guest memory does not back the whole range.
    using Writer = bool (*)(void* context, VAddr address, const u8* src, u64 size);
    /// Whether a Writer call over the whole range would write it.
    using BackedProbe = bool (*)(void* context, VAddr address, u64 size);

    /// Guest memory as the cache reads and writes it; null members use the memory manager's
    /// backing and the process's copy pool. A writer of its own without a probe takes every
    /// range as backed (its answers still say what it wrote).
    struct GuestAccess {
        CopyPool::Reader reader = nullptr;
        Writer writer = nullptr;
        void* context = nullptr;
        CopyPool* copies = nullptr;
        BackedProbe backed = nullptr;
    };

    struct Options {
        /// The readbacks_mode setting; empty reads it from the settings.
        std::optional<u32> readbacks_mode;
        /// The most bytes arena windows hold together; 0 takes the device's memory budget.
        u64 arena_budget = 0;
        GuestAccess guest{};
        /// The command processor, whose sync-point and memory-write counts key the stream
        /// copies' memo; null (tests) keys them by the sources' sync points alone.
        AmdGpu::Liverpool* liverpool = nullptr;
        /// The flip count, sync points and hot-page switch the tracker and budgets read.
        PageTracker::Sources sources{};
        /// Runs a closure on the GPU command thread in order with the recorded draws; empty
        /// takes the command processor's ordered commands, or (without one) runs every
        /// readback on the calling thread.
        std::function<void(Common::UniqueFunction<void>)> post_ordered;
        /// Whether the calling thread runs those closures or records draws (it must never wait
        /// for one); empty asks the command processor.
        std::function<bool()> on_gpu_thread;
        /// Runs a closure on the GPU command thread ahead of the ordered commands threads wait
        /// for (the particle discard); empty takes the command processor's priority commands,
        /// or post_ordered.
        std::function<void(Common::UniqueFunction<void>)> post_priority;
        /// Starts the thread that delivers readbacks made ahead (tests may do without).
        bool writer_thread = true;
        /// Makes the binder of sparse arenas; empty asks the device (VulkanSparseBinder), and
        /// without a binder guest memory is mirrored in dense windows.
        std::function<std::unique_ptr<SparseBinder>()> sparse_binder;
        /// Samples stream copies and checks later whether guest memory still held what was
        /// copied (a diagnostic); empty reads VANTOR_IN_PLACE_HAZARD (on when it begins with 1).
        std::optional<bool> in_place_hazard_checks;
    };

    /// What the in-place hazard sampling found so far (since its last report).
    struct InPlaceHazardFigures {
        u64 checked = 0;
        u64 unchanged = 0;
        u64 changed = 0;
        u64 frames = 0;      // flips between copy and check, summed
        u64 overwritten = 0; // samples dropped from the full ring before a check
    };
    /// After a stream copy of [address, address + size) at the scheduler tick: every 16th call
    /// checks the samples the GPU is done with, every 64th of at most 4 KiB takes a sample,
    /// and the findings are logged every 600 flips.
    void CheckInPlaceHazards(VAddr address, u64 size, u64 tick);
    InPlaceHazardFigures InPlaceHazards() const { return hazard_figures; }

    /// A GPU-to-staging copy of the GPU-written pages of a window, delivered into guest
    /// memory once the GPU ran it; shared by the live list, the writer queue and the threads
    /// waiting for it.
    struct ReadbackCopy {
        u64 arena_offset = 0;
        u64 staging_offset = 0; ///< absolute in the staging buffer
        u64 size = 0;
    };
    struct Readback {
        Vk::StagingAllocation staging{};
        boost::container::small_vector<ReadbackCopy, 8> copies;
        VAddr arena_base = 0;
        VAddr start = 0;
        VAddr end = 0;
        u64 tick = 0;
        /// GPU work may have written the window again after the copy.
        std::atomic<bool> stale{false};
        // Under the mutex:
        bool written = false;
        bool discarded = false;
        bool made_ahead = false;
        bool ahead_accounted = false;
        bool by_writer = false;
        std::mutex mutex;
    };
    using ReadbackRef = std::shared_ptr<Readback>;

    /// A window game threads faulted on, prefetched at the command stream's fences.
    struct ReadbackWindow {
        VAddr start = 0;
        VAddr end = 0;
        u64 last_fault_ns = 0;
        u8 backoff = 0;
        u8 skips = 0;
    };

    /// Counts of the readback report, zeroed at each report.
    struct ReadbackStats {
        u64 fault_copies = 0;
        u64 waited_for_existing = 0;
        u64 made_ahead = 0;
        u64 delivered_early = 0;
        u64 windows_skipped = 0;
        u64 take_up_ns = 0;
        u64 take_ups = 0;
        u64 in_flight = 0;
        u64 untouched = 0;
        u64 stale_let_through = 0;
        u64 stale_particle = 0;
    };

    BufferCache(const Vk::Instance& instance, Vk::Scheduler& scheduler, Vk::Runtime& runtime,
                PageManager& page_manager, Options options);
    ~BufferCache();
    BufferCache(const BufferCache&) = delete;
    BufferCache& operator=(const BufferCache&) = delete;

    /// A buffer and offset holding the guest range. Size 0, ranges past 1 TiB and requests no
    /// window can hold get the null buffer. Small reads that are not draw bindings (or are
    /// texel reads), reads of pages the CPU rewrote lately (within per-flip budgets) and reads
    /// the command buffer being recorded would otherwise have to upload in place are copied
    /// into the stream buffer; clean resident reads and written ranges still the GPU's are
    /// answered at once; everything else is served from its arena window after the
    /// CPU-modified pages were uploaded (a written range then counts as GPU-modified).
    /// is_binding: a draw or dispatch binds the range (fills, indirect arguments and texture
    /// uploads pass false).
    void ObtainBuffer(ObtainResult& out, VAddr address, u32 size, bool is_written,
                      bool is_texel_buffer, bool is_binding);

    /// Copies the CPU-modified pages of [address, address + size) into the buffer (which holds
    /// guest address g at g - its guest base) through staging chunks of at most 8 MiB; a
    /// texel read then brings in an aliasing image. True only when an image was written.
    bool UploadPages(Buffer& buffer, VAddr address, u64 size, bool is_written,
                     bool is_texel_buffer = false);
    /// The guest bytes copied into the stream buffer. The same range asked again within one
    /// tick, with no sync point, memory write of the command processor or wrap of the ring
    /// between, gets the same copy.
    void StreamCopy(ObtainResult& out, VAddr address, u32 size);
    /// The texture cache over the same memory (null: none, every image question answers no).
    /// Detaching waits for calls into the old one to return.
    void AttachImages(BufferImageLink* images);

    /// The CPU is about to write the range (or wrote it behind the cache's back): its pages
    /// become CPU-modified; GPU-written pages among them are read back into guest memory
    /// first, so a write of part of a page keeps the GPU's bytes in the rest.
    void InvalidateMemory(VAddr address, u64 size) override;
    /// The same, the caller saying whether it is the GPU command thread or the draw-recording
    /// thread (where a read-back downloads directly).
    void InvalidateMemory(VAddr address, u64 size, bool on_gpu_thread);
    /// Makes the GPU-written bytes of the range visible in guest memory; with is_write the
    /// range then becomes CPU-modified (retried twice when the GPU writes it meanwhile). On
    /// the GPU command thread (or the draw-recording thread) it downloads directly; any other
    /// thread posts the search for a readback as an ordered command, waits for it and delivers
    /// the bytes itself, falling back to a download on the GPU thread when the copy went stale.
    void ReadMemory(VAddr address, u64 size, bool is_write, bool on_gpu_thread);
    /// As above, asking the command processor which thread this is.
    void ReadMemory(VAddr address, u64 size, bool is_write);
    /// Copies the GPU-modified pages of [address, address + size) of the arena that lie in
    /// written ranges into guest memory, waiting for the GPU, and clears their GPU-modified
    /// state. On the calling thread.
    void DownloadRange(Buffer& arena, VAddr address, u64 size);

    // Readbacks. Everything touching the live list, the written ranges and the windows runs
    // serialised with draw recording; ApplyReadback also runs on game threads and the writer.
    /// Records a copy of the GPU-written pages of [start, end) of the arena; empty when there
    /// is nothing to copy.
    ReadbackRef StartReadback(Buffer& arena, VAddr start, VAddr end);
    /// Writes a readback's bytes into guest memory (waiting for its tick unless by_writer) and
    /// clears the window's GPU-modified pages. False when it is stale or was given up (a game
    /// thread that finds it already delivered gets true, the writer false).
    bool ApplyReadback(Readback& readback, bool by_writer);
    /// GPU work may write [address, address + size) again: live readbacks over it go stale.
    void MarkReadbacksStale(VAddr address, u64 size);
    /// Delivers (or gives up) the live readbacks overlapping the window.
    void CompleteReadbacks(VAddr start, VAddr end);
    /// Gives a readback up: its ranges return to the written ranges.
    void DiscardReadback(Readback& readback);
    /// Drops delivered and given-up readbacks from the live list.
    void PruneReadbacks();
    /// The readback window of a range in an arena: 512 KiB aligned and at least 512 KiB long
    /// unless the arena ends first.
    static std::pair<VAddr, VAddr> ReadbackWindowOf(const Buffer& arena, VAddr address,
                                                    u64 size);
    /// Game-thread step on the GPU thread: the live readback covering the range's window, or
    /// a new one (empty when nothing is left to copy).
    ReadbackRef FindOrStartReadback(u64 request_ns, VAddr address, u64 size, bool is_write);
    /// On the GPU thread: completes the window's readbacks and downloads it.
    void SyncDownload(VAddr address, u64 size);

    /// The readback prefetch, at the command stream's fences and WRITE_DATA packets (GPU
    /// command thread): windows game threads faulted on in the last 5 s and the GPU wrote
    /// again are copied ahead and handed to the writer thread, skipping windows whose early
    /// copies kept going stale (1, 3, 7 ... up to VANTOR_PREFETCH_BACKOFF passes); also the
    /// residency and readback reports when due.
    void PrefetchReadbacks();
    void PrefetchReadbacks(u64 now_ns);
    /// Gives up stale readbacks (backing off their windows) and prunes; at frame end too.
    void UpdateReadbackPrefetch();
    /// Remembers a written binding of 64 KiB or more for the fault attribution of the report.
    void NoteWriteBinding(VAddr address, u64 size);
    /// The readback report (three lines), zeroing its counts.
    void ReportReadbacks();
    /// While the calling thread binds a dispatch: its compute shader's hash (0: none).
    static void SetBindingComputeShader(u64 hash);

    const std::vector<ReadbackWindow>& ReadbackWindows() const { return readback_windows; }
    const ReadbackStats& ReadbackStatistics() const { return readback_stats; }
    std::size_t LiveReadbacks() const { return live_readbacks.size(); }

    // Stale reads of a few shaders' small outputs, and the particle arena's dead halves.
    /// While the rasterizer binds the resources of a dispatch of a stale-read shader.
    void SetStaleReadDispatch(bool on) { stale_read_dispatch = on; }
    /// A written binding of a stale-read dispatch (64 KiB at most are recorded).
    void RecordExposureWrite(VAddr address, u64 size);
    /// After a stale-read dispatch is recorded: readbacks of what it wrote, delivered by the
    /// writer thread; game threads reading those ranges meanwhile see the previous bytes.
    void ReadExposureAhead();
    /// Lets a game-thread read go ahead with the bytes in guest memory when the readback is of
    /// ranges a stale-read dispatch wrote in the last 250 ms (or of the particle arena, with
    /// VANTOR_PARTICLE_STALE_READ): the writer thread delivers it. True when taken.
    bool HandOffStaleRead(const ReadbackRef& readback);
    /// On the GPU thread: drops the GPU data of a retired particle half.
    void DiscardDeadGpuData(VAddr address, u64 size);
    /// The hook's work for this cache (the game's arena address and retired half from the
    /// executable's data).
    void DiscardParticleHalf();
    /// {low, high} of the particle arena, {0, 0} until the game's is known.
    std::pair<VAddr, VAddr> ParticleArena() const {
        return {particle_low.load(std::memory_order_acquire),
                particle_high.load(std::memory_order_acquire)};
    }

    // Draw-worker paths: lock-free apart from the memos and budgets (under the page-use
    // mutex); every path answers "not ok" rather than wait or allocate, and the draw then goes
    // through ObtainBuffer.
    /// A worker's own part of the stream buffer.
    struct WorkerStreamSlice {
        u8* mapped = nullptr; ///< the slice's first byte
        u64 offset = 0;       ///< of the slice in the stream buffer
        u64 capacity = 0;
        u64 used = 0;
        /// Slot (page & 127): the page of the last single-page rewrite this worker copied.
        std::array<u64, 128> page_memo;
        WorkerStreamSlice() { page_memo.fill(~u64{0}); }
    };
    struct WorkerOutcome {
        Buffer* buffer = nullptr;
        u64 offset = 0;
        bool ok = false;
    };
    struct UploadRequest {
        VAddr address = 0;
        u64 size = 0;
    };
    /// True when the range has no arena or the command buffer being recorded uses it.
    bool CheckArenaRangeOnWorker(VAddr address, u64 size) const;
    /// The range's one arena when the range is resident and the command buffer being recorded
    /// does not use it.
    WorkerOutcome FindArenaRangeOnWorker(VAddr address, u64 size) const;
    /// The arena of the range when each sub-range [address + begin, address + end) is
    /// resident and clean (or hot); with an upload list, the other resident ones are listed for
    /// the recording thread (UploadRangeAhead) unless the current command buffer uses them.
    WorkerOutcome ObtainBufferOnWorker(VAddr address, u64 size,
                                       std::span<const std::pair<u64, u64>> sub_ranges,
                                       std::vector<UploadRequest>* uploads);
    /// Whether a texel read of the range may be served on a worker (no image starts there).
    bool ObtainTexelBufferOnWorker(VAddr address, u64 size) const;
    /// A buffer for a worker's read: the arena in place when current, else a copy into the
    /// worker's slice within the budgets.
    WorkerOutcome UploadOnWorker(VAddr address, u32 size, bool is_texel_buffer,
                                 WorkerStreamSlice& slice);
    /// On the recording thread: uploads a range a worker listed.
    void UploadRange(VAddr address, u64 size);
    /// The same for a range a draw worker bound in its arena because the command buffer being
    /// recorded does not use it: the copies go into the upload command buffer that runs
    /// before it, so the render pass under way goes on. The range counts as used after.
    void UploadRangeAhead(VAddr address, u64 size);
    /// The source of an image upload: the arena when the GPU wrote part of the range, else a
    /// staging copy of the guest bytes.
    ObtainResult ObtainBufferForImage(VAddr address, u32 size);
    /// Before shaders that reach guest memory through the page table: uploads the CPU-modified
    /// pages of all resident memory when the memory generation moved.
    void SynchronizeResidentMemory();
    /// Set by SynchronizeResidentMemory; the frame-end hook takes it and runs the fault work.
    bool TakeFaultProcessing() {
        return fault_processing.exchange(false, std::memory_order_acq_rel);
    }

    /// Stops the readback writer (joins it). The rasterizer calls it before it stops the GPU
    /// command thread's work; the destructor calls it too. Idempotent.
    void Stop();

    // What the memory manager tells the cache (ranges past 1 TiB are cut there).
    /// The range is mapped: it joins the GPU-mapped set.
    void MapMemory(VAddr address, u64 size) override;
    /// The range goes: its GPU-written data is dropped unread (the memory it belonged to is
    /// being replaced), its pages become CPU-modified, so whatever is mapped there next is
    /// uploaded on its first use, and it leaves the GPU-mapped set.
    void UnmapMemory(VAddr address, u64 size) override;
    /// The host mapping changed: the page manager's tables must exist for the range.
    void PrepareRange(VAddr address, u64 size) override;
    /// The guest set a host protection: the page manager keeps it per page and protects
    /// watched pages again under it.
    void ReprotectRange(VAddr address, u64 size, bool read, bool write, bool execute) override;
    /// The host is about to read the range from guest memory: the GPU-written pages of it are
    /// read back first (which lifts their read watches).
    void ReadBackMemory(VAddr address, u64 size) override;
    /// Whether the range lies wholly inside ranges mapped since (and not unmapped). Takes only
    /// the mapped set's mutex and allocates nothing: the access-fault handler may ask.
    bool IsGpuMapped(VAddr address, u64 size) const;
    /// Another observer that hears every call after the cache (the translator's mapping
    /// watch); null for none. Set before the cache is attached.
    void ForwardTo(Core::MemoryObserver* next) { forward = next; }

    // Residency and the BDA page table. Arena windows are wholly backed by memory, so making
    // blocks resident writes their page-table entries only; a new or migrated window gets the
    // entries of its resident blocks again. Serialised with draw recording, like the lookup.
    /// The arena of the range, made or migrated as needed (null when none can hold it); a new
    /// one gets the entries of its resident blocks and the bounds record is written again.
    Buffer* GetArena(VAddr address, u64 size);
    /// Makes every 2 MiB granule of blocks first..last (inclusive) of the arena resident and
    /// writes their entries; nothing when all already are. Marks the blocks used.
    void EnsureResident(Buffer& arena, u64 first_block, u64 last_block);
    /// Writes the page-table entries of every resident block in [start, end) again (a shader
    /// found them unusable).
    void RepairBdaEntries(VAddr start, VAddr end);
    /// Rewrites the bounds record from the live windows.
    void WriteBdaBounds();
    /// Whether sparse binds wait for the next queue submission (it must then be submitted with
    /// the queue's mutex held, from the thread that records).
    bool HasPendingArenaBinds() const { return arenas.HasPendingBinds(); }
    /// Submits the binds queued since the last submission; the submission waits for them.
    /// Dense windows are wholly backed and queue none.
    void SubmitPendingArenaBinds(Vk::SubmitInfo& submit) { arenas.SubmitPendingBinds(submit); }
    /// The residency report, at most every 10 s (now_ns on the steady clock; the plain form
    /// reads it): resident buffer memory and how much of it was ever and recently bound, the
    /// texture figures, and the hot-page counters (taken and zeroed) when hot pages are on.
    /// Every third report starts a new recently-used window. False when it was not yet due.
    bool ReportResidency();
    bool ReportResidency(u64 now_ns);
    /// The texture cache's {image bytes, image count} for the report; none reads {0, 0}.
    void SetTextureFigures(std::function<std::pair<u64, u64>()> figures) {
        texture_figures = std::move(figures);
    }
    /// Whether every block of the granules of blocks first..last is resident; any thread.
    bool IsResident(u64 first_block, u64 last_block) const;
    Buffer& BdaTable() { return bda_table; }

    bool IsRangeGpuModified(VAddr address, u64 size) const {
        return tracker.IsRangeGpuModified(address, size);
    }
    bool IsRegionGpuModified(VAddr address, u64 size) const {
        return IsRangeGpuModified(address, size);
    }

    /// Whether [address, address + size) lies inside one range given to GPU bindings for
    /// writing and not read back since; remembered per 4 MiB slot for the GPU-clear generation.
    bool IsInWrittenRange(VAddr address, u64 size, u64 generation);
    /// Sets the blocks' bits in the ever-used and recently-used bitmaps (sized for the whole
    /// guest space, so workers may set and read them at any time).
    void MarkPagesUsed(u64 first_block, u64 last_block);
    bool IsBlockEverUsed(u64 block) const;
    bool IsBlockRecentlyUsed(u64 block) const;
    /// Clears the recently-used bits (a new report window).
    void ClearRecentlyUsed();

    /// At a new memory generation, uploads again the CPU-modified pages of the ranges the
    /// written memo remembers (bindings reused without a lookup).
    void SyncWrittenMemo();

    /// How written requests were served, for the dispatch report; taken and cleared.
    struct WrittenCounters {
        u64 found_ready = 0;
        u64 long_way = 0;
        u64 not_resident = 0;
        u64 cpu_modified = 0;
        u64 not_all_marked = 0;
        /// Time-stamp-counter ticks written requests spent making their range resident,
        /// uploading (and marking readbacks stale), and in the memo and written-range
        /// bookkeeping.
        u64 resident_ticks = 0;
        u64 sync_ticks = 0;
        u64 ranges_ticks = 0;
    };
    /// Takes and clears the counters (the rasterizer's dispatch report).
    WrittenCounters TakeWrittenCounters();

    /// What the cache knows of a GPU device address, for the device-lost report: the arena
    /// windows holding it (or ending less than 64 MiB before it), else the stream and null
    /// buffers, else the freed buffers, else the list of windows.
    std::string DescribeDeviceAddress(u64 device_address) const;

    /// Guest bytes as the cache reads and writes them (the texture cache's hashes and
    /// write-backs go the same way).
    void ReadGuestBytes(VAddr address, u8* dst, u64 size) { ReadGuest(address, dst, size); }
    /// The memory manager whose backing the cache reads (null: guest access of its own).
    Core::MemoryManager* BackingMemory() const { return backing_memory; }
    void WriteGuestBytes(VAddr address, const u8* src, u64 size) {
        writer(reader_context, address, src, size);
    }

    PageTracker& Tracker() { return tracker; }
    Buffer& NullBuffer() { return null_buffer; }
    /// The 64 KiB of global data share the command processor's GDS packets address.
    Buffer& GdsBuffer() { return gds_buffer; }
    StreamBuffer& Stream() { return stream_buffer; }
    ArenaSet& Arenas() { return arenas; }
    /// Turns the pages shaders reached without a buffer into resident, uploaded ranges; its
    /// bitmap has one bit per block of the guest space.
    FaultManager& GetFaultManager() { return *fault_manager; }

private:
    struct WrittenMemoSlot {
        VAddr address = 0;
        u32 size = 0;
        bool is_texel_buffer = false;
        Buffer* buffer = nullptr;
        u64 generation = ~u64{0};
    };
    struct WrittenRangeSlot {
        VAddr start = 0;
        VAddr end = 0;
        u64 generation = ~u64{0};
    };
    struct FlipMemoSlot {
        u64 key = ~u64{0};
        u64 flip = ~u64{0};
    };
    struct StreamDedupeEntry {
        VAddr address = 0;
        u32 size = 0;
        u64 tick = ~u64{0};
        u64 sync_points = 0;
        u64 laps = 0;
        u64 offset = 0;
        u64 writes = 0;
    };
    /// Bytes a path may copy through the stream buffer in one flip.
    struct FlipBudget {
        u64 flip = ~u64{0};
        u64 bytes = 0;
    };
    static constexpr u64 RewrittenReadBudget = 32 << 20;
    static constexpr u64 SmallStreamBudget = 8 << 20;
    static constexpr u64 SmallRewriteBudget = 16 << 20;
    static constexpr u64 RewrittenReadLimit = 512 << 10;
    static constexpr u64 SmallStreamLimit = 64 << 10;

    /// Spends n bytes of the budget of this flip; false (nothing spent) when they do not fit.
    static bool Spend(FlipBudget& budget, u64 flip, u64 n, u64 limit);
    /// Whether the command buffer being recorded already uses [offset, offset + size) of the
    /// buffer or made uploads it does not track: an upload now would need a barrier inside it.
    bool UsedByCurrentCommands(Buffer& buffer, u64 offset, u64 size) const;
    /// Spend under the page-use mutex (draw workers share the budgets).
    bool SpendShared(FlipBudget& budget, u64 flip, u64 n, u64 limit);
    /// The one arena holding the range (first and last byte), or null.
    Buffer* OneArena(VAddr address, u64 size) const;
    WorkerOutcome CopyToSlice(WorkerStreamSlice& slice, VAddr address, u64 size);
    WorkerOutcome BudgetedSliceCopy(WorkerStreamSlice& slice, VAddr address, u64 size);
    u64 Flip() const { return flips->load(std::memory_order_relaxed); }
    struct HazardSample {
        VAddr address = 0;
        u64 size = 0;
        u64 tick = 0;
        u64 hash = 0;
        u64 flip = 0;
    };
    bool in_place_hazard_checks = false;
    std::unique_ptr<std::array<HazardSample, 1024>> hazard_ring;
    u64 hazard_read = 0;
    u64 hazard_write = 0;
    u64 hazard_calls = 0;
    u64 hazard_last_report = 0;
    InPlaceHazardFigures hazard_figures;

    void ReadGuest(VAddr address, u8* dst, u64 size);
    /// The attached texture cache's answers (none attached: no image, nothing to yield).
    bool HasImageOrMetadata(VAddr address, u64 size) const;
    /// Before GPU buffer bytes of the range are written into guest memory.
    void YieldWriteBackPages(VAddr address, u64 size);
    /// Writes the entries of blocks [first, end) (each range given) from the current windows.
    void WriteBdaEntries(const std::vector<std::pair<u64, u64>>& ranges);
    /// Copies the listed guest pages into the buffer through staging chunks of at most 8 MiB.
    /// `ahead`: into the upload command buffer where the destination allows (see
    /// UploadRangeAhead).
    void CopyUploads(Buffer& buffer, const UploadList& list, bool ahead = false);
    /// The written-memo answer for a written request, or false.
    bool WrittenFastPath(ObtainResult& out, VAddr address, u32 size, bool is_texel_buffer,
                         WrittenMemoSlot& slot, u64 generation);

    /// Adds the copies of the part of run [r0, r1) inside written ranges (staging offsets from
    /// total, 64-byte steps), takes the run out of the written ranges; the new total.
    u64 AddReadbackRun(const Buffer& arena, VAddr r0, VAddr r1, u64 total,
                       boost::container::small_vector<ReadbackCopy, 8>& copies);
    u64 CollectGpuModifiedRuns(const Buffer& arena, VAddr address, u64 size,
                               boost::container::small_vector<ReadbackCopy, 8>& copies);
    /// The arena holding the range for a readback; null when none holds GPU data of it.
    Buffer* ReadbackArena(VAddr address, u64 size);
    /// Posts SyncDownload as an ordered command and waits for it.
    void SyncDownloadOnGpuThread(VAddr address, u64 size);
    /// Runs fn on the GPU thread in order and waits for it (its completion byte must be 1).
    void RunOrdered(Common::UniqueFunction<void> fn);
    bool OnGpuThread() const;
    void ReadbackWriterThread(std::stop_token stop);
    /// The cache the particle hook reaches (the last made; cleared when it goes).
    static void PublishForHook(BufferCache* cache);
    static void UnpublishForHook(BufferCache* cache);
    /// The back-off rule for the window of the readback (success resets it).
    void BackOffWindow(const Readback& readback, bool success);
    void WriteBindingFault(VAddr address);
    /// A written binding of a dispatch over one of the last report's most faulted blocks is
    /// counted for its compute shader.
    void AttributeWriteToShader(VAddr address, VAddr end);

    const Vk::Instance& instance;
    Vk::Runtime& runtime;
    Vk::Scheduler& scheduler;
    PageManager& page_manager;
    std::function<void(Common::UniqueFunction<void>)> post_ordered;
    std::function<void(Common::UniqueFunction<void>)> post_priority;
    std::function<bool()> on_gpu_thread;
    const std::atomic<u64>* flips;
    const std::atomic<u64>* sync_points;
    /// The command processor's count of memory writes; null reads none.
    const std::atomic<u64>* stream_writes;
    /// Read under the shared lock by every thread that asks the texture cache; changed under
    /// the exclusive lock.
    mutable std::shared_mutex images_mutex;
    BufferImageLink* image_link = nullptr;
    /// The written-requests report's last window start (flips, time-stamp counter, ns).
    Core::MemoryObserver* forward = nullptr;
    mutable std::mutex mapped_mutex;
    boost::icl::interval_set<VAddr> mapped_ranges;
    CopyPool::Reader reader;
    Writer writer;
    void* reader_context;
    Core::MemoryManager* backing_memory;
    CopyPool& copies;
    PageTracker tracker;
    StreamBuffer stream_buffer;
    Buffer gds_buffer;
    Buffer null_buffer;
    std::unique_ptr<ArenaSet> arena_set;
    ArenaSet& arenas;
    Buffer bda_table;
    /// One bit a residency granule, sized for the whole guest space.
    std::unique_ptr<std::atomic<u64>[]> resident_granules;
    u64 stream_alignment;
    std::function<std::pair<u64, u64>()> texture_figures;
    u32 residency_reports = 0;
    std::optional<u64> last_residency_report;
    boost::icl::interval_set<VAddr> written_ranges;
    std::array<WrittenRangeSlot, 16> written_range_cache{};
    std::array<WrittenMemoSlot, 512> written_memo{};
    /// {address, flip} of rewritten reads streamed this flip.
    std::array<FlipMemoSlot, 1024> rewritten_read_memo{};
    /// {page number, flip} of small rewritten binding reads streamed this flip.
    std::array<FlipMemoSlot, 4096> small_read_memo{};
    std::array<StreamDedupeEntry, 4096> stream_dedupe{};
    /// Guards the memos and budgets the draw workers share with the recording thread.
    mutable std::mutex page_use_mutex;
    std::atomic<bool> fault_processing{false};
    u64 resident_memory_generation = ~u64{0};
    FlipBudget rewritten_read_budget;
    FlipBudget small_stream_budget;
    FlipBudget small_rewrite_budget;
    u64 memo_memory_generation = 0;
    // Readbacks (serialised with recording, apart from the writer queue).
    /// Held by every delivery into guest memory (a readback's or a download's) from its last
    /// look at the stale flag to the clearing of the window's GPU-modified pages, so that an
    /// older readback of an overlapping window never lands over the bytes of a newer one.
    /// Lock order: a readback's mutex, then this one, then the image link's lock (and the
    /// texture cache's write-back queue under it), then tracker region mutexes in ascending
    /// address order. Its holder writes guest memory only through the writer (the memory
    /// manager's backing, which never faults) and never waits for the GPU.
    std::mutex delivery_mutex;
    std::vector<ReadbackRef> live_readbacks;
    VAddr live_lowest = ~VAddr{0};
    VAddr live_highest = 0;
    bool live_bounds_dirty = false;
    std::vector<ReadbackWindow> readback_windows;
    ReadbackStats readback_stats;
    std::optional<u64> last_readback_report;
    u64 prefetch_tick = 0;
    u64 prefetch_flush_ns = 0;
    // Written-binding statistics (VANTOR_TRACK_WRITTEN_BINDINGS) and the fault attribution.
    struct WrittenBinding {
        u64 largest = 0;
        u64 binds = 0;
        u64 faults = 0;
        VAddr lowest_fault = ~VAddr{0};
        VAddr highest_fault = 0;
    };
    bool track_written_bindings = false;
    std::mutex written_binding_mutex;
    std::map<VAddr, WrittenBinding> written_bindings;
    std::pair<VAddr, u64> last_binding_noted{0, 0};
    u64 faults_outside_bindings = 0;
    std::map<VAddr, u32> faults_by_block;
    std::array<VAddr, 4> most_faulted_blocks{};
    std::map<std::pair<VAddr, u64>, u32> faults_by_shader;
    // Stale reads and the particle arena.
    struct ExposureRecord {
        VAddr start = 0;
        VAddr end = 0;
        u64 time_ns = 0;
    };
    bool stale_read_dispatch = false;
    std::mutex exposure_mutex;
    std::array<ExposureRecord, 16> exposure_ring{};
    u32 exposure_count = 0;
    std::vector<std::pair<VAddr, VAddr>> pending_exposure;
    std::atomic<VAddr> particle_low{0};
    std::atomic<VAddr> particle_high{0};
    VAddr particle_half_retired = 0;
    u32 particle_guard_seen = 0;
    u64 dead_bytes = 0;
    u64 discards = 0;
    // The writer thread and its queue (its mutex is taken alone).
    std::mutex writer_mutex;
    std::condition_variable_any writer_cv;
    std::deque<ReadbackRef> writer_queue;
    std::jthread writer_thread;

    std::unique_ptr<std::atomic<u64>[]> ever_used;
    std::unique_ptr<std::atomic<u64>[]> recently_used;
    std::atomic<u64> found_ready{0};
    std::atomic<u64> long_way{0};
    std::atomic<u64> not_resident{0};
    std::atomic<u64> cpu_modified{0};
    std::atomic<u64> not_all_marked{0};
    std::atomic<u64> resident_ticks{0};
    std::atomic<u64> sync_ticks{0};
    std::atomic<u64> ranges_ticks{0};
    /// Made last, released first.
    std::unique_ptr<FaultManager> fault_manager;
};

} // namespace Render
