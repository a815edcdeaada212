/*
 * Checks that ResourceDiscoverPass finds the instructions that use a descriptor and traces each
 * descriptor word back to its source. The fixture creates one block and an emitter for it; a test
 * appends instructions, and Run returns the resulting list of uses in program order. Where a
 * shader modifies a word in a known way, the entry holds the unmodified word plus a modifier that
 * names the change. Descriptors that cannot be traced must end in an assertion, which is tested by
 * calling the pass directly.
 */
#include "pass_fixture.h"
#include "shader_translator/ir/inst_info.h"

namespace Test::IR {
namespace {

class ResourceDiscoverTest : public IrPassTest {
protected:
    // Runs as the initializer of ir, so block 0 exists before the test body starts. The graph must
    // be built first, because At looks the block up in the program.
    IREmitter FirstBlock() {
        Graph(1, {});
        return At(0);
    }
    IREmitter ir = FirstBlock();
    U32 Ud(u32 reg) { return ir.GetUserData(ScalarReg{reg}); }
    // C++ leaves the order in which the four reads are emitted open, so the tests compare words by
    // value or register and not by position.
    Value Sharp4(u32 first) { return ir.CompositeConstruct(Ud(first), Ud(first + 1), Ud(first + 2), Ud(first + 3)); }
    SharpUseList Run() {
        SharpUseList list;
        // RunPass takes a function without a result, so the list is handed out through the
        // capture.
        RunPass([&](Program& p) { list = ResourceDiscoverPass(p); });
        return list;
    }
};

// Covers the ways a buffer descriptor's words may be written: read directly, behind a lane read,
// changed by an OR, relative to the code address, or loaded from another buffer.
TEST_F(ResourceDiscoverTest, BufferWordsAndTheirPatterns) {
    // Words behind ReadFirstLane; word 1 ORed with a constant.
    const U32 w0 = Ud(0);
    const Value plain = ir.CompositeConstruct(ir.ReadFirstLane(w0),
                                              ir.BitwiseOr(Ud(1), ir.Imm32(0x00100000u)), Ud(2),
                                              Ud(3));
    ir.LoadBufferU32(1, plain, Value{u32{0}}, {});
    // Word 0 relative to the code: the OR on word 1 is then not looked at.
    const Value relative = ir.CompositeConstruct(
        ir.IAdd(ir.Imm32(0x40u), ir.GetPcLo(ir.Imm32(0x100u))),
        ir.BitwiseOr(Ud(5), ir.Imm32(4u)), Ud(6), Ud(7));
    ir.StoreBufferU32(1, relative, Value{u32{0}}, Value{u32{1}}, {});
    // A constant-buffer read that feeds a descriptor is marked.
    const U32 from_table = ir.ReadConstBuffer(Sharp4(8), ir.Imm32(2u));
    ir.LoadBufferU32(1, ir.CompositeConstruct(from_table, Ud(9), Ud(10), Ud(11)),
                     Value{u32{0}}, {});
    const SharpUseList list = Run();
    ASSERT_EQ(list.size(), 4u);
    // The lane read is stepped over, so the word is the user data read beneath it.
    EXPECT_EQ(list[0].sharp[0], Value{w0});
    EXPECT_EQ(list[0].sharp_modifier, Shader::SharpModifier::OrWord1);
    EXPECT_EQ(list[0].or_constant, 0x00100000u);
    // The OR is split up: its constant goes into the entry and the word becomes the bare register
    // read.
    EXPECT_EQ(list[0].sharp[1].GetInst()->GetOpcode(), Opcode::GetUserData);
    EXPECT_EQ(list[0].sharp_size, 4u);
    EXPECT_EQ(list[1].sharp_modifier, Shader::SharpModifier::CodeRelative);
    // The offset 0x40 plus the code position 0x100 gives 0x140, kept as a constant in word 0. Word
    // 1 is then zero, and its OR leaves no modifier.
    EXPECT_EQ(list[1].sharp[0], Value{u32{0x140}});
    EXPECT_EQ(list[1].sharp[1], Value{u32{0}});
    EXPECT_EQ(list[2].inst, from_table.GetInst()); // the read itself uses a buffer
    EXPECT_EQ(list[3].sharp[0], Value{from_table});
    EXPECT_TRUE(Shader::IR::IsSharpSource(from_table.GetInst()->Flags()));
}

TEST_F(ResourceDiscoverTest, ImagesSamplersAndCounters) {
    const Value handle8 = ir.ImageHandle(Sharp4(0), Sharp4(4));
    // The mask on word 0 is to be reported as a modifier, leaving the plain read of register 8 as
    // the sampler's first word.
    const Value sampler = ir.CompositeConstruct(ir.BitwiseAnd(Ud(8), ir.Imm32(0xFFF8F1FFu)),
                                                Ud(9), Ud(10), Ud(11));
    const Value zero4 = ir.CompositeConstruct(ir.Imm32(0.0f), ir.Imm32(0.0f), ir.Imm32(0.0f),
                                              ir.Imm32(0.0f));
    ir.ImageSampleRaw(handle8, sampler, zero4, zero4, zero4, Value{}, {});
    // Cube read as an array: type and depth words rebuilt by the shader.
    const U32 w3 = Ud(15);
    const U32 w4 = Ud(16);
    // Words 3 and 4 are pieced together from constants and masked originals, and the pass has to
    // dig out w3 and w4. The sum of registers 20 and 21 inside word 4 could not be traced as a
    // descriptor word by itself; it passes only as part of this shape.
    const Value lo = ir.CompositeConstruct(Ud(12), Ud(13), Ud(14),
                                           ir.BitwiseOr(ir.Imm32(0xD0000000u),
                                                        ir.BitwiseAnd(w3, ir.Imm32(0x0FFFFFFFu))));
    const Value hi = ir.CompositeConstruct(
        ir.BitwiseOr(ir.IAdd(Ud(20), Ud(21)), ir.BitwiseAnd(w4, ir.Imm32(0xFFFFE000u))), Ud(17),
        Ud(18), Ud(19));
    ir.ImageRead(ir.ImageHandle(lo, hi), zero4, ir.Imm32(0u), ir.Imm32(0u), {});
    ir.ImageSampleImplicitLod(handle8, zero4, ir.Imm32(0.0f), Value{}, ir.Imm32(0.0f), {});
    ir.LoadShared(32, ir.Imm32(0u));
    ir.LoadShared(32, ir.Imm32(0u), true);
    ir.DataAppend(ir.Imm32(0u));
    const SharpUseList list = Run();
    // Six instructions were added but four are listed: the implicit-lod sample and one of the two
    // shared loads, which differ only in their last argument, add no entry.
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0].sharp_size, 8u);
    EXPECT_EQ(list[0].sampler_size, 4u);
    EXPECT_EQ(list[0].sampler_modifier, Shader::SharpModifier::ClearFilter);
    EXPECT_EQ(list[0].sampler[0].GetInst()->Arg(0).GetScalarReg(), ScalarReg{8});
    EXPECT_EQ(list[1].sharp_modifier, Shader::SharpModifier::CubeAs2DArray);
    EXPECT_EQ(list[1].sharp[3], Value{w3});
    EXPECT_EQ(list[1].sharp[4], Value{w4});
    EXPECT_EQ(list[1].sampler_size, 0u);
    EXPECT_EQ(list[2].inst->GetOpcode(), Opcode::LoadSharedU32);
    // This use is listed without any descriptor words.
    EXPECT_EQ(list[2].sharp_size, 0u);
    EXPECT_EQ(list[3].inst->GetOpcode(), Opcode::DataAppend);
}

