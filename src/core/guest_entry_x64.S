// The one way host code runs on a guest stack: every guest thread, signal handler and the
// game's main thread enters through VantorGuestThreadEnter.
//
// u64 VantorGuestThreadEnter(u64 func, u64 arg, void* stack_top, u64* saved_rsp)
// Saves the callee-saved registers on the host stack, stores the host stack pointer in
// *saved_rsp, switches to stack_top (aligned down to 16) and calls func(arg). Returns func's
// result on the host stack, or the value given to VantorGuestThreadLeave.
//
// [[noreturn]] void VantorGuestThreadLeave(u64 saved_rsp, u64 value)
// Abandons the guest stack: returns from the VantorGuestThreadEnter whose context saved_rsp
// holds, with value as its result.
    .text
    .globl VantorGuestThreadEnter
    .type VantorGuestThreadEnter, @function
    .p2align 4
VantorGuestThreadEnter:
    .cfi_startproc
    pushq %rbp
    .cfi_def_cfa_offset 16
    .cfi_offset %rbp, -16
    movq %rsp, %rbp
    .cfi_def_cfa_register %rbp
    pushq %rbx
    .cfi_offset %rbx, -24
    pushq %r12
    .cfi_offset %r12, -32
    pushq %r13
    .cfi_offset %r13, -40
    pushq %r14
    .cfi_offset %r14, -48
    pushq %r15
    .cfi_offset %r15, -56
    subq $8, %rsp
    movq %rsp, (%rcx)
    movq %rdi, %rax
    movq %rsi, %rdi
    andq $-16, %rdx
    movq %rdx, %rsp
    callq *%rax
    leaq -48(%rbp), %rsp
.Lguest_thread_epilogue:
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
    .size VantorGuestThreadEnter, .-VantorGuestThreadEnter

    .globl VantorGuestThreadLeave
    .type VantorGuestThreadLeave, @function
    .p2align 4
VantorGuestThreadLeave:
    .cfi_startproc
    .cfi_undefined %rip
    movq %rdi, %rsp
    movq %rsi, %rax
    jmp .Lguest_thread_epilogue
    .cfi_endproc
    .size VantorGuestThreadLeave, .-VantorGuestThreadLeave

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
    // The frame is laid out as VantorGuestThreadEnter's: its epilogue returns from here.
    movq %r12, %rsp
    jmp .Lguest_thread_epilogue
    .cfi_endproc
    .size VantorEnterGameEntry, .-VantorEnterGameEntry
    .section .note.GNU-stack,"",@progbits
