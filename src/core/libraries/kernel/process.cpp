// Process and module services: the machine's model and mode, the SDK version, the process
// parameters, loading and starting modules, symbol lookup, the module records and lists, _exit
// and sceKernelDebugOutText. The answers about the machine come from the settings and the
// game's param.sfo; modules belong to the linker.

#include "core/libraries/kernel/process.h"

#include "common/elf_info.h"
#include "common/logging/backend.h"
#include "common/logging/log.h"
#include "core/emulator_settings.h"
#include "core/guest_copy.h"
#include "core/guest_string.h"
#include "core/libraries/kernel/file_system.h"
#include "core/libraries/kernel/kernel.h"
#include "core/libraries/kernel/orbis_error.h"
#include "core/libraries/libs.h"
#include "core/linker.h"
#include "core/module.h"
#include <atomic>
#include <cstddef>
#include <cstring>
#include <unistd.h>
#include <vector>

namespace Libraries::Kernel {

namespace {

// A single bit in the attributes of the game's param.sfo. IsNeoModeEnabled needs it as well as the
// user's setting.
constexpr u32 NeoAttribute = 0x800000;
// The three limits go to CopyGuestString, which bounds how much is read from a string the game
// passes. A module path or symbol name over its limit is answered with ENAMETOOLONG.
constexpr u64 MaxModulePath = 255;
constexpr u64 MaxSymbolName = 2047;
constexpr u64 MaxDebugText = 0x10000;
constexpr s32 ENAMETOOLONG_STATUS = ErrnoToStatus(Common::CONSOLE_ENAMETOOLONG);
// Composed here because orbis_error.h has no constant for ENOENT.
constexpr s32 ENOENT_STATUS = ErrnoToStatus(Common::CONSOLE_ENOENT);
constexpr s32 EPERM_STATUS = ErrnoToStatus(Common::CONSOLE_EPERM);

// Cached answer of IsNeoModeEnabled: -1 means not worked out yet, 0 is off and 1 is on.
std::atomic<s32> g_neo_mode{-1};
// Never null: it starts with the default handler and SetExitHandler replaces null with it, so
// EndProcess calls it without a test.
std::atomic<ExitHandler> g_exit_handler{&DefaultExitHandler};

// Shared answer for exports whose result is a constant 1; RegisterProcessFunctions binds it to two
// names.
s32 ReturnOne() {
    return 1;
}

bool NeoSetting() {
    return EmulatorSettingsImpl::GetInstance()->GetNeoMode();
}

Core::Linker& Linker() {
    return *Core::Linker::Instance();
}

/// The module of a handle, or null for a handle out of range or a null entry.
Core::Module* ModuleOf(s32 handle) {
    return Linker().GetModule(handle);
}

// Builds the whole record from the linker's module. The init, fini and eh_frame values are stored
// in the module as offsets and become addresses by adding the base: base 0x800000000 with dt_init
// 0x10 gives 0x800000010. The TLS image address and the segments are copied as they are, with no
// base added.
void FillExtended(const Core::Module& module, OrbisModuleInfoEx* info) {
    const u64 base = module.base_virtual_addr;
    *info = {};
    info->st_size = sizeof(OrbisModuleInfoEx);
    std::memcpy(info->name, module.info.name, sizeof(info->name));
    info->id = module.id;
    info->tls_index = module.tls.index;
    info->tls_init_addr = module.tls.image_address;
    info->tls_init_size = static_cast<u32>(module.tls.init_image_size);
    info->tls_size = static_cast<u32>(module.tls.image_size);
    info->tls_offset = static_cast<u32>(module.tls.offset);
    info->tls_align = module.tls.align;
    info->init_proc_addr = base + module.dt_init;
    info->fini_proc_addr = base + module.dt_fini;
    info->reserved1 = 0;
    info->reserved2 = 0;
    info->eh_frame_hdr_addr = base + module.eh_frame_hdr_offset;
    info->eh_frame_addr = base + module.eh_frame_offset;
    info->eh_frame_hdr_size = module.eh_frame_hdr_size;
    info->eh_frame_size = module.eh_frame_size;
    // The segment table is copied as raw bytes between two separately declared arrays. If one of
    // them changes size, the build stops here instead of the copy running past an end or leaving
    // part unfilled.
    static_assert(sizeof(info->segments) == sizeof(module.info.segments));
    std::memcpy(info->segments, module.info.segments, sizeof(info->segments));
    info->segment_count = module.info.segment_count;
}

/// The extended record written to the game's: ORBIS_OK, or EFAULT when it cannot be written.
s32 WriteExtended(const Core::Module& module, OrbisModuleInfoEx* guest) {
    // The record is completed in host memory first, so the game's copy is touched by a single
    // write that either works or gives EFAULT.
    OrbisModuleInfoEx info;
    FillExtended(module, &info);
    // The last four bytes are the game's and are left as they are.
    return Core::CopyToGuest(guest, &info, offsetof(OrbisModuleInfoEx, unused))
               ? ORBIS_OK
               : ORBIS_KERNEL_ERROR_EFAULT;
}

/// The checks both address queries begin with: a null record, and flags 3 or more, which clear
/// the record.
template <typename Record>
s32 CheckAddressQuery(Record* info, s32 flags) {
    if (info == nullptr) {
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    // Flags of 2 go on to the query; flags of 3 write a zeroed record and give EINVAL. If even
    // that write fails, the answer is EFAULT instead.
    if (flags >= 3) {
        return Core::WriteGuestRecord(info, Record{}) ? ORBIS_KERNEL_ERROR_EINVAL
                                                      : ORBIS_KERNEL_ERROR_EFAULT;
    }
    return ORBIS_OK;
}

// Collects the handles in load-list order and writes them, then their count. When the array is too
// small it returns ENOMEM before any copying, so neither the array nor the count is changed.
s32 ModuleList(s32* handles, u64 num, u64* count, bool skip_system) {
    if (handles == nullptr || count == nullptr) {
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    // The handles are gathered under the linker's lock and copied out after it.
    std::vector<s32> list;
    {
        auto& linker = Linker();
        std::scoped_lock lock{linker.GetMutex()};
        const auto& modules = linker.modules;
        // A handle is the index in the linker's list. The walk ends at the first null entry, so
        // modules behind a gap are not listed.
        for (std::size_t index = 0; index < modules.size() && modules[index]; ++index) {
            // Tested before the system check below, so a skipped module still needs a free place:
            // with num 1, a game module followed by a system one gives ENOMEM even when system
            // modules are left out.
            if (list.size() == num) {
                // The caller's array is full while a further module (of any kind) exists.
                return ORBIS_KERNEL_ERROR_ENOMEM;
            }
            if (skip_system && modules[index]->IsSystemLib()) {
                continue;
            }
            list.push_back(static_cast<s32>(index));
        }
    }
    // The count is written last. If only that write fails, the handles are already in the caller's
    // array although the result is EFAULT.
    if (!Core::CopyToGuest(handles, list.data(), list.size() * sizeof(s32)) ||
        !Core::WriteGuestRecord(count, u64{list.size()})) {
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    return ORBIS_OK;
}

} // namespace

s32 GetCompiledSdkVersion(s32* ver) {
    // A null pointer is EINVAL here, while a pointer that cannot be written gives EFAULT.
    if (ver == nullptr) {
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    return Core::WriteGuestRecord(ver, static_cast<s32>(Common::ElfInfo::Instance().sdk_ver))
               ? ORBIS_OK
               : ORBIS_KERNEL_ERROR_EFAULT;
}

// True only when the setting is on and the game's attributes carry the Neo bit. The answer is
// worked out once and kept, so a later change to the setting shows only after ResetNeoModeCache.
// Threads that arrive together may each compute it, and each stores its own result.
bool IsNeoModeEnabled() {
    const s32 cached = g_neo_mode.load(std::memory_order_acquire);
    if (cached >= 0) {
        return cached != 0;
    }
    const bool neo =
        NeoSetting() && (Common::ElfInfo::Instance().GetPSFAttributes() & NeoAttribute) != 0;
    g_neo_mode.store(neo ? 1 : 0, std::memory_order_release);
    return neo;
}

// Puts back the "not worked out" value, so the next IsNeoModeEnabled call reads the setting and
// the attributes again.
void ResetNeoModeCache() {
    g_neo_mode.store(-1, std::memory_order_release);
}

bool IsDevKit() {
    const bool dev_kit = EmulatorSettingsImpl::GetInstance()->GetDevKitMode();
    LOG_INFO(Lib_Kernel, "called, isDevkit: {}", dev_kit);
    return dev_kit;
}

// Null restores the default handler, which keeps the stored pointer callable.
void SetExitHandler(ExitHandler handler) {
    g_exit_handler.store(handler ? handler : &DefaultExitHandler, std::memory_order_release);
}

void DefaultExitHandler(s32 status) {
    // The log must be flushed by hand: _exit ends the process without running destructors or
    // atexit functions, so buffered messages would be lost.
    Common::Log::FlushAll();
    ::_exit(status);
}

s32 sceKernelIsNeoMode() {
    return IsNeoModeEnabled() ? 1 : 0;
}

// Looks at the setting alone, without the game's attributes. With the setting on and a game that
// lacks the Neo bit, this returns 1 while sceKernelIsNeoMode returns 0.
s32 sceKernelHasNeoMode() {
    return NeoSetting() ? 1 : 0;
}

s32 sceKernelIsDevKit() {
    return IsDevKit() ? 1 : 0;
}

// The exact opposite of sceKernelIsDevKit, from the same setting, so one of the two is 1 and the
// other 0.
s32 sceKernelIsCEX() {
    return IsDevKit() ? 0 : 1;
}

s32 sceKernelIsProspero() {
    LOG_INFO(Lib_Kernel, "called: returning false");
    return 0;
}

u32 sceKernelGetMainSocId() {
    LOG_DEBUG(Lib_Kernel, "called");
    // Follows the setting alone, as sceKernelHasNeoMode does, and not the cached mode that also
    // depends on the game.
    return NeoSetting() ? 0x740F30 : 0x710F10;
}

s32 sceKernelGetCpumode() {
    LOG_DEBUG(Lib_Kernel, "called");
    const u32 attributes = Common::ElfInfo::Instance().GetPSFAttributes();
    // Both bits together must be tested before the single one. Attributes of 0x18000 give 2,
    // 0x10000 alone gives 5, and 0x8000 alone gives 0.
    if ((attributes & 0x8000) != 0 && (attributes & 0x10000) != 0) {
        return 2;
    }
    return (attributes & 0x10000) != 0 ? 5 : 0;
}

s32 sceKernelGetCurrentCpu() {
    LOG_DEBUG(Lib_Kernel, "called");
    return 0;
}

u64 sceKernelGetProcParam() {
    // Handle 0 is taken as the game's own module. Before it exists the answer is 0, not an error
    // code.
    const Core::Module* game = ModuleOf(0);
    return game ? game->proc_param_address : 0;
}

// Success returns the module's handle, which is zero or more, so callers must test for a negative
// value and not compare with ORBIS_OK. Nonzero flags are logged and otherwise ignored.
s32 sceKernelLoadStartModule(const char* name, u64 args, const void* argp, u32 flags,
                             const void* opt, s32* result) {
    const auto path = Core::CopyGuestString(name, MaxModulePath);
    LOG_INFO(Lib_Kernel, "called filename = {}, args = {}", path.text, args);
    if (path.status == Core::GuestStringStatus::Fault) {
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    if (path.status == Core::GuestStringStatus::TooLong) {
        return ENAMETOOLONG_STATUS;
    }
    if (flags != 0) {
        LOG_WARNING(Lib_Kernel, "Unsupported flags {:#x} for {}; loading as with 0", flags,
                    path.text);
    }
    // A name with a '/' is used as given (the linker puts a relative one under "/app0/"); a
    // bare file name is one of the game's own.
    const std::string guest_path =
        path.text.find('/') != std::string::npos ? path.text : "/app0/" + path.text;
    const s32 handle = Linker().LoadAndStartModule(guest_path, args, argp, result, true);
    // Whatever made the linker fail, the game sees ENOENT; the linker's own negative value is not
    // passed on.
    return handle < 0 ? ENOENT_STATUS : handle;
}

// Looks a name up in one module. The handle is judged first, so an unknown handle gives ESRCH even
// when the name or the address pointer is bad too.
s32 sceKernelDlsym(s32 handle, const char* symbol, u64* address) {
    const Core::Module* module = ModuleOf(handle);
    if (module == nullptr) {
        return ORBIS_KERNEL_ERROR_ESRCH;
    }
    const auto name = Core::CopyGuestString(symbol, MaxSymbolName);
    if (name.status == Core::GuestStringStatus::Fault || address == nullptr) {
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    if (name.status == Core::GuestStringStatus::TooLong) {
        return ENAMETOOLONG_STATUS;
    }
    const u64 found = module->ComputeNid(name.text.data(), name.text.size());
    // The result is written before it is judged, so a symbol that was not found leaves 0 at the
    // caller's address along with ESRCH.
    if (!Core::WriteGuestRecord(address, found)) {
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    return found != 0 ? ORBIS_OK : ORBIS_KERNEL_ERROR_ESRCH;
}

s32 sceKernelGetModuleInfoForUnwind(u64 address, s32 flags, OrbisModuleInfoForUnwind* info) {
    if (const s32 status = CheckAddressQuery(info, flags); status != ORBIS_OK) {
        return status;
    }
    OrbisModuleInfoForUnwind record{};
    // The whole record is read in and later written back, so a field that is not assigned below
    // keeps the value the game had there.
    if (!Core::ReadGuestRecord(info, record)) {
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    // A minimum, not an exact match: a caller with a larger record is accepted, unlike in
    // sceKernelGetModuleInfoInternal. Only the size known here is read and written.
    if (record.st_size < sizeof(OrbisModuleInfoForUnwind)) {
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    LOG_INFO(Lib_Kernel, "called addr = {:#x}, flags = {:#x}", address, flags);
    const Core::Module* module = Linker().FindByAddress(address);
    if (module == nullptr) {
        return ORBIS_KERNEL_ERROR_ESRCH;
    }
    const u64 base = module->base_virtual_addr;
    record.st_size = 0;
    std::memcpy(record.name, module->info.name, sizeof(record.name));
    record.eh_frame_hdr_addr = base + module->eh_frame_hdr_offset;
    record.eh_frame_addr = base + module->eh_frame_offset;
    record.eh_frame_size = module->eh_frame_size;
    // Segment addresses are taken as stored, without adding the base that the eh_frame offsets
    // above need.
    record.seg0_addr = module->info.segments[0].address;
    record.seg0_size = module->info.segments[0].size;
    return Core::WriteGuestRecord(info, record) ? ORBIS_OK : ORBIS_KERNEL_ERROR_EFAULT;
}

// Finds the module by an address inside it and answers with the extended record. Unlike
// sceKernelGetModuleInfoInternal, it does not look at a size in the caller's record, so the record
// need not be prepared.
s32 sceKernelGetModuleInfoFromAddr(u64 address, s32 flags, OrbisModuleInfoEx* info) {
    if (const s32 status = CheckAddressQuery(info, flags); status != ORBIS_OK) {
        return status;
    }
    LOG_INFO(Lib_Kernel, "called addr = {:#x}, flags = {:#x}", address, flags);
    const Core::Module* module = Linker().FindByAddress(address);
    if (module == nullptr) {
        return ORBIS_KERNEL_ERROR_ESRCH;
    }
    return WriteExtended(*module, info);
}

namespace {

// Common body of the two handle queries, which differ only in refuse_system. The size is checked
// before the handle, so a wrong size gives EINVAL even for a handle that does not exist.
s32 CopyModuleInfo(s32 handle, void* info, bool refuse_system) {
    if (info == nullptr) {
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    u64 size = 0;
    // Only the leading 8 bytes are read, because until the size is known to match, the rest of the
    // caller's record cannot be assumed to be there.
    if (!Core::CopyFromGuest(&size, info, sizeof(size))) {
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    if (size != sizeof(Core::ModuleInfoRecord)) {
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    const Core::Module* module = ModuleOf(handle);
    if (module == nullptr) {
        return ORBIS_KERNEL_ERROR_ESRCH;
    }
    // Reached only for a module that exists, so a system module gives EPERM and an unknown handle
    // ESRCH.
    if (refuse_system && module->IsSystemLib()) {
        return EPERM_STATUS;
    }
    return Core::CopyToGuest(info, &module->info, sizeof(module->info))
               ? ORBIS_OK
               : ORBIS_KERNEL_ERROR_EFAULT;
}

} // namespace

s32 sceKernelGetModuleInfo(s32 handle, void* info) {
    return CopyModuleInfo(handle, info, false);
}

// Differs from sceKernelGetModuleInfo in one point: system modules are refused with EPERM instead
// of being described.
s32 sceKernelGetModuleInfo2(s32 handle, void* info) {
    return CopyModuleInfo(handle, info, true);
}

s32 sceKernelGetModuleInfoInternal(s32 handle, OrbisModuleInfoEx* info) {
    if (info == nullptr) {
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    u64 st_size = 0;
    if (!Core::CopyFromGuest(&st_size, info, sizeof(st_size))) { // the record's first word
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    // The size must match exactly, including the trailing bytes that WriteExtended leaves alone.
    if (st_size != sizeof(OrbisModuleInfoEx)) {
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    const Core::Module* module = ModuleOf(handle);
    if (module == nullptr) {
        return ORBIS_KERNEL_ERROR_ESRCH;
    }
    return WriteExtended(*module, info);
}

s32 sceKernelGetModuleList(s32* handles, u64 num, u64* count) {
    return ModuleList(handles, num, count, false);
}

// Leaves system modules out of the list, in line with sceKernelGetModuleInfo2, which refuses to
// describe them.
s32 sceKernelGetModuleList2(s32* handles, u64 num, u64* count) {
    return ModuleList(handles, num, count, true);
}

// The acquire load pairs with the release store in SetExitHandler, so whatever a thread prepared
// before installing its handler is visible when the handler runs here.
void EndProcess(s32 status) {
    g_exit_handler.load(std::memory_order_acquire)(status);
    // A handler that returns still ends the process.
    ::_exit(status);
}

void posix_exit(s32 status) {
    LOG_INFO(Lib_Kernel, "The game ends the process with status {}", status);
    EndProcess(status);
}

s32 sceKernelDebugOutText(s32 channel, const char* text) {
    const auto message = Core::CopyGuestString(text, MaxDebugText);
    // The text goes to descriptor 1, standard output, whatever channel is given.
    if (write(1, message.text.data(), message.text.size()) < 0) {
        const s32 error = *__Error();
        LOG_ERROR(Kernel_Fs, "error = {}", error);
        return ErrnoToStatus(error);
    }
    return ORBIS_OK;
}

// Binds the names games import to the functions above. LIB_NAMED is used where the exported name
// differs from the C++ one, as with "_exit" and posix_exit. A new function must be entered in a
// table here to be registered.
void RegisterProcessFunctions(Core::Loader::SymbolsResolver* sym) {
    // clang-format off
    static const Export Kernel[] = {
        LIB_NAMED("sceKernelIsInSandbox", ReturnOne),
        LIB_NAMED("getuid", ReturnOne),
        LIB_NAMED("sceKernelGetCompiledSdkVersion", GetCompiledSdkVersion),
        LIB_FUNCTION(sceKernelIsNeoMode),
        LIB_FUNCTION(sceKernelHasNeoMode),
        LIB_FUNCTION(sceKernelIsDevKit),
        LIB_FUNCTION(sceKernelIsCEX),
        LIB_FUNCTION(sceKernelIsProspero),
        LIB_FUNCTION(sceKernelGetMainSocId),
        LIB_FUNCTION(sceKernelGetCpumode),
        LIB_FUNCTION(sceKernelGetCurrentCpu),
        LIB_FUNCTION(sceKernelGetProcParam),
        LIB_FUNCTION(sceKernelLoadStartModule),
        LIB_FUNCTION(sceKernelDlsym),
        LIB_FUNCTION(sceKernelGetModuleInfoForUnwind),
        LIB_FUNCTION(sceKernelGetModuleInfoFromAddr),
        LIB_FUNCTION(sceKernelGetModuleInfo),
        LIB_FUNCTION(sceKernelGetModuleInfo2),
        LIB_FUNCTION(sceKernelGetModuleInfoInternal),
        LIB_FUNCTION(sceKernelGetModuleList),
        LIB_FUNCTION(sceKernelGetModuleList2),
        LIB_NAMED("_exit", posix_exit),
    };
    // These three small tables repeat functions that are also in the main table, because a game
    // may import them through another library name. Both routes reach the same function, so a
    // change to it affects each of them.
    static const Export Cpumode[] = {LIB_FUNCTION(sceKernelIsProspero)};
    static const Export Psmkit[] = {LIB_FUNCTION(sceKernelGetModuleInfoFromAddr)};
    static const Export ModuleInfo[] = {
        LIB_FUNCTION(sceKernelGetModuleInfo2),
        LIB_FUNCTION(sceKernelGetModuleList2),
    };
    // clang-format on
    RegisterExports(sym, Kernel, "libkernel", "libkernel");
    RegisterExports(sym, Cpumode, "libkernel_cpumode_platform", "libkernel");
    RegisterExports(sym, Psmkit, "libkernel_psmkit", "libkernel");
    RegisterExports(sym, ModuleInfo, "libkernel_module_info", "libkernel");
}

} // namespace Libraries::Kernel
