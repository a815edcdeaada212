/*
 * Builds the guest window at construction, then serves map, unmap and protect requests under one
 * mutex while lock-free readers follow a two-level page table. A mapping request checks its range
 * against the reservations and the region map, obtains its backing offsets, has the host layer
 * place the views and then publishes backing pointers for the pages. Unmapping clears those
 * pointers first, then removes the views and returns private offsets to the free list. The stretch
 * held for the graphics driver lives in a separate process-wide record, so it can be released
 * before the address space is destroyed.
 */
#include "core/address_space.h"

#include "common/alignment.h"
#include "common/assert.h"
#include "common/env_switch.h"
#include "common/logging/log.h"
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

// The guest window is a set of exact-address host reservations. A mapping replaces part of a
// reservation with a view in one host call (MAP_FIXED is atomic), unmapping puts an
// inaccessible reservation back in the same way, so no other allocation of the process can land
// inside the window and no other guest thread ever sees a hole.
//
// One sparse memfd holds everything the guest maps from memory: direct memory, flexible memory
// and a private part for code, stacks and copies of files. Private memory is carved from that
// part by a first-fit allocator and given back (and zeroed by punching a hole) when unmapped, so
// every mapped guest page except shared file views can be read through the backing page table.

namespace Core {

using Common::Host::PageAccess;

namespace {

constexpr u64 FirstScannedAddress = 0x400000;
// Free host ranges of 16 MiB or less are ignored when the window is built.
constexpr u64 SmallestStretch = 0x1000000;
constexpr u64 UserMaxCurrent = 0x5fffffffffffULL;
constexpr u64 UserMaxNewGames = 0x10000000000ULL;
constexpr s32 NewGameSdkThreshold = 0x2ffffff;
constexpr u64 ReservationGranularity = 0x10000;
// The driver's stretch ends at 1 TiB and starts 128 GiB below that by default. At the 512 GiB cap
// the start is 0x8000000000.
constexpr u64 HoleEnd = 0x10000000000ULL;
constexpr u64 HoleDefaultStart = 0xE000000000ULL;
constexpr u64 HoleLargestGb = 512;
constexpr u64 SystemReservedBase = 0x7ffffc000ULL;
constexpr u64 SystemReservedSize = 0x800004000ULL;
constexpr u64 UserBase = 0x1000000000ULL;

enum class RegionKind {
    Backing,   ///< a view of the backing at `offset`
    Private,   ///< private memory carved from the backing's private part at `offset`
    FileView,  ///< a shared view of a host file at file offset `offset`
    Anonymous, ///< zeroed memory outside the backing
};

// One mapped guest range, keyed by its guest address in Impl::regions. fd is used for FileView
// alone and stays -1 for the other kinds.
struct Region {
    u64 size = 0;
    RegionKind kind = RegionKind::Backing;
    u64 offset = 0;
    s32 fd = -1;
};

// The stretch held back for the graphics driver, process-wide so that the device creation can
// release it without knowing the address space.
struct DriverHole {
    std::mutex mutex;
    // Zero means that nothing is held at the moment.
    u64 base = 0;
    u64 size = 0;
    // Borrowed from the address space that made the reservation; its destructor clears the pointer
    // under the mutex.
    Common::Host::VirtualMemory* host = nullptr;
};

DriverHole& GetDriverHole() {
    static DriverHole hole;
    return hole;
}

u64 ReadHoleSizeGb() {
    const char* const value = Common::GetEnvSwitchText("VANTOR_DLSS_VA_HOLE_GB");
    if (!value) {
        return (HoleEnd - HoleDefaultStart) >> 30;
    }
    // Text without leading digits parses as 0, which turns the hole off just as an explicit 0
    // does.
    const u64 gb = std::strtoul(value, nullptr, 10);
    return std::min(gb, HoleLargestGb);
}

PageAccess MapAccess(bool is_exec) {
    return is_exec ? PageAccess::ReadWriteExecute : PageAccess::ReadWrite;
}

} // namespace

struct GuestVirtualMemory::Impl {
    std::unique_ptr<Common::Host::VirtualMemory> host;
    // Guards regions, private_free and private_free_total. The public methods take it; the helpers
    // below that touch this state expect it to be held already.
    std::mutex mutex;
    // Filled by the constructor and unchanged afterwards, so it can be read without the mutex.
    std::map<u64, u64> reserved; // base -> size
    // Regions never overlap. Neighbours are not joined, even when they continue each other in the
    // backing.
    std::map<VAddr, Region> regions;
    // No two entries touch, because FreePrivate joins neighbours as it inserts.
    std::map<u64, u64> private_free; // backing offset -> size
    // Equals the sum of the sizes in private_free, which makes the capacity check a single
    // comparison.
    u64 private_free_total = 0;
    u64 hole_base = 0;
    u64 hole_size = 0;

