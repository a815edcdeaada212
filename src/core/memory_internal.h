#pragma once

// Helpers shared by the memory manager's source files.

#include "common/alignment.h"
#include "core/memory.h"

namespace Core::Detail {

constexpr u64 PoolPageSize = 0x10000;

/// CPU write implies CPU read wherever a protection is stored.
inline MemoryProt StoredProt(MemoryProt prot) {
    if (True(prot & MemoryProt::CpuWrite)) {
        prot |= MemoryProt::CpuRead;
    }
    return prot;
}

inline bool IsPageAligned(u64 value) {
    return Common::IsAligned(value, GuestPageSize);
}

inline bool RangeOverflows(u64 addr, u64 size) {
    return !Common::CheckedAdd(addr, size).has_value();
}

} // namespace Core::Detail
