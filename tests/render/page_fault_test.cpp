#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <ucontext.h>
#include "common/perf_counters.h"
#include "core/signals.h"
#include "render/buffer_cache/memory_tracker.h"
#include "render/page_manager.h"
#include "support/wait.h"

namespace Render {
namespace {

constexpr u64 Page = PageManager::PageSize;
constexpr u64 Window = 0x70'0000'0000; // below 1 TiB, region-aligned
constexpr u64 WindowSize = PageManager::RegionSize;

/// A renderer standing in for the caches: CPU writes mark the tracker's pages, reads of GPU data
/// hand them back; every call is counted. Runs inside the fault handler: no allocation.
class TrackerHost : public PageManagerHost {
public:
    bool IsMapped(VAddr address, u64 size) const override {
        return mapped && address >= Window && address + size <= Window + WindowSize;
    }
    bool InvalidateMemory(VAddr address, u64 size, bool) override {
        ++invalidations;
        if (gone) {
            ++late_calls;
        }
        entered = true;
        while (hold) {
            std::this_thread::yield();
        }
        if (!IsMapped(address, size)) {
            return false;
        }
        tracker->InvalidateRange(address, size);
        return true;
    }
    void InvalidateMemoryFromFault(VAddr address, u64 size) override {
        if (ahead_count < ahead.size()) {
            ahead[ahead_count++] = {address, size};
        }
        tracker->InvalidateRange(address, size);
    }
    bool IsRendererThread() const override { return renderer_thread; }
    void ReadMemory(VAddr address, u64, bool) override {
        ++readbacks;
        tracker->ClearGpuModified(address & ~(Page - 1), Page);
    }

