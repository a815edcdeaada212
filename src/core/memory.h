#pragma once

#include "common/alignment.h"
#include "common/enum.h"
#include "common/types.h"
#include "core/address_space.h"
#include "core/file_map_callbacks.h"
#include "core/free_range_index.h"
#include "core/memory_file_lookup.h"
#include "core/memory_observer.h"
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Common::Host {
class VirtualMemory;
}

namespace Core {

/// Console status codes of the memory calls (0x80020000 plus the POSIX error number).
namespace VmmStatus {
constexpr s32 Ok = 0;
constexpr s32 NoEntry = static_cast<s32>(0x80020002);
constexpr s32 BadDescriptor = static_cast<s32>(0x80020009);
constexpr s32 NoMemory = static_cast<s32>(0x8002000C);
constexpr s32 PermissionDenied = static_cast<s32>(0x8002000D);
constexpr s32 Busy = static_cast<s32>(0x80020010);
constexpr s32 InvalidArgument = static_cast<s32>(0x80020016);
} // namespace VmmStatus

/// Returned by Allocate, PoolExpand and SearchFree when nothing fits.
constexpr u64 InvalidAddress = ~0ULL;

/// Guest page size.
constexpr u64 GuestPageSize = 0x4000;
/// The guest pages that hold any byte of [addr, addr + size) as {start, length}; nothing when
/// that wraps the 64-bit space.
inline std::optional<std::pair<VAddr, u64>> CoverGuestPages(VAddr addr, u64 size) {
    const VAddr start = Common::AlignDown(addr, GuestPageSize);
    const auto end = Common::CheckedAdd(addr, size);
    if (!end) {
        return std::nullopt;
    }
    const auto aligned_end = Common::AlignUpChecked(*end, GuestPageSize);
    if (!aligned_end) {
        return std::nullopt;
    }
    return std::pair{start, *aligned_end - start};
}

/// Where mappings without a fixed address start looking.
constexpr VAddr DefaultMappingBase = 0x200000000ULL;
/// Ranges that end below this are reported to the renderer.
constexpr VAddr RendererLimit = 0x10000000000ULL;

/// The console's mapping flags.
enum class MemoryMapFlags : u32 {
    NoFlags = 0,
    Shared = 0x1,
    Private = 0x2,
    Fixed = 0x10,
    NoOverwrite = 0x80,
    Void = 0x100,
    Stack = 0x400,
    NoSync = 0x800,
    Anon = 0x1000,
    System = 0x2000,
    AllAvailable = 0x4000,
    NoCore = 0x20000,
    PrefaultRead = 0x40000,
    Self = 0x80000,
    NoCoalesce = 0x400000,
};
DECLARE_ENUM_FLAG_OPERATORS(MemoryMapFlags)

/// State of a piece of physical memory.
enum class DMAType : s32 {
    Free = 0,
    Allocated = 1,
    Mapped = 2,
    Pooled = 3,
    Committed = 4,
    Flexible = 5,
};

/// Kind of a virtual memory area.
enum class VMAType : s32 {
    Free = 0,
    Reserved = 1,
    Direct = 2,
    Flexible = 3,
    Pooled = 4,
    PoolReserved = 5,
    Stack = 6,
    Code = 7,
    File = 8,
    SystemFlexible = 9,
};

struct DirectMemoryArea {
    PAddr base = 0;
    u64 size = 0;
    s32 memory_type = 0;
    DMAType dma_type = DMAType::Free;
    /// Number of direct mappings that map this memory now (aliases count separately).
    u32 map_count = 0;

    PAddr End() const { return base + size; }
    bool operator==(const DirectMemoryArea&) const = default;
};

struct VirtualMemoryArea {
    VAddr base = 0;
    u64 size = 0;
    /// Physical pieces behind a direct, flexible or pooled mapping, keyed by offset in the area.
    std::map<u64, DirectMemoryArea> phys_areas;
    VMAType type = VMAType::Free;
    MemoryProt prot = MemoryProt::NoAccess;
    std::string name;
    s32 fd = 0;
    bool disallow_merge = false;

