/*
 * Runs three passes over small hand-built programs and compares the dumped text: one puts barriers
 * between accesses, one rewrites 16- and 64-bit shared accesses as 32-bit ones, and one moves
 * shared memory into a storage buffer. The fixture starts from settings under which barriers are
 * wanted, and a test changes stage, sizes or device abilities before it calls a pass. The barrier
 * tests also need a syntax list beside the blocks, either the flat one or one built node by node.
 * Tests that loop over cases empty the block list first, since the program is shared by all
 * rounds.
 */
#include "pass_fixture.h"
#include "shader_translator/ir/inst_info.h"
#include "shader_translator/profile.h"
#include "shader_translator/runtime_info.h"
#include <gtest/gtest.h>
#include <string>

namespace Test::IR {
namespace {

/// A compute shader of one 64-invocation workgroup with 4 KiB of shared memory, on a device
/// with 32-wide subgroups that cannot mix shared-memory widths.
class SharedMemoryTest : public IrPassTest {
protected:
    // 64 invocations on 32-wide subgroups need two subgroups, which puts the defaults inside the
    // barrier gate; 32 or 128 invocations fall outside it. The 4096 bytes also stay below the
    // 32768 limit, so size alone does not move shared memory to a buffer.
    SharedMemoryTest() {
        info.stage = Shader::HwStage::Compute;
        runtime_info.compute.shared_memory_size = 4096;
        runtime_info.compute.workgroup_size = {64, 1, 1};
        profile.subgroup_size = 32;
        profile.needs_shared_memory_barriers = true;
        profile.max_shared_memory_size = 32768;
    }
    std::string Barriers() {
        return RunPass([&](Program& p) { SharedMemoryBarrierPass(p, runtime_info, profile); });
    }
    std::string To32Bit() {
        return RunPass([&](Program& p) { LowerSharedMemoryTo32BitPass(p, profile); });
    }
    std::string ToStorage() {
        return RunPass([&](Program& p) { SharedMemoryToStoragePass(p, runtime_info, profile); });
    }
    // The member of data that the caller fills has to match type: block for Block, if_node for If,
    // end_if for EndIf.
    void AddNode(AbstractSyntaxNode::Type type, AbstractSyntaxNode::Data data) {
        AbstractSyntaxNode node{};
        node.type = type;
        node.data = data;
        program.syntax_list.push_back(node);
    }
    void BlockNode(int block) {
        AbstractSyntaxNode::Data data{};
        data.block = program.blocks[block];
        AddNode(AbstractSyntaxNode::Type::Block, data);
    }

