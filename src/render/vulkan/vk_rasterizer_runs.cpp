// Draw-worker runs: after a direct draw the draw-recording thread looks ahead in the draw pipe
// for draws that repeat it, splits them into parts, has the workers record their parts into
// command lists while it records its own, and hands the lists to the scheduler's recording
// thread in draw order. When the run's pipeline reads only buffers a part can find by itself
// (guest buffers the buffer cache hands out on a worker, inline constants and clip planes
// copied into the part's window of the stream buffer) and samples images and samplers the
// texture cache already has ready (vk_rasterizer_part_images.cpp), each part binds its draws
// itself: its
// pieces start with the pipeline, descriptors and dynamic state bound in full, a draw it
// cannot bind is handed back and recorded here between two pieces, and the buffer ranges the
// pieces read reach the barrier trackers before the pieces are played. Otherwise a part takes
// only draws that keep every binding of the run's first draw, and stops at the first other.

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <tuple>
#include <type_traits>
#include <fmt/format.h>
#include "common/logging/log.h"
#include "common/ab_variant.h"
#include "common/alignment.h"
#include "common/env_switch.h"
#include "common/perf.h"
#include "common/perf_counters.h"
#include "common/thread.h"
#include "render/amdgpu/registers.h"
#include "render/frame_trace/frame_trace.h"
#include "render/buffer_cache/buffer.h"
#include "render/vulkan/host_passes/host_pass_registry.h"
#include "render/vulkan/vk_assert_scope.h"
#include "render/vulkan/vk_graphics_pipeline.h"
#include "render/vulkan/vk_instance.h"
#include "render/vulkan/vk_part_bindings.h"
#include "render/vulkan/vk_pipeline_common.h"
#include "render/vulkan/vk_rasterizer.h"
#include "render/vulkan/vk_resource_pool.h"
#include "render/vulkan/vk_runtime.h"
#include "render/vulkan/vk_scheduler.h"
#include "render/vulkan/vk_stage_blocks.h"
#include "shader_translator/info.h"

