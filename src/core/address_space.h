#pragma once

#include "common/host/virtual_memory.h"
#include "common/types.h"
#include "core/file_map_callbacks.h"
#include <array>
#include <atomic>
#include <boost/icl/interval_set.hpp>
#include <memory>
#include <vector>

namespace Core {

/// Guest page size of the backing page table.
constexpr u64 BackingPageSize = 0x4000;
constexpr u64 BackingPageBits = 14;
/// The backing page table covers guest addresses below this.
constexpr VAddr BackingTableLimit = 0x10000000000ULL;

/// Sizes of the three parts of the backing section, and what decides the window's top.
struct AddressSpaceConfig {
    /// The game's compiled SDK version; newer games (above 0x2ffffff) get a 1 TiB window.
    s32 sdk_version = 0x5000000;
    /// Direct memory: backing offsets [0, direct_size).
    u64 direct_size = 0x1f0000000ULL;
    /// Flexible memory: backing offsets [direct_size, direct_size + flexible_size).
    u64 flexible_size = 0x1f0000000ULL;
    /// Private memory (code, stacks, system memory, file copies) after that. Sparse.
    u64 private_size = 0x1000000000ULL;
};

/// The console's address ranges, reserved inside this process, over one backing section that
/// holds all of the console's physical memory. Every guest mapping is a view placed at its exact
/// guest address. Thread-safe: map, unmap and protect serialise on an internal mutex; the backing
/// page table is read without locks.
class GuestVirtualMemory {
public:
    /// A null host uses the real host layer.
    explicit GuestVirtualMemory(const AddressSpaceConfig& config = {},
                                std::unique_ptr<Common::Host::VirtualMemory> host = nullptr);
    ~GuestVirtualMemory();

    GuestVirtualMemory(const GuestVirtualMemory&) = delete;
    GuestVirtualMemory& operator=(const GuestVirtualMemory&) = delete;

    /// Maps [virtual_addr, virtual_addr + size) from the backing at phys_addr, or as fresh
    /// zeroed private memory when phys_addr is -1. Host access is read-write(-execute). Returns
    /// the host pointer, null when private memory has run out (nothing changes then).
    void* Map(VAddr virtual_addr, u64 size, PAddr phys_addr, bool is_exec);

    /// Places size bytes of a host file from offset at the guest address: a shared view when the
    /// descriptor is open for reading and writing and a write access is asked, else a private
    /// copy. Bytes past the end of the file read as zeros. False (nothing mapped) when the file
    /// cannot be read or private memory has run out.
    bool MapFile(VAddr virtual_addr, u64 size, s32 host_fd, u64 offset, MemoryProt prot);

    /// Private zeroed read-write memory (archive files read their data into it).
    bool MapPrivate(VAddr virtual_addr, u64 size);

    /// Removes every mapping in the range; returns the address.
    VAddr Unmap(VAddr virtual_addr, u64 size);

    /// Sets the host protection of the mapped parts of the range.
    void Protect(VAddr virtual_addr, u64 size, bool read, bool write, bool execute);

    /// The reserved intervals, adjacent ones joined.
    boost::icl::interval_set<VAddr> GetUsableRegions() const;

    /// Whether private memory of this size can still be found.
    bool CanAllocatePrivate(u64 size) const;

    /// Zeroes backing pages and hands their memory back to the host.
    void DecommitBacking(PAddr phys_addr, u64 size);

    /// Host address of the guest page that holds addr inside the backing view, null when it is
    /// not backed. Lock-free.
    u8* GetBackingPointer(VAddr addr) const;

    /// Copies [addr, addr + size) through the backing page table; unbacked pages read as zeros.
    /// The caller keeps addr + size at or below BackingTableLimit.
    void ReadBacked(VAddr addr, u8* dst, u64 size) const;

    /// Takes one piece of guest memory: host bytes of the backing view, or null for a piece
    /// that is not backed (it reads as zeros).
    using BackedVisitor = void (*)(void* context, const u8* bytes, u64 size);
    /// Hands [addr, addr + size) to the visitor in address order, one piece for each run of
    /// consecutive backing pages: what ReadBacked would copy, read in place. Lock-free, with the
    /// same bounds as ReadBacked.
    void VisitBacked(VAddr addr, u64 size, BackedVisitor visit, void* context) const;

    u8* BackingBase() const { return backing_base; }
    u64 BackingSize() const { return backing_size; }

    /// The host layer, for the page manager and tools.
    Common::Host::VirtualMemory& Host() const;

    u8* backing_base = nullptr;
    u64 backing_size = 0;
    u64 system_managed_base = 0;
    u64 system_managed_size = 0;
    u64 system_reserved_base = 0;
    u64 system_reserved_size = 0;
    u64 user_base = 0;
    u64 user_size = 0;

private:
    struct Impl;
    std::unique_ptr<Impl> impl;

    using LeafTable = std::array<std::atomic<u64>, 1024>;
    static constexpr u64 TopLevelSlots = 65536;
    static constexpr u64 TablesPerBlock = 64;

    std::unique_ptr<std::atomic<LeafTable*>[]> page_table;
    std::atomic<s32> table_lock{0};
    std::vector<std::unique_ptr<LeafTable[]>> table_blocks;
    u64 tables_used_in_block = TablesPerBlock;

    /// The backing of [addr, addr + size) in address order: piece(bytes or null, n) for
    /// each run of consecutive backing pages.
    template <typename Piece>
    void WalkBacked(VAddr addr, u64 size, Piece&& piece) const;
    void SetBackingEntries(VAddr virtual_addr, u64 size, u8* host_base);
    void ClearBackingEntries(VAddr virtual_addr, u64 size);
    LeafTable* GetOrCreateTable(u64 slot);
};

/// Host page access for a console protection. Write without read becomes read-write.
Common::Host::PageAccess ToHostAccess(MemoryProt prot);

/// Gives the address stretch held for the graphics driver back to the host. Later calls do
/// nothing.
void ReleaseDriverVaHole();

} // namespace Core
