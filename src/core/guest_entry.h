#pragma once

#include "common/types.h"

// Running guest code from a host thread: the guest expects its own stack and its thread
// control block behind the gs base. This stands in for the kernel's guest threads until they
// exist; the game's main thread is the only user.
namespace Core {

class Linker;

/// Calls func(arg0, arg1, arg2) with the System V convention on the given stack (aligned down
/// to 16 bytes) and returns its result in rax. The host stack is restored afterwards.
extern "C" u64 VantorRunOnGuestStack(u64 func, u64 arg0, u64 arg1, u64 arg2, void* stack_top);

/// Gives the calling host thread a guest TCB with static TLS and a DTV built from the linker's
/// modules (the main module's TLS image copied in) and loads it as the gs base. The linker's
/// mutex must be held.
void* SetupGuestThreadTcb(Linker& linker, bool is_primary);

} // namespace Core
