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
#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include "ratio_report.h"
#include "common/hash.h"
#include "render/cache_storage.h"
#include "render/vulkan/vk_instance.h"
#include "render/vulkan/vk_pipeline_cache.h"
#include "render/vulkan/vk_pipeline_key.h"
#include "render/vulkan/vk_scheduler.h"
#include "support/host_guest_memory.h"
#include "vk_pipeline_programs.h"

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

// Graphics pipeline lookups of an already built pipeline: the last key again with the key's
// register part kept (the register-change count unchanged), the last key again, one of the
// recent pipelines, and the map (more states than the recent list holds), against an XXH3 of the
// 344-byte key and an unordered_map find.
using namespace Render::Vk;

Instance* Device() {
    static Instance* instance = [] {
        std::string why;
        return LoadVulkanLoader(&why) ? new Instance(WindowSystem::Headless, -1, false, false)
                                      : nullptr;
    }();
    return instance;
}

struct Lookups {
    Lookups()
        : scheduler{*Device()}, cache{*Device(), scheduler, memory, 16, Config()},
          vs{memory, PipelinePrograms::ReadProgramWords(PIPELINE_PROGRAMS_DIR, "draw_vs"),
             0x7E5700B1},
          ps{memory, PipelinePrograms::ReadProgramWords(PIPELINE_PROGRAMS_DIR, "draw_ps"),
             0x7E5700B2} {
        const AmdGpu::RegisterFile base = PipelinePrograms::DrawRegs(vs.Address(), ps.Address(), 4);
        for (u32 i = 0; i < 8; ++i) {
            AmdGpu::RegisterFile& regs = states.emplace_back(base);
            regs[AmdGpu::Regs::CB_TARGET_MASK] = 0xF >> (i & 3);
            regs[AmdGpu::Regs::CB_BLEND0_CONTROL] = i >= 4 ? (1u << 30 | 4 | 5u << 8) : 0;
            ok = ok && cache.GetGraphicsPipeline(regs) != nullptr;
        }
    }
    static PipelineCacheConfig Config() {
        PipelineCacheConfig config;
        config.async_compile = false;
        config.compiler_threads = 0;
        return config;
    }
    Scheduler scheduler;
    ::Test::HostBuffersOnly memory;
    PipelineCache cache;
    PipelinePrograms::ShaderBinary vs;
    PipelinePrograms::ShaderBinary ps;
    std::vector<AmdGpu::RegisterFile> states;
    bool ok = true;
};

void RunLookups(benchmark::State& state, u32 distinct, bool memo = false) {
    if (!Device()) {
        state.SkipWithError("no Vulkan device");
        return;
    }
    Lookups lookups;
    if (!lookups.ok) {
        state.SkipWithError("a draw found no pipeline");
        return;
    }
    // With the memo the register-change count stays the same, as between draws that change no
    // register.
    const std::optional<u64> changes = memo ? std::optional<u64>{1} : std::nullopt;
    u32 i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(lookups.cache.GetGraphicsPipeline(lookups.states[i], 0, changes));
        i = i + 1 == distinct ? 0 : i + 1;
    }
}
void BM_GraphicsLookupMemo(benchmark::State& state) {
    RunLookups(state, 1, true);
}
BENCHMARK(BM_GraphicsLookupMemo);
void BM_GraphicsLookupLastKey(benchmark::State& state) {
    RunLookups(state, 1);
}
BENCHMARK(BM_GraphicsLookupLastKey);
void BM_GraphicsLookupRecent(benchmark::State& state) {
    RunLookups(state, 3);
}
BENCHMARK(BM_GraphicsLookupRecent);
void BM_GraphicsLookupMap(benchmark::State& state) {
    RunLookups(state, 8);
}
BENCHMARK(BM_GraphicsLookupMap);

void BM_KeyHashAndMapFind(benchmark::State& state) {
    std::vector<GraphicsPipelineKey> keys(8);
    std::unordered_map<u64, u32> map;
    for (u32 i = 0; i < keys.size(); ++i) {
        std::memset(&keys[i], 0, sizeof(GraphicsPipelineKey));
        reinterpret_cast<u8*>(&keys[i])[i * 7] = static_cast<u8>(i + 1);
        map.emplace(Common::ComputeHash64(&keys[i], sizeof(GraphicsPipelineKey)), i);
    }
    u32 i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            map.find(Common::ComputeHash64(&keys[i], sizeof(GraphicsPipelineKey))));
        i = (i + 1) & 7;
    }
}
BENCHMARK(BM_KeyHashAndMapFind);

} // namespace

int main(int argc, char** argv) {
    return Bench::RunWithRatios(argc, argv,
                                {{"BM_StoreOpenWithPack", "BM_ReadOneFile", 0},
                                 {"BM_StoreOpenWithoutPack", "BM_ReadOneFile", 0},
                                 {"BM_GraphicsLookupMemo", "BM_KeyHashAndMapFind", 0},
                                 {"BM_GraphicsLookupLastKey", "BM_KeyHashAndMapFind", 0},
                                 {"BM_GraphicsLookupRecent", "BM_KeyHashAndMapFind", 0},
                                 {"BM_GraphicsLookupMap", "BM_KeyHashAndMapFind", 0}});
}
