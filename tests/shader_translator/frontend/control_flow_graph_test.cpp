/*
 * Decodes small GCN programs, builds their control flow graph and checks the blocks and the edges
 * between them. Named programs go through Graph, which keeps the instructions, the pool and the
 * finished block list together, and BlockOf finds a block by an instruction it contains, so a test
 * need not rely on its position. The cases run from straight code and plain branches to computed
 * jumps and to regions where EXEC is narrowed, which get blocks of their own. The last test feeds
 * raw words with bad jumps and expects the construction to assert.
 */
#include "common/assert.h"
#include "common/throw_scope.h"
#include "gcn_programs.h"
#include "shader_translator/frontend/control_flow_graph.h"
#include <algorithm>
#include <gtest/gtest.h>

namespace Shader::Gcn {
namespace {

using Test::DecodeWords;
using Test::LoadProgram;

struct Graph {
    explicit Graph(std::string_view name)
        : insts{DecodeWords(LoadProgram(name))}, cfg{pool, insts}, blocks{cfg.Blocks()} {}

    /// The block holding the first instruction of opcode op.
    const Block* BlockOf(Opcode op) const {
        // Finds the first occurrence only, so a test must pick an opcode whose first use lies in
        // the block it means. A missing opcode gives the index one past the last instruction,
        // which no block holds, and the result is then null; callers check for that before using
        // the pointer.
        const auto it = std::ranges::find(insts, op, &GcnInst::opcode);
        EXPECT_NE(it, insts.end());
        const u32 index = static_cast<u32>(it - insts.begin());
        for (const Block* block : blocks) {
            // The end index is inclusive, so a block of a single instruction has equal begin and
            // end.
            if (block->begin_index <= index && index <= block->end_index) {
                return block;
            }
        }
        ADD_FAILURE() << "instruction " << index << " is in no block";
        return nullptr;
    }

