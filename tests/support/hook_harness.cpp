#include "support/hook_harness.h"

#include <cstddef>
#include <xbyak/xbyak.h>

namespace Test {

namespace {
constexpr int Gpr(int index) {
    return static_cast<int>(offsetof(CpuState, gpr)) + 8 * index;
}
constexpr int Xmm(int index) {
    return static_cast<int>(offsetof(CpuState, xmm)) + 16 * index;
}
constexpr int Flags = static_cast<int>(offsetof(CpuState, rflags));
} // namespace

class HookHarness::Code : public Xbyak::CodeGenerator {
public:
    Code() : Xbyak::CodeGenerator(4096) {
        using namespace Xbyak::util;
        const Xbyak::Reg64 gprs[16] = {rax, rcx, rdx, rbx, rsp, rbp, rsi, rdi,
                                       r8,  r9,  r10, r11, r12, r13, r14, r15};
        Xbyak::Label host_rsp, state_slot, target, scratch, exit_label;

        // entry(CpuState* state in rdi, target in rsi)
        entry = getCurr();
        push(rbx);
        push(rbp);
        push(r12);
        push(r13);
        push(r14);
        push(r15);
        mov(ptr[rip + host_rsp], rsp);
        mov(ptr[rip + state_slot], rdi);
        mov(ptr[rip + target], rsi);
        mov(rax, rdi);
        for (int i = 0; i < 16; ++i) {
            movdqu(Xbyak::Xmm(i), ptr[rax + Xmm(i)]);
        }
        push(qword[rax + Flags]);
        popfq();
        mov(rsp, ptr[rax + Gpr(CpuState::Rsp)]);
        for (int i = 1; i < 16; ++i) {
            if (i != CpuState::Rsp) {
                mov(gprs[i], ptr[rax + Gpr(i)]);
            }
        }
        mov(rax, ptr[rax + Gpr(CpuState::Rax)]);
        jmp(ptr[rip + target]);

        align(16);
        L(exit_label);
        exit = getCurr();
        mov(ptr[rip + scratch], rax);
        mov(rax, ptr[rip + state_slot]);
        for (int i = 1; i < 16; ++i) {
            mov(ptr[rax + Gpr(i)], gprs[i]);
        }
        mov(rcx, ptr[rip + scratch]);
        mov(ptr[rax + Gpr(CpuState::Rax)], rcx);
        // The flags go through the harness's own stack: the code's red zone stays as it was.
        mov(rsp, ptr[rip + host_rsp]);
        pushfq();
        pop(rcx);
        mov(ptr[rax + Flags], rcx);
        for (int i = 0; i < 16; ++i) {
            movdqu(ptr[rax + Xmm(i)], Xbyak::Xmm(i));
        }
        pop(r15);
        pop(r14);
        pop(r13);
        pop(r12);
        pop(rbp);
        pop(rbx);
        ret();

        align(8);
        L(host_rsp);
        dq(0);
        L(state_slot);
        dq(0);
        L(target);
        dq(0);
        L(scratch);
        dq(0);
        ready();
    }

    const u8* entry = nullptr;
    const u8* exit = nullptr;
};

HookHarness::HookHarness()
    : code{std::make_unique<Code>()}, stack{std::make_unique<u8[]>(StackSize)} {}

HookHarness::~HookHarness() = default;

const void* HookHarness::Exit() const {
    return code->exit;
}

u8* HookHarness::DefaultRsp() const {
    const uintptr_t top = reinterpret_cast<uintptr_t>(stack.get() + StackSize) & ~uintptr_t{15};
    return reinterpret_cast<u8*>(top - 0x1000);
}

CpuState HookHarness::Run(const void* entry, CpuState state) {
    if (state.gpr[CpuState::Rsp] == 0) {
        state.gpr[CpuState::Rsp] = reinterpret_cast<uintptr_t>(DefaultRsp());
    }
    state.rflags = 0x202 | (state.rflags & ArithmeticFlags);
    using EntryFn = void (*)(CpuState*, const void*);
    reinterpret_cast<EntryFn>(const_cast<u8*>(code->entry))(&state, entry);
    state.rflags &= ArithmeticFlags;
    return state;
}

} // namespace Test