    // The helpers above use these two objects at call time, so a change made between two calls
    // counts for the second.
    Shader::RuntimeInfo runtime_info{};
    Shader::Profile profile{};
};

// A barrier goes in where the kind of access changes, not between equal ones: write to read, read
// to write, and once more before the block's end. It sits right before the access that needs it,
// after the global data share atomic and after the addition.
TEST_F(SharedMemoryTest, BarriersSeparateWritesFromReadsInOneBlock) {
    NewBlock();
    FlatSyntaxList();
    IREmitter ir = At(0);
    const U32 a = ir.Imm32(16u);
    ir.WriteShared(32, ir.Imm32(1u), a);
    ir.WriteShared(32, ir.Imm32(2u), a);
    ir.SharedAtomicIAdd(a, ir.Imm32(1u), true); // global data share: not counted
    const Value r1 = ir.LoadShared(32, a);
    const Value r2 = ir.LoadShared(32, a);
    ir.WriteShared(32, ir.IAdd(U32{r1}, U32{r2}), a);
    // Gives the block an instruction after its last access, so the closing barrier has something
    // to stand before; the next test covers a block without one.
    ir.Inst(Opcode::Void); // the block's closing instruction
    EXPECT_EQ(Barriers(), "Block $0 predecessors []\n"
                          "         WriteSharedU32 #16, #1\n"
                          "         WriteSharedU32 #16, #2\n"
                          "%2     = SharedAtomicIAdd32 #16, #1 (uses: 0)\n"
                          "         Barrier\n"
                          "%3     = LoadSharedU32 #16 (uses: 1)\n"
                          "%4     = LoadSharedU32 #16 (uses: 1)\n"
                          "%5     = IAdd32 %3, %4 (uses: 1)\n"
                          "         Barrier\n"
                          "         WriteSharedU32 #16, %5\n"
                          "         Barrier\n"
                          "         Void\n"
                          "\n");
}

// Both loads are of one kind, so no barrier separates them. With nothing after the last load, the
// barrier has to go at the very end of the block instead of before an instruction.
TEST_F(SharedMemoryTest, BlockEndingInAnAccessGetsItsBarrierAfterIt) {
    NewBlock();
    FlatSyntaxList();
    IREmitter ir = At(0);
    ir.LoadShared(32, ir.Imm32(0u));
    ir.LoadShared(32, ir.Imm32(4u));
    EXPECT_EQ(Barriers(), "Block $0 predecessors []\n"
                          "%2     = LoadSharedU32 #0 (uses: 0)\n"
                          "%3     = LoadSharedU32 #4 (uses: 0)\n"
                          "         Barrier\n"
                          "\n");
}

// Each case changes one setting of the fixture's defaults and leaves the rest inside the gate, so
// a case that still got a barrier would point at its own condition.
TEST_F(SharedMemoryTest, NoBarriersOutsideTheGate) {
    struct Case {
        const char* name;
        u32 x;
        Shader::HwStage stage;
        u32 shared;
        bool wanted;
    };
    for (const Case& c : {Case{"one subgroup", 32, Shader::HwStage::Compute, 4096, true},
                          Case{"several waves", 128, Shader::HwStage::Compute, 4096, true},
                          Case{"not compute", 64, Shader::HwStage::Fragment, 4096, true},
                          Case{"no shared memory", 64, Shader::HwStage::Compute, 0, true},
                          Case{"not asked", 64, Shader::HwStage::Compute, 4096, false}}) {
        program.blocks.clear();
        program.syntax_list.clear();
        NewBlock();
        FlatSyntaxList();
        At(0).WriteShared(32, At(0).Imm32(1u), At(0).Imm32(0u));
        At(0).LoadShared(32, At(0).Imm32(0u));
        runtime_info.compute.workgroup_size = {c.x, 1, 1};
        runtime_info.compute.shared_memory_size = c.shared;
        info.stage = c.stage;
        profile.needs_shared_memory_barriers = c.wanted;
        EXPECT_EQ(Barriers().find("Barrier"), std::string::npos) << c.name;
    }
}

// Buffer memory written by one lane and read by another in program order needs the same
// order as shared memory, with or without shared memory declared, whatever reads it: a vector
// load, a scalar load of the buffer, a constant read straight from memory. A constant read
// from its flat-buffer copy reads nothing a lane writes, and a program that writes no buffer
// needs no order at all.
TEST_F(SharedMemoryTest, BufferWritesAndReadsAreOrderedLikeSharedMemory) {
    enum class Read { Vector, Scalar, Constant, FlatConstant };
    struct Case {
        const char* name;
        u32 shared;
        bool writes;
        Read read;
        const char* expected;
    };
    // With a store at the start, an expected dump has a barrier right before a read that can see
    // the store and one at the block's end. The flat-buffer read passes without its own, and the
    // store's barrier then comes only at the end.
    const Case cases[] = {
        {"store then load, no shared memory", 0, true, Read::Vector,
         "Block $0 predecessors []\n"
         "         StoreBufferU32 #0, #4, #7\n"
         "         Barrier\n"
         "%2     = LoadBufferU32 #0, #8 (uses: 0)\n"
         "         Barrier\n"
         "         Void\n"
         "\n"},
        {"loads only", 4096, false, Read::Vector,
         "Block $0 predecessors []\n"
         "%2     = LoadBufferU32 #0, #8 (uses: 0)\n"
         "         Void\n"
         "\n"},
        {"store then scalar load", 0, true, Read::Scalar,
         "Block $0 predecessors []\n"
         "         StoreBufferU32 #0, #4, #7\n"
         "         Barrier\n"
         "%2     = ReadConstBuffer (sharp_source=false, flatbuf_off_dw=0x0)  #0, #2 (uses: 0)\n"
         "         Barrier\n"
         "         Void\n"
         "\n"},
        {"store then constant read from memory", 0, true, Read::Constant,
         "Block $0 predecessors []\n"
         "         StoreBufferU32 #0, #4, #7\n"
         "%2     = CompositeConstructU32x2 #4096, #0 (uses: 1)\n"
         "         Barrier\n"
         "%3     = ReadConst (flags=0x0)  %2, #2 (uses: 0)\n"
         "         Barrier\n"
         "         Void\n"
         "\n"},
        {"store then constant read from the flat buffer", 0, true, Read::FlatConstant,
         "Block $0 predecessors []\n"
         "         StoreBufferU32 #0, #4, #7\n"
         "%2     = CompositeConstructU32x2 #4096, #0 (uses: 1)\n"
         "%3     = ReadConst (flags=0x10011)  %2, #2 (uses: 0)\n"
         "         Barrier\n"
         "         Void\n"
         "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        program.blocks.clear();
        program.syntax_list.clear();
        NewBlock();
        FlatSyntaxList();
        IREmitter ir = At(0);
        if (c.writes) {
            ir.StoreBufferU32(1, ir.Imm32(0u), ir.Imm32(4u), ir.Imm32(7u), {});
        }
        switch (c.read) {
        case Read::Vector:
            ir.LoadBufferU32(1, ir.Imm32(0u), ir.Imm32(8u), {});
            break;
        case Read::Scalar:
            ir.ReadConstBuffer(ir.Imm32(0u), ir.Imm32(2u));
            break;
        case Read::Constant:
        case Read::FlatConstant: {
            // Both constant cases emit this same read, whose base is the pair 0x1000, 0 (printed
            // as #4096, #0); only the flags set below tell them apart.
            const U32 read =
                ir.ReadConst(ir.CompositeConstruct(ir.Imm32(0x1000u), ir.Imm32(0u)), ir.Imm32(2u));
            if (c.read == Read::FlatConstant) {
                // Slot 17 is 0x11 in the low 16 bits of the flags. The dump's 0x10011 also shows a
                // bit above them, which the read without a slot lacks: its flags print as 0x0.
                read.InstOrNull()->SetFlags(WithFlatbufSlot(0, 17));
            }
            break;
        }
        }
        ir.Inst(Opcode::Void);
        runtime_info.compute.shared_memory_size = c.shared;
        EXPECT_EQ(Barriers(), c.expected);
    }
}

// Only some invocations enter the body, so a barrier there would not be reached by all of them.
// The pass leaves blocks 1 to 3 alone although each writes and reads shared memory, and orders
// their accesses with one barrier in block 4, where the paths meet again.
TEST_F(SharedMemoryTest, DivergentIfGetsOneBarrierAtItsMergeAndNoneInside) {
    // 0: entry, 1: body (nested If 2, merge 3), 4: merge.
    Graph(5, {{0, 1}, {0, 4}, {1, 2}, {1, 3}, {2, 3}, {3, 4}});
    IREmitter entry = At(0);
    // The condition comes from the invocation number only through a computed value.
    const U32 id = entry.GetAttributeU32(Attribute::LocalInvocationId, 0u);
    // Even and odd invocations part here. To see that, the pass has to follow the arguments back
    // through the comparison and the AND to the invocation id.
    const U1 cond = entry.IEqual(entry.BitwiseAnd(id, entry.Imm32(1u)), entry.Imm32(0u));
    // True for lane 3 alone, so the nested If is divergent as well.
    const U1 inner = entry.IEqual(entry.LaneId(), entry.Imm32(3u));
    using T = AbstractSyntaxNode::Type;
    // The list follows the structured order: a block, the If it ends in, the body with the nested
    // If, an EndIf for each merge, then the merge block itself.
    BlockNode(0);
    AbstractSyntaxNode::Data data{};
    data.if_node = {cond, program.blocks[1], program.blocks[4]};
    AddNode(T::If, data);
    BlockNode(1);
    data.if_node = {inner, program.blocks[2], program.blocks[3]};
    AddNode(T::If, data);
    BlockNode(2);
    data.end_if = {program.blocks[3]};
    AddNode(T::EndIf, data);
    BlockNode(3);
    data.end_if = {program.blocks[4]};
    AddNode(T::EndIf, data);
    BlockNode(4);
    // In a block that all invocations run, this pair would get barriers, as
    // UniformIfBodiesAreScanned shows.
    for (int block : {1, 2, 3}) {
        At(block).WriteShared(32, At(block).Imm32(1u), At(block).Imm32(0u));
        At(block).LoadShared(32, At(block).Imm32(0u));
    }
    // Phis have to stay at the head of their block, so the merge barrier must come after this one
    // and not at the very start.
    Inst* const phi = Phi(4, Type::U32, {{0, Value{u32{1}}}, {3, Value{u32{2}}}});
    Sink(4, Value{phi});
    const std::string dump = Barriers();
    EXPECT_EQ(dump.substr(dump.find("Block $1")),
              "Block $1 predecessors [$0]\n"
              "         WriteSharedU32 #0, #1\n"
              "%11    = LoadSharedU32 #0 (uses: 0)\n"
              "\n"
              "Block $2 predecessors [$1]\n"
              "         WriteSharedU32 #0, #1\n"
              "%12    = LoadSharedU32 #0 (uses: 0)\n"
              "\n"
              "Block $3 predecessors [$1, $2]\n"
              "         WriteSharedU32 #0, #1\n"
              "%13    = LoadSharedU32 #0 (uses: 0)\n"
              "\n"
              "Block $4 predecessors [$0, $3]\n"
              "%14    = Phi [ #1, {Block $0} ], [ #2, {Block $3} ] (uses: 1) (scc0)\n"
              "         Barrier\n"
              "         StoreBufferU32 #0, #0, %14\n"
              "         Barrier\n" // the buffer store, like any access of the merge block
              "\n");
}

// A condition read from user data has the same value for all invocations, so either all of them
// enter the body or none does. The body is then handled like straight code, with a barrier between
// write and read and one after the last access, and the merge block needs none.
TEST_F(SharedMemoryTest, UniformIfBodiesAreScanned) {
    Graph(3, {{0, 1}, {0, 2}, {1, 2}});
    const U1 cond = At(0).IEqual(At(0).GetUserData(ScalarReg{4}), At(0).Imm32(0u));
    using T = AbstractSyntaxNode::Type;
    BlockNode(0);
    AbstractSyntaxNode::Data data{};
    data.if_node = {cond, program.blocks[1], program.blocks[2]};
    AddNode(T::If, data);
    BlockNode(1);
    data.end_if = {program.blocks[2]};
    AddNode(T::EndIf, data);
    BlockNode(2);
    At(1).WriteShared(32, At(1).Imm32(1u), At(1).Imm32(0u));
    At(1).LoadShared(32, At(1).Imm32(0u));
    const std::string dump = Barriers();
    EXPECT_EQ(dump.substr(dump.find("Block $1")), "Block $1 predecessors [$0]\n"
                                                  "         WriteSharedU32 #0, #1\n"
                                                  "         Barrier\n"
                                                  "%6     = LoadSharedU32 #0 (uses: 0)\n"
                                                  "         Barrier\n"
                                                  "\n"
                                                  "Block $2 predecessors [$0, $1]\n"
                                                  "\n");
}

// The narrow load at byte 6 reads the word at 6 & ~3 = 4 and extracts 16 bits from bit (6 & 2) * 8
// = 16. The wide load at 8 becomes loads at 8 and 12, joined and packed into one 64-bit value.
TEST_F(SharedMemoryTest, NarrowAndWideAccessesBecomeWordAccesses) {
    NewBlock();
    IREmitter ir = At(0);
    Sink(0, ir.UConvert(32, ir.LoadShared(16, ir.Imm32(6u))));
    // A narrow store must not lose the other half of its word, which another lane may be writing.
    // It becomes an atomic AND that clears the 16 bits and an atomic OR that sets them; at byte 4
    // the shift is (4 & 2) * 8 = 0, so the mask is 0xFFFF.
    ir.WriteShared(16, ir.Imm16(0xBEEF), ir.Imm32(4u));
    Sink(0, ir.CompositeExtract(ir.UnpackUint2x32(U64{ir.LoadShared(64, ir.Imm32(8u))}), 0));
    // The value, printed in decimal in the dump, is split in two: the low word 0x55667788 goes to
    // byte 16 and the high word 0x11223344 to byte 20.
    ir.WriteShared(64, ir.Imm64(u64{0x1122334455667788}), ir.Imm32(16u));
    EXPECT_EQ(To32Bit(), "Block $0 predecessors []\n"
                         "%2     = BitwiseAnd32 #6, #4294967292 (uses: 1)\n"
                         "%3     = LoadSharedU32 %2 (uses: 1)\n"
                         "%4     = BitwiseAnd32 #6, #2 (uses: 1)\n"
                         "%5     = IMul32 %4, #8 (uses: 1)\n"
                         "%6     = BitFieldUExtract %3, %5, #16 (uses: 1)\n"
                         "%7     = ConvertU16U32 %6 (uses: 1)\n"
                         "         Void\n"
                         "%8     = ConvertU32U16 %7 (uses: 1)\n"
                         "         StoreBufferU32 #0, #0, %8\n"
                         "%9     = ConvertU32U16 #48879 (uses: 1)\n"
                         "%10    = BitwiseAnd32 #4, #2 (uses: 1)\n"
                         "%11    = IMul32 %10, #8 (uses: 2)\n"
                         "%12    = BitwiseAnd32 #4, #4294967292 (uses: 2)\n"
                         "%13    = ShiftLeftLogical32 #65535, %11 (uses: 1)\n"
                         "%14    = BitwiseNot32 %13 (uses: 1)\n"
                         "%15    = SharedAtomicAnd32 %12, %14 (uses: 0)\n"
                         "%16    = ShiftLeftLogical32 %9, %11 (uses: 1)\n"
                         "%17    = SharedAtomicOr32 %12, %16 (uses: 0)\n"
                         "         Void\n"
                         "%18    = LoadSharedU32 #8 (uses: 1)\n"
                         "%19    = IAdd32 #8, #4 (uses: 1)\n"
                         "%20    = LoadSharedU32 %19 (uses: 1)\n"
                         "%21    = CompositeConstructU32x2 %18, %20 (uses: 1)\n"
                         "%22    = PackUint2x32 %21 (uses: 1)\n"
                         "         Void\n"
                         "%23    = UnpackUint2x32 %22 (uses: 1)\n"
                         "%24    = CompositeExtractU32x2 %23, #0 (uses: 1)\n"
                         "         StoreBufferU32 #0, #0, %24\n"
                         "%25    = UnpackUint2x32 #1234605616436508552 (uses: 2)\n"
                         "%26    = CompositeExtractU32x2 %25, #0 (uses: 1)\n"
                         "%27    = CompositeExtractU32x2 %25, #1 (uses: 1)\n"
                         "         WriteSharedU32 #16, %26\n"
                         "%28    = IAdd32 #16, #4 (uses: 1)\n"
                         "         WriteSharedU32 %28, %27\n"
                         "         Void\n"
                         "\n");
}

// A 64-bit atomic cannot be split into two 32-bit ones, so the 64-bit load beside it stays whole
// too, while the 16-bit load is still rewritten.
TEST_F(SharedMemoryTest, WideAccessesStayBeside64BitAtomics) {
    NewBlock();
    IREmitter ir = At(0);
    Sink(0, ir.CompositeExtract(ir.UnpackUint2x32(U64{ir.LoadShared(64, ir.Imm32(8u))}), 0));
    // Comes after the 64-bit load in the block, so keeping that load cannot depend on having met
    // the atomic first.
    ir.SharedAtomicIAdd(ir.Imm32(0u), ir.Imm64(u64{1}));
    Sink(0, ir.UConvert(32, ir.LoadShared(16, ir.Imm32(2u))));
    const std::string dump = To32Bit();
    EXPECT_NE(dump.find("= LoadSharedU64 #8"), std::string::npos) << dump;
    EXPECT_EQ(dump.find("LoadSharedU16"), std::string::npos) << dump;
}

TEST_F(SharedMemoryTest, MixedWidthDevicesAndOtherStagesKeepTheirAccesses) {
    NewBlock();
    Sink(0, At(0).UConvert(32, At(0).LoadShared(16, At(0).Imm32(2u))));
    profile.supports_workgroup_explicit_layout = true;
    const std::string before = Strip(Dump());
    EXPECT_EQ(To32Bit(), before);
    // Set back so that the stage is the only reason left for the pass to do nothing.
    profile.supports_workgroup_explicit_layout = false;
    info.stage = Shader::HwStage::Fragment;
    EXPECT_EQ(To32Bit(), before);
}

// 48 KiB is more than the 32768 bytes the device allows. Each workgroup gets its own 49152-byte
// slice of the new buffer, and an access computes (WorkgroupIndex * 49152 + offset) >> 2 as its
// element index: the store at 40000 in workgroup 1 goes to (49152 + 40000) >> 2 = 22288.
TEST_F(SharedMemoryTest, OversizedSharedMemoryMovesIntoAStorageBuffer) {
    runtime_info.compute.shared_memory_size = 48 * 1024;
    // The new binding is appended after it, which is why the moved accesses name buffer 1.
    info.buffers.push_back({}); // a guest buffer before it
    NewBlock();
    IREmitter ir = At(0);
    const U32 a = ir.GetAttributeU32(Attribute::LocalInvocationIndex, 0u);
    const Value loaded = ir.LoadShared(32, a);
    ir.WriteShared(32, U32{loaded}, ir.Imm32(40000u));
    Sink(0, ir.SharedAtomicCmpSwap(a, ir.Imm32(1u), ir.Imm32(2u)));
    // The buffer form takes one operand more than the shared one; the pass fills it with
    // 4294967295, the largest 32-bit value.
    Sink(0, ir.SharedAtomicInc(a));
    Sink(0, ir.LoadShared(32, a, true)); // global data share: stays
    EXPECT_EQ(ToStorage(), "Block $0 predecessors []\n"
                           "%2     = GetAttributeU32 LocalInvocationIndex, #0 (uses: 4)\n"
                           "%3     = GetAttributeU32 WorkgroupIndex, #0 (uses: 1)\n"
                           "%4     = IMul32 %3, #49152 (uses: 1)\n"
                           "%5     = IAdd32 %4, %2 (uses: 1)\n"
                           "%6     = ShiftRightLogical32 %5, #2 (uses: 1)\n"
                           "%7     = LoadBufferU32 #1, %6 (uses: 1)\n"
                           "         Void\n"
                           "%8     = GetAttributeU32 WorkgroupIndex, #0 (uses: 1)\n"
                           "%9     = IMul32 %8, #49152 (uses: 1)\n"
                           "%10    = IAdd32 %9, #40000 (uses: 1)\n"
                           "%11    = ShiftRightLogical32 %10, #2 (uses: 1)\n"
                           "         StoreBufferU32 #1, %11, %7\n"
                           "         Void\n"
                           "%12    = GetAttributeU32 WorkgroupIndex, #0 (uses: 1)\n"
                           "%13    = IMul32 %12, #49152 (uses: 1)\n"
                           "%14    = IAdd32 %13, %2 (uses: 1)\n"
                           "%15    = ShiftRightLogical32 %14, #2 (uses: 1)\n"
                           "%16    = BufferAtomicCmpSwap32 #1, %15, #1, #2 (uses: 1)\n"
                           "         Void\n"
                           "         StoreBufferU32 #0, #0, %16\n"
                           "%17    = GetAttributeU32 WorkgroupIndex, #0 (uses: 1)\n"
                           "%18    = IMul32 %17, #49152 (uses: 1)\n"
                           "%19    = IAdd32 %18, %2 (uses: 1)\n"
                           "%20    = ShiftRightLogical32 %19, #2 (uses: 1)\n"
                           "%21    = BufferAtomicInc32 #1, %20, #4294967295 (uses: 1)\n"
                           "         Void\n"
                           "         StoreBufferU32 #0, #0, %21\n"
                           "%22    = LoadSharedU32 %2 (uses: 1)\n"
                           "         StoreBufferU32 #0, #0, %22\n"
                           "\n");
    ASSERT_EQ(info.buffers.size(), 2u);
    const Shader::BufferResource& buffer = info.buffers[1];
    EXPECT_EQ(buffer.buffer_type, Shader::BufferType::SharedMemory);
    EXPECT_EQ(buffer.source, Shader::SharpSource::WordByWord);
    EXPECT_EQ(buffer.used_types, static_cast<u32>(Type::U32));
    EXPECT_EQ(buffer.is_written, 1);
}

TEST_F(SharedMemoryTest, ElementIndicesFollowTheAccessWidth) {
    // Well below the 32768-byte limit: here the mix of 16- and 64-bit accesses is what the device
    // cannot hold, and that alone causes the move.
    runtime_info.compute.shared_memory_size = 4096;
    NewBlock();
    IREmitter ir = At(0);
    // A byte offset is shifted by the log2 of the access size in bytes: 1 for 16 bits, 3 for 64.
    // In workgroup 0, byte 2 is element 1 of the 16-bit view and byte 8 is element 1 of the 64-bit
    // view.
    Sink(0, ir.UConvert(32, ir.LoadShared(16, ir.Imm32(2u))));
    Sink(0, ir.CompositeExtract(
                ir.UnpackUint2x32(U64{ir.SharedAtomicIAdd(ir.Imm32(8u), ir.Imm64(u64{1}))}), 0));
    const std::string dump = ToStorage();
    EXPECT_NE(dump.find("ShiftRightLogical32 %4, #1 (uses: 1)\n"
                        "%6     = LoadBufferU16 #0, %5"),
              std::string::npos)
        << dump;
    EXPECT_NE(dump.find("ShiftRightLogical32 %10, #3 (uses: 1)\n"
                        "%12    = BufferAtomicIAdd64 #0, %11, #1"),
              std::string::npos)
        << dump;
    ASSERT_EQ(info.buffers.size(), 1u);
    EXPECT_EQ(info.buffers[0].used_types, static_cast<u32>(Type::U16 | Type::U64));
}

// A single 32-bit width needs no special ability, a mix of 32 and 64 bits fits a device that
// supports it, and a vertex shader is not touched even with the mix. No binding may be left behind
// in any of these cases.
TEST_F(SharedMemoryTest, SharedMemoryStaysWhenTheDeviceCanHoldIt) {
    struct Case {
        const char* name;
        bool mixed_device;
        bool wide_access;
        Shader::HwStage stage;
    };
    for (const Case& c : {Case{"one width", false, false, Shader::HwStage::Compute},
                          Case{"device mixes", true, true, Shader::HwStage::Compute},
                          Case{"not compute", false, true, Shader::HwStage::Vertex}}) {
        program.blocks.clear();
        NewBlock();
        IREmitter ir = At(0);
        Sink(0, ir.LoadShared(32, ir.Imm32(0u)));
        if (c.wide_access) {
            ir.WriteShared(64, ir.Imm64(u64{0}), ir.Imm32(8u));
        }
        profile.supports_workgroup_explicit_layout = c.mixed_device;
        info.stage = c.stage;
        const std::string before = Strip(Dump());
        EXPECT_EQ(ToStorage(), before) << c.name;
        EXPECT_TRUE(info.buffers.empty()) << c.name;
    }
}

TEST_F(SharedMemoryTest, WideAtomicsWithoutABufferFormFailTheShader) {
    // Twice the device limit, so the pass has to move the access and runs into the missing buffer
    // form.
    runtime_info.compute.shared_memory_size = 65536;
    for (const Opcode op : {Opcode::SharedAtomicISub64, Opcode::SharedAtomicAnd64,
                            Opcode::SharedAtomicOr64, Opcode::SharedAtomicXor64}) {
        program.blocks.clear();
        // A failed run may have added its binding already, so the list is emptied along with the
        // blocks.
        info.buffers.clear();
        NewBlock();
        At(0).Inst(op, At(0).Imm32(0u), At(0).Imm64(u64{1}));
        // ReportOf returns the failure text instead of letting it end the test, so the message can
        // be compared, opcode name included.
        EXPECT_EQ(ReportOf([&] { SharedMemoryToStoragePass(program, runtime_info, profile); }),
                  fmt::format("Unreachable code!\n{} has no storage-buffer form", op));
    }
}

} // namespace
} // namespace Test::IR
