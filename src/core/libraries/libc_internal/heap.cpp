#include "core/libraries/libc_internal/heap.h"
#include "core/libraries/libc_internal/block_map.h"
#include "common/host/kernel_interrupt.h"
#include "common/logging/log.h"
#include "core/linker.h"
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <cstring>

namespace Libraries::LibcInternal {

namespace {

using AllocFunc = void* (*)(u64 size);
using ReleaseFunc = void (*)(void* ptr);

// Made at compile time, so a call finds it without a guard at a fixed address, and never
// destroyed: a game thread may still free a block while the process exits.
union BlockMapHolder {
    constexpr BlockMapHolder() : map{} {}
    ~BlockMapHolder() {}
    BlockMap map;
};
constinit BlockMapHolder blocks;

BlockMap& Blocks() {
    return blocks.map;
}

// The linker's word for the game's heap table, found on the first call (the linker is made on
// first use); a pointer rather than a function's static, so a call pays no guard.
constinit std::atomic<std::atomic<VAddr>*> heap_table_word{nullptr};

[[gnu::noinline]] std::atomic<VAddr>& FindHeapTable() {
    std::atomic<VAddr>* const word = &Core::Linker::Instance()->heap_api;
    heap_table_word.store(word, std::memory_order_release);
    return *word;
}

/// The game's heap table (0 while it has none).
[[gnu::always_inline]] inline std::atomic<VAddr>& HeapTable() {
    std::atomic<VAddr>* const word = heap_table_word.load(std::memory_order_acquire);
    return word != nullptr ? *word : FindHeapTable();
}

void CallRelease(VAddr release, void* ptr) {
    Common::Host::HostCallScope scope;
    reinterpret_cast<ReleaseFunc>(release)(ptr);
}

/// Malloc once the game has handed the kernel a heap table: its two entries are read once.
[[gnu::noinline]] void* MallocWithTable(VAddr table, std::size_t size) {
    const auto* entries = reinterpret_cast<const u64*>(table);
    const VAddr allocate = entries[0];
    const VAddr release = entries[1];
    void* block = nullptr;
    BlockRecord record;
    if (allocate != 0) {
        Common::Host::HostCallScope scope;
        block = reinterpret_cast<AllocFunc>(allocate)(size);
        record.release = release;
    } else {
        block = std::malloc(size);
        record.host = true;
    }
    if (block != nullptr) {
        Blocks().Enter(reinterpret_cast<VAddr>(block), record);
    }
    return block;
}

/// Free of a pointer the map holds no record of.
void FreeUnrecorded(void* ptr) {
    const VAddr table = HeapTable().load(std::memory_order_acquire);
    const VAddr release = table != 0 ? reinterpret_cast<const u64*>(table)[1] : 0;
    if (release != 0) {
        CallRelease(release, ptr);
        return;
    }
    // Handing a foreign pointer to the host heap would corrupt it.
    LOG_ERROR(Lib_LibcInternal, "free of {} that this heap never handed out, ignored",
              fmt::ptr(ptr));
}

/// Free of anything but a recorded block of the host heap (null included).
[[gnu::noinline]] void FreeOther(void* ptr) {
    if (ptr == nullptr) {
        return;
    }
    BlockRecord record;
    if (!Blocks().Take(reinterpret_cast<VAddr>(ptr), record)) {
        FreeUnrecorded(ptr);
    } else if (record.host) {
        std::free(ptr);
    } else if (record.release != 0) {
        CallRelease(record.release, ptr);
    }
}

alignas(8) u64 trace_word = 0;
alignas(8) u8 trace_table[512] = {};

} // namespace

// The host-heap paths are kept short: they are the whole cost of a malloc/free pair beside the
// host heap's own.
void* Malloc(std::size_t size) {
    const VAddr table = HeapTable().load(std::memory_order_acquire);
    if (table != 0) {
        return MallocWithTable(table, size);
    }
    void* block = std::malloc(size);
    if (block != nullptr) {
        Blocks().Enter(reinterpret_cast<VAddr>(block), BlockRecord{0, true});
    }
    return block;
}

void Free(void* ptr) {
    if (Blocks().TakeHost(reinterpret_cast<VAddr>(ptr))) [[likely]] {
        std::free(ptr);
        return;
    }
    FreeOther(ptr);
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
