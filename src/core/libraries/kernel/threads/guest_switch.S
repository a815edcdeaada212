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

// void VantorAsyncCancelEntry()
// Entered from the thread-interrupt signal as if the interrupted guest instruction had called
// it, 128 bytes below the interrupted stack pointer. Keeps every register and the flags, calls
// VantorAsyncCancelCheck() (which does not return when the thread is cancelled) and resumes
// the interrupted code.
    .globl VantorAsyncCancelEntry
    .type VantorAsyncCancelEntry, @function
    .p2align 4
VantorAsyncCancelEntry:
    .cfi_startproc
    pushfq
    .cfi_adjust_cfa_offset 8
    pushq %rax
    .cfi_adjust_cfa_offset 8
    pushq %rcx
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
    pushq %r11
    .cfi_adjust_cfa_offset 8
    pushq %rbx
    .cfi_adjust_cfa_offset 8
    .cfi_offset %rbx, -96
    movq %rsp, %rbx
    .cfi_def_cfa_register %rbx
    andq $-16, %rsp
    subq $512, %rsp
    fxsave64 (%rsp)
    cld
    callq VantorAsyncCancelCheck
    fxrstor64 (%rsp)
    movq %rbx, %rsp
    .cfi_def_cfa_register %rsp
    popq %rbx
    popq %r11
    popq %r10
    popq %r9
    popq %r8
    popq %rdi
    popq %rsi
    popq %rdx
    popq %rcx
    popq %rax
    popfq
    ret $128
    .cfi_endproc
    .size VantorAsyncCancelEntry, .-VantorAsyncCancelEntry

    .section .note.GNU-stack,"",@progbits
