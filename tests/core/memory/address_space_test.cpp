/*
 * Runs GuestVirtualMemory on top of a FakeHost that records reservations, views and access rights.
 * The first tests feed it free ranges and look at the regions it keeps; the fixtures then map,
 * unmap and protect at one fixed address and compare the page table with the host's record. The
 * environment switch for the driver hole has to be set before a window is built, because the
 * regions are laid out during construction.
 */
#include "common/assert.h"
#include "core/address_space.h"
#include "core/memory/fake_host.h"
#include "support/test_env.h"
#include <cstdio>
#include <gtest/gtest.h>

namespace {

using Common::Host::FreeRange;
using Common::Host::PageAccess;
using Core::GuestVirtualMemory;
using Test::FakeHost;

constexpr u64 TiB = 0x10000000000ULL;
constexpr u64 Page = Core::BackingPageSize;

Core::AddressSpaceConfig SmallConfig(s32 sdk = 0x5000000) {
    return {.sdk_version = sdk,
            .direct_size = 0x10000000,
            .flexible_size = 0x10000000,
            .private_size = 0x1000000};
}

struct Window {
    std::unique_ptr<GuestVirtualMemory> space;
    // Not owned: the fake belongs to space, so this pointer is good only as long as space lives.
    FakeHost* host = nullptr;
};

Window MakeWindow(std::vector<FreeRange> free_ranges, s32 sdk = 0x5000000) {
    auto fake = std::make_unique<FakeHost>();
    fake->free_ranges = std::move(free_ranges);
    Window w;
    // Take the raw pointer first; the move on the next line leaves fake empty.
    w.host = fake.get();
    w.space = std::make_unique<GuestVirtualMemory>(SmallConfig(sdk), std::move(fake));
    return w;
}

std::vector<std::pair<u64, u64>> Intervals(const GuestVirtualMemory& space) {
    std::vector<std::pair<u64, u64>> out;
    for (const auto& i : space.GetUsableRegions()) {
        out.emplace_back(i.lower(), i.upper());
    }
    return out;
}

TEST(AddressSpace, DriverHoleFollowsTheSwitch) {
    struct Case {
        const char* name;
        std::optional<std::string> value;
        // The hole ends at 1 TiB, so its start is 1 TiB minus its size: 4 GiB gives 0xFF00000000,
        // and the unset default of 128 GiB gives 0xE000000000.
        u64 hole_start; // 0: no hole
    };
    const Case cases[] = {
        {"unset", std::nullopt, 0xE000000000ULL},
        {"zero", "0", 0},
        {"not a number", "abc", 0},
        {"capped at 512 GiB", "1000", 0x8000000000ULL},
        {"4 GiB", "4", TiB - 0x100000000ULL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::Test::ScopedEnv env{"VANTOR_DLSS_VA_HOLE_GB", c.value};
        // A stretch that crosses 1 TiB: the hole splits it around [hole, 1 TiB).
        auto w = MakeWindow({{0x400000, 2 * TiB}}, 0x1000000);
        if (c.hole_start == 0) {
            EXPECT_EQ(Intervals(*w.space),
                      (std::vector<std::pair<u64, u64>>{{0x400000, 2 * TiB + 0x400000}}));
        } else {
            EXPECT_EQ(Intervals(*w.space),
                      (std::vector<std::pair<u64, u64>>{{0x400000, c.hole_start},
                                                        {TiB, 2 * TiB + 0x400000}}));
            // The hole is held until the driver asks for it.
            EXPECT_FALSE(w.host->Reserve(c.hole_start, Page));
            // The same Reserve failed just above, so its success after this call shows that the
            // address space really went back to the host.
            Core::ReleaseDriverVaHole();
            EXPECT_TRUE(w.host->Reserve(c.hole_start, Page));
            Core::ReleaseDriverVaHole(); // a second call does nothing
        }
    }
}

TEST(AddressSpace, StretchesAreCutToTheGranularityAndNeverGrow) {
    ::Test::ScopedEnv env{"VANTOR_DLSS_VA_HOLE_GB", "0"};
    // Each entry is a start and a size. The second runs from 0x2001000 to 0x5001000; its start
    // rounds up and its end rounds down to 64 KiB, giving 0x2010000 to 0x5000000. The third is
    // kept although cutting leaves it exactly 16 MiB, so the size limit applies to the stretch
    // before it is cut.
    auto w = MakeWindow({
        {0x500000, 0x1000000},   // exactly 16 MiB: too small
        {0x2001000, 0x3000000},  // unaligned both ends
        {0x10000000, 0x1000001}, // just over 16 MiB
    });
    EXPECT_EQ(Intervals(*w.space), (std::vector<std::pair<u64, u64>>{
                                       {0x2010000, 0x5000000},
                                       {0x10000000, 0x11000000},
                                   }));
    EXPECT_EQ(w.space->system_managed_base, 0x2010000u);
    // The reserved area ends at 64 GiB even though the last usable stretch ends far below, at
    // 0x11000000.
    EXPECT_EQ(w.space->system_reserved_base + w.space->system_reserved_size, 0x1000000000u);
}

TEST(AddressSpace, WindowTopDependsOnTheGame) {
    ::Test::ScopedEnv env{"VANTOR_DLSS_VA_HOLE_GB", "0"};
    // The free range reaches past both limits, so the window sets the end and not the host. SDK
    // 0x3000000 is the first value held to 1 TiB; one less gets the high top.
    EXPECT_EQ(
        Intervals(*MakeWindow({{0x400000, 0x700000000000ULL}}, 0x3000000).space).back().second,
        TiB);
    EXPECT_EQ(
        Intervals(*MakeWindow({{0x400000, 0x700000000000ULL}}, 0x2ffffff).space).back().second,
        0x5fffffff0000ULL);
}

TEST(AddressSpace, TakenRangeStopsConstruction) {
    ::Test::ScopedEnv env{"VANTOR_DLSS_VA_HOLE_GB", "0"};
    auto fake = std::make_unique<FakeHost>();
    fake->free_ranges = {{0x400000, 0x40000000}};
    // The host reports this page as free but refuses to reserve it, which the constructor must
    // treat as fatal.
    fake->taken = {{0x800000, 0x1000}};
    Common::ThrowOnAssert = true;
    EXPECT_THROW(GuestVirtualMemory(SmallConfig(), std::move(fake)), Common::AssertFailure);
    // The flag is global: left on, it would make asserts in later tests of this process throw too.
    Common::ThrowOnAssert = false;
}

class AddressSpaceMapping : public ::testing::Test {
protected:
    static constexpr VAddr A = 0x100000000ULL;
    void SetUp() override {
        ::Test::ScopedEnv env{"VANTOR_DLSS_VA_HOLE_GB", "0"};
        // The low SDK version opens the window above 1 TiB, which the test of mappings across that
        // border needs. The environment override ends with SetUp, so it covers just this
        // construction.
        w = MakeWindow({{0x400000, 2 * TiB}}, 0x1000000);
    }
    void TearDown() override {
        // front() is evaluated only when the check fails, so it is not called on an empty list.
        EXPECT_TRUE(w.host->violations.empty()) << w.host->violations.front();
    }
    GuestVirtualMemory& space() { return *w.space; }
    Window w;
};

TEST_F(AddressSpaceMapping, BackedPagesAppearInThePageTable) {
    space().Map(A, 2 * Page, 0x8000, false);
    EXPECT_EQ(space().GetBackingPointer(A + 5), space().BackingBase() + 0x8005);
    EXPECT_EQ(space().GetBackingPointer(A + Page), space().BackingBase() + 0x8000 + Page);
    // The end is exclusive: the first page after the mapping has no entry.
    EXPECT_EQ(space().GetBackingPointer(A + 2 * Page), nullptr);
    EXPECT_EQ(w.host->At(A)->kind, FakeHost::Kind::Backing);
    EXPECT_EQ(w.host->At(A)->access, PageAccess::ReadWrite);

    space().Unmap(A, Page);
    EXPECT_EQ(space().GetBackingPointer(A), nullptr);
    EXPECT_EQ(space().GetBackingPointer(A + Page), space().BackingBase() + 0x8000 + Page);
    EXPECT_TRUE(w.host->IsUnmapped(A, Page));
    // The rest of the view keeps its offset.
    EXPECT_EQ(w.host->At(A + Page)->offset, 0x8000 + Page);
}

TEST_F(AddressSpaceMapping, MappingsAtOrPast1TiBStayOutOfThePageTable) {
    // One page lies below 1 TiB and one above. The lower page gets no entry either, because a
    // mapping that crosses the border is left out as a whole, while the host still maps both
    // pages.
    space().Map(TiB - Page, 2 * Page, 0, false);
    EXPECT_EQ(space().GetBackingPointer(TiB - Page), nullptr);
    EXPECT_TRUE(w.host->IsMapped(TiB - Page, 2 * Page));
}

TEST_F(AddressSpaceMapping, ReadBackedJoinsRunsAndZeroesGaps) {
    // Page 0 from offset 0x10000, page 1 unbacked, pages 2-3 from offsets 0x0 and 0x4000.
    space().Map(A, Page, 0x10000, false);
    space().Map(A + 2 * Page, 2 * Page, 0, false);
    u8* backing = space().BackingBase();
    std::memset(backing + 0x10000, 0x11, Page);
    std::memset(backing, 0x22, Page);
    std::memset(backing + Page, 0x33, Page);

    // The read starts 0x10 into page 0, so every page border sits 0x10 earlier in the buffer: page
    // 0 ends at out[Page - 0x11] and the gap starts at out[Page - 0x10]. The 0xcd fill proves that
    // the gap is written with zeros and not just skipped.
    std::vector<u8> out(4 * Page - 0x20, 0xcd);
    space().ReadBacked(A + 0x10, out.data(), out.size());
    EXPECT_EQ(out[0], 0x11);
    EXPECT_EQ(out[Page - 0x11], 0x11);
    EXPECT_EQ(out[Page - 0x10], 0x00);
    EXPECT_EQ(out[2 * Page - 0x11], 0x00);
    EXPECT_EQ(out[2 * Page - 0x10], 0x22);
    EXPECT_EQ(out[3 * Page - 0x10], 0x33);
    EXPECT_EQ(out.back(), 0x33);
}

TEST_F(AddressSpaceMapping, PrivateMemoryIsBackedAndFreshEachTime) {
    // An offset of ~0 asks for private memory instead of a given place in the backing; a null
    // result means the request failed.
    ASSERT_NE(space().Map(A, 3 * Page, ~0ULL, true), nullptr);
    EXPECT_EQ(w.host->At(A)->access, PageAccess::ReadWriteExecute);
    u8* middle = space().GetBackingPointer(A + Page);
    ASSERT_NE(middle, nullptr);
    // Dirty the page, so that the read after the remap would show 0x5a if old contents survived.
    std::memset(middle, 0x5a, Page);

    // Unmapping the middle of private memory is fine here and gives its pages back.
    space().Unmap(A + Page, Page);
    EXPECT_TRUE(w.host->IsMapped(A, Page));
    EXPECT_TRUE(w.host->IsUnmapped(A + Page, Page));
    EXPECT_TRUE(w.host->IsMapped(A + 2 * Page, Page));

    ASSERT_NE(space().Map(A + Page, Page, ~0ULL, false), nullptr);
    std::vector<u8> out(Page, 0xcd);
    space().ReadBacked(A + Page, out.data(), Page);
    EXPECT_EQ(out, std::vector<u8>(Page, 0));
}

TEST_F(AddressSpaceMapping, PrivateMemoryRunsOutWithoutChangingAnything) {
    const u64 capacity = SmallConfig().private_size;
    EXPECT_TRUE(space().CanAllocatePrivate(capacity));
    // One page more than the pool holds. The full-capacity Map below succeeds only if this failed
    // call took no pages from the pool.
    EXPECT_EQ(space().Map(A, capacity + Page, ~0ULL, false), nullptr);
    EXPECT_TRUE(w.host->IsUnmapped(A, capacity + Page));
    EXPECT_NE(space().Map(A, capacity, ~0ULL, false), nullptr);
    EXPECT_FALSE(space().CanAllocatePrivate(Page));
}

TEST_F(AddressSpaceMapping, ProtectTouchesOnlyMappedParts) {
    space().Map(A, Page, 0, false);
    space().Map(A + 2 * Page, Page, Page, false);
    // The flags are read, write and execute. The range spans the unmapped middle page, which must
    // stay reserved and gain no access.
    space().Protect(A, 3 * Page, true, false, false);
    EXPECT_EQ(w.host->At(A)->access, PageAccess::Read);
    EXPECT_EQ(w.host->At(A + Page)->kind, FakeHost::Kind::Reserved);
    EXPECT_EQ(w.host->At(A + 2 * Page)->access, PageAccess::Read);
    // Write without read becomes read-write.
    space().Protect(A, Page, false, true, false);
    EXPECT_EQ(w.host->At(A)->access, PageAccess::ReadWrite);
}

TEST(AddressSpaceAccess, HostAccessOfConsoleProtections) {
    using P = Core::MemoryProt;
    struct Case {
        P prot;
        PageAccess want;
    };
    // CPU and GPU bits count alike, and write brings read with it, as there is no write-only host
    // access here. Execute alone stays execute-only.
    const Case cases[] = {
        {P::NoAccess, PageAccess::None},
        {P::CpuRead, PageAccess::Read},
        {P::GpuRead, PageAccess::Read},
        {P::CpuWrite, PageAccess::ReadWrite},
        {P::GpuWrite, PageAccess::ReadWrite},
        {P::CpuRead | P::CpuExec, PageAccess::ReadExecute},
        {P::CpuExec, PageAccess::Execute},
        {P::CpuReadWrite | P::CpuExec, PageAccess::ReadWriteExecute},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<u32>(c.prot));
        EXPECT_EQ(Core::ToHostAccess(c.prot), c.want);
    }
}

class AddressSpaceFiles : public AddressSpaceMapping {
protected:
    // A file of 1.5 guest pages with a byte pattern.
    void SetUp() override {
        AddressSpaceMapping::SetUp();
        path = dir.Path() / "data.bin";
        std::FILE* f = std::fopen(path.c_str(), "wb");
        // 0x6000 bytes, where byte i holds the low eight bits of i * 7, so a reader can work out
        // the expected value from the file offset.
        for (u64 i = 0; i < Page + Page / 2; ++i) {
            std::fputc(static_cast<int>(i * 7 & 0xff), f);
        }
        std::fclose(f);
    }
    std::FILE* Open(const char* mode) {
        std::FILE* f = std::fopen(path.c_str(), mode);
        // Streams stay open until TearDown, so a descriptor taken with fileno is valid for the
        // whole test.
        files.push_back(f);
        return f;
    }
    void TearDown() override {
        for (auto* f : files) {
            std::fclose(f);
        }
        AddressSpaceMapping::TearDown();
    }
    ::Test::TempDir dir;
    std::filesystem::path path;
    std::vector<std::FILE*> files;
};

TEST_F(AddressSpaceFiles, ReadOnlyFileIsACopyWithZerosPastTheEnd) {
    const int fd = fileno(Open("rb"));
    // Starting 0x2000 into a file of 0x6000 bytes leaves exactly one guest page of data; the
    // second page must read as zeros.
    ASSERT_TRUE(space().MapFile(A, 2 * Page, fd, Page / 2, Core::MemoryProt::CpuRead));
    EXPECT_EQ(w.host->At(A)->access, PageAccess::Read);
    std::vector<u8> out(2 * Page);
    space().ReadBacked(A, out.data(), out.size());
    for (u64 i = 0; i < Page; ++i) {
        ASSERT_EQ(out[i], static_cast<u8>((i + Page / 2) * 7)) << i;
    }
    EXPECT_EQ(std::vector<u8>(out.begin() + Page, out.end()), std::vector<u8>(Page, 0));
}

TEST_F(AddressSpaceFiles, WritableFileIsSharedUpToItsLastHostPage) {
    const int fd = fileno(Open("r+b"));
    ASSERT_TRUE(space().MapFile(A, 3 * Page, fd, 0, Core::MemoryProt::CpuReadWrite));
    // 0x6000 bytes of file: six host pages of view, then zeroed memory.
    EXPECT_EQ(w.host->At(A)->kind, FakeHost::Kind::File);
    EXPECT_EQ(w.host->At(A + 0x5fff)->kind, FakeHost::Kind::File);
    EXPECT_EQ(w.host->At(A + 0x6000)->kind, FakeHost::Kind::Anonymous);
    EXPECT_TRUE(w.host->IsMapped(A, 3 * Page));
    // One call has to remove both the file view and the zeroed memory behind it.
    space().Unmap(A, 3 * Page);
    EXPECT_TRUE(w.host->IsUnmapped(A, 3 * Page));
}

TEST_F(AddressSpaceFiles, UnreadableDescriptorsAreRefused) {
    // Mode "wb" gives a write-only descriptor, which cannot supply the contents even for a
    // read-only mapping.
    EXPECT_FALSE(space().MapFile(A, Page, fileno(Open("wb")), 0, Core::MemoryProt::CpuRead));
    EXPECT_FALSE(space().MapFile(A, Page, 1000, 0, Core::MemoryProt::CpuRead));
    // A refused file must leave the address range untouched.
    EXPECT_TRUE(w.host->IsUnmapped(A, Page));
}

} // namespace
