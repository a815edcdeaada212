/*
 * Exercises DeadCodeEliminationPass on small hand-built programs: each test creates blocks and
 * instructions, calls Run, then judges the pass by block sizes, link states and use counts. Run
 * computes the post order just before the pass, so edges and instructions have to be in place by
 * then. Between them the tests cover chains of unused code, phi cycles, unreachable blocks and
 * definitions that outlive their users in the walk.
 */
#include "ir_fixture.h"
#include "shader_translator/ir/microinstruction.h"
#include "shader_translator/ir/passes/passes.h"
#include <gtest/gtest.h>

namespace Test::IR {
namespace {

class DeadCodeTest : public IrTest {
protected:
    // Emits at the end of the block, so successive At calls on one block append in program order.
    IREmitter At(Block* block) { return IREmitter{*block, block->end()}; }
    void Run() {
        ComputePostOrder();
        DeadCodeEliminationPass(program);
    }
};

TEST_F(DeadCodeTest, UnusedPureCodeGoesEffectsStay) {
    Block* const block = NewBlock();
    IREmitter ir = At(block);
    // Survives only because the atomic below takes it as an operand.
    const U32 a = ir.UndefU32();
    const U32 chain = ir.IAdd(ir.IMul(a, ir.Imm32(3u)), ir.Imm32(1u)); // used only by a load
    // The loaded value is unused, so the load goes, which leaves the add and then the multiply
    // without users.
    ir.LoadBufferU32(1, Value{u32{0}}, chain, {});
    // The result is discarded too, but the write to memory keeps the atomic.
    const Value kept = ir.BufferAtomicIAdd(Value{u32{0}}, Value{u32{0}}, a, {});
    (void)kept;
    ir.SetScalarReg(ScalarReg{1}, a); // a register write is no effect
    Inst* const folded = &*block->begin();
    (void)folded;
    block->PrependNewInst(block->end(), Opcode::Void);
    Run();
    ASSERT_EQ(block->size(), 2u);
    EXPECT_EQ(block->front().GetOpcode(), Opcode::UndefU32);
    EXPECT_EQ(block->back().GetOpcode(), Opcode::BufferAtomicIAdd32);
}

TEST_F(DeadCodeTest, PhiCycleWithoutOtherUsersGoesNeededPhiOperandStays) {
    // 0 -> 1 -> 2 -> 1, 1 -> 3.
    for (int i = 0; i < 4; ++i) {
        NewBlock();
    }
    Edges({{0, 1}, {1, 2}, {2, 1}, {1, 3}});
    Block* const header = program.blocks[1];
    Block* const body = program.blocks[2];
    const U32 init = At(program.blocks[0]).UndefU32();
    Inst* const p = header->PrependNewInst(header->begin(), Opcode::Phi);
    Inst* const q = header->PrependNewInst(header->end(), Opcode::Phi);
    p->SetFlags(u64{static_cast<u32>(Type::U32)});
    q->SetFlags(u64{static_cast<u32>(Type::U32)});
    p->AddPhiOperand(program.blocks[0], init);
    // p and q use each other, so neither use count falls to zero by itself; the pass has to find
    // that nothing outside the cycle needs them.
    p->AddPhiOperand(body, Value{q});
    q->AddPhiOperand(program.blocks[0], init);
    q->AddPhiOperand(body, Value{p});

    // A needed phi whose operand comes from the loop body.
    const U32 step = At(body).IAdd(init, At(body).Imm32(1u));
    Inst* const kept = header->PrependNewInst(header->begin(), Opcode::Phi);
    kept->SetFlags(u64{static_cast<u32>(Type::U32)});
    kept->AddPhiOperand(program.blocks[0], init);
    kept->AddPhiOperand(body, step);
    // The store is the root that keeps its phi alive, and through it step and init.
    At(program.blocks[3]).StoreBufferU32(1, Value{u32{0}}, Value{u32{0}}, Value{kept}, {});
    Run();
    EXPECT_FALSE(p->IsLinked());
    EXPECT_FALSE(q->IsLinked());
    EXPECT_TRUE(kept->IsLinked());
    EXPECT_TRUE(step.GetInst()->IsLinked());
    // There were four uses at first: dropping p and q must also release the operands they held.
    EXPECT_EQ(init.GetInst()->UseCount(), 2u); // kept and step
    EXPECT_EQ(header->size(), 1u);
}

TEST_F(DeadCodeTest, UnreachableBlocksAreLeftAlone) {
    Block* const entry = NewBlock();
    // No edge leads here, so the post order leaves this block out.
    Block* const unreachable = NewBlock();
    At(entry).UndefU32();
    At(unreachable).UndefU32();
    Run();
    EXPECT_TRUE(entry->empty());
    EXPECT_EQ(unreachable->size(), 1u);
}

TEST_F(DeadCodeTest, UseFromALaterBlockInTheWalkGoesInTheSweep) {
    // Post order visits block 1 (the user) before block 0; here the user is in block 0's
    // successor, so the definition in the entry survives the first walk and goes in the sweep.
    Block* const entry = NewBlock();
    Block* const next = NewBlock();
    entry->AddBranch(next);
    const U32 value = At(entry).UndefU32();
    Inst* const phi = next->PrependNewInst(next->begin(), Opcode::Phi);
    phi->AddPhiOperand(entry, value);
    Inst* const self_user = next->PrependNewInst(next->end(), Opcode::Phi);
    self_user->AddPhiOperand(entry, Value{phi});
    phi->AddPhiOperand(entry, Value{self_user});
    Run();
    EXPECT_TRUE(entry->empty());
    EXPECT_TRUE(next->empty());
}

} // namespace
} // namespace Test::IR
