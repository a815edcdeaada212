// Mark and sweep over the blocks of the post order. A backward walk of each block first drops
// instructions nobody uses (which frees their arguments' last uses, so chains go in one walk)
// and seeds the live set with the instructions that have side effects; marking then follows
// arguments and phi operands from the live set; the sweep removes everything not marked.
// Blocks outside the post order (unreachable ones) are left alone.

#include "shader_translator/ir/basic_block.h"
#include "shader_translator/ir/passes/passes.h"
#include "shader_translator/ir/program.h"
#include <deque>
#include <unordered_set>

namespace Shader::IR {

namespace {

struct Context {
    std::unordered_set<const Inst*> live;
    std::deque<Inst*> worklist;
};

void Remove(Block& block, Inst& inst) {
    inst.Invalidate();
    block.Unlink(inst);
}

void Mark(Context& ctx, Inst* inst) {
    if (ctx.live.insert(inst).second) {
        ctx.worklist.push_back(inst);
    }
}

void RemoveUnusedAndSeed(Context& ctx, Block& block) {
    // Walk backwards taking the predecessor before treating an instruction, which may be
    // unlinked.
    for (auto it = block.end(); it != block.begin();) {
        --it;
        const bool at_first = it == block.begin();
        const auto previous = at_first ? block.begin() : std::prev(it);
        Inst& inst = *it;
        if (inst.MayHaveSideEffects()) {
            Mark(ctx, &inst);
        } else if (!inst.HasUses()) {
            Remove(block, inst);
        }
        if (at_first) {
            break;
        }
        it = std::next(previous);
    }
}

void MarkArguments(Context& ctx) {
    while (!ctx.worklist.empty()) {
        Inst* const inst = ctx.worklist.front();
        ctx.worklist.pop_front();
        const u32 num_args = inst->NumArgs();
        for (u32 i = 0; i < num_args; ++i) {
            if (Inst* const arg = inst->Arg(i).InstOrNull()) {
                Mark(ctx, arg);
            }
        }
    }
}

void Sweep(const Context& ctx, Block& block) {
    for (auto it = block.begin(); it != block.end();) {
        Inst& inst = *it;
        ++it;
        if (!ctx.live.contains(&inst)) {
            Remove(block, inst);
        }
    }
}

} // namespace

void DeadCodeEliminationPass(Program& program) {
    Context ctx;
    for (Block* const block : program.post_order_blocks) {
        RemoveUnusedAndSeed(ctx, *block);
    }
    MarkArguments(ctx);
    for (Block* const block : program.post_order_blocks) {
        Sweep(ctx, *block);
    }
}

} // namespace Shader::IR
