/*
 * Checks the blocks of the intermediate representation: inserting instructions, adding edges, post
 * orders, dominance frontiers, and the reuse of the pools that hold blocks and instructions.
 * Graphs are written as pairs of indices into program.blocks, with block 0 as the entry, and
 * results are turned back into indices for comparison. The order of steps matters: edges first,
 * then the post order where reachability is needed, then the immediate dominators, which the tests
 * set themselves, and last the frontiers. Small graphs have their answers written out, while
 * random ones are compared with a slow computation straight from the definitions.
 */
#include "ir_fixture.h"
#include "shader_translator/ir/microinstruction.h"
#include <algorithm>
#include <gtest/gtest.h>
#include <random>
#include <set>
#include <vector>

namespace Test::IR {
namespace {

class IrBlockTest : public IrTest {
protected:
    void Blocks(int count) {
        for (int i = 0; i < count; ++i) {
            NewBlock();
        }
    }
    /// The post order as indices of program.blocks.
    std::vector<int> Order() {
        ComputePostOrder();
        std::vector<int> order;
        for (Block* block : program.post_order_blocks) {
            const auto it = std::ranges::find(program.blocks, block);
            order.push_back(static_cast<int>(it - program.blocks.begin()));
            // The block was pushed just above, so size() - 1 is its own position, which its stored
            // index must match.
            EXPECT_EQ(block->PostOrderIndex(), order.size() - 1);
        }
        return order;
    }
    // Keeps the list's order and any duplicates, so callers that want a set must build one.
    std::vector<int> Frontier(int block) {
        std::vector<int> result;
        for (Block* b : program.blocks[block]->DominanceFrontier()) {
            result.push_back(
                static_cast<int>(std::ranges::find(program.blocks, b) - program.blocks.begin()));
        }
        return result;
    }
};

TEST_F(IrBlockTest, InsertionPoints) {
    Block* const block = NewBlock();
    IREmitter end{*block};
    end.Barrier();
    Inst* const x = &block->back();
    // The emitter stays in front of the Barrier, so what it emits lands there in the order of the
    // calls: GetScc, then GetExec.
    IREmitter before_x{*block, *x};
    before_x.GetScc();
    before_x.GetExec();
    end.GetM0();
    // begin() is GetScc at this point, so GetVccLo becomes the new first instruction.
    IREmitter front{*block, block->begin()};
    front.GetVccLo();
    std::vector<Opcode> ops;
    for (const Inst& inst : *block) {
        ops.push_back(inst.GetOpcode());
    }
    EXPECT_EQ(ops, (std::vector{Opcode::GetVccLo, Opcode::GetScc, Opcode::GetExec, Opcode::Barrier,
                                Opcode::GetM0}));
    EXPECT_EQ(block->size(), 5u);
}

TEST_F(IrBlockTest, CreationAndEdgeFailures) {
    Blocks(2);
    Block* const a = program.blocks[0];
    Block* const b = program.blocks[1];
    EXPECT_EQ(ReportOf([&] { a->PrependNewInst(a->end(), Opcode::IAdd32, {Value{u32{1}}}); }),
              "Unreachable code!\nInvalid number of arguments 1 in IAdd32");
    EXPECT_EQ(a->size(), 1u); // the instruction stays linked
    a->AddBranch(b);
    EXPECT_EQ(ReportOf([&] { a->AddBranch(b); }), "Unreachable code!\nSuccessor already inserted");
    // The opposite direction is a separate edge and is accepted; only repeating the same direction
    // is reported.
    b->AddBranch(a);
    EXPECT_EQ(ReportOf([&] { b->AddBranch(a); }), "Unreachable code!\nSuccessor already inserted");
    // The refused repeats leave the lists as they were, with one entry each.
    EXPECT_EQ(a->ImmSuccessors().size(), 1u);
    EXPECT_EQ(b->ImmPredecessors().size(), 1u);
    EXPECT_EQ(ReportOf([&] { (void)a->RegSlot(365); }),
              "Assertion Failed!\nRegister slot 365 out of range");
}

TEST_F(IrBlockTest, PostOrders) {
    struct Case {
        const char* name;
        int blocks;
        std::vector<std::pair<int, int>> edges;
        std::vector<int> want;
    };
    // Successors are followed in the order their edges were added: with 0 -> 1 first the diamond
    // gives 3, 1, 2, 0, and with 0 -> 2 first it gives 3, 2, 1, 0. In the loop, block 2 only leads
    // back to block 1, which is already being visited, so 2 finishes first, then 3, 1 and 0.
    const Case cases[] = {
        {"single", 1, {}, {0}},
        {"diamond", 4, {{0, 1}, {0, 2}, {1, 3}, {2, 3}}, {3, 1, 2, 0}},
        {"diamond, other order", 4, {{0, 2}, {0, 1}, {1, 3}, {2, 3}}, {3, 2, 1, 0}},
        // entry 0 -> H 1 -> body 2 -> H, H -> exit 3
        {"loop", 4, {{0, 1}, {1, 2}, {2, 1}, {1, 3}}, {2, 3, 1, 0}},
        {"unreachable block left out", 3, {{0, 1}, {2, 1}}, {1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starting from an empty list makes each case's block 0 its entry again.
        program.blocks.clear();
        Blocks(c.blocks);
        for (const auto& [from, to] : c.edges) {
            program.blocks[from]->AddBranch(program.blocks[to]);
        }
        EXPECT_EQ(Order(), c.want);
    }
}

TEST_F(IrBlockTest, FrontiersOfDiamondAndSharedChain) {
    Blocks(4);
    Edges({{0, 1}, {0, 2}, {1, 3}, {2, 3}});
    for (int i = 1; i < 4; ++i) {
        program.blocks[i]->SetImmediateDominator(program.blocks[0]);
    }
    ComputeDominanceFrontiers(program.blocks);
    EXPECT_EQ(Frontier(0), std::vector<int>{});
    EXPECT_EQ(Frontier(1), std::vector<int>{3});
    EXPECT_EQ(Frontier(2), std::vector<int>{3});

    // d 0 -> x 1, x -> p1 2, x -> p2 3, p1 -> b 4, p2 -> b, d -> b.
    program.blocks.clear();
    Blocks(5);
    Edges({{0, 1}, {1, 2}, {1, 3}, {2, 4}, {3, 4}, {0, 4}});
    // The -1 stands for the entry's missing dominator and is not used, as the loop starts at 1.
    const int idom[] = {-1, 0, 1, 1, 0};
    for (int i = 1; i < 5; ++i) {
        program.blocks[i]->SetImmediateDominator(program.blocks[idom[i]]);
    }
    ComputeDominanceFrontiers(program.blocks);
    EXPECT_EQ(Frontier(2), std::vector<int>{4});
    EXPECT_EQ(Frontier(3), std::vector<int>{4});
    // Block 1 dominates both 2 and 3, which are predecessors of 4, and 4 is listed once for each.
    EXPECT_EQ(Frontier(1), (std::vector<int>{4, 4}));
}

// Dominators from the set definition: dom(entry) = {entry}, dom(n) = {n} + the intersection
// of dom(p) over the predecessors, iterated to the fixed point.
std::vector<std::set<int>> Dominators(int n, const std::vector<std::vector<int>>& preds,
                                      const std::vector<bool>& reachable) {
    std::set<int> all;
    for (int i = 0; i < n; ++i) {
        if (reachable[i]) {
            all.insert(i);
        }
    }
    // Every set starts full and only shrinks, which leads to the largest solution. Starting from
    // small sets could settle too low around loops. The sets of unreachable blocks are never
    // updated and mean nothing to the caller.
    std::vector<std::set<int>> dom(n, all);
    dom[0] = {0};
    for (bool changed = true; changed;) {
        changed = false;
        for (int v = 1; v < n; ++v) {
            if (!reachable[v]) {
                continue;
            }
            // The full set leaves the first intersection unchanged. For the last block of a
            // diamond, {0, 1} and {0, 2} meet in {0}, and adding the block itself gives {0, 3}.
            std::set<int> next = all;
            for (int p : preds[v]) {
                if (!reachable[p]) {
                    continue;
                }
                std::set<int> meet;
                std::ranges::set_intersection(next, dom[p], std::inserter(meet, meet.begin()));
                next = std::move(meet);
            }
            next.insert(v);
            if (next != dom[v]) {
                dom[v] = std::move(next);
                changed = true;
            }
        }
    }
    return dom;
}

TEST_F(IrBlockTest, FrontiersOfRandomGraphsMatchTheSetDefinition) {
    std::mt19937 rng{1234};
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        program.blocks.clear();
        // Gives 2 to 9 blocks; with fewer than 2, the n - 1 below would be a modulo by 0.
        const int n = 2 + static_cast<int>(rng() % 8);
        Blocks(n);
        std::vector<std::vector<int>> preds(n);
        std::set<std::pair<int, int>> edges;
        for (int i = 0; i < n * 2; ++i) {
            const int from = static_cast<int>(rng() % n);
            // Targets start at 1, so the entry has no predecessors, matching the fixed dom[0] =
            // {0}. Blocks other than the entry can branch to themselves.
            const int to = 1 + static_cast<int>(rng() % (n - 1));
            // AddBranch reports a successor that is added twice, so only new pairs are passed on.
            if (edges.insert({from, to}).second) {
                program.blocks[from]->AddBranch(program.blocks[to]);
                preds[to].push_back(from);
            }
        }
        ComputePostOrder();
        std::vector<bool> reachable(n, false);
        for (Block* b : program.post_order_blocks) {
            reachable[std::ranges::find(program.blocks, b) - program.blocks.begin()] = true;
        }
        const auto dom = Dominators(n, preds, reachable);
        // The immediate dominator: the strict dominator that every other strict one dominates.
        for (int v = 1; v < n; ++v) {
            if (!reachable[v]) {
                continue;
            }
            for (int d : dom[v]) {
                if (d == v) {
                    continue;
                }
                // In the chain 0 -> 1 -> 2, block 2 has the strict dominators 0 and 1. 1 qualifies
                // because dom[1] contains 0, while 0 fails because dom[0] lacks 1.
                const bool immediate = std::ranges::all_of(dom[v], [&](int other) {
                    return other == v || other == d || dom[d].contains(other);
                });
                if (immediate) {
                    program.blocks[v]->SetImmediateDominator(program.blocks[d]);
                }
            }
        }
        // Unreachable blocks were given no immediate dominator above, so they are left out here,
        // though they can still be predecessors of blocks in the list.
        std::vector<Block*> reachable_blocks;
        for (int i = 0; i < n; ++i) {
            if (reachable[i]) {
                reachable_blocks.push_back(program.blocks[i]);
            }
        }
        ComputeDominanceFrontiers(reachable_blocks);
        for (int x = 0; x < n; ++x) {
            if (!reachable[x]) {
                continue;
            }
            // DF(x): blocks y with a predecessor that x dominates, y not strictly dominated.
            std::set<int> want;
            for (int y = 0; y < n; ++y) {
                if (!reachable[y]) {
                    continue;
                }
                // A block does not strictly dominate itself, so a loop header can be in its own
                // frontier.
                const bool strictly = y != x && dom[y].contains(x);
                for (int p : preds[y]) {
                    if (reachable[p] && dom[p].contains(x) && !strictly) {
                        want.insert(y);
                    }
                }
            }
            const auto got_list = Frontier(x);
            // The set drops the duplicates a frontier list may hold.
            const std::set<int> got(got_list.begin(), got_list.end());
            EXPECT_EQ(got, want) << "block " << x;
        }
    }
}

TEST(IrPools, ReleaseKeepsOneChunkAsLargeAsAllOfThem) {
    Shader::TranslatorPools pools;
    Block* const block = pools.block_pool.Create(pools.inst_pool);
    IREmitter ir{*block};
    // 2 * 8192 + 5 = 16389 instructions fill two chunks of 8192 and start a third. The release
    // then leaves one chunk of 3 * 8192 = 24576.
    for (u32 i = 0; i < 2 * 8192 + 5; ++i) {
        ir.GetScc();
    }
    ASSERT_EQ(pools.inst_pool.Chunks().size(), 3u);
    pools.ReleaseContents();
    ASSERT_EQ(pools.inst_pool.Chunks().size(), 1u);
    EXPECT_EQ(pools.inst_pool.Chunks()[0].capacity, 24576u);
    EXPECT_EQ(pools.inst_pool.Chunks()[0].used, 0u);
    ASSERT_EQ(pools.block_pool.Chunks().size(), 1u);
    EXPECT_EQ(pools.block_pool.Chunks()[0].capacity, 32u);

    // A translation that fits the first chunk leaves it as it is.
    Block* const again = pools.block_pool.Create(pools.inst_pool);
    IREmitter ir2{*again};
    ir2.GetExec();
    pools.ReleaseContents();
    EXPECT_EQ(pools.inst_pool.Chunks().size(), 1u);
    EXPECT_EQ(pools.inst_pool.Chunks()[0].capacity, 24576u);
}

TEST(IrPools, AFailedTranslationLeavesNothingBehind) {
    Shader::TranslatorPools pools;
    // The second round repeats the failure on the released pools and must give the same report and
    // sizes.
    for (int round = 0; round < 2; ++round) {
        Block* const block = pools.block_pool.Create(pools.inst_pool);
        IREmitter ir{*block};
        const U32 a = ir.UndefU32();
        const std::string report = ReportOf([&] { ir.IAdd(a, ir.Imm64(u64{1})); });
        EXPECT_EQ(report, "Unreachable code!\nMismatching types U32 and U64");
        // Only the undefined value is in the block: the 64-bit immediate is not an instruction,
        // and the refused addition added none.
        EXPECT_EQ(block->size(), 1u);
        pools.ReleaseContents();
        EXPECT_EQ(pools.inst_pool.Chunks()[0].used, 0u);
        EXPECT_EQ(pools.block_pool.Chunks()[0].used, 0u);
    }
}

} // namespace
} // namespace Test::IR
