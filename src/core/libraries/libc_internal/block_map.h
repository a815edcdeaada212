#pragma once

#include "common/types.h"
#include <array>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <unordered_map>

namespace Libraries::LibcInternal {

/// Which allocator a live heap block must go back to.
struct BlockRecord {
    VAddr release = 0; ///< the game's release entry when the block was made; 0 for none
    bool host = false; ///< the block came from the host heap
};

/// The heap's map of live blocks, kept without a lock on the way of a malloc or free.
///
/// A record is one word: the block's address with an owner number in the low four bits (blocks
/// are 16-byte aligned), 0 for the host heap and 1 to 15 for a release entry of the game's. The
/// table is made of 64-byte buckets of seven record words and a count. An address has a home
/// word in its first bucket; a record that finds its home taken by another address goes to any
/// free word of its first or second bucket, and its first bucket's count says how many such
/// displaced records it has. So while a bucket counts none, an address's record can only be at
/// its home, and a malloc or free is one look at one word (and a compare-exchange to place it);
/// only buckets with displaced records are scanned. An address is entered at most once: entering
/// it again (a block released by a path outside the heap and handed out anew) replaces the
/// record wherever it is. A word that holds a block is touched only by that block's own calls,
/// so only empty words are contended, and only by threads placing records. What does not fit
/// (both buckets full, an address that is not 16-byte aligned, a sixteenth release entry) goes
/// to an overflow map under a mutex, which is asked only while it holds anything.
///
/// Any thread may call Enter and Take; each address's calls are ordered by its owner (a block is
/// freed after it was made).
class BlockMap {
public:
    /// 2^bucket_bits buckets (17 by default: 8 MiB, about 900,000 records before the overflow
    /// map); small tables are for tests.
    explicit BlockMap(u32 bucket_bits = 17);
    ~BlockMap();
    BlockMap(const BlockMap&) = delete;
    BlockMap& operator=(const BlockMap&) = delete;

    /// Records the block, replacing an earlier record of the address.
    void Enter(VAddr address, BlockRecord record) {
        if (words != nullptr && (address & OwnerMask) == 0) {
            const u64 owner = OwnerOf(record);
            if (owner != NoOwner) {
                const Place at = HomeOf(address);
                if (at.bucket[CountWord].load(std::memory_order_acquire) == 0 &&
                    overflow_count.load(std::memory_order_acquire) == 0) {
                    std::atomic<u64>& home = at.bucket[at.home];
                    u64 word = home.load(std::memory_order_acquire);
                    if ((word & ~OwnerMask) == address) {
                        home.store(address | owner, std::memory_order_release);
                        return;
                    }
                    if (word == 0 && home.compare_exchange_strong(word, address | owner,
                                                                  std::memory_order_acq_rel)) {
                        return;
                    }
                }
            }
        }
        EnterSlow(address, record);
    }

    /// Removes the block's record into `record`; false when the map has none.
    bool Take(VAddr address, BlockRecord& record) {
        if (words != nullptr && (address & OwnerMask) == 0) {
            const Place at = HomeOf(address);
            std::atomic<u64>& home = at.bucket[at.home];
            const u64 word = home.load(std::memory_order_acquire);
            if ((word & ~OwnerMask) == address) {
                home.store(0, std::memory_order_release);
                record = RecordOf(word & OwnerMask);
                return true;
            }
            if (at.bucket[CountWord].load(std::memory_order_acquire) != 0 &&
                TakeDisplaced(address, at, record)) {
                return true;
            }
        }
        return overflow_count.load(std::memory_order_acquire) != 0 && TakeOverflow(address, record);
    }

    /// Records held in the overflow map (tests).
    [[nodiscard]] u64 OverflowCount() const noexcept { return overflow_count.load(); }

private:
    static constexpr u64 OwnerMask = 15;
    static constexpr u64 NoOwner = ~u64{0};
    static constexpr u32 BucketWords = 8; // one cache line
    static constexpr u32 RecordWords = 7;
    static constexpr u32 CountWord = 7;
    static constexpr u64 FirstHash = 0x9E3779B97F4A7C15ull;
    static constexpr u64 SecondHash = 0xC2B2AE3D27D4EB4Full;

    struct Place {
        std::atomic<u64>* bucket;
        u32 home;
    };

    Place HomeOf(VAddr address) const {
        const u64 hash = (address >> 4) * FirstHash;
        const u64 index = hash >> (64 - bucket_bits);
        // The 16 bits below the bucket number pick one of the seven record words.
        const u32 home =
            static_cast<u32>(((hash >> (48 - bucket_bits)) & 0xFFFF) * RecordWords >> 16);
        return {words + index * BucketWords, home};
    }
    std::atomic<u64>* SecondBucket(VAddr address) const {
        return words + (((address >> 4) * SecondHash) >> (64 - bucket_bits)) * BucketWords;
    }

    /// The owner number of a record, or NoOwner when the owner table is full.
    u64 OwnerOf(const BlockRecord& record) {
        if (record.host) {
            return 0;
        }
        const u32 known = owner_count.load(std::memory_order_acquire);
        for (u32 i = 0; i < known; ++i) {
            if (owners[i] == record.release) {
                return i + 1;
            }
        }
        return AddOwner(record.release, known);
    }
    BlockRecord RecordOf(u64 owner) const {
        return owner == 0 ? BlockRecord{0, true} : BlockRecord{owners[owner - 1], false};
    }

    u64 AddOwner(VAddr release, u32 known);
    void EnterSlow(VAddr address, BlockRecord record);
    bool TakeDisplaced(VAddr address, Place at, BlockRecord& record);
    bool TakeOverflow(VAddr address, BlockRecord& record);
    /// Takes the address's record out of the table wherever it is; its word, 0 for none.
    u64 RemoveFromTable(VAddr address, Place at);

    u32 bucket_bits;
    std::size_t table_bytes;
    std::atomic<u64>* words = nullptr;
    /// Release entries by owner number - 1; written once each, before owner_count counts them.
    std::array<VAddr, OwnerMask> owners{};
    std::atomic<u32> owner_count{0};
    std::mutex owners_mutex;

    std::mutex overflow_mutex;
    std::unordered_map<VAddr, BlockRecord> overflow;
    std::atomic<u64> overflow_count{0};
};

} // namespace Libraries::LibcInternal
