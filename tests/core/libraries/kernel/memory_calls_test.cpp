// The kernel's memory calls on the process-wide memory manager in the real guest window: the
// argument checks in their order with their error lines, the SDK-dependent rules, batches,
// protection against the host's own list of mappings, queries, pools, apertures and what the
// renderer hears.
#include "common/elf_info.h"
#include "core/libraries/kernel/kernel.h"
#include "core/libraries/kernel/maps_probe.h"
#include "core/libraries/kernel/memory.h"
#include "core/loader/symbols_resolver.h"
#include "core/memory.h"
#include "core/signals.h"
#include "support/bad_pages.h"
#include <array>
#include <atomic>
#include "support/log_capture.h"
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/mman.h>
#include <string>
#include <vector>

namespace Kernel = Libraries::Kernel;

namespace {

// 16 KiB, the unit that ordinary mappings are measured in here. The pool calls use larger units:
// 0x10000 for a commit and 0x200000 for a reservation.
constexpr u64 Page = 0x4000;
constexpr s32 Ok = 0;
// The low 16 bits of a status are the errno value: 0x80020016 ends in 0x16, which is 22, the
// number the posix variants leave in __Error(). The literals do not fit in s32, so the casts make
// them negative and keep the comparisons with the s32 results signed on both sides.
constexpr s32 NoEntry = static_cast<s32>(0x80020002);
constexpr s32 NoMemory = static_cast<s32>(0x8002000C);
constexpr s32 Access = static_cast<s32>(0x8002000D);
constexpr s32 Fault = static_cast<s32>(0x8002000E);
constexpr s32 Busy = static_cast<s32>(0x80020010);
constexpr s32 Inval = static_cast<s32>(0x80020016);
constexpr s32 Again = static_cast<s32>(0x80020023);
constexpr s32 NameTooLong = static_cast<s32>(0x8002003F);
// Read and write bits together (1 | 2). The table below passes 7, which adds bit 4, to reach the
// refusal of executable mappings.
constexpr s32 ReadWrite = 3;

/// What the renderer would hear.
class RecordingObserver : public Core::MemoryObserver {
public:
    // One notification. The defaulted comparison covers all three members, so a call reported as
    // two one-page events does not equal a single two-page event.
    struct Event {
        char kind; // 'M' map, 'U' unmap, 'I' invalidate
        VAddr address;
        u64 size;
        bool operator==(const Event&) const = default;
    };

    // The three callbacks only record what they are told and touch no guest memory, so they may be
    // called for ranges that are unmapped or have no access.
    void MapMemory(VAddr address, u64 size) override { Add('M', address, size); }
    void UnmapMemory(VAddr address, u64 size) override { Add('U', address, size); }
    void InvalidateMemory(VAddr address, u64 size) override { Add('I', address, size); }

    // Looks for one exact event anywhere in the list. Neither the order of events nor how often
    // one occurred is checked, so a test that cares about a particular step calls Clear() first.
    bool Saw(char kind, VAddr address, u64 size) {
        std::scoped_lock lock{mutex};
        for (const auto& e : events) {
            if (e == Event{kind, address, size}) {
                return true;
            }
        }
        return false;
    }
    // Forgets earlier events. Without it the notifications caused by a test's own setup could
    // satisfy a later Saw() for the same range.
    void Clear() {
        std::scoped_lock lock{mutex};
        events.clear();
    }

private:
    // Shared tail of the three callbacks. It takes the lock so that a notification arriving on
    // another thread cannot grow the vector while Saw() walks it.
    void Add(char kind, VAddr address, u64 size) {
        std::scoped_lock lock{mutex};
        events.push_back({kind, address, size});
    }
    // Guards events. It is not recursive, so Add() must not be reached from code that already
    // holds it.
    std::mutex mutex;
    std::vector<Event> events;
};

// Fixture around the one memory manager of the process. Only the observer and the pointer are new
// for each test; mappings, direct allocations, apertures and the aliasing switch live in the
// process and carry over to the next test. A test therefore unmaps and releases what it took, or
// resets what it depends on, before it compares sizes or expects a range to be free.
class KernelMemory : public ::testing::Test {
protected:
    void SetUp() override {
        memory = Core::GetMemoryManager();
        // The manager is handed a pointer to a member of this fixture, so it is valid only until
        // the fixture is destroyed. TearDown takes it back.
        memory->SetObserver(&observer);
        // The default for every test. Setting it here also undoes an older version chosen by the
        // test that ran before.
        UseSdk(0x4500000);
    }
    // The manager outlives the fixture. Left in place, the pointer would lead the next
    // notification to a destroyed observer.
    void TearDown() override { memory->SetObserver(nullptr); }

    /// The game's compiled SDK version as the memory calls read it at registration.
    static void UseSdk(u32 version) {
        // The version must be stored before RegisterMemory runs, because that is when it is read;
        // changing sdk_ver alone would leave the previous rules in force. The resolver is a
        // throwaway: the tests call the functions directly and need only the side effect of
        // registering.
        Common::ElfInfo::Instance().sdk_ver = version;
        Core::Loader::SymbolsResolver sym;
        Kernel::RegisterMemory(&sym);
    }

    // Allocates from the main direct memory and returns the physical offset, which the caller must
    // release. A failure is reported with EXPECT, since ASSERT cannot be used in a function that
    // returns a value, so the test goes on with -1 if the call wrote nothing.
    s64 AllocateDirect(u64 len, s32 type = 0) {
        s64 phys = -1;
        EXPECT_EQ(Kernel::sceKernelAllocateMainDirectMemory(len, 0, type, &phys), Ok);
        return phys;
    }

    // Starts from a null address with no flags, which lets the manager choose the place. The
    // caller unmaps the range; a refused call that writes nothing yields 0.
    VAddr MapFlexible(u64 len, s32 prot = ReadWrite) {
        void* addr = nullptr;
        EXPECT_EQ(Kernel::sceKernelMapFlexibleMemory(&addr, len, prot, 0), Ok);
        return reinterpret_cast<VAddr>(addr);
    }