    VAddr End() const { return base + size; }
    bool Contains(VAddr addr, u64 length) const {
        return addr >= base && addr - base <= size && length <= size - (addr - base);
    }
    bool IsFree() const { return type == VMAType::Free; }
    /// Holds memory (neither free nor a bare reservation).
    bool IsCommitted() const {
        return type != VMAType::Free && type != VMAType::Reserved && type != VMAType::PoolReserved;
    }
    bool CanMergeWith(const VirtualMemoryArea& next) const;
};

struct PrtArea {
    VAddr start = 0;
    VAddr end = 0;
    bool mapped = false;
};

/// The record VirtualQuery writes for the game.
struct VirtualQueryInfo {
    u64 start;
    u64 end;
    u64 offset;
    s32 protection;
    s32 memory_type;
    u8 is_flexible : 1;
    u8 is_direct : 1;
    u8 is_stack : 1;
    u8 is_pooled : 1;
    u8 is_committed : 1;
    char name[32];
};
static_assert(sizeof(VirtualQueryInfo) == 72);

/// The record DirectMemoryQuery writes for the game.
struct DirectMemoryQueryInfo {
    u64 start;
    u64 end;
    s32 memory_type;
};
static_assert(sizeof(DirectMemoryQueryInfo) == 24);

/// The record GetPoolBlockStats writes: counts of 64 KiB blocks.
struct PoolBlockStats {
    s32 allocated_flushed_blocks;
    s32 zero_flushed_blocks;
    s32 allocated_cached_blocks;
    s32 zero_cached_blocks;
};

/// Facts the memory manager needs from the kernel and the settings, passed in so that the
/// memory manager links without them.
struct MemoryConfig {
    /// The game's compiled SDK version.
    s32 sdk_version = 0x5000000;
    /// The console runs as the Neo model.
    bool neo_mode = false;
    /// The console is a development kit.
    bool dev_kit = false;
    /// Extra direct and flexible memory, in MiB (settings extra_dmem_in_mbytes and
    /// extra_fmem_in_mbytes). Negative values count as 0.
    s64 extra_dmem_mb = 0;
    s64 extra_fmem_mb = 0;
    /// Room for private memory (code, stacks, system memory, file copies) in the backing.
    u64 private_memory_size = 0x1000000000ULL;
};

/// The console's memory map as the game sees it: direct memory, flexible memory and the guest
/// virtual map, mirrored into the host through GuestVirtualMemory. Errors the game can cause are
/// returned as console status codes. Every public call is safe from any thread (see the lock
/// protocol beside the locks).
class MemoryManager {
public:
    explicit MemoryManager(const MemoryConfig& config = {},
                           std::unique_ptr<Common::Host::VirtualMemory> host = nullptr);
    ~MemoryManager();

    MemoryManager(const MemoryManager&) = delete;
    MemoryManager& operator=(const MemoryManager&) = delete;

    /// Attaches an observer to its slot (null detaches the slot's), leaving the other slots'
    /// as they are: every attached observer is told, in slot order. Must happen before the
    /// first mapping the observer should know of; an owner detaches its observer before it
    /// frees it.
    void SetObserver(MemoryObserver* observer, ObserverSlot slot = ObserverSlot::Renderer);
    /// Whether a renderer is attached (read without the lock: callers that skip telling it
    /// when none is run after the attach, which comes before the first mapping it watches).
    /// Only the renderer hears of CPU writes and host reads.
    [[nodiscard]] bool HasObserver() const noexcept {
        return observed.load(std::memory_order_acquire);
    }
    /// Attaches the guest file system's descriptor lookup (null detaches it).
    void SetFileLookup(FileLookup* lookup);
    /// Tells the renderer that the CPU is about to write the range.
    void InvalidateMemory(VAddr address, u64 size);
    /// Tells the observer the host is about to read the range (it reads GPU-written data back).
    void ReadBackMemory(VAddr address, u64 size);

    /// Sizes direct and flexible memory for the game. Called once before the game starts.
    void SetupMemoryRegions(u64 flexible_size, bool neo_full_size, bool base_full_size);

    // Direct memory.
    /// Returns the physical address, InvalidAddress when nothing fits or the request is bad.
    PAddr Allocate(PAddr search_start, PAddr search_end, u64 size, u64 alignment, s32 memory_type);
    PAddr PoolExpand(PAddr search_start, PAddr search_end, u64 size, u64 alignment);
    /// Releases direct memory with every mapping of it (committed pool memory returns to its
    /// reservation first). Checked: a free area in the range is an error.
    s32 Free(PAddr phys_addr, u64 size, bool is_checked = true);

