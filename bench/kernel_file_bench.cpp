// Kernel file-call throughput: sceKernelRead of a cached file in 4 KiB, 64 KiB and 8 MiB reads
// (positional, so every read has the same size), stat calls and open + close pairs on files 1 to
// 8 folders deep, each beside the host's own pread, stat and open + close on the same file in
// the same run. The positional reads are measured twice: alone, and with a memory observer
// attached as the renderer attaches itself in every running game, so that each read tells it
// which bytes it writes. Stat and open are measured on a writable mount and on a read-only one (as
// "/app0" is), each beside the host's calls on the same file, and stat over 1,000 folders in
// turn beside the host's stat of the same files, at the raised descriptor limit and at 1,024.
#include "common/host/descriptors.h"
#include "core/file_sys/mount_table.h"
#include "core/libraries/kernel/file_system.h"
#include "core/memory.h"
#include "core/memory_observer.h"
#include "core/signals.h"
#include "ratio_report.h"
#include <atomic>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

namespace Kernel = Libraries::Kernel;
constexpr u64 FileSize = 32ULL << 20;
constexpr int MaxDepth = 8;
/// Folders a stat goes round, one file in each: more than a desktop session's soft limit of
/// descriptors holds.
constexpr int CycledFolders = 1000;

/// The relative path of the file `depth` folders deep ("d1/f.bin" for 1).
std::string DeepFile(s64 depth) {
    std::string path;
    for (s64 i = 1; i <= depth; ++i) {
        path += "d" + std::to_string(i) + "/";
    }
    return path + "f.bin";
}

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
        std::filesystem::path deep = root;
        for (int depth = 1; depth <= MaxDepth; ++depth) {
            deep /= "d" + std::to_string(depth);
            std::filesystem::create_directories(deep);
            std::ofstream{deep / "f.bin", std::ios::binary} << std::string(4096, 'x');
        }
        for (int folder = 0; folder < CycledFolders; ++folder) {
            const auto many = root / "many" / ("m" + std::to_string(folder));
            std::filesystem::create_directories(many);
            std::ofstream{many / "f.bin", std::ios::binary} << std::string(4096, 'x');
        }
        Core::FileSys::GetMountTable().Mount(root, "/bench", false);
        Core::FileSys::GetMountTable().Mount(root, "/benchro", true);
    }
    ~BenchFiles() {
        Core::FileSys::GetMountTable().Unmount("/bench");
        Core::FileSys::GetMountTable().Unmount("/benchro");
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

// The renderer's answer to a write into memory it holds nothing of: it counts the change, so
// that work it started before sees it (a read into a buffer it caches costs it more, which is
// its own cost, not the file call's).
class CountingObserver final : public Core::MemoryObserver {
public:
    void InvalidateMemory(VAddr, u64) override { changes.fetch_add(1, std::memory_order_relaxed); }
    std::atomic<u64> changes{0};
};

// Attaches the observer to the process-wide memory manager for its life.
class Observed {
public:
    Observed() { Core::GetMemoryManager()->SetObserver(&observer); }
    ~Observed() { Core::GetMemoryManager()->SetObserver(nullptr); }
    Observed(const Observed&) = delete;
    Observed& operator=(const Observed&) = delete;
    CountingObserver observer;
};

void BM_SceKernelPread(benchmark::State& state) {
    const u64 size = static_cast<u64>(state.range(0));
    Files();
    std::optional<Observed> observed;
    if (state.range(1) != 0) {
        observed.emplace();
    }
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
// range(1): 1 with the renderer's observer attached.
BENCHMARK(BM_SceKernelPread)->ArgsProduct({{4 << 10, 64 << 10, 8 << 20}, {0, 1}});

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

// range(0): folders above the file; range(1): 1 for the read-only mount.
std::string GuestDeepFile(const benchmark::State& state) {
    return (state.range(1) ? "/benchro/" : "/bench/") + DeepFile(state.range(0));
}

void BM_SceKernelStat(benchmark::State& state) {
    Files();
    const std::string path = GuestDeepFile(state);
    Kernel::OrbisKernelStat sb{};
    if (Kernel::sceKernelStat(path.c_str(), &sb) != 0 || sb.st_size != 4096) {
        state.SkipWithError("stat failed");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(Kernel::sceKernelStat(path.c_str(), &sb));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_SceKernelStat)->ArgsProduct({{1, 4, 8}, {0, 1}});

void BM_HostStat(benchmark::State& state) {
    const auto path = Files().root / DeepFile(state.range(0));
    struct stat sb {};
    for (auto _ : state) {
        benchmark::DoNotOptimize(::stat(path.c_str(), &sb));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_HostStat)->ArgsProduct({{1, 4, 8}, {0}});

// A stat in each of 1,000 folders in turn, as a game that looks over its data does. range(0):
// the soft descriptor limit the row runs at, 0 for the raised one the program starts with; at
// 1,024 (a hard limit of 1,024, which the program cannot raise past) the remembered folders
// hold 256, so nearly every stat is a folder that comes and one that goes.
void BM_SceKernelStatCycle(benchmark::State& state) {
    Files();
    struct Limit {
        explicit Limit(u64 soft) : lowered{soft != 0} {
            if (lowered) {
                Common::Host::SetSoftDescriptorLimitForTesting(soft);
                // As a process that had the low limit from its start: none of the folders
                // remembered at the raised one is held.
                Core::FileSys::GetMountTable().GiveBackFolderDescriptors();
            }
        }
        ~Limit() {
            if (lowered) {
                Common::Host::DescriptorLimit limit;
                Common::Host::RaiseDescriptorLimit(limit);
            }
        }
        bool lowered;
    } const limit{static_cast<u64>(state.range(0))};
    std::vector<std::string> paths;
    for (int folder = 0; folder < CycledFolders; ++folder) {
        paths.push_back("/benchro/many/m" + std::to_string(folder) + "/f.bin");
    }
    Kernel::OrbisKernelStat sb{};
    std::size_t next = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(Kernel::sceKernelStat(paths[next].c_str(), &sb));
        next = next + 1 == paths.size() ? 0 : next + 1;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_SceKernelStatCycle)->Arg(0)->Arg(1024);

void BM_HostStatCycle(benchmark::State& state) {
    std::vector<std::string> paths;
    for (int folder = 0; folder < CycledFolders; ++folder) {
        paths.push_back(
            (Files().root / "many" / ("m" + std::to_string(folder)) / "f.bin").string());
    }
    struct stat sb {};
    std::size_t next = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(::stat(paths[next].c_str(), &sb));
        next = next + 1 == paths.size() ? 0 : next + 1;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_HostStatCycle);

void BM_SceKernelOpenClose(benchmark::State& state) {
    Files();
    const std::string path = GuestDeepFile(state);
    for (auto _ : state) {
        const s32 fd = Kernel::sceKernelOpen(path.c_str(), 0, 0);
        if (fd < 0) {
            state.SkipWithError("open failed");
            return;
        }
        Kernel::sceKernelClose(fd);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_SceKernelOpenClose)->ArgsProduct({{1, 4, 8}, {0, 1}});

void BM_HostOpenClose(benchmark::State& state) {
    const auto path = Files().root / DeepFile(state.range(0));
    for (auto _ : state) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        benchmark::DoNotOptimize(fd);
        ::close(fd);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_HostOpenClose)->ArgsProduct({{1, 4, 8}, {0}});

} // namespace

int main(int argc, char** argv) {
    // As in the program: the fault dispatcher arms the checked guest copies (paths in, stat
    // records out), which otherwise take the system-call path.
    Core::SignalDispatch::Instance();
    // As at the program's start: the remembered folders' share follows the soft limit.
    Common::Host::DescriptorLimit limit;
    Common::Host::RaiseDescriptorLimit(limit);
    std::vector<Bench::RatioPair> pairs;
    // Reads of cached bytes are work on the processor: CPU time against CPU time.
    for (const char* size : {"4096", "65536", "8388608"}) {
        pairs.push_back({std::string{"BM_SceKernelPread/"} + size + "/0",
                         std::string{"BM_HostPread/"} + size, 1.5, true});
        // As a running game reads: the renderer is told of every read.
        pairs.push_back({std::string{"BM_SceKernelPread/"} + size + "/1",
                         std::string{"BM_HostPread/"} + size, 1.3, true});
    }
    for (const char* depth : {"1", "4", "8"}) {
        for (const char* mount : {"0", "1"}) {
            const std::string args = std::string{depth} + "/" + mount;
            const std::string host = std::string{depth} + "/0";
            pairs.push_back({"BM_SceKernelStat/" + args, "BM_HostStat/" + host, 3.0});
            pairs.push_back({"BM_SceKernelOpenClose/" + args, "BM_HostOpenClose/" + host, 3.0});
        }
    }
    pairs.push_back({"BM_SceKernelStatCycle/0", "BM_HostStatCycle", 3.0});
    pairs.push_back({"BM_SceKernelStatCycle/1024", "BM_HostStatCycle", 3.0});
    return Bench::RunWithRatios(argc, argv, std::move(pairs));
}
