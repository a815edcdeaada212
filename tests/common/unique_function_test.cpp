/*
 * Checks that a wrapper around a move-only callable hands its target over when moved and frees it
 * at scope end, and that a three-slot table refuses a fourth insert and refills an erased slot.
 */
#include <memory>
#include <gtest/gtest.h>
#include "common/fixed_slot_vector.h"
#include "common/unique_function.h"

namespace {

TEST(UniqueFunction, HoldsMoveOnlyCallablesAndDestroysThem) {
    auto counter = std::make_shared<int>(0);
    // Adds no strong reference, so once counter moves into the lambda, the callable alone keeps
    // the int alive.
    std::weak_ptr<int> watch = counter;
    {
        auto owned = std::make_unique<int>(41);
        Common::UniqueFunction<int, int> f{
            [p = std::move(owned), c = std::move(counter)](int add) { return *p + add + *c; }};
        Common::UniqueFunction<int, int> moved = std::move(f);
        EXPECT_FALSE(static_cast<bool>(f));
        // 41 captured + 1 passed + 0 from the shared int = 42.
        EXPECT_EQ(moved(1), 42);
        EXPECT_FALSE(watch.expired());
    }
    EXPECT_TRUE(watch.expired()); // destroying the wrapper destroyed the callable
}

TEST(FixedSlotVector, HandsOutInOrderReusesTheLastFreedAndReportsFull) {
    Common::FixedSlotVector<int, 3> table;
    const auto a = table.TryInsert(10);
    const auto b = table.TryInsert(20);
    const auto c = table.TryInsert(30);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(a->index, 0u);
    EXPECT_EQ(c->index, 2u);
    EXPECT_FALSE(table.TryInsert(40).has_value());
    EXPECT_TRUE(table.Erase(*b));
    EXPECT_FALSE(table.Erase(*b)); // twice: refused
    // Only index 1 is free here, so 50 must land there.
    const auto d = table.TryInsert(50);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->index, 1u);
    EXPECT_EQ(table[*d], 50);
    EXPECT_EQ(table.Size(), 3u);
}

} // namespace
