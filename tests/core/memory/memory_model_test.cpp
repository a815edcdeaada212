// Random operations against the memory manager, with the invariants of its maps checked after
// every step: the virtual map tiles the window, direct memory tiles its range, the physical
// pieces behind every mapping agree with the physical maps and their counters, and the host
// holds exactly the mappings that should exist.

#include "common/alignment.h"
#include "core/memory/memory_fixture.h"
#include <atomic>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <random>
#include <thread>

namespace {

using Core::DMAType;
using Core::MemoryMapFlags;
using Core::MemoryProt;
using Core::VMAType;

// Every entry of the virtual map must start and end on a multiple of this, whatever sizes the
// operations ask for.
constexpr u64 Page = 0x4000;
constexpr u64 Block = 0x10000;
// The windows do not touch: the first ends at 0x204000000 and the second starts at 0x300000000.
// The addresses between belong to no usable region, so every walk over the map has to cope with
// neighbours that are not adjacent.
constexpr VAddr WindowA = 0x200000000ULL;
constexpr VAddr WindowB = 0x300000000ULL;
constexpr u64 WindowSize = 0x4000000;

class MemoryModel : public ::Test::MemoryTest, public ::testing::WithParamInterface<u64> {
protected:
    void SetUp() override {
        Create({}, [](::Test::FakeHost& h) {
            h.free_ranges = {{WindowA, WindowSize}, {WindowB, WindowSize}};
        });
        rng.seed(GetParam());
        // The file holds one page of 0x42, while operation 13 asks for one to eight pages, so the
        // larger requests reach past its contents.
        file = std::make_shared<::Test::TestFile>(::Test::TestFile::Flavour::Archive,
                                                  std::vector<u8>(Page, 0x42));
        // mm is reached through this at each call, so the file resolves guest addresses against
        // the manager the fixture holds at that moment.
        file->guest_pointer = [this](VAddr a) {
            return mm->GetAddressSpace().GetBackingPointer(a);
        };
        // Key 3 is the descriptor that operation 13 hands to MapFile, so the entry has to exist
        // before the first Step.
        lookup.files[3] = {0, file, -1, false};
    }

    // Both bounds are inclusive: Pick(0, 3) is nonzero three times in four. All randomness comes
    // from rng, so a seed replays the same run within one build; another toolchain may map the
    // numbers differently or evaluate call arguments in another order.
    u64 Pick(u64 lo, u64 hi) { return std::uniform_int_distribution<u64>{lo, hi}(rng); }
    // Starts stay within the first 161 pages of a window, up to offset 0x280000, so operations
    // often hit what earlier ones left. Even the longest request, eight blocks, ends far below the
    // window's 0x4000000 bytes.
    VAddr RandomAddress() { return (Pick(0, 1) ? WindowA : WindowB) + Pick(0, 160) * Page; }
    u64 RandomSize() { return Pick(1, 8) * Page; }
    MemoryProt RandomProt() {
        constexpr MemoryProt prots[] = {
            MemoryProt::NoAccess,     MemoryProt::CpuRead,
            MemoryProt::CpuReadWrite, MemoryProt::CpuRead | MemoryProt::CpuExec,
            MemoryProt::GpuRead,      MemoryProt::CpuWrite | MemoryProt::GpuReadWrite};
        return prots[Pick(0, std::size(prots) - 1)];
    }
    // The highest result is 0x100000, half of the 0x200000 limit given to Allocate, which keeps
    // allocations, frees and direct mappings colliding in a small range.
    PAddr RandomPhys() { return Pick(0, 64) * Page; }

