#pragma once

#include "common/types.h"
#include <atomic>

// One reserved real-time signal interrupts a guest thread wherever it runs (the kernel's
// asynchronous cancellation). The handler only reads the interrupted context and, when the
// owner's decider agrees, sends the thread through a trampoline that calls the owner's routine
// as if the interrupted instruction had called it: an interruption of host code is left for
// the thread's next check.
namespace Common::Host {

/// Called inside the signal handler with the interrupted instruction address; must be
/// async-signal-safe. True sends the thread to the owner's routine.
using InterruptDecider = bool (*)(u64 rip);

/// Installs the handler once. The routine runs on the interrupted stack, below its 128-byte
/// red zone, with every general register, the flags and the processor's whole extended state
/// (every register XCR0 enables, YMM upper halves included) saved around it; when it returns
/// the interrupted code goes on unchanged. It need not return (the thread may leave its
/// stack). Returns false when the host refuses the handler.
bool InstallThreadInterrupt(InterruptDecider decider, void (*routine)());

/// The interrupted thread's general registers as the trampoline saved them, lowest address
/// first. A frame routine may change any of them; rip is where the thread resumes and rsp (the
/// interrupted stack pointer) may be moved, which moves the thread's stack.
struct InterruptFrame {
    u64 r15, r14, r13, r12, rbp, rbx, r11, r10, r9, r8, rdi, rsi, rdx, rcx, rax, rflags, rip;
    u64 rsp; ///< not part of the saved block; read and written through the routine's copy
};

/// A routine that sees (and may change) the interrupted registers.
using InterruptFrameRoutine = void (*)(InterruptFrame& frame);

/// As InstallThreadInterrupt, with a routine that gets the saved registers.
bool InstallThreadInterrupt(InterruptDecider decider, InterruptFrameRoutine routine);

/// From inside another signal handler of the thread (a guest fault): sends the interrupted
/// thread to the owner's frame routine as the interrupt would, once the handler returns.
/// Async-signal-safe. False when no frame routine is installed.
bool RedirectToInterruptRoutine(void* ucontext);

/// Sends the reserved signal to a host thread; 0 or the host's error number.
int SendThreadInterrupt(u64 host_thread);

/// Host frames of this thread that called guest code (the game's allocator, a module's start
/// routine). While any is on the stack the interrupt sends nothing to the owner's routine, so
/// a thread is never sent away from under host frames that hold locks or half-done state.
inline thread_local u32 t_host_call_depth = 0;

/// Marks a call from host code into guest code for the interrupt (see t_host_call_depth).
class HostCallScope {
public:
    HostCallScope() noexcept {
        ++t_host_call_depth;
        std::atomic_signal_fence(std::memory_order_seq_cst);
    }
    ~HostCallScope() {
        std::atomic_signal_fence(std::memory_order_seq_cst);
        --t_host_call_depth;
    }
    HostCallScope(const HostCallScope&) = delete;
    HostCallScope& operator=(const HostCallScope&) = delete;
};

} // namespace Common::Host
