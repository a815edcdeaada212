/*
 * Checks the memory manager from outside, by its status codes, map snapshots, budgets, renderer
 * events and the state of a fake host. Direct memory is allocated before it is mapped; pool memory
 * is expanded, given a reserved range and then committed. On a fresh manager the first direct
 * allocation starts at 0, which the expected physical addresses rely on. Events pile up from call
 * to call, so a test that looks at one step clears them just before it.
 */
#include "core/memory/memory_fixture.h"
#include "support/test_env.h"
#include <gtest/gtest.h>

namespace {

using Core::DMAType;
using Core::InvalidAddress;
using Core::MemoryMapFlags;
using Core::MemoryProt;
using Core::VMAType;
using Test::RecordingObserver;
namespace Status = Core::VmmStatus;
using Kind = RecordingObserver::Kind;

// Page and Base repeat the fixture's members, which hide them inside TEST_F bodies. The set-up
// test has no fixture and uses this Page, so keep the values in step.
constexpr u64 Page = 0x4000;
constexpr VAddr Base = 0x200000000ULL;
constexpr u64 TiB = 0x10000000000ULL;
constexpr auto Fixed = MemoryMapFlags::Fixed;

// ---- Set-up and direct memory ----

TEST(MemorySetup, TotalsFollowTheConsoleModel) {
    struct Case {
        const char* name;
        bool neo, dev_kit, neo_full, base_full;
        s64 extra_dmem, extra_fmem;
        u64 flexible_request;
        u64 want_direct, want_flexible;
    };
    constexpr u64 MiB = 0x100000;
    // The expected sizes follow from one sum. Retail base, full: 5248 MiB in all, less the 512 MiB
    // request, gives 4736 direct, and flexible is the request less 64, so 448. The extras are
    // added afterwards: 4736 + 100 and 448 + 64. The huge request is expected to stop one Page
    // short of 5248 MiB, which leaves that Page as direct memory.
    const Case cases[] = {
        {"retail base, full", false, false, false, true, 0, 0, 512 * MiB, 4736 * MiB, 448 * MiB},
        {"retail base, cut", false, false, false, false, 0, 0, 512 * MiB, 4608 * MiB, 448 * MiB},
        {"retail neo, full", true, false, true, false, 0, 0, 512 * MiB, 5376 * MiB, 448 * MiB},
        {"devkit neo, cut", true, true, false, false, 0, 0, 512 * MiB, 7168 * MiB, 448 * MiB},
        {"extras", false, false, false, true, 100, 64, 512 * MiB, 4836 * MiB, 512 * MiB},
        // A request larger than the console holds keeps direct memory at zero, not negative.
        {"huge request", false, false, false, true, 0, 0, 1ULL << 40, Page,
         5248 * MiB - Page - 64 * MiB},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The leading :: is needed: inside a test body plain Test finds the base class
        // testing::Test, not the namespace.
        auto fake = std::make_unique<::Test::FakeHost>();
        Core::MemoryManager mm{{.neo_mode = c.neo,
                                .dev_kit = c.dev_kit,
                                .extra_dmem_mb = c.extra_dmem,
                                .extra_fmem_mb = c.extra_fmem,
                                .private_memory_size = 0x1000000},
                               std::move(fake)};
        mm.SetupMemoryRegions(c.flexible_request, c.neo_full, c.base_full);
        EXPECT_EQ(mm.GetTotalDirectSize(), c.want_direct);
        EXPECT_EQ(mm.GetTotalFlexibleSize(), c.want_flexible);
        // Before the first allocation the direct map has to be a single area that covers the whole
        // total.
        const auto dmem = mm.SnapshotDirectMap();
        ASSERT_EQ(dmem.size(), 1u);
        EXPECT_EQ(dmem[0].size, c.want_direct);
    }
}

class DirectMemory : public ::Test::MemoryTest {};

TEST_F(DirectMemory, AllocateAlignsAndSearchesFirstFit) {
    EXPECT_EQ(mm->Allocate(0x1000, 0x100000, Page, 0, 1), Page); // alignment 0 = 16 KiB
    EXPECT_EQ(mm->Allocate(0, 0x100000, Page, 0x10000, 1), 0u);
    // Pages 0 and 0x4000 are taken by now, so the next 64 KiB boundary is 0x10000. That leaves the
    // two-page hole [0x8000, 0x10000) used below.
    EXPECT_EQ(mm->Allocate(0, 0x100000, Page, 0x10000, 1), 0x10000u);
    // The first fitting area is [0x8000, 0x10000); it ends past search_end, so nothing is taken.
    EXPECT_EQ(mm->Allocate(0, 0xC000, 2 * Page, 0, 1), InvalidAddress);
    // The search end is exclusive: 0x8000 + 2 * Page is exactly 0x10000, so the hole fits.
    EXPECT_EQ(mm->Allocate(0, 0x10000, 2 * Page, 0, 1), 0x8000u);
}

TEST_F(DirectMemory, NeighboursMergeOnlyWithTheSameType) {
    ASSERT_EQ(AllocateDirect(Page, 1), 0u);
    ASSERT_EQ(AllocateDirect(Page, 1), Page);
    ASSERT_EQ(AllocateDirect(Page, 2), 2 * Page);
    // Three areas: the two type 1 pages merged into one, the type 2 page, and the free rest.
    const auto dmem = mm->SnapshotDirectMap();
    ASSERT_EQ(dmem.size(), 3u);
    EXPECT_EQ(dmem[0], (Core::DirectMemoryArea{0, 2 * Page, 1, DMAType::Allocated}));
    EXPECT_EQ(dmem[1].memory_type, 2);
}

TEST_F(DirectMemory, BadRequestsAreRefused) {
    struct Case {
        const char* name;
        u64 size, alignment;
    };
    const Case cases[] = {{"size 0", 0, 0},
                          {"unaligned size", 0x1000, 0},
                          {"alignment not a power of two", Page, 0x6000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(mm->Allocate(0, mm->GetTotalDirectSize(), c.size, c.alignment, 0),
                  InvalidAddress);
        // Pool requests come in 64 KiB units, hence the factor of 4. 0x1000 * 4 is still too small
        // a unit, while Page * 4 is 0x10000 and valid, so in the last case only the alignment can
        // cause the refusal.
        EXPECT_EQ(mm->PoolExpand(0, mm->GetTotalDirectSize(), c.size * 4, c.alignment),
                  InvalidAddress);
    }
    // A search that starts at the end of direct memory finds nothing, even when the search end
    // given is far beyond it.
    EXPECT_EQ(mm->Allocate(mm->GetTotalDirectSize(), ~0ULL, Page, 0, 0), InvalidAddress);
    // Still one free area, so no refused request has split the map.
    EXPECT_EQ(mm->SnapshotDirectMap().size(), 1u);
}

TEST_F(DirectMemory, PoolExpandAlignsTo64KiBAndIgnoresSearchEnd) {
    // Takes the page at 0, so the pool has to move up to the next 64 KiB boundary, 0x10000. The
    // call below passes a search end of 0 and still succeeds.
    ASSERT_EQ(AllocateDirect(Page), 0u);
    EXPECT_EQ(mm->PoolExpand(0, 0, 0x10000, 0), 0x10000u);
    EXPECT_EQ(mm->GetPoolBudget(), 0x10000u);
    EXPECT_EQ(Dmem(0x10000).dma_type, DMAType::Pooled);
    EXPECT_EQ(Dmem(0x10000).memory_type, 3);
}

// ---- Mapping ----

class Mapping : public ::Test::MemoryTest {};

TEST_F(Mapping, StatusCodesOfBadRequests) {
    // The four pages start at phys, so phys + 4 * Page in the table is the first page that is not
    // allocated.
    const PAddr phys = AllocateDirect(4 * Page);
    MustMap(Base, Page, VMAType::Code);
    const u64 total = mm->GetTotalDirectSize();
    struct Case {
        const char* name;
        VAddr addr;
        u64 size;
        VMAType type;
        PAddr phys;
        MemoryMapFlags flags;
        u64 alignment;
        s32 want;
    };
    const auto F = Fixed;
    const auto FN = Fixed | MemoryMapFlags::NoOverwrite;
    // The overflow case starts one Page below 2^64, so adding 2 * Page wraps round to Page. Note
    // the address outside the map: a plain fixed request gives InvalidArgument, while a
    // no-overwrite request or a search from there gives NoMemory.
    const Case cases[] = {
        {"size 0", Base, 0, VMAType::Flexible, InvalidAddress, F, 0, Status::InvalidArgument},
        {"unaligned size", Base, 0x1000, VMAType::Code, InvalidAddress, F, 0,
         Status::InvalidArgument},
        {"unaligned fixed address", Base + 0x1000, Page, VMAType::Code, InvalidAddress, F, 0,
         Status::InvalidArgument},
        {"end overflows", ~0ULL - Page + 1, 2 * Page, VMAType::Code, InvalidAddress, F, 0,
         Status::InvalidArgument},
        {"alignment not a power of two",
         0,
         Page,
         VMAType::Code,
         InvalidAddress,
         {},
         0x6000,
         Status::InvalidArgument},
        {"direct without memory", Base, Page, VMAType::Direct, InvalidAddress, F, 0,
         Status::InvalidArgument},
        {"free type", Base, Page, VMAType::Free, InvalidAddress, F, 0, Status::InvalidArgument},
        {"direct past the end", Base, 2 * Page, VMAType::Direct, total - Page, F, 0,
         Status::NoMemory},
        {"direct memory not allocated", Base, Page, VMAType::Direct, phys + 4 * Page, F, 0,
         Status::NoMemory},
        {"no-overwrite over a mapping", Base, Page, VMAType::Code, InvalidAddress, FN, 0,
         Status::NoMemory},
        {"no-overwrite outside the map", 0x1000000000000ULL, Page, VMAType::Code, InvalidAddress,
         FN, 0, Status::NoMemory},
        {"fixed outside the map", 0x1000000000000ULL, Page, VMAType::Code, InvalidAddress, F, 0,
         Status::InvalidArgument},
        {"search start outside the map",
         0x1000000000000ULL,
         Page,
         VMAType::Code,
         InvalidAddress,
         {},
         0,
         Status::NoMemory},
    };
    // Several cases aim at the Code page at Base without NoOverwrite. If the manager removed the
    // old mapping before it had checked the request, the entry count or the event list would show
    // it.
    const auto before = mm->SnapshotVirtualMap().size();
    observer.events.clear();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VAddr out = 0;
        EXPECT_EQ(mm->MapMemory(&out, c.addr, c.size, RW, c.flags, c.type, "x", false, c.phys,
                                c.alignment),
                  c.want);
    }
    EXPECT_EQ(mm->SnapshotVirtualMap().size(), before);
    EXPECT_TRUE(observer.events.empty());
}

TEST_F(Mapping, NonFixedMappingsStartAtTheDefaultBaseAndHonourAlignment) {
    VAddr out = 0;
    ASSERT_EQ(mm->MapMemory(&out, 0, Page, RW, {}, VMAType::Stack), Status::Ok);
    EXPECT_EQ(out, Base);
    ASSERT_EQ(mm->MapMemory(&out, 0, Page, RW, {}, VMAType::Stack, "s", false, InvalidAddress,
                            1ULL << 33),
              Status::Ok);
    EXPECT_EQ(out, 1ULL << 34); // 8 GiB itself is taken by the first mapping
    // A 64-bit alignment larger than the map finds nothing instead of wrapping.
    EXPECT_EQ(mm->SearchFree(Base, Page, 1ULL << 63), InvalidAddress);
    // 0x3000 is not a power of two, and the search reports that in the same way as finding no
    // room.
    EXPECT_EQ(mm->SearchFree(Base, Page, 0x3000), InvalidAddress);
}

TEST_F(Mapping, DownwardSearchTakesTheHighestFreeRangeBelowItsEnd) {
    const VAddr top = Base + 64 * Page;
    // Counted in pages down from top, the layout is now 1 free, 1 mapped, 2 free, 2 mapped, then
    // free space.
    MustMap(top - 2 * Page, Page, VMAType::Flexible);
    MustMap(top - 6 * Page, 2 * Page, VMAType::Flexible);
    const VAddr floor = mm->SystemManagedVirtualBase();
    struct Case {
        VAddr end;
        u64 size;
        u64 alignment;
        VAddr expected;
    };
    // An end in mid-page, top - Page / 2, rules out the top page, and the next one is mapped, so
    // the answer is top - 3 * Page. With 8 * Page alignment the first candidate is top - 8 * Page,
    // since Base and so top are multiples of it; it lies below both mappings.
    const Case cases[] = {
        {top, Page, 0, top - Page},                  // the free page at the top
        {top, 2 * Page, 0, top - 4 * Page},          // skips the one-page mapping
        {top, 3 * Page, 0, top - 9 * Page},          // skips both mappings
        {top - Page / 2, Page, 0, top - 3 * Page},   // ends at or below the end given
        {top, Page, 8 * Page, top - 8 * Page},       // aligned, below the lower mapping
        {floor + Page, Page, 0, floor},              // the lowest page there is
        {floor + Page, 2 * Page, 0, InvalidAddress}, // nothing below the floor
        {top, 0, 0, InvalidAddress},
        {top, Page, 0x3000, InvalidAddress},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mm->SearchFreeDown(c.end, c.size, c.alignment), c.expected)
            << std::hex << c.end << " " << c.size << " " << c.alignment;
    }
}

