/*
 * Tests the passes that turn a tessellation shader's shared memory accesses into attribute and
 * patch operations. TessellationPreprocess finds the TessConstants descriptor, folds constant
 * reads and writes a region tag into the flags of an access: 0 for input control points, 1 for
 * output control points, 2 for patch constants. HullShaderTransform and DomainShaderTransform then
 * rely on those tags and on the strides in runtime_info. The first fixture therefore puts a
 * constant buffer in low memory for the preprocess pass to read, while the derived fixture sets
 * strides and tags by hand to test the transforms alone.
 */
#include "ir_eval.h"
#include "pass_fixture.h"
#include "shader_translator/runtime_info.h"
#include <array>
#include <chrono>
#include <gtest/gtest.h>
#include <span>
#include <string>
#include <sys/mman.h>
#include <vector>

namespace Test::IR {
namespace {

/// One page below 2 GiB, where descriptor base addresses (40 bits) reach.
class LowPage {
public:
    // Tries addresses 16 MiB apart, from 0x30000000 up to but not including 0x70000000, and stops
    // at the first that maps. The loop condition reads base, which its member initializer has
    // already set to null before this body runs.
    LowPage() {
        for (uintptr_t at = 0x30000000; at < 0x70000000 && base == nullptr; at += 0x1000000) {
            // MAP_FIXED_NOREPLACE fails when something already occupies the address, where plain
            // MAP_FIXED would overwrite that mapping; a failure just moves the loop on. Anonymous
            // memory starts zeroed, so dwords a test does not write read as 0.
            void* const got = mmap(reinterpret_cast<void*>(at), 4096, PROT_READ | PROT_WRITE,
                                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
            base = got == MAP_FAILED ? nullptr : static_cast<u32*>(got);
        }
    }
    ~LowPage() {
        if (base != nullptr) {
            munmap(base, 4096);
        }
    }
    // A copy would unmap the same page a second time in its destructor.
    LowPage(const LowPage&) = delete;
    LowPage& operator=(const LowPage&) = delete;
    u32* base = nullptr;
};

/// A hull or domain shader whose TessConstants descriptor sits in user data registers 4 to 7
/// and points at a buffer of this test.
class TessellationTest : public IrPassTest {
protected:
    TessellationTest() {
        NewBlock();
        info.l_stage = Shader::SwStage::TessellationControl;
        EXPECT_NE(page.base, nullptr);
        constants = {page.base, 9};
        // Where the tests expect these to end up: dword 0 in input_stride, dword 1 in
        // output_control_point_stride, dword 3 in output_base. In an address, dwords 2 and 3 mark
        // output control point data and dword 5 marks patch constants. Dword 4 is not folded and
        // stays a read.
        const std::array<u32, 9> values{48, 48, 0x1000, 0x2000, 77, 0x3000, 0, 0, 0};
        std::copy(values.begin(), values.end(), constants.begin());
        const auto address = reinterpret_cast<uintptr_t>(constants.data());
        user_data.assign(16, 0);
        // The address goes into registers 4 and 5, low half first. The page lies below 2 GiB, so
        // the high half is 0, and registers 6 and 7 keep the 0 from the assign above.
        user_data[4] = static_cast<u32>(address);
        user_data[5] = static_cast<u32>(address >> 32);
        info.user_data[Shader::CurrentUserDataSlot()].user_data = user_data;
        runtime_info.hull.thread_count = 3;
        runtime_info.hull.tess_type = 1;
    }
    // Gathers four consecutive user data registers into one descriptor. The default matches the
    // registers filled by the constructor; another start, such as 8, gives a descriptor that the
    // pass must treat as a different one.
    Value Descriptor(int block, u32 first_reg = 4) {
        IREmitter ir = At(block);
        return ir.CompositeConstruct(
            ir.GetUserData(ScalarReg{first_reg}), ir.GetUserData(ScalarReg{first_reg + 1}),
            ir.GetUserData(ScalarReg{first_reg + 2}), ir.GetUserData(ScalarReg{first_reg + 3}));
    }
    U32 Constant(int block, const Value& descriptor, u32 dword) {
        return At(block).ReadConstBuffer(descriptor, At(block).Imm32(dword));
    }
    void Preprocess() {
        RunPass([&](Program& p) { TessellationPreprocess(p, runtime_info); });
    }
    // The tag sits in the flags of the instruction behind the value, so access must be an
    // instruction result and not an immediate.
    static u32 Tag(const Value& access) { return static_cast<u32>(access.GetInst()->Flags()); }

