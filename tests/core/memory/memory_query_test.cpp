/*
 * Checks exact results of single calls to the memory manager: pool commits and decommits,
 * protection changes, and queries on virtual and direct memory. Each test builds a small layout at
 * a fixed address, makes one or a few calls, and compares the returned status with the manager's
 * own map entries. Where the host matters, it also looks at the fake host's mappings and at the
 * events a recording observer received. Tests clear those events or note call counts after
 * building the layout, so that only the call under test is measured. The pool tests share a setup
 * that must run first, because a commit needs both a budget and a reservation.
 */
#include "core/memory/memory_fixture.h"
#include <cstring>
#include <gtest/gtest.h>

namespace {

using Common::Host::PageAccess;
using Core::DMAType;
using Core::InvalidAddress;
using Core::MemoryMapFlags;
using Core::MemoryProt;
using Core::VMAType;
using Test::RecordingObserver;
namespace Status = Core::VmmStatus;
using Kind = RecordingObserver::Kind;

constexpr u64 Page = 0x4000;
constexpr u64 Block = 0x10000;
constexpr VAddr Base = 0x200000000ULL;
constexpr auto Fixed = MemoryMapFlags::Fixed;

// ---- Pooled memory ----

class Pool : public ::Test::MemoryTest {
protected:
    void SetUp() override {
        MemoryTest::SetUp();
        // Gives the pool a budget of 16 blocks of physical memory. The reservation below covers 16
        // blocks of addresses and uses none of that budget; only commits do.
        ASSERT_NE(mm->PoolExpand(0, mm->GetTotalDirectSize(), 16 * Block, 0), InvalidAddress);
        MustMap(Base, 16 * Block, VMAType::PoolReserved, InvalidAddress, Fixed,
                MemoryProt::NoAccess);
        // Drops the events of the setup, so that the tests see only those of their own calls.
        observer.events.clear();
    }
};

TEST_F(Pool, CommitStartsAtTheNext64KiBBoundary) {
    // The start Base + 0x4000 is rounded up to Base + 0x10000, while the size stays one block. The
    // first block therefore remains a reservation.
    ASSERT_EQ(mm->PoolCommit(Base + Page, Block, RW, 7), Status::Ok);
    const auto vma = Vma(Base + Block);
    EXPECT_EQ(vma.base, Base + Block);
    EXPECT_EQ(vma.type, VMAType::Pooled);
    EXPECT_EQ(vma.phys_areas.begin()->second.memory_type, 7);
    EXPECT_EQ(Vma(Base).type, VMAType::PoolReserved);
    EXPECT_TRUE(host->IsMapped(Base + Block, Block));
    EXPECT_EQ(mm->GetPoolBudget(), 15 * Block);
    EXPECT_EQ(observer.Of(Kind::Map),
              (std::vector<RecordingObserver::Event>{{Kind::Map, Base + Block, Block}}));
    // The fit test uses the raised address: from block 3, 14 blocks pass the reservation's end.
    EXPECT_EQ(mm->PoolCommit(Base + 2 * Block + Page, 14 * Block, RW, 0), Status::InvalidArgument);
    // Thirteen blocks from block 3 end exactly at block 16, the end of the reservation, and fit in
    // the 15 blocks of budget left by the first commit.
    EXPECT_EQ(mm->PoolCommit(Base + 2 * Block + Page, 13 * Block, RW, 0), Status::Ok);
}

TEST_F(Pool, CommitRefusals) {
    // A mapping well beyond the reservation, for the case that commits into memory of another
    // type.
    MustMap(Base + 32 * Block, Page, VMAType::Code);
    struct Case {
        const char* name;
        VAddr addr;
        u64 size;
        s32 want;
    };
    // A request for all 16 blocks of budget is refused with NoMemory although it fits the
    // reservation, so a commit must leave part of the budget over. The other rows fail on their
    // arguments.
    const Case cases[] = {
        {"not a pool reservation", Base + 32 * Block, Block, Status::InvalidArgument},
        {"past the reservation", Base + 15 * Block, 2 * Block, Status::InvalidArgument},
        {"exactly the remaining budget", Base, 16 * Block, Status::NoMemory},
        {"size 0", Base, 0, Status::InvalidArgument},
        {"size not in blocks", Base, Page, Status::InvalidArgument},
        {"outside the map", 0x1000000000000ULL, Block, Status::InvalidArgument},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(mm->PoolCommit(c.addr, c.size, RW, 0), c.want);
    }
    // No refusal may take anything from the budget. The commit of 15 blocks then shows that one
    // block less than the whole is accepted.
    EXPECT_EQ(mm->GetPoolBudget(), 16 * Block);
    EXPECT_EQ(mm->PoolCommit(Base, 15 * Block, RW, 0), Status::Ok);
}

TEST_F(Pool, DecommitReturnsOnlyCommittedMemory) {
    ASSERT_EQ(mm->PoolCommit(Base + Block, 2 * Block, RW, 0), Status::Ok);
    // The range covers blocks 0 to 3, but only 1 and 2 are committed. The reserved blocks around
    // them are passed over, and the budget gets back two blocks, not four.
    ASSERT_EQ(mm->PoolDecommit(Base, 4 * Block), Status::Ok);
    EXPECT_EQ(mm->GetPoolBudget(), 16 * Block);
    const auto vma = Vma(Base);
    EXPECT_EQ(vma.type, VMAType::PoolReserved);
    // The decommitted blocks merge with their neighbours into the single entry of 16 blocks that
    // the setup made.
    EXPECT_EQ(vma.size, 16 * Block);
    EXPECT_TRUE(host->IsUnmapped(Base, 16 * Block));
    for (const auto& area : mm->SnapshotDirectMap()) {
        EXPECT_NE(area.dma_type, DMAType::Committed);
    }
}

TEST_F(Pool, DecommitOfOtherMemoryChangesNothing) {
    const PAddr phys = AllocateDirect(Block);
    // Placed directly after the reservation, so that a decommit of 17 blocks runs from pool memory
    // into a direct mapping.
    MustMap(Base + 16 * Block, Block, VMAType::Direct, phys);
    ASSERT_EQ(mm->PoolCommit(Base, Block, RW, 0), Status::Ok);
    observer.events.clear();
    // The committed block at the front would be a valid target by itself. It must stay pooled, so
    // the whole range has to be checked before any part of it is changed.
    EXPECT_EQ(mm->PoolDecommit(Base, 17 * Block), Status::InvalidArgument);
    // Refused because the start is not on a 64 KiB boundary; unlike a commit, a decommit does not
    // round it up.
    EXPECT_EQ(mm->PoolDecommit(Base + Page, Block), Status::InvalidArgument);
    EXPECT_EQ(Vma(Base).type, VMAType::Pooled);
    EXPECT_TRUE(observer.events.empty());
}

TEST_F(Pool, BlockStatsCountCommittedBlocks) {
    // The next commit takes 0x100000 bytes, which is 16 blocks, and a commit may not use up the
    // whole budget. Doubling the budget to 32 blocks makes room for it.
    ASSERT_NE(mm->PoolExpand(0, mm->GetTotalDirectSize(), 16 * Block, 0), InvalidAddress);
    ASSERT_EQ(mm->PoolCommit(Base, 0x100000, RW, 0), Status::Ok);
    // Starting from -1 shows that all four fields are written, including the two that are expected
    // to be 0.
    Core::PoolBlockStats stats{-1, -1, -1, -1};
    ASSERT_EQ(mm->GetPoolBlockStats(&stats), Status::Ok);
    EXPECT_EQ(stats.allocated_flushed_blocks, 16);
    EXPECT_EQ(stats.zero_flushed_blocks, 0);
    EXPECT_EQ(stats.allocated_cached_blocks, 16);
    EXPECT_EQ(stats.zero_cached_blocks, 0);
}

// ---- Protection ----

class Protection : public ::Test::MemoryTest {};

TEST_F(Protection, SizeZeroAndOutsideTheMap) {
    // Size 0 succeeds before the address is looked at: 0x1234 is neither aligned nor mapped.
    EXPECT_EQ(mm->Protect(0x1234, 0, RW), Status::Ok);
    EXPECT_EQ(mm->Protect(0x1000000000000ULL, Page, RW), Status::InvalidArgument);
    EXPECT_EQ(host->protect_calls, 0u);
}

TEST_F(Protection, HostProtectionFollowsTheGuestAcrossGaps) {
    const PAddr phys = AllocateDirect(Page);
    MustMap(Base, Page, VMAType::Direct, phys);
    MustMap(Base + 2 * Page, Page, VMAType::Code);
    observer.events.clear();

    // One call covers a direct page, a free page and a code page. The free page is passed over
    // without an error and stays free.
    ASSERT_EQ(mm->Protect(Base, 3 * Page, MemoryProt::CpuRead | MemoryProt::CpuExec), Status::Ok);
    // Direct memory stores no execute bit, but the host range becomes executable.
    EXPECT_EQ(Vma(Base).prot, MemoryProt::CpuRead);
    EXPECT_EQ(host->At(Base)->access, PageAccess::ReadWriteExecute);
    // Code memory, unlike direct memory, keeps the execute bit in its entry.
    EXPECT_EQ(Vma(Base + 2 * Page).prot, MemoryProt::CpuRead | MemoryProt::CpuExec);
    EXPECT_TRUE(Vma(Base + Page).IsFree());
    // The page manager hears of each range whose host protection changed.
    EXPECT_EQ(observer.Of(Kind::Reprotect),
              (std::vector<RecordingObserver::Event>{{Kind::Reprotect, Base, Page},
                                                     {Kind::Reprotect, Base + 2 * Page, Page}}));
}

TEST_F(Protection, HostAccessIsAllOrNothing) {
    struct Case {
        MemoryProt prot;
        PageAccess want;
    };
    // The host grants coarser access than the guest asked for: a single read right, even for the
    // GPU alone, opens the page for reading and writing. The guest's exact protection survives
    // only in the map entry, which is why both are compared.
    const Case cases[] = {
        {MemoryProt::NoAccess, PageAccess::None},
        {MemoryProt::GpuRead, PageAccess::ReadWrite},
        {MemoryProt::CpuRead, PageAccess::ReadWrite},
        {MemoryProt::CpuExec, PageAccess::Execute},
    };
    MustMap(Base, Page, VMAType::Stack);
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<u32>(c.prot));
        ASSERT_EQ(mm->Protect(Base, Page, c.prot), Status::Ok);
        EXPECT_EQ(host->At(Base)->access, c.want);
        EXPECT_EQ(Vma(Base).prot, c.prot);
    }
}

