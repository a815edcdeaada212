// The block map's slow paths: making leaves, the owner table and the overflow map. The fast
// paths (a byte in a leaf that exists) are inline in the header.

#include "core/libraries/libc_internal/block_map.h"
#include "common/host/reserved_memory.h"

namespace Libraries::LibcInternal {

BlockMap::~BlockMap() {
    for (std::size_t i = 0; i < NumLeaves; ++i) {
        if (std::atomic<u8>* leaf = leaves[i].load()) {
            Common::Host::ReleaseAddressRange(leaf, LeafBytes);
        }
    }
}

u8 BlockMap::AddOwner(VAddr release, u32 known) {
    std::scoped_lock lock{owners_mutex};
    const u32 count = owner_count.load(std::memory_order_relaxed);
    for (u32 i = known; i < count; ++i) {
        if (owners[i] == release) {
            return static_cast<u8>(i + 2);
        }
    }
    if (count == owners.size()) {
        return NoOwner;
    }
    owners[count] = release;
    owner_count.store(count + 1, std::memory_order_release);
    return static_cast<u8>(count + 2);
}

std::atomic<u8>* BlockMap::MakeLeaf(VAddr address) {
    std::atomic<std::atomic<u8>*>& entry = leaves[address >> LeafShift];
    std::atomic<u8>* leaf = entry.load(std::memory_order_acquire);
    if (leaf != nullptr) {
        return leaf;
    }
    void* bytes = Common::Host::ReserveAddressRange(LeafBytes);
    if (bytes == nullptr || !Common::Host::CommitAddressRange(bytes, LeafBytes)) {
        if (bytes != nullptr) {
            Common::Host::ReleaseAddressRange(bytes, LeafBytes);
        }
        return nullptr;
    }
    auto* made = static_cast<std::atomic<u8>*>(bytes);
    if (entry.compare_exchange_strong(leaf, made, std::memory_order_acq_rel)) {
        return made;
    }
    // Another thread made it first.
    Common::Host::ReleaseAddressRange(bytes, LeafBytes);
    return leaf;
}

void BlockMap::EnterSlow(VAddr address, BlockRecord record) {
    if (HasByte(address)) {
        const u8 owner = OwnerOf(record);
        std::atomic<u8>* const leaf = MakeLeaf(address);
        if (byte_overflow_count.load(std::memory_order_acquire) != 0) {
            // An earlier record may wait in the overflow map: it goes, whichever way this one
            // is kept.
            std::scoped_lock lock{overflow_mutex};
            if (overflow && overflow->erase(address) != 0) {
                overflow_count.fetch_sub(1, std::memory_order_release);
                byte_overflow_count.fetch_sub(1, std::memory_order_release);
            }
        }
        if (owner != NoOwner && leaf != nullptr) {
            leaf[ByteOf(address)].store(owner, std::memory_order_release);
            return;
        }
        if (leaf != nullptr) {
            // Into the overflow map; an earlier record in the leaf must not outlive it.
            leaf[ByteOf(address)].store(NoOwner, std::memory_order_release);
        }
    }
    std::scoped_lock lock{overflow_mutex};
    if (!overflow) {
        overflow = std::make_unique<std::unordered_map<VAddr, BlockRecord>>();
    }
    if (overflow->insert_or_assign(address, record).second) {
        overflow_count.fetch_add(1, std::memory_order_release);
        if (HasByte(address)) {
            byte_overflow_count.fetch_add(1, std::memory_order_release);
        }
    }
}

bool BlockMap::TakeOverflow(VAddr address, BlockRecord& record) {
    std::scoped_lock lock{overflow_mutex};
    if (!overflow) {
        return false;
    }
    const auto it = overflow->find(address);
    if (it == overflow->end()) {
        return false;
    }
    record = it->second;
    overflow->erase(it);
    overflow_count.fetch_sub(1, std::memory_order_release);
    if (HasByte(address)) {
        byte_overflow_count.fetch_sub(1, std::memory_order_release);
    }
    return true;
}

} // namespace Libraries::LibcInternal
