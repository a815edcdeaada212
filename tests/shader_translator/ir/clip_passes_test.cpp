/*
 * Checks two passes that bring clipping into the shader: InjectClipDistanceAttributes discards
 * fragments with a negative distance, and LowerUserClipPlanes computes distances from the position
 * and the plane constants. Each fixture fills info and runtime_info with a setup in which its pass
 * acts, and the tests change a few fields to reach the other outcomes. Run returns the dump after
 * the pass, while ReportOf gives the message of a failure.
 */
#include "pass_fixture.h"
#include "shader_translator/runtime_info.h"
#include <gtest/gtest.h>
#include <string>

namespace Test::IR {
namespace {

class ClipDistanceTest : public IrPassTest {
protected:
    ClipDistanceTest() {
        NewBlock();
        info.l_stage = Shader::SwStage::Fragment;
        // The last clip_distance_shift of the num_inputs inputs hold the distances, so 4 - 1 = 3
        // makes Param3 the one to test.
        runtime_info.fragment.clip_distance_shift = 1;
        runtime_info.fragment.num_inputs = 4;
        // The pass puts its tests right behind the Prologue; the Discard shows that the rest of
        // the block ends up below them.
        At(0).Prologue();
        At(0).Discard();
    }
    std::string Run() {
        return RunPass([&](Program& p) { InjectClipDistanceAttributes(p, runtime_info); });
    }

    Shader::RuntimeInfo runtime_info{};
};

TEST_F(ClipDistanceTest, NegativeDistancesOfTheLastInputDiscard) {
    // The comparison is ordered and strict, so a distance of 0 or NaN keeps the fragment.
    EXPECT_EQ(Run(), "Block $0 predecessors []\n"
                     "         Prologue\n"
                     "%2     = GetAttribute Param3, #0, #0 (uses: 1)\n"
                     "%3     = FPOrdLessThan32 %2, #0 (uses: 1)\n"
                     "         DiscardCond %3\n"
                     "%4     = GetAttribute Param3, #1, #0 (uses: 1)\n"
                     "%5     = FPOrdLessThan32 %4, #0 (uses: 1)\n"
                     "         DiscardCond %5\n"
                     "%6     = GetAttribute Param3, #2, #0 (uses: 1)\n"
                     "%7     = FPOrdLessThan32 %6, #0 (uses: 1)\n"
                     "         DiscardCond %7\n"
                     "%8     = GetAttribute Param3, #3, #0 (uses: 1)\n"
                     "%9     = FPOrdLessThan32 %8, #0 (uses: 1)\n"
                     "         DiscardCond %9\n"
                     "         Discard\n"
                     "\n");
}

// Distances 4 to 7 come as a second attribute: the last two inputs are tested, all eight
// distances, and a count below the two fails as one below the one does.
TEST_F(ClipDistanceTest, TwoClipDistanceInputsAreTheLastTwo) {
    // 4 - 2 = 2 makes Param2 the first tested input, and two inputs of four components give eight
    // discards.
    runtime_info.fragment.clip_distance_shift = 2;
    const std::string text = Run();
    std::size_t discards = 0;
    for (std::size_t at = text.find("DiscardCond"); at != std::string::npos;
         at = text.find("DiscardCond", at + 1)) {
        ++discards;
    }
    EXPECT_EQ(discards, 8u);
    for (const char* read : {"GetAttribute Param2, #0", "GetAttribute Param2, #3",
                             "GetAttribute Param3, #0", "GetAttribute Param3, #3"}) {
        EXPECT_NE(text.find(read), std::string::npos) << read;
    }
    EXPECT_EQ(text.find("Param1"), std::string::npos);
    runtime_info.fragment.num_inputs = 1;
    EXPECT_EQ(ReportOf([&] { InjectClipDistanceAttributes(program, runtime_info); }),
              "Unreachable code!\nUnderflow on register arithmetic");
}

TEST_F(ClipDistanceTest, InputCountsOutsideTheParametersFail) {
    // 33 - 1 = 32 is one past Param31, and 0 - 1 lies below Param0; 32 inputs are the largest
    // count that fits.
    runtime_info.fragment.num_inputs = 33;
    EXPECT_EQ(ReportOf([&] { InjectClipDistanceAttributes(program, runtime_info); }),
              "Unreachable code!\nOverflow on register arithmetic");
    runtime_info.fragment.num_inputs = 0;
    EXPECT_EQ(ReportOf([&] { InjectClipDistanceAttributes(program, runtime_info); }),
              "Unreachable code!\nUnderflow on register arithmetic");
    runtime_info.fragment.num_inputs = 32;
    EXPECT_NE(Run().find("GetAttribute Param31"), std::string::npos);
}

TEST_F(ClipDistanceTest, NothingWithoutTheFlagOrOutsideTheFragmentStage) {
    const std::string before = Strip(Dump());
    runtime_info.fragment.clip_distance_shift = 0;
    EXPECT_EQ(Run(), before);
    // The shift is set back to 1 so that the stage alone is what stops the pass.
    runtime_info.fragment.clip_distance_shift = 1;
    info.l_stage = Shader::SwStage::Vertex;
    EXPECT_EQ(Run(), before);
}

TEST_F(ClipDistanceTest, AProgramWithoutAPrologueFails) {
    // Replaces the fixture's block by one without the Prologue, the point the pass inserts at.
    program.blocks.clear();
    NewBlock();
    At(0).Discard();
    EXPECT_EQ(ReportOf([&] { InjectClipDistanceAttributes(program, runtime_info); }),
              "Assertion Failed!\n");
}

class UserClipPlaneTest : public IrPassTest {
protected:
    UserClipPlaneTest() {
        info.stage = Shader::HwStage::Vertex;
        info.pgm_hash = 0x1234;
        // Planes 0 and 2. The gap shows that a plane's number, not its rank among the enabled
        // ones, picks its constants and its output component.
        runtime_info.vertex.clip_plane_mask = 0b101;
        // Takes binding 0, so the buffer for the plane constants becomes binding 1.
        info.buffers.push_back({});
    }
    std::string Run() {
        return RunPass([&](Program& p) { LowerUserClipPlanes(p, runtime_info); });
    }
    void WritePosition(int block, u32 first_comp = 0) {
        for (u32 comp = first_comp; comp < 4; ++comp) {
            // Each component gets a fresh undefined value, so the dump tells which write a
            // distance was computed from.
            At(block).SetAttribute(Attribute::Position0, At(block).UndefF32(), comp);
        }
    }

