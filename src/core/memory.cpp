/*
 * Keeps an ordered map of virtual areas and two maps of physical areas, direct and flexible, in
 * step with the host address space. A mapping call validates its request, picks an address, tells
 * the renderer what goes away, and only then carves entries, changes physical states and merges
 * equal neighbours. Changes hold `mutex` from start to end and the gate just while the maps are
 * modified; readers take the gate alone. Carves and merges record dirty ranges, from which the
 * free index is rebuilt before the gate opens again.
 */
#include "core/memory.h"

#include "common/alignment.h"
#include "common/assert.h"
#include "common/logging/log.h"
#include "core/file_sys/i_file.h"
#include "core/memory_internal.h"
#include <algorithm>
#include <cstring>
#include <thread>

namespace Core {

namespace {

// The direct size assumed until SetupMemoryRegions runs. The constructor also sizes the flexible
// backing from it.
constexpr u64 BaseDirectSize = 0x1f0000000ULL;
constexpr u64 DefaultFlexibleRequest = 0x20000000ULL;
// Taken off every flexible request before it becomes the budget: the default request leaves
// 0x20000000 - 0x4000000 = 0x1c000000 bytes.
constexpr u64 FlexibleReserve = 0x4000000ULL;
using Detail::IsPageAligned;
using Detail::PoolPageSize;
using Detail::RangeOverflows;
using Detail::StoredProt;
// From this SDK version on, MapMemory lets a new direct mapping merge with its neighbours.
constexpr u64 DirectMergeSdk = 0x2000000;

// Gives `file_lookup` something to point at when no lookup is set, so MapFile can call through it
// without a null test.
FileLookup& NullFileLookup() {
    static FileLookup lookup;
    return lookup;
}

u64 Mebibytes(s64 mb) {
    // Zero and negative settings count as nothing, which keeps a negative value from turning into
    // a huge unsigned size. For example, 2 gives 0x200000.
    return mb > 0 ? static_cast<u64>(mb) << 20 : 0;
}

/// Kinds that the address space backs with private memory.
bool MapsPrivateMemory(VMAType type) {
    // Free and Pooled would pass this test too, but MapMemory refuses both before it asks.
    return type != VMAType::Reserved && type != VMAType::PoolReserved && type != VMAType::Direct &&
           type != VMAType::Flexible;
}

} // namespace

// `next` has to be the entry that follows this one; the test is not symmetric. Both sides must
// allow merging, so one entry mapped with NoCoalesce keeps its borders on either side.
bool VirtualMemoryArea::CanMergeWith(const VirtualMemoryArea& next) const {
    if (disallow_merge || next.disallow_merge) {
        return false;
    }
    if (base + size != next.base) {
        return false;
    }
    // Two direct entries also have to continue each other physically: if the last piece here ends
    // at 0x8000, the first piece of `next` must start at 0x8000 with the same memory type.
    // Flexible entries need no such test, since their pieces may be scattered and each one carries
    // its own physical base.
    if (type == VMAType::Direct && next.type == VMAType::Direct) {
        if (phys_areas.empty() || next.phys_areas.empty()) {
            return false;
        }
        const auto& last = phys_areas.rbegin()->second;
        const auto& first = next.phys_areas.begin()->second;
        if (last.End() != first.base || last.memory_type != first.memory_type) {
            return false;
        }
    }
    return prot == next.prot && type == next.type && name == next.name;
}

// The initialisers read the parameter `config_` because the member `config` comes after `impl` in
// the list. The address space gets its final backing sizes here; SetupMemoryRegions later moves
// only the limits kept by this class.
MemoryManager::MemoryManager(const MemoryConfig& config_,
                             std::unique_ptr<Common::Host::VirtualMemory> host)
    : impl{AddressSpaceConfig{
               .sdk_version = config_.sdk_version,
               .direct_size = BaseDirectSize + Mebibytes(config_.extra_dmem_mb) +
                              Mebibytes(config_.extra_fmem_mb),
               // The flexible budget can never exceed the direct total, so a flexible area of
               // that size cannot run out before the budget does.
               .flexible_size = BaseDirectSize + Mebibytes(config_.extra_dmem_mb) +
                                Mebibytes(config_.extra_fmem_mb),
               .private_size = config_.private_memory_size,
           },
           std::move(host)},
      config{config_}, file_lookup{&NullFileLookup()} {
    LOG_INFO(Kernel_Vmm, "Virtual memory space initialized with regions:");
    for (const auto& interval : impl.GetUsableRegions()) {
        const VAddr lower = interval.lower();
        const VAddr upper = interval.upper();
        // Each usable region starts as one entry. The free index is filled directly, since no
        // ChangeLock is involved that would synchronise it.
        vma_map.try_emplace(lower, VirtualMemoryArea{.base = lower, .size = upper - lower});
        free_index.Assign(lower, upper - lower);
        LOG_INFO(Kernel_Vmm, "{:#x} - {:#x}", lower, upper);
    }

    // Must be the same sum that was passed to the address space as its direct size.
    total_direct_size =
        BaseDirectSize + Mebibytes(config.extra_dmem_mb) + Mebibytes(config.extra_fmem_mb);
    dmem_map.emplace(0, DirectMemoryArea{.base = 0, .size = total_direct_size});
    // Flexible physical addresses start where the direct ones end. Without extra memory, direct
    // covers 0 to 0x1f0000000 and flexible 0x1f0000000 to 0x3e0000000. This base stays put when
    // SetupMemoryRegions changes the direct total.
    fmem_map.emplace(total_direct_size,
                     DirectMemoryArea{.base = total_direct_size, .size = total_direct_size});
    total_flexible_size = DefaultFlexibleRequest - FlexibleReserve;
    sdk_version = config.sdk_version;
}

MemoryManager::~MemoryManager() = default;

void MemoryManager::SetObserver(MemoryObserver* new_observer, ObserverSlot slot) {
    // Calls to the observers are made with `mutex` held: none is under way while this runs.
    ChangeLock lock{*this};
    observers.Set(slot, new_observer);
    // Stored after the slot is filled and with release order, so a thread that loads the flag with
    // acquire order also sees the registration.
    observed.store(observers.Has(ObserverSlot::Renderer), std::memory_order_release);
}

void MemoryManager::InvalidateMemory(VAddr address, u64 size) {
    // Held like a change: the renderer hears of it with `mutex` held, and SetObserver waits.
    ChangeLock lock{*this};
    observers.InvalidateMemory(address, size);
}

void MemoryManager::ReadBackMemory(VAddr address, u64 size) {
    // Takes `mutex` but not the gate: nothing in the maps changes, so readers can carry on during
    // the call.
    ChangeLock lock{*this};
    observers.ReadBackMemory(address, size);
}

void MemoryManager::SetFileLookup(FileLookup* lookup) {
    ChangeLock lock{*this};
    // Null restores the fallback object, so the pointer itself is never null.
    file_lookup = lookup ? lookup : &NullFileLookup();
}

// Works out the final split between direct and flexible memory and moves the end of the direct map
// to match. With neither neo nor dev kit, no extras, `base_full_size` false and a request of
// 0x20000000, the total is 0x148000000 - 0x8000000 = 0x140000000, the direct size 0x120000000 and
// the flexible budget 0x1c000000. The gate is taken at once because no observer is called on the
// way.
void MemoryManager::SetupMemoryRegions(u64 flexible_size, bool neo_full_size, bool base_full_size) {
    ChangeLock lock{*this, ChangeLock::Gate::Now};
    const bool neo = config.neo_mode;
    u64 total = 0;
    if (config.dev_kit) {
        total = neo ? 0x1f0000000ULL : 0x1a0000000ULL;
    } else {
        total = neo ? 0x170000000ULL : 0x148000000ULL;
    }
    if (config.extra_dmem_mb > 0) {
        const u64 grown = total + Mebibytes(config.extra_dmem_mb);
        LOG_WARNING(Kernel_Vmm,
                    "extraDmemInMbytes is {} MB! Old Direct Size: {:#x} -> New Direct Size: {:#x}",
                    config.extra_dmem_mb, total, grown);
        total = grown;
    }
    if (config.extra_fmem_mb > 0) {
        const u64 extra = Mebibytes(config.extra_fmem_mb);
        LOG_WARNING(Kernel_Vmm, "extraFmemInMbytes is {} MB! Old Size: {:#x} -> New Size: {:#x}",
                    config.extra_fmem_mb, DefaultFlexibleRequest, DefaultFlexibleRequest + extra);
        // The extra goes into both the total and the request, so the direct share, which is their
        // difference, does not change.
        total += extra;
        flexible_size += extra;
    }
    if (neo) {
        total = neo_full_size ? total : total - 0x10000000ULL;
    } else {
        total = base_full_size ? total : total - 0x8000000ULL;
    }

    // The request comes from the game's parameters: keep it inside what the console holds.
    if (flexible_size < FlexibleReserve || flexible_size >= total) {
        // The lower bound keeps the subtraction of FlexibleReserve from wrapping; the upper bound
        // leaves at least one guest page of direct memory.
        const u64 clamped = std::clamp(flexible_size, FlexibleReserve, total - GuestPageSize);
        LOG_ERROR(Kernel_Vmm, "Flexible memory request {:#x} is out of range, using {:#x}",
                  flexible_size, clamped);
        flexible_size = clamped;
    }

    total_flexible_size = flexible_size - FlexibleReserve;
    // A budget below the current usage would make the available size, computed as a difference,
    // wrap around.
    ASSERT_MSG(total_flexible_size >= flexible_usage, "Unable to shrink flexible memory size");

    const u64 old_total = total_direct_size;
    const u64 new_total = total - flexible_size;
    auto last = std::prev(dmem_map.end());
    // Only the free tail may change size, since allocated memory must keep its addresses. The
    // comparison is strict so that the tail never shrinks to an empty area.
    ASSERT_MSG(last->second.dma_type == DMAType::Free &&
                   (new_total >= old_total || last->second.size > old_total - new_total),
               "Unable to shrink dmem map");
    // The first subtraction may pass below zero when the tail is smaller than the old total.
    // Unsigned arithmetic wraps, and adding the new total brings the result back into range.
    last->second.size = last->second.size - old_total + new_total;
    total_direct_size = new_total;
    LOG_INFO(Kernel_Vmm, "Configured memory regions: flexible size = {:#x}, direct size = {:#x}",
             total_flexible_size, total_direct_size);
}

// ---- Locks ----

void MemoryManager::LockGateShared() {
    std::unique_lock lk{gate.mutex};
    // Only a writer already inside holds a reader back, not one that is waiting. A thread that
    // takes the shared gate twice therefore cannot get stuck behind a queued writer.
    gate.cv.wait(lk, [this] { return !gate.writer; });
    ++gate.readers;
}

void MemoryManager::UnlockGateShared() {
    std::scoped_lock lk{gate.mutex};
    // A writer needs the count at zero, so only the last reader to leave has anyone to wake.
    if (--gate.readers == 0) {
        gate.cv.notify_all();
    }
}

void MemoryManager::LockGateExclusive() {
    std::unique_lock lk{gate.mutex};
    // The inner mutex protects just the flag and the count and is dropped on return. Holding the
    // gate means that `writer` is set, not that a mutex is owned.
    gate.cv.wait(lk, [this] { return !gate.writer && gate.readers == 0; });
    gate.writer = true;
}

void MemoryManager::UnlockGateExclusive() {
    std::scoped_lock lk{gate.mutex};
    gate.writer = false;
    // Readers and writers wait on the same condition variable, so all are woken and test their own
    // condition again.
    gate.cv.notify_all();
}

// Locks in two steps. `mutex` shuts out other changes at once, while the gate, which shuts out
// readers, can wait until the maps are about to be modified. The order is always `mutex` first,
// then the gate.
MemoryManager::ChangeLock::ChangeLock(MemoryManager& manager, Gate gate) : mm{manager} {
    mm.mutex.lock();
    if (gate == Gate::Now) {
        LockGate();
    }
}

MemoryManager::ChangeLock::~ChangeLock() {
    // The gate goes first, in the reverse of the locking order, so the free index is synchronised
    // while `mutex` is still held.
    UnlockGate();
    mm.mutex.unlock();
}

void MemoryManager::ChangeLock::LockGate() {
    // May be called again while the gate is held; the flag also tells the destructor whether there
    // is anything to release.
    if (!gate_held) {
        mm.LockGateExclusive();
        gate_held = true;
    }
}

void MemoryManager::ChangeLock::UnlockGate() {
    if (gate_held) {
        // Has to happen before readers get in. SearchFree holds the gate only as a reader and
        // relies on finding no dirty ranges, as repairing the index there would race with other
        // readers.
        mm.SyncFreeIndex();
        mm.UnlockGateExclusive();
        gate_held = false;
    }
}

MemoryManager::ReadLock::ReadLock(MemoryManager& manager) : mm{manager} {
    // Takes no part in `mutex`, so a reader can run while a change is still checking its request
    // or talking to the observers.
    mm.LockGateShared();
}

MemoryManager::ReadLock::~ReadLock() {
    mm.UnlockGateShared();
}

// ---- Physical maps ----

MemoryManager::DMemHandle MemoryManager::FindDmemArea(DMemMap& map, PAddr addr) {
    // Finds the area with the highest base not above `addr`. An address below the first area
    // yields that first area, and an empty map yields end(), so callers that need containment test
    // the bounds themselves.
    auto it = map.upper_bound(addr);
    return it == map.begin() ? it : std::prev(it);
}

// Cuts an area in two and returns the back part; the handle passed in stays valid and keeps the
// front. Both parts carry the same state. An area at 0 of size 0x10000 split at 0x4000 becomes
// 0x4000 bytes at 0 and 0xc000 bytes at 0x4000.
MemoryManager::DMemHandle MemoryManager::SplitPhysArea(DMemMap& map, DMemHandle area, u64 offset) {
    auto& old = area->second;
    // An offset of zero or of the full size would create an empty area, and at zero its key would
    // collide with the old one.
    ASSERT(offset > 0 && offset < old.size);
    DirectMemoryArea split = old;
    split.base += offset;
    split.size -= offset;
    old.size = offset;
    return map.emplace_hint(std::next(area), split.base, split);
}

// Isolates exactly the given range as an area of its own, so that its state can be changed without
// touching the rest. The range must lie inside one area. Carving 0x4000 to 0x8000 out of 0 to
// 0x10000 leaves three areas, and the middle one is returned. Callers usually merge again once the
// state is set.
MemoryManager::DMemHandle MemoryManager::CarvePhysArea(DMemMap& map, PAddr addr, u64 size) {
    auto area = FindDmemArea(map, addr);
    ASSERT_MSG(area != map.end() && addr <= area->second.End(), "Physical address not in map");
    ASSERT_MSG(area->second.base <= addr, "Adding an allocation to already allocated region");
    ASSERT_MSG(addr + size <= area->second.End(),
               "Mapping cannot fit inside free region: size = {:#x}", size);
    // The end is cut first because that leaves `area` still covering `addr`; the second cut then
    // returns the wanted part.
    if (addr + size != area->second.End()) {
        SplitPhysArea(map, area, addr + size - area->second.base);
    }
    if (addr != area->second.base) {
        area = SplitPhysArea(map, area, addr - area->second.base);
    }
    return area;
}

// Joins an area with its direct neighbours when their states are equal. The handle passed in may
// be erased, so only the returned one can be used afterwards.
MemoryManager::DMemHandle MemoryManager::MergeAdjacentAreas(DMemMap& map, DMemHandle area) {
    // The mapping count has to match as well: areas used by different numbers of mappings must
    // stay apart, or a later unmap would lower the count for the wrong bytes.
    const auto same = [](const DirectMemoryArea& a, const DirectMemoryArea& b) {
        return a.memory_type == b.memory_type && a.dma_type == b.dma_type &&
               a.map_count == b.map_count;
    };
    auto next = std::next(area);
    if (next != map.end() && next->second.base == area->second.End() &&
        same(area->second, next->second)) {
        area->second.size += next->second.size;
        map.erase(next);
    }
    if (area != map.begin()) {
        auto prev = std::prev(area);
        if (prev->second.End() == area->second.base && same(prev->second, area->second)) {
            prev->second.size += area->second.size;
            map.erase(area);
            area = prev;
        }
    }
    return area;
}

// Applies `update` to exactly the given physical range, one area at a time, splitting the first
// and last area where the range ends inside them.
void MemoryManager::UpdatePhysRange(DMemMap& map, PAddr addr, u64 size,
                                    const std::function<void(DirectMemoryArea&)>& update,
                                    bool merge) {
    // A piece of a mapping can span several areas: aliases and memory-type changes split
    // areas after the piece was recorded.
    while (size > 0) {
        auto area = FindDmemArea(map, addr);
        ASSERT_MSG(area != map.end() && area->second.base <= addr && addr < area->second.End(),
                   "Physical address {:#x} not in map", addr);
        const u64 part = std::min(size, area->second.End() - addr);
        // Carving and merging can erase handles, so the loop keeps only an address and looks the
        // next area up again.
        auto carved = CarvePhysArea(map, addr, part);
        update(carved->second);
        if (merge) {
            MergeAdjacentAreas(map, carved);
        }
        addr += part;
        size -= part;
    }
}

void MemoryManager::MergePhysPieces(std::map<u64, DirectMemoryArea>& pieces,
                                    std::map<u64, DirectMemoryArea>::iterator it) {
    // Keys are offsets from the start of the virtual entry, so pieces join only if they touch both
    // virtually and physically. Key 0 with 0x4000 bytes at 0x10000 joins key 0x4000 at 0x14000,
    // but not key 0x4000 at 0x20000.
    const auto joins = [](const auto& a, const auto& b) {
        return a.first + a.second.size == b.first && a.second.End() == b.second.base &&
               a.second.memory_type == b.second.memory_type &&
               a.second.dma_type == b.second.dma_type;
    };
    auto next = std::next(it);
    if (next != pieces.end() && joins(*it, *next)) {
        it->second.size += next->second.size;
        pieces.erase(next);
    }
    if (it != pieces.begin()) {
        auto prev = std::prev(it);
        if (joins(*prev, *it)) {
            prev->second.size += it->second.size;
            pieces.erase(it);
        }
    }
}

// First fit from `search_start` upwards. Expects a power-of-two alignment and a held lock, and
// changes nothing; the caller carves the range it gets.
PAddr MemoryManager::FindFreeDirect(PAddr search_start, u64 size, u64 alignment) {
    if (search_start >= total_direct_size) {
        return InvalidAddress;
    }
    auto area = FindDmemArea(dmem_map, search_start);
    // The search may start in the middle of an area, so the candidate begins at the requested
    // address and moves up to the base of each later area.
    PAddr candidate = std::max(search_start, area->second.base);
    for (; area != dmem_map.end(); ++area) {
        candidate = std::max(candidate, area->second.base);
        if (area->second.dma_type != DMAType::Free) {
            continue;
        }
        const auto aligned = Common::AlignUpChecked(candidate, alignment);
        // The test against End() comes before the subtraction, which would otherwise wrap when
        // aligning has pushed the address past the area.
        if (aligned && *aligned <= area->second.End() && size <= area->second.End() - *aligned) {
            return *aligned;
        }
    }
    return InvalidAddress;
}

// Reserves physical memory only: no virtual entry is made and nothing is mapped on the host. The
// result is the physical address, or InvalidAddress on failure.
PAddr MemoryManager::Allocate(PAddr search_start, PAddr search_end, u64 size, u64 alignment,
                              s32 memory_type) {
    alignment = alignment == 0 ? GuestPageSize : alignment;
    if (size == 0 || !IsPageAligned(size) || !Common::IsPow2(alignment)) {
        LOG_ERROR(Kernel_Vmm, "Invalid direct memory request: size = {:#x}, alignment = {:#x}",
                  size, alignment);
        return InvalidAddress;
    }
    // Both values are powers of two, so the larger one satisfies both requirements.
    alignment = std::max(alignment, GuestPageSize);
    ChangeLock lock{*this, ChangeLock::Gate::Now};
    const PAddr chosen = FindFreeDirect(search_start, size, alignment);
    // The first fitting area decides: one that ends past search_end is a failure.
    if (chosen == InvalidAddress || chosen + size > search_end) {
        LOG_ERROR(Kernel_Vmm, "Unable to find free direct memory area: size = {:#x}", size);
        return InvalidAddress;
    }
    auto area = CarvePhysArea(dmem_map, chosen, size);
    area->second.memory_type = memory_type;
    area->second.dma_type = DMAType::Allocated;
    area->second.map_count = 0;
    // Neighbouring allocations of the same type become one area. Borders between allocations are
    // not remembered, and a release may cover any page-aligned part.
    MergeAdjacentAreas(dmem_map, area);
    return chosen;
}

// Moves free direct memory into the pool. Sizes have to be multiples of the pool page, and a zero
// alignment means one pool page, where Allocate uses the guest page.
PAddr MemoryManager::PoolExpand(PAddr search_start, PAddr search_end, u64 size, u64 alignment) {
    alignment = alignment == 0 ? PoolPageSize : alignment;
    if (size == 0 || !Common::IsAligned(size, PoolPageSize) || !Common::IsPow2(alignment)) {
        LOG_ERROR(Kernel_Vmm, "Invalid pool expansion: size = {:#x}, alignment = {:#x}", size,
                  alignment);
        return InvalidAddress;
    }
    alignment = std::max(alignment, GuestPageSize);
    ChangeLock lock{*this, ChangeLock::Gate::Now};
    const PAddr chosen = FindFreeDirect(search_start, size, alignment);
    if (chosen == InvalidAddress) {
        LOG_ERROR(Kernel_Vmm, "Unable to find free direct memory area: size = {:#x}", size);
        return InvalidAddress;
    }
    auto area = CarvePhysArea(dmem_map, chosen, size);
    area->second.memory_type = 3;
    // This state keeps the memory apart from ordinary allocations: MapMemory answers NoMemory when
    // a direct mapping touches a pooled area.
    area->second.dma_type = DMAType::Pooled;
    area->second.map_count = 0;
    // Free takes the same number of bytes off again when pooled areas are released.
    pool_budget += size;
    return chosen;
}

// ---- Virtual map ----

MemoryManager::VMAHandle MemoryManager::FindVMA(VAddr addr) {
    // Returns the entry that starts at or below `addr`, which may end before `addr` if there is a
    // gap. Below the first entry the result is end(), so callers that dereference it directly must
    // have checked the range before.
    auto it = vma_map.upper_bound(addr);
    return it == vma_map.begin() ? vma_map.end() : std::prev(it);
}

MemoryManager::VMAHandle MemoryManager::FindVMAContaining(VAddr addr) {
    auto it = FindVMA(addr);
    // Rejects an address that falls into a gap behind the entry found.
    if (it == vma_map.end() || addr >= it->second.End()) {
        return vma_map.end();
    }
    return it;
}

// The entry point for callers without a lock. Code that holds the gate exclusively has to use the
// Locked form, since a shared lock would wait for its own writer.
bool MemoryManager::IsValidMapping(VAddr addr, u64 size) {
    ReadLock lock{*this};
    return IsValidMappingLocked(addr, size);
}

// Tells whether entries cover the whole range without a gap. Their type does not matter, so free
// memory is a valid range too.
bool MemoryManager::IsValidMappingLocked(VAddr addr, u64 size) {
    if (vma_map.empty() || RangeOverflows(addr, size)) {
        return false;
    }
    auto it = FindVMAContaining(addr);
    if (it == vma_map.end()) {
        return false;
    }
    // An empty range is valid as long as its address lies inside an entry.
    if (size == 0) {
        return true;
    }
    // Only the part of the first entry behind `addr` counts. With an entry from 0x10000 to
    // 0x20000, an address of 0x18000 and a size of 0x10000, 0x8000 bytes are covered, and the next
    // entry has to start at exactly 0x20000.
    u64 covered = it->second.End() - addr;
    while (covered < size) {
        const VAddr expected = it->second.End();
        ++it;
        if (it == vma_map.end() || it->second.base != expected) {
            return false;
        }
        covered += it->second.size;
    }
    return true;
}

// Cuts an entry in two and returns the back part; the handle passed in keeps the front. The
// physical pieces are divided along the same line and those that move are keyed anew from the
// start of the back part.
MemoryManager::VMAHandle MemoryManager::SplitVMA(VMAHandle vma, u64 offset) {
    auto& old = vma->second;
    // Recorded before the size changes, while End() still gives the full old extent.
    MarkFreeIndexDirty(old.base, old.End());
    ASSERT_MSG(offset > 0 && offset < old.size, "Invalid split offset {:#x} of area size {:#x}",
               offset, old.size);
    VirtualMemoryArea split;
    split.base = old.base + offset;
    split.size = old.size - offset;
    split.type = old.type;
    split.prot = old.prot;
    split.name = old.name;
    split.fd = old.fd;
    split.disallow_merge = old.disallow_merge;
    old.size = offset;

    auto& pieces = old.phys_areas;
    for (auto it = pieces.begin(); it != pieces.end();) {
        const u64 key = it->first;
        DirectMemoryArea& area = it->second;
        if (key + area.size <= offset) {
            ++it;
        } else if (key >= offset) {
            // Lies wholly behind the cut, so it moves over and its key shrinks by the offset.
            split.phys_areas.emplace(key - offset, area);
            it = pieces.erase(it);
        } else {
            // The cut runs through this piece. For key 0, size 0x10000 at physical 0x40000 and an
            // offset of 0x4000, the front keeps 0x4000 bytes and the back gets 0xc000 bytes at
            // physical 0x44000 under key 0.
            const u64 head = offset - key;
            DirectMemoryArea tail = area;
            tail.base += head;
            tail.size -= head;
            area.size = head;
            split.phys_areas.emplace(0, tail);
            ++it;
        }
    }
    return vma_map.emplace_hint(std::next(vma), split.base, std::move(split));
}

// Isolates the range as an entry of its own and returns it. The range must fit in one entry;
// longer ranges are worked through entry by entry, as UnmapMemoryImpl does.
MemoryManager::VMAHandle MemoryManager::CarveVMA(VAddr addr, u64 size) {
    // The counter rises with every carve and merge, so a changed value shows that the map may
    // differ from what was seen earlier.
    vma_map_generation.fetch_add(1, std::memory_order_acq_rel);
    // The carved entry is retyped by the caller.
    MarkFreeIndexDirty(addr, addr + size);
    auto vma = FindVMA(addr);
    ASSERT_MSG(vma != vma_map.end() && vma->second.base <= addr,
               "Adding a mapping to already mapped region");
    ASSERT_MSG(vma->second.Contains(addr, size), "Mapping cannot fit inside free region");
    const VAddr end = addr + size;
    if (end != vma->second.End()) {
        // The back is cut off first, so `vma` still covers `addr` for the second cut.
        SplitVMA(vma, end - vma->second.base);
    }
    if (addr != vma->second.base) {
        vma = SplitVMA(vma, addr - vma->second.base);
    }
    return vma;
}

// Joins an entry with the one after it and the one before it where CanMergeWith allows. The entry
// passed in may be swallowed, so only the returned handle is valid afterwards.
MemoryManager::VMAHandle MemoryManager::MergeAdjacent(VMAHandle vma) {
    vma_map_generation.fetch_add(1, std::memory_order_acq_rel);
    const auto append = [](VirtualMemoryArea& into, VirtualMemoryArea& from) {
        // The appended pieces start where `into` ends, so their keys grow by its size. That has to
        // be done before the size is increased.
        for (auto& [key, area] : from.phys_areas) {
            into.phys_areas.emplace(key + into.size, area);
        }
        into.size += from.size;
    };
    auto next = std::next(vma);
    // Spans both neighbours because either may be absorbed, and its old record in the free index
    // then has to disappear.
    MarkFreeIndexDirty(vma != vma_map.begin() ? std::prev(vma)->second.base : vma->second.base,
                       next != vma_map.end() ? next->second.End() : vma->second.End());
    if (next != vma_map.end() && vma->second.CanMergeWith(next->second)) {
        append(vma->second, next->second);
        vma_map.erase(next);
    }
    if (vma != vma_map.begin()) {
        auto prev = std::prev(vma);
        if (prev->second.CanMergeWith(vma->second)) {
            append(prev->second, vma->second);
            vma_map.erase(vma);
            vma = prev;
        }
    }
    return vma;
}

// Turns a range chosen by ChooseAddress into a fresh entry with the given attributes, after
// clearing it if the mapping is fixed. Needs the gate held exclusively. Physical pieces are added
// by the caller, which also decides about merging.
MemoryManager::VMAHandle MemoryManager::CreateArea(VAddr addr, u64 size, MemoryProt prot,
                                                   MemoryMapFlags flags, VMAType type,
                                                   std::string_view name) {
    if (True(flags & MemoryMapFlags::Fixed)) {
        u64 remaining = size;
        VAddr current = addr;
        while (remaining > 0) {
            // A copy, because unmapping splits and merges entries and would leave a reference
            // dangling.
            const VirtualMemoryArea entry = FindVMA(current)->second;
            // Handles no more than the rest of this entry, so a range over several entries takes
            // several rounds.
            const u64 handled = UnmapBytesFromEntry(current, entry, remaining);
            ASSERT_MSG(handled > 0, "Failed to unmap memory, progress is impossible");
            current += handled;
            remaining -= handled;
        }
    }
    auto vma = FindVMA(addr);
    // Holds for a fixed range because the loop above has just freed it, and for a searched one
    // because only free entries are offered.
    ASSERT_MSG(vma != vma_map.end() && vma->second.IsFree(), "VMA to map is not free");
    vma = CarveVMA(addr, size);
    auto& area = vma->second;
    area.disallow_merge = True(flags & MemoryMapFlags::NoCoalesce);
    area.prot = StoredProt(prot);
    area.name = name;
    area.type = type;
    area.phys_areas.clear();
    return vma;
}

// Called before the maps change, while the old mapping still stands. Ranges that reach
// RendererLimit are not reported.
void MemoryManager::NotifyUnmap(VAddr addr, u64 size) {
    if (addr + size < RendererLimit) {
        observers.UnmapMemory(addr, size);
    }
}

// The counterpart for new mappings, called once the memory is in place and with the same limit, so
// the renderer hears of both ends of a mapping's life.
void MemoryManager::NotifyMap(VAddr addr, u64 size) {
    if (addr + size < RendererLimit) {
        observers.MapMemory(addr, size);
    }
}

bool MemoryManager::RangeHoldsPooled(VAddr addr, u64 size) {
    for (auto it = FindVMA(addr); it != vma_map.end() && it->second.base < addr + size; ++it) {
        // The first entry found may end before `addr`, in which case it does not belong to the
        // range.
        if (it->second.End() > addr && it->second.type == VMAType::Pooled) {
            return true;
        }
    }
    return false;
}

// Settles where a mapping goes without changing the maps; `*out` is written only on success.
// Without Fixed the address is merely a hint for the search. With Fixed it is binding, and the
// range has to be covered by existing entries.
s32 MemoryManager::ChooseAddress(VAddr* out, VAddr virtual_addr, u64 size, MemoryMapFlags flags,
                                 u64 alignment) {
    if (False(flags & MemoryMapFlags::Fixed)) {
        // A hint of zero means no preference and is replaced by the default base.
        const VAddr found = SearchFreeLocked(virtual_addr == 0 ? DefaultMappingBase : virtual_addr,
                                             size, alignment);
        if (found == InvalidAddress) {
            return VmmStatus::NoMemory;
        }
        *out = found;
        return VmmStatus::Ok;
    }
    if (!IsValidMappingLocked(virtual_addr, size)) {
        LOG_ERROR(Kernel_Vmm, "addr = {:#x} size = {:#x} is outside the memory map", virtual_addr,
                  size);
        return True(flags & MemoryMapFlags::NoOverwrite) ? VmmStatus::NoMemory
                                                         : VmmStatus::InvalidArgument;
    }
    if (True(flags & MemoryMapFlags::NoOverwrite)) {
        const auto vma = FindVMAContaining(virtual_addr);
        // The entry exists, since the range has just been checked. The whole request has to fit in
        // this one free entry.
        if (!vma->second.IsFree() || vma->second.End() - virtual_addr < size) {
            LOG_ERROR(Kernel_Vmm, "Unable to map {:#x} bytes at address {:#x}", size, virtual_addr);
            return VmmStatus::NoMemory;
        }
    } else if (RangeHoldsPooled(virtual_addr, size)) {
        // Committed pool memory is only given back through a decommit.
        LOG_ERROR(Kernel_Vmm, "Cannot map over committed pool memory at {:#x}, size {:#x}",
                  virtual_addr, size);
        return VmmStatus::Busy;
    }
    *out = virtual_addr;
    return VmmStatus::Ok;
}

VAddr MemoryManager::SearchFree(VAddr virtual_addr, u64 size, u64 alignment) {
    ReadLock lock{*this};
    return SearchFreeLocked(virtual_addr, size, alignment);
}

VAddr MemoryManager::SearchFreeLocked(VAddr virtual_addr, u64 size, u64 alignment) {
    // The free index answers the walk below in logarithmic time: the lowest free entry after
    // the hint's entry that holds the aligned size. Refusals, and a fit at or past the end of
    // the user range (where the walk stops), are left to the walk, which reports them.
    if (!free_index_dirty.empty()) {
        SyncFreeIndex(); // a change's own search, between its modifications
    }
    const u64 align = alignment == 0 ? GuestPageSize : alignment;
    if (!Common::IsPow2(align) || vma_map.empty()) {
        return SearchFreeByWalk(virtual_addr, size, alignment);
    }
    // Hints below the system managed area are raised to its start, exactly as in the walk.
    const VAddr hint = std::max(virtual_addr, impl.system_managed_base);
    const VAddr map_end = std::prev(vma_map.end())->second.End();
    const auto aligned = Common::AlignUpChecked(hint, align);
    if (hint < vma_map.begin()->first || hint >= map_end || !aligned || *aligned >= map_end) {
        return SearchFreeByWalk(virtual_addr, size, alignment);
    }
    const auto it = FindVMA(*aligned);
    // The quickest case: the aligned hint itself is free with enough room behind it.
    if (it->second.IsFree() && it->second.Contains(*aligned, size)) {
        return *aligned;
    }
    // The hint's own entry is left out from here on, as a fit nearer its start would lie below the
    // hint.
    const auto fit = free_index.FirstFitAbove(it->second.base, size, align);
    if (!fit || fit->base >= impl.user_base + impl.user_size) {
        return SearchFreeByWalk(virtual_addr, size, alignment);
    }
    return fit->base;
}

// The linear search whose answers the indexed one has to reproduce. A change to the rules for
// hints, alignment or limits must be made in both.
VAddr MemoryManager::SearchFreeByWalk(VAddr virtual_addr, u64 size, u64 alignment) {
    alignment = alignment == 0 ? GuestPageSize : alignment;
    if (!Common::IsPow2(alignment) || vma_map.empty()) {
        return InvalidAddress;
    }
    virtual_addr = std::max(virtual_addr, impl.system_managed_base);
    const VAddr map_end = std::prev(vma_map.end())->second.End();
    if (virtual_addr < vma_map.begin()->first || virtual_addr >= map_end) {
        LOG_ERROR(Kernel_Vmm, "addr = {:#x} is outside the memory map", virtual_addr);
        return InvalidAddress;
    }
    const auto aligned = Common::AlignUpChecked(virtual_addr, alignment);
    if (!aligned || *aligned >= map_end) {
        LOG_ERROR(Kernel_Vmm, "Couldn't find a free mapping for address {:#x}, size {:#x}",
                  virtual_addr, size);
        return InvalidAddress;
    }
    virtual_addr = *aligned;
    auto it = FindVMA(virtual_addr);
    if (it->second.IsFree() && it->second.Contains(virtual_addr, size)) {
        return virtual_addr;
    }
    const VAddr user_end = impl.user_base + impl.user_size;
    // Starts behind the hint's entry, which has just been found unusable.
    for (++it; it != vma_map.end(); ++it) {
        const auto& vma = it->second;
        if (!vma.IsFree()) {
            continue;
        }
        const auto base = Common::AlignUpChecked(vma.base, alignment);
        // A large alignment can skip a whole entry: with 0x10000, an entry from 0x14000 to 0x18000
        // would have to start at 0x20000.
        if (!base || *base >= vma.End()) {
            continue;
        }
        virtual_addr = *base;
        // Entries come in ascending order, so nothing after this one can lie inside the user
        // range.
        if (virtual_addr >= user_end) {
            break;
        }
        if (vma.End() - virtual_addr >= size) {
            return virtual_addr;
        }
    }
    LOG_ERROR(Kernel_Vmm, "Couldn't find a free mapping for address {:#x}, size {:#x}",
              virtual_addr, size);
    return InvalidAddress;
}

void MemoryManager::MarkFreeIndexDirty(VAddr begin, VAddr end) {
    // Just notes the range, since a single change can split and merge many times before anyone
    // searches.
    free_index_dirty.emplace_back(begin, end);
}

// Brings the free index up to date by dropping its records in each dirty range and adding the free
// entries as they stand now. Because it reads the current map and not a history, ranges that
// overlap or repeat do no harm. The gate must be held exclusively if readers could be searching.
void MemoryManager::SyncFreeIndex() {
    for (const auto& [begin, end] : free_index_dirty) {
        free_index.EraseOverlapping(begin, end);
        auto it = FindVMA(begin);
        // A range may begin below the first entry, in which case the walk starts with the first
        // entry.
        if (it == vma_map.end()) {
            it = vma_map.begin();
        }
        for (; it != vma_map.end() && it->second.base < end; ++it) {
            if (it->second.IsFree() && it->second.End() > begin) {
                // Adds the entry with its full extent, even where it reaches beyond the dirty
                // range, because the erase above has removed the whole overlapping record.
                free_index.Assign(it->second.base, it->second.size);
            }
        }
    }
    free_index_dirty.clear();
}

// Everything that can be refused is checked before the first modification, so an error return
// leaves the maps as they were. Past that point a failure is an assertion. `*out_addr` is set only
// when the mapping is made.
s32 MemoryManager::MapMemory(VAddr* out_addr, VAddr virtual_addr, u64 size, MemoryProt prot,
                             MemoryMapFlags flags, VMAType type, std::string_view name,
                             bool validate_dmem, PAddr phys_addr, u64 alignment) {
    const bool fixed = True(flags & MemoryMapFlags::Fixed);
    alignment = alignment == 0 ? GuestPageSize : alignment;
    // The address has to be page aligned only if it is binding; a hint is aligned by the search.
    // Free and Pooled are states of an entry that cannot be requested here.
    if (size == 0 || !IsPageAligned(size) || !Common::IsPow2(alignment) ||
        (fixed && (!IsPageAligned(virtual_addr) || RangeOverflows(virtual_addr, size))) ||
        type == VMAType::Free || type == VMAType::Pooled ||
        (type == VMAType::Direct && (phys_addr == InvalidAddress || !IsPageAligned(phys_addr)))) {
        LOG_ERROR(Kernel_Vmm,
                  "Invalid mapping request: addr = {:#x}, size = {:#x}, alignment = {:#x}, "
                  "type = {}, phys_addr = {:#x}",
                  virtual_addr, size, alignment, static_cast<s32>(type), phys_addr);
        return VmmStatus::InvalidArgument;
    }
    alignment = std::max(alignment, GuestPageSize);
    if (type != VMAType::Direct) {
        // For all other types the argument is ignored, so a valid `phys_addr` from here on means a
        // direct mapping.
        phys_addr = InvalidAddress;
    }

    ChangeLock lock{*this};
    if (type == VMAType::Flexible && flexible_usage + size > total_flexible_size) {
        LOG_ERROR(Kernel_Vmm,
                  "Out of flexible memory, available flexible memory = {:#x} requested size = "
                  "{:#x}",
                  total_flexible_size - flexible_usage, size);
        return VmmStatus::InvalidArgument;
    }
    if (MapsPrivateMemory(type) && !impl.CanAllocatePrivate(size)) {
        LOG_ERROR(Kernel_Vmm, "Out of private memory for {:#x} bytes", size);
        return VmmStatus::NoMemory;
    }
    if (phys_addr != InvalidAddress) {
        if (RangeOverflows(phys_addr, size) || phys_addr + size > total_direct_size) {
            LOG_ERROR(Kernel_Vmm, "Unable to map {:#x} bytes at physical address {:#x}", size,
                      phys_addr);
            return VmmStatus::NoMemory;
        }
        // Checks every physical area the range touches. Free and pooled memory is refused with
        // NoMemory.
        for (auto area = FindDmemArea(dmem_map, phys_addr);
             area != dmem_map.end() && area->second.base < phys_addr + size; ++area) {
            const DMAType state = area->second.dma_type;
            if (state == DMAType::Allocated) {
                continue;
            }
            // Memory that is mapped already may be mapped a second time as an alias, unless the
            // caller asked for validation, which yields Busy.
            if (state == DMAType::Mapped && !validate_dmem) {
                continue;
            }
            LOG_ERROR(Kernel_Vmm, "Unable to map {:#x} bytes at physical address {:#x}", size,
                      phys_addr);
            return state == DMAType::Mapped ? VmmStatus::Busy : VmmStatus::NoMemory;
        }
    }

    VAddr mapped_addr = 0;
    if (const s32 status = ChooseAddress(&mapped_addr, virtual_addr, size, flags, alignment);
        status != VmmStatus::Ok) {
        return status;
    }

    // Comes before the gate is taken, so that the renderer can deal with the old contents while
    // they are still mapped.
    NotifyUnmap(mapped_addr, size);
    lock.LockGate();
    auto vma = CreateArea(mapped_addr, size, prot, flags, type, name);
    const bool is_exec = True(prot & MemoryProt::CpuExec);

    if (type == VMAType::Flexible) {
        u64 remaining = size;
        VAddr current = mapped_addr;
        // Collects free areas from the lowest address up until the request is filled, so the
        // memory may be scattered. A request of 0x30000 with free areas of 0x10000 and 0x40000
        // takes all of the first and 0x20000 of the second.
        for (auto area = fmem_map.begin(); area != fmem_map.end() && remaining > 0;) {
            if (area->second.dma_type != DMAType::Free) {
                ++area;
                continue;
            }
            const u64 piece = std::min(area->second.size, remaining);
            auto carved = CarvePhysArea(fmem_map, area->second.base, piece);
            carved->second.dma_type = DMAType::Flexible;
            // The state is set before this copy is made, so neighbouring pieces compare equal and
            // can be joined.
            auto [inserted, ok] =
                vma->second.phys_areas.emplace(current - mapped_addr, carved->second);
            MergePhysPieces(vma->second.phys_areas, inserted);
            // Each piece is mapped on its own, as the pieces need not follow each other
            // physically.
            impl.Map(current, piece, carved->second.base, is_exec);
            observers.PrepareRange(current, piece);
            // Carving and merging may have replaced the area under the loop, so it continues from
            // the handle that the merge returns.
            area = std::next(MergeAdjacentAreas(fmem_map, carved));
            flexible_usage += piece;
            current += piece;
            remaining -= piece;
        }
        ASSERT_MSG(remaining == 0, "Failed to map physical memory");
    } else if (type == VMAType::Direct) {
        u64 remaining = size;
        PAddr current = phys_addr;
        while (remaining > 0) {
            // Looked up again each time: merging the last piece may have absorbed the next area.
            const auto area = FindDmemArea(dmem_map, current);
            ASSERT_MSG(area != dmem_map.end() && current < area->second.End(),
                       "Failed to map physical memory");
            const u64 piece = std::min(remaining, area->second.End() - current);
            auto carved = CarvePhysArea(dmem_map, current, piece);
            carved->second.dma_type = DMAType::Mapped;
            // Counts the mappings that use this memory. Unmapping lowers it, and the memory stays
            // Mapped until it reaches zero.
            ++carved->second.map_count;
            DirectMemoryArea copy = carved->second;
            // The count is kept in the physical map alone; the copy in the entry stays at zero.
            copy.map_count = 0;
            auto [inserted, ok] = vma->second.phys_areas.emplace(current - phys_addr, copy);
            MergePhysPieces(vma->second.phys_areas, inserted);
            MergeAdjacentAreas(dmem_map, carved);
            current += piece;
            remaining -= piece;
        }
    }

    // `vma` may be absorbed by this merge and must not be used afterwards.
    if (type != VMAType::Direct || sdk_version >= static_cast<s32>(DirectMergeSdk)) {
        MergeAdjacent(vma);
    }
    *out_addr = mapped_addr;

    // A reservation only occupies addresses: it has no host mapping and the renderer is not told.
    // The lock's destructor opens the gate.
    if (type == VMAType::Reserved || type == VMAType::PoolReserved) {
        return VmmStatus::Ok;
    }
    // Flexible memory was mapped piece by piece above; the other types get a single host mapping
    // for the whole range.
    if (type != VMAType::Flexible) {
        void* const host = impl.Map(mapped_addr, size, phys_addr, is_exec);
        ASSERT_MSG(host != nullptr, "Failed to map {:#x} bytes at {:#x}", size, mapped_addr);
        observers.PrepareRange(mapped_addr, size);
    }
    // Readers are let in before the renderer is told, so an observer that queries the map does not
    // wait for this thread. `mutex` is still held, so no other change can remove the mapping in
    // between.
    lock.UnlockGate();
    NotifyMap(mapped_addr, size);
    return VmmStatus::Ok;
}

// Creates the entry first and then lets the file place its contents through callbacks. If that
// fails, the range ends up free, including anything a fixed request had replaced there.
s32 MemoryManager::MapFile(VAddr* out_addr, VAddr virtual_addr, u64 size, MemoryProt prot,
                           MemoryMapFlags flags, s32 fd, s64 offset) {
    const bool fixed = True(flags & MemoryMapFlags::Fixed);
    // Holds no value if rounding up would overflow, which the test below turns into an error.
    const auto aligned_size = Common::AlignUpChecked(size, GuestPageSize);
    if (size == 0 || !aligned_size || offset < 0 || !IsPageAligned(static_cast<u64>(offset)) ||
        (fixed && (!IsPageAligned(virtual_addr) || RangeOverflows(virtual_addr, *aligned_size)))) {
        LOG_ERROR(Kernel_Vmm, "Invalid file mapping: addr = {:#x}, size = {:#x}, offset = {:#x}",
                  virtual_addr, size, offset);
        return VmmStatus::InvalidArgument;
    }
    size = *aligned_size;

    ChangeLock lock{*this};
    // Holds the open file for the whole call, whatever another thread does to the descriptor.
    const std::optional<MappableFile> file = fd < 0 ? std::nullopt : file_lookup->Find(fd);
    if (!file) {
        LOG_WARNING(Kernel_Vmm, "Invalid file for mmap, fd {}", fd);
        return VmmStatus::BadDescriptor;
    }
    if (file->type != 0) {
        LOG_WARNING(Kernel_Vmm, "Unsupported file type for mmap, fd {}", fd);
        return VmmStatus::BadDescriptor;
    }
    if (!file->file) {
        LOG_WARNING(Kernel_Vmm, "Invalid file for mmap, fd {}", fd);
        return VmmStatus::BadDescriptor;
    }

    prot = StoredProt(prot);
    u64 host_handle = 0;
    // Write access is dropped when there is no host descriptor or the host file is not writable,
    // as a view could not carry writes back.
    if (file->host_fd < 0) {
        prot &= ~MemoryProt::CpuWrite;
    } else {
        host_handle = static_cast<u64>(file->host_fd);
        if (!file->host_writable) {
            prot &= ~MemoryProt::CpuWrite;
        }
    }
    if (True(prot & MemoryProt::GpuReadWrite)) {
        LOG_ERROR(Kernel_Vmm, "Files cannot be mapped to GPU memory, fd {}", fd);
        return VmmStatus::InvalidArgument;
    }
    if (!impl.CanAllocatePrivate(size)) {
        LOG_ERROR(Kernel_Vmm, "Out of private memory for a file mapping of {:#x} bytes", size);
        return VmmStatus::NoMemory;
    }

    VAddr mapped_addr = 0;
    if (const s32 status = ChooseAddress(&mapped_addr, virtual_addr, size, flags, GuestPageSize);
        status != VmmStatus::Ok) {
        return status;
    }

    NotifyUnmap(mapped_addr, size);
    // File mappings never receive execute permission from the request.
    prot &= ~MemoryProt::CpuExec;
    lock.LockGate();
    auto vma = CreateArea(mapped_addr, size, prot, flags, VMAType::File, "anon");
    vma->second.fd = fd;

    // The file places its data through these; every call is checked against the new entry.
    bool failed = false;
    bool mapped_any = false;
    const auto inside = [&](VAddr addr, u64 length) {
        // The bounds are tested in an order that avoids overflow: first that the offset is not
        // beyond the size, then that the length fits in what is left. With a size of 0x8000 and an
        // offset of 0x4000, at most 0x4000 bytes are accepted.
        return addr >= mapped_addr && addr - mapped_addr <= size &&
               length <= size - (addr - mapped_addr) && IsPageAligned(addr);
    };
    FileMapCallbacks callbacks;
    // The callbacks capture locals by reference, so they are valid only until MapInto returns.
    callbacks.host_handle = host_handle;
    callbacks.map_view = [&](VAddr addr, u64 length, u64 file_offset, MemoryProt view_prot,
                             u64 handle) {
        // A view is accepted only with the handle given out above. A file without a host
        // descriptor has to use the anonymous callback instead.
        if (!inside(addr, length) || handle != host_handle || file->host_fd < 0 ||
            !impl.MapFile(addr, length, file->host_fd, file_offset, view_prot)) {
            failed = true;
            return;
        }
        mapped_any = true;
    };
    callbacks.map_anonymous = [&](VAddr addr, u64 length) {
        if (!inside(addr, length) || !impl.MapPrivate(addr, length)) {
            failed = true;
            return;
        }
        mapped_any = true;
    };
    callbacks.protect = [&](VAddr addr, u64 length, MemoryProt view_prot) {
        if (!inside(addr, length)) {
            failed = true;
            return;
        }
        // Read or write permission alone already sets both access arguments.
        const bool access = True(view_prot & MemoryProt::CpuReadWrite);
        impl.Protect(addr, length, access, access, True(view_prot & MemoryProt::CpuExec));
    };
    const bool placed =
        file->file->MapInto(mapped_addr, size, static_cast<u64>(offset), prot, callbacks);

    // A file that reports success without placing anything counts as a failure, which is why
    // `mapped_any` is tracked.
    if (!placed || failed || !mapped_any) {
        LOG_ERROR(Kernel_Vmm, "File of fd {} could not be mapped at {:#x}, size {:#x}", fd,
                  mapped_addr, size);
        // Covers the whole range, as some views may have been placed before the failing one.
        impl.Unmap(mapped_addr, size);
        auto entry = CarveVMA(mapped_addr, size);
        entry->second.type = VMAType::Free;
        entry->second.prot = MemoryProt::NoAccess;
        entry->second.name.clear();
        entry->second.fd = 0;
        entry->second.disallow_merge = false;
        MergeAdjacent(entry);
        observers.PrepareRange(mapped_addr, size);
        // The status tells a file that refused the mapping (BadDescriptor) from one that agreed
        // but whose placement did not work (PermissionDenied).
        return placed ? VmmStatus::PermissionDenied : VmmStatus::BadDescriptor;
    }

    if (prot != MemoryProt::CpuRead) {
        observers.PrepareRange(mapped_addr, size);
    }
    *out_addr = mapped_addr;
    return VmmStatus::Ok;
}

// Releases a range that may span entries of different types. The range has to be covered by the
// map, but free parts are accepted and skipped, so unmapping twice succeeds.
s32 MemoryManager::UnmapMemory(VAddr virtual_addr, u64 size) {
    if (size == 0) {
        return VmmStatus::Ok;
    }
    ChangeLock lock{*this};
    const VAddr addr = Common::AlignDown(virtual_addr, GuestPageSize);
    const auto aligned_size = Common::AlignUpChecked(size, GuestPageSize);
    if (!aligned_size || !IsValidMappingLocked(addr, *aligned_size)) {
        LOG_ERROR(Kernel_Vmm, "addr = {:#x} size = {:#x} is outside the memory map", addr, size);
        return VmmStatus::InvalidArgument;
    }
    size = *aligned_size;

    // Committed pool memory stays mapped (it goes only through a decommit), so the renderer is
    // told only of the parts that really go away.
    const VAddr end = addr + size;
    for (auto it = FindVMA(addr); it != vma_map.end() && it->second.base < end; ++it) {
        const auto& vma = it->second;
        if (vma.IsFree() || vma.type == VMAType::Pooled) {
            continue;
        }
        // Clips the entry to the requested range, since the first and last one may reach beyond
        // it.
        const VAddr start = std::max(addr, vma.base);
        NotifyUnmap(start, std::min(end, vma.End()) - start);
    }

    lock.LockGate();
    UnmapMemoryImpl(addr, size);
    return VmmStatus::Ok;
}

// The bare loop behind UnmapMemory and Free. It neither locks nor tells the renderer about the
// unmap, so callers do both beforehand.
void MemoryManager::UnmapMemoryImpl(VAddr addr, u64 size) {
    u64 remaining = size;
    VAddr current = addr;
    while (remaining > 0) {
        const VirtualMemoryArea entry = FindVMA(current)->second;
        const u64 handled = UnmapBytesFromEntry(current, entry, remaining);
        ASSERT_MSG(handled > 0, "Failed to unmap memory, progress is impossible");
        current += handled;
        remaining -= handled;
    }
}

// Unmaps the part of one entry that lies in the range and returns how far it got. `vma` is passed
// by value because the entry in the map is split and merged away below, while its old type and
// pieces are still needed.
u64 MemoryManager::UnmapBytesFromEntry(VAddr addr, VirtualMemoryArea vma, u64 size) {
    const u64 handled = std::min(size, vma.End() - addr);
    if (vma.type == VMAType::Free || vma.type == VMAType::Pooled) {
        // Skipped bytes count as handled, so the caller's loop moves on past them.
        return handled;
    }

    if (vma.type == VMAType::Direct || vma.type == VMAType::Flexible) {
        const u64 start = addr - vma.base;
        // Stepping back from the upper bound gives the piece that holds the start. With pieces at
        // 0 and 0x8000 and a start of 0xc000, that is the second one, entered 0x4000 bytes in.
        auto piece = vma.phys_areas.upper_bound(start);
        ASSERT_MSG(piece != vma.phys_areas.begin(), "Failed to unmap physical memory");
        --piece;
        u64 remaining = handled;
        for (; piece != vma.phys_areas.end() && remaining > 0; ++piece) {
            const u64 key = piece->first;
            const DirectMemoryArea& area = piece->second;
            // Nonzero only for the first piece; the later ones are taken from their beginning.
            const u64 skip = start > key ? start - key : 0;
            if (skip >= area.size) {
                continue;
            }
            const u64 length = std::min(area.size - skip, remaining);
            const PAddr phys = area.base + skip;
            if (vma.type == VMAType::Flexible) {
                // Flexible memory is handed out only from free areas, so it has one user and
                // becomes free at once. Direct memory can have aliases and merely loses one count.
                UpdatePhysRange(
                    fmem_map, phys, length,
                    [](DirectMemoryArea& state) { state.dma_type = DMAType::Free; }, true);
                impl.DecommitBacking(phys, length);
                flexible_usage -= length;
            } else {
                UpdatePhysRange(
                    dmem_map, phys, length,
                    [](DirectMemoryArea& state) {
                        ASSERT(state.map_count > 0);
                        --state.map_count;
                        // Without mappings the memory goes back to Allocated, not Free: it still
                        // belongs to the game until Free releases it.
                        state.dma_type = state.map_count > 0 ? DMAType::Mapped : DMAType::Allocated;
                    },
                    true);
            }
            remaining -= length;
        }
        ASSERT_MSG(remaining == 0, "Failed to unmap physical memory");
    }

    auto entry = CarveVMA(addr, handled);
    auto& area = entry->second;
    area.type = VMAType::Free;
    area.prot = MemoryProt::NoAccess;
    area.phys_areas.clear();
    area.disallow_merge = false;
    area.name.clear();
    area.fd = 0;
    MergeAdjacent(entry);

    // Reservations had no host mapping, so there is nothing to undo on the host.
    if (vma.type != VMAType::Reserved && vma.type != VMAType::PoolReserved) {
        const VAddr unmapped = impl.Unmap(addr, handled);
        observers.PrepareRange(unmapped, handled);
    }
    return handled;
}

// ---- Releasing direct memory ----

s32 MemoryManager::Free(PAddr phys_addr, u64 size, bool is_checked) {
    if (!IsPageAligned(phys_addr) || !IsPageAligned(size)) {
        LOG_ERROR(Kernel_Vmm, "Unaligned direct memory release: phys_addr {:#x}, size {:#x}",
                  phys_addr, size);
        return VmmStatus::InvalidArgument;
    }
    ChangeLock lock{*this};
    // A checked release demands that the whole range exists and is in use, and fails with NoEntry
    // otherwise. An unchecked one is cut to the map and skips free areas.
    if (phys_addr >= total_direct_size || (is_checked && size > total_direct_size - phys_addr)) {
        LOG_ERROR(Kernel_Vmm, "phys_addr {:#x}, size {:#x} goes outside dmem map", phys_addr, size);
        return is_checked ? VmmStatus::NoEntry : VmmStatus::Ok;
    }
    size = std::min(size, total_direct_size - phys_addr);
    if (size == 0) {
        return VmmStatus::Ok;
    }
    const PAddr end = phys_addr + size;

    // Slices are collected before anything changes, so a checked release can still fail without
    // side effects. They hold addresses because area handles do not survive the unmapping below.
    struct Part {
        PAddr start;
        u64 length;
        bool pooled;
    };
    std::vector<Part> parts;
    for (auto area = FindDmemArea(dmem_map, phys_addr);
         area != dmem_map.end() && area->second.base < end; ++area) {
        const auto& a = area->second;
        const PAddr start = std::max(a.base, phys_addr);
        const PAddr stop = std::min(a.End(), end);
        if (a.dma_type == DMAType::Free) {
            if (is_checked) {
                LOG_ERROR(Kernel_Vmm, "Attempting to release a free dmem area");
                return VmmStatus::NoEntry;
            }
            continue;
        }
        parts.push_back({start, stop - start, a.dma_type == DMAType::Pooled});
    }

    // Mappings that still use the memory: direct mappings go away, committed pool memory goes
    // back to a bare reservation.
    struct Piece {
        VAddr start;
        u64 length;
        VMAType type;
    };
    std::vector<Piece> pieces;
    // Physical areas do not record who maps them, so the whole virtual map is searched. Aliased
    // memory turns up once per mapping.
    for (const auto& [base, vma] : vma_map) {
        if (vma.type != VMAType::Direct && vma.type != VMAType::Pooled) {
            continue;
        }
        for (const auto& [key, area] : vma.phys_areas) {
            const PAddr start = std::max(area.base, phys_addr);
            const PAddr stop = std::min(area.End(), end);
            if (start < stop) {
                // Converts the physical overlap to its virtual address. With an entry at 0x200000,
                // a key of 0x10000, an area at physical 0x40000 and an overlap from 0x44000, the
                // piece starts at 0x200000 + 0x10000 + 0x4000 = 0x214000.
                pieces.push_back({base + key + (start - area.base), stop - start, vma.type});
            }
        }
    }
    for (const auto& piece : pieces) {
        NotifyUnmap(piece.start, piece.length);
    }

    lock.LockGate();
    for (const auto& piece : pieces) {
        if (piece.type == VMAType::Direct) {
            LOG_INFO(Kernel_Vmm, "Unmapping direct mapping {:#x} with size {:#x}", piece.start,
                     piece.length);
            // Has to precede the release below, because unmapping lowers the mapping counts and
            // asserts that they are above zero.
            UnmapMemoryImpl(piece.start, piece.length);
            continue;
        }
        LOG_INFO(Kernel_Vmm, "Decommitting pool memory {:#x} with size {:#x}", piece.start,
                 piece.length);
        // Fits in one entry, as each piece was taken from one. The addresses stay reserved for the
        // pool while the physical memory goes.
        auto entry = CarveVMA(piece.start, piece.length);
        entry->second.type = VMAType::PoolReserved;
        entry->second.prot = MemoryProt::NoAccess;
        entry->second.name = "anon";
        entry->second.phys_areas.clear();
        entry->second.disallow_merge = false;
        MergeAdjacent(entry);
        const VAddr unmapped = impl.Unmap(piece.start, piece.length);
        observers.PrepareRange(unmapped, piece.length);
    }
    for (const auto& part : parts) {
        // Looked up by address again, since the unmapping above may have split or merged the
        // areas.
        auto area = CarvePhysArea(dmem_map, part.start, part.length);
        area->second.memory_type = 0;
        area->second.dma_type = DMAType::Free;
        area->second.map_count = 0;
        MergeAdjacentAreas(dmem_map, area);
        if (part.pooled) {
            // Limited to what is left, so the unsigned budget cannot wrap below zero.
            pool_budget -= std::min(pool_budget, part.length);
        }
    }
    return VmmStatus::Ok;
}

// ---- Facts ----

u64 MemoryManager::GetAvailableFlexibleSize() {
    ReadLock lock{*this};
    // Cannot wrap: MapMemory refuses requests beyond the budget, and SetupMemoryRegions asserts
    // that the budget covers the usage.
    return total_flexible_size - flexible_usage;
}

u64 MemoryManager::GetFlexibleUsage() {
    ReadLock lock{*this};
    return flexible_usage;
}

u64 MemoryManager::GetPoolBudget() {
    ReadLock lock{*this};
    return pool_budget;
}

PrtArea MemoryManager::GetPrtArea(u32 id) {
    // An unknown id yields a default area instead of an error.
    if (id >= std::size(prt_areas)) {
        return {};
    }
    ReadLock lock{*this};
    return prt_areas[id];
}

// Replaces one area and reports the old range before the switch and the new one after it. Unknown
// ids and overflowing ranges are ignored without a report.
void MemoryManager::SetPrtArea(u32 id, VAddr address, u64 size) {
    if (id >= std::size(prt_areas) || RangeOverflows(address, size)) {
        return;
    }
    ChangeLock lock{*this};
    PrtArea& area = prt_areas[id];
    if (area.mapped) {
        observers.UnmapMemory(area.start, area.end - area.start);
    }
    // Held for the assignment only, so observers are called with `mutex` but without the gate.
    lock.LockGate();
    area = {address, address + size, true};
    lock.UnlockGate();
    observers.MapMemory(address, size);
}

// Decommits the backing of the flexible memory in the range but leaves the entries, the physical
// states and `flexible_usage` alone: the range stays mapped and keeps counting against the budget.
// Entries of other types are skipped.
s32 MemoryManager::ReleaseFlexible(VAddr addr, u64 size) {
    if (size == 0 || !IsPageAligned(addr) || !IsPageAligned(size) || RangeOverflows(addr, size)) {
        return VmmStatus::InvalidArgument;
    }
    // No change can run meanwhile, so the map and the physical pieces stay put.
    ChangeLock lock{*this};
    if (!IsValidMappingLocked(addr, size)) {
        LOG_ERROR(Kernel_Vmm, "addr = {:#x} size = {:#x} is outside the memory map", addr, size);
        return VmmStatus::InvalidArgument;
    }
    const VAddr end = addr + size;
    for (auto it = FindVMA(addr); it != vma_map.end() && it->second.base < end; ++it) {
        const auto& vma = it->second;
        if (vma.type != VMAType::Flexible) {
            continue;
        }
        const u64 from = std::max(addr, vma.base) - vma.base;
        const u64 to = std::min(end, vma.End()) - vma.base;
        for (const auto& [key, piece] : vma.phys_areas) {
            // Intersects the range with each piece, both as offsets from the entry's start. A
            // range of 0x4000 to 0x8000 over a piece with key 0 at physical 0x80000 decommits
            // 0x4000 bytes at 0x84000.
            const u64 lo = std::max(from, key);
            const u64 hi = std::min(to, key + piece.size);
            if (lo < hi) {
                impl.DecommitBacking(piece.base + (lo - key), hi - lo);
            }
        }
    }
    return VmmStatus::Ok;
}

// Copies all entries under one hold of the gate, so a snapshot is consistent in itself. Two
// snapshots taken in turn may have a change between them.
template <typename Map>
auto MemoryManager::SnapshotOf(const Map& map) -> std::vector<typename Map::mapped_type> {
    ReadLock lock{*this};
    std::vector<typename Map::mapped_type> out;
    out.reserve(map.size());
    for (const auto& [base, entry] : map) {
        out.push_back(entry);
    }
    return out;
}

std::vector<VirtualMemoryArea> MemoryManager::SnapshotVirtualMap() {
    return SnapshotOf(vma_map);
}

std::vector<DirectMemoryArea> MemoryManager::SnapshotDirectMap() {
    return SnapshotOf(dmem_map);
}

std::vector<DirectMemoryArea> MemoryManager::SnapshotFlexibleMap() {
    return SnapshotOf(fmem_map);
}

namespace {
MemoryConfig& PendingConfig() {
    // Built on first use, so it can be set during static initialisation of other code.
    static MemoryConfig config;
    return config;
}
std::once_flag manager_once;
std::atomic<MemoryManager*> manager{nullptr};
} // namespace

void SetMemoryConfig(const MemoryConfig& config) {
    // Takes effect only before the first GetMemoryManager call, which builds the manager from it.
    // The assignment is not synchronised, so it must not overlap with that call.
    PendingConfig() = config;
}

MemoryManager* GetMemoryManager() {
    // Concurrent first callers wait here until the one construction is done, then all get the same
    // pointer.
    std::call_once(manager_once, [] { manager.store(new MemoryManager(PendingConfig())); });
    return manager.load();
}

// Never creates the manager: the result is null until GetMemoryManager has finished constructing
// it.
MemoryManager* TryGetMemoryManager() {
    return manager.load(std::memory_order_acquire);
}

} // namespace Core
