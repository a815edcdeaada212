/*
 * Checks how shader inputs that come from outside the program are translated: user data,
 * constants, compute built-ins and guest memory reached through a page table. Instructions are
 * appended to one block, their values stored to the output buffer, and the words compared after a
 * run on the CPU Vulkan device. Buffers must be added in binding order, as buffer 0 receives the
 * run's input and buffer 1 its output. Settings in the profile, runtime and info have to be in
 * place before Build, which reads them. Cases that cannot run are checked through the report, the
 * log or the disassembly.
 */
#include <gtest/gtest.h>
#include "compute_program.h"
#include "shader_translator/ir/inst_info.h"
#include "support/log_capture.h"

namespace Test::IR {
namespace {

class ContextEmitterTest : public ComputeProgramTest {
protected:
    // The flags carry the flat-buffer slot of a ReadConst; the default 0 means that it has none.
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
    // The base address is undefined on purpose: the value comes from the flat buffer through the
    // slot in the flags, so the address plays no part in the result.
    Inst* const base = Op(Opcode::UndefU32x2, {});
    Op(Opcode::StoreBufferU32, {Value{out}, Value{1u},
                                Value{Op(Opcode::ReadConst, {Value{base}, Value{0u}}, WithFlatbufSlot(0, 3))}});
    // Without a flat-buffer slot the constant reads 0, not user-data dword 0.
    Op(Opcode::StoreBufferU32, {Value{out}, Value{2u}, Value{Op(Opcode::ReadConst, {Value{base}, Value{0u}})}});
    Op(Opcode::StoreBufferU32, {Value{out}, Value{3u}, Value{Op(Opcode::ReadConstBuffer, {Value{flat}, Value{6u}})}});
    Op(Opcode::StoreBufferU32, {Value{out}, Value{4u}, Value{Op(Opcode::GetPcLo, {Value{0x1234u}})}});
    // Each dword is 100 plus its index, so a result names the dword it came from: register 5 gives
    // 105 and slot 3 gives 103. Dword 0 is 100, which keeps it apart from the 0 of the read
    // without a slot.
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
    // Drops the instruction but keeps the buffer, so the second report comes from the attribute
    // read alone.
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
    // Gives each invocation four output words of its own, at (group * 8 + local) * 4, where 8 is
    // the 4 * 2 * 1 invocations of a group. Local index 6 of group 1 starts at word 56. Without
    // separate rows the invocations would overwrite each other.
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
    // Dispatches two groups, where Run dispatches one, so that the group index takes a value other
    // than 0. The output is 2 groups * 8 invocations * 16 bytes.
    const auto result = gpu->RunCompute(words, input, 2 * 8 * 16, 2);
    ASSERT_TRUE(result.ok) << result.messages;
    std::vector<u32> got(2 * 8 * 4);
    std::memcpy(got.data(), result.output.data(), got.size() * 4);
    for (u32 g = 0; g < 2; ++g) {
        for (u32 l = 0; l < 8; ++l) {
            const u32* row = &got[(g * 8 + l) * 4];
            EXPECT_EQ(row[0], g);
            // The local index runs along x first: in a group 4 wide, index 6 is x = 2, y = 1.
            EXPECT_EQ(row[1], l % 4);
            EXPECT_EQ(row[2], l / 4);
            EXPECT_EQ(row[3], l);
        }
    }
}

/// Constants read through guest addresses: the page table is the run's input (its entries
/// point back into it), the fault bits go to the output's first word and the values after it.
class DirectMemoryTest : public ContextEmitterTest {
protected:
    // Pages of 256 bytes, so address 0x20C lies in page 2 at byte 12.
    static constexpr u32 PageBits = 8;
    // The data follows the table in the same input buffer, which leaves the table room for 0x100 /
    // 8 = 32 entries.
    static constexpr u32 DataStart = 0x100;

