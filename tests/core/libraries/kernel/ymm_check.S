// u64 VantorYmmCheck(u64 iterations)
// Fills ymm0 to ymm15 with distinct patterns (dword i + 1 in every lane of ymm i), then checks
// all sixteen `iterations` times. Returns 0 when every check held, else 1 + the number of the
// first register found changed. Position-independent: the tests copy it into guest memory
// between VantorYmmCheck and VantorYmmCheckEnd and run it there.
    .text
    .globl VantorYmmCheck
    .globl VantorYmmCheckEnd
    .type VantorYmmCheck, @function
    .p2align 4
VantorYmmCheck:
    subq $40, %rsp
    movl $1, %eax
    vmovd %eax, %xmm0
    vpbroadcastd %xmm0, %ymm0
    movl $2, %eax
    vmovd %eax, %xmm1
    vpbroadcastd %xmm1, %ymm1
    movl $3, %eax
    vmovd %eax, %xmm2
    vpbroadcastd %xmm2, %ymm2
    movl $4, %eax
    vmovd %eax, %xmm3
    vpbroadcastd %xmm3, %ymm3
    movl $5, %eax
    vmovd %eax, %xmm4
    vpbroadcastd %xmm4, %ymm4
    movl $6, %eax
    vmovd %eax, %xmm5
    vpbroadcastd %xmm5, %ymm5
    movl $7, %eax
    vmovd %eax, %xmm6
    vpbroadcastd %xmm6, %ymm6
    movl $8, %eax
    vmovd %eax, %xmm7
    vpbroadcastd %xmm7, %ymm7
    movl $9, %eax
    vmovd %eax, %xmm8
    vpbroadcastd %xmm8, %ymm8
    movl $10, %eax
    vmovd %eax, %xmm9
    vpbroadcastd %xmm9, %ymm9
    movl $11, %eax
    vmovd %eax, %xmm10
    vpbroadcastd %xmm10, %ymm10
    movl $12, %eax
    vmovd %eax, %xmm11
    vpbroadcastd %xmm11, %ymm11
    movl $13, %eax
    vmovd %eax, %xmm12
    vpbroadcastd %xmm12, %ymm12
    movl $14, %eax
    vmovd %eax, %xmm13
    vpbroadcastd %xmm13, %ymm13
    movl $15, %eax
    vmovd %eax, %xmm14
    vpbroadcastd %xmm14, %ymm14
    movl $16, %eax
    vmovd %eax, %xmm15
    vpbroadcastd %xmm15, %ymm15
