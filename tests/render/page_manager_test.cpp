#include <mutex>
#include <thread>
#include <sys/resource.h>
#include <ucontext.h>
#include <unistd.h>
#include <vector>
#include <gtest/gtest.h>
#include "common/assert.h"
#include "common/throw_scope.h"
#include "common/perf.h"
#include "common/perf_counters.h"
#include "common/thread.h"
#include "core/signals.h"
#include "render/page_manager.h"
#include "support/log_capture.h"
#include "support/test_env.h"
#include "support/wait.h"

namespace Render {
namespace {

constexpr u64 Page = PageManager::PageSize;
constexpr VAddr Base = 0x2'0000'0000; // a 16 MiB region boundary

struct ProtectCall {
    VAddr address;
    u64 size;
    u8 access;
    bool operator==(const ProtectCall&) const = default;
};

std::ostream& operator<<(std::ostream& os, const ProtectCall& c) {
    return os << "{" << std::hex << c.address << "+" << c.size << " access " << int(c.access)
              << "}";
}

class MappedHost : public PageManagerHost {
public:
    bool IsMapped(VAddr, u64) const override { return mapped; }
    bool InvalidateMemory(VAddr address, u64 size, bool) override {
        invalidated.emplace_back(address, size);
        return mapped;
    }
    void InvalidateMemoryFromFault(VAddr address, u64 size) override {
        ahead.emplace_back(address, size);
    }
    bool IsRendererThread() const override { return renderer; }

    bool mapped = true;
    bool renderer = false;
    std::vector<std::pair<VAddr, u64>> invalidated;
    std::vector<std::pair<VAddr, u64>> ahead;
};

/// A page manager whose host protection calls are recorded instead of made.
class PageManagerTest : public ::testing::Test {
protected:
    void Make(bool protect_thread = false, bool tally = false) {
        manager = std::make_unique<PageManager>(
            &host,
            [this](VAddr address, u64 size, bool r, bool w, bool x) {
                std::scoped_lock lock{mutex};
                calls.push_back({address, size,
                                 static_cast<u8>((r ? 1 : 0) | (w ? 2 : 0) | (x ? 4 : 0))});
            },
            protect_thread, tally);
        manager->EnsureRegions(Base, PageManager::RegionSize);
    }
    void SetUp() override { Make(); }

    std::vector<ProtectCall> Take() {
        std::scoped_lock lock{mutex};
        return std::exchange(calls, {});
    }
    void Watch(u64 first_page, u64 count, s32 delta = 1) {
        manager->UpdatePageWatchers(Base + first_page * Page, count * Page, delta);
    }

