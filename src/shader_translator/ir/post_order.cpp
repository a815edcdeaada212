#include "shader_translator/ir/post_order.h"
#include <algorithm>
#include <boost/container/small_vector.hpp>

namespace Shader::IR {

BlockList PostOrder(Block* entry) {
    BlockList result;
    // Membership only, so a sorted list searched by halving is enough.
    std::vector<Block*> visited{entry};
    const auto is_visited = [&](Block* block) {
        return std::ranges::binary_search(visited, block);
    };
    const auto visit = [&](Block* block) {
        visited.insert(std::ranges::upper_bound(visited, block), block);
    };
    boost::container::small_vector<Block*, 16> stack{entry};
    while (!stack.empty()) {
        Block* const block = stack.back();
        stack.pop_back();
        const auto successors = block->ImmSuccessors();
        const auto next = std::ranges::find_if_not(successors, is_visited);
        if (next != successors.end()) {
            visit(*next);
            stack.push_back(block);
            stack.push_back(*next);
            continue;
        }
        block->SetPostOrderIndex(static_cast<u32>(result.size()));
        result.push_back(block);
    }
    return result;
}

void ComputeDominanceFrontiers(std::span<Block* const> blocks) {
    for (Block* const block : blocks) {
        const auto predecessors = block->ImmPredecessors();
        if (predecessors.size() < 2) {
            continue;
        }
        Block* const idom = block->ImmediateDominator();
        for (Block* const predecessor : predecessors) {
            // Walk up from the predecessor until the block's immediate dominator; a chain
            // that ends without meeting it (a block nothing dominates) stops at the root.
            for (Block* runner = predecessor; runner != nullptr && runner != idom;
                 runner = runner->ImmediateDominator()) {
                runner->AddToDominanceFrontier(block);
            }
        }
    }
}

} // namespace Shader::IR
