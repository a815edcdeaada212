/*
 * Builds small control flow graphs by hand, runs the SSA rewrite pass over them and checks that
 * register reads turn into direct values, phis or undefs. A test creates blocks, links them with
 * edges, emits register writes and reads through emitters, and sinks each value it wants to
 * observe into a buffer store. The fixture then computes the post order, runs the pass and gives
 * back the program as text for comparison. Block 0 is the entry in these graphs, and blocks and
 * edges must be complete before the pass runs.
 */
#include "ir_fixture.h"
#include "shader_translator/ir/microinstruction.h"
#include "shader_translator/ir/passes/passes.h"
#include <gtest/gtest.h>
#include <unistd.h>

namespace Test::IR {
namespace {

class SsaRewriteTest : public IrTest {
protected:
    /// An emitter that appends to the block.
    IREmitter At(int block) {
        // The insertion point is the block's end, so separate emitters on one block can be mixed
        // and their instructions still land in call order.
        return IREmitter{*program.blocks[block], program.blocks[block]->end()};
    }
    std::string Run() {
        // The post order is computed from the finished graph and must come before the pass, so
        // call Run only after the last block, edge and instruction is in place.
        ComputePostOrder();
        SsaRewritePass(program);
        return Strip(Dump());
    }
    /// Uses of the value a register read produced, through the emitter's sink.
    void Sink(int block, const Value& value) {
        // The observed value is argument 2 of the store, the third operand in the dump; the back
        // edge test reads it from that position.
        At(block).StoreBufferU32(1, Value{u32{0}}, Value{u32{0}}, value, {});
    }
};

// With no write and no predecessor, a read has no definition to find. Both reads of one register
// must share a single undef, hence two uses each, and SCC gets a one-bit undef separate from the
// 32-bit one for SGPR4.
TEST_F(SsaRewriteTest, EntryReadBecomesOneUndef) {
    NewBlock();
    IREmitter ir = At(0);
    Sink(0, ir.GetScalarReg(ScalarReg{4}));
    Sink(0, ir.GetScalarReg(ScalarReg{4}));
    Sink(0, ir.Select(ir.GetScc(), ir.Imm32(1u), ir.Imm32(2u)));
    Sink(0, ir.Select(ir.GetScc(), ir.Imm32(3u), ir.Imm32(4u)));
    // Each replaced read stays behind as a Void line, four here, while the undefs sit at the top
    // of the block, ahead of their users.
    EXPECT_EQ(Run(), "Block $0 predecessors []\n"
                     "%2     = UndefU1 (uses: 2)\n"
                     "%3     = UndefU32 (uses: 2)\n"
                     "         Void\n"
                     "         StoreBufferU32 #0, #0, %3\n"
                     "         Void\n"
                     "         StoreBufferU32 #0, #0, %3\n"
                     "         Void\n"
                     "%4     = SelectU32 %2, #1, #2 (uses: 1)\n"
                     "         StoreBufferU32 #0, #0, %4\n"
                     "         Void\n"
                     "%5     = SelectU32 %2, #3, #4 (uses: 1)\n"
                     "         StoreBufferU32 #0, #0, %5\n"
                     "\n");
}

TEST_F(SsaRewriteTest, DiamondMergesBothArmsInPredecessorOrder) {
    for (int i = 0; i < 4; ++i) {
        NewBlock();
    }
    // The edge order fixes block 3's predecessor list as 1, 2, and the phi operands must follow
    // it.
    Edges({{0, 1}, {0, 2}, {1, 3}, {2, 3}});
    At(1).SetScalarReg(ScalarReg{4}, At(1).Imm32(1u));
    At(2).SetScalarReg(ScalarReg{4}, At(2).Imm32(2u));
    Sink(3, At(3).GetScalarReg(ScalarReg{4}));
    // The register writes survive the pass; only the read is replaced.
    EXPECT_EQ(Run(), "Block $0 predecessors []\n"
                     "\n"
                     "Block $1 predecessors [$0]\n"
                     "         SetScalarRegister SGPR4, #1\n"
                     "\n"
                     "Block $2 predecessors [$0]\n"
                     "         SetScalarRegister SGPR4, #2\n"
                     "\n"
                     "Block $3 predecessors [$1, $2]\n"
                     "%5     = Phi [ #1, {Block $1} ], [ #2, {Block $2} ] (uses: 1) (tag: SGPR4) "
                     "(scc0)\n"
                     "         Void\n"
                     "         StoreBufferU32 #0, #0, %5\n"
                     "\n");
}

TEST_F(SsaRewriteTest, OneArmWritesTheOtherPassesTheEntryValue) {
    for (int i = 0; i < 4; ++i) {
        NewBlock();
    }
    Edges({{0, 1}, {0, 2}, {1, 3}, {2, 3}});
    At(0).SetScalarReg(ScalarReg{4}, At(0).Imm32(7u));
    At(1).SetScalarReg(ScalarReg{4}, At(1).Imm32(1u));
    // Block 2 writes nothing, so the lookup through it continues up to block 0 and finds 7.
    Sink(3, At(3).GetScalarReg(ScalarReg{4}));
    const std::string dump = Run();
    // The operand is labelled with the predecessor the value arrives through, block 2, not with
    // block 0 where it was written.
    EXPECT_NE(dump.find("Phi [ #1, {Block $1} ], [ #7, {Block $2} ]"), std::string::npos) << dump;
}

TEST_F(SsaRewriteTest, LoopHeaderPhiOfAnUnwrittenRegisterIsTrivial) {
    // entry 0 -> header 1 -> body 2 -> header; header -> exit 3.
    for (int i = 0; i < 4; ++i) {
        NewBlock();
    }
    // Block 1 merges 0 and 2, but the value coming round from 2 is the header's own phi. A phi of
    // 5 and itself is just 5, so all three stores must show the immediate and no phi may remain.
    Edges({{0, 1}, {1, 2}, {2, 1}, {1, 3}});
    At(0).SetVectorReg(VectorReg{1}, At(0).Imm32(5u));
    Sink(1, At(1).GetVectorReg(VectorReg{1}));
    Sink(2, At(2).GetVectorReg(VectorReg{1}));
    Sink(3, At(3).GetVectorReg(VectorReg{1}));
    EXPECT_EQ(Run(), "Block $0 predecessors []\n"
                     "         SetVectorRegister VGPR1, #5\n"
                     "\n"
                     "Block $1 predecessors [$0, $2]\n"
                     "         Void\n"
                     "         StoreBufferU32 #0, #0, #5\n"
                     "\n"
                     "Block $2 predecessors [$1]\n"
                     "         Void\n"
                     "         StoreBufferU32 #0, #0, #5\n"
                     "\n"
                     "Block $3 predecessors [$1]\n"
                     "         Void\n"
                     "         StoreBufferU32 #0, #0, #5\n"
                     "\n");
}

TEST_F(SsaRewriteTest, LoopCarriedValueKeepsItsPhi) {
    for (int i = 0; i < 4; ++i) {
        NewBlock();
    }
    Edges({{0, 1}, {1, 2}, {2, 1}, {1, 3}});
    At(0).SetScalarReg(ScalarReg{0}, At(0).Imm32(0u));
    IREmitter body = At(2);
    // The read precedes the write in the same block, so it sees the header's value rather than the
    // sum. That makes the header phi take 0 from the entry and the sum from block 2, two different
    // inputs, so it has to stay.
    body.SetScalarReg(ScalarReg{0}, body.IAdd(body.GetScalarReg(ScalarReg{0}), body.Imm32(1u)));
    Sink(3, At(3).GetScalarReg(ScalarReg{0}));
    // The phi refers to %6, defined later in block 2, and %6 refers back to the phi. The phi's two
    // uses are the add and the store after the loop; those of %6 are the phi and the register
    // write.
    EXPECT_EQ(Run(), "Block $0 predecessors []\n"
                     "         SetScalarRegister SGPR0, #0\n"
                     "\n"
                     "Block $1 predecessors [$0, $2]\n"
                     "%5     = Phi [ #0, {Block $0} ], [ %6, {Block $2} ] (uses: 2) (tag: SGPR0) "
                     "(scc0)\n"
                     "\n"
                     "Block $2 predecessors [$1]\n"
                     "         Void\n"
                     "%6     = IAdd32 %5, #1 (uses: 2)\n"
                     "         SetScalarRegister SGPR0, %6\n"
                     "\n"
                     "Block $3 predecessors [$1]\n"
                     "         Void\n"
                     "         StoreBufferU32 #0, #0, %5\n"
                     "\n");
}

TEST_F(SsaRewriteTest, NestedLoopsCascadeTrivialPhisAway) {
    // 0 -> outer header 1 -> inner header 2 -> inner body 3 -> 2; 2 -> outer latch 4 -> 1;
    // 1 -> exit 5. Nothing in the loops writes SCC, so every phi made for it is trivial,
    // the inner one only after the outer one is gone.
    for (int i = 0; i < 6; ++i) {
        NewBlock();
    }
    // Block 1 merges 0 and 4, block 2 merges 1 and 3. The read in block 3 therefore has to look
    // through both headers to reach the write in block 0.
    Edges({{0, 1}, {1, 2}, {2, 3}, {3, 2}, {2, 4}, {4, 1}, {1, 5}});
    At(0).SetScc(At(0).Imm1(true));
    IREmitter inner = At(3);
    Sink(3, inner.Select(inner.GetScc(), inner.Imm32(1u), inner.Imm32(2u)));
    IREmitter exit = At(5);
    Sink(5, exit.Select(exit.GetScc(), exit.Imm32(3u), exit.Imm32(4u)));
    const std::string dump = Run();
    EXPECT_EQ(dump.find("Phi"), std::string::npos) << dump;
    // The constant written at the entry must reach both selects, the one inside the inner loop and
    // the one at the exit.
    EXPECT_NE(dump.find("SelectU32 #true, #1, #2"), std::string::npos) << dump;
    EXPECT_NE(dump.find("SelectU32 #true, #3, #4"), std::string::npos) << dump;
    // No SCC read may be left in any block, not even one without users.
    for (Block* block : program.blocks) {
        for (const Inst& inst : *block) {
            EXPECT_NE(inst.GetOpcode(), Opcode::GetScc);
        }
    }
}

TEST_F(SsaRewriteTest, VirtualRegistersGotoVariablesAndVcc) {
    NewBlock();
    IREmitter ir = At(0);
    // The register is 64 bits wide, and finding the immediate 9 in the unpack shows that the write
    // was forwarded at that width.
    ir.SetVirtualRegister(VirtualReg{2, Type::U64}, ir.Imm64(u64{9}));
    Sink(0, ir.UnpackUint2x32(U64{ir.GetVirtualRegister(VirtualReg{2, Type::U64})}));
    // This goto variable is read without ever being written, so its value must become a one-bit
    // undef.
    const U1 goto_value = ir.GetGotoVariable(1);
    ir.DiscardCond(goto_value);
    ir.SetVcc(ir.Imm1(false));
    ir.DiscardCond(ir.GetVcc());
    const std::string dump = Run();
    EXPECT_NE(dump.find("UnpackUint2x32 #9"), std::string::npos) << dump;
    EXPECT_NE(dump.find("UndefU1"), std::string::npos) << dump;
    EXPECT_NE(dump.find("SetVcc #false"), std::string::npos) << dump;
    EXPECT_NE(dump.find("GetVcc"), std::string::npos) << dump; // left alone
}

TEST_F(SsaRewriteTest, UnknownVirtualRegisterTypeIsReported) {
    NewBlock();
    IREmitter ir = At(0);
    // F16 is a virtual register type the pass does not handle; the read alone is enough to trigger
    // the report.
    const Value read = ir.GetVirtualRegister(VirtualReg{0, Type::F16});
    (void)read;
    ComputePostOrder();
    // Only the pass runs inside the capture, so the post order is computed beforehand instead of
    // going through Run.
    EXPECT_EQ(ReportOf([&] { SsaRewritePass(program); }),
              "Unreachable code!\nUnknown virtual reg type F16");
}

TEST_F(SsaRewriteTest, RegisterNumbersPastTheirFileAreReported) {
    NewBlock();
    Block* const block = program.blocks[0];
    // The instruction is created directly on the block, without the emitter, to place register
    // number 200 in front of the pass; inserting before end() appends it.
    block->PrependNewInst(block->end(), Opcode::GetScalarRegister, {Value{ScalarReg{200}}});
    ComputePostOrder();
    EXPECT_EQ(ReportOf([&] { SsaRewritePass(program); }),
              "Unreachable code!\nRegister 200 out of range in SGPR");
}

// A cycle of single-predecessor blocks has no merge where the walk for a definition stops.
// Each case runs in a child that an alarm ends, so a walk that never stops fails the test.
TEST_F(SsaRewriteTest, BackEdgesWithoutAMergeEndAndKeepTheLoopValues) {
    struct Case {
        const char* what;
        int blocks;
        // The order in which edges are listed matters, since it sets the predecessor order.
        std::initializer_list<std::pair<int, int>> edges;
        // All reads are emitted before any write, so a block in both lists reads the value flowing
        // in, not its own new one, unless that comes back round a loop.
        std::vector<int> reads;                 ///< blocks that read SGPR4 first
        std::vector<std::pair<int, u32>> writes; ///< then write it
        std::vector<std::string> expected;       ///< each reading block's value, in order
    };
    // In the second case block 0 is entered only from 1 and block 1 only from 0, so 0 reads the 5
    // written in 1, and 1 reads the 9 written in 0. In the third, block 1 merges an entry that
    // never wrote the register with its own 4, which keeps a phi, while block 2 sees the 4
    // directly.
    const Case cases[] = {
        {"the entry branches to itself", 2, {{0, 0}, {0, 1}}, {0, 1}, {{0, 7}}, {"#7", "#7"}},
        {"a later block branches back to the entry",
         3,
         {{0, 1}, {1, 0}, {1, 2}},
         {0, 1, 2},
         {{0, 9}, {1, 5}},
         {"#5", "#9", "#5"}},
        {"a later block branches to itself only", 3, {{0, 1}, {1, 1}, {1, 2}}, {1, 2}, {{1, 4}},
         {"Phi", "#4"}},
        {"a cycle nothing enters feeds a merge",
         4,
         {{0, 2}, {1, 3}, {3, 1}, {3, 2}},
         {2},
         {{0, 3}},
         {"Phi"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The graph is built in the child process, so the parent's program stays empty and each
        // case starts numbering its blocks from 0. Being killed by the alarm is not an exit with
        // code 0, so a hang counts as a failure.
        EXPECT_EXIT(
            {
                alarm(20);
                for (int i = 0; i < c.blocks; ++i) {
                    NewBlock();
                }
                Edges(c.edges);
                for (int b : c.reads) {
                    Sink(b, At(b).GetScalarReg(ScalarReg{4}));
                }
                for (const auto& [b, value] : c.writes) {
                    At(b).SetScalarReg(ScalarReg{4}, At(b).Imm32(value));
                }
                const std::string dump = Run();
                std::vector<std::string> got;
                for (int b : c.reads) {
                    for (const Inst& inst : *program.blocks[b]) {
                        // Each reading block holds exactly one store, so this collects one entry
                        // per read, in the order of the expected list.
                        if (inst.GetOpcode() == Opcode::StoreBufferU32) {
                            const Value v = inst.Arg(2);
                            // Immediates are compared by number, other values only by the opcode
                            // that defines them, so a phi's operands are not checked here.
                            got.push_back(v.IsImmediate()
                                              ? "#" + std::to_string(v.U32())
                                              : std::string{NameOf(v.GetInst()->GetOpcode())});
                        }
                    }
                }
                if (got != c.expected || dump.find("GetScalarRegister") != std::string::npos) {
                    fprintf(stderr, "got %s\n", dump.c_str());
                    // _exit ends the child at once, and the exit code is the only result the
                    // parent judges.
                    _exit(1);
                }
                _exit(0);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

} // namespace
} // namespace Test::IR
