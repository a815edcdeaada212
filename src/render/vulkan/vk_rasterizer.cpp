// The rasterizer's life: switches, construction in its fixed order, the draw pipe's writer and
// record handler, the memory-map mutex. Memory notifications are in vk_rasterizer_memory.cpp.

#include "render/vulkan/vk_rasterizer.h"
#include "render/vulkan/vk_rasterizer_hooks.h"
#include "render/vulkan/game_textures/game_textures.h"
#include "render/vulkan/host_passes/host_pass_registry.h"
#include "render/vulkan/host_passes/native_compute.h"
#include "render/vulkan/host_passes/pass_pipeline.h"

#include "common/ab_variant.h"
#include "common/assert.h"
#include "common/env_switch.h"
#include "common/host/thread.h"
#include "common/logging/log.h"
#include "common/perf.h"
#include "common/perf_counters.h"
#include "common/sampler.h"
#include "common/thread.h"
#include "core/debug_state.h"
#include "core/libraries/gnmdriver/submit_spin.h"
#include "core/memory.h"
#include "render/amdgpu/liverpool.h"
#include "render/buffer_cache/fault_manager.h"
#include "render/fast_paths.h"
#include "render/start_times.h"
#include "render/vulkan/vk_device_lost.h"
#include "render/vulkan/vk_draw_record.h"
#include "render/vulkan/vk_host_import.h"
#include "render/vulkan/vk_instance.h"
#include "render/vulkan/vk_runtime.h"
#include "render/vulkan/vk_scheduler.h"
#include <bit>
#include <chrono>
#include <cstring>
#include <thread>
#include <x86intrin.h>

