#pragma once

#include <map>
#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>
#include "common/types.h"

namespace Render {

/// What the page manager and its access-fault handler ask of the renderer that made them. The
/// fault calls run on the faulting thread inside the fault handler: they may take the caches'
/// mutexes but never allocate or log.
class PageManagerHost {
public:
    virtual ~PageManagerHost() = default;
    /// Whether the guest range lies wholly inside the ranges mapped for the GPU.
    virtual bool IsMapped(VAddr address, u64 size) const = 0;
    /// The CPU writes the range: the caches drop (or first read back) their copies, which
    /// lifts its write protection. False when no byte of the range is GPU-mapped.
    virtual bool InvalidateMemory(VAddr address, u64 size, bool renderer_thread) {
        return false;
    }
    /// Invalidation ahead of a game thread's writes; nothing when the range is not mapped.
    virtual void InvalidateMemoryFromFault(VAddr address, u64 size) {}
    /// The CPU reads the range: the GPU's newer data is copied back into guest memory.
    virtual void ReadMemory(VAddr address, u64 size, bool renderer_thread) {}
    /// The draw-recorder thread or the GPU command thread.
    virtual bool IsRendererThread() const { return false; }
    /// The GPU command thread of a renderer with a draw pipe: it waits for the pipe to drain.
    virtual bool MustDrainBeforeFault() const { return false; }
    virtual void WaitDrawPipeDrained() {}
    /// The game's particle arena [start, end), or an empty range while it is not known.
    virtual std::pair<VAddr, VAddr> ParticleArena() const { return {0, 0}; }
};

/// Host access bits of a guest page, as the page manager applies them.
namespace PageAccess {
inline constexpr u8 Read = 1;
inline constexpr u8 Write = 2;
inline constexpr u8 Execute = 4;
inline constexpr u8 ReadWrite = Read | Write;
} // namespace PageAccess

/// Watches guest pages for the GPU caches and sets their host protection from the watches: a
/// page with write watchers is not writable, a page with a read watch is not accessible, so
/// the CPU's first write (or read of GPU-written data) faults. Each page also keeps the host
/// protection the memory manager gave it; lifting a watch restores that, never more.
///
/// Pages below 1 TiB, tables made per 16 MiB region on demand; every page value is read and
/// changed under the mutex of its 256 KiB block, taken in ascending order and held until the
/// operation ends (host protection calls included). Lock order: a memory-tracker region mutex,
/// then block mutexes, then the protect queue's mutex.
class PageManager {
public:
    static constexpr u64 PageBits = 12;
    static constexpr u64 PageSize = u64{1} << PageBits;
    static constexpr u64 RegionBits = 24;
    static constexpr u64 RegionSize = u64{1} << RegionBits;
    static constexpr u64 PagesPerRegion = RegionSize / PageSize;
    static constexpr u64 PagesPerBlock = 64;
    static constexpr u64 AddressLimit = u64{1} << 40;
    static constexpr u64 NumRegions = AddressLimit / RegionSize;
    /// More unchanged pages than this after the last change end a run of equal protection.
    static constexpr u64 RunBridge = 16;

    /// Applies a host protection to a guest range (read, write, execute).
    using ProtectFn = std::function<void(VAddr, u64, bool, bool, bool)>;

    /// A null protect function protects through the process-wide memory manager. The protect
    /// thread runs when asked, else unless VANTOR_PROTECT_HELPER begins with "0".
    /// The tally of renderer threads' changes is kept when asked, else when VANTOR_PROTECT_TALLY
    /// begins with "1".
    /// It becomes the fault handler's page manager (the handler is registered with the fault
    /// dispatcher then, once for the process) before it can protect any page.
    explicit PageManager(PageManagerHost* host, ProtectFn protect = {},
                         std::optional<bool> protect_thread = std::nullopt,
                         std::optional<bool> protect_tally = std::nullopt);
    PageManager(const PageManager&) = delete;
    PageManager& operator=(const PageManager&) = delete;
    /// Drops the watches (DropWatches), then leaves the fault handler once no thread is inside
    /// it any more.
    ~PageManager();

    /// For good: no page is protected for a watch any more, each gets back the protection the
    /// memory manager set, and the fault handler never calls the host again. Returns once the
    /// fault handlers that were calling into the host have returned; a thread that faults on a
    /// watched page meanwhile waits for its page to open and goes on. Watch counts still
    /// change as before but protect nothing. The owner calls it before the host's caches go;
    /// later calls do nothing.
    void DropWatches();

    /// Adds (+1) or removes (-1) one write watcher over the whole pages of the range. A range
    /// not wholly GPU-mapped is warned about and gets its tables. Counts run to 65535.
    void UpdatePageWatchers(VAddr address, u64 size, s32 delta);

    /// The memory tracker's call: pages first_page..last_page of the 16 MiB region at
    /// region_base (one bit a page in 64 words) whose write bit is set get the write delta
    /// (+1, -1 or 0) on their watcher count, those whose read bit is set the read delta (+1
    /// sets, -1 clears the read watch, 0 none). Pages of a region without tables are passed.
    void Update(VAddr region_base, u32 first_page, u32 last_page, const u64* write_bits,
                const u64* read_bits, s32 write_delta, s32 read_delta);

    /// Makes the tables of every region the range touches (below 1 TiB).
    void EnsureRegions(VAddr address, u64 size);

    /// The host protection the memory manager set over the range; watched pages are
    /// protected again under it at once. Ranges without tables get them.
    void SetHostProtection(VAddr address, u64 size, u8 access);

