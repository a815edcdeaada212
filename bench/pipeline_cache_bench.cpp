// The pipeline cache store's Open of 10,000 blobs of 1 KiB, against one read of a file as
// large as all of them:
//  - with a pack that matches every file (one read of the pack, a listing, no file opened);
//  - without a pack (every file opened and read).
// Every file stays in the page cache, so both sides pay for system calls and memory, not the
// disk. Then graphics lookups against a hash and a map find, the warm-up and the generic compute
// preparation against a bare pipeline creation, and a generic compute dispatch's lookup against
// the usual one (below).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <filesystem>
#include <unistd.h>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include "ratio_report.h"
#include "common/hash.h"
#include "render/cache_storage.h"
#include "render/vulkan/vk_generic_compute.h"
#include "render/vulkan/vk_instance.h"
#include "render/vulkan/vk_pipeline_cache.h"
#include "render/vulkan/vk_pipeline_key.h"
#include "render/vulkan/vk_scheduler.h"
#include "render/vulkan/vk_shader_util.h"
#include "render/vulkan/vk_common.h"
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

// The repeated draw's question whether its stages still bind to the last draw's pipeline (the
// stage-binding memo: each stage's program and bindings looked up again and compared), which
// spares the rest of the lookup.
void BM_GraphicsStagesUnchanged(benchmark::State& state) {
    if (!Device()) {
        state.SkipWithError("no Vulkan device");
        return;
    }
    Lookups lookups;
    const GraphicsPipeline* pipeline = lookups.cache.GetGraphicsPipeline(lookups.states[0]);
    lookups.cache.SetLastDrawPipeline(pipeline);
    constexpr u32 PixelAndVertex = 0b11;
    if (!lookups.ok || !lookups.cache.StagesUnchanged(lookups.states[0], pipeline, PixelAndVertex)) {
        state.SkipWithError("the repeated draw's stages did not match");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            lookups.cache.StagesUnchanged(lookups.states[0], pipeline, PixelAndVertex));
    }
}
BENCHMARK(BM_GraphicsStagesUnchanged);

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

// The warm-up as a start pays it: the cache's construction (the store's open, the preload of 64
// compute pipelines of 64 programs the last run stored, on two compiler threads, waited for),
// against the same 64 distinct modules made into pipelines on one thread from the same words.
// Both sides give the driver a new empty pipeline cache each time and leave its own shader
// cache as it is by default; per pipeline. Each side is measured twice, in separate rows:
//  - in the CPU time of the whole process, so the compiler threads' work is counted and a core
//    lent to another process is not. The driver costs more CPU per pipeline when threads make
//    pipelines side by side (the two- and three-thread anchors show how much), so this row
//    charges the warm-up for the driver's cost of running in parallel as well as for its own
//    work;
//  - in wall time, the time the game waits for its warm-up (the target reads this row): what
//    the start gains from its compiler threads is counted, as the game gets it.
// The stored modules carry this install's marks, so none is validated again; the Validated row
// is the same warm-up with the marks of another install (a store handed on), where every
// module goes to the validator's helpers first. A store of 64 pipelines spreads the start's
// fixed costs as a game's larger store does, no further.
constexpr u32 WarmUpPipelines = 64;

/// What a warm-up or anchor row counts.
enum class Clock { ProcessCpu, Wall };

