// A console workgroup of up to 64 invocations is one wave and runs in lock step, so its
// shaders share memory without barriers: a store of one lane is seen by a load of another that
// follows it in program order. When the host splits such a workgroup over several subgroups,
// barriers go between writes and reads in uniform control flow and where divergent control
// flow joins again: for shared memory, and for buffer and image memory once the program
// writes any (a program that only reads them needs no order).

#include "common/assert.h"
#include "shader_translator/info.h"
#include "shader_translator/ir/inst_info.h"
#include "shader_translator/ir/passes/lane_divergence.h"
#include "shader_translator/ir/passes/passes.h"
#include "shader_translator/ir/program.h"
#include "shader_translator/profile.h"
#include "shader_translator/runtime_info.h"
#include <unordered_set>

namespace Shader::IR {

namespace {

enum class Access { None, Read, Write };

Access SharedAccessOf(const Inst& inst) {
    const Opcode op = inst.GetOpcode();
    if (op >= Opcode::LoadSharedU16 && op <= Opcode::LoadSharedU64) {
        return Access::Read;
    }
    if (op >= Opcode::WriteSharedU16 && op <= Opcode::WriteSharedU64) {
        return Access::Write;
    }
    if (op >= Opcode::SharedAtomicIAdd32 && op <= Opcode::SharedAtomicCmpSwap64) {
        return (inst.Flags() & SharedGdsFlag) != 0 ? Access::None : Access::Write;
    }
    return Access::None;
}

/// Accesses of buffer and image memory, which other lanes of the wave may read or write. Every
/// read counts: the vector loads, the scalar loads of a buffer, a constant read straight from
/// guest memory (one with a flat-buffer slot reads the copy made before the dispatch, which no
/// lane writes) and the texture samples.
Access GlobalAccessOf(const Inst& inst) {
    const Opcode op = inst.GetOpcode();
    if (InRange(op, Opcode::LoadBufferU8, Opcode::LoadBufferFormatF32) ||
        op == Opcode::ReadConstBuffer ||
        (op == Opcode::ReadConst && !HasFlatbufSlot(inst.Flags())) ||
        InRange(op, Opcode::ImageSampleRaw, Opcode::ImageGatherDref) ||
        op == Opcode::ImageGradient || op == Opcode::ImageRead) {
        return Access::Read;
    }
    if (InRange(op, Opcode::StoreBufferU8, Opcode::StoreBufferFormatF32) ||
        InRange(op, Opcode::BufferAtomicIAdd32, Opcode::BufferAtomicFCmpSwap32) ||
        op == Opcode::ImageWrite ||
        InRange(op, Opcode::ImageAtomicIAdd32, Opcode::ImageAtomicCmpSwap32)) {
        return Access::Write;
    }
    return Access::None;
}

struct Kinds {
    bool shared = false; ///< shared memory is declared
    bool global = false; ///< the program writes buffer or image memory
};

Access AccessOf(const Inst& inst, Kinds kinds) {
    if (kinds.shared) {
        if (const Access access = SharedAccessOf(inst); access != Access::None) {
            return access;
        }
    }
    return kinds.global ? GlobalAccessOf(inst) : Access::None;
}

bool WritesGlobalMemory(const Program& program) {
    for (const Block* block : program.blocks) {
        for (const Inst& inst : *block) {
            if (GlobalAccessOf(inst) == Access::Write) {
                return true;
            }
        }
    }
    return false;
}

void BarrierAfterPhis(Block& block) {
    auto it = block.begin();
    while (it != block.end() && it->GetOpcode() == Opcode::Phi) {
        ++it;
    }
    block.PrependNewInst(it, Opcode::Barrier);
}

void ScanBlock(Block& block, Kinds kinds) {
    Access last = Access::None;
    for (auto it = block.begin(); it != block.end(); ++it) {
        const Access access = AccessOf(*it, kinds);
        if (access == Access::None) {
            continue;
        }
        if (last != Access::None && access != last) {
            block.PrependNewInst(it, Opcode::Barrier);
        }
        last = access;
    }
    if (last == Access::None) {
        return;
    }
    // The closing barrier goes before the block's last instruction unless that is itself an
    // access, which must stay before it.
    auto last_inst = std::prev(block.end());
    if (AccessOf(*last_inst, kinds) != Access::None) {
        last_inst = block.end();
    }
    block.PrependNewInst(last_inst, Opcode::Barrier);
}

} // namespace

void SharedMemoryBarrierPass(Program& program, const RuntimeInfo& runtime_info,
                             const Profile& profile) {
    const auto& size = runtime_info.compute.workgroup_size;
    const u32 invocations = size[0] * size[1] * size[2];
    if (program.info->stage != HwStage::Compute || !profile.needs_shared_memory_barriers ||
        invocations <= profile.subgroup_size || invocations > 64) {
        return;
    }
    const Kinds kinds{runtime_info.compute.shared_memory_size != 0, WritesGlobalMemory(program)};
    if (!kinds.shared && !kinds.global) {
        return;
    }
    const LaneVaryingSet varying = FindLaneVaryingValues(program);
    using NodeType = AbstractSyntaxNode::Type;
    std::unordered_set<const Block*> divergent_loop_merges;
    for (const AbstractSyntaxNode& node : program.syntax_list) {
        if (node.type == NodeType::Break &&
            IsDivergent(varying, node.data.break_node.cond.InstOrNull())) {
            divergent_loop_merges.insert(node.data.break_node.merge);
        } else if (node.type == NodeType::Repeat &&
                   IsDivergent(varying, node.data.repeat.cond.InstOrNull())) {
            divergent_loop_merges.insert(node.data.repeat.merge);
        }
    }
    std::unordered_set<const Block*> divergent_if_merges;
    s32 depth = 0;
    for (const AbstractSyntaxNode& node : program.syntax_list) {
        switch (node.type) {
        case NodeType::If:
            if (IsDivergent(varying, node.data.if_node.cond.InstOrNull())) {
                if (depth == 0) {
                    BarrierAfterPhis(*node.data.if_node.merge);
                }
                divergent_if_merges.insert(node.data.if_node.merge);
                ++depth;
            }
            break;
        case NodeType::EndIf:
            if (divergent_if_merges.contains(node.data.end_if.merge)) {
                --depth;
            }
            break;
        case NodeType::Loop:
            if (divergent_loop_merges.contains(node.data.loop.merge)) {
                ++depth;
            }
            break;
        case NodeType::Repeat:
            if (divergent_loop_merges.contains(node.data.repeat.merge)) {
                ASSERT(depth != 0);
                if (depth == 1) {
                    BarrierAfterPhis(*node.data.repeat.merge);
                }
                --depth;
            }
            break;
        case NodeType::Block:
            if (depth == 0) {
                ScanBlock(*node.data.block, kinds);
            }
            break;
        default:
            break;
        }
    }
}

} // namespace Shader::IR
