// The block map's slow paths: records away from their home word, the owner table and the
// overflow map. The fast paths (a record at its home) are inline in the header.

#include "core/libraries/libc_internal/block_map.h"
#include "common/assert.h"
#include "common/host/reserved_memory.h"

namespace Libraries::LibcInternal {

BlockMap::BlockMap(u32 bucket_bits_) : bucket_bits{bucket_bits_} {
    ASSERT(bucket_bits >= 1 && bucket_bits <= 32);
    table_bytes = (std::size_t{BucketWords} << bucket_bits) * sizeof(u64);
    words = static_cast<std::atomic<u64>*>(Common::Host::ReserveAddressRange(table_bytes));
    if (words != nullptr && !Common::Host::CommitAddressRange(words, table_bytes)) {
        Common::Host::ReleaseAddressRange(words, table_bytes);
        words = nullptr; // everything goes to the overflow map
    }
}

BlockMap::~BlockMap() {
    if (words != nullptr) {
        Common::Host::ReleaseAddressRange(words, table_bytes);
    }
}

u64 BlockMap::AddOwner(VAddr release, u32 known) {
    std::scoped_lock lock{owners_mutex};
    const u32 count = owner_count.load(std::memory_order_relaxed);
    for (u32 i = known; i < count; ++i) {
        if (owners[i] == release) {
            return i + 1;
        }
    }
    if (count == owners.size()) {
        return NoOwner;
    }
    owners[count] = release;
    owner_count.store(count + 1, std::memory_order_release);
    return count + 1;
}

u64 BlockMap::RemoveFromTable(VAddr address, Place at) {
    std::atomic<u64>* const second = SecondBucket(address);
    for (std::atomic<u64>* bucket : {at.bucket, second}) {
        for (u32 i = 0; i < RecordWords; ++i) {
            const u64 word = bucket[i].load(std::memory_order_acquire);
            if ((word & ~OwnerMask) != address) {
                continue;
            }
            bucket[i].store(0, std::memory_order_release);
            if (bucket != at.bucket || i != at.home) {
                at.bucket[CountWord].fetch_sub(1, std::memory_order_acq_rel);
            }
            return word;
        }
    }
    return 0;
}

void BlockMap::EnterSlow(VAddr address, BlockRecord record) {
    if (words != nullptr && (address & OwnerMask) == 0) {
        const Place at = HomeOf(address);
        std::atomic<u64>* const second = SecondBucket(address);
        const u64 owner = OwnerOf(record);
        if (owner == NoOwner) {
            // Into the overflow map; an earlier record in the table must not outlive it.
            RemoveFromTable(address, at);
        } else {
            const u64 word = address | owner;
            // An earlier record is replaced where it stands (it keeps its place in the count).
            for (std::atomic<u64>* bucket : {at.bucket, second}) {
                for (u32 i = 0; i < RecordWords; ++i) {
                    if ((bucket[i].load(std::memory_order_acquire) & ~OwnerMask) == address) {
                        bucket[i].store(word, std::memory_order_release);
                        return;
                    }
                }
            }
            if (overflow_count.load(std::memory_order_acquire) != 0) {
                std::scoped_lock lock{overflow_mutex};
                if (const auto it = overflow.find(address); it != overflow.end()) {
                    it->second = record;
                    return;
                }
            }
            u64 expected = 0;
            if (at.bucket[at.home].compare_exchange_strong(expected, word,
                                                           std::memory_order_acq_rel)) {
                return;
            }
            // A displaced record is counted before it is placed, so that no Take of it can
            // see the count without it. Its home is not among the words it may take (there it
            // would be counted and not displaced).
            at.bucket[CountWord].fetch_add(1, std::memory_order_acq_rel);
            for (std::atomic<u64>* bucket : {at.bucket, second}) {
                for (u32 i = 0; i < RecordWords; ++i) {
                    if (bucket == at.bucket && i == at.home) {
                        continue;
                    }
                    expected = 0;
                    if (bucket[i].load(std::memory_order_relaxed) == 0 &&
                        bucket[i].compare_exchange_strong(expected, word,
                                                          std::memory_order_acq_rel)) {
                        return;
                    }
                }
            }
            at.bucket[CountWord].fetch_sub(1, std::memory_order_acq_rel);
        }
    }
    std::scoped_lock lock{overflow_mutex};
    if (overflow.insert_or_assign(address, record).second) {
        overflow_count.fetch_add(1, std::memory_order_release);
    }
}

bool BlockMap::TakeDisplaced(VAddr address, Place at, BlockRecord& record) {
    const u64 word = RemoveFromTable(address, at);
    if (word == 0) {
        return false;
    }
    record = RecordOf(word & OwnerMask);
    return true;
}

bool BlockMap::TakeOverflow(VAddr address, BlockRecord& record) {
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

} // namespace Libraries::LibcInternal
