// Decoded GCN instructions per second over the test corpus (every opcode the assembler
// accepts, in many operand shapes), laid out as one long program, against a plain scan that
// reads each of the same words once.

#include "ratio_report.h"
#include "shader_translator/frontend/decode.h"
#include "shader_translator/frontend/format.h"
#include <benchmark/benchmark.h>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace Shader::Gcn;

struct Corpus {
    std::vector<u32> program; ///< the corpus instructions that decode, concatenated
    size_t count = 0;         ///< instructions in `program`
};

const Corpus& LoadCorpus() {
    static const Corpus corpus = [] {
        Corpus c;
        std::ifstream in(GCN_CORPUS_PATH);
        std::string line;
        InstDecoder decoder;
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
            GcnInst decoded;
            if (decoder.decodeInstruction(cursor, inst.data() + inst.size(), decoded) ==
                DecodeStatus::Ok) {
                c.program.insert(c.program.end(), inst.begin(), inst.end());
                ++c.count;
            }
        }
        return c;
    }();
    return corpus;
}

void BM_DecodeCorpus(benchmark::State& state) {
    const Corpus& corpus = LoadCorpus();
    if (corpus.program.empty()) {
        state.SkipWithError("empty corpus");
        return;
    }
    InstDecoder decoder;
    GcnInst inst;
    for (auto _ : state) {
        const u32* cursor = corpus.program.data();
        const u32* const end = corpus.program.data() + corpus.program.size();
        while (cursor < end) {
            benchmark::DoNotOptimize(decoder.decodeInstruction(cursor, end, inst));
            benchmark::DoNotOptimize(inst);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * corpus.count));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * corpus.program.size() * 4));
}
BENCHMARK(BM_DecodeCorpus);

// The anchor: every word of the same program read once and folded into a running value.
void BM_ScanCorpusWords(benchmark::State& state) {
    const Corpus& corpus = LoadCorpus();
    for (auto _ : state) {
        u32 folded = 0;
        for (const u32 word : corpus.program) {
            folded = (folded ^ word) * 0x9E3779B1u;
        }
        benchmark::DoNotOptimize(folded);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * corpus.count));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * corpus.program.size() * 4));
}
BENCHMARK(BM_ScanCorpusWords);

void BM_DecodeProgramIntoVector(benchmark::State& state) {
    const Corpus& corpus = LoadCorpus();
    std::vector<GcnInst> insts;
    for (auto _ : state) {
        insts.clear();
        benchmark::DoNotOptimize(DecodeProgram(corpus.program, insts));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * corpus.count));
}
BENCHMARK(BM_DecodeProgramIntoVector);

} // namespace

int main(int argc, char** argv) {
    return Bench::RunWithRatios(argc, argv,
                                {{"BM_DecodeCorpus", "BM_ScanCorpusWords"},
                                 {"BM_DecodeProgramIntoVector", "BM_ScanCorpusWords"}});
}
