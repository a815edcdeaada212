// Cost of the memory manager's map, unmap, protect and query against the bare host calls they
// are built on (the physical limit: one mmap or mprotect each).

#include "common/host/virtual_memory.h"
#include "core/memory.h"
#include "ratio_report.h"
#include <benchmark/benchmark.h>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

namespace {

using Common::Host::PageAccess;
using Core::MemoryMapFlags;
using Core::MemoryProt;
using Core::VMAType;

constexpr u64 Size = 0x10000;
constexpr VAddr GuestBase = 0x200000000ULL;
// Outside the guest window, for the bare host calls.
constexpr u64 RawBase = 0x20000000000ULL;
constexpr u64 RawSpan = 0x4000000;

Core::MemoryManager& Manager() {
    static auto* mm = [] {
        auto* m = new Core::MemoryManager(Core::MemoryConfig{.private_memory_size = 0x40000000});
        m->SetupMemoryRegions(0x20000000, true, true);
        return m;
    }();
    return *mm;
}

PAddr DirectMemory() {
    static const PAddr phys =
        Manager().Allocate(0, Manager().GetTotalDirectSize(), 0x1000000, 0, 0);
    return phys;
}

struct RawHost {
    Common::Host::HostVirtualMemory host;
    RawHost() {
        host.CreateBacking(RawSpan);
        host.Reserve(RawBase, RawSpan);
    }
    ~RawHost() { host.Release(RawBase, RawSpan); }
};

void BM_HostMapUnmap(benchmark::State& state) {
    RawHost raw;
    for (auto _ : state) {
        raw.host.MapBacking(RawBase, Size, 0, PageAccess::ReadWrite);
        raw.host.Unmap(RawBase, Size);
    }
}
BENCHMARK(BM_HostMapUnmap);

void BM_ManagerMapUnmapDirect(benchmark::State& state) {
    auto& mm = Manager();
    const PAddr phys = DirectMemory();
    for (auto _ : state) {
        VAddr out = 0;
        mm.MapMemory(&out, GuestBase, Size, MemoryProt::CpuReadWrite, MemoryMapFlags::Fixed,
                     VMAType::Direct, "bench", false, phys);
        mm.UnmapMemory(GuestBase, Size);
    }
}
BENCHMARK(BM_ManagerMapUnmapDirect);

void BM_ManagerMapUnmapFlexible(benchmark::State& state) {
    auto& mm = Manager();
    for (auto _ : state) {
        VAddr out = 0;
        mm.MapMemory(&out, GuestBase, Size, MemoryProt::CpuReadWrite, MemoryMapFlags::Fixed,
                     VMAType::Flexible, "bench");
        mm.UnmapMemory(GuestBase, Size);
    }
}
BENCHMARK(BM_ManagerMapUnmapFlexible);

// Both protect rows take the pages' access away and give it back, so that every call changes
// the host protection: the manager keeps a guest read-only page writable on the host, so a
// read/read-write flip of its would never change it.
void BM_HostProtect(benchmark::State& state) {
    RawHost raw;
    raw.host.MapBacking(RawBase, Size, 0, PageAccess::ReadWrite);
    bool flip = false;
    for (auto _ : state) {
        raw.host.Protect(RawBase, Size, flip ? PageAccess::ReadWrite : PageAccess::None);
        flip = !flip;
    }
}
BENCHMARK(BM_HostProtect);

void BM_ManagerProtect(benchmark::State& state) {
    auto& mm = Manager();
    VAddr out = 0;
    mm.MapMemory(&out, GuestBase, Size, MemoryProt::CpuReadWrite, MemoryMapFlags::Fixed,
                 VMAType::Direct, "bench", false, DirectMemory());
    bool flip = false;
    for (auto _ : state) {
        mm.Protect(GuestBase, Size, flip ? MemoryProt::CpuReadWrite : MemoryProt::NoAccess);
        flip = !flip;
    }
    mm.UnmapMemory(GuestBase, Size);
}
BENCHMARK(BM_ManagerProtect);

// A query among many mappings: the map lookup, the gate and the record.
void BM_ManagerVirtualQuery(benchmark::State& state) {
    auto& mm = Manager();
    const u64 count = static_cast<u64>(state.range(0));
    for (u64 i = 0; i < count; ++i) {
        VAddr out = 0;
        mm.MapMemory(&out, GuestBase + i * 2 * Size, Size, MemoryProt::CpuReadWrite,
                     MemoryMapFlags::Fixed, VMAType::Stack, "bench");
    }
    Core::VirtualQueryInfo info{};
    u64 i = 0;
    for (auto _ : state) {
        mm.VirtualQuery(GuestBase + (i++ % count) * 2 * Size, 0, &info);
        benchmark::DoNotOptimize(info);
    }
    mm.UnmapMemory(GuestBase, count * 2 * Size);
}
BENCHMARK(BM_ManagerVirtualQuery)->Arg(16)->Arg(4096);

// The same work on the host side: find the mapping that holds an address among as many in an
// ordered map and copy its record out.
void BM_OrderedMapQuery(benchmark::State& state) {
    const u64 count = static_cast<u64>(state.range(0));
    std::map<VAddr, Core::VirtualQueryInfo> areas;
    for (u64 i = 0; i < count; ++i) {
        Core::VirtualQueryInfo record{};
        record.start = GuestBase + i * 2 * Size;
        record.end = record.start + Size;
        areas.emplace(record.start, record);
    }
    Core::VirtualQueryInfo info{};
    u64 i = 0;
    for (auto _ : state) {
        const VAddr addr = GuestBase + (i++ % count) * 2 * Size;
        auto it = areas.upper_bound(addr);
        if (it != areas.begin()) {
            --it;
            info = it->second;
        }
        benchmark::DoNotOptimize(info);
    }
}
BENCHMARK(BM_OrderedMapQuery)->Arg(16)->Arg(4096);

// Bulk reads through the backing page table against one plain copy of the same bytes.
void BM_CopyFromBacking(benchmark::State& state) {
    auto& mm = Manager();
    const u64 bytes = 0x1000000;
    VAddr out = 0;
    mm.MapMemory(&out, GuestBase, bytes, MemoryProt::CpuReadWrite, MemoryMapFlags::Fixed,
                 VMAType::Direct, "bench", false, DirectMemory());
    std::memset(reinterpret_cast<void*>(GuestBase), 1, bytes);
    std::vector<u8> dst(bytes);
    for (auto _ : state) {
        mm.CopyFromBacking(GuestBase, dst.data(), bytes);
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetBytesProcessed(static_cast<s64>(state.iterations() * bytes));
    mm.UnmapMemory(GuestBase, bytes);
}
BENCHMARK(BM_CopyFromBacking);

void BM_Memcpy(benchmark::State& state) {
    const u64 bytes = 0x1000000;
    std::vector<u8> src(bytes, 1);
    std::vector<u8> dst(bytes);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), bytes);
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetBytesProcessed(static_cast<s64>(state.iterations() * bytes));
}
BENCHMARK(BM_Memcpy);

