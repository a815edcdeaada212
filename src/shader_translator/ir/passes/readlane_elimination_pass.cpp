// Fixed-lane reads answered from the value written into that lane, through phi webs.

#include "common/assert.h"
#include "shader_translator/ir/passes/passes.h"
#include "shader_translator/ir/program.h"
#include <boost/container/small_vector.hpp>
#include <deque>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace Shader::IR {

namespace {

using PhiMap = std::unordered_map<Inst*, Inst*>;

/// Follows the WriteLane chain of value for lane: the written value, or the first
/// instruction that is not a WriteLane (null when the chain leaves instruction results or
/// meets a computed lane).
Value FollowWrites(Value value, u32 lane, Inst*& stop) {
    // Operand 0 of a WriteLane is the vector before the write, 1 the written value, 2 the lane. In
    // WriteLane(WriteLane(p, a, 3), b, 5) with p a phi, lane 3 passes the outer write and returns
    // a, while lane 7 passes both and sets stop to p. An empty result with stop null means there
    // is no answer.
    stop = nullptr;
    while (value.IsInst()) {
        Inst* const inst = value.GetInst();
        if (inst->GetOpcode() != Opcode::WriteLane) {
            stop = inst;
            return {};
        }
        const Value inst_lane = inst->Arg(2);
        if (inst_lane.IsInst()) {
            return {}; // a computed lane may be any lane: no exact answer
        }
        if (inst_lane.U32() == lane) {
            return inst->Arg(1);
        }
        value = inst->Arg(0);
    }
    return {};
}

/// Every instruction reached from the phi is a phi, a WriteLane chain ending in lane or
/// looked through, an undef or a lane read.
bool PreCheck(Inst* phi, u32 lane) {
    // GetRealValue inserts phis as it goes and cannot handle other opcodes, so the whole web is
    // tested before anything changes. The visited set ends the walk on cyclic phis.
    std::unordered_set<Inst*> visited{phi};
    std::deque<Inst*> queue{phi};
    const auto push = [&](const Value& value) {
        if (value.IsInst() && visited.insert(value.GetInst()).second) {
            queue.push_back(value.GetInst());
        }
    };
    while (!queue.empty()) {
        Inst* inst = queue.front();
        queue.pop_front();
        switch (inst->GetOpcode()) {
        case Opcode::Phi:
            for (u32 i = 0; i < inst->NumArgs(); ++i) {
                push(inst->Arg(i));
            }
            break;
        case Opcode::WriteLane: {
            if (inst->Arg(2).IsInst()) {
                return false;
            }
            // The written value is the answer on this path, so whatever the vector held before
            // does not matter.
            if (inst->Arg(2).U32() == lane) {
                break;
            }
            // A chain that ends in a constant would leave FollowWrites with neither a value nor a
            // stop.
            if (!inst->Arg(0).IsInst()) {
                return false;
            }
            push(inst->Arg(0));
            break;
        }
        case Opcode::UndefU32:
        case Opcode::ReadLane:
            for (u32 i = 0; i < inst->NumArgs(); ++i) {
                push(inst->Arg(i));
            }
            break;
        default:
            return false;
        }
    }
    return true;
}

// Finds what inst holds in lane by building a parallel web of phis for that lane; PreCheck must
// have accepted the web. For p = phi(WriteLane(u, a, 2), p) and lane 2 it makes m = phi(a, m),
// which RemoveTrivialPhis later folds to a.
Value GetRealValue(PhiMap& mirrors, Inst* inst, u32 lane) {
    Inst* stop = nullptr;
    if (inst->GetOpcode() == Opcode::WriteLane) {
        const Value written = FollowWrites(Value{inst}, lane, stop);
        if (stop == nullptr) {
            return written;
        }
        inst = stop;
    }
    switch (inst->GetOpcode()) {
    case Opcode::UndefU32:
    case Opcode::ReadLane: // a lane read holds one value in every lane
        return Value{inst};
    case Opcode::Phi: {
        if (const auto it = mirrors.find(inst); it != mirrors.end()) {
            return Value{it->second};
        }
        Block* const block = inst->GetParent();
        Inst* const mirror = block->PrependNewInst(Block::IteratorOf(*inst), Opcode::Phi);
        mirror->SetFlags(u64{static_cast<u32>(Type::U32)});
        // Registered before the operands are resolved: a loop that leads back to this phi then
        // finds the mirror in the map instead of recursing without end.
        mirrors.emplace(inst, mirror);
        boost::container::small_vector<Value, 4> values;
        for (u32 i = 0; i < inst->NumArgs(); ++i) {
            const Value incoming = inst->Arg(i);
            values.push_back(incoming.IsInst() ? GetRealValue(mirrors, incoming.GetInst(), lane)
                                               : incoming);
        }
        for (u32 i = 0; i < inst->NumArgs(); ++i) {
            mirror->AddPhiOperand(inst->PhiBlock(i), values[i]);
        }
        return Value{mirror};
    }
    default:
        UNREACHABLE();
    }
}

void PushPhiUsers(const Inst& inst, std::vector<Inst*>& worklist) {
    for (const Use& use : inst.Uses()) {
        if (use.user->GetOpcode() == Opcode::Phi && use.user != &inst) {
            worklist.push_back(use.user);
        }
    }
}

void RemoveTrivialPhis(std::vector<Inst*>& worklist) {
    while (!worklist.empty()) {
        Inst* const phi = worklist.back();
        worklist.pop_back();
        // A phi can be listed several times, and an earlier turn may already have replaced it.
        if (phi->GetOpcode() != Opcode::Phi) {
            continue;
        }
        // Holds the one incoming value other than the phi itself; a second distinct one means the
        // phi is needed. P = phi(x, P, x) is trivial and gives way to x.
        Value same;
        bool trivial = true;
        for (u32 i = 0; i < phi->NumArgs(); ++i) {
            const Value incoming = phi->Arg(i);
            if (incoming == same || incoming == Value{phi}) {
                continue;
            }
            if (!same.IsEmpty()) {
                trivial = false;
                break;
            }
            same = incoming;
        }
        if (!trivial) {
            continue;
        }
        ASSERT(!same.IsEmpty());
        // Taken before the uses move away: with this phi replaced, its users may become trivial in
        // turn.
        PushPhiUsers(*phi, worklist);
        Block* const block = phi->GetParent();
        phi->ReplaceUsesWith(same);
        block->Unlink(*phi);
    }
}

} // namespace

