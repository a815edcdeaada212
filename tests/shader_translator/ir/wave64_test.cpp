/*
 * Tests LowerWave64BallotPass, which makes 64-lane wave operations work on narrower subgroups by
 * exchanging data through scratch space in shared memory. One test executes the rewritten block
 * with WorkgroupRun, a small interpreter, and compares what each invocation stores with the
 * expected whole-wave results. The others inspect the instructions: the exact exchange sequence,
 * the conditions under which nothing changes, and the control flow in which barriers must not be
 * inserted. The fixture's default state meets the conditions for the rewrite, and tests change
 * settings from there.
 */
#include "pass_fixture.h"
#include "wave_operations.h"
#include "shader_translator/profile.h"
#include "shader_translator/runtime_info.h"
#include <bit>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

namespace Test::IR {
namespace {

/// Runs one straight-line block for every invocation of a workgroup, one instruction at a
/// time for all of them (a schedule every barrier allows), with host subgroups of the given
/// size for ballots and lane reads. Values are kept per invocation.
class WorkgroupRun {
public:
    // The invocation count must be a multiple of subgroup_size, because Ballot and ReadLane index
    // the per-invocation vectors for a whole subgroup without a bounds check. The shared memory is
    // 4096 words, or 16384 bytes, and starts at 0.
    WorkgroupRun(u32 invocations_, u32 subgroup_size_)
        : invocations{invocations_}, subgroup_size{subgroup_size_}, shared(4096, 0) {}

    /// The values each invocation stored through StoreBufferU32, in store order.
    std::vector<std::vector<u64>> Run(const Block& block) {
        std::vector<std::vector<u64>> stored(invocations);
        for (const Inst& inst : block) {
            std::vector<u64>& result = values[&inst];
            result.assign(invocations, 0);
            // Finishing an instruction for all invocations before the next one starts means that a
            // ballot finds its operand computed for each lane, and that shared writes are complete
            // before a later load.
            for (u32 i = 0; i < invocations; ++i) {
                result[i] = Step(inst, i);
                if (inst.GetOpcode() == Opcode::StoreBufferU32) {
                    stored[i].push_back(Arg(inst, 2, i));
                }
            }
        }
        return stored;
    }

private:
    // Immediates are read directly; an instruction result is looked up for the given invocation,
    // which need not be the one being stepped. The at call throws if that instruction has not run
    // yet.
    u64 Arg(const Inst& inst, u32 index, u32 invocation) {
        const Value arg = inst.Arg(index);
        switch (arg.Tag()) {
        case Type::U1:
            return arg.U1();
        case Type::U32:
            return arg.U32();
        case Type::U64:
            return arg.U64();
        case Type::Opaque:
            return values.at(arg.GetInst())[invocation];
        default:
            ADD_FAILURE() << "argument " << index << " of " << NameOf(inst.GetOpcode());
            return 0;
        }
    }
    // Turns a byte address into a word index, so 4108 gives 1027. A misaligned or too large
    // address fails the test, and the modulo keeps the index in range so that the run can
    // continue.
    u32 Word(u64 address) {
        EXPECT_EQ(address % 4, 0u);
        EXPECT_LT(address / 4, shared.size());
        return static_cast<u32>(address / 4 % shared.size());
    }
    /// The invocations of the host subgroup of invocation i.
    u32 SubgroupStart(u32 i) const { return i / subgroup_size * subgroup_size; }

