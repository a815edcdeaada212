// The draw pipe's throughput: draw records as the GPU command thread writes them (the fixed
// part, the target hints and k register blocks of eight changed registers each), handed to a
// reader thread that only consumes them, against a memcpy of the same bytes into a ring. The
// index range of a draw's indices against std::minmax_element. With the pipeline programs, one
// full draw recorded through the rasterizer (pipeline lookup, targets, bindings, dynamic state)
// on the CPU device, against a bare vkCmdDraw into the same rendering, and through the command
// thread's entry against the direct call. A CPU copy of guest memory through the rasterizer
// against a memcpy.

#include <algorithm>
#include <array>
#include <chrono>
#include <atomic>
#include <span>
#include <string>
#include <cstring>
#include <string_view>
#include <thread>
#include <memory>
#include <vector>
#include <benchmark/benchmark.h>
#include "ratio_report.h"
#include "render/vulkan/vk_buffer_windows.h"
#include "render/vulkan/vk_draw_pipe.h"
#ifdef PIPELINE_PROGRAMS_DIR
#include "core/platform/irq_controller.h"
#include "render/amdgpu/liverpool.h"
#include "render/fast_paths.h"
#include "render/vulkan/draw_streams.h"
#include "render/vulkan/vk_instance.h"
#include "render/vulkan/vk_platform.h"
#include "render/vulkan/vk_rasterizer.h"
#include "render/vulkan/vk_runtime.h"
#include "render/vulkan/vk_scheduler.h"
#include "common/thread.h"
#endif

namespace {

using Render::Vk::DrawPipe;

u32 RecordBytes(u32 blocks) {
    return 80 + 36 + blocks * (8 + 8 * 4);
}

void BM_DrawPipeRecords(benchmark::State& state) {
    const u32 size = RecordBytes(static_cast<u32>(state.range(0)));
    std::vector<u8> record(size, 0x5A);
    DrawPipe pipe{[](void*, const u8* body, u32 size) { benchmark::DoNotOptimize(body[size - 1]); },
                  nullptr, nullptr};
    for (auto _ : state) {
        u8* body = pipe.Reserve(size);
        std::memcpy(body, record.data(), size);
        pipe.Commit(size);
    }
    pipe.WaitDrained();
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * size);
}
BENCHMARK(BM_DrawPipeRecords)->DenseRange(1, 5)->UseRealTime();

void BM_MemcpyRecords(benchmark::State& state) {
    const u32 size = RecordBytes(static_cast<u32>(state.range(0)));
    std::vector<u8> record(size, 0x5A);
    auto ring = std::make_unique<u8[]>(DrawPipe::RingSize);
    u64 offset = 0;
    for (auto _ : state) {
        if (offset + size > DrawPipe::RingSize) {
            offset = 0;
        }
        std::memcpy(ring.get() + offset, record.data(), size);
        benchmark::DoNotOptimize(ring[offset]);
        offset += (size + 8 + 63) & ~63u;
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * size);
}
BENCHMARK(BM_MemcpyRecords)->DenseRange(1, 5)->UseRealTime();

/// 65,536 indices spread over a range, with a few restart indices among them.
template <typename T>
const std::vector<T>& Indices() {
    static const std::vector<T> indices = [] {
        std::vector<T> v(65536);
        for (std::size_t i = 0; i < v.size(); ++i) {
            v[i] = static_cast<T>((i * 2654435761u >> 8) % 60000 + 100);
        }
        return v;
    }();
    return indices;
}

void BM_IndexRange16(benchmark::State& state) {
    const auto& v = Indices<u16>();
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            Render::Vk::IndexRangeOf(v.data(), static_cast<u32>(v.size()), false, false));
    }
    state.SetItemsProcessed(state.iterations() * v.size());
}
BENCHMARK(BM_IndexRange16);

void BM_MinMaxElement16(benchmark::State& state) {
    const auto& v = Indices<u16>();
    for (auto _ : state) {
        benchmark::DoNotOptimize(std::minmax_element(v.begin(), v.end()));
    }
    state.SetItemsProcessed(state.iterations() * v.size());
}
BENCHMARK(BM_MinMaxElement16);

void BM_IndexRange32(benchmark::State& state) {
    const auto& v = Indices<u32>();
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            Render::Vk::IndexRangeOf(v.data(), static_cast<u32>(v.size()), true, false));
    }
    state.SetItemsProcessed(state.iterations() * v.size());
}
BENCHMARK(BM_IndexRange32);

