/*
 * Checks a container that gives each object a numbered slot: new ids ascend, freed ones are reused
 * last freed first, and storage grows by chunks while objects stay at their addresses. The tests
 * of refused calls open a scope that turns a failed assertion into an exception, so the refusal
 * can be observed without ending the program.
 */
#include "common/assert.h"
#include "common/slot_vector.h"
#include "throw_scope.h"
#include <array>
#include <gtest/gtest.h>
#include <vector>

namespace {

using Common::SlotId;
using Common::SlotVector;

// The size is chosen not to divide a 2 MiB chunk evenly: 1618 objects take 2,096,928 of its
// 2,097,152 bytes.
struct Big {
    explicit Big(u32 tag_) : tag{tag_} {}
    u32 tag;
    std::array<u8, 1292> pad{};
};
static_assert(sizeof(Big) == 1296);

// Counts its living instances in an int owned by the test, which must outlive the container.
struct Counted {
    explicit Counted(int* live_) : live{live_} { ++*live; }
    ~Counted() { --*live; }
    int* live;
};

TEST(SlotVector, FreshIdsAscendAndFreedIdsComeBackLastFreedFirst) {
    SlotVector<u64> slots;
    for (u32 i = 0; i < 8; ++i) {
        EXPECT_EQ(slots.Insert(i * 10), SlotId{i});
    }
    // 5 is freed before 2, so 2 comes back first, then 5, and only then the new id 8.
    slots.Erase(5);
    slots.Erase(2);
    EXPECT_FALSE(slots.IsValid(2));
    EXPECT_EQ(slots.Insert(u64{200}), SlotId{2});
    EXPECT_EQ(slots.Insert(u64{500}), SlotId{5});
    EXPECT_EQ(slots.Insert(u64{800}), SlotId{8});
    EXPECT_EQ(slots[5], 500u);

    std::vector<u32> seen;
    // Iteration goes by id, not by order of insertion: the refilled slots 2 and 5 appear in their
    // places.
    for (auto it = slots.begin(); it != slots.end(); ++it) {
        seen.push_back(it.Id());
    }
    EXPECT_EQ(seen, (std::vector<u32>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(SlotVector, GrowthCommitsChunksWithoutMovingObjects) {
    // The argument bounds the number of chunks: two here, while the test below fills its single
    // one.
    SlotVector<Big> slots(2);
    const SlotId first = slots.Insert(7u);
    EXPECT_EQ(first, SlotId{0});
    EXPECT_EQ(slots.ChunkCount(), 1u);
    EXPECT_EQ(slots.SlotCount(), 1618u); // 2 MiB / 1296
    Big* const address = &slots[first];

    // Fills ids 1 to 1617, the rest of the first chunk, so that the next insert needs a second
    // one.
    for (u32 i = 1; i < 1618; ++i) {
        (void)slots.Insert(i);
    }
    EXPECT_EQ(slots.ChunkCount(), 1u);
    EXPECT_FALSE(slots.IsValid(1618));

    EXPECT_EQ(slots.Insert(1618u), SlotId{1618});
    EXPECT_EQ(slots.ChunkCount(), 2u);
    EXPECT_EQ(slots.SlotCount(), 3236u);
    EXPECT_EQ(&slots[first], address);
    EXPECT_EQ(slots[first].tag, 7u);
    EXPECT_EQ(slots[1617].tag, 1617u); // the object across the chunk border
    EXPECT_EQ(slots[1618].tag, 1618u);
}

TEST(SlotVector, FullContainerRunsOutOfSpace) {
    SlotVector<Big> slots(1);
    for (u32 i = 0; i < 1618; ++i) {
        (void)slots.Insert(i);
    }
    TestCommon::ThrowOnAssertScope scope;
    EXPECT_THROW((void)slots.Insert(0u), Common::AssertFailure);
}

TEST(SlotVector, ErasingAFreeSlotIsRefused) {
    SlotVector<u32> slots;
    const SlotId id = slots.Insert(1u);
    slots.Erase(id);
    TestCommon::ThrowOnAssertScope scope;
    EXPECT_THROW(slots.Erase(id), Common::AssertFailure);
    // An id that was never handed out is refused like a freed one.
    EXPECT_THROW(slots.Erase(SlotId{100000}), Common::AssertFailure);
}

TEST(SlotVector, DestructionDestroysOnlyLiveObjects) {
    int live = 0;
    {
        SlotVector<Counted> slots;
        for (int i = 0; i < 4; ++i) {
            (void)slots.Insert(&live);
        }
        slots.Erase(1);
        EXPECT_EQ(live, 3);
    }
    // Three objects were left. Destroying the erased one again would give -1, missing one would
    // give 1.
    EXPECT_EQ(live, 0);
}

} // namespace
