// The pipeline cache store's Open of 10,000 blobs of 1 KiB, against one read of a file as
// large as all of them:
//  - with a pack that matches every file (one read of the pack, a listing, no file opened);
//  - without a pack (every file opened and read).
// Every file stays in the page cache, so both sides pay for system calls and memory, not the
// disk.
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>
#include <vector>
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include "ratio_report.h"
#include "render/cache_storage.h"

namespace {

namespace fs = std::filesystem;

constexpr int BlobCount = 10'000;
constexpr std::size_t BlobSize = 1024;

struct Folders {
    fs::path root;
    Storage::StoreConfig packed;
    Storage::StoreConfig unpacked;

    Folders() {
        root = fs::temp_directory_path() / fmt::format("vantor-cache-bench-{}", getpid());
        packed.cache_root = root;
        packed.serial = "PACKED";
        unpacked.cache_root = root;
        unpacked.serial = "UNPACKED";
        for (const auto* config : {&packed, &unpacked}) {
            Storage::DataBase db;
            db.Open(*config);
            db.FinishPreload();
            for (int i = 0; i < BlobCount; ++i) {
                db.WriteVector(Storage::BlobType::Meta, fmt::format("{:#018x}", i),
                               std::vector<u8>(BlobSize, static_cast<u8>(i)));
            }
            db.Close();
        }
        // The next Open of the packed folder finds no pack and writes one at FinishPreload.
        Storage::DataBase db;
        db.Open(packed);
        db.FinishPreload();
        db.Close();
    }
    ~Folders() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

Folders& Setup() {
    static Folders folders;
    return folders;
}

void OpenAndClose(benchmark::State& state, const Storage::StoreConfig& config) {
    for (auto _ : state) {
        Storage::DataBase db;
        db.Open(config);
        db.Close();
    }
}

void BM_StoreOpenWithPack(benchmark::State& state) {
    OpenAndClose(state, Setup().packed);
}
BENCHMARK(BM_StoreOpenWithPack)->Unit(benchmark::kMillisecond);

void BM_StoreOpenWithoutPack(benchmark::State& state) {
    OpenAndClose(state, Setup().unpacked);
}
BENCHMARK(BM_StoreOpenWithoutPack)->Unit(benchmark::kMillisecond);

// The anchor: one read of the pack, which holds every blob.
void BM_ReadOneFile(benchmark::State& state) {
    fs::path pack = Setup().root / "PACKED";
    pack += ".pack";
    std::vector<u8> buffer(fs::file_size(pack));
    for (auto _ : state) {
        const int fd = ::open(pack.c_str(), O_RDONLY | O_CLOEXEC);
        benchmark::DoNotOptimize(::read(fd, buffer.data(), buffer.size()));
        ::close(fd);
    }
}
BENCHMARK(BM_ReadOneFile)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    return Bench::RunWithRatios(argc, argv,
                                {{"BM_StoreOpenWithPack", "BM_ReadOneFile", 0},
                                 {"BM_StoreOpenWithoutPack", "BM_ReadOneFile", 0}});
}
