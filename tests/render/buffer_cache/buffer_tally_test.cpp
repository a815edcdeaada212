/*
 * Checks the bookkeeping behind GPU memory reports: how a buffer's name, guest address and usage
 * become a category, how bytes add up per category, and how the totals are printed. It also checks
 * the ring of released buffers, which explains an address that points into memory already freed.
 */
#include <gtest/gtest.h>
#include "render/buffer_cache/buffer.h"
#include "render/vulkan/memory_block_use.h"

namespace Render {
namespace {

// The space before the digit is kept, so "arena 12 of 40" becomes "arena " and the category has
// two spaces. An empty name falls back on the guest address: non-zero gives guest memory, zero
// gives unnamed.
TEST(BufferTally, CategoryNamesCutBeforeTheFirstDigitUnlessItComesFirst) {
    struct Case {
        std::string_view name;
        u64 cpu_addr;
        MemoryUsage usage;
        std::string_view category;
    };
    const Case cases[] = {
        {"arena 12 of 40", 0, MemoryUsage::DeviceLocal, "arena  (DeviceLocal)"},
        {"arena 13", 0, MemoryUsage::DeviceLocal, "arena  (DeviceLocal)"},
        {"Fault8Buffer", 0, MemoryUsage::Stream, "Fault (Stream)"},
        {"3d lut", 0, MemoryUsage::DeviceLocal, "3d lut (DeviceLocal)"},
        {"null buffer", 0, MemoryUsage::DeviceLocal, "null buffer (DeviceLocal)"},
        {"", 0, MemoryUsage::DeviceLocal, "unnamed (DeviceLocal)"},
        {"", 0x1'0000'0000, MemoryUsage::DeviceLocal, "guest memory (DeviceLocal)"},
        {"", 0, static_cast<MemoryUsage>(9), "unnamed (Invalid)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TallyCategoryName(c.name, c.cpu_addr, c.usage), c.category) << c.name;
    }
}

TEST(BufferTally, DescriptionListsWholeMiBCategoriesLargestFirst) {
    constexpr s64 MiB = 1 << 20;
    const std::vector<MemoryTally::Category> categories{
        {"small (DeviceLocal)", MiB - 1},
        {"one (DeviceLocal)", MiB},
        {"big (DeviceLocal)", 300 * MiB + 5},
        {"negative (DeviceLocal)", -4 * MiB},
    };
    // Sizes are cut to whole MiB, so 300 MiB + 5 prints as 300, while MiB - 1 and the negative
    // total are left out.
    EXPECT_EQ(DescribeGpuMemoryUse(categories), "big (DeviceLocal) 300 MB, one (DeviceLocal) 1 MB");
    EXPECT_EQ(DescribeGpuMemoryUse({}), "");
}

TEST(BufferTally, CategoriesAreFoundByExactNameAndKeepTheirBytes) {
    MemoryTally tally;
    const s32 a = tally.FindOrAdd("a (DeviceLocal)");
    const s32 b = tally.FindOrAdd("b (DeviceLocal)");
    EXPECT_NE(a, b);
    EXPECT_EQ(tally.FindOrAdd("a (DeviceLocal)"), a);
    tally.Add(a, 10);
    tally.Add(a, 5);
    tally.Add(a, -10);
    tally.Add(99, 1); // unknown: ignored
    const auto snapshot = tally.Snapshot();
    ASSERT_EQ(snapshot.size(), 2u);
    // The index from FindOrAdd is also the position in the snapshot: 10 + 5 - 10 leaves 5.
    EXPECT_EQ(snapshot[a].bytes, 5);
    EXPECT_EQ(snapshot[b].bytes, 0);
}

TEST(FreedBufferRing, DescribesEveryEntryHoldingTheAddressWithItsOffsetAndAge) {
    FreedBufferRing ring;
    ring.Record(0x10000, 0x1000, 1'000'000);
    ring.Record(0x10800, 0x100, 3'000'000);
    ring.Record(0x20000, 0, 3'000'000); // no size: never matches
    // Times are nanoseconds: 10'000'000 - 1'000'000 is 9 ms. The offset is 0x10810 - 0x10000 =
    // 0x810.
    EXPECT_EQ(ring.Describe(0x10810, 10'000'000),
              "FREED buffer 0x10000+0x1000 (+0x810), 9 ms ago; "
              "or FREED buffer 0x10800+0x100 (+0x10), 7 ms ago; ");
    EXPECT_EQ(ring.Describe(0x11000, 10'000'000), "") << "the end is outside";
    EXPECT_EQ(ring.Describe(0x20000, 10'000'000), "");
}

TEST(FreedBufferRing, KeepsOnlyTheLast256Releases) {
    FreedBufferRing ring;
    ring.Record(0x1000, 0x10, 0);
    // With the release above, these 255 fill the ring exactly, so the first entry is still found.
    for (u64 i = 0; i < FreedBufferRing::Capacity - 1; ++i) {
        ring.Record(0x100000 + i * 0x100, 0x10, 0);
    }
    EXPECT_NE(ring.Describe(0x1000, 0), "");
    ring.Record(0x900000, 0x10, 0);
    EXPECT_EQ(ring.Describe(0x1000, 0), "") << "the 257th release overwrote the first";
    EXPECT_NE(ring.Describe(0x900000, 0), "");
}

} // namespace
} // namespace Render
