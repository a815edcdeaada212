/*
 * Checks buffer arithmetic on plain numbers and memory, without a Vulkan device. AddInstanceWindow
 * turns an accessed byte interval into a begin/end pair appended to a BufferWindows list, and
 * MergeBufferWindows then sorts and joins such a list in place. IndexRangeOf is compared with
 * std::minmax_element over the same values, and its result is an empty optional when no index
 * counts.
 */
#include <algorithm>
#include <cstring>
#include <iterator>
#include <random>
#include <vector>
#include <gtest/gtest.h>
#include "render/vulkan/vk_buffer_windows.h"

namespace Render::Vk {
namespace {

TEST(BufferWindows, AnInstanceWindowIsDwordAlignedAndCutAtTheBinding) {
    struct Case {
        const char* name;
        u64 lo, hi, size;
        // Expected begin and end; without a value, nothing may be appended to the list.
        std::optional<std::pair<u64, u64>> window;
    };
    // The begin rounds down and the end up to four bytes: 0x102 becomes 0x100, 0x205 becomes
    // 0x208. The cut at the size has the last word, so 0x1002 stays an end although it is no
    // multiple of four. In the last case, rounding ~0 up in 64 bits would wrap to 0, yet the
    // window must still end at the size.
    const Case cases[] = {
        {"inside, widened to dwords", 0x102, 0x205, 0x1000, std::pair<u64, u64>{0x100, 0x208}},
        {"past the end: cut at the size", 0x800, 0x5000, 0x1002,
         std::pair<u64, u64>{0x800, 0x1002}},
        {"starting at the end reads nothing", 0x1000, 0x2000, 0x1000, std::nullopt},
        {"starting past the end reads nothing", 0x1800, 0x2000, 0x1000, std::nullopt},
        {"an empty interval", 0x200, 0x100, 0x1000, std::nullopt},
        {"near the top of the address space", ~u64{0} - 8, ~u64{0}, ~u64{0} - 1,
         std::pair<u64, u64>{(~u64{0} - 8) & ~u64{3}, ~u64{0} - 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BufferWindows windows;
        AddInstanceWindow(c.lo, c.hi, c.size, windows);
        if (!c.window) {
            EXPECT_TRUE(windows.empty());
            continue;
        }
        ASSERT_EQ(windows.size(), 1u);
        EXPECT_EQ(windows[0], *c.window);
    }
}

TEST(BufferWindows, WindowsMergeByGapsThatWidenUntilSixteenAreLeft) {
    constexpr u64 KiB = 1024;
    // 17 windows 100 KiB apart (start to start) stay apart at 64 KiB and become one at 256 KiB.
    BufferWindows spaced;
    // Filled from the highest window down, so the result depends on sorting. The hole between
    // neighbours is 100 - 4 = 96 KiB.
    for (u64 i = 17; i-- > 0;) {
        spaced.emplace_back(i * 100 * KiB, i * 100 * KiB + 4 * KiB);
    }
    MergeBufferWindows(spaced);
    ASSERT_EQ(spaced.size(), 1u);
    EXPECT_EQ(spaced[0], (std::pair<u64, u64>{0, 16 * 100 * KiB + 4 * KiB}));

    // 16 of them are few enough: sorted, untouched.
    BufferWindows sixteen;
    for (u64 i = 16; i-- > 0;) {
        sixteen.emplace_back(i * 100 * KiB, i * 100 * KiB + 4 * KiB);
    }
    MergeBufferWindows(sixteen);
    ASSERT_EQ(sixteen.size(), 16u);
    EXPECT_EQ(sixteen[3], (std::pair<u64, u64>{300 * KiB, 304 * KiB}));

    // Overlapping and nested windows and ones within 64 KiB join at once, keeping the larger end.
    BufferWindows close{{0x0, 0x1000}, {0x800, 0x900}, {0x11000, 0x12000}, {0x40000, 0x41000}};
    // From 0x1000 to 0x11000 is exactly 64 KiB, which still joins; had the nested window pulled
    // the end back to 0x900, the gap would be too wide. The next gap, 0x12000 to 0x40000, is 184
    // KiB and stays, since four windows need no wider step.
    MergeBufferWindows(close);
    ASSERT_EQ(close.size(), 2u);
    EXPECT_EQ(close[0], (std::pair<u64, u64>{0x0, 0x12000}));
    EXPECT_EQ(close[1], (std::pair<u64, u64>{0x40000, 0x41000}));
}

TEST(IndexRange, AgreesWithMinmaxElementAndLeavesTheRestartIndexOut) {
    std::mt19937 random{7};
    for (const bool wide : {false, true}) {
        // Counts around the scan's block size, and an unaligned start.
        for (const u32 count : {1u, 3u, 1023u, 1024u, 1025u, 5000u}) {
            SCOPED_TRACE(testing::Message() << (wide ? "32-bit" : "16-bit") << ", " << count);
            const u32 size = wide ? 4 : 2;
            std::vector<u8> bytes(u64{count} * size + 1);
            std::vector<u32> values(count);
            for (u32 i = 0; i < count; ++i) {
                values[i] = wide ? random() : random() & 0xFFFF;
                // Copies the low bytes of the value, which for 16-bit indices relies on a
                // little-endian host.
                std::memcpy(bytes.data() + 1 + u64{i} * size, &values[i], size);
            }
            const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
            EXPECT_EQ(IndexRangeOf(bytes.data() + 1, count, wide, false),
                      (std::pair<u32, u32>{*lo, *hi}));

            // The restart index (all ones) in the middle counts only without restart.
            const u32 all_ones = wide ? ~0u : 0xFFFFu;
            std::memcpy(bytes.data() + 1 + u64{count / 2} * size, &all_ones, size);
            values[count / 2] = all_ones;
            std::vector<u32> kept;
            // Filters by value, not by position, because the generator may have drawn 0xFFFF
            // elsewhere too. With a count of 1 the sole index is the overwritten one and nothing
            // is kept.
            std::copy_if(values.begin(), values.end(), std::back_inserter(kept),
                         [&](u32 v) { return v != all_ones; });
            const auto range = IndexRangeOf(bytes.data() + 1, count, wide, true);
            if (kept.empty()) {
                EXPECT_FALSE(range.has_value());
                continue;
            }
            const auto [klo, khi] = std::minmax_element(kept.begin(), kept.end());
            EXPECT_EQ(range, (std::pair<u32, u32>{*klo, *khi}));
            EXPECT_EQ(IndexRangeOf(bytes.data() + 1, count, wide, false)->second, all_ones);
        }
    }
    // Only restart indices, or none: no range.
    const std::vector<u16> restarts(100, 0xFFFF);
    EXPECT_FALSE(IndexRangeOf(restarts.data(), 100, false, true).has_value());
    EXPECT_EQ(IndexRangeOf(restarts.data(), 100, false, false),
              (std::pair<u32, u32>{0xFFFF, 0xFFFF}));
    EXPECT_FALSE(IndexRangeOf(restarts.data(), 0, false, false).has_value());
}

} // namespace
} // namespace Render::Vk