    // Borrowed from the process-wide instance; the fixture does not own it.
    Core::MemoryManager* memory = nullptr;
    RecordingObserver observer;
};

// Each row breaks an argument and usually several later ones too, so the status and log line show
// which check came first. The "alloc length" row has a bad length (0x2000), alignment (0x3000),
// type (11) and output pointer, and must complain about the length. "alloc alignment" repairs only
// the length, and so on until "alloc out", where only the null pointer is left wrong.
TEST_F(KernelMemory, ArgumentChecksInOrderWithTheirErrorLines) {
    void* addr = nullptr;
    // Shared by all rows that need a valid address word. It must stay null throughout: the rows
    // with flag 0x10 ask for a fixed mapping at the address stored here and expect address 0 to be
    // refused.
    void** in_out = &addr;
    s64 phys = 0;
    u64 out = 0;
    // The limit of 32 bytes includes the terminator. 31 characters fill it exactly and get past
    // the name check, which lets "direct execute" reach the permission check behind it; 32
    // characters need 33 bytes and are refused.
    const std::string name31(31, 'n');
    const std::string name32(32, 'n');
    // One row of the table. The callable captures the locals above by reference and runs only in
    // the loop below, so those locals must be declared before the table and live as long as it
    // does.
    struct Case {
        const char* name;
        std::function<s32()> call;
        s32 status;
        // May be just a part of the logged text, such as "error = 0x16" in the "mlock wraps" row.
        const char* line; ///< the ERROR line, or null for none
    };
    // clang-format off
    const Case cases[] = {
        // Direct allocation: each case also breaks every later check.
        {"alloc range", [&] { return Kernel::sceKernelAllocateDirectMemory(-1, 0x10000, 0, 0x3000, 11, nullptr); }, Inval, "Invalid parameters!"},
        {"alloc length", [&] { return Kernel::sceKernelAllocateDirectMemory(0, 0x10000, 0x2000, 0x3000, 11, nullptr); }, Inval, "Length 0x2000 is invalid!"},
        {"alloc alignment", [&] { return Kernel::sceKernelAllocateDirectMemory(0, 0x10000, 0x4000, 0x3000, 11, nullptr); }, Inval, "Alignment 0x3000 is invalid!"},
        {"alloc type", [&] { return Kernel::sceKernelAllocateDirectMemory(0, 0x10000, 0x4000, 0, 11, nullptr); }, Inval, "Memory type 0xb is invalid!"},
        {"alloc out", [&] { return Kernel::sceKernelAllocateDirectMemory(0, 0x10000, 0x4000, 0, 10, nullptr); }, Inval, "Result physical address pointer is null!"},
        {"alloc small", [&] { return Kernel::sceKernelAllocateDirectMemory(0x10000, 0x10000, 0x4000, 0, 10, &phys); }, Again, "Provided address range is too small! searchStart = 0x10000, searchEnd = 0x10000, length = 0x4000"},
        {"alloc short", [&] { return Kernel::sceKernelAllocateDirectMemory(0, 0x4000, 0x8000, 0, 10, &phys); }, Again, "Provided address range is too small!"},
        {"available null", [&] { return Kernel::sceKernelAvailableDirectMemorySize(0, 0x10000, 0, nullptr, &out); }, Inval, nullptr},
        {"release misaligned", [&] { return Kernel::sceKernelReleaseDirectMemory(0x2000, 0x4000); }, Inval, "Misaligned start or length, start = 0x2000, length = 0x4000"},
        {"release empty", [&] { return Kernel::sceKernelCheckedReleaseDirectMemory(0x4000, 0); }, Ok, nullptr},
        // Direct mapping.
        {"direct address", [&] { return Kernel::sceKernelMapNamedDirectMemory(nullptr, 0x2000, 7, 0, 0x1000, 0x3000, nullptr); }, Inval, "Address is invalid!"},
        {"direct length", [&] { return Kernel::sceKernelMapNamedDirectMemory(in_out, 0x2000, 7, 0, 0x1000, 0x3000, nullptr); }, Inval, "Map size is either zero or not 16KB aligned!"},
        {"direct offset", [&] { return Kernel::sceKernelMapNamedDirectMemory(in_out, 0x4000, 7, 0, 0x1000, 0x3000, nullptr); }, Inval, "Start address is not 16KB aligned!"},
        {"direct alignment", [&] { return Kernel::sceKernelMapNamedDirectMemory(in_out, 0x4000, 7, 0, 0, 0x3000, nullptr); }, Inval, "Alignment value is invalid!"},
        {"direct null name", [&] { return Kernel::sceKernelMapNamedDirectMemory(in_out, 0x4000, 7, 0, 0, 0xC000, nullptr); }, Fault, "name is invalid!"},
        {"direct long name", [&] { return Kernel::sceKernelMapNamedDirectMemory(in_out, 0x4000, 7, 0, 0, 0x1000, name32.c_str()); }, NameTooLong, "name exceeds 32 bytes!"},
        {"direct execute", [&] { return Kernel::sceKernelMapNamedDirectMemory(in_out, 0x4000, 7, 0, 0, 0, name31.c_str()); }, Access, "Executable permissions are not allowed."},
        {"direct2 address", [&] { return Kernel::sceKernelMapDirectMemory2(nullptr, 0x4000, 0, 7, 0, 0, 0); }, Inval, "Address is invalid!"},
        {"direct2 length", [&] { return Kernel::sceKernelMapDirectMemory2(in_out, 0, 0, 7, 0, 0x1000, 0x3000); }, Inval, "Map size is either zero or not 16KB aligned!"},
        {"direct2 execute", [&] { return Kernel::sceKernelMapDirectMemory2(in_out, 0x4000, 0, 7, 0, 0, 0); }, Inval, "Executable permissions are not allowed."},
        // Flexible mapping.
        {"flexible address", [&] { return Kernel::sceKernelMapNamedFlexibleMemory(nullptr, 0x2000, 3, 0, nullptr); }, Inval, "Address is invalid!"},
        {"flexible length", [&] { return Kernel::sceKernelMapNamedFlexibleMemory(in_out, 0x2000, 3, 0, nullptr); }, Inval, "len is 0 or not 16kb multiple"},
        {"flexible null name", [&] { return Kernel::sceKernelMapNamedFlexibleMemory(in_out, 0x4000, 3, 0x10, nullptr); }, Fault, "name is invalid!"},
        {"flexible long name", [&] { return Kernel::sceKernelMapNamedFlexibleMemory(in_out, 0x4000, 3, 0x10, name32.c_str()); }, NameTooLong, "name exceeds 32 bytes!"},
        {"flexible fixed at 0", [&] { return Kernel::sceKernelMapNamedFlexibleMemory(in_out, 0x4000, 3, 0x10, name31.c_str()); }, Inval, nullptr},
        // The system variant applies the fixed-address rule before the name's length.
        {"system fixed at 0", [&] { return Kernel::sceKernelMapNamedSystemFlexibleMemory(in_out, 0x4000, 3, 0x10, name32.c_str()); }, Inval, nullptr},
        {"system long name", [&] { return Kernel::sceKernelMapNamedSystemFlexibleMemory(in_out, 0x4000, 3, 0, name32.c_str()); }, NameTooLong, "name exceeds 32 bytes!"},
        {"flexible sizes null", [&] { return Kernel::sceKernelAvailableFlexibleMemorySize(nullptr); }, Inval, nullptr},
        {"configured null", [&] { return Kernel::sceKernelConfiguredFlexibleMemorySize(nullptr); }, Inval, nullptr},
        {"release flexible at 0", [&] { return Kernel::sceKernelReleaseFlexibleMemory(nullptr, 0x4000); }, Inval, nullptr},
        // Mapping, protection, names.
        {"reserve address", [&] { return Kernel::sceKernelReserveVirtualRange(nullptr, 0x2000, 0, 0x6000); }, Inval, "Address is invalid!"},
        {"reserve length", [&] { return Kernel::sceKernelReserveVirtualRange(in_out, 0x2000, 0, 0x6000); }, Inval, "Map size is either zero or not 16KB aligned!"},
        {"reserve alignment", [&] { return Kernel::sceKernelReserveVirtualRange(in_out, 0x4000, 0, 0x6000); }, Inval, "Alignment value is invalid!"},
        {"reserve huge alignment", [&] { return Kernel::sceKernelReserveVirtualRange(in_out, 0x4000, 0, 0x100000000ULL); }, Inval, "Alignment value is invalid!"},
        {"munmap empty", [&] { return Kernel::sceKernelMunmap(reinterpret_cast<void*>(0x200000000ULL), 0); }, Inval, nullptr},
        {"munmap wraps", [&] { return Kernel::sceKernelMunmap(reinterpret_cast<void*>(~0ULL - 0x3FFF), 0x8000); }, Inval, nullptr},
        {"mprotect wraps", [&] { return Kernel::sceKernelMprotect(reinterpret_cast<void*>(~0ULL - 0x3FFF), 0x8000, 1); }, Inval, nullptr},
        {"mlock null", [&] { return Kernel::sceKernelMlock(nullptr, 0x4000); }, Inval, "addr = 0x0, len = 0x4000, error = 0x16"},
        {"mlock wraps", [&] { return Kernel::sceKernelMlock(reinterpret_cast<void*>(~0ULL), 2); }, Inval, "error = 0x16"},
        {"name null", [&] { return Kernel::sceKernelSetVirtualRangeName(reinterpret_cast<void*>(0x200000000ULL), Page, nullptr); }, Fault, "name is invalid!"},
        {"name long", [&] { return Kernel::sceKernelSetVirtualRangeName(reinterpret_cast<void*>(0x200000000ULL), Page, name32.c_str()); }, NameTooLong, "name exceeds 32 bytes!"},
        {"query free", [&] { Core::VirtualQueryInfo info{}; return Kernel::sceKernelVirtualQuery(nullptr, 0, &info, sizeof(info)); }, Access, nullptr},
        // Pools.
        {"expand range", [&] { return Kernel::sceKernelMemoryPoolExpand(0x10000, 0x10000, 0x18000, 0x8000, nullptr); }, Inval, "Provided address range is invalid!"},
        {"expand length", [&] { return Kernel::sceKernelMemoryPoolExpand(0, 0x100000, 0x18000, 0x8000, nullptr); }, Inval, "Provided length 0x18000 is invalid!"},
        {"expand alignment", [&] { return Kernel::sceKernelMemoryPoolExpand(0, 0x100000, 0x10000, 0x8000, nullptr); }, Inval, "Alignment 0x8000 is invalid!"},
        {"expand out", [&] { return Kernel::sceKernelMemoryPoolExpand(0, 0x100000, 0x10000, 0, nullptr); }, Inval, "Result physical address pointer is null!"},
        {"expand small", [&] { return Kernel::sceKernelMemoryPoolExpand(0, 0x10000, 0x20000, 0, &out); }, NoMemory, "Provided address range is too small! searchStart = 0x0, searchEnd = 0x10000, length = 0x20000"},
        {"reserve pool out", [&] { return Kernel::sceKernelMemoryPoolReserve(nullptr, 0x200000, 0, 0, nullptr); }, Inval, "Address is invalid!"},
        {"reserve pool length", [&] { return Kernel::sceKernelMemoryPoolReserve(nullptr, 0x100000, 0x300000, 0, in_out); }, Inval, "Map size is either zero or not 2MB aligned!"},
        {"reserve pool alignment", [&] { return Kernel::sceKernelMemoryPoolReserve(nullptr, 0x200000, 0x300000, 0, in_out); }, Inval, "Alignment value is invalid!"},
        {"commit address", [&] { return Kernel::sceKernelMemoryPoolCommit(nullptr, 0x8000, 0, 7, 0); }, Inval, "Address is invalid!"},
        {"commit length", [&] { return Kernel::sceKernelMemoryPoolCommit(reinterpret_cast<void*>(0x200000000ULL), 0x8000, 0, 7, 0); }, Inval, "Map size is either zero or not 64KB aligned!"},
        {"commit execute", [&] { return Kernel::sceKernelMemoryPoolCommit(reinterpret_cast<void*>(0x200000000ULL), 0x10000, 0, 7, 0); }, Inval, "Executable permissions are not allowed."},
        {"decommit address", [&] { return Kernel::sceKernelMemoryPoolDecommit(nullptr, 0x8000, 0); }, Inval, "Address is invalid!"},
        {"decommit length", [&] { return Kernel::sceKernelMemoryPoolDecommit(reinterpret_cast<void*>(0x200000000ULL), 0x8000, 0); }, Inval, "Map size is either zero or not 64KB aligned!"},
        {"stats null", [&] { return Kernel::sceKernelMemoryPoolGetBlockStats(nullptr, 16); }, Fault, nullptr},
        {"stats nothing", [&] { return Kernel::sceKernelMemoryPoolGetBlockStats(nullptr, 0); }, Ok, nullptr},
        // Apertures.
        {"aperture id", [&] { return Kernel::sceKernelSetPrtAperture(3, 0x1000000000ULL, 0x10000); }, Inval, nullptr},
        {"aperture low", [&] { return Kernel::sceKernelSetPrtAperture(0, 0xFFFFFC000ULL, 0x10000); }, Inval, nullptr},
        {"aperture end", [&] { return Kernel::sceKernelSetPrtAperture(0, 0xFB00000000ULL, 0x100000001ULL); }, Inval, nullptr},
        {"aperture wraps", [&] { return Kernel::sceKernelSetPrtAperture(0, 0x1000000000ULL, ~0ULL); }, Inval, nullptr},
        {"aperture misaligned", [&] { return Kernel::sceKernelSetPrtAperture(0, 0x1000000800ULL, 0x1000); }, Inval, nullptr},
        {"get aperture id", [&] { return Kernel::sceKernelGetPrtAperture(-1, &out, &out); }, Inval, nullptr},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::Test::LogCapture log;
        // The capture is created anew for each row, so a line logged by an earlier row cannot
        // satisfy the check for this one.
        EXPECT_EQ(c.call(), c.status);
        if (c.line) {
            EXPECT_TRUE(log.Contains(c.line)) << "missing error line: " << c.line;
        }
        // Rows without an expected line must stay silent at Error level and above. Rows with one
        // are not checked for additional lines.
        for (const auto& line : log.Lines()) {
            if (line.level >= Common::Log::Level::Error && c.line == nullptr) {
                ADD_FAILURE() << "unexpected error line: " << line.text;
            }
        }
    }
    // The two rows that succeed, "release empty" and "stats nothing", are not given this word, so
    // nothing in the table has a reason to change it.
    EXPECT_EQ(addr, nullptr) << "refused calls never write the address";
}

// Flag 0x10 asks for a fixed mapping. With a null address the older version falls back to a
// search, while the newer one refuses the call. The test pins one version on each side of the
// change and does not say where between them it lies.
TEST_F(KernelMemory, FixedAddressZeroDependsOnTheSdk) {
    UseSdk(0x1500000);
    void* addr = nullptr;
    ASSERT_EQ(Kernel::sceKernelMapFlexibleMemory(&addr, Page, ReadWrite, 0x10), Ok);
    EXPECT_GE(reinterpret_cast<VAddr>(addr), Core::DefaultMappingBase) << "searched, not fixed";
    EXPECT_EQ(Kernel::sceKernelMunmap(addr, Page), Ok);

    UseSdk(0x4500000);
    // The first half left a real address here. Without the reset the fixed request would name that
    // address rather than 0 and test something else.
    addr = nullptr;
    EXPECT_EQ(Kernel::sceKernelMapFlexibleMemory(&addr, Page, ReadWrite, 0x10), Inval);
    EXPECT_EQ(Kernel::sceKernelReserveVirtualRange(&addr, Page, 0x10, 0), Inval);
    EXPECT_EQ(addr, nullptr);
}

// Whether one direct range may be mapped a second time depends on three things, taken in turn: the
// SDK version, flag 0x400 on the call, and the switch set by sceKernelEnableDmemAliasing. All the
// mappings made here cover the same two pages, so the single release near the end has several
// views to remove.
TEST_F(KernelMemory, DirectRangeMappedTwice) {
    // The switch belongs to the process. If it were already on, for example because this test is
    // repeated, the Busy result below would not appear.
    Kernel::MemoryDetail::ResetDmemAliasing();
    UseSdk(0x2500000);
    const s64 phys = AllocateDirect(2 * Page);
    void* first = nullptr;
    ASSERT_EQ(Kernel::sceKernelMapDirectMemory(&first, 2 * Page, ReadWrite, 0, phys, 0), Ok);
    void* second = nullptr;
    EXPECT_EQ(Kernel::sceKernelMapDirectMemory(&second, 2 * Page, ReadWrite, 0, phys, 0), Busy);
    // Also matters for the next call, which reuses this word as its requested address and needs it
    // to be null.
    EXPECT_EQ(second, nullptr);
    // The same request as the refused one except for flag 0x400, so the flag alone makes the
    // difference.
    ASSERT_EQ(Kernel::sceKernelMapDirectMemory(&second, 2 * Page, ReadWrite, 0x400, phys, 0), Ok);
    // Both views show the same memory.
    *static_cast<u32*>(first) = 0xC0FFEE;
    EXPECT_EQ(*static_cast<u32*>(second), 0xC0FFEEu);

    // Older games may always alias.
    UseSdk(0x2000000);
    void* older = nullptr;
    ASSERT_EQ(Kernel::sceKernelMapDirectMemory(&older, 2 * Page, ReadWrite, 0, phys, 0), Ok);

    // Back to the version that refused the plain second mapping. The success of the next one
    // therefore comes from the switch and not from the older rules used just above.
    UseSdk(0x2500000);
    ASSERT_EQ(Kernel::sceKernelEnableDmemAliasing(), Ok);
    void* third = nullptr;
    EXPECT_EQ(Kernel::sceKernelMapDirectMemory(&third, 2 * Page, ReadWrite, 0, phys, 0), Ok);
    void* typed = nullptr;
    // The third argument is a memory type. The range was allocated with type 0, and mapping it
    // with 5 retypes the direct memory itself: the query below goes by physical offset, not
    // through this mapping, and still reports 5.
    EXPECT_EQ(Kernel::sceKernelMapDirectMemory2(&typed, 2 * Page, 5, ReadWrite, 0, phys, 0), Ok);
    s32 type = -1;
    EXPECT_EQ(Kernel::sceKernelGetDirectMemoryType(phys, &type, nullptr, nullptr), Ok);
    EXPECT_EQ(type, 5);

    // Releasing direct memory takes every mapping of it away.
    EXPECT_EQ(Kernel::sceKernelCheckedReleaseDirectMemory(phys, 2 * Page), Ok);
    Core::VirtualQueryInfo info{};
    // Access is what a query without flags gives for an address where nothing is mapped, so the
    // first view went away although it was never unmapped by hand.
    EXPECT_EQ(Kernel::sceKernelVirtualQuery(first, 0, &info, sizeof(info)), Access);
    // The checked release reports a range that is no longer allocated; the plain release accepts
    // the same range silently.
    EXPECT_EQ(Kernel::sceKernelCheckedReleaseDirectMemory(phys, 2 * Page), NoEntry);
    EXPECT_EQ(Kernel::sceKernelReleaseDirectMemory(phys, 2 * Page), Ok);
}

// Places two allocations with a known gap between them, then checks what the area query and the
// free-size query say about the used page, the gap and the page after it. It relies on the memory
// just above the first page being free, so leftovers of another test there would change the
// numbers.
TEST_F(KernelMemory, DirectAllocationAndQueries) {
    s64 phys = -1;
    // Type 10 is the highest value accepted; the argument table shows 11 being refused.
    ASSERT_EQ(Kernel::sceKernelAllocateDirectMemory(0, 0x4000000, Page, 0, 10, &phys), Ok);
    Core::DirectMemoryQueryInfo area{};
    EXPECT_EQ(Kernel::sceKernelDirectMemoryQuery(phys, 0, &area, sizeof(area)), Ok);
    EXPECT_EQ(area.start, static_cast<u64>(phys));
    // The end is exclusive: a one-page area at offset 0x8000 would report 0xC000.
    EXPECT_EQ(area.end, static_cast<u64>(phys) + Page);
    EXPECT_EQ(area.memory_type, 10);
    // A free offset: the next area with flags 1, refused otherwise.
    const u64 free_offset = static_cast<u64>(phys) + 16 * Page;
    s64 later = -1;
    // The search begins one page above free_offset, so free_offset itself stays free and the
    // nearest area above it is this one.
    ASSERT_EQ(
        Kernel::sceKernelAllocateDirectMemory(free_offset + Page, 0x4000000, Page, 0, 3, &later),
        Ok);
    EXPECT_EQ(Kernel::sceKernelDirectMemoryQuery(free_offset, 0, &area, sizeof(area)), Access);
    EXPECT_EQ(Kernel::sceKernelDirectMemoryQuery(free_offset, 1, &area, sizeof(area)), Ok);
    EXPECT_EQ(area.start, static_cast<u64>(later));
    // Flag 1 looks forward from a free offset, but a negative offset is refused even with it.
    EXPECT_EQ(Kernel::sceKernelDirectMemoryQuery(-1, 1, &area, sizeof(area)), Access);

    s64 avail_offset = -1;
    u64 avail_size = 0;
    EXPECT_EQ(Kernel::sceKernelAvailableDirectMemorySize(phys, phys + 16 * Page, 0, &avail_offset,
                                                         &avail_size),
              Ok);
    // The window is 16 pages long and only its first page is taken, so the free part starts one
    // page in and measures 15 * 0x4000 = 0x3C000 bytes. The second allocation lies beyond the
    // window and does not shorten it.
    EXPECT_EQ(avail_offset, phys + static_cast<s64>(Page));
    EXPECT_EQ(avail_size, 15 * Page);
    // This window is exactly the allocated page. Having nothing free is an error here, not a
    // success with size 0.
    EXPECT_EQ(Kernel::sceKernelAvailableDirectMemorySize(phys, phys + Page, 0, &avail_offset,
                                                         &avail_size),
              NoMemory);
    EXPECT_EQ(Kernel::sceKernelReleaseDirectMemory(phys, Page), Ok);
    EXPECT_EQ(Kernel::sceKernelReleaseDirectMemory(later, Page), Ok);
    // This is the total amount, independent of how much is allocated.
    EXPECT_EQ(Kernel::sceKernelGetDirectMemorySize(), memory->GetTotalDirectSize());
}

// The two memory calls that write a record through a game pointer: a bad one gives EFAULT,
// the mapping gate is not left held (a mapping after it works) and an allocation whose
// address cannot be handed back is undone.
TEST_F(KernelMemory, BadOutputRecordsGiveEfault) {
    const ::Test::BadPages pages;
    // Gives the query a valid address to look up, so the output record is the only thing wrong
    // with the call.
    const VAddr mapped = MapFlexible(Page);
    u64 before = 0;
    s64 offset = 0;
    // Reference value for the loop. An allocation that was made but not undone after the failed
    // write would lower the figure read afterwards.
    ASSERT_EQ(Kernel::sceKernelAvailableDirectMemorySize(0, memory->GetTotalDirectSize(), 0,
                                                         &offset, &before),
              Ok);
    for (const auto kind : {::Test::BadPointer::Unmapped, ::Test::BadPointer::CutShort,
                            ::Test::BadPointer::ReadOnly}) {
        SCOPED_TRACE(::Test::BadPointerName(kind));
        EXPECT_EQ(Kernel::sceKernelVirtualQuery(
                      reinterpret_cast<void*>(mapped), 0,
                      static_cast<Core::VirtualQueryInfo*>(
                          pages.Get(kind, sizeof(Core::VirtualQueryInfo))),
                      sizeof(Core::VirtualQueryInfo)),
                  Fault);
        EXPECT_EQ(Kernel::sceKernelAllocateDirectMemory(
                      0, memory->GetTotalDirectSize(), Page, 0, 0,
                      static_cast<s64*>(pages.Get(kind, sizeof(s64)))),
                  Fault);
        u64 after = 0;
        EXPECT_EQ(Kernel::sceKernelAvailableDirectMemorySize(0, memory->GetTotalDirectSize(), 0,
                                                             &offset, &after),
                  Ok);
        // Compared on every pass, so a leak is attributed to the kind of pointer that caused it.
        EXPECT_EQ(after, before);
        const VAddr again = MapFlexible(Page);
        EXPECT_NE(again, 0u);
        EXPECT_EQ(Kernel::sceKernelMunmap(reinterpret_cast<void*>(again), Page), Ok);
    }
    EXPECT_EQ(Kernel::sceKernelMunmap(reinterpret_cast<void*>(mapped), Page), Ok);
}

// Every memory entry that reads or writes a word of the game's, through a bad pointer: EFAULT,
// and no mapping or memory kept for a result the game never got (the free flexible memory is
// the same afterwards); the same call through a good pointer works.
TEST_F(KernelMemory, EveryWordThroughABadPointerGivesEfaultAndKeepsNothing) {
    // Backs the direct mapping rows. They capture the offset by value, and the page is released
    // only after all rows have run.
    s64 phys = 0;
    ASSERT_EQ(Kernel::sceKernelAllocateDirectMemory(0, memory->GetTotalDirectSize(), Page, 0, 0,
                                                    &phys),
              Ok);
    // One entry point seen through one of its pointers. size is the number of bytes accessed
    // there, output says that the word is written, and call receives either a bad pointer or a
    // good buffer. The rows leave good_result at its default.
    struct Row {
        const char* name;
        u64 size;
        bool output;
        std::function<s32(void*)> call;
        s32 good_result = Ok;
    };
    // A mapping call through the address word p; a good one is unmapped again.
    const auto mapping = [](auto map) {
        // Wraps a mapping call so that it can be repeated without using up memory: a successful
        // mapping is removed at once. The address word is read back only after Ok, because on
        // failure p may be one of the bad pointers and reading it here would crash the test. map
        // is captured by value, since the parameter is gone once the wrapper is returned.
        return [map](void* p) {
            const s32 ret = map(static_cast<void**>(p));
            if (ret == Ok) {
                EXPECT_EQ(Kernel::sceKernelMunmap(*static_cast<void**>(p), Page), Ok);
            }
            return ret;
        };
    };
    const std::vector<Row> rows{
        {"sceKernelMapFlexibleMemory", sizeof(void*), true,
         mapping([](void** p) { return Kernel::sceKernelMapFlexibleMemory(p, Page, ReadWrite, 0); })},
        {"sceKernelMapDirectMemory", sizeof(void*), true,
         mapping([phys](void** p) {
             return Kernel::sceKernelMapDirectMemory(p, Page, ReadWrite, 0, phys, 0);
         })},
        {"sceKernelMapDirectMemory2", sizeof(void*), true,
         mapping([phys](void** p) {
             return Kernel::sceKernelMapDirectMemory2(p, Page, 0, ReadWrite, 0, phys, 0);
         })},
        {"sceKernelMmap", sizeof(void*), true,
         [](void* p) {
             // The requested address is the null first argument and p only receives the result,
             // unlike the rows above, where the same word carries the request in and the answer
             // out.
             const s32 ret = Kernel::sceKernelMmap(nullptr, Page, ReadWrite, 0x1002, -1, 0,
                                                   static_cast<void**>(p));
             if (ret == Ok) {
                 EXPECT_EQ(Kernel::sceKernelMunmap(*static_cast<void**>(p), Page), Ok);
             }
             return ret;
         }},
        {"sceKernelAvailableFlexibleMemorySize", sizeof(u64), true,
         [](void* p) { return Kernel::sceKernelAvailableFlexibleMemorySize(static_cast<u64*>(p)); }},
        {"sceKernelConfiguredFlexibleMemorySize", sizeof(u64), true,
         [](void* p) { return Kernel::sceKernelConfiguredFlexibleMemorySize(static_cast<u64*>(p)); }},
        {"sceKernelAvailableDirectMemorySize address", sizeof(s64), true,
         [this](void* p) {
             // Calls with two output pointers get two rows each. The other output goes to a good
             // local, so the Fault can only come from p.
             u64 size = 0;
             return Kernel::sceKernelAvailableDirectMemorySize(0, memory->GetTotalDirectSize(), 0,
                                                               static_cast<s64*>(p), &size);
         }},
        {"sceKernelAvailableDirectMemorySize size", sizeof(u64), true,
         [this](void* p) {
             s64 at = 0;
             return Kernel::sceKernelAvailableDirectMemorySize(0, memory->GetTotalDirectSize(), 0,
                                                               &at, static_cast<u64*>(p));
         }},
        {"sceKernelGetPrtAperture address", sizeof(u64), true,
         [](void* p) {
             u64 size = 0;
             return Kernel::sceKernelGetPrtAperture(0, static_cast<u64*>(p), &size);
         }},
        {"sceKernelGetPrtAperture size", sizeof(u64), true,
         [](void* p) {
             u64 address = 0;
             return Kernel::sceKernelGetPrtAperture(0, &address, static_cast<u64*>(p));
         }},
    };
    const ::Test::BadPages pages;
    // Taken while none of the mappings made by the rows exist, so every pass must come back to
    // exactly this amount.
    u64 free_before = 0;
    ASSERT_EQ(Kernel::sceKernelAvailableFlexibleMemorySize(&free_before), Ok);
    for (const Row& row : rows) {
        ::Test::ForEachBadPointer(row.name, row.output, [&](::Test::BadPointer kind) {
            EXPECT_EQ(row.call(pages.Get(kind, row.size)), Fault);
            u64 free_now = 0;
            // ASSERT inside the lambda leaves only the lambda. The remaining kinds of pointer and
            // the remaining rows are still tried.
            ASSERT_EQ(Kernel::sceKernelAvailableFlexibleMemorySize(&free_now), Ok);
            // Checked before the good call. A flexible page kept for a refused request would show
            // as 0x4000 bytes less.
            EXPECT_EQ(free_now, free_before);
            // Large enough for any word in the table and zeroed on each pass. For the mapping rows
            // the zero is the requested address, which leaves the choice of place to the manager.
            alignas(16) std::array<u8, 64> good{};
            EXPECT_EQ(row.call(good.data()), row.good_result);
        });
    }
    EXPECT_EQ(Kernel::sceKernelReleaseDirectMemory(phys, Page), Ok);
}

namespace {
// Start of the page under watch, 0 when there is none. The fault handler reads it in the middle of
// an interrupted write, hence the atomic.
std::atomic<VAddr> watched_page{0};
std::atomic<int> watch_faults{0};
// Stands in for the renderer's page tracking: lifts the watch of the one page on its fault.
bool LiftWatch(void*, void* fault_address) {
    // Declines every fault outside the watched page, so that unrelated access violations are not
    // swallowed. The range is half-open: for a page at 0x10000 it accepts 0x10000 to 0x13FFF.
    const VAddr page = watched_page.load();
    const auto address = reinterpret_cast<VAddr>(fault_address);
    if (page == 0 || address < page || address >= page + Page) {
        return false;
    }
    // Access has to be restored before true is returned. Otherwise the write, once resumed, would
    // fault on the same page again.
    mprotect(reinterpret_cast<void*>(page), Page, PROT_READ | PROT_WRITE);
    watch_faults.fetch_add(1);
    return true;
}
} // namespace

// A guest page the game may write but whose host protection a page watch took away is written
// through the watch's fault handler, not refused.
TEST_F(KernelMemory, RecordOnAWatchedPageIsWritten) {
    // The handler stays registered after this test. It is harmless from then on because
    // watched_page is back at 0, which makes it decline.
    ASSERT_TRUE(Core::SignalDispatch::Instance().RegisterAccessViolationHandler(&LiftWatch, 61));
    const VAddr page = MapFlexible(Page);
    // Goes to the host directly, behind the memory manager. For the manager the page is still
    // readable and writable; only the host protection forbids the write.
    ASSERT_EQ(mprotect(reinterpret_cast<void*>(page), Page, PROT_READ), 0);
    // Must be set before the query writes to the page, or the handler would decline the fault.
    watched_page.store(page);
    auto* info = reinterpret_cast<Core::VirtualQueryInfo*>(page);
    // The page is both the address asked about and the place the answer is written to, so filling
    // in the record is what triggers the fault.
    EXPECT_EQ(Kernel::sceKernelVirtualQuery(info, 0, info, sizeof(*info)), Ok);
    // Exactly one fault: the first one opens the whole page, and the rest of the record is written
    // without another.
    EXPECT_EQ(watch_faults.load(), 1);
    EXPECT_EQ(info->start, page);
    // Ends the watch before the page is unmapped, so that the handler cannot change the protection
    // of whatever is mapped at this address later.
    watched_page.store(0);
    EXPECT_EQ(Kernel::sceKernelMunmap(info, Page), Ok);
}

// Follows the done count through batches that succeed, stop in the middle or are refused outright.
// Entries run in order, the count is the number completed before the stop, and nothing already
// done is rolled back.
TEST_F(KernelMemory, BatchDoneCountsAndWrittenBackAddresses) {
    const s64 phys = AllocateDirect(Page);
    Kernel::OrbisKernelBatchMapEntry entries[3]{};
    // Operation 0 maps direct memory at the given offset, operation 3 maps flexible memory. With
    // start 0 the manager picks the addresses and writes them into the entries.
    entries[0] = {.start = 0, .offset = phys, .length = Page, .protection = 3, .operation = 0};
    entries[1] = {.start = 0, .length = Page, .protection = 3, .operation = 3};
    s32 done = -1;
    ASSERT_EQ(Kernel::sceKernelBatchMap2(entries, 2, &done, 0), Ok);
    EXPECT_EQ(done, 2);
    // Copied out because the entries array is reused for the following batches.
    const VAddr direct = entries[0].start;
    const VAddr flexible = entries[1].start;
    EXPECT_GE(direct, Core::DefaultMappingBase);
    EXPECT_GE(flexible, Core::DefaultMappingBase);
    *reinterpret_cast<u32*>(flexible) = 7;

    // A middle entry with an unknown operation stops the batch after the first.
    entries[0] = {.start = flexible, .length = Page, .protection = 0, .operation = 2};
    // Operation 7 is unknown, and the unmap in the third entry must not be reached. The count of 1
    // covers the protection change in the first entry alone.
    entries[1] = {.start = flexible, .length = Page, .operation = 7};
    entries[2] = {.start = flexible, .length = Page, .operation = 1};
    {
        ::Test::LogCapture log;
        EXPECT_EQ(Kernel::sceKernelBatchMap(entries, 3, &done), Inval);
        EXPECT_EQ(done, 1);
    }
    // The first entry really took all access away, so the count of 1 stands for work that was
    // done.
    EXPECT_TRUE(::Test::MapsCover(flexible, Page, "---"));
    // A failing call stops the batch with its status and its error line.
    entries[0] = {.start = direct, .length = Page, .operation = 1};
    // 0x2000 is half a page, so this entry is refused after the unmap before it has already
    // succeeded.
    entries[1] = {.start = 0, .length = 0x2000, .operation = 3};
    {
        ::Test::LogCapture log;
        EXPECT_EQ(Kernel::sceKernelBatchMap(entries, 2, &done), Inval);
        EXPECT_EQ(done, 1);
        EXPECT_TRUE(log.Contains("failed with error code 0x80020016"));
    }
    Core::VirtualQueryInfo info{};
    EXPECT_EQ(
        Kernel::sceKernelVirtualQuery(reinterpret_cast<void*>(direct), 0, &info, sizeof(info)),
        Access)
        << "the entry before the failing one stays done";
    entries[0] = {.start = 0, .length = Page, .operation = 3};
    // The same kind of entry was accepted by sceKernelBatchMap2 with flags 0 at the top of the
    // test. This variant treats the start as a fixed address, and 0 is not allowed under the SDK
    // version in use.
    EXPECT_EQ(Kernel::sceKernelBatchMap(entries, 1, &done), Inval) << "fixed at 0";
    EXPECT_EQ(done, 0);
    EXPECT_EQ(Kernel::sceKernelBatchMap(entries, 0, &done), Ok);
    EXPECT_EQ(Kernel::sceKernelBatchMap(nullptr, 2, &done), Inval);
    EXPECT_EQ(done, 0);
    // A count whose entries would run past the top of the address space.
    auto* top = reinterpret_cast<Kernel::OrbisKernelBatchMapEntry*>(~0ULL - 63);
    // Only 64 bytes lie between this pointer and the top of the address space, less than four
    // entries need. The call has to refuse the count before it reads an entry, since nothing
    // readable is there.
    EXPECT_EQ(Kernel::sceKernelBatchMap(top, 4, &done), Inval);
    EXPECT_EQ(Kernel::sceKernelMunmap(reinterpret_cast<void*>(flexible), Page), Ok);
    EXPECT_EQ(Kernel::sceKernelReleaseDirectMemory(phys, Page), Ok);
}

TEST_F(KernelMemory, MprotectWidensToPagesAndInvalidates) {
    const VAddr base = MapFlexible(3 * Page);
    ASSERT_TRUE(::Test::MapsCover(base, 3 * Page, "rw"));
    // Drops the event from mapping the three pages, so what is looked for below comes from the
    // protection change.
    observer.Clear();
    // Any access reaches the host as read-write; no access as none.
    ASSERT_EQ(Kernel::sceKernelMprotect(reinterpret_cast<void*>(base + 0x3FFF), 2, 0), Ok);
    // Two bytes from offset 0x3FFF are the last byte of the first page and the first byte of the
    // second. The range widens to 0x0 up to 0x8000, so both pages lose access and the third keeps
    // it.
    EXPECT_TRUE(::Test::MapsCover(base, 2 * Page, "---"));
    EXPECT_TRUE(::Test::MapsCover(base + 2 * Page, Page, "rw"));
    // The renderer is told the widened range, not the two bytes that were asked for.
    EXPECT_TRUE(observer.Saw('I', base, 2 * Page));

    // Nothing to do for an aligned address and size 0.
    observer.Clear();
    EXPECT_EQ(Kernel::sceKernelMprotect(reinterpret_cast<void*>(base), 0, 0), Ok);
    EXPECT_FALSE(observer.Saw('I', base, 0));
    // The first page still has no access from the earlier call, so the empty request neither
    // changed nor reset it.
    EXPECT_TRUE(::Test::MapsCover(base, Page, "---"));

    *Kernel::__Error() = 0;
    EXPECT_EQ(Kernel::posix_mprotect(reinterpret_cast<void*>(base), Page, ReadWrite), 0);
    EXPECT_TRUE(::Test::MapsCover(base, Page, "rw"));
    EXPECT_EQ(Kernel::sceKernelMunmap(reinterpret_cast<void*>(base), 3 * Page), Ok);

    // A type change of direct memory tells the renderer too.
    const s64 phys = AllocateDirect(Page, 1);
    void* direct = nullptr;
    ASSERT_EQ(Kernel::sceKernelMapDirectMemory(&direct, Page, ReadWrite, 0, phys, 0), Ok);
    observer.Clear();
    // Changes the type from 1 to 6 and the protection from read-write to read-only in one call.
    // The query below must show both.
    ASSERT_EQ(Kernel::sceKernelMtypeprotect(direct, Page, 6, 1), Ok);
    EXPECT_TRUE(observer.Saw('I', reinterpret_cast<VAddr>(direct), Page));
    Core::VirtualQueryInfo info{};
    ASSERT_EQ(Kernel::sceKernelVirtualQuery(direct, 0, &info, sizeof(info)), Ok);
    EXPECT_EQ(info.memory_type, 6);
    EXPECT_EQ(info.protection, 1);
    // Releasing the direct memory also removes its mapping, so no separate unmap is needed.
    EXPECT_EQ(Kernel::sceKernelReleaseDirectMemory(phys, Page), Ok);
}

// Checks the query record for direct, reserved and flexible mappings. The kind of mapping is read
// from the raw flag byte, so that bits with no named field are covered too.
TEST_F(KernelMemory, VirtualQueryBitsOffsetAndType) {
    const s64 phys = AllocateDirect(2 * Page, 4);
    void* direct = nullptr;
    ASSERT_EQ(Kernel::sceKernelMapNamedDirectMemory(&direct, 2 * Page, ReadWrite, 0, phys, 0,
                                                    "kmem-direct"),
              Ok);
    const auto flag_byte = [](const Core::VirtualQueryInfo& info) {
        // Byte 32 of the record holds the flags. The values expected below use 0x01 for flexible,
        // 0x02 for direct and 0x10 for committed memory.
        return reinterpret_cast<const u8*>(&info)[32];
    };
    Core::VirtualQueryInfo info;
    // 0xE0 sets bits 5 to 7 and clears the five flag bits. The result must be 0xE0 | 0x12 = 0xF2;
    // a query that stored the whole byte would give 0x12.
    std::memset(&info, 0xE0, sizeof(info));
    ASSERT_EQ(
        Kernel::sceKernelVirtualQuery(static_cast<u8*>(direct) + Page, 0, &info, sizeof(info)), Ok);
    // The query named an address in the second page, yet the record describes the whole mapping
    // from its start.
    EXPECT_EQ(info.start, reinterpret_cast<u64>(direct));
    EXPECT_EQ(info.end, reinterpret_cast<u64>(direct) + 2 * Page);
    EXPECT_EQ(info.offset, static_cast<u64>(phys));
    EXPECT_EQ(info.memory_type, 4);
    EXPECT_EQ(info.protection, ReadWrite);
    EXPECT_EQ(flag_byte(info), 0xE0 | 0x02 | 0x10) << "direct and committed; bits 5-7 kept";
    EXPECT_STREQ(info.name, "kmem-direct");

    void* reserved = nullptr;
    // The alignment is two pages, more than the default unit, so the remainder check below is not
    // met by every page address.
    ASSERT_EQ(Kernel::sceKernelReserveVirtualRange(&reserved, 3 * Page, 0, 0x8000), Ok);
    EXPECT_EQ(reinterpret_cast<u64>(reserved) % 0x8000, 0u);
    std::memset(&info, 0, sizeof(info));
    ASSERT_EQ(Kernel::sceKernelVirtualQuery(reserved, 0, &info, sizeof(info)), Ok);
    EXPECT_EQ(info.protection, 0);
    EXPECT_EQ(flag_byte(info), 0) << "a reserved range is not committed";
    // Flag 1 finds the next mapping after a free address.
    ASSERT_EQ(Kernel::sceKernelMunmap(reserved, Page), Ok);
    std::memset(&info, 0, sizeof(info));
    ASSERT_EQ(Kernel::sceKernelVirtualQuery(reserved, 1, &info, sizeof(info)), Ok);
    // Only the first page was unmapped. The lookup from that free address must therefore land on
    // the remaining two pages, one page higher.
    EXPECT_EQ(info.start, reinterpret_cast<u64>(reserved) + Page);
    EXPECT_EQ(Kernel::sceKernelVirtualQuery(reserved, 0, &info, sizeof(info)), Access);
    ASSERT_EQ(Kernel::sceKernelMunmap(static_cast<u8*>(reserved) + Page, 2 * Page), Ok);

    const VAddr flexible = MapFlexible(Page);
    std::memset(&info, 0, sizeof(info));
    ASSERT_EQ(
        Kernel::sceKernelVirtualQuery(reinterpret_cast<void*>(flexible), 0, &info, sizeof(info)),
        Ok);
    EXPECT_EQ(flag_byte(info), 0x01 | 0x10);

    void* start = nullptr;
    void* end = nullptr;
    s32 prot = -1;
    EXPECT_EQ(Kernel::sceKernelQueryMemoryProtection(direct, &start, &end, &prot), Ok);
    EXPECT_EQ(start, direct);
    EXPECT_EQ(prot, ReadWrite);
    EXPECT_EQ(Kernel::sceKernelSetVirtualRangeName(direct, Page, "renamed"), Ok);
    ASSERT_EQ(Kernel::sceKernelVirtualQuery(direct, 0, &info, sizeof(info)), Ok);
    EXPECT_STREQ(info.name, "renamed");
    EXPECT_EQ(Kernel::sceKernelIsStack(direct, &start, &end), Ok);
    // The address is not on a stack. The call still succeeds and says so with a null start,
    // overwriting the value left by the protection query.
    EXPECT_EQ(start, nullptr);
    EXPECT_EQ(Kernel::sceKernelMunmap(reinterpret_cast<void*>(flexible), Page), Ok);
    EXPECT_EQ(Kernel::sceKernelReleaseDirectMemory(phys, 2 * Page), Ok);
}

// Covers the posix and the native form of the mapping calls. The posix form returns an all-ones
// pointer or -1 and leaves the reason in __Error(); the native form returns the status itself.
TEST_F(KernelMemory, MmapKindsAndErrno) {
    *Kernel::__Error() = 0;
    EXPECT_EQ(Kernel::posix_mmap(reinterpret_cast<void*>(0x10001), Page, 3, 0x1010, -1, 0),
              reinterpret_cast<void*>(~0ULL));
    EXPECT_EQ(*Kernel::__Error(), 22);

    const u64 budget = memory->GetAvailableFlexibleSize();
    // Without flag 0x10 the address is only a hint. 0x10001 is rounded up to the next page,
    // 0x14000, and the length of 1 becomes 0x4000; the call with 0x1010 above refused the same
    // address.
    void* one = Kernel::posix_mmap(reinterpret_cast<void*>(0x10001), 1, 3, 0x1000, -1, 0);
    ASSERT_NE(one, reinterpret_cast<void*>(~0ULL));
    EXPECT_GE(reinterpret_cast<u64>(one), 0x14000u);
    EXPECT_EQ(reinterpret_cast<u64>(one) % Page, 0u);
    EXPECT_EQ(memory->GetAvailableFlexibleSize(), budget - Page) << "length 1 maps 16 KiB";

    void* system = nullptr;
    ASSERT_EQ(Kernel::sceKernelMmap(nullptr, Page, 3, 0x3000, -1, 0, &system), Ok);
    // The one page missing from the budget is still the first mapping.
    EXPECT_EQ(memory->GetAvailableFlexibleSize(), budget - Page)
        << "system memory does not draw on the flexible budget";
    Core::VirtualQueryInfo info{};
    ASSERT_EQ(Kernel::sceKernelVirtualQuery(system, 0, &info, sizeof(info)), Ok);
    EXPECT_EQ(info.end - info.start, Page);

    // Not a file: the descriptor lookup of this test knows none.
    EXPECT_EQ(Kernel::posix_mmap(nullptr, Page, 1, 0, 5, 0), reinterpret_cast<void*>(~0ULL));
    // Errno 9 is the bad descriptor error: descriptor 5 stands for no open file here.
    EXPECT_EQ(*Kernel::__Error(), 9);
    void* res = nullptr;
    EXPECT_EQ(Kernel::sceKernelMmap(nullptr, 0, 3, 0x1000, -1, 0, &res), Inval);
    EXPECT_EQ(Kernel::posix_munmap(one, 0), -1);
    EXPECT_EQ(*Kernel::__Error(), 22);
    EXPECT_EQ(Kernel::posix_munmap(one, Page), 0);
    EXPECT_EQ(Kernel::sceKernelMunmap(system, Page), Ok);

    EXPECT_EQ(Kernel::posix_mlock(nullptr, Page), -1);
    EXPECT_EQ(*Kernel::__Error(), 22);
    *Kernel::__Error() = 0;
    // The errno was cleared just before, because the refused call above left 22 in it. A
    // successful call must leave it alone.
    EXPECT_EQ(Kernel::posix_mlock(reinterpret_cast<void*>(0x200000000ULL), Page), 0);
    EXPECT_EQ(*Kernel::__Error(), 0);
}

TEST_F(KernelMemory, ReleasedFlexibleRangeReadsZero) {
    const VAddr base = MapFlexible(2 * Page);
    // Fills the range with a non-zero pattern, so that the zeros found later come from the release
    // and not from fresh memory.
    std::memset(reinterpret_cast<void*>(base), 0xAB, 2 * Page);
    const u64 budget = memory->GetAvailableFlexibleSize();
    ASSERT_EQ(Kernel::sceKernelReleaseFlexibleMemory(reinterpret_cast<void*>(base), 2 * Page), Ok);
    const auto* bytes = reinterpret_cast<const u8*>(base);
    // Samples one byte in every 512, which gives 64 probes over the two pages.
    for (u64 i = 0; i < 2 * Page; i += 512) {
        ASSERT_EQ(bytes[i], 0) << "offset " << i;
    }
    EXPECT_TRUE(::Test::MapsCover(base, 2 * Page, "rw"));
    // The budget was read with the range already mapped and does not grow. Releasing drops the
    // contents, while the range stays mapped and accounted for.
    EXPECT_EQ(memory->GetAvailableFlexibleSize(), budget);
    reinterpret_cast<u8*>(base)[5] = 1;
    EXPECT_EQ(bytes[5], 1);
    // Half a page into the range, so the start is misaligned.
    EXPECT_EQ(Kernel::sceKernelReleaseFlexibleMemory(reinterpret_cast<void*>(base + 0x2000), Page),
              Inval);
    EXPECT_EQ(Kernel::sceKernelMunmap(reinterpret_cast<void*>(base), 2 * Page), Ok);
    // The start is 0x4000 below the top of the address space, so adding 0x8000 wraps around.
    EXPECT_EQ(
        Kernel::sceKernelReleaseFlexibleMemory(reinterpret_cast<void*>(~0ULL - 0x3FFF), 0x8000),
        Inval);

    u64 available = 0;
    u64 configured = 0;
    EXPECT_EQ(Kernel::sceKernelAvailableFlexibleMemorySize(&available), Ok);
    EXPECT_EQ(Kernel::sceKernelConfiguredFlexibleMemorySize(&configured), Ok);
    EXPECT_EQ(available, memory->GetAvailableFlexibleSize());
    EXPECT_EQ(configured, memory->GetTotalFlexibleSize());
}

// Runs a pool through its life: direct memory is added to it, an address range is reserved, blocks
// are committed into that range and given back. Block counts are in units of 0x10000, so the
// expansion adds four blocks and the commit below uses two.
TEST_F(KernelMemory, PoolExpandReserveCommitDecommitAndStats) {
    u64 phys = 0;
    ASSERT_EQ(
        Kernel::sceKernelMemoryPoolExpand(0, memory->GetTotalDirectSize(), 4 * 0x10000, 0, &phys),
        Ok);
    EXPECT_EQ(phys % 0x10000, 0u);
    void* pool = nullptr;
    ASSERT_EQ(Kernel::sceKernelMemoryPoolReserve(nullptr, 0x200000, 0, 0, &pool), Ok);
    EXPECT_EQ(reinterpret_cast<u64>(pool) % 0x200000, 0u);

    ASSERT_EQ(Kernel::sceKernelMemoryPoolCommit(pool, 0x20000, 1, ReadWrite, 0), Ok);
    *static_cast<u32*>(pool) = 9;
    s32 stats[4];
    // A recognisable filler. Counters that the call does not write keep reading 0x7F7F7F7F.
    std::memset(stats, 0x7F, sizeof(stats));
    // Eight bytes are room for two of the four counters, so the third must keep the filler.
    EXPECT_EQ(Kernel::sceKernelMemoryPoolGetBlockStats(stats, 8), Ok);
    EXPECT_EQ(stats[0], 2);
    EXPECT_EQ(stats[1], 0);
    EXPECT_EQ(stats[2], 0x7F7F7F7F) << "only as much as the size allows";
    // The size given is larger than the 16-byte array. The call must stop after the four counters,
    // because stats has no room for more.
    EXPECT_EQ(Kernel::sceKernelMemoryPoolGetBlockStats(stats, 64), Ok);
    EXPECT_EQ(stats[2], 2);

    Core::VirtualQueryInfo info{};
    ASSERT_EQ(Kernel::sceKernelVirtualQuery(pool, 0, &info, sizeof(info)), Ok);
    // 0x08 marks pool memory and 0x10 committed memory; neither the direct nor the flexible bit is
    // set.
    EXPECT_EQ(reinterpret_cast<const u8*>(&info)[32], 0x08 | 0x10);

    // A batch: decommit, then operation 5 (move) stops it.
    const Kernel::OrbisKernelMemoryPoolBatchEntry batch[2] = {
        {.operation = 2, .address = reinterpret_cast<u64>(pool), .length = 0x10000},
        {.operation = 5, .address = reinterpret_cast<u64>(pool), .length = 0x10000},
    };
    s32 done = -1;
    {
        ::Test::LogCapture log;
        EXPECT_EQ(Kernel::sceKernelMemoryPoolBatch(batch, 2, &done, 0), Inval);
        EXPECT_TRUE(log.Contains("Moving pool memory is not supported"));
    }
    // The decommit before the refused move stays done. That is why only the second block, at
    // offset 0x10000, is decommitted by hand further down.
    EXPECT_EQ(done, 1);
    // Operation 0 is not valid in a pool batch, although sceKernelBatchMap2 accepts that number as
    // a direct mapping.
    const Kernel::OrbisKernelMemoryPoolBatchEntry zero_op[1] = {{.operation = 0}};
    EXPECT_EQ(Kernel::sceKernelMemoryPoolBatch(zero_op, 1, &done, 0), Inval);
    EXPECT_EQ(done, 0);
    done = -1;
    EXPECT_EQ(Kernel::sceKernelMemoryPoolBatch(nullptr, 1, &done, 0), Inval);
    EXPECT_EQ(done, -1) << "null entries leave the done count alone";

    EXPECT_EQ(Kernel::sceKernelMemoryPoolDecommit(static_cast<u8*>(pool) + 0x10000, 0x10000, 0),
              Ok);
    EXPECT_EQ(Kernel::sceKernelMemoryPoolGetBlockStats(stats, 16), Ok);
    // Both committed blocks have been given back by now, one by the batch and one by the call
    // above. This counter falls from 2 to 0; it does not rise to 4.
    EXPECT_EQ(stats[0], 0);
    // Memory outside a pool reservation.
    const VAddr flexible = MapFlexible(0x10000);
    // Committing needs an address inside a pool reservation; an ordinary flexible mapping of the
    // right size is refused.
    EXPECT_EQ(Kernel::sceKernelMemoryPoolCommit(reinterpret_cast<void*>(flexible), 0x10000, 0,
                                                ReadWrite, 0),
              Inval);
    EXPECT_EQ(Kernel::sceKernelMunmap(reinterpret_cast<void*>(flexible), 0x10000), Ok);
    EXPECT_EQ(Kernel::sceKernelMunmap(pool, 0x200000), Ok);
}

TEST_F(KernelMemory, AperturesAreKeptAndReported) {
    // The lowest start used successfully here; the argument table shows a start 0x4000 lower being
    // refused. At the other end, the last call of this test ends exactly at 0xFC00000000, and one
    // byte more is refused in the table.
    constexpr u64 First = 0x1000000000ULL;
    ASSERT_EQ(Kernel::sceKernelSetPrtAperture(1, First, 0x10000), Ok);
    EXPECT_TRUE(observer.Saw('M', First, 0x10000));
    u64 address = 0;
    u64 size = 0;
    EXPECT_EQ(Kernel::sceKernelGetPrtAperture(1, &address, &size), Ok);
    EXPECT_EQ(address, First);
    EXPECT_EQ(size, 0x10000u);
    EXPECT_EQ(Kernel::sceKernelGetPrtAperture(2, &address, &size), Ok);
    // An aperture that was not set is reported as address 0 with a success status, not as an
    // error.
    EXPECT_EQ(address, 0u);
    EXPECT_EQ(Kernel::sceKernelGetPrtAperture(1, nullptr, &size), Fault);

    observer.Clear();
    ASSERT_EQ(Kernel::sceKernelSetPrtAperture(1, First + 0x100000, 0x4000), Ok);
    // Setting an aperture again replaces it: the renderer hears that the old range is gone and
    // that the new one exists. Saw() confirms both events but not which came first.
    EXPECT_TRUE(observer.Saw('U', First, 0x10000));
    EXPECT_TRUE(observer.Saw('M', First + 0x100000, 0x4000));
    const auto area = memory->GetPrtArea(1);
    EXPECT_EQ(area.start, First + 0x100000);
    // The end is exclusive, 0x4000 past the new start.
    EXPECT_EQ(area.end, First + 0x104000);
    EXPECT_TRUE(area.mapped);
    // The highest end the console accepts.
    EXPECT_EQ(Kernel::sceKernelSetPrtAperture(0, 0xFB00000000ULL, 0x100000000ULL), Ok);
}

} // namespace
