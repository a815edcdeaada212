#include "render/page_manager.h"

#include <algorithm>
#include <climits>
#include <immintrin.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <iterator>
#include <mutex>
#include <utility>
#include <fmt/format.h>
#include <sched.h>
#include "common/ab_variant.h"
#include "common/assert.h"
#include "common/host/futex.h"
#include "common/host/signals.h"
#include "common/host/thread.h"
#include "common/perf.h"
#include "common/perf_counters.h"
#include "core/signals.h"
#include "common/env_switch.h"
#include "common/logging/log.h"
#include "common/thread.h"
#include "core/memory.h"

namespace Render {

namespace {

// Spins of the protect thread before it sleeps on the published sequence.
constexpr u32 SpinsBeforeSleep = 2048;
constexpr u32 WriteOnlyWarnings = 16;
constexpr u16 MaxWatchers = 0xFFFF;

std::atomic<u32> write_only_warnings{0};

// The page manager the process's fault handler forwards to, and the handlers that may be
// using the one they read: a page manager goes only once none is.
std::atomic<PageManager*> fault_target{nullptr};
std::atomic<u32> handlers_in_flight{0};
// Set once any page manager has begun to drop its watches.
std::atomic<bool> watches_dropped{false};

constexpr u64 BlockFaultEntries = 4096;
constexpr u64 RecentFaultEntries = 8192;
constexpr u64 MaxAccessSize = 8;
// Tries of the GPU command thread's wait for queued protections before it yields.
constexpr u32 PausesBeforeYield = 4096;

// A game thread's run of write faults on consecutive pages.
thread_local u64 fault_last_page = ~u64{0};
thread_local u64 fault_run = 0;
// Set while the thread runs the fault handler: log lines go through the dispatcher then.
thread_local bool in_fault_handler = false;
// The address of the thread's last fault retried because the watches were dropped: the same
// fault again is not the watches' (some other protection), and goes on to the next handler.
thread_local u64 dropped_retry_address = ~u64{0};

/// A fault that may have hit a page while it was still protected for a watch that has since
/// been dropped (the thread can be held up between the fault and its handler while the
/// watches go, and the page manager with them): the access is made again, once.
bool RetryAfterDrop(VAddr address) {
    if (std::exchange(dropped_retry_address, address) == address) {
        dropped_retry_address = ~u64{0};
        return false;
    }
    return true;
}

void LogWriteOnly(u64 address, u64 size, u64) {
    LOG_WARNING(Render,
                "Write-only protection asked for {:#x} ({:#x} bytes), protected fully instead",
                address, size);
}

bool AccessFaultHandler(void* context, void* fault_address) {
    // Counted before the target is read, so that a page manager that has stopped being the
    // target sees every handler that may still hold it.
    handlers_in_flight.fetch_add(1, std::memory_order_seq_cst);
    bool handled = false;
    if (PageManager* const manager = fault_target.load(std::memory_order_seq_cst)) {
        const bool was_inside = in_fault_handler;
        in_fault_handler = true;
        handled = manager->HandleAccessFault(reinterpret_cast<VAddr>(fault_address),
                                             Common::Host::IsWriteFault(context));
        in_fault_handler = was_inside;
    } else if (watches_dropped.load(std::memory_order_acquire)) {
        const auto address = reinterpret_cast<VAddr>(fault_address);
        handled = address < PageManager::AddressLimit && RetryAfterDrop(address);
    }
    handlers_in_flight.fetch_sub(1, std::memory_order_release);
    return handled;
}

void ProtectThroughMemoryManager(VAddr address, u64 size, bool read, bool write, bool execute) {
    Core::GetMemoryManager()->GetAddressSpace().Protect(address, size, read, write, execute);
}

} // namespace

class PageManager::HeldBlocks {
public:
    /// Walks over many blocks apply what they changed and let go of their mutexes every this
    /// many blocks, so that a thread never holds an unbounded number of mutexes at once (the
    /// thread checker follows at most 64, and a caller may hold a tracker mutex of its own).
    static constexpr std::size_t MaxHeld = 32;

    explicit HeldBlocks(const PageManager& manager_) : manager{manager_} {}
    ~HeldBlocks() { Release(); }

