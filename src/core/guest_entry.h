#pragma once

#include "common/types.h"

// Running guest code from a host thread: the guest expects its own stack and its thread
// control block behind the gs base.
namespace Core {

class Linker;
struct Tcb;

/// Saves the callee-saved registers on the host stack, stores the host stack pointer in
/// *saved_rsp, switches to stack_top (aligned down to 16) and calls func(arg). Returns func's
/// result on the host stack, or the value given to VantorGuestThreadLeave.
extern "C" u64 VantorGuestThreadEnter(u64 func, u64 arg, void* stack_top, u64* saved_rsp);
/// Abandons the guest stack: returns from the VantorGuestThreadEnter whose context saved_rsp
/// holds, with value as its result.
extern "C" [[noreturn]] void VantorGuestThreadLeave(u64 saved_rsp, u64 value);

/// Calls func(arg0, arg1, arg2) with the System V convention on the given stack (aligned down
/// to 16 bytes), through VantorGuestThreadEnter, and returns its result. The host stack is
/// restored afterwards.
u64 RunOnGuestStack(u64 func, u64 arg0, u64 arg1, u64 arg2, void* stack_top);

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

/// Builds a thread control block in a block the linker allocated for a thread (zeroed, its
/// DTV made, every loaded module's TLS image in the static area). The linker's mutex must be
/// held. The one builder of guest TCBs: guest threads and the game's main thread use it.
Tcb* BuildGuestTcb(Linker& linker, u8* block, u64 static_size);

/// Gives the calling host thread a guest TCB (BuildGuestTcb in a block the linker allocates)
/// and loads it as the gs base. The linker's mutex must be held.
void* SetupGuestThreadTcb(Linker& linker, bool is_primary);

} // namespace Core