    // Performs one random operation and ignores its status on purpose. Many requests are refused,
    // and the invariants must hold after a refusal just as after a success.
    void Step() {
        VAddr out = 0;
        const VAddr addr = RandomAddress();
        const u64 size = RandomSize();
        MemoryMapFlags flags = Pick(0, 3) ? MemoryMapFlags::Fixed : MemoryMapFlags::NoFlags;
        if (Pick(0, 5) == 0) {
            flags |= MemoryMapFlags::NoCoalesce;
        }
        if (Pick(0, 5) == 0) {
            flags |= MemoryMapFlags::NoOverwrite;
        }
        // Allocation, direct mapping and unmapping own two numbers each, so they come up twice as
        // often as the other operations.
        const u64 op = Pick(0, 13);
        // Only the shared draws are recorded. Values picked inside a case, such as physical
        // addresses or protections, do not appear in the failure message and have to be recovered
        // by replaying the seed.
        last_op = fmt::format("op {} addr {:#x} size {:#x} flags {:#x}", op, addr, size,
                              static_cast<u32>(flags));
        switch (op) {
        case 0:
        case 1:
            mm->Allocate(RandomPhys(), 0x200000, Pick(1, 4) * Page, Pick(0, 1) ? 0 : 0x8000,
                         static_cast<s32>(Pick(0, 2)));
            break;
        case 2:
            mm->Free(RandomPhys(), Pick(1, 4) * Page, Pick(0, 1));
            break;
        case 3:
        case 4:
            // Nothing makes sure the physical range was allocated first, so this also exercises
            // requests for memory that is free or pooled.
            mm->MapMemory(&out, addr, size, RandomProt(), flags, VMAType::Direct, "d", Pick(0, 1),
                          RandomPhys());
            break;
        case 5: {
            constexpr VMAType types[] = {VMAType::Flexible, VMAType::Stack,          VMAType::Code,
                                         VMAType::Reserved, VMAType::SystemFlexible, VMAType::File};
            // With just two names, neighbouring entries often agree in name and often differ,
            // which exercises both merging and keeping them apart.
            mm->MapMemory(&out, addr, size, RandomProt(), flags, types[Pick(0, 5)],
                          Pick(0, 1) ? "a" : "b");
            break;
        }
        case 6:
        case 7:
            // Shifts the start, the length or both off the page grid. With a size of 0x4000,
            // shifting only the start gives a range that spills 0x1000 bytes into the next page;
            // the map must still come out in whole pages.
            mm->UnmapMemory(addr + Pick(0, 1) * 0x1000, size - Pick(0, 1) * 0x1000);
            break;
        case 8:
            mm->Protect(addr, size, RandomProt());
            break;
        case 9:
            // The expansion supplies the budget and the mapping supplies the reserved addresses. A
            // commit in case 10 needs both, so one step asks for both.
            mm->PoolExpand(RandomPhys(), 0, Pick(1, 4) * Block, 0);
            mm->MapMemory(&out, addr, Pick(1, 8) * Block, MemoryProt::NoAccess, flags,
                          VMAType::PoolReserved);
            break;
        case 10:
            mm->PoolCommit(addr, Pick(1, 3) * Block, RandomProt(), static_cast<s32>(Pick(0, 2)));
            break;
        case 11:
            // Random addresses are only page aligned, and about one in four lies on a 64 KiB
            // boundary. Aligning down keeps decommits from being turned away for their start
            // address alone.
            mm->PoolDecommit(Common::AlignDown(addr, Block), Pick(1, 3) * Block);
            break;
        case 12:
            if (Pick(0, 1)) {
                mm->NameVirtualRange(addr, size, Pick(0, 1) ? "a" : "b");
            } else {
                mm->SetDirectMemoryType(addr, size, static_cast<s32>(Pick(0, 2)));
            }
            break;
        case 13:
            // Strips the GPU bits from the random protection and NoCoalesce from the flags, so a
            // draw of CpuWrite with GpuReadWrite reaches MapFile as CpuWrite alone.
            mm->MapFile(&out, addr, size, RandomProt() & ~MemoryProt::GpuReadWrite,
                        flags & ~MemoryMapFlags::NoCoalesce, 3, 0);
            break;
        }
    }

