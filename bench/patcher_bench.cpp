// Load-time patching of a real executable's code segment (the fixture's, 0x8A2F0 bytes), with
// the loader's hints and as a plain sweep, against one Zydis decode pass over the same bytes.
// Every iteration starts from a fresh copy of the original bytes, the anchor's included.
#include "core/code_patcher.h"
#include "ratio_report.h"
#include <Zydis/Zydis.h>
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

namespace {

using Bytes = std::vector<u8>;

std::filesystem::path FixturesDir() {
    const char* dir = std::getenv("VANTOR_FIXTURES_DIR");
    return dir && *dir ? std::filesystem::path{dir} : std::filesystem::path{"../shared/fixtures"};
}

// The code segment is the SELF's second entry: offset 0xC00, 0x8A2F0 bytes; its EH frame header
// is at 0x8819C and the entry, DT_INIT and DT_FINI at 0x5F360, 0x6AB73 and 0x5F409.
const Bytes& FixtureCode() {
    static const Bytes code = [] {
        std::ifstream file{FixturesDir() / "homebrew/quake/eboot.bin", std::ios::binary};
        const Bytes all{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
        return all.size() < 0xC00u + 0x8A2F0u
                   ? Bytes{}
                   : Bytes(all.begin() + 0xC00, all.begin() + 0xC00 + 0x8A2F0);
    }();
    return code;
}

template <typename Body>
void RunOnFreshCopies(benchmark::State& state, Body body) {
    const Bytes& original = FixtureCode();
    if (original.empty()) {
        state.SkipWithError("fixture executable not found");
        return;
    }
    Bytes code(original.size());
    for (auto _ : state) {
        std::memcpy(code.data(), original.data(), code.size());
        body(code);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * original.size()));
}

void BM_PatchWithHints(benchmark::State& state) {
    RunOnFreshCopies(state, [](Bytes& code) {
        const VAddr base = reinterpret_cast<VAddr>(code.data());
        const Core::CodeHints hints{base + 0x8819C,
                                    {base + 0x5F360, base + 0x6AB73, base + 0x5F409}};
        benchmark::DoNotOptimize(Core::PatchGuestCode(base, code.size(), hints));
    });
}
BENCHMARK(BM_PatchWithHints)->Unit(benchmark::kMicrosecond);

void BM_PatchLinearSweep(benchmark::State& state) {
    RunOnFreshCopies(state, [](Bytes& code) {
        benchmark::DoNotOptimize(
            Core::PatchGuestCode(reinterpret_cast<VAddr>(code.data()), code.size()));
    });
}
BENCHMARK(BM_PatchLinearSweep)->Unit(benchmark::kMicrosecond);

// The anchor: one linear pass of full decodes (instruction and operands) over the segment.
void BM_ZydisDecodePass(benchmark::State& state) {
    ZydisDecoder decoder;
    ZydisDecoderInit(&decoder, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
    RunOnFreshCopies(state, [&decoder](Bytes& code) {
        ZydisDecodedInstruction insn;
        ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT];
        u64 offset = 0, decoded = 0;
        while (offset < code.size()) {
            if (ZYAN_SUCCESS(ZydisDecoderDecodeFull(&decoder, code.data() + offset,
                                                    code.size() - offset, &insn, operands))) {
                offset += insn.length;
                ++decoded;
            } else {
                ++offset;
            }
        }
        benchmark::DoNotOptimize(decoded);
    });
}
BENCHMARK(BM_ZydisDecodePass)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    return Bench::RunWithRatios(argc, argv,
                                {{"BM_PatchWithHints", "BM_ZydisDecodePass", 1.3},
                                 {"BM_PatchLinearSweep", "BM_ZydisDecodePass", 1.3}});
}
