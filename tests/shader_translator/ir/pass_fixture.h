#pragma once

// The fixture of the pass tests: build IR by hand, check that its use lists, parents and phi
// operands hold together, run one pass, check again and compare the dump.

#include "ir_fixture.h"
#include "shader_translator/ir/microinstruction.h"
#include "shader_translator/ir/passes/passes.h"
#include <algorithm>
#include <functional>
#include <string>

namespace Test::IR {

/// Every broken link between operands, use lists, parents and phi predecessors, one per line;
/// empty when the program holds together.
inline std::string ValidateProgram(const Program& program) {
    std::string errors;
    const auto fail = [&](const Inst& inst, const std::string& what) {
        errors += fmt::format("{} {}: {}\n", NameOf(inst.GetOpcode()),
                              static_cast<const void*>(&inst), what);
    };
    for (const Block* const block : program.blocks) {
        u64 count = 0;
        for (const Inst& inst : *block) {
            ++count;
            if (inst.GetParent() != block) {
                fail(inst, "parent is another block");
            }
            for (u32 i = 0; i < inst.NumArgs(); ++i) {
                const Inst* const arg = inst.Arg(i).InstOrNull();
                if (arg == nullptr) {
                    continue;
                }
                const auto uses = arg->Uses();
                if (std::none_of(uses.begin(), uses.end(), [&](const Use& use) {
                        return use.user == &inst && use.operand == i;
                    })) {
                    fail(inst, fmt::format("operand {} missing from its use list", i));
                }
                if (!arg->IsLinked()) {
                    fail(inst, fmt::format("operand {} is not in a block", i));
                }
            }
            u64 uses = 0;
            for (const Use& use : inst.Uses()) {
                ++uses;
                if (use.operand >= use.user->NumArgs() ||
                    use.user->Arg(use.operand).InstOrNull() != &inst) {
                    fail(inst, fmt::format("stale use by {}", NameOf(use.user->GetOpcode())));
                }
            }
            if (uses != inst.UseCount()) {
                fail(inst, "use count differs from the use list");
            }
            if (inst.GetOpcode() == Opcode::Phi && !block->ImmPredecessors().empty()) {
                for (u32 i = 0; i < inst.NumArgs(); ++i) {
                    const auto preds = block->ImmPredecessors();
                    if (std::ranges::find(preds, inst.PhiBlock(i)) == preds.end()) {
                        fail(inst, fmt::format("operand {} from a block that is no predecessor", i));
                    }
                }
            }
        }
        if (count != block->size()) {
            errors += "block size differs from its list\n";
        }
    }
    return errors;
}

class IrPassTest : public IrTest {
protected:
    IREmitter At(Block* block) { return IREmitter{*block, block->end()}; }
    IREmitter At(int block) { return At(program.blocks[block]); }
    /// One syntax-list block node per program block, in order.
    void FlatSyntaxList() {
        for (Block* const block : program.blocks) {
            AbstractSyntaxNode node{};
            node.type = AbstractSyntaxNode::Type::Block;
            node.data.block = block;
            program.syntax_list.push_back(node);
        }
    }
    /// n blocks with the edges given as (from, to) index pairs.
    void Graph(int n, std::initializer_list<std::pair<int, int>> edges) {
        for (int i = 0; i < n; ++i) {
            NewBlock();
        }
        Edges(edges);
    }
    /// A phi of type at the head of block with (predecessor index, value) operands.
    Inst* Phi(int block, Type type, std::initializer_list<std::pair<int, Value>> operands) {
        Block* const b = program.blocks[block];
        auto pos = b->begin();
        while (pos != b->end() && pos->GetOpcode() == Opcode::Phi) {
            ++pos;
        }
        Inst* const phi = b->PrependNewInst(pos, Opcode::Phi);
        phi->SetFlags(u64{static_cast<u32>(type)});
        for (const auto& [pred, value] : operands) {
            phi->AddPhiOperand(program.blocks[pred], value);
        }
        return phi;
    }
    /// A use of value that no pass removes.
    void Sink(int block, const Value& value) {
        At(block).StoreBufferU32(1, Value{u32{0}}, Value{u32{0}}, value, {});
    }
    /// Validates, runs the pass, validates again and returns the stripped dump.
    std::string RunPass(const std::function<void(Program&)>& pass) {
        if (program.post_order_blocks.empty() && !program.blocks.empty()) {
            ComputePostOrder();
        }
        EXPECT_EQ(ValidateProgram(program), "") << "before the pass";
        pass(program);
        EXPECT_EQ(ValidateProgram(program), "") << "after the pass";
        return Strip(Dump());
    }
};

} // namespace Test::IR