    /// Applies a protection on the host now (write without read is applied as no access).
    void ProtectNow(VAddr address, u64 size, u8 access);
    /// A change of the watches' protection: timed, and on a renderer thread counted. Under the
    /// A/B variant "hot_region_open" (in its on window) a write protection leaves the game's
    /// hot region open; with VANTOR_PROTECT_TALLY renderer threads' changes are tallied and
    /// reported every 600 flips.
    void Protect(VAddr address, u64 size, u8 access);

    /// The guest range a write protection leaves open under "hot_region_open".
    static constexpr VAddr HotRegionStart = 0x2EDB10000;
    static constexpr VAddr HotRegionEnd = 0x2EDBE0000;

    /// Returns once every protection queued for the protect thread so far is applied.
    void WaitForQueuedProtections() const;

    /// The access fault of a guest page at the address: true when page tracking explains it
    /// and the thread may retry the access; false when it is not ours (an untracked page, a
    /// page whose own host protection forbids the access, or memory not mapped for the GPU),
    /// so the dispatcher goes on to the guest's fault handling. Runs inside the host's fault
    /// handler: no allocation, no log line.
    bool HandleAccessFault(VAddr address, bool is_write);

    /// Registers the process's access-fault handler (priority 0) once; it forwards to the
    /// page manager alive at the time of a fault.
    static void InstallFaultHandler();

    /// The game's heap, whose write faults invalidate whole 64 KiB blocks ahead.
    static constexpr VAddr HeapStart = 0x248000000;
    static constexpr VAddr HeapEnd = HeapStart + 0x21E00000;

    /// Whether tightening of already write-protected pages goes to the protect thread.
    bool ProtectThreadEnabled() const { return protect_thread_enabled; }

    struct PageState {
        u16 write_watchers = 0;
        bool read_watch = false;
        u8 host_access = PageAccess::ReadWrite;
    };
    /// A page's values, or nothing when its region has no tables.
    std::optional<PageState> Page(VAddr address) const;

private:
    struct Region {
        std::array<PageState, PagesPerRegion> pages{};
        std::array<std::mutex, PagesPerRegion / PagesPerBlock> locks;
        /// Per block, under its mutex: the watches no longer protect its pages.
        std::array<bool, PagesPerRegion / PagesPerBlock> dropped{};
    };

    /// The mutexes an operation holds; a block's is taken once, in ascending order.
    class HeldBlocks;
    /// Turns page changes in ascending order into few protection calls.
    class RunBuilder;

    Region* RegionOf(u64 page) const {
        return regions[page / PagesPerRegion].load(std::memory_order_acquire);
    }
    /// The page's protection: what its watches leave of its host protection, or the host
    /// protection alone once the watches of its block are dropped. Its block mutex is held.
    u8 AccessOf(u64 page, const PageState& state) const;
    static u8 WatchedAccess(const PageState& state);
    /// A game thread's write fault in the profiler's counters.
    void CountWriteFault(VAddr address);
    void QueueProtect(u64 first_page, u64 count);
    void ProtectThread(std::stop_token stop);
    void ProtectPages(u64 first_page, u64 count, HeldBlocks& held);
    void InvalidateAhead(VAddr address);
    /// Counts a renderer thread's change by kind (unprotect, write protect, read protect):
    /// calls, bytes and time; write protections also by their call stack.
    void TallyProtect(u8 access, u64 size, u64 duration_ns);

    PageManagerHost* host;
    ProtectFn protect;
    std::mutex region_create_mutex;
    std::unique_ptr<std::atomic<Region*>[]> regions;

    alignas(64) std::mutex queue_mutex;
    std::vector<std::pair<u64, u64>> pending;
    std::vector<std::pair<u64, u64>> working;
    alignas(64) std::atomic<u64> published{0};
    alignas(64) std::atomic<u64> processed{0};
    std::atomic<bool> sleeping{false};
    bool protect_thread_enabled = false;
    /// The flip count of the last write fault in each 64 KiB heap block (modulo the table).
    std::unique_ptr<std::atomic<u32>[]> block_fault_flips;
    /// The last write fault of a game thread on each page (modulo the table): the page number
    /// plus one in the upper bits, the flip count modulo 65536 in the lower 16.
    std::unique_ptr<std::atomic<u64>[]> recent_faults;
    /// Watching, Dropping or Dropped (the watches); fault handlers wait on it while Dropping.
    static constexpr u32 Watching = 0;
    static constexpr u32 Dropping = 1;
    static constexpr u32 Dropped = 2;
    std::atomic<u32> watch_state{Watching};
    std::mutex drop_mutex;
    /// Under the region creation mutex: regions made from now on start with their watches
    /// dropped.
    bool regions_start_dropped = false;
    /// Fault handlers calling into the host now.
    std::atomic<u32> host_calls{0};
    // Read at construction: the fault handler may not read the environment.
    bool heap_write_block = true;
    bool heap_block_grow = false;
    bool heap_block_grow_ab = false;
    const std::atomic<u64>* flips = nullptr;
    bool hot_region_variant = false;
    bool protect_tally = false;
    struct TallyLine {
        u64 calls = 0;
        u64 bytes = 0;
        u64 ns = 0;
    };
    std::mutex tally_mutex;
    std::array<TallyLine, 3> tally{};
    std::map<std::array<u64, 6>, u64> tally_stacks;
    std::optional<u64> tally_flip;
    std::jthread protect_thread;
};

} // namespace Render
