/*
 * Builds small one-block shader programs, runs resource discovery and then resource patching over
 * them, and checks the rewritten instructions and the resource lists left in `info`. A test first
 * places descriptor words in the flat user data, then emits accesses whose descriptors are
 * composites of user data reads, then calls `Run`. Discovery yields a use list that patching
 * consumes, so the two go in that order on the same program. The image tests reuse the buffer
 * fixture and add a fixed descriptor layout. Failure tests run discovery by hand and capture the
 * report of the patching step alone.
 */
#include "pass_fixture.h"
#include "shader_translator/ir/inst_info.h"
#include "shader_translator/ir/srt_walker.h"
#include "shader_translator/profile.h"
#include <optional>

namespace Test::IR {
namespace {

// Holds one emitter that appends to block 0 for the whole test, so instructions stand in the order
// the test emits them. `info` and `program` come from the base fixture and `profile` is local. A
// test that needs several programs calls `Restart` between them.
class ResourcePatchingTest : public IrPassTest {
protected:
    // Slot 0 has to match `info.user_data[0]`, which `UserData` fills. The member initialisers run
    // before this body, so `ir` already has its block here.
    ResourcePatchingTest() { Shader::SetCurrentUserDataSlot(0); }
    IREmitter FirstBlock() {
        Graph(1, {});
        return At(0);
    }
    // Initialised through a member function, which works because `FirstBlock` touches base class
    // state only. `profile` is declared later and is not yet constructed at this point, so
    // `FirstBlock` must not read it.
    IREmitter ir = FirstBlock();

    /// A fresh one-block program with no resources registered.
    void Restart() {
        // Values and instructions made before this call must not be used after it. The emitter
        // refers to the old block, so it is replaced last, once the block lists are empty. User
        // data, `profile`, the stage and the other `info` fields keep their values; a looped case
        // has to set whatever it depends on.
        pools.ReleaseContents();
        program.blocks.clear();
        program.post_order_blocks.clear();
        info.buffers.clear();
        info.images.clear();
        info.samplers.clear();
        ir = FirstBlock();
    }

    U32 Ud(u32 reg) { return ir.GetUserData(ScalarReg{reg}); }
    Value Sharp(u32 a, u32 b, u32 c, u32 d) {
        return ir.CompositeConstruct(Ud(a), Ud(b), Ud(c), Ud(d));
    }
    /// (index, offset, scalar offset) as the front end builds buffer addresses.
    Value Address(const U32& index, const U32& offset, const U32& soffset) {
        return ir.CompositeConstruct(index, offset, soffset);
    }
    /// The user data as this thread's flat buffer (descriptors are read from it).
    void UserData(std::initializer_list<std::pair<u32, u32>> words) {
        // Every call starts again from 32 zero words, so words left out of the list read as zero
        // and nothing carries over from an earlier call. Indices must be below 32, since the
        // writes are not bounds checked.
        info.user_data[0].flat_user_data.assign(32, 0);
        for (const auto& [at, word] : words) {
            info.user_data[0].flat_user_data[at] = word;
        }
    }
    /// A use that is no resource access.
    void Keep(const Value& value) { ir.SetVirtualRegister(VirtualReg{0, value.Type()}, value); }
    std::string Run() {
        // The use list refers to the program as discovery saw it, so patching follows at once,
        // with no change to the program in between.
        return RunPass([&](Program& p) {
            const SharpUseList list = ResourceDiscoverPass(p);
            ResourcePatchingPass(info, list, profile);
        });
    }

