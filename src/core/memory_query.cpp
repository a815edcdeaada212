// Pooled memory, protection, names and the game's memory queries.

#include "common/alignment.h"
#include "common/assert.h"
#include "common/logging/log.h"
#include "core/memory.h"
#include "core/memory_internal.h"
#include <algorithm>
#include <cstring>

namespace Core {

using Detail::IsPageAligned;
using Detail::PoolPageSize;
using Detail::RangeOverflows;
using Detail::StoredProt;

// Turns part of a PoolReserved area into Pooled memory. The virtual range is contiguous, but its
// backing is gathered from whatever Pooled pieces dmem_map has, lowest first. All checks come
// before the first change, so an error status leaves the maps and the budget as they were.
s32 MemoryManager::PoolCommit(VAddr virtual_addr, u64 size, MemoryProt prot, s32 memory_type) {
    // The address is rounded up to a pool page while the size must already be a multiple of one:
    // 0x12345 becomes 0x20000, but a size of 0x12345 is refused.
    const auto aligned_addr = Common::AlignUpChecked(virtual_addr, PoolPageSize);
    if (size == 0 || !Common::IsAligned(size, PoolPageSize) || !aligned_addr ||
        RangeOverflows(*aligned_addr, size)) {
        LOG_ERROR(Kernel_Vmm, "Invalid pool commit: addr = {:#x}, size = {:#x}", virtual_addr,
                  size);
        return VmmStatus::InvalidArgument;
    }
    ChangeLock lock{*this, ChangeLock::Gate::Now};
    if (!IsValidMappingLocked(virtual_addr, size)) {
        LOG_ERROR(Kernel_Vmm, "Attempted to access invalid address {:#x}", virtual_addr);
        return VmmStatus::InvalidArgument;
    }
    const VAddr addr = *aligned_addr;
    const auto vma = FindVMAContaining(addr);
    if (vma == vma_map.end() || vma->second.type != VMAType::PoolReserved) {
        LOG_ERROR(Kernel_Vmm, "Attempting to commit non-pooled memory at {:#x}", addr);
        return VmmStatus::InvalidArgument;
    }
    // The commit has to fit in one reserved area; it is not spread over two neighbours.
    if (!vma->second.Contains(addr, size)) {
        LOG_ERROR(Kernel_Vmm,
                  "Pooled region {:#x} to {:#x} is not large enough to commit from {:#x} to {:#x}",
                  vma->second.base, vma->second.End(), addr, addr + size);
        return VmmStatus::InvalidArgument;
    }
    if (pool_budget <= size) {
        LOG_ERROR(Kernel_Vmm, "Not enough pooled memory to perform mapping");
        return VmmStatus::NoMemory;
    }
    // Cannot wrap, since the check above lets through only sizes smaller than the budget.
    // PoolDecommit gives the amount back.
    pool_budget -= size;

    // Carved first so that the new type, protection and name apply to the committed part alone.
    // The piece offsets below are counted from addr, so the entry has to begin there.
    auto entry = CarveVMA(addr, size);
    auto& area = entry->second;
    area.type = VMAType::Pooled;
    area.disallow_merge = false;
    area.prot = StoredProt(prot);
    area.name = "anon";
    area.phys_areas.clear();

    u64 remaining = size;
    VAddr current = addr;
    // The header has no increment because the body splits and merges entries of the map it walks;
    // each path sets the next position itself.
    for (auto phys = dmem_map.begin(); phys != dmem_map.end() && remaining > 0;) {
        if (phys->second.dma_type != DMAType::Pooled) {
            ++phys;
            continue;
        }
        // For a commit of 0x40000 over Pooled areas of 0x20000 and 0x50000, the first turn takes
        // 0x20000 at offset 0 and the second takes 0x20000 at offset 0x20000, leaving 0x30000 of
        // the second area in the pool.
        const u64 piece = std::min(phys->second.size, remaining);
        auto carved = CarvePhysArea(dmem_map, phys->second.base, piece);
        carved->second.dma_type = DMAType::Committed;
        carved->second.memory_type = memory_type;
        // The area keeps its own copy of the physical piece, so the DMA type and memory type must
        // be set before this line for the copy to carry them.
        auto [inserted, ok] = area.phys_areas.emplace(current - addr, carved->second);
        MergePhysPieces(area.phys_areas, inserted);
        impl.Map(current, piece, carved->second.base, false);
        // Told after the host mapping exists, because page-tracking tables are then needed for it.
        observers.PrepareRange(current, piece);
        // Merging comes last: the merged entry may start lower than the piece, and the lines above
        // still need the piece's own base. The walk goes on from the merged entry, as the carved
        // one may be gone.
        phys = std::next(MergeAdjacentAreas(dmem_map, carved));
        current += piece;
        remaining -= piece;
    }
    // The budget is meant to keep in step with the Pooled pieces in dmem_map; running out here
    // means that the two have drifted apart.
    ASSERT_MSG(remaining == 0, "Failed to commit pooled memory");

    MergeAdjacent(entry);
    // The gate is opened before the observers hear of the new mapping, so their work does not run
    // behind it.
    lock.UnlockGate();
    NotifyMap(addr, size);
    return VmmStatus::Ok;
}

// Returns committed memory to the pool and leaves the range reserved. Unlike PoolCommit it does
// not round the address up, it refuses an unaligned one. Parts that are only reserved are accepted
// and stay so.
s32 MemoryManager::PoolDecommit(VAddr virtual_addr, u64 size) {
    if (size == 0 || !Common::IsAligned(virtual_addr, PoolPageSize) ||
        !Common::IsAligned(size, PoolPageSize) || RangeOverflows(virtual_addr, size)) {
        LOG_ERROR(Kernel_Vmm, "Invalid pool decommit: addr = {:#x}, size = {:#x}", virtual_addr,
                  size);
        return VmmStatus::InvalidArgument;
    }
    ChangeLock lock{*this};
    if (!IsValidMappingLocked(virtual_addr, size)) {
        LOG_ERROR(Kernel_Vmm, "Attempted to access invalid address {:#x}", virtual_addr);
        return VmmStatus::InvalidArgument;
    }
    const VAddr end = virtual_addr + size;
    // The whole range is checked before anything changes, so a foreign area at its end cannot
    // leave the beginning decommitted.
    for (auto it = FindVMA(virtual_addr); it != vma_map.end() && it->second.base < end; ++it) {
        const VMAType type = it->second.type;
        if (type != VMAType::Pooled && type != VMAType::PoolReserved) {
            LOG_ERROR(Kernel_Vmm, "Attempting to decommit non-pooled memory!");
            return VmmStatus::InvalidArgument;
        }
    }

    // Observers must be told while the old mapping still exists, so that GPU work reading it can
    // drain. The gate is closed only after that.
    NotifyUnmap(virtual_addr, size);
    lock.LockGate();
    VAddr current = virtual_addr;
    while (current < end) {
        auto vma = FindVMAContaining(current);
        const u64 piece = std::min(end, vma->second.End()) - current;
        if (vma->second.type == VMAType::Pooled) {
            // Only Pooled parts are paid back; crediting reserved parts as well would let the
            // budget grow past the memory that is there.
            pool_budget += piece;
            // Piece keys count from the area's base, so the start of the range is turned into the
            // same kind of offset.
            const u64 start = current - vma->second.base;
            u64 remaining = piece;
            for (const auto& [key, area] : vma->second.phys_areas) {
                if (remaining == 0) {
                    break;
                }
                if (key + area.size <= start) {
                    continue;
                }
                // With start 0x10000, a range of 0x40000 and pieces of 0x30000 at key 0 and at key
                // 0x30000, the first gives skip 0x10000 and length 0x20000, and the second gives
                // skip 0 and the remaining 0x20000.
                const u64 skip = start > key ? start - key : 0;
                const u64 length = std::min(area.size - skip, remaining);
                UpdatePhysRange(
                    dmem_map, area.base + skip, length,
                    [](DirectMemoryArea& state) { state.dma_type = DMAType::Pooled; }, true);
                remaining -= length;
            }
            ASSERT_MSG(remaining == 0, "Failed to decommit pooled memory");
        }
        // Carving waits until the physical pieces have been released, because the offsets above
        // are measured from the base of the uncarved area.
        auto entry = CarveVMA(current, piece);
        auto& area = entry->second;
        area.type = VMAType::PoolReserved;
        area.prot = MemoryProt::NoAccess;
        area.disallow_merge = false;
        area.name = "anon";
        area.phys_areas.clear();
        MergeAdjacent(entry);
        current += piece;
    }
    // The host range is unmapped once as a whole, and the observers get the address that Unmap
    // returns, not the one passed in.
    const VAddr unmapped = impl.Unmap(virtual_addr, size);
    observers.PrepareRange(unmapped, size);
    return VmmStatus::Ok;
}

s32 MemoryManager::GetPoolBlockStats(PoolBlockStats* stats) {
    if (!stats) {
        return VmmStatus::InvalidArgument;
    }
    ReadLock lock{*this};
    u64 committed = 0;
    for (const auto& [base, area] : dmem_map) {
        if (area.dma_type == DMAType::Committed) {
            committed += area.size;
        }
    }
    // Committed bytes become blocks of 0x10000, so 0x50000 bytes are 5 blocks. The total comes
    // from the physical map, and all of it is reported as allocated, with the zero counts fixed at
    // 0.
    const s32 blocks = static_cast<s32>(static_cast<u32>(committed >> 16));
    stats->allocated_flushed_blocks = blocks;
    stats->zero_flushed_blocks = 0;
    stats->allocated_cached_blocks = blocks;
    stats->zero_cached_blocks = 0;
    return VmmStatus::Ok;
}

s32 MemoryManager::Protect(VAddr addr, u64 size, MemoryProt prot) {
    if (size == 0) {
        return VmmStatus::Ok;
    }
    // The range is widened to whole guest pages, so bytes next to it on the same pages change
    // protection too.
    const auto range = CoverGuestPages(addr, size);
    if (!range) {
        return VmmStatus::InvalidArgument;
    }
    const auto [start, length] = *range;
    ChangeLock lock{*this, ChangeLock::Gate::Now};
    if (!IsValidMappingLocked(start, length)) {
        LOG_ERROR(Kernel_Vmm, "Attempted to access invalid address {:#x}", addr);
        return VmmStatus::InvalidArgument;
    }
    const MemoryProt stored = StoredProt(prot);
    const bool access = True(stored & (MemoryProt::CpuReadWrite | MemoryProt::GpuReadWrite));
    const bool execute = True(prot & MemoryProt::CpuExec);

    const VAddr end = start + length;
    VAddr current = start;
    while (current < end) {
        auto vma = FindVMAContaining(current);
        const VAddr piece_end = std::min(end, vma->second.End());
        const u64 piece = piece_end - current;
        const VMAType type = vma->second.type;
        // Areas without memory to protect are stepped over without an error, so a range may
        // succeed although parts of it are left alone.
        if (type == VMAType::Free || type == VMAType::PoolReserved) {
            current = piece_end;
            continue;
        }
        // Read before CarveVMA and MergeAdjacent, which may replace the entry that vma points to.
        const MemoryProt previous = vma->second.prot;
        // For these types the execute bit is left out of the stored protection, so later queries
        // do not report it.
        const bool no_exec =
            type == VMAType::Direct || type == VMAType::Pooled || type == VMAType::File;
        auto entry = CarveVMA(current, piece);
        entry->second.prot = no_exec ? stored & ~MemoryProt::CpuExec : stored;
        MergeAdjacent(entry);
        // A Reserved area only records the protection, as there is no host mapping behind it to
        // change.
        if (type != VMAType::Reserved && previous != prot) {
            impl.Protect(current, piece, access, access, execute);
            // The host protection just replaced any write tracking of the page manager.
            observers.ReprotectRange(current, piece, access, access, execute);
        }
        current = piece_end;
    }
    return VmmStatus::Ok;
}

// Each output may be null and is then skipped. On failure none of them is written.
s32 MemoryManager::QueryProtection(VAddr addr, VAddr* start, VAddr* end, MemoryProt* prot) {
    ReadLock lock{*this};
    const auto vma = FindVMAContaining(addr);
    if (addr < impl.system_managed_base || vma == vma_map.end() || vma->second.IsFree()) {
        LOG_ERROR(Kernel_Vmm, "Address {:#x} is not mapped", addr);
        return VmmStatus::PermissionDenied;
    }
    if (start) {
        *start = vma->second.base;
    }
    if (end) {
        *end = vma->second.End();
    }
    if (prot) {
        *prot = vma->second.prot;
    }
    return VmmStatus::Ok;
}

s32 MemoryManager::VirtualQuery(VAddr addr, s32 flags, VirtualQueryInfo* info) {
    if (!info) {
        return VmmStatus::InvalidArgument;
    }
    // Below the managed range an exact query fails, while any non-zero flags value moves the
    // address up to the first managed one and goes on.
    if (addr < impl.system_managed_base) {
        if (flags == 0) {
            LOG_WARNING(Kernel_Vmm, "VirtualQuery on free memory region");
            return VmmStatus::PermissionDenied;
        }
        addr = impl.system_managed_base;
    }
    ReadLock lock{*this};
    auto vma = FindVMAContaining(addr);
    // Only flags equal to 1 searches forward, over gaps and free areas, to the next area in use.
    // For other values the area holding the address must itself be in use.
    if (flags == 1) {
        if (vma == vma_map.end()) {
            // In a gap between usable intervals: the next entry after it.
            vma = vma_map.upper_bound(addr);
        }
        while (vma != vma_map.end() && vma->second.IsFree()) {
            ++vma;
        }
    } else if (vma != vma_map.end() && vma->second.IsFree()) {
        vma = vma_map.end();
    }
    if (vma == vma_map.end()) {
        LOG_WARNING(Kernel_Vmm, "VirtualQuery on free memory region");
        return VmmStatus::PermissionDenied;
    }
    const auto& area = vma->second;
    info->start = area.base;
    info->end = area.End();
    // Offset and memory type stay 0 for every type but Direct, pooled memory included.
    info->offset = 0;
    info->protection = static_cast<s32>(area.prot);
    info->memory_type = 0;
    info->is_flexible = area.type == VMAType::Flexible;
    info->is_direct = area.type == VMAType::Direct;
    info->is_stack = area.type == VMAType::Stack;
    info->is_pooled = area.type == VMAType::Pooled || area.type == VMAType::PoolReserved;
    info->is_committed = area.IsCommitted();
    if (area.type == VMAType::Direct) {
        ASSERT_MSG(!area.phys_areas.empty(), "No physical backing for direct mapping?");
        // A direct mapping may have several physical pieces; the first one stands for the whole
        // area here.
        const auto& first = area.phys_areas.begin()->second;
        info->offset = first.base;
        info->memory_type = first.memory_type;
    }
    // Protect may have stored a protection on a Reserved area, yet the game is told 0 for memory
    // that has nothing behind it.
    if (area.type == VMAType::Reserved || area.type == VMAType::PoolReserved) {
        info->protection = 0;
    }
    // Clears the whole field first, so a shorter name leaves no old bytes behind it and is
    // terminated.
    std::memset(info->name, 0, sizeof(info->name));
    // The game reads the name as a C string: it always keeps its terminating NUL.
    std::memcpy(info->name, area.name.data(), std::min(area.name.size(), sizeof(info->name) - 1));
    return VmmStatus::Ok;
}

s32 MemoryManager::DirectMemoryQuery(PAddr addr, bool find_next, DirectMemoryQueryInfo* out) {
    if (!out) {
        return VmmStatus::InvalidArgument;
    }
    if (addr >= total_direct_size) {
        LOG_WARNING(Kernel_Vmm, "Unable to find allocated direct memory region to query!");
        return VmmStatus::PermissionDenied;
    }
    ReadLock lock{*this};
    auto area = FindDmemArea(dmem_map, addr);
    if (find_next) {
        while (area != dmem_map.end() && area->second.dma_type == DMAType::Free) {
            ++area;
        }
    } else if (area->second.dma_type == DMAType::Free) {
        area = dmem_map.end();
    }
    // Covers three outcomes: the search ran off the end, the exact area was free, or the area
    // found starts beyond the direct memory the game is given.
    if (area == dmem_map.end() || area->second.base >= total_direct_size) {
        LOG_WARNING(Kernel_Vmm, "Unable to find allocated direct memory region to query!");
        return VmmStatus::PermissionDenied;
    }
    // Mapping part of an allocation splits its area, so Allocated and Mapped neighbours of one
    // memory type are reported as a single region. With 0x0 to 0x10000 Allocated and 0x10000 to
    // 0x20000 Mapped, a query at 0x4000 gives 0x0 to 0x20000.
    const auto in_use = [](DMAType type) {
        return type == DMAType::Allocated || type == DMAType::Mapped;
    };
    out->start = area->second.base;
    out->memory_type = area->second.memory_type;
    PAddr end = area->second.End();
    if (in_use(area->second.dma_type)) {
        for (auto next = std::next(area);
             next != dmem_map.end() && next->second.base == end &&
             next->second.memory_type == area->second.memory_type && in_use(next->second.dma_type);
             ++next) {
            end = next->second.End();
        }
    }
    out->end = end;
    return VmmStatus::Ok;
}

// Finds the largest free stretch in the search range once its start is aligned. When nothing fits
// it still returns Ok, with address and size both 0, so callers have to look at the size.
s32 MemoryManager::DirectQueryAvailable(PAddr search_start, PAddr search_end, u64 alignment,
                                        PAddr* phys_addr_out, u64* size_out) {
    if (!phys_addr_out || !size_out || (alignment != 0 && !Common::IsPow2(alignment))) {
        return VmmStatus::InvalidArgument;
    }
    ReadLock lock{*this};
    PAddr best_addr = 0;
    u64 best_size = 0;
    for (auto area = FindDmemArea(dmem_map, search_start);
         area != dmem_map.end() && area->second.base < search_end; ++area) {
        if (area->second.dma_type != DMAType::Free) {
            continue;
        }
        // The usable part of the area inside the search range, starting at an aligned address.
        const PAddr low = std::max(area->second.base, search_start);
        const PAddr high = std::min(area->second.End(), search_end);
        // An area from 0x14000 to 0x60000, searched up to 0x50000 with alignment 0x10000, starts
        // at 0x20000 and offers 0x30000 bytes. Alignment 0 leaves the start as it is, and a start
        // that overflows when rounded up skips the area.
        const auto aligned =
            alignment ? Common::AlignUpChecked(low, alignment) : std::optional<PAddr>{low};
        if (!aligned || *aligned >= high) {
            continue;
        }
        // The strict comparison keeps the lowest address among stretches of equal size.
        if (high - *aligned > best_size) {
            best_addr = *aligned;
            best_size = high - *aligned;
        }
    }
    *phys_addr_out = best_addr;
    *size_out = best_size;
    return VmmStatus::Ok;
}

// Reports the single area in dmem_map that holds the address, without joining neighbours as
// DirectMemoryQuery does. Each output may be null.
s32 MemoryManager::GetDirectMemoryType(PAddr addr, s32* directMemoryTypeOut,
                                       PAddr* directMemoryStartOut, PAddr* directMemoryEndOut) {
    if (addr >= total_direct_size) {
        LOG_ERROR(Kernel_Vmm, "Unable to find allocated direct memory region to check type!");
        return VmmStatus::NoEntry;
    }
    ReadLock lock{*this};
    const auto area = FindDmemArea(dmem_map, addr);
    if (area == dmem_map.end() || area->second.dma_type == DMAType::Free) {
        LOG_ERROR(Kernel_Vmm, "Unable to find allocated direct memory region to check type!");
        return VmmStatus::NoEntry;
    }
    if (directMemoryTypeOut) {
        *directMemoryTypeOut = area->second.memory_type;
    }
    if (directMemoryStartOut) {
        *directMemoryStartOut = area->second.base;
    }
    if (directMemoryEndOut) {
        *directMemoryEndOut = area->second.End();
    }
    return VmmStatus::Ok;
}

// The memory type is kept twice, in the virtual area's pieces and in dmem_map. Both are changed
// under one lock, or VirtualQuery, which reads the first, would disagree with GetDirectMemoryType,
// which reads the second.
s32 MemoryManager::SetDirectMemoryType(VAddr addr, u64 size, s32 memory_type) {
    if (size == 0) {
        return VmmStatus::Ok;
    }
    const auto range = CoverGuestPages(addr, size);
    if (!range) {
        return VmmStatus::InvalidArgument;
    }
    const auto [start, length] = *range;
    ChangeLock lock{*this, ChangeLock::Gate::Now};
    if (!IsValidMappingLocked(start, length)) {
        LOG_ERROR(Kernel_Vmm, "Attempted to access invalid address {:#x}", addr);
        return VmmStatus::InvalidArgument;
    }
    const VAddr end = start + length;
    VAddr current = start;
    while (current < end) {
        auto vma = FindVMAContaining(current);
        const VAddr piece_end = std::min(end, vma->second.End());
        if (vma->second.type == VMAType::Direct || vma->second.type == VMAType::Pooled) {
            // Carving first leaves in the entry only the pieces inside the range, so the loop can
            // change them all without further clipping.
            vma = CarveVMA(current, piece_end - current);
            for (auto& [key, piece] : vma->second.phys_areas) {
                piece.memory_type = memory_type;
                UpdatePhysRange(
                    dmem_map, piece.base, piece.size,
                    [memory_type](DirectMemoryArea& state) { state.memory_type = memory_type; },
                    false);
            }
        }
        MergeAdjacent(vma);
        // piece_end was worked out before the carve and merge, so the walk does not depend on what
        // they did to the entry.
        current = piece_end;
    }
    return VmmStatus::Ok;
}

s32 MemoryManager::NameVirtualRange(VAddr addr, u64 size, std::string_view name) {
    const VAddr start = Common::AlignDown(addr, GuestPageSize);
    const auto length = Common::AlignUpChecked(size, GuestPageSize);
    if (size == 0 || !length) {
        return VmmStatus::InvalidArgument;
    }
    ChangeLock lock{*this, ChangeLock::Gate::Now};
    if (!IsValidMappingLocked(start, *length)) {
        LOG_ERROR(Kernel_Vmm, "Attempted to access invalid address {:#x}", addr);
        return VmmStatus::InvalidArgument;
    }
    const VAddr end = start + *length;
    VAddr current = start;
    while (current < end) {
        auto vma = FindVMAContaining(current);
        const VAddr piece_end = std::min(end, vma->second.End());
        // Free areas are passed over and keep no name, but they do not make the call fail.
        if (!vma->second.IsFree()) {
            // An area that lies wholly inside the range is renamed in place; only one that sticks
            // out at either end has to be split.
            if (current != vma->second.base || piece_end != vma->second.End()) {
                vma = CarveVMA(current, piece_end - current);
            }
            vma->second.name = name;
        }
        MergeAdjacent(vma);
        current = piece_end;
    }
    return VmmStatus::Ok;
}

// Walks the areas downwards from end and returns the highest fitting address, or InvalidAddress.
// Nothing is reserved by the answer. Alignment 0 means one guest page.
VAddr MemoryManager::SearchFreeDown(VAddr end, u64 size, u64 alignment) {
    alignment = alignment == 0 ? GuestPageSize : alignment;
    if (size == 0 || !Common::IsPow2(alignment) || end == 0) {
        return InvalidAddress;
    }
    ReadLock lock{*this};
    const VAddr floor = impl.system_managed_base;
    // end is exclusive, so the search starts with the area holding the byte before it; the test
    // for 0 above keeps the subtraction from wrapping.
    auto it = FindVMA(end - 1);
    if (it == vma_map.end()) {
        return InvalidAddress;
    }
    while (true) {
        const auto& vma = it->second;
        if (vma.End() <= floor) {
            break;
        }
        if (vma.IsFree()) {
            const VAddr top = std::min(end, vma.End());
            const VAddr low = std::max(vma.base, floor);
            // top > low is tested first because the unsigned difference would wrap to a huge size
            // when the area has no usable part.
            if (top > low && top - low >= size) {
                // For a free area from 0x100000 to 0x180000, end 0x170000, size 0x24000 and
                // alignment 0x10000, top - size is 0x14C000 and the candidate 0x140000. Aligning
                // down may fall below low, and then the walk goes on to lower areas.
                const VAddr candidate = Common::AlignDown(top - size, alignment);
                if (candidate >= low) {
                    return candidate;
                }
            }
        }
        if (it == vma_map.begin()) {
            break;
        }
        --it;
    }
    return InvalidAddress;
}

s32 MemoryManager::IsStack(VAddr addr, VAddr* start, VAddr* end) {
    ReadLock lock{*this};
    // The test for an empty map comes first, since begin and the entry before end may only be read
    // when there is one.
    if (vma_map.empty() || addr < vma_map.begin()->first ||
        addr >= std::prev(vma_map.end())->second.End()) {
        LOG_ERROR(Kernel_Vmm, "Attempted to access invalid address {:#x}", addr);
        return VmmStatus::InvalidArgument;
    }
    const auto vma = FindVMAContaining(addr);
    if (vma == vma_map.end() || vma->second.IsFree()) {
        return VmmStatus::PermissionDenied;
    }
    // A mapped address outside any stack is still a success, told apart by start and end both
    // being 0.
    const bool stack = vma->second.type == VMAType::Stack;
    if (start) {
        *start = stack ? vma->second.base : 0;
    }
    if (end) {
        *end = stack ? vma->second.End() : 0;
    }
    return VmmStatus::Ok;
}

} // namespace Core
