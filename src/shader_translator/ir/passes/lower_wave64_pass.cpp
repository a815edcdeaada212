// Console compute waves have 64 invocations; a narrower host subgroup sees only part of a
// wave. Ballots, fixed-lane reads and masked bit counts that need the whole wave are rebuilt
// from the parts each host subgroup contributes through a scratch area after the workgroup's
// shared memory, between workgroup barriers. Only operations in uniform control flow can be
// rebuilt this way (every invocation must reach the barriers); others stay with a warning.
//
// Scratch: one area per wave of four bytes per host subgroup in it (at least eight, the whole
// 64-bit ballot), after the shader's shared memory rounded up to eight bytes, or from offset 0
// when the shader's shared memory lives in a storage buffer.

#include "common/assert.h"
#include "common/logging/log.h"
#include "shader_translator/info.h"
#include "shader_translator/ir/ir_emitter.h"
#include "shader_translator/ir/passes/lane_divergence.h"
#include "shader_translator/ir/passes/passes.h"
#include "shader_translator/ir/program.h"
#include "shader_translator/profile.h"
#include "shader_translator/runtime_info.h"
#include <algorithm>
#include <bit>
#include <unordered_set>
#include <vector>

namespace Shader::IR {

namespace {

constexpr u32 WaveSize = 64;

/// The blocks every invocation of a wave reaches together; empty when the syntax list does
/// not nest properly.
std::unordered_set<const Block*> UniformBlocks(const Program& program,
                                               const LaneVaryingSet& varying) {
    using NodeType = AbstractSyntaxNode::Type;
    std::unordered_set<const Block*> uniform;
    std::vector<std::pair<const Block*, bool>> ifs;
    std::vector<const Block*> loops;
    u32 divergent_ifs = 0;
    for (const AbstractSyntaxNode& node : program.syntax_list) {
        switch (node.type) {
        case NodeType::Block:
            if (divergent_ifs == 0 && loops.empty()) {
                uniform.insert(node.data.block);
            }
            break;
        case NodeType::If: {
            const bool divergent = IsDivergent(varying, node.data.if_node.cond.InstOrNull());
            ifs.emplace_back(node.data.if_node.merge, divergent);
            divergent_ifs += divergent ? 1 : 0;
            break;
        }
        case NodeType::EndIf:
            ASSERT(!ifs.empty() && ifs.back().first == node.data.end_if.merge);
            divergent_ifs -= ifs.back().second ? 1 : 0;
            ifs.pop_back();
            break;
        case NodeType::Loop:
            loops.push_back(node.data.loop.merge);
            break;
        case NodeType::Repeat:
            if (loops.empty() || loops.back() != node.data.repeat.merge) {
                return {};
            }
            loops.pop_back();
            break;
        default:
            break;
        }
    }
    if (!ifs.empty() || !loops.empty()) {
        return {};
    }
    return uniform;
}

/// The ballot a masked bit count reads, through the unpacking of its low or high word.
const Inst* BallotBehind(const Value& value) {
    const Inst* const extract = value.InstOrNull();
    if (extract == nullptr || extract->GetOpcode() != Opcode::CompositeExtractU32x2) {
        return nullptr;
    }
    const Inst* const unpack = extract->Arg(0).InstOrNull();
    if (unpack == nullptr || unpack->GetOpcode() != Opcode::UnpackUint2x32) {
        return nullptr;
    }
    const Inst* const ballot = unpack->Arg(0).InstOrNull();
    return ballot != nullptr && ballot->GetOpcode() == Opcode::Ballot ? ballot : nullptr;
}

bool FeedsUnpack(const Inst& ballot) {
    const auto uses = ballot.Uses();
    return std::any_of(uses.begin(), uses.end(), [](const Use& use) {
        return use.user->GetOpcode() == Opcode::UnpackUint2x32;
    });
}

struct Layout {
    u32 base;          ///< first scratch byte
    u32 area_size;     ///< scratch bytes per wave
    u32 subgroup_bits; ///< log2 of the host subgroup size
    u32 subgroup_size;
};

class Lowering {
public:
    Lowering(Block& block, Inst& inst, const Layout& layout_) : ir{block, inst}, layout{layout_} {
        index = ir.GetAttributeU32(Attribute::LocalInvocationIndex, 0u);
        lane = ir.BitwiseAnd(index, ir.Imm32(WaveSize - 1));
        const U32 wave = ir.ShiftRightLogical(index, ir.Imm32(6u));
        area = ir.IAdd(ir.Imm32(layout.base), ir.IMul(wave, ir.Imm32(layout.area_size)));
    }

    U32 MaskedBitCount(Inst& inst) {
        const U32 value{inst.Arg(0)};
        const U32 addend{inst.Arg(1)};
        const bool high = inst.Arg(2).U1();
        const U64 below{ir.ISub(ir.ShiftLeftLogical(ir.Imm64(u64{1}), lane), ir.Imm64(u64{1}))};
        const U32 part{ir.CompositeExtract(ir.UnpackUint2x32(below), high ? 1 : 0)};
        return U32{ir.IAdd(ir.BitCount(ir.BitwiseAnd(value, part)), addend)};
    }