TEST_F(Mapping, DirectMappingTellsTheRendererAndMarksMemoryMapped) {
    const PAddr phys = AllocateDirect(2 * Page, 5);
    MustMap(Base, 2 * Page, VMAType::Direct, phys);
    // The order counts. The Unmap comes first even though Base was free, and Prepare comes before
    // Map.
    EXPECT_EQ(observer.events,
              (std::vector<RecordingObserver::Event>{{Kind::Unmap, Base, 2 * Page},
                                                     {Kind::Prepare, Base, 2 * Page},
                                                     {Kind::Map, Base, 2 * Page}}));
    EXPECT_EQ(Dmem(phys).dma_type, DMAType::Mapped);
    EXPECT_EQ(Vma(Base).type, VMAType::Direct);
    // The backing is linear in the physical address: one page into the mapping is one page past
    // phys.
    EXPECT_EQ(mm->GetAddressSpace().GetBackingPointer(Base + Page),
              mm->GetAddressSpace().BackingBase() + phys + Page);
    EXPECT_TRUE(host->IsMapped(Base, 2 * Page));

    ASSERT_EQ(mm->UnmapMemory(Base, 2 * Page), Status::Ok);
    // Unmapping returns the memory to Allocated, not Free; giving it up takes a separate call to
    // Free.
    EXPECT_EQ(Dmem(phys).dma_type, DMAType::Allocated);
    EXPECT_TRUE(host->IsUnmapped(Base, 2 * Page));
}

