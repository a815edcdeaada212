#pragma once

// A small reference evaluator for straight-line translated IR: eight lanes run every
// instruction in lockstep on their own copies of the registers, so the translators' results
// can be checked against plain C++ arithmetic. It knows the opcodes the vector translators
// emit and fails the test on any other.

#include "common/types.h"
#include "shader_translator/ir/attribute.h"
#include "shader_translator/ir/basic_block.h"
#include <array>
#include <map>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace Shader::Test {

inline constexpr u32 EvalLanes = 8;

struct LaneRegisters {
    std::array<u32, 256> v{};
    std::array<u32, 104> s{};
    u32 vcc_lo = 0;
    u32 vcc_hi = 0;
    u32 m0 = 0;
    bool exec = true;
    bool scc = false;
};

struct WaveState {
    std::array<LaneRegisters, EvalLanes> lanes{};
    /// (attribute, component, lane) -> the float bits written.
    std::map<std::tuple<IR::Attribute, u32, u32>, u32> attributes_out;
    /// (attribute, component, vertex) -> float bits read by GetAttribute, the same in every lane.
    std::map<std::tuple<IR::Attribute, u32, u32>, u32> attributes_in;
    bool discarded_any = false;
    /// Shared memory by byte address (the lanes store in lane order).
    std::map<u32, u8> shared;
    /// The words GetUserData reads.
    std::vector<u32> user_data;

    /// The same value in register v of every lane.
    void SetV(u32 reg, u32 value) {
        for (auto& lane : lanes) {
            lane.v[reg] = value;
        }
    }
    void SetS(u32 reg, u32 value) {
        for (auto& lane : lanes) {
            lane.s[reg] = value;
        }
    }
    void SetVcc(u64 mask) {
        for (auto& lane : lanes) {
            lane.vcc_lo = static_cast<u32>(mask);
            lane.vcc_hi = static_cast<u32>(mask >> 32);
        }
    }
    /// VCC as lane 0 sees it.
    [[nodiscard]] u64 Vcc() const { return (u64{lanes[0].vcc_hi} << 32) | lanes[0].vcc_lo; }
    /// The 64-bit mask in scalar registers reg, reg + 1 as lane 0 sees it.
    [[nodiscard]] u64 SPair(u32 reg) const {
        return (u64{lanes[0].s[reg + 1]} << 32) | lanes[0].s[reg];
    }
    [[nodiscard]] u64 ExecMask() const {
        u64 mask = 0;
        for (u32 i = 0; i < EvalLanes; ++i) {
            mask |= u64{lanes[i].exec} << i;
        }
        return mask;
    }
};

/// Runs the block's instructions in order on state. DataAppend and DataConsume give their
/// counter index, so tests see which counter was addressed.
void Evaluate(const IR::Block& block, WaveState& state);

} // namespace Shader::Test
