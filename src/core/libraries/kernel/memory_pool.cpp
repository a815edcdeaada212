// Memory pools (direct memory set aside, a reserved range, 64 KiB commits and decommits) and
// the three PRT apertures. Moving pool memory (batch operation 5) is not supported.

#include "common/alignment.h"
#include "common/logging/log.h"
#include "core/guest_copy.h"
#include "core/libraries/kernel/memory.h"
#include "core/libraries/kernel/orbis_error.h"
#include <algorithm>
#include <cstring>

namespace Libraries::Kernel {

namespace {

using Core::MemoryMapFlags;
using Core::MemoryProt;
using Core::VMAType;
using namespace MemoryDetail;

// Commits, decommits and pool expansion work in 64 KiB units, and reserving address space in 2 MiB
// units. A length of 0x30000 can be committed but not reserved.
constexpr u64 PoolGranule = 0x10000;
constexpr u64 PoolReserveGranule = 0x200000;
// Tested against the protection asked for in a commit: 0x3 passes, 0x7 contains this bit and is
// refused.
constexpr s32 ExecuteBit = 0x4;
constexpr s32 EINVAL_STATUS = ORBIS_KERNEL_ERROR_EINVAL;

constexpr u64 PrtApertureLow = 0x1000000000ULL;
// One more than the highest end allowed, since an end equal to it or above is refused. An aperture
// at 0xFBFFFFF000 with size 0x1000 ends at 0xFC00000000 and is accepted; one byte more is not.
constexpr u64 PrtApertureEnd = 0xFC00000001ULL;
constexpr u64 PrtAlignment = 0x1000;
// Unsigned so that one comparison covers both bad sides of an id: -1 cast to u32 is 0xFFFFFFFF and
// fails the same test as 3.
constexpr u32 PrtApertureCount = 3;

// Address and size as the game last set them. Both start at 0, which is what
// sceKernelGetPrtAperture reports for an aperture that has not been set.
struct PrtAperture {
    u64 address = 0;
    u64 size = 0;
};
// The console's contract: a game sets its apertures from one thread before using them.
PrtAperture g_prt_apertures[PrtApertureCount]{};

Core::MemoryManager& Memory() {
    return *Core::GetMemoryManager();
}

bool IsPoolLength(u64 len) {
    // Zero needs its own test because it is a multiple of any granule and would pass the alignment
    // check.
    return len != 0 && Common::IsAligned(len, PoolGranule);
}

/// The first two checks of a commit and a decommit.
s32 CheckPoolRange(const void* addr, u64 len) {
    if (addr == nullptr) {
        LOG_ERROR(Kernel_Vmm, "Address is invalid!");
        return EINVAL_STATUS;
    }
    if (!IsPoolLength(len)) {
        LOG_ERROR(Kernel_Vmm, "Map size is either zero or not 64KB aligned!");
        return EINVAL_STATUS;
    }
    return ORBIS_OK;
}

} // namespace

// Bad arguments give EINVAL, while a well-formed request that cannot be met gives ENOMEM. The
// output pointer is checked before the pool grows, because the growth cannot be taken back
// afterwards.
s32 sceKernelMemoryPoolExpand(u64 search_start, u64 search_end, u64 len, u64 alignment,
                              u64* phys_addr_out) {
    if (search_end <= search_start) {
        LOG_ERROR(Kernel_Vmm, "Provided address range is invalid!");
        return EINVAL_STATUS;
    }
    if (!IsPoolLength(len)) {
        LOG_ERROR(Kernel_Vmm, "Provided length {:#x} is invalid!", len);
        return EINVAL_STATUS;
    }
    // An alignment of 0 passes, as zero is a multiple of the granule, and is handed on unchanged.
    if (!Common::IsAligned(alignment, PoolGranule)) {
        LOG_ERROR(Kernel_Vmm, "Alignment {:#x} is invalid!", alignment);
        return EINVAL_STATUS;
    }
    if (phys_addr_out == nullptr) {
        LOG_ERROR(Kernel_Vmm, "Result physical address pointer is null!");
        return EINVAL_STATUS;
    }
    // The subtraction cannot wrap, because an end at or below the start was refused above.
    // Searching 0x10000 to 0x30000 leaves 0x20000 bytes, so a length of 0x30000 stops here with
    // ENOMEM.
    if (search_end - search_start < len || search_end < len) {
        LOG_ERROR(Kernel_Vmm,
                  "Provided address range is too small! searchStart = {:#x}, searchEnd = {:#x}, "
                  "length = {:#x}",
                  search_start, search_end, len);
        return ORBIS_KERNEL_ERROR_ENOMEM;
    }
    const u64 phys = Memory().PoolExpand(search_start, search_end, len, alignment);
    // InvalidAddress is the manager's answer when it found no room. It has to be caught before the
    // write, or the game would receive it as a physical address.
    if (phys == Core::InvalidAddress) {
        return ORBIS_KERNEL_ERROR_ENOMEM;
    }
    if (!Core::WriteGuestRecord(phys_addr_out, phys)) {
        // The range stays the pool's (there is no call to give it back).
        LOG_ERROR(Kernel_Vmm, "The pool's physical address cannot be written");
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    LOG_INFO(Kernel_Vmm,
             "searchStart = {:#x}, searchEnd = {:#x}, len = {:#x}, alignment = {:#x}, "
             "physAddrOut = {:#x}",
             search_start, search_end, len, alignment, phys);
    return ORBIS_OK;
}

// Takes the wanted address by value and returns the chosen one through addr_out, unlike
// sceKernelReserveVirtualRange, where one pointer serves for both.
s32 sceKernelMemoryPoolReserve(void* addr_in, u64 len, u64 alignment, s32 flags, void** addr_out) {
    LOG_INFO(Kernel_Vmm, "addr_in = {}, len = {:#x}, alignment = {:#x}, flags = {:#x}", addr_in,
             len, alignment, flags);
    if (addr_out == nullptr) {
        LOG_ERROR(Kernel_Vmm, "Address is invalid!");
        return EINVAL_STATUS;
    }
    // 0x400000 is accepted here; 0x210000, though a multiple of 64 KiB, is not.
    if (len == 0 || !Common::IsAligned(len, PoolReserveGranule)) {
        LOG_ERROR(Kernel_Vmm, "Map size is either zero or not 2MB aligned!");
        return EINVAL_STATUS;
    }
    if (alignment != 0 && !Common::IsPow2(alignment) &&
        !Common::IsAligned(alignment, PoolReserveGranule)) {
        LOG_ERROR(Kernel_Vmm, "Alignment value is invalid!");
        return EINVAL_STATUS;
    }
    // The range is mapped as PoolReserved with no access: it only holds addresses until
    // sceKernelMemoryPoolCommit puts memory behind parts of it. An alignment of 0 is replaced by 2
    // MiB.
    return Memory().MapMemory(reinterpret_cast<u64*>(addr_out), reinterpret_cast<u64>(addr_in), len,
                              MemoryProt::NoAccess, static_cast<MemoryMapFlags>(flags),
                              VMAType::PoolReserved, "anon", false, Core::InvalidAddress,
                              alignment == 0 ? PoolReserveGranule : alignment);
}

// Checks run from the cheapest argument errors to the range test, and the manager is called only
// once they have all passed. The flags are logged but do not influence the commit.
s32 sceKernelMemoryPoolCommit(void* addr, u64 len, s32 type, s32 prot, s32 flags) {
    if (const s32 status = CheckPoolRange(addr, len); status != ORBIS_OK) {
        return status;
    }
    if ((prot & ExecuteBit) != 0) {
        LOG_ERROR(Kernel_Vmm, "Executable permissions are not allowed.");
        return EINVAL_STATUS;
    }
    LOG_INFO(Kernel_Vmm, "addr = {}, len = {:#x}, type = {:#x}, prot = {:#x}, flags = {:#x}", addr,
             len, type, prot, flags);
    // Address and length can each look fine while their sum does not fit the address space, so the
    // pair is checked before it reaches the manager.
    if (!RangeFits(reinterpret_cast<u64>(addr), len)) {
        return EINVAL_STATUS;
    }
    return Memory().PoolCommit(reinterpret_cast<u64>(addr), len, static_cast<MemoryProt>(prot),
                               type);
}

// Uses the same address and length rules as the commit, so a range that could be committed also
// passes the checks here. The flags are only logged.
s32 sceKernelMemoryPoolDecommit(void* addr, u64 len, s32 flags) {
    if (const s32 status = CheckPoolRange(addr, len); status != ORBIS_OK) {
        return status;
    }
    LOG_INFO(Kernel_Vmm, "addr = {}, len = {:#x}, flags = {:#x}", addr, len, flags);
    if (!RangeFits(reinterpret_cast<u64>(addr), len)) {
        return EINVAL_STATUS;
    }
    return Memory().PoolDecommit(reinterpret_cast<u64>(addr), len);
}

// Maps each entry to the single call that does the same work, so an entry fails for the same
// reasons as that call would. The lambda has no length check of its own: commit and decommit test
// it in CheckPoolRange, the protection operations in ChangeProtection.
s32 sceKernelMemoryPoolBatch(const OrbisKernelMemoryPoolBatchEntry* entries, s32 count,
                             s32* done_out, s32 flags) {
    if (entries == nullptr) {
        return EINVAL_STATUS;
    }
    return RunBatch(entries, count, done_out, [](const OrbisKernelMemoryPoolBatchEntry& entry) {
        void* const addr = reinterpret_cast<void*>(entry.address);
        switch (entry.operation) {
        case 1:
            return sceKernelMemoryPoolCommit(addr, entry.length, entry.type, entry.protection,
                                             entry.flags);
        case 2:
            return sceKernelMemoryPoolDecommit(addr, entry.length, entry.flags);
        case 3:
            return sceKernelMprotect(addr, entry.length, entry.protection);
        case 4:
            return sceKernelMtypeprotect(addr, entry.length, entry.type, entry.protection);
        case 5:
            LOG_ERROR(Kernel_Vmm, "Moving pool memory is not supported: addr = {}, len = {:#x}",
                      addr, entry.length);
            return EINVAL_STATUS;
        // Operation numbers start at 1 here, so an entry left at 0 ends in this case and gives
        // EINVAL.
        default:
            return EINVAL_STATUS;
        }
    });
}

s32 sceKernelMemoryPoolGetBlockStats(void* stats, u64 size) {
    LOG_WARNING(Kernel_Vmm, "called");
    Core::PoolBlockStats local{};
    Memory().GetPoolBlockStats(&local);
    // The caller's size limits the copy, so a caller with a shorter record gets just the leading
    // part and one with a longer record gets no more than the host structure holds.
    const u64 copied = std::min<u64>(sizeof(local), size);
    // Nothing to copy is a success, tested before the pointer, so a null stats with size 0 gives
    // ORBIS_OK.
    if (copied == 0) {
        return ORBIS_OK;
    }
    if (stats == nullptr) {
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    std::memcpy(stats, &local, copied);
    return ORBIS_OK;
}

s32 sceKernelSetPrtAperture(s32 id, u64 address, u64 size) {
    // Holds no value when address plus size overflows. The condition below tests for that before
    // it reads the end, and that order must stay.
    const auto end = Common::CheckedAdd(address, size);
    if (static_cast<u32>(id) >= PrtApertureCount || address < PrtApertureLow || !end ||
        *end >= PrtApertureEnd || !Common::IsAligned(address, PrtAlignment)) {
        return EINVAL_STATUS;
    }
    LOG_WARNING(Kernel_Vmm,
                "PRT aperture id = {}, address = {:#x}, size = {:#x} is set but not used", id,
                address, size);
    Memory().SetPrtArea(static_cast<u32>(id), address, size);
    // This copy is what sceKernelGetPrtAperture reads back. The index is within the array because
    // the id was checked above.
    g_prt_apertures[id] = {address, size};
    return ORBIS_OK;
}

s32 sceKernelGetPrtAperture(s32 id, u64* address_out, u64* size_out) {
    if (static_cast<u32>(id) >= PrtApertureCount) {
        return EINVAL_STATUS;
    }
    if (address_out == nullptr || size_out == nullptr) {
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    // The two values are written one after the other. If the second write fails, the address has
    // already reached the caller although the result is EFAULT.
    if (!Core::WriteGuestRecord(address_out, g_prt_apertures[id].address) ||
        !Core::WriteGuestRecord(size_out, g_prt_apertures[id].size)) {
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    return ORBIS_OK;
}

} // namespace Libraries::Kernel
