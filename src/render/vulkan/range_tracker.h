#pragma once

#include <array>
#include <memory>
#include <vector>
#include "common/types.h"

namespace Render::Vk {

/// Which 256-byte units of a buffer were touched under a stamp (a barrier epoch or a command
/// buffer serial). Never cleared: every level keeps the stamp it was written with, and one
/// with another stamp counts as empty. Not thread-safe.
class RangeTracker {
public:
    RangeTracker();
    ~RangeTracker();
    RangeTracker(const RangeTracker&) = delete;
    RangeTracker& operator=(const RangeTracker&) = delete;

    /// Records [begin, end) as touched under the stamp.
    void Add(u64 begin, u64 end, u64 stamp);
    /// Whether a unit that [begin, end) touches was added under the stamp.
    bool Overlaps(u64 begin, u64 end, u64 stamp) const;

private:
    struct Level {
        u64 stamp = 0;
        u64 touched = 0;
        u64 full = 0;
    };
    struct Leaf : Level {
        std::array<u64, 64> words{};
    };
    struct Memo {
        u64 begin = 0;
        u64 end = 0;
        u64 stamp = 0;
    };

    void AddBlock(u64 block, u64 u0, u64 u1, u64 stamp);
    void AddLeaf(u64 block, u64 part, u64 a0, u64 a1, u64 stamp);
    bool TestBlock(u64 block, u64 u0, u64 u1, u64 stamp) const;
    bool TestLeaf(u64 block, u64 part, u64 a0, u64 a1, u64 stamp) const;

    std::array<Memo, 16> memo{};
    std::vector<Level> rows;
    std::vector<Level> blocks;
    std::vector<std::unique_ptr<std::array<Leaf, 64>>> leaves;
};

} // namespace Render::Vk
