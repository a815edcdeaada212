/*
 * Checks how ring and shared memory accesses between shader stages turn into attribute reads and
 * writes. A test picks the hardware stage, emits accesses at chosen byte offsets and compares the
 * dump of the pass, or the text of its failed assertion. The stage decides how an offset is
 * decoded: export and local stages use a fixed layout of four-component attributes, while geometry
 * output goes through the copy shader's attribute map. That map, the vertex count and the item
 * size must therefore be set before the pass runs.
 */
#include "pass_fixture.h"
#include "shader_translator/runtime_info.h"
#include <gtest/gtest.h>
#include <string>

namespace Test::IR {
namespace {

class RingAccessTest : public IrPassTest {
protected:
    RingAccessTest() {
        NewBlock();
        // Counted in dwords: 132 * 4 = 528 bytes, which is one position and 32 parameters of 16
        // bytes each.
        runtime_info.es_info.vertex_data_size = 132;
    }
    std::string Run() {
        return RunPass([&](Program& p) { RingAccessElimination(p, runtime_info); });
    }
    // Both `glc` and `slc` are set to mark an access as a ring access. Clearing `slc` turns the
    // same store into an ordinary buffer store, which the export test relies on.
    static BufferInstInfo Ring(u32 offset, bool indexed = false) {
        BufferInstInfo flags{};
        flags.glc = 1;
        flags.slc = 1;
        flags.inst_offset = offset;
        flags.index_enable = indexed ? 1 : 0;
        return flags;
    }
    void RingStore(u32 offset, const Value& value) {
        At(0).StoreBufferU32(1, Value{u32{0}}, Value{u32{0}}, value, Ring(offset));
    }
    /// A geometry stage whose copy shader reads offsets 0 and 256 (ring stride 4) into
    /// Param0.x and Position1.x, with four output vertices of two dwords.
    void GeometryStage() {
        info.stage = Shader::HwStage::Geometry;
        // Each entry maps a ring offset to an attribute number and a component; 32 is Param0 and
        // 13 is Position1.
        info.gs_copy_data.attr_map = {{0, {32, 0}}, {256, {13, 0}}};
        info.gs_copy_data.output_vertices = 4;
        info.gs_copy_data.num_comps = 2;
        runtime_info.geometry.max_output_vertices = 4;
        runtime_info.geometry.vert_itemsize = 2;
    }