.Lloop:
    vmovdqu %ymm0, (%rsp)
    movabsq $0x100000001, %rax
    cmpq %rax, 0(%rsp)
    jne .Lfail0
    cmpq %rax, 8(%rsp)
    jne .Lfail0
    cmpq %rax, 16(%rsp)
    jne .Lfail0
    cmpq %rax, 24(%rsp)
    jne .Lfail0
    vmovdqu %ymm1, (%rsp)
    movabsq $0x200000002, %rax
    cmpq %rax, 0(%rsp)
    jne .Lfail1
    cmpq %rax, 8(%rsp)
    jne .Lfail1
    cmpq %rax, 16(%rsp)
    jne .Lfail1
    cmpq %rax, 24(%rsp)
    jne .Lfail1
    vmovdqu %ymm2, (%rsp)
    movabsq $0x300000003, %rax
    cmpq %rax, 0(%rsp)
    jne .Lfail2
    cmpq %rax, 8(%rsp)
    jne .Lfail2
    cmpq %rax, 16(%rsp)
    jne .Lfail2
    cmpq %rax, 24(%rsp)
    jne .Lfail2
    vmovdqu %ymm3, (%rsp)
    movabsq $0x400000004, %rax
    cmpq %rax, 0(%rsp)
    jne .Lfail3
    cmpq %rax, 8(%rsp)
    jne .Lfail3
    cmpq %rax, 16(%rsp)
    jne .Lfail3
    cmpq %rax, 24(%rsp)
    jne .Lfail3
    vmovdqu %ymm4, (%rsp)
    movabsq $0x500000005, %rax
    cmpq %rax, 0(%rsp)
    jne .Lfail4
    cmpq %rax, 8(%rsp)
    jne .Lfail4
    cmpq %rax, 16(%rsp)
    jne .Lfail4
    cmpq %rax, 24(%rsp)
    jne .Lfail4
    vmovdqu %ymm5, (%rsp)
    movabsq $0x600000006, %rax
    cmpq %rax, 0(%rsp)
    jne .Lfail5
    cmpq %rax, 8(%rsp)
    jne .Lfail5
    cmpq %rax, 16(%rsp)
    jne .Lfail5
    cmpq %rax, 24(%rsp)
    jne .Lfail5
    vmovdqu %ymm6, (%rsp)
    movabsq $0x700000007, %rax
    cmpq %rax, 0(%rsp)
    jne .Lfail6
    cmpq %rax, 8(%rsp)
    jne .Lfail6
    cmpq %rax, 16(%rsp)
    jne .Lfail6
    cmpq %rax, 24(%rsp)
    jne .Lfail6
    vmovdqu %ymm7, (%rsp)
    movabsq $0x800000008, %rax
    cmpq %rax, 0(%rsp)
    jne .Lfail7
    cmpq %rax, 8(%rsp)
    jne .Lfail7
    cmpq %rax, 16(%rsp)
    jne .Lfail7
    cmpq %rax, 24(%rsp)
    jne .Lfail7
    vmovdqu %ymm8, (%rsp)
    movabsq $0x900000009, %rax
    cmpq %rax, 0(%rsp)
    jne .Lfail8
    cmpq %rax, 8(%rsp)
    jne .Lfail8
    cmpq %rax, 16(%rsp)
    jne .Lfail8
    cmpq %rax, 24(%rsp)
    jne .Lfail8
    vmovdqu %ymm9, (%rsp)
    movabsq $0xa0000000a, %rax
    cmpq %rax, 0(%rsp)
    jne .Lfail9
    cmpq %rax, 8(%rsp)
    jne .Lfail9
    cmpq %rax, 16(%rsp)
    jne .Lfail9
    cmpq %rax, 24(%rsp)
    jne .Lfail9
    vmovdqu %ymm10, (%rsp)
    movabsq $0xb0000000b, %rax
    cmpq %rax, 0(%rsp)
    jne .Lfail10
    cmpq %rax, 8(%rsp)
    jne .Lfail10
    cmpq %rax, 16(%rsp)
    jne .Lfail10
    cmpq %rax, 24(%rsp)
    jne .Lfail10
    vmovdqu %ymm11, (%rsp)
    movabsq $0xc0000000c, %rax
    cmpq %rax, 0(%rsp)
    jne .Lfail11
    cmpq %rax, 8(%rsp)
    jne .Lfail11
    cmpq %rax, 16(%rsp)
    jne .Lfail11
    cmpq %rax, 24(%rsp)
    jne .Lfail11
    vmovdqu %ymm12, (%rsp)
    movabsq $0xd0000000d, %rax
    cmpq %rax, 0(%rsp)
    jne .Lfail12
    cmpq %rax, 8(%rsp)
    jne .Lfail12
    cmpq %rax, 16(%rsp)
    jne .Lfail12
    cmpq %rax, 24(%rsp)
    jne .Lfail12
    vmovdqu %ymm13, (%rsp)
    movabsq $0xe0000000e, %rax
    cmpq %rax, 0(%rsp)
    jne .Lfail13
    cmpq %rax, 8(%rsp)
    jne .Lfail13
    cmpq %rax, 16(%rsp)
    jne .Lfail13
    cmpq %rax, 24(%rsp)
    jne .Lfail13
    vmovdqu %ymm14, (%rsp)
    movabsq $0xf0000000f, %rax
    cmpq %rax, 0(%rsp)
    jne .Lfail14
    cmpq %rax, 8(%rsp)
    jne .Lfail14
    cmpq %rax, 16(%rsp)
    jne .Lfail14
    cmpq %rax, 24(%rsp)
    jne .Lfail14
    vmovdqu %ymm15, (%rsp)
    movabsq $0x1000000010, %rax
    cmpq %rax, 0(%rsp)
    jne .Lfail15
    cmpq %rax, 8(%rsp)
    jne .Lfail15
    cmpq %rax, 16(%rsp)
    jne .Lfail15
    cmpq %rax, 24(%rsp)
    jne .Lfail15
    decq %rdi
    jnz .Lloop
    xorl %eax, %eax
    jmp .Lout
.Lfail0:
    movl $1, %eax
    jmp .Lout
.Lfail1:
    movl $2, %eax
    jmp .Lout
.Lfail2:
    movl $3, %eax
    jmp .Lout
.Lfail3:
    movl $4, %eax
    jmp .Lout
.Lfail4:
    movl $5, %eax
    jmp .Lout
.Lfail5:
    movl $6, %eax
    jmp .Lout
.Lfail6:
    movl $7, %eax
    jmp .Lout
.Lfail7:
    movl $8, %eax
    jmp .Lout
.Lfail8:
    movl $9, %eax
    jmp .Lout
.Lfail9:
    movl $10, %eax
    jmp .Lout
.Lfail10:
    movl $11, %eax
    jmp .Lout
.Lfail11:
    movl $12, %eax
    jmp .Lout
.Lfail12:
    movl $13, %eax
    jmp .Lout
.Lfail13:
    movl $14, %eax
    jmp .Lout
.Lfail14:
    movl $15, %eax
    jmp .Lout
.Lfail15:
    movl $16, %eax
    jmp .Lout
.Lout:
    addq $40, %rsp
    vzeroupper
    ret
VantorYmmCheckEnd:
    .size VantorYmmCheck, .-VantorYmmCheck

// void VantorYmmClobber(): overwrites ymm0 to ymm15 (what a handler might leave behind).
    .globl VantorYmmClobber
    .type VantorYmmClobber, @function
    .p2align 4
VantorYmmClobber:
    vpcmpeqd %ymm0, %ymm0, %ymm0
    vmovdqa %ymm0, %ymm1
    vmovdqa %ymm0, %ymm2
    vmovdqa %ymm0, %ymm3
    vmovdqa %ymm0, %ymm4
    vmovdqa %ymm0, %ymm5
    vmovdqa %ymm0, %ymm6
    vmovdqa %ymm0, %ymm7
    vmovdqa %ymm0, %ymm8
    vmovdqa %ymm0, %ymm9
    vmovdqa %ymm0, %ymm10
    vmovdqa %ymm0, %ymm11
    vmovdqa %ymm0, %ymm12
    vmovdqa %ymm0, %ymm13
    vmovdqa %ymm0, %ymm14
    vmovdqa %ymm0, %ymm15
    ret
    .size VantorYmmClobber, .-VantorYmmClobber

    .section .note.GNU-stack,"",@progbits