    MappedHost host;
    std::mutex mutex;
    std::vector<ProtectCall> calls;
    std::unique_ptr<PageManager> manager;
};

TEST_F(PageManagerTest, TheFirstWatcherWriteProtectsAndTheLastOneLiftsIt) {
    Watch(3, 1);
    EXPECT_EQ(Take(), (std::vector<ProtectCall>{{Base + 3 * Page, Page, PageAccess::Read}}));
    Watch(3, 1);
    Watch(3, 1, -1);
    EXPECT_TRUE(Take().empty()) << "further watchers change nothing on the host";
    Watch(3, 1, -1);
    EXPECT_EQ(Take(), (std::vector<ProtectCall>{{Base + 3 * Page, Page, PageAccess::ReadWrite}}));
    // A part-page range covers its whole pages.
    manager->UpdatePageWatchers(Base + 5 * Page + 100, Page, 1);
    EXPECT_EQ(Take(), (std::vector<ProtectCall>{{Base + 5 * Page, 2 * Page, PageAccess::Read}}));
}

TEST_F(PageManagerTest, ChangedPagesMergeIntoRunsBridgingUpToSixteenUnchangedOnes) {
    // 40 pages of which only every tenth was unwatched: one call from the first to the last
    // page that changed.
    for (u64 p = 0; p < 40; ++p) {
        if (p % 10 != 0) {
            Watch(p, 1);
        }
    }
    Take();
    Watch(0, 40);
    EXPECT_EQ(Take(), (std::vector<ProtectCall>{{Base, 31 * Page, PageAccess::Read}}));

    struct Case {
        u64 gap;
        std::vector<ProtectCall> expected;
    };
    const VAddr a = Base + 100 * Page;
    const Case cases[] = {
        {16, {{a, 18 * Page, PageAccess::Read}}},
        {17, {{a, Page, PageAccess::Read}, {a + 18 * Page, Page, PageAccess::Read}}},
    };
    for (const Case& c : cases) {
        Watch(101, c.gap); // already read-only: unchanged by the next call
        Take();
        Watch(100, c.gap + 2);
        EXPECT_EQ(Take(), c.expected) << "gap of " << c.gap;
        Watch(100, c.gap + 2, -1);
        Watch(101, c.gap, -1);
        Take();
    }

    // A page of another protection in between splits the run.
    manager->SetHostProtection(Base + 205 * Page, Page, 0);
    Take();
    Watch(200, 10);
    EXPECT_EQ(Take(), (std::vector<ProtectCall>{{Base + 200 * Page, 5 * Page, PageAccess::Read},
                                                {Base + 206 * Page, 4 * Page, PageAccess::Read}}));
}

// A long range is changed in pieces of at most 32 blocks (8 MiB), each applied before its
// mutexes are let go: one thread never holds more than that many (the thread checker follows
// at most 64 held mutexes), and the pieces still cover the range exactly once.
TEST_F(PageManagerTest, LongRangesAreChangedInPiecesOfBoundedLocks) {
    manager->EnsureRegions(Base, 2 * PageManager::RegionSize);
    constexpr u64 Piece = 32 * PageManager::PagesPerBlock * Page;
    const u64 size = 20ull << 20;
    manager->UpdatePageWatchers(Base, size, 1);
    EXPECT_EQ(Take(), (std::vector<ProtectCall>{{Base, Piece, PageAccess::Read},
                                                {Base + Piece, Piece, PageAccess::Read},
                                                {Base + 2 * Piece, size - 2 * Piece,
                                                 PageAccess::Read}}));
    manager->SetHostProtection(Base, size, PageAccess::ReadWrite | PageAccess::Execute);
    const auto calls = Take();
    ASSERT_EQ(calls.size(), 3u);
    for (const ProtectCall& c : calls) {
        EXPECT_EQ(c.access, PageAccess::Read | PageAccess::Execute);
    }
    manager->UpdatePageWatchers(Base, size, -1);
    u64 covered = 0;
    for (const ProtectCall& c : Take()) {
        EXPECT_EQ(c.address, Base + covered);
        EXPECT_LE(c.size, Piece);
        covered += c.size;
    }
    EXPECT_EQ(covered, size);
}

TEST_F(PageManagerTest, ReadWatchWithoutWritersIsAppliedAsNoAccess) {
    std::array<u64, 64> bits{};
    bits[0] = 0b110;
    manager->Update(Base, 1, 2, bits.data(), bits.data(), 0, 1);
    EXPECT_EQ(Take(), (std::vector<ProtectCall>{{Base + Page, 2 * Page, 0}}));
    EXPECT_TRUE(manager->Page(Base + Page)->read_watch);
    manager->Update(Base, 1, 2, bits.data(), bits.data(), 0, -1);
    EXPECT_EQ(Take(), (std::vector<ProtectCall>{{Base + Page, 2 * Page, PageAccess::ReadWrite}}));
}

TEST_F(PageManagerTest, UpdateChangesOnlyTheSelectedPagesOfTheSpan) {
    std::array<u64, 64> write{};
    std::array<u64, 64> read{};
    write[1] = 0b1011; // pages 64, 65, 67
    manager->Update(Base, 64, 67, write.data(), read.data(), 1, 0);
    EXPECT_EQ(Take(), (std::vector<ProtectCall>{{Base + 64 * Page, 2 * Page, PageAccess::Read},
                                                {Base + 67 * Page, Page, PageAccess::Read}}))
        << "the unselected page 66 keeps another protection and splits the run";
    EXPECT_EQ(manager->Page(Base + 66 * Page)->write_watchers, 0);
    EXPECT_EQ(manager->Page(Base + 67 * Page)->write_watchers, 1);
}

TEST_F(PageManagerTest, TighteningWriteProtectedPagesGoesToTheProtectThread) {
    Make(true);
    Watch(0, 4);
    Take();
    std::array<u64, 64> bits{};
    bits[0] = 0b1111;
    manager->Update(Base, 0, 3, bits.data(), bits.data(), 0, 1);
    manager->WaitForQueuedProtections();
    EXPECT_EQ(Take(), (std::vector<ProtectCall>{{Base, 4 * Page, 0}}));

    // Without the thread the same change is applied at once.
    Make(false);
    Watch(0, 4);
    Take();
    manager->Update(Base, 0, 3, bits.data(), bits.data(), 0, 1);
    EXPECT_EQ(Take(), (std::vector<ProtectCall>{{Base, 4 * Page, 0}}));
}

// The protect thread runs above the priority of the thread that made it (or, where the host
// refuses, at it, said once).
TEST_F(PageManagerTest, TheProtectThreadRunsAboveNormalPriority) {
    Make(true);
    Watch(0, 4);
    // A change the thread makes: it has set its priority before it took it.
    std::array<u64, 64> bits{};
    bits[0] = 0b1111;
    manager->Update(Base, 0, 3, bits.data(), bits.data(), 0, 1);
    manager->WaitForQueuedProtections();
    errno = 0;
    const int mine = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
    int tid = 0;
    for (const auto& [id, name] : Common::NamedThreads()) {
        if (name == "VantorEmberlin:PageProtect") {
            tid = id;
        }
    }
    ASSERT_NE(tid, 0);
    errno = 0;
    const int theirs = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    ASSERT_EQ(errno, 0);
    if (mine <= -20) {
        GTEST_SKIP() << "the test runs at the highest priority already";
    }
    // Raising needs the right to; without it the thread stays at the creator's.
    EXPECT_LE(theirs, mine);
    if (geteuid() == 0) {
        EXPECT_LT(theirs, mine);
    }
}

TEST_F(PageManagerTest, RegionsWithoutTablesArePassedUnlessTheRangeIsNotMapped) {
    const VAddr elsewhere = Base + 4 * PageManager::RegionSize;
    manager->UpdatePageWatchers(elsewhere, Page, 1);
    EXPECT_TRUE(Take().empty());
    EXPECT_FALSE(manager->Page(elsewhere));

    host.mapped = false;
    manager->UpdatePageWatchers(elsewhere, Page, 1);
    EXPECT_EQ(Take(), (std::vector<ProtectCall>{{elsewhere, Page, PageAccess::Read}}));
    EXPECT_EQ(manager->Page(elsewhere)->write_watchers, 1);

    // Ranges at or past 1 TiB are never tracked.
    manager->UpdatePageWatchers(PageManager::AddressLimit - Page, 2 * Page, 1);
    EXPECT_EQ(Take().size(), 1u);
    manager->UpdatePageWatchers(PageManager::AddressLimit, Page, 1);
    EXPECT_TRUE(Take().empty());
}

TEST_F(PageManagerTest, LiftingAWatchRestoresTheMemoryManagersProtectionAndNoMore) {
    const VAddr none = Base + 10 * Page;
    const VAddr exec = Base + 20 * Page;
    manager->SetHostProtection(none, Page, 0);
    manager->SetHostProtection(exec, Page, PageAccess::ReadWrite | PageAccess::Execute);
    EXPECT_TRUE(Take().empty()) << "nothing watched: the memory manager's protection stands";

    manager->UpdatePageWatchers(none, Page, 1);
    manager->UpdatePageWatchers(none, Page, -1);
    EXPECT_TRUE(Take().empty()) << "a no-access page stays no-access";

    manager->UpdatePageWatchers(exec, Page, 1);
    manager->UpdatePageWatchers(exec, Page, -1);
    EXPECT_EQ(Take(), (std::vector<ProtectCall>{
                          {exec, Page, PageAccess::Read | PageAccess::Execute},
                          {exec, Page, PageAccess::ReadWrite | PageAccess::Execute}}));

    // A new protection over a watched page is applied again under the watch.
    Watch(30, 1);
    Take();
    manager->SetHostProtection(Base + 30 * Page, Page, PageAccess::ReadWrite);
    EXPECT_EQ(Take(), (std::vector<ProtectCall>{{Base + 30 * Page, Page, PageAccess::Read}}));
}

TEST_F(PageManagerTest, WatchCountsHoldHundredsOfWatchersAndUnderflowIsAnError) {
    for (int i = 0; i < 300; ++i) {
        Watch(7, 1);
    }
    EXPECT_EQ(manager->Page(Base + 7 * Page)->write_watchers, 300);
    for (int i = 0; i < 300; ++i) {
        Watch(7, 1, -1);
    }
    EXPECT_EQ(Take().size(), 2u);
    TestCommon::ThrowOnAssertScope throws;
    EXPECT_THROW(Watch(7, 1, -1), Common::AssertFailure);
    std::array<u64, 64> bits{};
    bits[0] = 1;
    EXPECT_THROW(manager->Update(Base, 0, 0, bits.data(), bits.data(), 0, -1),
                 Common::AssertFailure);
}

TEST_F(PageManagerTest, HeapWriteFaultsOpenTheirBlockAndRendererFaultsOnlyWhatTheyTouched) {
    using Pair = std::pair<VAddr, u64>;
    const VAddr heap = PageManager::HeapStart + 0x123458;
    manager->EnsureRegions(heap, Page);
    EXPECT_TRUE(manager->HandleAccessFault(heap | (Page - 1), true));
    EXPECT_EQ(host.invalidated, (std::vector<Pair>{{heap | (Page - 1), 1}}))
        << "the last byte of a page is an access of one byte";
    EXPECT_EQ(host.ahead, (std::vector<Pair>{{PageManager::HeapStart + 0x120000, 0x10000}}));

    host.renderer = true;
    host.ahead.clear();
    EXPECT_TRUE(manager->HandleAccessFault(heap, true));
    EXPECT_TRUE(host.ahead.empty());
    EXPECT_EQ(host.invalidated.back(), (Pair{heap, 8}));

    host.mapped = false;
    EXPECT_FALSE(manager->HandleAccessFault(heap, true));
    EXPECT_FALSE(manager->HandleAccessFault(heap, false));
    EXPECT_FALSE(manager->HandleAccessFault(Base + 8 * PageManager::RegionSize, true))
        << "a page without tables is not tracked";
}

TEST_F(PageManagerTest, UnderItsVariantAWriteProtectionLeavesTheHotRegionOpen) {
    constexpr VAddr H0 = PageManager::HotRegionStart;
    constexpr VAddr H1 = PageManager::HotRegionEnd;
    constexpr u8 R = PageAccess::Read;
    constexpr u8 RW = PageAccess::ReadWrite;
    struct Case {
        const char* what;
        bool variant;
        bool off_window;
        u8 access;
        std::vector<ProtectCall> calls;
    };
    const Case cases[] = {
        {"around it", true, false, R,
         {{H0 - Page, Page, R}, {H0, H1 - H0, RW}, {H1, 2 * Page, R}}},
        {"its start", true, false, R | PageAccess::Execute,
         {{H0 - Page, Page, R | PageAccess::Execute}, {H0, Page, RW | PageAccess::Execute}}},
        {"in the off window", true, true, R, {{H0 - Page, H1 - H0 + 3 * Page, R}}},
        {"a read protection", true, false, 0, {{H0 - Page, H1 - H0 + 3 * Page, 0}}},
        {"without the variant", false, false, R, {{H0 - Page, H1 - H0 + 3 * Page, R}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            ::Test::ScopedEnv ab{"VANTOR_AB", c.variant ? std::optional<std::string>{"hot_region_open"}
                                                      : std::nullopt};
            Make();
        }
        Common::Perf::AbOffWindow.store(c.off_window);
        const u64 size = c.calls.size() == 2 ? 2 * Page : H1 - H0 + 3 * Page;
        manager->Protect(H0 - Page, size, c.access);
        Common::Perf::AbOffWindow.store(false);
        EXPECT_EQ(Take(), c.calls);
    }
}

TEST_F(PageManagerTest, RendererProtectionsAreCountedAndWithTheSwitchTalliedEverySixHundredFlips) {
    Make(false, true);
    ::Test::LogCapture log;
    host.renderer = true;
    auto& counters = Common::Perf::CurrentThreadCounters().counters;
    namespace C = Common::Perf::Counter;
    const u64 writes = counters[C::WriteProtects].load();
    const u64 write_bytes = counters[C::WriteProtectBytes].load();
    const u64 reads = counters[C::ReadProtects].load();
    Watch(3, 2);      // write protect, 8 KiB
    Watch(3, 2, -1);  // unprotect
    manager->Protect(Base, Page, 0);
    EXPECT_EQ(counters[C::WriteProtects].load() - writes, 1u);
    EXPECT_EQ(counters[C::WriteProtectBytes].load() - write_bytes, 2 * Page);
    EXPECT_EQ(counters[C::ReadProtects].load() - reads, 1u);

    // 600 flips later the next change reports the tally per flip and the write stacks.
    Common::Perf::FrameCounter().fetch_add(600);
    Watch(8, 1);
    EXPECT_TRUE(log.Contains("Protect tally per frame: other unprot: 0.0 calls 0.00 MB"));
    EXPECT_TRUE(log.Contains("; other write prot: 0.0 calls"));
    EXPECT_TRUE(log.Contains("; other read prot: 0.0 calls"));
    EXPECT_GE(log.Count("Protect tally stack "), 1u) << "the write protections by stack";
    log.Clear();
    Watch(9, 1);
    EXPECT_FALSE(log.Contains("Protect tally")) << "not again before 600 more flips";

    // Other threads' changes are not tallied.
    host.renderer = false;
    Common::Perf::FrameCounter().fetch_add(600);
    Watch(10, 1);
    EXPECT_FALSE(log.Contains("Protect tally"));
}

/// A host whose invalidations can be held inside it, counting the calls inside it and those
/// made once it is gone.
class HoldingHost : public PageManagerHost {
public:
    bool IsMapped(VAddr, u64) const override { return true; }
    bool InvalidateMemory(VAddr, u64, bool) override {
        inside.fetch_add(1);
        if (gone) {
            late_calls.fetch_add(1);
        }
        entered = true;
        while (hold) {
            std::this_thread::yield();
        }
        inside.fetch_sub(1);
        return true;
    }

    std::atomic<bool> hold{false};
    std::atomic<bool> entered{false};
    std::atomic<bool> gone{false};
    std::atomic<u32> inside{0};
    std::atomic<u32> late_calls{0};
};

/// A write fault of a game thread as the signal handler passes it on.
bool WriteFault(VAddr address) {
    ucontext_t context{};
    context.uc_mcontext.gregs[REG_ERR] = 2;
    return Core::SignalDispatch::Instance().DispatchAccessViolation(
        &context, reinterpret_cast<void*>(address));
}

// The shutdown with game threads faulting on watched pages all through it, without real faults
// (the thread checker's memory lies where the guest's would): dropping the watches waits for
// the fault held inside the host, faults meanwhile wait for the drop and are made again, none
// reaches the host once it is gone, and the page manager goes while faults still come in. Each
// fault is explained (a false would be the game's crash).
TEST(PageManagerShutdown, FaultsThroughTheDropAndTheDestructionNeverReachAGoneHost) {
    HoldingHost host;
    auto manager = std::make_unique<PageManager>(
        &host, [](VAddr, u64, bool, bool, bool) {}, true, false);
    manager->EnsureRegions(Base, PageManager::RegionSize);
    manager->UpdatePageWatchers(Base, 16 * Page, 1);
    host.hold = true;
    std::jthread held{[] { EXPECT_TRUE(WriteFault(Base + 2 * Page)); }};
    ASSERT_GE(::Test::MsUntil([&] { return host.entered.load(); }), 0.0);

    std::atomic<bool> stop{false};
    std::atomic<u32> unexplained{0};
    std::atomic<u64> faults{0};
    std::vector<std::jthread> writers;
    for (u64 t = 0; t < 4; ++t) {
        writers.emplace_back([&, t] {
            for (u64 n = 0; !stop.load(); ++n) {
                // Never the same address twice in a row: a repeated fault after the drop
                // is not ours.
                if (!WriteFault(Base + (n % 16) * Page + t * 8)) {
                    unexplained.fetch_add(1);
                }
                faults.fetch_add(1);
            }
        });
    }
    std::atomic<bool> dropped{false};
    u32 inside_at_return = ~0u;
    std::jthread drop{[&] {
        manager->DropWatches();
        inside_at_return = host.inside.load();
        dropped = true;
    }};
    EXPECT_LT(::Test::MsUntil([&] { return dropped.load(); }, std::chrono::steady_clock::now(),
                              std::chrono::milliseconds{100}),
              0.0)
        << "the drop returned while a fault was inside the host";
    host.hold = false;
    drop.join();
    EXPECT_EQ(inside_at_return, 0u);
    host.gone = true;
    held.join();
    const u64 before = faults.load();
    ASSERT_GE(::Test::MsUntil([&] { return faults.load() >= before + 1000; }), 0.0);
    manager.reset();
    const u64 after = faults.load();
    ASSERT_GE(::Test::MsUntil([&] { return faults.load() >= after + 1000; }), 0.0);
    stop = true;
    writers.clear();
    EXPECT_EQ(host.late_calls.load(), 0u);
    EXPECT_EQ(unexplained.load(), 0u);
}

} // namespace
} // namespace Render
