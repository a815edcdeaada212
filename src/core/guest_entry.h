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

/// Enters the game's entry point as the console does: rsp at a copy of the argument block
/// (block_size bytes, first word the return pad's address), rdi = params, rsi = the exit
/// function. Returns when the entry returns (through the pad).
extern "C" void VantorEnterGameEntry(u64 entry, const void* block, u64 block_size,
                                     u64 exit_function, const void* params);
extern "C" void VantorGameEntryReturned();

/// The address an entry that returns comes back through: its low 32 bits are argc, so start
/// code that reads the argument count from the stack's first word (a 32-bit count) sees it,
/// and the whole word leads back to VantorGameEntryReturned. 0 when no pad could be placed.
u64 EntryReturnPad(u32 argc);

/// Gives the calling host thread a guest TCB with static TLS and a DTV built from the linker's
/// modules (the main module's TLS image copied in) and loads it as the gs base. The linker's
/// mutex must be held.
void* SetupGuestThreadTcb(Linker& linker, bool is_primary);

} // namespace Core
