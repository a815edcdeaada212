// Page tracking and guest copies, each beside a plain anchor in one run:
// - the copy pool with 0, 1 and 3 workers over 16 MiB against one memcpy;
// - a write-fault round trip (protect a clean page through the tracker, write it, the fault
//   invalidates it and lifts the protection) against a bare SIGSEGV handler that mprotects;
// - host protection calls for 1000 page changes with runs merged against one call per page;
// - ObtainBuffer on each path (the written memo, a clean resident read, a stream copy, an
//   upload of one changed page) against an unordered_map find, and UploadPages of 4 MiB of
//   changed pages against a memcpy of them (on the first device the loader offers).

#include <atomic>
#include <csignal>
#include <cstring>
#include <memory>
#include <random>
#include <unordered_map>
#include <vector>
#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include "ratio_report.h"
#include "render/buffer_cache/buffer_cache.h"
#include "render/buffer_cache/copy_pool.h"
#include "render/buffer_cache/memory_tracker.h"
#include "render/page_manager.h"
#include "render/vulkan/vk_instance.h"
#include "render/vulkan/vk_runtime.h"
#include "render/vulkan/vk_scheduler.h"

namespace {

using namespace Render;

constexpr u64 CopyBytes = 16 << 20;

// Here context is the buffer's base and address a plain offset into it, which is why BM_CopyPool
// passes address 0.
void ReadMemcpy(void* context, VAddr address, u8* dst, u64 size) {
    std::memcpy(dst, static_cast<const u8*>(context) + address, size);
}

void BM_CopyPool(benchmark::State& state) {
    // Built outside the loop, so starting the workers is not timed.
    CopyPool pool{static_cast<u32>(state.range(0))};
    std::vector<u8> src(CopyBytes, 0x5a);
    std::vector<u8> dst(CopyBytes);
    for (auto _ : state) {
        pool.Copy(&ReadMemcpy, src.data(), 0, dst.data(), CopyBytes);
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetBytesProcessed(state.iterations() * CopyBytes);
}
// Wall time, because the CPU time of the calling thread would leave out what the workers do. It
// also appends /real_time to the names, which main has to spell out.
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
// Wall time like the pool's, so that the ratio compares the same kind of time.
BENCHMARK(BM_Memcpy)->UseRealTime();

constexpr u64 Page = PageManager::PageSize;
// A fixed address, so the region index and the faulting byte both follow from this constant.
constexpr VAddr Window = 0x70'0000'0000;

/// The caches' side of a write fault: the tracker marks the page, which lifts its protection.
class TrackerHost : public PageManagerHost {
public:
    bool IsMapped(VAddr, u64) const override { return true; }
    bool InvalidateMemory(VAddr address, u64 size, bool) override {
        // Runs during the fault: this call lets the page be written again, so the interrupted
        // store can complete when it is retried.
        tracker->InvalidateRange(address, size);
        return true;
    }
    // Set after construction, because the manager needs the host and the tracker needs the
    // manager. It must be set before the first fault, which dereferences it.
    PageTracker* tracker = nullptr;
};

void* MapWindow() {
    // MAP_FIXED_NOREPLACE fails instead of replacing a mapping already there. Kernels that do not
    // know the flag take the address as a hint and may map elsewhere, so the result is compared
    // with Window and not just with MAP_FAILED.
    void* const at = mmap(reinterpret_cast<void*>(Window), PageManager::RegionSize,
                          PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    return at == reinterpret_cast<void*>(Window) ? at : nullptr;
}

// Measures the tracker's whole loop: CollectUploads protects the page, the store faults, and the
// handler reaches TrackerHost::InvalidateMemory, which has the tracker lift the protection. Each
// round therefore leaves the page writable and changed, ready to be collected again.
void BM_WriteFaultRoundTrip(benchmark::State& state) {
    if (!MapWindow()) {
        state.SkipWithError("the window is taken");
        return;
    }
    TrackerHost host;
    // The callback does real mprotect calls, unlike the other managers in these benchmarks;
    // without them the store would never fault.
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
    // Volatile, so the compiler must perform the store in every round instead of merging or
    // dropping it.
    auto* const byte = reinterpret_cast<volatile u8*>(Window);
    UploadList list;
    for (auto _ : state) {
        // Clearing keeps the vector's capacity, so later rounds need not allocate for it.
        list.ranges.clear();
        tracker.CollectUploads(region, false, 0, Page, list); // clean: write-protected
        *byte = 1;                                            // faults once
    }
    // Google Benchmark may call this function several times, and MapWindow refuses an address that
    // is still mapped.
    munmap(reinterpret_cast<void*>(Window), PageManager::RegionSize);
}
BENCHMARK(BM_WriteFaultRoundTrip);

// A global because a signal handler is given no context pointer of the program's own.
volatile u8* bare_page = nullptr;

// Takes it for granted that the fault is in bare_page. Returning retries the store, which succeeds
// now that the page is writable.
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
    // Saves the handler in place before, which is put back after the loop so that later faults
    // reach it again.
    sigaction(SIGSEGV, &action, &previous);
    for (auto _ : state) {
        // Takes write access away again after the previous round, so each round costs two mprotect
        // calls and one fault.
        mprotect(const_cast<u8*>(bare_page), Page, PROT_READ);
        *bare_page = 1;
    }
    sigaction(SIGSEGV, &previous, nullptr);
    munmap(const_cast<u8*>(bare_page), Page);
}
BENCHMARK(BM_BareFaultRoundTrip);

/// 1000 page changes spread over 1500 pages: every third page already holds a watcher.
void ProtectChanges(benchmark::State& state, bool merged) {
    // Declared before the manager, whose callback holds a reference to it.
    u64 calls = 0;
    // The callback only counts, so no memory has to exist at Base, and with no faults to handle
    // the host can be null.
    PageManager manager{nullptr, [&](VAddr, u64, bool, bool, bool) { ++calls; }, false};
    constexpr VAddr Base = 0x2'0000'0000;
    manager.EnsureRegions(Base, PageManager::RegionSize);
    // Leaves 1000 unwatched pages in 500 runs of two: pages 1 and 2, 4 and 5, and so on. One call
    // per run would give a counter of 500, one call per page 1000.
    for (u64 p = 0; p < 1500; p += 3) {
        manager.UpdatePageWatchers(Base + p * Page, Page, 1);
    }
    // Drops the calls made while setting up the watchers.
    calls = 0;
    u64 changes = 0;
    for (auto _ : state) {
        if (merged) {
            manager.UpdatePageWatchers(Base, 1500 * Page, 1);
            // Undoes the line above, so every round starts from the same watcher counts.
            manager.UpdatePageWatchers(Base, 1500 * Page, -1);
        } else {
            for (u64 p = 0; p < 1500; ++p) {
                manager.UpdatePageWatchers(Base + p * Page, Page, 1);
            }
            for (u64 p = 0; p < 1500; ++p) {
                manager.UpdatePageWatchers(Base + p * Page, Page, -1);
            }
        }
        // 1000 pages gain their first watcher and the same 1000 lose it again.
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

// ---- The buffer cache on a device ----

constexpr VAddr CacheBase = 0x10'0000'0000;
constexpr u64 GuestSize = 64 << 20;

/// A cache over guest memory of the benchmark's own, its protections going nowhere.
struct CacheBench {
    // Made on first use and kept for the life of the process. A failed load is remembered as null
    // too, so it is not tried again.
    static Vk::Instance* Device() {
        static Vk::Instance* instance = [] {
            std::string why;
            return Vk::LoadVulkanLoader(&why)
                       ? new Vk::Instance(Vk::WindowSystem::Headless, -1, false, false)
                       : nullptr;
        }();
        return instance;
    }
    // CacheBase is a guest address that is never dereferenced; subtracting it gives the offset
    // into guest, so 0x10'0010'0000 reads from offset 0x100000. The range must lie within
    // GuestSize, as nothing here checks it.
    static void Read(void* context, VAddr address, u8* dst, u64 size) {
        std::memcpy(dst, static_cast<const u8*>(context) + (address - CacheBase), size);
    }
    static bool Write(void* context, VAddr address, const u8* src, u64 size) {
        std::memcpy(static_cast<u8*>(context) + (address - CacheBase), src, size);
        return true;
    }

    // Members are initialised in declaration order, so the scheduler exists before the runtime
    // that takes it. The protection callback does nothing because guest is an ordinary vector, not
    // memory mapped at CacheBase; the benchmarks report changes through InvalidateRange instead of
    // faulting.
    explicit CacheBench(Vk::Instance& instance)
        : scheduler{instance}, runtime{instance, scheduler}, guest(GuestSize, 0x5a),
          pages{nullptr, [](VAddr, u64, bool, bool, bool) {}, false} {
        pages.EnsureRegions(CacheBase, GuestSize);
        BufferCache::Options options;
        options.readbacks_mode = 2;
        options.arena_budget = 1ull << 30;
        // Holds raw pointers to the vector's storage and to the copy pool, so guest must not be
        // resized while the cache lives.
        options.guest = {&Read, &Write, guest.data(), &copies};
        options.sources.sync_points = &sync_points;
        options.sources.hot_pages_enabled = [] { return false; };
        options.writer_thread = false;
        cache = std::make_unique<BufferCache>(instance, scheduler, runtime, pages, options);
    }
    /// One for the process: Google Benchmark runs each function several times, and freed GPU
    /// memory goes back to the device only later.
    static CacheBench* Get() {
        static CacheBench* bench = Device() ? new CacheBench{*Device()} : nullptr;
        return bench;
    }
    void Finish() {
        // Read before the flush, so the wait is for the tick the recorded work belongs to.
        // Barriers are flushed first so that they go out with that work.
        const u64 tick = scheduler.CurrentTick();
        runtime.FlushBarriers();
        scheduler.Flush();
        scheduler.Wait(tick);
    }

    Vk::Scheduler scheduler;
    Vk::Runtime runtime;
    std::vector<u8> guest;
    std::atomic<u64> sync_points{0};
    CopyPool copies{0};
    PageManager pages;
    // Declared last and so destroyed first, while the guest memory, pool, page manager and counter
    // it was given still exist.
    std::unique_ptr<BufferCache> cache;
};

// The values are the benchmark's arguments and end up in the names main pairs, such as
// BM_ObtainBuffer/3 for Upload, so their order matters.
enum ObtainPath : int { Memo, Clean, Stream, Upload };

void BM_ObtainBuffer(benchmark::State& state) {
    CacheBench* const device = CacheBench::Get();
    if (!device) {
        state.SkipWithError("no Vulkan device");
        return;
    }
    CacheBench& bench = *device;
    BufferCache& cache = *bench.cache;
    const int path = static_cast<int>(state.range(0));
    // Gives each path its own 2 MiB slot, so the pages Memo obtains as written do not affect the
    // others. The slots start 1 MiB into guest memory and Upload's ends at 8 MiB, below the range
    // BM_UploadPages uses.
    const VAddr a = CacheBase + 0x100000 + path * (2 << 20);
    const u32 size = path == Stream ? 256 : 64 << 10;
    BufferCache::ObtainResult out;
    // Uploaded once: resident and clean (and, for the memo, GPU-owned).
    cache.ObtainBuffer(out, a, 1 << 20, path == Memo, false, path != Stream);
    bench.Finish();
    u64 n = 0;
    for (auto _ : state) {
        switch (path) {
        case Memo:
            cache.ObtainBuffer(out, a, size, true, false, true);
            break;
        case Clean:
            cache.ObtainBuffer(out, a, size, false, false, true);
            break;
        case Stream:
            bench.sync_points.fetch_add(1, std::memory_order_relaxed); // no shared copy
            cache.ObtainBuffer(out, a, size, false, false, false);
            break;
        case Upload:
            // Four bytes are enough to mark a page as changed. n % 16 moves through 16 pages in
            // turn, so successive rounds change different ones.
            cache.Tracker().InvalidateRange(a + (n % 16) * Page, 4);
            cache.ObtainBuffer(out, a, size, false, false, true);
            break;
        }
        benchmark::DoNotOptimize(out);
        // Submits and waits after every 1024 uploads, so recorded work does not pile up without
        // end. The timer is paused, which keeps the device's time out of the lookup's figure.
        if (++n % 1024 == 0 && path == Upload) {
            state.PauseTiming();
            bench.Finish();
            state.ResumeTiming();
        }
    }
    bench.Finish();
}
BENCHMARK(BM_ObtainBuffer)->Arg(Memo)->Arg(Clean)->Arg(Stream)->Arg(Upload);

/// What a plain cache of buffers would pay per lookup: a hash map find of the range.
void BM_UnorderedMapFind(benchmark::State& state) {
    std::unordered_map<u64, u64> buffers;
    std::mt19937_64 random{1};
    for (int i = 0; i < 4096; ++i) {
        // Clears the low 12 bits, so keys look like 4 KiB-aligned addresses. The fixed seed gives
        // the same keys in each run, and emplace ignores a duplicate.
        buffers.emplace(random() & ~u64{0xfff}, i);
    }
    // Taken from the map itself, so every find is a hit.
    const u64 key = buffers.begin()->first;
    for (auto _ : state) {
        benchmark::DoNotOptimize(buffers.find(key));
    }
}
BENCHMARK(BM_UnorderedMapFind);

constexpr u64 UploadBytes = 4 << 20;

void BM_UploadPages(benchmark::State& state) {
    CacheBench* const device = CacheBench::Get();
    if (!device) {
        state.SkipWithError("no Vulkan device");
        return;
    }
    CacheBench& bench = *device;
    BufferCache& cache = *bench.cache;
    // 16 MiB into guest memory, clear of the slots of BM_ObtainBuffer, which shares this cache.
    const VAddr a = CacheBase + 0x1000000;
    BufferCache::ObtainResult out;
    // Makes the range resident first, so the loop times uploads into an existing buffer and not
    // its creation.
    cache.ObtainBuffer(out, a, UploadBytes, false, false, true);
    bench.Finish();
    Buffer& arena = *out.buffer;
    for (auto _ : state) {
        // Marks the whole 4 MiB as changed again, since the previous round's upload left it clean.
        // This marking is part of the measured time.
        cache.Tracker().InvalidateRange(a, UploadBytes);
        cache.UploadPages(arena, a, UploadBytes, false);
        // Waiting for the device is not timed: the figure is the host's cost of collecting,
        // copying and recording.
        state.PauseTiming();
        bench.Finish();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * UploadBytes);
}
BENCHMARK(BM_UploadPages)->UseRealTime();

void BM_MemcpyUploadBytes(benchmark::State& state) {
    std::vector<u8> src(UploadBytes, 0x5a);
    std::vector<u8> dst(UploadBytes);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), UploadBytes);
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetBytesProcessed(state.iterations() * UploadBytes);
}
BENCHMARK(BM_MemcpyUploadBytes)->UseRealTime();

} // namespace

// Names must carry the argument and the /real_time suffix just as Google Benchmark builds them.
// The four ObtainBuffer paths share one anchor, so their ratios can also be compared with each
// other.
int main(int argc, char** argv) {
    return Bench::RunWithRatios(argc, argv,
                                {{"BM_CopyPool/0/real_time", "BM_Memcpy/real_time"},
                                 {"BM_CopyPool/1/real_time", "BM_Memcpy/real_time"},
                                 {"BM_CopyPool/3/real_time", "BM_Memcpy/real_time"},
                                 {"BM_WriteFaultRoundTrip", "BM_BareFaultRoundTrip"},
                                 {"BM_ProtectMerged", "BM_ProtectUnmerged"},
                                 {"BM_ObtainBuffer/0", "BM_UnorderedMapFind"},
                                 {"BM_ObtainBuffer/1", "BM_UnorderedMapFind"},
                                 {"BM_ObtainBuffer/2", "BM_UnorderedMapFind"},
                                 {"BM_ObtainBuffer/3", "BM_UnorderedMapFind"},
                                 {"BM_UploadPages/real_time", "BM_MemcpyUploadBytes/real_time"}});
}