void ReadLaneEliminationPass(Program& program) {
    std::vector<Inst*> trivial_worklist;
    PhiMap mirrors;
    for (Block* const block : program.blocks) {
        for (Inst& inst : *block) {
            if (inst.GetOpcode() != Opcode::ReadLane) {
                continue;
            }
            const Value lane_arg = inst.Arg(1);
            if (lane_arg.IsInst() || !inst.Arg(0).IsInst()) {
                continue;
            }
            const u32 lane = lane_arg.U32();
            Inst* stop = nullptr;
            Value real = FollowWrites(inst.Arg(0), lane, stop);
            if (real.IsEmpty()) {
                if (stop == nullptr || stop->GetOpcode() != Opcode::Phi || !PreCheck(stop, lane)) {
                    continue;
                }
                real = GetRealValue(mirrors, stop, lane);
                // Mirrors hold the value of a single lane, so the map is emptied before the next
                // read, which may ask for another.
                for (const auto& [_, mirror] : mirrors) {
                    trivial_worklist.push_back(mirror);
                }
                mirrors.clear();
            }
            // These phis receive the value in place of the read and may be left with one distinct
            // operand. They have to be noted before the uses move.
            PushPhiUsers(inst, trivial_worklist);
            inst.ReplaceUsesWith(real);
        }
    }
    // Left to the end, so that no phi is unlinked while the blocks are being walked.
    RemoveTrivialPhis(trivial_worklist);
}

} // namespace Shader::IR
