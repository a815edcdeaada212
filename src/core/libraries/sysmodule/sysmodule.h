#pragma once

// The system-module library: the game's requests to load console modules by id, whether one is
// loaded and its handle, and the preloading before the game's entry point.

#include "common/types.h"

namespace Core::Loader {
class SymbolsResolver;
}
namespace Libraries::Kernel {
struct OrbisModuleInfoForUnwind;
}

namespace Libraries::SysModule {

s32 sceSysmoduleGetModuleHandleInternal(u32 id, s32* handle);
s32 sceSysmoduleGetModuleInfoForUnwind(u64 address, s32 flags,
                                       Libraries::Kernel::OrbisModuleInfoForUnwind* info);
s32 sceSysmoduleIsLoaded(u16 id);
s32 sceSysmoduleIsLoadedInternal(u32 id);
s32 sceSysmoduleLoadModule(u16 id);
s32 sceSysmoduleLoadModuleInternal(u32 id);
s32 sceSysmoduleLoadModuleInternalWithArg(u32 id, u64 argc, const void* argp, u32 flags,
                                          s32* start_result);
s32 sceSysmodulePreloadModuleForLibkernel();
s32 sceSysmoduleUnloadModule(u16 id);

/// Enters the library and has the game's main thread preload the system modules before its
/// entry point.
void RegisterLib(Core::Loader::SymbolsResolver* sym);

} // namespace Libraries::SysModule