TEST_F(Mapping, AliasesKeepTheMemoryMappedUntilTheLastOneGoes) {
    const PAddr phys = AllocateDirect(Page);
    MustMap(Base, Page, VMAType::Direct, phys);
    MustMap(Base + 4 * Page, Page, VMAType::Direct, phys);
    ASSERT_EQ(mm->UnmapMemory(Base, Page), Status::Ok);
    EXPECT_EQ(Dmem(phys).dma_type, DMAType::Mapped);
    VAddr out = 0;
    // The true argument asks for a check that the memory is not mapped elsewhere. The second alias
    // still holds it, so the answer is Busy; MustMap passes false, which is why the alias itself
    // was accepted.
    EXPECT_EQ(mm->MapMemory(&out, Base, Page, RW, Fixed, VMAType::Direct, "x", true, phys),
              Status::Busy);
    ASSERT_EQ(mm->UnmapMemory(Base + 4 * Page, Page), Status::Ok);
    EXPECT_EQ(Dmem(phys).dma_type, DMAType::Allocated);
    EXPECT_EQ(mm->MapMemory(&out, Base, Page, RW, Fixed, VMAType::Direct, "x", true, phys),
              Status::Ok);
}

TEST_F(Mapping, MappingOverPartlyAliasedMemoryCountsEachPage) {
    // [phys, +1 page) is free to map, [phys + 1 page, +1 page) is mapped once already: the new
    // mapping must count both pages once and nothing past them.
    const PAddr phys = AllocateDirect(2 * Page);
    // The two pages end at 0x8000, so the pool lands on the next 64 KiB boundary. Its type,
    // checked at the end, would show a count that ran on too far.
    const PAddr pool = mm->PoolExpand(0, mm->GetTotalDirectSize(), 0x10000, 0);
    ASSERT_EQ(pool, 0x10000u);
    MustMap(Base + 8 * Page, Page, VMAType::Direct, phys + Page);
    MustMap(Base, 2 * Page, VMAType::Direct, phys);
    // The first page is seen only by the new mapping, the second by both, so one request has to
    // raise the counts from 0 to 1 and from 1 to 2.
    EXPECT_EQ(Dmem(phys).map_count, 1u);
    EXPECT_EQ(Dmem(phys + Page).map_count, 2u);
    EXPECT_EQ(Dmem(pool).dma_type, DMAType::Pooled);
}

