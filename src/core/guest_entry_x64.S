// u64 VantorRunOnGuestStack(u64 func, u64 arg0, u64 arg1, u64 arg2, void* stack_top)
// Switches to stack_top (aligned down to 16), calls func(arg0, arg1, arg2) and returns on the
// caller's stack. rbp holds the caller's frame throughout, so unwinders and debuggers can walk
// from guest frames back into the host.
    .text
    .globl VantorRunOnGuestStack
    .type VantorRunOnGuestStack, @function
    .p2align 4
VantorRunOnGuestStack:
    .cfi_startproc
    pushq %rbp
    .cfi_def_cfa_offset 16
    .cfi_offset %rbp, -16
    movq %rsp, %rbp
    .cfi_def_cfa_register %rbp
    movq %rdi, %rax
    movq %rsi, %rdi
    movq %rdx, %rsi
    movq %rcx, %rdx
    andq $-16, %r8
    movq %r8, %rsp
    callq *%rax
    movq %rbp, %rsp
    .cfi_def_cfa_register %rsp
    popq %rbp
    .cfi_def_cfa_offset 8
    ret
    .cfi_endproc
    .size VantorRunOnGuestStack, .-VantorRunOnGuestStack
    .section .note.GNU-stack,"",@progbits