    Shader::Profile profile{};
};

// The stride field of a buffer descriptor starts at bit 16 of word 1, so this is a stride of 16
// bytes with the rest of the word zero.
constexpr u32 Stride16 = 16u << 16;

// Five accesses use four distinct descriptors. Words 4 to 7 in a row give one user data source, a
// gap or an immediate gives a word-by-word source, and a word that cannot be traced gives a null
// source. Entries are numbered in the order in which they are first met.
TEST_F(ResourcePatchingTest, BindingsFollowDescriptorWordsAndSourceKinds) {
    UserData({{5, Stride16}});
    const Value consecutive = Sharp(4, 5, 6, 7);
    BufferInstInfo flags{};
    ir.LoadBufferU32(1, consecutive, Address(ir.Imm32(0u), ir.Imm32(0u), ir.Imm32(0u)), flags);
    // The descriptor is built again from new instructions, so sharing entry 0 with the load
    // depends on the words being equal, not on the composite being the same value. This store is
    // also what sets `is_written` on the shared entry.
    ir.StoreBufferU32(1, Sharp(4, 5, 6, 7), Address(ir.Imm32(0u), ir.Imm32(0u), ir.Imm32(0u)),
                      ir.Imm32(1u), flags);
    // Words 4, 5, 9, 10 do not follow each other, so a single starting offset cannot describe
    // them. The 16-bit access also shows that `used_types` is kept per entry.
    ir.LoadBufferU16(Sharp(4, 5, 9, 10), Address(ir.Imm32(0u), ir.Imm32(0u), ir.Imm32(0u)), flags);
    ir.LoadBufferU32(1, ir.CompositeConstruct(Ud(4), Ud(5), Ud(6), ir.Imm32(0x1234u)),
                     Address(ir.Imm32(0u), ir.Imm32(0u), ir.Imm32(0u)), flags);
    // A word from a table read the flattening did not reach.
    const U32 unflattened = ir.ReadConst(ir.CompositeConstruct(Ud(0), Ud(1)), ir.Imm32(0u));
    ir.LoadBufferU32(1, ir.CompositeConstruct(Ud(4), unflattened, Ud(6), Ud(7)),
                     Address(ir.Imm32(0u), ir.Imm32(0u), ir.Imm32(0u)), flags);
    Run();
    ASSERT_EQ(info.buffers.size(), 4u);
    EXPECT_EQ(info.buffers[0].source, Shader::SharpSource::UserData);
    EXPECT_EQ(info.buffers[0].ud_offsets[0], 4u);
    EXPECT_EQ(info.buffers[0].is_written, 1u);
    EXPECT_EQ(info.buffers[1].source, Shader::SharpSource::WordByWord);
    EXPECT_EQ(info.buffers[1].used_types, static_cast<u32>(Type::U16));
    EXPECT_EQ(info.buffers[2].source, Shader::SharpSource::WordByWord);
    // Bits 0 to 2 are the words taken from user data. Bit 3 is clear because word 3 is the
    // immediate 0x1234, which is held in `inline_words` instead.
    EXPECT_EQ(info.buffers[2].override_mask, 0b0111);
    EXPECT_EQ(info.buffers[2].inline_words[3], 0x1234u);
    EXPECT_EQ(info.buffers[3].source, Shader::SharpSource::Null);
    std::vector<u32> bindings;
    for (const Inst& inst : *program.blocks[0]) {
        if (inst.GetOpcode() == Opcode::LoadBufferU32 ||
            inst.GetOpcode() == Opcode::StoreBufferU32 ||
            inst.GetOpcode() == Opcode::LoadBufferU16) {
            bindings.push_back(inst.Arg(0).U32());
        }
    }
    // The load and the store of the same descriptor both get 0; the three later loads get 1, 2 and
    // 3. The null descriptor still takes an entry of its own, so its load has a valid binding.
    EXPECT_EQ(bindings, (std::vector<u32>{0, 0, 1, 2, 3}));
}

TEST_F(ResourcePatchingTest, AddressForms) {
    // Stride 16 bytes, index from a register, scalar offset 8: the address is
    // (index * scale + addend) >> shift. An instruction offset that keeps the address aligned
    // folds into an element index; a misaligned one takes the general byte form, shifted down
    // unless the access is a byte access.
    struct Case {
        const char* name;
        u32 inst_offset;
        Opcode op;
        u32 shift; ///< 0: none
        u32 scale;
        bool scales_the_index;     ///< the multiply takes the index register itself
        std::optional<u32> addend; ///< an immediate; none: computed
    };
    // With offset 4 the bytes are index * 16 + 8 + 4, and dividing by 4 gives index * 4 + 3 with
    // no shift left over. With offset 2 the constant part is 10, which is no multiple of 4, so the
    // sum stays in bytes and is shifted right by 2. A byte access uses index * 16 + 10 as it is.
    const Case cases[] = {
        {"direct", 4, Opcode::LoadBufferU32, 0, 4, true, 3},
        {"misaligned: general", 2, Opcode::LoadBufferU32, 2, 16, false, std::nullopt},
        {"bytes never shift", 2, Opcode::LoadBufferU8, 0, 16, true, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Restart();
        UserData({{1, Stride16}, {3, 0}});
        BufferInstInfo flags{};
        flags.index_enable = 1;
        flags.inst_offset = c.inst_offset;
        const U32 index = ir.UndefU32();
        const Value address = Address(index, ir.Imm32(0u), ir.Imm32(8u));
        if (c.op == Opcode::LoadBufferU8) {
            ir.LoadBufferU8(Sharp(0, 1, 2, 3), address, flags);
        } else {
            ir.LoadBufferU32(1, Sharp(0, 1, 2, 3), address, flags);
        }
        Run();
        // The load was emitted last and its address arithmetic is inserted ahead of it, so it is
        // still the final instruction of the block.
        Inst& load = program.blocks[0]->back();
        ASSERT_EQ(load.GetOpcode(), c.op);
        Inst* sum = load.Arg(1).GetInst();
        // The optional shift is the outermost operation. Peeling it off leaves `sum` at the
        // addition, so the checks below serve both forms.
        if (c.shift != 0) {
            ASSERT_EQ(sum->GetOpcode(), Opcode::ShiftRightLogical32);
            EXPECT_EQ(sum->Arg(1), Value{c.shift});
            sum = sum->Arg(0).GetInst();
        }
        ASSERT_EQ(sum->GetOpcode(), Opcode::IAdd32);
        if (c.addend) {
            EXPECT_EQ(sum->Arg(1), Value{*c.addend});
        } else {
            EXPECT_TRUE(sum->Arg(1).IsInst());
        }
        Inst* const mul = sum->Arg(0).GetInst();
        ASSERT_EQ(mul->GetOpcode(), Opcode::IMul32);
        EXPECT_EQ(mul->Arg(1), Value{c.scale});
        if (c.scales_the_index) {
            EXPECT_EQ(mul->Arg(0), Value{index});
        }
    }
}

TEST_F(ResourcePatchingTest, SwizzledAddressAndThreadIdOutsideCompute) {
    // Swizzle enable, element size code 1 (4 bytes), index stride code 0 (8).
    UserData({{1, Stride16 | 0x80000000u}, {3, 1u << 19}});
    BufferInstInfo flags{};
    flags.index_enable = 1;
    ir.LoadBufferU32(1, Sharp(0, 1, 2, 3), Address(ir.UndefU32(), ir.Imm32(0u), ir.Imm32(0u)),
                     flags);
    Run();
    std::vector<u32> divisors;
    for (const Inst& inst : *program.blocks[0]) {
        if (inst.GetOpcode() == Opcode::UDiv32) {
            divisors.push_back(inst.Arg(1).U32());
        }
    }
    // Swizzling splits the index by the index stride of 8 and the offset by the element size of 4,
    // in that order. The divisors are read as immediates, so this also checks that both were
    // folded from the descriptor.
    EXPECT_EQ(divisors, (std::vector<u32>{8, 4}));

    Restart();
    // Bit 23 of word 3 turns on addressing by thread ID. The stage set on the next line is what
    // makes that an error.
    UserData({{1, Stride16}, {3, 1u << 23}});
    info.l_stage = Shader::SwStage::Fragment;
    ir.LoadBufferU32(1, Sharp(0, 1, 2, 3), Address(ir.UndefU32(), ir.Imm32(0u), ir.Imm32(0u)),
                     flags);
    // Discovery runs outside `ReportOf`, so the captured text can come from patching only. `Run`
    // would mix the two passes.
    const SharpUseList list = ResourceDiscoverPass(program);
    EXPECT_EQ(ReportOf([&] { ResourcePatchingPass(info, list, profile); }),
              "Assertion Failed!\nThread ID buffer addressing is not supported outside of "
              "compute.");
}

TEST_F(ResourcePatchingTest, RunTimeStrideReadsWordOneFromTheFlatBuffer) {
    UserData({{5, Stride16}});
    // With this set, the stride of 16 in the user data must not be folded into the address, and
    // the shader has to fetch it when it runs.
    info.live_descriptors = 1;
    BufferInstInfo flags{};
    flags.index_enable = 1;
    ir.LoadBufferU32(1, Sharp(4, 5, 6, 7), Address(ir.UndefU32(), ir.Imm32(0u), ir.Imm32(0u)),
                     flags);
    Run();
    Inst* read = nullptr;
    for (Inst& inst : *program.blocks[0]) {
        if (inst.GetOpcode() == Opcode::ReadConst) {
            read = &inst;
        }
    }
    ASSERT_NE(read, nullptr);
    // The descriptor begins at user data 4, so its word 1, which holds the stride, is at 4 + 1 =
    // 5. The single use checked below is the bit field extract that takes the stride out of that
    // word.
    EXPECT_EQ(GetFlatbufOffset(*read), 5u);
    EXPECT_EQ(read->Arg(0).Type(), Type::U32x2);
    ASSERT_EQ(read->UseCount(), 1u);
    EXPECT_EQ(read->Uses().begin()->user->GetOpcode(), Opcode::BitFieldUExtract);
}

TEST_F(ResourcePatchingTest, DataShareAccessesShareOneBindingAfterTheBuffers) {
    UserData({});
    ir.LoadShared(64, ir.Imm32(16u), true);
    ir.SharedAtomicIAdd(ir.Imm32(8u), ir.Imm64(u64{1}), true);
    ir.WriteShared(32, ir.Imm32(5u), ir.Imm32(4u), true);
    // Emitted after the shared accesses, yet it gets binding 0. The data share entry is placed
    // behind the ordinary buffers, so its number depends on how many of them there are.
    ir.LoadBufferU32(1, Sharp(0, 1, 2, 3), Address(ir.Imm32(0u), ir.Imm32(0u), ir.Imm32(0u)), {});
    Run();
    ASSERT_EQ(info.buffers.size(), 2u);
    EXPECT_EQ(info.buffers[1].buffer_type, Shader::BufferType::GdsBuffer);
    EXPECT_EQ(info.buffers[1].used_types, static_cast<u32>(Type::U32 | Type::U64));
    std::vector<std::string> ops;
    for (const Inst& inst : *program.blocks[0]) {
        const Opcode op = inst.GetOpcode();
        if (op == Opcode::LoadBufferU64 || op == Opcode::BufferAtomicIAdd64 ||
            op == Opcode::StoreBufferU32) {
            // Argument 0 is the binding and argument 1 the address, whose outer instruction is a
            // right shift from bytes to elements. The 64-bit accesses shift by 3 and the 32-bit
            // store by 2, so the load at byte 16 reads element 2.
            ops.push_back(fmt::format("{} {} >>{}", NameOf(op), inst.Arg(0).U32(),
                                      inst.Arg(1).GetInst()->Arg(1).U32()));
        }
    }
    EXPECT_EQ(ops, (std::vector<std::string>{"LoadBufferU64 1 >>3", "BufferAtomicIAdd64 1 >>3",
                                             "StoreBufferU32 1 >>2"}));
}

// The counter is summed with the lane's rank, which is counted over the high half of the mask and
// then the low half. After patching, each lane performs its own atomic add of 1 and so receives a
// distinct number; keeping the rank in the sum would count the lanes twice.
TEST_F(ResourcePatchingTest, AppendCounterLosesTheLaneRank) {
    UserData({});
    const U1 exec = ir.UndefU1();
    const U32 counter = ir.DataAppend(ir.Imm32(4u));
    // The append and both ballots below carry the same mask value, which ties the rank to this
    // very append.
    counter.GetInst()->SetArg(1, exec);
    const Value hi = ir.CompositeExtract(ir.UnpackUint2x32(ir.Ballot(exec)), 1);
    const U32 high_count = ir.MaskedBitCount(U32{hi}, ir.Imm32(0u), true);
    const Value lo = ir.CompositeExtract(ir.UnpackUint2x32(ir.Ballot(exec)), 0);
    const U32 rank = ir.MaskedBitCount(U32{lo}, high_count, false);
    const U32 sum = ir.IAdd(counter, rank);
    Keep(sum);
    Run();
    // The addition itself survives, with its rank operand replaced by zero, so existing users of
    // the sum need no change. The old append turns into `Void` rather than vanishing, which is why
    // `counter` can still be inspected.
    EXPECT_EQ(sum.GetInst()->Arg(1), Value{u32{0}});
    Inst* const atomic = sum.GetInst()->Arg(0).GetInst();
    ASSERT_EQ(atomic->GetOpcode(), Opcode::BufferAtomicIAdd32);
    EXPECT_EQ(atomic->Arg(2), Value{u32{1}});
    EXPECT_EQ(counter.GetInst()->GetOpcode(), Opcode::Void);
    ASSERT_EQ(info.buffers.size(), 1u);
    EXPECT_EQ(info.buffers[0].buffer_type, Shader::BufferType::GdsBuffer);
}

} // namespace
} // namespace Test::IR

namespace Test::IR {
namespace {

// Adds images and samplers to the buffer fixture at fixed places in the user data. `Image` and
// `SamplerWords` build fresh composites on each call, so entries shared between accesses show that
// resources are matched by their descriptor words.
class ImagePatchingTest : public ResourcePatchingTest {
protected:
    /// Image descriptor words 0 to 7 at user data 0 to 7, sampler words at 8 to 11.
    void Descriptor(u32 type, u32 data_format, u32 number_format, u32 word3_low = 0xFAC,
                    u32 sampler_word0 = 0) {
        UserData({{1, (data_format << 20) | (number_format << 26)},
                  {2, 1023 | (511u << 14)},
                  {3, (type << 28) | word3_low},
                  {8, sampler_word0}});
    }
    Value Image() { return ir.ImageHandle(Sharp(0, 1, 2, 3), Sharp(4, 5, 6, 7)); }
    Value SamplerWords() { return Sharp(8, 9, 10, 11); }
    Value Vec(const F32& a, const F32& b, const F32& c, const F32& d) {
        return ir.CompositeConstruct(a, b, c, d);
    }
    /// The instruction the sample became (the one inserted before the old one).
    Inst* Sampled(Opcode op) {
        // Returns the first match in block order, or null if the opcode does not occur, so callers
        // check for null before they look at arguments.
        for (Inst& inst : *program.blocks[0]) {
            if (inst.GetOpcode() == op) {
                return &inst;
            }
        }
        return nullptr;
    }
};

TEST_F(ImagePatchingTest, OneTextureOneSamplerAndAWriteShareEntries) {
    Descriptor(9, 10, 0);
    const F32 u = ir.UndefF32();
    const Value address = Vec(u, u, u, u);
    ImageInstInfo flags{};
    ir.ImageSampleRaw(Image(), SamplerWords(), address, address, address, ir.Imm32(0.0f), flags);
    ir.ImageSampleRaw(Image(), SamplerWords(), address, address, address, ir.Imm32(0.0f), flags);
    const U32 zero = ir.Imm32(0u);
    // The write names the same image as the two samples, so it adds no second entry but marks the
    // shared one as written.
    ir.ImageWrite(Image(), ir.CompositeConstruct(zero, zero, zero, zero), U32{}, U32{}, address,
                  flags);
    Run();
    ASSERT_EQ(info.images.size(), 1u);
    EXPECT_EQ(info.images[0].is_written, 1u);
    EXPECT_EQ(info.samplers.size(), 1u);
    Inst* const sample = Sampled(Opcode::ImageSampleImplicitLod);
    ASSERT_NE(sample, nullptr);
    EXPECT_EQ(sample->Arg(0), Value{u32{0}});
    EXPECT_EQ(sample->Arg(1).Type(), Type::F32x2); // 2D: two coordinates
}

TEST_F(ImagePatchingTest, ArrayTypeWithoutArrayAddressingIsTwoD) {
    for (const bool is_array : {false, true}) {
        SCOPED_TRACE(is_array);
        Restart();
        // The descriptor has an array type in both rounds, and only the instruction's flag
        // differs. Without the flag the layer is dropped and two coordinates remain; with it there
        // are three.
        Descriptor(13, 10, 0);
        const F32 u = ir.UndefF32();
        ImageInstInfo flags{};
        flags.is_array = is_array ? 1 : 0;
        ir.ImageSampleRaw(Image(), SamplerWords(), Vec(u, u, u, u), Vec(u, u, u, u),
                          Vec(u, u, u, u), ir.Imm32(0.0f), flags);
        Run();
        Inst* const sample = Sampled(Opcode::ImageSampleImplicitLod);
        ASSERT_NE(sample, nullptr);
        EXPECT_EQ(sample->Arg(1).Type(), is_array ? Type::F32x3 : Type::F32x2);
    }
}

TEST_F(ImagePatchingTest, ReadAddressFollowsTheTypeAndTheArrayFlag) {
    struct Case {
        u32 type;
        bool is_array;
        u32 coords;                ///< components taken from the address, from its first
        std::optional<u32> sample; ///< the address component that is the sample index
    };
    // In the multisampled rows the sample index comes right after the coordinates. For type 15
    // with the array flag the coordinates are components 0 to 2 and the sample is component 3;
    // without the flag they are 0 and 1, and the sample moves down to 2.
    const Case cases[] = {
        {8, false, 1, {}},  {12, false, 1, {}}, {12, true, 2, {}},  {9, false, 2, {}},
        {13, false, 2, {}}, {13, true, 3, {}},  {10, false, 3, {}}, {11, true, 3, {}},
        {14, false, 2, 2},  {15, false, 2, 2},  {15, true, 3, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("type {} array {}", c.type, c.is_array));
        Restart();
        Descriptor(c.type, 10, 0);
        ImageInstInfo flags{};
        flags.is_array = c.is_array ? 1 : 0;
        // Components hold the distinct immediates 10 to 13, so a coordinate taken from the wrong
        // place gives a different number.
        const auto component = [](u32 i) { return Value{u32{10 + i}}; };
        const Value address = ir.CompositeConstruct(U32{component(0)}, U32{component(1)},
                                                    U32{component(2)}, U32{component(3)});
        Keep(ir.CompositeExtract(ir.ImageRead(Image(), address, U32{}, U32{}, flags), 0));
        Run();
        Inst* const read = Sampled(Opcode::ImageRead);
        ASSERT_NE(read, nullptr);
        const Value coords = read->Arg(1);
        // A single coordinate is passed as a bare scalar, not wrapped in a composite, so it has no
        // instruction to look into.
        if (c.coords == 1) {
            EXPECT_EQ(coords, component(0));
        } else {
            ASSERT_TRUE(coords.IsInst());
            ASSERT_EQ(coords.GetInst()->NumArgs(), c.coords);
            for (u32 i = 0; i < c.coords; ++i) {
                EXPECT_EQ(coords.GetInst()->Arg(i), component(i));
            }
        }
        if (c.sample) {
            EXPECT_EQ(read->Arg(3), component(*c.sample));
        } else {
            EXPECT_TRUE(read->Arg(3).IsEmpty());
        }
    }
}

TEST_F(ImagePatchingTest, OffsetCompareAndLevelZeroOrderTheComponents) {
    Descriptor(9, 4, 7); // Format32 Float
    // Three separate undefined values stand for the reference and the two coordinates. The
    // comparisons below tell them apart by instruction, so a swapped component would fail.
    const F32 z = ir.UndefF32();
    const F32 u = ir.UndefF32();
    const F32 v = ir.UndefF32();
    ImageInstInfo flags{};
    flags.has_offset = 1;
    flags.is_depth = 1;
    flags.force_level0 = 1;
    // The offset is a packed integer carried in a float component, hence the bit cast. Its 6-bit
    // fields at bits 0 and 8 are both 0x3F, which sign-extends to -1, or 0xFFFFFFFF as expected
    // below.
    const F32 offset = ir.Imm32(std::bit_cast<f32>(u32{0x3F3F}));
    // The address order is offset, reference, then coordinates. Forcing level 0 adds no address
    // component; it selects the explicit level opcode and supplies 0.0 as its level.
    ir.ImageSampleRaw(Image(), SamplerWords(), Vec(offset, z, u, v), Vec(z, z, z, z),
                      Vec(z, z, z, z), ir.Imm32(0.0f), flags);
    Run();
    Inst* const sample = Sampled(Opcode::ImageSampleDrefExplicitLod);
    ASSERT_NE(sample, nullptr);
    EXPECT_EQ(sample->Arg(2), Value{z});
    EXPECT_EQ(sample->Arg(3), Value{0.0f});
    Inst* const coords = sample->Arg(1).GetInst();
    EXPECT_EQ(coords->Arg(0), Value{u});
    EXPECT_EQ(coords->Arg(1), Value{v});
    Inst* const pair = sample->Arg(4).GetInst();
    EXPECT_EQ(pair->Arg(0), Value{u32{0xFFFFFFFF}});
    EXPECT_EQ(pair->Arg(1), Value{u32{0xFFFFFFFF}});
}

TEST_F(ImagePatchingTest, CompareWithDerivativesFailsTheShader) {
    Descriptor(9, 4, 7);
    const F32 z = ir.UndefF32();
    ImageInstInfo flags{};
    flags.is_depth = 1;
    flags.has_derivatives = 1;
    ir.ImageSampleRaw(Image(), SamplerWords(), Vec(z, z, z, z), Vec(z, z, z, z), Vec(z, z, z, z),
                      ir.Imm32(0.0f), flags);
    // Discovery accepts this sample; the combination is rejected only once patching rebuilds it.
    const SharpUseList list = ResourceDiscoverPass(program);
    EXPECT_EQ(ReportOf([&] { ResourcePatchingPass(info, list, profile); }),
              "Assertion Failed!\nDepth-compare sampling with derivatives is not supported");
}

TEST_F(ImagePatchingTest, StorageImageSelectorsAndConstantMip) {
    // Format5_6_5 with identity selectors (x=4, y=5, z=6, w=7): reads come back z, y, x, w.
    const u32 identity = 4 | (5 << 3) | (6 << 6) | (7 << 9);
    Descriptor(9, 16, 0, identity);
    const U32 zero = ir.Imm32(0u);
    ImageInstInfo flags{};
    const Value texel =
        ir.ImageRead(Image(), ir.CompositeConstruct(zero, zero, zero, zero), U32{}, U32{}, flags);
    Keep(ir.CompositeExtract(texel, 0));
    flags.has_lod = 1;
    const F32 one = ir.Imm32(1.0f);
    // For a 2D image the level follows the two coordinates, so the third component, 2, is the mip
    // level of the write.
    ir.ImageWrite(Image(), ir.CompositeConstruct(zero, zero, ir.Imm32(2u), zero), U32{}, U32{},
                  Vec(one, one, one, one), flags);
    Run();
    Inst* shuffle = nullptr;
    for (Inst& inst : *program.blocks[0]) {
        // Only the first shuffle is kept. The read comes before the write in the block, so that
        // one belongs to the read.
        if (inst.GetOpcode() == Opcode::CompositeShuffleF32x4 && shuffle == nullptr) {
            shuffle = &inst;
        }
    }
    ASSERT_NE(shuffle, nullptr);
    // The selector codes appear with x and z exchanged: 6, 5, 4, 7 in place of 4, 5, 6, 7.
    EXPECT_EQ(shuffle->Arg(2), Value{u32{6}});
    EXPECT_EQ(shuffle->Arg(3), Value{u32{5}});
    EXPECT_EQ(shuffle->Arg(4), Value{u32{4}});
    EXPECT_EQ(shuffle->Arg(5), Value{u32{7}});
    ASSERT_EQ(info.images.size(), 2u); // the write's constant mip makes its own entry
    EXPECT_EQ(info.images[1].mip_kind, Shader::MipKind::Constant);
    EXPECT_EQ(info.images[1].mip_level, 2u);
    Inst& write = program.blocks[0]->back();
    ASSERT_EQ(write.GetOpcode(), Opcode::ImageWrite);
    // The level has moved into the image entry, which already binds mip 2, so the instruction must
    // carry none.
    EXPECT_TRUE(write.Arg(2).IsEmpty());
}

// Without load and store at a level, an image read at a level other than a constant 0 and
// written takes one entry of one image per level for its read, its write with no level and its
// atomic; the read keeps its level, which picks the image. A read at the constant level 0, a
// read of an image never written and a device with load and store at a level keep the one
// entry of the whole image.
TEST_F(ImagePatchingTest, AWrittenImageReadAtALevelIsBoundOneImagePerLevel) {
    struct Case {
        const char* name;
        bool computed; ///< the read's level is computed, else the constant `level`
        u32 level;
        bool written;   ///< a write with no level and an atomic beside the read
        bool extension; ///< the device loads and stores at a level
        Shader::MipKind want;
    };
    using Shader::MipKind;
    constexpr Case cases[] = {
        {"computed", true, 0, true, false, MipKind::Runtime},
        {"constant 2", false, 2, true, false, MipKind::Runtime},
        {"constant 0", false, 0, true, false, MipKind::None},
        {"computed, never written", true, 0, false, false, MipKind::None},
        {"computed, with the extension", true, 0, true, true, MipKind::None},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Restart();
        // `Restart` leaves `profile` alone, so each case sets the capability itself; otherwise the
        // last case's setting would depend on the order of the table.
        profile.supports_image_load_store_lod = c.extension;
        Descriptor(9, 4, 4); // Format32 Uint
        const U32 zero = ir.Imm32(0u);
        // User data 20 lies beyond the image and sampler words, so the computed level is a value
        // the pass cannot reduce to a constant.
        const U32 level = c.computed ? Ud(20) : ir.Imm32(c.level);
        ImageInstInfo flags{};
        if (c.written) {
            ir.ImageWrite(Image(), ir.CompositeConstruct(zero, zero, zero, zero), U32{}, U32{},
                          Vec(ir.Imm32(1.0f), ir.Imm32(0.0f), ir.Imm32(0.0f), ir.Imm32(0.0f)),
                          flags);
            Keep(ir.ImageAtomicIAdd(Image(), ir.CompositeConstruct(zero, zero, zero, zero),
                                    ir.Imm32(1u), flags));
        }
        // Set only after the write and the atomic are emitted, so those two carry no level and the
        // read alone does. The read comes last, so the pass has to consider the whole set of uses
        // to choose the kind of entry.
        flags.has_lod = 1;
        Keep(ir.CompositeExtract(ir.ImageRead(Image(),
                                              ir.CompositeConstruct(zero, zero, level, zero), U32{},
                                              U32{}, flags),
                                 0));
        Run();
        ASSERT_EQ(info.images.size(), 1u);
        EXPECT_EQ(info.images[0].mip_kind, c.want);
        EXPECT_EQ(info.images[0].is_written, c.written ? 1u : 0u);
        Inst* const read = Sampled(Opcode::ImageRead);
        ASSERT_NE(read, nullptr);
        // Holds in all the cases, the constant level 0 included: the choice of entry never takes
        // the level away from the read.
        EXPECT_EQ(read->Arg(2), Value{level});
    }
}

// A multisampled image has one level: a store with the level 0 keeps the one view of the whole
// image, and any other level fails the shader, alike with and without load and store at a level.
TEST_F(ImagePatchingTest, AStoreWithALevelToAMultisampledImageTakesOnlyLevelZero) {
    for (const bool extension : {false, true}) {
        for (const u32 level : {0u, 2u}) {
            SCOPED_TRACE(fmt::format("level {}, {} load/store at a level", level,
                                     extension ? "with" : "without"));
            Restart();
            profile.supports_image_load_store_lod = extension;
            Descriptor(14, 4, 4); // 2D multisampled, Format32 Uint
            const U32 zero = ir.Imm32(0u);
            ImageInstInfo flags{};
            flags.has_lod = 1;
            ir.ImageWrite(
                Image(), ir.CompositeConstruct(zero, zero, ir.Imm32(level), zero), U32{}, U32{},
                Vec(ir.Imm32(1.0f), ir.Imm32(0.0f), ir.Imm32(0.0f), ir.Imm32(0.0f)), flags);
            const SharpUseList list = ResourceDiscoverPass(program);
            const std::string report = ReportOf([&] { ResourcePatchingPass(info, list, profile); });
            // The level is a constant in both rounds, so the pass can judge it while patching.
            // Level 2 fails with the same text whether or not the device has the capability.
            if (level != 0) {
                EXPECT_EQ(report, "Unreachable code!\nEncountered a _mip instruction with MSAA "
                                  "image, and mipid is non-zero");
                // The entry checks below apply only to a pass that ran to its end. The next round
                // starts from a new program anyway.
                continue;
            }
            EXPECT_EQ(report, "<no report>");
            ASSERT_EQ(info.images.size(), 1u);
            EXPECT_EQ(info.images[0].mip_kind, Shader::MipKind::None);
            EXPECT_EQ(info.images[0].is_written, 1u);
        }
    }
}

TEST_F(ImagePatchingTest, FmaskSizeQueryBecomesItsFields) {
    Descriptor(9, 44, 0);
    const Value size = ir.ImageQueryDimension(Image(), ir.Imm32(0u), ir.Imm1(false), {});
    Keep(ir.CompositeExtract(size, 0));
    Run();
    // The query needs no texture, so no image is bound. The user data offset of the descriptor is
    // recorded instead, which keeps a trace of where the folded size came from.
    EXPECT_TRUE(info.images.empty());
    ASSERT_EQ(info.fmask_size_sources.size(), 1u);
    EXPECT_EQ(info.fmask_size_sources[0], 0u);
    // The last instruction is the one `Keep` emitted, with the kept value as argument 1. Following
    // it back through the extract reaches the composite that took the place of the query.
    const Inst& sink = program.blocks[0]->back();
    const Inst* const extract = sink.Arg(1).GetInst();
    const Inst* const fields = extract->Arg(0).GetInst();
    // The fields come back exactly as stored in word 2, 1023 and 511, with nothing added to them.
    EXPECT_EQ(fields->Arg(0), Value{u32{1023}});
    EXPECT_EQ(fields->Arg(1), Value{u32{511}});
}

} // namespace
} // namespace Test::IR
