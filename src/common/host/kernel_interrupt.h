#pragma once

#include "common/types.h"

// One reserved real-time signal interrupts a guest thread wherever it runs (the kernel's
// asynchronous cancellation). The handler only reads the interrupted context and, when the
// owner's decider agrees, sends the thread to a routine of the owner's: an interruption of host
// code is left for the thread's next check.
namespace Common::Host {

/// Called inside the signal handler with the interrupted instruction address; must be
/// async-signal-safe. True sends the thread to the redirect routine.
using InterruptDecider = bool (*)(u64 rip);

/// Installs the handler once. The redirect routine is entered as if called from the
/// interrupted instruction with 128 bytes of red zone left untouched below the stack pointer;
/// it returns with `ret 128`. Returns false when the host refuses the handler.
bool InstallThreadInterrupt(InterruptDecider decider, void (*redirect)());

/// Sends the reserved signal to a host thread started by StartKernelThread; 0 or the host's
/// error number.
int SendThreadInterrupt(u64 host_thread);

} // namespace Common::Host