    // Virtual mappings.
    /// Maps size bytes (a non-zero multiple of 16 KiB) of the given kind. With Fixed the address
    /// is used as given (16 KiB aligned; whatever was mapped there goes first), else it is where
    /// a first-fit search starts (0: 0x200000000). Direct mappings need phys_addr; validate_dmem
    /// refuses direct memory that is already mapped. alignment: a power of two, 0 = 16 KiB.
    s32 MapMemory(VAddr* out_addr, VAddr virtual_addr, u64 size, MemoryProt prot,
                  MemoryMapFlags flags, VMAType type, std::string_view name = "anon",
                  bool validate_dmem = false, PAddr phys_addr = InvalidAddress, u64 alignment = 0);
    /// Maps an open guest file (size rounded up to 16 KiB; offset 16 KiB aligned, not negative).
    /// CPU write is dropped for files without a writable host file; GPU access is refused.
    s32 MapFile(VAddr* out_addr, VAddr virtual_addr, u64 size, MemoryProt prot,
                MemoryMapFlags flags, s32 fd, s64 offset);
    /// The address is aligned down and the size up to 16 KiB, each on its own. Committed pool
    /// memory in the range stays (it goes only through PoolDecommit). The check that the range
    /// lies inside the map and the unmap are one step: callers never check first.
    s32 UnmapMemory(VAddr virtual_addr, u64 size);
    /// Drops the contents of the flexible mappings in the range (16 KiB aligned): their pages
    /// are punched out of the backing and read as zero afterwards; the mappings, their
    /// protection and the flexible budget stay. Other kinds in the range are left alone.
    /// InvalidArgument for a range outside the map.
    s32 ReleaseFlexible(VAddr addr, u64 size);

    // Pooled memory. Sizes are multiples of 64 KiB; a commit starts at the next 64 KiB boundary.
    s32 PoolCommit(VAddr virtual_addr, u64 size, MemoryProt prot, s32 memory_type);
    s32 PoolDecommit(VAddr virtual_addr, u64 size);
    s32 GetPoolBlockStats(PoolBlockStats* stats);

    // Protection, names and queries. Ranges outside the map give InvalidArgument.
    /// Covers every 16 KiB page the range touches.
    s32 Protect(VAddr addr, u64 size, MemoryProt prot);
    s32 QueryProtection(VAddr addr, VAddr* start, VAddr* end, MemoryProt* prot);
    s32 VirtualQuery(VAddr addr, s32 flags, VirtualQueryInfo* info);
    s32 DirectMemoryQuery(PAddr addr, bool find_next, DirectMemoryQueryInfo* out);
    s32 DirectQueryAvailable(PAddr search_start, PAddr search_end, u64 alignment,
                             PAddr* phys_addr_out, u64* size_out);
    s32 GetDirectMemoryType(PAddr addr, s32* directMemoryTypeOut, PAddr* directMemoryStartOut,
                            PAddr* directMemoryEndOut);
    s32 SetDirectMemoryType(VAddr addr, u64 size, s32 memory_type);
    s32 NameVirtualRange(VAddr addr, u64 size, std::string_view name);
    s32 IsStack(VAddr addr, VAddr* start, VAddr* end);

    /// First-fit search for free address space from the hint upward; InvalidAddress when none.
    /// The alignment must be a power of two (0 means 16 KiB).
    VAddr SearchFree(VAddr virtual_addr, u64 size, u64 alignment = 0);
    /// The highest address at or above the system-managed base where size bytes of free
    /// address space end at or below end; InvalidAddress when none. The alignment must be a
    /// power of two (0 means 16 KiB).
    VAddr SearchFreeDown(VAddr end, u64 size, u64 alignment = 0);
    /// The whole range lies inside the map, without gaps.
    bool IsValidMapping(VAddr addr, u64 size);