    // Pieces of private memory for size bytes, first fit, possibly several. Empty when there is
    // not enough.
    std::vector<std::pair<u64, u64>> AllocatePrivate(u64 size) {
        std::vector<std::pair<u64, u64>> pieces;
        // Refusing before anything is taken makes the allocation all or nothing. A size of 0 also
        // gives an empty list, so callers test size as well before they report a failure.
        if (size > private_free_total) {
            return pieces;
        }
        u64 remaining = size;
        while (remaining > 0) {
            // Takes from the lowest offset each time. With free pieces 0x0+0x4000 and
            // 0x10000+0x10000, a request for 0x8000 yields 0x0+0x4000 and 0x10000+0x4000, and
            // leaves 0x14000+0xc000 free.
            auto it = private_free.begin();
            ASSERT(it != private_free.end());
            const u64 take = std::min(remaining, it->second);
            pieces.emplace_back(it->first, take);
            if (take == it->second) {
                private_free.erase(it);
            } else {
                const u64 rest_base = it->first + take;
                const u64 rest_size = it->second - take;
                private_free.erase(it);
                private_free.emplace(rest_base, rest_size);
            }
            remaining -= take;
        }
        private_free_total -= size;
        return pieces;
    }

    void FreePrivate(u64 offset, u64 size) {
        // The pages are zeroed before the range becomes allocatable again, since Map and MapFile
        // hand out private memory without clearing it.
        host->DecommitBacking(offset, size);
        private_free_total += size;
        // Joins the range with the free piece that ends at its start and the one that begins at
        // its end. Freeing 0x4000+0x4000 between 0x0+0x4000 and 0x8000+0x4000 leaves the single
        // entry 0x0+0xc000. The iterator next stays valid when prev is erased, as std::map
        // invalidates only the erased element.
        auto next = private_free.lower_bound(offset);
        if (next != private_free.begin()) {
            auto prev = std::prev(next);
            if (prev->first + prev->second == offset) {
                offset = prev->first;
                size += prev->second;
                private_free.erase(prev);
            }
        }
        if (next != private_free.end() && offset + size == next->first) {
            size += next->second;
            private_free.erase(next);
        }
        private_free.emplace(offset, size);
    }

    // The whole range has to lie in a single reservation, the last one that starts at or below
    // addr. Comparing the size with the space left after addr avoids computing addr + size, which
    // could wrap.
    bool InsideReservation(VAddr addr, u64 size) const {
        auto it = reserved.upper_bound(addr);
        if (it == reserved.begin()) {
            return false;
        }
        --it;
        return addr - it->first <= it->second && size <= it->second - (addr - it->first);
    }

    void AssertUnmapped(VAddr addr, u64 size) const {
        ASSERT_MSG(InsideReservation(addr, size), "Range {:#x}-{:#x} is outside the guest window",
                   addr, addr + size);
        // As regions never overlap, two neighbours decide the matter: the last one starting at or
        // below addr must end by addr, and the next one must start at or after the end of the
        // range.
        auto it = regions.upper_bound(addr);
        if (it != regions.begin()) {
            const auto prev = std::prev(it);
            ASSERT_MSG(prev->first + prev->second.size <= addr, "Cannot overwrite mapped region");
        }
        ASSERT_MSG(it == regions.end() || it->first >= addr + size,
                   "Cannot overwrite mapped region");
    }

    void AddRegion(VAddr addr, const Region& region, PageAccess access) {
        bool ok = false;
        switch (region.kind) {
        case RegionKind::Backing:
        case RegionKind::Private:
            ok = host->MapBacking(addr, region.size, region.offset, access);
            break;
        case RegionKind::FileView:
            ok = host->MapFile(addr, region.size, region.fd, region.offset, access);
            break;
        case RegionKind::Anonymous:
            ok = host->MapAnonymous(addr, region.size, access);
            break;
        }
        ASSERT_MSG(ok, "Mapping {:#x} bytes at {:#x} failed: {}", region.size, addr,
                   host->LastError());
        // Recorded only after the host has placed the view, so the map describes ranges that
        // really are mapped.
        regions.emplace(addr, region);
    }

