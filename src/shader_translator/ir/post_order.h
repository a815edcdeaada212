#pragma once

// Block orders of a control-flow graph: the post order of a depth-first walk over successors
// and the dominance frontiers of blocks whose immediate dominators are known.

#include "shader_translator/ir/basic_block.h"
#include <span>

namespace Shader::IR {

/// The blocks reachable from entry in post order (entry last); each gets its index. Walks
/// successors in list order with an explicit stack.
BlockList PostOrder(Block* entry);

/// Appends to the dominance frontier of every block reachable from the list, from the
/// immediate dominators already stored (Cooper, Harvey and Kennedy). The lists are not
/// cleared first and may hold a block twice.
void ComputeDominanceFrontiers(std::span<Block* const> blocks);

} // namespace Shader::IR
