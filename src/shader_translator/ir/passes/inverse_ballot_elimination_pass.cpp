// A lane reading its own bit of a wave mask gets the per-lane boolean the mask was made from:
// bit i of AND, OR, XOR, NOT, select and phi of masks is that operation on bit i.

#include "common/logging/log.h"
#include "shader_translator/ir/ir_emitter.h"
#include "shader_translator/ir/passes/passes.h"
#include "shader_translator/ir/program.h"
#include <boost/container/small_vector.hpp>
#include <unordered_map>
#include <vector>

namespace Shader::IR {

namespace {

// Rewrites InverseBallot by pushing it from a mask down to the values the mask was built from. Run
// first tidies the blocks and collects the InverseBallot instructions, then works through them as
// a stack. Rewrite resolves one at a time, and where the mask is itself made of masks it uses Lane
// to place new InverseBallots on the operands, which join the stack. So the lane read of Ballot(a)
// & Ballot(b) first becomes a LogicalAnd of two lane reads and finally a && b. The lanes map holds
// one boolean per mask definition, shared by its readers.
class InverseBallotEliminator {
public:
    explicit InverseBallotEliminator(Program& program_) : program{program_} {}

    void Run() {
        for (Block* const block : program.blocks) {
            MergeDuplicateCastsAndBallots(*block);
            for (Inst& inst : *block) {
                switch (inst.GetOpcode()) {
                // Simplified before rewriting starts, because Rewrite looks at the instruction
                // that directly defines the mask and does not see through composites or packs.
                case Opcode::CompositeConstructU32x2:
                case Opcode::CompositeConstructU32x3:
                case Opcode::CompositeConstructU32x4:
                case Opcode::PackUint2x32:
                    ConstantPropagation(*block, inst);
                    break;
                case Opcode::InverseBallot:
                    candidates.push_back(&inst);
                    break;
                default:
                    break;
                }
            }
        }
        while (!candidates.empty()) {
            Inst* const inst = candidates.back();
            candidates.pop_back();
            // An earlier Rewrite may have replaced this one along with other readers of the same
            // mask.
            if (inst->GetOpcode() == Opcode::InverseBallot) {
                Rewrite(*inst);
            }
        }
    }

private:
    U1 Lane(IREmitter& ir, const Value& mask) {
        const U1 result = ir.InverseBallot(U64{mask});
        candidates.push_back(result.GetInst());
        return result;
    }

    void Rewrite(Inst& inst) {
        const Value mask = inst.Arg(0);
        if (!mask.IsInst()) {
            const u64 bits = mask.U64();
            // All ones is true in each lane and 0 is false; a mixed constant has no single answer,
            // so its InverseBallot stays.
            if (bits == ~u64{0} || bits == 0) {
                inst.ReplaceUsesWith(Value{bits != 0});
            } else {
                LOG_WARNING(Render_Recompiler, "Unhandled immediate argument {:#x} for InverseBallot",
                            bits);
            }
            return;
        }
        Inst* const def = mask.GetInst();
        switch (def->GetOpcode()) {
        case Opcode::Ballot:
            inst.ReplaceUsesWith(def->Arg(0));
            return;
        case Opcode::UndefU64: {
            Block* const block = def->GetParent();
            inst.ReplaceUsesWith(IREmitter{*block, *def}.UndefU1());
            return;
        }
        case Opcode::BitwiseAnd64:
        case Opcode::BitwiseOr64:
        case Opcode::BitwiseXor64:
        case Opcode::BitwiseNot64:
        case Opcode::Phi:
        case Opcode::SelectU64:
            break;
        default:
            // A mask of another origin, such as one loaded from memory, has no known per-lane
            // boolean, so the InverseBallot is kept.
            return;
        }
        Block* const block = def->GetParent();
        const auto [entry, inserted] = lanes.try_emplace(def);
        if (inserted) {
            // Emitted in front of the mask's definition, so the boolean is available wherever the
            // mask is.
            IREmitter ir{*block, *def};
            Value lane;
            switch (def->GetOpcode()) {
            case Opcode::SelectU64: {
                const U1 cond{def->Arg(0)};
                const U1 a = Lane(ir, def->Arg(1));
                const U1 b = Lane(ir, def->Arg(2));
                lane = ir.Select(cond, a, b);
                break;
            }
            case Opcode::BitwiseNot64:
                lane = ir.LogicalNot(Lane(ir, def->Arg(0)));
                break;
            case Opcode::BitwiseAnd64:
            case Opcode::BitwiseOr64:
            case Opcode::BitwiseXor64: {
                const U1 a = Lane(ir, def->Arg(0));
                const U1 b = Lane(ir, def->Arg(1));
                lane = def->GetOpcode() == Opcode::BitwiseAnd64  ? ir.LogicalAnd(a, b)
                       : def->GetOpcode() == Opcode::BitwiseOr64 ? ir.LogicalOr(a, b)
                                                                 : ir.LogicalXor(a, b);
                break;
            }
            default: {
                Inst* const phi = block->PrependNewInst(Block::IteratorOf(*def), Opcode::Phi);
                phi->SetFlags(u64{static_cast<u32>(Type::U1)});
                // Entered before the operands, so a loop back to this phi finds it.
                lanes.at(def) = Value{phi};
                for (u32 i = 0; i < def->NumArgs(); ++i) {
                    Block* const pred = def->PhiBlock(i);
                    // A phi operand must be computed on its incoming edge, so its lane read goes
                    // at the end of that predecessor.
                    IREmitter at_end{*pred, pred->end()};
                    phi->AddPhiOperand(pred, Lane(at_end, def->Arg(i)));
                }
                lane = Value{phi};
                break;
            }
            }
            lanes.at(def) = lane;
        }
        const Value lane = lanes.at(def);
        // Gathered first because replacing uses can change the list being walked. The set includes
        // a lane read that a looping phi made of itself, which then becomes the new phi.
        boost::container::small_vector<Inst*, 8> users;
        for (const Use& use : def->Uses()) {
            if (use.user->GetOpcode() == Opcode::InverseBallot) {
                users.push_back(use.user);
            }
        }
        for (Inst* const user : users) {
            if (user->GetOpcode() == Opcode::InverseBallot) {
                user->ReplaceUsesWith(lane);
            }
        }
    }

    Program& program;
    std::vector<Inst*> candidates;
    std::unordered_map<Inst*, Value> lanes;
};

} // namespace

void InverseBallotEliminationPass(Program& program) {
    InverseBallotEliminator{program}.Run();
}

} // namespace Shader::IR
