#pragma once

#include "common/types.h"

namespace Core::Loader {
class SymbolsResolver;
}

// libkernel entries that belong to no larger kernel area: identity and version queries, small
// stubs, ioctl on devices, sysconf, the socket forwarders, the program arguments and the
// core-dump handler.
namespace Libraries::Kernel {

/// The game's own process id, as getpid reports it.
inline constexpr s32 GameProcessId = 47825;

/// The record sceKernelGetSystemSwVersion fills.
struct OrbisKernelSwVersion {
    u64 size; ///< owned by the caller
    char text[28];
    u32 hex;
};
static_assert(sizeof(OrbisKernelSwVersion) == 40);

s32 sceKernelGetAllowedSdkVersionOnSystem(u32* ver);
s32 sceKernelGetSystemSwVersion(OrbisKernelSwVersion* ver);
s32 get_authinfo(s32 pid, void* info);
s32 sceKernelGetAppInfo(s32 pid, void* info);
s32 sceKernelTitleWorkaroundIsEnabled(const void* record, u32 bit, s32* result);
s32 sceKernelGetProcessType(s32 pid);
/// The device control call; the device receives a pointer to this call's va_list.
s32 posix_ioctl(s32 fd, u64 request, ...);
const char* sceKernelGetFsSandboxRandomWord();
s32 sceKernelUuidCreate(void* uuid);
[[noreturn]] void __stack_chk_fail();
s32 posix_getpagesize();
s32 __sys_regmgr_call(u32 op, u32 key, void* buf, u64 len);
s64 posix_sysconf(s32 key);
u32 posix_htonl(u32 value);
u16 posix_htons(u16 value);
/// The inet_pton and inet_ntop exports: through the attached socket calls (the network
/// library's address texts once it is attached).
s32 posix_inet_pton(s32 family, const char* src, void* dst);
const char* posix_inet_ntop(s32 family, const void* src, char* dst, u32 size);
/// The kernel's own address texts, behind those exports while no network library is attached.
s32 KernelInetPton(s32 family, const char* src, void* dst);
const char* KernelInetNtop(s32 family, const void* src, char* dst, u32 size);
s32 sceKernelGetGPI();
s32 sceKernelSetGPO();
s32 getargc();
const char* const* getargv();

s32 sceCoredumpRegisterCoredumpHandler(void* handler, u64 stack_size, void* common);
s32 sceCoredumpUnregisterCoredumpHandler();

/// libSceCoredump (asserts that the compiled SDK version can be read).
void RegisterCoredump(Core::Loader::SymbolsResolver* sym);
/// The services table, in its order.
void RegisterKernelServices(Core::Loader::SymbolsResolver* sym);

} // namespace Libraries::Kernel