void BM_MinMaxElement32(benchmark::State& state) {
    const auto& v = Indices<u32>();
    for (auto _ : state) {
        benchmark::DoNotOptimize(std::minmax_element(v.begin(), v.end()));
    }
    state.SetItemsProcessed(state.iterations() * v.size());
}
BENCHMARK(BM_MinMaxElement32);

#ifdef PIPELINE_PROGRAMS_DIR

using namespace Render::Vk;

/// A rasterizer without the draw pipe or recording thread over fake guest memory, its
/// registers set for one triangle into a 64 x 64 target; made once for the program.
struct DrawSetup {
    static constexpr VAddr Base = 0x10'0000'0000;
    static constexpr u64 Bytes = 8 << 20;
    std::vector<u8> guest = std::vector<u8>(Bytes);
    ::Test::FakeGuestMemory memory;
    Platform::IrqController irq;
    Instance* instance = nullptr;
    std::unique_ptr<Scheduler> scheduler;
    std::unique_ptr<Runtime> runtime;
    std::unique_ptr<AmdGpu::Liverpool> gpu;
    std::unique_ptr<Rasterizer> rasterizer;

    /// Everything recorded so far submitted and waited for.
    void Finish() {
        runtime->FlushBarriers();
        scheduler->Wait(scheduler->CurrentTick());
    }

    static const char* Environment(const char* name) {
        return std::string_view{name} == "VANTOR_RECORD_THREAD" ? "0" : nullptr;
    }
    static const char* NoRepeatsEnvironment(const char* name) {
        return std::string_view{name} == "VANTOR_REPEAT_DRAW" ? "0" : Environment(name);
    }
    static void Read(void* context, VAddr address, u8* dst, u64 size) {
        const auto& bytes = static_cast<DrawSetup*>(context)->guest;
        const u64 at = address - Base;
        const u64 n = at < bytes.size() ? std::min<u64>(size, bytes.size() - at) : 0;
        std::memcpy(dst, bytes.data() + at, n);
        std::memset(dst + n, 0, size - n);
    }
    static bool Write(void* context, VAddr address, const u8* src, u64 size) {
        auto& bytes = static_cast<DrawSetup*>(context)->guest;
        const u64 at = address - Base;
        const u64 n = at < bytes.size() ? std::min<u64>(size, bytes.size() - at) : 0;
        std::memcpy(bytes.data() + at, src, n);
        return true;
    }

    /// repeats: the rasterizer records a draw like the one before as a repeat.
    static DrawSetup* Get(bool repeats = false) {
        static DrawSetup* full = Make(false);
        static DrawSetup* repeating = Make(true);
        return repeats ? repeating : full;
    }
    static DrawSetup* Make(bool repeats) {
        return [repeats] {
            std::string why;
            if (!LoadVulkanLoader(&why)) {
                return static_cast<DrawSetup*>(nullptr);
            }
            auto* d = new DrawSetup;
            d->instance = new Instance(WindowSystem::Headless, -1, false, false);
            d->scheduler = std::make_unique<Scheduler>(*d->instance);
            d->runtime = std::make_unique<Runtime>(*d->instance, *d->scheduler);
            d->gpu = std::make_unique<AmdGpu::Liverpool>(d->memory, AmdGpu::LiverpoolConfig{},
                                                         d->irq);
            RasterizerConfig config;
            config.hardware_threads = 4;
            config.guest = {&Read, &Write, d, nullptr};
            config.protect = [](VAddr, u64, bool, bool, bool) {};
            config.protect_thread = false;
            config.environment = repeats ? &Environment : &NoRepeatsEnvironment;
            config.guest_memory = &d->memory;
            config.pipelines.async_compile = false;
            config.pipelines.compiler_threads = 0;
            d->rasterizer = std::make_unique<Rasterizer>(*d->instance, *d->scheduler,
                                                         *d->runtime, d->gpu.get(), config);
            d->rasterizer->PrepareRange(Base, Bytes);
            d->rasterizer->MapMemory(Base, Bytes);
            const VAddr vertices = Base + 0x10000;
            const std::array<f32, 12> positions{-0.8f, -0.8f, 0.5f, 1.0f, 0.8f, -0.8f,
                                                0.5f,  1.0f,  0.0f, 0.8f, 0.5f, 1.0f};
            std::memcpy(d->guest.data() + 0x10000, positions.data(), sizeof(positions));
            ::Test::Pm4Builder dcb;
            SetUpTriangleDraw(dcb, PlaceProgram(d->memory, "vs_fetch_buffer", 0xBE4C0001),
                              PlaceProgram(d->memory, "ps_colour", 0xBE4C0002), vertices,
                              Base + 0x100000, 64);
            // Its draw sets the index count and translates and builds the pipeline.
            dcb.DrawIndexAuto(3);
            d->gpu->SubmitGraphics(d->memory.Place(dcb.Words()), {});
            while (d->gpu->NumPendingSubmissions() != 0 || d->gpu->NumPendingCommands() != 0) {
                std::this_thread::yield();
            }
            d->Finish();
            return d;
        }();
    }
};

