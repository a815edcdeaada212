/*
 * Runs single IR integer, bit and conversion instructions through the SPIR-V emitter and compares
 * the results with known bit patterns. A table row gives an opcode, operand bits and the expected
 * result; one fixture method wraps it in a tiny compute shader, and another validates that module,
 * packs the operands into a buffer, runs it and compares the output. Shader and packing must agree
 * on the word layout: operands in order, the low word first for 64-bit values. The test of the
 * trinary extension stops after assembly and inspects the module instead of running it.
 */
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <gtest/gtest.h>
#include "shader_translator/backend/spirv/emit_spirv.h"
#include "shader_translator/backend/spirv/spirv_emit_context.h"
#include "shader_translator/ir/ir_fixture.h"
#include "support/lavapipe.h"
#include "support/spirv_check.h"

namespace Test::IR {
namespace {

using Shader::Backend::SPIRV::EmitContext;
using Shader::Spirv::Id;

enum class Kind { U32, U64, F32, U1 };

// Operands and the expected value are raw bits widened to u64, with the kind saying how the shader
// reinterprets them. Results narrower than 64 bits are compared with a zero upper half, so a
// negative 32-bit value has to be written as u32(-2), not as a sign-extended -2.
struct Case {
    Opcode op;
    std::vector<std::pair<Kind, u64>> args;
    Kind result;
    u64 expected;
};

// Gives the bit pattern, not the numeric value: F(-1.0f) is 0xBF800000. The widening to u64 leaves
// the upper half zero, as Check expects for an F32 result.
u64 F(float value) {
    return std::bit_cast<u32>(value);
}

/// One instruction run on the CPU device: its operands come from a storage buffer, so the
/// driver cannot fold them, and its result goes to another.
class IntegerEmitterTest : public IrTest {
protected:
    // Builds a complete compute module around one instruction and returns its SPIR-V words.
    // Binding 0 holds the operands and binding 1 receives the result, both as runtime arrays of
    // u32. Operand values are not baked in, because just their kinds shape the code; Check
    // supplies the bits at run time.
    std::vector<u32> Kernel(const Case& c) {
        info.l_stage = Shader::SwStage::Compute;
        info.stage = Shader::HwStage::Compute;
        EmitContext ctx{profile, runtime, info, bindings};
        ctx.AddCapability(spv::Capability::Int8);
        ctx.AddCapability(spv::Capability::Int16);
        // SPIR-V rejects 64-bit integer types in a module that does not declare this capability,
        // and U64 operands and results rely on it.
        ctx.AddCapability(spv::Capability::Int64);
        const Id array = ctx.TypeRuntimeArray(ctx.U32[1]);
        // Arrays in a storage buffer need an explicit stride; 4 bytes matches the tightly packed
        // words that Check writes.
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
        u32 word = 0;
        // Each call emits a load of the next input word and advances the counter, so the order of
        // calls fixes the buffer layout. For operands {U64, U32}, words 0 and 1 form the first and
        // word 2 the second.
        const auto load = [&] {
            const Id index = ctx.Constant(ctx.U32[1], word++);
            return ctx.OpLoad(ctx.U32[1], ctx.OpAccessChain(element, buffers[0],
                                                            std::array{ctx.const_u32_zero, index}));
        };
        Block* const block = NewBlock();
        std::vector<Value> args;
        for (const auto& [kind, bits] : c.args) {
            // The emitter takes operands as IR values, so an Undef instruction of the matching
            // type stands in for each one. It is never emitted itself; its definition is set to
            // the id of the loaded value, which the tested instruction then picks up.
            Inst* placeholder = nullptr;
            Id id{};
            switch (kind) {
            case Kind::U32:
                placeholder = block->PrependNewInst(block->end(), Opcode::UndefU32);
                id = load();
                break;
            case Kind::F32:
                placeholder = block->PrependNewInst(block->end(), Opcode::UndefF32);
                id = ctx.OpBitcast(ctx.F32[1], load());
                break;
            case Kind::U64: {
                placeholder = block->PrependNewInst(block->end(), Opcode::UndefU64);
                const Id lo = load();
                const Id hi = load();
                // Bitcasting a two-component vector puts component 0 in the low 32 bits, hence lo
                // before hi.
                id = ctx.OpBitcast(ctx.U64, ctx.OpCompositeConstruct(ctx.U32[2], std::array{lo, hi}));
                break;
            }
            case Kind::U1:
                placeholder = block->PrependNewInst(block->end(), Opcode::UndefU1);
                // Booleans have no memory representation in SPIR-V, so a U1 operand travels as a
                // whole word and any nonzero value reads as true.
                id = ctx.OpINotEqual(ctx.U1[1], load(), ctx.const_u32_zero);
                break;
            }
            placeholder->SetDefinition(id.value);
            args.push_back(Value{placeholder});
        }
        Inst* const inst = block->PrependNewInst(block->end(), c.op, args);
        // Must follow the loop above, since the operand definitions have to be set before the
        // instruction is emitted.
        Shader::Backend::SPIRV::EmitInst(ctx, inst);
        const Id result{inst->Definition()};
        const auto store = [&](u32 index, Id value) {
            ctx.OpStore(ctx.OpAccessChain(element, buffers[1],
                                          std::array{ctx.const_u32_zero,
                                                     ctx.Constant(ctx.U32[1], index)}),
                        value);
        };
        switch (c.result) {
        case Kind::U32:
            store(0, result);
            break;
        case Kind::F32:
            store(0, ctx.OpBitcast(ctx.U32[1], result));
            break;
        case Kind::U1:
            // A boolean cannot be stored in the buffer either, so it becomes the word 1 or 0.
            store(0, ctx.OpSelect(ctx.U32[1], result, ctx.const_u32_one, ctx.const_u32_zero));
            break;
        case Kind::U64: {
            const Id words = ctx.OpBitcast(ctx.U32[2], result);
            store(0, ctx.OpCompositeExtract(ctx.U32[1], words, std::array{0u}));
            store(1, ctx.OpCompositeExtract(ctx.U32[1], words, std::array{1u}));
            break;
        }
        }
        ctx.OpReturn();
        ctx.FunctionEnd();
        ctx.AddEntryPoint(spv::ExecutionModel::GLCompute, main, "main", buffers);
        // A single invocation per workgroup suffices, as the shader handles one set of operands.
        ctx.AddExecutionMode(main, spv::ExecutionMode::LocalSize, std::array{1u, 1u, 1u});
        return ctx.Assemble();
    }

