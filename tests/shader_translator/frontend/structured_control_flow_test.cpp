/*
 * Checks the syntax list that control flow structuring builds from the blocks of sample programs.
 * CheckNesting walks a list once and returns the first broken rule as text, so an empty string
 * means success; it is applied to every available program and again in the tests of branches and
 * loops. Those tests go through Structured, which stops after the structuring steps, so that goto
 * variables and condition references are still there to inspect.
 */
#include "gcn_programs.h"
#include "translate_test_support.h"
#include <algorithm>
#include <gtest/gtest.h>
#include <unordered_set>

namespace Shader::Gcn {
namespace {

using Node = IR::AbstractSyntaxNode;
using Test::LoadProgram;
using Test::PassesNamed;
using Test::ProgramNames;
using Test::Translation;

/// Empty when the list is well nested: If/EndIf and Loop/Repeat pair up with the same merge,
/// breaks stand inside loops, every block appears once and the list starts with a block. The
/// condition of an If, Break or Repeat is computed in the block listed last before it (the
/// block the node ends), and a break skips to another block than its own.
std::string CheckNesting(const IR::AbstractSyntaxList& list) {
    if (list.empty() || list.front().type != Node::Type::Block) {
        return "the list does not start with a block";
    }
    // Stack of the If and Loop nodes not yet closed. The pointers refer to elements of the list,
    // which stays unchanged during the walk.
    std::vector<const Node*> open;
    std::unordered_set<const IR::Block*> seen;
    const IR::Block* last_block = nullptr;
    // An immediate condition belongs to no block and is accepted anywhere; otherwise the
    // instruction's parent has to be the latest block in the list.
    const auto in_last_block = [&](const IR::U1& cond) {
        return cond.IsImmediate() || cond.GetInst()->GetParent() == last_block;
    };
    // Counted apart from the stack because a Break may stand inside an If within the loop: after
    // Loop, If the top of the stack is the If, yet a Break is legal.
    u32 loops = 0;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const Node& node = list[i];
        const std::string at = " at node " + std::to_string(i);
        switch (node.type) {
        case Node::Type::Block:
            // insert reports false for a block already seen, which is how duplicates are found.
            if (!seen.insert(node.data.block).second) {
                return "block emitted twice" + at;
            }
            last_block = node.data.block;
            break;
        case Node::Type::If:
            if (!in_last_block(node.data.if_node.cond)) {
                return "If condition outside the block before it" + at;
            }
            open.push_back(&node);
            break;
        case Node::Type::Loop:
            open.push_back(&node);
            ++loops;
            break;
        case Node::Type::EndIf:
            // The empty test has to come first, since back() on an empty vector is undefined.
            // Comparing with the top alone also rejects crossed constructs: in Loop, If, Repeat
            // the top is the If, so the Repeat is reported.
            if (open.empty() || open.back()->type != Node::Type::If ||
                open.back()->data.if_node.merge != node.data.end_if.merge) {
                return "EndIf without its If" + at;
            }
            open.pop_back();
            break;
        case Node::Type::Repeat:
            if (open.empty() || open.back()->type != Node::Type::Loop ||
                open.back()->data.loop.merge != node.data.repeat.merge) {
                return "Repeat without its Loop" + at;
            }
            // A loop's condition is tested at its end, so it is compared with the last block of
            // the body and not with the block before the Loop node.
            if (!in_last_block(node.data.repeat.cond)) {
                return "Repeat condition outside the block before it" + at;
            }
            open.pop_back();
            --loops;
            break;
        case Node::Type::Break:
            if (loops == 0) {
                return "Break outside a loop" + at;
            }
            if (!in_last_block(node.data.break_node.cond)) {
                return "Break condition outside the block before it" + at;
            }
            if (node.data.break_node.skip == last_block) {
                return "Break skipping to its own block" + at;
            }
            break;
        // Other nodes, such as Return, neither open nor close anything.
        default:
            break;
        }
    }
    // Anything left on the stack was opened and never closed.
    return open.empty() ? std::string{} : "unclosed If or Loop";
}

// Reduces the list to its node types so that tests can compare whole sequences or count one kind.
std::vector<Node::Type> Types(const IR::AbstractSyntaxList& list) {
    std::vector<Node::Type> types;
    for (const Node& node : list) {
        types.push_back(node.type);
    }
    return types;
}

/// The opcode of the value a ConditionRef stands for.
IR::Opcode CondOpcode(const IR::U1& ref) {
    // Looks through the reference to the value that decides the branch. The reference itself must
    // be an instruction; an immediate behind it has no opcode and is reported as Void.
    const IR::Value arg = ref.GetInst()->Arg(0);
    return arg.IsImmediate() ? IR::Opcode::Void : arg.GetInst()->GetOpcode();
}

/// Translates the program with only the steps that make blocks and structure them.
struct Structured {
    explicit Structured(const char* name)
        : result{TranslateProgram(
              LoadProgram(name), t.pools, t.info, t.runtime_info, t.profile,
              Shader::Test::WithoutInstructions(
                  {"translate blocks", "reset block state", "structure control flow"}))} {
        // ASSERT_TRUE returns from the function and cannot be used in a constructor, so a failure
        // is only recorded here. Each test has to assert result.Ok() itself before it calls
        // List(), which dereferences the program.
        EXPECT_TRUE(result.Ok()) << result.error;
    }
    [[nodiscard]] const IR::AbstractSyntaxList& List() const { return result.program->syntax_list; }

