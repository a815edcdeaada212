#include "core/libraries/libc_internal/heap.h"
#include "common/host/kernel_interrupt.h"
#include "common/logging/log.h"
#include "core/linker.h"
#include <array>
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

// The map of live blocks, split by address so threads seldom meet on one mutex. Each shard's
// mutex is held only for one insert, lookup or erase; no allocator runs under it.
class AllocationMap {
public:
    void Enter(VAddr address, BlockRecord record) {
        Shard& shard = ShardOf(address);
        std::scoped_lock lock{shard.mutex};
        shard.blocks.insert_or_assign(address, record);
    }

    bool Take(VAddr address, BlockRecord& record) {
        Shard& shard = ShardOf(address);
        std::scoped_lock lock{shard.mutex};
        const auto it = shard.blocks.find(address);
        if (it == shard.blocks.end()) {
            return false;
        }
        record = it->second;
        shard.blocks.erase(it);
        return true;
    }

private:
    static constexpr std::size_t ShardCount = 64;
    struct alignas(64) Shard {
        std::mutex mutex;
        std::unordered_map<VAddr, BlockRecord> blocks;
    };

    Shard& ShardOf(VAddr address) {
        // Blocks are at least 16-byte aligned; mix the higher bits so neighbours spread out.
        const u64 key = (address >> 4) * 0x9E3779B97F4A7C15ull;
        return shards[key >> 58];
    }

    std::array<Shard, ShardCount> shards;
};

AllocationMap& Blocks() {
    static AllocationMap map;
    return map;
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
