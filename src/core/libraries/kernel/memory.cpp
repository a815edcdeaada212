// Direct and flexible memory: allocation, queries and release of direct memory, the direct and
// flexible mapping calls, and the registration of every memory call. Releasing flexible memory
// punches the pages out of the backing: they stay mapped and read as zero afterwards.

#include "core/libraries/kernel/memory.h"

#include "common/alignment.h"
#include "common/assert.h"
#include "common/logging/log.h"
#include "core/guest_copy.h"
#include "core/guest_string.h"
#include "core/libraries/kernel/orbis_error.h"
#include "core/libraries/kernel/process.h"
#include "core/libraries/libs.h"
#include <atomic>

namespace Libraries::Kernel {

namespace {

using Core::MemoryMapFlags;
using Core::MemoryProt;
using Core::VMAType;

// The 16 KiB granule every length, physical offset and flexible release address here is tested
// against. 0x8000 passes as two pages, while 0x6000 is refused.
constexpr u64 PageSize = 0x4000;
// Tested against prot by the two direct mapping calls, which answer it with different errors.
// MapFlexible hands prot to the memory manager without testing this bit.
constexpr s32 ExecuteBit = 0x4;
// Lowest SDK version for which sceKernelMapNamedDirectMemory asks the manager for its extra check.
// sceKernelMapDirectMemory2 does not look at it.
constexpr u32 DirectCheckSdk = 0x2500000;
constexpr s32 EINVAL_STATUS = ORBIS_KERNEL_ERROR_EINVAL;

// Written by RegisterMemory before the game runs; plain reads afterwards.
u32 g_sdk_version = 0xFFFFFFFF;
// Set by sceKernelEnableDmemAliasing and read by both direct mapping calls, possibly on different
// threads. Relaxed order is enough because no other data is published through the flag: a mapping
// racing with the switch sees either the old or the new value.
std::atomic<bool> g_dmem_aliasing{false};

Core::MemoryManager& Memory() {
    return *Core::GetMemoryManager();
}

// Zero counts as a multiple, so a caller that must refuse an empty length has to test for zero
// itself. ReleaseDirect relies on this to let a zero length through to its own early success.
bool IsPageMultiple(u64 value) {
    return Common::IsAligned(value, PageSize);
}

/// The game's in/out address word for a log line (null when it cannot be read).
const void* InAddress(void** addr) {
    // The mapping calls use this in their first log line, before they have tested addr, so it has
    // to cope with a null or unreadable pointer. The value is for display only; the calls read the
    // word again through ReadAddressWord before they act on it.
    void* value = nullptr;
    return addr && Core::ReadGuestRecord(addr, value) ? value : nullptr;
}

/// Reads the game's in/out address word; false when it cannot be read.
bool ReadAddressWord(void** addr, u64& value) {
    return Core::ReadGuestRecord(reinterpret_cast<const u64*>(addr), value);
}

/// Writes the mapped address back to the game's word after the mapping is made (no lock of
/// the memory manager held); a mapping whose address cannot be written is not kept.
s32 WriteMappedAddress(void** addr, u64 mapped, u64 len, s32 result) {
    // A failed mapping leaves the game's address word as it was, and the manager's own status is
    // passed on unchanged.
    if (result != ORBIS_OK) {
        return result;
    }
    // The mapping already exists at this point. If the game cannot be told where it is, it could
    // never unmap it, so the same address and length are undone before EFAULT is returned.
    if (!Core::WriteGuestRecord(reinterpret_cast<u64*>(addr), mapped)) {
        Memory().UnmapMemory(mapped, len);
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    return ORBIS_OK;
}

} // namespace

namespace MemoryDetail {

bool DmemAliasingEnabled() {
    return g_dmem_aliasing.load(std::memory_order_relaxed);
}

void ResetDmemAliasing() {
    g_dmem_aliasing.store(false, std::memory_order_relaxed);
}

// Only address 0 together with the fixed flag is affected. With SDK 0x1700000 the call is refused,
// since that is above 0x16FFFFF; with SDK 0x1600000, flags 0x12 become 0x02 and the manager picks
// the address. The flags are changed in place, so callers must apply this before they pass them to
// MapMemory.
bool ApplyFixedZeroRule(u64 in_addr, s32& flags) {
    if (in_addr != 0 || (flags & MapFlagFixed) == 0) {
        return true;
    }
    if (g_sdk_version > FixedZeroLastSdk) {
        return false;
    }
    flags &= ~MapFlagFixed;
    return true;
}

// The limit of 31 leaves room for the terminator in a 32-byte name: 31 characters are accepted, 32
// are too long. The output is assigned only on success, so after an error the caller's string
// keeps its former contents.
s32 ReadMappingName(const char* name, std::string& out) {
    const auto text = Core::CopyGuestString(name, 31);
    if (text.status == Core::GuestStringStatus::Fault) {
        LOG_ERROR(Kernel_Vmm, "name is invalid!");
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    if (text.status == Core::GuestStringStatus::TooLong) {
        LOG_ERROR(Kernel_Vmm, "name exceeds 32 bytes!");
        return ErrnoToStatus(Common::CONSOLE_ENAMETOOLONG);
    }
    out = text.text;
    return ORBIS_OK;
}

// Only the sum is tested, so a range whose end is exactly 2^64 does not fit: 0xFFFFFFFFFFFFC000
// plus 0x4000 wraps to 0 and gives false.
bool RangeFits(u64 addr, u64 len) {
    return Common::CheckedAdd(addr, len).has_value();
}

} // namespace MemoryDetail

using namespace MemoryDetail;

u64 sceKernelGetDirectMemorySize() {
    return Memory().GetTotalDirectSize();
}

s32 sceKernelAllocateDirectMemory(s64 search_start, s64 search_end, u64 len, u64 alignment,
                                  s32 memory_type, s64* phys_addr_out) {
    // Tested while the values are still signed. After the cast to u64 below, a negative bound
    // would look like a huge valid offset.
    if (search_start < 0 || search_end < 0) {
        LOG_ERROR(Kernel_Vmm, "Invalid parameters!");
        return EINVAL_STATUS;
    }
    if (len == 0 || !IsPageMultiple(len)) {
        LOG_ERROR(Kernel_Vmm, "Length {:#x} is invalid!", len);
        return EINVAL_STATUS;
    }
    // An alignment of 0 passes here and reaches the manager as 0.
    if (!IsPageMultiple(alignment)) {
        LOG_ERROR(Kernel_Vmm, "Alignment {:#x} is invalid!", alignment);
        return EINVAL_STATUS;
    }
    if (memory_type < 0 || memory_type > 10) {
        LOG_ERROR(Kernel_Vmm, "Memory type {:#x} is invalid!", memory_type);
        return EINVAL_STATUS;
    }
    // Refused before anything is allocated, so this path has nothing to give back. A pointer that
    // is not null but cannot be written is only found after the allocation and gives EFAULT
    // instead.
    if (phys_addr_out == nullptr) {
        LOG_ERROR(Kernel_Vmm, "Result physical address pointer is null!");
        return EINVAL_STATUS;
    }
    const u64 start = static_cast<u64>(search_start);
    const u64 end = static_cast<u64>(search_end);
    // The first comparison must come first: it guarantees that end - start cannot wrap below zero.
    // For start 0x10000, end 0x18000 and len 0xC000 the window is 0x8000, which is too small. This
    // yields EAGAIN, the same status as a window that is large enough but has no free block, so a
    // game cannot tell the two apart.
    if (end <= start || end - start < len || end < len) {
        LOG_ERROR(Kernel_Vmm,
                  "Provided address range is too small! searchStart = {:#x}, searchEnd = {:#x}, "
                  "length = {:#x}",
                  start, end, len);
        return ORBIS_KERNEL_ERROR_EAGAIN;
    }
    const u64 phys = Memory().Allocate(start, end, len, alignment, memory_type);
    if (phys == Core::InvalidAddress) {
        return ORBIS_KERNEL_ERROR_EAGAIN;
    }
    if (!Core::WriteGuestRecord(phys_addr_out, static_cast<s64>(phys))) {
        // The game cannot learn where the memory is: it goes back.
        Memory().Free(phys, len);
        LOG_ERROR(Kernel_Vmm, "Result physical address pointer {} is not writable",
                  fmt::ptr(phys_addr_out));
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    LOG_INFO(Kernel_Vmm,
             "searchStart = {:#x}, searchEnd = {:#x}, len = {:#x}, alignment = {:#x}, "
             "memoryType = {:#x}, physAddrOut = {:#x}",
             start, end, len, alignment, memory_type, phys);
    return ORBIS_OK;
}

// The search window is all of direct memory, from 0 to its total size. Every argument check
// happens in the called function, so a page-multiple length larger than the total ends as EAGAIN
// there, not as EINVAL.
s32 sceKernelAllocateMainDirectMemory(u64 len, u64 alignment, s32 memory_type, s64* phys_addr_out) {
    return sceKernelAllocateDirectMemory(0, static_cast<s64>(Memory().GetTotalDirectSize()), len,
                                         alignment, memory_type, phys_addr_out);
}

s32 sceKernelAvailableDirectMemorySize(s64 search_start, s64 search_end, u64 alignment,
                                       s64* phys_addr_out, u64* size_out) {
    LOG_INFO(Kernel_Vmm, "called searchStart = {:#x}, searchEnd = {:#x}, alignment = {:#x}",
             search_start, search_end, alignment);
    if (phys_addr_out == nullptr || size_out == nullptr) {
        return EINVAL_STATUS;
    }
    // The manager fills these locals, and the game's pointers are touched only through the guarded
    // writes below.
    u64 phys = 0;
    u64 size = 0;
    const s32 result = Memory().DirectQueryAvailable(
        static_cast<u64>(search_start), static_cast<u64>(search_end), alignment, &phys, &size);
    // Tested before the manager's result is considered: when no free block is found the call
    // reports ENOMEM, whatever status the query returned. The game's outputs are then left alone.
    if (size == 0) {
        return ORBIS_KERNEL_ERROR_ENOMEM;
    }
    // The address is written first. If only the size cannot be written, the call returns EFAULT
    // with the address already stored.
    if (!Core::WriteGuestRecord(phys_addr_out, static_cast<s64>(phys)) ||
        !Core::WriteGuestRecord(size_out, size)) {
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    return result;
}

namespace {

// Both release calls come through here and differ in two ways: the checked flag is passed to the
// manager, and only the checked call reports the manager's status. The unchecked one returns
// success even if Free failed.
s32 ReleaseDirect(s64 start, u64 len, bool checked) {
    LOG_INFO(Kernel_Vmm, "called start = {:#x}, len = {:#x}", start, len);
    if (!IsPageMultiple(static_cast<u64>(start)) || !IsPageMultiple(len)) {
        LOG_ERROR(Kernel_Vmm, "Misaligned start or length, start = {:#x}, length = {:#x}", start,
                  len);
        return EINVAL_STATUS;
    }
    // This comes after the alignment test, so a start of 0x2000 with length 0 is still EINVAL,
    // while 0x4000 with length 0 succeeds without reaching the manager.
    if (len == 0) {
        return ORBIS_OK;
    }
    const s32 result = Memory().Free(static_cast<u64>(start), len, checked);
    return checked ? result : ORBIS_OK;
}

} // namespace

s32 sceKernelCheckedReleaseDirectMemory(s64 start, u64 len) {
    return ReleaseDirect(start, len, true);
}

s32 sceKernelReleaseDirectMemory(s64 start, u64 len) {
    return ReleaseDirect(start, len, false);
}

s32 sceKernelDirectMemoryQuery(s64 offset, s32 flags, Core::DirectMemoryQueryInfo* info,
                               u64 info_size) {
    LOG_INFO(Kernel_Vmm, "called offset = {:#x}, flags = {:#x}", offset, flags);
    if (info == nullptr) {
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    // Only a flags value of exactly 1 passes true; it is not a bit test, so 3 passes false.
    return Memory().DirectMemoryQuery(static_cast<u64>(offset), flags == 1, info);
}

s32 sceKernelGetDirectMemoryType(u64 addr, s32* type_out, u64* start_out, u64* end_out) {
    LOG_WARNING(Kernel_Vmm, "called, direct memory addr = {:#x}", addr);
    return Memory().GetDirectMemoryType(addr, type_out, start_out, end_out);
}

// Affects only direct mappings made afterwards: both direct mapping calls drop their check once
// the flag is set. Existing mappings are not revisited, and repeated calls change nothing.
s32 sceKernelEnableDmemAliasing() {
    LOG_DEBUG(Kernel_Vmm, "called");
    g_dmem_aliasing.store(true, std::memory_order_relaxed);
    return ORBIS_OK;
}

namespace {

/// The length, direct offset and alignment checks both direct mapping calls share.
s32 CheckDirectMapping(u64 len, s64 phys_addr, u64 alignment) {
    if (len == 0 || !IsPageMultiple(len)) {
        LOG_ERROR(Kernel_Vmm, "Map size is either zero or not 16KB aligned!");
        return EINVAL_STATUS;
    }
    if (!IsPageMultiple(static_cast<u64>(phys_addr))) {
        LOG_ERROR(Kernel_Vmm, "Start address is not 16KB aligned!");
        return EINVAL_STATUS;
    }
    // Three kinds of alignment are accepted: 0, any power of two even below a page such as 0x1000,
    // and any page multiple such as 0xC000. A value like 0x6000 is neither and is refused.
    if (alignment != 0 && !Common::IsPow2(alignment) && !IsPageMultiple(alignment)) {
        LOG_ERROR(Kernel_Vmm, "Alignment value is invalid!");
        return EINVAL_STATUS;
    }
    return ORBIS_OK;
}

// A null address pointer is EINVAL in all mapping calls, whereas a pointer that is set but cannot
// be read is EFAULT from the later ReadAddressWord.
s32 NullAddressPointer() {
    LOG_ERROR(Kernel_Vmm, "Address is invalid!");
    return EINVAL_STATUS;
}

} // namespace

// The order of the checks decides which error a call with several bad arguments gets: address
// pointer, length, offset and alignment, name, execute permission, address word, then the
// fixed-zero rule. Moving one changes the status a game sees.
s32 sceKernelMapNamedDirectMemory(void** addr, u64 len, s32 prot, s32 flags, s64 phys_addr,
                                  u64 alignment, const char* name) {
    // This copy serves the log line only, and null is shown as empty text. A bad name is not
    // refused until ReadMappingName below, after the pointer and range checks.
    const auto shown = name ? Core::CopyGuestString(name, 31).text : std::string{};
    LOG_INFO(Kernel_Vmm,
             "in_addr = {}, len = {:#x}, prot = {:#x}, flags = {:#x}, phys_addr = {:#x}, "
             "alignment = {:#x}, name = '{}'",
             InAddress(addr), len, prot, flags, phys_addr, alignment, shown);
    if (addr == nullptr) {
        return NullAddressPointer();
    }
    if (const s32 status = CheckDirectMapping(len, phys_addr, alignment); status != ORBIS_OK) {
        return status;
    }
    std::string mapping_name;
    if (const s32 status = ReadMappingName(name, mapping_name); status != ORBIS_OK) {
        return status;
    }
    if ((prot & ExecuteBit) != 0) {
        LOG_ERROR(Kernel_Vmm, "Executable permissions are not allowed.");
        return ErrnoToStatus(Common::CONSOLE_EACCES);
    }
    u64 in_addr = 0;
    if (!ReadAddressWord(addr, in_addr)) {
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    // Must run before the flags are cast for MapMemory, because it may clear the fixed bit in
    // them.
    if (!ApplyFixedZeroRule(in_addr, flags)) {
        return EINVAL_STATUS;
    }
    // All three conditions must hold. At SDK 0x2500000 with flags 0x10 and aliasing off the check
    // is on; adding 0x400 to the flags, enabling aliasing, or an SDK of 0x2000000 each turns it
    // off.
    const bool check =
        (flags & MapFlagNoCheck) == 0 && !DmemAliasingEnabled() && g_sdk_version >= DirectCheckSdk;
    u64 mapped = 0;
    const s32 result = Memory().MapMemory(
        &mapped, in_addr, len, static_cast<MemoryProt>(prot),
        static_cast<MemoryMapFlags>(flags), VMAType::Direct, mapping_name, check,
        static_cast<u64>(phys_addr), alignment);
    LOG_INFO(Kernel_Vmm, "out_addr = {:#x}", mapped);
    return WriteMappedAddress(addr, mapped, len, result);
}

// The literal name takes the same route as one from the game, ReadMappingName included, so this
// call shares every check and status with the named one.
s32 sceKernelMapDirectMemory(void** addr, u64 len, s32 prot, s32 flags, s64 phys_addr,
                             u64 alignment) {
    return sceKernelMapNamedDirectMemory(addr, len, prot, flags, phys_addr, alignment, "anon");
}

// Close to the named call but with its own rules: an executable protection gives EINVAL instead of
// EACCES, ApplyFixedZeroRule is not applied, and the manager's check depends on the aliasing
// switch alone, not on MapFlagNoCheck or the SDK version. It also sets the memory type of the new
// mapping.
s32 sceKernelMapDirectMemory2(void** addr, u64 len, s32 type, s32 prot, s32 flags, s64 phys_addr,
                              u64 alignment) {
    LOG_INFO(Kernel_Vmm,
             "in_addr = {}, len = {:#x}, prot = {:#x}, flags = {:#x}, phys_addr = {:#x}, "
             "alignment = {:#x}",
             InAddress(addr), len, prot, flags, phys_addr, alignment);
    if (addr == nullptr) {
        return NullAddressPointer();
    }
    if (const s32 status = CheckDirectMapping(len, phys_addr, alignment); status != ORBIS_OK) {
        return status;
    }
    if ((prot & ExecuteBit) != 0) {
        LOG_ERROR(Kernel_Vmm, "Executable permissions are not allowed.");
        return EINVAL_STATUS;
    }
    u64 in_addr = 0;
    if (!ReadAddressWord(addr, in_addr)) {
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    u64 out = 0;
    const s32 result = Memory().MapMemory(
        &out, in_addr, len, static_cast<MemoryProt>(prot),
        static_cast<MemoryMapFlags>(flags), VMAType::Direct, "anon", !DmemAliasingEnabled(),
        static_cast<u64>(phys_addr), alignment);
    // Leaves before the type is set, since without a mapping there is no address in out to apply
    // it to.
    if (result != ORBIS_OK) {
        return result;
    }
    // The type is set before the address is written back, so by the time the game can read the
    // address from its word this step has been done.
    Memory().SetDirectMemoryType(out, len, type);
    LOG_INFO(Kernel_Vmm, "out_addr = {:#x}", out);
    return WriteMappedAddress(addr, out, len, result);
}

namespace {

// Serves the three flexible mapping calls. The type goes to the manager and also decides whether
// the fixed-zero rule runs before or after the name is read; the other steps are the same for both
// types.
s32 MapFlexible(void** addr, u64 len, s32 prot, s32 flags, const char* name, VMAType type) {
    const auto shown = name ? Core::CopyGuestString(name, 31).text : std::string{};
    LOG_INFO(Kernel_Vmm, "in_addr = {}, len = {:#x}, prot = {:#x}, flags = {:#x}, name = '{}'",
             InAddress(addr), len, prot, flags, shown);
    if (addr == nullptr) {
        return NullAddressPointer();
    }
    if (len == 0 || !IsPageMultiple(len)) {
        LOG_ERROR(Kernel_Vmm, "len is 0 or not 16kb multiple");
        return EINVAL_STATUS;
    }
    // ReadMappingName would refuse null too, but only later. Testing here makes a null name give
    // EFAULT ahead of the system variant's EINVAL for fixed address 0.
    if (name == nullptr) {
        LOG_ERROR(Kernel_Vmm, "name is invalid!");
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    u64 in_addr = 0;
    if (!ReadAddressWord(addr, in_addr)) {
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    std::string mapping_name;
    // The system variant applies the fixed-address rule before it looks at the name's length.
    if (type == VMAType::SystemFlexible && !ApplyFixedZeroRule(in_addr, flags)) {
        return EINVAL_STATUS;
    }
    if (const s32 status = ReadMappingName(name, mapping_name); status != ORBIS_OK) {
        return status;
    }
    // The two type tests exclude each other, so the rule runs once per call. With a 40-character
    // name and fixed address 0 at SDK 0x1700000, the ordinary variant has already returned
    // ENAMETOOLONG above, while the system variant returned EINVAL.
    if (type == VMAType::Flexible && !ApplyFixedZeroRule(in_addr, flags)) {
        return EINVAL_STATUS;
    }
    u64 mapped = 0;
    // No check flag, physical offset or alignment is given, so MapMemory's default arguments
    // apply; those belong to direct mappings.
    const s32 result = Memory().MapMemory(&mapped, in_addr, len, static_cast<MemoryProt>(prot),
                                          static_cast<MemoryMapFlags>(flags), type, mapping_name);
    LOG_INFO(Kernel_Vmm, "out_addr = {:#x}", mapped);
    return WriteMappedAddress(addr, mapped, len, result);
}

} // namespace

s32 sceKernelMapNamedFlexibleMemory(void** addr, u64 len, s32 prot, s32 flags, const char* name) {
    return MapFlexible(addr, len, prot, flags, name, VMAType::Flexible);
}

s32 sceKernelMapFlexibleMemory(void** addr, u64 len, s32 prot, s32 flags) {
    return MapFlexible(addr, len, prot, flags, "anon", VMAType::Flexible);
}

s32 sceKernelMapNamedSystemFlexibleMemory(void** addr, u64 len, s32 prot, s32 flags,
                                          const char* name) {
    return MapFlexible(addr, len, prot, flags, name, VMAType::SystemFlexible);
}

// A null pointer is EINVAL, and one that cannot be written is EFAULT. The size is a snapshot:
// another thread may map or release flexible memory before the game uses it.
s32 sceKernelAvailableFlexibleMemorySize(u64* size_out) {
    if (size_out == nullptr) {
        return EINVAL_STATUS;
    }
    const u64 size = Memory().GetAvailableFlexibleSize();
    LOG_INFO(Kernel_Vmm, "called size = {:#x}", size);
    return Core::WriteGuestRecord(size_out, size) ? ORBIS_OK : ORBIS_KERNEL_ERROR_EFAULT;
}

s32 sceKernelConfiguredFlexibleMemorySize(u64* size_out) {
    if (size_out == nullptr) {
        return EINVAL_STATUS;
    }
    return Core::WriteGuestRecord(size_out, Memory().GetTotalFlexibleSize())
               ? ORBIS_OK
               : ORBIS_KERNEL_ERROR_EFAULT;
}

// Stricter than the direct release: a zero length is an error here, not a success, and so is
// address 0, which the page test alone would let through.
s32 sceKernelReleaseFlexibleMemory(void* addr, u64 len) {
    const u64 address = reinterpret_cast<u64>(addr);
    if (address == 0 || len == 0 || !IsPageMultiple(address) || !IsPageMultiple(len)) {
        return EINVAL_STATUS;
    }
    LOG_DEBUG(Kernel_Vmm, "addr = {}, len = {:#x}", addr, len);
    return Memory().ReleaseFlexible(address, len);
}

// Has to run before any mapping call relies on the SDK version. Until then g_sdk_version holds its
// largest value, so the fixed-zero rule would refuse and the direct check would apply as for the
// newest SDK.
void RegisterMemory(Core::Loader::SymbolsResolver* sym) {
    s32 sdk = 0;
    ASSERT_MSG(GetCompiledSdkVersion(&sdk) == ORBIS_OK, "Failed to get compiled SDK verision.");
    // Stored unsigned to match the unsigned limits it is compared with.
    g_sdk_version = static_cast<u32>(sdk);

    // clang-format off
    static const Export Kernel[] = {
        LIB_FUNCTION(sceKernelGetDirectMemorySize),
        LIB_FUNCTION(sceKernelAllocateDirectMemory),
        LIB_FUNCTION(sceKernelAllocateMainDirectMemory),
        LIB_FUNCTION(sceKernelAvailableDirectMemorySize),
        LIB_FUNCTION(sceKernelCheckedReleaseDirectMemory),
        LIB_FUNCTION(sceKernelReleaseDirectMemory),
        LIB_FUNCTION(sceKernelDirectMemoryQuery),
        LIB_FUNCTION(sceKernelGetDirectMemoryType),
        LIB_FUNCTION(sceKernelEnableDmemAliasing),
        LIB_FUNCTION(sceKernelMapNamedDirectMemory),
        LIB_FUNCTION(sceKernelMapDirectMemory),
        LIB_FUNCTION(sceKernelMapDirectMemory2),
        LIB_FUNCTION(sceKernelMapNamedFlexibleMemory),
        LIB_FUNCTION(sceKernelMapFlexibleMemory),
        LIB_FUNCTION(sceKernelMapNamedSystemFlexibleMemory),
        LIB_FUNCTION(sceKernelAvailableFlexibleMemorySize),
        LIB_FUNCTION(sceKernelConfiguredFlexibleMemorySize),
        LIB_FUNCTION(sceKernelReleaseFlexibleMemory),
        LIB_FUNCTION(sceKernelMmap),
        LIB_FUNCTION(sceKernelMunmap),
        LIB_FUNCTION(sceKernelMprotect),
        LIB_FUNCTION(sceKernelMtypeprotect),
        LIB_FUNCTION(sceKernelBatchMap),
        LIB_FUNCTION(sceKernelBatchMap2),
        LIB_FUNCTION(sceKernelReserveVirtualRange),
        LIB_FUNCTION(sceKernelVirtualQuery),
        LIB_FUNCTION(sceKernelQueryMemoryProtection),
        LIB_FUNCTION(sceKernelSetVirtualRangeName),
        LIB_FUNCTION(sceKernelClearVirtualRangeName),
        LIB_FUNCTION(sceKernelIsStack),
        LIB_FUNCTION(sceKernelIsAddressSanitizerEnabled),
        LIB_FUNCTION(sceKernelMlock),
        LIB_NAMED("sceKernelMunlock", sceKernelMlock),
        LIB_FUNCTION(_sceKernelRtldSetApplicationHeapAPI),
        LIB_FUNCTION(sceKernelMemoryPoolExpand),
        LIB_FUNCTION(sceKernelMemoryPoolReserve),
        LIB_FUNCTION(sceKernelMemoryPoolCommit),
        LIB_FUNCTION(sceKernelMemoryPoolDecommit),
        LIB_FUNCTION(sceKernelMemoryPoolBatch),
        LIB_FUNCTION(sceKernelMemoryPoolGetBlockStats),
        LIB_FUNCTION(sceKernelSetPrtAperture),
        LIB_FUNCTION(sceKernelGetPrtAperture),
    };
    // These names go into two libraries, so they are kept apart from the table above. The lock and
    // unlock names share one handler, as sceKernelMlock and sceKernelMunlock do.
    static const Export Both[] = {
        LIB_NAMED("mmap",    posix_mmap),
        LIB_NAMED("munmap",  posix_munmap),
        LIB_NAMED("mprotect", posix_mprotect),
        LIB_NAMED("mlock",   posix_mlock),
        LIB_NAMED("munlock", posix_mlock),
        LIB_NAMED("msync",   posix_msync),
    };
    // Also listed in the main table, so the game reaches the same function, and the same switch,
    // through either library name.
    static const Export Aliasing[] = {
        LIB_FUNCTION(sceKernelEnableDmemAliasing),
    };
    static const Export Avlfmem[] = {
        LIB_FUNCTION(sceKernelAvailableFlexibleMemorySize),
    };
    // clang-format on
    RegisterExports(sym, Kernel, "libkernel", "libkernel");
    // The same table is registered twice, so an entry added to it appears under both library
    // names.
    RegisterExports(sym, Both, "libkernel", "libkernel");
    RegisterExports(sym, Both, "libScePosix", "libkernel");
    RegisterExports(sym, Aliasing, "libkernel_dmem_aliasing2", "libkernel");
    RegisterExports(sym, Avlfmem, "libkernel_avlfmem", "libkernel");
}

} // namespace Libraries::Kernel