namespace Render::Vk {

namespace {

namespace Regs = AmdGpu::Regs;

constexpr u32 MaxRunDraws = 4096;
constexpr u32 DepthRecord = 8; ///< the depth target's entry of the draw's targets
constexpr u32 GraphicsSlots = 5;
constexpr s64 NoRunReportNs = 10'000'000'000;
constexpr u64 RunReportFrames = 600;

u32 SpinsFromEnvironment(RasterizerSwitches::Lookup lookup, u32 hardware_threads) {
    if (const char* value = lookup("VANTOR_WORKER_SPINS")) {
        return static_cast<u32>(std::strtoul(value, nullptr, 10));
    }
    return DrawWorkers::DefaultSpins(hardware_threads);
}

/// Calls f(group) for each set bit of a group bitmap, in ascending order.
template <std::size_t N, typename F>
void ForEachGroup(const std::array<u64, N>& bits, F&& f) {
    for (u32 w = 0; w < N; ++w) {
        for (u64 m = bits[w]; m != 0; m &= m - 1) {
            f(w * 64 + static_cast<u32>(std::countr_zero(m)));
        }
    }
}

/// Stage B reports the parts' reads together with the workers (VANTOR_PARALLEL_REPORTS, the
/// A/B toggle "stageb_batch").
bool ParallelReportsOn() {
    static const Common::Perf::AbToggle toggle{"stageb_batch"};
    return toggle.On();
}

/// Parts sort and merge each piece's reads (the A/B toggles "piece_sort", "access_merge" and
/// VANTOR_ACCESS_MERGE, off by default).
bool PieceSortOn() {
    static const Common::Perf::AbToggle toggle{"piece_sort"};
    return toggle.On();
}
bool AccessMergeOn() {
    static const bool on = Common::IsEnvSwitchOn("VANTOR_ACCESS_MERGE", false);
    static const bool variant = Common::IsAbVariant("access_merge");
    return on && (!variant || !Common::Perf::AbOffWindow.load(std::memory_order_relaxed));
}

/// Indirect draws may be part of a run (the A/B toggle "worker_indirect").
bool WorkerIndirectOn() {
    static const Common::Perf::AbToggle toggle{"worker_indirect"};
    return toggle.On();
}

/// Vertex and index ranges a part cannot bind as they are may become uploads this thread
/// makes before the pieces play (the A/B toggle "defer_mesh").
bool DeferMeshOn() {
    static const Common::Perf::AbToggle toggle{"defer_mesh"};
    return toggle.On();
}

/// The parts' upload ranges are sorted and repeats dropped before they are uploaded
/// (VANTOR_SYNC_DEDUPE, off by default, and the A/B toggle "sync_dedupe").
bool SyncDedupeOn() {
    static const bool on = Common::IsEnvSwitchOn("VANTOR_SYNC_DEDUPE", false);
    static const bool variant = Common::IsAbVariant("sync_dedupe");
    return on && (!variant || !Common::Perf::AbOffWindow.load(std::memory_order_relaxed));
}

/// Parts catch up over the span of the part before them (the A/B toggle "prefix_chain").
bool PrefixChainOn() {
    static const Common::Perf::AbToggle toggle{"prefix_chain"};
    return toggle.On();
}

/// Applies a record's deltas to a part's image and marks each written register and its group.
void ApplyMarkedDeltas(const DrawRecords::RecordHeader& header, const u8* body, u32* regs,
                       std::array<u32, RunPart::NumGroups>& written,
                       std::array<u64, RunPart::NumGroups / 64>& prefix) {
    DrawRecords::ApplyDeltas(header, body, regs, [&](u32 block, u32 mask) {
        written[block] |= mask;
        prefix[block / 64] |= u64{1} << (block % 64);
    });
}

/// Applies a record's deltas to a part's image; the run's last part marks the groups they
/// write.
void ApplyPartDeltas(RunPart& part, const DrawRecords::RecordHeader& header, const u8* body) {
    u32* regs = part.regs->reg.data();
    if (!part.last) {
        DrawRecords::ApplyDeltas(header, body, regs);
        return;
    }
    DrawRecords::ApplyDeltas(header, body, regs, [&](u32 block, u32) {
        part.changed[block / 64] |= u64{1} << (block % 64);
    });
}

/// Runs are planned at all (the A/B toggle "draw_workers").
bool RunsPlannedOn() {
    static const Common::Perf::AbToggle toggle{"draw_workers"};
    return toggle.On();
}

/// A run takes a part per draw worker; with the A/B toggle "more_workers" off, at most six
/// once there are five workers or more.
bool MoreWorkersOn() {
    static const Common::Perf::AbToggle toggle{"more_workers"};
    return toggle.On();
}

/// Each part alternates between its two sets of pieces from run to run, so that the last
/// run's pieces may still wait to be played (the A/B toggle "piece_sets"); otherwise it reuses
/// one set and waits for its pieces.
bool PieceSetsOn() {
    static const Common::Perf::AbToggle toggle{"piece_sets"};
    return toggle.On();
}

/// At a run's end the register groups its last part changed are copied into the replay image
/// (the A/B toggle "run_regs_copy"); otherwise every delta of the run is applied again.
bool RunRegsCopyOn() {
    static const Common::Perf::AbToggle toggle{"run_regs_copy"};
    return toggle.On();
}

/// A run may begin by making its read-only depth target writable (the A/B toggle
/// "run_depth_writable", with VANTOR_RUN_DEPTH_WRITABLE).
bool RunDepthWritableOn() {
    static const Common::Perf::AbToggle toggle{"run_depth_writable"};
    return toggle.On();
}

/// CPU writes and access faults leave a run going (the A/B toggle "fault_keep_run").
bool FaultKeepRunOn() {
    static const Common::Perf::AbToggle toggle{"fault_keep_run"};
    return toggle.On();
}

/// The layout an image's current backing is in; an image whose levels or layers differ is
/// in none.
u32 CurrentLayout(const Image& image) {
    const Image::Backing* backing = image.backing;
    if (!backing) {
        return VK_IMAGE_LAYOUT_UNDEFINED;
    }
    if (backing->subresource_states.empty()) {
        return backing->last_layout;
    }
    const u32 first = backing->subresource_states.front().layout;
    for (const Image::SubresourceState& state : backing->subresource_states) {
        if (state.layout != first) {
            return VK_IMAGE_LAYOUT_MAX_ENUM;
        }
    }
    return first;
}

} // namespace

RunPart::RunPart()
    : regs{std::make_unique<AmdGpu::RegisterFile>()},
      bindings{std::make_unique<PartBindings>()},
      written{std::make_unique<std::array<u32, NumGroups>>()},
      published{std::make_unique<AmdGpu::RegisterFile>()} {
    written->fill(0);
}

RunPart::~RunPart() = default;

void RunPart::OpenNextSet(bool alternate) {
    if (alternate) {
        set ^= 1;
    }
    for (u32 k = 0; k < handed[set]; ++k) {
        pieces[set][k].WaitAndReset();
    }
    handed[set] = 0;
}

void RunPart::Release() {
    for (u32 s = 0; s < 2; ++s) {
        for (u32 k = handed[s]; k-- > 0;) {
            pieces[s][k].WaitAndRelease();
        }
        handed[s] = 0;
    }
}

RunPassAnswer JudgeRunPass(const RunPass& run, u64 active_pass, const RenderState& active,
                           bool adopt, bool resume, std::span<const u32> layouts) {
    constexpr u32 DepthAttachment = 1000241000; // depth attachment optimal
    constexpr u32 DepthStencilAttachment = 3;   // depth-stencil attachment optimal
    if (active_pass != run.pass && adopt && active_pass != 0 && !run.depth_writable) {
        bool clears = active.clear_depth != 0 || active.clear_stencil != 0;
        for (const RenderState::Colour& colour : active.colour) {
            clears = clears || colour.clear_on_load != 0;
        }
        RenderState with_run_layout = active;
        with_run_layout.depth_layout = run.state.depth_layout;
        if ((active.depth_layout == DepthAttachment ||
             active.depth_layout == DepthStencilAttachment) &&
            run.state.depth_view != 0 && run.state.depth_view == active.depth_view && !clears &&
            with_run_layout == run.state) {
            return RunPassAnswer::Adopt;
        }
    }
    if (active_pass == run.pass) {
        return RunPassAnswer::Keep;
    }
    if (!resume) {
        return RunPassAnswer::Broken;
    }
    const u32 colours = std::min<u32>(run.state.colour_count, 8);
    for (const u32 layout : layouts) {
        bool known = run.state.depth_view != 0 && layout == run.state.depth_layout;
        for (u32 i = 0; i < colours && !known; ++i) {
            known = run.state.colour[i].layout == layout;
        }
        if (!known) {
            return RunPassAnswer::Broken;
        }
    }
    return RunPassAnswer::BeginAgain;
}

void Rasterizer::StartDrawWorkers(u32 hardware_threads) {
    if (switches.draw_workers == 0) {
        return;
    }
    if (!pipe || !front_lookup || !scheduler.Recorder() || scheduler.HasCheckpoints() ||
        switches.gpu_profile) {
        LOG_WARNING(Render_Vulkan,
                    "Draw workers need the draw thread, the pipeline lookup ahead and the "
                    "recording thread, without GPU diagnostics or profiling: off");
        return;
    }
    run.min_run = MinRunLength(config.environment("VANTOR_MIN_RUN"), MaxRunDraws);
    const auto on_unless_zero = [this](const char* name) {
        const char* value = config.environment(name);
        return !(value && value[0] == '0');
    };
    run.parallel_reports = on_unless_zero("VANTOR_PARALLEL_REPORTS");
    run.efficiency_cores = on_unless_zero("VANTOR_WORKER_EFFICIENCY_CORES");
    run.adopt_depth_pass = on_unless_zero("VANTOR_ADOPT_DEPTH_PASS");
    run.resume_pass = on_unless_zero("VANTOR_RESUME_PASS");
    run.depth_writable = on_unless_zero("VANTOR_RUN_DEPTH_WRITABLE");
    run.weight = switches.own_part_weight;
    for (u32 n = 0; n <= switches.draw_workers; ++n) {
        run_parts.push_back(std::make_unique<RunPart>());
        run_parts.back()->index = n;
    }
    workers = std::make_unique<DrawWorkers>(
        switches.draw_workers, SpinsFromEnvironment(config.environment, hardware_threads),
        &RunWorkerJob, this, DrawWorkers::ThreadHooks{&StartWorkerThread, &EndWorkerThread});
    LOG_INFO(Render_Vulkan, "Draw workers: {} besides the draw recording thread",
             switches.draw_workers);
}

void Rasterizer::RunWorkerJob(void* context, u32 worker) {
    auto* self = static_cast<Rasterizer*>(context);
    RasterizerThread& thread = CurrentRasterizerThread();
    thread.draw_thread = true;
    thread.slot = worker + 1;
    Shader::SetCurrentUserDataSlot(worker + 1);
    if (self->run.job == 1) {
        self->run.report_counts[worker] = self->ReportPartReads(worker);
        return;
    }
    // Only record jobs change where the worker runs.
    RunPart& part = *self->run_parts[worker];
    static const bool variant = Common::IsAbVariant("stageb_batch");
    switch (CoreMoveBeforeRecordJob(self->run.efficiency_cores, variant,
                                    Common::Perf::AbOffWindow.load(std::memory_order_relaxed),
                                    part.on_efficiency_cores)) {
    case CoreMove::Stay:
        break;
    case CoreMove::ToEfficiency:
        part.on_efficiency_cores = Common::PinCurrentThreadToEfficiencyCores();
        break;
    case CoreMove::ToPerformance:
        Common::PinCurrentThreadToPerformanceCores();
        part.on_efficiency_cores = false;
        break;
    }
    self->RecordPart(part);
}

void Rasterizer::StartWorkerThread(void* context, u32 worker) {
    auto* self = static_cast<Rasterizer*>(context);
    RunPart& part = *self->run_parts[worker];
    Scheduler& scheduler = self->scheduler;
    // Its descriptor sets take no lock shared with another thread. The pools left at its end
    // go once the GPU passed their last use.
    part.own_heap = std::make_unique<DescriptorHeap>(
        self->instance, &scheduler.GetMasterSemaphore(), DefaultDescriptorPoolSizes, 1024,
        [&scheduler](Common::UniqueFunction<void> operation) {
            scheduler.DeferDelete(std::move(operation));
        });
    RecordingThreadContext::Current().desc_heap = part.own_heap.get();
}

void Rasterizer::EndWorkerThread(void* context, u32 worker) {
    auto* self = static_cast<Rasterizer*>(context);
    RecordingThreadContext::Current().desc_heap = nullptr;
    RunPart& part = *self->run_parts[worker];
    part.heap = nullptr;
    part.own_heap.reset();
}

std::string Rasterizer::DescribeNoRuns(const std::array<u64, NumNoRunReasons>& counts) {
    std::string text;
    for (u32 i = 0; i < NumNoRunReasons; ++i) {
        if (counts[i] != 0) {
            text += fmt::format("{}{} {}", text.empty() ? "" : ", ", NoRunReasonNames[i],
                                counts[i]);
        }
    }
    return text;
}

void Rasterizer::NoteNoRun(NoRunReason reason) {
    ++run_stats.no_run[static_cast<u32>(reason)];
    const s64 now = Common::SteadyNowNs();
    if (now - no_run_report_ns <= NoRunReportNs) {
        return;
    }
    no_run_report_ns = now;
    // One set of counters: the runs started and how the look-aheads ended are in it too.
    std::array<u64, NumNoRunReasons> since;
    for (u32 i = 0; i < NumNoRunReasons; ++i) {
        since[i] = run_stats.no_run[i] - no_run_reported[i];
    }
    LOG_INFO(Render_Vulkan, "Draw workers: draws by why no run started there (10 s): {}",
             DescribeNoRuns(since));
    no_run_reported = run_stats.no_run;
}

void Rasterizer::TryRun() {
    const auto refuse = [this](NoRunReason reason) { NoteNoRun(reason); };
    if (hud.Armed()) {
        return refuse(NoRunReason::HudArmed);
    }
    if (!RunsPlannedOn()) {
        return refuse(NoRunReason::WorkersOff);
    }
    if (!repeat.valid) {
        return refuse(NoRunReason::NoRepeatDraw);
    }
    if (!switches.worker_desc_sets && !repeat.pipeline->UsesPushDescriptors()) {
        return refuse(NoRunReason::NoPushDescs);
    }
    if (repeat.huge_binding) {
        return refuse(NoRunReason::HugeBinding);
    }
    if (!FastPathsOn()) {
        return refuse(NoRunReason::FastPathsOff);
    }
    if (Trace().IsActive()) {
        return refuse(NoRunReason::Trace);
    }
    if (repeat_off || !switches.repeat_draw) {
        return refuse(NoRunReason::RepeatsOff);
    }
    if (texture_set_stats.off) {
        return refuse(NoRunReason::TextureMemoOff);
    }
    // Every draw flushes what its bindings queued and clears the flag as it ends; a run's
    // pieces must not be played ahead of a barrier still owed.
    if (bindings.needs_barrier) {
        return refuse(NoRunReason::NeedsBarrier);
    }
    if (!scheduler.IsRendering()) {
        return refuse(NoRunReason::NoPass);
    }
    if (scheduler.RenderingCount() != repeat.rendering) {
        return refuse(NoRunReason::OtherPass);
    }
    if (pipe->NextPosition() < run.skip_until) {
        return refuse(NoRunReason::Skipping);
    }

    // Look-ahead over the published records.
    s64 lap = Common::SteadyNowNs();
    StretchMemo stretch;
    run.bodies.clear();
    run.sizes.clear();
    const u64 published = pipe->PublishedPosition();
    u64 position = pipe->NextPosition();
    while (run.bodies.size() < MaxRunDraws && position < published) {
        u32 size = 0;
        const u8* body = pipe->BodyAt(position, &size);
        if (!body) {
            position = pipe->PositionAfter(position);
            continue;
        }
        u32 kind;
        std::memcpy(&kind, body, 4);
        const bool indirect = kind == static_cast<u32>(DrawRecordKind::DrawIndirect);
        if (kind != static_cast<u32>(DrawRecordKind::Draw) && !(indirect && WorkerIndirectOn())) {
            // Dispatches and tasks end it.
            ++run_stats.no_run[static_cast<u32>(NoRunReason::EndsNotADraw)];
            break;
        }
        DrawRecords::RecordHeader header;
        std::memcpy(&header, body, sizeof(header));
        if (header.looked_up_ahead == 0 || header.pipeline == 0) {
            ++run_stats.no_run[static_cast<u32>(NoRunReason::EndsNotLookedUp)];
            break;
        }
        if (header.changes[1] != replay_changes[1]) {
            ++run_stats.no_run[static_cast<u32>(NoRunReason::EndsStateChanged)];
            break;
        }
        const auto* pipeline = reinterpret_cast<const GraphicsPipeline*>(header.pipeline);
        if (pipeline != repeat.pipeline && !StretchesRun(*pipeline, stretch)) {
            ++run_stats.no_run[static_cast<u32>(NoRunReason::EndsOtherPipeline)];
            break;
        }
        run.bodies.push_back(body);
        run.sizes.push_back(size);
        position = pipe->PositionAfter(position);
    }
    const u32 draws = static_cast<u32>(run.bodies.size());
    LapTimer(lap, run_stats.look_ahead_ns);

    // The split.
    const u32 half = run.min_run / 2;
    const u32 parts = RunParts(draws, half, workers->Count(), MoreWorkersOn());
    if (draws < run.min_run || parts < 2) {
        run.skip_until = position;
        return refuse(NoRunReason::TooShort);
    }
    ++run_stats.no_run[static_cast<u32>(NoRunReason::Started)];
    // Binding parts copy inline constants and small reads into their windows of the stream
    // buffer: one reservation for the run, committed once the parts are done. Without one
    // the draws are recorded here one by one.
    StreamBuffer& stream = buffer_cache->Stream();
    const VkPhysicalDeviceLimits& limits = instance.GetProperties().limits;
    const u64 align = std::max<u64>({limits.minStorageBufferOffsetAlignment,
                                     limits.minUniformBufferOffsetAlignment, 4});
    const u64 chunk = RunChunkBytes(draws, parts);
    const bool refused =
        stream_reserve_fail && stream_reserve_fail(Shader::BufferType::Guest, chunk * parts);
    if (refused || stream.MappedData() == nullptr || !stream.Reserve(chunk * parts, align, false)) {
        // The later draws of the stretch are recorded here one by one too, without a new
        // look-ahead each while the stream buffer stays full.
        run.skip_until = position;
        return;
    }
    // A run after a part's "depth enables" stop may first make a read-only depth target
    // writable, so that its parts take such draws too.
    bool made_writable = false;
    if (run.depth_writable && run.depth_allowance > 0 && RunDepthWritableOn()) {
        --run.depth_allowance;
        made_writable = MakeRunDepthWritable();
    }
    run.end_position = position;
    run.applied = 0;
    run.changes = replay_changes[0];
    const u32* regs = replay_regs->reg.data();
    run.instances = std::max<u32>(regs[Regs::VGT_NUM_INSTANCES], 1);
    run.primitive = regs[Regs::VGT_PRIMITIVE_TYPE];
    run.depth_control = regs[Regs::DB_DEPTH_CONTROL];
    run.colour_mode = (regs[Regs::CB_COLOR_CONTROL] >> 4) & 7;
    run.offsets = DrawOffsets(*repeat.pipeline, regs);
    run.memory_events = repeat.memory_events;
    run.gpu_memory_events = gpu_memory_generation.load(std::memory_order_acquire);
    run.pipeline = repeat.pipeline;
    run.pass = {made_writable ? scheduler.RenderingCount() : repeat.rendering,
                scheduler.GetRenderState(), made_writable};
    run.attachments = repeat.targets;
    run.last_stop = 0;
    run.image_changes = texture_cache->ChangeGeneration();
    run.binds = PartsCanBind(*repeat.pipeline);
    run.parts = parts;
    run.job = 0;
    // A piece handed over two runs ago is waited for below: the recording thread must see it.
    scheduler.Recorder()->Publish();
    // The pieces go through the recording thread's ring after what was recorded directly.
    scheduler.ClearDirectMode();
    const bool chain = PrefixChainOn();
    const bool alternate = PieceSetsOn();
    ++run.generation;
    for (u32 i = 0; i < parts; ++i) {
        RunPart& part = *run_parts[i];
        std::tie(part.first, part.end) = RunPartBounds(draws, parts, run.weight, i);
        // Part 1 replays from draw 0 (part 0's first) with no part to wait for; each later
        // part waits for the one before it, which publishes unless it is the last.
        part.chain = chain && i >= 1;
        part.replay_from = i >= 1 ? run_parts[i - 1]->first : 0;
        part.previous = chain && i >= 2 ? run_parts[i - 1].get() : nullptr;
        part.publish = chain && i >= 1 && i + 1 < parts;
        part.generation = run.generation;
        part.binds = run.binds;
        BufferCache::WorkerStreamSlice& slice = part.bindings->slice;
        slice.used = 0;
        slice.capacity = chunk;
        slice.offset = stream.Offset() + chunk * i;
        slice.mapped = stream.MappedData() + slice.offset;
        part.OpenNextSet(alternate);
    }

    // The parts, the workers' and this thread's own.
    run.in_run = true;
    for (u32 i = 1; i < parts; ++i) {
        workers->Start(i);
    }
    LapTimer(lap, run_stats.setup_ns);
    RecordPart(*run_parts[0]);
    const s64 own_ns = LapTimer(lap, run_stats.own_part_ns);
    for (u32 i = 1; i < parts; ++i) {
        workers->Wait(i);
    }
    const s64 wait_ns = LapTimer(lap, run_stats.join_ns);
    if (switches.adapt_own_part && draws > 127) {
        if (wait_ns > own_ns / 8) {
            run.weight = std::min<u32>(run.weight + 1, 40);
        } else if (wait_ns < own_ns / 32) {
            run.weight = std::max<u32>(run.weight - 1, 8);
        }
    }
    stream.Commit();
    // The ranges the parts bound in their arenas, before any piece: into the upload command
    // buffer, so the render pass goes on. Should one need the pass ended after all, the run's
    // draws are recorded here.
    LapTimer(lap, run_stats.serial_rest_ns);
    UploadPartSyncs();
    const bool synced =
        (scheduler.IsRendering() && scheduler.RenderingCount() == run.pass.pass) ||
        ResumeRunPass();
    LapTimer(lap, run_stats.uploads_ns);

    // The pieces' reads reach the barrier trackers before any piece is played: here by every
    // thread of the run at once, each its share of the buffers, or piece by piece below.
    bool any_reads = false;
    for (u32 i = 0; i < parts; ++i) {
        any_reads = any_reads || !run_parts[i]->accesses.accesses.empty();
    }
    const bool reads_at_once = any_reads && run.parallel_reports && ParallelReportsOn();
    if (reads_at_once) {
        const s64 reads_start = Common::SteadyNowNs();
        run.report_epoch = runtime.barrier_epoch.load(std::memory_order_acquire);
        run.report_tick = runtime.CurrentSerial();
        run.job = 1;
        for (u32 i = 1; i < parts; ++i) {
            workers->Start(i);
        }
        run.report_counts[0] = ReportPartReads(0);
        u64 reported = run.report_counts[0];
        u64 busiest = run.report_counts[0];
        for (u32 i = 1; i < parts; ++i) {
            workers->Wait(i);
            reported += run.report_counts[i];
            busiest = std::max(busiest, run.report_counts[i]);
        }
        run.job = 0;
        run_stats.reads_reported_at_once += reported;
        run_stats.reads_at_once_busiest += busiest;
        run_stats.reads_at_once_ns += static_cast<u64>(Common::SteadyNowNs() - reads_start);
        // What every read adds besides its trackers: the next barrier waits for the reads.
        runtime.memory_barrier.srcStageMask |= VK_PIPELINE_STAGE_2_ALL_GRAPHICS_BIT;
        runtime.non_dispatch_access_pending = true;
    }

    // The merge, in draw order. Once this thread recorded a draw of the run for good, the
    // render pass and the bound state may differ from the run's: the pieces after it are
    // dropped and their draws recorded here. A draw handed back is recorded here between
    // its part's pieces, and the next piece is played while the run's render pass goes on.
    bool broken = !synced;
    u32 rest = synced ? draws : 0; ///< when broken: the first draw this thread still records
    LapTimer(lap, run_stats.serial_rest_ns);
    Common::Perf::ThreadCounters& counters = Common::Perf::CurrentThreadCounters();
    const auto clamp_reason = [](u32 reason) { return std::min(reason, NumPartStopReasons - 1); };
    // A draw whose depth enables the run's pass could not take: the next run starts may make
    // a read-only depth target writable.
    const auto note_depth_stop = [this](u32 reason) {
        if (reason == static_cast<u32>(PartStopReason::DepthEnables)) {
            run.depth_allowance = 256;
        }
    };
    for (u32 i = 0; i < parts; ++i) {
        RunPart& part = *run_parts[i];
        ++(broken ? run_stats.parts_dropped : run_stats.parts);
        for (u32 k = 0; k < part.piece_count; ++k) {
            CommandList& piece = part.Piece(k);
            if (!broken && piece.RecordCount() != 0 && !UsePieceImages(part, k)) {
                // A draw recorded here since moved or dirtied an image the piece samples.
                ++run_stats.broken_by_images;
                broken = true;
                rest = k == 0 ? part.first : part.piece_stops[k - 1] + 1;
            }
            if (broken || piece.RecordCount() == 0) {
                piece.Discard();
            } else {
                // Reads reported at once count for the barrier epoch and tick they were
                // reported in: a draw recorded here since may have moved either on.
                if (!reads_at_once ||
                    runtime.barrier_epoch.load(std::memory_order_acquire) != run.report_epoch ||
                    runtime.CurrentSerial() != run.report_tick) {
                    ReportPieceReads(part, k);
                }
                scheduler.Recorder()->RecordList(&piece);
                ++run_stats.lists_handed;
            }
            if (!broken) {
                const u32 recorded = part.piece_recorded[k];
                draws_recorded += recorded;
                repeat_stats.repeats += recorded;
                scheduler.DrawsSinceFlush() += recorded;
                run_stats.draws_by_parts += part.piece_done[k];
                for (u32 d = 0; d < part.piece_done[k]; ++d) {
                    counters.Add(Common::Perf::Counter::Draws);
                }
            }
            LapTimer(lap, run_stats.replay_ns);
            if (broken || k + 1 == part.piece_count) {
                continue;
            }
            const u32 handed = part.piece_stops[k];
            ++run_stats.hand_backs;
            run.last_stop = clamp_reason(part.piece_reasons[k]);
            note_depth_stop(part.piece_reasons[k]);
            ++run_stats.handed_back[run.last_stop];
            ForgetBoundState();
            ReplayRange(handed, handed + 1);
            if (!ResumeRunPass()) {
                broken = true;
                rest = handed + 1;
            }
            LapTimer(lap, run_stats.hand_back_ns);
        }
        part.handed[part.set] = part.piece_count;
        if (broken) {
            continue;
        }
        run_stats.rebound_on_parts += part.rebound;
        run_stats.stages_rebound_on_parts += part.stages_rebound;
        run_stats.buffers_rebound_on_parts += part.buffers_rebound;
        run_stats.texture_sets_rebound_on_parts += part.texture_sets_rebound;
        run_stats.texture_sets_on_parts += part.sets_reused;
        run_stats.images_looked_up_on_parts += part.images_found;
        if (part.stop < part.end) {
            ++run_stats.parts_stopped;
            run_stats.parts_stopped_at_first += part.stop == part.first ? 1 : 0;
            run_stats.parts_ended_after_hand_back += part.piece_count > 1 ? 1 : 0;
            run.last_stop = clamp_reason(part.stop_reason);
            note_depth_stop(part.stop_reason);
            switch (part.stop_kind) {
            case PartStopKind::ForGood:
                ++run_stats.stops[run.last_stop];
                break;
            case PartStopKind::NoPieceLeft:
                ++run_stats.stops_no_piece_left;
                break;
            case PartStopKind::LastDraw:
                ++run_stats.stops_last_draw;
                break;
            }
            // The rest of the part here; parts that bind their draws go on after it while
            // the run holds, the others need the bindings of the run's first draw.
            if (!run.binds) {
                broken = true;
                rest = part.stop;
                continue;
            }
            ForgetBoundState();
            ReplayRange(part.stop, part.end);
            if (!ResumeRunPass()) {
                broken = true;
                rest = part.end;
            }
            LapTimer(lap, run_stats.serial_rest_ns);
        }
    }
    // The pieces bound what they drew with, or this thread recorded draws of the run.
    ForgetBoundState();
    if (broken) {
        ReplayRange(rest, draws);
    }
    const RunPart& last = *run_parts[parts - 1];
    if (run.applied < draws && last.stop == last.end && RunRegsCopyOn()) {
        CopyRunRegisters(last);
    }
    CatchUpRegisters(draws);
    // Every piece was played or dropped by now, each into the command buffer of a tick no
    // later than the current one: the pools of the parts' sets are used until the GPU passes
    // it (not the tick at which a part took a set: a flush between two pieces moves it on).
    const u64 played = scheduler.CurrentTick();
    for (u32 i = 0; i < parts; ++i) {
        if (DescriptorHeap* heap = run_parts[i]->heap) {
            heap->Release(played);
        }
    }
    LapTimer(lap, run_stats.serial_rest_ns);
    run.in_run = false;
    ++run_stats.runs;
    pipe->SetResumePosition(run.end_position);
    LogDrawWorkers();
}

bool Rasterizer::CopyRunRegisters(const RunPart& last) {
    if (!last.last || run.bodies.empty()) {
        return false;
    }
    // The last part's image holds every register of the run's groups as its last draw left
    // them; the other groups no draw of the run wrote.
    const u32* from = last.regs->reg.data();
    u32* to = replay_regs->reg.data();
    ForEachGroup(last.changed, [&](u32 group) {
        std::memcpy(to + group * 32, from + group * 32, 32 * 4);
    });
    for (u32 w = 0; w < replay_dirty.size(); ++w) {
        replay_dirty[w] |= last.changed[w];
    }
    // The last record's own state (its hint words, counters and deltas) as a catch-up over it
    // takes it.
    run.applied = static_cast<u32>(run.bodies.size()) - 1;
    return true;
}

bool Rasterizer::MakeRunDepthWritable() {
    const Common::SlotId id = targets[DepthRecord].id;
    if (id == Common::SlotId{} || !texture_cache->IsImageLive(id) ||
        std::find(repeat.targets.begin(), repeat.targets.end(), id) == repeat.targets.end()) {
        return false;
    }
    Image& image = texture_cache->GetImage(id);
    const u32 layout = CurrentLayout(image);
    const bool read_only = layout == VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL ||
                           layout == VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_OPTIMAL ||
                           layout == VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_STENCIL_ATTACHMENT_OPTIMAL;
    const RenderState& state = scheduler.GetRenderState();
    if (!read_only || state.depth_view == 0 || state.depth_layout != layout) {
        return false;
    }
    const VkImageLayout writable = image.info.has_stencil
                                       ? VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL
                                       : VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL;
    // Begun again, the pass loads what it cleared when it began.
    RenderState again = state;
    for (RenderState::Colour& colour : again.colour) {
        colour.clear_on_load = 0;
    }
    again.clear_depth = 0;
    again.clear_stencil = 0;
    again.depth_layout = static_cast<u32>(writable);
    scheduler.EndRendering();
    runtime.TransitionImage(image, writable,
                            VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT |
                                VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT,
                            VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_READ_BIT |
                                VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT,
                            std::nullopt);
    runtime.FlushBarriers();
    scheduler.BeginRendering(again);
    ++run_stats.passes_writable_at_start;
    return true;
}

bool Rasterizer::DepthSubsetFits(const u32* regs, u32 enables) const {
    constexpr u32 Stencil = 1;
    constexpr u32 Depth = 2;
    const u32 run_enables = run.depth_control & 7;
    if (!switches.worker_depth_subset ||
        ((enables & ~run_enables) != 0 && !run.pass.depth_writable) ||
        (regs[Regs::DB_RENDER_CONTROL] & 3) != 0) {
        return false;
    }
    // What the enables draw into: the depth, else the stencil, else nothing.
    const bool depth_target = regs[Regs::DB_Z_READ_BASE] != 0 && (regs[Regs::DB_Z_INFO] & 3) != 0;
    const bool stencil_target =
        regs[Regs::DB_STENCIL_READ_BASE] != 0 && (regs[Regs::DB_STENCIL_INFO] & 1) != 0;
    const auto presence = [&](u32 e) {
        if ((e & Depth) != 0 && depth_target) {
            return Depth;
        }
        return (e & Stencil) != 0 && stencil_target ? Stencil : 0u;
    };
    const u32 drawn = presence(enables);
    const u32 run_drawn = presence(run_enables);
    return run_drawn == Depth ? drawn != 0 : drawn == run_drawn;
}

void Rasterizer::ForgetBoundState() {
    repeat.valid = false;
    dynamic_state_memo.valid = false;
    scheduler.GetDynamicState().Invalidate();
}

bool Rasterizer::ResumeRunPass() {
    const u32 why = run.last_stop;
    const bool keep_on_fault = FaultKeepRunOn();
    if (keep_on_fault
            ? gpu_memory_generation.load(std::memory_order_acquire) != run.gpu_memory_events
            : memory_generation.load(std::memory_order_acquire) != run.memory_events) {
        ++run_stats.broken_by_memory;
        ++run_stats.memory_breaks_by_stop[why];
        return false;
    }
    if (texture_cache->ChangeGeneration() != run.image_changes) {
        ++run_stats.broken_by_images;
        return false;
    }
    const u64 active = scheduler.IsRendering() ? scheduler.RenderingCount() : 0;
    const RenderState& state = scheduler.GetRenderState();
    RunPassAnswer answer =
        JudgeRunPass(run.pass, active, state, run.adopt_depth_pass, false, {});
    if (answer == RunPassAnswer::Broken && run.resume_pass) {
        // Each attachment is touched and must still be in one of the run's layouts; an image
        // gone since is not.
        boost::container::static_vector<u32, 9> layouts;
        for (const Common::SlotId id : run.attachments) {
            layouts.push_back(texture_cache->IsImageLive(id)
                                  ? CurrentLayout(texture_cache->TouchImage(id))
                                  : VK_IMAGE_LAYOUT_MAX_ENUM);
        }
        answer = JudgeRunPass(run.pass, active, state, run.adopt_depth_pass, true,
                              std::span<const u32>{layouts.data(), layouts.size()});
    }
    switch (answer) {
    case RunPassAnswer::Keep:
        return true;
    case RunPassAnswer::Adopt:
        run.pass.state.depth_layout = state.depth_layout;
        run.pass.pass = active;
        run.pass.depth_writable = true;
        ++run_stats.passes_adopted;
        return true;
    case RunPassAnswer::BeginAgain: {
        // The pass cleared what it had to when it began: begun again it loads.
        RenderState again = run.pass.state;
        for (RenderState::Colour& colour : again.colour) {
            colour.clear_on_load = 0;
        }
        again.clear_depth = 0;
        again.clear_stencil = 0;
        scheduler.EndRendering();
        runtime.FlushBarriers();
        scheduler.BeginRendering(again);
        run.pass.state = again;
        run.pass.pass = scheduler.RenderingCount();
        ++run_stats.passes_resumed;
        return true;
    }
    case RunPassAnswer::Broken:
        break;
    }
    ++run_stats.broken_by_pass_end;
    ++run_stats.pass_breaks_by_stop[why];
    return false;
}

bool Rasterizer::StretchesRun(const GraphicsPipeline& pipeline, StretchMemo& memo) const {
    if (!switches.stretch_any_pipeline) {
        return false;
    }
    // The parts bind the other pipeline and its draws themselves: only when they can bind the
    // run's own.
    if (memo.run_binds == StretchMemo::Unknown) {
        memo.run_binds = PartsCanBind(*repeat.pipeline) ? StretchMemo::Yes : StretchMemo::No;
    }
    if (memo.run_binds == StretchMemo::No) {
        return false;
    }
    for (u32 i = 0; i < memo.count; ++i) {
        if (memo.seen[i].first == &pipeline) {
            return memo.seen[i].second;
        }
    }
    // Draws that are never repeated (the game's resolve, the upscaler's input passes, the
    // host passes) stay on this thread, as do pipelines the parts cannot bind.
    const bool own_draws = DrawnInFullOnly(pipeline.Stage(0));
    const bool fits = pipeline.Key().SameAttachments(repeat.pipeline->Key()) && !own_draws &&
                      PartsCanBind(pipeline);
    if (memo.count < memo.seen.size()) {
        memo.seen[memo.count++] = {&pipeline, fits};
    }
    return fits;
}

bool Rasterizer::PartsCanBind(const GraphicsPipeline& pipeline) const {
    // Without push descriptors a part commits a set from its thread's heap for each bind.
    if ((!pipeline.UsesPushDescriptors() && !switches.worker_desc_sets) || !pipeline.Handle()) {
        return false;
    }
    u32 buffers = 0;
    for (u32 slot = 0; slot < GraphicsSlots; ++slot) {
        const Shader::Info* info = pipeline.Stage(slot);
        if (!info) {
            continue;
        }
        if (info->uses_dma != 0) {
            return false;
        }
        // Images a part can sample: none the shader writes, in a stage the texture-set memo
        // keeps.
        if (!info->images.empty() && static_cast<u32>(info->stage) >= 8) {
            return false;
        }
        for (const Shader::ImageResource& image : info->images) {
            if (image.is_written != 0) {
                return false;
            }
        }
        for (const Shader::BufferResource& buffer : info->buffers) {
            const bool bindable = (buffer.buffer_type == Shader::BufferType::Guest &&
                                   buffer.is_written == 0) ||
                                  buffer.buffer_type == Shader::BufferType::Flatbuf ||
                                  buffer.buffer_type == Shader::BufferType::ClipPlanes;
            if (!bindable || ++buffers > 40) {
                return false;
            }
        }
    }
    // Up to 32 vertex buffers, which each part binds itself.
    boost::container::static_vector<VkVertexInputAttributeDescription2EXT, MaxVertexAttributes>
        attributes;
    boost::container::static_vector<VkVertexInputBindingDescription2EXT, MaxVertexAttributes>
        vertex_bindings;
    boost::container::static_vector<GuestVertexBuffer, MaxVertexAttributes> vertex_buffers;
    const u32* regs = replay_regs->reg.data();
    try {
        const ThrowOnAssertScope throws;
        if (!pipeline.GetVertexInputs(attributes, vertex_bindings, vertex_buffers,
                                      regs[Regs::VGT_INSTANCE_STEP_RATE_0],
                                      regs[Regs::VGT_INSTANCE_STEP_RATE_1])) {
            return false;
        }
    } catch (const Common::AssertFailure&) {
        return false;
    }
    return vertex_bindings.size() <= MaxRecordedList;
}

void Rasterizer::ReportPieceReads(const RunPart& part, u32 k) {
    const s64 start = Common::SteadyNowNs();
    const auto [first, end] = part.accesses.AccessSpan(k);
    const void* const stream = &buffer_cache->Stream();
    for (u32 e = first; e < end; ++e) {
        const PartAccess& a = part.accesses.accesses[e];
        if (a.buffer == stream) {
            continue; // never written by the GPU
        }
        runtime.TrackBufferAccess(*static_cast<Buffer*>(const_cast<void*>(a.buffer)), a.offset,
                                  a.size, VK_PIPELINE_STAGE_2_ALL_GRAPHICS_BIT,
                                  VK_ACCESS_2_SHADER_READ_BIT, false);
    }
    run_stats.reads_reported_by_pieces += end - first;
    const auto [first_image, end_image] = part.accesses.ImageSpan(k);
    run_stats.images_reported += end_image - first_image;
    ++run_stats.pieces_reported;
    run_stats.reporting_ns += static_cast<u64>(Common::SteadyNowNs() - start);
}

u64 Rasterizer::ReportPartReads(u32 a) {
    const u32 parts = run.parts;
    const u64 epoch = runtime.barrier_epoch.load(std::memory_order_acquire);
    const u64 serial = runtime.CurrentSerial();
    const void* const stream = &buffer_cache->Stream();
    u64 count = 0;
    for (u32 i = 0; i < parts; ++i) {
        for (const PartAccess& access : run_parts[i]->accesses.accesses) {
            if (access.buffer == stream) {
                continue;
            }
            const u32 d = ReadReportShare(access.buffer, parts);
            auto& buffer = *static_cast<Buffer*>(const_cast<void*>(access.buffer));
            const u64 end = access.offset + access.size;
            if (a == d) {
                buffer.ReadTracker().Add(access.offset, end, epoch);
                ++count;
            }
            if (a == (d + 1) % parts) {
                buffer.UseTracker().Add(access.offset, end, serial);
            }
        }
    }
    return count;
}

void Rasterizer::RecordPart(RunPart& part) {
    u32* regs = part.regs->reg.data();
    // The replay image stays as it is while parts run: every part starts from it. The part's
    // image took only records' deltas since its whole copy, and the replay marks every group
    // a record's delta wrote: those groups are the ones that can differ.
    const u32* replay = replay_regs->reg.data();
    if (!part.regs_filled) {
        std::memcpy(regs, replay, AmdGpu::Regs::NumRegs * 4);
        part.regs_filled = true;
    } else {
        ForEachGroup(replay_dirty, [&](u32 group) {
            std::memcpy(regs + group * 32, replay + group * 32, 32 * 4);
        });
    }
    part.last = part.end == run.bodies.size();
    if (part.last) {
        part.changed = {};
    }
    CatchUpPart(part);
    part.stop = part.end;
    part.stop_kind = PartStopKind::ForGood;
    part.recorded = 0;
    part.empty = 0;
    part.rebound = 0;
    part.stages_rebound = 0;
    part.buffers_rebound = 0;
    part.texture_sets_rebound = 0;
    part.sets_reused = 0;
    part.images_found = 0;
    part.accesses.Clear();
    part.bindings->syncs.clear();
    part.bindings->defer_mesh = DeferMeshOn();
    part.bindings->huge = false;
    part.piece_count = 1;
    part.Piece(0).Reopen();
    const bool sort = PieceSortOn();
    const bool merge = sort && AccessMergeOn();

    // The rasterizer's draw code reads this part's registers, binds through this thread's
    // user-data slot and records into the part's piece with the part's dynamic state.
    PartBindings& b = *part.bindings;
    RasterizerThread& thread = CurrentRasterizerThread();
    const RegisterView* const saved_view = thread.view;
    RecordingThreadContext& context = RecordingThreadContext::Current();
    const RecordingThreadContext saved_context = context;
    CommandList*& current = CommandList::Current();
    CommandList* const saved_list = current;
    // A pipeline without push descriptors takes its sets from this thread's heap; they stay
    // the heap's until the pieces are played.
    part.heap = context.desc_heap ? context.desc_heap : &pipeline_cache->GetDescHeap();
    part.heap->Hold();
    if (part.binds) {
        b.view = {regs, replay_compute.data(), replay_colour_hints.data(), &replay_depth_hint};
        thread.view = &b.view;
        context.dynamic_state = &b.dynamic;
        b.dynamic = {};
        b.bound = false;
    }
    current = &part.Piece(0);

    const auto stop = [&](u32 k, PartStopReason reason,
                          PartStopKind kind = PartStopKind::ForGood) {
        part.stop = k;
        part.stop_reason = static_cast<u32>(reason);
        part.stop_kind = kind;
    };
    // CPU writes and faults since the run was planned end the part unless the run is kept
    // through them; then they only make the part bind its next draw anew. A part that keeps
    // the bindings of the run's first draw ends at any write.
    const bool keep_on_fault = part.binds && FaultKeepRunOn();
    u64 writes_seen = run.memory_events;
    // What each piece took: draw commands, and draws done with or without one.
    u32 recorded_before = 0;
    u32 done_before = 0;
    const auto close_piece = [&](u32 n) {
        part.piece_recorded[n] = part.recorded - recorded_before;
        part.piece_done[n] = part.recorded + part.empty - done_before;
        recorded_before = part.recorded;
        done_before = part.recorded + part.empty;
        ClosePieceAccesses(part.accesses, sort, merge);
        part.Piece(n).Close();
    };
    for (u32 k = part.first; k < part.end; ++k) {
        DrawRecords::RecordHeader header;
        std::memcpy(&header, run.bodies[k], sizeof(header));
        ApplyPartDeltas(part, header, run.bodies[k]);
        const bool indexed = header.arg0 != 0;
        const bool indirect = header.kind == static_cast<u32>(DrawRecordKind::DrawIndirect);
        // The user data the lookup ahead gave the draw's stages, through this thread's slot.
        const std::optional<PartStopReason> bad_record =
            BindStageRecordsOnPart(part, header, run.bodies[k], run.sizes[k]);
        if (!part.binds && bad_record) {
            stop(k, *bad_record);
            break;
        }
        if (!part.binds && (indexed || indirect)) {
            stop(k, indexed ? PartStopReason::IndexBuffer : PartStopReason::IndirectArguments);
            break;
        }
        const u64 writes = memory_generation.load(std::memory_order_acquire);
        if (keep_on_fault
                ? gpu_memory_generation.load(std::memory_order_acquire) != run.gpu_memory_events
                : writes != run.memory_events) {
            stop(k, PartStopReason::MemoryOrImagesChanged);
            break;
        }
        if (writes != writes_seen) {
            writes_seen = writes;
            b.bound = false;
        }
        if (part.binds) {
            IndirectArgs args{};
            if (indirect) {
                std::memcpy(&args, run.bodies[k] + DrawRecords::FixedBytes + DrawRecords::HintBytes,
                            sizeof(args));
            }
            const std::optional<PartStopReason> reason =
                bad_record ? bad_record
                           : RecordDrawOnPart(
                                 part, *reinterpret_cast<const GraphicsPipeline*>(header.pipeline),
                                 header.changes[0], indexed, header.arg1,
                                 indirect ? &args : nullptr);
            if (!reason) {
                continue;
            }
            if (EndsPart(*reason) || !switches.resumable_parts) {
                stop(k, *reason);
                break;
            }
            if (k + 1 == part.end || part.piece_count == RunPart::MaxPieces) {
                stop(k, *reason,
                     k + 1 == part.end ? PartStopKind::LastDraw : PartStopKind::NoPieceLeft);
                break;
            }
            // Handed back: this piece ends before the draw, the next one starts after it
            // with nothing bound.
            const u32 n = part.piece_count - 1;
            part.piece_stops[n] = k;
            part.piece_reasons[n] = static_cast<u32>(*reason);
            close_piece(n);
            part.Piece(n + 1).Reopen();
            current = &part.Piece(n + 1);
            ++part.piece_count;
            b.dynamic = {};
            b.bound = false;
            continue;
        }
        bool same_stages = true;
        for (u32 s = 0; s < StageBlocks.size() && same_stages; ++s) {
            same_stages = std::memcmp(regs + StageBlocks[s], repeat.stages[s].data(),
                                      sizeof(repeat.stages[s])) == 0;
        }
        if (header.changes[0] != run.changes || !same_stages ||
            regs[Regs::VGT_PRIMITIVE_TYPE] != run.primitive ||
            regs[Regs::DB_DEPTH_CONTROL] != run.depth_control) {
            stop(k, PartStopReason::Rebinds);
            break;
        }
        if (std::max<u32>(regs[Regs::VGT_NUM_INSTANCES], 1) != run.instances) {
            stop(k, PartStopReason::VertexBuffer);
            break;
        }
        const u32 count = regs[Regs::VGT_NUM_INDICES];
        if (count == 0) {
            ++part.empty;
            continue;
        }
        const DrawPayload draw{count, run.instances, run.offsets.first, run.offsets.second};
        std::memcpy(part.Piece(0).Begin(&Replay::Draw, sizeof(draw)), &draw, sizeof(draw));
        ++part.recorded;
    }
    const u32 last = part.piece_count - 1;
    part.piece_stops[last] = part.stop;
    part.piece_reasons[last] = part.stop_reason;
    close_piece(last);
    current = saved_list;
    context = saved_context;
    thread.view = saved_view;
}

std::optional<PartStopReason> Rasterizer::RecordDrawOnPart(RunPart& part,
                                                           const GraphicsPipeline& pipeline,
                                                           u64 state_changes, bool indexed,
                                                           u32 index_offset,
                                                           const IndirectArgs* indirect) {
    PartBindings& b = *part.bindings;
    const u32* regs = b.view.regs;
    // What the draw-recording thread would not draw with the pipeline, or not in this pass.
    const u32 depth = regs[Regs::DB_DEPTH_CONTROL];
    if (regs[Regs::VGT_PRIMITIVE_TYPE] != run.primitive ||
        ((regs[Regs::CB_COLOR_CONTROL] >> 4) & 7) != run.colour_mode) {
        return PartStopReason::NotDrawnByPipeline;
    }
    if ((depth & 7) != (run.depth_control & 7) && !DepthSubsetFits(regs, depth & 7)) {
        return PartStopReason::DepthEnables;
    }
    if (((depth >> 4) & 7) == 7) {
        return PartStopReason::DepthAlways;
    }
    const u32 count = regs[Regs::VGT_NUM_INDICES];
    if (!indirect && count == 0) {
        ++part.empty;
        return std::nullopt;
    }
    const auto [vertex_offset, instance_offset] = DrawOffsets(pipeline, regs);
    b.draw = {};
    if (!indirect) {
        b.draw.active = true;
        b.draw.indexed = indexed;
        b.draw.first_index = index_offset;
        b.draw.vertex_offset = vertex_offset;
        b.draw.instance_offset = instance_offset;
    }
    // Another pipeline's draw, or arrays more than half used by bindings made again in new
    // entries, bind from empty.
    if (&pipeline != b.pipeline || b.buffer_info_count > b.buffer_infos.size() / 2 ||
        b.image_info_count > b.image_infos.size() / 2) {
        b.bound = false;
        b.pipeline = &pipeline;
    }
    u32 changed = 0; ///< hardware stages whose registers differ from the bound draw's
    for (u32 s = 0; s < StageBlocks.size(); ++s) {
        if (std::memcmp(regs + StageBlocks[s], b.stages[s].data(), sizeof(b.stages[s])) != 0) {
            changed |= 1u << s;
        }
    }
    // A binding by its windows depends on the draw's vertices: bound anew each draw.
    const bool memo = b.bound && !b.huge;
    const bool same = memo && changed == 0;
    const CommandSink sink = scheduler.Sink();
    if (!same) {
        // The stages' user data is the stage records' (a record without them takes it from
        // the part's registers), then the stages' resources.
        if (!b.stage_records) {
            BindAheadStages(pipeline);
        }
        const auto reason =
            memo ? RebindStagesOnPart(part, pipeline, changed) : BindStagesOnPart(part, pipeline);
        if (reason) {
            b.bound = false;
            return reason;
        }
    }
    // The vertex, index and argument buffers: whatever a part cannot bind hands the draw back
    // before its pipeline, descriptors or draw are recorded.
    const u32 instances = std::max<u32>(regs[Regs::VGT_NUM_INSTANCES], 1);
    if (!same || instances != b.instances) {
        if (const auto reason = BindVertexBuffersOnPart(part, pipeline)) {
            b.bound = false;
            return reason;
        }
        b.instances = instances;
    }
    if (indexed) {
        if (const auto reason = BindIndexBufferOnPart(part, indirect ? 0 : index_offset)) {
            b.bound = false;
            return reason;
        }
    }
    BufferCache::WorkerOutcome arguments{};
    BufferCache::WorkerOutcome draw_count{};
    const u32 stride = indexed ? 20 : 16;
    if (indirect) {
        const VAddr address = indirect->arg_address + indirect->offset;
        const u64 size = u64{stride} * std::max<u32>(indirect->max_count, 1);
        if ((indirect->stride != stride && indirect->max_count > 1) ||
            address < indirect->arg_address) {
            b.bound = false;
            return PartStopReason::IndirectArguments;
        }
        arguments = ObtainIndirectRangeOnPart(part, address, size);
        if (arguments.ok && indirect->count_address != 0) {
            draw_count = ObtainIndirectRangeOnPart(part, indirect->count_address, 4);
        }
        if (!arguments.ok || (indirect->count_address != 0 && !draw_count.ok)) {
            b.bound = false;
            return PartStopReason::IndirectArguments;
        }
    }
    if (!b.bound) {
        sink.BindPipeline({VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline.Handle()});
    }
    if (!b.bound || state_changes != b.state_changes) {
        WriteDynamicState(regs, b.dynamic);
        const auto& masks = pipeline.Key().write_masks;
        if (!std::equal(masks.begin(), masks.end(), b.dynamic.colour_write_masks.begin())) {
            std::copy(masks.begin(), masks.end(), b.dynamic.colour_write_masks.begin());
            b.dynamic.dirty |= DynamicState::ColourWriteMasks;
        }
        b.dynamic.Commit(scheduler.GetDynamicStateCaps(), sink);
        b.state_changes = state_changes;
    }
    if (!same) {
        pipeline.BindResources({b.writes.data(), b.write_count}, &b.push);
        for (u32 s = 0; s < StageBlocks.size(); ++s) {
            std::memcpy(b.stages[s].data(), regs + StageBlocks[s], sizeof(b.stages[s]));
        }
        ++part.rebound;
    }
    b.bound = true;
    if (indirect) {
        RecordIndirectDraw(sink, indexed, arguments.buffer->Handle(), arguments.offset,
                           draw_count.buffer ? draw_count.buffer->Handle() : VK_NULL_HANDLE,
                           draw_count.offset, std::max<u32>(indirect->max_count, 1), stride);
    } else if (indexed) {
        sink.DrawIndexed({count, instances, 0, static_cast<s32>(vertex_offset), instance_offset});
    } else {
        sink.Draw({count, instances, vertex_offset, instance_offset});
    }
    ++part.recorded;
    return std::nullopt;
}

std::optional<PartStopReason> Rasterizer::BindStageRecordsOnPart(
    RunPart& part, const DrawRecords::RecordHeader& header, const u8* body, u32 size) {
    PartBindings& b = *part.bindings;
    b.stage_records = false;
    if (header.pipeline == 0 || header.num_stage_records == 0) {
        return std::nullopt;
    }
    // A run holds only draws: five graphics slots.
    const auto& pipeline = *reinterpret_cast<const GraphicsPipeline*>(header.pipeline);
    bool bad = false;
    const bool whole = DrawRecords::ForEachStageRecord(
        header, body, size, [&](const DrawRecords::StageRecordHeader& stage, const u8* words) {
            auto* info = !bad && stage.stage < DrawRecords::GraphicsStageRecords
                             ? const_cast<Shader::Info*>(pipeline.Stage(stage.stage))
                             : nullptr;
            if (!info || stage.user_data_count > DrawRecords::MaxStageUserData) {
                bad = true;
                return;
            }
            // The part's own copy of the words: its thread's slot is what the part binds with.
            BindStageWords(*info, b.user_data[stage.stage], stage, words);
        });
    if (bad || !whole) {
        return PartStopReason::BadRecord;
    }
    b.stage_records = true;
    return std::nullopt;
}

std::optional<PartStopReason> Rasterizer::BindStagesOnPart(RunPart& part,
                                                           const GraphicsPipeline& pipeline) {
    PartBindings& b = *part.bindings;
    const u32* regs = b.view.regs;
    b.write_count = 0;
    b.buffer_info_count = 0;
    b.huge = false;
    b.image_info_count = 0;
    FillPushData(b.push, regs);
    // Binding numbers count the images and samplers too; the push block's buffer offsets are
    // by the buffers' own index across the draw's stages.
    u32 binding = 0;
    u32 buffer_index = 0;
    for (u32 slot = 0; slot < GraphicsSlots; ++slot) {
        const Shader::Info* info = pipeline.Stage(slot);
        PartBindings::StageBinding& stage = b.stage_bindings[slot];
        stage.present = info != nullptr;
        if (!info) {
            continue;
        }
        stage.hardware_stage = StageBlockIndex(info->stage);
        stage.first_write = b.write_count;
        stage.first_binding = binding;
        stage.first_buffer = buffer_index;
        for (const Shader::BufferResource& buffer : info->buffers) {
            if (const auto reason =
                    BindBufferOnPart(part, *info, buffer, b.write_count, binding, buffer_index)) {
                return reason;
            }
            ++binding;
            ++buffer_index;
        }
        stage.image_write = b.write_count;
        stage.image_binding = binding;
        if (const auto reason = BindImagesOnPart(part, *info, binding)) {
            return reason;
        }
        stage.image_writes = b.write_count - stage.image_write;
        stage.signature.Collect(*info, regs);
    }
    return std::nullopt;
}

std::optional<PartStopReason> Rasterizer::RebindStagesOnPart(RunPart& part,
                                                             const GraphicsPipeline& pipeline,
                                                             u32 changed) {
    PartBindings& b = *part.bindings;
    const u32* regs = b.view.regs;
    // The push block's viewport words from this draw; the buffer offsets stay where the
    // resources kept their bindings.
    const PushData kept = b.push;
    FillPushData(b.push, regs);
    b.push.buf_offsets0 = kept.buf_offsets0;
    b.push.buf_offsets1 = kept.buf_offsets1;
    b.push.buf_offsets2 = kept.buf_offsets2;
    for (u32 slot = 0; slot < GraphicsSlots; ++slot) {
        const Shader::Info* info = pipeline.Stage(slot);
        PartBindings::StageBinding& stage = b.stage_bindings[slot];
        if (!info || !stage.present ||
            (stage.hardware_stage < StageBlocks.size() &&
             ((changed >> stage.hardware_stage) & 1) == 0)) {
            continue;
        }
        ResourceSignature& now = b.signature_now;
        now.Collect(*info, regs);
        const SignatureChange change = CompareSignatures(stage.signature, now);
        if (change.size_differs) {
            return PartStopReason::SignatureSize;
        }
        if (change.buffers == 0 && !change.textures) {
            continue;
        }
        // With the switch off a stage that changed binds all of its resources again.
        const u32 buffers = static_cast<u32>(info->buffers.size());
        const u64 rebind = switches.resource_rebind
                               ? change.buffers
                               : (buffers == 64 ? ~u64{0} : (u64{1} << buffers) - 1);
        for (u64 m = rebind; m != 0; m &= m - 1) {
            const u32 j = static_cast<u32>(std::countr_zero(m));
            const u32 buffer_index = stage.first_buffer + j;
            b.push.SetBufferOffset(buffer_index, 0);
            if (const auto reason =
                    BindBufferOnPart(part, *info, info->buffers[j], stage.first_write + j,
                                     stage.first_binding + j, buffer_index)) {
                return reason;
            }
            ++part.buffers_rebound;
        }
        if ((change.textures || !switches.resource_rebind) &&
            (!info->images.empty() || !info->samplers.empty())) {
            // Into the stage's own writes: the write count is where its images' start for the
            // call and is given back after it.
            const u32 writes = b.write_count;
            b.write_count = stage.image_write;
            u32 binding = stage.image_binding;
            const auto reason = BindImagesOnPart(part, *info, binding);
            const u32 written = b.write_count - stage.image_write;
            b.write_count = writes;
            if (reason) {
                return reason;
            }
            if (written != stage.image_writes) {
                // Not the stage's positions: its next draw binds from empty.
                return PartStopReason::TextureSet;
            }
            ++part.texture_sets_rebound;
        }
        std::swap(stage.signature, now);
        ++part.stages_rebound;
    }
    return std::nullopt;
}

std::optional<PartStopReason> Rasterizer::BindBufferOnPart(RunPart& part, const Shader::Info& info,
                                                           const Shader::BufferResource& buffer,
                                                           u32 write_index, u32 binding,
                                                           u32 buffer_index) {
    PartBindings& b = *part.bindings;
    if (b.buffer_info_count == b.buffer_infos.size()) {
        return PartStopReason::NoRoomBufferInfos;
    }
    const u64 align =
        std::max<u64>(instance.GetProperties().limits.minStorageBufferOffsetAlignment, 4);
    BufferCache::WorkerStreamSlice& slice = b.slice;
    VkDescriptorBufferInfo& out = b.buffer_infos[b.buffer_info_count];
    const auto null_binding = [&] {
        out = {buffer_cache->NullBuffer().Handle(), 0, VK_WHOLE_SIZE};
    };
    // Bytes into the part's window of the stream buffer.
    const auto stream = [&](const void* bytes, u64 size) {
        const u64 at = Common::AlignUp(slice.used, align);
        if (at + size > slice.capacity) {
            return false;
        }
        std::memcpy(slice.mapped + at, bytes, size);
        slice.used = at + size;
        out = {buffer_cache->Stream().Handle(), slice.offset + at, std::max<u64>(size, 4)};
        return true;
    };
    switch (buffer.buffer_type) {
    case Shader::BufferType::Guest: {
        if (buffer.is_written != 0) {
            return PartStopReason::WrittenBuffer;
        }
        const std::array<u32, 4> sharp = buffer.ReadSharp(info);
        const VAddr base = (sharp[0] | (u64{sharp[1]} << 32)) & ((u64{1} << 40) - 1);
        const u64 size = std::max<u64>((sharp[1] >> 16) & 0x3FFF, 1) * sharp[2];
        if (base == 0 || size == 0) {
            null_binding();
            break;
        }
        // A range not wholly in mapped memory is the draw-recording thread's to bind, which
        // clamps it (or binds the null buffer for none).
        if (MappedPrefix(base, size) != size) {
            return PartStopReason::HugeBuffer;
        }
        const u64 max_range = instance.GetProperties().limits.maxStorageBufferRange;
        if (size >= HugeReadBinding) {
            // Bound by the windows the draw reads, when the shader's addresses give them.
            const std::size_t stage_index = &buffer - info.buffers.data();
            if (!switches.huge_worker_windows || stage_index >= info.buffers.size() ||
                !BufferWindow(info, static_cast<u32>(stage_index), size, b.draw, b.window_stats,
                              b.windows)) {
                return PartStopReason::HugeBuffer;
            }
            const std::size_t listed = b.syncs.size();
            const BufferCache::WorkerOutcome found = buffer_cache->ObtainBufferOnWorker(
                base, size, {b.windows.data(), b.windows.size()},
                switches.worker_syncs ? &b.syncs : nullptr);
            if (!found.ok) {
                b.syncs.resize(listed);
                return PartStopReason::UploadHugeWindow;
            }
            const u64 mis = found.offset % align;
            const u64 bound = b.windows.empty() ? size : b.windows.back().second;
            if (mis + bound > max_range) {
                // The draw-recording thread binds what the device can take of it.
                b.syncs.resize(listed);
                return PartStopReason::HugeBuffer;
            }
            out = {found.buffer->Handle(), found.offset - mis, mis + bound};
            if (!b.windows.empty()) {
                const u64 first = found.offset + b.windows.front().first;
                const u64 length = b.windows.back().second - b.windows.front().first;
                if (runtime.ReadHazard(*found.buffer, first, length)) {
                    b.syncs.resize(listed);
                    return PartStopReason::BufferBarrier;
                }
                part.accesses.accesses.push_back(
                    {found.buffer, first, static_cast<u32>(std::min<u64>(length, ~u32{0})), 0});
            }
            b.push.SetBufferOffset(buffer_index, static_cast<u8>(mis));
            b.huge = true;
            break;
        }
        const bool texel = buffer.format_may_vary != 0;
        BufferCache::WorkerOutcome found =
            buffer_cache->UploadOnWorker(base, static_cast<u32>(size), texel, slice);
        // A range in one arena the command buffer does not use yet: uploaded by the
        // draw-recording thread before the pieces play.
        const bool texel_allowed = !texel || buffer_cache->ObtainTexelBufferOnWorker(base, size);
        if (!found.ok && switches.worker_syncs && texel_allowed) {
            found = buffer_cache->FindArenaRangeOnWorker(base, size);
            if (found.ok) {
                b.syncs.push_back({base, size});
            }
        }
        if (!found.ok) {
            if (!texel_allowed) {
                return PartStopReason::UploadTexel;
            }
            return UploadStop(size, buffer_cache->CheckArenaRangeOnWorker(base, size));
        }
        const u64 mis = found.offset % align;
        out = {found.buffer->Handle(), found.offset - mis, mis + size};
        if (out.range > max_range) {
            return PartStopReason::HugeBuffer;
        }
        if (found.buffer != static_cast<Buffer*>(&buffer_cache->Stream())) {
            if (runtime.ReadHazard(*found.buffer, found.offset, size)) {
                return PartStopReason::BufferBarrier;
            }
            part.accesses.accesses.push_back(
                {found.buffer, found.offset, static_cast<u32>(size), 0});
        }
        b.push.SetBufferOffset(buffer_index, static_cast<u8>(mis));
        break;
    }
    case Shader::BufferType::Flatbuf: {
        const std::vector<u32>& flat = info.CurrentSlot().flat_user_data;
        if (!stream(flat.data(), flat.size() * 4)) {
            return PartStopReason::NoRoomStream;
        }
        break;
    }
    case Shader::BufferType::ClipPlanes: {
        const u32* regs = b.view.regs;
        if ((regs[Regs::PA_CL_CLIP_CNTL] & 0x3F) == 0) {
            null_binding();
        } else if (!stream(&regs[Regs::PA_CL_UCP_0_X], 96)) {
            return PartStopReason::NoRoomStream;
        }
        break;
    }
    default:
        return PartStopReason::SpecialBuffer;
    }
    ++b.buffer_info_count;
    if (b.writes.size() <= write_index) {
        b.writes.resize(write_index + 1, {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET});
    }
    b.write_count = std::max(b.write_count, write_index + 1);
    VkWriteDescriptorSet& write = b.writes[write_index];
    write = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    write.dstBinding = binding;
    write.descriptorCount = 1;
    write.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    write.pBufferInfo = &out;
    return std::nullopt;
}

BufferCache::WorkerOutcome Rasterizer::PartRange(RunPart& part, VAddr address, u64 size,
                                                 bool defer) {
    PartBindings& b = *part.bindings;
    BufferCache::WorkerOutcome found =
        buffer_cache->UploadOnWorker(address, static_cast<u32>(size), false, b.slice);
    if (!found.ok && defer && switches.worker_syncs) {
        found = buffer_cache->FindArenaRangeOnWorker(address, size);
        if (found.ok) {
            b.syncs.push_back({address, size});
        }
    }
    return found;
}

std::optional<PartStopReason> Rasterizer::BindVertexBuffersOnPart(
    RunPart& part, const GraphicsPipeline& pipeline) {
    PartBindings& b = *part.bindings;
    const u32* regs = b.view.regs;
    boost::container::static_vector<VkVertexInputAttributeDescription2EXT, MaxVertexAttributes>
        attributes;
    boost::container::static_vector<VkVertexInputBindingDescription2EXT, MaxVertexAttributes>
        vertex_bindings;
    boost::container::static_vector<GuestVertexBuffer, MaxVertexAttributes> buffers;
    try {
        // The descriptors may lie in a table in guest memory the part cannot read.
        const ThrowOnAssertScope throws;
        // An attribute of no vertex format: the draw-recording thread skips the draw.
        if (!pipeline.GetVertexInputs(attributes, vertex_bindings, buffers,
                                      regs[Regs::VGT_INSTANCE_STEP_RATE_0],
                                      regs[Regs::VGT_INSTANCE_STEP_RATE_1])) {
            return PartStopReason::VertexBuffer;
        }
    } catch (const Common::AssertFailure&) {
        return PartStopReason::VertexBuffer;
    }
    if (vertex_bindings.size() > MaxRecordedList || buffers.size() != vertex_bindings.size()) {
        return PartStopReason::VertexBuffer;
    }
    // Each buffer's mapped bytes; ranges that overlap or touch become one.
    std::array<std::pair<u64, u64>, MaxRecordedList> ranges;
    std::array<BufferCache::WorkerOutcome, MaxRecordedList> found;
    u32 count = 0;
    const auto bytes_of = [&](u32 i) {
        return std::max<u64>(vertex_bindings[i].stride, 1) * buffers[i].num_records;
    };
    for (u32 i = 0; i < buffers.size(); ++i) {
        const VAddr base = buffers[i].base;
        if (base == 0 || buffers[i].num_records == 0) {
            continue; // no buffer: the null buffer
        }
        // A buffer in no mapped memory is the draw-recording thread's to bind.
        const u64 mapped = MappedPrefix(base, bytes_of(i));
        if (mapped == 0) {
            return PartStopReason::VertexBuffer;
        }
        ranges[count++] = {base, base + mapped};
    }
    const u32 merged = MergeRanges({ranges.data(), count});
    for (u32 i = 0; i < merged; ++i) {
        const auto [start, end] = ranges[i];
        const u64 size = end - start;
        if (size >= HugeReadBinding) {
            return PartStopReason::VertexBuffer;
        }
        found[i] = PartRange(part, start, size, b.defer_mesh);
        if (!found[i].ok) {
            return PartStopReason::VertexBuffer;
        }
        Buffer* const buffer = found[i].buffer;
        if (buffer != &buffer_cache->NullBuffer() &&
            buffer != static_cast<Buffer*>(&buffer_cache->Stream())) {
            if (runtime.ReadHazard(*buffer, found[i].offset, size)) {
                return PartStopReason::VertexBuffer;
            }
            part.accesses.accesses.push_back({buffer, found[i].offset, static_cast<u32>(size), 0});
        }
    }

    // Every range found: the vertex input goes into the piece only now, so that a draw handed
    // back leaves neither it nor its memo behind.
    const CommandSink sink = scheduler.Sink();
    const bool dynamic_input = pipeline_cache->Caps().dynamic_vertex_input;
    if (dynamic_input) {
        b.dynamic.SetVertexInput(sink, b.input, {vertex_bindings.data(), vertex_bindings.size()},
                                 {attributes.data(), attributes.size()});
    }
    if (vertex_bindings.empty()) {
        return std::nullopt;
    }
    BindVertexBuffers2Payload payload{};
    payload.buffer_count = payload.offset_count = payload.size_count = payload.stride_count =
        buffers.size();
    for (u32 i = 0; i < buffers.size(); ++i) {
        const VAddr base = buffers[i].base;
        u32 r = 0;
        while (r < merged && !(base != 0 && base >= ranges[r].first && base < ranges[r].second)) {
            ++r;
        }
        if (r < merged) {
            payload.buffers[i] = found[r].buffer->Handle();
            payload.offsets[i] = base - ranges[r].first + found[r].offset;
            payload.sizes[i] = std::min<u64>(bytes_of(i), ranges[r].second - base);
        } else {
            // No base or no records: the null buffer, as the draw-recording thread binds it.
            payload.buffers[i] = buffer_cache->NullBuffer().Handle();
            payload.offsets[i] = 0;
            payload.sizes[i] = std::min<u64>(bytes_of(i), BufferCache::NullBufferSize);
        }
        payload.strides[i] = vertex_bindings[i].stride;
    }
    if (dynamic_input) {
        BindVertexBuffersPayload plain{};
        plain.buffer_count = plain.offset_count = payload.buffer_count;
        std::copy_n(payload.buffers.begin(), payload.buffer_count, plain.buffers.begin());
        std::copy_n(payload.offsets.begin(), payload.buffer_count, plain.offsets.begin());
        sink.BindVertexBuffers(plain);
    } else {
        sink.BindVertexBuffers2(payload);
    }
    return std::nullopt;
}

std::optional<PartStopReason> Rasterizer::BindIndexBufferOnPart(RunPart& part, u32 index_offset) {
    PartBindings& b = *part.bindings;
    const u32* regs = b.view.regs;
    const bool is_32 = (regs[Regs::VGT_DMA_INDEX_TYPE] & 3) != 0;
    const u64 index_size = is_32 ? 4 : 2;
    const VAddr base = (VAddr{regs[Regs::VGT_DMA_BASE_HI] & 0xFF} << 32) +
                       (regs[Regs::VGT_DMA_BASE] & ~u32{1}) + u64{index_offset} * index_size;
    const u64 size = u64{regs[Regs::VGT_NUM_INDICES]} * index_size;
    const VkIndexType type = is_32 ? VK_INDEX_TYPE_UINT32 : VK_INDEX_TYPE_UINT16;
    const CommandSink sink = scheduler.Sink();
    if (size == 0) {
        sink.BindIndexBuffer({buffer_cache->NullBuffer().Handle(), 0, type});
        return std::nullopt;
    }
    if (size >= HugeReadBinding || MappedPrefix(base, size) != size) {
        return PartStopReason::IndexBuffer;
    }
    const BufferCache::WorkerOutcome found = PartRange(part, base, size, b.defer_mesh);
    if (!found.ok) {
        return PartStopReason::IndexBuffer;
    }
    if (found.buffer != &buffer_cache->NullBuffer() &&
        found.buffer != static_cast<Buffer*>(&buffer_cache->Stream())) {
        if (runtime.ReadHazard(*found.buffer, found.offset, size)) {
            return PartStopReason::IndexBuffer;
        }
        part.accesses.accesses.push_back({found.buffer, found.offset, static_cast<u32>(size), 0});
    }
    sink.BindIndexBuffer({found.buffer->Handle(), found.offset, type});
    return std::nullopt;
}

BufferCache::WorkerOutcome Rasterizer::ObtainIndirectRangeOnPart(RunPart& part, VAddr address,
                                                                 u64 size) {
    if (size == 0 || size >= HugeReadBinding || MappedPrefix(address, size) != size) {
        return {};
    }
    const BufferCache::WorkerOutcome found = buffer_cache->UploadOnWorker(
        address, static_cast<u32>(size), false, part.bindings->slice);
    // The null buffer stands in for ranges no window holds; null storage bindings write it, so
    // its words are no draw arguments: the draw thread skips the draw with its reason.
    if (!found.ok || found.buffer == &buffer_cache->NullBuffer()) {
        return {};
    }
    if (found.buffer != static_cast<Buffer*>(&buffer_cache->Stream())) {
        if (runtime.ReadHazard(*found.buffer, found.offset, size)) {
            return {};
        }
        part.accesses.accesses.push_back({found.buffer, found.offset, static_cast<u32>(size), 0});
    }
    return found;
}

void Rasterizer::UploadPartSyncs() {
    thread_local std::vector<BufferCache::UploadRequest> ranges;
    ranges.clear();
    for (u32 i = 0; i < run.parts; ++i) {
        const auto& syncs = run_parts[i]->bindings->syncs;
        ranges.insert(ranges.end(), syncs.begin(), syncs.end());
    }
    run_stats.upload_ranges += ranges.size();
    if (ranges.size() >= 2 && SyncDedupeOn()) {
        const auto key = [](const BufferCache::UploadRequest& r) {
            return std::pair{r.address, r.size};
        };
        std::sort(ranges.begin(), ranges.end(),
                  [&](const auto& a, const auto& b) { return key(a) < key(b); });
        ranges.erase(std::unique(ranges.begin(), ranges.end(),
                                 [&](const auto& a, const auto& b) { return key(a) == key(b); }),
                     ranges.end());
    }
    run_stats.upload_ranges_deduped += ranges.size();
    // A range uploaded once is clean: a repeat of it copies nothing.
    for (const BufferCache::UploadRequest& range : ranges) {
        buffer_cache->UploadRangeAhead(range.address, range.size);
    }
}

void Rasterizer::CatchUpPart(RunPart& part) {
    u32* regs = part.regs->reg.data();
    if (!part.chain || part.first == 0) {
        for (u32 k = 0; k < part.first; ++k) {
            DrawRecords::RecordHeader header;
            std::memcpy(&header, run.bodies[k], sizeof(header));
            ApplyPartDeltas(part, header, run.bodies[k]);
        }
        return;
    }
    std::array<u32, RunPart::NumGroups>& written = *part.written;
    ForEachGroup(part.prefix, [&](u32 group) { written[group] = 0; });
    part.prefix = {};
    for (u32 k = part.replay_from; k < part.first; ++k) {
        DrawRecords::RecordHeader header;
        std::memcpy(&header, run.bodies[k], sizeof(header));
        ApplyMarkedDeltas(header, run.bodies[k], regs, written, part.prefix);
    }
    if (const RunPart* previous = part.previous) {
        // What the part before wrote up to its first draw, and this part's replay did not.
        SpinUntilEqual(previous->published_generation, part.generation);
        const u32* from = previous->published->reg.data();
        ForEachGroup(previous->prefix, [&](u32 group) {
            const u32 taken = (*previous->written)[group] & ~written[group];
            for (u32 r = taken; r != 0; r &= r - 1) {
                const u32 reg = group * 32 + static_cast<u32>(std::countr_zero(r));
                regs[reg] = from[reg];
            }
            written[group] |= taken;
            part.prefix[group / 64] |= u64{1} << (group % 64);
        });
    }
    if (part.last) {
        // The groups written before its first draw, here or in the parts before.
        for (u32 w = 0; w < part.changed.size(); ++w) {
            part.changed[w] |= part.prefix[w];
        }
    }
    if (part.publish) {
        u32* to = part.published->reg.data();
        ForEachGroup(part.prefix, [&](u32 group) {
            std::memcpy(to + group * 32, regs + group * 32, 32 * 4);
        });
        part.published_generation.store(part.generation, std::memory_order_release);
    }
}

void Rasterizer::CatchUpRegisters(u32 end) {
    for (; run.applied < end; ++run.applied) {
        IndirectArgs indirect{};
        bool has_indirect = false;
        ApplyRecord(run.bodies[run.applied], indirect, has_indirect);
    }
    looked_up_ahead = false;
    ahead_pipeline = nullptr;
}

void Rasterizer::ReplayRange(u32 first, u32 end) {
    CatchUpRegisters(first);
    for (u32 k = first; k < end; ++k) {
        ReplayRecord(run.bodies[k], run.sizes[k]);
    }
    run.applied = std::max(run.applied, end);
    run_stats.draws_by_stage_b += end - first;
    run_stats.stage_b_draws_by_stop[run.last_stop] += end - first;
}

std::vector<std::string> Rasterizer::DescribeRunReport(const DrawWorkerStats& s, u64 frames,
                                                       const std::array<u64, 4>& given_up,
                                                       u32 weight, bool efficiency_cores,
                                                       const std::array<u64, 2>& feedback) {
    const double n = static_cast<double>(std::max<u64>(frames, 1));
    const auto f = [n](u64 v) { return static_cast<double>(v) / n; };
    const auto ms = [n](u64 ns) { return static_cast<double>(ns) / 1e6 / n; };
    // Hand-backs by why, then the stops for good; "-" when the parts never stopped.
    std::string stops;
    for (u32 i = 0; i < NumPartStopReasons; ++i) {
        if (s.handed_back[i] != 0) {
            stops += fmt::format("{}{} {:.1f}", stops.empty() ? "" : ", ", PartStopReasonNames[i],
                                 f(s.handed_back[i]));
        }
    }
    bool stopped = !stops.empty() || s.stops_no_piece_left != 0 || s.stops_last_draw != 0;
    for (u32 i = 0; i < NumPartStopReasons; ++i) {
        stopped = stopped || s.stops[i] != 0;
    }
    if (stopped) {
        stops += fmt::format("; for good: no piece left {:.1f}, last draw {:.1f}",
                             f(s.stops_no_piece_left), f(s.stops_last_draw));
        for (u32 i = 0; i < NumPartStopReasons; ++i) {
            if (s.stops[i] != 0) {
                stops += fmt::format(", {} {:.1f}", PartStopReasonNames[i], f(s.stops[i]));
            }
        }
    }
    std::vector<std::string> lines;
    lines.push_back(fmt::format("Draw workers: texture lookups given up as no lookup {}, image "
                                "state {}, no view {}, layout {} (over the period)",
                                given_up[0], given_up[1], given_up[2], given_up[3]));
    const double parts_each =
        s.runs ? static_cast<double>(s.parts_dropped + s.parts) / static_cast<double>(s.runs)
               : 0.0;
    lines.push_back(fmt::format(
        "Draw workers: {:.1f} runs a frame in {:.1f} parts each, {:.0f} draws a frame made by "
        "the workers and stage B's part, {:.0f} left to stage B after a part stopped (stage B "
        "ms a frame: setup {:.2f}, own part {:.2f}, join {:.2f}, replay {:.2f}, hand-backs "
        "{:.2f}, serial rest {:.2f}, uploads for parts {:.2f}: {:.1f} a frame, {:.2f} runs given "
        "up as in order) ({:.1f} stops a frame, {:.1f} at a part's first draw, {:.1f} parts "
        "dropped; {:.1f} draws left to stage B with the part going on, {:.1f} parts ended after "
        "one; runs broken by pass end {:.1f}, memory {:.1f}, images {:.1f}); stops a frame by "
        "why: {}",
        f(s.runs), parts_each, f(s.draws_by_parts), f(s.draws_by_stage_b), ms(s.setup_ns),
        ms(s.own_part_ns), ms(s.join_ns), ms(s.replay_ns), ms(s.hand_back_ns),
        ms(s.serial_rest_ns), ms(s.uploads_ns), f(s.upload_ranges), f(s.runs_given_up_in_order),
        f(s.parts_stopped), f(s.parts_stopped_at_first), f(s.parts_dropped), f(s.hand_backs),
        f(s.parts_ended_after_hand_back), f(s.broken_by_pass_end), f(s.broken_by_memory),
        f(s.broken_by_images), stops.empty() ? "-" : stops));
    lines.push_back(fmt::format(
        "Draw workers: {:.1f} render passes a frame begun again for a run, {:.1f} kept as the "
        "run's with the depth target made writable, {:.1f} begun again writable at a run's "
        "start; stage B's part {}/16 of a worker's",
        f(s.passes_resumed), f(s.passes_adopted), f(s.passes_writable_at_start), weight));
    std::string by_stop;
    for (u32 i = 0; i < NumPartStopReasons; ++i) {
        if (s.stage_b_draws_by_stop[i] + s.pass_breaks_by_stop[i] + s.memory_breaks_by_stop[i] !=
            0) {
            by_stop += fmt::format("{}: {:.0f} draws, pass {:.2f}, memory {:.2f}; ",
                                   PartStopReasonNames[i], f(s.stage_b_draws_by_stop[i]),
                                   f(s.pass_breaks_by_stop[i]), f(s.memory_breaks_by_stop[i]));
        }
    }
    lines.push_back(fmt::format("Draw workers: stage B's draws by the stop before them: {}",
                                by_stop));
    lines.push_back(fmt::format(
        "Draw workers: replay {:.2f} ms a frame, {:.2f} of it reporting buffers and images "
        "({:.0f} buffer ranges a frame, {:.0f} images in {:.2f} ms); uploads for parts {:.1f} a "
        "frame made {:.1f} once the same ranges were one",
        ms(s.replay_ns), ms(s.reporting_ns), f(s.reads_reported_by_pieces), f(s.images_reported),
        ms(s.image_reporting_ns), f(s.upload_ranges), f(s.upload_ranges_deduped)));
    const double busiest =
        s.reads_reported_at_once ? 100.0 * static_cast<double>(s.reads_at_once_busiest) /
                                       static_cast<double>(s.reads_reported_at_once)
                                 : 0.0;
    lines.push_back(fmt::format(
        "Draw workers: looking for runs {:.2f} ms a frame (also where none was made; rest of "
        "setup above); reads reported at once {:.0f} a frame in {:.2f} ms, the busiest thread "
        "{:.0f}%, {:.1f} pieces a frame reported again one by one; workers on the efficiency "
        "cores: {}",
        ms(s.look_ahead_ns), f(s.reads_reported_at_once), ms(s.reads_at_once_ns), busiest,
        f(s.pieces_reported), efficiency_cores ? "yes" : "no"));
    lines.push_back(fmt::format("Feedback draws a frame: {:.1f} kept the render pass (nothing "
                                "flushed since the last), {:.1f} with barriers",
                                f(feedback[0]), f(feedback[1])));
    return lines;
}

void Rasterizer::LogDrawWorkers() {
    if (!run_report_ab) {
        run_report_ab = config.environment("VANTOR_AB") != nullptr;
    }
    const bool ab_set = *run_report_ab;
    const u64 frame = Common::Perf::FrameCounter().load(std::memory_order_relaxed);
    const bool off_half = Common::Perf::AbOffWindow.load(std::memory_order_relaxed);
    const bool half_changed = ab_set && off_half != run_report_off_half;
    if (frame < run_report_frame + RunReportFrames && !half_changed) {
        return;
    }
    if (ab_set) {
        LOG_INFO(Render_Vulkan, "Draw workers: the lines below are of the A/B test's {} half",
                 run_report_off_half ? "off" : "on");
    }
    run_report_off_half = off_half;
    const u64 frames = frame - run_report_frame;
    // The period's counts: what was counted since the last report.
    DrawWorkerStats period;
    const auto minus = [](auto& out, const auto& now, const auto& before) {
        if constexpr (std::is_integral_v<std::decay_t<decltype(out)>>) {
            out = now - before;
        } else {
            for (std::size_t i = 0; i < out.size(); ++i) {
                out[i] = now[i] - before[i];
            }
        }
    };
    const auto& a = run_stats;
    const auto& b = run_report;
#define VANTOR_PERIOD(field) minus(period.field, a.field, b.field)
    VANTOR_PERIOD(no_run);
    VANTOR_PERIOD(runs);
    VANTOR_PERIOD(parts);
    VANTOR_PERIOD(parts_dropped);
    VANTOR_PERIOD(draws_by_parts);
    VANTOR_PERIOD(draws_by_stage_b);
    VANTOR_PERIOD(lists_handed);
    VANTOR_PERIOD(parts_stopped);
    VANTOR_PERIOD(parts_stopped_at_first);
    VANTOR_PERIOD(parts_ended_after_hand_back);
    VANTOR_PERIOD(stops);
    VANTOR_PERIOD(stops_no_piece_left);
    VANTOR_PERIOD(stops_last_draw);
    VANTOR_PERIOD(hand_backs);
    VANTOR_PERIOD(handed_back);
    VANTOR_PERIOD(rebound_on_parts);
    VANTOR_PERIOD(broken_by_pass_end);
    VANTOR_PERIOD(broken_by_memory);
    VANTOR_PERIOD(broken_by_images);
    VANTOR_PERIOD(passes_resumed);
    VANTOR_PERIOD(passes_adopted);
    VANTOR_PERIOD(passes_writable_at_start);
    VANTOR_PERIOD(stage_b_draws_by_stop);
    VANTOR_PERIOD(pass_breaks_by_stop);
    VANTOR_PERIOD(memory_breaks_by_stop);
    VANTOR_PERIOD(look_ahead_ns);
    VANTOR_PERIOD(setup_ns);
    VANTOR_PERIOD(own_part_ns);
    VANTOR_PERIOD(join_ns);
    VANTOR_PERIOD(replay_ns);
    VANTOR_PERIOD(hand_back_ns);
    VANTOR_PERIOD(serial_rest_ns);
    VANTOR_PERIOD(uploads_ns);
    VANTOR_PERIOD(upload_ranges);
    VANTOR_PERIOD(upload_ranges_deduped);
    VANTOR_PERIOD(runs_given_up_in_order);
    VANTOR_PERIOD(reads_reported_at_once);
    VANTOR_PERIOD(reads_at_once_ns);
    VANTOR_PERIOD(reads_at_once_busiest);
    VANTOR_PERIOD(reads_reported_by_pieces);
    VANTOR_PERIOD(images_reported);
    VANTOR_PERIOD(pieces_reported);
    VANTOR_PERIOD(reporting_ns);
    VANTOR_PERIOD(image_reporting_ns);
#undef VANTOR_PERIOD
    // The given-up lookups and the feedback draws are taken only when the lines are written.
    if (Common::Log::IsEnabled(Common::Log::Class::Render_Vulkan, Common::Log::Level::Info)) {
        const std::array<u64, NumLookupsGivenUp> given_up = TakeLookupsGivenUp();
        const std::array<u64, 2> feedback{feedback_draws[0] - feedback_draws_reported[0],
                                          feedback_draws[1] - feedback_draws_reported[1]};
        feedback_draws_reported = feedback_draws;
        for (const std::string& line :
             DescribeRunReport(period, frames, given_up, run.weight,
                               run_parts.size() > 1 && run_parts[1]->on_efficiency_cores,
                               feedback)) {
            LOG_INFO(Render_Vulkan, "{}", line);
        }
    }
    run_report = run_stats;
    run_report_frame = frame;
}

} // namespace Render::Vk
