// Cost of naming a NID through the built-in table (a binary search over a sorted array),
// beside a host hash map built from the same table, and of computing the NID of a name.
#include "core/aerolib/aerolib.h"
#include "core/aerolib/nid.h"
#include "core/aerolib/nid_table_data.h"
#include "ratio_report.h"
#include <benchmark/benchmark.h>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

std::vector<std::string> SampleNids() {
    std::vector<std::string> nids;
    const auto& entries = Core::AeroLib::Generated::Entries;
    const std::size_t count = Core::AeroLib::Generated::EntryCount;
    // The step spreads at most 1024 samples over the whole table: 5000 entries give a step of 5
    // and 1000 samples, and fewer than 1024 entries give a step of 1 and take them all.
    for (std::size_t i = 0; i < count; i += count / 1024 + 1) {
        nids.push_back(Core::AeroLib::EncodeNid(entries[i].nid));
    }
    return nids;
}

void NidTableFindName(benchmark::State& state) {
    const auto nids = SampleNids();
    std::size_t i = 0;
    for (auto _ : state) {
        // The samples come from the table itself, so these are lookups of present NIDs. The
        // wrapping index costs the same in both lookup benchmarks.
        benchmark::DoNotOptimize(Core::AeroLib::NidTable::FindName(nids[i++ % nids.size()]));
    }
}
BENCHMARK(NidTableFindName);

void HostHashMapFind(benchmark::State& state) {
    // Keys own their text, while values are views into the generated name data, so building the
    // map copies no names.
    std::unordered_map<std::string, std::string_view> map;
    const std::size_t count = Core::AeroLib::Generated::EntryCount;
    // The whole table goes in, not just the samples, so both sides search among the same entries.
    for (std::size_t i = 0; i < count; ++i) {
        const auto& entry = Core::AeroLib::Generated::Entries[i];
        map.emplace(Core::AeroLib::EncodeNid(entry.nid),
                    std::string_view(Core::AeroLib::Generated::Names + entry.name_offset,
                                     entry.name_length));
    }
    const auto nids = SampleNids();
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(map.find(nids[i++ % nids.size()]));
    }
}
BENCHMARK(HostHashMapFind);

void NidOfName(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(Core::AeroLib::NidOfName("sceKernelGetProcessTime"));
    }
}
BENCHMARK(NidOfName);

} // namespace

int main(int argc, char** argv) {
    return Bench::RunWithRatios(argc, argv, {{"NidTableFindName", "HostHashMapFind", 1.5}});
}