    // Executes one instruction for invocation i. Results travel as u64 whatever their type: a U1
    // is 0 or 1, a 32-bit result has a zero high half, and a U32x2 keeps its first component in
    // the low half.
    u64 Step(const Inst& inst, u32 i) {
        const auto a = [&](u32 index) { return Arg(inst, index, i); };
        const auto a32 = [&](u32 index) { return static_cast<u32>(Arg(inst, index, i)); };
        switch (inst.GetOpcode()) {
        case Opcode::GetAttributeU32:
            EXPECT_EQ(inst.Arg(0).GetAttribute(), Attribute::LocalInvocationIndex);
            return i;
        case Opcode::LaneId:
            return i % subgroup_size;
        // A value that differs per invocation makes it visible which lane a read came from.
        case Opcode::UndefU32:
            return 0xC0DE0000u + i;
        case Opcode::BitwiseAnd32:
            return a32(0) & a32(1);
        case Opcode::ShiftRightLogical32:
            // The mask keeps the C++ shift defined, since shifting by the full width or more is
            // not.
            return a32(0) >> (a32(1) & 31);
        case Opcode::ShiftLeftLogical32:
            return static_cast<u32>(a32(0) << (a32(1) & 31));
        case Opcode::ShiftLeftLogical64:
            return a(0) << (a32(1) & 63);
        case Opcode::IAdd32:
            return static_cast<u32>(a32(0) + a32(1));
        case Opcode::IMul32:
            return static_cast<u32>(a32(0) * a32(1));
        case Opcode::ISub64:
            return a(0) - a(1);
        case Opcode::IEqual32:
            return a32(0) == a32(1);
        case Opcode::LogicalOr:
            return a(0) | a(1);
        case Opcode::ULessThan32:
            return a32(0) < a32(1);
        case Opcode::BitCount32:
            return std::popcount(a32(0));
        case Opcode::UnpackUint2x32:
        case Opcode::PackUint2x32:
            return a(0);
        case Opcode::CompositeConstructU32x2:
            return a32(0) | (a(1) << 32);
        case Opcode::CompositeExtractU32x2:
            return static_cast<u32>(a(0) >> (32 * a32(1)));
        case Opcode::WriteSharedU32:
            shared[Word(a(0))] = a32(1);
            return 0;
        case Opcode::LoadSharedU32:
            return shared[Word(a(0))];
        // Invocations step one after another, so the read, the OR and the write cannot interleave.
        case Opcode::SharedAtomicOr32: {
            const u32 old = shared[Word(a(0))];
            shared[Word(a(0))] = old | a32(1);
            return old;
        }
        // Only lanes of the host subgroup contribute, so with a size of 32 the high word is 0, and
        // a ballot left as it is gives a visibly incomplete mask for a 64-lane wave.
        case Opcode::Ballot: {
            u64 mask = 0;
            for (u32 lane = 0; lane < subgroup_size; ++lane) {
                mask |= Arg(inst, 0, SubgroupStart(i) + lane) << lane;
            }
            return mask;
        }
        // The lane wraps inside the host subgroup: with a size of 32, asking for lane 45 reads
        // lane 13. The rewrite has to get around this to reach the real lane 45.
        case Opcode::ReadLane:
            return Arg(inst, 0, SubgroupStart(i) + (a32(1) % subgroup_size));
        case Opcode::Barrier:
        case Opcode::Void:
        case Opcode::StoreBufferU32:
            return 0;
        default:
            ADD_FAILURE() << "cannot run " << NameOf(inst.GetOpcode());
            return 0;
        }
    }

    u32 invocations;
    u32 subgroup_size;
    std::vector<u32> shared;
    std::map<const Inst*, std::vector<u64>> values;
};

class Wave64Test : public IrPassTest {
protected:
    Wave64Test() {
        info.stage = Shader::HwStage::Compute;
        // 4100 is not a multiple of 8, so the scratch area has to start at 4104, and the 4 bytes
        // of padding count as extra memory.
        runtime_info.compute.shared_memory_size = 4100;
        runtime_info.compute.workgroup_size = {64, 1, 1};
        profile.subgroup_size = 32;
    }
    std::string Run() {
        return RunPass([&](Program& p) { LowerWave64BallotPass(p, runtime_info, profile); });
    }
    void Node(AbstractSyntaxNode::Type type, AbstractSyntaxNode::Data data = {}) {
        program.syntax_list.push_back(AbstractSyntaxNode{data, type});
    }
    void BlockNode(int block) {
        AbstractSyntaxNode::Data data{};
        data.block = program.blocks[block];
        Node(AbstractSyntaxNode::Type::Block, data);
    }
    /// The 64-bit ballot of cond as the low and high words, each stored.
    void BallotWords(int block, const U1& cond) {
        IREmitter ir = At(block);
        const Value words = ir.UnpackUint2x32(ir.Ballot(cond));
        Sink(block, ir.CompositeExtract(words, 0));
        Sink(block, ir.CompositeExtract(words, 1));
    }
    /// The wave operations of the shared test program, each stored.
    void WaveOperations(u32 lane) {
        IREmitter ir = At(0);
        EmitWaveOperations(ir, lane, [&](const U32&, const U32& value) { Sink(0, value); });
    }

