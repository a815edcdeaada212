// void VantorInterruptTrampoline()
// Entered from the thread-interrupt signal handler in place of the interrupted instruction,
// with the interrupted stack pointer. Steps past the 128-byte red zone, leaves a slot for the
// resume address, saves the flags, the general registers the C calling convention lets a
// callee change and the whole extended state (xsave with every feature XCR0 enables; fxsave
// where xsave is missing), calls VantorInterruptDispatch(&slot), which fills the slot, runs the
// owner's routine (which may change the saved registers, the resume address included) and
// returns where the saved general registers now lie (the frame moves when the routine changed
// the stack pointer), restores everything from there and returns to the resume address with
// `ret 128`.
#include "common/host/gpr_stack_x64.inc"
#include "common/host/vector_state_x64.inc"

    .text
    .globl VantorInterruptTrampoline
    .type VantorInterruptTrampoline, @function
    .globl VantorInterruptTrampolineEnd
    .p2align 4
VantorInterruptTrampoline:
    .cfi_startproc
    // From here on the return slot is at the stack pointer, as after a call.
    leaq -136(%rsp), %rsp
    pushfq
    .cfi_adjust_cfa_offset 8
    GPRS_PUSH rax, rcx, rdx, rsi, rdi, r8, r9, r10, r11, rbx, rbp, r12, r13, r14, r15
    movq %rsp, %rbp
    .cfi_def_cfa_register %rbp
    VECTOR_STATE_SAVE vantor_interrupt_xsave_size
    cld
    leaq 128(%rbp), %rdi
    callq VantorInterruptDispatch
    movq %rax, %r11
    VECTOR_STATE_RESTORE
    movq %r11, %rsp
    .cfi_def_cfa_register %rsp
    GPRS_POP rax, rcx, rdx, rsi, rdi, r8, r9, r10, r11, rbx, rbp, r12, r13, r14, r15
    popfq
    .cfi_adjust_cfa_offset -8
    ret $128
    .cfi_endproc
VantorInterruptTrampolineEnd:
    .size VantorInterruptTrampoline, .-VantorInterruptTrampoline

    .section .note.GNU-stack,"",@progbits