    void CheckInvariants() {
        // The three copies are taken one after another and agree with each other only because no
        // other thread changes the manager in this test.
        const auto vmas = mm->SnapshotVirtualMap();
        const auto dmem = mm->SnapshotDirectMap();
        const auto fmem = mm->SnapshotFlexibleMap();

        // The virtual map tiles the usable intervals exactly.
        std::vector<std::pair<u64, u64>> tiles;
        for (const auto& vma : vmas) {
            ASSERT_GT(vma.size, 0u);
            ASSERT_TRUE(Common::IsAligned(vma.base, Page) && Common::IsAligned(vma.size, Page));
            // Joins entries that touch, so entries covering a window without holes collapse into
            // one tile. A hole or an overlap starts a new tile instead and makes the comparison
            // with the usable regions fail.
            if (!tiles.empty() && tiles.back().second == vma.base) {
                tiles.back().second = vma.End();
            } else {
                tiles.emplace_back(vma.base, vma.End());
            }
        }
        std::vector<std::pair<u64, u64>> usable;
        for (const auto& i : mm->GetAddressSpace().GetUsableRegions()) {
            usable.emplace_back(i.lower(), i.upper());
        }
        ASSERT_EQ(tiles, usable);

        // Direct memory tiles [0, total).
        PAddr cursor = 0;
        u64 pooled = 0;
        u64 committed = 0;
        for (const auto& area : dmem) {
            // Requiring each area to start where the previous one ended rules out gaps and
            // overlaps at once; the final cursor then proves that the last area reaches the total.
            ASSERT_EQ(area.base, cursor);
            ASSERT_GT(area.size, 0u);
            cursor = area.End();
            // Pooled areas are expanded but not yet committed, and they alone make up the budget.
            // A commit moves bytes from this sum to the committed one.
            pooled += area.dma_type == DMAType::Pooled ? area.size : 0;
            committed += area.dma_type == DMAType::Committed ? area.size : 0;
        }
        ASSERT_EQ(cursor, mm->GetTotalDirectSize());
        EXPECT_EQ(mm->GetPoolBudget(), pooled);

        // Pieces behind each mapping tile it; every physical page is referenced as often as its
        // area says (direct memory may be mapped more than once, flexible and committed pool
        // memory exactly once).
        std::map<PAddr, u32> direct_refs, flexible_refs, pool_refs; // page -> pieces mapping it
        u64 flexible = 0;
        u64 pooled_mapped = 0;
        // Pairs of base and size, unlike the tiles above, which hold base and end.
        std::vector<std::pair<u64, u64>> host_expected;
        for (const auto& vma : vmas) {
            if (vma.IsCommitted()) {
                // Touching committed entries are joined whatever their type, since the host is
                // compared by contiguous interval and not by map entry.
                if (!host_expected.empty() &&
                    host_expected.back().first + host_expected.back().second == vma.base) {
                    host_expected.back().second += vma.size;
                } else {
                    host_expected.emplace_back(vma.base, vma.size);
                }
            }
            const bool has_pieces = vma.type == VMAType::Direct || vma.type == VMAType::Flexible ||
                                    vma.type == VMAType::Pooled;
            if (!has_pieces) {
                ASSERT_TRUE(vma.phys_areas.empty());
                continue;
            }
            // Direct and pool pieces both point into direct memory but are counted apart, because
            // each is held to a different rule. Flexible pieces are checked against their own
            // physical map.
            auto& refs = vma.type == VMAType::Direct     ? direct_refs
                         : vma.type == VMAType::Flexible ? flexible_refs
                                                         : pool_refs;
            u64 key_cursor = 0;
            for (const auto& [key, piece] : vma.phys_areas) {
                // Keys are offsets from the start of the mapping, not addresses. If the first
                // piece is 0x4000 long, the second must have key 0x4000, and the last must end at
                // the mapping's size.
                ASSERT_EQ(key, key_cursor) << "pieces of " << std::hex << vma.base;
                key_cursor += piece.size;
                for (PAddr p = piece.base; p < piece.End(); p += Page) {
                    ++refs[p];
                }
            }
            ASSERT_EQ(key_cursor, vma.size);
            flexible += vma.type == VMAType::Flexible ? vma.size : 0;
            pooled_mapped += vma.type == VMAType::Pooled ? vma.size : 0;
        }
        // Checks that every page of the area is referenced exactly want times. An area of 0x8000
        // bytes with want 2 needs two pages in refs, each with count 2. With want 0, any page
        // found fails, since stored counts start at 1. A failed ASSERT leaves only this lambda, so
        // the loops below go on to the next area.
        const auto check_area = [&](const Core::DirectMemoryArea& area,
                                    const std::map<PAddr, u32>& refs, u32 want) {
            u64 referenced = 0;
            for (auto it = refs.lower_bound(area.base); it != refs.end() && it->first < area.End();
                 ++it) {
                ASSERT_EQ(it->second, want) << "page " << std::hex << it->first;
                ++referenced;
            }
            ASSERT_EQ(referenced, want ? area.size / Page : 0) << "area " << std::hex << area.base;
        };
        for (const auto& area : dmem) {
            check_area(area, direct_refs, area.map_count);
            // The Mapped state and a nonzero map count must come and go together; an area left
            // Mapped after its last unmapping fails here.
            ASSERT_EQ(area.dma_type == DMAType::Mapped, area.map_count > 0)
                << std::hex << area.base;
            check_area(area, pool_refs, area.dma_type == DMAType::Committed ? 1 : 0);
        }
        u64 flexible_areas = 0;
        for (const auto& area : fmem) {
            check_area(area, flexible_refs, area.dma_type == DMAType::Flexible ? 1 : 0);
            flexible_areas += area.dma_type == DMAType::Flexible ? area.size : 0;
        }
        // Compares the bytes in committed physical areas with the bytes of pooled mappings. The
        // next two lines do the same for flexible memory, taking the counter, the mappings and the
        // areas as three separate sources.
        EXPECT_EQ(committed, pooled_mapped);
        EXPECT_EQ(mm->GetFlexibleUsage(), flexible);
        EXPECT_EQ(flexible_areas, flexible);

        // The host holds exactly what is committed.
        EXPECT_EQ(host->MappedIntervals(), host_expected);
        // The message is built only when the assertion fails, so front() is never called on an
        // empty list.
        ASSERT_TRUE(host->violations.empty()) << host->violations.front();
    }

