#pragma once

#include "common/types.h"

// Host calls behind the signal dispatcher: one process-wide handler over the synchronous fault
// signals, per-thread alternate signal stacks and access to an interrupted thread's registers.
namespace Common::Host {

enum class FaultKind : u32 {
    AccessViolation,    ///< SIGSEGV, SIGBUS
    IllegalInstruction, ///< SIGILL
    Breakpoint,         ///< SIGTRAP
    BadSystemCall,      ///< SIGSYS
    Arithmetic,         ///< SIGFPE (divide by zero, overflow, floating-point traps)
};

struct FaultInfo {
    FaultKind kind;
    s32 signal;
    s32 code;      ///< si_code; above 0 when the processor raised the fault
    void* address; ///< faulting data address (access violations) or instruction address
    void* context; ///< the interrupted thread's register context (ucontext_t)
};

/// Called on the faulting thread, on its alternate stack. Returns true when the fault has been
/// dealt with and the thread resumes with the context as the handler left it. On false the
/// fault goes on to the handler that was installed before ours, or to the default action.
using FaultHandler = bool (*)(const FaultInfo& info);

/// Installs the handler for SIGSEGV, SIGBUS, SIGILL, SIGTRAP and SIGSYS with
/// SA_SIGINFO | SA_ONSTACK and keeps the actions it replaces. False when the host refused.
bool InstallFaultHandler(FaultHandler handler);
/// Puts the replaced actions back. False when the host refused.
bool RemoveFaultHandler();

/// Gives the calling thread an alternate signal stack unless it has one already, so that fault
/// handling never writes below a guest stack pointer. The stack is freed when the thread ends.
bool EnsureAltStack();

/// A signal stack like EnsureAltStack's (with its guard page) that its owner keeps and gives
/// to one thread after another; null when the host refused.
void* MapAltStack();
/// Makes a stack from MapAltStack the calling thread's alternate signal stack. The caller
/// still owns it: it may go to another thread, or be unmapped, only once this thread has
/// ended (the kernel forgets a thread's signal stack when the thread ends).
bool UseAltStack(void* stack);
/// Unmaps a stack from MapAltStack that no live thread uses.
void UnmapAltStack(void* stack);

/// Registers of an interrupted context.
enum class ContextReg : u32 {
    Rax,
    Rbx,
    Rcx,
    Rdx,
    Rsi,
    Rdi,
    Rbp,
    Rsp,
    R8,
    R9,
    R10,
    R11,
    R12,
    R13,
    R14,
    R15,
    Rip,
    Rflags,
    Count,
};
u64 GetContextReg(const void* context, ContextReg reg);
void SetContextReg(void* context, ContextReg reg, u64 value);

/// Whether an access violation was a write (else a read or an instruction fetch).
bool IsWriteFault(const void* context);

/// The host's name of the calling thread, or an empty text.
void CurrentThreadName(char* out, u64 size);

/// Waits for another process to end. Returns false at once when it cannot be watched (it does
/// not exist, or it is not ours to see).
bool WaitForProcessExit(s32 pid, void (*on_wait_start)(s32 pid));

} // namespace Common::Host
