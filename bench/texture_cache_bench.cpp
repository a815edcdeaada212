// The texture cache's hot paths beside plain anchors, one run:
// - detiling a 2048x2048 surface on the Vulkan device (per element size and array mode: 1D
//   thin 13, 2D thin 14, 2D thick 20) against a device buffer copy of the same bytes, a host
//   memcpy and the CPU reference of the addressing;
// - FindImage's exact hit, ReuseBinding's hit and GetSampler's front hit against an
//   unordered_map find;
// - UpdateSize of a common 1024x1024 BC1 texture, with and without the precomputed layouts;
// - the texture quality in force, asked on 1 and 4 threads, against getenv;
// - a minute of frames (3600) that each make 16 new textures, the collection run at each
//   frame's end: the most memory the cache counted in use beside its memory budget, and the
//   collection's time a frame beside a real frame's, the flips game's run through the program
//   (with a display), whose own collection's share of its frame is beside it.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <memory>
#include <random>
#include <unordered_map>
#include <vector>
#include <benchmark/benchmark.h>
#if defined(VANTOR_PROGRAM_PATH) && defined(FLIPS_GAME_ELF)
#include "program_run.h"
#endif
#include "ratio_report.h"
#include "render/amdgpu/tiling.h"
#include "render/buffer_cache/buffer.h"
#include "render/buffer_cache/buffer_cache.h"
#include "render/page_manager.h"
#include "render/texture_cache/texture_cache.h"
#include "render/texture_cache/texture_quality.h"
#include "render/texture_cache/tile_manager.h"
#include "render/vulkan/deferred_free.h"
#include "render/vulkan/vk_instance.h"
#include "render/vulkan/vk_runtime.h"
#include "render/vulkan/vk_scheduler.h"
#include "support/tiling_reference.h"

