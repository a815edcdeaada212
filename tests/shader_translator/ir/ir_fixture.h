#pragma once

// Helpers of the IR tests: pools and blocks for hand-built programs, and the text of the
// report a call makes on a thread that asked for assertion exceptions.

#include "common/assert.h"
#include "common/throw_scope.h"
#include "shader_translator/info.h"
#include "shader_translator/ir/basic_block.h"
#include "shader_translator/ir/dump.h"
#include "shader_translator/ir/ir_emitter.h"
#include "shader_translator/ir/post_order.h"
#include "shader_translator/ir/program.h"
#include "shader_translator/translator_pools.h"
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace Test::IR {

using namespace Shader::IR;

/// The message of the report f makes, or "<no report>" when it returns.
template <typename F>
std::string ReportOf(F&& f) {
    TestCommon::ThrowOnAssertScope scope;
    try {
        f();
    } catch (const Common::AssertFailure& failure) {
        return std::string{failure.Message()};
    }
    return "<no report>";
}

class IrTest : public ::testing::Test {
protected:
    IrTest() : program{info} {}

    /// A new block appended to the program's block list.
    Block* NewBlock() {
        Block* const block = pools.block_pool.Create(pools.inst_pool);
        program.blocks.push_back(block);
        return block;
    }
    /// Adds the edges from a list of (from, to) index pairs of program.blocks.
    void Edges(std::initializer_list<std::pair<int, int>> edges) {
        for (const auto& [from, to] : edges) {
            program.blocks[from]->AddBranch(program.blocks[to]);
        }
    }
    void ComputePostOrder() { program.post_order_blocks = PostOrder(program.blocks.front()); }
    std::string Dump() const { return DumpProgramText(program); }

    Shader::TranslatorPools pools;
    Shader::Info info;
    Program program;
};

/// The structure of a program that runs `block` and returns.
inline AbstractSyntaxList BlockAndReturn(Block* block) {
    AbstractSyntaxNode node;
    node.type = AbstractSyntaxNode::Type::Block;
    node.data.block = block;
    AbstractSyntaxNode ret;
    ret.type = AbstractSyntaxNode::Type::Return;
    return {node, ret};
}

/// The dump with the bracketed sequence numbers removed, so expected texts stay short.
inline std::string Strip(const std::string& dump) {
    std::string out;
    std::size_t pos = 0;
    while (pos < dump.size()) {
        const std::size_t end = dump.find('\n', pos);
        std::string line = dump.substr(pos, end == std::string::npos ? end : end - pos);
        if (line.size() > 19 && line[0] == '[' && line[17] == ']') {
            line = line.substr(19);
        }
        out += line;
        out += '\n';
        if (end == std::string::npos) {
            break;
        }
        pos = end + 1;
    }
    return out;
}

} // namespace Test::IR
