// Read-lane elimination, phi simplification and inverse-ballot elimination.

#include "common/logging/log.h"
#include "pass_fixture.h"

namespace Test::IR {
namespace {

class ReadLaneTest : public IrPassTest {};

// Looks a read lane up by walking back through the chain of lane writes. A write to the same
// constant lane supplies the answer, and a write to another constant lane is stepped over.
TEST_F(ReadLaneTest, DirectWritesAnswerAndOtherLanesAreLookedThrough) {
    Graph(1, {});
    IREmitter ir = At(0);
    const U32 v = ir.UndefU32();
    const U32 x = ir.IAdd(v, ir.Imm32(1u));
    const U32 y = ir.IAdd(v, ir.Imm32(2u));
    // Lane 3 now holds x and the other lanes keep those of v. This vector is the base of the three
    // reads below.
    const U32 w3 = ir.WriteLane(v, x, ir.Imm32(3u));
    Sink(0, ir.ReadLane(w3, ir.Imm32(3u)));
    // The outer write goes to lane 5, so it cannot change lane 3: the search passes it, reaches w3
    // and again yields x.
    Sink(0, ir.ReadLane(ir.WriteLane(w3, y, ir.Imm32(5u)), ir.Imm32(3u)));
    Sink(0, ir.ReadLane(w3, x)); // computed lane: stays
    // Both answered reads leave a Void behind. The four uses of %3 are the value written to lane
    // 3, the two stores, and the lane operand of the read that stays. The lane 5 write %6 loses
    // its last use but is not removed by this pass.
    EXPECT_EQ(RunPass(ReadLaneEliminationPass), "Block $0 predecessors []\n"
                                                "%2     = UndefU32 (uses: 3)\n"
                                                "%3     = IAdd32 %2, #1 (uses: 4)\n"
                                                "%4     = IAdd32 %2, #2 (uses: 1)\n"
                                                "%5     = WriteLane %2, %3, #3 (uses: 2)\n"
                                                "         Void\n"
                                                "         StoreBufferU32 #0, #0, %3\n"
                                                "%6     = WriteLane %5, %4, #5 (uses: 0)\n"
                                                "         Void\n"
                                                "         StoreBufferU32 #0, #0, %3\n"
                                                "%7     = ReadLane %5, %3 (uses: 1)\n"
                                                "         StoreBufferU32 #0, #0, %7\n"
                                                "\n");
}

// Follows a read through phis by building a scalar phi that carries just the wanted lane next to
// the vector phi. The loop makes this lookup circular, because lane 2 of the header phi depends on
// the header phi itself.
TEST_F(ReadLaneTest, LoopWritesGetAScalarMirrorAndTrivialMirrorsGo) {
    // 0 -> 1 (header) -> 2 (body) -> 1, 1 -> 3 (exit, reads lane 2).
    Graph(4, {{0, 1}, {1, 2}, {2, 1}, {1, 3}});
    const U32 init = At(0).UndefU32();
    // Starts with the entry operand alone. The back edge value is computed from this phi, so it
    // can be added only once the body exists.
    Inst* const header = Phi(1, Type::U32, {{0, init}});
    const U32 written = At(2).IAdd(U32{Value{header}}, At(2).Imm32(1u));
    const U32 next = At(2).WriteLane(U32{Value{header}}, written, At(2).Imm32(2u));
    header->AddPhiOperand(program.blocks[2], next);
    // The exit's own phi has one incoming vector: its mirror is trivial.
    Inst* const exit = Phi(3, Type::U32, {{1, Value{header}}});
    Sink(3, At(3).ReadLane(U32{Value{exit}}, At(3).Imm32(2u)));
    const std::string dump = RunPass(ReadLaneEliminationPass);
    // For lane 2 the mirror %6 takes the undefined start value from block 0 and the written scalar
    // %7 from block 2, so no read is left. The exit's mirror would merely repeat %6, so the store
    // reads %6 directly. The vector phi %8 stays for its three users: the add, the lane write and
    // the exit phi, which itself ends up unused.
    EXPECT_EQ(dump, "Block $0 predecessors []\n"
                    "%5     = UndefU32 (uses: 2)\n"
                    "\n"
                    "Block $1 predecessors [$0, $2]\n"
                    "%6     = Phi [ %5, {Block $0} ], [ %7, {Block $2} ] (uses: 1) (scc0)\n"
                    "%8     = Phi [ %5, {Block $0} ], [ %9, {Block $2} ] (uses: 3) (scc0)\n"
                    "\n"
                    "Block $2 predecessors [$1]\n"
                    "%7     = IAdd32 %8, #1 (uses: 2)\n"
                    "%9     = WriteLane %8, %7, #2 (uses: 1)\n"
                    "\n"
                    "Block $3 predecessors [$1]\n"
                    "%10    = Phi [ %8, {Block $1} ] (uses: 0) (scc0)\n"
                    "         Void\n"
                    "         StoreBufferU32 #0, #0, %6\n"
                    "\n");
}

// One incoming vector is a lane write whose lane 1 is known, the other a plain add of whole
// vectors with no lane write to look into. A mirror phi needs a scalar from both sides, so the
// read has to stay.
TEST_F(ReadLaneTest, ComputedVectorInTheWebLeavesTheReadAlone) {
    Graph(3, {{0, 2}, {1, 2}});
    const U32 a = At(0).UndefU32();
    const U32 computed = At(1).IAdd(a, a);
    Inst* const phi = Phi(2, Type::U32, {{0, At(0).WriteLane(a, a, At(0).Imm32(1u))},
                                         {1, computed}});
    Sink(2, At(2).ReadLane(U32{Value{phi}}, At(2).Imm32(1u)));
    // Taken before the run because the pass edits the program in place. Equal dumps also rule out
    // a half-built mirror phi left in block 2 after the lookup gave up.
    const std::string before = Strip(Dump());
    EXPECT_EQ(RunPass(ReadLaneEliminationPass), before);
}

class PhiSimplificationTest : public IrPassTest {};

// When the incoming values are the same cast of different sources, the phi can merge the sources
// and a single cast after it does the conversion. The old casts in blocks 0 and 1 stay with no
// uses.
TEST_F(PhiSimplificationTest, CommonCastMovesBehindThePhi) {
    Graph(3, {{0, 2}, {1, 2}});
    const U32 a = At(0).BitCastU32F32(At(0).UndefF32());
    const U32 b = At(1).BitCastU32F32(At(1).UndefF32());
    Inst* const phi = Phi(2, Type::U32, {{0, a}, {1, b}});
    // The tag describes a U32 register. Once the phi carries F32 the tag no longer fits, which is
    // why it must be empty at the end.
    phi->SetTag(RegTag{RegKind::Vgpr, 1, Type::U32});
    Sink(2, Value{phi});
    // A second user shows that one new cast serves them all: the phi ends with one use and the
    // cast with two.
    Sink(2, Value{phi});
    EXPECT_EQ(RunPass(PhiSimplificationPass), "Block $0 predecessors []\n"
                                              "%4     = UndefF32 (uses: 2)\n"
                                              "%5     = BitCastU32F32 %4 (uses: 0)\n"
                                              "\n"
                                              "Block $1 predecessors []\n"
                                              "%6     = UndefF32 (uses: 2)\n"
                                              "%7     = BitCastU32F32 %6 (uses: 0)\n"
                                              "\n"
                                              "Block $2 predecessors [$0, $1]\n"
                                              "%8     = Phi [ %4, {Block $0} ], [ %6, {Block $1} ] (uses: 1) (scc0)\n"
                                              "%9     = BitCastU32F32 %8 (uses: 2)\n"
                                              "         StoreBufferU32 #0, #0, %9\n"
                                              "         StoreBufferU32 #0, #0, %9\n"
                                              "\n");
    EXPECT_EQ(phi->Type(), Type::F32);
    EXPECT_TRUE(phi->Tag().IsNone());
}

TEST_F(PhiSimplificationTest, TableOfIncomingValuesThatStay) {
    struct Case {
        const char* name;
        // Builds one incoming value in block 0 with the first emitter and one in block 1 with the
        // second. A value can only be moved behind the phi when one instruction there could
        // replace both.
        std::function<std::pair<Value, Value>(IREmitter&, IREmitter&)> make;
        bool hoisted;
    };
    const Case cases[] = {
        {"extract same element",
         [](IREmitter& l, IREmitter& r) {
             const Value vl = l.CompositeConstruct(l.UndefU32(), l.UndefU32(), l.UndefU32(),
                                                   l.UndefU32());
             const Value vr = r.CompositeConstruct(r.UndefU32(), r.UndefU32(), r.UndefU32(),
                                                   r.UndefU32());
             return std::pair{l.CompositeExtract(vl, 2), r.CompositeExtract(vr, 2)};
         },
         true},
        {"extract other elements",
         [](IREmitter& l, IREmitter& r) {
             const Value vl = l.CompositeConstruct(l.UndefU32(), l.UndefU32(), l.UndefU32(),
                                                   l.UndefU32());
             const Value vr = r.CompositeConstruct(r.UndefU32(), r.UndefU32(), r.UndefU32(),
                                                   r.UndefU32());
             // The opcodes match, but elements 2 and 3 differ, so no single extract behind the phi
             // could give both results.
             return std::pair{l.CompositeExtract(vl, 2), r.CompositeExtract(vr, 3)};
         },
         false},
        {"an immediate",
         [](IREmitter& l, IREmitter&) {
             // An immediate has no cast to strip, so the two sides share no operation.
             return std::pair{Value{l.BitCastU32F32(l.UndefF32())}, Value{u32{7}}};
         },
         false},
        {"two operands",
         [](IREmitter& l, IREmitter& r) {
             // Even with the same opcode and the same constant 1 on both sides, an operation with
             // two operands is expected to stay.
             return std::pair{Value{l.IAdd(l.UndefU32(), l.Imm32(1u))},
                              Value{r.IAdd(r.UndefU32(), r.Imm32(1u))}};
         },
         false},
        {"inverse ballot",
         [](IREmitter& l, IREmitter& r) {
             return std::pair{Value{l.InverseBallot(l.UndefU64())},
                              Value{r.InverseBallot(r.UndefU64())}};
         },
         false},
        {"shared loads",
         [](IREmitter& l, IREmitter& r) {
             // A load behind the phi would run at another point in the program and could see other
             // memory contents.
             return std::pair{l.LoadShared(32, l.Imm32(0u)), r.LoadShared(32, r.Imm32(0u))};
         },
         false},
        {"first-lane reads",
         [](IREmitter& l, IREmitter& r) {
             // The result depends on which lanes are active where the instruction runs. After the
             // merge more lanes may be active than in either predecessor, so moving it could pick
             // another lane.
             return std::pair{Value{l.ReadFirstLane(l.UndefU32())},
                              Value{r.ReadFirstLane(r.UndefU32())}};
         },
         false},
        {"ballots",
         [](IREmitter& l, IREmitter& r) {
             // A ballot gathers bits from the active lanes, so it is tied to its block in the same
             // way as the first-lane read.
             return std::pair{Value{l.Ballot(l.UndefU1())}, Value{r.Ballot(r.UndefU1())}};
         },
         false},
    };
    for (const Case& c : cases) {
        // Each case starts from an empty program. The block lists hold pointers into the pools and
        // must be emptied with them, and the post order must be empty because RunPass computes it
        // only then.
        SCOPED_TRACE(c.name);
        pools.ReleaseContents();
        program.blocks.clear();
        program.post_order_blocks.clear();
        Graph(3, {{0, 2}, {1, 2}});
        IREmitter l = At(0);
        IREmitter r = At(1);
        const auto [left, right] = c.make(l, r);
        // Saved up front, since a hoist changes the type of the phi itself.
        const Type type = left.Type();
        Inst* const phi = Phi(2, type, {{0, left}, {1, right}});
        // The cases give phis of different types, such as U32, U1 and U64, so the user is a
        // register write of the matching type instead of the U32 store that Sink emits.
        At(2).SetVirtualRegister(VirtualReg{0, type}, Value{phi});
        const std::string before = Strip(Dump());
        const std::string after = RunPass(PhiSimplificationPass);
        // A change of type is the sign of a hoist. This works because the one hoisted case turns a
        // U32 phi into a phi of four-element vectors; a cast between equal types would go
        // unnoticed here.
        EXPECT_EQ(phi->Type() != type, c.hoisted);
        if (!c.hoisted) {
            // Compares the text up to the first phi, which covers blocks 0 and 1 with their use
            // counts. What follows the phi is not checked.
            EXPECT_EQ(after.substr(0, after.find("Phi")), before.substr(0, before.find("Phi")));
        }
    }
}

// The two phis feed each other, so they have to be converted together, judged by the values that
// enter the cycle from outside. Those are a and b, both a bit cast of a conversion of an undefined
// U32, which leaves two layers to peel.
TEST_F(PhiSimplificationTest, LoopCycleHoistsTwiceThroughBothMembers) {
    // 0 -> 1 (header) -> 2 (inner) -> 1, 1 -> 3.
    Graph(4, {{0, 1}, {1, 2}, {2, 1}, {1, 3}});
    const U32 a = At(0).BitCastU32F32(F32{At(0).ConvertUToF(32, 32, At(0).UndefU32())});
    Inst* const p = Phi(1, Type::U32, {{0, a}});
    Inst* const q = Phi(2, Type::U32, {{1, Value{p}}});
    const U32 b = At(2).BitCastU32F32(F32{At(2).ConvertUToF(32, 32, At(2).UndefU32())});
    q->AddPhiOperand(program.blocks[1], b); // a second operand from the same block is fine here
    // Closes the cycle. Seen from outside, p and q now have just the entry values a and b.
    p->AddPhiOperand(program.blocks[2], Value{q});
    Sink(3, Value{p});
    RunPass(PhiSimplificationPass);
    // The type goes from U32 to F32 when the bit casts move out and back to U32 when the
    // conversions follow. It ends where it began, so the instructions after p have to prove the
    // hoists.
    EXPECT_EQ(p->Type(), Type::U32);
    EXPECT_EQ(q->Type(), Type::U32);
    EXPECT_EQ(p->Scc(), q->Scc());
    // After p's block phis: the conversion of p, then the bit cast of it, which the sink reads.
    Inst& convert = *std::next(Block::IteratorOf(*p));
    Inst& cast = *std::next(Block::IteratorOf(convert));
    EXPECT_EQ(convert.GetOpcode(), Opcode::ConvertF32U32);
    EXPECT_EQ(convert.Arg(0), Value{p});
    EXPECT_EQ(cast.GetOpcode(), Opcode::BitCastU32F32);
    EXPECT_EQ(cast.Arg(0), Value{&convert});
    // Operand 2 of the store is the stored value, which must now be the outermost rebuilt cast and
    // not the phi.
    EXPECT_EQ(program.blocks[3]->back().Arg(2), Value{&cast});
    // q's only user is p, a member: it gets no instance of its own.
    EXPECT_EQ(std::next(Block::IteratorOf(*q))->GetOpcode(), Opcode::UndefU32);
}

// One merge enables the next: second gives its uses to first, which makes the two casts of them
// duplicates of each other. The incoming adds have two operands, so no hoist takes part.
TEST_F(PhiSimplificationTest, IdenticalPhisMergeAndDuplicateCastsGo) {
    Graph(3, {{0, 2}, {1, 2}});
    const U32 a = At(0).IAdd(At(0).UndefU32(), At(0).Imm32(1u));
    const U32 b = At(1).IAdd(At(1).UndefU32(), At(1).Imm32(1u));
    Inst* const first = Phi(2, Type::U32, {{0, a}, {1, b}});
    Inst* const second = Phi(2, Type::U32, {{0, a}, {1, b}});
    const F32 cast_first = At(2).BitCastF32U32(U32{Value{first}});
    const F32 cast_second = At(2).BitCastF32U32(U32{Value{second}});
    Sink(2, At(2).BitCastU32F32(cast_first));
    Sink(2, At(2).BitCastU32F32(cast_second));
    RunPass(PhiSimplificationPass);
    EXPECT_FALSE(second->HasUses());
    EXPECT_EQ(cast_second.GetInst()->GetOpcode(), Opcode::Void);
    // With both inner casts merged, the two outer casts read the same value and merge too. That
    // leaves cast_first with one user instead of two.
    EXPECT_EQ(cast_first.GetInst()->UseCount(), 1u);
    EXPECT_EQ(first->UseCount(), 1u);
}

// Each (opcode, operand) keeps its first instance; later ones hand their uses to it, whether the
// operand is an instruction or an immediate. Different operands or opcodes never merge.
TEST_F(PhiSimplificationTest, DuplicateCastsAndBallotsOfABlockMergeIntoTheFirst) {
    // A single block without phis is enough, because the merge function is called on the block
    // directly.
    Graph(1, {});
    IREmitter ir = At(0);
    const U32 word = ir.IAdd(ir.UndefU32(), ir.Imm32(1u));
    const U1 bit = ir.IEqual(word, ir.Imm32(3u));
    const U64 wide = ir.UndefU64();
    struct Pair {
        Value first;
        Value later;
    };
    std::vector<Pair> merged;
    std::vector<Value> kept;
    for (int round = 0; round < 2; ++round) {
        // Built anew in each round from the same operands, so the second round repeats the first
        // exactly. The second entry has an immediate operand, which has no use list to find other
        // users through.
        const Value casts[] = {
            ir.BitCastF32U32(word), ir.BitCastF32U32(ir.Imm32(5u)), ir.Ballot(bit),
            ir.UnpackUint2x32(wide),
        };
        // One user each that is no cast itself (a use is a use: nothing here removes dead code).
        ir.FPAdd(F32{casts[0]}, ir.Imm32(1.0f));
        ir.FPAdd(F32{casts[1]}, ir.Imm32(1.0f));
        ir.BallotFindLsb(U64{casts[2]});
        ir.CompositeExtract(casts[3], 0);
        for (std::size_t i = 0; i < std::size(casts); ++i) {
            if (round == 0) {
                merged.push_back({casts[i], {}});
            } else {
                merged[i].later = casts[i];
            }
        }
        // The operand is 6 in the first round and 7 in the second. The opcode is the same, so
        // merging by opcode alone would wrongly join these two.
        kept.push_back(ir.BitCastF32U32(ir.Imm32(6u + round))); // distinct each round
        ir.FPAdd(F32{kept.back()}, ir.Imm32(1.0f));
    }
    Shader::IR::MergeDuplicateCastsAndBallots(*program.blocks[0]);
    for (const auto& [first, later] : merged) {
        SCOPED_TRACE(Strip(Dump()));
        EXPECT_FALSE(later.GetInst()->HasUses());
        // One use is its own and one is taken over from the later instance.
        EXPECT_EQ(first.GetInst()->UseCount(), 2u);
    }
    for (const Value& value : kept) {
        EXPECT_EQ(value.GetInst()->UseCount(), 1u);
    }
}

// The only cast has no duplicate in its block and there is no phi to move it behind, so the dump
// must come back unchanged.
TEST_F(PhiSimplificationTest, NoPhisNoChange) {
    Graph(1, {});
    Sink(0, At(0).BitCastU32F32(At(0).UndefF32()));
    const std::string before = Strip(Dump());
    EXPECT_EQ(RunPass(PhiSimplificationPass), before);
}

class InverseBallotTest : public IrPassTest {};

// An inverse ballot asks for the current lane's bit of a mask. For a mask made of ballots the
// answer is the same logic on the booleans: the bit of Ballot(a) & ~Ballot(b) is a && !b.
TEST_F(InverseBallotTest, MaskLogicBecomesLaneLogic) {
    Graph(1, {});
    IREmitter ir = At(0);
    const U1 a = ir.UndefU1();
    const U1 b = ir.UndefU1();
    const U64 mask = ir.BitwiseAnd(ir.Ballot(a), ir.BitwiseNot(ir.Ballot(b)));
    ir.DiscardCond(ir.InverseBallot(mask));
    // Repeats the query on the same mask, so the boolean logic should be built once and shared.
    ir.DiscardCond(ir.InverseBallot(mask));
    // The unpacked and rebuilt ballot folds back to the ballot first.
    const Value unpacked = ir.UnpackUint2x32(ir.Ballot(a));
    const Value unpacked2 = ir.UnpackUint2x32(ir.Ballot(a));
    // The low half comes from one unpack and the high half from another, each of its own ballot of
    // a. The fold has to recognise these as the same value before the result can shrink to a.
    ir.DiscardCond(ir.InverseBallot(ir.PackUint2x32(ir.CompositeConstruct(
        ir.CompositeExtract(unpacked, 0), ir.CompositeExtract(unpacked2, 1)))));
    // With all bits set the answer is true in each lane, and with no bits set it is false, so both
    // become constants.
    ir.DiscardCond(ir.InverseBallot(ir.Imm64(~u64{0})));
    ir.DiscardCond(ir.InverseBallot(ir.Imm64(u64{0})));
    // A mask loaded from memory has no boolean it was made from, so this query has to stay.
    ir.DiscardCond(ir.InverseBallot(ir.LoadBufferU64(Value{u32{0}}, Value{u32{0}}, {})));
    const std::string dump = RunPass(InverseBallotEliminationPass);
    std::string discards;
    for (const Inst& inst : *program.blocks[0]) {
        if (inst.GetOpcode() == Opcode::DiscardCond) {
            const Value cond = inst.Arg(0);
            // Records the opcode that produces the condition, or the value itself once it has
            // become a constant.
            discards += cond.IsInst() ? std::string{NameOf(cond.GetInst()->GetOpcode())}
                                      : fmt::format("{}", cond.U1());
            discards += ' ';
        }
    }
    EXPECT_EQ(discards, "LogicalAnd LogicalAnd UndefU1 true false InverseBallot ") << dump;
    for (const Inst& inst : *program.blocks[0]) {
        if (inst.GetOpcode() == Opcode::LogicalAnd) {
            EXPECT_EQ(inst.Arg(0), Value{a});
            ASSERT_TRUE(inst.Arg(1).IsInst());
            EXPECT_EQ(inst.Arg(1).GetInst()->GetOpcode(), Opcode::LogicalNot);
            EXPECT_EQ(inst.Arg(1).GetInst()->Arg(0), Value{b});
            // Both discards share this instruction. Two separate copies would have one use each
            // and fail here.
            EXPECT_EQ(inst.UseCount(), 2u);
        }
    }
}

// The mask is gathered over the loop as m = phi(Ballot(c), m | Ballot(d)). Taken bit by bit this
// is p = phi(c, p || d), so the loop needs no masks for the query after it.
TEST_F(InverseBallotTest, LoopPhiOfMasksBecomesABooleanPhi) {
    Graph(3, {{0, 1}, {1, 1}, {1, 2}});
    const U1 c = At(0).UndefU1();
    const U64 start = At(0).Ballot(c);
    Inst* const m = Phi(1, Type::U64, {{0, start}});
    const U1 d = At(1).UndefU1();
    const U64 latch = At(1).BitwiseOr(U64{Value{m}}, At(1).Ballot(d));
    // Block 1 is its own predecessor, so the value of the back edge is added after the phi it
    // depends on.
    m->AddPhiOperand(program.blocks[1], latch);
    At(2).DiscardCond(At(2).InverseBallot(U64{Value{m}}));
    RunPass(InverseBallotEliminationPass);
    const Value cond = program.blocks[2]->back().Arg(0);
    ASSERT_TRUE(cond.IsInst());
    Inst* const p = cond.GetInst();
    ASSERT_EQ(p->GetOpcode(), Opcode::Phi);
    EXPECT_EQ(p->Type(), Type::U1);
    ASSERT_EQ(p->NumArgs(), 2u);
    EXPECT_EQ(p->Arg(0), Value{c});
    Inst* const lor = p->Arg(1).GetInst();
    ASSERT_EQ(lor->GetOpcode(), Opcode::LogicalOr);
    // The cycle must close on the new boolean phi. An inverse ballot of m here would mean the old
    // mask was still needed.
    EXPECT_EQ(lor->Arg(0), Value{p});
    EXPECT_EQ(lor->Arg(1), Value{d});
}

} // namespace
} // namespace Test::IR
