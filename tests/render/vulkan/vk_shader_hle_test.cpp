/*
 * Checks how PlanHleCopy turns a list of copy commands into batched copy regions, with no Vulkan
 * device involved. The fixture keeps the list in a vector mapped as guest memory; a test fills it
 * through Command, then Plan builds the three descriptors and calls the planner, which leaves its
 * result in plan or its refusal in reason. Source and destination are bare addresses with no
 * memory behind them, since planning needs only the commands.
 */
#include <array>
#include <cstring>
#include <vector>
#include <gtest/gtest.h>
#include "render/amdgpu/guest_memory.h"
#include "render/vulkan/vk_shader_hle.h"
#include "support/guest_ranges.h"

namespace Render::Vk {
namespace {

std::array<u32, 4> Sharp(VAddr base, u32 stride, u32 records) {
    return {static_cast<u32>(base), static_cast<u32>(base >> 32) | (stride << 16), records, 0};
}

class HleCopy : public ::testing::Test {
protected:
    // Mapped once, before a test fills the list. Command overwrites elements in place and never
    // resizes the vector, so its storage stays put.
    HleCopy() { memory.Map(CommandBase, commands); }

    // There is room for 8 commands, so j must be below 8. Commands left unset are zero, which
    // means one element from 0 to 0.
    void Command(u32 j, u32 dst, u32 src, u32 count_minus_one) {
        commands[j * 3] = dst;
        commands[j * 3 + 1] = src;
        commands[j * 3 + 2] = count_minus_one;
    }
    // The default 0x1000000 records of 16 bytes make 256 MiB, four times the batch span, so tests
    // can place ranges far apart without leaving the buffers.
    bool Plan(u32 groups, u32 stride = 16, u32 src_records = 0x1000000,
              u32 dst_records = 0x1000000, u32 command_stride = 12) {
        const std::array sharps{Sharp(CommandBase, command_stride,
                                      static_cast<u32>(commands.size() / 3)),
                                Sharp(SrcBase, stride, src_records),
                                Sharp(DstBase, stride, dst_records)};
        return PlanHleCopy(sharps, groups, memory, plan, reason);
    }

    static constexpr VAddr CommandBase = 0x8000;
    static constexpr VAddr SrcBase = 0x10'0000'0000;
    static constexpr VAddr DstBase = 0x20'0000'0000;
    std::vector<u32> commands = std::vector<u32>(3 * 8);
    // The command list is the only guest range.
    ::Test::GuestRanges memory;
    HleCopyPlan plan;
    std::string reason;
};

TEST_F(HleCopy, NearRangesShareABatchInCommandOrder) {
    Command(0, 10, 2, 0); // one element
    Command(1, 0, 40, 3);
    Command(2, 5, 20, 1);
    ASSERT_TRUE(Plan(3));
    ASSERT_EQ(plan.batches.size(), 1u);
    const HleCopyBatch& b = plan.batches[0];
    EXPECT_EQ(b.src_address, SrcBase + 2 * 16);
    // The sources are elements 2, 40 to 43 and 20 to 21, so the batch spans 2 up to 44, gaps
    // included. The destinations span 0 up to 11.
    EXPECT_EQ(b.src_size, (44 - 2) * 16u);
    EXPECT_EQ(b.dst_address, DstBase);
    EXPECT_EQ(b.dst_size, 11 * 16u);
    ASSERT_EQ(plan.regions.size(), 3u);
    // Rebased to the batch's lowest offsets, in command order.
    EXPECT_EQ(plan.regions[0].src_offset, 0u);
    EXPECT_EQ(plan.regions[0].dst_offset, 10 * 16u);
    EXPECT_EQ(plan.regions[0].size, 16u);
    EXPECT_EQ(plan.regions[1].src_offset, 38 * 16u);
    EXPECT_EQ(plan.regions[1].size, 64u);
    EXPECT_EQ(plan.regions[2].dst_offset, 5 * 16u);
}

TEST_F(HleCopy, FarRangesSplitIntoBatches) {
    const u32 far = HleCopyBatchSpan / 16; // 64 MiB further in elements
    Command(0, 0, 0, 0);
    Command(1, 1, far, 0);     // the source would span 64 MiB + 16: a new batch
    Command(2, 2, far + 1, 0); // near the second
    // Its source directly follows the second batch's, so the destination alone forces this split.
    Command(3, far + 5, far + 2, 0); // the destination is far from the second batch's
    ASSERT_TRUE(Plan(4));
    ASSERT_EQ(plan.batches.size(), 3u);
    EXPECT_EQ(plan.batches[0].region_count, 1u);
    EXPECT_EQ(plan.batches[1].first_region, 1u);
    EXPECT_EQ(plan.batches[1].region_count, 2u);
    EXPECT_EQ(plan.batches[1].src_address, SrcBase + u64{far} * 16);
    EXPECT_EQ(plan.batches[1].src_size, 32u);
    EXPECT_EQ(plan.batches[2].dst_address, DstBase + u64{far + 5} * 16);
    for (const auto& batch : plan.batches) {
        EXPECT_LE(batch.src_size, HleCopyBatchSpan);
        EXPECT_LE(batch.dst_size, HleCopyBatchSpan);
    }
}

TEST_F(HleCopy, BadDispatchesFallBackToTheOrdinaryDispatch) {
    struct Case {
        const char* name;
        u32 groups, stride, src_records, dst_records, command_stride;
        u32 dst, src, count_minus_one;
    };
    // Against 100 records, source 99 with two elements ends at 101. Index 0x10000000 times 16 is
    // 2^32, which is 0 in 32 bits, and so is 0xFFFFFFFF + 1.
    const Case cases[] = {
        {"command stride", 1, 16, 100, 100, 16, 0, 0, 0},
        {"zero element stride", 1, 0, 100, 100, 12, 0, 0, 0},
        {"more commands than the list", 9, 16, 100, 100, 12, 0, 0, 0},
        {"source range past its buffer", 1, 16, 100, 100, 12, 0, 99, 1},
        {"destination range past its buffer", 1, 16, 100, 100, 12, 100, 0, 0},
        // 32-bit products would wrap to a small offset; 64-bit ones leave the buffer.
        {"wrapping element index", 1, 16, 100, 100, 12, 0, 0x10000000, 0},
        {"huge count", 1, 16, 100, 100, 12, 0, 0, 0xFFFFFFFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Command(0, c.dst, c.src, c.count_minus_one);
        // Cleared so that text from the previous case can't satisfy the check below.
        reason.clear();
        EXPECT_FALSE(Plan(c.groups, c.stride, c.src_records, c.dst_records, c.command_stride));
        EXPECT_FALSE(reason.empty());
        EXPECT_TRUE(plan.regions.empty());
    }
}

TEST_F(HleCopy, UnreadableCommandsFallBackAndNoCommandsCopyNothing) {
    // Nothing is mapped at 0x5000, yet the descriptors themselves are well formed, so reading the
    // list is what fails.
    const std::array sharps{Sharp(0x5000, 12, 4), Sharp(SrcBase, 16, 100), Sharp(DstBase, 16, 100)};
    EXPECT_FALSE(PlanHleCopy(sharps, 1, memory, plan, reason));
    EXPECT_NE(reason.find("not mapped"), std::string::npos);
    // The same unreadable list succeeds with zero groups, as there is no command to fetch.
    EXPECT_TRUE(PlanHleCopy(sharps, 0, memory, plan, reason));
    EXPECT_TRUE(plan.batches.empty());
}

} // namespace
} // namespace Render::Vk