/// The rasterizer's whole path for one draw whose pipeline and targets are known (repeats
/// off); with repeats on, the same draw again and again is recorded as a repeat. Without the
/// fast paths every draw also builds its attachments in full (no render-state memo).
void BM_FullDraw(benchmark::State& state, bool repeats, bool fast_paths) {
    DrawSetup* d = DrawSetup::Get(repeats);
    if (!d) {
        state.SkipWithError("no Vulkan device");
        return;
    }
    const u64 before = d->rasterizer->DrawsRecorded();
    Render::fast_paths_enabled.store(fast_paths);
    for (auto _ : state) {
        d->rasterizer->DrawNow(false, 0);
    }
    Render::fast_paths_enabled.store(true);
    if (d->rasterizer->DrawsRecorded() - before != static_cast<u64>(state.iterations())) {
        state.SkipWithError(d->rasterizer->LastSkipReason().c_str());
    }
    d->Finish();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_FullDraw, full, false, true)->Iterations(20000);
BENCHMARK_CAPTURE(BM_FullDraw, full_without_fast_paths, false, false)->Iterations(20000);
BENCHMARK_CAPTURE(BM_FullDraw, repeat, true, true)->Iterations(20000);

/// The same full draw through the entry the command thread calls: without the draw pipe it is
/// recorded there and then, with the map mutex held, so that no unmap or CPU-write
/// invalidation meets its lookups.
void BM_EntryDraw(benchmark::State& state) {
    DrawSetup* d = DrawSetup::Get();
    if (!d) {
        state.SkipWithError("no Vulkan device");
        return;
    }
    const u64 before = d->rasterizer->DrawsRecorded();
    for (auto _ : state) {
        d->rasterizer->Draw(false, 0);
    }
    if (d->rasterizer->DrawsRecorded() - before != static_cast<u64>(state.iterations())) {
        state.SkipWithError(d->rasterizer->LastSkipReason().c_str());
    }
    d->Finish();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EntryDraw)->Iterations(20000);

/// vkCmdDraw alone into the rendering the rasterizer left open, its pipeline bound.
void BM_BareDraw(benchmark::State& state) {
    DrawSetup* d = DrawSetup::Get();
    if (!d) {
        state.SkipWithError("no Vulkan device");
        return;
    }
    d->rasterizer->DrawNow(false, 0);
    const VkCommandBuffer cmd = d->scheduler->CommandBuffer();
    for (auto _ : state) {
        Dispatch().vkCmdDraw(cmd, 3, 1, 0, 0);
    }
    d->Finish();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareDraw)->Iterations(20000);

/// A copy of guest memory the GPU never wrote, done by the CPU in guest memory (from 64 KiB on
/// over the copy pool, which splits copies of more than 2 MiB), against one memcpy of the same
/// bytes.
void BM_CpuCopy(benchmark::State& state) {
    DrawSetup* d = DrawSetup::Get();
    if (!d) {
        state.SkipWithError("no Vulkan device");
        return;
    }
    const u32 size = static_cast<u32>(state.range(0));
    const VAddr src = DrawSetup::Base + 0x200000;
    const VAddr dst = DrawSetup::Base + 0x400000;
    const u64 skipped = d->rasterizer->SkippedDraws();
    for (auto _ : state) {
        d->rasterizer->InlineData(dst, src, size, false, false);
    }
    if (d->rasterizer->SkippedDraws() != skipped) {
        state.SkipWithError("the copies were skipped");
    }
    state.SetBytesProcessed(state.iterations() * size);
}
BENCHMARK(BM_CpuCopy)->Arg(0xFFFF)->Arg(1 << 20)->Arg(3 << 20)->UseRealTime();

void BM_CpuCopyMemcpy(benchmark::State& state) {
    // The same offsets in memory of the guest's size.
    const u64 size = static_cast<u64>(state.range(0));
    std::vector<u8> guest(DrawSetup::Bytes, 0x5A);
    for (auto _ : state) {
        std::memcpy(guest.data() + 0x400000, guest.data() + 0x200000, size);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * size);
}
BENCHMARK(BM_CpuCopyMemcpy)->Arg(0xFFFF)->Arg(1 << 20)->Arg(3 << 20)->UseRealTime();