TEST_F(Mapping, FlexibleBudgetIsExact) {
    const u64 budget = mm->GetTotalFlexibleSize();
    // Leaves exactly one page of the budget. Two pages are then refused with InvalidArgument, and
    // the single page that follows brings the available size to 0.
    MustMap(Base, budget - Page, VMAType::Flexible);
    EXPECT_EQ(Map(Base + budget, 2 * Page, VMAType::Flexible), Status::InvalidArgument);
    MustMap(Base + budget, Page, VMAType::Flexible);
    EXPECT_EQ(mm->GetAvailableFlexibleSize(), 0u);
    // Not counted against the budget.
    MustMap(Base + 2 * budget, Page, VMAType::SystemFlexible);
}

TEST_F(Mapping, FlexibleMemoryBeyond512MiBIsBacked) {
    // Runs set-up again on the same manager with a 2 GiB request. Less 64 MiB that is 0x7C000000
    // bytes of flexible memory.
    mm->SetupMemoryRegions(0x80000000, true, true);
    ASSERT_EQ(mm->GetTotalFlexibleSize(), 0x80000000u - 0x4000000u);
    MustMap(Base, mm->GetTotalFlexibleSize(), VMAType::Flexible);
    // The first area has to span the whole total as Flexible, so no part of the large mapping was
    // left without memory.
    const auto fmem = mm->SnapshotFlexibleMap();
    EXPECT_EQ(fmem.front().dma_type, DMAType::Flexible);
    EXPECT_EQ(fmem.front().size, mm->GetTotalFlexibleSize());
    EXPECT_TRUE(host->IsMapped(Base, mm->GetTotalFlexibleSize()));
}

