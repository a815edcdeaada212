/*
 * Serves reads and writes from the registered host regions first and hands every other range to
 * the derived class's On... methods. Host regions are searched and copied under a shared lock,
 * which is released before the derived class is called.
 */
#include <algorithm>
#include <cstring>
#include "render/amdgpu/guest_memory.h"
#include "render/amdgpu/wake_word.h"

namespace AmdGpu {

MemoryWakeWord& GetMemoryWakeWord() {
    static MemoryWakeWord word;
    return word;
}

bool GuestMemory::InHostRegion(VAddr addr, u64 size) {
    std::shared_lock lock{host_mutex};
    return InHostRegionLocked(addr, size);
}

// The caller holds host_mutex, shared or exclusive. The range must fit within one region; two
// adjacent ones are not joined.
bool GuestMemory::InHostRegionLocked(VAddr addr, u64 size) const {
    return std::any_of(host_regions.begin(), host_regions.end(), [&](const HostRegion& r) {
        // Compares by subtraction so that nothing overflows; the size test comes first to keep
        // r.size - size from wrapping. In a region of 0x100 bytes, offset 0xF0 with size 0x10
        // fits, size 0x11 does not.
        return addr >= r.base && size <= r.size && addr - r.base <= r.size - size;
    });
}

bool GuestMemory::IsMapped(VAddr addr, u64 size) {
    // Refuses a range that wraps past the end of the address space.
    if (addr + size < addr) {
        return false;
    }
    return InHostRegion(addr, size) || OnIsMapped(addr, size);
}

bool GuestMemory::Read(VAddr addr, void* dst, u64 size) {
    if (addr + size < addr) {
        return false;
    }
    {
        // The region lock is held across the copy: its owner frees the region once
        // RemoveHostRegion returned. Host regions are host memory, so the copy cannot fault.
        std::shared_lock lock{host_mutex};
        if (InHostRegionLocked(addr, size)) {
            std::memcpy(dst, reinterpret_cast<const void*>(addr), size);
            return true;
        }
    }
    return OnRead(addr, dst, size);
}

bool GuestMemory::Write(VAddr addr, const void* src, u64 size) {
    if (addr + size < addr) {
        return false;
    }
    {
        std::shared_lock lock{host_mutex};
        if (InHostRegionLocked(addr, size)) {
            std::memcpy(reinterpret_cast<void*>(addr), src, size);
            return true;
        }
    }
    return OnWrite(addr, src, size);
}

void GuestMemory::AddHostRegion(const void* base, u64 size) {
    std::unique_lock lock{host_mutex};
    host_regions.push_back({reinterpret_cast<VAddr>(base), size});
}

void GuestMemory::RemoveHostRegion(const void* base) {
    // The exclusive lock waits for copies still holding the shared one.
    std::unique_lock lock{host_mutex};
    std::erase_if(host_regions,
                  [&](const HostRegion& r) { return r.base == reinterpret_cast<VAddr>(base); });
}

} // namespace AmdGpu
