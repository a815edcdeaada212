#pragma once

// Runs game code of a synthetic image on the host CPU with chosen registers: the harness loads
// every general register, xmm0 to xmm15 and the arithmetic flags from a CpuState, jumps to the
// entry, and when the code reaches Exit() (an indirect jump the test places in the image behind
// the bytes it runs) stores them all back and returns to the test.

#include "common/types.h"
#include <array>
#include <bit>
#include <memory>

namespace Test {

struct CpuState {
    enum Gpr { Rax, Rcx, Rdx, Rbx, Rsp, Rbp, Rsi, Rdi, R8, R9, R10, R11, R12, R13, R14, R15 };
    std::array<u64, 16> gpr{};
    u64 rflags = 0;
    alignas(16) std::array<std::array<u32, 4>, 16> xmm{};

    void SetFloats(u32 reg, float a, float b, float c, float d) {
        xmm[reg] = {std::bit_cast<u32>(a), std::bit_cast<u32>(b), std::bit_cast<u32>(c),
                    std::bit_cast<u32>(d)};
    }
    float Float(u32 reg, u32 lane) const { return std::bit_cast<float>(xmm[reg][lane]); }
};

class HookHarness {
public:
    /// Flags a state may carry in and out (CF, PF, AF, ZF, SF, OF).
    static constexpr u64 ArithmeticFlags = 0x8D5;
    static constexpr u64 StackSize = 64 * 1024;

    HookHarness();
    ~HookHarness();

    /// Where the code under test jumps when it is done.
    const void* Exit() const;
    /// The stack the code runs on when the state's rsp is 0; its 16-byte aligned top minus
    /// 0x1000 of room for the stack slots a test writes above rsp.
    u8* DefaultRsp() const;
    /// Runs from entry; returns the registers the code left.
    CpuState Run(const void* entry, CpuState state);

private:
    class Code;
    std::unique_ptr<Code> code;
    std::unique_ptr<u8[]> stack;
};

} // namespace Test