namespace Render::Vk {

namespace {

thread_local RasterizerThread t_thread;

constexpr u32 NumGroups = AmdGpu::DirtyRegisters::NumGroups;
constexpr u32 NumGroupWords = NumGroups / 64;
using DrawRecords::ComputeStateBytes;
using DrawRecords::FixedBytes;
using DrawRecords::HintBytes;
using DrawRecords::RecordHeader;
constexpr u32 TaskHeaderBytes = 96;
/// The largest register-delta entry: block index, mask and 32 values.
constexpr u32 MaxDeltaEntry = 8 + 32 * 4;

/// The fixed part of a task record; the payload follows.
struct TaskHeader {
    u32 kind;
    u32 reserved;
    void* context;
    u8 zero[64];
    AmdGpu::DrawPipeCallback function;
    u32 argument;
    u32 payload_size;
};
static_assert(sizeof(TaskHeader) == TaskHeaderBytes);
static_assert(offsetof(TaskHeader, function) == 80);

/// The pipeline slot of a compute pipeline's one stage.
constexpr u32 ComputePipelineSlot = 5;

/// The pipeline a record names, as the pipeline its kind looks up.
const Pipeline* RecordPipeline(u32 kind, u64 pipeline) {
    if (kind == static_cast<u32>(DrawRecordKind::Dispatch)) {
        return reinterpret_cast<const ComputePipeline*>(pipeline);
    }
    return reinterpret_cast<const GraphicsPipeline*>(pipeline);
}

/// The stages of a pipeline looked up ahead that have shader information, by stage-record
/// index: the five graphics slots in order, or the compute stage as 0.
struct AheadStageInfos {
    std::array<const Shader::Info*, DrawRecords::GraphicsStageRecords> infos{};
};
AheadStageInfos StagesOf(DrawRecordKind kind, const void* ahead) {
    AheadStageInfos stages;
    if (!ahead) {
        return stages;
    }
    const Pipeline* pipeline =
        RecordPipeline(static_cast<u32>(kind), reinterpret_cast<u64>(ahead));
    if (kind == DrawRecordKind::Dispatch) {
        stages.infos[0] = pipeline->Stage(ComputePipelineSlot);
    } else {
        for (u32 s = 0; s < DrawRecords::GraphicsStageRecords; ++s) {
            stages.infos[s] = pipeline->Stage(s);
        }
    }
    return stages;
}

bool OnUnlessZero(const char* value, bool fallback = true) {
    return value ? value[0] != '0' : fallback;
}
bool OffUnlessOne(const char* value) {
    return value && value[0] == '1';
}
std::optional<s64> Integer(const char* value) {
    if (!value) {
        return std::nullopt;
    }
    return std::strtol(value, nullptr, 10);
}

} // namespace

RasterizerThread& CurrentRasterizerThread() {
    return t_thread;
}

MapLock::MapLock(std::mutex& mutex) : held{&mutex} {
    mutex.lock();
    t_thread.map_held = &mutex;
}

MapLock& MapLock::operator=(MapLock&& other) noexcept {
    if (this != &other) {
        unlock();
        held = std::exchange(other.held, nullptr);
    }
    return *this;
}

void MapLock::unlock() {
    if (!held) {
        return;
    }
    t_thread.map_held = nullptr;
    std::exchange(held, nullptr)->unlock();
}

const char* RasterizerSwitches::Environment(const char* name) {
    return Common::GetEnvSwitchText(name);
}

RasterizerSwitches RasterizerSwitches::Read(Lookup lookup) {
    RasterizerSwitches s;
    const auto on = [&](const char* name) { return OnUnlessZero(lookup(name)); };
    s.buffer_windows = on("VANTOR_BUFFER_WINDOWS");
    if (const char* dump = lookup("VANTOR_DLSS_DUMP")) {
        s.dlss_dump = dump;
    }
    s.shadow_cull = Integer(lookup("VANTOR_SHADOW_CULL")).value_or(0);
    s.shadow_cull_cascade = Integer(lookup("VANTOR_SHADOW_CULL_CASCADE")).value_or(2);
    s.shadow_cull_middle = OffUnlessOne(lookup("VANTOR_SHADOW_CULL_MIDDLE"));
    s.reflection_cull = Integer(lookup("VANTOR_REFLECTION_CULL")).value_or(0);
    s.resource_rebind = on("VANTOR_RESOURCE_REBIND");
    s.repeat_rebind_all = on("VANTOR_REPEAT_REBIND_ALL");
    s.repeat_lookup = on("VANTOR_REPEAT_LOOKUP");
    s.repeat_partial = on("VANTOR_REPEAT_PARTIAL");
    s.repeat_huge_partial = on("VANTOR_REPEAT_HUGE_PARTIAL");
    s.repeat_draw = on("VANTOR_REPEAT_DRAW");
    s.repeat_timing = OffUnlessOne(lookup("VANTOR_REPEAT_TIMING"));
    s.worker_desc_sets = on("VANTOR_WORKER_DESC_SETS");
    s.stretch_any_pipeline = on("VANTOR_STRETCH_ANY_PIPELINE");
    s.resumable_parts = on("VANTOR_RESUMABLE_PARTS");
    s.huge_worker_windows = on("VANTOR_HUGE_WORKER_WINDOWS");
    s.worker_syncs = on("VANTOR_WORKER_SYNCS");
    s.worker_depth_subset = on("VANTOR_WORKER_DEPTH_SUBSET");
    if (const auto quarters = Integer(lookup("VANTOR_OWN_PART_QUARTERS")); quarters.value_or(0)) {
        // Compared unsigned: a negative value counts as the largest.
        s.own_part_weight = 4 * static_cast<u32>(std::min<u64>(static_cast<u64>(*quarters), 16));
        s.adapt_own_part = false;
    }
    s.draw_pipe = on("VANTOR_DRAW_PIPE");
    s.ordered_tasks = on("VANTOR_ORDERED_TASKS");
    s.front_lookup = on("VANTOR_FRONT_LOOKUP");
    s.unordered_dispatch = on("VANTOR_UNORDERED_DISPATCH");
    s.full_barriers = OffUnlessOne(lookup("VANTOR_FULL_BARRIERS"));
    s.record_thread = on("VANTOR_RECORD_THREAD");
    if (const auto workers = Integer(lookup("VANTOR_DRAW_WORKERS")); workers.value_or(0)) {
        s.draw_workers = static_cast<u32>(std::min<u64>(static_cast<u64>(*workers), 7));
    }
    s.gpu_profile = OffUnlessOne(lookup("VANTOR_GPU_PROFILE"));
    return s;
}

Rasterizer::Rasterizer(const Instance& instance_, Scheduler& scheduler_, Runtime& runtime_,
                       AmdGpu::Liverpool* liverpool_, RasterizerConfig config_)
    : instance{instance_}, scheduler{scheduler_}, runtime{runtime_}, liverpool{liverpool_},
      config{std::move(config_)} {
    ASSERT(liverpool != nullptr);
    StartTimes times{"rasterizer"};
    page_manager =
        std::make_unique<PageManager>(&page_host, config.protect, config.protect_thread);
    BufferCache::Options cache_options;
    cache_options.readbacks_mode = config.readbacks_mode;
    cache_options.arena_budget = config.arena_budget;
    cache_options.guest = config.guest;
    cache_options.liverpool = liverpool;
    buffer_cache = std::make_unique<BufferCache>(instance, scheduler, runtime, *page_manager,
                                                 std::move(cache_options));
    times.Mark("buffer cache");
    if (config.guest_memory) {
        PipelineCacheConfig pipelines = config.pipelines;
        if (pipelines.host_pass_shader == nullptr) {
            pipelines.host_pass_shader = &IsHostPassShader;
        }
        pipeline_cache = std::make_unique<PipelineCache>(instance, scheduler, *config.guest_memory,
                                                         BufferCache::BlockBits, pipelines);
    }
    times.Mark("pipeline cache");
    texture_cache = std::make_unique<TextureCache>(instance, scheduler, runtime, *buffer_cache,
                                                   *page_manager, config.readback_linear_images,
                                                   config.texture_replacer);
    times.Mark("texture cache");
    switches = RasterizerSwitches::Read(config.environment);
    discard_vertex_shader = DiscardVertexShaderHash();
    instance.LogVramAt("buffers and caches made");

    const u32 hardware_threads =
        config.hardware_threads ? config.hardware_threads : std::thread::hardware_concurrency();
    if (switches.draw_pipe && hardware_threads >= 8 && !config.host_markers) {
        replay_regs = std::make_unique<AmdGpu::RegisterFile>();
        sent_regs = std::make_unique<u32[]>(AmdGpu::Regs::NumRegs);
        *replay_regs = liverpool->regs;
        std::memcpy(sent_regs.get(), liverpool->regs.reg.data(), AmdGpu::Regs::NumRegs * 4);
        replay_colour_hints = liverpool->color_hints;
        replay_depth_hint = liverpool->depth_hint;
        replay_view = {replay_regs->reg.data(), replay_compute.data(), replay_colour_hints.data(),
                       &replay_depth_hint};
        // The first record compares every block.
        AmdGpu::DirtyRegisters& dirty = liverpool->dirty;
        dirty.bits.fill(~u64{0});
        ++dirty.changed;
        ++dirty.changed_non_ds;
        ++dirty.changed_run;
        dirty.last_reg = 0;
        pipe = std::make_unique<DrawPipe>(&HandleDrawRecord, &OnDrawPipeIdle, this, [] {
            Common::SetCurrentThreadName("VantorEmberlin:DrawRecorder");
            Common::Sampler::Add("draw");
            Common::Host::RaiseCurrentThreadPriority();
            Common::PinCurrentThreadToPerformanceCores();
            Common::SpreadCurrentThread(0);
            SetCheckpointSource(CheckpointSourceDrawRecorder);
            AmdGpu::OnDrawRecorderThread = true;
            t_thread.draw_thread = true;
            t_thread.slot = 0;
        });
        ordered_tasks = switches.ordered_tasks;
        reg_delta_ab = Common::IsAbVariant("reg_delta");
        // Pipelines are looked up on the GPU command thread as the draws are written, so that
        // the draw thread (and the runs of draws it plans) find them in the records; not when
        // new shaders would be translated there, holding up the command stream.
        const bool in_place = pipeline_cache && !pipeline_cache->TranslatesOnThreads() &&
                              !config.look_up_ahead_in_place;
        front_lookup = switches.front_lookup && pipeline_cache != nullptr && !in_place;
        if (switches.front_lookup && in_place) {
            LOG_WARNING(Render_Vulkan,
                        "Pipelines not looked up ahead: shaders are translated in place");
        }
        if (pipeline_cache) {
            pipeline_cache->SetFrontLookup(front_lookup);
        }
    }
    LOG_INFO(Render_Vulkan, "Draw pipeline: {}{}{}", pipe ? "on" : "off",
             pipe ? (ordered_tasks ? ", fences in order" : ", fences drain") : "",
             front_lookup ? ", pipelines looked up ahead" : "");
    LOG_INFO(Render_Vulkan, "Barriers between dispatches the game left unordered: {}",
             switches.unordered_dispatch ? "skipped" : "kept");
    if (switches.full_barriers) {
        LOG_WARNING(Render_Vulkan, "Full barrier after every dispatch (VANTOR_FULL_BARRIERS)");
    }
    // The detail the PC settings chose, else the switches'.
    const CullSettings cull =
        CurrentCullSettings(switches.shadow_cull, switches.reflection_cull,
                            switches.shadow_cull_cascade, switches.shadow_cull_middle);
    if (cull.shadow_threshold != 0) {
        LOG_INFO(Render_Vulkan,
                 "Shadow detail: opaque casters under {} triangles left out of shadow cascades "
                 "from the {} on",
                 cull.shadow_threshold, switches.shadow_cull_cascade + 1);
    } else {
        LOG_INFO(Render_Vulkan, "Shadow detail: full");
    }
    if (cull.reflection_threshold != 0) {
        LOG_INFO(Render_Vulkan, "Reflection detail: objects under {} triangles left out",
                 cull.reflection_threshold);
    } else {
        LOG_INFO(Render_Vulkan, "Reflection detail: full");
    }
    if (switches.record_thread) {
        scheduler.EnableRecordingThread();
    }
    LOG_INFO(Render_Vulkan, "Vulkan commands recorded {}",
             switches.record_thread ? "on a thread of their own"
             : pipe                 ? "on the draw recording thread"
                                    : "on the GPU command thread");
    if (!config.null_gpu) {
        liverpool->BindRasterizer(this);
    }
    if (config.memory) {
        config.memory->SetObserver(this);
    }
    // Pending sparse binds make the submission synchronous, so the hook binds with the queue's
    // mutex held.
    scheduler.InstallHooks(
        [this](SubmitInfo& info) {
            runtime.FlushBarriers();
            buffer_cache->SubmitPendingArenaBinds(info);
        },
        [this] { return buffer_cache->HasPendingArenaBinds(); });
    StartDrawWorkers(hardware_threads);
    times.Mark("draw threads and the rest");
    times.Log();
}

Rasterizer::~Rasterizer() {
    // The game's threads may run on and write the pages the caches watch: the watches go
    // first, so that from here on such a write neither faults nor reaches the caches (the
    // page manager's host) that go below.
    page_manager->DropWatches();
    // Producers first: nothing new reaches the pipe or the caches, then the pipe's thread
    // and the readback writer end, the GPU finishes what was recorded, then the caches go.
    if (config.memory) {
        config.memory->SetObserver(nullptr);
    }
    if (!config.null_gpu) {
        liverpool->BindRasterizer(nullptr);
    }
    pipe.reset();
    // The draw-recording thread, the workers' one user, has ended: the workers go next.
    workers.reset();
    buffer_cache->Stop();
    // What the draws and dispatches recorded names this rasterizer's pipelines, buffers and
    // images: it goes to the GPU (through the pre-submit hook, which binds the arenas' pending
    // pages) and is waited for before any of them goes.
    runtime.FlushBarriers();
    scheduler.Wait(scheduler.CurrentTick());
    // Every list handed over was replayed by the scheduler's recording thread by now.
    for (const auto& part : run_parts) {
        part->Release();
    }
    run_parts.clear();
    scheduler.InstallHooks({}, {});
    // The host passes' pipelines and target copies were made on this device.
    HostPasses::ReleaseState();
    ReleaseNativeComputePipelines();
    GameTextures::Release();
    pipeline_cache.reset();
    texture_cache.reset();
    buffer_cache.reset();
    page_manager.reset();
    // The caches handed the objects the GPU may still have used to the scheduler's deferred
    // deletions: the GPU is idle, so they go now rather than after some later submission.
    scheduler.Wait(scheduler.CurrentTick());
    scheduler.RunCompletedOperations();
}

// ---- The draw pipe's writer (GPU command thread) ----

void Rasterizer::Draw(bool indexed, u32 index_offset) {
    if (pipe && !t_thread.draw_thread) {
        const GraphicsPipeline* ahead = nullptr;
        bool not_ready = false;
        if (front_lookup && FrontLookupPasses() &&
            liverpool->regs[AmdGpu::Regs::VGT_NUM_INDICES] != 0) {
            ahead = LookUpAhead(nullptr, not_ready);
        }
        if (not_ready) {
            // Its shaders or its pipeline are still being made: the draw is not made. One that
            // cannot be made at all goes on, for the draw thread to note why it is skipped.
            ++dropped_ahead;
            return;
        }
        PostDrawRecord(DrawRecordKind::Draw, indexed, index_offset, nullptr, front_lookup, ahead);
        return;
    }
    const MapLock recording = LockForOwnRecord();
    ReplayDraw(indexed, index_offset, nullptr);
}

void Rasterizer::DrawIndirect(bool indexed, VAddr arg_base, u32 offset, u32 stride,
                              u32 max_count, VAddr count_addr, u16 base_vertex_reg,
                              u16 start_instance_reg) {
    const IndirectArgs args{arg_base,  count_addr,      offset,
                            stride,    max_count,       base_vertex_reg,
                            start_instance_reg};
    if (pipe && !t_thread.draw_thread) {
        const GraphicsPipeline* ahead = nullptr;
        bool not_ready = false;
        if (front_lookup && FrontLookupPasses()) {
            ahead = LookUpAhead(&args, not_ready);
        }
        if (not_ready) {
            ++dropped_ahead;
            return;
        }
        PostDrawRecord(DrawRecordKind::DrawIndirect, indexed, 0, &args, front_lookup, ahead);
        return;
    }
    const MapLock recording = LockForOwnRecord();
    ReplayDraw(indexed, 0, &args);
}

void Rasterizer::DispatchDirect() {
    if (pipe && !t_thread.draw_thread) {
        const ComputePipeline* ahead = nullptr;
        bool not_ready = false;
        if (front_lookup) {
            ahead = LookUpComputeAhead(not_ready);
        }
        if (not_ready) {
            ++dropped_ahead;
            return;
        }
        PostDrawRecord(DrawRecordKind::Dispatch, 0, 0, nullptr, front_lookup, ahead);
        return;
    }
    const MapLock recording = LockForOwnRecord();
    ReplayDispatch(nullptr);
}

void Rasterizer::DispatchIndirect(VAddr address, u32 offset, u32 size) {
    // The GPU reads the group counts, so the dispatch is recorded here and now. The command
    // processor drains the pipe before the packet (it is not one of the packets that travel
    // beside the draws): what the pipe held is recorded first. The map mutex, which the draw
    // thread gives up once the pipe runs empty, keeps an unmap and the presenter's recording
    // off the caches and the command buffer until the dispatch is recorded; the draw thread
    // takes it back with its next record.
    const IndirectArgs args{address, 0, offset, size, 1, 0, 0};
    const auto recording = LockForHostRecording();
    // The command thread binds user data through its own slot, as its lookups ahead do.
    const bool own_slot = pipe && front_lookup && !t_thread.draw_thread;
    const u32 saved_slot = Shader::CurrentUserDataSlot();
    if (own_slot) {
        Shader::SetCurrentUserDataSlot(DrawRecords::AheadUserDataSlot);
    }
    if (pipe) {
        timing.CloseDrawSpan();
    }
    ReplayDispatch(&args);
    Shader::SetCurrentUserDataSlot(saved_slot);
}

void Rasterizer::PostDrawRecord(DrawRecordKind kind, u32 arg0, u32 arg1,
                                const IndirectArgs* indirect, bool looked_up,
                                const void* ahead) {
    AmdGpu::DirtyRegisters& dirty = liverpool->dirty;
    u32 dirty_blocks = 0;
    for (const u64 word : dirty.bits) {
        dirty_blocks += std::popcount(word);
    }
    // The user data the lookup ahead gave each stage of the pipeline, through this thread's
    // lookup slot.
    const AheadStageInfos stages = StagesOf(kind, ahead);
    u32 stage_bytes = 0;
    for (const Shader::Info* info : stages.infos) {
        if (info) {
            const Shader::UserDataSlot& slot = info->user_data[DrawRecords::AheadUserDataSlot];
            stage_bytes += DrawRecords::StageRecordBytes(
                static_cast<u32>(slot.user_data.size()),
                static_cast<u32>(slot.flat_user_data.size()));
        }
    }
    ASSERT_MSG((indirect != nullptr) == (kind == DrawRecordKind::DrawIndirect),
               "A draw pipe record of kind {} {} an argument record", static_cast<u32>(kind),
               indirect ? "with" : "without");
    ++traffic.records;
    const u32 state_bytes = DrawRecords::StateBytes(static_cast<u32>(kind));
    u8* const body =
        pipe->Reserve(FixedBytes + state_bytes + MaxDeltaEntry * dirty_blocks + stage_bytes);

    u8* out = body + FixedBytes;
    const u32 queue = static_cast<u32>(std::max(liverpool->VisitedQueue(), 0));
    if (kind == DrawRecordKind::Dispatch) {
        std::memcpy(out, liverpool->ComputeRegs(queue).data(), ComputeStateBytes);
        out += ComputeStateBytes;
    } else {
        std::memcpy(out, liverpool->color_hints.data(), 32);
        std::memcpy(out + 32, &liverpool->depth_hint, 4);
        out += HintBytes;
    }
    // An indirect draw's argument record follows its state.
    if (indirect) {
        std::memcpy(out, indirect, 32);
        out += 32;
    }
    u8* const delta_start = out;
    const u32* live = liverpool->regs.reg.data();
    // In the A/B windows that leave the comparison out, a dirty block travels whole.
    const bool compare =
        !reg_delta_ab || !Common::Perf::AbOffWindow.load(std::memory_order_relaxed);
    u32 written_blocks = 0;
    for (u32 w = 0; w < NumGroupWords; ++w) {
        for (u64 bits = std::exchange(dirty.bits[w], 0); bits != 0; bits &= bits - 1) {
            const u32 block = w * 64 + static_cast<u32>(std::countr_zero(bits));
            const u32 first = block * 32;
            u32 mask = compare ? 0 : ~0u;
            for (u32 k = 0; compare && k < 32; ++k) {
                mask |= u32{live[first + k] != sent_regs[first + k]} << k;
            }
            if (mask == 0) {
                continue;
            }
            std::memcpy(out, &block, 4);
            std::memcpy(out + 4, &mask, 4);
            out += 8;
            for (u32 m = mask; m != 0; m &= m - 1) {
                const u32 reg = first + static_cast<u32>(std::countr_zero(m));
                sent_regs[reg] = live[reg];
                std::memcpy(out, &live[reg], 4);
                out += 4;
            }
            ++written_blocks;
        }
    }
    const u32 delta_bytes = static_cast<u32>(out - delta_start);
    u16 stage_records = 0;
    for (u32 s = 0; s < stages.infos.size(); ++s) {
        const Shader::Info* info = stages.infos[s];
        if (!info) {
            continue;
        }
        const Shader::UserDataSlot& slot = info->user_data[DrawRecords::AheadUserDataSlot];
        const DrawRecords::StageRecordHeader stage{
            .stage = s,
            .user_data_count = static_cast<u32>(slot.user_data.size()),
            .flat_count = static_cast<u32>(slot.flat_user_data.size()),
            .reserved = 0,
            .base_address = slot.base_address,
        };
        std::memcpy(out, &stage, sizeof(stage));
        out += sizeof(stage);
        if (!slot.user_data.empty()) {
            std::memcpy(out, slot.user_data.data(), slot.user_data.size_bytes());
            out += slot.user_data.size_bytes();
        }
        if (!slot.flat_user_data.empty()) {
            std::memcpy(out, slot.flat_user_data.data(), slot.flat_user_data.size() * 4);
            out += slot.flat_user_data.size() * 4;
        }
        ++stage_records;
    }
    traffic.header_bytes += FixedBytes + state_bytes;
    traffic.register_bytes += delta_bytes;
    traffic.user_data_bytes += stage_bytes;

    const RecordHeader header{
        .kind = static_cast<u32>(kind),
        .arg0 = arg0 & 0xFF,
        .arg1 = arg1,
        .num_blocks = written_blocks,
        .compute_queue = queue,
        .looked_up_ahead = static_cast<u16>(looked_up),
        .num_stage_records = stage_records,
        .packets = liverpool->PacketCount(),
        .sync_packets = liverpool->SyncPacketCount(),
        .pipeline = reinterpret_cast<u64>(ahead),
        .changes = {dirty.changed, dirty.changed_non_ds, dirty.changed_run},
        .last_reg = dirty.last_reg,
        .delta_bytes = delta_bytes,
    };
    std::memcpy(body, &header, FixedBytes);
    pipe->Commit(static_cast<u32>(out - body));
}

bool Rasterizer::EnqueueToDrawPipe(AmdGpu::DrawPipeCallback callback, void* context,
                                   const void* payload, u32 size, u32 extra) {
    if (!pipe || t_thread.draw_thread) {
        // Without the pipe a task is one of the command thread's own records.
        const MapLock recording = LockForOwnRecord();
        callback(context, static_cast<const u8*>(payload), size, extra);
        return false;
    }
    if (ordered_tasks) {
        traffic.task_bytes += u64{size} + TaskHeaderBytes;
        u8* const body = pipe->Reserve(size + TaskHeaderBytes);
        TaskHeader header{};
        header.kind = static_cast<u32>(DrawRecordKind::Task);
        header.context = context;
        header.function = callback;
        header.argument = extra;
        header.payload_size = size;
        std::memcpy(body, &header, TaskHeaderBytes);
        if (size != 0) {
            std::memcpy(body + TaskHeaderBytes, payload, size);
        }
        pipe->Commit(size + TaskHeaderBytes);
        return true;
    }
    pipe->WaitDrained();
    WaitQueuedProtections();
    callback(context, static_cast<const u8*>(payload), size, extra);
    return false;
}

bool Rasterizer::WaitDrawPipeDrained() {
    return pipe && !t_thread.draw_thread && pipe->WaitDrained();
}

u64 Rasterizer::DrawPipeWritePos() const {
    return pipe ? pipe->PublishedPosition() : 0;
}

u64 Rasterizer::DrawPipeReadPos() const {
    return pipe ? pipe->ReadPosition() : 0;
}

AmdGpu::DrawPipeReport Rasterizer::TakeDrawPipeReport() {
    AmdGpu::DrawPipeReport report{};
    if (!pipe) {
        return report;
    }
    const DrawPipe::Stats stats = pipe->GetStats();
    report.write_pos = pipe->PublishedPosition();
    report.stall_count = stats.stall_count;
    report.total_lag = stats.lag_total;
    report.max_lag = stats.lag_max;
    report.register_bytes = std::exchange(traffic.register_bytes, 0);
    report.user_data_bytes = std::exchange(traffic.user_data_bytes, 0);
    report.header_bytes = std::exchange(traffic.header_bytes, 0);
    report.task_bytes = std::exchange(traffic.task_bytes, 0);
    report.records = std::exchange(traffic.records, 0);
    report.last_write_pos = std::exchange(traffic.last_write_pos, report.write_pos);
    report.last_stall_count = std::exchange(traffic.last_stall_count, report.stall_count);
    report.last_frame_count = traffic.last_frame_count;
    return report;
}

// ---- The draw pipe's reader (draw-recording thread) ----

void Rasterizer::HandleDrawRecord(void* context, const u8* body, u32 size) {
    static_cast<Rasterizer*>(context)->HandleRecord(body, size);
}

void Rasterizer::OnDrawPipeIdle(void* context) {
    auto* self = static_cast<Rasterizer*>(context);
    if (self->draw_thread_map_lock.owns_lock()) {
        self->map_mutex_held.store(false);
        self->draw_thread_map_lock.unlock();
    }
}

void Rasterizer::HandleRecord(const u8* body, u32 size) {
    // The map mutex stays held across records; a waiter gets it between two.
    if (map_waiters.load() != 0) {
        if (draw_thread_map_lock.owns_lock()) {
            map_mutex_held.store(false);
            draw_thread_map_lock.unlock();
        }
        for (u32 i = 0; i < 64 && map_waiters.load() != 0; ++i) {
            std::this_thread::yield();
        }
    }
    if (!draw_thread_map_lock.owns_lock()) {
        draw_thread_map_lock.lock();
        map_mutex_held.store(true);
    }
    t_thread.view = &replay_view;
    ReplayRecord(body, size);
}

DrawRecords::RecordHeader Rasterizer::ApplyRecord(const u8* body, IndirectArgs& indirect,
                                                  bool& has_indirect) {
    RecordHeader header;
    std::memcpy(&header, body, FixedBytes);
    const u8* in = body + FixedBytes;
    if (header.kind == static_cast<u32>(DrawRecordKind::Dispatch)) {
        std::memcpy(replay_compute.data(), in, ComputeStateBytes);
        in += ComputeStateBytes;
    } else {
        std::memcpy(replay_colour_hints.data(), in, 32);
        std::memcpy(&replay_depth_hint, in + 32, 4);
        in += HintBytes;
    }
    has_indirect = DrawRecords::IsIndirect(header);
    if (has_indirect) {
        std::memcpy(&indirect, in, 32);
        in += 32;
    }
    for (u32 b = 0; b < header.num_blocks; ++b) {
        u32 block, mask;
        std::memcpy(&block, in, 4);
        std::memcpy(&mask, in + 4, 4);
        in += 8;
        replay_dirty[block / 64] |= u64{1} << (block % 64);
        for (u32 m = mask; m != 0; m &= m - 1) {
            std::memcpy(&(*replay_regs)[block * 32 + std::countr_zero(m)], in, 4);
            in += 4;
        }
    }
    looked_up_ahead = header.looked_up_ahead != 0;
    const bool dispatch = header.kind == static_cast<u32>(DrawRecordKind::Dispatch);
    ahead_pipeline = looked_up_ahead && !dispatch
                         ? reinterpret_cast<const GraphicsPipeline*>(header.pipeline)
                         : nullptr;
    ahead_compute = looked_up_ahead && dispatch
                        ? reinterpret_cast<const ComputePipeline*>(header.pipeline)
                        : nullptr;
    replay_queue = header.compute_queue;
    replay_packets = header.packets;
    replay_sync_packets = header.sync_packets;
    replay_changes = header.changes;
    replay_last_reg = header.last_reg;
    return header;
}

void Rasterizer::ReplayRecord(const u8* body, u32 size) {
    // Stage B's time by kind of record; a run's records are the run's time.
    const bool timed = !run.in_run;
    const u64 start = timed ? __rdtsc() : 0;
    u32 kind;
    std::memcpy(&kind, body, 4);
    if (kind == static_cast<u32>(DrawRecordKind::Task)) {
        TaskHeader task;
        std::memcpy(&task, body, TaskHeaderBytes);
        task.function(task.context, body + TaskHeaderBytes, task.payload_size, task.argument);
        if (timed) {
            stage_b.Add(StageBSlot::Tasks, __rdtsc() - start);
            LogStageBTime();
        }
        return;
    }
    ASSERT_MSG(kind <= static_cast<u32>(DrawRecordKind::DrawIndirect) && size >= FixedBytes,
               "Draw pipe record of kind {} and {} bytes", kind, size);
    IndirectArgs indirect{};
    bool has_indirect = false;
    const RecordHeader header = ApplyRecord(body, indirect, has_indirect);
    BindStageRecords(header, body, size);
    if (kind == static_cast<u32>(DrawRecordKind::Dispatch)) {
        timing.CloseDrawSpan();
        ReplayDispatch(nullptr);
        if (timed) {
            stage_b.Add(StageBSlot::Dispatches, __rdtsc() - start);
            LogStageBTime();
        }
    } else if (has_indirect) {
        ReplayDraw(header.arg0 != 0, 0, &indirect);
        if (switches.repeat_timing) {
            timing.CloseDrawSpan();
        }
        if (timed) {
            stage_b.Add(StageBSlot::IndirectDraws, __rdtsc() - start);
            LogStageBTime();
        }
    } else {
        const u64 decoded = timed ? __rdtsc() : 0;
        if (timed) {
            stage_b.Add(StageBSlot::Decode, decoded - start);
        }
        ReplayDraw(header.arg0 != 0, header.arg1, nullptr);
        const u64 drawn = timed ? __rdtsc() : 0;
        if (timed) {
            stage_b.Add(last_draw_was_repeat ? StageBSlot::RepeatDraws : StageBSlot::FullDraws,
                        drawn - decoded);
        }
        if (switches.repeat_timing) {
            timing.CountDrawSpan(scheduler.IsRendering() ? scheduler.RenderingCount() : 0);
        }
        if (timed) {
            if (workers) {
                TryRun();
                stage_b.Add(StageBSlot::Runs, __rdtsc() - drawn);
            }
            LogStageBTime();
        }
    }
    looked_up_ahead = false;
    ahead_pipeline = nullptr;
    ahead_compute = nullptr;
    stage_records_bound = false;
}

void Rasterizer::BindStageRecords(const RecordHeader& header, const u8* body, u32 size) {
    stage_records_bound = false;
    if (header.pipeline == 0 || header.num_stage_records == 0) {
        return;
    }
    const bool compute = header.kind == static_cast<u32>(DrawRecordKind::Dispatch);
    const Pipeline& pipeline = *RecordPipeline(header.kind, header.pipeline);
    const u32 stage_count =
        compute ? DrawRecords::ComputeStageRecords : DrawRecords::GraphicsStageRecords;
    u32 index = 0;
    const bool whole = DrawRecords::ForEachStageRecord(
        header, body, size, [&](const DrawRecords::StageRecordHeader& stage, const u8* words) {
            const u32 slot = compute ? ComputePipelineSlot : stage.stage;
            auto* info = stage.stage < stage_count
                             ? const_cast<Shader::Info*>(pipeline.Stage(slot))
                             : nullptr;
            ASSERT_MSG(info && stage.user_data_count <= DrawRecords::MaxStageUserData,
                       "Stage record {} of a draw record names stage {} of {} with {} user-data "
                       "words ({})",
                       index, stage.stage, stage_count, stage.user_data_count,
                       info ? "at most 16 allowed" : "the pipeline has no such stage");
            BindStageWords(*info, replay_user_data[slot], stage, words);
            if (compute && info->live_descriptors != 0) {
                // A program translated ahead of the game's dispatches walks its tables each
                // dispatch.
                info->RunSrtWalker();
            }
            ++index;
        });
    ASSERT_MSG(whole, "Stage record {} of {} runs past the draw record's {} bytes", index,
               header.num_stage_records, size);
    stage_records_bound = true;
}

void Rasterizer::BindStageWords(Shader::Info& info,
                                std::array<u32, DrawRecords::MaxStageUserData>& user,
                                const DrawRecords::StageRecordHeader& stage, const u8* words) {
    std::memcpy(user.data(), words, stage.user_data_count * 4);
    // The user-data slots are per thread: this thread's is what the draw binds with.
    Shader::UserDataSlot& data = info.CurrentSlot();
    data.user_data = std::span<const u32>{user.data(), stage.user_data_count};
    data.flat_user_data.resize(stage.flat_count);
    if (stage.flat_count != 0) {
        std::memcpy(data.flat_user_data.data(), words + stage.user_data_count * 4,
                    stage.flat_count * 4);
    }
    data.base_address = stage.base_address;
}

void Rasterizer::LogStageBTime() {
    const u64 flips = Common::Perf::FrameCounter().load(std::memory_order_relaxed);
    // The host-memory import probe, once a process, when the game has been running a while.
    if (TakeHostImportProbe(flips)) {
        const u64 backing =
            config.memory
                ? reinterpret_cast<u64>(config.memory->GetAddressSpace().BackingBase())
                : 0;
        ProbeHostImport(instance, backing);
    }
    StageBWindow& window = stage_b_window;
    if (flips < window.flips + 600) {
        return;
    }
    const u64 now_tsc = __rdtsc();
    const u64 now_ns = static_cast<u64>(Common::SteadyNowNs());
    // The counters of other parts that this report shows are taken with it, whether it is
    // logged or only opens the first window.
    const BufferCache::WrittenCounters written = buffer_cache->TakeWrittenCounters();
    const AmdGpu::Liverpool::InOrderCounts in_order = liverpool->TakeInOrderCounts();
    const auto info_on = [] {
        return Common::Log::IsEnabled(Common::Log::Class::Render_Vulkan,
                                      Common::Log::Level::Info);
    };
    if (window.open && now_tsc > window.tsc && info_on()) {
        const double frames = static_cast<double>(flips - window.flips);
        const double ms_per_tick = static_cast<double>(now_ns - window.ns) /
                                   static_cast<double>(now_tsc - window.tsc) / 1'000'000.0;
        LOG_INFO(Render_Vulkan, "{}", DescribeStageB(stage_b, frames, ms_per_tick));
        LOG_INFO(Render_Vulkan, "{}",
                 DescribeInOrderTasks(in_order.fences, in_order.copy_back_ticks, frames,
                                      ms_per_tick));
        if (info_on()) {
            LOG_INFO(Render_Vulkan, "{}",
                     DispatchReport::Describe(dispatch_report.PhaseTicks(), written, frames,
                                              ms_per_tick));
        }
    }
    stage_b = {};
    dispatch_report.PhaseTicks() = {};
    window = {true, flips, now_tsc, now_ns};
}

const RegisterView& Rasterizer::View() const {
    thread_local RegisterView live;
    if (t_thread.view) {
        return *t_thread.view;
    }
    live = {liverpool->regs.reg.data(),
            liverpool->ComputeRegs(static_cast<u32>(std::max(liverpool->VisitedQueue(), 0)))
                .data(),
            liverpool->color_hints.data(), &liverpool->depth_hint};
    return live;
}

void Rasterizer::ReplayDraw(bool indexed, u32 index_offset, const IndirectArgs* indirect) {
    if (replay_probe) {
        replay_probe({indirect ? DrawRecordKind::DrawIndirect : DrawRecordKind::Draw, indexed,
                      index_offset, &View(), indirect, looked_up_ahead, ahead_pipeline});
    }
    if (indirect) {
        DrawRecorded(indexed, *indirect);
    } else {
        DrawNow(indexed, index_offset);
    }
}

void Rasterizer::ReplayDispatch(const IndirectArgs* indirect) {
    if (replay_probe) {
        replay_probe(
            {DrawRecordKind::Dispatch, false, 0, &View(), indirect, looked_up_ahead, ahead_compute});
    }
    u64 shader_hash = 0;
    if (const auto reason = RecordDispatch(indirect, shader_hash)) {
        NoteSkippedDraw(indirect ? "CI" : "C", *reason, shader_hash);
    }
}

std::optional<std::string_view> Rasterizer::RecordDispatch(const IndirectArgs* indirect,
                                                           u64& shader_hash) {
    namespace Regs = AmdGpu::Regs;
    namespace Counter = Common::Perf::Counter;
    // The dispatch binds its own pipeline and descriptors: no draw repeats across it.
    repeat.valid = false;
    if (!pipeline_cache) {
        return "no pipeline cache";
    }
    DispatchPhaseClock phases{dispatch_report.PhaseTicks()};
    scheduler.ClearDirectMode();
    scheduler.RunCompletedOperations();
    // Read before the ordering decision below forgets it.
    const bool after_dispatch = unordered.last_was_dispatch;
    const u32* compute = View().compute;
    // A replayed dispatch's pipeline may have been looked up ahead with its registers.
    const ComputePipeline* pipeline = ahead_compute;
    if (pipeline) {
        if (!stage_records_bound) {
            BindAheadCompute(*pipeline);
        }
    } else {
        auto lookup_lock = LookupLock();
        pipeline = pipeline_cache->GetComputePipeline({compute, AmdGpu::NumComputeRegs});
    }
    if (!pipeline) {
        return "no pipeline (shader translating)";
    }
    const Shader::Info* info = pipeline->Stage(5);
    if (!info) {
        return "a compute pipeline without its stage";
    }
    shader_hash = info->pgm_hash;
    const std::array<u32, 3> groups{compute[Regs::COMPUTE_DIM_X - Regs::ComputeBase],
                                    compute[Regs::COMPUTE_DIM_Y - Regs::ComputeBase],
                                    compute[Regs::COMPUTE_DIM_Z - Regs::ComputeBase]};
    // A shader the host knows does its work without a dispatch (its group count is needed).
    if (!indirect && config.guest_memory &&
        RunShaderHle(*info, groups[0], *buffer_cache, runtime, *config.guest_memory, hle_plan)) {
        return "replaced by HLE";
    }
    phases.Lap(DispatchPhase::Lookup);
    const auto& limits = instance.GetProperties().limits;
    BufferCache::ObtainResult arguments{};
    if (indirect) {
        // The group counts are the game's, read by the GPU: they must lie in mapped memory.
        const VAddr address = indirect->arg_address + indirect->offset;
        if (address < indirect->arg_address || MappedPrefix(address, 12) < 12) {
            return "indirect dispatch arguments outside mapped memory";
        }
        buffer_cache->ObtainBuffer(arguments, address, 12, false, false, true);
        // The null buffer stands in for ranges no window holds; null storage bindings write
        // it, so its words are no group counts.
        if (arguments.buffer == &buffer_cache->NullBuffer()) {
            return "indirect dispatch arguments without a buffer";
        }
    } else {
        for (u32 axis = 0; axis < 3; ++axis) {
            if (groups[axis] > limits.maxComputeWorkGroupCount[axis]) {
                return "more groups than the device dispatches at once";
            }
        }
        if (groups[0] == 0 || groups[1] == 0 || groups[2] == 0) {
            return std::nullopt;
        }
    }
    if (info->pgm_hash == LightingShaderHash) {
        // The power lights and the mirror read the G-buffer this dispatch lights.
        NotePowerLightsTargets(*info, *this);
    }
    const u64 group_total = u64{groups[0]} * groups[1] * groups[2];
    unordered.current = IsUnorderedDispatch(
        indirect ? ~0u : static_cast<u32>(std::min<u64>(group_total, ~0u)));
    bindings.Reset();
    PushData push;
    // A few shaders' small outputs are read by the game a frame late: their written ranges
    // are read back early, and the binding's buffer lookups know the shader.
    const bool stale_read = IsStaleReadShader(info->pgm_hash);
    buffer_cache->SetStaleReadDispatch(stale_read);
    BufferCache::SetBindingComputeShader(info->pgm_hash);
    const auto end_binding = [&] {
        unordered.current = false;
        buffer_cache->SetStaleReadDispatch(false);
        BufferCache::SetBindingComputeShader(0);
    };
    auto reason = CollectBindings(*pipeline, push, indirect != nullptr);
    phases.Lap(DispatchPhase::Bind);
    if (reason) {
        DropDrawState();
        end_binding();
        // The binding's own text: why it failed, or how it did the dispatch itself.
        return reason->empty() ? std::string_view{"resources"} : *reason;
    }
    end_binding();
    if (indirect) {
        if (!buffer_accesses.Add({arguments.buffer, arguments.offset, 12, false})) {
            DropDrawState();
            return "more than 73 buffer accesses";
        }
        bindings.needs_barrier = bindings.needs_barrier ||
                                 runtime.ReadHazard(*arguments.buffer, arguments.offset, 12);
    }
    TraceDispatch(*info, groups, indirect != nullptr);
    Common::Perf::ThreadCounters& counters = Common::Perf::CurrentThreadCounters();
    if (bindings.needs_barrier) {
        if (!after_dispatch) {
            counters.Add(Counter::BarriersBeforeWork);
        }
        runtime.FlushBarriers();
    }
    // A dispatch never runs inside a rendering, also when no barrier ended it.
    scheduler.EndRendering();
    phases.Lap(DispatchPhase::Barriers);
    VkPipeline handle = pipeline->Handle();
    if (!handle) {
        DropDrawState();
        return "the pipeline build failed";
    }
    // A native pass of the program's own runs with the game's layout and descriptors.
    if (AnyNativeComputePass()) {
        if (const VkPipeline native = RunHostComputePass(
                instance, *info, pipeline->GetLayout(),
                compute[Regs::COMPUTE_NUM_THREAD_X - Regs::ComputeBase] & 0xFFFF,
                compute[Regs::COMPUTE_NUM_THREAD_Y - Regs::ComputeBase] & 0xFFFF,
                compute[Regs::COMPUTE_NUM_THREAD_Z - Regs::ComputeBase] & 0xFFFF)) {
            handle = native;
        }
    }
    const CommandSink sink = scheduler.Sink();
    // Bound again only when another pipeline is bound, or the command buffer's binding is
    // not known (a new command buffer, or commands recorded directly since).
    scheduler.GetDynamicState().BindPipeline(sink, VK_PIPELINE_BIND_POINT_COMPUTE, handle);
    pipeline->BindResources({bindings.descriptor_writes.data(), bindings.write_count}, &push);
    phases.Lap(DispatchPhase::Push);
    const bool timed = scheduler.HasGpuTiming();
    if (timed) {
        scheduler.BeginGpuTimestamp();
    }
    if (indirect) {
        sink.DispatchIndirect({arguments.buffer->Handle(), arguments.offset});
    } else {
        sink.DispatchGroups({groups[0], groups[1], groups[2]});
    }
    if (switches.full_barriers) {
        const VkMemoryBarrier2 barrier{
            .sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER_2,
            .srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
            .srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT,
            .dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
            .dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT,
        };
        const VkDependencyInfo dependency{
            .sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO,
            .memoryBarrierCount = 1,
            .pMemoryBarriers = &barrier,
        };
        sink.PipelineBarrier2(dependency);
    }
    // Kind 4 a dispatch, 5 an indirect one, as the GPU-time report and checkpoints tell them.
    const u8 kind = indirect ? 5 : 4;
    if (timed) {
        scheduler.EndGpuTimestamp(kind, info->pgm_hash);
    }
    scheduler.SetCheckpoint(kind, info->pgm_hash, 0);
    counters.Add(Counter::Dispatches);
    if (!after_dispatch) {
        counters.Add(Counter::DrawDispatchSwitches);
    }
    unordered.last_was_dispatch = true;
    dispatch_since_recorded_draw = true;
    ++dispatches_recorded;
    ++scheduler.DrawsSinceFlush();
    if (stale_read) {
        buffer_cache->ReadExposureAhead();
    }
    // The A/B comparison of a short spin where the recorder hands work on.
    static const bool spin = Common::IsAbVariant("recorder_spin");
    if (spin && !Common::Perf::AbOffWindow.load(std::memory_order_relaxed)) {
        Libraries::GnmDriver::SpinBeforeSubmit();
    }
    phases.Lap(DispatchPhase::Record);
    EndDraw(true);
    DropDrawState();
    phases.Lap(DispatchPhase::Reset);
    if (switches.repeat_timing) {
        timing.AddDispatch(phases.Ticks());
    }
    return std::nullopt;
}

bool Rasterizer::FastPathsOn() {
    // The player's fast-path hotkey, then the A/B window that compares them.
    return Render::fast_paths_enabled.load(std::memory_order_relaxed) &&
           !(Common::Perf::AbOffWindow.load(std::memory_order_relaxed) &&
             Common::IsAbVariant("fast_paths"));
}

bool Rasterizer::IsUnorderedDispatch(u32 workgroups) {
    // The command processor's values of this dispatch's time: the record's when replayed.
    const bool replayed = t_thread.view == &replay_view;
    const u64 packets = replayed ? replay_packets : liverpool->PacketCount();
    const u32 queue =
        replayed ? replay_queue : static_cast<u32>(std::max(liverpool->VisitedQueue(), 0));
    const bool result = switches.unordered_dispatch && FastPathsOn() &&
                        unordered.last_was_dispatch && packets == unordered.packets &&
                        workgroups <= 8 && queue == unordered.queue && unordered.groups < 9;
    unordered.packets = packets;
    unordered.queue = queue;
    unordered.groups = workgroups;
    // Until this dispatch is recorded, the next one is not known to follow a dispatch.
    unordered.last_was_dispatch = false;
    unordered.dispatches += result ? 1 : 0;

    const u64 flips = Common::Perf::FrameCounter().load(std::memory_order_relaxed);
    if (flips - unordered.report_flip >= 450) {
        const double frames = static_cast<double>(flips - unordered.report_flip);
        unordered.report_flip = flips;
        LOG_INFO(Render_Vulkan,
                 "Unordered dispatches: {:.0f} a frame ran unordered with the one before in the "
                 "game, {:.0f} barriers a frame left out for them",
                 static_cast<double>(unordered.dispatches) / frames,
                 static_cast<double>(unordered.barriers_left_out) / frames);
        unordered.dispatches = 0;
        unordered.barriers_left_out = 0;
    }
    return result;
}

void Rasterizer::NoteSkippedDraw(std::string_view tag, std::string_view reason, u64 shader_hash) {
    const u64 count = skipped_draws.fetch_add(1, std::memory_order_relaxed) + 1;
    {
        std::scoped_lock lock{skip_note_mutex};
        last_skip_note.assign(reason);
    }
    // The first few, then every power of two.
    if (count <= 4 || std::has_single_bit(count)) {
        LOG_DEBUG(Render_Vulkan, "Skipped {} ({}, shader {:#x}); {} skipped so far", tag, reason,
                  shader_hash, count);
    }
    TraceSkipped(tag, reason, shader_hash);
}

// ---- The memory-map mutex ----

MapLock Rasterizer::LockMapMutex() {
    if (MapLock::HeldHere(map_mutex) ||
        (pipe && (t_thread.draw_thread || liverpool->IsGpuThread()))) {
        return {};
    }
    return WaitForMapMutex();
}

MapLock Rasterizer::LockForHostRecording() {
    if (MapLock::HeldHere(map_mutex) || (pipe && t_thread.draw_thread)) {
        return {};
    }
    if (pipe) {
        pipe->WaitDrained();
    }
    return WaitForMapMutex();
}

MapLock Rasterizer::WaitForMapMutex() {
    map_waiters.fetch_add(1);
    MapLock lock{map_mutex};
    map_waiters.fetch_sub(1);
    return lock;
}

MapLock Rasterizer::LockForOwnRecord() {
    if (pipe || MapLock::HeldHere(map_mutex)) {
        return {};
    }
    // The mutex is free between two records, but this thread would take it back before a
    // waiter woke: the waiter gets it first, as from the draw thread between its records.
    for (u32 i = 0; i < 64 && map_waiters.load(std::memory_order_relaxed) != 0; ++i) {
        std::this_thread::yield();
    }
    return MapLock{map_mutex};
}

void Rasterizer::WaitQueuedProtections() {
    page_manager->WaitForQueuedProtections();
}

void Rasterizer::WaitPageProtection() {
    WaitQueuedProtections();
}

void Rasterizer::FencePrelude() {
    texture_cache->ProcessDownloads();
    const u64 start = __rdtsc();
    buffer_cache->PrefetchReadbacks();
    prefetch_cycles += __rdtsc() - start;
    ++prefetch_calls;
}

void Rasterizer::EndOfFrame() {
    // On the draw-recording thread the map mutex is held across the task already, and without
    // the pipe the command thread holds it over the task; with fences that drain the pipe this
    // runs on the command thread once the pipe is empty, and takes it here. No unmap or
    // CPU-write invalidation walks the images the collection frees.
    const MapLock recording = LockForHostRecording();
    if (buffer_cache->TakeFaultProcessing()) {
        buffer_cache->GetFaultManager().ProcessFaultBuffer();
    }
    buffer_cache->UpdateReadbackPrefetch();
    texture_cache->ProcessDownloads();
    const auto collection = std::chrono::steady_clock::now();
    texture_cache->RunGarbageCollector();
    Common::Perf::CurrentThreadCounters().Add(
        Common::Perf::Counter::CollectionNs,
        static_cast<u64>(std::chrono::nanoseconds{std::chrono::steady_clock::now() - collection}
                             .count()));
    runtime.staging_pool.Collect();
    scheduler.Flush();
    // The frame statistics take the frame's draws and dispatches in one call.
    Core::GetDebugState().CountDrawWork(static_cast<u32>(draws_recorded - draws_reported),
                                        static_cast<u32>(dispatches_recorded - dispatches_reported));
    draws_reported = draws_recorded;
    dispatches_reported = dispatches_recorded;
    frames_ended.fetch_add(1, std::memory_order_release);
}

} // namespace Render::Vk
