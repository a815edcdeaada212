/*
 * Finds the instructions whose results can differ from one invocation of a wave to another, by
 * spreading a taint from source instructions to their users. A shared set records what is tainted
 * and a worklist holds what still has to reach its users. Data flow is followed to exhaustion
 * first, then the syntax list is scanned for conditions in the set, whose phis are added as new
 * seeds. The two steps alternate until a scan adds nothing, and callers then test conditions
 * against the returned set.
 */
#include "shader_translator/ir/passes/lane_divergence.h"

#include "shader_translator/ir/basic_block.h"
#include "shader_translator/ir/program.h"
#include <vector>

namespace Shader::IR {

namespace {

bool IsVaryingAttribute(const Value& value) {
    if (value.Tag() != Type::Attribute) {
        return false;
    }
    switch (value.GetAttribute()) {
    case Attribute::LocalInvocationId:
    case Attribute::LocalInvocationIndex:
    case Attribute::GlobalInvocationId:
    case Attribute::SubgroupLtMask:
        return true;
    default:
        return false;
    }
}

bool IsAtomic(Opcode op) {
    // These ranges rely on the declaration order of the opcodes, so an atomic declared outside
    // them would not count as a source.
    return (op >= Opcode::SharedAtomicIAdd32 && op <= Opcode::SharedAtomicCmpSwap64) ||
           (op >= Opcode::BufferAtomicIAdd32 && op <= Opcode::BufferAtomicFCmpSwap32) ||
           (op >= Opcode::ImageAtomicIAdd32 && op <= Opcode::ImageAtomicCmpSwap32);
}

bool IsSource(const Inst& inst) {
    const Opcode op = inst.GetOpcode();
    switch (op) {
    case Opcode::LaneId:
    case Opcode::WarpId:
    case Opcode::InverseBallot:
    case Opcode::DataAppend:
    case Opcode::DataConsume:
    case Opcode::GetVectorRegister:
        return true;
    case Opcode::GetAttribute:
    case Opcode::GetAttributeU32:
    case Opcode::GetAttributeU1:
        return IsVaryingAttribute(inst.Arg(0));
    default:
        return IsAtomic(op);
    }
}

/// Wave-wide operations: every invocation gets the same result.
bool IsWaveUniform(Opcode op) {
    switch (op) {
    case Opcode::Ballot:
    case Opcode::ReadLane:
    case Opcode::ReadFirstLane:
    case Opcode::GroupAny:
        return true;
    default:
        return false;
    }
}

void Taint(LaneVaryingSet& varying, std::vector<const Inst*>& worklist, const Inst* inst) {
    // Only a first insertion queues the instruction, so each is expanded once and cycles through
    // loop phis terminate.
    if (varying.insert(inst).second) {
        worklist.push_back(inst);
    }
}

void TaintPhis(LaneVaryingSet& varying, std::vector<const Inst*>& worklist, const Block* merge) {
    for (const Inst& inst : *merge) {
        // Phis sit at the head of a block, so the first other instruction ends the search.
        if (inst.GetOpcode() != Opcode::Phi) {
            break;
        }
        Taint(varying, worklist, &inst);
    }
}

/// Taints the users of everything on the worklist, transitively.
void Propagate(LaneVaryingSet& varying, std::vector<const Inst*>& worklist) {
    while (!worklist.empty()) {
        const Inst* const inst = worklist.back();
        worklist.pop_back();
        for (const Use& use : inst->Uses()) {
            // A wave-uniform user stops the taint here, and its own users stay clear unless
            // another operand taints them.
            if (!IsWaveUniform(use.user->GetOpcode())) {
                Taint(varying, worklist, use.user);
            }
        }
    }
}

} // namespace

bool IsDivergent(const LaneVaryingSet& varying, const Inst* cond) {
    // A null condition, one with no instruction behind it, counts as uniform.
    return cond != nullptr && varying.contains(cond);
}

LaneVaryingSet FindLaneVaryingValues(const Program& program) {
    LaneVaryingSet varying;
    std::vector<const Inst*> worklist;
    for (const Block* const block : program.blocks) {
        for (const Inst& inst : *block) {
            if (IsSource(inst)) {
                Taint(varying, worklist, &inst);
            }
        }
    }
    // Values merged after a divergent branch differ by the path each invocation took; repeat
    // until no branch turns divergent any more.
    std::size_t before = 0;
    do {
        Propagate(varying, worklist);
        // The size is taken after propagation, so the loop repeats only if the scan below tainted
        // a new phi. Leaving the loop therefore also means the worklist is empty.
        before = varying.size();
        for (const AbstractSyntaxNode& node : program.syntax_list) {
            switch (node.type) {
            case AbstractSyntaxNode::Type::If:
                if (IsDivergent(varying, node.data.if_node.cond.InstOrNull())) {
                    TaintPhis(varying, worklist, node.data.if_node.merge);
                }
                break;
            case AbstractSyntaxNode::Type::Break:
                if (IsDivergent(varying, node.data.break_node.cond.InstOrNull())) {
                    TaintPhis(varying, worklist, node.data.break_node.merge);
                }
                break;
            case AbstractSyntaxNode::Type::Repeat:
                if (IsDivergent(varying, node.data.repeat.cond.InstOrNull())) {
                    // The header phis carry values between iterations and the merge phis carry
                    // them out, so a divergent repeat condition taints both.
                    TaintPhis(varying, worklist, node.data.repeat.loop_header);
                    TaintPhis(varying, worklist, node.data.repeat.merge);
                }
                break;
            default:
                break;
            }
        }
    } while (varying.size() != before);
    return varying;
}

} // namespace Shader::IR
