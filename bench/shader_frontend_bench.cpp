// Shader front end: programs per second through decoding alone, through decoding and the
// control-flow graph with its IR blocks, through structuring as well, and through the whole
// pass table, on 1, 4 and 8 threads (each with its own pools and records). The translation
// runs also count the heap allocations each translation makes once the pools are warm, and
// count as programs only the translations that succeeded. The anchor is the SPIR-V optimiser's
// performance passes run in this process over the modules the same programs give.

#include <cstdlib>
#include <cstring>
#include <new>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>
#include <benchmark/benchmark.h>
#include <spirv-tools/optimizer.hpp>
#include "common/assert.h"
#include "ratio_report.h"
#include "shader_translator/backend/bindings.h"
#include "shader_translator/backend/spirv/emit_spirv.h"
#include "shader_translator/frontend/decode.h"
#include "shader_translator/frontend/translate.h"
#include "shader_translator/info.h"
#include "shader_translator/profile.h"
#include "shader_translator/runtime_info.h"

namespace {

/// Heap allocations made on this thread (the operator new below counts them).
thread_local u64 t_allocations = 0;

} // namespace

// Every allocation of the benchmark program goes through these; the aligned and nothrow forms
// come back to them.
void* operator new(std::size_t size) {
    ++t_allocations;
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc{};
}
void* operator new[](std::size_t size) {
    return ::operator new(size);
}
void* operator new(std::size_t size, std::align_val_t align) {
    ++t_allocations;
    const std::size_t alignment = static_cast<std::size_t>(align);
    if (void* p = std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment)) {
        return p;
    }
    throw std::bad_alloc{};
}
void* operator new[](std::size_t size, std::align_val_t align) {
    return ::operator new(size, align);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}

namespace {

using namespace Shader;

const std::vector<std::vector<u32>>& Programs() {
    static const std::vector<std::vector<u32>> programs = [] {
        std::vector<std::vector<u32>> result;
        for (const auto& entry : std::filesystem::directory_iterator{GCN_PROGRAMS_DIR}) {
            // The draw programs are vertex and pixel stages; the rest translate as compute.
            if (entry.path().extension() != ".bin" ||
                entry.path().filename().string().starts_with("draw_")) {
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
    // Compute programs of one wave with 16 words of zero user data, as the translation tests
    // run them.
    RuntimeInfo runtime_info{};
    runtime_info.stage = HwStage::Compute;
    runtime_info.l_stage = SwStage::Compute;
    runtime_info.num_user_data = 16;
    runtime_info.compute.workgroup_size = {64, 1, 1};
    const std::vector<u32> user_data(16, 0);
    const Profile profile{};
    u64 failures = 0;
    const auto translate_all = [&] {
        for (const std::vector<u32>& code : Programs()) {
            Info info;
            info.stage = HwStage::Compute;
            info.l_stage = SwStage::Compute;
            info.user_data[CurrentUserDataSlot()].user_data = user_data;
            const TranslationResult result =
                TranslateProgram(code, pools, info, runtime_info, profile, passes);
            failures += result.Ok() ? 0 : 1;
            benchmark::DoNotOptimize(result);
        }
    };
    // Warm-up: the pools and the thread's buffers reach their working sizes.
    translate_all();
    failures = 0;
    const u64 allocations_before = t_allocations;
    for (auto _ : state) {
        translate_all();
    }
    const u64 translations = state.iterations() * Programs().size();
    state.counters["failures"] = static_cast<double>(failures);
    // Programs per second counts the translations that succeeded: a failure stops early.
    state.SetItemsProcessed(static_cast<s64>(translations - failures));
    // Per thread and translation; the report averages the threads.
    state.counters["allocs_per_program"] = benchmark::Counter(
        static_cast<double>(t_allocations - allocations_before) /
            static_cast<double>(translations == 0 ? 1 : translations),
        benchmark::Counter::kAvgThreads);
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

/// The modules of the programs that translate, built once with the whole table.
const std::vector<std::vector<u32>>& Modules() {
    static const std::vector<std::vector<u32>> modules = [] {
        std::vector<std::vector<u32>> result;
        TranslatorPools pools;
        RuntimeInfo runtime_info{};
        runtime_info.stage = HwStage::Compute;
        runtime_info.l_stage = SwStage::Compute;
        runtime_info.num_user_data = 16;
        runtime_info.compute.workgroup_size = {64, 1, 1};
        const std::vector<u32> user_data(16, 0);
        const Profile profile{};
        const bool previous = Common::ThrowOnAssert;
        Common::ThrowOnAssert = true;
        for (const std::vector<u32>& code : Programs()) {
            Info info;
            info.stage = HwStage::Compute;
            info.l_stage = SwStage::Compute;
            info.user_data[CurrentUserDataSlot()].user_data = user_data;
            TranslationResult translated =
                TranslateProgram(code, pools, info, runtime_info, profile);
            if (!translated.Ok()) {
                continue;
            }
            try {
                Backend::Bindings bindings;
                result.push_back(Backend::SPIRV::BuildModule(profile, runtime_info,
                                                             *translated.program, bindings));
            } catch (const Common::AssertFailure&) {
            }
        }
        Common::ThrowOnAssert = previous;
        return result;
    }();
    return modules;
}

void BM_SpirvOptimize(benchmark::State& state) {
    spvtools::Optimizer optimizer{SPV_ENV_UNIVERSAL_1_6};
    optimizer.RegisterPerformancePasses();
    std::vector<u32> out;
    for (auto _ : state) {
        for (const std::vector<u32>& module : Modules()) {
            out.clear();
            benchmark::DoNotOptimize(optimizer.Run(module.data(), module.size(), &out));
        }
    }
    state.counters["modules"] = static_cast<double>(Modules().size());
    state.SetItemsProcessed(state.iterations() * static_cast<s64>(Modules().size()));
}

BENCHMARK(BM_DecodeOnly)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_ThroughControlFlow)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_ThroughStructuring)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_WholeTable)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_SpirvOptimize)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    // Per round: every program translated, against every module the successes give optimised.
    return Bench::RunWithRatios(
        argc, argv, {{"BM_WholeTable/real_time/threads:1", "BM_SpirvOptimize/real_time"}});
}