    // Must stay declared before result: members are initialised in declaration order, and the
    // translation that fills result uses the pools and infos in here.
    Translation t;
    TranslationResult result;
};

TEST(StructuredControlFlowTest, EveryProgramGivesAWellNestedList) {
    for (const std::string& name : ProgramNames()) {
        SCOPED_TRACE(name);
        Translation t;
        const std::vector<u32> code = LoadProgram(name);
        const TranslationResult result = TranslateProgram(
            code, t.pools, t.info, t.runtime_info, t.profile, Shader::Test::WithoutInstructions());
        ASSERT_TRUE(result.Ok()) << result.error;
        EXPECT_EQ(CheckNesting(result.program->syntax_list), "");
        // CheckNesting has shown that no block is listed twice, so a block dropped from the list
        // would make these counts differ.
        EXPECT_EQ(result.program->blocks.size(),
                  static_cast<std::size_t>(
                      std::ranges::count(Types(result.program->syntax_list), Node::Type::Block)));
    }
}

TEST(StructuredControlFlowTest, StraightCodeEndsInAReturnBlock) {
    const Structured s{"straight"};
    ASSERT_TRUE(s.result.Ok());
    const IR::AbstractSyntaxList& list = s.List();
    ASSERT_EQ(Types(list), (std::vector{Node::Type::Block, Node::Type::Block, Node::Type::Return}));
    const IR::Block* exit = list[1].data.block;
    // The size is asserted first because begin() of an empty block could not be dereferenced. The
    // exit block holds the epilogue and nothing else.
    ASSERT_EQ(exit->size(), 1u);
    EXPECT_EQ(exit->begin()->GetOpcode(), IR::Opcode::Epilogue);
    // The goto variable of the only label is cleared at the start of the first block.
    const IR::Block* first = list[0].data.block;
    EXPECT_EQ(first->begin()->GetOpcode(), IR::Opcode::SetGotoVariable);
    EXPECT_EQ(first->ImmSuccessors().size(), 1u);
    EXPECT_EQ(first->ImmSuccessors()[0], exit);
}

// A taken forward branch jumps over the code that follows it. That code becomes the body of the
// If, so it must run when the branch condition is false, hence the LogicalNot.
TEST(StructuredControlFlowTest, ForwardBranchBecomesAnIfOnTheNegatedCondition) {
    const Structured s{"if"};
    ASSERT_TRUE(s.result.Ok());
    const IR::AbstractSyntaxList& list = s.List();
    ASSERT_EQ(CheckNesting(list), "");
    const auto types = Types(list);
    ASSERT_EQ(std::ranges::count(types, Node::Type::If), 1);
    EXPECT_EQ(std::ranges::count(types, Node::Type::Loop), 0);
    // The count asserted above guarantees that the search finds a node and that it is the only If.
    const Node& if_node = *std::ranges::find(list, Node::Type::If, &Node::type);
    EXPECT_EQ(CondOpcode(if_node.data.if_node.cond), IR::Opcode::LogicalNot);
    const IR::Block* head = list[0].data.block;
    // Successor order matters: index 0 is the edge for a true condition, into the body, and index
    // 1 the edge past it to the merge block.
    ASSERT_EQ(head->ImmSuccessors().size(), 2u);
    EXPECT_EQ(head->ImmSuccessors()[0], if_node.data.if_node.body);
    EXPECT_EQ(head->ImmSuccessors()[1], if_node.data.if_node.merge);
}

TEST(StructuredControlFlowTest, BackwardBranchBecomesALoopRepeatingOnItsGotoVariable) {
    const Structured s{"loop"};
    ASSERT_TRUE(s.result.Ok());
    const IR::AbstractSyntaxList& list = s.List();
    ASSERT_EQ(CheckNesting(list), "");
    const auto loop = std::ranges::find(list, Node::Type::Loop, &Node::type);
    const auto repeat = std::ranges::find(list, Node::Type::Repeat, &Node::type);
    ASSERT_NE(loop, list.end());
    ASSERT_NE(repeat, list.end());
    // The Repeat does not test the branch condition directly; it reads the goto variable that
    // stands for the backward jump.
    EXPECT_EQ(CondOpcode(repeat->data.repeat.cond), IR::Opcode::GetGotoVariable);
    // The continue block precedes the Repeat and branches back to the header and out.
    const IR::Block* continue_block = loop->data.loop.continue_block;
    // Stepping back from the Repeat is valid because CheckNesting has established that the list
    // starts with a block, so the Repeat is not the first node.
    EXPECT_EQ(std::prev(repeat)->data.block, continue_block);
    ASSERT_EQ(continue_block->ImmSuccessors().size(), 2u);
    EXPECT_EQ(continue_block->ImmSuccessors()[0], repeat->data.repeat.loop_header);
    EXPECT_EQ(continue_block->ImmSuccessors()[1], repeat->data.repeat.merge);
}

TEST(StructuredControlFlowTest, BranchOutOfALoopBecomesABreak) {
    for (const char* name : {"break", "nested"}) {
        SCOPED_TRACE(name);
        const Structured s{name};
        ASSERT_TRUE(s.result.Ok());
        EXPECT_EQ(CheckNesting(s.List()), "");
        // Only a lower bound, as the two programs need not have the same number of breaks;
        // CheckNesting has already placed each one inside a loop.
        EXPECT_GE(std::ranges::count(Types(s.List()), Node::Type::Break), 1);
    }
}

} // namespace
} // namespace Shader::Gcn
