#pragma once

// Lane 0 of the lane evaluator as the scalar, memory, fetch and prologue tests see it: only
// that lane is active, registers start as a marker so that untouched ones can be told apart,
// and attributes are read by (attribute, component).

#include "lane_evaluator.h"
#include <map>
#include <utility>

namespace Shader::Test {

inline constexpr u32 UnwrittenMarker = 0xA5A5A5A5;

struct EvalState {
    EvalState() {
        for (u32 lane = 0; lane < EvalLanes; ++lane) {
            wave.lanes[lane].s.fill(UnwrittenMarker);
            wave.lanes[lane].v.fill(UnwrittenMarker);
            wave.lanes[lane].exec = lane == 0;
        }
    }

    void Run(const IR::Block& block) {
        // The inactive lanes compute on lane 0's registers, so none of them runs off the rules.
        for (u32 lane = 1; lane < EvalLanes; ++lane) {
            LaneRegisters& regs = wave.lanes[lane];
            const bool lane_exec = regs.exec;
            regs = wave.lanes[0];
            regs.exec = lane_exec;
        }
        for (const auto& [key, bits] : attributes) {
            wave.attributes_in[{static_cast<IR::Attribute>(key.first), key.second, 0u}] = bits;
        }
        Evaluate(block, wave);
    }
    [[nodiscard]] bool WroteV(u32 reg) const { return vgpr[reg] != UnwrittenMarker; }
    [[nodiscard]] bool WroteS(u32 reg) const { return sgpr[reg] != UnwrittenMarker; }
    [[nodiscard]] u32 VgprsWritten() const {
        u32 count = 0;
        for (u32 value : vgpr) {
            count += value != UnwrittenMarker;
        }
        return count;
    }

    WaveState wave;
    std::array<u32, 104>& sgpr = wave.lanes[0].s;
    std::array<u32, 256>& vgpr = wave.lanes[0].v;
    bool& scc = wave.lanes[0].scc;
    bool& exec = wave.lanes[0].exec;
    u32& vcc_lo = wave.lanes[0].vcc_lo;
    std::vector<u32>& user_data = wave.user_data;
    /// (attribute, component) -> bits
    std::map<std::pair<u64, u32>, u32> attributes;
};

} // namespace Shader::Test