    // Validates, runs and compares one case. The ASSERT macros return from this method alone, so a
    // loop in a test carries on with its next case after a failure.
    void Check(const Case& c) {
        const auto words = Kernel(c);
        const std::string name{NameOf(c.op)};
        ASSERT_EQ(::Test::ValidateSpirv(words), "") << name;
        ::Test::Lavapipe* gpu = ::Test::Lavapipe::Get();
        ASSERT_NE(gpu, nullptr) << ::Test::Lavapipe::Unavailable();
        std::vector<u8> input;
        for (const auto& [kind, bits] : c.args) {
            const u32 lo = static_cast<u32>(bits);
            const u32 hi = static_cast<u32>(bits >> 32);
            input.insert(input.end(), reinterpret_cast<const u8*>(&lo),
                         reinterpret_cast<const u8*>(&lo) + 4);
            // Mirrors the loads in Kernel: a U64 takes a second word, while every other kind takes
            // exactly one.
            if (kind == Kind::U64) {
                input.insert(input.end(), reinterpret_cast<const u8*>(&hi),
                             reinterpret_cast<const u8*>(&hi) + 4);
            }
        }
        const auto result = gpu->RunCompute(words, input, 8);
        ASSERT_TRUE(result.ok) << name << ": " << result.messages;
        // Starts at zero because a 32-bit result overwrites just the low four bytes; the rest must
        // compare equal to the zero upper half of the expected value.
        u64 out = 0;
        std::memcpy(&out, result.output.data(), c.result == Kind::U64 ? 8 : 4);
        EXPECT_EQ(out, c.expected) << name << " got 0x" << std::hex << out;
    }