TEST_F(Mapping, DirectNeighboursMergeOnlyForNewerGames) {
    // The two values lie on either side of the limit. Create gives each round a fresh manager, so
    // Base and the direct memory are free again.
    for (const s32 sdk : {0x1ffffff, 0x2000000}) {
        SCOPED_TRACE(sdk);
        Create({.sdk_version = sdk});
        const PAddr phys = AllocateDirect(2 * Page);
        MustMap(Base, Page, VMAType::Direct, phys);
        // Adjacent in both address spaces and equal in type and protection, so only the SDK
        // version decides whether the two entries merge.
        MustMap(Base + Page, Page, VMAType::Direct, phys + Page);
        EXPECT_EQ(Vma(Base).size, sdk >= 0x2000000 ? 2 * Page : Page);
    }
}

TEST_F(Mapping, NoCoalesceKeepsEntriesApartUntilUnmapped) {
    MustMap(Base, Page, VMAType::Code);
    // Sits between two pages of the same type, and must merge with neither the one before it nor
    // the one after it.
    MustMap(Base + Page, Page, VMAType::Code, InvalidAddress, Fixed | MemoryMapFlags::NoCoalesce);
    MustMap(Base + 2 * Page, Page, VMAType::Code);
    EXPECT_EQ(Vma(Base).size, Page);
    EXPECT_TRUE(Vma(Base + Page).disallow_merge);
    ASSERT_EQ(mm->UnmapMemory(Base, 3 * Page), Status::Ok);
    // Once free, the three entries join each other and the free space around them, hence more than
    // 3 * Page.
    EXPECT_GT(Vma(Base).size, 3 * Page);
    EXPECT_TRUE(Vma(Base).IsFree());
}

TEST_F(Mapping, FixedMappingReplacesOnlyItsRange) {
    const PAddr phys = AllocateDirect(3 * Page);
    MustMap(Base, 3 * Page, VMAType::Direct, phys);
    MustMap(Base + Page, Page, VMAType::Stack);
    EXPECT_EQ(Vma(Base).type, VMAType::Direct);
    EXPECT_EQ(Vma(Base).size, Page);
    EXPECT_EQ(Vma(Base + Page).type, VMAType::Stack);
    EXPECT_EQ(Vma(Base + 2 * Page).type, VMAType::Direct);
    // Splitting the old mapping has to move the physical base of the tail as well: two pages in,
    // it is phys + 2 * Page, not phys.
    EXPECT_EQ(Vma(Base + 2 * Page).phys_areas.begin()->second.base, phys + 2 * Page);
    // Only the replaced page loses its mapping and drops back to Allocated; the pages on both
    // sides stay Mapped.
    EXPECT_EQ(Dmem(phys + Page).dma_type, DMAType::Allocated);
    EXPECT_EQ(Dmem(phys).dma_type, DMAType::Mapped);
}

TEST_F(Mapping, ReservedRangesHaveNoHostMapping) {
    VAddr out = 0;
    ASSERT_EQ(mm->MapMemory(&out, Base, 4 * Page, MemoryProt::NoAccess, Fixed, VMAType::Reserved),
              Status::Ok);
    EXPECT_EQ(out, Base);
    EXPECT_TRUE(host->IsUnmapped(Base, 4 * Page));
    // The range is cleared for the renderer, but no Prepare or Map follows, as there is nothing
    // behind it to read.
    EXPECT_EQ(observer.events,
              (std::vector<RecordingObserver::Event>{{Kind::Unmap, Base, 4 * Page}}));
}

TEST_F(Mapping, OnlyRangesEndingBelow1TiBReachTheRenderer) {
    ::Test::ScopedEnv env{"VANTOR_DLSS_VA_HOLE_GB", "0"};
    // Gives the fake host a free range that reaches past 1 TiB, before the manager is built, so
    // that the pages next to that limit can be mapped.
    Create({.sdk_version = 0x1000000}, [](::Test::FakeHost& h) {
        h.free_ranges = {{0x400000, 2 * TiB}};
    });
    // Ends exactly at 1 TiB, which is already too high. The page below it ends at TiB - Page and
    // is reported.
    MustMap(TiB - Page, Page, VMAType::Code);
    EXPECT_TRUE(observer.Of(Kind::Map).empty());
    EXPECT_TRUE(observer.Of(Kind::Unmap).empty());
    MustMap(TiB - 2 * Page, Page, VMAType::Code);
    EXPECT_EQ(observer.Of(Kind::Map),
              (std::vector<RecordingObserver::Event>{{Kind::Map, TiB - 2 * Page, Page}}));
}

