// Decoded GCN instructions per second over the test corpus (every opcode the assembler
// accepts, in many operand shapes), laid out as one long program.

#include "shader_translator/frontend/decode.h"
#include "shader_translator/frontend/format.h"
#include <benchmark/benchmark.h>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace Shader::Gcn;

/// The corpus instructions that decode, concatenated.
std::vector<u32> LoadProgram(size_t& count) {
    std::vector<u32> program;
    std::ifstream in(GCN_CORPUS_PATH);
    std::string line;
    InstDecoder decoder;
    count = 0;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string target, words;
        std::getline(fields, target, '\t');
        std::getline(fields, words, '\t');
        if (target == "gfx900") {
            continue; // their first words carry another chip's opcode numbers
        }
        std::vector<u32> inst;
        std::istringstream word_stream(words);
        std::string word;
        while (word_stream >> word) {
            inst.push_back(static_cast<u32>(std::stoul(word, nullptr, 16)));
        }
        const u32* cursor = inst.data();
        if (decoder.decodeInstruction(cursor, inst.data() + inst.size()).ok()) {
            program.insert(program.end(), inst.begin(), inst.end());
            ++count;
        }
    }
    return program;
}

void BM_DecodeCorpus(benchmark::State& state) {
    size_t count = 0;
    const std::vector<u32> program = LoadProgram(count);
    if (program.empty()) {
        state.SkipWithError("empty corpus");
        return;
    }
    InstDecoder decoder;
    for (auto _ : state) {
        const u32* cursor = program.data();
        const u32* const end = program.data() + program.size();
        while (cursor < end) {
            DecodeResult result = decoder.decodeInstruction(cursor, end);
            benchmark::DoNotOptimize(result);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * count));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * program.size() * 4));
}
BENCHMARK(BM_DecodeCorpus);

void BM_DecodeProgramIntoVector(benchmark::State& state) {
    size_t count = 0;
    const std::vector<u32> program = LoadProgram(count);
    std::vector<GcnInst> insts;
    for (auto _ : state) {
        insts.clear();
        benchmark::DoNotOptimize(DecodeProgram(program, insts));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * count));
}
BENCHMARK(BM_DecodeProgramIntoVector);

} // namespace

BENCHMARK_MAIN();
