// Archive reads against zstd's own decompression of the same blocks, in the same run:
//  - a whole file read sequentially by a fresh reader (cold block cache), against reading the
//    same stored blocks from the host file and decompressing each with zstd;
//  - the same file read again by a reader kept open (a warm cache the file fits in), against
//    a memcpy of as many bytes;
//  - small reads that visit more blocks than the block cache holds, so every read misses,
//    against one host read and one zstd decompression of the same block each.
// The host file's bytes stay in the page cache, so both sides pay for memory, not the disk.
#include "core/file_sys/zar_reader.h"
#include "ratio_report.h"
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>
#include <zstd.h>

namespace {

using Core::FileSys::ZArchiveReader;

std::filesystem::path FixtureArchive() {
    const char* dir = std::getenv("VANTOR_FIXTURES_DIR");
    return std::filesystem::path{dir && *dir ? dir : "../shared/fixtures"} / "zar" / "game.zar";
}

constexpr const char* WholeFile = "eboot.bin";

std::shared_ptr<ZArchiveReader> OpenFixture(benchmark::State& state) {
    auto reader = ZArchiveReader::Open(FixtureArchive());
    if (!reader) {
        state.SkipWithError("fixture archive not found");
    }
    return reader;
}
constexpr u64 SmallRead = 4096;

/// The blocks a file covers, as the archive stores them.
struct StoredBlocks {
    std::vector<std::pair<u64, u64>> extents; ///< archive offset, stored size
    u64 first_block = 0;
};

StoredBlocks BlocksOf(ZArchiveReader& reader, u32 node) {
    StoredBlocks blocks;
    const u64 begin = reader.GetFileStreamOffset(node);
    const u64 end = begin + reader.GetFileSize(node);
    blocks.first_block = begin / ZArchiveReader::BlockSize;
    for (u64 index = blocks.first_block; index * ZArchiveReader::BlockSize < end; ++index) {
        blocks.extents.push_back(*reader.GetStoredBlock(index));
    }
    return blocks;
}

/// Reads the stored bytes and decompresses them with zstd, block after block, into `out`.
class ZstdAnchor {
public:
    ZstdAnchor() : fd{::open(FixtureArchive().c_str(), O_RDONLY | O_CLOEXEC)} {}
    ~ZstdAnchor() {
        ZSTD_freeDCtx(context);
        ::close(fd);
    }

    bool Decode(const std::pair<u64, u64>& extent, u8* out) {
        stored.resize(extent.second);
        if (::pread(fd, stored.data(), stored.size(), static_cast<off_t>(extent.first)) !=
            static_cast<ssize_t>(stored.size())) {
            return false;
        }
        if (extent.second == ZArchiveReader::BlockSize) {
            std::memcpy(out, stored.data(), stored.size());
            return true;
        }
        return !ZSTD_isError(ZSTD_decompressDCtx(context, out, ZArchiveReader::BlockSize,
                                                 stored.data(), stored.size()));
    }

    bool ok() const { return fd >= 0 && context != nullptr; }

private:
    int fd;
    ZSTD_DCtx* context = ZSTD_createDCtx();
    std::vector<u8> stored;
};

void BM_ArchiveReadWholeFresh(benchmark::State& state) {
    std::vector<u8> data;
    for (auto _ : state) {
        auto reader = OpenFixture(state);
        if (!reader) {
            return;
        }
        const u32 node = reader->Lookup(WholeFile);
        data.resize(reader->GetFileSize(node));
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(reader->ReadFile(node, 0, data.data(), data.size()));
        const auto stop = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
    }
}
BENCHMARK(BM_ArchiveReadWholeFresh)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_ArchiveReadWholeWarm(benchmark::State& state) {
    auto reader = OpenFixture(state);
    if (!reader) {
        return;
    }
    const u32 node = reader->Lookup(WholeFile);
    std::vector<u8> data(reader->GetFileSize(node));
    reader->ReadFile(node, 0, data.data(), data.size());
    for (auto _ : state) {
        benchmark::DoNotOptimize(reader->ReadFile(node, 0, data.data(), data.size()));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_ArchiveReadWholeWarm)->Unit(benchmark::kMicrosecond);

void BM_MemcpyWhole(benchmark::State& state) {
    auto reader = OpenFixture(state);
    if (!reader) {
        return;
    }
    const u64 size = reader->GetFileSize(reader->Lookup(WholeFile));
    std::vector<u8> from(size, 1);
    std::vector<u8> to(size);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), size);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_MemcpyWhole)->Unit(benchmark::kMicrosecond);