TEST_F(Mapping, WritesCPUReadWithCPUWrite) {
    MustMap(Base, Page, VMAType::Code, InvalidAddress, Fixed, MemoryProt::CpuWrite);
    EXPECT_EQ(Vma(Base).prot, MemoryProt::CpuReadWrite);
}

TEST_F(Mapping, FixedMappingOverCommittedPoolMemoryIsRefused) {
    ASSERT_NE(mm->PoolExpand(0, mm->GetTotalDirectSize(), 0x100000, 0), InvalidAddress);
    MustMap(Base, 0x100000, VMAType::PoolReserved);
    ASSERT_EQ(mm->PoolCommit(Base, 0x10000, RW, 0), Status::Ok);
    // The range covers one committed 64 KiB block and one that is only reserved. The committed
    // block alone is enough for Busy, and it must still be there afterwards.
    EXPECT_EQ(Map(Base, 2 * 0x10000, VMAType::Code), Status::Busy);
    EXPECT_EQ(Vma(Base).type, VMAType::Pooled);
}

// ---- Unmapping ----

class Unmapping : public ::Test::MemoryTest {};

TEST_F(Unmapping, SizeZeroDoesNothing) {
    // With size 0 even an unaligned address is accepted. The next call shows that a real size at
    // an address outside the map is an error.
    EXPECT_EQ(mm->UnmapMemory(0x1234, 0), Status::Ok);
    EXPECT_EQ(mm->UnmapMemory(0x1000000000000ULL, Page), Status::InvalidArgument);
    EXPECT_TRUE(observer.events.empty());
}

TEST_F(Unmapping, AddressAlignsDownAndSizeUpOnItsOwn) {
    MustMap(Base, 2 * Page, VMAType::Code);
    // The address goes down to Base and the size goes up from 0x2000 to 0x4000, each by itself.
    // The bytes named reach Base + 0x5000, yet only the first page is unmapped.
    ASSERT_EQ(mm->UnmapMemory(Base + 0x3000, 0x2000), Status::Ok);
    EXPECT_TRUE(Vma(Base).IsFree());
    EXPECT_EQ(Vma(Base + Page).type, VMAType::Code);
}

TEST_F(Unmapping, MixedRangeReturnsEachKindOfMemory) {
    const PAddr phys = AllocateDirect(Page);
    MustMap(Base, Page, VMAType::Direct, phys);
    MustMap(Base + 2 * Page, Page, VMAType::Flexible);
    // Read now, because the entry that holds the physical address is gone after the unmap.
    const PAddr flex_phys = Vma(Base + 2 * Page).phys_areas.begin()->second.base;
    Poke(Base + 2 * Page, {1, 2, 3});
    ASSERT_EQ(mm->GetFlexibleUsage(), Page);

    // The middle page was never mapped; a hole inside the range is no error.
    ASSERT_EQ(mm->UnmapMemory(Base, 3 * Page), Status::Ok);
    EXPECT_EQ(Dmem(phys).dma_type, DMAType::Allocated);
    EXPECT_EQ(mm->GetFlexibleUsage(), 0u);
    EXPECT_EQ(mm->SnapshotFlexibleMap().size(), 1u);
    // Poke put a 2 in this byte. Flexible memory has to be zeroed when it is released, so that its
    // next user does not see old data.
    EXPECT_EQ(mm->GetAddressSpace().BackingBase()[flex_phys + 1], 0);
    EXPECT_TRUE(host->IsUnmapped(Base, 3 * Page));
}

TEST_F(Unmapping, CommittedPoolMemoryStaysAndTheRendererIsNotToldOfIt) {
    ASSERT_NE(mm->PoolExpand(0, mm->GetTotalDirectSize(), 0x100000, 0), InvalidAddress);
    MustMap(Base, 0x20000, VMAType::PoolReserved);
    // Commits the first half of the reservation, so the range below holds three kinds of entry:
    // committed pool, reserved pool and code.
    ASSERT_EQ(mm->PoolCommit(Base, 0x10000, RW, 0), Status::Ok);
    MustMap(Base + 0x20000, Page, VMAType::Code);
    observer.events.clear();

    // Returns Ok although the committed block stays. The renderer hears of the two removed entries
    // one by one, and not of the block that was kept.
    ASSERT_EQ(mm->UnmapMemory(Base, 0x20000 + Page), Status::Ok);
    EXPECT_EQ(Vma(Base).type, VMAType::Pooled);
    EXPECT_TRUE(host->IsMapped(Base, 0x10000));
    EXPECT_EQ(observer.Of(Kind::Unmap),
              (std::vector<RecordingObserver::Event>{{Kind::Unmap, Base + 0x10000, 0x10000},
                                                     {Kind::Unmap, Base + 0x20000, Page}}));
}