    std::mt19937_64 rng;
    std::string last_op;
    std::shared_ptr<::Test::TestFile> file;
};

TEST_P(MemoryModel, InvariantsHoldUnderRandomOperations) {
    for (int i = 0; i < 1500; ++i) {
        Step();
        SCOPED_TRACE(i);
        CheckInvariants();
        // An ASSERT inside CheckInvariants returns only from that function, so the loop has to
        // test for failure itself. Stopping at the first bad step names the operation that broke
        // the map rather than a later one that tripped over it.
        if (HasFatalFailure() || HasFailure()) {
            FAIL() << "after step " << i << ": " << last_op;
        }
    }
}

// The end of the range is excluded, giving seeds 1 to 8. Both parameterised tests of the fixture
// run once per seed.
INSTANTIATE_TEST_SUITE_P(Seeds, MemoryModel, ::testing::Range(u64{1}, u64{9}));

} // namespace

namespace {

// Queries enter the gate as readers while other threads map and unmap: a reader sees a range
// either whole or not at all, never a half-carved entry.
class MemoryConcurrency : public ::Test::MemoryTest {
protected:
    /// Two threads run write(w, round) for each round (w is 0 or 1) while two others run
    /// read() until both writers are done.
    template <typename Write, typename Read>
    void Race(int rounds, Write write, Read read) {
        std::atomic<bool> done{false};
        std::vector<std::thread> threads;
        for (int w = 0; w < 2; ++w) {
            // w is copied because the loop changes it while the thread runs. The rest is captured
            // by reference, which holds because all four threads are joined before Race returns.
            threads.emplace_back([&, w] {
                for (int i = 0; i < rounds; ++i) {
                    write(w, i);
                }
            });
        }
        for (int r = 0; r < 2; ++r) {
            threads.emplace_back([&] {
                while (!done) {
                    read();
                }
            });
        }
        // The writers were added first, so they have indices 0 and 1. Setting done before joining
        // them would stop the readers early, and joining the readers before setting it would never
        // return.
        threads[0].join();
        threads[1].join();
        done = true;
        threads[2].join();
        threads[3].join();
    }

