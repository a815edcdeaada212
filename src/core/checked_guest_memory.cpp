#include "core/checked_guest_memory.h"
#include "core/memory.h"

namespace Core {

bool CheckedGuestMemory::OnIsMapped(VAddr addr, u64 size) {
    // Every area the range touches must be mapped and readable: the command processor reads
    // command buffers through their addresses directly. Free areas inside the map are gaps.
    if (size == 0 || !memory.IsValidMapping(addr, size)) {
        return false;
    }
    const VAddr end = addr + size;
    for (VAddr at = addr; at < end;) {
        VAddr area_end = 0;
        MemoryProt prot{};
        if (memory.QueryProtection(at, nullptr, &area_end, &prot) != 0 ||
            !True(prot & MemoryProt::CpuRead) || area_end <= at) {
            return false;
        }
        at = area_end;
    }
    return true;
}

bool CheckedGuestMemory::OnRead(VAddr addr, void* dst, u64 size) {
    // A read of a hole inside the map gives zeros, as the backing copy does; ranges outside the
    // map are refused.
    if (!memory.IsValidMapping(addr, size)) {
        return false;
    }
    return memory.CopyFromBacking(addr, static_cast<u8*>(dst), size);
}

bool CheckedGuestMemory::OnWrite(VAddr addr, const void* src, u64 size) {
    return memory.TryWriteBacking(addr, static_cast<const u8*>(src), size);
}

} // namespace Core