// ---- Files ----

class FileMapping : public ::Test::MemoryTest {
protected:
    // The file gets two owners, the files map and the lookup table. With writable false, write
    // access is dropped from the mapping, and RefusedRequests uses type 2 for something that is
    // not a regular file.
    void AddFile(s32 fd, ::Test::TestFile::Flavour flavour, s32 host_fd = -1, bool writable = false,
                 u32 type = 0) {
        auto file = std::make_shared<::Test::TestFile>(flavour, std::vector<u8>{9, 8, 7});
        // Captures the fixture rather than a pointer into the backing: the address is resolved
        // when MapInto copies, after the anonymous memory has been mapped.
        file->guest_pointer = [this](VAddr a) {
            return mm->GetAddressSpace().GetBackingPointer(a);
        };
        files[fd] = file;
        lookup.files[fd] = {type, file, host_fd, writable};
    }
    s32 MapFd(s32 fd, MemoryProt prot = RW, s64 offset = 0, VAddr addr = Base) {
        VAddr out = 0;
        return mm->MapFile(&out, addr, Page, prot, Fixed, fd, offset);
    }
    std::map<s32, std::shared_ptr<::Test::TestFile>> files;
};

TEST_F(FileMapping, RefusedRequests) {
    AddFile(3, ::Test::TestFile::Flavour::Archive);
    AddFile(4, ::Test::TestFile::Flavour::Archive, -1, false, 2);
    struct Case {
        const char* name;
        s32 fd;
        MemoryProt prot;
        s64 offset;
        s32 want;
    };
    const Case cases[] = {
        {"negative fd", -1, RW, 0, Status::BadDescriptor},
        {"unknown fd", 99, RW, 0, Status::BadDescriptor},
        {"not a regular file", 4, RW, 0, Status::BadDescriptor},
        {"gpu access", 3, MemoryProt::GpuRead, 0, Status::InvalidArgument},
        {"negative offset", 3, RW, -0x4000, Status::InvalidArgument},
        {"unaligned offset", 3, RW, 0x100, Status::InvalidArgument},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(MapFd(c.fd, c.prot, c.offset), c.want);
    }
    EXPECT_TRUE(Vma(Base).IsFree());
    // The requests on descriptor 3 are turned down on their arguments, before the file is asked to
    // map anything.
    EXPECT_EQ(files[3]->map_calls, 0u);
}

TEST_F(FileMapping, ArchiveFileIsReadIntoPrivateMemoryWithoutWrite) {
    AddFile(3, ::Test::TestFile::Flavour::Archive);
    ASSERT_EQ(MapFd(3, RW), Status::Ok);
    const auto vma = Vma(Base);
    EXPECT_EQ(vma.type, VMAType::File);
    EXPECT_EQ(vma.fd, 3);
    // RW was asked for, but AddFile registered the file as not writable, so only read access is
    // left.
    EXPECT_EQ(vma.prot, MemoryProt::CpuRead);
    // The file has three bytes; the fourth comes from the zero fill past its end.
    EXPECT_EQ(Peek(Base, 4), (std::vector<u8>{9, 8, 7, 0}));
    EXPECT_EQ(host->At(Base)->access, Common::Host::PageAccess::ReadWrite);
    // Read-only mappings do not need page tracking; this one is read-only after the drop.
    EXPECT_TRUE(observer.Of(Kind::Map).empty());
}

TEST_F(FileMapping, FileThatCannotBeMappedLeavesNothingBehind) {
    AddFile(3, ::Test::TestFile::Flavour::Refuses);
    AddFile(5, ::Test::TestFile::Flavour::Host, /*host_fd=*/1000, true); // not an open host fd
    EXPECT_EQ(MapFd(3), Status::BadDescriptor);
    // The Host flavour returns true from MapInto whatever map_view did, so this failure has to
    // come from the bad host descriptor and not from the return value.
    EXPECT_EQ(MapFd(5), Status::PermissionDenied);
    EXPECT_TRUE(Vma(Base).IsFree());
    EXPECT_TRUE(host->IsUnmapped(Base, Page));
}

TEST_F(FileMapping, FileStaysOpenForTheWholeCall) {
    AddFile(3, ::Test::TestFile::Flavour::Archive);
    std::weak_ptr<::Test::TestFile> weak = files[3];
    // Gives up the test's own reference. The lookup table then holds the last one, and
    // close_on_lookup drops that during the call, so only the manager can keep the file alive.
    files.erase(3);
    lookup.close_on_lookup = true;
    bool alive_inside = false;
    // Has to be set while the table still owns the file. The callback runs inside MapInto, after
    // the table has let go.
    weak.lock()->on_map = [&] { alive_inside = !weak.expired(); };
    ASSERT_EQ(MapFd(3), Status::Ok);
    EXPECT_TRUE(alive_inside);
    // The mapping remains, but it does not hold the file open once the call has returned.
    EXPECT_TRUE(weak.expired());
}

