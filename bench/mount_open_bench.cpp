// Opening (and closing) a file of a mounted host folder through the mount table, against the
// bare host open+close of the same file. The file lies a few folders deep, as game files do.
#include "core/file_sys/mount_table.h"
#include "ratio_report.h"
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

/// A temporary game folder with one file at "/app0/data/level/maps/map01.bin".
struct Folder {
    fs::path root;
    fs::path file;
    Core::FileSys::MountTable table;

    Folder() {
        std::string pattern = (fs::temp_directory_path() / "vantor-mount-bench-XXXXXX").string();
        if (!mkdtemp(pattern.data())) {
            std::perror("mkdtemp");
            std::exit(1);
        }
        root = pattern;
        file = root / "Game" / "data" / "level" / "maps" / "map01.bin";
        fs::create_directories(file.parent_path());
        std::ofstream{file, std::ios::binary} << std::string(4096, 'x');
        table.Mount(root / "Game", "/app0", true);
    }
    ~Folder() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

Folder& TheFolder() {
    static Folder folder;
    return folder;
}

void BM_MountTableOpenClose(benchmark::State& state) {
    Folder& folder = TheFolder();
    for (auto _ : state) {
        auto file = folder.table.OpenFile("/app0/data/level/maps/map01.bin",
                                          Core::FileSys::FileAccessMode::Read);
        if (!file) {
            state.SkipWithError("the file did not open");
            return;
        }
        benchmark::DoNotOptimize(file.get());
    }
}
BENCHMARK(BM_MountTableOpenClose);

void BM_HostOpenClose(benchmark::State& state) {
    const std::string path = TheFolder().file.string();
    for (auto _ : state) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        benchmark::DoNotOptimize(fd);
        ::close(fd);
    }
}
BENCHMARK(BM_HostOpenClose);

} // namespace

int main(int argc, char** argv) {
    return Bench::RunWithRatios(argc, argv, {{"BM_MountTableOpenClose", "BM_HostOpenClose", 3.0}});
}
