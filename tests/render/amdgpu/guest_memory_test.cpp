// The command processor's checked access to guest memory over the memory manager, and the host
// regions the program hands the game.

#include <array>
#include "core/memory/memory_fixture.h"
#include "render/amdgpu/guest_memory.h"

namespace Test {
namespace {

using Core::VMAType;

class CheckedGuestMemoryTest : public MemoryTest {};

TEST_F(CheckedGuestMemoryTest, ReadsAndWritesOnlyWhatIsMappedAndBacked) {
    const PAddr phys = AllocateDirect(Page);
    MustMap(Base, Page, VMAType::Direct, phys);
    AmdGpu::CheckedGuestMemory memory{*mm};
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
    AmdGpu::CheckedGuestMemory memory{*mm};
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

} // namespace
} // namespace Test