TEST_F(Protection, SameProtectionLeavesTheHostAlone) {
    MustMap(Base, Page, VMAType::Stack);
    // Read after the mapping is made, so that only calls caused by Protect count.
    const u64 calls = host->protect_calls;
    ASSERT_EQ(mm->Protect(Base, Page, RW), Status::Ok);
    EXPECT_EQ(host->protect_calls, calls);
}

TEST_F(Protection, PartialPagesCoverWholePages) {
    MustMap(Base, 3 * Page, VMAType::Stack);
    // The bytes from 0x4100 to 0x4300 widen to the page from 0x4000 to 0x8000. The three-page
    // entry is split there, and the first page keeps its protection.
    ASSERT_EQ(mm->Protect(Base + Page + 0x100, 0x200, MemoryProt::CpuRead), Status::Ok);
    EXPECT_EQ(Vma(Base + Page).base, Base + Page);
    EXPECT_EQ(Vma(Base + Page).size, Page);
    EXPECT_EQ(Vma(Base + Page).prot, MemoryProt::CpuRead);
    EXPECT_EQ(Vma(Base).prot, RW);
}

TEST_F(Protection, QueryProtectionReportsTheEntry) {
    MustMap(Base, 2 * Page, VMAType::Code, InvalidAddress, Fixed, MemoryProt::CpuRead);
    VAddr start = 0, end = 0;
    MemoryProt prot{};
    // An address in the second page reports the bounds of the whole entry, not of that page.
    ASSERT_EQ(mm->QueryProtection(Base + Page, &start, &end, &prot), Status::Ok);
    EXPECT_EQ(start, Base);
    EXPECT_EQ(end, Base + 2 * Page);
    EXPECT_EQ(prot, MemoryProt::CpuRead);
    // A free address and one outside the map give the same status here, whereas Protect answers
    // InvalidArgument for an address outside the map.
    EXPECT_EQ(mm->QueryProtection(Base + 2 * Page, nullptr, nullptr, nullptr),
              Status::PermissionDenied);
    EXPECT_EQ(mm->QueryProtection(0x1000, nullptr, nullptr, nullptr), Status::PermissionDenied);
}

