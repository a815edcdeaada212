#pragma once

#include "common/types.h"

namespace Core {
class Module;
}
namespace Core::Loader {
class SymbolsResolver;
}

// The game's questions about the machine and the process, module loading and lookup, the
// module records the console defines, _exit and sceKernelDebugOutText.
namespace Libraries::Kernel {

/// The SDK version the game was built with (from its process parameters, through the game's
/// identity record). 0x80020016 for a null pointer.
s32 GetCompiledSdkVersion(s32* ver);

/// Whether the game runs as the Neo model: the neo_mode setting and the game's ATTRIBUTE bit
/// 0x800000. Computed once and kept.
bool IsNeoModeEnabled();
/// Forgets the kept Neo-mode answer (tests).
void ResetNeoModeCache();
/// The effective dev_kit_mode setting (logged).
bool IsDevKit();

/// What the game's _exit does once the kernel has logged it; never returns. The start-up sets
/// its shutdown step followed by _exit(status); the default flushes the log and calls
/// _exit(status). Static destructors never run.
using ExitHandler = void (*)(s32 status);
void SetExitHandler(ExitHandler handler);
[[noreturn]] void DefaultExitHandler(s32 status);
/// Ends the process through the installed exit handler, as the game's _exit does (without
/// its log line); still ends it when the handler returns.
[[noreturn]] void EndProcess(s32 status);

/// The record sceKernelGetModuleInfoForUnwind fills.
struct OrbisModuleInfoForUnwind {
    u64 st_size;
    char name[256];
    u64 eh_frame_hdr_addr;
    u64 eh_frame_addr;
    u64 eh_frame_size;
    u64 seg0_addr;
    u64 seg0_size;
};
static_assert(sizeof(OrbisModuleInfoForUnwind) == 304);

/// The record sceKernelGetModuleInfoFromAddr and sceKernelGetModuleInfoInternal fill.
struct OrbisModuleInfoEx {
    struct Segment {
        u64 address;
        u32 size;
        u32 prot;
    };
    u64 st_size;
    char name[256];
    s32 id;
    u32 tls_index;
    u64 tls_init_addr;
    u32 tls_init_size;
    u32 tls_size;
    u32 tls_offset;
    u32 tls_align;
    u64 init_proc_addr;
    u64 fini_proc_addr;
    u64 reserved1;
    u64 reserved2;
    u64 eh_frame_hdr_addr;
    u64 eh_frame_addr;
    u32 eh_frame_hdr_size;
    u32 eh_frame_size;
    Segment segments[4];
    u32 segment_count;
    u32 unused;
};
static_assert(sizeof(OrbisModuleInfoEx) == 424);

s32 sceKernelIsNeoMode();
s32 sceKernelHasNeoMode();
s32 sceKernelIsDevKit();
s32 sceKernelIsCEX();
s32 sceKernelIsProspero();
u32 sceKernelGetMainSocId();
s32 sceKernelGetCpumode();
s32 sceKernelGetCurrentCpu();
u64 sceKernelGetProcParam();
s32 sceKernelLoadStartModule(const char* name, u64 args, const void* argp, u32 flags,
                             const void* opt, s32* result);
s32 sceKernelDlsym(s32 handle, const char* symbol, u64* address);
s32 sceKernelGetModuleInfoForUnwind(u64 address, s32 flags, OrbisModuleInfoForUnwind* info);
s32 sceKernelGetModuleInfoFromAddr(u64 address, s32 flags, OrbisModuleInfoEx* info);
/// info is the module's 352-byte information record (Core::ModuleInfoRecord).
s32 sceKernelGetModuleInfo(s32 handle, void* info);
s32 sceKernelGetModuleInfo2(s32 handle, void* info);
s32 sceKernelGetModuleInfoInternal(s32 handle, OrbisModuleInfoEx* info);
s32 sceKernelGetModuleList(s32* handles, u64 num, u64* count);
s32 sceKernelGetModuleList2(s32* handles, u64 num, u64* count);
[[noreturn]] void posix_exit(s32 status);
/// Writes the text to descriptor 1: 0, or the status of the failed write.
s32 sceKernelDebugOutText(s32 channel, const char* text);

void RegisterProcessFunctions(Core::Loader::SymbolsResolver* sym);

} // namespace Libraries::Kernel
