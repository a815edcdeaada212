// The command processor's checked access to guest memory over the memory manager, and the host
// regions the program hands the game.

#include <algorithm>
#include <array>
#include <atomic>
#include <thread>
#include <vector>
#include "core/memory/memory_fixture.h"
#include "core/checked_guest_memory.h"

namespace Test {
namespace {

using Core::VMAType;

class CheckedGuestMemoryTest : public MemoryTest {};

TEST_F(CheckedGuestMemoryTest, ReadsAndWritesOnlyWhatIsMappedAndBacked) {
    const PAddr phys = AllocateDirect(Page);
    MustMap(Base, Page, VMAType::Direct, phys);
    Core::CheckedGuestMemory memory{*mm};
    const u32 value = 0xC0FFEE;
    EXPECT_TRUE(memory.Write(Base + 8, &value, 4));
    EXPECT_EQ(mm->GetAddressSpace().BackingBase()[phys + 8], 0xEE);
    u32 back = 0;
    EXPECT_TRUE(memory.ReadValue(Base + 8, back));
    EXPECT_EQ(back, value);
    EXPECT_TRUE(memory.IsMapped(Base, Page));
    // Across the mapping's end into a free area, and wrapping round the address space.
    EXPECT_FALSE(memory.IsMapped(Base + Page - 2, 4));
    EXPECT_FALSE(memory.Write(Base + Page - 2, &value, 4));
    EXPECT_FALSE(memory.Read(~0ULL - 1, &back, 4));
    // A read of a free area inside the map gives zeros and never faults.
    back = 7;
    EXPECT_TRUE(memory.ReadValue(Base + Page, back));
    EXPECT_EQ(back, 0u);
}

TEST_F(CheckedGuestMemoryTest, HostRegionsHandedToTheGameAreAccepted) {
    Core::CheckedGuestMemory memory{*mm};
    std::array<u64, 16> labels{};
    const VAddr addr = reinterpret_cast<VAddr>(labels.data());
    const u64 one = 1;
    EXPECT_FALSE(memory.Write(addr + 8, &one, 8));
    memory.AddHostRegion(labels.data(), sizeof(labels));
    EXPECT_TRUE(memory.Write(addr + 8, &one, 8));
    EXPECT_EQ(labels[1], 1u);
    EXPECT_FALSE(memory.IsMapped(addr + sizeof(labels) - 4, 8)); // runs past the region
    memory.RemoveHostRegion(labels.data());
    EXPECT_FALSE(memory.IsMapped(addr, 8));
}

// The owner of a region frees it once RemoveHostRegion returned: a copy that found the region
// before then must be finished by then, never land in memory given back.
TEST_F(CheckedGuestMemoryTest, NoCopyLandsInARegionAfterItsRemovalReturned) {
    Core::CheckedGuestMemory memory{*mm};
    constexpr u64 Size = 64 * 1024; // a long copy, so a late one is seen
    const std::vector<u8> ones(Size, 0xFF);
    int late_copies = 0;
    for (int round = 0; round < 200 && late_copies == 0; ++round) {
        std::vector<u8> region(Size, 0);
        const VAddr addr = reinterpret_cast<VAddr>(region.data());
        memory.AddHostRegion(region.data(), Size);
        std::atomic<bool> stop{false};
        std::atomic<int> landed{0}, refused{0};
        std::thread writer([&] {
            while (!stop.load()) {
                (memory.Write(addr, ones.data(), Size) ? landed : refused).fetch_add(1);
            }
        });
        while (landed.load() == 0) {
            std::this_thread::yield();
        }
        memory.RemoveHostRegion(region.data());
        std::fill(region.begin(), region.end(), u8{0});
        while (refused.load() < 2) { // the writer has seen the removal
            std::this_thread::yield();
        }
        stop = true;
        writer.join();
        if (std::any_of(region.begin(), region.end(), [](u8 b) { return b != 0; })) {
            ++late_copies;
        }
    }
    EXPECT_EQ(late_copies, 0);
}

} // namespace
} // namespace Test