    Shader::RuntimeInfo runtime_info{};
    Shader::Profile profile{};
};

TEST_F(Wave64Test, WaveOperationsGiveTheirWholeWaveResultsOnNarrowSubgroups) {
    for (const u32 subgroup : {32u, 16u, 8u, 4u}) {
        // 128 invocations make two waves, which must not share scratch space.
        for (const u32 invocations : {64u, 128u}) {
            program.blocks.clear();
            program.syntax_list.clear();
            NewBlock();
            FlatSyntaxList();
            WaveOperations(45);
            profile.subgroup_size = subgroup;
            // The invocations are spread over two dimensions, so the pass has to use their product
            // and not x alone.
            runtime_info.compute.workgroup_size = {invocations / 2, 2, 1};
            Run();
            const std::string what =
                fmt::format("subgroup {} invocations {}", subgroup, invocations);
            WorkgroupRun run{invocations, subgroup};
            const auto stored = run.Run(*program.blocks[0]);
            for (u32 i = 0; i < invocations; ++i) {
                const auto want = WaveOperationsResults(i, 45);
                EXPECT_EQ(stored[i], std::vector<u64>(want.begin(), want.end()))
                    << what << " invocation " << i;
            }
            // A wave takes one word per subgroup, but at least the two words of a ballot: size 32
            // needs 8 bytes and size 4 needs 64. With size 16 and 128 invocations the extra memory
            // is 4104 + 16 * 2 - 4100 = 36 bytes.
            const u32 area = std::max(8u, 4 * 64 / subgroup);
            EXPECT_EQ(info.extra_shared_memory_size, 4104 + area * (invocations / 64) - 4100)
                << what;
        }
    }
}

TEST_F(Wave64Test, BallotBecomesTheScratchExchange) {
    NewBlock();
    FlatSyntaxList();
    BallotWords(0, At(0).IEqual(At(0).UndefU32(), At(0).Imm32(0u)));
    // Each wave gets 8 bytes from 4104 on. Invocation 109 is lane 45 of wave 1, so its slot starts
    // at 4112; rounding the lane down to 32 selects the second word, at 4116, into which the
    // subgroup's bits are ORed. The barriers keep the zeroing ahead of the ORs, the ORs ahead of
    // the loads, and the loads ahead of a later use of the slot.
    EXPECT_EQ(Run(), "Block $0 predecessors []\n"
                     "%2     = UndefU32 (uses: 1)\n"
                     "%3     = IEqual32 %2, #0 (uses: 1)\n"
                     "%4     = GetAttributeU32 LocalInvocationIndex, #0 (uses: 2)\n"
                     "%5     = BitwiseAnd32 %4, #63 (uses: 1)\n"
                     "%6     = ShiftRightLogical32 %4, #6 (uses: 1)\n"
                     "%7     = IMul32 %6, #8 (uses: 1)\n"
                     "%8     = IAdd32 #4104, %7 (uses: 4)\n"
                     "%9     = IAdd32 %8, #4 (uses: 2)\n"
                     "         WriteSharedU32 %8, #0\n"
                     "         WriteSharedU32 %9, #0\n"
                     "         Barrier\n"
                     "%10    = Ballot %3 (uses: 1)\n"
                     "%11    = UnpackUint2x32 %10 (uses: 1)\n"
                     "%12    = CompositeExtractU32x2 %11, #0 (uses: 1)\n"
                     "%13    = BitwiseAnd32 %5, #4294967264 (uses: 2)\n"
                     "%14    = ShiftRightLogical32 %13, #5 (uses: 1)\n"
                     "%15    = ShiftLeftLogical32 %14, #2 (uses: 1)\n"
                     "%16    = IAdd32 %8, %15 (uses: 1)\n"
                     "%17    = BitwiseAnd32 %13, #31 (uses: 1)\n"
                     "%18    = ShiftLeftLogical32 %12, %17 (uses: 1)\n"
                     "%19    = SharedAtomicOr32 %16, %18 (uses: 0)\n"
                     "         Barrier\n"
                     "%20    = LoadSharedU32 %8 (uses: 1)\n"
                     "%21    = LoadSharedU32 %9 (uses: 1)\n"
                     "         Barrier\n"
                     "%22    = CompositeConstructU32x2 %20, %21 (uses: 1)\n"
                     "%23    = PackUint2x32 %22 (uses: 1)\n"
                     "         Void\n"
                     "%24    = UnpackUint2x32 %23 (uses: 2)\n"
                     "%25    = CompositeExtractU32x2 %24, #0 (uses: 1)\n"
                     "         StoreBufferU32 #0, #0, %25\n"
                     "%26    = CompositeExtractU32x2 %24, #1 (uses: 1)\n"
                     "         StoreBufferU32 #0, #0, %26\n"
                     "\n");
    EXPECT_EQ(info.extra_shared_memory_size, 4104u + 8u - 4100u);
}

TEST_F(Wave64Test, NothingChangesOutsideTheGate) {
    struct Case {
        const char* name;
        u32 subgroup;
        u32 x;
        Shader::HwStage stage;
    };
    // Each case breaks one condition for the rewrite: a subgroup narrower than the wave, a
    // workgroup larger than one subgroup, and the compute stage.
    for (const Case& c : {Case{"64-wide device", 64, 64, Shader::HwStage::Compute},
                          Case{"fits one subgroup", 32, 32, Shader::HwStage::Compute},
                          Case{"not compute", 32, 64, Shader::HwStage::Fragment}}) {
        program.blocks.clear();
        program.syntax_list.clear();
        NewBlock();
        FlatSyntaxList();
        BallotWords(0, At(0).IEqual(At(0).UndefU32(), At(0).Imm32(0u)));
        profile.subgroup_size = c.subgroup;
        runtime_info.compute.workgroup_size = {c.x, 1, 1};
        info.stage = c.stage;
        // A marker value that must survive, because no scratch space is reserved when nothing is
        // rewritten.
        info.extra_shared_memory_size = 77;
        const std::string before = Strip(Dump());
        EXPECT_EQ(Run(), before) << c.name;
        EXPECT_EQ(info.extra_shared_memory_size, 77u) << c.name;
    }
}

TEST_F(Wave64Test, DivergenceReachedThroughArithmeticAndPhisKeepsTheBallot) {
    // 0 -> 1 (If on a lane-varying value through a phi), 1 -> 2 merge; 2 -> 3 (If on user
    // data) -> 4 merge.
    Graph(5, {{0, 1}, {0, 2}, {1, 2}, {2, 3}, {2, 4}, {3, 4}});
    IREmitter entry = At(0);
    const U32 id = entry.GetAttributeU32(Attribute::LocalInvocationId, 1u);
    // The id differs between lanes, and the multiplication and addition pass that on, so the
    // divergence has to be traced back through them.
    const U32 scaled{entry.IAdd(entry.IMul(id, entry.Imm32(2u)), entry.Imm32(1u))};
    Inst* const phi = Phi(2, Type::U32, {{0, scaled}, {1, Value{u32{0}}}});
    const U1 divergent = entry.IEqual(scaled, entry.Imm32(5u));
    const U1 through_phi = At(2).IEqual(U32{Value{phi}}, At(2).Imm32(5u));
    // User data is the same for the whole workgroup, so all invocations take the same side of this
    // branch.
    const U1 uniform = At(2).IEqual(At(2).GetUserData(ScalarReg{2}), At(2).Imm32(0u));
    using T = AbstractSyntaxNode::Type;
    AbstractSyntaxNode::Data data{};
    BlockNode(0);
    data.if_node = {divergent, program.blocks[1], program.blocks[2]};
    Node(T::If, data);
    BlockNode(1);
    data.end_if = {program.blocks[2]};
    Node(T::EndIf, data);
    BlockNode(2);
    data.if_node = {uniform, program.blocks[3], program.blocks[4]};
    Node(T::If, data);
    BlockNode(3);
    data.end_if = {program.blocks[4]};
    Node(T::EndIf, data);
    BlockNode(4);
    BallotWords(1, through_phi); // in the divergent body: kept
    BallotWords(3, through_phi); // under a uniform If: rewritten
    Run();
    const auto has = [](const Block* block, Opcode op) {
        for (const Inst& inst : *block) {
            if (inst.GetOpcode() == op) {
                return true;
            }
        }
        return false;
    };
    // Some lanes may skip block 1, and a barrier there would wait for invocations that do not
    // arrive, so the ballot has to stay.
    EXPECT_TRUE(has(program.blocks[1], Opcode::Ballot));
    EXPECT_FALSE(has(program.blocks[1], Opcode::Barrier));
    EXPECT_TRUE(has(program.blocks[3], Opcode::Barrier));
}

TEST_F(Wave64Test, CountOfAKeptBallotStaysOthersAreRewritten) {
    Graph(3, {{0, 1}, {0, 2}, {1, 2}});
    // The condition holds for a single lane of a subgroup, which makes block 1 divergent.
    const U1 cond = At(0).IEqual(At(0).LaneId(), At(0).Imm32(3u));
    using T = AbstractSyntaxNode::Type;
    AbstractSyntaxNode::Data data{};
    BlockNode(0);
    data.if_node = {cond, program.blocks[1], program.blocks[2]};
    Node(T::If, data);
    BlockNode(1);
    data.end_if = {program.blocks[2]};
    Node(T::EndIf, data);
    BlockNode(2);
    IREmitter body = At(1);
    const U32 low{body.CompositeExtract(body.UnpackUint2x32(body.Ballot(cond)), 0)};
    const U32 kept = body.MaskedBitCount(low, body.Imm32(0u), false);
    Sink(1, kept);
    // Block 2 is the merge block, which the whole workgroup reaches again, so barriers are
    // possible and this count can be rewritten.
    const U32 moved = At(2).MaskedBitCount(At(2).UndefU32(), At(2).Imm32(0u), false);
    Sink(2, moved);
    Run();
    EXPECT_EQ(kept.GetInst()->GetOpcode(), Opcode::MaskedBitCount32);
    // A replaced instruction is left behind as Void, so the opcode tells which of the counts was
    // rewritten.
    EXPECT_EQ(moved.GetInst()->GetOpcode(), Opcode::Void);
}

TEST_F(Wave64Test, LaneReadsInLoopsStay) {
    Graph(3, {{0, 1}, {1, 1}, {1, 2}});
    using T = AbstractSyntaxNode::Type;
    AbstractSyntaxNode::Data data{};
    BlockNode(0);
    data.loop = {program.blocks[1], program.blocks[1], program.blocks[2]};
    Node(T::Loop, data);
    BlockNode(1);
    // The repeat condition is the same constant for all lanes, yet the lane read inside the loop
    // must still be left alone.
    data.repeat = {U1{Value{false}}, program.blocks[1], program.blocks[2]};
    Node(T::Repeat, data);
    BlockNode(2);
    const U32 read = At(1).ReadLane(At(1).UndefU32(), At(1).Imm32(7u));
    Sink(1, read);
    info.extra_shared_memory_size = 5;
    Run();
    EXPECT_EQ(read.GetInst()->GetOpcode(), Opcode::ReadLane);
    EXPECT_EQ(info.extra_shared_memory_size, 5u);
}

TEST_F(Wave64Test, ScratchStartsAtZeroWhenSharedMemoryLivesInABuffer) {
    NewBlock();
    FlatSyntaxList();
    info.buffers.push_back({});
    info.buffers.back().buffer_type = Shader::BufferType::SharedMemory;
    // With the shared memory in a buffer, the scratch area does not follow these 49152 bytes but
    // starts at 0, and its own 8 bytes are all that is added.
    runtime_info.compute.shared_memory_size = 49152;
    BallotWords(0, At(0).IEqual(At(0).UndefU32(), At(0).Imm32(0u)));
    const std::string dump = Run();
    EXPECT_NE(dump.find("= IAdd32 #0, %"), std::string::npos) << dump;
    EXPECT_EQ(info.extra_shared_memory_size, 8u);
}

TEST_F(Wave64Test, SubgroupSizesThatDoNotTileAWaveFailTheShader) {
    NewBlock();
    FlatSyntaxList();
    BallotWords(0, At(0).IEqual(At(0).UndefU32(), At(0).Imm32(0u)));
    // 48 does not divide 64, so a wave would not consist of whole subgroups and the pass has to
    // refuse.
    profile.subgroup_size = 48;
    EXPECT_EQ(ReportOf([&] { LowerWave64BallotPass(program, runtime_info, profile); }),
              "Assertion Failed!\nSubgroup size 48 cannot emulate 64-wide waves");
}

} // namespace
} // namespace Test::IR
