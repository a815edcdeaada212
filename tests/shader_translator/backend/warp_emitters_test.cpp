/*
 * Builds small compute programs from subgroup opcodes, runs them and compares the words they leave
 * in an output buffer with values worked out per lane. The last test instead expects building to
 * fail with a given report.
 */
#include <gtest/gtest.h>
#include "compute_program.h"

namespace Test::IR {
namespace {

class WarpEmitterTest : public ComputeProgramTest {
protected:
    // Inserting before `end()` appends, so the order of calls is the order of the program.
    Inst* Op(Opcode op, std::initializer_list<Value> args) {
        return block->PrependNewInst(block->end(), op, args);
    }
    // Turns a boolean into a word, 1 or 0, that a buffer store can take.
    Value ToU32(Inst* condition) {
        return Value{Op(Opcode::SelectU32, {Value{condition}, Value{1u}, Value{0u}})};
    }
};

// Each lane writes its own row of `Slots` words, starting at lane * 12, so one dispatch checks
// every operation on every lane.
TEST_F(WarpEmitterTest, LaneOperationsAcrossOneSubgroup) {
    const u32 lanes = profile.subgroup_size;
    // Lanes up to 6 are named below, and the ballot is unpacked as two 32-bit words, which hold 64
    // lanes.
    ASSERT_GE(lanes, 8u);
    ASSERT_LE(lanes, 64u);
    // One workgroup as wide as a subgroup, so the lane ids run from 0 to lanes - 1.
    runtime.compute.workgroup_size = {lanes, 1, 1};
    info.uses_lane_id = 1;
    AddBuffer(Type::U32, false);
    const u32 out = AddBuffer(Type::U32 | Type::U64, true);
    constexpr u32 Slots = 12;
    Inst* const lane = Op(Opcode::LaneId, {});
    const Value l{lane};
    const auto store = [&](u32 slot, Value value) {
        Inst* const base = Op(Opcode::IMul32, {l, Value{Slots}});
        Op(Opcode::StoreBufferU32, {Value{out}, Value{Op(Opcode::IAdd32, {Value{base}, Value{slot}})}, value});
    };
    const auto lane_is = [&](u32 n) { return Op(Opcode::IEqual32, {l, Value{n}}); };
    Inst* const predicate =
        Op(Opcode::LogicalOr, {Value{lane_is(0)}, Value{lane_is(3)}});
    // Lanes 0 and 3 vote true: 1 | 8 = 0x9 in the low word, and nothing in the high word.
    Inst* const ballot = Op(Opcode::Ballot, {Value{predicate}});
    Inst* const words = Op(Opcode::UnpackUint2x32, {Value{ballot}});
    store(0, Value{Op(Opcode::CompositeExtractU32x2, {Value{words}, Value{0u}})});
    store(1, Value{Op(Opcode::CompositeExtractU32x2, {Value{words}, Value{1u}})});
    // Lowest set bit of a mask that came through the device, so it is not folded.
    Inst* const mask = Op(Opcode::Ballot, {Value{Op(Opcode::LogicalOr, {Value{lane_is(5)}, Value{lane_is(6)}})}});
    store(2, Value{Op(Opcode::BallotFindLsb, {Value{mask}})});
    // Bits 0 and 2 of 0x5 are set, so only those lanes read true.
    store(3, ToU32(Op(Opcode::InverseBallot, {Value{u64{0x5}}})));
    store(4, Value{Op(Opcode::ReadFirstLane, {Value{Op(Opcode::IAdd32, {l, Value{100u}})}})});
    // Lane 2 holds 2 * 3, so every lane gets 6.
    store(5, Value{Op(Opcode::ReadLane, {Value{Op(Opcode::IMul32, {l, Value{3u}})}, Value{2u}})});
    // Only lane 1 takes 77; the others keep their own id.
    store(6, Value{Op(Opcode::WriteLane, {l, Value{77u}, Value{1u}})});
    store(7, ToU32(Op(Opcode::GroupAny, {Value{lane_is(5)}})));
    store(8, ToU32(Op(Opcode::GroupAny, {Value{lane_is(lanes)}})));
    // No lane has the id `lanes`, so the vote is false everywhere.
    store(9, Value{Op(Opcode::Shuffle, {Value{Op(Opcode::IMul32, {l, Value{2u}})},
                                        Value{Op(Opcode::UMod32, {Value{Op(Opcode::IAdd32, {l, Value{1u}})}, Value{lanes}})}})});
    // Swaps neighbours: lane 4 reads 5 and lane 5 reads 4.
    store(10, Value{Op(Opcode::ShuffleXor, {l, Value{1u}})});
    // Each quad takes the value of its third lane, so lanes 4 to 7 all read 6.
    store(11, Value{Op(Opcode::QuadBroadcast, {l, Value{2u}})});
    const std::vector<u32> input(4);
    const auto got = Run(input, lanes * Slots);
    ASSERT_EQ(got.size(), lanes * Slots);
    for (u32 i = 0; i < lanes; ++i) {
        SCOPED_TRACE(i);
        const u32* row = &got[i * Slots];
        EXPECT_EQ(row[0], 0x9u);
        EXPECT_EQ(row[1], 0u);
        EXPECT_EQ(row[2], 5u);
        EXPECT_EQ(row[3], (i == 0 || i == 2) ? 1u : 0u);
        EXPECT_EQ(row[4], 100u);
        EXPECT_EQ(row[5], 6u);
        EXPECT_EQ(row[6], i == 1 ? 77u : i);
        EXPECT_EQ(row[7], 1u);
        EXPECT_EQ(row[8], 0u);
        EXPECT_EQ(row[9], ((i + 1) % lanes) * 2);
        EXPECT_EQ(row[10], i ^ 1);
        EXPECT_EQ(row[11], (i & ~3u) + 2);
    }
}

// The loaded word is 4 and lane 0 is overwritten with 9, so a result of 9 shows that the write
// took effect without the lane id flag.
TEST_F(WarpEmitterTest, WriteLaneDeclaresTheLaneInputItself) {
    // The translator did not mark the shader as reading lane ids.
    info.uses_lane_id = 0;
    AddBuffer(Type::U32, false);
    const u32 out = AddBuffer(Type::U32, true);
    Op(Opcode::StoreBufferU32, {Value{out}, Value{0u}, Value{Op(Opcode::WriteLane, {Value{Op(Opcode::LoadBufferU32, {Value{0u}, Value{0u}})}, Value{9u}, Value{0u}})}});
    const std::vector<u32> input{4, 0, 0, 0};
    const auto got = Run(input, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], 9u);
}

TEST_F(WarpEmitterTest, OpcodesThatMustNotArriveAreReports) {
    Op(Opcode::WarpId, {});
    EXPECT_EQ(ReportOf([&] { Build(); }), "Unreachable code!\nwhile emitting WarpId");
    // `Op` appends to the current block, so the next case needs a fresh program without the
    // WarpId.
    Reset();
    Op(Opcode::DataAppend, {Value{0u}, Value{false}});
    EXPECT_EQ(ReportOf([&] { Build(); }), "Unreachable code!\nSPIR-V Instruction");
}

} // namespace
} // namespace Test::IR
