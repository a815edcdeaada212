// size_t VantorGuardedCopy(void* dst, const void* src, size_t size)
// Copies size bytes and returns how many were NOT copied (0 on success). Every load and store
// lies between VantorGuardedCopyWords and VantorGuardedCopyDone. When one of them faults, the
// access-violation handler (Common::Host::FixUpGuardedCopy) moves the instruction pointer on:
//   - a fault in the word part [Words, Bytes) resumes at VantorGuardedCopyBytes, which goes on
//     byte by byte from the same place (rsi, rdi and rcx always describe what is left, also
//     after an interrupted rep movsb), so it faults again on the exact first bad byte;
//   - a fault in the byte part [Bytes, Done) resumes at VantorGuardedCopyDone, which returns
//     the bytes left in rcx.
// Large copies use rep movsb (fast strings), 8 to 16 bytes two quadwords, the rest a quadword
// loop. Leaf routine: no stack,
// the direction flag is clear by the calling convention.
    .text
    .globl VantorGuardedCopy
    .type VantorGuardedCopy, @function
    .globl VantorGuardedCopyWords
    .globl VantorGuardedCopyBytes
    .globl VantorGuardedCopyDone
    .p2align 4
VantorGuardedCopy:
    .cfi_startproc
    movq %rdx, %rcx
VantorGuardedCopyWords:
    cmpq $128, %rcx
    jb 2f
    rep movsb
    jmp VantorGuardedCopyDone
2:
    cmpq $8, %rcx
    jb VantorGuardedCopyBytes
    cmpq $16, %rcx
    ja 1f
    // 8 to 16 bytes (the common record): two overlapping quadwords. The registers only change
    // once both stores are done, so a fault redoes the copy byte by byte from its start.
    movq (%rsi), %rax
    movq -8(%rsi,%rcx), %rdx
    movq %rax, (%rdi)
    movq %rdx, -8(%rdi,%rcx)
    xorl %ecx, %ecx
    jmp VantorGuardedCopyDone
1:
    movq (%rsi), %rax
    movq %rax, (%rdi)
    addq $8, %rsi
    addq $8, %rdi
    subq $8, %rcx
    cmpq $8, %rcx
    jae 1b
VantorGuardedCopyBytes:
    testq %rcx, %rcx
    jz VantorGuardedCopyDone
3:
    movzbl (%rsi), %eax
    movb %al, (%rdi)
    incq %rsi
    incq %rdi
    decq %rcx
    jnz 3b
VantorGuardedCopyDone:
    movq %rcx, %rax
    ret
    .cfi_endproc
    .size VantorGuardedCopy, .-VantorGuardedCopy

// VantorGuardedWord VantorGuardedLoad64(const void* src)
// Reads the eight bytes at src: returns {value, 1} in rax:rdx. When the load faults, the
// access-violation handler (FixUpGuardedCopy) moves the instruction pointer from
// VantorGuardedLoad64Access to VantorGuardedLoad64Fault, which returns {0, 0}. Nothing goes
// through memory, so the caller has the value without a store and a reload. Leaf routine: no
// stack.
    .globl VantorGuardedLoad64
    .type VantorGuardedLoad64, @function
    .globl VantorGuardedLoad64Access
    .globl VantorGuardedLoad64Fault
    .p2align 4
VantorGuardedLoad64:
    .cfi_startproc
VantorGuardedLoad64Access:
    movq (%rdi), %rax
    movl $1, %edx
    ret
VantorGuardedLoad64Fault:
    xorl %eax, %eax
    xorl %edx, %edx
    ret
    .cfi_endproc
    .size VantorGuardedLoad64, .-VantorGuardedLoad64

    .section .note.GNU-stack,"",@progbits
