// The system-module library's game-facing functions; the table and the loader are in
// sysmodule_internal. The lock-taking functions hold the module lock across the whole load,
// including the started module's start routine on the calling thread.

#include "core/libraries/sysmodule/sysmodule.h"

#include <cstring>
#include <string_view>
#include "common/assert.h"
#include "common/logging/log.h"
#include "core/guest_copy.h"
#include "core/libraries/kernel/process.h"
#include "core/libraries/lib_rows.h"
#include "core/libraries/sysmodule/sysmodule_internal.h"
#include "core/linker.h"

namespace Libraries::SysModule {

namespace {

// Answers the game's requests about system modules from a shared table, and passes loads, unloads
// and preloading to the internal loader. Functions that find a row by id, load or unload do so
// under ModuleMutex. The load calls first run ValidateModuleId, which asserts that the compiled
// SDK version can be read, except for ids that are zero once the top bit is masked off.
// RegisterLib exports the functions and hooks the preload into the main thread's start.
void ValidateModuleId(u32 id) {
    if ((id & 0x7FFFFFFF) == 0) {
        return;
    }
    s32 version = 0;
    ASSERT_MSG(Libraries::Kernel::GetCompiledSdkVersion(&version) == 0,
               "Failed to retrieve compiled SDK version");
}

// Tells three cases apart: no row for the id, a row with no users, and a loaded module, which
// gives 0. It takes the lock itself, and the callers filter out zero ids first.
s32 IsLoaded(u32 id) {
    std::scoped_lock lock{ModuleMutex()};
    const auto position = FindRow(id);
    if (!position) {
        return ORBIS_SYSMODULE_INVALID_ID;
    }
    return ModuleTable()[*position].use_count > 0 ? 0 : ORBIS_SYSMODULE_NOT_LOADED;
}

} // namespace

s32 sceSysmoduleGetModuleHandleInternal(u32 id, s32* handle) {
    LOG_INFO(Lib_SysModule, "called");
    // The mask ignores the top bit, so 0x80000000 is refused just like 0.
    if ((id & 0x7FFFFFFF) == 0) {
        return ORBIS_SYSMODULE_INVALID_ID;
    }
    // The handle is copied out under the lock and written to the game after it is released, so the
    // guest write does not happen while the table is locked.
    s32 value = 0;
    {
        std::scoped_lock lock{ModuleMutex()};
        const auto position = FindRow(id);
        if (!position) {
            return ORBIS_SYSMODULE_INVALID_ID;
        }
        const ModuleEntry& row = ModuleTable()[*position];
        if (row.use_count <= 0) {
            return ORBIS_SYSMODULE_NOT_LOADED;
        }
        value = row.handle;
    }
    // A null handle is accepted; the call then only tells whether the module is loaded.
    if (handle != nullptr && !Core::WriteGuestRecord(handle, value)) {
        return ORBIS_SYSMODULE_INVALID_ID;
    }
    return 0;
}

// Lets the kernel fill the record, then blanks the module name for certain modules. The other
// fields and the success status stay as the kernel gave them.
s32 sceSysmoduleGetModuleInfoForUnwind(u64 address, s32 flags,
                                       Libraries::Kernel::OrbisModuleInfoForUnwind* info) {
    const s32 result = Libraries::Kernel::sceKernelGetModuleInfoForUnwind(address, flags, info);
    if (result != 0) {
        return result;
    }
    char name[256];
    // If the name cannot be read back there is nothing to compare, and the kernel's success is
    // still returned.
    if (!Core::CopyFromGuest(name, info->name, sizeof(name))) {
        return 0;
    }
    // The length is bounded because the 256 bytes need not contain a NUL.
    const std::string_view shown{name, strnlen(name, sizeof(name))};
    bool hide = shown == "libSceFios2.sprx" || shown == "libc.sprx";
    for (const ModuleEntry& row : ModuleTable()) {
        // The row's name has no extension, and the 4 is the length of ".prx": a row "libFoo"
        // matches "libFoo.prx" but not "libFoo.sprx" or "libFooBar.prx". Only rows flagged
        // GameModule count.
        if ((row.flags & GameModule) && !row.name.empty() && shown.size() == row.name.size() + 4 &&
            shown.substr(0, row.name.size()) == row.name && shown.ends_with(".prx")) {
            hide = true;
        }
    }
    if (hide) {
        // Overwrites the whole field and not just its first byte, so no part of the old name
        // remains after the NUL.
        static constexpr char Blank[256] = {};
        (void)Core::CopyToGuest(info->name, Blank, sizeof(Blank));
    }
    return 0;
}

// A 16-bit id cannot carry the top bit, so a plain zero test is enough here, unlike in the
// internal variant.
s32 sceSysmoduleIsLoaded(u16 id) {
    if (id == 0) {
        return ORBIS_SYSMODULE_INVALID_ID;
    }
    return IsLoaded(id);
}

s32 sceSysmoduleIsLoadedInternal(u32 id) {
    if ((id & 0x7FFFFFFF) == 0) {
        return ORBIS_SYSMODULE_INVALID_ID;
    }
    return IsLoaded(id);
}

s32 sceSysmoduleLoadModule(u16 id) {
    LOG_INFO(Lib_SysModule, "called, id = {:#x}", id);
    ValidateModuleId(id);
    std::scoped_lock lock{ModuleMutex()};
    return LoadModule(id, 0, nullptr, nullptr);
}

s32 sceSysmoduleLoadModuleInternal(u32 id) {
    LOG_INFO(Lib_SysModule, "called, id = {:#x}", id);
    ValidateModuleId(id);
    // The GPU exception module takes the same (recursive) lock: a load racing it on another
    // thread waits, and a start routine asking for it on its own thread is served.
    std::scoped_lock lock{ModuleMutex()};
    return LoadModule(id, 0, nullptr, nullptr);
}

s32 sceSysmoduleLoadModuleInternalWithArg(u32 id, u64 argc, const void* argp, u32 flags,
                                          s32* start_result) {
    LOG_INFO(Lib_SysModule, "called, id = {:#x}", id);
    ValidateModuleId(id);
    // Nonzero flags are refused before the lock is taken, so nothing has been loaded at that
    // point.
    if (flags != 0) {
        return ORBIS_SYSMODULE_INVALID_ID;
    }
    std::scoped_lock lock{ModuleMutex()};
    return LoadModule(id, static_cast<s32>(argc), argp, start_result);
}

// Runs the same preload as the main-thread hook set in RegisterLib, but hands its status to the
// caller.
s32 sceSysmodulePreloadModuleForLibkernel() {
    LOG_DEBUG(Lib_SysModule, "called");
    return PreloadModulesForLibkernel();
}

// Id 0 is refused up front; for other ids the status comes from UnloadCheck, called under the
// module lock.
s32 sceSysmoduleUnloadModule(u16 id) {
    LOG_ERROR(Lib_SysModule, "(STUBBED) called, id = {:#x}", id);
    if (id == 0) {
        return ORBIS_SYSMODULE_INVALID_ID;
    }
    std::scoped_lock lock{ModuleMutex()};
    return UnloadCheck(id);
}

namespace {
// These stand before RegisterLib because its export table names them alongside the real functions.
LIB_PLACEHOLDER(Lib_SysModule, sceSysmoduleIsCalledFromSysModule)
LIB_PLACEHOLDER(Lib_SysModule, sceSysmoduleIsCameraPreloaded)
LIB_PLACEHOLDER(Lib_SysModule, sceSysmoduleLoadModuleByNameInternal)
LIB_PLACEHOLDER(Lib_SysModule, sceSysmoduleMapLibcForLibkernel)
LIB_PLACEHOLDER(Lib_SysModule, sceSysmoduleUnloadModuleByNameInternal)
LIB_PLACEHOLDER(Lib_SysModule, sceSysmoduleUnloadModuleInternal)
LIB_PLACEHOLDER(Lib_SysModule, sceSysmoduleUnloadModuleInternalWithArg)
} // namespace

void RegisterLib(Core::Loader::SymbolsResolver* sym) {
    // clang-format off
    static const Export Exports[] = {
        LIB_FUNCTION(sceSysmoduleGetModuleHandleInternal),
        LIB_FUNCTION(sceSysmoduleGetModuleInfoForUnwind),
        LIB_FUNCTION(sceSysmoduleIsCalledFromSysModule),
        LIB_FUNCTION(sceSysmoduleIsCameraPreloaded),
        LIB_FUNCTION(sceSysmoduleIsLoaded),
        LIB_FUNCTION(sceSysmoduleIsLoadedInternal),
        LIB_FUNCTION(sceSysmoduleLoadModule),
        LIB_FUNCTION(sceSysmoduleLoadModuleByNameInternal),
        LIB_FUNCTION(sceSysmoduleLoadModuleInternal),
        LIB_FUNCTION(sceSysmoduleLoadModuleInternalWithArg),
        LIB_FUNCTION(sceSysmoduleMapLibcForLibkernel),
        LIB_FUNCTION(sceSysmodulePreloadModuleForLibkernel),
        LIB_FUNCTION(sceSysmoduleUnloadModule),
        LIB_FUNCTION(sceSysmoduleUnloadModuleByNameInternal),
        LIB_FUNCTION(sceSysmoduleUnloadModuleInternal),
        LIB_FUNCTION(sceSysmoduleUnloadModuleInternalWithArg),
    };
    // clang-format on
    RegisterExports(sym, Exports, "libSceSysmodule", "libSceSysmodule");
    // The game's main thread preloads the system modules before the game's entry point.
    Core::Linker::Instance()->AddMainThreadHook([](VAddr, u64) {
        // Runs later, when the main thread starts, not during registration. The hook's arguments
        // are unused and the preload's status is dropped, so a failure there does not reach the
        // linker through this hook.
        LOG_DEBUG(Lib_SysModule, "called");
        PreloadModulesForLibkernel();
    });
}

} // namespace Libraries::SysModule
