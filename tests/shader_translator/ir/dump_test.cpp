/*
 * Checks the readable text made from IR programs: the instruction listing, the one-line form of
 * syntax list nodes, and the files that DumpProgram writes. The tests build small programs by hand
 * and compare whole texts, so a change to numbering, use counts or spacing shows up here. The
 * syntax node test supplies its own number maps, while the listing makes its numbers itself.
 */
#include "common/path_util.h"
#include "shader_translator/profile.h"
#include "ir_fixture.h"
#include "shader_translator/ir/microinstruction.h"
#include "support/test_env.h"
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace Test::IR {
namespace {

class DumpTest : public IrTest {
protected:
    // The root member is already constructed when this body runs, so its path is valid here, and
    // dump files land in the temporary directory.
    DumpTest() { Common::FS::SetUserRoot(root.Path()); }
    std::filesystem::path Dir() const {
        return Common::FS::GetUserPath(Common::FS::PathType::ShaderDir) / "dumps";
    }
    static std::string Read(const std::filesystem::path& path) {
        // A file that cannot be opened yields an empty string rather than an error.
        std::ifstream file{path};
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

    TempDir root;
};

TEST_F(DumpTest, NumbersTypesAndFlagsAsWritten) {
    Block* const b0 = NewBlock();
    Block* const b1 = NewBlock();
    b0->AddBranch(b1);
    IREmitter ir0{*b0, b0->end()};
    IREmitter ir1{*b1, b1->end()};
    // A forward reference: the first argument names an instruction made later.
    Inst* const later = b1->PrependNewInst(b1->end(), Opcode::UndefU32);
    // Eight uses are expected for this sum: one by the register write, one by the next add, four
    // by the composite, one by the buffer read and one by the phi. Its operand prints as %4
    // although it is defined in the second block, because numbers follow the first appearance in
    // the text.
    const U32 sum = ir0.Inst<U32>(Opcode::IAdd32, Value{later}, ir0.Imm32(4u));
    ir0.SetScalarReg(ScalarReg{4}, sum);
    // Operand types are not checked on insertion, so the float stays and the dump marks it.
    ir0.Inst(Opcode::IAdd32, Value{1.0f}, sum);
    const U32 rc = ir0.ReadConstBuffer(ir0.CompositeConstruct(sum, sum, sum, sum), sum);
    // The 0x12 placed from bit 48 up prints as flatbuf_off_dw=0x12, and bit 24 prints as
    // sharp_source=true.
    rc.GetInst()->SetFlags((u64{0x12} << 48) | (u64{1} << 24));
    Inst* const phi = b1->PrependNewInst(b1->begin(), Opcode::Phi);
    // A phi keeps its result type in its flags, since its opcode has no fixed one.
    phi->SetFlags(u64{static_cast<u32>(Type::U32)});
    phi->SetTag(RegTag{RegKind::Sgpr, 4, Type::Void});
    phi->AddPhiOperand(b0, sum);
    ir1.SetVirtualRegister(VirtualReg{3, Type::U32}, Value{phi});
    ir1.Inst(Opcode::Void);
    const std::string dump = Dump();
    EXPECT_EQ(
        Strip(dump),
        "Block $0 predecessors []\n"
        "%3     = IAdd32 %4, #4 (uses: 8)\n"
        "         SetScalarRegister SGPR4, %3\n"
        "%5     = IAdd32 #1<type error: F32 != U32>, %3 (uses: 0)\n"
        "%6     = CompositeConstructU32x4 %3, %3, %3, %3 (uses: 1)\n"
        "%7     = ReadConstBuffer (sharp_source=true, flatbuf_off_dw=0x12)  %6, %3 (uses: 0)\n"
        "\n"
        "Block $1 predecessors [$0]\n"
        "%8     = Phi [ %3, {Block $0} ] (uses: 1) (tag: SGPR4) (scc0)\n"
        "%4     = UndefU32 (uses: 1)\n"
        "         SetVirtualRegister REG3_U32, %8\n"
        "         Void\n"
        "\n");
    // Sequence numbers stand for the addresses: the same program dumps the same.
    EXPECT_EQ(dump.substr(0, dump.find('\n', 30)), Dump().substr(0, dump.find('\n', 30)));
    EXPECT_NE(dump.find("[0000000000000000] %3"), std::string::npos) << dump;
}

TEST_F(DumpTest, SyntaxListNodesIncludingUnnumberedOnes) {
    Block* const b0 = NewBlock();
    Block* const b1 = NewBlock();
    IREmitter ir{*b0, b0->end()};
    const U1 cond = ir.ConditionRef(ir.GetScc());
    BlockNumbers blocks{{b0, 0}, {b1, 1}};
    InstNumbers insts{{cond.GetInst(), 7}};
    using NodeType = AbstractSyntaxNode::Type;
    // The callback has to fill the member of data that belongs to the given type.
    const auto node = [](NodeType type, auto fill) {
        AbstractSyntaxNode n{};
        n.type = type;
        fill(n.data);
        return n;
    };
    // This block is absent from the number map, so the Loop case prints $<unknown block> for it
    // instead of failing.
    Block orphan{pools.inst_pool};
    struct Case {
        AbstractSyntaxNode node;
        const char* want;
    };
    const Case cases[] = {
        {node(NodeType::Block, [&](auto& d) { d.block = b1; }), "Block: $1"},
        {node(NodeType::If,
              [&](auto& d) {
                  d.if_node = {cond, b0, b1};
              }),
         "If: cond = %7, body = $0, merge = $1"},
        {node(NodeType::EndIf, [&](auto& d) { d.end_if.merge = b1; }), "EndIf: merge = $1"},
        {node(NodeType::Loop,
              [&](auto& d) {
                  d.loop = {b0, b1, &orphan};
              }),
         "Loop: body = $0, continue = $1, merge = $<unknown block>"},
        {node(NodeType::Repeat,
              [&](auto& d) {
                  d.repeat = {ir.Imm1(true), b0, b1};
              }),
         "Repeat: cond = #true, header = $0, merge = $1"},
        {node(NodeType::Break,
              [&](auto& d) {
                  d.break_node = {ir.Imm1(false), b1, b0};
              }),
         "Break: cond = #false, merge = $1, skip = $0"},
        {node(NodeType::Return, [](auto&) {}), "Return"},
        {node(NodeType::Unreachable, [](auto&) {}), "Unreachable"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DumpASLNode(c.node, blocks, insts), c.want);
    }
    EXPECT_EQ(ReportOf([&] {
                  (void)DumpASLNode(node(static_cast<NodeType>(9), [](auto&) {}), blocks, insts);
              }),
              "Unreachable code!\n");
}

TEST_F(DumpTest, FilesOnlyWhenTheSwitchIsOn) {
    NewBlock();
    IREmitter ir{*program.blocks[0]};
    ir.Barrier();
    info.stage = Shader::HwStage::Compute;
    info.pgm_hash = 0xABCDEF;
    Shader::Profile profile;
    DumpProgram(program, info, profile, "pre-res-patch.");
    EXPECT_FALSE(std::filesystem::exists(Dir()));

    profile.dump_shaders = true;
    DumpProgram(program, info, profile, "");
    DumpProgram(program, info, profile, "pre-res-patch.");
    // The phase text brings its own trailing dot, so an empty phase leaves just the stage, the
    // hash padded to sixteen hex digits and the extension.
    const auto final_file = Dir() / "cs_0x0000000000abcdef.irprogram.txt";
    EXPECT_EQ(Read(final_file), DumpProgramText(program));
    EXPECT_TRUE(std::filesystem::exists(Dir() / "cs_0x0000000000abcdef.asl.txt"));
    EXPECT_TRUE(
        std::filesystem::exists(Dir() / "cs_0x0000000000abcdef.pre-res-patch.irprogram.txt"));
    EXPECT_NE(Read(final_file).find("         Barrier"), std::string::npos);
}

} // namespace
} // namespace Test::IR
