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

// void VantorEnterGameEntry(u64 entry, const void* block, u64 block_size, u64 exit_function,
//                           const void* params)
// Copies the argument block onto this stack and jumps to the entry with rsp at the block's
// first word (8 modulo 16, as after a call), rdi = params and rsi = exit_function. An entry
// that returns pops the block's first word, the address of the return pad, which comes back
// to VantorGameEntryReturned: r12 (kept by a returning entry) holds this frame.
    .globl VantorEnterGameEntry
    .type VantorEnterGameEntry, @function
    .p2align 4
VantorEnterGameEntry:
    .cfi_startproc
    pushq %rbp
    .cfi_def_cfa_offset 16
    .cfi_offset %rbp, -16
    movq %rsp, %rbp
    .cfi_def_cfa_register %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    .cfi_offset %rbx, -24
    .cfi_offset %r12, -32
    .cfi_offset %r13, -40
    .cfi_offset %r14, -48
    .cfi_offset %r15, -56
    subq $8, %rsp
    movq %rsp, %r12
    movq %rdi, %rax
    movq %rcx, %r13
    movq %r8, %r14
    leaq 15(%rdx), %rcx
    andq $-16, %rcx
    subq %rcx, %rsp
    subq $8, %rsp
    movq %rsp, %rdi
    movq %rdx, %rcx
    cld
    rep movsb
    movq %r14, %rdi
    movq %r13, %rsi
    jmpq *%rax
    .globl VantorGameEntryReturned
VantorGameEntryReturned:
    movq %r12, %rsp
    addq $8, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    .cfi_def_cfa %rsp, 8
    ret
    .cfi_endproc
    .size VantorEnterGameEntry, .-VantorEnterGameEntry
    .section .note.GNU-stack,"",@progbits
