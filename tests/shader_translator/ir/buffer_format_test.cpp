/*
 * Checks how LowerBufferFormatInsts turns formatted buffer loads and stores into raw accesses plus
 * unpacking, conversion and swizzling. The tests describe a buffer in info.buffers, emit an access
 * at index 100 into block 0, run the lowering and examine the result. In the first fixture the
 * format is known beforehand, from the descriptor's word 3 or the instruction's own flags. In the
 * second it is read while the shader runs, so the code is lowered first and a format word put in
 * afterwards.
 */
#include "ir_eval.h"
#include "pass_fixture.h"
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <vector>

namespace Test::IR {
namespace {

/// Descriptor word 3 of data format d, number format n and selectors x, y, z, w.
constexpr u32 Word3(u32 d, u32 n, u32 x = 4, u32 y = 5, u32 z = 6, u32 w = 7) {
    // Three bits per selector, then the number format from bit 12 and the data format from bit 15.
    // Selectors 0 and 1 give constants and 4 to 7 the memory components x to w, so Word3(5, 0, 4,
    // 5, 0, 1) is 4 + 40 + 512 + 163840 = 164396.
    return x | (y << 3) | (z << 6) | (w << 9) | (n << 12) | (d << 15);
}

class BufferFormatTest : public IrPassTest {
protected:
    BufferFormatTest() { NewBlock(); }

