#include "core/libraries/libc_internal/heap.h"
#include "common/host/kernel_interrupt.h"
#include "common/host/reserved_memory.h"
#include "common/logging/log.h"
#include "core/linker.h"
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

namespace Libraries::LibcInternal {

namespace {

using AllocFunc = void* (*)(u64 size);
using ReleaseFunc = void (*)(void* ptr);

struct BlockRecord {
    VAddr release = 0; ///< the game's release entry when the block was made; 0 for none
    bool host = false; ///< the block came from the host heap
};

// The map of live blocks without a lock on the way of a malloc or free. A block's record is one
// word in a table of 64-byte buckets: its address with an owner number in the low four bits
// (blocks are 16-byte aligned), 0 for the host heap and 1 to 15 for a release entry of the
// game's. A word is entered and taken with one compare-exchange in one of the address's two
// buckets; entering an address looks for an earlier record of it in both buckets first and
// replaces it. Only an empty word is contended (by threads placing records), so placing takes a
// compare-exchange and nothing else does: a word that holds a block is touched only by that
// block's own calls. What does not fit there (both buckets full, an address that is not 16-byte
// aligned, a sixteenth release entry) goes to an overflow map under a mutex, which a take
// looks into only while it holds anything.
class AllocationMap {
public:
    AllocationMap() {
        words = static_cast<std::atomic<u64>*>(Common::Host::ReserveAddressRange(TableBytes));
        if (words && !Common::Host::CommitAddressRange(words, TableBytes)) {
            words = nullptr; // everything goes to the overflow map
        }
    }

    void Enter(VAddr address, BlockRecord record) {
        if (words && (address & OwnerMask) == 0) {
            std::atomic<u64>* first = Bucket(address, FirstHash);
            std::atomic<u64>* second = Bucket(address, SecondHash);
            const u64 owner = OwnerOf(record);
            if (owner == NoOwner) {
                // Into the overflow map; an earlier record in the table must not outlive it.
                Replace(first, address, 0);
                Replace(second, address, 0);
            } else {
                const u64 word = address | owner;
                if (Replace(first, address, word) || Replace(second, address, word)) {
                    return;
                }
                if (overflow_count.load(std::memory_order_acquire) != 0) {
                    // An earlier record may wait in the overflow map: replace it there.
                    std::scoped_lock lock{overflow_mutex};
                    if (const auto it = overflow.find(address); it != overflow.end()) {
                        it->second = record;
                        return;
                    }
                }
                if (Place(first, word) || Place(second, word)) {
                    return;
                }
            }
        }
        std::scoped_lock lock{overflow_mutex};
        if (overflow.insert_or_assign(address, record).second) {
            overflow_count.fetch_add(1, std::memory_order_release);
        }
    }

    bool Take(VAddr address, BlockRecord& record) {
        if (words && (address & OwnerMask) == 0) {
            for (const u64 hash : {FirstHash, SecondHash}) {
                std::atomic<u64>* bucket = Bucket(address, hash);
                for (u32 i = 0; i < BucketWords; ++i) {
                    const u64 word = bucket[i].load(std::memory_order_acquire);
                    if ((word & ~OwnerMask) == address) {
                        bucket[i].store(0, std::memory_order_release);
                        record = RecordOf(word & OwnerMask);
                        return true;
                    }
                }
            }
        }
        if (overflow_count.load(std::memory_order_acquire) == 0) {
            return false;
        }
        std::scoped_lock lock{overflow_mutex};
        const auto it = overflow.find(address);
        if (it == overflow.end()) {
            return false;
        }
        record = it->second;
        overflow.erase(it);
        overflow_count.fetch_sub(1, std::memory_order_release);
        return true;
    }

private:
    static constexpr u64 OwnerMask = 15;
    static constexpr u64 NoOwner = ~u64{0};
    static constexpr u32 BucketWords = 8; // one cache line
    static constexpr u32 BucketBits = 17; // 128 Ki buckets, 1 Mi words, 8 MiB
    static constexpr std::size_t TableBytes = (std::size_t{BucketWords} << BucketBits) * 8;
    static constexpr u64 FirstHash = 0x9E3779B97F4A7C15ull;
    static constexpr u64 SecondHash = 0xC2B2AE3D27D4EB4Full;

    std::atomic<u64>* Bucket(VAddr address, u64 hash) const {
        const u64 index = ((address >> 4) * hash) >> (64 - BucketBits);
        return words + index * BucketWords;
    }

