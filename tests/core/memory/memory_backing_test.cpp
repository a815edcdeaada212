#include "core/memory/memory_fixture.h"
#include <gtest/gtest.h>
#include <numeric>

namespace {

using Core::InvalidAddress;
using Core::MemoryMapFlags;
using Core::VMAType;

constexpr u64 Page = 0x4000;
constexpr u64 GiB = 0x40000000;
constexpr VAddr Base = 0x200000000ULL;

class Backing : public ::Test::MemoryTest {};

TEST_F(Backing, ClampRangeSizeStopsAtUnmappedMemory) {
    MustMap(Base, 4 * Page, VMAType::Stack);
    EXPECT_EQ(mm->ClampRangeSize(Base + 3 * Page, GiB - 1), GiB - 1);
    EXPECT_EQ(mm->ClampRangeSize(Base + 3 * Page, GiB), Page);
    // Asked again on this thread: the same answer, and a new one after the map changes.
    EXPECT_EQ(mm->ClampRangeSize(Base + 3 * Page, GiB), Page);
    MustMap(Base + 4 * Page, Page, VMAType::Code);
    EXPECT_EQ(mm->ClampRangeSize(Base + 3 * Page, GiB), 2 * Page);
    // GPU commands can name any address: nothing is mapped there.
    EXPECT_EQ(mm->ClampRangeSize(0x1000000000000ULL, GiB), 0u);
}

TEST_F(Backing, ClampRangeSizeStopsAtAGapBetweenIntervals) {
    Create({}, [](::Test::FakeHost& h) {
        h.free_ranges = {{0x200000000ULL, 0x100000000ULL}, {0x400000000ULL, 0x100000000ULL}};
    });
    // The next entry in the map is mapped too, but host memory lies between them.
    MustMap(0x300000000ULL - Page, Page, VMAType::Stack);
    MustMap(0x400000000ULL, Page, VMAType::Stack);
    EXPECT_EQ(mm->ClampRangeSize(0x300000000ULL - Page, GiB), Page);
}

TEST_F(Backing, CopyFromBackingReadsMappedPagesAndZeroesTheRest) {
    const PAddr a = AllocateDirect(Page);
    const PAddr gap = AllocateDirect(Page);
    const PAddr b = AllocateDirect(Page);
    ASSERT_EQ(gap, a + Page);
    // Two pages from physical memory that is not consecutive, then a page that is not backed.
    MustMap(Base, Page, VMAType::Direct, b);
    MustMap(Base + Page, Page, VMAType::Direct, a);
    Poke(Base + Page - 2, {1, 2, 3, 4});
    Poke(Base + 2 * Page - 1, {9});
    const auto out = Peek(Base + Page - 2, Page + 4);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[3], 4);
    EXPECT_EQ(out[Page + 1], 9);
    EXPECT_EQ(out[Page + 2], 0);
    EXPECT_EQ(out[Page + 3], 0);

    std::vector<u8> dst(4, 0xcd);
    EXPECT_FALSE(mm->CopyFromBacking(0x10000000000ULL - 2, dst.data(), 4));
    EXPECT_FALSE(mm->CopyFromBacking(~0ULL - 1, dst.data(), 4));
    EXPECT_EQ(dst, std::vector<u8>(4, 0xcd));
}