// ---- Virtual queries ----

class Queries : public ::Test::MemoryTest {};

TEST_F(Queries, VirtualQueryOfEachKind) {
    const PAddr phys = AllocateDirect(Page, 9);
    // A free page is left after each mapping. It keeps the entries apart and gives the cases below
    // a free address between two mapped ones.
    MustMap(Base, Page, VMAType::Direct, phys);
    MustMap(Base + 2 * Page, Page, VMAType::Reserved);
    MustMap(Base + 4 * Page, Page, VMAType::PoolReserved);
    MustMap(Base + 6 * Page, Page, VMAType::Stack);
    // Forty characters are more than the 32-byte name field of the query record can hold; the end
    // of the test checks the cut.
    ASSERT_EQ(mm->NameVirtualRange(Base + 6 * Page, Page, std::string(40, 'n')), Status::Ok);

    struct Case {
        const char* name;
        VAddr addr;
        s32 flags;
        s32 want;
        VAddr start;
        s32 prot;
        u8 bits; // flexible, direct, stack, pooled, committed
        u64 offset;
    };
    // Flag 1 moves on from a free address to the next mapping, while flag 0 looks only at the
    // address itself. Rows that expect a refusal leave the remaining fields at zero, and the loop
    // skips them. The direct row's 0b10010 means direct and committed.
    const Case cases[] = {
        {"direct", Base, 0, Status::Ok, Base, 3, 0b10010, phys},
        {"free, this area only", Base + Page, 0, Status::PermissionDenied},
        {"free, next mapped", Base + Page, 1, Status::Ok, Base + 2 * Page, 0, 0b00000, 0},
        {"reserved", Base + 2 * Page, 0, Status::Ok, Base + 2 * Page, 0, 0b00000, 0},
        {"pool reservation", Base + 4 * Page, 0, Status::Ok, Base + 4 * Page, 0, 0b01000, 0},
        {"stack", Base + 6 * Page, 0, Status::Ok, Base + 6 * Page, 3, 0b10100, 0},
        {"below the map, this area", 0x1000, 0, Status::PermissionDenied},
        {"past the map", 0x1000000000000ULL, 1, Status::PermissionDenied},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Core::VirtualQueryInfo info{};
        // Filling the record with ones beforehand shows which bits the query really writes: a
        // field it missed would keep its ones and fail the comparison.
        std::memset(&info, 0xff, sizeof(info));
        ASSERT_EQ(mm->VirtualQuery(c.addr, c.flags, &info), c.want);
        if (c.want != Status::Ok) {
            continue;
        }
        EXPECT_EQ(info.start, c.start);
        EXPECT_EQ(info.end, c.start + Page);
        EXPECT_EQ(info.protection, c.prot);
        EXPECT_EQ(info.offset, c.offset);
        const u8 bits = info.is_flexible | info.is_direct << 1 | info.is_stack << 2 |
                        info.is_pooled << 3 | info.is_committed << 4;
        EXPECT_EQ(bits, c.bits);
        u8 raw_flags = 0;
        // The flags byte is read raw, because its three upper bits have no field to read them
        // through. They must still hold the ones from the fill, 0xe0.
        std::memcpy(&raw_flags, reinterpret_cast<const u8*>(&info) + 32, 1);
        EXPECT_EQ(raw_flags & 0xe0, 0xe0) << "bits 5 to 7 keep what the game had";
    }
    Core::VirtualQueryInfo info{};
    ASSERT_EQ(mm->VirtualQuery(Base + 6 * Page, 0, &info), Status::Ok);
    // A longer name is cut so that the record still holds a C string.
    EXPECT_EQ(info.name[31], '\0');
    // Of the forty characters 31 remain, leaving the last byte for the terminator. strnlen keeps
    // the read inside the field even if that terminator were absent.
    EXPECT_EQ(std::string(info.name, strnlen(info.name, 32)), std::string(31, 'n'));
    ASSERT_EQ(mm->VirtualQuery(Base, 0, &info), Status::Ok);
    EXPECT_EQ(info.memory_type, 9);
}