    // Guest memory through the backing.
    /// size, or the part of it from addr on that mapped memory covers (up to the first gap).
    /// Meant for the renderer's large ranges: sizes below 1 GiB come back unchanged, so it never
    /// bounds a read of guest memory (strings go through CopyGuestString).
    u64 ClampRangeSize(VAddr addr, u64 size);
    /// Copies guest memory into dst, zeros for unbacked pages. False (dst untouched) when the
    /// range does not lie below 1 TiB.
    bool CopyFromBacking(VAddr addr, u8* dst, u64 size);
    /// Hands the same bytes to the visitor in place, in address order (null pieces are not
    /// backed and read as zeros); false, visiting nothing, for the ranges CopyFromBacking
    /// refuses.
    bool VisitBacking(VAddr addr, u64 size, GuestVirtualMemory::BackedVisitor visit,
                      void* context);
    /// Writes src through the backing; true only when the whole range lies in backed direct,
    /// flexible or pooled memory (nothing is written otherwise).
    bool TryWriteBacking(VAddr addr, const u8* src, u64 size);
    /// TryWriteBacking would write the whole range (false for size 0). Work written in parts
    /// asks first, so that none of it lands when the range runs into memory not backed.
    bool IsBacked(VAddr addr, u64 size);

    // Facts.
    u64 GetTotalDirectSize() const { return total_direct_size; }
    u64 GetTotalFlexibleSize() const { return total_flexible_size; }
    u64 GetAvailableFlexibleSize();
    u64 GetFlexibleUsage();
    u64 GetPoolBudget();
    s32 GetSdkVersion() const { return sdk_version; }
    VAddr SystemManagedVirtualBase() const { return impl.system_managed_base; }
    u64 SystemManagedVirtualSize() const { return impl.system_managed_size; }
    VAddr SystemReservedVirtualBase() const { return impl.system_reserved_base; }
    u64 SystemReservedVirtualSize() const { return impl.system_reserved_size; }
    VAddr UserVirtualBase() const { return impl.user_base; }
    u64 UserVirtualSize() const { return impl.user_size; }
    GuestVirtualMemory& GetAddressSpace() { return impl; }

    /// The PRT apertures (kernel aperture calls). Setting one tells the renderer that the old
    /// range (when there was one) is unmapped and the new one mapped.
    PrtArea GetPrtArea(u32 id);
    void SetPrtArea(u32 id, VAddr address, u64 size);

    /// Copies of the maps, for tools and tests.
    std::vector<VirtualMemoryArea> SnapshotVirtualMap();
    std::vector<DirectMemoryArea> SnapshotDirectMap();
    std::vector<DirectMemoryArea> SnapshotFlexibleMap();

private:
    /// A copy of one of the maps' entries, taken as a reader of the mapping gate.
    template <typename Map>
    auto SnapshotOf(const Map& map) -> std::vector<typename Map::mapped_type>;

    using DMemMap = std::map<PAddr, DirectMemoryArea>;
    using VMAMap = std::map<VAddr, VirtualMemoryArea>;
    using DMemHandle = DMemMap::iterator;
    using VMAHandle = VMAMap::iterator;

    // Lock protocol of the maps (dmem_map, fmem_map, vma_map and the counters beside them).
    //
    // Two locks guard them, always taken in this order:
    //  1. `mutex` serialises changes. A change holds it from its first check to its last update,
    //     so what it checked stays true; it is also held while the renderer hears of a change.
    //  2. The mapping gate, a reader/writer gate. Queries hold it as readers. A change (holding
    //     `mutex`) takes it as writer only around the steps that modify the maps, so queries go
    //     on while a change does its checks and notifies.
    // Reading the maps is safe under either lock: under `mutex` no change can run, under the
    // gate as reader no change can modify. Modifying needs both. Public queries take the gate
    // as readers; code that already holds a lock calls the *Locked forms, never a public query
    // (a reader waiting on the gate its own thread holds as writer never wakes).
    // ChangeLock and ReadLock hold the protocol; nothing unlocks by hand.
    struct MappingGate {
        std::mutex mutex;
        std::condition_variable cv;
        s32 readers = 0;
        bool writer = false;
    };

    /// Holds `mutex` for its life, and the gate as writer between LockGate and UnlockGate (or
    /// for its whole life when made exclusive).
    class ChangeLock {
    public:
        enum class Gate { Later, Now };
        explicit ChangeLock(MemoryManager& manager, Gate gate = Gate::Later);
        ~ChangeLock();
        ChangeLock(const ChangeLock&) = delete;
        ChangeLock& operator=(const ChangeLock&) = delete;
        /// Takes the gate as writer (waits for the readers to leave).
        void LockGate();
        /// Lets readers in again; `mutex` stays held.
        void UnlockGate();

    private:
        MemoryManager& mm;
        bool gate_held = false;
    };

