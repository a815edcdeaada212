#pragma once

// A translated shader: its blocks, their post order and the structured syntax list. It owns
// only its lists; blocks and instructions live in the translating thread's pools until the next
// translation there.

#include "shader_translator/ir/abstract_syntax_list.h"
#include "shader_translator/ir/basic_block.h"
#include <vector>

namespace Shader {
struct Info;
} // namespace Shader

namespace Shader::IR {

struct Program {
    explicit Program(Info& info_) : info{&info_} {}

    AbstractSyntaxList syntax_list;
    BlockList blocks;            ///< program order; the first is the entry block
    BlockList post_order_blocks; ///< post order, the entry block last
    u32 num_virtual_regs = 0; ///< the next free virtual register index
    Info* info;
};

} // namespace Shader::IR
