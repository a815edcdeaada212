#pragma once

#include <array>
#include <atomic>
#include <memory>
#include "common/types.h"

namespace Render::Vk {

/// Which 256-byte units of a buffer were touched under a stamp (a barrier epoch or a command
/// buffer serial). Never cleared: every level keeps the stamp it was written with, and one
/// with another stamp counts as empty.
///
/// One thread adds. A tracker sized for its buffer never grows for adds inside that size, so
/// other threads may test overlaps meanwhile (levels are atomics; a racing test sees the state
/// before or after an add). Growing (an add past the size) must not race with anything.
class RangeTracker {
public:
    RangeTracker();
    /// Sized for the byte offsets [0, size_bytes).
    explicit RangeTracker(u64 size_bytes);
    ~RangeTracker();
    RangeTracker(const RangeTracker&) = delete;
    RangeTracker& operator=(const RangeTracker&) = delete;

    /// Records [begin, end) as touched under the stamp.
    void Add(u64 begin, u64 end, u64 stamp);
    /// Whether a unit that [begin, end) touches was added under the stamp.
    bool Overlaps(u64 begin, u64 end, u64 stamp) const;

private:
    struct Level {
        std::atomic<u64> stamp{0};
        std::atomic<u64> touched{0};
        std::atomic<u64> full{0};
    };
    struct Leaf : Level {
        std::array<std::atomic<u64>, 64> words{};
    };
    using LeafArray = std::array<Leaf, 64>;
    struct Memo {
        u64 begin = 0;
        u64 end = 0;
        u64 stamp = 0;
    };

    /// Makes room for blocks [0, block] (and their rows); not thread-safe.
    void Grow(u64 block);
    void AddBlock(u64 block, u64 u0, u64 u1, u64 stamp);
    void AddLeaf(u64 block, u64 part, u64 a0, u64 a1, u64 stamp);
    bool TestBlock(u64 block, u64 u0, u64 u1, u64 stamp) const;
    bool TestLeaf(u64 block, u64 part, u64 a0, u64 a1, u64 stamp) const;

    std::array<Memo, 16> memo{};
    u64 row_count = 0;
    u64 block_count = 0;
    std::unique_ptr<Level[]> rows;
    std::unique_ptr<Level[]> blocks;
    std::unique_ptr<std::atomic<LeafArray*>[]> leaves;
};

} // namespace Render::Vk