    /// Whether locking the page would take a new block's mutex past MaxHeld.
    bool AtLimit(u64 page) const {
        if (inline_count + held.size() < MaxHeld) {
            return false;
        }
        Region* const region = manager.RegionOf(page);
        return region && &region->locks[(page % PagesPerRegion) / PagesPerBlock] != last;
    }

    /// Unlocks every held mutex (newest first).
    void Release() {
        held.clear();
        for (std::size_t i = inline_count; i-- > 0;) {
            inline_held[i]->unlock();
        }
        inline_count = 0;
        last = nullptr;
    }

    /// The page's values with its block's mutex held, or null when its region has no tables.
    PageState* Lock(u64 page) {
        Region* const region = manager.RegionOf(page);
        if (!region) {
            return nullptr;
        }
        const u64 index = page % PagesPerRegion;
        std::mutex* const lock = &region->locks[index / PagesPerBlock];
        if (lock != last) {
            // Operations within one region (the fault path's) never allocate.
            if (inline_count < inline_held.size()) {
                lock->lock();
                inline_held[inline_count++] = lock;
            } else {
                held.emplace_back(*lock);
            }
            last = lock;
        }
        return &region->pages[index];
    }

private:
    const PageManager& manager;
    std::array<std::mutex*, PagesPerRegion / PagesPerBlock + 1> inline_held{};
    std::size_t inline_count = 0;
    std::vector<std::unique_lock<std::mutex>> held;
    std::mutex* last = nullptr;
};

class PageManager::RunBuilder {
public:
    explicit RunBuilder(PageManager& manager_) : manager{manager_} {}
    ~RunBuilder() { Apply(); }

    /// One walked page with its access before and after the change; pages come in ascending
    /// order. A marked page goes to the protect thread.
    void Page(u64 page, u8 old_access, u8 new_access, bool marked = false) {
        if (open && page != first + span) {
            Apply(); // a region without tables lay between
        }
        if (!has_mask) {
            mask = old_access;
            has_mask = true;
        }
        const bool changed = old_access != new_access;
        if (changed && open && marked != run_marked) {
            Apply();
        }
        if (new_access == mask) {
            if (open) {
                ++span;
                if (!changed && span - length > RunBridge) {
                    Apply();
                }
            }
        } else {
            Apply();
            mask = new_access;
        }
        if (changed) {
            if (open) {
                length = span;
            } else {
                open = true;
                first = page;
                length = span = 1;
                run_marked = marked;
            }
        }
    }

    /// Applies the open run and starts afresh, as if no page had been walked.
    void Restart() {
        Apply();
        has_mask = false;
    }

