#include <map>
#include <random>
#include <gtest/gtest.h>
#include "common/assert.h"
#include "common/throw_scope.h"
#include "render/vulkan/memory_block_use.h"
#include "render/vulkan/vk_memory_allocator.h"

namespace Render::Vk {
namespace {

// Random allocations and frees against a map of live ranges: no two live ranges overlap, each
// honours its alignment, the used figure matches, and freeing everything merges the free list
// back into one range the size of the block.
TEST(BlockSubAllocator, RandomWorkloadKeepsRangesApartAndMerges) {
    constexpr VkDeviceSize Size = 1 << 20;
    BlockSubAllocator sub{Size};
    std::map<VkDeviceSize, VkDeviceSize> live;
    VkDeviceSize used = 0;
    std::mt19937 rng{7};
    for (int step = 0; step < 5000; ++step) {
        if (live.empty() || rng() % 3 != 0) {
            const VkDeviceSize size = 1 + rng() % 9000;
            const VkDeviceSize alignment = VkDeviceSize{1} << (rng() % 13);
            const auto offset = sub.Allocate(size, alignment);
            if (!offset) {
                continue;
            }
            ASSERT_EQ(*offset % alignment, 0u);
            ASSERT_LE(*offset + size, Size);
            const auto next = live.lower_bound(*offset);
            if (next != live.end()) {
                ASSERT_LE(*offset + size, next->first);
            }
            if (next != live.begin()) {
                const auto prev = std::prev(next);
                ASSERT_LE(prev->first + prev->second, *offset);
            }
            live.emplace(*offset, size);
            used += size;
        } else {
            auto it = live.begin();
            std::advance(it, rng() % live.size());
            sub.Free(it->first);
            used -= it->second;
            live.erase(it);
        }
        ASSERT_EQ(sub.Used(), used);
    }
    for (const auto& [offset, size] : live) {
        sub.Free(offset);
    }
    EXPECT_TRUE(sub.Empty());
    EXPECT_EQ(sub.Allocate(Size, 1), VkDeviceSize{0});
}

TEST(BlockSubAllocator, RefusesWhatCannotFit) {
    BlockSubAllocator sub{4096};
    EXPECT_FALSE(sub.Allocate(0, 1));
    EXPECT_FALSE(sub.Allocate(16, 3)); // alignment not a power of two
    EXPECT_FALSE(sub.Allocate(4097, 1));
    ASSERT_EQ(sub.Allocate(1, 1), VkDeviceSize{0});
    // The aligned start would leave too little room.
    EXPECT_FALSE(sub.Allocate(4096 - 1023, 1024));
    EXPECT_EQ(sub.Allocate(2048, 1024), VkDeviceSize{1024});
    TestCommon::ThrowOnAssertScope throwing;
    EXPECT_THROW(sub.Free(5), Common::AssertFailure);
}

TEST(MemoryBlockUse, RecordsFollowTheCallbacks) {
    auto& table = Render::MemoryBlockUse::Get();
    const std::size_t before = table.Count();
    table.Set(0x1000, 32 << 20, true);
    AddMemoryBlockUse(0x1000, 4096);
    AddMemoryBlockUse(0x2000, 4096); // unknown: ignored
    AddMemoryBlockUse(0, 4096);      // null: ignored
    EXPECT_EQ(table.Find(0x1000)->in_use, 4096);
    table.Set(0x1000, 1 << 20, false); // a handle seen again starts over
    EXPECT_EQ(table.Find(0x1000)->in_use, 0);
    EXPECT_FALSE(table.Find(0x1000)->device_local);
    EXPECT_FALSE(table.Find(0x2000));
    table.Remove(0x2000); // unknown: no error
    table.Remove(0x1000);
    EXPECT_EQ(table.Count(), before);
}

} // namespace
} // namespace Render::Vk
