// The kernel's memory calls per second beside the bare host calls in the same run:
// sceKernelMapFlexibleMemory + sceKernelMunmap pairs against mmap + munmap of anonymous memory,
// and sceKernelVirtualQuery (no host call of its own: a lookup in the memory manager's map)
// against the same work on the host side, a lookup in an ordered map of as many areas as the
// manager holds with the record copied out.

#include "core/libraries/kernel/memory.h"
#include "core/loader/symbols_resolver.h"
#include "core/memory.h"
#include "ratio_report.h"
#include <benchmark/benchmark.h>
#include <iterator>
#include <map>
#include <sys/mman.h>

namespace {

constexpr u64 Size = 0x10000;

void UseKernelMemory() {
    static const bool ready = [] {
        Core::Loader::SymbolsResolver sym;
        Libraries::Kernel::RegisterMemory(&sym);
        return true;
    }();
    (void)ready;
}

void BM_HostMmapMunmap(benchmark::State& state) {
    for (auto _ : state) {
        void* p = mmap(nullptr, Size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        benchmark::DoNotOptimize(p);
        munmap(p, Size);
    }
}
BENCHMARK(BM_HostMmapMunmap);

void BM_KernelMapFlexibleMunmap(benchmark::State& state) {
    UseKernelMemory();
    for (auto _ : state) {
        void* addr = nullptr;
        if (Libraries::Kernel::sceKernelMapFlexibleMemory(&addr, Size, 3, 0) != 0) {
            state.SkipWithError("sceKernelMapFlexibleMemory failed");
            break;
        }
        Libraries::Kernel::sceKernelMunmap(addr, Size);
    }
}
BENCHMARK(BM_KernelMapFlexibleMunmap);

void BM_KernelVirtualQuery(benchmark::State& state) {
    UseKernelMemory();
    void* addr = nullptr;
    if (Libraries::Kernel::sceKernelMapFlexibleMemory(&addr, Size, 3, 0) != 0) {
        state.SkipWithError("sceKernelMapFlexibleMemory failed");
        return;
    }
    Core::VirtualQueryInfo info{};
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            Libraries::Kernel::sceKernelVirtualQuery(addr, 0, &info, sizeof(info)));
    }
    Libraries::Kernel::sceKernelMunmap(addr, Size);
}
BENCHMARK(BM_KernelVirtualQuery);

void BM_OrderedMapQuery(benchmark::State& state) {
    UseKernelMemory();
    // As many areas as the manager's map holds (its regions and reservations, about 64).
    std::map<u64, Core::VirtualQueryInfo> areas;
    for (u64 i = 0; i < 64; ++i) {
        Core::VirtualQueryInfo record{};
        record.start = 0x200000000ULL + i * 2 * Size;
        record.end = record.start + Size;
        areas.emplace(record.start, record);
    }
    const u64 addr = 0x200000000ULL + 40 * 2 * Size;
    Core::VirtualQueryInfo info{};
    for (auto _ : state) {
        const auto it = areas.upper_bound(addr);
        if (it != areas.begin()) {
            info = std::prev(it)->second;
        }
        benchmark::DoNotOptimize(info);
    }
}
BENCHMARK(BM_OrderedMapQuery);

} // namespace

int main(int argc, char** argv) {
    return Bench::RunWithRatios(argc, argv,
                                {{"BM_KernelMapFlexibleMunmap", "BM_HostMmapMunmap"},
                                 {"BM_KernelVirtualQuery", "BM_OrderedMapQuery"}});
}
