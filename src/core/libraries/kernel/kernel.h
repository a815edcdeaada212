#pragma once

#include "common/types.h"

namespace Core::Loader {
class SymbolsResolver;
}

namespace Libraries::Kernel {

/// Registers libkernel, libScePosix and the companion kernel libraries. Each group of kernel
/// functions adds its own registration here as it is built.
void RegisterLib(Core::Loader::SymbolsResolver* sym);

/// The calling thread's guest errno (one per host thread, 0 at the start).
s32* __Error();
inline void SetPosixErrno(s32 error) {
    *__Error() = error;
}

/// 0 for 0, else 0x80020000 + error (no range check).
s32 sceKernelError(s32 error);

/// Converts a host (Linux) errno into the console's numbering; numbers the console shares
/// pass unchanged, an unknown one passes unchanged with a warning.
s32 NativeToPosixErrno(s32 host_errno);

/// POSIX wrapper around an sce* body: a negative status becomes its errno (set as the guest
/// errno) and -1; other results pass unchanged.
s32 StatusToPosixResult(s32 result);
/// sce* wrapper around a POSIX body that sets the guest errno: -1 becomes the status of the
/// current guest errno, anything else 0.
s32 PosixResultToStatus(s32 result);

/// The objects libkernel exports.
extern u64 __stack_chk_guard;
extern const char* __progname;
/// 64 entries, all null: the environment until the game starts.
extern char* g_guest_environ[64];
/// What the exported `environ` holds: g_guest_environ, then the game's list of as many
/// entries (at most 63 and a null), which the start of the game places in guest memory.
extern char** g_guest_environ_list;

} // namespace Libraries::Kernel