/// A rasterizer with the draw pipe, the recording thread and `workers` draw workers, and a
/// stream of 4,096 draws, each of which takes its vertices from another of eight buffers than
/// the draw before it: every draw binds its vertex stage's buffer again.
struct RunSetup {
    static constexpr u32 Draws = 4096;
    std::unique_ptr<DrawSetup> d;
    std::span<const u32> stream;
    std::atomic<bool> open{false};

    static const char* Environment(const char* name);
    static inline u32 workers_asked = 0;

    static RunSetup* Get(u32 workers) {
        static std::array<RunSetup*, 8> made{};
        if (!made[workers]) {
            made[workers] = Make(workers);
        }
        return made[workers];
    }
    static RunSetup* Make(u32 workers) {
        std::string why;
        if (!LoadVulkanLoader(&why)) {
            return nullptr;
        }
        auto* r = new RunSetup;
        r->d = std::make_unique<DrawSetup>();
        DrawSetup& d = *r->d;
        d.instance = new Instance(WindowSystem::Headless, -1, false, false);
        d.scheduler = std::make_unique<Scheduler>(*d.instance);
        d.runtime = std::make_unique<Runtime>(*d.instance, *d.scheduler);
        d.gpu = std::make_unique<AmdGpu::Liverpool>(d.memory, AmdGpu::LiverpoolConfig{}, d.irq);
        RasterizerConfig config;
        config.hardware_threads = 16;
        config.guest = {&DrawSetup::Read, &DrawSetup::Write, &d, nullptr};
        config.protect = [](VAddr, u64, bool, bool, bool) {};
        config.protect_thread = false;
        workers_asked = workers;
        config.environment = &Environment;
        config.guest_memory = &d.memory;
        config.pipelines.async_compile = false;
        config.pipelines.compiler_threads = 0;
        // The shaders are translated in place, once, by the first pass: the draws are still
        // looked up ahead, which the draw workers' runs need.
        config.look_up_ahead_in_place = true;
        d.rasterizer = std::make_unique<Rasterizer>(*d.instance, *d.scheduler, *d.runtime,
                                                    d.gpu.get(), config);
        d.rasterizer->PrepareRange(DrawSetup::Base, DrawSetup::Bytes);
        d.rasterizer->MapMemory(DrawSetup::Base, DrawSetup::Bytes);
        const VAddr vertices = DrawSetup::Base + 0x10000;
        constexpr u32 Shapes = 8;
        for (u32 k = 0; k < Shapes; ++k) {
            const f32 x = -0.8f + 0.1f * static_cast<f32>(k);
            const std::array<f32, 12> positions{x,   -0.8f, 0.5f, 1.0f, 0.8f, -0.8f,
                                                0.5f, 1.0f,  0.0f, 0.8f, 0.5f, 1.0f};
            std::memcpy(d.guest.data() + 0x10000 + 64 * k, positions.data(), sizeof(positions));
        }
        ::Test::Pm4Builder dcb;
        SetUpTriangleDraw(dcb, PlaceProgram(d.memory, "vs_fetch_buffer", 0xBE4C0011),
                          PlaceProgram(d.memory, "ps_colour", 0xBE4C0012), vertices,
                          DrawSetup::Base + 0x100000, 64);
        for (u32 i = 0; i < Draws; ++i) {
            const VAddr at = vertices + 64 * (i % Shapes);
            dcb.SetShReg(AmdGpu::Regs::SPI_SHADER_USER_DATA_VS_0 + 4 - AmdGpu::Regs::ShBase,
                         {static_cast<u32>(at), static_cast<u32>(at >> 32) | 16u << 16});
            dcb.DrawIndexAuto(3);
        }
        r->stream = d.memory.Place(dcb.Words());
        // The first pass translates the shaders and builds the pipeline.
        r->Pass();
        return r;
    }

