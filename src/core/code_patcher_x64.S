// void VantorRawSyscallTrampoline()
// Entered from the illegal-instruction handler in place of a replaced system call the kernel
// answers, in the state the system call instruction leaves: rax the call number, rdi, rsi,
// rdx, r10, r8 and r9 the arguments, rcx the address after the call, r11 the flags. Steps
// past the 128-byte red zone, keeps the resume address where `ret 128` finds it, saves the
// flags, every register a C callee may change that the call must keep (the console kernel
// changes only rax, rcx, r11 and the flags) and the whole extended state (xsave with every
// feature XCR0 enables; fxsave where xsave is missing), then calls
// VantorRawSyscallDispatch(number, saved), which answers the call, sets or clears the carry
// in the saved flags and returns rax. Everything else comes back as it was.
#include "common/host/gpr_stack_x64.inc"
#include "common/host/vector_state_x64.inc"

    .text
    .globl VantorRawSyscallTrampoline
    .type VantorRawSyscallTrampoline, @function
    .p2align 4
VantorRawSyscallTrampoline:
    .cfi_startproc
    .cfi_signal_frame
    leaq -128(%rsp), %rsp
    pushq %rcx
    // From here on the resume address is at the stack pointer, as after a call.
    .cfi_def_cfa_offset 8
    GPRS_PUSH r11, rdx, rsi, rdi, r8, r9, r10, rbx, rbp
    movq %rsp, %rbp
    .cfi_def_cfa_register %rbp
    movq %rax, %rdi
    movq %rbp, %rsi
    VECTOR_STATE_SAVE vantor_raw_syscall_xsave_size
    cld
    callq VantorRawSyscallDispatch
    movq %rax, %r11
    VECTOR_STATE_RESTORE
    movq %r11, %rax
    movq %rbp, %rsp
    .cfi_def_cfa_register %rsp
    GPRS_POP rdx, rsi, rdi, r8, r9, r10, rbx, rbp
    // r11 came in with the flags: they come back from its slot.
    popfq
    .cfi_adjust_cfa_offset -8
    // As the system call leaves them: rcx the address after it, r11 the flags.
    movq (%rsp), %rcx
    pushfq
    popq %r11
    ret $128
    .cfi_endproc
    .size VantorRawSyscallTrampoline, .-VantorRawSyscallTrampoline

    .section .note.GNU-stack,"",@progbits
