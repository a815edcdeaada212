/*
 * Flattens nested ifs and loops into a vector of tagged nodes, in which paired entries such as If
 * and EndIf mark the nesting instead of child pointers.
 */
#pragma once

// The structured control flow of a program, in emission order, as the back end walks it.

#include "shader_translator/ir/value.h"
#include <vector>

namespace Shader::IR {

class Block;

struct AbstractSyntaxNode {
    enum class Type : u32 {
        Block = 0,
        If = 1,
        EndIf = 2,
        Loop = 3,
        Repeat = 4,
        Break = 5,
        Return = 6,
        Unreachable = 7,
    };
    // Only the member that matches type holds meaningful data; Return and Unreachable have none.
    // Initialising with {} sets the first member, so a default node is a Block with a null
    // pointer.
    union Data {
        Block* block;
        struct {
            U1 cond;
            Block* body;
            Block* merge;
        } if_node;
        struct {
            Block* merge;
        } end_if;
        struct {
            Block* body;
            Block* continue_block;
            Block* merge;
        } loop;
        struct {
            U1 cond;
            Block* loop_header;
            Block* merge;
        } repeat;
        struct {
            U1 cond;
            Block* merge;
            Block* skip;
        } break_node;
    };

    Data data{};
    Type type{};
};

using AbstractSyntaxList = std::vector<AbstractSyntaxNode>;

} // namespace Shader::IR