namespace {

using namespace Render;

constexpr u32 Side = 2048;

Vk::Instance* Device() {
    static Vk::Instance* instance = [] {
        std::string why;
        return Vk::LoadVulkanLoader(&why)
                   ? new Vk::Instance(Vk::WindowSystem::Headless, -1, false, false)
                   : nullptr;
    }();
    return instance;
}

ImageInfo Surface(u32 tile_mode, u32 bits) {
    ImageInfo info;
    info.tile_mode = tile_mode;
    info.array_mode = *AmdGpu::GetArrayMode(tile_mode);
    info.num_bits = bits;
    info.width = info.height = info.pitch = Side;
    info.is_tiled = true;
    info.UpdateSize();
    return info;
}

struct Gpu {
    Gpu() : scheduler{*Device()}, runtime{*Device(), scheduler} {}
    /// Last of a benchmark's objects to go: what they released is freed now, not two seconds
    /// later, so that the benchmarks after it find the device's memory.
    ~Gpu() {
        Finish();
        DeferredFree::Get().Drain();
    }
    void Finish() {
        runtime.FlushBarriers();
        const u64 tick = scheduler.CurrentTick();
        scheduler.Flush();
        scheduler.Wait(tick);
    }
    Vk::Scheduler scheduler;
    Vk::Runtime runtime;
};

void BM_DetileGpu(benchmark::State& state) {
    if (!Device()) {
        state.SkipWithError("no Vulkan device");
        return;
    }
    const ImageInfo info = Surface(static_cast<u32>(state.range(0)),
                                   static_cast<u32>(state.range(1)));
    Gpu gpu;
    TileManager tiles{*Device(), gpu.scheduler, gpu.runtime};
    Buffer source{*Device(), 0, info.guest_size, MemoryUsage::DeviceLocal, "tiled"};
    tiles.DetileImage(source, 0, info); // the pipeline is made outside the loop
    gpu.Finish();
    for (auto _ : state) {
        tiles.DetileImage(source, 0, info);
        gpu.Finish();
    }
    state.SetBytesProcessed(state.iterations() * info.guest_size);
}
BENCHMARK(BM_DetileGpu)
    ->Args({13, 8})
    ->Args({13, 32})
    ->Args({13, 64})
    ->Args({13, 128})
    ->Args({14, 8})
    ->Args({14, 16})
    ->Args({14, 32})
    ->Args({14, 64})
    ->Args({14, 128})
    ->Args({20, 32})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_BufferCopyGpu(benchmark::State& state) {
    if (!Device()) {
        state.SkipWithError("no Vulkan device");
        return;
    }
    const u64 size = u64{Side} * Side * 4;
    Gpu gpu;
    Buffer source{*Device(), 0, size, MemoryUsage::DeviceLocal, "source"};
    Buffer destination{*Device(), 0, size, MemoryUsage::DeviceLocal, "destination"};
    const VkBufferCopy region{0, 0, size};
    for (auto _ : state) {
        gpu.runtime.CopyBuffer(source, destination, {&region, 1});
        gpu.Finish();
    }
    state.SetBytesProcessed(state.iterations() * size);
}
BENCHMARK(BM_BufferCopyGpu)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HostMemcpy(benchmark::State& state) {
    const u64 size = u64{Side} * Side * 4;
    std::vector<u8> source(size, 0x5a), destination(size);
    for (auto _ : state) {
        std::memcpy(destination.data(), source.data(), size);
        benchmark::DoNotOptimize(destination.data());
    }
    state.SetBytesProcessed(state.iterations() * size);
}
BENCHMARK(BM_HostMemcpy)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DetileCpuReference(benchmark::State& state) {
    const ImageInfo info = Surface(14, 32);
    const auto c = *MakeTilingConstants(14, 32, 1, false);
    const ::Test::TilingParams p{32,          1,           c.micro_tile_mode, c.thickness,
                                 c.array_mode, c.pipe_config, c.bank_width, c.bank_height,
                                 c.num_banks, c.tile_split_bytes, c.macro_aspect};
    std::vector<u32> tiled(info.guest_size / 4), linear(info.guest_size / 4);
    const u32 pitch = info.mips_layout[0].pitch, height = info.mips_layout[0].height;
    for (auto _ : state) {
        u64 i = 0;
        for (u32 y = 0; y < height; ++y) {
            for (u32 x = 0; x < pitch; ++x) {
                linear[i++] = tiled[::Test::TiledOffset(p, x, y, 0, 0, pitch, height, false) / 4];
            }
        }
        benchmark::DoNotOptimize(linear.data());
    }
    state.SetBytesProcessed(state.iterations() * info.guest_size);
}
BENCHMARK(BM_DetileCpuReference)->Unit(benchmark::kMillisecond)->UseRealTime();

/// A texture cache over guest memory of its own (reads come from a host array).
struct Cache {
    static constexpr VAddr Base = 0x10'0000'0000;
    static constexpr u64 Bytes = 16 << 20;
    /// Past the 16 MiB the memory reads as zeros and takes no writes.
    static void Read(void* context, VAddr address, u8* dst, u64 size) {
        const u64 at = address - Base;
        const u64 n = at < Bytes ? std::min(size, Bytes - at) : 0;
        std::memcpy(dst, static_cast<u8*>(context) + at, n);
        std::memset(dst + n, 0, size - n);
    }
    static bool Write(void* context, VAddr address, const u8* src, u64 size) {
        const u64 at = address - Base;
        const u64 n = at < Bytes ? std::min(size, Bytes - at) : 0;
        std::memcpy(static_cast<u8*>(context) + at, src, n);
        return true;
    }
    Cache()
        : pages{nullptr, [](VAddr, u64, bool, bool, bool) {}, false}, bytes(Bytes) {
        pages.EnsureRegions(Base, Bytes);
        BufferCache::Options options;
        options.readbacks_mode = 0;
        options.arena_budget = 1ull << 30;
        options.guest = {&Read, &Write, bytes.data(), &copies};
        options.sources.flips = &counter;
        options.sources.sync_points = &counter;
        buffers = std::make_unique<BufferCache>(*Device(), gpu.scheduler, gpu.runtime, pages,
                                                options);
        cache = std::make_unique<TextureCache>(*Device(), gpu.scheduler, gpu.runtime, *buffers,
                                               pages, false);
    }
    ~Cache() {
        gpu.Finish();
    }
    Gpu gpu;
    PageManager pages;
    CopyPool copies{0};
    std::atomic<u64> counter{0};
    std::vector<u8> bytes;
    std::unique_ptr<BufferCache> buffers;
    std::unique_ptr<TextureCache> cache;
};

void BM_FindImageExactHit(benchmark::State& state) {
    if (!Device()) {
        state.SkipWithError("no Vulkan device");
        return;
    }
    Cache c;
    ImageInfo info;
    info.format = VK_FORMAT_R8G8B8A8_UNORM;
    info.width = info.height = info.pitch = 256;
    info.tile_mode = 8;
    info.array_mode = 1;
    info.guest_address = Cache::Base + 0x10000;
    info.UpdateSize();
    ImageBinding binding{info, {}, BindingType::Texture};
    // Neighbours in the same page: the hit walks past them.
    for (u32 i = 1; i < 4; ++i) {
        ImageInfo other = info;
        other.guest_address += i * 0x40000 / 4;
        c.cache->FindImage(other);
    }
    c.cache->FindImage(binding);
    for (auto _ : state) {
        benchmark::DoNotOptimize(c.cache->FindImage(binding));
    }
}
BENCHMARK(BM_FindImageExactHit);

void BM_GetSamplerFrontHit(benchmark::State& state) {
    if (!Device()) {
        state.SkipWithError("no Vulkan device");
        return;
    }
    Cache c;
    const std::array<u32, 4> words{0, 0, (1u << 20) | (1u << 22), 0};
    c.cache->GetSampler(words, 0, false);
    for (auto _ : state) {
        benchmark::DoNotOptimize(c.cache->GetSampler(words, 0, false));
    }
}
BENCHMARK(BM_GetSamplerFrontHit);

void BM_ReuseBindingHit(benchmark::State& state) {
    if (!Device()) {
        state.SkipWithError("no Vulkan device");
        return;
    }
    Cache c;
    ImageInfo info;
    info.format = VK_FORMAT_R8G8B8A8_UNORM;
    info.width = info.height = info.pitch = 256;
    info.tile_mode = 8;
    info.array_mode = 1;
    info.guest_address = Cache::Base + 0x10000;
    info.UpdateSize();
    ImageBinding binding{info, {}, BindingType::Texture};
    const Common::SlotId id = c.cache->FindImage(binding);
    RememberedBinding& entry = c.cache->RememberedBindingAt(0x1234);
    c.cache->Remember(entry, 42, id, binding);
    ImageBinding out;
    const bool copy = state.range(0) != 0;
    for (auto _ : state) {
        if (copy) {
            benchmark::DoNotOptimize(c.cache->ReuseBinding(entry, out));
        } else {
            benchmark::DoNotOptimize(c.cache->ReuseBinding(entry));
        }
    }
}
// 1: the binding copied out; 0: the entry's own.
BENCHMARK(BM_ReuseBindingHit)->Arg(1)->Arg(0);

void BM_UpdateSizeCommonBc1(benchmark::State& state) {
    ImageInfo info;
    info.tile_mode = 13;
    info.array_mode = 2;
    info.num_bits = 64;
    info.is_block = info.is_pow2 = info.is_tiled = true;
    info.width = info.height = info.pitch = 1024;
    info.mip_levels = 11;
    const bool common = state.range(0) != 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(info.UpdateSize(common));
        benchmark::DoNotOptimize(info.guest_size);
    }
}
BENCHMARK(BM_UpdateSizeCommonBc1)->Arg(1)->Arg(0);