TEST_F(Queries, VirtualQueryInAGapBetweenIntervals) {
    // Builds a manager with two usable intervals, ending at 0x300000000 and starting at
    // 0x400000000. The queried 0x380000000 lies between them, inside the map's outer bounds but in
    // no entry.
    Create({}, [](::Test::FakeHost& h) {
        h.free_ranges = {{0x200000000ULL, 0x100000000ULL}, {0x400000000ULL, 0x100000000ULL}};
    });
    MustMap(0x400000000ULL, Page, VMAType::Stack);
    Core::VirtualQueryInfo info{};
    EXPECT_EQ(mm->VirtualQuery(0x380000000ULL, 0, &info), Status::PermissionDenied);
    // With flag 1 the search must cross the hole and the empty first interval to reach the only
    // mapping.
    ASSERT_EQ(mm->VirtualQuery(0x380000000ULL, 1, &info), Status::Ok);
    EXPECT_EQ(info.start, 0x400000000ULL);
    VAddr start = 1, end = 1;
    EXPECT_EQ(mm->IsStack(0x380000000ULL, &start, &end), Status::PermissionDenied);
}

TEST_F(Queries, IsStack) {
    MustMap(Base, Page, VMAType::Stack);
    MustMap(Base + Page, Page, VMAType::Code);
    // Nonzero start values make the zeros expected for the code page prove that both outputs were
    // written.
    VAddr start = 1, end = 1;
    ASSERT_EQ(mm->IsStack(Base, &start, &end), Status::Ok);
    EXPECT_EQ(start, Base);
    EXPECT_EQ(end, Base + Page);
    // A mapping that is not a stack is no error: the call succeeds and reports an empty range.
    ASSERT_EQ(mm->IsStack(Base + Page, &start, &end), Status::Ok);
    EXPECT_EQ(start, 0u);
    EXPECT_EQ(end, 0u);
    // A free address and an address past the map give different statuses, unlike in
    // QueryProtection.
    EXPECT_EQ(mm->IsStack(Base + 2 * Page, nullptr, nullptr), Status::PermissionDenied);
    EXPECT_EQ(mm->IsStack(0x1000000000000ULL, nullptr, nullptr), Status::InvalidArgument);
}