// ---- Releasing direct memory ----

class Release : public ::Test::MemoryTest {};

TEST_F(Release, RangeChecks) {
    const u64 total = mm->GetTotalDirectSize();
    ASSERT_EQ(AllocateDirect(Page), 0u);
    struct Case {
        const char* name;
        PAddr phys;
        u64 size;
        bool checked;
        s32 want;
    };
    // Only page 0 is allocated. A checked call wants the whole range allocated and otherwise gives
    // NoEntry; an unchecked one skips what is not. No case may touch page 0, which the loop checks
    // each time.
    const Case cases[] = {
        {"at the end, checked", total, Page, true, Status::NoEntry},
        {"at the end, unchecked", total, Page, false, Status::Ok},
        {"past the end, checked", total - Page, 2 * Page, true, Status::NoEntry},
        {"over a free area, checked", 0, 2 * Page, true, Status::NoEntry},
        {"unaligned", 0x1000, Page, true, Status::InvalidArgument},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(mm->Free(c.phys, c.size, c.checked), c.want);
        EXPECT_EQ(Dmem(0).dma_type, DMAType::Allocated);
    }
    // Unchecked: only the allocated part goes.
    EXPECT_EQ(mm->Free(0, 2 * Page, false), Status::Ok);
    // The freed page has merged back, so the direct map is one area again.
    EXPECT_EQ(mm->SnapshotDirectMap().size(), 1u);
}

TEST_F(Release, MappingsOfTheMemoryGoFirstAndOnlyTheirOverlap) {
    const PAddr phys = AllocateDirect(3 * Page);
    MustMap(Base, 3 * Page, VMAType::Direct, phys);
    // A second view of the middle page only, so freeing that page has to find and remove two
    // mappings.
    MustMap(Base + 8 * Page, Page, VMAType::Direct, phys + Page);
    observer.events.clear();

    ASSERT_EQ(mm->Free(phys + Page, Page, true), Status::Ok);
    // One event for each view, with the lower address first, and each no larger than the freed
    // page.
    EXPECT_EQ(observer.Of(Kind::Unmap),
              (std::vector<RecordingObserver::Event>{{Kind::Unmap, Base + Page, Page},
                                                     {Kind::Unmap, Base + 8 * Page, Page}}));
    EXPECT_EQ(Vma(Base).type, VMAType::Direct);
    EXPECT_TRUE(Vma(Base + Page).IsFree());
    EXPECT_EQ(Vma(Base + 2 * Page).type, VMAType::Direct);
    EXPECT_TRUE(Vma(Base + 8 * Page).IsFree());
    EXPECT_TRUE(host->IsUnmapped(Base + Page, Page));
    EXPECT_TRUE(host->IsMapped(Base + 2 * Page, Page));
    EXPECT_EQ(Dmem(phys + Page).dma_type, DMAType::Free);
    // The outer pages are still mapped at Base and Base + 2 * Page, so their memory keeps its
    // state.
    EXPECT_EQ(Dmem(phys).dma_type, DMAType::Mapped);
}

TEST_F(Release, CommittedPoolMemoryIsDecommittedFirst) {
    const PAddr pool = mm->PoolExpand(0, mm->GetTotalDirectSize(), 0x40000, 0);
    MustMap(Base, 0x40000, VMAType::PoolReserved, InvalidAddress, Fixed, MemoryProt::NoAccess);
    ASSERT_EQ(mm->PoolCommit(Base, 0x10000, RW, 0), Status::Ok);
    // 0x40000 expanded less 0x10000 committed leaves 0x30000.
    ASSERT_EQ(mm->GetPoolBudget(), 0x30000u);

    // Frees committed and uncommitted pool memory in one call. The committed block turns back into
    // PoolReserved and merges with the rest, which is why the entry is 0x40000 long again.
    ASSERT_EQ(mm->Free(pool, 0x40000, true), Status::Ok);
    EXPECT_EQ(Vma(Base).type, VMAType::PoolReserved);
    EXPECT_EQ(Vma(Base).size, 0x40000u);
    EXPECT_TRUE(host->IsUnmapped(Base, 0x40000));
    EXPECT_EQ(mm->GetPoolBudget(), 0u);
    // The reserved addresses outlive the memory: the range is still there, but the budget is 0, so
    // a new commit fails.
    EXPECT_EQ(mm->PoolCommit(Base, 0x10000, RW, 0), Status::NoMemory);
}

} // namespace