    /// Buffer 0 with word 3 inline.
    void Descriptor(u32 word3) {
        // Cleared first so that the new description is binding 0 however often a test calls this.
        info.buffers.clear();
        Shader::BufferResource buffer{};
        buffer.source = Shader::SharpSource::WordByWord;
        buffer.inline_words = {0x1000, 0, 64, word3};
        info.buffers.push_back(buffer);
    }
    Inst* Load(BufferInstInfo flags = {}) {
        const Value loaded = At(0).LoadBufferFormat(Value{u32{0}}, Value{u32{100}}, flags);
        Sink(0, At(0).BitCastU32F32(F32{At(0).CompositeExtract(loaded, 0)}));
        return loaded.GetInst();
    }
    void Store(BufferInstInfo flags = {}) {
        IREmitter ir = At(0);
        const Value data =
            ir.CompositeConstruct(ir.Imm32(0.25f), ir.Imm32(0.5f), ir.Imm32(0.75f), ir.Imm32(1.0f));
        ir.StoreBufferFormat(Value{u32{0}}, Value{u32{100}}, data, flags);
    }
    std::string Run() {
        return RunPass([&](Program& p) { LowerBufferFormatInsts(p, info); });
    }
    /// The line of the dump that holds text.
    static std::string Line(const std::string& dump, const std::string& text) {
        const std::size_t at = dump.find(text);
        if (at == std::string::npos) {
            return "<none>";
        }
        // Without an earlier newline rfind gives npos, and adding 1 wraps it to 0, so a match in
        // the first line still starts at the beginning of the dump.
        const std::size_t start = dump.rfind('\n', at) + 1;
        return dump.substr(start, dump.find('\n', at) - start);
    }
    static BufferInstInfo Typed(u32 data_format, u32 number_format) {
        BufferInstInfo flags{};
        // With is_format set, the lowering takes the format from these flags and not from word 3,
        // as the typed 8 case shows with a descriptor whose own data format is 0.
        flags.is_format = 1;
        flags.data_format = data_format;
        flags.number_format = number_format;
        return flags;
    }
};

TEST_F(BufferFormatTest, LoadsUnpackConvertAndSwizzleByTheirFormat) {
    struct Case {
        const char* name;
        u32 word3;
        BufferInstInfo flags;
        std::vector<std::string> lines; ///< texts the dump must hold, in order
    };
    // In the expected shuffles, indices 4 to 7 pick from the unpacked vector, and 0 and 1 give the
    // constants. A format whose unpack instruction has another component order is corrected in
    // these indices: 10_10_10_2 reads its selector list 6, 5, 4, 7 from the back, giving 7, 4, 5,
    // 6, and 11_11_10 exchanges 4 and 6.
    const std::vector<Case> cases = {
        {"16_16 unorm, selectors x y 0 1",
         Word3(5, 0, 4, 5, 0, 1),
         {},
         {"LoadBufferU32 #0, #100", "UnpackUnorm2x16", "CompositeShuffleF32x4 %",
          ", #4, #5, #0, #1"}},
        {"typed 8: w repeats x",
         Word3(0, 0),
         Typed(1, 0),
         {"LoadBufferU8 #0, #100", "ConvertU32U8", "UnpackUnorm4x8", ", #4, #5, #6, #4"}},
        {"2_10_10_10 as written",
         Word3(9, 0, 6, 5, 4, 7),
         {},
         {"LoadBufferU32 #0, #100", "UnpackUnorm2_10_10_10", ", #6, #5, #4, #7"}},
        {"10_10_10_2 reverses its selectors",
         Word3(8, 0, 6, 5, 4, 7),
         {},
         {"UnpackUnorm2_10_10_10", ", #7, #4, #5, #6"}},
        {"11_11_10 trades x and z", Word3(7, 7), {}, {"UnpackUfloat10_11_11", ", #6, #5, #4, #7"}},
        {"32_32 unorm: two dwords over 2^32",
         Word3(11, 0, 4, 5, 0, 1),
         {},
         {"LoadBufferF32x2 #0, #100", "ConvertF32U32", "FPDiv32 %", ", #4294967300",
          "ConvertF32U32", "FPDiv32", ", #4, #5, #0, #1"}},
        {"16_16_16_16 snorm-nz: signed halves, kind 5 on each",
         Word3(12, 6),
         {},
         {"LoadBufferU32x2 #0, #100", "UnpackSint2x16", "UnpackSint2x16", "FPDiv32", "FPDiv32",
          "FPDiv32", ", #65535", ", #4, #5, #6, #7"}},
    };
    for (const Case& c : cases) {
        program.blocks.clear();
        NewBlock();
        Descriptor(c.word3);
        Load(c.flags);
        const std::string dump = Run();
        std::size_t at = 0;
        // The search resumes behind each match, so a text listed twice, such as UnpackSint2x16,
        // must occur twice.
        for (const std::string& text : c.lines) {
            const std::size_t found = dump.find(text, at);
            ASSERT_NE(found, std::string::npos) << c.name << ": " << text << "\n" << dump;
            at = found + text.size();
        }
        EXPECT_EQ(dump.find("LoadBufferFormatF32"), std::string::npos) << c.name;
    }
}

TEST_F(BufferFormatTest, StoresUndoTheSwizzleBeforePacking) {
    // A store needs the inverse mapping. Selector x names memory y and selector y names memory x,
    // so memory x takes component y (#5) and memory y takes component x (#4).
    Descriptor(Word3(10, 0, 5, 4, 6, 7));
    Store();
    std::string dump = Run();
    EXPECT_NE(Line(dump, "CompositeShuffleF32x4"), "<none>");
    EXPECT_NE(Line(dump, "CompositeShuffleF32x4").find(", #5, #4, #6, #7"), std::string::npos)
        << dump;
    EXPECT_NE(dump.find("PackUnorm4x8"), std::string::npos) << dump;
    EXPECT_NE(dump.find("StoreBufferU32 #0, #100, %"), std::string::npos) << dump;

    program.blocks.clear();
    NewBlock();
    // Both x and y name memory x here; the first of them wins, hence #4.
    Descriptor(Word3(10, 0, 4, 4, 0, 1));
    Store();
    dump = Run();
    // Memory y is named by no selector: 0.0.
    EXPECT_NE(Line(dump, "CompositeShuffleF32x4").find(", #4, #0, #0, #0"), std::string::npos)
        << dump;
}

TEST_F(BufferFormatTest, NullDescriptorLoadsZerosAndDropsStores) {
    Descriptor(0);
    // The pointer is kept because the pass voids the load in place and gives its users a constant
    // vector, so the instruction itself has to be asked for its opcode.
    Inst* const load = Load();
    Store();
    const std::string dump = Run();
    EXPECT_EQ(load->GetOpcode(), Opcode::Void);
    EXPECT_NE(dump.find("CompositeConstructF32x4 #0, #0, #0, #0"), std::string::npos) << dump;
    EXPECT_EQ(dump.find("StoreBuffer"), dump.rfind("StoreBufferU32 #0, #0")) << dump;
}

TEST_F(BufferFormatTest, FormatsWithoutALoweringFailTheShader) {
    const auto report = [&](u32 word3, BufferInstInfo flags = {}) {
        program.blocks.clear();
        NewBlock();
        Descriptor(word3);
        Load(flags);
        // The load takes only immediates, so nothing is emitted ahead of it and it is the block's
        // first instruction.
        Inst& inst = program.blocks[0]->front();
        return ReportOf([&] { LowerBufferFormatInst(*program.blocks[0], inst, info); });
    };
    EXPECT_EQ(report(Word3(15, 7)), "Unreachable code!\nUnsupported buffer data format: 15");
    EXPECT_EQ(report(Word3(4, 6)), "Unreachable code!\ndata_fmt = 4");
    EXPECT_EQ(report(Word3(14, 1)), "Assertion Failed!\n");
    // The flags decide the format here, so the zero descriptor word does not turn the load into
    // zeros as in the null descriptor test.
    EXPECT_EQ(report(0, Typed(15, 0)), "Unreachable code!\nUnsupported buffer data format: 15");

    // A handle the resource patching never turned into a binding index.
    program.blocks.clear();
    NewBlock();
    Descriptor(Word3(4, 7));
    IREmitter ir = At(0);
    const Value words = ir.CompositeConstruct(ir.Imm32(0u), ir.Imm32(0u), ir.Imm32(0u),
                                              ir.Imm32(Word3(4, 7)));
    Inst* const raw = ir.LoadBufferFormat(words, Value{u32{100}}, {}).GetInst();
    EXPECT_EQ(ReportOf([&] { LowerBufferFormatInst(*program.blocks[0], *raw, info); }),
              "Assertion Failed!\nLoadBufferFormatF32 through a buffer handle that is not a "
              "binding index");
    Inst* const far = ir.LoadBufferFormat(Value{u32{3}}, Value{u32{100}}, {}).GetInst();
    EXPECT_EQ(ReportOf([&] { LowerBufferFormatInst(*program.blocks[0], *far, info); }),
              "Assertion Failed!\nLoadBufferFormatF32 through buffer binding 3 of 1");
}

/// Run-time mode: the format word comes from user data at draw time.
class RuntimeBufferFormatTest : public BufferFormatTest {
protected:
    // ud_offsets begins with 6, so the descriptor's words are read from user data dword 6 onwards.
    // The base constructor has already opened the block when this runs.
    RuntimeBufferFormatTest() {
        info.live_descriptors = 1;
        Shader::BufferResource buffer{};
        buffer.source = Shader::SharpSource::UserData;
        buffer.ud_offsets = {6, 0, 0, 0};
        buffer.format_may_vary = 1;
        info.buffers.push_back(buffer);
        info.buffers.push_back(buffer);
    }
    /// Puts the format word w3 where the shader reads it.
    void SetFormatWord(u32 word3) {
        for (Block* const block : program.blocks) {
            for (Inst& inst : *block) {
                // The reads are emitted by the lowering, so this has an effect only after Run.
                // Turning them into immediates lets Eval work out the indices.
                if (inst.GetOpcode() == Opcode::ReadConst) {
                    inst.ReplaceUsesWith(Value{word3});
                }
            }
        }
    }
    /// The element indices of every raw access of opcode, in order.
    std::vector<u32> Addresses(Opcode op) {
        std::vector<u32> addresses;
        for (Inst& inst : *program.blocks[0]) {
            if (inst.GetOpcode() == op) {
                addresses.push_back(static_cast<u32>(Eval(inst.Arg(1))));
            }
        }
        return addresses;
    }
};

// Size of one element in dwords. The result 0 for formats 0 to 3 and 15 makes the allowed range in
// the test below empty, so any index other than 0x7FFFFFF0 fails there.
u32 ElementDwords(u32 data_format) {
    switch (data_format) {
    case 4:
    case 5:
    case 6:
    case 7:
    case 8:
    case 9:
    case 10:
        return 1;
    case 11:
    case 12:
        return 2;
    case 13:
        return 3;
    case 14:
        return 4;
    default:
        return 0;
    }
}

TEST_F(RuntimeBufferFormatTest, AccessesNeverLeaveTheElement) {
    for (u32 data_format = 0; data_format < 16; ++data_format) {
        for (const bool is_load : {true, false}) {
            program.blocks.clear();
            NewBlock();
            if (is_load) {
                Load();
            } else {
                Store();
            }
            Run();
            SetFormatWord(Word3(data_format, 7));
            const std::vector<u32> addresses =
                Addresses(is_load ? Opcode::LoadBufferF32 : Opcode::StoreBufferF32);
            // Four raw accesses are emitted whatever the format, since the format word is unknown
            // during lowering and the largest element has four dwords.
            ASSERT_EQ(addresses.size(), 4u);
            // A set, so that accesses sharing a dword count once and its size tells how many
            // dwords of the element were reached.
            std::set<u32> inside;
            for (const u32 address : addresses) {
                if (address != 0x7FFFFFF0u) {
                    EXPECT_GE(address, 100u) << data_format;
                    EXPECT_LT(address, 100u + ElementDwords(data_format)) << data_format;
                    inside.insert(address);
                }
            }
            // Loads decode the dword formats but 10_11_11 and the 2_10_10_10 pair; stores the
            // 32-bit-component formats.
            const bool decoded = is_load ? (data_format == 4 || data_format == 5 ||
                                            (data_format >= 10 && data_format <= 14))
                                         : (data_format == 4 || data_format == 11 ||
                                            data_format == 13 || data_format == 14);
            EXPECT_EQ(inside.size(), decoded ? ElementDwords(data_format) : 0u)
                << data_format << (is_load ? " load" : " store");
        }
    }
    // Sixteen loads and sixteen stores have gone through the same info, so these fields are not
    // running counts: lowering again leaves them at 1.
    EXPECT_EQ(info.dynamic_format_loads, 1u);
    EXPECT_EQ(info.dynamic_format_stores, 1u);
}

TEST_F(RuntimeBufferFormatTest, TheFormatWordComesFromItsUserDataDword) {
    Load();
    Run();
    for (const Inst& inst : *program.blocks[0]) {
        if (inst.GetOpcode() == Opcode::ReadConst) {
            EXPECT_TRUE(HasFlatbufSlot(inst.Flags()));
            // Word 3 of a descriptor that starts at dword 6: 6 + 3 = 9.
            EXPECT_EQ(FlatbufSlot(inst.Flags()), 9u);
        }
    }
}

} // namespace
} // namespace Test::IR
