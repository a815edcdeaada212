// Archive read throughput: a whole file read sequentially through the archive reader (cold
// block cache each time, so every block is read through the IO thread and decompressed),
// compared with reading the archive's raw bytes from the host file in the same run.
#include "core/file_sys/zar_reader.h"
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <fstream>
#include <vector>

namespace {

std::filesystem::path FixtureArchive() {
    const char* dir = std::getenv("VANTOR_FIXTURES_DIR");
    return std::filesystem::path{dir && *dir ? dir : "../shared/fixtures"} / "zar" / "game.zar";
}

void BM_ArchiveReadWhole(benchmark::State& state) {
    const auto path = FixtureArchive();
    u64 bytes = 0;
    for (auto _ : state) {
        auto reader = Core::FileSys::ZArchiveReader::Open(path);
        if (!reader) {
            state.SkipWithError("fixture archive not found");
            return;
        }
        const u32 node = reader->Lookup("eboot.bin");
        std::vector<u8> data(reader->GetFileSize(node));
        benchmark::DoNotOptimize(reader->ReadFile(node, 0, data.data(), data.size()));
        bytes += data.size();
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_ArchiveReadWhole)->Unit(benchmark::kMicrosecond);

void BM_HostReadRaw(benchmark::State& state) {
    const auto path = FixtureArchive();
    u64 bytes = 0;
    for (auto _ : state) {
        std::ifstream in(path, std::ios::binary);
        std::vector<char> data(std::filesystem::file_size(path));
        in.read(data.data(), static_cast<std::streamsize>(data.size()));
        benchmark::DoNotOptimize(data.data());
        bytes += data.size();
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_HostReadRaw)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