// A made game that makes 16 new 64x64 textures every frame for a minute (3600 frames) against
// a memory budget of 64 MiB more than the cache counts in use at its start (the buffer cache's
// memory and the rest of the device's that no collection frees), the collection run at each
// frame's end and the frame submitted, as the frame's end does. Its memory is the cache's own
// count, the figure the collection works against (the driver's every 16 frames where the
// device reports a budget, else the blocks the cache's allocator holds), beside the budget;
// the bytes of the images it holds are beside it. The count takes in the images the collection
// gave up that wait for their deferred free (two frames and the GPU past them: at this
// bench's thousands of frames a second, some 70 frames' worth). The thresholds are the budget's, the
// rest (whether the device reports a budget, the sampler counts) the device's own: thresholds
// that took a budget as reported on a device that reports none read its budget query's zeros
// as every byte of the device's budget taken by the system, 1.75 GiB in use here, and the
// collection then freed at its critical pace from the first frame on.
void BM_CollectionOfNewImagesEachFrame(benchmark::State& state) {
    if (!Device()) {
        state.SkipWithError("no Vulkan device");
        return;
    }
    constexpr u64 ForImages = 64ull << 20;
    constexpr u32 Frames = 3600;
    constexpr u32 PerFrame = 16;
    Cache c;
    c.cache->RunGarbageCollector(); // its first run counts the memory in use
    const u64 at_start = c.cache->VideoMemoryInUse();
    const u64 Budget = at_start + ForImages;
    CollectionThresholds thresholds = CollectionThresholds::From(Budget, true, 0);
    const CollectionThresholds& own = c.cache->Thresholds();
    thresholds.budget_known = own.budget_known;
    thresholds.sampler_cleanup = own.sampler_cleanup;
    thresholds.sampler_pressured = own.sampler_pressured;
    thresholds.sampler_critical = own.sampler_critical;
    c.cache->SetThresholdsForTest(thresholds);
    ImageInfo info;
    info.format = VK_FORMAT_R8G8B8A8_UNORM;
    info.width = info.height = info.pitch = 64;
    info.tile_mode = 8;
    info.array_mode = 1;
    info.UpdateSize();
    const auto now = [] { return std::chrono::steady_clock::now(); };
    VAddr next = Cache::Base;
    u64 peak_bytes = 0, peak_images = 0, peak_memory = 0, collection_ns = 0, frame_ns = 0;
    for (auto _ : state) {
        for (u32 frame = 0; frame < Frames; ++frame) {
            const auto start = now();
            for (u32 i = 0; i < PerFrame; ++i) {
                info.guest_address = next;
                next += 0x10000; // a new address every time: never a hit
                c.cache->TouchImage(c.cache->FindImage(info));
            }
            const auto collect = now();
            c.cache->RunGarbageCollector();
            const auto collected = now();
            c.gpu.runtime.staging_pool.Collect();
            c.gpu.scheduler.Flush();
            DeferredFree::Get().AdvanceFrame();
            collection_ns += std::chrono::nanoseconds{collected - collect}.count();
            frame_ns += std::chrono::nanoseconds{now() - start}.count();
            peak_memory = std::max(peak_memory, c.cache->VideoMemoryInUse());
            peak_bytes = std::max(peak_bytes, c.cache->RegisteredBytes());
            peak_images = std::max<u64>(peak_images, c.cache->RegisteredImages());
        }
    }
    const double frames = static_cast<double>(state.iterations()) * Frames;
    state.counters["peak_memory_MiB"] = static_cast<double>(peak_memory) / (1 << 20);
    state.counters["peak_image_MiB"] = static_cast<double>(peak_bytes) / (1 << 20);
    state.counters["budget_MiB"] = static_cast<double>(Budget) / (1 << 20);
    state.counters["start_memory_MiB"] = static_cast<double>(at_start) / (1 << 20);
    state.counters["peak_images"] = static_cast<double>(peak_images);
    state.counters["images_made"] = frames * PerFrame;
    state.counters["collection_ns"] = static_cast<double>(collection_ns) / frames;
    state.counters["frame_ns"] = static_cast<double>(frame_ns) / frames;
}
BENCHMARK(BM_CollectionOfNewImagesEachFrame)->Iterations(1)->Unit(benchmark::kSecond);

