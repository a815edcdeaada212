// Kernel file-call throughput: sceKernelRead of a cached file in 4 KiB, 64 KiB and 8 MiB reads
// (positional, so every read has the same size) and stat calls per second, each beside the
// host's own pread and stat on the same file in the same run.
#include "core/file_sys/mount_table.h"
#include "core/libraries/kernel/file_system.h"
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

namespace Kernel = Libraries::Kernel;
constexpr u64 FileSize = 32ULL << 20;

// One 32 MiB file under a "/bench" mount, written once and read warm from the page cache.
struct BenchFiles {
    BenchFiles() {
        root = std::filesystem::temp_directory_path() /
               ("kernel_file_bench_" + std::to_string(::getpid()));
        std::filesystem::create_directories(root);
        host_file = root / "data.bin";
        std::ofstream out{host_file, std::ios::binary};
        std::vector<char> block(1 << 20, 'b');
        for (u64 i = 0; i < FileSize / block.size(); ++i) {
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
        out.close();
        Core::FileSys::GetMountTable().Mount(root, "/bench", false);
    }
    ~BenchFiles() {
        Core::FileSys::GetMountTable().Unmount("/bench");
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    std::filesystem::path root;
    std::filesystem::path host_file;
};

BenchFiles& Files() {
    static BenchFiles files;
    return files;
}

void BM_SceKernelPread(benchmark::State& state) {
    const u64 size = static_cast<u64>(state.range(0));
    Files();
    const s32 fd = Kernel::sceKernelOpen("/bench/data.bin", 0, 0);
    if (fd < 0) {
        state.SkipWithError("open failed");
        return;
    }
    std::vector<char> buffer(size);
    u64 offset = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            Kernel::sceKernelPread(fd, buffer.data(), size, static_cast<s64>(offset)));
        offset = (offset + size) % FileSize;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
    Kernel::sceKernelClose(fd);
}
BENCHMARK(BM_SceKernelPread)->Arg(4 << 10)->Arg(64 << 10)->Arg(8 << 20);

void BM_SceKernelRead(benchmark::State& state) {
    const u64 size = static_cast<u64>(state.range(0));
    Files();
    const s32 fd = Kernel::sceKernelOpen("/bench/data.bin", 0, 0);
    std::vector<char> buffer(size);
    for (auto _ : state) {
        if (Kernel::sceKernelRead(fd, buffer.data(), size) <= 0) {
            Kernel::sceKernelLseek(fd, 0, 0);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
    Kernel::sceKernelClose(fd);
}
BENCHMARK(BM_SceKernelRead)->Arg(4 << 10)->Arg(64 << 10)->Arg(8 << 20);

void BM_HostPread(benchmark::State& state) {
    const u64 size = static_cast<u64>(state.range(0));
    const int fd = ::open(Files().host_file.c_str(), O_RDONLY);
    std::vector<char> buffer(size);
    u64 offset = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(::pread(fd, buffer.data(), size, static_cast<off_t>(offset)));
        offset = (offset + size) % FileSize;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
    ::close(fd);
}
BENCHMARK(BM_HostPread)->Arg(4 << 10)->Arg(64 << 10)->Arg(8 << 20);

void BM_SceKernelStat(benchmark::State& state) {
    Files();
    Kernel::OrbisKernelStat sb{};
    for (auto _ : state) {
        benchmark::DoNotOptimize(Kernel::sceKernelStat("/bench/data.bin", &sb));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_SceKernelStat);

void BM_HostStat(benchmark::State& state) {
    const auto path = Files().host_file;
    struct stat sb {};
    for (auto _ : state) {
        benchmark::DoNotOptimize(::stat(path.c_str(), &sb));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_HostStat);

} // namespace

BENCHMARK_MAIN();