// Changes the sampler's word 0 in a different way in each round. Whatever the pattern, the
// reported word must be the original x, with the change described by the modifier alone.
TEST_F(ResourceDiscoverTest, SamplerPatternsFirstMatchWins) {
    struct Case {
        const char* name;
        Shader::SharpModifier expected;
    };
    const Case cases[] = {{"aniso if single mip", Shader::SharpModifier::ClearAnisoIfZero},
                          {"clear clamps", Shader::SharpModifier::ClearClamp},
                          {"clamp xy", Shader::SharpModifier::ReplaceClamp},
                          {"plain", Shader::SharpModifier::None}};
    // The index selects both the expected modifier and the shape built below, so the table and the
    // branches must keep the same order.
    for (u32 i = 0; i < 4; ++i) {
        SCOPED_TRACE(cases[i].name);
        pools.ReleaseContents();
        program.blocks.clear();
        program.post_order_blocks.clear();
        Graph(1, {});
        // The emitter still refers to the released block of the previous round and has to be
        // replaced before anything is emitted.
        ir = At(0);
        const U32 x = Ud(0);
        U32 word0 = x;
        if (i == 0) {
            const U1 single = ir.IEqual(ir.BitFieldExtract(Ud(1), ir.Imm32(12u), ir.Imm32(8u)),
                                        ir.Imm32(0u));
            // The masked word is chosen only if the extracted field is zero. The modifier thus
            // needs the word the field came from, register 1, as an extra operand, while x is the
            // other arm of the select.
            word0 = U32{ir.Select(single, ir.BitwiseAnd(Ud(2), ir.Imm32(0xFFFFF1FFu)), x)};
        } else if (i == 1) {
            word0 = ir.BitwiseAnd(ir.Imm32(0xFFFFFE00u), x);
        } else if (i == 2) {
            // Contains the AND of the previous case under an OR. The whole shape must be
            // recognised, not just the inner AND.
            word0 = ir.BitwiseOr(ir.Imm32(0x12u), ir.BitwiseAnd(ir.Imm32(0xFFFFFE00u), x));
        }
        const Value zero4 = ir.CompositeConstruct(ir.Imm32(0.0f), ir.Imm32(0.0f), ir.Imm32(0.0f),
                                                  ir.Imm32(0.0f));
        // The handle has no upper half here, so the image is described by four words.
        ir.ImageSampleRaw(ir.ImageHandle(Sharp4(4), Value{}),
                          ir.CompositeConstruct(word0, Ud(9), Ud(10), Ud(11)), zero4, zero4,
                          zero4, Value{}, {});
        const SharpUseList list = Run();
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].sampler_modifier, cases[i].expected);
        EXPECT_EQ(list[0].sampler[0], Value{x});
        if (i == 0) {
            EXPECT_EQ(list[0].modifier_operand.GetInst()->Arg(0).GetScalarReg(), ScalarReg{1});
        }
    }
}