// Placing a mapping without a fixed address among `count` live mappings: they lie from the
// default base upward with a free gap after each that is too small for the request, so the
// first range that fits lies past all of them. Figures for 100 and more mappings are compared
// with the one for a single mapping: the search should not grow with the map.
void BM_ManagerMapUnmapNonFixed(benchmark::State& state) {
    auto& mm = Manager();
    const u64 count = static_cast<u64>(state.range(0));
    constexpr u64 Piece = 0x4000;
    constexpr u64 Request = 0x8000;
    for (u64 i = 0; i < count; ++i) {
        VAddr out = 0;
        mm.MapMemory(&out, Core::DefaultMappingBase + i * 2 * Piece, Piece,
                     MemoryProt::CpuReadWrite, MemoryMapFlags::Fixed, VMAType::Stack, "bench");
    }
    for (auto _ : state) {
        VAddr out = 0;
        mm.MapMemory(&out, 0, Request, MemoryProt::CpuReadWrite, MemoryMapFlags::NoFlags,
                     VMAType::Stack, "bench");
        mm.UnmapMemory(out, Request);
    }
    mm.UnmapMemory(Core::DefaultMappingBase, count * 2 * Piece);
}
BENCHMARK(BM_ManagerMapUnmapNonFixed)->Arg(1)->Arg(100)->Arg(1000)->Arg(10000);

} // namespace

int main(int argc, char** argv) {
    return Bench::RunWithRatios(
        argc, argv,
        {{"BM_ManagerMapUnmapDirect", "BM_HostMapUnmap"},
         {"BM_ManagerProtect", "BM_HostProtect"},
         {"BM_ManagerVirtualQuery/16", "BM_OrderedMapQuery/16"},
         {"BM_ManagerVirtualQuery/4096", "BM_OrderedMapQuery/4096"},
         {"BM_CopyFromBacking", "BM_Memcpy"},
         {"BM_ManagerMapUnmapNonFixed/100", "BM_ManagerMapUnmapNonFixed/1", 1.5},
         {"BM_ManagerMapUnmapNonFixed/1000", "BM_ManagerMapUnmapNonFixed/1", 1.5},
         {"BM_ManagerMapUnmapNonFixed/10000", "BM_ManagerMapUnmapNonFixed/1", 1.5}});
}
