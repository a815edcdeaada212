#pragma once

#include "common/types.h"
#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace Libraries::LibcInternal {

/// Which allocator a live heap block must go back to.
struct BlockRecord {
    VAddr release = 0; ///< the game's release entry when the block was made; 0 for none
    bool host = false; ///< the block came from the host heap
};

/// The heap's map of live blocks, kept without a lock or a read-modify-write on the way of a
/// malloc or free.
///
/// Blocks are 16-byte aligned, so every 16-byte granule of the address space can start at most
/// one block: each granule has one byte, its block's owner number (0 none, 1 the host heap, 2
/// to 255 a release entry of the game's). The bytes live in 64 MiB leaves, one per GiB of
/// address space that holds blocks, made on first use; their pages are backed by the host only
/// where blocks start (a page of bytes covers 64 KiB). Entering a block is one byte store and
/// taking it a load and a store; since no two blocks share a byte, no two threads ever write
/// the same one, and entering an address again (a block released by a path outside the heap
/// and handed out anew) replaces its record by itself. What has no byte (an address that is
/// not 16-byte aligned, a 255th release entry, a leaf the host would not give) goes to an
/// overflow map under a mutex, which is asked only while it holds anything.
///
/// The leaf table is part of the object and the constructor is constant, so the heap's one map
/// is made at compile time (zeroed memory the host backs on first touch) and reached at a fixed
/// address: a lookup is one load for the leaf and one for the byte.
///
/// Any thread may call Enter and Take; each address's calls are ordered by its owner (a block is
/// freed after it was made).
class BlockMap {
public:
    constexpr BlockMap() = default;
    ~BlockMap();
    BlockMap(const BlockMap&) = delete;
    BlockMap& operator=(const BlockMap&) = delete;

    /// Records the block, replacing an earlier record of the address.
    void Enter(VAddr address, BlockRecord record) {
        if (HasByte(address) && byte_overflow_count.load(std::memory_order_acquire) == 0) {
            const u8 owner = OwnerOf(record);
            std::atomic<u8>* const leaf =
                leaves[address >> LeafShift].load(std::memory_order_acquire);
            if (owner != NoOwner && leaf != nullptr) {
                leaf[ByteOf(address)].store(owner, std::memory_order_release);
                return;
            }
        }
        EnterSlow(address, record);
    }

    /// Removes the record of a block of the host heap: true when the address's byte names the
    /// host heap (it is cleared); any other record stays where it is, for Take.
    bool TakeHost(VAddr address) {
        std::atomic<u8>* const byte = ByteIfPresent(address);
        if (byte != nullptr && byte->load(std::memory_order_acquire) == HostOwner) {
            byte->store(NoOwner, std::memory_order_release);
            return true;
        }
        return false;
    }

    /// Removes the block's record into `record`; false when the map has none.
    bool Take(VAddr address, BlockRecord& record) {
        if (std::atomic<u8>* const byte = ByteIfPresent(address)) {
            const u8 owner = byte->load(std::memory_order_acquire);
            if (owner != NoOwner) {
                byte->store(NoOwner, std::memory_order_release);
                record = RecordOf(owner);
                return true;
            }
        }
        return overflow_count.load(std::memory_order_acquire) != 0 && TakeOverflow(address, record);
    }

    /// Records held in the overflow map (tests).
    [[nodiscard]] u64 OverflowCount() const noexcept { return overflow_count.load(); }

private:
    static constexpr u64 GranuleMask = 15;
    static constexpr u32 LeafShift = 30; // a leaf per GiB
    static constexpr std::size_t LeafBytes = std::size_t{1} << (LeafShift - 4);
    static constexpr u64 AddressLimit = u64{1} << 47; // the host's user addresses
    static constexpr std::size_t NumLeaves = AddressLimit >> LeafShift;
    static constexpr u8 NoOwner = 0;
    static constexpr u8 HostOwner = 1;
    static constexpr u32 MaxReleaseEntries = 254;

    static bool HasByte(VAddr address) {
        // 16-byte aligned and below the limit, in one test.
        return (address & (~(AddressLimit - 1) | GranuleMask)) == 0;
    }
    static std::size_t ByteOf(VAddr address) {
        return (address & ((u64{1} << LeafShift) - 1)) >> 4;
    }
    /// The address's byte when it has one and its leaf exists; null otherwise.
    std::atomic<u8>* ByteIfPresent(VAddr address) const {
        if (!HasByte(address)) {
            return nullptr;
        }
        std::atomic<u8>* const leaf = leaves[address >> LeafShift].load(std::memory_order_acquire);
        return leaf != nullptr ? &leaf[ByteOf(address)] : nullptr;
    }

    /// The owner number of a record, or NoOwner when the owner table is full.
    u8 OwnerOf(const BlockRecord& record) {
        if (record.host) {
            return HostOwner;
        }
        const u32 known = owner_count.load(std::memory_order_acquire);
        for (u32 i = 0; i < known; ++i) {
            if (owners[i] == record.release) {
                return static_cast<u8>(i + 2);
            }
        }
        return AddOwner(record.release, known);
    }
    BlockRecord RecordOf(u8 owner) const {
        return owner == HostOwner ? BlockRecord{0, true} : BlockRecord{owners[owner - 2], false};
    }

    u8 AddOwner(VAddr release, u32 known);
    void EnterSlow(VAddr address, BlockRecord record);
    bool TakeOverflow(VAddr address, BlockRecord& record);
    /// The leaf holding the address's byte, made when missing; null when the host refuses.
    std::atomic<u8>* MakeLeaf(VAddr address);

    /// The leaves by GiB of address space.
    std::atomic<std::atomic<u8>*> leaves[NumLeaves]{};
    /// Release entries by owner number - 2; written once each, before owner_count counts them.
    std::array<VAddr, MaxReleaseEntries> owners{};
    std::atomic<u32> owner_count{0};
    std::mutex owners_mutex;

    std::mutex overflow_mutex;
    /// Made on first use.
    std::unique_ptr<std::unordered_map<VAddr, BlockRecord>> overflow;
    std::atomic<u64> overflow_count{0};
    /// Of those, records of addresses that have a byte (an owner or a leaf was missing): while
    /// there are any, an entered address may have to leave the overflow map.
    std::atomic<u64> byte_overflow_count{0};
};

} // namespace Libraries::LibcInternal
