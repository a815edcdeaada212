#pragma once

#include "common/types.h"
#include "core/memory.h"
#include <string>

namespace Core::Loader {
class SymbolsResolver;
}

// The kernel's memory calls: direct and flexible memory, mappings, protection, batches, virtual
// queries, memory pools and PRT apertures. Each call checks the game's arguments in the order
// the console does and then hands the work to the process-wide memory manager, which keeps its
// own checks. sce* calls return kernel status codes; the POSIX names set the guest errno.
namespace Libraries::Kernel {

/// One entry of sceKernelBatchMap/sceKernelBatchMap2.
struct OrbisKernelBatchMapEntry {
    u64 start;  ///< in/out address of the two mapping operations
    s64 offset; ///< direct-memory offset (operation 0)
    u64 length;
    s8 protection;
    s8 type; ///< memory type (operation 4)
    s16 reserved;
    s32 operation; ///< 0 map direct, 1 unmap, 2 protect, 3 map flexible, 4 type-protect
};
static_assert(sizeof(OrbisKernelBatchMapEntry) == 32);

/// One entry of sceKernelMemoryPoolBatch.
struct OrbisKernelMemoryPoolBatchEntry {
    s32 operation; ///< 1 commit, 2 decommit, 3 protect, 4 type-protect, 5 move
    s32 flags;
    u64 address;
    u64 length;
    u8 protection;
    u8 type;
    u8 reserved[6];
};
static_assert(sizeof(OrbisKernelMemoryPoolBatchEntry) == 32);

/// Mapping flags the kernel layer looks at itself.
inline constexpr s32 MapFlagFixed = 0x10;
inline constexpr s32 MapFlagVoid = 0x100;
inline constexpr s32 MapFlagStack = 0x400;
inline constexpr s32 MapFlagNoCheck = 0x400; ///< in the direct mapping calls
inline constexpr s32 MapFlagAnon = 0x1000;
inline constexpr s32 MapFlagSystem = 0x2000;

// Direct and flexible memory.
u64 sceKernelGetDirectMemorySize();
s32 sceKernelAllocateDirectMemory(s64 search_start, s64 search_end, u64 len, u64 alignment,
                                  s32 memory_type, s64* phys_addr_out);
s32 sceKernelAllocateMainDirectMemory(u64 len, u64 alignment, s32 memory_type, s64* phys_addr_out);
s32 sceKernelAvailableDirectMemorySize(s64 search_start, s64 search_end, u64 alignment,
                                       s64* phys_addr_out, u64* size_out);
s32 sceKernelCheckedReleaseDirectMemory(s64 start, u64 len);
s32 sceKernelReleaseDirectMemory(s64 start, u64 len);
s32 sceKernelDirectMemoryQuery(s64 offset, s32 flags, Core::DirectMemoryQueryInfo* info,
                               u64 info_size);
s32 sceKernelGetDirectMemoryType(u64 addr, s32* type_out, u64* start_out, u64* end_out);
s32 sceKernelEnableDmemAliasing();
s32 sceKernelMapNamedDirectMemory(void** addr, u64 len, s32 prot, s32 flags, s64 phys_addr,
                                  u64 alignment, const char* name);
s32 sceKernelMapDirectMemory(void** addr, u64 len, s32 prot, s32 flags, s64 phys_addr,
                             u64 alignment);
s32 sceKernelMapDirectMemory2(void** addr, u64 len, s32 type, s32 prot, s32 flags, s64 phys_addr,
                              u64 alignment);
s32 sceKernelMapNamedFlexibleMemory(void** addr, u64 len, s32 prot, s32 flags, const char* name);
s32 sceKernelMapFlexibleMemory(void** addr, u64 len, s32 prot, s32 flags);
s32 sceKernelMapNamedSystemFlexibleMemory(void** addr, u64 len, s32 prot, s32 flags,
                                          const char* name);
s32 sceKernelAvailableFlexibleMemorySize(u64* size_out);
s32 sceKernelConfiguredFlexibleMemorySize(u64* size_out);
s32 sceKernelReleaseFlexibleMemory(void* addr, u64 len);

// Mapping, protection and queries.
void* posix_mmap(void* addr, u64 len, s32 prot, s32 flags, s32 fd, s64 offset);
s32 sceKernelMmap(void* addr, u64 len, s32 prot, s32 flags, s32 fd, s64 offset, void** res);
s32 sceKernelMunmap(void* addr, u64 len);
s32 posix_munmap(void* addr, u64 len);
s32 sceKernelMprotect(const void* addr, u64 size, s32 prot);
s32 posix_mprotect(const void* addr, u64 size, s32 prot);
s32 sceKernelMtypeprotect(const void* addr, u64 size, s32 type, s32 prot);
s32 sceKernelBatchMap(OrbisKernelBatchMapEntry* entries, s32 count, s32* done_out);
s32 sceKernelBatchMap2(OrbisKernelBatchMapEntry* entries, s32 count, s32* done_out, s32 flags);
s32 sceKernelReserveVirtualRange(void** addr, u64 len, s32 flags, u64 alignment);
s32 sceKernelVirtualQuery(const void* addr, s32 flags, Core::VirtualQueryInfo* info, u64 info_size);
s32 sceKernelQueryMemoryProtection(void* addr, void** start, void** end, s32* prot);
s32 sceKernelSetVirtualRangeName(const void* addr, u64 len, const char* name);
s32 sceKernelClearVirtualRangeName(const void* addr, u64 len);
s32 sceKernelIsStack(void* addr, void** start, void** end);
s32 sceKernelIsAddressSanitizerEnabled();
s32 posix_mlock(const void* addr, u64 len);
s32 sceKernelMlock(const void* addr, u64 len);
s32 posix_msync(void* addr, u64 len, s32 flags);
void _sceKernelRtldSetApplicationHeapAPI(void* func_table);

// Memory pools and PRT apertures.
s32 sceKernelMemoryPoolExpand(u64 search_start, u64 search_end, u64 len, u64 alignment,
                              u64* phys_addr_out);
s32 sceKernelMemoryPoolReserve(void* addr_in, u64 len, u64 alignment, s32 flags, void** addr_out);
s32 sceKernelMemoryPoolCommit(void* addr, u64 len, s32 type, s32 prot, s32 flags);
s32 sceKernelMemoryPoolDecommit(void* addr, u64 len, s32 flags);
s32 sceKernelMemoryPoolBatch(const OrbisKernelMemoryPoolBatchEntry* entries, s32 count,
                             s32* done_out, s32 flags);
s32 sceKernelMemoryPoolGetBlockStats(void* stats, u64 size);
s32 sceKernelSetPrtAperture(s32 id, u64 address, u64 size);
s32 sceKernelGetPrtAperture(s32 id, u64* address_out, u64* size_out);

/// Reads the game's compiled SDK version for the memory calls (asserting that it can) and
/// registers the memory calls.
void RegisterMemory(Core::Loader::SymbolsResolver* sym);

namespace MemoryDetail {
bool DmemAliasingEnabled();
/// Turns the aliasing switch off again (tests; the game can only turn it on).
void ResetDmemAliasing();
/// Fixed address 0 is refused for games newer than this; older ones get a search.
inline constexpr u32 FixedZeroLastSdk = 0x16FFFFF;
/// Applies the rule to flags; false when the call must fail with EINVAL.
bool ApplyFixedZeroRule(u64 in_addr, s32& flags);
/// Reads a mapping name (at most 31 bytes): 0, or EFAULT for null or unreadable memory (with
/// "name is invalid!") and ENAMETOOLONG for 32 bytes or more (with "name exceeds 32 bytes!").
s32 ReadMappingName(const char* name, std::string& out);
/// addr + len does not wrap the 64-bit space.
bool RangeFits(u64 addr, u64 len);

/// Runs the entries of a batch in order through run, which returns a status; the first
/// non-zero one stops the batch and is returned. The number of entries done before it (or
/// all of them) is written when done_out is not null. A count of 0 or less does nothing; null
/// entries, or entries that would run past the top of the address space, are EINVAL.
template <typename Entry, typename Run>
s32 RunBatch(Entry* entries, s32 count, s32* done_out, Run&& run) {
    s32 done = 0;
    s32 result = 0;
    if (count > 0) {
        if (entries == nullptr ||
            !RangeFits(reinterpret_cast<u64>(entries), static_cast<u64>(count) * sizeof(Entry))) {
            result = static_cast<s32>(0x80020016);
        } else {
            for (; done < count && (result = run(entries[done])) == 0; ++done) {
            }
        }
    }
    if (done_out) {
        *done_out = done;
    }
    return result;
}
} // namespace MemoryDetail

} // namespace Libraries::Kernel
