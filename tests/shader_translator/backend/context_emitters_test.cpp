#include <gtest/gtest.h>
#include "compute_program.h"
#include "shader_translator/ir/inst_info.h"
#include "support/log_capture.h"

namespace Test::IR {
namespace {

class ContextEmitterTest : public ComputeProgramTest {
protected:
    Inst* Op(Opcode op, std::initializer_list<Value> args, u64 flags = 0) {
        Inst* const inst = block->PrependNewInst(block->end(), op, args);
        inst->SetFlags(flags);
        return inst;
    }
};

TEST_F(ContextEmitterTest, UserDataAndConstantsComeFromTheFlatBuffer) {
    const u32 flat = AddBuffer(Type::U32, false, Shader::BufferType::Flatbuf);
    const u32 out = AddBuffer(Type::U32, true);
    Op(Opcode::StoreBufferU32, {Value{out}, Value{0u}, Value{Op(Opcode::GetUserData, {Value{ScalarReg{5}}})}});
    Inst* const base = Op(Opcode::UndefU32x2, {});
    Op(Opcode::StoreBufferU32, {Value{out}, Value{1u},
                                Value{Op(Opcode::ReadConst, {Value{base}, Value{0u}}, WithFlatbufSlot(0, 3))}});
    // Without a flat-buffer slot the constant reads 0, not user-data dword 0.
    Op(Opcode::StoreBufferU32, {Value{out}, Value{2u}, Value{Op(Opcode::ReadConst, {Value{base}, Value{0u}})}});
    Op(Opcode::StoreBufferU32, {Value{out}, Value{3u}, Value{Op(Opcode::ReadConstBuffer, {Value{flat}, Value{6u}})}});
    Op(Opcode::StoreBufferU32, {Value{out}, Value{4u}, Value{Op(Opcode::GetPcLo, {Value{0x1234u}})}});
    const std::vector<u32> input{100, 101, 102, 103, 104, 105, 106, 107};
    ::Test::LogCapture log;
    const auto got = Run(input, 5);
    EXPECT_EQ(got, (std::vector<u32>{105, 103, 0, 106, 0x1234}));
    EXPECT_TRUE(log.Contains("reads a constant that has no flat-buffer copy"));
    EXPECT_NE(::Test::DisassembleSpirv(Build()).find("\"ud_5\""), std::string::npos);
}

TEST_F(ContextEmitterTest, UserDataWithoutAFlatBufferIsAReport) {
    AddBuffer(Type::U32, false);
    Op(Opcode::GetUserData, {Value{ScalarReg{1}}});
    EXPECT_EQ(ReportOf([&] { Build(); }),
              "Assertion Failed!\nUser data read without the flat user-data buffer");
    Reset(false);
    Op(Opcode::GetAttributeU32, {Value{Attribute::VertexId}, Value{0u}});
    EXPECT_EQ(ReportOf([&] { Build(); }), "Unreachable code!\nRead U32 attribute VertexId");
}

TEST_F(ContextEmitterTest, ComputeInputsPerInvocation) {
    runtime.compute.workgroup_size = {4, 2, 1};
    info.loads[static_cast<std::size_t>(Attribute::WorkgroupIndex)] = 1;
    AddBuffer(Type::U32, false);
    const u32 out = AddBuffer(Type::U32, true);
    Op(Opcode::Prologue, {});
    const auto attr = [&](Attribute a, u32 c = 0) {
        return Value{Op(Opcode::GetAttributeU32, {Value{a}, Value{c}})};
    };
    const Value group = attr(Attribute::WorkgroupIndex);
    const Value local = attr(Attribute::LocalInvocationIndex);
    Inst* const slot = Op(Opcode::IMul32, {Value{Op(Opcode::IAdd32, {Value{Op(Opcode::IMul32, {group, Value{8u}})}, local})}, Value{4u}});
    const Value values[] = {attr(Attribute::WorkgroupId, 0), attr(Attribute::LocalInvocationId, 0),
                            attr(Attribute::LocalInvocationId, 1), local};
    for (u32 i = 0; i < 4; ++i) {
        Op(Opcode::StoreBufferU32, {Value{out}, Value{Op(Opcode::IAdd32, {Value{slot}, Value{i}})}, values[i]});
    }
    const std::vector<u32> words = Build();
    ASSERT_EQ(::Test::ValidateSpirv(words), "");
    ::Test::Lavapipe* gpu = ::Test::Lavapipe::Get();
    ASSERT_NE(gpu, nullptr);
    const std::vector<u8> input(16);
    const auto result = gpu->RunCompute(words, input, 2 * 8 * 16, 2);
    ASSERT_TRUE(result.ok) << result.messages;
    std::vector<u32> got(2 * 8 * 4);
    std::memcpy(got.data(), result.output.data(), got.size() * 4);
    for (u32 g = 0; g < 2; ++g) {
        for (u32 l = 0; l < 8; ++l) {
            const u32* row = &got[(g * 8 + l) * 4];
            EXPECT_EQ(row[0], g);
            EXPECT_EQ(row[1], l % 4);
            EXPECT_EQ(row[2], l / 4);
            EXPECT_EQ(row[3], l);
        }
    }
}

TEST_F(ContextEmitterTest, LanesBelowMaskPerLane) {
    // Declared where it is first read, as the lane-count lowering adds the reads late.
    runtime.compute.workgroup_size = {16, 1, 1};
    AddBuffer(Type::U32, false);
    const u32 out = AddBuffer(Type::U32, true);
    const Value local{Op(Opcode::GetAttributeU32, {Value{Attribute::LocalInvocationIndex}, Value{0u}})};
    for (u32 word = 0; word < 2; ++word) {
        const Value mask{Op(Opcode::GetAttributeU32, {Value{Attribute::SubgroupLtMask}, Value{word}})};
        Op(Opcode::StoreBufferU32, {Value{out}, Value{Op(Opcode::IAdd32, {Value{Op(Opcode::IMul32, {local, Value{2u}})}, Value{word}})}, mask});
    }
    const std::vector<u32> input(4);
    const auto got = Run(input, 32);
    ASSERT_EQ(got.size(), 32u);
    const u32 lanes = profile.subgroup_size;
    for (u32 l = 0; l < 16; ++l) {
        const u64 below = (u64{1} << (l % lanes)) - 1;
        EXPECT_EQ(got[2 * l], static_cast<u32>(below)) << l;
        EXPECT_EQ(got[2 * l + 1], static_cast<u32>(below >> 32)) << l;
    }
}

} // namespace
} // namespace Test::IR
