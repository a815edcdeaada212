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
    pushq %r11
    .cfi_adjust_cfa_offset 8
    pushq %rdx
    .cfi_adjust_cfa_offset 8
    pushq %rsi
    .cfi_adjust_cfa_offset 8
    pushq %rdi
    .cfi_adjust_cfa_offset 8
    pushq %r8
    .cfi_adjust_cfa_offset 8
    pushq %r9
    .cfi_adjust_cfa_offset 8
    pushq %r10
    .cfi_adjust_cfa_offset 8
    pushq %rbx
    .cfi_adjust_cfa_offset 8
    .cfi_offset %rbx, -72
    pushq %rbp
    .cfi_adjust_cfa_offset 8
    .cfi_offset %rbp, -80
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
    popq %rbp
    .cfi_adjust_cfa_offset -8
    popq %rbx
    .cfi_adjust_cfa_offset -8
    popq %r10
    .cfi_adjust_cfa_offset -8
    popq %r9
    .cfi_adjust_cfa_offset -8
    popq %r8
    .cfi_adjust_cfa_offset -8
    popq %rdi
    .cfi_adjust_cfa_offset -8
    popq %rsi
    .cfi_adjust_cfa_offset -8
    popq %rdx
    .cfi_adjust_cfa_offset -8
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
