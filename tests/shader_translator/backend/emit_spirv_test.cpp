/*
 * Builds small IR programs by hand, translates them to SPIR-V and checks the result with the
 * validator and by searching the disassembly. A test creates blocks and instructions, then lists
 * those blocks in program.syntax_list, whose order has to spell out the same control flow as the
 * edges between the blocks. Build passes the program to BuildModule together with the fixture's
 * profile, runtime info and bindings. The last test turns this round: its programs are malformed,
 * and the text of the failure is what gets compared.
 */
#include <string>
#include <gtest/gtest.h>
#include "shader_translator/backend/spirv/emit_spirv.h"
#include "shader_translator/ir/ir_fixture.h"
#include "support/spirv_check.h"

namespace Test::IR {
namespace {

using Shader::Backend::Bindings;
using Shader::Backend::SPIRV::BuildModule;
using Node = AbstractSyntaxNode;

class EmitSpirvTest : public IrTest {
protected:
    EmitSpirvTest() {
        info.l_stage = Shader::SwStage::Compute;
        info.stage = Shader::HwStage::Compute;
        // Wider than 32 bits, so the OpString check in the first test would fail if the upper
        // digits were dropped.
        info.pgm_hash = 0xABCDEF0123ull;
        runtime.l_stage = Shader::SwStage::Compute;
        runtime.stage = Shader::HwStage::Compute;
        runtime.compute.workgroup_size = {64, 1, 1};
    }

    // The type tells which member of data is filled in, so the two have to be set together.
    Node BlockNode(Block* block) {
        Node node;
        node.type = Node::Type::Block;
        node.data.block = block;
        return node;
    }
    Node Simple(Node::Type type) {
        Node node;
        node.type = type;
        return node;
    }
    /// cond ? (body) : skip, merging in `merge`, with a phi of (skip value, body value).
    Inst* AddPhi(Block* merge, Type type, std::initializer_list<std::pair<Block*, Value>> ops) {
        // Inserting at the front keeps phis ahead of the block's other instructions, as SPIR-V
        // requires. A second call puts its phi before the first one.
        Inst* const phi = merge->PrependNewInst(merge->begin(), Opcode::Phi);
        // The opcode does not say what type a phi yields, so the type is stored in the flags.
        phi->SetFlags(u64{static_cast<u32>(type)});
        for (const auto& [block, value] : ops) {
            phi->AddPhiOperand(block, value);
        }
        return phi;
    }

    // Takes the fixture's state as it stands at the call, so blocks, syntax_list and any profile
    // changes must be finished first.
    std::vector<u32> Build() {
        return BuildModule(profile, runtime, program, bindings);
    }

