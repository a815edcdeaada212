// Phis out of the program before the control flow is structured, and values that the new
// graph no longer dominates routed through virtual registers after it.

#include "common/assert.h"
#include "shader_translator/ir/ir_emitter.h"
#include "shader_translator/ir/passes/passes.h"
#include "shader_translator/ir/post_order.h"
#include "shader_translator/ir/program.h"
#include <boost/container/small_vector.hpp>

namespace Shader::IR {

namespace {

// The index is the counter's current value, and the counter then moves on, so two calls on one
// program do not share a register. Opaque is refused because the register needs a concrete type
// for its reads and writes.
VirtualReg NewVirtualReg(Program& program, Type type) {
    ASSERT(type != Type::Opaque);
    return VirtualReg{program.num_virtual_regs++, type};
}

/// The read of the register that tag names, placed at the emitter.
Value LoadForRegType(IREmitter& ir, const RegTag& tag) {
    switch (tag.kind) {
    case RegKind::Sgpr:
        return ir.GetScalarReg(static_cast<ScalarReg>(tag.index));
    case RegKind::Vgpr:
        return ir.GetVectorReg(static_cast<VectorReg>(tag.index));
    case RegKind::Scc:
        return ir.GetScc();
    case RegKind::Exec:
        return ir.GetExec();
    case RegKind::VccLo:
        return ir.GetVccLo();
    case RegKind::VccHi:
        return ir.GetVccHi();
    case RegKind::M0:
        return ir.GetM0();
    case RegKind::VirtualReg:
        // A virtual register's type cannot be told from its kind, so the tag carries it next to
        // the index.
        return ir.GetVirtualRegister(VirtualReg{tag.index, tag.type});
    default:
        UNREACHABLE_MSG("Unknown reg type {}", static_cast<u32>(tag.kind));
    }
}

} // namespace

// Replaces the phis at the head of each block with register reads. A tagged phi reads the register
// its tag names, and no write is added for it, so that register must already hold the merged value
// on entry to the block. An untagged phi gets a new virtual register that its predecessors fill.
void LowerPhisToRegsPass(Program& program) {
    const BlockList& post_order = program.post_order_blocks;
    for (auto block_it = post_order.rbegin(); block_it != post_order.rend(); ++block_it) {
        Block* const block = *block_it;
        for (auto it = block->begin(); it != block->end();) {
            Inst& inst = *it;
            // Step past the phi first: its replacement is inserted in front of it, so the walk
            // does not meet the new read.
            ++it;
            // Emptied instructions may lie between phis, so they must not end the scan; the first
            // real instruction that is not a phi does.
            if (inst.GetOpcode() == Opcode::Void) {
                continue;
            }
            if (inst.GetOpcode() != Opcode::Phi) {
                break;
            }
            Value replacement;
            if (inst.Tag().IsNone()) {
                const VirtualReg reg = NewVirtualReg(program, inst.Type());
                for (u32 i = 0; i < inst.NumArgs(); ++i) {
                    Block* const pred = inst.PhiBlock(i);
                    // The write goes at the very end of the predecessor, after the incoming value
                    // is computed. For a phi of 1 from A and 2 from B, A ends by writing 1, B ends
                    // by writing 2, and this block reads whichever ran.
                    IREmitter{*pred, pred->end()}.SetVirtualRegister(reg, inst.Arg(i));
                }
                replacement = IREmitter{*block, inst}.GetVirtualRegister(reg);
            } else {
                IREmitter ir{*block, inst};
                replacement = LoadForRegType(ir, inst.Tag());
            }
            inst.ReplaceUsesWith(replacement);
        }
    }
}

namespace {

// Finds the nearest common dominator by climbing from whichever block has the lower post order
// index, as a dominator has a higher index than the blocks below it. With indices 1 and 3 that
// both have block 4 as immediate dominator, a climbs to 4, then b does, and they meet. Both blocks
// must already have an immediate dominator.
Block* Intersect(Block* a, Block* b) {
    while (a != b) {
        while (a->PostOrderIndex() < b->PostOrderIndex()) {
            a = a->ImmediateDominator();
        }
        while (b->PostOrderIndex() < a->PostOrderIndex()) {
            b = b->ImmediateDominator();
        }
    }
    return a;
}

// Sweeps until nothing changes, since a back edge can bring in a predecessor whose dominator is
// settled later. The entry is its own immediate dominator, which gives the climbs an end. The
// other blocks should start at null, or results of an older graph would take part.
void ComputeImmediateDominators(const BlockList& post_order) {
    if (post_order.empty()) {
        return;
    }
    Block* const entry = post_order.back();
    entry->SetImmediateDominator(entry);
    bool changed = true;
    while (changed) {
        changed = false;
        // Reverse post order, the entry block (the last of the post order) left out.
        for (auto block_it = std::next(post_order.rbegin()); block_it < post_order.rend();
             ++block_it) {
            Block* const block = *block_it;
            Block* new_idom = nullptr;
            for (Block* const pred : block->ImmPredecessors()) {
                // Not reached yet, such as the source of a back edge in the first sweep, or not in
                // the post order at all.
                if (pred->ImmediateDominator() == nullptr) {
                    continue;
                }
                new_idom = new_idom == nullptr ? pred : Intersect(pred, new_idom);
            }
            if (new_idom != block->ImmediateDominator()) {
                block->SetImmediateDominator(new_idom);
                changed = true;
            }
        }
    }
}

// Climbs from user towards the entry. A block dominates itself; a chain that ends in null, as for
// a block outside the post order, gives false.
bool Dominates(const Block* def, const Block* user) {
    const Block* block = user;
    while (block != nullptr) {
        if (block == def) {
            return true;
        }
        const Block* const idom = block->ImmediateDominator();
        if (idom == block) {
            return false;
        }
        block = idom;
    }
    return false;
}

} // namespace

void DemoteCrossBlockValuesToRegs(Program& program) {
    // Clears the whole block list, not just the post order, so that blocks the new graph does not
    // reach keep null.
    for (Block* const block : program.blocks) {
        block->SetImmediateDominator(nullptr);
    }
    ComputeImmediateDominators(program.post_order_blocks);
    ComputeDominanceFrontiers(program.post_order_blocks);

    // The uses are gathered first because SetArg below changes the use list being walked.
    boost::container::small_vector<std::pair<Inst*, u32>, 16> outside;
    for (Block* const block : program.post_order_blocks) {
        for (Inst& inst : *block) {
            if (!inst.HasUses()) {
                continue;
            }
            outside.clear();
            for (const Use& use : inst.Uses()) {
                if (!Dominates(block, use.user->GetParent())) {
                    outside.emplace_back(use.user, use.operand);
                }
            }
            if (outside.empty()) {
                continue;
            }
            const VirtualReg reg = NewVirtualReg(program, inst.Type());
            // Directly after the definition, so the value is stored on any path that has computed
            // it. The loop meets this write next and skips it, as it has no uses.
            IREmitter{*block, std::next(Block::IteratorOf(inst))}.SetVirtualRegister(reg,
                                                                                    Value{&inst});
            for (const auto& [user, operand] : outside) {
                Block* const user_block = user->GetParent();
                // The read sits in the user's own block, directly before it, so its definition
                // dominates that use and needs no register itself.
                user->SetArg(operand, IREmitter{*user_block, *user}.GetVirtualRegister(reg));
            }
        }
    }
}

} // namespace Shader::IR
