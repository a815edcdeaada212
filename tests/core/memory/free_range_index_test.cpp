#include "core/free_range_index.h"
#include <gtest/gtest.h>
#include <map>
#include <random>

namespace {

using Core::FreeRangeIndex;

// The same question asked of a plain ordered map by walking it.
std::optional<FreeRangeIndex::Range> WalkFirstFit(const std::map<VAddr, u64>& ranges, VAddr after,
                                                  u64 size, u64 alignment) {
    for (auto it = ranges.upper_bound(after); it != ranges.end(); ++it) {
        const VAddr mask = alignment - 1;
        if (it->first > ~VAddr{0} - mask) {
            continue;
        }
        const VAddr aligned = (it->first + mask) & ~mask;
        const u64 lost = aligned - it->first;
        if (lost < it->second && it->second - lost >= size) {
            return FreeRangeIndex::Range{aligned, it->second - lost};
        }
    }
    return std::nullopt;
}

TEST(FreeRangeIndex, AgreesWithAWalkUnderRandomChanges) {
    std::mt19937_64 rng{7};
    const auto pick = [&](u64 lo, u64 hi) {
        return std::uniform_int_distribution<u64>{lo, hi}(rng);
    };
    FreeRangeIndex index;
    std::map<VAddr, u64> model;
    constexpr VAddr Slot = 0x100000;
    for (int step = 0; step < 20000; ++step) {
        // Ranges live in slots so that they never overlap; sizes up to the whole slot.
        const VAddr slot = pick(0, 2000) * Slot;
        if (pick(0, 2) != 0) {
            const VAddr base = slot + pick(0, 15) * 0x1000;
            const u64 size = pick(1, (Slot - (base - slot)) / 0x1000) * 0x1000;
            for (auto it = model.lower_bound(slot); it != model.end() && it->first < slot + Slot;) {
                it = model.erase(it);
            }
            index.EraseOverlapping(slot, slot + Slot);
            index.Assign(base, size);
            model[base] = size;
        } else {
            const VAddr begin = slot + pick(0, Slot);
            const VAddr end = begin + pick(1, 3 * Slot);
            index.EraseOverlapping(begin, end);
            for (auto it = model.begin(); it != model.end();) {
                const bool overlaps = it->first < end && it->first + it->second > begin;
                it = overlaps ? model.erase(it) : std::next(it);
            }
        }
        ASSERT_EQ(index.Count(), model.size());
        for (int query = 0; query < 4; ++query) {
            const VAddr after = pick(0, 2001) * Slot + pick(0, 1) * 0x8000;
            const u64 size = pick(0, Slot / 0x1000) * 0x1000;
            const u64 alignment = u64{1} << pick(12, 21);
            const auto got = index.FirstFitAbove(after, size, alignment);
            const auto want = WalkFirstFit(model, after, size, alignment);
            ASSERT_EQ(got.has_value(), want.has_value()) << "step " << step;
            if (got) {
                ASSERT_EQ(got->base, want->base);
                ASSERT_EQ(got->size, want->size);
            }
        }
    }
    const auto ranges = index.Ranges();
    ASSERT_EQ(ranges.size(), model.size());
}

TEST(FreeRangeIndex, RangesAtTheTopOfTheSpaceAndAlignmentThatOverflows) {
    FreeRangeIndex index;
    const VAddr top = ~VAddr{0} - 0xFFF; // the last page
    index.Assign(top, 0x1000);
    index.Assign(0x10000, 0x1000);
    EXPECT_EQ(index.FirstFitAbove(0x10000, 0x1000, 0x1000)->base, top);
    EXPECT_FALSE(index.FirstFitAbove(0x10000, 0x1000, 0x2000)); // rounding up passes the end
    EXPECT_EQ(index.FirstFitAbove(0, 0x1000, 0x1000)->base, 0x10000u);
    index.Assign(0x10000, 0x3000); // replaces the range with that start
    EXPECT_EQ(index.Count(), 2u);
    EXPECT_EQ(index.FirstFitAbove(0, 0x3000, 0x1000)->base, 0x10000u);
    // Large enough, but rounding the start up leaves too little: the search goes on past it.
    index.Assign(0x21000, 0x2000);
    index.Assign(0x40000, 0x2000);
    EXPECT_EQ(index.FirstFitAbove(0x10000, 0x2000, 0x2000)->base, 0x40000u);
    index.EraseOverlapping(0x12FFF, 0x13000); // touches the last byte only
    EXPECT_EQ(index.Count(), 3u);
    index.Clear();
    EXPECT_FALSE(index.FirstFitAbove(0, 0, 0x1000));
}

} // namespace