    /// The lane's own host subgroup publishes the value it reads there; everybody loads it.
    U32 ReadLane(Inst& inst) {
        const U32 value{inst.Arg(0)};
        const u32 wave_lane = inst.Arg(1).U32() & (WaveSize - 1);
        const U32 own = ir.ReadLane(value, ir.Imm32(wave_lane & (layout.subgroup_size - 1)));
        const U32 subgroup = ir.ShiftRightLogical(lane, ir.Imm32(layout.subgroup_bits));
        const U32 slot{ir.IAdd(area, ir.ShiftLeftLogical(subgroup, ir.Imm32(2u)))};
        Insert(Opcode::WriteSharedU32, {slot, own});
        Insert(Opcode::Barrier, {});
        const u32 owner_offset = (wave_lane >> layout.subgroup_bits) * 4;
        const U32 result{ir.LoadShared(32, U32{ir.IAdd(area, ir.Imm32(owner_offset))})};
        Insert(Opcode::Barrier, {});
        return result;
    }

    /// The wave's two words start clear; each host subgroup ORs its bits in at its place.
    U64 Ballot(Inst& inst) {
        const U1 cond{inst.Arg(0)};
        const U32 high_word{ir.IAdd(area, ir.Imm32(4u))};
        Insert(Opcode::WriteSharedU32, {area, ir.Imm32(0u)});
        Insert(Opcode::WriteSharedU32, {high_word, ir.Imm32(0u)});
        Insert(Opcode::Barrier, {});
        const U64 host = ir.Ballot(cond);
        const Value parts{Insert(Opcode::UnpackUint2x32, {host})};
        const U32 own{ir.CompositeExtract(parts, 0)};
        const U32 first_lane{ir.BitwiseAnd(lane, ir.Imm32(~(layout.subgroup_size - 1)))};
        const U32 word{
            ir.IAdd(area, ir.ShiftLeftLogical(ir.ShiftRightLogical(first_lane, ir.Imm32(5u)),
                                              ir.Imm32(2u)))};
        const U32 bit{ir.BitwiseAnd(first_lane, ir.Imm32(31u))};
        ir.SharedAtomicOr(word, ir.ShiftLeftLogical(own, bit));
        Insert(Opcode::Barrier, {});
        const Value low = ir.LoadShared(32, area);
        const Value high = ir.LoadShared(32, high_word);
        Insert(Opcode::Barrier, {});
        return ir.PackUint2x32(ir.CompositeConstruct(low, high));
    }

private:
    Inst* Insert(Opcode op, std::initializer_list<Value> args) {
        return ir.block->PrependNewInst(ir.insertion_point, op, args);
    }

    IREmitter ir;
    const Layout& layout;
    U32 index;
    U32 lane;
    U32 area;
};

} // namespace

void LowerWave64BallotPass(Program& program, const RuntimeInfo& runtime_info,
                           const Profile& profile) {
    const u32 subgroup_size = profile.subgroup_size;
    const auto& size = runtime_info.compute.workgroup_size;
    const u32 invocations = size[0] * size[1] * size[2];
    if (program.info->stage != HwStage::Compute || subgroup_size == WaveSize ||
        invocations <= subgroup_size) {
        return;
    }
    const LaneVaryingSet varying = FindLaneVaryingValues(program);
    const std::unordered_set<const Block*> uniform = UniformBlocks(program, varying);
    std::vector<Inst*> collected;
    for (Block* const block : program.blocks) {
        const bool is_uniform = uniform.contains(block);
        for (Inst& inst : *block) {
            const Opcode op = inst.GetOpcode();
            bool candidate = false;
            if (op == Opcode::MaskedBitCount32) {
                const Inst* const ballot = BallotBehind(inst.Arg(0));
                if (ballot == nullptr || uniform.contains(ballot->GetParent())) {
                    collected.push_back(&inst);
                }
                continue;
            }
            if (op == Opcode::Ballot) {
                candidate = FeedsUnpack(inst);
            } else if (op == Opcode::ReadLane) {
                candidate = !inst.Arg(1).IsInst();
            }
            if (!candidate) {
                continue;
            }
            if (is_uniform) {
                collected.push_back(&inst);
            } else {
                LOG_WARNING(Render_Recompiler, "{} instruction in non uniform control flow", op);
            }
        }
    }
    if (collected.empty()) {
        return;
    }
    // Narrower power-of-two subgroups tile a wave; anything else cannot rebuild one.
    ASSERT_MSG(std::has_single_bit(subgroup_size) && subgroup_size < WaveSize,
               "Subgroup size {} cannot emulate 64-wide waves", subgroup_size);

    Info& info = *program.info;
    const bool shared_in_buffer = info.SharedMemoryInBuffer();
    const u32 shared_size = runtime_info.compute.shared_memory_size;
    Layout layout{};
    layout.subgroup_size = subgroup_size;
    layout.subgroup_bits = static_cast<u32>(std::countr_zero(subgroup_size));
    layout.area_size = std::max(8u, 4 * (WaveSize / subgroup_size));
    layout.base = shared_in_buffer ? 0 : (shared_size + 7) & ~7u;
    const u32 waves = (invocations + WaveSize - 1) / WaveSize;
    info.extra_shared_memory_size =
        layout.base + layout.area_size * waves - (shared_in_buffer ? 0 : shared_size);

    for (Inst* const inst : collected) {
        const Opcode op = inst->GetOpcode();
        LOG_INFO(Render_Recompiler, "Lowering {} instruction for wave64", op);
        Lowering lowering{*inst->GetParent(), *inst, layout};
        switch (op) {
        case Opcode::MaskedBitCount32:
            inst->ReplaceUsesWith(lowering.MaskedBitCount(*inst));
            break;
        case Opcode::ReadLane:
            inst->ReplaceUsesWith(lowering.ReadLane(*inst));
            break;
        default:
            inst->ReplaceUsesWith(lowering.Ballot(*inst));
            break;
        }
    }
}

} // namespace Shader::IR
