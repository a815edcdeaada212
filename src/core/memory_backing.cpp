// Guest memory read and written through the backing view, whatever the guest's protection.

#include "common/assert.h"
#include "common/logging/log.h"
#include "core/memory.h"
#include "core/memory_internal.h"
#include <cstring>
#include <iterator>

namespace Core {

namespace {

/// Recent ClampRangeSize answers of this thread, keyed by the map generation.
struct ClampCacheEntry {
    // A zeroed entry cannot match by accident: ClampRangeSize looks here only for sizes of at
    // least ClampThreshold, and this size starts at 0.
    VAddr addr = 0;
    u64 size = 0;
    u64 generation = 0;
    // May be smaller than size, down to 0 for an address with no area, so failed lookups are
    // remembered too.
    u64 result = 0;
};
// One set of entries a thread, so a hit needs neither the read lock nor any atomic write.
thread_local ClampCacheEntry clamp_cache[4]{};
thread_local u32 clamp_cache_next = 0;

constexpr u64 ClampThreshold = 0x40000000;

} // namespace

// Sizes below ClampThreshold come back unchanged and unchecked. Larger ones are cut to the run of
// adjoining mapped areas that starts at addr. With 0x30000000 bytes left in the first area, an
// adjoining one of 0x20000000 and then a hole, a request for 0x60000000 gives 0x50000000.
u64 MemoryManager::ClampRangeSize(VAddr addr, u64 size) {
    if (size < ClampThreshold) {
        return size;
    }
    // Read before the lock is taken. Should the map change in between, the answer is filed under
    // the older generation and later lookups miss it, whereas a generation read too late could
    // label an old answer as current.
    const u64 generation = vma_map_generation.load(std::memory_order_acquire);
    for (const auto& entry : clamp_cache) {
        if (entry.generation == generation && entry.addr == addr && entry.size == size) {
            return entry.result;
        }
    }

    ReadLock lock{*this};
    auto vma = FindVMAContaining(addr);
    u64 result = 0;
    if (vma == vma_map.end()) {
        // The address comes from GPU commands: nothing of it is mapped.
        LOG_ERROR(Kernel_Vmm, "Attempted to access invalid address {:#x}", addr);
    } else {
        u64 covered = vma->second.End() - addr;
        while (covered < size) {
            // Taken before the iterator moves on, because the next area counts only if it begins
            // exactly where this one ends.
            const VAddr expected = vma->second.End();
            ++vma;
            if (vma == vma_map.end() || vma->second.base != expected) {
                break;
            }
            const VMAType type = vma->second.type;
            if (type == VMAType::Free || type == VMAType::Reserved ||
                type == VMAType::PoolReserved) {
                break;
            }
            covered += vma->second.size;
        }
        result = std::min(size, covered);
        if (covered < size) {
            LOG_DEBUG(Kernel_Vmm, "Clamped requested buffer range addr={:#x}, size={:#x} to {:#x}",
                      addr, size, result);
        }
    }
    // The slots are replaced in turn, oldest first. The counter may wrap freely, since 4 divides
    // the range of a u32.
    clamp_cache[clamp_cache_next++ % 4] = {addr, size, generation, result};
    return result;
}

// Only the bounds are checked here, and a range ending exactly at BackingTableLimit still passes.
// True means that this check passed.
bool MemoryManager::CopyFromBacking(VAddr addr, u8* dst, u64 size) {
    const auto end = Common::CheckedAdd(addr, size);
    if (!end || *end > BackingTableLimit) {
        LOG_ERROR(Kernel_Vmm, "Backing copy of {:#x} bytes at {:#x} is out of range", size, addr);
        return false;
    }
    impl.ReadBacked(addr, dst, size);
    return true;
}

bool MemoryManager::VisitBacking(VAddr addr, u64 size, GuestVirtualMemory::BackedVisitor visit,
                                 void* context) {
    const auto end = Common::CheckedAdd(addr, size);
    if (!end || *end > BackingTableLimit) {
        LOG_ERROR(Kernel_Vmm, "Backing visit of {:#x} bytes at {:#x} is out of range", size, addr);
        return false;
    }
    impl.VisitBacked(addr, size, visit, context);
    return true;
}

// The answer holds only while the lock is held, so TryWriteBacking repeats the test under its own
// lock instead of calling this.
bool MemoryManager::IsBacked(VAddr addr, u64 size) {
    ReadLock lock{*this};
    return IsBackedLocked(addr, size);
}

// The whole range must lie in memory that the backing holds; else a writer goes through the
// guest address.
bool MemoryManager::IsBackedLocked(VAddr addr, u64 size) {
    // Takes no lock itself; the callers hold the read lock. An empty range counts as not backed,
    // which also makes TryWriteBacking return false for size 0.
    if (size == 0 || !IsValidMappingLocked(addr, size)) {
        return false;
    }
    const VAddr end = addr + size;
    for (auto it = FindVMAContaining(addr); it != vma_map.end() && it->second.base < end; ++it) {
        const VMAType type = it->second.type;
        if (type != VMAType::Direct && type != VMAType::Flexible && type != VMAType::Pooled) {
            return false;
        }
    }
    return true;
}

bool MemoryManager::TryWriteBacking(VAddr addr, const u8* src, u64 size) {
    // Held from the test to the last memcpy, so the areas and their physical pieces cannot change
    // under the copy.
    ReadLock lock{*this};
    if (!IsBackedLocked(addr, size)) {
        return false;
    }
    const VAddr end = addr + size;
    const auto first = FindVMAContaining(addr);
    auto last = first;
    while (std::next(last) != vma_map.end() && std::next(last)->second.base < end) {
        ++last;
    }

    u8* const backing = impl.BackingBase();
    u64 remaining = size;
    for (auto it = first; remaining > 0; ++it) {
        const auto& vma = it->second;
        const u64 offset = it == first ? addr - vma.base : 0;
        // Pieces are keyed by their offset from the area's base. upper_bound finds the first key
        // past offset, and one step back gives the piece that starts at or before it. With keys 0
        // and 0x4000 and offset 0x5000 this is the piece at 0x4000, entered 0x1000 bytes in.
        auto piece = vma.phys_areas.upper_bound(offset);
        ASSERT(piece != vma.phys_areas.begin());
        --piece;
        for (; piece != vma.phys_areas.end() && remaining > 0; ++piece) {
            const u64 key = piece->first;
            const DirectMemoryArea& area = piece->second;
            // Non-zero only for the piece that the write starts inside; later pieces have keys
            // past offset and are copied from their beginning.
            const u64 skip = offset > key ? offset - key : 0;
            if (skip >= area.size) {
                continue;
            }
            const u64 n = std::min(area.size - skip, remaining);
            std::memcpy(backing + area.base + skip, src, n);
            src += n;
            remaining -= n;
        }
        // Stops at the last area of the range, so that a shortfall reaches the assertion below
        // instead of running on into unrelated areas.
        if (it == last) {
            break;
        }
    }
    ASSERT_MSG(remaining == 0, "Physical pieces do not cover the mapping at {:#x}", addr);
    return true;
}

} // namespace Core