    /// Holds the gate as reader for its life.
    class ReadLock {
    public:
        explicit ReadLock(MemoryManager& manager);
        ~ReadLock();
        ReadLock(const ReadLock&) = delete;
        ReadLock& operator=(const ReadLock&) = delete;

    private:
        MemoryManager& mm;
    };

    void LockGateShared();
    void UnlockGateShared();
    void LockGateExclusive();
    void UnlockGateExclusive();

    bool IsValidMappingLocked(VAddr addr, u64 size);
    bool IsBackedLocked(VAddr addr, u64 size);
    VAddr SearchFreeLocked(VAddr virtual_addr, u64 size, u64 alignment);
    /// The same search as a walk over every entry from the hint; it also reports a failure.
    VAddr SearchFreeByWalk(VAddr virtual_addr, u64 size, u64 alignment);

    /// Notes that entries of [begin, end) changed (split, merged, carved or retyped); the free
    /// index is brought up to date for such ranges before the gate opens again.
    void MarkFreeIndexDirty(VAddr begin, VAddr end);
    void SyncFreeIndex();

    /// The entry at or before addr (end() when addr lies before the first entry).
    VMAHandle FindVMA(VAddr addr);
    /// The entry that contains addr, end() for gaps, host memory and addresses past the map.
    VMAHandle FindVMAContaining(VAddr addr);
    DMemHandle FindDmemArea(DMemMap& map, PAddr addr);
    DMemHandle CarvePhysArea(DMemMap& map, PAddr addr, u64 size);
    DMemHandle MergeAdjacentAreas(DMemMap& map, DMemHandle area);
    DMemHandle SplitPhysArea(DMemMap& map, DMemHandle area, u64 offset);
    PAddr FindFreeDirect(PAddr search_start, u64 size, u64 alignment);
    /// Carves [addr, addr + size) out of the areas it spans and updates each piece.
    void UpdatePhysRange(DMemMap& map, PAddr addr, u64 size,
                         const std::function<void(DirectMemoryArea&)>& update, bool merge);

    VMAHandle CarveVMA(VAddr addr, u64 size);
    VMAHandle SplitVMA(VMAHandle vma, u64 offset);
    VMAHandle MergeAdjacent(VMAHandle vma);
    VMAHandle CreateArea(VAddr addr, u64 size, MemoryProt prot, MemoryMapFlags flags, VMAType type,
                         std::string_view name);
    void UnmapMemoryImpl(VAddr addr, u64 size);
    u64 UnmapBytesFromEntry(VAddr addr, VirtualMemoryArea vma, u64 size);

    /// Checks shared by MapMemory and MapFile; writes the chosen address.
    s32 ChooseAddress(VAddr* out, VAddr virtual_addr, u64 size, MemoryMapFlags flags,
                      u64 alignment);
    /// A fixed range holds committed pool memory (which a mapping cannot replace).
    bool RangeHoldsPooled(VAddr addr, u64 size);
    void MergePhysPieces(std::map<u64, DirectMemoryArea>& pieces,
                         std::map<u64, DirectMemoryArea>::iterator it);

    void NotifyUnmap(VAddr addr, u64 size);
    void NotifyMap(VAddr addr, u64 size);

    GuestVirtualMemory impl;
    DMemMap dmem_map;
    DMemMap fmem_map;
    VMAMap vma_map;
    std::atomic<u64> vma_map_generation{1};
    // The free entries of vma_map, for SearchFree. Changed only with the gate held as writer
    // (synced before it opens), so readers under the gate and under `mutex` only read it.
    FreeRangeIndex free_index;
    std::vector<std::pair<VAddr, VAddr>> free_index_dirty;
    MappingGate gate;
    std::mutex mutex;
    u64 total_direct_size = 0;
    u64 total_flexible_size = 0;
    u64 flexible_usage = 0;
    u64 pool_budget = 0;
    s32 sdk_version = 0;
    MemoryConfig config;
    MemoryObservers observers;
    std::atomic<bool> observed{false};
    FileLookup* file_lookup;
    PrtArea prt_areas[3]{};
};

/// Settings the process-wide memory manager is created with; call before its first use.
void SetMemoryConfig(const MemoryConfig& config);

/// The process-wide memory manager, created on first use and kept for the process.
MemoryManager* GetMemoryManager();
/// The process-wide memory manager if it has been created, else null (never creates it).
MemoryManager* TryGetMemoryManager();

} // namespace Core
