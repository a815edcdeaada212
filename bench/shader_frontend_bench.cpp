// Shader front end: programs per second through decoding alone, through decoding and the
// control-flow graph with its IR blocks, through structuring as well, and through the whole
// pass table, on 1, 4 and 8 threads (each with its own pools and records).

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>
#include <benchmark/benchmark.h>
#include "shader_translator/frontend/decode.h"
#include "shader_translator/frontend/translate.h"
#include "shader_translator/info.h"
#include "shader_translator/profile.h"
#include "shader_translator/runtime_info.h"

namespace {

using namespace Shader;

const std::vector<std::vector<u32>>& Programs() {
    static const std::vector<std::vector<u32>> programs = [] {
        std::vector<std::vector<u32>> result;
        for (const auto& entry : std::filesystem::directory_iterator{GCN_PROGRAMS_DIR}) {
            if (entry.path().extension() != ".bin") {
                continue;
            }
            std::ifstream file{entry.path(), std::ios::binary};
            const std::string bytes{std::istreambuf_iterator<char>{file}, {}};
            std::vector<u32> words(bytes.size() / 4);
            std::memcpy(words.data(), bytes.data(), words.size() * 4);
            result.push_back(std::move(words));
        }
        return result;
    }();
    return programs;
}

void BM_DecodeOnly(benchmark::State& state) {
    std::vector<Gcn::GcnInst> insts;
    for (auto _ : state) {
        for (const std::vector<u32>& code : Programs()) {
            insts.clear();
            benchmark::DoNotOptimize(Gcn::DecodeProgram(code, insts));
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<s64>(Programs().size()));
}

/// Translates every program with the first `steps` entries of the default table (all when 0).
void Translate(benchmark::State& state, std::size_t steps) {
    const std::span<const TranslationPass> table = DefaultPassTable();
    const std::vector<TranslationPass> passes{table.begin(),
                                              steps == 0 ? table.end() : table.begin() + steps};
    TranslatorPools pools;
    const RuntimeInfo runtime_info{};
    const Profile profile{};
    u64 failures = 0;
    for (auto _ : state) {
        for (const std::vector<u32>& code : Programs()) {
            Info info;
            const TranslationResult result =
                TranslateProgram(code, pools, info, runtime_info, profile, passes);
            failures += result.Ok() ? 0 : 1;
            benchmark::DoNotOptimize(result);
        }
    }
    state.counters["failures"] = static_cast<double>(failures);
    state.SetItemsProcessed(state.iterations() * static_cast<s64>(Programs().size()));
}

std::size_t StepsThrough(std::string_view name) {
    const std::span<const TranslationPass> table = DefaultPassTable();
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (table[i].name == name) {
            return i + 1;
        }
    }
    return table.size();
}

void BM_ThroughControlFlow(benchmark::State& state) {
    Translate(state, StepsThrough("translate blocks"));
}
void BM_ThroughStructuring(benchmark::State& state) {
    Translate(state, StepsThrough("structure control flow"));
}
void BM_WholeTable(benchmark::State& state) {
    Translate(state, 0);
}

BENCHMARK(BM_DecodeOnly)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_ThroughControlFlow)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_ThroughStructuring)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_WholeTable)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
