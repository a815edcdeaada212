#pragma once

// The system-module table and its loader: which console module a request reaches, whether a
// console module file runs in place of the program's own library, and the preloading of the
// modules every game needs before its entry point. The module lock (recursive, so a start
// routine that calls back on the same thread is served) is taken before the linker's.

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include "common/types.h"

namespace Core::Loader {
class SymbolsResolver;
}

namespace Libraries::SysModule {

inline constexpr s32 ORBIS_SYSMODULE_INVALID_ID = static_cast<s32>(0x805A1000);
inline constexpr s32 ORBIS_SYSMODULE_NOT_LOADED = static_cast<s32>(0x805A1001);
inline constexpr s32 ORBIS_SYSMODULE_NO_DEPENDENCIES = static_cast<s32>(0x805A10FF);

enum ModuleFlags : u32 {
    GameModule = 0x4,
    DebugOnly = 0x8,
    NeoVariant = 0x200,
    NeoModeVariant = 0x400,
};

struct ModuleEntry {
    u32 id;
    s32 handle;
    s32 use_count;
    u32 flags;
    std::string_view name;
    std::span<const u16> dependencies; ///< the row itself first; empty for rows without one
};

inline constexpr std::size_t ModuleCount = 310;
inline constexpr std::size_t LibSceRtcPosition = 9;
inline constexpr std::size_t LibSceDiscMapPosition = 34;
inline constexpr u32 GpuExceptionId = 0x80000039;

/// What the loader asks of the rest of the program; the default reaches the process-wide
/// linker. Tests put their own in.
struct Services {
    /// Loads and starts a module (a guest path or a host file); its index or -1.
    std::function<s32(const std::filesystem::path& path, u64 args, const void* argp, s32* result)>
        load_and_start;
    /// The symbol table a library registered on demand goes into.
    std::function<Core::Loader::SymbolsResolver*()> symbols;
    /// Binds every loaded module's imports again.
    std::function<void()> relocate_all;
    /// Ends the run when a console module cannot be loaded, or the game needs the guest C
    /// library and has none.
    std::function<void(std::string_view message)> fatal;
};
void SetServices(Services services);
/// Back to the start: every row unloaded, handles from 100 again, the linker's services.
void ResetForTests();

/// The module lock.
std::recursive_mutex& ModuleMutex();
/// The table (under the module lock).
std::span<ModuleEntry> ModuleTable();

/// Whether a name is one of the fallback list's, and its registration function if any.
struct HleFallback {
    std::string_view module_file;
    void (*registration)(Core::Loader::SymbolsResolver* sym);
};
std::span<const HleFallback> HleFallbackList();
std::span<const u16> PreloadList();

/// The position of the first row with the id, or nothing.
std::optional<std::size_t> FindRow(u32 id);

/// With the lock held: loads a row and its dependency list; 0 or a status.
s32 LoadModule(u32 id, s32 argc, const void* argp, s32* start_result);
/// With the lock held: makes one row available.
s32 LoadModuleInternal(std::size_t position, s32 argc, const void* argp, s32* start_result);
/// Loads the preload list (takes the lock); 0.
s32 PreloadModulesForLibkernel();
/// With the lock held: the unload check (nothing is unloaded).
s32 UnloadCheck(u32 id);
/// The file name a row is looked for under (suffixes of the debug and Neo variants).
std::string ModuleFileName(std::size_t position);

} // namespace Libraries::SysModule