    // Cuts the region map so that no region straddles addr.
    void SplitAt(VAddr addr) {
        auto it = regions.upper_bound(addr);
        if (it == regions.begin()) {
            return;
        }
        --it;
        const VAddr base = it->first;
        Region& region = it->second;
        // An address on a region's edge, or in a gap after it, needs no cut.
        if (addr <= base || addr >= base + region.size) {
            return;
        }
        // The host mapping is left alone; only the bookkeeping is divided. Cutting a backing
        // region of 0x8000 bytes with offset 0x20000 at 0x4000 into it leaves a head of 0x4000
        // bytes at 0x20000 and a tail of 0x4000 bytes at 0x24000. Anonymous regions have no source
        // offset to advance.
        const u64 head = addr - base;
        Region tail = region;
        tail.size = region.size - head;
        if (tail.kind != RegionKind::Anonymous) {
            tail.offset += head;
        }
        region.size = head;
        regions.emplace(addr, tail);
    }

    void Unmap(VAddr addr, u64 size) {
        // After both cuts, each region that starts inside the range also ends inside it, so the
        // loop can remove whole regions. Gaps in the range are simply passed over.
        SplitAt(addr);
        SplitAt(addr + size);
        auto it = regions.lower_bound(addr);
        while (it != regions.end() && it->first < addr + size) {
            const Region& region = it->second;
            ASSERT_MSG(host->Unmap(it->first, region.size),
                       "Unmap on virtual_addr {:#x}, size {:#x} failed: {}", it->first, region.size,
                       host->LastError());
            if (region.kind == RegionKind::Private) {
                // The view has to be gone before its offsets are freed, otherwise the old guest
                // address would still reach memory that the next allocation may receive.
                FreePrivate(region.offset, region.size);
            }
            it = regions.erase(it);
        }
    }