// The visit hands out what the copy reads, in place: one piece a run of consecutive backing,
// null where nothing backs the memory, in address order.
TEST_F(Backing, VisitBackingHandsOutTheCopysBytesInPlace) {
    const PAddr a = AllocateDirect(2 * Page);
    AllocateDirect(Page);
    const PAddr b = AllocateDirect(Page);
    MustMap(Base, Page, VMAType::Direct, b);
    MustMap(Base + Page, 2 * Page, VMAType::Direct, a);
    Poke(Base + Page - 2, {1, 2, 3, 4});
    Poke(Base + 3 * Page - 1, {9});
    struct Piece {
        bool backed;
        u64 size;
    };
    struct Seen {
        std::vector<Piece> pieces;
        std::vector<u8> bytes;
    } seen;
    const auto visit = [](void* context, const u8* bytes, u64 size) {
        auto& s = *static_cast<Seen*>(context);
        s.pieces.push_back({bytes != nullptr, size});
        for (u64 i = 0; i < size; ++i) {
            s.bytes.push_back(bytes ? bytes[i] : 0);
        }
    };
    const VAddr start = Base + Page - 2;
    const u64 size = 3 * Page + 6; // into the unbacked page after the mappings
    ASSERT_TRUE(mm->VisitBacking(start, size, visit, &seen));
    EXPECT_EQ(seen.bytes, Peek(start, size));
    // The first page's tail; the two consecutive pages of a as one piece; the unbacked page
    // and the unbacked bytes after it.
    const Piece want[] = {{true, 2}, {true, 2 * Page}, {false, Page}, {false, 4}};
    ASSERT_EQ(seen.pieces.size(), std::size(want));
    for (std::size_t i = 0; i < std::size(want); ++i) {
        EXPECT_EQ(seen.pieces[i].backed, want[i].backed) << i;
        EXPECT_EQ(seen.pieces[i].size, want[i].size) << i;
    }

    seen = {};
    EXPECT_FALSE(mm->VisitBacking(0x10000000000ULL - 2, 4, visit, &seen));
    EXPECT_FALSE(mm->VisitBacking(~0ULL - 1, 4, visit, &seen));
    EXPECT_TRUE(seen.pieces.empty());
}

TEST_F(Backing, CopyFromBackingSeesPrivateAndFlexibleMemory) {
    MustMap(Base, Page, VMAType::Code);
    MustMap(Base + Page, Page, VMAType::Flexible);
    MustMap(Base + 2 * Page, Page, VMAType::Stack);
    Poke(Base + 10, {0xc0});
    Poke(Base + Page + 10, {0xf1});
    Poke(Base + 2 * Page + 10, {0x57});
    const auto out = Peek(Base, 3 * Page);
    EXPECT_EQ(out[10], 0xc0);
    EXPECT_EQ(out[Page + 10], 0xf1);
    EXPECT_EQ(out[2 * Page + 10], 0x57);
}

TEST_F(Backing, TryWriteBackingWritesConsecutivePhysicalPieces) {
    const PAddr a = AllocateDirect(Page);
    AllocateDirect(Page);
    const PAddr b = AllocateDirect(Page);
    MustMap(Base, Page, VMAType::Direct, b);
    MustMap(Base + Page, Page, VMAType::Direct, a);
    std::vector<u8> src(8);
    std::iota(src.begin(), src.end(), 1);
    EXPECT_TRUE(mm->IsBacked(Base + Page - 4, src.size()));
    ASSERT_TRUE(mm->TryWriteBacking(Base + Page - 4, src.data(), src.size()));
    u8* backing = mm->GetAddressSpace().BackingBase();
    EXPECT_EQ(backing[b + Page - 4], 1);
    EXPECT_EQ(backing[b + Page - 1], 4);
    EXPECT_EQ(backing[a], 5);
    EXPECT_EQ(backing[a + 3], 8);
}

TEST_F(Backing, TryWriteBackingRefusesWhatItCannotWholyWrite) {
    const PAddr a = AllocateDirect(Page);
    MustMap(Base, Page, VMAType::Direct, a);
    MustMap(Base + Page, Page, VMAType::Stack);
    const std::vector<u8> src(8, 0xee);
    struct Case {
        const char* name;
        VAddr addr;
    };
    const Case cases[] = {
        {"stack", Base + Page},
        {"direct then stack", Base + Page - 4},
        {"direct then free", 0},
        {"outside the map", 0x1000000000000ULL},
    };
    MustMap(Base + 4 * Page, Page, VMAType::Direct, AllocateDirect(Page));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const VAddr addr = c.addr ? c.addr : Base + 5 * Page - 4;
        EXPECT_FALSE(mm->IsBacked(addr, src.size())) << "the question agrees with the writer";
        EXPECT_FALSE(mm->TryWriteBacking(addr, src.data(), src.size()));
    }
    EXPECT_EQ(Peek(Base + Page - 4, 8), std::vector<u8>(8, 0));
    EXPECT_EQ(Peek(Base + 5 * Page - 4, 4), std::vector<u8>(4, 0));
}

} // namespace
