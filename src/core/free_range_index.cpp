// A treap of disjoint ranges keyed by start. Insertion and removal go through split and merge;
// every node keeps the largest size below it, so the first-fit search descends only into
// subtrees that could hold the request. A range that is large enough but loses too much to
// the alignment is passed over and the search goes on to the right, so the cost grows only
// with such near misses.

#include "core/free_range_index.h"
#include <algorithm>

namespace Core {

namespace {

/// The start rounded up to the alignment, or nothing when that passes the end of the space.
std::optional<VAddr> AlignUp(VAddr base, u64 alignment) {
    const VAddr mask = alignment - 1;
    if (base > ~VAddr{0} - mask) {
        return std::nullopt;
    }
    return (base + mask) & ~mask;
}

} // namespace

FreeRangeIndex::NodeId FreeRangeIndex::NewNode(VAddr base, u64 size) {
    // xorshift: balance needs only priorities that do not follow the keys.
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    const Node node{base, size, size, seed, None, None};
    if (!free_nodes.empty()) {
        const NodeId id = free_nodes.back();
        free_nodes.pop_back();
        nodes[static_cast<size_t>(id)] = node;
        return id;
    }
    nodes.push_back(node);
    return static_cast<NodeId>(nodes.size() - 1);
}

void FreeRangeIndex::FreeSubtree(NodeId id) {
    std::vector<NodeId> pending;
    if (id != None) {
        pending.push_back(id);
    }
    while (!pending.empty()) {
        const NodeId current = pending.back();
        pending.pop_back();
        const Node& node = nodes[static_cast<size_t>(current)];
        if (node.left != None) {
            pending.push_back(node.left);
        }
        if (node.right != None) {
            pending.push_back(node.right);
        }
        free_nodes.push_back(current);
        --count;
    }
}

void FreeRangeIndex::Update(NodeId id) {
    Node& node = nodes[static_cast<size_t>(id)];
    node.largest = node.size;
    if (node.left != None) {
        node.largest = std::max(node.largest, nodes[static_cast<size_t>(node.left)].largest);
    }
    if (node.right != None) {
        node.largest = std::max(node.largest, nodes[static_cast<size_t>(node.right)].largest);
    }
}

void FreeRangeIndex::Split(NodeId id, VAddr key, NodeId& below, NodeId& rest) {
    if (id == None) {
        below = rest = None;
        return;
    }
    Node& node = nodes[static_cast<size_t>(id)];
    if (node.base < key) {
        NodeId right_below = None;
        Split(node.right, key, right_below, rest);
        nodes[static_cast<size_t>(id)].right = right_below;
        below = id;
    } else {
        NodeId left_rest = None;
        Split(node.left, key, below, left_rest);
        nodes[static_cast<size_t>(id)].left = left_rest;
        rest = id;
    }
    Update(id);
}

FreeRangeIndex::NodeId FreeRangeIndex::Merge(NodeId low, NodeId high) {
    if (low == None) {
        return high;
    }
    if (high == None) {
        return low;
    }
    if (nodes[static_cast<size_t>(low)].priority > nodes[static_cast<size_t>(high)].priority) {
        const NodeId merged = Merge(nodes[static_cast<size_t>(low)].right, high);
        nodes[static_cast<size_t>(low)].right = merged;
        Update(low);
        return low;
    }
    const NodeId merged = Merge(low, nodes[static_cast<size_t>(high)].left);
    nodes[static_cast<size_t>(high)].left = merged;
    Update(high);
    return high;
}

FreeRangeIndex::NodeId FreeRangeIndex::Floor(VAddr key) const {
    NodeId found = None;
    for (NodeId id = root; id != None;) {
        const Node& node = nodes[static_cast<size_t>(id)];
        if (node.base <= key) {
            found = id;
            id = node.right;
        } else {
            id = node.left;
        }
    }
    return found;
}

void FreeRangeIndex::Assign(VAddr base, u64 size) {
    NodeId below = None, rest = None, same = None, above = None;
    Split(root, base, below, rest);
    if (base == ~VAddr{0}) {
        same = rest;
    } else {
        Split(rest, base + 1, same, above);
    }
    FreeSubtree(same);
    ++count;
    root = Merge(Merge(below, NewNode(base, size)), above);
}

void FreeRangeIndex::EraseOverlapping(VAddr begin, VAddr end) {
    if (begin >= end) {
        return;
    }
    // The ranges are disjoint and sorted, so those that overlap form one run: from the range
    // that holds `begin` (if any) to the last one that starts below `end`.
    VAddr first = begin;
    if (const NodeId floor = Floor(begin); floor != None) {
        const Node& node = nodes[static_cast<size_t>(floor)];
        if (node.size > begin - node.base) {
            first = node.base;
        }
    }
    NodeId below = None, rest = None, inside = None, above = None;
    Split(root, first, below, rest);
    Split(rest, end, inside, above);
    FreeSubtree(inside);
    root = Merge(below, above);
}

void FreeRangeIndex::Clear() {
    nodes.clear();
    free_nodes.clear();
    root = None;
    count = 0;
}

std::optional<FreeRangeIndex::Range> FreeRangeIndex::Find(NodeId id, VAddr after, u64 size,
                                                          u64 alignment) const {
    // Walks down the right spine of what is at or below `after` iteratively and recurses only
    // into left subtrees that lie wholly above it; the depth stays logarithmic.
    while (id != None) {
        const Node& node = nodes[static_cast<size_t>(id)];
        if (node.largest < size) {
            return std::nullopt;
        }
        if (node.base <= after) {
            id = node.right;
            continue;
        }
        if (const auto found = Find(node.left, after, size, alignment)) {
            return found;
        }
        if (node.size >= size) {
            const auto aligned = AlignUp(node.base, alignment);
            if (aligned && *aligned - node.base < node.size &&
                node.size - (*aligned - node.base) >= size) {
                return Range{*aligned, node.size - (*aligned - node.base)};
            }
        }
        id = node.right;
    }
    return std::nullopt;
}

std::optional<FreeRangeIndex::Range> FreeRangeIndex::FirstFitAbove(VAddr after, u64 size,
                                                                   u64 alignment) const {
    return Find(root, after, size, alignment);
}

std::vector<FreeRangeIndex::Range> FreeRangeIndex::Ranges() const {
    std::vector<Range> out;
    std::vector<NodeId> stack;
    NodeId id = root;
    while (id != None || !stack.empty()) {
        while (id != None) {
            stack.push_back(id);
            id = nodes[static_cast<size_t>(id)].left;
        }
        id = stack.back();
        stack.pop_back();
        const Node& node = nodes[static_cast<size_t>(id)];
        out.push_back({node.base, node.size});
        id = node.right;
    }
    return out;
}

} // namespace Core