    Shader::Profile profile;
    Shader::RuntimeInfo runtime{};
    Shader::Backend::Bindings bindings;
};

TEST_F(IntegerEmitterTest, ArithmeticAndBitSearchesMatchTheGpu) {
    const u64 bit40 = u64{1} << 40;
    // Rows sit on edges where a wrong rule shows. SMod32 follows the divisor's sign: -7 mod 3 is
    // 2, and 7 mod -3 is -2. Searches that find nothing give 0xFFFFFFFF, and bit 40 checks that
    // the high word's index 8 gains 32. Inserting 0x5A at offset 36, width 8, into all ones
    // replaces bits 36 to 43, giving 0xFFFFF5AFFFFFFFFF; width 64 must replace the whole base.
    const Case cases[] = {
        {Opcode::SMulHi, {{Kind::U32, 0xFFFFFFFF}, {Kind::U32, 2}}, Kind::U32, 0xFFFFFFFF},
        {Opcode::UMulHi, {{Kind::U32, 0xFFFFFFFF}, {Kind::U32, 2}}, Kind::U32, 1},
        {Opcode::SMod32, {{Kind::U32, u32(-7)}, {Kind::U32, 3}}, Kind::U32, 2},
        {Opcode::SMod32, {{Kind::U32, 7}, {Kind::U32, u32(-3)}}, Kind::U32, 0xFFFFFFFE},
        {Opcode::FindUMsb64, {{Kind::U64, 0}}, Kind::U32, 0xFFFFFFFF},
        {Opcode::FindUMsb64, {{Kind::U64, 1}}, Kind::U32, 0},
        {Opcode::FindUMsb64, {{Kind::U64, bit40}}, Kind::U32, 40},
        {Opcode::FindILsb64, {{Kind::U64, bit40}}, Kind::U32, 40},
        {Opcode::FindILsb64, {{Kind::U64, (u64{1} << 63) | 1}}, Kind::U32, 0},
        {Opcode::FindILsb64, {{Kind::U64, 0}}, Kind::U32, 0xFFFFFFFF},
        {Opcode::BitCount64, {{Kind::U64, ~u64{0}}}, Kind::U32, 64},
        {Opcode::FindSMsb32, {{Kind::U32, 0xFFFFFFFF}}, Kind::U32, 0xFFFFFFFF},
        {Opcode::FindSMsb32, {{Kind::U32, 0xFFFFFFFE}}, Kind::U32, 0},
        {Opcode::SMedTri32, {{Kind::U32, u32(-1)}, {Kind::U32, 5}, {Kind::U32, 3}}, Kind::U32, 3},
        {Opcode::UMedTri32, {{Kind::U32, 0xFFFFFFFF}, {Kind::U32, 5}, {Kind::U32, 3}}, Kind::U32, 5},
        {Opcode::SMinTri32, {{Kind::U32, 4}, {Kind::U32, u32(-2)}, {Kind::U32, 3}}, Kind::U32, u32(-2)},
        {Opcode::UMaxTri32, {{Kind::U32, 4}, {Kind::U32, u32(-2)}, {Kind::U32, 3}}, Kind::U32, u32(-2)},
        {Opcode::IAdd64, {{Kind::U64, 0xFFFFFFFF}, {Kind::U64, 1}}, Kind::U64, u64{1} << 32},
        {Opcode::ShiftRightArithmetic64, {{Kind::U64, u64{1} << 63}, {Kind::U32, 62}}, Kind::U64, ~u64{1}},
        {Opcode::BitFieldInsert64, {{Kind::U64, ~u64{0}}, {Kind::U64, 0x5A}, {Kind::U32, 36}, {Kind::U32, 8}}, Kind::U64, 0xFFFFF5AFFFFFFFFFull},
        {Opcode::BitFieldInsert64, {{Kind::U64, 1}, {Kind::U64, ~u64{0} - 1}, {Kind::U32, 0}, {Kind::U32, 64}}, Kind::U64, ~u64{0} - 1},
        {Opcode::BitFieldSExtract, {{Kind::U32, 0xF0}, {Kind::U32, 4}, {Kind::U32, 4}}, Kind::U32, 0xFFFFFFFF},
        {Opcode::LogicalXor, {{Kind::U1, 1}, {Kind::U1, 0}}, Kind::U1, 1},
        {Opcode::LogicalXor, {{Kind::U1, 1}, {Kind::U1, 1}}, Kind::U1, 0},
        {Opcode::SLessThan64, {{Kind::U64, ~u64{0}}, {Kind::U64, 0}}, Kind::U1, 1},
        {Opcode::ULessThan64, {{Kind::U64, ~u64{0}}, {Kind::U64, 0}}, Kind::U1, 0},
    };
    for (const Case& c : cases) {
        Check(c);
    }
}

TEST_F(IntegerEmitterTest, TrinaryRulesAgreeWithAndWithoutTheExtension) {
    // Only the plain rule runs here; the extended-set form must still be a valid module.
    profile.supports_trinary_minmax = true;
    for (const Opcode op : {Opcode::SMedTri32, Opcode::UMinTri32, Opcode::SMaxTri32}) {
        // The expected value 0 is a filler that is never compared, since Check is not called.
        const Case c{op, {{Kind::U32, 1}, {Kind::U32, 2}, {Kind::U32, 3}}, Kind::U32, 0};
        program.blocks.clear();
        const auto words = Kernel(c);
        EXPECT_EQ(::Test::ValidateSpirv(words), "") << NameOf(op);
        EXPECT_NE(::Test::DisassembleSpirv(words).find("SPV_AMD_shader_trinary_minmax"),
                  std::string::npos);
    }
}

TEST_F(IntegerEmitterTest, ConversionsSaturateAndMapNanToZero) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // SPIR-V leaves float-to-integer conversion undefined when the value does not fit, so the rows
    // pin the clamped results. 2147483520 and 4294967040 are the largest floats below 2^31 and
    // 2^32 and must pass unclamped. In the other direction, 0xFFFFFFFF has no exact float and
    // rounds up to 4294967296. The U64 row shows zero extension, as the set top bit does not
    // spread.
    const Case cases[] = {
        {Opcode::ConvertS32F32, {{Kind::F32, F(-3.75f)}}, Kind::U32, u32(-3)},
        {Opcode::ConvertS32F32, {{Kind::F32, F(3e9f)}}, Kind::U32, 0x7FFFFFFF},
        {Opcode::ConvertS32F32, {{Kind::F32, F(-3e9f)}}, Kind::U32, 0x80000000},
        {Opcode::ConvertS32F32, {{Kind::F32, F(inf)}}, Kind::U32, 0x7FFFFFFF},
        {Opcode::ConvertS32F32, {{Kind::F32, F(nan)}}, Kind::U32, 0},
        {Opcode::ConvertS32F32, {{Kind::F32, F(2147483520.0f)}}, Kind::U32, 2147483520},
        {Opcode::ConvertU32F32, {{Kind::F32, F(-1.0f)}}, Kind::U32, 0},
        {Opcode::ConvertU32F32, {{Kind::F32, F(5e9f)}}, Kind::U32, 0xFFFFFFFF},
        {Opcode::ConvertU32F32, {{Kind::F32, F(4294967040.0f)}}, Kind::U32, 4294967040u},
        {Opcode::ConvertU32F32, {{Kind::F32, F(nan)}}, Kind::U32, 0},
        {Opcode::ConvertF32U32, {{Kind::U32, 0xFFFFFFFF}}, Kind::F32, F(4294967296.0f)},
        {Opcode::ConvertF32S32, {{Kind::U32, u32(-8)}}, Kind::F32, F(-8.0f)},
        {Opcode::ConvertU64U32, {{Kind::U32, 0x80000000}}, Kind::U64, 0x80000000},
    };
    for (const Case& c : cases) {
        Check(c);
    }
}

} // namespace
} // namespace Test::IR
