#pragma once

// One program of wave operations that the wave64 lowering rewrites, for the tests that run
// it on the CPU and on the device, and the whole-wave results it must give.

#include <array>
#include <bit>
#include "shader_translator/ir/ir_emitter.h"

namespace Test::IR {

/// The wave's ballot of invocations 1, 2, 5, 33, 40 and 63 of every wave (low and high
/// words), a read of lane `lane` of index * 3, and the masked counts of the two ballot
/// halves (the low one plus 100); each value is handed to `store` in that order.
template <typename Store>
void EmitWaveOperations(Shader::IR::IREmitter& ir, u32 lane, Store&& store) {
    using namespace Shader::IR;
    const U32 index = ir.GetAttributeU32(Attribute::LocalInvocationIndex, 0u);
    U1 cond = ir.Imm1(false);
    for (const u32 lane_bit : {1u, 2u, 5u, 33u, 40u, 63u}) {
        cond = ir.LogicalOr(cond,
                            ir.IEqual(ir.BitwiseAnd(index, ir.Imm32(63u)), ir.Imm32(lane_bit)));
    }
    const Value words = ir.UnpackUint2x32(ir.Ballot(cond));
    const U32 low{ir.CompositeExtract(words, 0)};
    const U32 high{ir.CompositeExtract(words, 1)};
    store(index, low);
    store(index, high);
    store(index, ir.ReadLane(ir.IMul(index, ir.Imm32(3u)), ir.Imm32(lane)));
    store(index, ir.MaskedBitCount(low, ir.Imm32(100u), false));
    store(index, ir.MaskedBitCount(high, ir.Imm32(0u), true));
}

/// What invocation i of the workgroup stores, in order.
inline std::array<u64, 5> WaveOperationsResults(u32 i, u32 lane) {
    const u64 ballot = (u64{1} << 1) | (u64{1} << 2) | (u64{1} << 5) | (u64{1} << 33) |
                       (u64{1} << 40) | (u64{1} << 63);
    const u64 below = ballot & ((u64{1} << (i % 64)) - 1);
    return {static_cast<u32>(ballot), ballot >> 32, (i / 64 * 64 + lane) * 3,
            std::popcount(static_cast<u32>(below)) + 100u,
            static_cast<u64>(std::popcount(below >> 32))};
}

} // namespace Test::IR
