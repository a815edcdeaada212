// Log statement costs. A filtered-out statement should cost one byte load and a compare, so it
// is measured beside an empty loop; a written statement pays for formatting the line and
// queueing it for the writer thread, which writes to a log file in a temporary folder.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <benchmark/benchmark.h>
#include <unistd.h>
#include "common/logging/backend.h"
#include "common/logging/log.h"
#include "common/path_util.h"
#include "common/thread.h"

namespace {

/// A log set up as for a run, in a temporary user folder, without console output.
class BenchLog {
public:
    BenchLog() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "vantor-log-bench-XXXXXX").string();
        if (!mkdtemp(pattern.data())) {
            std::perror("mkdtemp");
            std::exit(1);
        }
        root = pattern;
        Common::FS::SetUserRoot(root);
        Common::Log::Config config;
        config.type = "none";
        config.skip_duplicate = false;
        config.filter = "*:info";
        Common::Log::Initialize("startup.log", config);
        Common::Log::Setup("bench.log", false, config);
        Common::SetCurrentThreadName("VantorEmberlin:Bench");
    }
    ~BenchLog() {
        Common::Log::DestroyLoggers();
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }

private:
    std::filesystem::path root;
};

BenchLog& Log() {
    static BenchLog log;
    return log;
}

void BM_EmptyLoop(benchmark::State& state) {
    u32 value = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(++value);
    }
}
BENCHMARK(BM_EmptyLoop);

void BM_FilteredOutStatement(benchmark::State& state) {
    Log();
    u32 value = 0;
    for (auto _ : state) {
        LOG_TRACE(Kernel_Vmm, "mapped {:#x} bytes at {:#x}", ++value, 0x1000u);
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(BM_FilteredOutStatement);

void BM_WrittenStatement(benchmark::State& state) {
    Log();
    u32 value = 0;
    for (auto _ : state) {
        LOG_INFO(Kernel_Vmm, "mapped {:#x} bytes at {:#x}", ++value, 0x1000u);
    }
    Common::Log::FlushAll();
}
BENCHMARK(BM_WrittenStatement)->Threads(1)->Threads(4);

void BM_WrittenWarningWithSource(benchmark::State& state) {
    Log();
    for (auto _ : state) {
        LOG_WARNING(Core, "unexpected value {} in {}", 42, "register");
    }
    Common::Log::FlushAll();
}
BENCHMARK(BM_WrittenWarningWithSource);

} // namespace

BENCHMARK_MAIN();