    DirectMemoryTest() {
        profile.bda_page_bits = PageBits;
        info.uses_dma = 1;
        info.readconst_types = Shader::ReadConstDynamic;
        // The order fixes the bindings: the page table is buffer 0, the run's input, and the fault
        // buffer is buffer 1, its output, where Read also stores its values.
        AddBuffer(Type::U64, false, Shader::BufferType::BdaPagetable);
        AddBuffer(Type::U32, true, Shader::BufferType::FaultBuffer);
    }

    /// Reads the dword at a guest address into output word 8 + slot.
    void Read(u32 slot, u64 address) {
        // Splits the address into a 256-byte aligned base and a dword offset: 0x20C becomes base
        // 0x200 and offset 3. The low two bits of the address are dropped.
        Inst* const base = Op(Opcode::CompositeConstructU32x2,
                              {Value{static_cast<u32>(address & ~u64{0xFF})},
                               Value{static_cast<u32>(address >> 32)}});
        Inst* const value = Op(Opcode::ReadConst, {Value{base}, Value{static_cast<u32>(address & 0xFF) / 4}});
        // Words 0 to 7 are left to the fault bits. The output has 16 words, so slot must be below
        // 8.
        Op(Opcode::StoreBufferU32, {Value{1u}, Value{8u + slot}, Value{value}});
    }

