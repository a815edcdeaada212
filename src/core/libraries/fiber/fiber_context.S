// Register switches of the fiber library: guest (System V) calling convention, first argument
// a pointer. Saved register set: 0x00 rax, 0x08 rcx, 0x10 resume address, 0x18 rbx, 0x20 rsp,
// 0x28 rbp, 0x30-0x68 r8-r15, 0x70 x87 control word, 0x72 MXCSR.

    .text

// u64 SaveContext(regs): 0 now, 1 when the registers are loaded again.
    .globl _ZN9Libraries5Fiber11SaveContextEPNS0_14FiberRegistersE
    .type _ZN9Libraries5Fiber11SaveContextEPNS0_14FiberRegistersE, @function
_ZN9Libraries5Fiber11SaveContextEPNS0_14FiberRegistersE:
    .cfi_startproc
    mov %rax, 0x00(%rdi)
    mov %rcx, 0x08(%rdi)
    mov (%rsp), %rax
    mov %rax, 0x10(%rdi)
    mov %rbx, 0x18(%rdi)
    lea 8(%rsp), %rax
    mov %rax, 0x20(%rdi)
    mov %rbp, 0x28(%rdi)
    mov %r8, 0x30(%rdi)
    mov %r9, 0x38(%rdi)
    mov %r10, 0x40(%rdi)
    mov %r11, 0x48(%rdi)
    mov %r12, 0x50(%rdi)
    mov %r13, 0x58(%rdi)
    mov %r14, 0x60(%rdi)
    mov %r15, 0x68(%rdi)
    fnstcw 0x70(%rdi)
    stmxcsr 0x72(%rdi)
    xor %eax, %eax
    ret
    .cfi_endproc
    .size _ZN9Libraries5Fiber11SaveContextEPNS0_14FiberRegistersE, .-_ZN9Libraries5Fiber11SaveContextEPNS0_14FiberRegistersE

// [[noreturn]] LoadContext(regs): continues after the save call, which returns 1. MXCSR keeps
// its six current exception-flag bits.
    .globl _ZN9Libraries5Fiber11LoadContextEPKNS0_14FiberRegistersE
    .type _ZN9Libraries5Fiber11LoadContextEPKNS0_14FiberRegistersE, @function
_ZN9Libraries5Fiber11LoadContextEPKNS0_14FiberRegistersE:
    .cfi_startproc
    sub $8, %rsp
    .cfi_adjust_cfa_offset 8
    stmxcsr (%rsp)
    mov (%rsp), %eax
    and $0x3F, %eax
    mov 0x72(%rdi), %ecx
    and $~0x3F, %ecx
    or %ecx, %eax
    mov %eax, (%rsp)
    ldmxcsr (%rsp)
    add $8, %rsp
    .cfi_adjust_cfa_offset -8
    fldcw 0x70(%rdi)
    mov 0x08(%rdi), %rcx
    mov 0x18(%rdi), %rbx
    mov 0x28(%rdi), %rbp
    mov 0x30(%rdi), %r8
    mov 0x38(%rdi), %r9
    mov 0x40(%rdi), %r10
    mov 0x48(%rdi), %r11
    mov 0x50(%rdi), %r12
    mov 0x58(%rdi), %r13
    mov 0x60(%rdi), %r14
    mov 0x68(%rdi), %r15
    mov 0x20(%rdi), %rsp
    mov $1, %eax
    jmp *0x10(%rdi)
    .cfi_endproc
    .size _ZN9Libraries5Fiber11LoadContextEPKNS0_14FiberRegistersE, .-_ZN9Libraries5Fiber11LoadContextEPKNS0_14FiberRegistersE

// [[noreturn]] SwitchContext(start, load_control_words): starts a fiber's entry on its stack.
// Start record: 0x00 entry, 0x08 argument on initialise, 0x10 argument on run, 0x18 stack top,
// 0x20 state word to set idle (or null), 0x28 x87 control word, 0x2C MXCSR. Everything is read
// before the stack moves: the new stack may lie over the record.
    .globl _ZN9Libraries5Fiber13SwitchContextEPKNS0_11StartRecordEi
    .type _ZN9Libraries5Fiber13SwitchContextEPKNS0_11StartRecordEi, @function
_ZN9Libraries5Fiber13SwitchContextEPKNS0_11StartRecordEi:
    .cfi_startproc
    mov 0x00(%rdi), %rax
    mov 0x18(%rdi), %rdx
    mov 0x20(%rdi), %rcx
    test %esi, %esi
    jz 1f
    ldmxcsr 0x2C(%rdi)
    fldcw 0x28(%rdi)
1:
    mov 0x10(%rdi), %rsi
    mov 0x08(%rdi), %rdi
    mov %rdx, %rsp
    .cfi_undefined rip
    xor %ebp, %ebp
    test %rcx, %rcx
    jz 2f
    movl $2, (%rcx)
    mfence
2:
    xor %ebx, %ebx
    xor %ecx, %ecx
    xor %edx, %edx
    xor %r8d, %r8d
    xor %r9d, %r9d
    xor %r10d, %r10d
    xor %r11d, %r11d
    xor %r12d, %r12d
    xor %r13d, %r13d
    xor %r14d, %r14d
    xor %r15d, %r15d
    pxor %mm0, %mm0
    pxor %mm1, %mm1
    pxor %mm2, %mm2
    pxor %mm3, %mm3
    pxor %mm4, %mm4
    pxor %mm5, %mm5
    pxor %mm6, %mm6
    pxor %mm7, %mm7
    emms
    vzeroall
    call *%rax
    call _ZN9Libraries5Fiber15OnEntryReturnedEv
    ud2
    .cfi_endproc
    .size _ZN9Libraries5Fiber13SwitchContextEPKNS0_11StartRecordEi, .-_ZN9Libraries5Fiber13SwitchContextEPKNS0_11StartRecordEi

    .section .note.GNU-stack,"",@progbits