TEST_F(ResourceDiscoverTest, UntraceableDescriptorsFail) {
    // A word computed by arithmetic.
    ir.LoadBufferU32(1, ir.CompositeConstruct(ir.IAdd(Ud(0), Ud(1)), Ud(1), Ud(2), Ud(3)),
                     Value{u32{0}}, {});
    EXPECT_EQ(ReportOf([&] { ResourceDiscoverPass(program); }), "Assertion Failed!\n");

    // An image instruction without an image handle.
    pools.ReleaseContents();
    // The program is rebuilt, since the faulty load from before would otherwise trigger the
    // assertion itself and hide what the image read does.
    program.blocks.clear();
    Graph(1, {});
    ir = At(0);
    const Value zero4 = ir.CompositeConstruct(ir.Imm32(0.0f), ir.Imm32(0.0f), ir.Imm32(0.0f),
                                              ir.Imm32(0.0f));
    ir.ImageRead(Sharp4(0), zero4, ir.Imm32(0u), ir.Imm32(0u), {});
    EXPECT_EQ(ReportOf([&] { ResourceDiscoverPass(program); }), "Assertion Failed!\n");

    // A phi handle with more incoming values than a descriptor has words.
    pools.ReleaseContents();
    program.blocks.clear();
    Graph(10, {});
    Inst* const phi = Phi(9, Type::U32x4, {});
    for (int i = 0; i < 9; ++i) {
        // Nine values arrive, one more than the eight words of the largest descriptor used in
        // these tests.
        phi->AddPhiOperand(program.blocks[i], At(i).GetUserData(ScalarReg{static_cast<u32>(i)}));
    }
    At(9).LoadBufferU32(1, Value{phi}, Value{u32{0}}, {});
    EXPECT_EQ(ReportOf([&] { ResourceDiscoverPass(program); }), "Assertion Failed!\n");
}

} // namespace
} // namespace Test::IR
