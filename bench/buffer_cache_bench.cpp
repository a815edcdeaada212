// Page tracking and guest copies, each beside a plain anchor in one run:
// - the copy pool with 0, 1 and 3 workers over 16 MiB against one memcpy;
// - a write-fault round trip (protect a clean page through the tracker, write it, the fault
//   invalidates it and lifts the protection) against a bare SIGSEGV handler that mprotects;
// - host protection calls for 1000 page changes with runs merged against one call per page.

#include <csignal>
#include <cstring>
#include <memory>
#include <vector>
#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include "ratio_report.h"
#include "render/buffer_cache/copy_pool.h"
#include "render/buffer_cache/memory_tracker.h"
#include "render/page_manager.h"

namespace {

using namespace Render;

constexpr u64 CopyBytes = 16 << 20;

void ReadMemcpy(void* context, VAddr address, u8* dst, u64 size) {
    std::memcpy(dst, static_cast<const u8*>(context) + address, size);
}

void BM_CopyPool(benchmark::State& state) {
    CopyPool pool{static_cast<u32>(state.range(0))};
    std::vector<u8> src(CopyBytes, 0x5a);
    std::vector<u8> dst(CopyBytes);
    for (auto _ : state) {
        pool.Copy(&ReadMemcpy, src.data(), 0, dst.data(), CopyBytes);
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetBytesProcessed(state.iterations() * CopyBytes);
}
BENCHMARK(BM_CopyPool)->Arg(0)->Arg(1)->Arg(3)->UseRealTime();

void BM_Memcpy(benchmark::State& state) {
    std::vector<u8> src(CopyBytes, 0x5a);
    std::vector<u8> dst(CopyBytes);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), CopyBytes);
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetBytesProcessed(state.iterations() * CopyBytes);
}
BENCHMARK(BM_Memcpy)->UseRealTime();

constexpr u64 Page = PageManager::PageSize;
constexpr VAddr Window = 0x70'0000'0000;

/// The caches' side of a write fault: the tracker marks the page, which lifts its protection.
class TrackerHost : public PageManagerHost {
public:
    bool IsMapped(VAddr, u64) const override { return true; }
    bool InvalidateMemory(VAddr address, u64 size, bool) override {
        tracker->InvalidateRange(address, size);
        return true;
    }
    PageTracker* tracker = nullptr;
};

void* MapWindow() {
    void* const at = mmap(reinterpret_cast<void*>(Window), PageManager::RegionSize,
                          PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    return at == reinterpret_cast<void*>(Window) ? at : nullptr;
}

void BM_WriteFaultRoundTrip(benchmark::State& state) {
    if (!MapWindow()) {
        state.SkipWithError("the window is taken");
        return;
    }
    TrackerHost host;
    PageManager manager{&host,
                        [](VAddr address, u64 size, bool r, bool w, bool x) {
                            mprotect(reinterpret_cast<void*>(address), size,
                                     (r ? PROT_READ : 0) | (w ? PROT_WRITE : 0) |
                                         (x ? PROT_EXEC : 0));
                        },
                        false};
    manager.EnsureRegions(Window, PageManager::RegionSize);
    PageTracker tracker{manager, 2, PageTracker::Sources{nullptr, nullptr, [] { return false; }}};
    host.tracker = &tracker;
    PageManager::InstallFaultHandler();
    auto& region = *tracker.GetRegion(Window >> PageTracker::RegionBits);
    auto* const byte = reinterpret_cast<volatile u8*>(Window);
    UploadList list;
    for (auto _ : state) {
        list.ranges.clear();
        tracker.CollectUploads(region, false, 0, Page, list); // clean: write-protected
        *byte = 1;                                            // faults once
    }
    munmap(reinterpret_cast<void*>(Window), PageManager::RegionSize);
}
BENCHMARK(BM_WriteFaultRoundTrip);

volatile u8* bare_page = nullptr;

void BareHandler(int, siginfo_t*, void*) {
    mprotect(const_cast<u8*>(bare_page), Page, PROT_READ | PROT_WRITE);
}

void BM_BareFaultRoundTrip(benchmark::State& state) {
    bare_page = static_cast<u8*>(
        mmap(nullptr, Page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    struct sigaction action {};
    struct sigaction previous {};
    action.sa_sigaction = &BareHandler;
    action.sa_flags = SA_SIGINFO;
    sigaction(SIGSEGV, &action, &previous);
    for (auto _ : state) {
        mprotect(const_cast<u8*>(bare_page), Page, PROT_READ);
        *bare_page = 1;
    }
    sigaction(SIGSEGV, &previous, nullptr);
    munmap(const_cast<u8*>(bare_page), Page);
}
BENCHMARK(BM_BareFaultRoundTrip);

/// 1000 page changes spread over 1500 pages: every third page already holds a watcher.
void ProtectChanges(benchmark::State& state, bool merged) {
    u64 calls = 0;
    PageManager manager{nullptr, [&](VAddr, u64, bool, bool, bool) { ++calls; }, false};
    constexpr VAddr Base = 0x2'0000'0000;
    manager.EnsureRegions(Base, PageManager::RegionSize);
    for (u64 p = 0; p < 1500; p += 3) {
        manager.UpdatePageWatchers(Base + p * Page, Page, 1);
    }
    calls = 0;
    u64 changes = 0;
    for (auto _ : state) {
        if (merged) {
            manager.UpdatePageWatchers(Base, 1500 * Page, 1);
            manager.UpdatePageWatchers(Base, 1500 * Page, -1);
        } else {
            for (u64 p = 0; p < 1500; ++p) {
                manager.UpdatePageWatchers(Base + p * Page, Page, 1);
            }
            for (u64 p = 0; p < 1500; ++p) {
                manager.UpdatePageWatchers(Base + p * Page, Page, -1);
            }
        }
        changes += 2000;
    }
    state.counters["calls_per_1000_changes"] =
        changes ? static_cast<double>(calls) * 1000.0 / static_cast<double>(changes) : 0;
}

void BM_ProtectMerged(benchmark::State& state) {
    ProtectChanges(state, true);
}
BENCHMARK(BM_ProtectMerged);

void BM_ProtectUnmerged(benchmark::State& state) {
    ProtectChanges(state, false);
}
BENCHMARK(BM_ProtectUnmerged);

} // namespace

int main(int argc, char** argv) {
    return Bench::RunWithRatios(argc, argv,
                                {{"BM_CopyPool/0/real_time", "BM_Memcpy/real_time"},
                                 {"BM_CopyPool/1/real_time", "BM_Memcpy/real_time"},
                                 {"BM_CopyPool/3/real_time", "BM_Memcpy/real_time"},
                                 {"BM_WriteFaultRoundTrip", "BM_BareFaultRoundTrip"},
                                 {"BM_ProtectMerged", "BM_ProtectUnmerged"}});
}