    // The writers are 0x1000000 apart and map 0x10000 bytes each, so they never touch each other's
    // range and any failure of MapAndUnmap is a real one.
    static VAddr WriterAddress(int w) { return WindowA + static_cast<u64>(w) * 0x1000000; }

    /// Maps four pages of the kind at the writer's address and unmaps them; false on a failure.
    bool MapAndUnmap(int w, VMAType type) {
        VAddr out = 0;
        return mm->MapMemory(&out, WriterAddress(w), 4 * Page, RW, MemoryMapFlags::Fixed, type,
                             "w") == Core::VmmStatus::Ok &&
               mm->UnmapMemory(WriterAddress(w), 4 * Page) == Core::VmmStatus::Ok;
    }
};

TEST_F(MemoryConcurrency, QueriesNeverSeeHalfMadeMappings) {
    std::atomic<int> bad{0};
    Race(
        400, [&](int w, int) { bad += !MapAndUnmap(w, VMAType::Stack); },
        [&] {
            for (int w = 0; w < 2; ++w) {
                const VAddr addr = WriterAddress(w);
                Core::VirtualQueryInfo info{};
                // Asks about the second of the four pages, so a partly entered range would show a
                // wrong start or end. Any status other than Ok is accepted, because the range may
                // just be unmapped.
                const s32 status = mm->VirtualQuery(addr + Page, 0, &info);
                if (status == Core::VmmStatus::Ok &&
                    (info.start != addr || info.end != addr + 4 * Page || !info.is_stack)) {
                    ++bad;
                }
                std::vector<u8> bytes(Page);
                // The results of these two calls are ignored; they are here to read the map and
                // its backing while the writers change both.
                mm->CopyFromBacking(addr, bytes.data(), bytes.size());
                mm->ClampRangeSize(addr, 0x40000000);
            }
        });
    EXPECT_EQ(bad, 0);
    EXPECT_TRUE(Vma(WindowA).IsFree());
}

// Queries from other threads while the map changes: run under ThreadSanitizer, every unlocked
// read of the maps or their counters is reported.
TEST_F(MemoryConcurrency, PublicQueriesAreSafeWhileTheMapChanges) {
    const u64 total_flexible = mm->GetTotalFlexibleSize();
    std::atomic<int> bad{0};
    Race(
        300,
        [&](int w, int i) {
            // Odd rounds use flexible memory, so its usage counter moves while the readers look at
            // it.
            bad += !MapAndUnmap(w, i % 2 ? VMAType::Flexible : VMAType::Stack);
            mm->SetPrtArea(static_cast<u32>(w), WriterAddress(w), Page * static_cast<u64>(i));
        },
        [&] {
            // The range spans both writers' addresses and must count as valid whether its pages
            // are mapped or free at that moment.
            bad += !mm->IsValidMapping(WindowA, 0x2000000);
            const VAddr found = mm->SearchFree(WindowA, Page);
            bad += found == Core::InvalidAddress || found < WindowA;
            bad += mm->GetAvailableFlexibleSize() > total_flexible ||
                   mm->GetFlexibleUsage() > total_flexible;
            const Core::PrtArea prt = mm->GetPrtArea(0);
            // Only writer 0 sets slot 0, and always at WindowA, so any other start on a mapped
            // slot would be a half-written record.
            bad += prt.mapped && prt.start != WindowA;
            mm->GetPoolBudget();
        });
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(mm->GetFlexibleUsage(), 0u);
}

} // namespace