TEST_F(Queries, NamingMergesEntriesThatNowAgree) {
    MustMap(Base, Page, VMAType::Code, InvalidAddress, Fixed, RW);
    MustMap(Base + Page, Page, VMAType::Code);
    // Naming only the first page makes the two entries differ, so they stay separate until the
    // next call gives both the same name.
    ASSERT_EQ(mm->NameVirtualRange(Base, Page, "a"), Status::Ok);
    EXPECT_EQ(Vma(Base).size, Page);
    // The range runs from 0x100 to 0x7F00, inside the first and the second page. It widens to both
    // whole pages and must not reach the free page after them.
    ASSERT_EQ(mm->NameVirtualRange(Base + 0x100, 2 * Page - 0x200, "b"), Status::Ok);
    EXPECT_EQ(Vma(Base).size, 2 * Page);
    EXPECT_EQ(Vma(Base).name, "b");
    EXPECT_TRUE(Vma(Base + 2 * Page).IsFree());
    EXPECT_EQ(mm->NameVirtualRange(0x1000000000000ULL, Page, "c"), Status::InvalidArgument);
}

// ---- Direct memory queries ----

TEST_F(Queries, DirectMemoryQueryJoinsAllocatedAndMapped) {
    const PAddr a = AllocateDirect(Page, 4);
    const PAddr b = AllocateDirect(Page, 4);
    MustMap(Base, Page, VMAType::Direct, b);
    // The three areas are the allocated page, the mapped page and the free rest.
    ASSERT_EQ(mm->SnapshotDirectMap().size(), 3u);

    Core::DirectMemoryQueryInfo info{};
    ASSERT_EQ(mm->DirectMemoryQuery(a, false, &info), Status::Ok);
    // Starting from the unmapped page, the result also takes in the mapped one: both have type 4,
    // and the query does not tell allocated from mapped memory.
    EXPECT_EQ(info.start, a);
    EXPECT_EQ(info.end, b + Page);
    EXPECT_EQ(info.memory_type, 4);
    EXPECT_EQ(mm->DirectMemoryQuery(b + Page, false, &info), Status::PermissionDenied);
    EXPECT_EQ(mm->DirectMemoryQuery(mm->GetTotalDirectSize(), true, &info),
              Status::PermissionDenied);
    // Searching onward from the first free address finds nothing, because no allocation follows
    // it.
    ASSERT_EQ(mm->DirectMemoryQuery(b + Page, true, &info), Status::PermissionDenied);

    s32 type = 0;
    PAddr start = 0, end = 0;
    ASSERT_EQ(mm->GetDirectMemoryType(b, &type, &start, &end), Status::Ok);
    EXPECT_EQ(type, 4);
    // This call does not join areas: it starts at the mapped page, although the page before it has
    // the same type.
    EXPECT_EQ(start, b);
    EXPECT_EQ(mm->GetDirectMemoryType(b + Page, &type, &start, &end), Status::NoEntry);
    EXPECT_EQ(mm->GetDirectMemoryType(mm->GetTotalDirectSize(), &type, &start, &end),
              Status::NoEntry);
}