    // Members are initialised in this order whatever the constructor's list says: cfg is built
    // from pool and insts, and blocks is taken from cfg. Moving one of them would use a member
    // before it exists.
    std::vector<GcnInst> insts;
    CFG::BlockPool pool{CFG::BlockChunkSize};
    CFG cfg;
    std::vector<Block*> blocks;
};

TEST(ControlFlowGraphTest, StraightCodeIsOneExitBlock) {
    const Graph g{"straight"};
    ASSERT_EQ(g.blocks.size(), 1u);
    EXPECT_EQ(g.blocks[0]->end_class, EndClass::Exit);
    EXPECT_EQ(g.blocks[0]->begin_index, 0u);
    EXPECT_EQ(g.blocks[0]->end_index, g.insts.size() - 1);
}

TEST(ControlFlowGraphTest, ConditionalBranchesLinkTakenAndFallThrough) {
    const Graph g{"if"};
    ASSERT_EQ(g.blocks.size(), 3u);
    const Block* head = g.blocks[0];
    EXPECT_EQ(head->cond, ConditionCode::SccNz);
    // The taken edge skips the middle block and the fall-through enters it.
    EXPECT_EQ(head->branch_true, g.blocks[2]);
    EXPECT_EQ(head->branch_false, g.blocks[1]);
    // A block that simply runs into the next one is stored like an unconditional jump: condition
    // True, the successor in branch_true and nothing in branch_false.
    EXPECT_EQ(g.blocks[1]->branch_true, g.blocks[2]);
    EXPECT_EQ(g.blocks[1]->cond, ConditionCode::True);
    EXPECT_EQ(g.blocks[2]->num_predecessors, 2u);
    EXPECT_EQ(g.blocks[2]->end_class, EndClass::Exit);

    const Graph e{"ifelse"};
    ASSERT_EQ(e.blocks.size(), 4u);
    EXPECT_EQ(e.blocks[0]->cond, ConditionCode::SccZ);
    EXPECT_EQ(e.blocks[0]->branch_true, e.blocks[2]);
    EXPECT_EQ(e.blocks[1]->branch_true, e.blocks[3]); // s_branch over the else side
    EXPECT_EQ(e.blocks[1]->branch_false, nullptr);
    EXPECT_EQ(e.blocks[3]->num_predecessors, 2u);
}

TEST(ControlFlowGraphTest, BackwardBranchMakesALoop) {
    const Graph g{"loop"};
    ASSERT_EQ(g.blocks.size(), 3u);
    const Block* body = g.blocks[1];
    EXPECT_EQ(body->cond, ConditionCode::SccNz);
    EXPECT_EQ(body->branch_true, body);
    EXPECT_EQ(body->branch_false, g.blocks[2]);
    // The entry block and the loop's own back edge.
    EXPECT_EQ(body->num_predecessors, 2u);
}

TEST(ControlFlowGraphTest, SetPcWithAddOrSubtractedLiteralIsResolved) {
    const Graph add{"setpc_add"};
    // Begin is a byte address in the program, while begin_index and end_index count instructions.
    EXPECT_EQ(add.blocks.front()->branch_true->begin, 0x128u);
    EXPECT_EQ(add.blocks.back()->begin, 0x128u);
    // The padding after s_setpc_b64 is unreachable and dropped.
    EXPECT_EQ(add.blocks.size(), 2u);

    const Graph sub{"setpc_sub"};
    const Block* getpc = sub.BlockOf(Opcode::S_GETPC_B64);
    ASSERT_NE(getpc, nullptr);
    EXPECT_EQ(getpc->begin, 0x200u);
    // The subtracted form jumps backwards, from the block at 0x200 to 0x104.
    EXPECT_EQ(getpc->branch_true->begin, 0x104u);
}

TEST(ControlFlowGraphTest, SaveExecScopeWithVectorWorkBecomesItsOwnBlock) {
    const Graph g{"scope"};
    ASSERT_EQ(g.blocks.size(), 3u);
    const Block* head = g.blocks[0];
    const Block* body = g.blocks[1];
    const Block* tail = g.blocks[2];
    // The head ends in an ordinary move and not in a branch. The edge pair on ExecNz is added by
    // the graph, so that the body is skipped when no lane is left active.
    EXPECT_EQ(head->end_inst.opcode, Opcode::S_MOV_B32);
    EXPECT_EQ(head->cond, ConditionCode::ExecNz);
    EXPECT_EQ(head->branch_true, body);
    EXPECT_EQ(head->branch_false, tail);
    EXPECT_EQ(g.insts[body->begin_index].opcode, Opcode::V_ADD_I32);
    EXPECT_EQ(body->end_inst.opcode, Opcode::BUFFER_STORE_DWORD);
    EXPECT_EQ(body->branch_true, tail);
    EXPECT_EQ(g.insts[tail->begin_index].opcode, Opcode::S_MOV_B64);
    // Reached from the body and from the head when EXEC is empty.
    EXPECT_EQ(tail->num_predecessors, 2u);
    EXPECT_EQ(tail->end_class, EndClass::Exit);

    // This program gets no split at all and stays a single block.
    EXPECT_EQ(Graph{"scope_scalar"}.blocks.size(), 1u);
}

// llc narrows EXEC with s_and_saveexec_b64 and widens it again with s_or_b64 exec, exec, ...;
// the code after the widening must not stay inside the narrowed block.
TEST(ControlFlowGraphTest, CodeAfterExecRestoreRunsOutsideTheNarrowedBlock) {
    struct Case {
        const char* program;
        Opcode body_op; // first vector instruction of the narrowed body
    };
    for (const Case& c :
         {Case{"llc_if_short", Opcode::V_MUL_LO_U32}, Case{"llc_if_execz", Opcode::V_MOV_B32}}) {
        SCOPED_TRACE(c.program);
        const Graph g{c.program};
        const Block* narrowed = g.BlockOf(Opcode::S_AND_SAVEEXEC_B64);
        const Block* body = g.BlockOf(c.body_op);
        const Block* restore = g.BlockOf(Opcode::S_OR_B64);
        const Block* store = g.BlockOf(Opcode::V_LSHLREV_B32);
        // BlockOf returns null after a failed search, so stop here before the pointers are
        // followed.
        ASSERT_TRUE(narrowed && body && restore && store);
        EXPECT_NE(body, narrowed);
        EXPECT_NE(body, restore);
        EXPECT_NE(body, store);
        // The restore is where both the body and the skipped lanes arrive, and the store
        // after it is reached from there whatever the body did.
        EXPECT_EQ(restore->num_predecessors, 2u);
        EXPECT_EQ(body->branch_true, restore);
        // The restore does not share a block with the store: code after the widening has to run
        // for lanes that skipped the body.
        EXPECT_EQ(restore->branch_true, store);
        EXPECT_NE(store->branch_true, nullptr);
        EXPECT_EQ(store->branch_true->end_class, EndClass::Exit);
    }
}

TEST(ControlFlowGraphTest, BranchlessIfElseKeepsTheStoreInABlockAllLanesReach) {
    const Graph g{"llc_ifelse"};
    const Block* restore = g.BlockOf(Opcode::S_OR_B64);
    const Block* store = g.BlockOf(Opcode::BUFFER_STORE_DWORD);
    const Block* then_side = g.BlockOf(Opcode::V_MUL_LO_U32);
    const Block* else_side = g.BlockOf(Opcode::V_ADD_I32);
    ASSERT_TRUE(restore && store && then_side && else_side);
    // If the store shared a block with either side, only the lanes of that side would perform it.
    EXPECT_NE(store, then_side);
    EXPECT_NE(store, else_side);
    EXPECT_NE(then_side, else_side);
    EXPECT_EQ(restore->branch_true, store);
}

TEST(ControlFlowGraphTest, BadBranchesAreReportedNotFollowed) {
    struct Case {
        const char* what;
        std::vector<u32> words;
    };
    const Case cases[] = {
        {"branch past the end", {0xBF820010u, 0xBF810000u}},
        {"branch before the start", {0xBF82FFF0u, 0xBF810000u}},
        {"branch into a literal", {0x7E0002FFu, 0x3F800001u, 0xBF82FFFEu, 0xBF810000u}},
        {"setpc without getpc", {0xBE802000u, 0xBF810000u}},
    };
    // Turns failed assertions into exceptions while it lives, so it has to be in place before the
    // first graph is built.
    const TestCommon::ThrowOnAssertScope throws;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Decoded outside the EXPECT_THROW, so an assertion in the decoder cannot pass for the
        // graph rejecting the branch.
        const std::vector<GcnInst> insts = DecodeWords(c.words);
        // A new pool for each case, so that blocks left by a construction that threw do not carry
        // over.
        CFG::BlockPool pool{CFG::BlockChunkSize};
        EXPECT_THROW(CFG(pool, insts), Common::AssertFailure);
    }
}

} // namespace
} // namespace Shader::Gcn