    static bool Replace(std::atomic<u64>* bucket, VAddr address, u64 word) {
        for (u32 i = 0; i < BucketWords; ++i) {
            if ((bucket[i].load(std::memory_order_acquire) & ~OwnerMask) == address) {
                bucket[i].store(word, std::memory_order_release);
                return true;
            }
        }
        return false;
    }

    static bool Place(std::atomic<u64>* bucket, u64 word) {
        for (u32 i = 0; i < BucketWords; ++i) {
            u64 expected = 0;
            if (bucket[i].load(std::memory_order_relaxed) == 0 &&
                bucket[i].compare_exchange_strong(expected, word, std::memory_order_acq_rel)) {
                return true;
            }
        }
        return false;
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
        std::scoped_lock lock{owners_mutex};
        const u32 count = owner_count.load(std::memory_order_relaxed);
        for (u32 i = known; i < count; ++i) {
            if (owners[i] == record.release) {
                return i + 1;
            }
        }
        if (count == owners.size()) {
            return NoOwner;
        }
        owners[count] = record.release;
        owner_count.store(count + 1, std::memory_order_release);
        return count + 1;
    }

    BlockRecord RecordOf(u64 owner) const {
        return owner == 0 ? BlockRecord{0, true} : BlockRecord{owners[owner - 1], false};
    }

    std::atomic<u64>* words = nullptr;
    /// Release entries by owner number - 1; written once each, before owner_count counts them.
    std::array<VAddr, OwnerMask> owners{};
    std::atomic<u32> owner_count{0};
    std::mutex owners_mutex;

    std::mutex overflow_mutex;
    std::unordered_map<VAddr, BlockRecord> overflow;
    std::atomic<u64> overflow_count{0};
};

// Made before main (no guest code runs earlier), so a call finds it without a guard.
AllocationMap blocks;

AllocationMap& Blocks() {
    return blocks;
}

// The two entries of the game's heap table, read once per call.
struct HeapEntries {
    VAddr allocate = 0;
    VAddr release = 0;
};

HeapEntries CurrentEntries() {
    const VAddr table = Core::Linker::Instance()->heap_api.load(std::memory_order_acquire);
    if (table == 0) {
        return {};
    }
    const auto* entries = reinterpret_cast<const u64*>(table);
    return {entries[0], entries[1]};
}

void CallRelease(VAddr release, void* ptr) {
    Common::Host::HostCallScope scope;
    reinterpret_cast<ReleaseFunc>(release)(ptr);
}

alignas(8) u64 trace_word = 0;
alignas(8) u8 trace_table[512] = {};

} // namespace

void* Malloc(std::size_t size) {
    const HeapEntries entries = CurrentEntries();
    void* block = nullptr;
    BlockRecord record;
    if (entries.allocate != 0) {
        Common::Host::HostCallScope scope;
        block = reinterpret_cast<AllocFunc>(entries.allocate)(size);
        record.release = entries.release;
    } else {
        block = std::malloc(size);
        record.host = true;
    }
    if (block == nullptr) {
        return nullptr;
    }
    Blocks().Enter(reinterpret_cast<VAddr>(block), record);
    return block;
}

void Free(void* ptr) {
    if (ptr == nullptr) {
        return;
    }
    BlockRecord record;
    if (Blocks().Take(reinterpret_cast<VAddr>(ptr), record)) {
        if (record.host) {
            std::free(ptr);
        } else if (record.release != 0) {
            CallRelease(record.release, ptr);
        }
        return;
    }
    const HeapEntries entries = CurrentEntries();
    if (entries.release != 0) {
        CallRelease(entries.release, ptr);
        return;
    }
    // Handing a foreign pointer to the host heap would corrupt it.
    LOG_ERROR(Lib_LibcInternal, "free of {} that this heap never handed out, ignored",
              fmt::ptr(ptr));
}

void sceLibcHeapGetTraceInfo(void* info) {
    if (info == nullptr) {
        return;
    }
    auto* bytes = static_cast<u8*>(info);
    const u32 zero = 0;
    const u64 word = reinterpret_cast<u64>(&trace_word);
    const u64 table = reinterpret_cast<u64>(&trace_table[0]);
    std::memcpy(bytes + 12, &zero, sizeof(zero));
    std::memcpy(bytes + 16, &word, sizeof(word));
    std::memcpy(bytes + 24, &table, sizeof(table));
}

} // namespace Libraries::LibcInternal