TEST_F(Queries, DirectQueryAvailableFindsTheLargestAlignedRoom) {
    const u64 total = mm->GetTotalDirectSize();
    PAddr addr = 1;
    u64 size = 1;
    ASSERT_EQ(mm->DirectQueryAvailable(0, total, 0, &addr, &size), Status::Ok);
    EXPECT_EQ(addr, 0u);
    EXPECT_EQ(size, total);

    // Free [0, 0x4000) and [0xC000, total); the search starts inside the first area.
    ASSERT_EQ(mm->Allocate(Page, total, 2 * Page, 0, 0), Page);
    struct Case {
        const char* name;
        PAddr start, end;
        u64 alignment;
        PAddr want_addr;
        u64 want_size;
    };
    // In the first row the front area offers 0x4000 bytes and the rear one 0x20000 - 0xC000 =
    // 0x14000, so the rear wins. In the second, alignment moves the rear start to 0x10000 and
    // leaves 0x10000. In the fourth, 0xD000 aligns up to 0x10000, which is already the end, so no
    // room is left; that is reported as Ok with zeros.
    const Case cases[] = {
        {"whole range", 0, 0x20000, 0, 0xC000, 0x14000},
        {"aligned candidate moves past the start", 0x2000, 0x20000, 0x10000, 0x10000, 0x10000},
        {"start inside an area", 0xD000, 0x10000, 0, 0xD000, 0x3000},
        {"nothing fits the alignment", 0xD000, 0x10000, 0x10000, 0, 0},
        {"empty range", 0x1000, 0x1000, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // addr and size carry over from row to row. The fourth row expects zeros after the third
        // gave 0xD000 and 0x3000, which shows that an empty result is written out.
        ASSERT_EQ(mm->DirectQueryAvailable(c.start, c.end, c.alignment, &addr, &size), Status::Ok);
        EXPECT_EQ(addr, c.want_addr);
        EXPECT_EQ(size, c.want_size);
    }
    // 0x3000 is neither a power of two nor a multiple of the page size.
    EXPECT_EQ(mm->DirectQueryAvailable(0, total, 0x3000, &addr, &size), Status::InvalidArgument);
}

TEST_F(Queries, SetDirectMemoryTypeChangesMappingAndMemory) {
    const PAddr phys = AllocateDirect(2 * Page, 1);
    MustMap(Base, 2 * Page, VMAType::Direct, phys);
    // Changes the second page only. The type is kept both in the physical area and in the
    // mapping's pieces, and the two must change together.
    ASSERT_EQ(mm->SetDirectMemoryType(Base + Page, Page, 6), Status::Ok);
    EXPECT_EQ(Dmem(phys + Page).memory_type, 6);
    EXPECT_EQ(Dmem(phys).memory_type, 1);
    EXPECT_EQ(Vma(Base + Page).phys_areas.begin()->second.memory_type, 6);
    // The mapping is split at the changed page, since its two halves no longer have the same
    // memory type.
    EXPECT_EQ(Vma(Base).size, Page);
    EXPECT_EQ(mm->SetDirectMemoryType(0x1000000000000ULL, Page, 6), Status::InvalidArgument);
}

} // namespace