    void Protect(VAddr addr, u64 size, PageAccess access) {
        // Starts one region early, because the region that begins before addr may reach into the
        // range.
        auto it = regions.upper_bound(addr);
        if (it != regions.begin()) {
            --it;
        }
        const VAddr end = addr + size;
        for (; it != regions.end() && it->first < end; ++it) {
            const VAddr region_end = it->first + it->second.size;
            if (region_end <= addr) {
                continue;
            }
            // The host is called once for each overlap of a region with the range, so unmapped
            // gaps keep their reservation's protection. Regions are not split here, since Region
            // does not record the access.
            const VAddr start = std::max(addr, it->first);
            const VAddr stop = std::min(end, region_end);
            if (!host->Protect(start, stop - start, access)) {
                UNREACHABLE_MSG("Failed to change virtual memory protection for address {:#x}, "
                                "size {:#x}, error {}",
                                addr, size, host->LastError());
            }
        }
    }
};

GuestVirtualMemory::GuestVirtualMemory(const AddressSpaceConfig& config,
                                       std::unique_ptr<Common::Host::VirtualMemory> host)
    : impl{std::make_unique<Impl>()} {
    impl->host = host ? std::move(host) : std::make_unique<Common::Host::HostVirtualMemory>();
    auto& vm = *impl->host;

    const u64 user_max =
        config.sdk_version > NewGameSdkThreshold ? UserMaxNewGames : UserMaxCurrent;

    // Free host stretches, cut to the reservation granularity.
    std::map<u64, u64> stretches;
    for (const auto& range : vm.FindFreeRanges(FirstScannedAddress, user_max)) {
        const u64 base = Common::AlignUp(range.base, ReservationGranularity);
        const u64 end = Common::AlignDown(range.base + range.size, ReservationGranularity);
        // The size test uses the range as the host reported it; the second test drops ranges that
        // have nothing left after rounding inwards to 64 KiB.
        if (range.size > SmallestStretch && end > base) {
            stretches.emplace(base, end - base);
        }
    }

    // Keep a stretch below 1 TiB for the graphics driver.
    const u64 hole_gb = ReadHoleSizeGb();
    if (hole_gb != 0) {
        const u64 hole_start = HoleEnd - (hole_gb << 30);
        std::map<u64, u64> cut;
        // Removes the hole from the stretches, keeping what lies on either side. With the default
        // hole, a stretch 0x1000000000-0x20000000000 becomes 0x1000000000-0xE000000000 and
        // 0x10000000000-0x20000000000. The cut stands even if the reservation below fails, so the
        // guest window never covers this range.
        for (const auto& [base, size] : stretches) {
            const u64 end = base + size;
            if (base >= HoleEnd || end <= hole_start) {
                cut.emplace(base, size);
                continue;
            }
            if (base < hole_start) {
                cut.emplace(base, hole_start - base);
            }
            if (end > HoleEnd) {
                cut.emplace(HoleEnd, end - HoleEnd);
            }
        }
        stretches = std::move(cut);
        if (vm.Reserve(hole_start, HoleEnd - hole_start)) {
            impl->hole_base = hole_start;
            impl->hole_size = HoleEnd - hole_start;
            auto& hole = GetDriverHole();
            std::scoped_lock lk{hole.mutex};
            hole.base = impl->hole_base;
            hole.size = impl->hole_size;
            hole.host = impl->host.get();
            LOG_INFO(Core, "DLSS: {:#x} - {:#x} ({} GB) held for the driver", hole_start, HoleEnd,
                     hole_gb);
        } else {
            LOG_WARNING(Core, "DLSS: could not hold {:#x} - {:#x} for the driver: {}", hole_start,
                        HoleEnd, vm.LastError());
        }
    }

    for (const auto& [base, size] : stretches) {
        ASSERT_MSG(vm.Reserve(base, size),
                   "Unable to reserve virtual address space {:#x}-{:#x}: {}", base, base + size,
                   vm.LastError());
        impl->reserved.emplace(base, size);
    }
    ASSERT_MSG(!impl->reserved.empty(), "No free host address space for the guest window");

    // The map is ordered, so this is the lowest reserved address. The size runs from there up to
    // the system reserved area, with gaps between stretches included.
    system_managed_base = impl->reserved.begin()->first;
    system_managed_size = SystemReservedBase - system_managed_base;
    system_reserved_base = SystemReservedBase;
    system_reserved_size = SystemReservedSize;
    user_base = UserBase;
    user_size = user_max - UserBase - 1;

    // Private memory follows direct and flexible memory in the backing. With the default sizes it
    // starts at 0x3e0000000 and the backing is 0x13e0000000 bytes long.
    const u64 private_base = config.direct_size + config.flexible_size;
    const u64 private_size = Common::AlignDown(config.private_size, BackingPageSize);
    backing_size = private_base + private_size;
    backing_base = vm.CreateBacking(backing_size);
    ASSERT_MSG(backing_base != nullptr, "Failed to create the backing of {:#x} bytes: {}",
               backing_size, vm.LastError());
    if (private_size != 0) {
        impl->private_free.emplace(private_base, private_size);
        impl->private_free_total = private_size;
    }

    // The array is value-initialised, so each slot starts out null and lookups find nothing until
    // a mapping creates a leaf table.
    page_table = std::make_unique<std::atomic<LeafTable*>[]>(TopLevelSlots);
}

GuestVirtualMemory::~GuestVirtualMemory() {
    auto& vm = *impl->host;
    for (const auto& [base, size] : impl->reserved) {
        vm.Release(base, size);
    }
    auto& hole = GetDriverHole();
    // The lock keeps ReleaseDriverVaHole from using the host while it is being destroyed. The
    // record is touched only if it still belongs to this object's host, and a base of 0 shows that
    // the stretch was released earlier.
    std::scoped_lock lk{hole.mutex};
    if (hole.host == impl->host.get()) {
        if (hole.base != 0) {
            vm.Release(hole.base, hole.size);
        }
        hole.base = 0;
        hole.size = 0;
        hole.host = nullptr;
    }
}

Common::Host::VirtualMemory& GuestVirtualMemory::Host() const {
    return *impl->host;
}

// Returns the leaf table for a slot, creating it when needed. The lookup is repeated under the
// spin lock because another thread may have filled the slot in the meantime. Tables stay allocated
// until the address space is destroyed, so readers can use a table pointer without holding a lock.
GuestVirtualMemory::LeafTable* GuestVirtualMemory::GetOrCreateTable(u64 slot) {
    LeafTable* table = page_table[slot].load(std::memory_order_acquire);
    if (table) {
        return table;
    }
    while (table_lock.exchange(1, std::memory_order_acquire) != 0) {
        std::this_thread::yield();
    }
    table = page_table[slot].load(std::memory_order_acquire);
    if (!table) {
        // The counter starts at TablesPerBlock, so the first request allocates a block too. Blocks
        // are held by pointer, which keeps their tables in place when the vector grows.
        if (tables_used_in_block == TablesPerBlock) {
            table_blocks.push_back(std::make_unique<LeafTable[]>(TablesPerBlock));
            tables_used_in_block = 0;
        }
        table = &table_blocks.back()[tables_used_in_block++];
        // The release store pairs with the acquire loads in the readers, which therefore see the
        // zeroed entries of a new table.
        page_table[slot].store(table, std::memory_order_release);
    }
    table_lock.store(0, std::memory_order_release);
    return table;
}

void GuestVirtualMemory::SetBackingEntries(VAddr virtual_addr, u64 size, u8* host_base) {
    // A range that ends above the table's limit gets no entries at all, not even for its part
    // below the limit.
    if (size == 0 || virtual_addr + size > BackingTableLimit) {
        return;
    }
    for (u64 o = 0; o < size; o += BackingPageSize) {
        // The page number splits into a slot and an index of 10 bits, so one leaf table covers 16
        // MiB. Address 0x1000004000 is page 0x400001, which gives slot 0x1000 and index 1.
        const u64 page = (virtual_addr + o) >> BackingPageBits;
        LeafTable* table = GetOrCreateTable(page >> 10);
        (*table)[page & 1023].store(reinterpret_cast<u64>(host_base + o),
                                    std::memory_order_relaxed);
    }
}

void GuestVirtualMemory::ClearBackingEntries(VAddr virtual_addr, u64 size) {
    if (size == 0 || virtual_addr + size > BackingTableLimit) {
        return;
    }
    for (u64 o = 0; o < size; o += BackingPageSize) {
        const u64 page = (virtual_addr + o) >> BackingPageBits;
        LeafTable* table = page_table[page >> 10].load(std::memory_order_acquire);
        // A slot without a table has no entries to clear, so none is created here.
        if (table) {
            (*table)[page & 1023].store(0, std::memory_order_relaxed);
        }
    }
}

void* GuestVirtualMemory::Map(VAddr virtual_addr, u64 size, PAddr phys_addr, bool is_exec) {
    std::scoped_lock lk{impl->mutex};
    impl->AssertUnmapped(virtual_addr, size);
    const PageAccess access = MapAccess(is_exec);
    // The all-ones address asks for private memory; other values are offsets into the backing.
    if (phys_addr != ~0ULL) {
        ASSERT_MSG(phys_addr <= backing_size && size <= backing_size - phys_addr,
                   "Physical range {:#x}+{:#x} is outside the backing", phys_addr, size);
        impl->AddRegion(virtual_addr, {size, RegionKind::Backing, phys_addr, -1}, access);
        SetBackingEntries(virtual_addr, size, backing_base + phys_addr);
        return reinterpret_cast<void*>(virtual_addr);
    }
    const auto pieces = impl->AllocatePrivate(size);
    if (pieces.empty() && size != 0) {
        LOG_ERROR(Core, "Out of private memory mapping {:#x} bytes at {:#x}", size, virtual_addr);
        return nullptr;
    }
    VAddr addr = virtual_addr;
    // The pieces may be scattered in the backing but are laid end to end in guest space, each with
    // its own region.
    for (const auto& [offset, length] : pieces) {
        impl->AddRegion(addr, {length, RegionKind::Private, offset, -1}, access);
        SetBackingEntries(addr, length, backing_base + offset);
        addr += length;
    }
    return reinterpret_cast<void*>(virtual_addr);
}

bool GuestVirtualMemory::MapPrivate(VAddr virtual_addr, u64 size) {
    return Map(virtual_addr, size, ~0ULL, false) != nullptr;
}

bool GuestVirtualMemory::MapFile(VAddr virtual_addr, u64 size, s32 host_fd, u64 offset,
                                 MemoryProt prot) {
    auto& vm = *impl->host;
    const auto info = vm.QueryFile(host_fd);
    if (!info || !info->readable) {
        LOG_ERROR(Core, "Host file {} cannot be mapped: {}", host_fd,
                  info ? "not open for reading" : vm.LastError());
        return false;
    }
    const PageAccess access = ToHostAccess(prot);
    // Sharing needs both a requested write access and a writable descriptor. A read-only mapping
    // of a writable file therefore becomes a private copy, and later changes to the file do not
    // show in it.
    const bool shared = True(access & PageAccess::Write) && info->writable;
    const u64 file_bytes = offset < info->size ? info->size - offset : 0;

    std::scoped_lock lk{impl->mutex};
    impl->AssertUnmapped(virtual_addr, size);
    if (shared) {
        // Whole host pages of file data, then zeroed memory: a view past the end of the file
        // would fault on access.
        const u64 file_part = std::min(size, Common::AlignUp(file_bytes, vm.PageSize()));
        if (file_part != 0) {
            impl->AddRegion(virtual_addr, {file_part, RegionKind::FileView, offset, host_fd},
                            access);
        }
        if (file_part < size) {
            impl->AddRegion(virtual_addr + file_part,
                            {size - file_part, RegionKind::Anonymous, 0, -1}, access);
        }
        return true;
    }

    // A private copy: read the file into private memory through the backing view.
    const auto pieces = impl->AllocatePrivate(size);
    if (pieces.empty() && size != 0) {
        LOG_ERROR(Core, "Out of private memory mapping {:#x} bytes of a file at {:#x}", size,
                  virtual_addr);
        return false;
    }
    u64 done = 0;
    for (const auto& [piece_offset, length] : pieces) {
        // Counts only the bytes that the file still has for this piece. For one piece of 0x8000
        // and 0x5000 bytes of file, 0x5000 are read and the last 0x3000 stay zero. Pieces wholly
        // past the end of the file are not read into.
        const u64 want = done < file_bytes ? std::min(length, file_bytes - done) : 0;
        if (want != 0) {
            const auto read =
                vm.ReadFile(host_fd, backing_base + piece_offset, want, offset + done);
            if (!read) {
                LOG_ERROR(Core, "Reading host file {} for a mapping failed: {}", host_fd,
                          vm.LastError());
                // No region has been added yet, so returning the pieces undoes everything, and
                // FreePrivate also wipes what was already copied.
                for (const auto& [o, l] : pieces) {
                    impl->FreePrivate(o, l);
                }
                return false;
            }
        }
        done += length;
    }
    // Mapped only after the copy is complete. The copy goes through the backing view, so the guest
    // access may be read-only.
    VAddr addr = virtual_addr;
    for (const auto& [piece_offset, length] : pieces) {
        impl->AddRegion(addr, {length, RegionKind::Private, piece_offset, -1}, access);
        SetBackingEntries(addr, length, backing_base + piece_offset);
        addr += length;
    }
    return true;
}

VAddr GuestVirtualMemory::Unmap(VAddr virtual_addr, u64 size) {
    std::scoped_lock lk{impl->mutex};
    // Cleared before the regions go, so that later lookups do not return pointers to private pages
    // that are about to be freed and reused.
    ClearBackingEntries(virtual_addr, size);
    impl->Unmap(virtual_addr, size);
    return virtual_addr;
}

void GuestVirtualMemory::Protect(VAddr virtual_addr, u64 size, bool read, bool write,
                                 bool execute) {
    PageAccess access = PageAccess::None;
    if (write && !read) {
        LOG_WARNING(Core, "Converting write-only protection to read-write");
    }
    if (read || write) {
        access |= PageAccess::Read;
    }
    if (write) {
        access |= PageAccess::Write;
    }
    if (execute) {
        access |= PageAccess::Execute;
    }
    std::scoped_lock lk{impl->mutex};
    impl->Protect(virtual_addr, size, access);
}

boost::icl::interval_set<VAddr> GuestVirtualMemory::GetUsableRegions() const {
    boost::icl::interval_set<VAddr> set;
    for (const auto& [base, size] : impl->reserved) {
        set.insert(boost::icl::interval<VAddr>::right_open(base, base + size));
    }
    return set;
}

bool GuestVirtualMemory::CanAllocatePrivate(u64 size) const {
    std::scoped_lock lk{impl->mutex};
    // The total is enough to decide, because AllocatePrivate can combine scattered pieces. The
    // answer holds only until another thread maps or unmaps.
    return size <= impl->private_free_total;
}

void GuestVirtualMemory::DecommitBacking(PAddr phys_addr, u64 size) {
    ASSERT(phys_addr <= backing_size && size <= backing_size - phys_addr);
    impl->host->DecommitBacking(phys_addr, size);
}

u8* GuestVirtualMemory::GetBackingPointer(VAddr addr) const {
    if (addr >= BackingTableLimit) {
        return nullptr;
    }
    const u64 page = addr >> BackingPageBits;
    const LeafTable* table = page_table[page >> 10].load(std::memory_order_acquire);
    if (!table) {
        return nullptr;
    }
    const u64 entry = (*table)[page & 1023].load(std::memory_order_relaxed);
    // An entry holds the host address of the page's first byte, so the offset within the page is
    // added back. Zero marks a page without backing.
    return entry ? reinterpret_cast<u8*>(entry) + (addr & (BackingPageSize - 1)) : nullptr;
}

// Walks the range as a partial head, runs of whole pages and a partial tail. For addr 0x1000003000
// and size 0x6000 with all pages backed, the pieces are 0x1000, 0x4000 and 0x1000 bytes.
template <typename Piece>
void GuestVirtualMemory::WalkBacked(VAddr addr, u64 size, Piece&& piece) const {
    const auto partial = [&](u64 n) {
        piece(GetBackingPointer(addr), n);
        addr += n;
        size -= n;
    };
    if (size != 0 && (addr & (BackingPageSize - 1)) != 0) {
        partial(std::min(size, BackingPageSize - (addr & (BackingPageSize - 1))));
    }
    while (size >= BackingPageSize) {
        const u64 page = addr >> BackingPageBits;
        const u64 index = page & 1023;
        // A run stops at the end of its leaf table, so memory that is contiguous across a 16 MiB
        // boundary arrives as two pieces.
        const u64 pages = std::min(1024 - index, size >> BackingPageBits);
        const LeafTable* table = page_table[page >> 10].load(std::memory_order_acquire);
        u64 run = 1;
        const u8* bytes = nullptr;
        if (!table) {
            run = pages;
        } else {
            const u64 first = (*table)[index].load(std::memory_order_relaxed);
            // A backed run continues while each entry lies exactly one page after the one before;
            // an unbacked run continues while the entries are zero.
            while (run < pages && (*table)[index + run].load(std::memory_order_relaxed) ==
                                      (first != 0 ? first + run * BackingPageSize : 0)) {
                ++run;
            }
            bytes = reinterpret_cast<const u8*>(first);
        }
        piece(bytes, run * BackingPageSize);
        addr += run * BackingPageSize;
        size -= run * BackingPageSize;
    }
    if (size != 0) {
        partial(size);
    }
}

void GuestVirtualMemory::ReadBacked(VAddr addr, u8* dst, u64 size) const {
    WalkBacked(addr, size, [&dst](const u8* src, u64 n) {
        if (src) {
            std::memcpy(dst, src, n);
        } else {
            std::memset(dst, 0, n);
        }
        dst += n;
    });
}

void GuestVirtualMemory::VisitBacked(VAddr addr, u64 size, BackedVisitor visit,
                                     void* context) const {
    WalkBacked(addr, size, [&](const u8* bytes, u64 n) { visit(context, bytes, n); });
}

PageAccess ToHostAccess(MemoryProt prot) {
    // CPU and GPU rights count alike. GpuWrite alone therefore gives read and write access on the
    // host.
    const bool readable = True(prot & (MemoryProt::CpuRead | MemoryProt::GpuRead));
    const bool writable = True(prot & (MemoryProt::CpuWrite | MemoryProt::GpuWrite));
    if (writable && !readable) {
        LOG_WARNING(Core, "Converting write-only mapping to read-write");
    }
    PageAccess access = PageAccess::None;
    if (readable || writable) {
        access |= PageAccess::Read;
    }
    if (writable) {
        access |= PageAccess::Write;
    }
    if (True(prot & MemoryProt::CpuExec)) {
        access |= PageAccess::Execute;
    }
    return access;
}

void ReleaseDriverVaHole() {
    auto& hole = GetDriverHole();
    std::scoped_lock lk{hole.mutex};
    // A base of 0 covers both a hole that was never reserved and one already released.
    if (hole.base == 0 || !hole.host) {
        return;
    }
    hole.host->Release(hole.base, hole.size);
    LOG_INFO(Core, "DLSS: address space released for the driver at {:#x}", hole.base);
    // Clearing the base under the lock keeps the destructor from releasing the same stretch again.
    hole.base = 0;
    hole.size = 0;
}

} // namespace Core