/// The CPU time of every thread of the process, or the steady clock, in seconds.
double Seconds(Clock clock) {
    timespec now{};
    clock_gettime(clock == Clock::ProcessCpu ? CLOCK_PROCESS_CPUTIME_ID : CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

struct StoredPipelines {
    StoredPipelines() {
        folder = fs::temp_directory_path() / fmt::format("vantor-warmup-bench-{}", getpid());
        if (!Device()) {
            return;
        }
        Scheduler scheduler{*Device()};
        Storage::DataBase db;
        PipelineCache cache{*Device(), scheduler, memory, 16, Config(db)};
        const std::vector<u32> body =
            PipelinePrograms::ReadProgramWords(PIPELINE_PROGRAMS_DIR, "cs_scale");
        std::array<u32, 8> user_data{};
        const auto in = PipelinePrograms::RawBuffer(0x10000, 32);
        const auto out = PipelinePrograms::RawBuffer(0x20000, 32);
        std::copy(in.begin(), in.end(), user_data.begin());
        std::copy(out.begin(), out.end(), user_data.begin() + 4);
        for (u32 i = 0; i < WarmUpPipelines; ++i) {
            const PipelinePrograms::ShaderBinary program{memory, body, 0x7E570E00 + i};
            const auto regs = PipelinePrograms::ComputeRegs(program.Address(), user_data);
            ok = ok && cache.GetComputePipeline(regs) != nullptr;
        }
        // Each program's translation names its program: no two modules are the same words.
        std::sort(module_words.begin(), module_words.end());
        ok = ok && module_words.size() == WarmUpPipelines &&
             std::adjacent_find(module_words.begin(), module_words.end()) == module_words.end();
    }
    ~StoredPipelines() {
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
    PipelineCacheConfig Config(Storage::DataBase& db, const fs::path& mark_keys = {}) {
        PipelineCacheConfig config;
        config.async_compile = true;
        config.compiler_threads = 2;
        config.store = &db;
        config.store_config.cache_root = folder;
        config.store_config.serial = "WARMUP";
        config.mark_key_dir = mark_keys.empty() ? folder / "Engine" : mark_keys;
        config.module_observer = [this](std::span<const u32> words) {
            if (recording) {
                module_words.emplace_back(words.begin(), words.end());
            }
        };
        return config;
    }
    fs::path folder;
    ::Test::HostBuffersOnly memory;
    bool recording = true; ///< only the first start's translations
    std::vector<std::vector<u32>> module_words;
    bool ok = true;
};

StoredPipelines& Stored() {
    static StoredPipelines stored;
    return stored;
}

void RunWarmUp(benchmark::State& state, Clock clock, bool foreign_marks) {
    if (!Device() || !Stored().ok) {
        state.SkipWithError("no Vulkan device or no stored pipelines");
        return;
    }
    Stored().recording = false;
    u32 round = 0;
    for (auto _ : state) {
        Scheduler scheduler{*Device()};
        Storage::DataBase db;
        // Another install's key each time: the marks the last round wrote are not its own.
        const fs::path keys =
            foreign_marks ? Stored().folder / fmt::format("install-{}", round++) : fs::path{};
        // The cache's construction, with its store's open and the preload, per pipeline.
        const double start = Seconds(clock);
        PipelineCache cache{*Device(), scheduler, Stored().memory, 16, Stored().Config(db, keys)};
        const double took = Seconds(clock) - start;
        if (cache.Preloaded().loaded != WarmUpPipelines) {
            state.SkipWithError("the warm-up did not make every pipeline");
            return;
        }
        if (cache.Preloaded().validated != (foreign_marks ? WarmUpPipelines : 0)) {
            state.SkipWithError(foreign_marks ? "the warm-up did not validate every module"
                                              : "the warm-up validated modules its own start "
                                                "wrote");
            return;
        }
        state.SetIterationTime(took / WarmUpPipelines);
    }
}
/// The anchor's layouts: two storage buffers, as the translation of the program lays out, and
/// the 64-byte push block every translated stage has.
struct BareLayout {
    explicit BareLayout(VkDevice device) : device{device} {
        std::array<VkDescriptorSetLayoutBinding, 2> bindings{};
        for (u32 i = 0; i < bindings.size(); ++i) {
            bindings[i] = {i, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT,
                           nullptr};
        }
        VkDescriptorSetLayoutCreateInfo set_info{
            VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
        set_info.flags = VK_DESCRIPTOR_SET_LAYOUT_CREATE_PUSH_DESCRIPTOR_BIT_KHR;
        set_info.bindingCount = static_cast<u32>(bindings.size());
        set_info.pBindings = bindings.data();
        Dispatch().vkCreateDescriptorSetLayout(device, &set_info, nullptr, &set_layout);
        const VkPushConstantRange push{VK_SHADER_STAGE_COMPUTE_BIT, 0, PushConstantSize};
        VkPipelineLayoutCreateInfo layout_info{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
        layout_info.setLayoutCount = 1;
        layout_info.pSetLayouts = &set_layout;
        layout_info.pushConstantRangeCount = 1;
        layout_info.pPushConstantRanges = &push;
        Dispatch().vkCreatePipelineLayout(device, &layout_info, nullptr, &layout);
    }
    ~BareLayout() {
        Dispatch().vkDestroyPipelineLayout(device, layout, nullptr);
        Dispatch().vkDestroyDescriptorSetLayout(device, set_layout, nullptr);
    }
    VkDevice device;
    VkDescriptorSetLayout set_layout{};
    VkPipelineLayout layout{};
};

/// The anchor's work: the stored modules made into modules and pipelines, on `threads` threads
/// taking every threads-th module, into one new pipeline cache; per pipeline, in the process's
/// CPU time or in wall time.
void RunBarePipelines(benchmark::State& state, u32 threads, Clock clock) {
    if (!Device() || !Stored().ok) {
        state.SkipWithError("no Vulkan device or no modules");
        return;
    }
    const VkDevice device = Device()->GetDevice();
    const BareLayout layout{device};
    for (auto _ : state) {
        const double start = Seconds(clock);
        const VkPipelineCacheCreateInfo cache_info{VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO};
        VkPipelineCache driver_cache{};
        Dispatch().vkCreatePipelineCache(device, &cache_info, nullptr, &driver_cache);
        std::array<VkPipeline, WarmUpPipelines> pipelines{};
        std::array<VkShaderModule, WarmUpPipelines> modules{};
        std::atomic<bool> made{true};
        const auto make = [&](u32 first) {
            for (u32 i = first; i < WarmUpPipelines; i += threads) {
                modules[i] = CompileSPV(Stored().module_words[i], device);
                VkComputePipelineCreateInfo info{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
                info.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
                info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
                info.stage.module = modules[i];
                info.stage.pName = "main";
                info.layout = layout.layout;
                if (Dispatch().vkCreateComputePipelines(device, driver_cache, 1, &info, nullptr,
                                                        &pipelines[i]) != VK_SUCCESS) {
                    made = false;
                }
            }
        };
        std::vector<std::jthread> helpers;
        for (u32 t = 1; t < threads; ++t) {
            helpers.emplace_back(make, t);
        }
        make(0);
        helpers.clear(); // joined
        const double took = Seconds(clock) - start;
        for (u32 i = 0; i < WarmUpPipelines; ++i) {
            Dispatch().vkDestroyPipeline(device, pipelines[i], nullptr);
            Dispatch().vkDestroyShaderModule(device, modules[i], nullptr);
        }
        Dispatch().vkDestroyPipelineCache(device, driver_cache, nullptr);
        if (!made) {
            state.SkipWithError("the bare pipeline was refused");
            break;
        }
        state.SetIterationTime(took / WarmUpPipelines);
    }
}

// The warm-up's rows and the anchors': each side in CPU and in wall time; the anchor on one
// thread, and on two and three (as many as the warm-up's compiler threads, and those with the
// thread that waits for them and builds what they have not taken yet) for what the driver
// itself costs more when it makes pipelines side by side.
[[maybe_unused]] const bool warm_up_rows_registered = [] {
    const struct {
        const char* name;
        u32 threads; ///< 0: the warm-up itself
        Clock clock;
        bool foreign_marks = false; ///< the warm-up of a store another install marked
    } rows[] = {
        {"BM_WarmUpPerPipeline", 0, Clock::ProcessCpu},
        {"BM_WarmUpPerPipelineWall", 0, Clock::Wall},
        {"BM_WarmUpValidatedPerPipelineWall", 0, Clock::Wall, true},
        {"BM_BareComputePipeline", 1, Clock::ProcessCpu},
        {"BM_BareComputePipelineWall", 1, Clock::Wall},
        {"BM_BareComputePipelineTwoThreads", 2, Clock::ProcessCpu},
        {"BM_BareComputePipelineThreeThreads", 3, Clock::ProcessCpu},
        {"BM_BareComputePipelineTwoThreadsWall", 2, Clock::Wall},
    };
    for (const auto& row : rows) {
        benchmark::RegisterBenchmark(row.name,
                                     [row](benchmark::State& state) {
                                         if (row.threads == 0) {
                                             RunWarmUp(state, row.clock, row.foreign_marks);
                                         } else {
                                             RunBarePipelines(state, row.threads, row.clock);
                                         }
                                     })
            ->Unit(benchmark::kMillisecond)
            ->UseManualTime()
            ->Iterations(5);
    }
    return true;
}();

// Generic compute: the game files' compute shaders prepared ahead at a start, per shader and in
// the process's CPU time, translated (a first start) and loaded from the store (a later one),
// against the bare pipeline creations above; and a dispatch's lookup of a prepared shader
// (registers, flat user data with its walker, one descriptor check per buffer) against the usual
// lookup of the same program once translated. 16 scaling programs, half of them reading their
// buffers through a table.
constexpr u32 GenericShaders = 16;
constexpr u32 GenericRsrc1 = 1;

/// An archive of the scaling programs, each followed by its header, then their register
/// records (program addresses from the first program's start).
std::vector<u8> GenericArchive(const std::vector<u32>& direct, const std::vector<u32>& table) {
    std::vector<u8> bytes;
    const auto words = [&](std::span<const u32> w) {
        const auto* raw = reinterpret_cast<const u8*>(w.data());
        bytes.insert(bytes.end(), raw, raw + w.size_bytes());
    };
    const auto align = [&](std::size_t to) { bytes.resize((bytes.size() + to - 1) / to * to, 0); };
    bytes.resize(64, 0);
    std::vector<u64> starts;
    for (u32 i = 0; i < GenericShaders; ++i) {
        const std::vector<u32>& body = i % 2 == 0 ? direct : table;
        const u32 literal = static_cast<u32>(body.size() + 1) / 2;
        std::vector<u32> code(literal * 2 + 2, 0xBF810000u);
        code[0] = 0xBEEB03FF;
        code[1] = literal;
        std::copy(body.begin(), body.end(), code.begin() + 2);
        align(256);
        starts.push_back(bytes.size());
        words(code);
        const std::size_t at = bytes.size();
        bytes.resize(at + 28, 0);
        std::memcpy(bytes.data() + at, "OrbShdr", 7);
        const u32 info = 4u << 2 | static_cast<u32>(code.size() * 4) << 8;
        const u64 hash = 0x6E0E0000 + i;
        std::memcpy(bytes.data() + at + 8, &info, 4);
        std::memcpy(bytes.data() + at + 16, &hash, 8);
    }
    bytes.resize(bytes.size() + 64, 0);
    align(4);
    for (u32 i = 0; i < GenericShaders; ++i) {
        const u32 rsrc2 = (i % 2 == 0 ? 8u : 2u) << 1 | 1u << 7;
        const u32 address = static_cast<u32>(starts[i] - starts[0] + 0x100);
        const std::array<u32, 7> record{address, 0, GenericRsrc1, rsrc2, 8, 1, 1};
        words(record);
    }
    return bytes;
}

struct GenericSetup {
    GenericSetup() {
        root = fs::temp_directory_path() / fmt::format("vantor-generic-bench-{}", getpid());
        direct = PipelinePrograms::ReadProgramWords(PIPELINE_PROGRAMS_DIR, "cs_scale");
        table = PipelinePrograms::ReadProgramWords(PIPELINE_PROGRAMS_DIR, "cs_table_scale");
        if (!Device() || direct.empty() || table.empty()) {
            return;
        }
        fs::create_directories(root / "game");
        const std::vector<u8> bytes = GenericArchive(direct, table);
        std::ofstream{root / "game" / "shaders.xpps", std::ios::binary}.write(
            reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        ok = true;
    }
    ~GenericSetup() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    PipelineCacheConfig Config(const fs::path& shaders) const {
        PipelineCacheConfig config;
        config.async_compile = false;
        config.compiler_threads = 2;
        config.prep_threads = 2;
        config.shader_dir = shaders;
        config.game_dir = root / "game";
        return config;
    }
    fs::path root;
    std::vector<u32> direct;
    std::vector<u32> table;
    ::Test::HostBuffersOnly memory;
    bool ok = false;
};

GenericSetup& Generic() {
    static GenericSetup setup;
    return setup;
}

/// One start's preparation per shader; from_store: the store of an earlier start is there.
void RunGenericPreparation(benchmark::State& state, bool from_store) {
    if (!Generic().ok) {
        state.SkipWithError("no Vulkan device or no programs");
        return;
    }
    const fs::path shaders = Generic().root / (from_store ? "stored" : "fresh");
    if (from_store) {
        Scheduler scheduler{*Device()};
        PipelineCache first{*Device(), scheduler, Generic().memory, 16, Generic().Config(shaders)};
    }
    for (auto _ : state) {
        if (!from_store) {
            std::error_code ec;
            fs::remove_all(shaders, ec);
        }
        Scheduler scheduler{*Device()};
        // The process's CPU time, as the anchor's: the preparation runs on two threads.
        const double start = Seconds(Clock::ProcessCpu);
        PipelineCache cache{*Device(), scheduler, Generic().memory, 16, Generic().Config(shaders)};
        const double took = Seconds(Clock::ProcessCpu) - start;
        if (cache.GenericPrepared().ready != GenericShaders ||
            cache.GenericPrepared().from_store != from_store) {
            state.SkipWithError("the start did not prepare every shader");
            return;
        }
        state.SetIterationTime(took / GenericShaders);
    }
}
void BM_GenericTranslateAheadPerShader(benchmark::State& state) {
    RunGenericPreparation(state, false);
}
BENCHMARK(BM_GenericTranslateAheadPerShader)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);
void BM_GenericLoadFromStorePerShader(benchmark::State& state) {
    RunGenericPreparation(state, true);
}
BENCHMARK(BM_GenericLoadFromStorePerShader)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(5);

/// Lookups of one table-reading program's dispatch: prepared ahead (generic), or without any
/// prepared shader (the usual way, translated at the first lookup).
void RunComputeLookups(benchmark::State& state, bool generic) {
    if (!Generic().ok) {
        state.SkipWithError("no Vulkan device or no programs");
        return;
    }
    Scheduler scheduler{*Device()};
    PipelineCacheConfig config = Generic().Config(Generic().root / "lookups");
    if (!generic) {
        config.game_dir.clear();
    }
    PipelineCache cache{*Device(), scheduler, Generic().memory, 16, config};
    const PipelinePrograms::ShaderBinary program{Generic().memory, Generic().table, 0x6E0E0001};
    std::array<u32, 8> descriptors{};
    const auto in = PipelinePrograms::RawBuffer(0x10000, 32);
    const auto out = PipelinePrograms::RawBuffer(0x20000, 32);
    std::copy(in.begin(), in.end(), descriptors.begin());
    std::copy(out.begin(), out.end(), descriptors.begin() + 4);
    const u64 address = reinterpret_cast<u64>(descriptors.data());
    const std::array<u32, 2> user_data{static_cast<u32>(address),
                                       static_cast<u32>(address >> 32)};
    const auto regs = PipelinePrograms::ComputeRegs(program.Address(), user_data);
    const ComputePipeline* first = cache.GetComputePipeline(regs);
    if (first == nullptr ||
        (first->Key() == GenericPipelineKey(0x6E0E0001)) != generic) {
        state.SkipWithError("the dispatch did not take the way measured");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(cache.GetComputePipeline(regs));
    }
}
void BM_GenericComputeLookup(benchmark::State& state) {
    RunComputeLookups(state, true);
}
BENCHMARK(BM_GenericComputeLookup);
void BM_UsualComputeLookup(benchmark::State& state) {
    RunComputeLookups(state, false);
}
BENCHMARK(BM_UsualComputeLookup);

} // namespace

int main(int argc, char** argv) {
    return Bench::RunWithRatios(
        argc, argv,
        {{"BM_StoreOpenWithPack", "BM_ReadOneFile", 0},
         {"BM_StoreOpenWithoutPack", "BM_ReadOneFile", 0},
         {"BM_GraphicsLookupMemo", "BM_KeyHashAndMapFind", 0},
         {"BM_GraphicsLookupLastKey", "BM_KeyHashAndMapFind", 0},
         {"BM_GraphicsLookupRecent", "BM_KeyHashAndMapFind", 0},
         {"BM_GraphicsLookupMap", "BM_KeyHashAndMapFind", 0},
         {"BM_GraphicsStagesUnchanged", "BM_KeyHashAndMapFind", 0},
         {"BM_GraphicsStagesUnchanged", "BM_GraphicsLookupMemo", 0},
         {"BM_WarmUpPerPipelineWall/iterations:5/manual_time",
          "BM_BareComputePipelineWall/iterations:5/manual_time", 1.5},
         {"BM_WarmUpPerPipeline/iterations:5/manual_time",
          "BM_BareComputePipeline/iterations:5/manual_time", 0},
         {"BM_BareComputePipelineTwoThreads/iterations:5/manual_time",
          "BM_BareComputePipeline/iterations:5/manual_time", 0},
         {"BM_WarmUpPerPipeline/iterations:5/manual_time",
          "BM_BareComputePipelineTwoThreads/iterations:5/manual_time", 0},
         {"BM_BareComputePipelineThreeThreads/iterations:5/manual_time",
          "BM_BareComputePipeline/iterations:5/manual_time", 0},
         {"BM_WarmUpPerPipeline/iterations:5/manual_time",
          "BM_BareComputePipelineThreeThreads/iterations:5/manual_time", 0},
         {"BM_BareComputePipelineTwoThreadsWall/iterations:5/manual_time",
          "BM_BareComputePipelineWall/iterations:5/manual_time", 0},
         {"BM_WarmUpPerPipelineWall/iterations:5/manual_time",
          "BM_BareComputePipelineTwoThreadsWall/iterations:5/manual_time", 0},
         {"BM_GenericTranslateAheadPerShader/iterations:3/manual_time",
          "BM_BareComputePipeline/iterations:5/manual_time", 0},
         {"BM_GenericLoadFromStorePerShader/iterations:5/manual_time",
          "BM_BareComputePipeline/iterations:5/manual_time", 0},
         {"BM_GenericComputeLookup", "BM_UsualComputeLookup", 0}});
}