    LowPage page;
    std::span<u32> constants;
    std::vector<u32> user_data;
    Shader::RuntimeInfo runtime_info{};
};

TEST_F(TessellationTest, ConstantsFoldAndAccessesAreTaggedByRegion) {
    const Value sharp = Descriptor(0);
    IREmitter ir = At(0);
    const U32 vertex = ir.UndefU32();
    const U32 input{ir.IMul(vertex, Constant(0, sharp, 0))};
    const Value input_load = ir.LoadShared(32, input);
    // Dword 3 is the base and dword 1 the stride: for vertex 2 the address is 0x2000 + 2 * 48 +
    // 20.
    const U32 output{ir.IAdd(ir.IAdd(Constant(0, sharp, 3), ir.IMul(vertex, Constant(0, sharp, 1))),
                             ir.Imm32(20u))};
    const Value output_load = ir.LoadShared(32, output);
    // Two output-control-point base terms in one address stay one region.
    const Value both = ir.LoadShared(32, U32{ir.IAdd(output, Constant(0, sharp, 2))});
    // The data comes before the address. Dword 5 in the address makes this a patch constant write,
    // while dword 4 appears only as data.
    ir.WriteShared(32, U32{Constant(0, sharp, 4)},
                   U32{ir.IAdd(Constant(0, sharp, 5), ir.Imm32(8u))});
    // The write gives no value to hold on to, so its instruction is taken from the end of the
    // block now, before the Sink calls append more.
    Inst* const write = &program.blocks[0]->back();
    for (const Value& load : {input_load, output_load, both}) {
        Sink(0, load);
    }
    Preprocess();
    // The registers hold the descriptor itself, so the buffer field is its first register, 4. The
    // pointer field is 104 in this direct case, against the register number 2 that the table test
    // expects.
    EXPECT_EQ(info.tess_consts_ptr_sgpr, 104u);
    EXPECT_EQ(info.tess_consts_buffer, 4);
    EXPECT_EQ(runtime_info.hull.input_stride, 48u);
    EXPECT_EQ(runtime_info.hull.output_control_point_stride, 48u);
    EXPECT_EQ(runtime_info.hull.output_base, 0x2000u);
    EXPECT_EQ(Tag(input_load), 0u);
    EXPECT_EQ(Tag(output_load), 1u);
    EXPECT_EQ(Tag(both), 1u);
    EXPECT_EQ(static_cast<u32>(write->Flags()), 2u);
    // Only dword 4 is still read; the stored data behind it tags nothing.
    u32 reads = 0;
    for (const Inst& inst : *program.blocks[0]) {
        if (inst.GetOpcode() == Opcode::ReadConstBuffer) {
            EXPECT_EQ(inst.Arg(1).U32(), 4u);
            ++reads;
        }
    }
    EXPECT_EQ(reads, 1u);
    // The strides folded: the input address is vertex * 48.
    EXPECT_EQ(input_load.GetInst()->Arg(0).GetInst()->Arg(1), Value{u32{48}});
}

// User data holds only a pointer here: registers 2 and 3 lead to a table whose dwords 6 and 7 hold
// the buffer address.
TEST_F(TessellationTest, TableEntriesBehindAPointerAreFound) {
    const std::span<u32> table{page.base + 64, 16};
    const auto buffer = reinterpret_cast<uintptr_t>(constants.data());
    table[6] = static_cast<u32>(buffer);
    table[7] = static_cast<u32>(buffer >> 32);
    const auto table_address = reinterpret_cast<uintptr_t>(table.data());
    user_data[2] = static_cast<u32>(table_address);
    user_data[3] = static_cast<u32>(table_address >> 32);
    IREmitter ir = At(0);
    const Value base =
        ir.CompositeConstruct(ir.GetUserData(ScalarReg{2}), ir.GetUserData(ScalarReg{3}));
    // Only the first descriptor dword is loaded from the table; its index, 6, is what the pass has
    // to report in tess_consts_buffer.
    const Value sharp = ir.CompositeConstruct(ir.ReadConst(base, ir.Imm32(6u)), ir.Imm32(0u),
                                              ir.Imm32(0u), ir.Imm32(0u));
    // Dword 1 shows that the chain was followed to the right memory, because its value, 48, has to
    // arrive in output_control_point_stride.
    Sink(0, ir.LoadShared(32, U32{ir.IAdd(Constant(0, sharp, 1), ir.Imm32(4u))}));
    Preprocess();
    EXPECT_EQ(info.tess_consts_ptr_sgpr, 2u);
    EXPECT_EQ(info.tess_consts_buffer, 6);
    EXPECT_EQ(runtime_info.hull.output_control_point_stride, 48u);
}

TEST_F(TessellationTest, BadConstantReadsFailTheShader) {
    struct Case {
        const char* name;
        Shader::SwStage stage;
        u32 dword;
        bool dynamic;
        const char* report;
    };
    // The buffer has dwords 0 to 8, so 9 is the first index past the end. Dword 0 folds in a hull
    // shader and must fail here because of the stage alone.
    for (const Case& c :
         {Case{"dword 0 outside a hull shader", Shader::SwStage::TessellationEval, 0, false,
               "Assertion Failed!\n"},
          Case{"past the buffer", Shader::SwStage::TessellationControl, 9, false,
               "Assertion Failed!\n"},
          Case{"computed index", Shader::SwStage::TessellationControl, 0, true,
               "Assertion Failed!\nTessellation constant read with dynamic index"}}) {
        // The cases share one fixture, so the program, the stage and the recorded descriptor are
        // reset by hand; -1 keeps the result of one case out of the next.
        program.blocks.clear();
        NewBlock();
        info.l_stage = c.stage;
        info.tess_consts_buffer = -1;
        const Value sharp = Descriptor(0);
        const U32 index = c.dynamic ? At(0).UndefU32() : At(0).Imm32(c.dword);
        Sink(0, At(0).LoadShared(32, At(0).ReadConstBuffer(sharp, index)));
        EXPECT_EQ(ReportOf([&] { TessellationPreprocess(program, runtime_info); }), c.report)
            << c.name;
    }
}

TEST_F(TessellationTest, DescriptorsMustAgreeAndBeFound) {
    // Two blocks read the same dword through descriptors from different registers, 4 and 8. The
    // pass records a single descriptor, so it has to reject the shader rather than pick one.
    Graph(1, {{0, 1}});
    Sink(0, At(0).LoadShared(32, Constant(0, Descriptor(0, 4), 2)));
    Sink(1, At(1).LoadShared(32, Constant(1, Descriptor(1, 8), 2)));
    EXPECT_EQ(ReportOf([&] { TessellationPreprocess(program, runtime_info); }),
              "Assertion Failed!\nTessConstants V# is ambiguous");

    // A shared access with no constant read behind it leaves the pass without a descriptor, which
    // ends in an assertion too.
    program.blocks.clear();
    NewBlock();
    Sink(0, At(0).LoadShared(32, At(0).UndefU32()));
    EXPECT_EQ(ReportOf([&] { TessellationPreprocess(program, runtime_info); }),
              "Assertion Failed!\n");

    program.blocks.clear();
    NewBlock();
    // Undefined dwords lead neither to user data nor to a table load, so there is nothing for the
    // matcher to follow.
    const Value sharp = At(0).CompositeConstruct(At(0).UndefU32(), At(0).UndefU32(),
                                                 At(0).UndefU32(), At(0).UndefU32());
    Sink(0, At(0).LoadShared(32, Constant(0, sharp, 2)));
    EXPECT_EQ(ReportOf([&] { TessellationPreprocess(program, runtime_info); }),
              "Unreachable code!\nFailed to match tess constant sharp");
}

TEST_F(TessellationTest, AnAddressFromBothRegionsIsRefused) {
    Graph(3, {{0, 1}, {0, 2}, {1, 2}});
    const Value sharp = Descriptor(0);
    const U32 output = Constant(0, sharp, 3);
    const U32 patch = Constant(0, sharp, 5);
    // The phi joins an output control point base from one path with a patch constant base from the
    // other, so no single region is right for the load.
    Inst* const phi = Phi(2, Type::U32, {{0, output}, {1, patch}});
    Sink(2, At(2).LoadShared(32, U32{Value{phi}}));
    // Tagging itself goes through; the conflict is reported once the hull transform meets the
    // load.
    Preprocess();
    EXPECT_EQ(ReportOf([&] { HullShaderTransform(program, runtime_info); }),
              "Assertion Failed!\nLDS instruction LoadSharedU32 accesses ambiguous attribute type");
}

TEST_F(TessellationTest, TaggingVisitsEachInstructionOnce) {
    const Value sharp = Descriptor(0);
    U32 address = Constant(0, sharp, 3);
    // Using the previous sum as both operands doubles the number of routes back to dword 3 at each
    // step. A walk that follows them all would not finish, while one that remembers visited
    // instructions has about 200 to handle.
    for (int i = 0; i < 200; ++i) {
        address = U32{At(0).IAdd(address, address)}; // 2^200 paths to the access
    }
    const Value load = At(0).LoadShared(32, address);
    Sink(0, load);
    const auto start = std::chrono::steady_clock::now();
    Preprocess();
    // The limit only has to separate linear from exponential work, so it can be generous for slow
    // machines.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds{20});
    EXPECT_EQ(Tag(load), 1u);
}

TEST_F(TessellationTest, HullInvocationFieldsBecomeConstantsOrTheInvocation) {
    const Value sharp = Descriptor(0);
    // This load is here to supply a TessConstants descriptor, because the pass asserts when it
    // finds none.
    Sink(0, At(0).LoadShared(32, Constant(0, sharp, 2)));
    IREmitter ir = At(0);
    const U32 packed = ir.GetAttributeU32(Attribute::PackedHullInvocationInfo, 0u);
    // Bits 0 to 7 of the packed word must become the constant 0, and bits 8 to 12 the invocation
    // id.
    const U32 patch = ir.BitFieldExtract(packed, ir.Imm32(0u), ir.Imm32(8u));
    const U32 point = ir.BitFieldExtract(packed, ir.Imm32(8u), ir.Imm32(5u));
    Sink(0, patch);
    Sink(0, point);
    Preprocess();
    const std::string dump = Strip(Dump());
    // The stored value is the third operand, so the third #0 shows that the patch field folded.
    EXPECT_NE(dump.find("StoreBufferU32 #0, #0, #0\n"), std::string::npos) << dump;
    EXPECT_NE(dump.find("GetAttributeU32 InvocationId, #0"), std::string::npos) << dump;
}

// Prepares HullShaderTransform without running TessellationPreprocess: the constructor sets the
// layout and the tests write region tags with SetFlags. An access left untagged counts as an input
// control point.
class HullTransformTest : public TessellationTest {
protected:
    HullTransformTest() {
        // The strides differ so that using the wrong one changes the result: byte 100 belongs to
        // vertex 3 with a stride of 32, but to vertex 2 with 48.
        runtime_info.hull.input_stride = 32;
        runtime_info.hull.output_control_point_stride = 48;
        runtime_info.hull.output_base = 0x2000;
    }
    std::string Run() {
        return RunPass([&](Program& p) { HullShaderTransform(p, runtime_info); });
    }
    /// A factor store at buffer offset h.
    void FactorStore(int dwords, u32 h) {
        IREmitter ir = At(0);
        const Value address = ir.CompositeConstruct(
            ir.Imm32(0u), ir.Imm32(h), ir.GetAttributeU32(Attribute::TessFactorsBufferBase, 0u));
        std::vector<Value> values;
        for (int i = 0; i < dwords; ++i) {
            // The factors are 1.0, 2.0 and so on, passed as raw bits because the store takes
            // integers.
            values.push_back(ir.BitCastU32F32(F32{ir.Imm32(static_cast<f32>(i + 1))}));
        }
        const Value data = dwords == 1 ? values[0] : ir.CompositeConstruct(values);
        ir.StoreBufferU32(dwords, Value{u32{0}}, address, data, {});
    }
    /// The patch values of the SetPatch writes, in order.
    std::vector<std::string> Patches() {
        std::vector<std::string> patches;
        for (const Inst& inst : *program.blocks[0]) {
            if (inst.GetOpcode() == Opcode::SetPatch) {
                patches.push_back(NameOf(inst.Arg(0).GetPatch()));
            }
        }
        return patches;
    }
    /// The (vertex, attribute, component) operands of every instruction of opcode.
    std::vector<std::array<u64, 3>> Operands(Opcode op, u32 first = 0) {
        std::vector<std::array<u64, 3>> found;
        for (const Inst& inst : *program.blocks[0]) {
            if (inst.GetOpcode() == op) {
                found.push_back(
                    {Eval(inst.Arg(first)), Eval(inst.Arg(first + 1)), Eval(inst.Arg(first + 2))});
            }
        }
        return found;
    }
};

TEST_F(HullTransformTest, FactorStoresWriteTheDomainsPatchValues) {
    // tess_type is still 1 from the base fixture. Its factors are three edges followed by one
    // interior value, which fill dwords 0 to 3.
    FactorStore(4, 0);
    Run();
    EXPECT_EQ(Patches(),
              (std::vector<std::string>{"TessellationLodLeft", "TessellationLodTop",
                                        "TessellationLodRight", "TessellationLodInteriorU"}));
    // The factors are the stored singles themselves.
    EXPECT_EQ(program.blocks[0]->back().GetOpcode(), Opcode::Void);

    program.blocks.clear();
    NewBlock();
    runtime_info.hull.tess_type = 2;
    // Byte 16 is dword 4. With type 2 the interior factors sit at dwords 4 and 5, so this store
    // has to give U and V.
    FactorStore(2, 16);
    Run();
    EXPECT_EQ(Patches(),
              (std::vector<std::string>{"TessellationLodInteriorU", "TessellationLodInteriorV"}));

    program.blocks.clear();
    NewBlock();
    runtime_info.hull.tess_type = 0;
    // Byte 8 is dword 2, for which type 0 has no factor.
    FactorStore(1, 8);
    EXPECT_EQ(ReportOf([&] { HullShaderTransform(program, runtime_info); }), "Assertion Failed!\n");
}

TEST_F(HullTransformTest, ControlPointAccessesBecomeAttributes) {
    IREmitter ir = At(0);
    // Output control point 2, byte 20, 64 bits: vertex 2, attribute 1, components 1 and 2.
    const Value wide = ir.LoadShared(64, ir.Imm32(2 * 48 + 20));
    wide.GetInst()->SetFlags(u64{1});
    Sink(0, ir.CompositeExtract(ir.UnpackUint2x32(U64{wide}), 0));
    // Input control point 3, byte 4: vertex 3, attribute 0, component 1.
    Sink(0, ir.LoadShared(32, ir.Imm32(3 * 32 + 4)));
    // A patch-constant write at byte 8.
    ir.WriteShared(32, ir.UndefU32(), ir.Imm32(8u));
    // Patch constants are addressed from byte 0 in steps of 4, so byte 8 is Component2.
    program.blocks[0]->back().SetFlags(u64{2});
    Run();
    EXPECT_EQ(Operands(Opcode::ReadTcsGenericOuputAttribute),
              (std::vector<std::array<u64, 3>>{{2, 1, 1}, {2, 1, 2}}));
    EXPECT_EQ(Operands(Opcode::GetTessGenericAttribute),
              (std::vector<std::array<u64, 3>>{{3, 0, 1}}));
    EXPECT_EQ(Patches(), (std::vector<std::string>{"Component2"}));
}

TEST_F(HullTransformTest, OnlyStrideMultiplesLeaveTheOffset) {
    IREmitter ir = At(0);
    const U32 vertex = ir.UndefU32();
    const auto write = [&](const U32& address) {
        ir.WriteShared(32, ir.Imm32(1u), address);
        program.blocks[0]->back().SetFlags(u64{1});
    };
    // The vertex is undefined, so vertex * 48 can drop out only by being recognized as a multiple
    // of the stride. The remaining 20 is 16 + 4: attribute 1, component 1.
    write(U32{ir.IAdd(ir.IMul(vertex, ir.Imm32(48u)), ir.Imm32(20u))});
    // The same product must also be recognized through a 24-bit extract from bit 0. What remains
    // is 36 = 2 * 16 + 4.
    write(U32{ir.IAdd(
        ir.BitFieldExtract(U32{ir.IMul(vertex, ir.Imm32(48u))}, ir.Imm32(0u), ir.Imm32(24u)),
        ir.Imm32(36u))});
    Run();
    // Both offsets are constants within one record: attribute 1 component 1, attribute 2
    // component 1.
    EXPECT_EQ(Operands(Opcode::SetTcsGenericAttribute, 0).size(), 2u);
    std::vector<std::pair<u64, u64>> slots;
    for (const Inst& inst : *program.blocks[0]) {
        if (inst.GetOpcode() == Opcode::SetTcsGenericAttribute) {
            slots.emplace_back(Eval(inst.Arg(1)), Eval(inst.Arg(2)));
        }
    }
    EXPECT_EQ(slots, (std::vector<std::pair<u64, u64>>{{1, 1}, {2, 1}}));
}

TEST_F(HullTransformTest, TermsOfOtherStridesStay) {
    IREmitter ir = At(0);
    // 32 is no multiple of 48, so the product has to stay: for vertex 1 the address is 52 and the
    // offset in the record 52 % 48 = 4, whereas dropping the term would give 20.
    const U32 address{ir.IAdd(ir.IMul(ir.UndefU32(), ir.Imm32(32u)), ir.Imm32(20u))};
    ir.WriteShared(32, ir.Imm32(1u), address);
    program.blocks[0]->back().SetFlags(u64{1});
    Run();
    for (const Inst& inst : *program.blocks[0]) {
        if (inst.GetOpcode() == Opcode::UMod32) {
            EXPECT_EQ(inst.Arg(0), address);
        }
    }
}

TEST_F(HullTransformTest, PassThroughCopiesTheInputControlPoint) {
    // Equal strides, an output base of 0 and a single thread make up the pass-through setup, in
    // which the transform itself has to supply the output control point.
    runtime_info.hull.input_stride = 40;
    runtime_info.hull.output_control_point_stride = 40;
    runtime_info.hull.output_base = 0;
    runtime_info.hull.thread_count = 1;
    At(0).Prologue();
    At(0).WriteShared(32, At(0).UndefU32(), At(0).Imm32(4u));
    // Although tagged 1, this write must end up as a patch constant: byte 4 becomes Component1.
    program.blocks[0]->back().SetFlags(u64{1});
    At(0).Epilogue();
    Run();
    EXPECT_EQ(Patches(), (std::vector<std::string>{"Component1"}));
    std::vector<std::pair<u64, u64>> copied;
    for (const Inst& inst : *program.blocks[0]) {
        if (inst.GetOpcode() == Opcode::SetTcsGenericAttribute) {
            copied.emplace_back(Eval(inst.Arg(1)), Eval(inst.Arg(2)));
        }
    }
    // A 40-byte record spans 40 / 16 = 2.5 attributes, rounded up to 3, and 4 components of each
    // make 12 writes. The last one is attribute 2, component 3.
    ASSERT_EQ(copied.size(), 12u);
    EXPECT_EQ(copied.back(), (std::pair<u64, u64>{2, 3}));
    EXPECT_EQ(program.blocks[0]->front().GetOpcode(), Opcode::Prologue);
}

TEST_F(HullTransformTest, ZeroStridesAndPatchReadsFailTheShader) {
    runtime_info.hull.output_control_point_stride = 0;
    Sink(0, At(0).LoadShared(32, At(0).Imm32(4u)));
    // Sink put a store at the end of the block, so the load is reached as the store's third
    // operand. Tag 1 selects the output stride, which is 0 and cannot be divided by.
    program.blocks[0]->back().Arg(2).GetInst()->SetFlags(u64{1});
    EXPECT_EQ(ReportOf([&] { HullShaderTransform(program, runtime_info); }),
              "Assertion Failed!\nTessellation control point stride is 0");
    runtime_info.hull.output_control_point_stride = 48;
    // The same load is retagged as a patch constant. With the stride valid again, the read itself
    // is what the hull transform rejects.
    program.blocks[0]->back().Arg(2).GetInst()->SetFlags(u64{2});
    EXPECT_EQ(ReportOf([&] { HullShaderTransform(program, runtime_info); }),
              "Assertion Failed!\nUnhandled read of patchconst attribute in hull shader");
}

TEST_F(HullTransformTest, DomainReadsFollowTheHullLayout) {
    runtime_info.tess_eval.control_point_stride = 48;
    IREmitter ir = At(0);
    const Value patch = ir.LoadShared(32, ir.Imm32(12u));
    patch.GetInst()->SetFlags(u64{2});
    Sink(0, patch);
    // Eight bytes from byte 0 must become two patch reads, Component0 and then Component1.
    const Value wide = ir.LoadShared(64, ir.Imm32(0u));
    wide.GetInst()->SetFlags(u64{2});
    Sink(0, ir.CompositeExtract(ir.UnpackUint2x32(U64{wide}), 0));
    // Byte 180 is vertex 3 with 36 left over, and 36 = 2 * 16 + 4 gives attribute 2, component 1.
    const Value point = ir.LoadShared(32, ir.Imm32(3 * 48 + 36));
    point.GetInst()->SetFlags(u64{1});
    Sink(0, point);
    RunPass([&](Program& p) { DomainShaderTransform(p, runtime_info); });
    std::vector<std::string> patches;
    for (const Inst& inst : *program.blocks[0]) {
        if (inst.GetOpcode() == Opcode::GetPatch) {
            patches.push_back(NameOf(inst.Arg(0).GetPatch()));
        }
    }
    EXPECT_EQ(patches, (std::vector<std::string>{"Component3", "Component0", "Component1"}));
    EXPECT_EQ(Operands(Opcode::GetTessGenericAttribute),
              (std::vector<std::array<u64, 3>>{{3, 2, 1}}));

    program.blocks.clear();
    NewBlock();
    // The load keeps tag 0, the input control point region, which the domain transform does not
    // accept.
    Sink(0, At(0).LoadShared(32, At(0).Imm32(0u)));
    EXPECT_EQ(ReportOf([&] { DomainShaderTransform(program, runtime_info); }),
              "Assertion Failed!\n");
}

} // namespace
} // namespace Test::IR
