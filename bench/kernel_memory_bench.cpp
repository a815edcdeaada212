// The kernel's memory calls per second beside the bare host calls in the same run:
// sceKernelMapFlexibleMemory + sceKernelMunmap pairs against mmap + munmap of anonymous memory,
// and sceKernelVirtualQuery (no host call of its own: a lookup in the memory manager's map)
// against the same mmap + munmap anchor.

#include "core/libraries/kernel/memory.h"
#include "core/loader/symbols_resolver.h"
#include "core/memory.h"
#include "ratio_report.h"
#include <benchmark/benchmark.h>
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

} // namespace

int main(int argc, char** argv) {
    return Bench::RunWithRatios(argc, argv,
                                {{"BM_KernelMapFlexibleMunmap", "BM_HostMmapMunmap"},
                                 {"BM_KernelVirtualQuery", "BM_HostMmapMunmap"}});
}
