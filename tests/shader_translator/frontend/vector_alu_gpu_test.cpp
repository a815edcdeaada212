// Translated vector instructions run on the CPU Vulkan device and on the lane evaluator, in
// eight lanes: both must agree with each other and with the instruction's definition. The
// registers of a lane live in 32 words of a storage buffer (so nothing folds); writes go to
// the same words of another. (The masked bit counts run through the whole chain with the
// test programs.)

#include "shader_translator/backend/bindings.h"
#include "shader_translator/backend/spirv/emit_spirv.h"
#include "shader_translator/backend/spirv/spirv_emit_context.h"
#include "shader_translator/ir/passes/passes.h"
#include "support/lavapipe.h"
#include "support/spirv_check.h"
#include "vector_test_support.h"
#include <cmath>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <limits>

namespace Shader::Test {
namespace {

using Backend::SPIRV::EmitContext;
using Spirv::Id;

// Words of a lane's block.
constexpr u32 WordsPerLane = 32;
constexpr u32 VgprWords = 16; ///< v0 to v15
constexpr u32 VccWord = 16;   ///< and 17
constexpr u32 SgprWord = 18;  ///< s0 to s7
constexpr u32 ExecWord = 26;
// Words 28 to 31 of a block have no register and stay zero. Lane 3's low VCC word, for example, is
// word 3 * 32 + 16 = 112 of the buffer.
constexpr u32 M0Word = 27;

/// The lanes' registers as the device sees them.
std::vector<u8> Pack(const WaveState& state) {
    std::vector<u32> words(EvalLanes * WordsPerLane);
    for (u32 lane = 0; lane < EvalLanes; ++lane) {
        const LaneRegisters& r = state.lanes[lane];
        u32* block = &words[lane * WordsPerLane];
        // Only v0 to v15 and s0 to s7 have a place in the block, so a device case has to stay
        // within them; Kernel's reg lambda checks the index of each register access it lowers.
        std::copy_n(r.v.begin(), VgprWords, block);
        block[VccWord] = r.vcc_lo;
        block[VccWord + 1] = r.vcc_hi;
        std::copy_n(r.s.begin(), 8, block + SgprWord);
        block[ExecWord] = r.exec;
        block[M0Word] = r.m0;
    }
    std::vector<u8> bytes(words.size() * 4);
    std::memcpy(bytes.data(), words.data(), bytes.size());
    return bytes;
}

/// An eight-lane compute kernel of the block.
std::vector<u32> Kernel(TranslatorHarness& h) {
    IR::Program program{h.info};
    program.blocks.push_back(h.block);
    // The pass gets the harness's own block, and the SetDefinition calls below write into its
    // instructions. The evaluator therefore has to run on the block before Kernel does.
    IR::LowerHardwareIntrinsics(program);

    Backend::Bindings bindings;
    EmitContext ctx{h.profile, h.runtime_info, h.info, bindings};
    ctx.AddCapability(spv::Capability::Int8);
    ctx.AddCapability(spv::Capability::Int16);
    ctx.AddCapability(spv::Capability::Int64);
    ctx.AddCapability(spv::Capability::GroupNonUniform);
    const Id array = ctx.TypeRuntimeArray(ctx.U32[1]);
    // Storage buffers need an explicit layout: a stride of 4 bytes and a member offset of 0 match
    // the tightly packed words that Pack produces.
    ctx.Decorate(array, spv::Decoration::ArrayStride, 4);
    const Id block_type = ctx.TypeStructFresh(std::array{array});
    ctx.Decorate(block_type, spv::Decoration::Block);
    ctx.MemberDecorate(block_type, 0, spv::Decoration::Offset, 0);
    const Id pointer = ctx.TypePointer(spv::StorageClass::StorageBuffer, block_type);
    const Id element = ctx.TypePointer(spv::StorageClass::StorageBuffer, ctx.U32[1]);
    Id buffers[2];
    // Binding 0 is the input, which the load lambda reads, and binding 1 the output, which the
    // store lambda writes. Both have the same type and layout.
    for (u32 i = 0; i < 2; ++i) {
        buffers[i] = ctx.Variable(pointer, spv::StorageClass::StorageBuffer);
        ctx.Decorate(buffers[i], spv::Decoration::DescriptorSet, 0);
        ctx.Decorate(buffers[i], spv::Decoration::Binding, i);
    }
    // The subgroup invocation index picks the block, so that lane i here is also bit i of a
    // ballot. With the workgroup's local index the masks and the registers could disagree about
    // the lane order.
    const Id lane_input = ctx.SubgroupLocalInvocationId();
    const Id main = ctx.Function(ctx.void_id, spv::FunctionControlMask::MaskNone,
                                 ctx.TypeFunction(ctx.void_id));
    ctx.AddLabel();
    // The base is computed once, right after the label, so it dominates every access that follows.
    // Lane 2 starts at word 64.
    const Id base = ctx.OpIMul(ctx.U32[1], ctx.OpLoad(ctx.U32[1], lane_input),
                               ctx.Constant(ctx.U32[1], WordsPerLane));
    // The first index of the chain is the struct member and the second the word in the runtime
    // array.
    const auto word = [&](u32 buffer, u32 index) {
        const Id at = ctx.OpIAdd(ctx.U32[1], base, ctx.Constant(ctx.U32[1], index));
        return ctx.OpAccessChain(element, buffers[buffer], std::array{ctx.const_u32_zero, at});
    };
    // The loaded value becomes the definition of the IR instruction, which is where later
    // instructions look up their arguments.
    const auto load = [&](IR::Inst& inst, u32 index) {
        inst.SetDefinition(ctx.OpLoad(ctx.U32[1], word(0, index)).value);
    };
    // Stores go to the output only, so a read that follows a write of the same register still sees
    // the input value. That fits kernels of a single instruction, not sequences that feed one
    // result into the next.
    const auto store = [&](u32 index, const IR::Value& value) {
        ctx.OpStore(word(1, index), ctx.Def(value));
    };
    // An index past the block's range would reach another register's word or the next lane's
    // block, so it fails the test here.
    const auto reg = [](const IR::Inst& inst) {
        const IR::Value arg = inst.Arg(0);
        const u32 n = arg.Tag() == IR::Type::VectorReg ? static_cast<u32>(arg.GetVectorReg())
                                                       : static_cast<u32>(arg.GetScalarReg());
        EXPECT_LT(n, arg.Tag() == IR::Type::VectorReg ? VgprWords : 8u);
        return n;
    };
    // The instructions are lowered in block order, since the definition of each argument has to
    // exist before its user is emitted. Register accesses become buffer accesses.
    for (IR::Inst& inst : *h.block) {
        switch (inst.GetOpcode()) {
        case IR::Opcode::GetVectorRegister:
            load(inst, reg(inst));
            break;
        case IR::Opcode::SetVectorRegister:
            store(reg(inst), inst.Arg(1));
            break;
        case IR::Opcode::GetScalarRegister:
            load(inst, SgprWord + reg(inst));
            break;
        case IR::Opcode::SetScalarRegister:
            store(SgprWord + reg(inst), inst.Arg(1));
            break;
        case IR::Opcode::GetVccLo:
            load(inst, VccWord);
            break;
        case IR::Opcode::GetVccHi:
            load(inst, VccWord + 1);
            break;
        case IR::Opcode::SetVccLo:
            store(VccWord, inst.Arg(0));
            break;
        case IR::Opcode::SetVccHi:
            store(VccWord + 1, inst.Arg(0));
            break;
        case IR::Opcode::GetM0:
            load(inst, M0Word);
            break;
        case IR::Opcode::GetExec:
            // EXEC is one bool per lane in the IR but a word in the buffer. Reads compare the word
            // with zero, and writes select 1 or 0, the form in which Pack stores it.
            inst.SetDefinition(ctx.OpINotEqual(ctx.U1[1], ctx.OpLoad(ctx.U32[1], word(0, ExecWord)),
                                               ctx.const_u32_zero)
                                   .value);
            break;
        case IR::Opcode::SetExec:
            ctx.OpStore(word(1, ExecWord), ctx.OpSelect(ctx.U32[1], ctx.Def(inst.Arg(0)),
                                                        ctx.const_u32_one, ctx.const_u32_zero));
            break;
        default:
            // All other opcodes go through the real SPIR-V backend, which is the part that these
            // tests exercise.
            Backend::SPIRV::EmitInst(ctx, &inst);
            break;
        }
    }
    ctx.OpReturn();
    ctx.FunctionEnd();
    // The entry point has to name the two buffers made here besides the variables that the context
    // has collected itself.
    std::vector<Id> interfaces{buffers[0], buffers[1]};
    interfaces.insert(interfaces.end(), ctx.interfaces.begin(), ctx.interfaces.end());
    ctx.AddEntryPoint(spv::ExecutionModel::GLCompute, main, "main", interfaces);
    // One workgroup has eight invocations, one for each lane's block.
    ctx.AddExecutionMode(main, spv::ExecutionMode::LocalSize, std::array{EvalLanes, 1u, 1u});
    return ctx.Assemble();
}

// One instruction sequence with its starting registers. The kernel stores only the words that the
// instructions write, while the evaluator's state carries the others over, so the checked list
// should name written words only.
struct DeviceCase {
    std::string name;
    std::vector<GcnInst> insts;
    WaveState state;
    /// The words of lane 0 to 7 that the check compares (VGPRs, VCC, SGPRs).
    std::vector<u32> checked;
};

/// Runs one kernel on the evaluator and the device and compares the checked words.
void Compare(::Test::Lavapipe& gpu, DeviceCase& k, std::function<void(const WaveState&)> expect) {
    TranslatorHarness h;
    TranslateAll(h, k.insts);
    // A failed ASSERT returns from Compare alone, so the caller's loop goes on with its next case;
    // the name in the message tells which one it was.
    ASSERT_FALSE(h.info.translation_failed) << k.name;
    const std::vector<u8> input = Pack(k.state);
    // The evaluator works on a copy, so the input packed above and the case's own state keep the
    // values from before the run.
    WaveState cpu = k.state;
    Evaluate(*h.block, cpu);
    // The callback holds the evaluator to the definition, and the loop below holds the device to
    // the evaluator. Together they tie the device to the definition too.
    expect(cpu);

    const auto words = Kernel(h);
    ASSERT_EQ(::Test::ValidateSpirv(words), "") << k.name;
    const auto result = gpu.RunCompute(words, input, input.size());
    ASSERT_TRUE(result.ok) << k.name << ": " << result.messages;
    // Eight lanes of 32 words make 256 words, or 1024 bytes; the output buffer has the size of the
    // input.
    std::vector<u32> device(result.output.size() / 4);
    std::memcpy(device.data(), result.output.data(), device.size() * 4);
    const std::vector<u8> expected_bytes = Pack(cpu);
    std::vector<u32> expected(expected_bytes.size() / 4);
    std::memcpy(expected.data(), expected_bytes.data(), expected_bytes.size());
    for (u32 lane = 0; lane < EvalLanes; ++lane) {
        for (const u32 w : k.checked) {
            EXPECT_EQ(device[lane * WordsPerLane + w], expected[lane * WordsPerLane + w])
                << k.name << " lane " << lane << " word " << w;
        }
    }
}

class VectorAluOnTheDevice : public ::testing::Test {
protected:
    void SetUp() override {
        gpu = ::Test::Lavapipe::Get();
        // A skip in SetUp keeps the test body from running, so the bodies can dereference gpu
        // without a check of their own.
        if (gpu == nullptr) {
            GTEST_SKIP() << ::Test::Lavapipe::Unavailable();
        }
    }
    ::Test::Lavapipe* gpu = nullptr;
};

TEST_F(VectorAluOnTheDevice, IntegerAndBitOperations) {
    struct Case {
        Opcode op;
        std::array<u32, 3> sources;
        u32 expected;
    };
    // Shift counts and field sizes wrap at 32: ALIGNBIT by 31 gives (0x12345678 << 1) |
    // (0x9ABCDEF0 >> 31) = 0x2468ACF1, and LSHL_OR shifts by 36 & 31 = 4, so (3 << 4) | 1 = 49.
    // SAD wraps as well: 0xFFFFFFFF + 5 = 4.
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
        {Opcode::V_FFBH_U32, {0, 0, 0}, 0xFFFFFFFF},
        {Opcode::V_FFBH_U32, {0x00010000, 0, 0}, 15},
        {Opcode::V_FFBH_I32, {0xFFFFFFFF, 0, 0}, 0xFFFFFFFF},
        {Opcode::V_FFBH_I32, {0xFFFFFFFE, 0, 0}, 31},
        {Opcode::V_FFBH_I32, {1, 0, 0}, 31},
        {Opcode::V_CVT_PK_U8_F32, {0x7FC00000, 1, 0xFFFFFFFF}, 0xFFFF00FF},
        {Opcode::V_CVT_PK_U8_F32, {0x43960000, 2, 0}, 0x00FF0000},          // 300.0
        {Opcode::V_CVT_PK_U8_F32, {0x40200000, 7, 0x11111111}, 0x02111111}, // 2.5
        {Opcode::V_BFI_B32, {0xFF00FF00, 0x12345678, 0xABCDEF01}, 0x12CD5601},
        {Opcode::V_MUL_I32_I24, {0x00FFFFFF, 3, 0}, static_cast<u32>(-3)},
        {Opcode::V_MUL_HI_I32, {static_cast<u32>(-2), 3, 0}, 0xFFFFFFFF},
        {Opcode::V_MED3_I32, {static_cast<u32>(-5), 7, 2}, 2},
        {Opcode::V_LSHL_OR_B32, {3, 36, 1}, 49},
    };
    for (const Case& c : cases) {
        // Every operation gets three VGPR sources; for those that take one or two, the spare
        // entries of the table are zero.
        DeviceCase k{std::string{Gcn::GetOpcodeName(c.op)},
                     {Make{c.op}.Src(Vgpr(0)).Src(Vgpr(1)).Src(Vgpr(2)).Dst(Vgpr(3))},
                     {},
                     {3}};
        for (u32 i = 0; i < 3; ++i) {
            k.state.SetV(i, c.sources[i]);
        }
        // SetV gives all lanes the same sources, so lane 0 stands for the rest in the check
        // against the table. Compare still looks at v3 in all eight lanes.
        Compare(*gpu, k,
                [&](const WaveState& cpu) { EXPECT_EQ(cpu.lanes[0].v[3], c.expected) << k.name; });
    }
}

TEST_F(VectorAluOnTheDevice, CarriesAcrossLanes) {
    // For the plain add, lanes 0, 4 and 6 overflow, so VCC becomes 0x51. For the plain subtract,
    // only lane 2 borrows (0 - 1), which gives 0x04.
    const std::array<u32, EvalLanes> a{0xFFFFFFFF, 0xFFFFFFFE, 0, 5, 0x80000000, 7, 0xFFFFFFFF, 1};
    const std::array<u32, EvalLanes> b{1, 1, 1, 3, 0x80000000, 7, 0xFFFFFFFF, 0};
    for (const Opcode op : {Opcode::V_ADD_I32, Opcode::V_SUB_I32, Opcode::V_ADDC_U32,
                            Opcode::V_SUBB_U32, Opcode::V_SUBBREV_U32}) {
        DeviceCase k{std::string{Gcn::GetOpcodeName(op)},
                     {Make{op}.Src(Vgpr(0)).Src(Vgpr(1)).Dst(Vgpr(2)).Mask(Vcc())},
                     {},
                     {2, VccWord, VccWord + 1}};
        for (u32 i = 0; i < EvalLanes; ++i) {
            k.state.lanes[i].v[0] = a[i];
            k.state.lanes[i].v[1] = b[i];
        }
        // Lanes 0, 3, 5 and 6 start with a carry. In lane 5 it decides the outcome: 7 - 7 borrows
        // only because of the incoming bit.
        k.state.SetVcc(0b01101001);
        Compare(*gpu, k, [&](const WaveState& cpu) {
            // The operands are chosen to give a mixed mask for each operation, so a constant
            // all-zero or all-one carry cannot pass.
            EXPECT_NE(cpu.Vcc(), 0u) << k.name;
            EXPECT_NE(cpu.Vcc(), 0xFFu) << k.name;
        });
    }
}

TEST_F(VectorAluOnTheDevice, CompareMasksWithNaN) {
    constexpr f32 NaN = std::numeric_limits<f32>::quiet_NaN();
    // The pairs cover less, greater, equal, zeros of opposite sign, and NaN on the left, on the
    // right and on both sides. V_CMP_U_F32, for instance, holds in lanes 2, 3 and 6, a mask of
    // 0x4C.
    const std::array<f32, EvalLanes> a{1.0f, 2.0f, NaN, 1.0f, 3.0f, -0.0f, NaN, 5.0f};
    const std::array<f32, EvalLanes> b{2.0f, 1.0f, 1.0f, NaN, 3.0f, 0.0f, NaN, -5.0f};
    for (const Opcode op : {Opcode::V_CMP_LT_F32, Opcode::V_CMP_NGE_F32, Opcode::V_CMP_NEQ_F32,
                            Opcode::V_CMP_LG_F32, Opcode::V_CMP_U_F32, Opcode::V_CMP_NLE_F32}) {
        DeviceCase k{std::string{Gcn::GetOpcodeName(op)},
                     {Make{op}.Src(Vgpr(0)).Src(Vgpr(1)).Mask(Sgpr(4))},
                     {},
                     {SgprWord + 4, SgprWord + 5}};
        for (u32 i = 0; i < EvalLanes; ++i) {
            k.state.lanes[i].v[0] = FBits(a[i]);
            k.state.lanes[i].v[1] = FBits(b[i]);
        }
        // Only agreement between device and evaluator is asked for here; the VectorCompare tests
        // check the evaluator's masks against C++ comparisons.
        Compare(*gpu, k, [](const WaveState&) {});
    }
    // The class test with an immediate mask of the negative classes and -0.0.
    DeviceCase cls{"V_CMP_CLASS_F32",
                   {Make{Opcode::V_CMP_CLASS_F32}.Src(Vgpr(0)).Src(Lit(0x3C)).Mask(Vcc())},
                   {},
                   {VccWord, VccWord + 1}};
    for (u32 i = 0; i < EvalLanes; ++i) {
        // Flipping the odd lanes makes lanes 1 and 3 negative and turns the -0.0 of lane 5 into
        // +0.0, which the mask leaves out. The class test then holds in lanes 1 and 3, a VCC of
        // 0x0A.
        cls.state.lanes[i].v[0] = FBits(a[i] * (i % 2 ? -1.0f : 1.0f));
    }
    Compare(*gpu, cls, [](const WaveState&) {});
}

} // namespace
} // namespace Shader::Test