    Shader::RuntimeInfo runtime_info{};
};

TEST_F(UserClipPlaneTest, EnabledPlanesGetTheirDistanceAfterTheLastPositionWrite) {
    Graph(2, {{0, 1}});
    WritePosition(0);
    WritePosition(1, 1); // x stays the first block's
    At(1).Epilogue();
    const std::string dump = Run();
    // A distance is the dot product of position and plane: FPMul32 for x, then FPFma32 adds y, z
    // and w in turn. A plane takes four dwords, so plane 2 is loaded from index 2 * 4 = 8 and
    // written to component 2. The code stands behind the write of w, where all four components are
    // known, and before the Epilogue.
    EXPECT_EQ(dump.substr(dump.find("Block $1")),
              "Block $1 predecessors [$0]\n"
              "%7     = UndefF32 (uses: 3)\n"
              "         SetAttribute Position0, %7, #1\n"
              "%8     = UndefF32 (uses: 3)\n"
              "         SetAttribute Position0, %8, #2\n"
              "%9     = UndefF32 (uses: 3)\n"
              "         SetAttribute Position0, %9, #3\n"
              "%10    = LoadBufferF32x4 #1, #0 (uses: 4)\n"
              "%11    = CompositeExtractF32x4 %10, #0 (uses: 1)\n"
              "%12    = CompositeExtractF32x4 %10, #1 (uses: 1)\n"
              "%13    = CompositeExtractF32x4 %10, #2 (uses: 1)\n"
              "%14    = CompositeExtractF32x4 %10, #3 (uses: 1)\n"
              "%15    = FPMul32 %3, %11 (uses: 1)\n"
              "%16    = FPFma32 %7, %12, %15 (uses: 1)\n"
              "%17    = FPFma32 %8, %13, %16 (uses: 1)\n"
              "%18    = FPFma32 %9, %14, %17 (uses: 1)\n"
              "         SetAttribute ClipDistance, %18, #0\n"
              "%19    = LoadBufferF32x4 #1, #8 (uses: 4)\n"
              "%20    = CompositeExtractF32x4 %19, #0 (uses: 1)\n"
              "%21    = CompositeExtractF32x4 %19, #1 (uses: 1)\n"
              "%22    = CompositeExtractF32x4 %19, #2 (uses: 1)\n"
              "%23    = CompositeExtractF32x4 %19, #3 (uses: 1)\n"
              "%24    = FPMul32 %3, %20 (uses: 1)\n"
              "%25    = FPFma32 %7, %21, %24 (uses: 1)\n"
              "%26    = FPFma32 %8, %22, %25 (uses: 1)\n"
              "%27    = FPFma32 %9, %23, %26 (uses: 1)\n"
              "         SetAttribute ClipDistance, %27, #2\n"
              "         Epilogue\n"
              "\n");
    ASSERT_EQ(info.buffers.size(), 2u);
    EXPECT_EQ(info.buffers[1].buffer_type, Shader::BufferType::ClipPlanes);
    EXPECT_EQ(info.buffers[1].used_types, static_cast<u32>(Type::F32));
    EXPECT_EQ(info.buffers[1].source, Shader::SharpSource::WordByWord);
}

TEST_F(UserClipPlaneTest, IncompletePositionOrOwnDistancesWriteNoDistances) {
    NewBlock();
    WritePosition(0, 1);
    EXPECT_EQ(Run().find("ClipDistance"), std::string::npos);
    // The buffer is added even when no distance gets written, so each run in this test raises the
    // count by one.
    EXPECT_EQ(info.buffers.size(), 2u);

    // The position is now complete, which leaves the shader's own clip distance output as the only
    // reason to write nothing.
    WritePosition(0);
    runtime_info.vertex.num_outputs = 1;
    runtime_info.vertex.outputs[0][3] = Shader::VsOutput{18}; // ClipDist3
    EXPECT_EQ(Run().find("ClipDistance"), std::string::npos);
    EXPECT_EQ(info.buffers.size(), 3u);
}

TEST_F(UserClipPlaneTest, OtherStagesGetNothing) {
    NewBlock();
    WritePosition(0);
    info.stage = Shader::HwStage::Export;
    const std::string before = Strip(Dump());
    EXPECT_EQ(Run(), before);
    // In another stage the pass does not even add its buffer.
    EXPECT_EQ(info.buffers.size(), 1u);
}

} // namespace
} // namespace Test::IR