namespace {

// The search for free address space as a plain walk over a copy of the map: from the entry
// that holds the aligned hint, the first free entry whose aligned start leaves room, stopping
// at the end of the user range.
VAddr WalkSearchFree(const std::vector<Core::VirtualMemoryArea>& vmas, VAddr hint, u64 size,
                     u64 alignment, VAddr system_base, VAddr user_end) {
    alignment = alignment == 0 ? Page : alignment;
    if (!Common::IsPow2(alignment) || vmas.empty()) {
        return Core::InvalidAddress;
    }
    // The hint is raised before the bounds are checked, so a hint of 0 passes if the system base
    // lies inside the map.
    hint = std::max(hint, system_base);
    const VAddr map_end = vmas.back().End();
    if (hint < vmas.front().base || hint >= map_end) {
        return Core::InvalidAddress;
    }
    const auto aligned = Common::AlignUpChecked(hint, alignment);
    if (!aligned || *aligned >= map_end) {
        return Core::InvalidAddress;
    }
    // Finds the last entry that starts at or below the address. The checks above guarantee that
    // one exists, so prev never steps before the beginning. For an address in the hole between the
    // windows, this is the last entry before the hole.
    auto it = std::prev(std::upper_bound(vmas.begin(), vmas.end(), *aligned,
                                         [](VAddr a, const auto& vma) { return a < vma.base; }));
    // user_end is not consulted for this entry; only the loop below compares candidates with it.
    if (it->IsFree() && it->Contains(*aligned, size)) {
        return *aligned;
    }
    for (++it; it != vmas.end(); ++it) {
        if (!it->IsFree()) {
            continue;
        }
        const auto base = Common::AlignUpChecked(it->base, alignment);
        // Alignment can push the start out of a small entry: with 0x10000, a free entry from
        // 0x200004000 to 0x20000C000 gives 0x200010000 and is skipped.
        if (!base || *base >= it->End()) {
            continue;
        }
        // Entries are in ascending order, so every later candidate would lie past the user range
        // as well.
        if (*base >= user_end) {
            break;
        }
        // The subtraction cannot wrap, because the base was just shown to be below the entry's
        // end; adding a huge size to the base could.
        if (it->End() - *base >= size) {
            return *base;
        }
    }
    return Core::InvalidAddress;
}

TEST_P(MemoryModel, FreeSpaceSearchMatchesThePlainWalk) {
    const VAddr system_base = mm->SystemManagedVirtualBase();
    const VAddr user_end = mm->UserVirtualBase() + mm->UserVirtualSize();
    // 0 stands for the page size, 0x1000 is finer than a page, and 0x6000 is not a power of two,
    // so both searches must refuse it.
    constexpr u64 alignments[] = {0, Page, Block, 0x200000, 0x1000, 0x6000};
    for (int i = 0; i < 800; ++i) {
        Step();
        const auto vmas = mm->SnapshotVirtualMap();
        for (int query = 0; query < 8; ++query) {
            const VAddr hint = Pick(0, 4) == 0 ? 0 : RandomAddress() + Pick(0, 3) * 0x1000;
            // One query in seven asks for 16 to 64 MiB. The largest equals a whole window and fits
            // only while one is entirely free. The small sizes include 0.
            const u64 size = Pick(0, 6) == 0 ? Pick(1, 4) * 0x1000000 : Pick(0, 24) * Page;
            const u64 alignment = alignments[Pick(0, std::size(alignments) - 1)];
            const VAddr search_hint = hint == 0 ? Core::DefaultMappingBase : hint;
            ASSERT_EQ(mm->SearchFree(search_hint, size, alignment),
                      WalkSearchFree(vmas, search_hint, size, alignment, system_base, user_end))
                << "after step " << i << " (" << last_op << "): hint " << std::hex << hint
                << " size " << size << " alignment " << alignment;
        }
    }
}

} // namespace