    /// The stream through the command processor, then, with every record in the pipe, the
    /// draw thread's replay of it; returns the replay's time in ns.
    s64 Pass() {
        DrawSetup& s = *d;
        open.store(false);
        // The gate holds the draw thread until the command thread has written every record,
        // so that each pass is the same 4,096-draw stretch for the run planner.
        s.rasterizer->EnqueueToDrawPipe(
            [](void* context, const u8*, u32, u32) {
                auto& gate = *static_cast<std::atomic<bool>*>(context);
                while (!gate.load(std::memory_order_acquire)) {
                    std::this_thread::yield();
                }
            },
            &open, nullptr, 0, 0);
        const u64 before = s.rasterizer->DrawPipeWritePos();
        s.gpu->SubmitGraphics(stream, {});
        // The command thread has written every record when the pipe stops growing: it then
        // waits for the pipe at the submission's end.
        for (u64 seen = before, stable = 0; stable < 20;) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
            const u64 now = s.rasterizer->DrawPipeWritePos();
            stable = now == seen && now != before ? stable + 1 : 0;
            seen = now;
        }
        const s64 start = Common::SteadyNowNs();
        open.store(true, std::memory_order_release);
        s.rasterizer->WaitDrawPipeDrained();
        const s64 ns = Common::SteadyNowNs() - start;
        while (s.gpu->NumPendingSubmissions() != 0 || s.gpu->NumPendingCommands() != 0) {
            std::this_thread::yield();
        }
        {
            const auto lock = s.rasterizer->LockForHostRecording();
            s.Finish();
        }
        return ns;
    }
};

const char* RunSetup::Environment(const char* name) {
    static const std::array<std::string, 8> counts{"0", "1", "2", "3", "4", "5", "6", "7"};
    if (std::string_view{name} == "VANTOR_DRAW_WORKERS") {
        return counts[workers_asked].c_str();
    }
    return nullptr;
}

/// 4,096 draws that bind their vertex buffer through the draw pipe: the draw thread alone (0),
/// or splitting the run with 1, 4 or 7 draw workers, whose parts bind the buffers. The replay's
/// time, the recording thread's and the GPU's left out.
void BM_DrawWorkerRun(benchmark::State& state) {
    RunSetup* r = RunSetup::Get(static_cast<u32>(state.range(0)));
    if (!r) {
        state.SkipWithError("no Vulkan device");
        return;
    }
    const u32 workers = static_cast<u32>(state.range(0));
    if (r->d->rasterizer->DrawWorkerCount() != workers) {
        state.SkipWithError("the draw workers did not start");
        return;
    }
    const u64 before = r->d->rasterizer->DrawsRecorded();
    const u64 by_parts = r->d->rasterizer->GetDrawWorkerStats().draws_by_parts;
    for (auto _ : state) {
        state.SetIterationTime(static_cast<double>(r->Pass()) * 1e-9);
    }
    if (r->d->rasterizer->DrawsRecorded() - before !=
        static_cast<u64>(state.iterations()) * RunSetup::Draws) {
        state.SkipWithError("not every draw was recorded");
    }
    const auto& runs = r->d->rasterizer->GetDrawWorkerStats();
    if (workers != 0 && runs.draws_by_parts == by_parts) {
        state.SkipWithError("no draw was recorded on a part");
    }
    state.counters["draws_by_parts"] = static_cast<double>(runs.draws_by_parts);
    state.counters["rebound_on_parts"] = static_cast<double>(runs.rebound_on_parts);
    state.SetItemsProcessed(state.iterations() * RunSetup::Draws);
}
BENCHMARK(BM_DrawWorkerRun)->Arg(0)->Arg(1)->Arg(4)->Arg(7)->Iterations(30)->UseManualTime();

#endif

} // namespace

int main(int argc, char** argv) {
    std::vector<Bench::RatioPair> pairs;
    for (int k = 1; k <= 5; ++k) {
        pairs.push_back({"BM_DrawPipeRecords/" + std::to_string(k) + "/real_time",
                         "BM_MemcpyRecords/" + std::to_string(k) + "/real_time"});
    }
    pairs.push_back({"BM_IndexRange16", "BM_MinMaxElement16"});
    pairs.push_back({"BM_IndexRange32", "BM_MinMaxElement32"});
    pairs.push_back({"BM_FullDraw/full/iterations:20000", "BM_BareDraw/iterations:20000"});
    pairs.push_back({"BM_FullDraw/full_without_fast_paths/iterations:20000",
                     "BM_BareDraw/iterations:20000"});
    pairs.push_back({"BM_FullDraw/repeat/iterations:20000", "BM_BareDraw/iterations:20000"});
    pairs.push_back({"BM_EntryDraw/iterations:20000", "BM_FullDraw/full/iterations:20000"});
    for (const char* size : {"65535", "1048576", "3145728"}) {
        pairs.push_back({std::string{"BM_CpuCopy/"} + size + "/real_time",
                         std::string{"BM_CpuCopyMemcpy/"} + size + "/real_time"});
    }
    for (const char* workers : {"1", "4", "7"}) {
        pairs.push_back({std::string{"BM_DrawWorkerRun/"} + workers +
                             "/iterations:30/manual_time",
                         "BM_DrawWorkerRun/0/iterations:30/manual_time"});
    }
    return Bench::RunWithRatios(argc, argv, pairs);
}