    std::vector<u32> RunWithTable(const std::vector<u64>& entries) {
        std::vector<u8> input(DataStart + 64);
        std::memcpy(input.data(), entries.data(), entries.size() * 8);
        for (u32 i = 0; i < 16; ++i) {
            // Dword i of the data holds 0xA000 + i, so a value read back shows which dword it was
            // and cannot pass for the 0 of a failed read.
            const u32 word = 0xA000 + i;
            std::memcpy(&input[DataStart + i * 4], &word, 4);
        }
        const std::vector<u32> words = Build();
        EXPECT_EQ(::Test::ValidateSpirv(words), "");
        ::Test::Lavapipe* gpu = ::Test::Lavapipe::Get();
        if (!gpu) {
            ADD_FAILURE() << ::Test::Lavapipe::Unavailable();
            return {};
        }
        ::Test::Lavapipe::Compute job;
        job.spirv = words;
        job.input = input;
        job.output_size = 16 * 4;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (entries[i] != 0) {
                // Entries are written as offsets into the input, whose device address is known
                // only at the run, so the byte offset of each entry to be adjusted is listed here.
                // A zero entry is left out because it has to stay zero to count as unmapped.
                job.input_address_slots.push_back(i * 8);
            }
        }
        // Entry 0 (the range's start) is the input's own address even when it is zero.
        job.input_address_slots.push_back(0);
        const auto result = gpu->RunCompute(job);
        EXPECT_TRUE(result.ok) << result.messages;
        std::vector<u32> out(16);
        if (result.output.size() >= 64) {
            std::memcpy(out.data(), result.output.data(), 64);
        }
        return out;
    }
};

TEST_F(DirectMemoryTest, ConstantsThroughThePageTable) {
    Read(0, (u64{2} << PageBits) + 12);        // mapped: the data's dword 3
    Read(1, (u64{2} << PageBits) + 60);        // the data's dword 15
    Read(2, (u64{3} << PageBits) + 4);         // entry 0: unmapped
    Read(3, (u64{4} << PageBits));             // an entry outside the table's range
    // Entries: the range [input, input + 0x100 + 64), then one per page.
    const std::vector<u64> table{0, DataStart + 64, DataStart, 0, u64{1} << 40};
    const auto got = RunWithTable(table);
    ASSERT_EQ(got.size(), 16u);
    EXPECT_EQ(got[8], 0xA003u);
    EXPECT_EQ(got[9], 0xA00Fu);
    EXPECT_EQ(got[10], 0u);
    EXPECT_EQ(got[11], 0u);
    EXPECT_EQ(got[0], (1u << 3) | (1u << 4)); // the faulting pages' bits
    const std::string text = ::Test::DisassembleSpirv(Build());
    EXPECT_NE(text.find("OpAtomicOr"), std::string::npos);
}

TEST_F(DirectMemoryTest, SwitchOffReadsZero) {
    profile.direct_memory_access = false;
    // The same mapped address gives 0xA003 with direct access on, so a 0 here shows that the table
    // was not used.
    Read(0, (u64{2} << PageBits) + 12);
    ::Test::LogCapture log;
    const auto got = RunWithTable({0, DataStart + 64, DataStart});
    ASSERT_EQ(got.size(), 16u);
    EXPECT_EQ(got[8], 0u);
    EXPECT_TRUE(log.Contains("reads a constant that has no flat-buffer copy"));
}

TEST_F(DirectMemoryTest, FlatBufferFallbackOfTheImmediateForm) {
    // The immediate form falls back to the flat buffer; validated only (the run has no third
    // binding for it).
    AddBuffer(Type::U32, false, Shader::BufferType::Flatbuf);
    info.readconst_types = Shader::ReadConstDynamic | Shader::ReadConstImmediate;
    // Address 0x1234 splits into base 0x1200 and dword 13. Nothing is mapped there, which does not
    // matter as the module is not run.
    Read(0, 0x1234);
    const std::vector<u32> words = Build();
    EXPECT_EQ(::Test::ValidateSpirv(words), "");
    const std::string text = ::Test::DisassembleSpirv(words);
    EXPECT_NE(text.find("OpName %read_const \"read_const\""), std::string::npos);
    // Loads through a physical address must state their alignment in SPIR-V; a dword needs 4.
    EXPECT_NE(text.find("Aligned 4"), std::string::npos);
    // Without the page table the shader fails instead of reading through nothing.
    Reset();
    // Reset cleared the buffer list, so direct access is requested with neither of its two buffers
    // present.
    info.uses_dma = 1;
    AddBuffer(Type::U32, true);
    EXPECT_EQ(ReportOf([&] { Build(); }),
              "Assertion Failed!\nDirect memory access without the page table and the fault "
              "buffer");
}

TEST_F(ContextEmitterTest, LanesBelowMaskPerLane) {
    // Declared where it is first read, as the lane-count lowering adds the reads late.
    runtime.compute.workgroup_size = {16, 1, 1};
    AddBuffer(Type::U32, false);
    const u32 out = AddBuffer(Type::U32, true);
    const Value local{Op(Opcode::GetAttributeU32, {Value{Attribute::LocalInvocationIndex}, Value{0u}})};
    for (u32 word = 0; word < 2; ++word) {
        // The mask is 64 bits wide and read as two words: component 0 is the low half, component 1
        // the high half. Each invocation stores its pair at word 2 * local index.
        const Value mask{Op(Opcode::GetAttributeU32, {Value{Attribute::SubgroupLtMask}, Value{word}})};
        Op(Opcode::StoreBufferU32, {Value{out}, Value{Op(Opcode::IAdd32, {Value{Op(Opcode::IMul32, {local, Value{2u}})}, Value{word}})}, mask});
    }
    const std::vector<u32> input(4);
    const auto got = Run(input, 32);
    ASSERT_EQ(got.size(), 32u);
    const u32 lanes = profile.subgroup_size;
    for (u32 l = 0; l < 16; ++l) {
        // A lane's mask has one bit for each lane before it in its subgroup, and lane 0 gets 0.
        // With 8 lanes, for example, invocation 11 is lane 3 and expects binary 111. Lane numbers
        // stay below 16 here, so the high word is expected to be 0.
        const u64 below = (u64{1} << (l % lanes)) - 1;
        EXPECT_EQ(got[2 * l], static_cast<u32>(below)) << l;
        EXPECT_EQ(got[2 * l + 1], static_cast<u32>(below >> 32)) << l;
    }
}

} // namespace
} // namespace Test::IR