    PageTracker* tracker = nullptr;
    bool mapped = true;
    bool renderer_thread = false;
    std::atomic<u32> invalidations{0};
    std::atomic<u32> readbacks{0};
    /// Set by the test once the caches are to be taken as gone: calls after it are counted.
    std::atomic<bool> gone{false};
    std::atomic<u32> late_calls{0};
    /// While set, an invalidation waits (after setting entered).
    std::atomic<bool> hold{false};
    std::atomic<bool> entered{false};
    std::array<std::pair<VAddr, u64>, 16> ahead{};
    std::size_t ahead_count = 0;
};

std::atomic<u32> guest_faults{0};

/// The guest's own fault handling: opens the page and lets the thread go on.
bool GuestFault(s32, void*, void* address) {
    ++guest_faults;
    const auto page = reinterpret_cast<uintptr_t>(address) & ~(Page - 1);
    return mprotect(reinterpret_cast<void*>(page), Page, PROT_READ | PROT_WRITE) == 0;
}

/// Real faults on host memory placed at a guest address, protected through mprotect.
class PageFaultTest : public ::testing::Test {
protected:
    void SetUp() override {
        void* const at = mmap(reinterpret_cast<void*>(Window), WindowSize, PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        if (at != reinterpret_cast<void*>(Window)) {
            if (at != MAP_FAILED) {
                munmap(at, WindowSize);
            }
            GTEST_SKIP() << "the test window is taken";
        }
        window_mapped = true;
        manager = std::make_unique<PageManager>(
            &host,
            [](VAddr address, u64 size, bool r, bool w, bool x) {
                mprotect(reinterpret_cast<void*>(address), size,
                         (r ? PROT_READ : 0) | (w ? PROT_WRITE : 0) | (x ? PROT_EXEC : 0));
            },
            false);
        manager->EnsureRegions(Window, WindowSize);
        tracker = std::make_unique<PageTracker>(*manager, 2);
        host.tracker = tracker.get();
        // The page manager has made itself the fault handler's target.
        Core::SignalDispatch::Instance().SetGuestFaultHandler(&GuestFault);
        guest_faults = 0;
    }
    void TearDown() override {
        if (!window_mapped) {
            return;
        }
        Core::SignalDispatch::Instance().SetGuestFaultHandler(nullptr);
        tracker.reset();
        manager.reset();
        munmap(reinterpret_cast<void*>(Window), WindowSize);
    }

    UploadList Collect(VAddr address, u64 size, bool is_write) {
        UploadList list;
        tracker->CollectUploads(*tracker->GetRegion(address >> PageTracker::RegionBits), is_write,
                                address - Window, size, list);
        return list;
    }
    static volatile u8* At(u64 offset) { return reinterpret_cast<volatile u8*>(Window + offset); }

    TrackerHost host;
    bool window_mapped = false;
    std::unique_ptr<PageManager> manager;
    std::unique_ptr<PageTracker> tracker;
};

TEST_F(PageFaultTest, AWriteToAWatchedPageFaultsOnceAndTheNextUseUploadsIt) {
    EXPECT_EQ(Collect(Window, 16 * Page, false).bytes, 16 * Page);
    *At(3 * Page + 10) = 1;
    EXPECT_EQ(host.invalidations.load(), 1u);
    *At(3 * Page + 11) = 2;
    *At(3 * Page + Page - 1) = 3; // the last byte of the page
    EXPECT_EQ(host.invalidations.load(), 1u) << "the page is open after its first fault";
    const UploadList list = Collect(Window, 16 * Page, false);
    EXPECT_EQ(list.ranges, (std::vector<std::pair<VAddr, u64>>{{Window + 3 * Page, Page}}));
    EXPECT_EQ(*At(3 * Page + 10), 1);
}

TEST_F(PageFaultTest, SequentialWritesInvalidateSixteenThenThirtyTwoThenSixtyFourKiBAhead) {
    Collect(Window, 128 * Page, false);
    for (u64 page = 0; page < 60; ++page) {
        *At(page * Page) = static_cast<u8>(page);
    }
    ASSERT_GE(host.ahead_count, 4u);
    EXPECT_EQ(host.ahead[0], (std::pair<VAddr, u64>{Window + 3 * Page, 16 << 10}));
    EXPECT_EQ(host.ahead[1], (std::pair<VAddr, u64>{Window + 8 * Page, 32 << 10}));
    EXPECT_EQ(host.ahead[2], (std::pair<VAddr, u64>{Window + 17 * Page, 64 << 10}));
    EXPECT_EQ(host.ahead[3], (std::pair<VAddr, u64>{Window + 34 * Page, 64 << 10}));
    // Faults on pages 0, 1, 2, 7, 16, 33 and 50 only.
    EXPECT_EQ(host.invalidations.load(), 7u);
}

TEST_F(PageFaultTest, FaultsTheWatchesDoNotExplainGoToTheGuest) {
    // The memory manager made the page no-access: the fault is the guest's.
    manager->SetHostProtection(Window + 5 * Page, Page, 0);
    mprotect(reinterpret_cast<void*>(Window + 5 * Page), Page, PROT_NONE);
    *At(5 * Page) = 1;
    EXPECT_EQ(guest_faults.load(), 1u);
    EXPECT_EQ(host.invalidations.load(), 0u);

    // A watched page outside what the GPU maps is not the caches' either.
    manager->SetHostProtection(Window + 5 * Page, Page, PageAccess::ReadWrite);
    Collect(Window + 8 * Page, Page, false);
    host.mapped = false;
    *At(8 * Page) = 1;
    EXPECT_EQ(guest_faults.load(), 2u);
}

/// The host protection of the page as the kernel lists it ("rwx", "r-x", "---").
std::string HostPerms(VAddr page) {
    std::FILE* maps = std::fopen("/proc/self/maps", "r");
    char line[512];
    std::string perms = "?";
    while (maps && std::fgets(line, sizeof(line), maps)) {
        unsigned long lo = 0;
        unsigned long hi = 0;
        char p[5] = {};
        if (std::sscanf(line, "%lx-%lx %4s", &lo, &hi, p) == 3 && page >= lo && page < hi) {
            perms.assign(p, 3);
            break;
        }
    }
    if (maps) {
        std::fclose(maps);
    }
    return perms;
}

TEST_F(PageFaultTest, LiftingAWatchGivesBackTheMemoryManagersProtectionAndNoMore) {
    // Executable memory: watched it is readable and executable, lifted by a write all three.
    const VAddr code = Window + 40 * Page;
    manager->SetHostProtection(code, Page, PageAccess::ReadWrite | PageAccess::Execute);
    mprotect(reinterpret_cast<void*>(code), Page, PROT_READ | PROT_WRITE | PROT_EXEC);
    Collect(code, Page, false);
    EXPECT_EQ(HostPerms(code), "r-x");
    *At(40 * Page) = 1;
    EXPECT_EQ(host.invalidations.load(), 1u);
    EXPECT_EQ(HostPerms(code), "rwx");

    // A page the memory manager made no-access stays so, watched or lifted.
    const VAddr none = Window + 44 * Page;
    Collect(none, Page, false);
    mprotect(reinterpret_cast<void*>(none), Page, PROT_NONE); // as the memory manager does
    manager->SetHostProtection(none, Page, 0);
    EXPECT_EQ(HostPerms(none), "---");
    tracker->InvalidateRange(none, Page); // a host write lifts the watch
    EXPECT_EQ(HostPerms(none), "---");
    EXPECT_EQ(HostPerms(Window + 45 * Page), "rw-") << "its neighbour is untouched";
}

TEST_F(PageFaultTest, AReadOfGpuWrittenMemoryIsAnsweredByAReadback) {
    Collect(Window + 20 * Page, Page, true); // the GPU writes it: no access in mode 2
    EXPECT_EQ(*At(20 * Page + 7), 0);
    EXPECT_EQ(host.readbacks.load(), 1u);
    EXPECT_FALSE(tracker->IsRangeGpuModified(Window + 20 * Page, Page));
    EXPECT_EQ(guest_faults.load(), 0u);
}

TEST_F(PageFaultTest, GameThreadFaultsAreCountedForTheProfiler) {
    namespace Perf = Common::Perf;
    constexpr u32 Counters[] = {Perf::Counter::WriteFaults, Perf::Counter::WriteFaultsRepeated,
                                Perf::Counter::WriteFaultsNextPage, Perf::Counter::ReadFaults};
    std::array<u64, 4> before{};
    const auto counted = [&] {
        std::array<u64, 4> now{};
        for (std::size_t i = 0; i < now.size(); ++i) {
            now[i] = Perf::SumCounter(Counters[i]) - before[i];
        }
        return now;
    };
    before = counted();
    Collect(Window, 16 * Page, false);
    *At(14 * Page) = 1; // first (and no run of pages with an earlier test's faults)
    *At(3 * Page) = 1; // first
    Collect(Window, 16 * Page, false);
    *At(3 * Page) = 2; // again in the same flip
    *At(4 * Page) = 3; // the page after one that faulted
    Perf::FrameCounter().fetch_add(2);
    Collect(Window, 16 * Page, false);
    *At(3 * Page) = 4; // two flips later: neither
    Collect(Window + 20 * Page, Page, true);
    EXPECT_EQ(*At(20 * Page), 0); // a read of GPU-written memory
    EXPECT_EQ(counted(), (std::array<u64, 4>{5, 1, 1, 1}))
        << "write faults, repeated, on the next page, read faults";

    host.renderer_thread = true;
    Collect(Window, 16 * Page, false);
    *At(5 * Page) = 5;
    EXPECT_EQ(counted()[0], 5u) << "a renderer thread's fault is not the game's";
}

TEST_F(PageFaultTest, DroppedWatchesLeaveThePagesTheirOwnProtectionAndNeverCallTheHost) {
    Collect(Window, 16 * Page, false);
    const VAddr none = Window + 12 * Page;
    mprotect(reinterpret_cast<void*>(none), Page, PROT_NONE);
    manager->SetHostProtection(none, Page, 0);
    ASSERT_EQ(HostPerms(Window + 3 * Page), "r--");
    manager->DropWatches();
    host.gone = true;
    EXPECT_EQ(HostPerms(Window + 3 * Page), "rw-");
    EXPECT_EQ(HostPerms(none), "---") << "the memory manager's own protection stays";
    *At(3 * Page) = 1;
    Collect(Window + 16 * Page, 8 * Page, false); // watched anew: protects nothing
    *At(17 * Page) = 2;
    EXPECT_EQ(HostPerms(Window + 17 * Page), "rw-");
    *At(12 * Page) = 3; // a fault the watches never explained stays the guest's
    EXPECT_EQ(guest_faults.load(), 1u);
    EXPECT_EQ(host.invalidations.load(), 0u);
    manager->DropWatches(); // once is enough
}

TEST_F(PageFaultTest, DroppingTheWatchesWaitsForTheHostCallsAndAWriteMeanwhileGoesOn) {
    Collect(Window, 16 * Page, false);
    host.hold = true;
    std::atomic<bool> first_done{false};
    std::atomic<bool> second_done{false};
    std::atomic<bool> dropped{false};
    std::jthread first{[&] {
        *At(2 * Page) = 1; // its invalidation waits on hold
        first_done = true;
    }};
    EXPECT_GE(::Test::MsUntil([&] { return host.entered.load(); }), 0.0);
    std::jthread drop{[&] {
        manager->DropWatches();
        dropped = true;
    }};
    std::this_thread::sleep_for(std::chrono::milliseconds{50});
    std::jthread second{[&] {
        *At(9 * Page) = 2; // faults while the watches are being dropped, or calls the host
        second_done = true;
    }};
    std::this_thread::sleep_for(std::chrono::milliseconds{100});
    EXPECT_FALSE(dropped.load()) << "the drop returned while a handler was inside the host";
    EXPECT_FALSE(first_done.load());
    host.hold = false;
    EXPECT_GE(::Test::MsUntil([&] { return dropped && first_done && second_done; }), 0.0);
    host.gone = true;
    EXPECT_EQ(*At(9 * Page), 2);
    *At(10 * Page) = 3;
    EXPECT_EQ(guest_faults.load(), 0u);
    EXPECT_EQ(host.late_calls.load(), 0u);
}

// A thread can be held up between its fault and the handler while the watches go, and the page
// manager with them: such a write is made again, once; the same fault again is not theirs.
TEST_F(PageFaultTest, AWriteThatMetAWatchBeforeItWasDroppedIsMadeAgainOnce) {
    Collect(Window, 16 * Page, false);
    manager->DropWatches();
    ucontext_t context{};
    context.uc_mcontext.gregs[REG_ERR] = 2; // a write
    const auto fault = [&](VAddr address) {
        return Core::SignalDispatch::Instance().DispatchAccessViolation(
            &context, reinterpret_cast<void*>(address));
    };
    for (const bool manager_alive : {true, false}) {
        SCOPED_TRACE(manager_alive);
        if (!manager_alive) {
            tracker.reset();
            manager.reset();
        }
        EXPECT_TRUE(fault(Window + 3 * Page + 8));
        EXPECT_FALSE(fault(Window + 3 * Page + 8));
        EXPECT_TRUE(fault(Window + 3 * Page + 8)) << "a later fault is made again once too";
        EXPECT_TRUE(fault(Window + 4 * Page));
        EXPECT_FALSE(fault(Window + 4 * Page));
    }
    EXPECT_FALSE(fault(PageManager::AddressLimit + Page)) << "outside the guest's pages";
    EXPECT_EQ(host.invalidations.load(), 0u);
}

TEST_F(PageFaultTest, GameThreadsWritingWatchedPagesThroughTheShutdownNeitherFaultNorReachTheHost) {
    std::atomic<bool> stop{false};
    std::atomic<u32> started{0};
    std::vector<std::jthread> writers;
    struct StopAtEnd {
        std::atomic<bool>& stop;
        ~StopAtEnd() { stop = true; }
    } stop_at_end{stop};
    for (u64 t = 0; t < 8; ++t) {
        writers.emplace_back([&, t] {
            ++started;
            for (u64 n = 0; !stop.load(std::memory_order_relaxed); ++n) {
                *At((n % 16) * Page + t * 8) = static_cast<u8>(n);
            }
        });
    }
    ASSERT_GE(::Test::MsUntil([&] { return started.load() == 8; }), 0.0);
    // The renderer watches the pages again and again, as each frame's draws read them.
    EXPECT_GE(::Test::MsUntil([&] {
                  Collect(Window, 16 * Page, false);
                  return host.invalidations.load() >= 200;
              }),
              0.0);
    Collect(Window, 16 * Page, false);
    manager->DropWatches();
    host.gone = true;
    for (u64 page = 0; page < 16; ++page) {
        EXPECT_EQ(HostPerms(Window + page * Page), "rw-") << page;
    }
    tracker.reset();
    manager.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds{20});
    stop = true;
    writers.clear();
    EXPECT_EQ(guest_faults.load(), 0u);
    EXPECT_EQ(host.late_calls.load(), 0u);
}

} // namespace
} // namespace Render
