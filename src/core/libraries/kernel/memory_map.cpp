// Mapping without a memory kind of its own: mmap, unmapping, protection and memory-type changes
// (which tell the renderer the range may have been written), batches, reserved ranges, virtual
// queries and names. mlock, munlock and msync only check their arguments.

#include "common/alignment.h"
#include "common/logging/log.h"
#include "core/guest_copy.h"
#include "core/libraries/kernel/kernel.h"
#include "core/libraries/kernel/memory.h"
#include "core/libraries/kernel/orbis_error.h"
#include "core/linker.h"
#include <optional>

namespace Libraries::Kernel {

namespace {

using Core::MemoryMapFlags;
using Core::MemoryProt;
using Core::VMAType;
using namespace MemoryDetail;

// The 16 KiB page that lengths and addresses are rounded to or tested against here; a length of
// 0x5000 becomes 0x8000 in posix_mmap, while sceKernelReserveVirtualRange refuses it.
constexpr u64 PageSize = 0x4000;
constexpr s32 EINVAL_STATUS = ORBIS_KERNEL_ERROR_EINVAL;

Core::MemoryManager& Memory() {
    return *Core::GetMemoryManager();
}

// The all-ones pointer that mmap returns on failure. It is not null, so a caller that only tests
// for null would take a failure for a mapping; sceKernelMmap compares with this value.
void* const MapFailed = reinterpret_cast<void*>(~0ULL);

// Sets the errno before handing back the failure pointer. sceKernelMmap depends on that pairing:
// when it sees MapFailed it reads the errno to build its status, so a failure path in posix_mmap
// that skipped this helper would report a stale error.
void* MmapFailure(s32 error) {
    SetPosixErrno(error);
    return MapFailed;
}

/// The protection change shared by sceKernelMprotect and sceKernelMtypeprotect (which also
/// sets the memory type behind the range).
s32 ChangeProtection(const void* addr, u64 size, std::optional<s32> type, s32 prot) {
    LOG_INFO(Kernel_Vmm, "called addr = {}, size = {:#x}, prot = {:#x}", addr, size, prot);
    // From here on the covering range is used, not the caller's address and size, so protection,
    // memory type and invalidation apply to the same pages. No range at all means the request
    // cannot be covered and gives EINVAL.
    const auto range = Core::CoverGuestPages(reinterpret_cast<u64>(addr), size);
    if (!range) {
        return EINVAL_STATUS;
    }
    const auto [start, length] = *range;
    // An empty range is a success that changes nothing, and the memory manager is not called for
    // it.
    if (length == 0) {
        return ORBIS_OK;
    }
    auto& memory = Memory();
    // Protection goes first because it is the step that can refuse. When it fails, the memory type
    // has not been touched and nothing has been invalidated.
    if (const s32 result = memory.Protect(start, length, static_cast<MemoryProt>(prot));
        result != ORBIS_OK) {
        return result;
    }
    // Only sceKernelMtypeprotect supplies a type. The optional keeps "leave the type alone" apart
    // from a type whose value is 0.
    if (type) {
        memory.SetDirectMemoryType(start, length, *type);
    }
    memory.InvalidateMemory(start, length);
    return ORBIS_OK;
}

} // namespace

// Validates and rounds the request, then picks the kind of mapping from the flags and lets the
// memory manager place it. Failures leave through MmapFailure, so the caller sees the all-ones
// pointer and an errno, never a kernel status.
void* posix_mmap(void* addr, u64 len, s32 prot, s32 flags, s32 fd, s64 offset) {
    LOG_INFO(Kernel_Vmm,
             "called addr = {}, len = {:#x}, prot = {:#x}, flags = {:#x}, fd = {}, "
             "phys_addr = {:#x}",
             addr, len, prot, flags, fd, offset);
    if (len == 0) {
        LOG_ERROR(Kernel_Vmm, "Invalid length");
        return MmapFailure(Common::CONSOLE_EINVAL);
    }
    const u64 given = reinterpret_cast<u64>(addr);
    const auto aligned_addr = Common::AlignUpChecked(given, PageSize);
    const auto aligned_len = Common::AlignUpChecked(len, PageSize);
    // The checked rounding yields no value when rounding up would pass the top of the 64-bit
    // range. An address or length that close to the end is refused here instead of wrapping round
    // to a small number.
    if (!aligned_addr || !aligned_len) {
        return MmapFailure(Common::CONSOLE_EINVAL);
    }
    // Only a fixed mapping must come in aligned. Without MapFlagFixed the address is rounded up:
    // 0x4001 turns into 0x8000 and is passed on, whereas with the flag the same address gives
    // EINVAL.
    if (*aligned_addr != given && (flags & MapFlagFixed) != 0) {
        LOG_ERROR(Kernel_Vmm, "Misaligned input address");
        return MmapFailure(Common::CONSOLE_EINVAL);
    }

    auto& memory = Memory();
    u64 out = 0;
    s32 status = ORBIS_OK;
    const auto map_flags = static_cast<MemoryMapFlags>(flags);
    // The order of these tests decides when several flags are set: anonymous wins over stack,
    // stack over void, and a file mapping is what remains when none of the three is present. Only
    // the last case uses fd and offset.
    if ((flags & MapFlagAnon) != 0) {
        const VMAType type =
            (flags & MapFlagSystem) != 0 ? VMAType::SystemFlexible : VMAType::Flexible;
        status = memory.MapMemory(&out, *aligned_addr, *aligned_len, static_cast<MemoryProt>(prot),
                                  map_flags, type, "anon");
    } else if ((flags & MapFlagStack) != 0) {
        status = memory.MapMemory(&out, *aligned_addr, *aligned_len, static_cast<MemoryProt>(prot),
                                  map_flags, VMAType::Stack, "anon");
    } else if ((flags & MapFlagVoid) != 0) {
        // A void mapping only reserves addresses, so the caller's prot is ignored and NoAccess is
        // passed in its place.
        status = memory.MapMemory(&out, *aligned_addr, *aligned_len, MemoryProt::NoAccess,
                                  map_flags, VMAType::Reserved, "anon");
    } else {
        status = memory.MapFile(&out, *aligned_addr, *aligned_len, static_cast<MemoryProt>(prot),
                                map_flags, fd, offset);
    }
    if (status != ORBIS_OK) {
        // Turns a kernel status back into a plain errno by removing the 0x80020000 base, so
        // 0x80020016 becomes 22. The subtraction is done unsigned because the status is negative
        // as an s32.
        const s32 error = static_cast<s32>(static_cast<u32>(status) - 0x80020000u);
        LOG_ERROR(Kernel_Vmm, "error = {}", error);
        return MmapFailure(error);
    }
    LOG_INFO(Kernel_Vmm, "addr_out = {}", reinterpret_cast<void*>(out));
    return reinterpret_cast<void*>(out);
}

// The same mapping with a status as the result and the address written through res. A null res is
// refused before anything is mapped, so that case leaves nothing to undo.
s32 sceKernelMmap(void* addr, u64 len, s32 prot, s32 flags, s32 fd, s64 offset, void** res) {
    if (res == nullptr) {
        return EINVAL_STATUS;
    }
    void* const mapped = posix_mmap(addr, len, prot, flags, fd, offset);
    if (mapped == MapFailed) {
        // posix_mmap has just stored the errno, and nothing may run between the two that could
        // change it.
        return ErrnoToStatus(*__Error());
    }
    if (!Core::WriteGuestRecord(res, mapped)) {
        // A mapping the game never learnt of is not kept.
        posix_munmap(mapped, len);
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    return ORBIS_OK;
}

s32 sceKernelMunmap(void* addr, u64 len) {
    LOG_INFO(Kernel_Vmm, "addr = {}, len = {:#x}", addr, len);
    // Zero length and a range that does not fit the address space are refused here. Address and
    // length then go on as given, without the rounding posix_mmap does.
    if (len == 0 || !RangeFits(reinterpret_cast<u64>(addr), len)) {
        return EINVAL_STATUS;
    }
    return Memory().UnmapMemory(reinterpret_cast<u64>(addr), len);
}

s32 posix_munmap(void* addr, u64 len) {
    const s32 result = sceKernelMunmap(addr, len);
    // Error statuses have the top bit set, so they are negative as s32: 0x80020016 is -2147352554.
    // That is why a test for less than zero finds them.
    if (result < 0) {
        LOG_ERROR(Kernel_Pthread, "posix_munmap: error = {}", result);
    }
    return StatusToPosixResult(result);
}

s32 sceKernelMprotect(const void* addr, u64 size, s32 prot) {
    return ChangeProtection(addr, size, std::nullopt, prot);
}

s32 posix_mprotect(const void* addr, u64 size, s32 prot) {
    return StatusToPosixResult(sceKernelMprotect(addr, size, prot));
}

s32 sceKernelMtypeprotect(const void* addr, u64 size, s32 type, s32 prot) {
    return ChangeProtection(addr, size, type, prot);
}

s32 sceKernelBatchMap(OrbisKernelBatchMapEntry* entries, s32 count, s32* done_out) {
    // The older form is the second one with the flags fixed to MapFlagFixed, so its map operations
    // must land on the addresses named in the entries.
    return sceKernelBatchMap2(entries, count, done_out, MapFlagFixed);
}

// Runs each entry through the public call for its operation, so an entry meets the same checks as
// a direct call. The flags apply to the two map operations, 0 and 3; unmapping and the protection
// changes do not take them.
s32 sceKernelBatchMap2(OrbisKernelBatchMapEntry* entries, s32 count, s32* done_out, s32 flags) {
    return RunBatch(entries, count, done_out, [flags](OrbisKernelBatchMapEntry& entry) {
        // Checked before the switch, which has no default case: an operation outside 0 to 4 would
        // otherwise leave result at ORBIS_OK and count as done.
        if (entry.length == 0 || entry.operation < 0 || entry.operation > 4) {
            return EINVAL_STATUS;
        }
        // Points at the entry's own start field, so a map operation reads the wanted address from
        // the entry and has the same field as its output.
        void** const in_out = reinterpret_cast<void**>(&entry.start);
        void* const start = reinterpret_cast<void*>(entry.start);
        s32 result = ORBIS_OK;
        switch (entry.operation) {
        case 0:
            result = sceKernelMapNamedDirectMemory(in_out, entry.length, entry.protection, flags,
                                                   entry.offset, 0, "anon");
            break;
        case 1:
            result = sceKernelMunmap(start, entry.length);
            break;
        case 2:
            result = sceKernelMprotect(start, entry.length, entry.protection);
            break;
        case 3:
            result = sceKernelMapNamedFlexibleMemory(in_out, entry.length, entry.protection, flags,
                                                     "anon");
            break;
        case 4:
            result = sceKernelMtypeprotect(start, entry.length, entry.type, entry.protection);
            break;
        }
        if (result != ORBIS_OK) {
            LOG_ERROR(Kernel_Vmm, "failed with error code {:#x}", static_cast<u32>(result));
        }
        return result;
    });
}

s32 sceKernelReserveVirtualRange(void** addr, u64 len, s32 flags, u64 alignment) {
    // The log line runs before the null check below, hence its own test of addr before reading
    // through it.
    LOG_INFO(Kernel_Vmm, "addr = {}, len = {:#x}, flags = {:#x}, alignment = {:#x}",
             addr ? *addr : nullptr, len, flags, alignment);
    if (addr == nullptr) {
        LOG_ERROR(Kernel_Vmm, "Address is invalid!");
        return EINVAL_STATUS;
    }
    if (len == 0 || !Common::IsAligned(len, PageSize)) {
        LOG_ERROR(Kernel_Vmm, "Map size is either zero or not 16KB aligned!");
        return EINVAL_STATUS;
    }
    // Zero means no particular alignment. Otherwise it must be a power of two, a multiple of 16
    // KiB and at most 2 GiB: 0x8000 passes, 0x2000 is too small, and 0xC000 is a multiple but not
    // a power of two.
    if (alignment != 0 && (!Common::IsPow2(alignment) || !Common::IsAligned(alignment, PageSize) ||
                           alignment > 0x80000000ULL)) {
        LOG_ERROR(Kernel_Vmm, "Alignment value is invalid!");
        return EINVAL_STATUS;
    }
    // addr is both input and output. The wanted address is taken out first, because the mapping
    // call receives the same pointer as the place for its result.
    const u64 in_addr = reinterpret_cast<u64>(*addr);
    if (!ApplyFixedZeroRule(in_addr, flags)) {
        return EINVAL_STATUS;
    }
    const s32 result =
        Memory().MapMemory(reinterpret_cast<u64*>(addr), in_addr, len, MemoryProt::NoAccess,
                           static_cast<MemoryMapFlags>(flags), VMAType::Reserved, "anon", false,
                           Core::InvalidAddress, alignment);
    if (result != ORBIS_OK) {
        return result;
    }
    LOG_INFO(Kernel_Vmm, "out_addr = {}", *addr);
    return ORBIS_OK;
}

s32 sceKernelVirtualQuery(const void* addr, s32 flags, Core::VirtualQueryInfo* info,
                          u64 info_size) {
    LOG_INFO(Kernel_Vmm, "called addr = {}, flags = {:#x}", addr, flags);
    if (info == nullptr) {
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    // Filled under the mapping gate in host memory, copied out after it is released. The
    // caller's record is read first: the query leaves bits of it as they were.
    Core::VirtualQueryInfo record;
    if (!Core::ReadGuestRecord(info, record)) {
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    const s32 result = Memory().VirtualQuery(reinterpret_cast<u64>(addr), flags, &record);
    // A failed query returns before the copy out, so the caller's record stays as it was.
    if (result != ORBIS_OK) {
        return result;
    }
    return Core::WriteGuestRecord(info, record) ? ORBIS_OK : ORBIS_KERNEL_ERROR_EFAULT;
}

s32 sceKernelQueryMemoryProtection(void* addr, void** start, void** end, s32* prot) {
    return Memory().QueryProtection(reinterpret_cast<u64>(addr), reinterpret_cast<u64*>(start),
                                    reinterpret_cast<u64*>(end),
                                    reinterpret_cast<MemoryProt*>(prot));
}

s32 sceKernelSetVirtualRangeName(const void* addr, u64 len, const char* name) {
    std::string text;
    // The name is read before the range is checked, so a bad name is reported ahead of a bad
    // range.
    if (const s32 status = ReadMappingName(name, text); status != ORBIS_OK) {
        return status;
    }
    if (!RangeFits(reinterpret_cast<u64>(addr), len)) {
        return EINVAL_STATUS;
    }
    Memory().NameVirtualRange(reinterpret_cast<u64>(addr), len, text);
    return ORBIS_OK;
}

s32 sceKernelClearVirtualRangeName(const void* addr, u64 len) {
    if (!RangeFits(reinterpret_cast<u64>(addr), len)) {
        return EINVAL_STATUS;
    }
    // Clearing goes through the same call as naming, after the same range check.
    Memory().NameVirtualRange(reinterpret_cast<u64>(addr), len, "");
    return ORBIS_OK;
}

s32 sceKernelIsStack(void* addr, void** start, void** end) {
    LOG_DEBUG(Kernel_Vmm, "called, addr = {}", addr);
    return Memory().IsStack(reinterpret_cast<u64>(addr), reinterpret_cast<u64*>(start),
                            reinterpret_cast<u64*>(end));
}

s32 sceKernelIsAddressSanitizerEnabled() {
    LOG_DEBUG(Kernel, "called");
    return 0;
}

s32 posix_mlock(const void* addr, u64 len) {
    if (addr == nullptr || len == 0 || !RangeFits(reinterpret_cast<u64>(addr), len)) {
        SetPosixErrno(Common::CONSOLE_EINVAL);
        return -1;
    }
    LOG_DEBUG(Kernel_Vmm, "(STUBBED) addr = {}, len = {:#x}", addr, len);
    return 0;
}

s32 sceKernelMlock(const void* addr, u64 len) {
    if (posix_mlock(addr, len) != 0) {
        // The errno is saved before the log call, so the logged value and the returned status come
        // from the same error.
        const s32 error = *__Error();
        LOG_ERROR(Kernel_Vmm, "addr = {}, len = {:#x}, error = {:#x}", addr, len, error);
        return ErrnoToStatus(error);
    }
    return ORBIS_OK;
}

s32 posix_msync(void* addr, u64 len, s32 flags) {
    LOG_ERROR(Kernel_Vmm, "(STUBBED) called, addr = {}, len = {:#x}, flags = {}", addr, len, flags);
    return 0;
}

void _sceKernelRtldSetApplicationHeapAPI(void* func_table) {
    // The table is handed to the linker as a plain address; nothing is read from it here.
    Core::Linker::Instance()->SetHeapApi(reinterpret_cast<u64>(func_table));
}

} // namespace Libraries::Kernel