#if defined(VANTOR_PROGRAM_PATH) && defined(FLIPS_GAME_ELF)
/// The number after `key` in a log line, or -1 when the line has none.
double NumberAfter(std::string_view line, std::string_view key) {
    const size_t at = line.find(key);
    if (at == line.npos) {
        return -1;
    }
    const std::string rest{line.substr(at + key.size(), 24)};
    char* end = nullptr;
    const double value = std::strtod(rest.c_str(), &end);
    return end != rest.c_str() ? value : -1;
}

// A real frame beside the collection's: the flips game (one display buffer flipped every
// frame, directly and through submit-and-flip, at each vertical blank of a 360 Hz refresh,
// no frame rate limit), run through the program as a player runs it for 35 s under the current
// display. The row's time is its mean frame time from the program's "Perf:" lines after the
// first, which takes in the start; collection_ns is what the collection took of each of those
// frames, as the program's own report gives it.
void BM_FlipsGameFrame(benchmark::State& state) {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) {
        state.SkipWithError("no display (DISPLAY is not set)");
        return;
    }
    namespace fs = std::filesystem;
    std::string folder = (fs::temp_directory_path() / "vantor-flips-XXXXXX").string();
    if (!mkdtemp(folder.data())) {
        state.SkipWithError("no temporary folder for the game");
        return;
    }
    const fs::path game = fs::path{folder} / "game";
    std::error_code ec;
    std::string error;
    fs::create_directories(game / "sce_sys", ec);
    if (!ec) {
        fs::copy_file(FLIPS_GAME_ELF, game / "eboot.bin", ec);
    }
    if (!ec) {
        fs::copy_file(Bench::FixturesDir() / "zar" / "param.sfo", game / "sce_sys" / "param.sfo",
                      ec);
    }
    if (ec) {
        error = "the game folder could not be made (VANTOR_FIXTURES_DIR?): " + ec.message();
        state.SkipWithError(error.c_str());
        fs::remove_all(folder, ec);
        return;
    }
    std::vector<double> rates, collection_us;
    for (auto _ : state) {
        const Bench::ProgramRun run = Bench::RunProgram(
            {.args = {"--game", game.string()},
             .settings = "[Display]\ndisplay_mode = Windowed\nwindow_width = 1280\n"
                         "window_height = 720\nfps_limit = 0\nvblank_frequency = 360\n",
             .close_after = std::chrono::seconds{35},
             .on_line = [&](std::string_view line) {
                 if (line.find("Perf: ") == line.npos) {
                     return false;
                 }
                 if (const double rate = NumberAfter(line, "Perf: "); rate > 0 &&
                     line.find(" fps over ") != line.npos) {
                     rates.push_back(rate);
                 }
                 if (const double us = NumberAfter(line, "the texture cache's collection ");
                     us >= 0) {
                     collection_us.push_back(us);
                 }
                 return false;
             }});
        if (run.exit_code != 0) {
            error = "the flips game's run ended with exit code " + std::to_string(run.exit_code);
        } else if (rates.size() < 3 || collection_us.size() < 3) {
            error = "the flips game's run gave " + std::to_string(rates.size()) +
                    " frame-rate lines, not the first and two more";
        }
        if (!error.empty()) {
            break;
        }
        double frame_s = 0, collection = 0;
        for (size_t i = 1; i < rates.size(); ++i) {
            frame_s += 1.0 / rates[i];
        }
        for (size_t i = 1; i < collection_us.size(); ++i) {
            collection += collection_us[i];
        }
        frame_s /= static_cast<double>(rates.size() - 1);
        state.SetIterationTime(frame_s);
        state.counters["frame_ns"] = frame_s * 1e9;
        state.counters["collection_ns"] =
            collection * 1e3 / static_cast<double>(collection_us.size() - 1);
        state.counters["fps"] = 1.0 / frame_s;
    }
    fs::remove_all(folder, ec);
    if (!error.empty()) {
        state.SkipWithError(error.c_str());
    }
}
BENCHMARK(BM_FlipsGameFrame)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
#endif