    Shader::RuntimeInfo runtime_info{};
};

TEST_F(RingAccessTest, ExportRingWritesBecomeOutputs) {
    info.stage = Shader::HwStage::Export;
    const U32 value = At(0).UndefU32();
    RingStore(0, value);
    RingStore(20, value);
    // Offsets decode as 16-byte attributes with the position first. Offset 20 is attribute 1, byte
    // 4, so Param0 component 1. Offset 527 is the last byte in range: 527 / 16 = 32 gives Param31,
    // and the remaining 15 bytes give component 3.
    RingStore(527, value);
    BufferInstInfo plain = Ring(4);
    plain.slc = 0;
    At(0).StoreBufferU32(1, Value{u32{0}}, Value{u32{0}}, value, plain);
    EXPECT_EQ(Run(), "Block $0 predecessors []\n"
                     "%2     = UndefU32 (uses: 4)\n"
                     "%3     = BitCastF32U32 %2 (uses: 1)\n"
                     "         SetAttribute Position0, %3, #0\n"
                     "%4     = BitCastF32U32 %2 (uses: 1)\n"
                     "         SetAttribute Param0, %4, #1\n"
                     "%5     = BitCastF32U32 %2 (uses: 1)\n"
                     "         SetAttribute Param31, %5, #3\n"
                     "         StoreBufferU32 #0, #0, %2\n"
                     "\n");
}

TEST_F(RingAccessTest, ExportWritesPastTheVertexDataFail) {
    info.stage = Shader::HwStage::Export;
    // Four dwords leave room for the position only, so offset 16 is the first one past the end.
    runtime_info.es_info.vertex_data_size = 4;
    RingStore(16, At(0).UndefU32());
    EXPECT_EQ(ReportOf([&] { RingAccessElimination(program, runtime_info); }),
              "Assertion Failed!\n");
}

TEST_F(RingAccessTest, LocalStageSharedWritesBecomeParameters) {
    info.stage = Shader::HwStage::Local;
    IREmitter ir = At(0);
    // There is no position ahead of the parameters here, so byte 8 is Param0 component 2. The
    // 64-bit value is split, and its upper half goes to component 3. Byte 20 is Param1 component
    // 1.
    ir.WriteShared(64, ir.UndefU64(), ir.Imm32(8u));
    ir.WriteShared(32, ir.UndefU32(), ir.Imm32(20u));
    EXPECT_EQ(Run(), "Block $0 predecessors []\n"
                     "%2     = UndefU64 (uses: 1)\n"
                     "%3     = UnpackUint2x32 %2 (uses: 2)\n"
                     "%4     = CompositeExtractU32x2 %3, #0 (uses: 1)\n"
                     "%5     = BitCastF32U32 %4 (uses: 1)\n"
                     "         SetAttribute Param0, %5, #2\n"
                     "%6     = CompositeExtractU32x2 %3, #1 (uses: 1)\n"
                     "%7     = BitCastF32U32 %6 (uses: 1)\n"
                     "         SetAttribute Param0, %7, #3\n"
                     "         Void\n"
                     "%8     = UndefU32 (uses: 1)\n"
                     "%9     = BitCastF32U32 %8 (uses: 1)\n"
                     "         SetAttribute Param1, %9, #1\n"
                     "         Void\n"
                     "\n");
}

TEST_F(RingAccessTest, LocalStageWriteToAComputedAddressFails) {
    info.stage = Shader::HwStage::Local;
    // The address has to be an immediate, since the attribute is chosen while the shader is
    // translated.
    At(0).WriteShared(32, At(0).UndefU32(), At(0).UndefU32());
    EXPECT_EQ(ReportOf([&] { RingAccessElimination(program, runtime_info); }),
              "Assertion Failed!\n");
}

TEST_F(RingAccessTest, GeometryRingWritesFollowTheCopyShader) {
    GeometryStage();
    // Position1 is looked up in the first row of `outputs`, which is how the third store's
    // neighbour at base 16 comes out as the point size and not as a position.
    runtime_info.geometry.outputs[0] = {Shader::VsOutput::PointSize, Shader::VsOutput::None,
                                        Shader::VsOutput::None, Shader::VsOutput::None};
    const U32 value = At(0).UndefU32();
    RingStore(4, value);  // ring base 0: Param0.x
    RingStore(20, value); // base 16, key 256: Position1.x, the point size
    // The output takes 4 vertices * 2 dwords * 4 bytes = 32 bytes, so base 32 is reduced to 0 and
    // this store lands on Param0 again.
    RingStore(36, value); // base 32 wraps to 0 past the output vertices
    EXPECT_EQ(Run(), "Block $0 predecessors []\n"
                     "%2     = UndefU32 (uses: 3)\n"
                     "%3     = BitCastF32U32 %2 (uses: 1)\n"
                     "         SetAttribute Param0, %3, #0\n"
                     "         Void\n"
                     "%4     = BitCastF32U32 %2 (uses: 1)\n"
                     "         SetAttribute PointSize, %4, #0\n"
                     "         Void\n"
                     "%5     = BitCastF32U32 %2 (uses: 1)\n"
                     "         SetAttribute Param0, %5, #0\n"
                     "         Void\n"
                     "\n");
}

TEST_F(RingAccessTest, UnmappedPositionComponentWritesNothing) {
    GeometryStage();
    // Base 16 leads to Position1.x as before, but no meaning has been assigned to that component
    // in `outputs`, so the store yields no attribute write.
    RingStore(16, At(0).UndefU32());
    const std::string dump = Run();
    EXPECT_EQ(dump.find("SetAttribute"), std::string::npos) << dump;
}

TEST_F(RingAccessTest, ParsedItemSizeWinsWhenLarger) {
    GeometryStage();
    info.gs_copy_data.attr_map = {{0, {32, 0}}, {256, {33, 0}}};
    info.gs_copy_data.output_vertices = 2;
    info.gs_copy_data.num_comps = 6;
    runtime_info.geometry.max_output_vertices = 1;
    runtime_info.geometry.vert_itemsize = 4;
    // Base 16 lies within 6 dwords of output (24 bytes) but not within 4.
    RingStore(16, At(0).UndefU32());
    EXPECT_NE(Run().find("SetAttribute Param1"), std::string::npos);
}

TEST_F(RingAccessTest, GeometryRingReadsBecomeInputReads) {
    GeometryStage();
    IREmitter ir = At(0);
    // The scalar offset 0x500 is 1280, and 1280 / 256 = 5 is the dword within the vertex: one
    // attribute past the position, component 1, so Param0 component 1. The index 8 is four per
    // vertex and selects vertex 2.
    const Value address = ir.CompositeConstruct(ir.Imm32(8u), ir.Imm32(0u), ir.Imm32(0x500u));
    Sink(0, ir.LoadBufferU32(1, Value{u32{0}}, address, Ring(0, true)));
    EXPECT_EQ(Run(), "Block $0 predecessors []\n"
                     "%2     = CompositeConstructU32x3 #8, #0, #1280 (uses: 0)\n"
                     "%3     = GetAttribute Param0, #1, #2 (uses: 1)\n"
                     "%4     = BitCastU32F32 %3 (uses: 1)\n"
                     "         StoreBufferU32 #0, #0, %4\n"
                     "\n");
}

TEST_F(RingAccessTest, CopyShaderWithoutARingLayoutFails) {
    GeometryStage();
    info.gs_copy_data.output_vertices = 0;
    RingStore(0, At(0).UndefU32());
    EXPECT_EQ(ReportOf([&] { RingAccessElimination(program, runtime_info); }),
              "Assertion Failed!\ninvalid copy shader");
    // The first count is restored before the other is cleared, so each zero is shown to fail by
    // itself.
    info.gs_copy_data.output_vertices = 4;
    runtime_info.geometry.max_output_vertices = 0;
    EXPECT_EQ(ReportOf([&] { RingAccessElimination(program, runtime_info); }),
              "Assertion Failed!\ninvalid copy shader");
}

TEST_F(RingAccessTest, OtherStagesAreLeftAlone) {
    for (const auto stage : {Shader::HwStage::Fragment, Shader::HwStage::Compute}) {
        info.stage = stage;
        program.blocks.clear();
        NewBlock();
        RingStore(0, At(0).UndefU32());
        // The reference dump is taken from the same program just before the pass, so equality
        // means that even a store with ring flags was not touched.
        const std::string before = Strip(Dump());
        EXPECT_EQ(Run(), before);
    }
}

} // namespace
} // namespace Test::IR
