/*
 * Emits a few instructions into a one-block program, runs the info collection pass over it and
 * checks the flags, masks and buffer bindings left in info. The fixture's constructor builds the
 * block, so a test emits at block 0 and then calls Run. A test that loops over cases starts each
 * one with a fresh Info, because info belongs to the fixture and would carry flags from one case
 * into the next.
 */
#include "pass_fixture.h"
#include "shader_translator/ir/inst_info.h"
#include "shader_translator/profile.h"

namespace Test::IR {
namespace {

class InfoCollectionTest : public IrPassTest {
protected:
    InfoCollectionTest() { Graph(1, {}); }
    void Run() {
        RunPass([&](Program& p) { CollectShaderInfoPass(p, profile); });
    }

    Shader::Profile profile{};
};

TEST_F(InfoCollectionTest, AttributesPatchesAndFeatures) {
    IREmitter ir = At(0);
    const F32 v = ir.UndefF32();
    ir.SetAttribute(Attribute::Param0, v, 2);
    ir.SetAttribute(Attribute::Param0, v, 0);
    ir.SetPatch(Patch{2}, v);
    ir.SetPatch(Patch{5}, v);
    ir.SetPatch(Patch{14}, v);
    ir.GetPatch(Patch{1});
    ir.DataAppend(ir.Imm32(0u));
    ir.GetUserData(ScalarReg{0});
    ir.GetUserData(ScalarReg{1});
    ir.LoadShared(16, ir.Imm32(0u));
    ir.SharedAtomicIAdd(ir.Imm32(0u), ir.Imm64(u64{1}));
    Run();
    // One bit per written component: components 2 and 0 give (1 << 2) | (1 << 0) = 5, in whatever
    // order they are stored.
    EXPECT_EQ(info.stores[32], 0x05u);
    EXPECT_EQ(info.stores_tess_factors_outer, 1u);
    EXPECT_EQ(info.stores_tess_factors_inner, 1u);
    EXPECT_EQ(info.patch_mask, 1u << 2);
    // Nothing above asks for the lane id or a ballot directly, so both flags have to follow from
    // another operation.
    EXPECT_EQ(info.uses_lane_id, 1u);
    EXPECT_EQ(info.uses_group_ballot, 1u);
    EXPECT_EQ(info.shared_types, static_cast<u32>(Type::U16 | Type::U64));
    EXPECT_EQ(info.uses_shared_int64_atomics, 1u);
    ASSERT_EQ(info.buffers.size(), 1u); // one flat-buffer binding however many reads
    EXPECT_EQ(info.buffers[0].buffer_type, Shader::BufferType::Flatbuf);
}

// The 64-bit flags come from the operations themselves, with nothing beside them: a global
// data share add needs 64-bit shared atomics without any 64-bit load, and 64-bit float
// arithmetic needs the type after folding has taken away every pack and unpack.
TEST_F(InfoCollectionTest, SixtyFourBitFlagsComeFromTheOperationAlone) {
    struct Case {
        const char* what;
        void (*emit)(IREmitter&);
        u32 shared_types;
        u32 int64_atomics;
        u32 fp64;
    };
    const Case cases[] = {
        {"a 64-bit global data share add",
         [](IREmitter& ir) { ir.SharedAtomicIAdd(ir.Imm32(0u), ir.Imm64(u64{1}), true); },
         static_cast<u32>(Type::U64), 1, 0},
        {"a 64-bit float add of constants",
         [](IREmitter& ir) { ir.FPAdd(ir.Imm64(1.5), ir.Imm64(2.0)); }, 0, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        info = Shader::Info{};
        // The constructor has already built a block, so both lists are emptied before Graph builds
        // this case's own; otherwise block 0 would still be the old one.
        program.blocks.clear();
        program.post_order_blocks.clear();
        Graph(1, {});
        IREmitter ir = At(0);
        c.emit(ir);
        Run();
        EXPECT_EQ(info.shared_types, c.shared_types);
        EXPECT_EQ(info.uses_shared_int64_atomics, c.int64_atomics);
        EXPECT_EQ(info.uses_fp64, c.fp64);
    }
}

TEST_F(InfoCollectionTest, UnflattenedReadsEnableDirectMemoryAccessOnlyWithTheSwitch) {
    for (const bool enabled : {true, false}) {
        SCOPED_TRACE(enabled);
        info = Shader::Info{};
        profile.direct_memory_access = enabled;
        IREmitter ir = At(0);
        // With no flattening pass before it, this read has no flat-buffer slot. The second round
        // adds another read to the same block, which changes no expected value.
        ir.ReadConst(ir.CompositeConstruct(ir.UndefU32(), ir.UndefU32()), ir.Imm32(0u));
        Run();
        EXPECT_EQ(info.uses_dma, enabled ? 1u : 0u);
        EXPECT_EQ(info.readconst_types, enabled ? 3u : 0u);
        ASSERT_EQ(info.buffers.size(), enabled ? 3u : 1u);
        if (enabled) {
            EXPECT_EQ(info.buffers[1].buffer_type, Shader::BufferType::BdaPagetable);
            EXPECT_EQ(info.buffers[2].buffer_type, Shader::BufferType::FaultBuffer);
        }
    }
}

} // namespace
} // namespace Test::IR
