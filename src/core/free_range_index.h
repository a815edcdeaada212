#pragma once

#include "common/types.h"
#include <optional>
#include <vector>

namespace Core {

/// The free ranges of an address space, ordered by start, answering "the lowest range above an
/// address that holds `size` bytes at an alignment" in logarithmic time. A treap keyed by start
/// whose nodes also carry the largest range size of their subtree, so whole subtrees that
/// cannot hold the request are skipped. Ranges never overlap. Not thread-safe.
class FreeRangeIndex {
public:
    struct Range {
        VAddr base;
        u64 size;
    };

    /// Adds a range, replacing one with the same start.
    void Assign(VAddr base, u64 size);
    /// Removes every range that overlaps [begin, end).
    void EraseOverlapping(VAddr begin, VAddr end);
    void Clear();

    /// The lowest range that starts above `after` (strictly) where `size` bytes fit from its
    /// start rounded up to `alignment` (a power of two), with that rounded start.
    std::optional<Range> FirstFitAbove(VAddr after, u64 size, u64 alignment) const;

    /// All ranges in order, for tests.
    std::vector<Range> Ranges() const;
    std::size_t Count() const { return count; }

private:
    using NodeId = s32;
    static constexpr NodeId None = -1;

    struct Node {
        VAddr base;
        u64 size;
        u64 largest; ///< the largest size in this subtree
        u32 priority;
        NodeId left;
        NodeId right;
    };

    NodeId NewNode(VAddr base, u64 size);
    void FreeSubtree(NodeId id);
    void Update(NodeId id);
    /// Splits into keys below `key` and keys at or above it.
    void Split(NodeId id, VAddr key, NodeId& below, NodeId& rest);
    NodeId Merge(NodeId low, NodeId high);
    /// The node with the greatest start at or below `key`, or None.
    NodeId Floor(VAddr key) const;
    std::optional<Range> Find(NodeId id, VAddr after, u64 size, u64 alignment) const;

    std::vector<Node> nodes;
    std::vector<NodeId> free_nodes;
    NodeId root = None;
    std::size_t count = 0;
    u32 seed = 0x9E3779B9u;
};

} // namespace Core