void BM_ZstdDecodeWhole(benchmark::State& state) {
    auto reader = OpenFixture(state);
    if (!reader) {
        return;
    }
    const StoredBlocks blocks = BlocksOf(*reader, reader->Lookup(WholeFile));
    ZstdAnchor anchor;
    std::vector<u8> data(blocks.extents.size() * ZArchiveReader::BlockSize);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for (size_t i = 0; i < blocks.extents.size(); ++i) {
            if (!anchor.Decode(blocks.extents[i], data.data() + i * ZArchiveReader::BlockSize)) {
                state.SkipWithError("the stored blocks do not decode");
                return;
            }
        }
        benchmark::DoNotOptimize(data.data());
        const auto stop = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
    }
}
BENCHMARK(BM_ZstdDecodeWhole)->UseManualTime()->Unit(benchmark::kMicrosecond);

/// One small read in each whole block of the archive's larger files: more blocks than the
/// reader's cache holds, so reading them in turn misses every time.
struct BlockVisit {
    u32 node;
    u64 offset;                 ///< in the file
    std::pair<u64, u64> extent; ///< the stored block
};

std::vector<BlockVisit> VisitEveryBlock(ZArchiveReader& reader) {
    std::vector<BlockVisit> visits;
    for (const char* name : {"eboot.bin", "data/nested/deeper/zeros.bin",
                             "data/nested/text_pattern.txt", "data/nested/big.bin"}) {
        const u32 node = reader.Lookup(name);
        const u64 begin = reader.GetFileStreamOffset(node);
        const u64 end = begin + reader.GetFileSize(node);
        for (u64 block = (begin + ZArchiveReader::BlockSize - 1) / ZArchiveReader::BlockSize;
             (block + 1) * ZArchiveReader::BlockSize <= end; ++block) {
            visits.push_back({node, block * ZArchiveReader::BlockSize - begin + 1000,
                              *reader.GetStoredBlock(block)});
        }
    }
    return visits;
}

void BM_ArchiveSmallReadsThrashing(benchmark::State& state) {
    auto reader = OpenFixture(state);
    if (!reader) {
        return;
    }
    const auto visits = VisitEveryBlock(*reader);
    std::vector<u8> data(SmallRead);
    u64 next = 0;
    for (auto _ : state) {
        const BlockVisit& visit = visits[next++ % visits.size()];
        benchmark::DoNotOptimize(
            reader->ReadFile(visit.node, visit.offset, data.data(), data.size()));
    }
    state.counters["blocks"] = static_cast<double>(visits.size());
}
BENCHMARK(BM_ArchiveSmallReadsThrashing);

void BM_ZstdDecodeBlockCycle(benchmark::State& state) {
    auto reader = OpenFixture(state);
    if (!reader) {
        return;
    }
    const auto visits = VisitEveryBlock(*reader);
    ZstdAnchor anchor;
    std::vector<u8> block(ZArchiveReader::BlockSize);
    u64 next = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            anchor.Decode(visits[next++ % visits.size()].extent, block.data()));
    }
}
BENCHMARK(BM_ZstdDecodeBlockCycle);

} // namespace

int main(int argc, char** argv) {
    return Bench::RunWithRatios(
        argc, argv,
        {{"BM_ArchiveReadWholeFresh/manual_time", "BM_ZstdDecodeWhole/manual_time", 1.15},
         {"BM_ArchiveReadWholeWarm", "BM_MemcpyWhole", 2.0},
         {"BM_ArchiveSmallReadsThrashing", "BM_ZstdDecodeBlockCycle", 1.15}});
}