    void Apply() {
        if (!open) {
            return;
        }
        open = false;
        if (run_marked) {
            manager.QueueProtect(first, length);
        } else {
            manager.Protect(first << PageBits, length << PageBits, mask);
        }
    }

private:
    PageManager& manager;
    bool has_mask = false;
    bool open = false;
    bool run_marked = false;
    u8 mask = 0;
    u64 first = 0;
    u64 length = 0;
    u64 span = 0;
};

PageManager::PageManager(PageManagerHost* host_, ProtectFn protect_,
                         std::optional<bool> protect_thread_, std::optional<bool> protect_tally_)
    : host{host_}, protect{protect_ ? std::move(protect_) : ProtectFn{ProtectThroughMemoryManager}},
      regions{std::make_unique<std::atomic<Region*>[]>(NumRegions)} {
    protect_thread_enabled =
        protect_thread_.value_or(Common::IsEnvSwitchOn("VANTOR_PROTECT_HELPER", true));
    heap_write_block = Common::IsEnvSwitchOn("VANTOR_HEAP_WRITE_BLOCK", true);
    heap_block_grow = Common::IsEnvSwitchOn("VANTOR_HEAP_BLOCK_GROW", false);
    heap_block_grow_ab = Common::IsAbVariant("heap_block_grow");
    hot_region_variant = Common::IsAbVariant("hot_region_open");
    protect_tally =
        protect_tally_.value_or(Common::IsEnvSwitchOn("VANTOR_PROTECT_TALLY", false));
    flips = &Common::Perf::FrameCounter();
    block_fault_flips = std::make_unique<std::atomic<u32>[]>(BlockFaultEntries);
    recent_faults = std::make_unique<std::atomic<u64>[]>(RecentFaultEntries);
    InstallFaultHandler();
    fault_target.store(this, std::memory_order_seq_cst);
    if (protect_thread_enabled) {
        protect_thread = std::jthread([this](std::stop_token stop) { ProtectThread(stop); });
    }
}

PageManager::~PageManager() {
    // No page stays protected for a watch: a write after this one is gone does not fault.
    DropWatches();
    PageManager* self = this;
    fault_target.compare_exchange_strong(self, nullptr, std::memory_order_seq_cst);
    // A handler that read this one as the target before may still be inside it.
    while (handlers_in_flight.load(std::memory_order_seq_cst) != 0) {
        std::this_thread::yield();
    }
    if (protect_thread.joinable()) {
        protect_thread.request_stop();
        published.fetch_add(1);
        published.notify_all();
        protect_thread.join();
    }
    for (u64 i = 0; i < NumRegions; ++i) {
        delete regions[i].load(std::memory_order_relaxed);
    }
}

u8 PageManager::AccessOf(u64 page, const PageState& state) const {
    const Region* const region = RegionOf(page);
    if (region->dropped[(page % PagesPerRegion) / PagesPerBlock]) {
        return state.host_access;
    }
    return WatchedAccess(state);
}

u8 PageManager::WatchedAccess(const PageState& state) {
    u8 access = state.host_access;
    if (state.write_watchers != 0) {
        access &= ~PageAccess::Write;
    }
    if (state.read_watch) {
        access &= ~PageAccess::Read;
    }
    return access;
}

void PageManager::EnsureRegions(VAddr address, u64 size) {
    if (size == 0 || address >= AddressLimit) {
        return;
    }
    const u64 last = std::min(address + (size - 1), AddressLimit - 1);
    if (last < address) {
        return; // wrapped
    }
    std::scoped_lock lock{region_create_mutex};
    for (u64 r = address >> RegionBits; r <= last >> RegionBits; ++r) {
        if (!regions[r].load(std::memory_order_relaxed)) {
            auto* const region = new Region{};
            region->dropped.fill(regions_start_dropped);
            regions[r].store(region, std::memory_order_release);
        }
    }
}

void PageManager::UpdatePageWatchers(VAddr address, u64 size, s32 delta) {
    if (size == 0 || address >= AddressLimit) {
        return;
    }
    const u64 first_page = address >> PageBits;
    const u64 end = std::min(address + size, AddressLimit);
    const u64 end_page = (std::max(end, address + 1) + PageSize - 1) >> PageBits;
    const VAddr start = first_page << PageBits;
    const u64 widened = (end_page - first_page) << PageBits;
    if (host && !host->IsMapped(start, widened)) {
        LOG_WARNING(Render, "Tracking memory region {:#x} - {:#x} which is not fully GPU mapped.",
                    start, start + widened);
        EnsureRegions(start, widened);
    }
    HeldBlocks held{*this};
    RunBuilder runs{*this};
    for (u64 page = first_page; page < end_page; ++page) {
        if (held.AtLimit(page)) {
            runs.Restart();
            held.Release();
        }
        PageState* const state = held.Lock(page);
        if (!state) {
            page = (page / PagesPerRegion + 1) * PagesPerRegion - 1;
            continue;
        }
        const u8 old_access = AccessOf(page, *state);
        if (delta < 0) {
            ASSERT_MSG(state->write_watchers > 0, "Not enough watchers");
            --state->write_watchers;
        } else if (delta > 0) {
            ASSERT_MSG(state->write_watchers < MaxWatchers, "Too many watchers");
            ++state->write_watchers;
        }
        runs.Page(page, old_access, AccessOf(page, *state));
    }
    runs.Apply();
}

void PageManager::Update(VAddr region_base, u32 first_page, u32 last_page, const u64* write_bits,
                         const u64* read_bits, s32 write_delta, s32 read_delta) {
    ASSERT(region_base % RegionSize == 0 && region_base < AddressLimit);
    ASSERT(first_page <= last_page && last_page < PagesPerRegion);
    const u64 base_page = region_base >> PageBits;
    const bool may_defer = protect_thread_enabled && read_delta > 0;
    HeldBlocks held{*this};
    RunBuilder runs{*this};
    for (u32 index = first_page; index <= last_page; ++index) {
        const u64 bit = u64{1} << (index % 64);
        // Unselected pages are walked too: they bridge runs of equal protection.
        const bool write = write_delta != 0 && (write_bits[index / 64] & bit) != 0;
        const bool read = read_delta != 0 && (read_bits[index / 64] & bit) != 0;
        const u64 page = base_page + index;
        if (held.AtLimit(page)) {
            runs.Restart();
            held.Release();
        }
        PageState* const state = held.Lock(page);
        if (!state) {
            return; // one region: no tables for any of it
        }
        const u8 old_access = AccessOf(page, *state);
        const bool was_write_watched = state->write_watchers != 0;
        bool marked = false;
        if (read) {
            if (read_delta < 0) {
                ASSERT_MSG(state->read_watch, "Not enough watchers");
                state->read_watch = false;
            } else {
                ASSERT_MSG(!state->read_watch, "Too many watchers");
                state->read_watch = true;
                marked = may_defer && was_write_watched;
            }
        }
        if (write) {
            if (write_delta < 0) {
                ASSERT_MSG(state->write_watchers > 0, "Not enough watchers");
                --state->write_watchers;
            } else {
                ASSERT_MSG(state->write_watchers < MaxWatchers, "Too many watchers");
                ++state->write_watchers;
            }
        }
        runs.Page(page, old_access, AccessOf(page, *state), marked);
    }
    runs.Apply();
}

void PageManager::SetHostProtection(VAddr address, u64 size, u8 access) {
    if (size == 0 || address >= AddressLimit) {
        return;
    }
    EnsureRegions(address, size);
    const u64 first_page = address >> PageBits;
    const u64 end = std::min(address + size, AddressLimit);
    const u64 end_page = (std::max(end, address + 1) + PageSize - 1) >> PageBits;
    HeldBlocks held{*this};
    RunBuilder runs{*this};
    for (u64 page = first_page; page < end_page; ++page) {
        if (held.AtLimit(page)) {
            runs.Restart();
            held.Release();
        }
        PageState* const state = held.Lock(page);
        state->host_access = access;
        // The memory manager has just applied `access` over the range.
        runs.Page(page, access, AccessOf(page, *state));
    }
    runs.Apply();
}

void PageManager::ProtectNow(VAddr address, u64 size, u8 access) {
    if ((access & PageAccess::ReadWrite) == PageAccess::Write) {
        if (write_only_warnings.fetch_add(1, std::memory_order_relaxed) < WriteOnlyWarnings) {
            if (in_fault_handler) {
                Core::SignalDispatch::Defer(&LogWriteOnly, address, size);
            } else {
                LogWriteOnly(address, size, 0);
            }
        }
        access &= ~PageAccess::Write;
    }
    protect(address, size, (access & PageAccess::Read) != 0, (access & PageAccess::Write) != 0,
            (access & PageAccess::Execute) != 0);
}

void PageManager::Protect(VAddr address, u64 size, u8 access) {
    namespace Perf = Common::Perf;
    const bool renderer = host && host->IsRendererThread();
    Perf::ScopedZone zone{renderer ? Perf::ZoneKind::GpuPageProtect : Perf::ZoneKind::PageProtect,
                          size};
    if (renderer && !in_fault_handler) {
        Perf::ThreadCounters& counters = Perf::CurrentThreadCounters();
        if (access & PageAccess::Write) {
            counters.Add(Perf::Counter::Unprotects);
            counters.Add(Perf::Counter::UnprotectBytes, size);
        } else if (access & PageAccess::Read) {
            counters.Add(Perf::Counter::WriteProtects);
            counters.Add(Perf::Counter::WriteProtectBytes, size);
        } else {
            counters.Add(Perf::Counter::ReadProtects);
            counters.Add(Perf::Counter::ReadProtectBytes, size);
        }
    }
    const VAddr end = address + size;
    if (hot_region_variant && (access & PageAccess::ReadWrite) == PageAccess::Read &&
        address < HotRegionEnd && end > HotRegionStart &&
        !Perf::AbOffWindow.load(std::memory_order_relaxed)) {
        const VAddr open_start = std::max(address, HotRegionStart);
        const VAddr open_end = std::min(end, HotRegionEnd);
        if (address < open_start) {
            ProtectNow(address, open_start - address, access);
        }
        ProtectNow(open_start, open_end - open_start, access | PageAccess::ReadWrite);
        if (open_end < end) {
            ProtectNow(open_end, end - open_end, access);
        }
        return;
    }
    if (renderer && protect_tally && !in_fault_handler) {
        const s64 start = Perf::NowNs();
        ProtectNow(address, size, access);
        TallyProtect(access, size, static_cast<u64>(Perf::NowNs() - start));
        return;
    }
    ProtectNow(address, size, access);
}

void PageManager::TallyProtect(u8 access, u64 size, u64 duration_ns) {
    static constexpr std::array<std::string_view, 3> Kinds = {"unprot", "write prot",
                                                              "read prot"};
    const std::size_t kind = (access & PageAccess::Write) ? 0 : (access & PageAccess::Read) ? 1 : 2;
    std::array<u64, 6> key{};
    if (kind == 1) {
        // The six innermost callers, as offsets in the program (skipping this frame and
        // Protect's).
        std::array<void*, 12> frames{};
        const int n = backtrace(frames.data(), static_cast<int>(frames.size()));
        static const u64 base = [] {
            Dl_info info{};
            return dladdr(reinterpret_cast<void*>(&AccessFaultHandler), &info) != 0
                       ? reinterpret_cast<u64>(info.dli_fbase)
                       : u64{0};
        }();
        for (int i = 2; i < n && i < 8; ++i) {
            key[i - 2] = reinterpret_cast<u64>(frames[i]) - base;
        }
    }
    std::scoped_lock lock{tally_mutex};
    if (kind == 1) {
        ++tally_stacks[key];
    }
    TallyLine& line = tally[kind];
    ++line.calls;
    line.bytes += size;
    line.ns += duration_ns;
    const u64 flip = flips->load(std::memory_order_relaxed);
    if (!tally_flip) {
        tally_flip = flip;
    }
    if (flip - *tally_flip < 600) {
        return;
    }
    const double frames = static_cast<double>(flip - *tally_flip);
    tally_flip = flip;
    std::string text;
    for (std::size_t k = 0; k < tally.size(); ++k) {
        const TallyLine& t = tally[k];
        if (t.calls == 0) {
            continue;
        }
        fmt::format_to(std::back_inserter(text), "{}other {}: {:.1f} calls {:.2f} MB {:.3f} ms",
                       text.empty() ? "" : "; ", Kinds[k], t.calls / frames,
                       static_cast<double>(t.bytes) / (1 << 20) / frames, t.ns / 1e6 / frames);
    }
    tally = {};
    LOG_INFO(Render, "Protect tally per frame: {}", text);
    std::vector<std::pair<u64, std::array<u64, 6>>> stacks;
    for (const auto& [stack, calls] : tally_stacks) {
        stacks.emplace_back(calls, stack);
    }
    tally_stacks.clear();
    std::sort(stacks.begin(), stacks.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (std::size_t i = 0; i < stacks.size() && i < 6; ++i) {
        const auto& k = stacks[i].second;
        LOG_INFO(Render, "Protect tally stack {:.1f}/frame: {:#x} {:#x} {:#x} {:#x} {:#x} {:#x}",
                 stacks[i].first / frames, k[0], k[1], k[2], k[3], k[4], k[5]);
    }
}

std::optional<PageManager::PageState> PageManager::Page(VAddr address) const {
    if (address >= AddressLimit) {
        return std::nullopt;
    }
    HeldBlocks held{*this};
    const PageState* const state = held.Lock(address >> PageBits);
    if (!state) {
        return std::nullopt;
    }
    return *state;
}

void PageManager::QueueProtect(u64 first_page, u64 count) {
    {
        std::scoped_lock lock{queue_mutex};
        pending.emplace_back(first_page, count);
    }
    published.fetch_add(1);
    if (sleeping.load()) {
        published.notify_one();
    }
}

void PageManager::WaitForQueuedProtections() const {
    const u64 target = published.load();
    for (u64 seen = processed.load(); seen < target; seen = processed.load()) {
        processed.wait(seen);
    }
}

void PageManager::ProtectThread(std::stop_token stop) {
    Common::SetCurrentThreadName("VantorEmberlin:PageProtect");
    // Above normal, as protection changes hold up the GPU command thread; a host that refuses
    // (no right to raise priorities) leaves it at normal, said once.
    if (!Common::Host::RaiseCurrentThreadPriority()) {
        static std::once_flag once;
        std::call_once(once, [] {
            LOG_INFO(Render, "The page protection thread runs at normal priority: the host "
                             "refused a raised one");
        });
    }
    u64 last = 0;
    while (!stop.stop_requested()) {
        u64 seq = published.load();
        for (u32 spin = 0; seq == last && spin < SpinsBeforeSleep; ++spin) {
            _mm_pause();
            seq = published.load();
        }
        if (seq == last) {
            sleeping.store(true);
            published.wait(last);
            sleeping.store(false);
            continue;
        }
        {
            std::scoped_lock lock{queue_mutex};
            std::swap(pending, working);
        }
        std::sort(working.begin(), working.end());
        std::vector<std::pair<u64, u64>> merged;
        for (const auto& [first, count] : working) {
            if (!merged.empty() && first <= merged.back().first + merged.back().second) {
                auto& back = merged.back();
                back.second = std::max(back.first + back.second, first + count) - back.first;
            } else {
                merged.emplace_back(first, count);
            }
        }
        for (const auto& [first, count] : merged) {
            HeldBlocks held{*this};
            ProtectPages(first, count, held);
        }
        working.clear();
        last = seq;
        processed.store(seq);
        processed.notify_all();
    }
    processed.store(~u64{0});
    processed.notify_all();
}

void PageManager::ProtectPages(u64 first_page, u64 count, HeldBlocks& held) {
    u64 start = 0;
    u64 length = 0;
    u8 mask = 0;
    const auto flush = [&] {
        if (length != 0) {
            Protect(start << PageBits, length << PageBits, mask);
        }
        length = 0;
    };
    for (u64 page = first_page; page < first_page + count; ++page) {
        if (held.AtLimit(page)) {
            flush();
            held.Release();
        }
        const PageState* const state = held.Lock(page);
        if (!state) {
            flush();
            continue;
        }
        const u8 access = AccessOf(page, *state);
        if (length != 0 && access == mask) {
            ++length;
            continue;
        }
        flush();
        start = page;
        length = 1;
        mask = access;
    }
    flush();
}

void PageManager::InstallFaultHandler() {
    static const bool installed =
        Core::SignalDispatch::Instance().RegisterAccessViolationHandler(&AccessFaultHandler, 0);
    (void)installed;
}

void PageManager::DropWatches() {
    std::scoped_lock lock{drop_mutex};
    if (watch_state.load(std::memory_order_acquire) == Dropped) {
        return;
    }
    // From here on no handler starts a call into the host, and watch changes protect nothing.
    watches_dropped.store(true, std::memory_order_release);
    watch_state.store(Dropping, std::memory_order_seq_cst);
    while (host_calls.load(std::memory_order_seq_cst) != 0) {
        std::this_thread::yield();
    }
    {
        std::scoped_lock create{region_create_mutex};
        regions_start_dropped = true;
    }
    // Block by block under its mutex, every page gets back its host protection (in runs as
    // the updates make them); an update of a block before or after that sees its pages
    // protected as they are.
    for (u64 r = 0; r < NumRegions; ++r) {
        Region* const region = regions[r].load(std::memory_order_acquire);
        if (!region) {
            continue;
        }
        HeldBlocks held{*this};
        RunBuilder runs{*this};
        for (u64 page = r * PagesPerRegion; page < (r + 1) * PagesPerRegion; ++page) {
            if (held.AtLimit(page)) {
                runs.Restart();
                held.Release();
            }
            const PageState* const state = held.Lock(page);
            bool& dropped = region->dropped[(page % PagesPerRegion) / PagesPerBlock];
            if (!dropped) {
                runs.Page(page, WatchedAccess(*state), state->host_access);
            }
            if (page % PagesPerBlock == PagesPerBlock - 1) {
                dropped = true;
            }
        }
        runs.Apply();
    }
    watch_state.store(Dropped, std::memory_order_release);
    Common::Host::FutexWake(watch_state, INT_MAX);
}

bool PageManager::HandleAccessFault(VAddr address, bool is_write) {
    if (address >= AddressLimit) {
        return false;
    }
    // Only faults the watches explain are ours: a page the memory manager itself protects
    // against this access faults for the guest.
    {
        const u64 page = address >> PageBits;
        Region* const region = RegionOf(page);
        if (!region) {
            return false;
        }
        HeldBlocks held{*this};
        const PageState& state = *held.Lock(page);
        const u8 needed = is_write ? PageAccess::Write : PageAccess::Read;
        if ((state.host_access & needed) == 0) {
            return false;
        }
    }
    // Counted before the state is read (DropWatches stores the state, then reads the count).
    host_calls.fetch_add(1, std::memory_order_seq_cst);
    if (watch_state.load(std::memory_order_seq_cst) != Watching) {
        host_calls.fetch_sub(1, std::memory_order_release);
        // The watches are being dropped: once every page has its host protection back, which
        // allows this access, the access is made again.
        while (watch_state.load(std::memory_order_acquire) == Dropping) {
            Common::Host::FutexWait(watch_state, Dropping);
        }
        return RetryAfterDrop(address);
    }
    struct LeaveHost {
        std::atomic<u32>& calls;
        ~LeaveHost() { calls.fetch_sub(1, std::memory_order_release); }
    } leave{host_calls};
    const u64 size = std::min<u64>(MaxAccessSize, PageSize - (address & (PageSize - 1)));
    const bool renderer = host && host->IsRendererThread();
    if (host && host->MustDrainBeforeFault()) {
        // Protections and invalidations queued before the fault must be in force first.
        host->WaitDrawPipeDrained();
        for (u32 tries = 0; processed.load() < published.load(); ++tries) {
            if (tries < PausesBeforeYield) {
                _mm_pause();
            } else {
                sched_yield();
            }
        }
    }
    if (!host) {
        return false;
    }
    if (is_write) {
        if (!host->InvalidateMemory(address, size, renderer)) {
            return false;
        }
        if (!renderer) {
            CountWriteFault(address);
            InvalidateAhead(address);
        }
        return true;
    }
    if (!host->IsMapped(address, size)) {
        return false;
    }
    host->ReadMemory(address, size, renderer);
    if (!renderer) {
        Common::Perf::AddInSignalHandler(Common::Perf::Counter::ReadFaults);
    }
    return true;
}

void PageManager::CountWriteFault(VAddr address) {
    namespace Perf = Common::Perf;
    const u64 page = address >> PageBits;
    const u64 flip = flips->load(std::memory_order_relaxed) & 0xFFFF;
    // Whether the page faulted in this flip or the one before.
    const auto faulted_lately = [&](u64 p) {
        const u64 entry = recent_faults[p % RecentFaultEntries].load(std::memory_order_relaxed);
        return (entry >> 16) == p + 1 && ((flip - (entry & 0xFFFF)) & 0xFFFF) <= 1;
    };
    Perf::AddInSignalHandler(Perf::Counter::WriteFaults);
    if (faulted_lately(page)) {
        Perf::AddInSignalHandler(Perf::Counter::WriteFaultsRepeated);
    } else if (page != 0 && faulted_lately(page - 1)) {
        Perf::AddInSignalHandler(Perf::Counter::WriteFaultsNextPage);
    }
    recent_faults[page % RecentFaultEntries].store((page + 1) << 16 | flip,
                                                   std::memory_order_relaxed);
}

void PageManager::InvalidateAhead(VAddr address) {
    const auto [arena_start, arena_end] = host->ParticleArena();
    const bool in_heap = address >= HeapStart && address < HeapEnd;
    const bool in_arena = address >= arena_start && address < arena_end;
    const u64 page = address >> PageBits;
    if (!heap_write_block || (!in_heap && !in_arena)) {
        // Sequential writes: each fault that continues the run opens a longer stretch ahead.
        fault_run = page == fault_last_page + 1 ? fault_run + 1 : 0;
        fault_last_page = page;
        if (fault_run >= 2) {
            const u64 k = std::min<u64>(fault_run - 2, 2);
            const u64 pages = u64{4} << k;
            host->InvalidateMemoryFromFault((page + 1) << PageBits, pages << PageBits);
            fault_last_page = page + pages;
        }
        return;
    }
    constexpr u64 BlockBits = 16;
    const u64 block = address >> BlockBits;
    const u32 now = static_cast<u32>(flips->load(std::memory_order_relaxed));
    const u32 before = block_fault_flips[block % BlockFaultEntries].exchange(now);
    const bool gate_open = !heap_block_grow_ab || !Common::Perf::AbOffWindow.load();
    if (heap_block_grow && gate_open && in_heap && before != 0 && now - before < 3) {
        constexpr u64 Wide = 256 << 10;
        host->InvalidateMemoryFromFault(address & ~(Wide - 1), Wide);
        return;
    }
    host->InvalidateMemoryFromFault(block << BlockBits, u64{1} << BlockBits);
}

} // namespace Render