// The texture quality a sampler miss and a texture decode ask for, on 1 and 4 threads at once
// as the draw workers ask, beside getenv of a set variable on as many threads.
void BM_CurrentTextureQuality(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(CurrentTextureQuality());
    }
}
BENCHMARK(BM_CurrentTextureQuality)->Threads(1)->Threads(4)->UseRealTime();

void BM_Getenv(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(std::getenv("VANTOR_BENCH_SET"));
    }
}
BENCHMARK(BM_Getenv)->Threads(1)->Threads(4)->UseRealTime();

void BM_UnorderedMapFind(benchmark::State& state) {
    std::unordered_map<u64, u32> map;
    std::mt19937_64 random{1};
    for (u32 i = 0; i < 1024; ++i) {
        map.emplace(random(), i);
    }
    const u64 key = map.begin()->first;
    for (auto _ : state) {
        benchmark::DoNotOptimize(map.find(key));
    }
}
BENCHMARK(BM_UnorderedMapFind);

} // namespace

int main(int argc, char** argv) {
    setenv("VANTOR_BENCH_SET", "1", 1); // before any thread
    return Bench::RunWithRatios(
        argc, argv,
        {{"BM_DetileGpu/14/32/real_time", "BM_BufferCopyGpu/real_time"},
         {"BM_DetileGpu/14/32/real_time", "BM_HostMemcpy/real_time"},
         {"BM_DetileGpu/14/32/real_time", "BM_DetileCpuReference/real_time"},
         {"BM_FindImageExactHit", "BM_UnorderedMapFind"},
         {"BM_ReuseBindingHit/1", "BM_UnorderedMapFind"},
         {"BM_ReuseBindingHit/0", "BM_UnorderedMapFind"},
         {"BM_GetSamplerFrontHit", "BM_UnorderedMapFind"},
         {"BM_UpdateSizeCommonBc1/1", "BM_UpdateSizeCommonBc1/0"},
         {"BM_CurrentTextureQuality/real_time/threads:1", "BM_Getenv/real_time/threads:1", 1.0},
         {"BM_CurrentTextureQuality/real_time/threads:4", "BM_Getenv/real_time/threads:4", 1.0},
         // The collection in a real frame: its share of the flips game's frame.
         {.figure = "BM_FlipsGameFrame/iterations:1/manual_time",
          .anchor = "the flips game's frame",
          .anchor_counter = "frame_ns",
          .figure_counter = "collection_ns"},
         // The collection at work on 16 new images a frame, beside the flips game's frame.
         {.figure = "BM_CollectionOfNewImagesEachFrame/iterations:1",
          .anchor = "BM_FlipsGameFrame/iterations:1/manual_time",
          .beside = {"peak_memory_MiB", "budget_MiB", "start_memory_MiB", "peak_image_MiB",
                     "peak_images", "images_made"},
          .figure_counter = "collection_ns"}});
}
