// Translated vector instructions run on the CPU Vulkan device and on the lane evaluator: both
// must give the value the instruction's definition gives. Register reads become loads from a
// storage buffer (so nothing folds) and register writes stores into another.

#include "shader_translator/backend/bindings.h"
#include "shader_translator/backend/spirv/emit_spirv.h"
#include "shader_translator/backend/spirv/spirv_emit_context.h"
#include "support/lavapipe.h"
#include "support/spirv_check.h"
#include "vector_test_support.h"
#include <cstring>
#include <gtest/gtest.h>

namespace Shader::Test {
namespace {

using Backend::SPIRV::EmitContext;
using Spirv::Id;

/// A compute kernel of the block: VGPR n reads input word n, a write of VGPR n stores output
/// word n.
std::vector<u32> Kernel(TranslatorHarness& h) {
    h.info.stage = HwStage::Compute;
    h.info.l_stage = SwStage::Compute;
    Backend::Bindings bindings;
    EmitContext ctx{h.profile, h.runtime_info, h.info, bindings};
    ctx.AddCapability(spv::Capability::Int8);
    ctx.AddCapability(spv::Capability::Int16);
    ctx.AddCapability(spv::Capability::Int64);
    const Id array = ctx.TypeRuntimeArray(ctx.U32[1]);
    ctx.Decorate(array, spv::Decoration::ArrayStride, 4);
    const Id block_type = ctx.TypeStructFresh(std::array{array});
    ctx.Decorate(block_type, spv::Decoration::Block);
    ctx.MemberDecorate(block_type, 0, spv::Decoration::Offset, 0);
    const Id pointer = ctx.TypePointer(spv::StorageClass::StorageBuffer, block_type);
    const Id element = ctx.TypePointer(spv::StorageClass::StorageBuffer, ctx.U32[1]);
    Id buffers[2];
    for (u32 i = 0; i < 2; ++i) {
        buffers[i] = ctx.Variable(pointer, spv::StorageClass::StorageBuffer);
        ctx.Decorate(buffers[i], spv::Decoration::DescriptorSet, 0);
        ctx.Decorate(buffers[i], spv::Decoration::Binding, i);
    }
    const Id main = ctx.Function(ctx.void_id, spv::FunctionControlMask::MaskNone,
                                 ctx.TypeFunction(ctx.void_id));
    ctx.AddLabel();
    const auto word = [&](u32 buffer, u32 index) {
        return ctx.OpAccessChain(element, buffers[buffer],
                                 std::array{ctx.const_u32_zero, ctx.Constant(ctx.U32[1], index)});
    };
    for (IR::Inst& inst : *h.block) {
        switch (inst.GetOpcode()) {
        case IR::Opcode::GetVectorRegister: {
            const u32 reg = static_cast<u32>(inst.Arg(0).GetVectorReg());
            inst.SetDefinition(ctx.OpLoad(ctx.U32[1], word(0, reg)).value);
            break;
        }
        case IR::Opcode::SetVectorRegister: {
            const u32 reg = static_cast<u32>(inst.Arg(0).GetVectorReg());
            ctx.OpStore(word(1, reg), ctx.Def(inst.Arg(1)));
            break;
        }
        default:
            Backend::SPIRV::EmitInst(ctx, &inst);
            break;
        }
    }
    ctx.OpReturn();
    ctx.FunctionEnd();
    ctx.AddEntryPoint(spv::ExecutionModel::GLCompute, main, "main", buffers);
    ctx.AddExecutionMode(main, spv::ExecutionMode::LocalSize, std::array{1u, 1u, 1u});
    return ctx.Assemble();
}

TEST(VectorAluOnTheDevice, IntegerAndBitOperationsMatchTheEvaluator) {
    ::Test::Lavapipe* gpu = ::Test::Lavapipe::Get();
    if (gpu == nullptr) {
        GTEST_SKIP() << ::Test::Lavapipe::Unavailable();
    }
    struct Case {
        Opcode op;
        std::array<u32, 3> sources;
        u32 expected;
    };
    const Case cases[] = {
        {Opcode::V_BFE_U32, {0xABCD1234, 36, 8}, 0x23},
        {Opcode::V_BFE_I32, {0x00000F00, 8, 4}, 0xFFFFFFFF},
        {Opcode::V_BFE_U32, {0xFFFFFFFF, 4, 32}, 0},
        {Opcode::V_ALIGNBIT_B32, {0x12345678, 0x9ABCDEF0, 0}, 0x9ABCDEF0},
        {Opcode::V_ALIGNBIT_B32, {0x12345678, 0x9ABCDEF0, 8}, 0x789ABCDE},
        {Opcode::V_ALIGNBIT_B32, {0x12345678, 0x9ABCDEF0, 31}, 0x2468ACF1},
        {Opcode::V_ALIGNBYTE_B32, {0x12345678, 0x9ABCDEF0, 3}, 0x3456789A},
        {Opcode::V_SAD_U32, {3, 10, 1}, 8},
        {Opcode::V_SAD_U32, {0xFFFFFFFF, 0, 5}, 4},
        {Opcode::V_BFI_B32, {0xFF00FF00, 0x12345678, 0xABCDEF01}, 0x12CD5601},
        {Opcode::V_MUL_I32_I24, {0x00FFFFFF, 3, 0}, static_cast<u32>(-3)},
        {Opcode::V_MUL_HI_I32, {static_cast<u32>(-2), 3, 0}, 0xFFFFFFFF},
        {Opcode::V_BFM_B32, {4, 8, 0}, 0xF00},
        {Opcode::V_MED3_I32, {static_cast<u32>(-5), 7, 2}, 2},
        {Opcode::V_BCNT_U32_B32, {0xF0F0, 3, 0}, 11},
        {Opcode::V_LSHL_OR_B32, {3, 36, 1}, 49},
    };
    for (const Case& c : cases) {
        const std::string name{Gcn::GetOpcodeName(c.op)};
        TranslatorHarness h;
        TranslateAll(h, {Make{c.op}.Src(Vgpr(0)).Src(Vgpr(1)).Src(Vgpr(2)).Dst(Vgpr(3))});
        WaveState state;
        for (u32 i = 0; i < 3; ++i) {
            state.SetV(i, c.sources[i]);
        }
        Evaluate(*h.block, state);
        EXPECT_EQ(state.lanes[0].v[3], c.expected) << name << " on the evaluator";

        const auto words = Kernel(h);
        ASSERT_EQ(::Test::ValidateSpirv(words), "") << name;
        std::vector<u8> input(16);
        std::memcpy(input.data(), c.sources.data(), 12);
        const auto result = gpu->RunCompute(words, input, 16);
        ASSERT_TRUE(result.ok) << name << ": " << result.messages;
        u32 out = 0;
        std::memcpy(&out, result.output.data() + 12, 4);
        EXPECT_EQ(out, c.expected) << name << " on the device";
    }
}

} // namespace
} // namespace Shader::Test