    Shader::Profile profile;
    Shader::RuntimeInfo runtime{};
    Bindings bindings;
};

TEST_F(EmitSpirvTest, StructuredIfWithPhiValidates) {
    // entry -> straight -> (if cond) body -> merge(phi), with the phi in the fourth block so the
    // patch cursor has to step over blocks without phis.
    Block* const entry = NewBlock();
    Block* const straight = NewBlock();
    Block* const body = NewBlock();
    Block* const merge = NewBlock();
    // The numbers are block positions in the order of the NewBlock calls: 1 (straight) goes to 2
    // (body) and to 3 (merge), and body falls through to merge.
    Edges({{0, 1}, {1, 2}, {1, 3}, {2, 3}});
    IREmitter ir{*straight, straight->end()};
    const U1 cond = ir.ConditionRef(ir.Imm1(true));
    // Nothing uses these three results. They are there for the OpUndef checks on each integer
    // width below.
    ir.Inst(Opcode::UndefU64);
    ir.Inst(Opcode::UndefU8);
    ir.Inst(Opcode::UndefU16);
    AddPhi(merge, Type::U32, {{straight, Value{5u}}, {body, Value{7u}}});
    // The body's value is the condition itself. It is defined in straight, the sole predecessor of
    // body, so it is available on that edge.
    AddPhi(merge, Type::U1, {{straight, Value{false}}, {body, Value{cond}}});
    Node if_node;
    if_node.type = Node::Type::If;
    if_node.data.if_node = {cond, body, merge};
    Node end_if;
    end_if.type = Node::Type::EndIf;
    end_if.data.end_if.merge = merge;
    // If follows the block that computes its condition, and EndIf closes the body before the merge
    // block is listed.
    program.syntax_list = {BlockNode(entry), BlockNode(straight), if_node,     BlockNode(body),
                           end_if,           BlockNode(merge),    Simple(Node::Type::Return)};
    const auto words = Build();
    // An assertion rather than an expectation, so the text checks are skipped when the module is
    // invalid.
    ASSERT_EQ(::Test::ValidateSpirv(words), "");
    const std::string text = ::Test::DisassembleSpirv(words);
    EXPECT_NE(text.find("OpString \"0xabcdef0123\""), std::string::npos) << text;
    // The program uses no 16-bit or 64-bit floats, so neither type may be declared.
    EXPECT_EQ(text.find("OpTypeFloat 16"), std::string::npos) << text;
    EXPECT_EQ(text.find("OpTypeFloat 64"), std::string::npos) << text;
    EXPECT_NE(text.find("LocalSize 64 1 1"), std::string::npos) << text;
    EXPECT_NE(text.find("OpUndef %u64_id"), std::string::npos) << text;
    EXPECT_NE(text.find("OpUndef %u8_id"), std::string::npos) << text;
    EXPECT_NE(text.find("OpUndef %u16_id"), std::string::npos) << text;
    // The condition's id stands for both the branch and the phi's value from the body.
    EXPECT_NE(text.find("OpPhi %u32_id"), std::string::npos) << text;
}

TEST_F(EmitSpirvTest, LoopWithBackEdgePhiValidates) {
    // entry -> header(loop) -> body -> continue(repeat) -> header | merge
    Block* const entry = NewBlock();
    Block* const header = NewBlock();
    Block* const body = NewBlock();
    Block* const cont = NewBlock();
    Block* const merge = NewBlock();
    // Block 3 (cont) has two ways out: back to the header, 1, or on to the merge block, 4.
    Edges({{0, 1}, {1, 2}, {2, 3}, {3, 1}, {3, 4}});
    IREmitter ir{*cont, cont->end()};
    const U1 again = ir.ConditionRef(ir.Imm1(false));
    Inst* const phi = AddPhi(header, Type::U32, {{entry, Value{0u}}});
    // On the back edge the phi keeps its own value, so this operand can only be added once the phi
    // exists. It also names cont, which is listed after the header, so the phi is met before that
    // block has been emitted.
    phi->AddPhiOperand(cont, Value{phi});
    Node loop;
    loop.type = Node::Type::Loop;
    loop.data.loop = {body, cont, merge};
    Node repeat;
    repeat.type = Node::Type::Repeat;
    repeat.data.repeat = {again, header, merge};
    // Loop comes after the header block and Repeat after the continue block, whose condition it
    // tests.
    program.syntax_list = {BlockNode(entry), BlockNode(header), loop,
                           BlockNode(body),  BlockNode(cont),   repeat,
                           BlockNode(merge), Simple(Node::Type::Return)};
    const auto words = Build();
    ASSERT_EQ(::Test::ValidateSpirv(words), "");
}

TEST_F(EmitSpirvTest, BrokenProgramsAreReports) {
    // The name in what only labels a failure, make fills the empty program, and message is a piece
    // of the expected report.
    struct Case {
        const char* what;
        std::function<void()> make;
        const char* message;
    };
    const Case cases[] = {
        {"forward condition",
         [this] {
             Block* const b = NewBlock();
             Inst* const later = b->PrependNewInst(b->end(), Opcode::UndefU1);
             // Inserted at the start, the ConditionRef lands ahead of the UndefU1 it reads, so its
             // operand is not yet defined when it is reached.
             b->PrependNewInst(b->begin(), Opcode::ConditionRef, {Value{later}});
         },
         "Forward identity declaration"},
        {"phi of F16",
         [this] {
             Block* const a = NewBlock();
             Block* const b = NewBlock();
             a->AddBranch(b);
             AddPhi(b, Type::F16, {{a, Value::F16Bits(0)}});
         },
         "Phi node type F16"},
        {"U16 immediate",
         [this] {
             Block* const b = NewBlock();
             b->PrependNewInst(b->end(), Opcode::ConditionRef, {Value{u16{3}}});
         },
         "Immediate type U16"},
        {"hardware register", [this] {
             Block* const b = NewBlock();
             b->PrependNewInst(b->end(), Opcode::GetScc);
         },
         "Unreachable instruction"},
    };
    for (const Case& c : cases) {
        // The cases share one fixture, so the blocks and nodes of the previous case have to go
        // before make runs.
        program.blocks.clear();
        program.syntax_list.clear();
        c.make();
        for (Block* block : program.blocks) {
            program.syntax_list.push_back(BlockNode(block));
        }
        program.syntax_list.push_back(Simple(Node::Type::Return));
        const std::string report = ReportOf([&] { Build(); });
        EXPECT_NE(report.find(c.message), std::string::npos) << c.what << ": " << report;
    }
}

} // namespace
} // namespace Test::IR
