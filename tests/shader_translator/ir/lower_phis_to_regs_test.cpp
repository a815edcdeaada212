/*
 * Checks the two passes that carry values between blocks through registers instead of direct
 * references. One replaces phis with register reads and, for phis without a register tag, adds
 * writes in the predecessors; the other does the same for values used where their block does not
 * dominate. Each test builds a small graph, runs a pass through RunPass, which validates the links
 * before and after, and compares the dump. New registers are numbered from
 * program.num_virtual_regs, so some tests preset it to show that numbering continues from there.
 */
#include "pass_fixture.h"

namespace Test::IR {
namespace {

class LowerPhisTest : public IrPassTest {};

// A phi tagged with a scalar register is replaced by a read of that register. No writes are added
// for the incoming 1 and 2, so the predecessors stay empty, and no virtual register is used up.
TEST_F(LowerPhisTest, RegisterPhiBecomesARead) {
    Graph(3, {{0, 2}, {1, 2}});
    Inst* const phi = Phi(2, Type::U32, {{0, At(0).Imm32(1u)}, {1, At(1).Imm32(2u)}});
    phi->SetTag(RegTag{RegKind::Sgpr, 5, Type::U32});
    Sink(2, Value{phi});
    EXPECT_EQ(RunPass(LowerPhisToRegsPass), "Block $0 predecessors []\n"
                                            "\n"
                                            "Block $1 predecessors []\n"
                                            "\n"
                                            "Block $2 predecessors [$0, $1]\n"
                                            "%4     = GetScalarRegister SGPR5 (uses: 1)\n"
                                            "         Void\n"
                                            "         StoreBufferU32 #0, #0, %4\n"
                                            "\n");
    EXPECT_EQ(program.num_virtual_regs, 0u);
}

// Each untagged phi gets a virtual register of its own type, written at the end of each
// predecessor and read in place of the phi.
TEST_F(LowerPhisTest, UntaggedPhisGetVirtualRegistersInBlockOrder) {
    Graph(4, {{0, 3}, {1, 3}, {2, 3}});
    Phi(3, Type::U32, {{0, Value{u32{1}}}, {1, Value{u32{2}}}, {2, Value{u32{3}}}});
    Phi(3, Type::F32, {{0, Value{1.0f}}, {1, Value{2.0f}}, {2, Value{3.0f}}});
    // Registers 0 to 3 count as taken, so the two phis receive 4 and 5 and the counter ends at 6.
    program.num_virtual_regs = 4;
    Sink(3, Value{&program.blocks[3]->front()});
    // The second phi is F32, so it goes through a bit cast before the U32 store.
    Sink(3, At(3).BitCastU32F32(F32{Value{&*std::next(program.blocks[3]->begin())}}));
    const std::string dump = RunPass(LowerPhisToRegsPass);
    // The constants 1 and 1.0 both print as #1, so the register's type suffix is what tells the
    // two writes apart.
    EXPECT_EQ(dump, "Block $0 predecessors []\n"
                    "         SetVirtualRegister REG4_U32, #1\n"
                    "         SetVirtualRegister REG5_F32, #1\n"
                    "\n"
                    "Block $1 predecessors []\n"
                    "         SetVirtualRegister REG4_U32, #2\n"
                    "         SetVirtualRegister REG5_F32, #2\n"
                    "\n"
                    "Block $2 predecessors []\n"
                    "         SetVirtualRegister REG4_U32, #3\n"
                    "         SetVirtualRegister REG5_F32, #3\n"
                    "\n"
                    "Block $3 predecessors [$0, $1, $2]\n"
                    "%5     = GetVirtualRegister REG4_U32 (uses: 1)\n"
                    "         Void\n"
                    "%6     = GetVirtualRegister REG5_F32 (uses: 1)\n"
                    "         Void\n"
                    "         StoreBufferU32 #0, #0, %5\n"
                    "%7     = BitCastU32F32 %6 (uses: 1)\n"
                    "         StoreBufferU32 #0, #0, %7\n"
                    "\n");
    EXPECT_EQ(program.num_virtual_regs, 6u);
}

// A tag of a kind the pass has no register for, and a phi whose type cannot live in a register,
// must both stop the pass with a report.
TEST_F(LowerPhisTest, UnknownTagAndOpaquePhiFail) {
    Graph(2, {{0, 1}});
    Inst* const phi = Phi(1, Type::U32, {{0, Value{u32{1}}}});
    phi->SetTag(RegTag{RegKind::GotoVariable, 0, Type::U1});
    EXPECT_EQ(ReportOf([&] { RunPass(LowerPhisToRegsPass); }),
              "Unreachable code!\nUnknown reg type 366");
    phi->SetTag(RegTag{});
    // The flags of a phi hold its type. With the tag emptied just before, the pass takes the
    // virtual register path, where an opaque type is refused.
    phi->SetFlags(u64{static_cast<u32>(Type::Opaque)});
    EXPECT_EQ(ReportOf([&] { LowerPhisToRegsPass(program); }), "Assertion Failed!\n");
}

class DemoteTest : public IrPassTest {};

// Block 2 can be reached from block 0 directly, so block 1 does not dominate it and body_value may
// not be used there by reference. The value of block 0 dominates both and stays as it is.
TEST_F(DemoteTest, ValueLeavingItsDominanceGoesThroughARegister) {
    // 0 -> 1 (if body) -> 2 (merge), 0 -> 2.
    Graph(3, {{0, 1}, {0, 2}, {1, 2}});
    const U32 entry_value = At(0).UndefU32();
    const U32 body_value = At(1).IAdd(entry_value, At(1).Imm32(1u));
    Sink(1, body_value);
    // Used twice by one instruction in the merge block, and the entry value there too.
    Sink(2, At(2).IAdd(body_value, body_value));
    Sink(2, entry_value);
    // Registers 0 and 1 count as taken, so the demoted value goes to register 2.
    program.num_virtual_regs = 2;
    // The value is written right after its definition, and the store in its own block still uses
    // %5 directly. In block 2 each operand gets its own read, so the add that uses the value twice
    // has two reads before it.
    EXPECT_EQ(RunPass(DemoteCrossBlockValuesToRegs), "Block $0 predecessors []\n"
                                                     "%4     = UndefU32 (uses: 2)\n"
                                                     "\n"
                                                     "Block $1 predecessors [$0]\n"
                                                     "%5     = IAdd32 %4, #1 (uses: 2)\n"
                                                     "         SetVirtualRegister REG2_U32, %5\n"
                                                     "         StoreBufferU32 #0, #0, %5\n"
                                                     "\n"
                                                     "Block $2 predecessors [$0, $1]\n"
                                                     "%6     = GetVirtualRegister REG2_U32 (uses: 1)\n"
                                                     "%7     = GetVirtualRegister REG2_U32 (uses: 1)\n"
                                                     "%8     = IAdd32 %7, %6 (uses: 1)\n"
                                                     "         StoreBufferU32 #0, #0, %8\n"
                                                     "         StoreBufferU32 #0, #0, %4\n"
                                                     "\n");
    EXPECT_EQ(program.num_virtual_regs, 3u);
    // The pass also fills in the immediate dominators. The merge block gets block 0, as the path
    // around the body skips block 1.
    EXPECT_EQ(program.blocks[2]->ImmediateDominator(), program.blocks[0]);
    EXPECT_EQ(program.blocks[1]->ImmediateDominator(), program.blocks[0]);
}

// The back edge from 2 to 1 must not disturb the dominators: each path to the body or the exit
// still passes the header, so the header's value may be used in both without a register.
TEST_F(DemoteTest, LoopDominatorsConvergeAndDominatedUsesStay) {
    // 0 -> 1 (header) -> 2 (body) -> 1, 1 -> 3 (exit).
    Graph(4, {{0, 1}, {1, 2}, {2, 1}, {1, 3}});
    const U32 header_value = At(1).UndefU32();
    Sink(2, header_value);
    Sink(3, header_value);
    const std::string before = Strip(Dump());
    EXPECT_EQ(RunPass(DemoteCrossBlockValuesToRegs), before);
    EXPECT_EQ(program.blocks[3]->ImmediateDominator(), program.blocks[1]);
    EXPECT_EQ(program.blocks[2]->ImmediateDominator(), program.blocks[1]);
    EXPECT_EQ(program.num_virtual_regs, 0u);
}

} // namespace
} // namespace Test::IR
