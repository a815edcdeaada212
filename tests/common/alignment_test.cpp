/*
 * Checks that AlignUpChecked and CheckedAdd give no value when the result does not fit in 64 bits
 * or the alignment is unusable.
 */
#include <gtest/gtest.h>
#include "common/alignment.h"

namespace {

TEST(Alignment, CheckedAlignRefusesOverflowAndBadAlignment) {
    EXPECT_EQ(Common::AlignUpChecked<u64>(0x1001, 0x1000), 0x2000u);
    EXPECT_EQ(Common::AlignUpChecked<u64>(0x1000, 0x1000), 0x1000u);
    // The next multiple of 0x1000 would be 2^64.
    EXPECT_FALSE(Common::AlignUpChecked<u64>(~0ULL - 5, 0x1000).has_value());
    EXPECT_FALSE(Common::AlignUpChecked<u64>(0x1000, 0x3000).has_value());
    EXPECT_FALSE(Common::AlignUpChecked<u64>(0x1000, 0).has_value());
    EXPECT_FALSE(Common::CheckedAdd<u64>(~0ULL, 1).has_value());
    EXPECT_EQ(Common::CheckedAdd<u64>(1, 2), 3u);
}

} // namespace
