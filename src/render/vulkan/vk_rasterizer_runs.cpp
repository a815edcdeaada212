// Draw-worker runs: after a direct draw the draw-recording thread looks ahead in the draw pipe
// for draws that repeat it, splits them into parts, has the workers record their parts into
// command lists while it records its own, and hands the lists to the scheduler's recording
// thread in draw order. When the run's pipeline reads only buffers a part can find by itself
// (guest buffers the buffer cache hands out on a worker, inline constants and clip planes
// copied into the part's window of the stream buffer), each part binds its draws itself: its
// pieces start with the pipeline, descriptors and dynamic state bound in full, a draw it
// cannot bind is handed back and recorded here between two pieces, and the buffer ranges the
// pieces read reach the barrier trackers before the pieces are played. Otherwise a part takes
// only draws that keep every binding of the run's first draw, and stops at the first other.

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <tuple>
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
#include "render/vulkan/vk_graphics_pipeline.h"
#include "render/vulkan/vk_instance.h"
#include "render/vulkan/vk_pipeline_common.h"
#include "render/vulkan/vk_rasterizer.h"
#include "render/vulkan/vk_runtime.h"
#include "render/vulkan/vk_scheduler.h"
#include "shader_translator/info.h"

namespace Render::Vk {

namespace {

namespace Regs = AmdGpu::Regs;

constexpr u32 MaxRunDraws = 4096;
/// The first register of each hardware stage's 20 (program address, resource words, user data).
constexpr std::array<u32, 6> StageBlocks{Regs::SPI_SHADER_PGM_LO_PS, Regs::SPI_SHADER_PGM_LO_VS,
                                         Regs::SPI_SHADER_PGM_LO_GS, Regs::SPI_SHADER_PGM_LO_ES,
                                         Regs::SPI_SHADER_PGM_LO_HS, Regs::SPI_SHADER_PGM_LO_LS};
constexpr u32 GraphicsSlots = 5;
/// Each part's window of the stream buffer in a run whose parts bind.
constexpr u64 PartStreamBytes = 64 << 10;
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
    static const bool variant = Common::IsAbVariant("stageb_batch");
    return !variant || !Common::Perf::AbOffWindow.load(std::memory_order_relaxed);
}

/// Parts sort and merge each piece's reads (the A/B toggles "piece_sort", "access_merge" and
/// VANTOR_ACCESS_MERGE, off by default).
bool PieceSortOn() {
    static const bool variant = Common::IsAbVariant("piece_sort");
    return !variant || !Common::Perf::AbOffWindow.load(std::memory_order_relaxed);
}
bool AccessMergeOn() {
    static const bool on = Common::IsEnvSwitchOn("VANTOR_ACCESS_MERGE", false);
    static const bool variant = Common::IsAbVariant("access_merge");
    return on && (!variant || !Common::Perf::AbOffWindow.load(std::memory_order_relaxed));
}

/// Parts catch up over the span of the part before them (the A/B toggle "prefix_chain").
bool PrefixChainOn() {
    static const bool variant = Common::IsAbVariant("prefix_chain");
    return !variant || !Common::Perf::AbOffWindow.load(std::memory_order_relaxed);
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

u32 MinRunFromEnvironment(RasterizerSwitches::Lookup lookup) {
    const char* value = lookup("VANTOR_MIN_RUN");
    // Compared unsigned: a negative value counts as the largest.
    const u64 n = value ? static_cast<u64>(std::strtoll(value, nullptr, 10)) : 24;
    return static_cast<u32>(std::clamp<u64>(n, 16, MaxRunDraws));
}

} // namespace

struct PartBindings {
    std::vector<VkWriteDescriptorSet> writes;
    u32 write_count = 0;
    std::array<VkDescriptorBufferInfo, Rasterizer::Bindings::MaxBufferInfos> buffer_infos{};
    u32 buffer_info_count = 0;
    PushData push{};
    /// The part's dynamic-state record: its pieces' commands start from nothing bound.
    DynamicState dynamic{};
    BufferCache::WorkerStreamSlice slice;
    /// The draw's registers as the rasterizer's draw code reads them on this thread.
    RegisterView view{};
    /// The bindings of the last draw stand while the stages' registers are these.
    bool bound = false;
    std::array<std::array<u32, 20>, 6> stages{};
    u64 state_changes = 0;
};

RunPart::RunPart()
    : regs{std::make_unique<AmdGpu::RegisterFile>()},
      bindings{std::make_unique<PartBindings>()},
      written{std::make_unique<std::array<u32, NumGroups>>()},
      published{std::make_unique<AmdGpu::RegisterFile>()} {
    written->fill(0);
}

RunPart::~RunPart() = default;

void RunPart::OpenNextSet() {
    set ^= 1;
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

void Rasterizer::StartDrawWorkers(u32 hardware_threads) {
    if (switches.draw_workers == 0) {
        return;
    }
    if (!pipe || !front_lookup || !scheduler.Recorder() || switches.gpu_profile) {
        LOG_WARNING(Render_Vulkan,
                    "Draw workers need the draw thread, the pipeline lookup ahead and the "
                    "recording thread, without GPU diagnostics or profiling: off");
        return;
    }
    run.min_run = MinRunFromEnvironment(config.environment);
    const char* reports = config.environment("VANTOR_PARALLEL_REPORTS");
    run.parallel_reports = !(reports && reports[0] == '0');
    run.weight = switches.own_part_weight;
    for (u32 n = 0; n <= switches.draw_workers; ++n) {
        run_parts.push_back(std::make_unique<RunPart>());
        run_parts.back()->index = n;
    }
    workers = std::make_unique<DrawWorkers>(
        switches.draw_workers, SpinsFromEnvironment(config.environment, hardware_threads),
        &RunWorkerJob, this);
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
    } else {
        self->RecordPart(*self->run_parts[worker]);
    }
}

void Rasterizer::NoteNoRun(NoRunReason reason) {
    ++run_stats.no_run[static_cast<u32>(reason)];
    ++no_run_report[static_cast<u32>(reason)];
    const s64 now = Common::SteadyNowNs();
    if (now - no_run_report_ns <= NoRunReportNs) {
        return;
    }
    no_run_report_ns = now;
    std::string text;
    for (u32 i = 0; i < NumNoRunReasons; ++i) {
        if (no_run_report[i] != 0) {
            text += fmt::format("{}{} {}", text.empty() ? "" : ", ", NoRunReasonNames[i],
                                no_run_report[i]);
        }
    }
    LOG_INFO(Render_Vulkan, "Draw workers: draws by why no run started there (10 s): {}", text);
    no_run_report = {};
}

void Rasterizer::TryRun() {
    const auto refuse = [this](NoRunReason reason) { NoteNoRun(reason); };
    if (hud.Armed()) {
        return refuse(NoRunReason::HudArmed);
    }
    if (!repeat.valid) {
        return refuse(NoRunReason::NoRepeatDraw);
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
        if (kind != static_cast<u32>(DrawRecordKind::Draw)) {
            // Indirect draws, dispatches and tasks end it: parts bind no argument buffers.
            ++run_stats.no_run[static_cast<u32>(NoRunReason::EndsNotADraw)];
            break;
        }
        DrawRecords::RecordHeader header;
        std::memcpy(&header, body, sizeof(header));
        if (header.looked_up_ahead == 0 || header.pipeline == 0) {
            ++run_stats.no_run[static_cast<u32>(NoRunReason::EndsNotLookedUp)];
            break;
        }
        if (reinterpret_cast<const GraphicsPipeline*>(header.pipeline) != repeat.pipeline ||
            header.changes[1] != replay_changes[1]) {
            ++run_stats.no_run[static_cast<u32>(header.changes[1] == replay_changes[1]
                                                    ? NoRunReason::EndsOtherPipeline
                                                    : NoRunReason::EndsStateChanged)];
            break;
        }
        run.bodies.push_back(body);
        run.sizes.push_back(size);
        position = pipe->PositionAfter(position);
    }
    const u32 draws = static_cast<u32>(run.bodies.size());

    // The split.
    const u32 half = run.min_run / 2;
    const u32 parts = RunParts(draws, half, workers->Count());
    if (draws < run.min_run || parts < 2) {
        run.skip_until = position;
        return refuse(NoRunReason::TooShort);
    }
    ++run_stats.no_run[static_cast<u32>(NoRunReason::Started)];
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
    run.pipeline = repeat.pipeline;
    run.rendering = repeat.rendering;
    run.render_state = scheduler.GetRenderState();
    run.image_changes = texture_cache->ChangeGeneration();
    run.binds = !repeat.indexed && PartsCanBind(*repeat.pipeline);
    run.parts = parts;
    run.job = 0;
    // A piece handed over two runs ago is waited for below: the recording thread must see it.
    scheduler.Recorder()->Publish();
    // The pieces go through the recording thread's ring after what was recorded directly.
    scheduler.ClearDirectMode();
    // Binding parts copy inline constants and small reads into their windows of the stream
    // buffer: one reservation for the run, committed once the parts are done.
    StreamBuffer& stream = buffer_cache->Stream();
    const u64 align =
        std::max<u64>(instance.GetProperties().limits.minStorageBufferOffsetAlignment, 4);
    const bool stream_reserved = run.binds && stream.MappedData() != nullptr &&
                                 stream.Reserve(PartStreamBytes * parts, align, false);
    const bool chain = PrefixChainOn();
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
        slice.capacity = stream_reserved ? PartStreamBytes : 0;
        slice.offset = stream_reserved ? stream.Offset() + PartStreamBytes * i : 0;
        slice.mapped = stream_reserved ? stream.MappedData() + slice.offset : nullptr;
        part.OpenNextSet();
    }

    // The parts, the workers' and this thread's own.
    run.in_run = true;
    for (u32 i = 1; i < parts; ++i) {
        workers->Start(i);
    }
    const s64 own_start = Common::SteadyNowNs();
    RecordPart(*run_parts[0]);
    const s64 wait_start = Common::SteadyNowNs();
    for (u32 i = 1; i < parts; ++i) {
        workers->Wait(i);
    }
    const s64 own_ns = wait_start - own_start;
    const s64 wait_ns = Common::SteadyNowNs() - wait_start;
    if (switches.adapt_own_part && draws > 127) {
        if (wait_ns > own_ns / 8) {
            run.weight = std::min<u32>(run.weight + 1, 40);
        } else if (wait_ns < own_ns / 32) {
            run.weight = std::max<u32>(run.weight - 1, 8);
        }
    }
    if (stream_reserved) {
        stream.Commit();
    }

    // The pieces' reads reach the barrier trackers before any piece is played: here by every
    // thread of the run at once, each its share of the buffers, or piece by piece below.
    bool any_reads = false;
    for (u32 i = 0; i < parts; ++i) {
        any_reads = any_reads || !run_parts[i]->accesses.accesses.empty();
    }
    const bool reads_at_once = any_reads && run.parallel_reports && ParallelReportsOn();
    if (reads_at_once) {
        run.job = 1;
        for (u32 i = 1; i < parts; ++i) {
            workers->Start(i);
        }
        u64 reported = ReportPartReads(0);
        for (u32 i = 1; i < parts; ++i) {
            workers->Wait(i);
            reported += run.report_counts[i];
        }
        run.job = 0;
        run_stats.reads_reported_at_once += reported;
        // What every read adds besides its trackers: the next barrier waits for the reads.
        runtime.memory_barrier.srcStageMask |= VK_PIPELINE_STAGE_2_ALL_GRAPHICS_BIT;
        runtime.non_dispatch_access_pending = true;
    }

    // The merge, in draw order. Once this thread recorded a draw of the run for good, the
    // render pass and the bound state may differ from the run's: the pieces after it are
    // dropped and their draws recorded here. A draw handed back is recorded here between
    // its part's pieces, and the next piece is played while the run's render pass goes on.
    bool broken = false;
    u32 rest = draws; ///< when broken: the first draw this thread still records
    Common::Perf::ThreadCounters& counters = Common::Perf::CurrentThreadCounters();
    for (u32 i = 0; i < parts; ++i) {
        RunPart& part = *run_parts[i];
        for (u32 k = 0; k < part.piece_count; ++k) {
            CommandList& piece = part.Piece(k);
            if (broken || piece.RecordCount() == 0) {
                piece.Discard();
            } else {
                if (!reads_at_once) {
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
            if (broken || k + 1 == part.piece_count) {
                continue;
            }
            const u32 handed = part.piece_stops[k];
            ++run_stats.hand_backs;
            ++run_stats.handed_back[std::min(part.piece_reasons[k], NumPartStopReasons - 1)];
            ForgetBoundState();
            RecordRunDraws(handed, handed + 1);
            if (!RunStillHolds()) {
                broken = true;
                rest = handed + 1;
            }
        }
        part.handed[part.set] = part.piece_count;
        if (broken) {
            continue;
        }
        run_stats.rebound_on_parts += part.rebound;
        if (part.stop < part.end) {
            ++run_stats.parts_stopped;
            ++run_stats.stops[std::min(part.stop_reason, NumPartStopReasons - 1)];
            // The rest of the part here; parts that bind their draws go on after it while
            // the run holds, the others need the bindings of the run's first draw.
            if (!run.binds) {
                broken = true;
                rest = part.stop;
                continue;
            }
            ForgetBoundState();
            RecordRunDraws(part.stop, part.end);
            if (!RunStillHolds()) {
                broken = true;
                rest = part.end;
            }
        }
    }
    if (run.binds) {
        ForgetBoundState();
    }
    if (broken) {
        RecordRunDraws(rest, draws);
    }
    ApplyRunDraws(draws);
    run.in_run = false;
    ++run_stats.runs;
    run_stats.parts += parts;
    pipe->SetResumePosition(run.end_position);
    LogDrawWorkers();
}

void Rasterizer::ForgetBoundState() {
    repeat.valid = false;
    dynamic_state_memo.valid = false;
    scheduler.GetDynamicState().Invalidate();
}

bool Rasterizer::RunStillHolds() {
    if (memory_generation.load(std::memory_order_acquire) != run.memory_events) {
        ++run_stats.broken_by_memory;
        return false;
    }
    if (texture_cache->ChangeGeneration() != run.image_changes) {
        ++run_stats.broken_by_images;
        return false;
    }
    if (!scheduler.IsRendering()) {
        ++run_stats.broken_by_pass_end;
        return false;
    }
    if (scheduler.RenderingCount() == run.rendering) {
        return true;
    }
    // The draw ended the pass (a barrier before it, an upload) and began it again with the
    // run's attachments: the pieces go on in the new one unless beginning it clears.
    const RenderState& state = scheduler.GetRenderState();
    bool clears = state.clear_depth != 0 || state.clear_stencil != 0;
    for (u32 i = 0; i < std::min<u32>(state.colour_count, 8); ++i) {
        clears = clears || state.colour[i].clear_on_load != 0;
    }
    if (clears || !(state == run.render_state)) {
        ++run_stats.broken_by_pass_end;
        return false;
    }
    run.rendering = scheduler.RenderingCount();
    ++run_stats.passes_resumed;
    return true;
}

bool Rasterizer::PartsCanBind(const GraphicsPipeline& pipeline) const {
    if (!pipeline.UsesPushDescriptors() || !pipeline.Handle()) {
        return false;
    }
    u32 buffers = 0;
    for (u32 slot = 0; slot < GraphicsSlots; ++slot) {
        const Shader::Info* info = pipeline.Stage(slot);
        if (!info) {
            continue;
        }
        if (info->uses_dma != 0 || !info->images.empty() || !info->samplers.empty()) {
            return false;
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
    // Vertex buffers stay as the draw-recording thread bound them: none.
    boost::container::static_vector<VkVertexInputAttributeDescription2EXT, MaxVertexAttributes>
        attributes;
    boost::container::static_vector<VkVertexInputBindingDescription2EXT, MaxVertexAttributes>
        vertex_bindings;
    boost::container::static_vector<GuestVertexBuffer, MaxVertexAttributes> vertex_buffers;
    const u32* regs = replay_regs->reg.data();
    pipeline.GetVertexInputs(attributes, vertex_bindings, vertex_buffers,
                             regs[Regs::VGT_INSTANCE_STEP_RATE_0],
                             regs[Regs::VGT_INSTANCE_STEP_RATE_1]);
    return vertex_bindings.empty();
}

void Rasterizer::ReportPieceReads(const RunPart& part, u32 k) {
    const auto [first, end] = part.accesses.AccessSpan(k);
    for (u32 e = first; e < end; ++e) {
        const PartAccess& a = part.accesses.accesses[e];
        runtime.TrackBufferAccess(*static_cast<Buffer*>(const_cast<void*>(a.buffer)), a.offset,
                                  a.size, VK_PIPELINE_STAGE_2_ALL_GRAPHICS_BIT,
                                  VK_ACCESS_2_SHADER_READ_BIT, false);
    }
    run_stats.reads_reported_by_pieces += end - first;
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
    CatchUpPart(part);
    part.stop = part.end;
    part.recorded = 0;
    part.empty = 0;
    part.rebound = 0;
    part.accesses.Clear();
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
    if (part.binds) {
        b.view = {regs, replay_compute.data(), replay_colour_hints.data(), &replay_depth_hint};
        thread.view = &b.view;
        context.dynamic_state = &b.dynamic;
        b.dynamic = {};
        b.bound = false;
    }
    current = &part.Piece(0);

    const auto stop = [&](u32 k, PartStopReason reason) {
        part.stop = k;
        part.stop_reason = static_cast<u32>(reason);
    };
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
        DrawRecords::ApplyDeltas(header, run.bodies[k], regs);
        if (header.arg0 != 0) {
            stop(k, PartStopReason::IndexBuffer);
            break;
        }
        if (memory_generation.load(std::memory_order_acquire) != run.memory_events) {
            stop(k, PartStopReason::MemoryOrImagesChanged);
            break;
        }
        if (part.binds) {
            const std::optional<PartStopReason> reason = RecordDrawOnPart(part, header.changes[0]);
            if (!reason) {
                continue;
            }
            if (EndsPart(*reason) || !switches.resumable_parts ||
                part.piece_count == RunPart::MaxPieces || k + 1 == part.end) {
                stop(k, *reason);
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

std::optional<PartStopReason> Rasterizer::RecordDrawOnPart(RunPart& part, u64 state_changes) {
    PartBindings& b = *part.bindings;
    const u32* regs = b.view.regs;
    const GraphicsPipeline& pipeline = *run.pipeline;
    // What the draw-recording thread would not draw with the pipeline, or not in this pass.
    const u32 depth = regs[Regs::DB_DEPTH_CONTROL];
    if (regs[Regs::VGT_PRIMITIVE_TYPE] != run.primitive ||
        ((regs[Regs::CB_COLOR_CONTROL] >> 4) & 7) != run.colour_mode) {
        return PartStopReason::NotDrawnByPipeline;
    }
    if ((depth & 7) != (run.depth_control & 7)) {
        return PartStopReason::DepthEnables;
    }
    if (((depth >> 4) & 7) == 7) {
        return PartStopReason::DepthAlways;
    }
    const u32 count = regs[Regs::VGT_NUM_INDICES];
    if (count == 0) {
        ++part.empty;
        return std::nullopt;
    }
    bool same = b.bound;
    for (u32 s = 0; s < StageBlocks.size() && same; ++s) {
        same = std::memcmp(regs + StageBlocks[s], b.stages[s].data(), sizeof(b.stages[s])) == 0;
    }
    const CommandSink sink = scheduler.Sink();
    if (!same) {
        // The stages' user data through this thread's slot, then every buffer of the draw.
        BindAheadStages(pipeline);
        b.write_count = 0;
        b.buffer_info_count = 0;
        FillPushData(b.push, regs);
        u32 binding = 0;
        for (u32 slot = 0; slot < GraphicsSlots; ++slot) {
            const Shader::Info* info = pipeline.Stage(slot);
            if (!info) {
                continue;
            }
            for (const Shader::BufferResource& buffer : info->buffers) {
                if (const auto reason = BindBufferOnPart(part, *info, buffer, binding, binding)) {
                    b.bound = false;
                    return reason;
                }
                ++binding;
            }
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
    const auto [vertex_offset, instance_offset] = DrawOffsets(pipeline, regs);
    const DrawPayload draw{count, std::max<u32>(regs[Regs::VGT_NUM_INSTANCES], 1), vertex_offset,
                           instance_offset};
    std::memcpy(CommandList::Current()->Begin(&Replay::Draw, sizeof(draw)), &draw, sizeof(draw));
    ++part.recorded;
    return std::nullopt;
}

std::optional<PartStopReason> Rasterizer::BindBufferOnPart(RunPart& part, const Shader::Info& info,
                                                           const Shader::BufferResource& buffer,
                                                           u32 binding, u32 buffer_index) {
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
        const u64 mapped = base == 0 || size == 0 ? 0 : MappedPrefix(base, size);
        if (mapped == 0) {
            null_binding();
            break;
        }
        if (mapped != size || size >= HugeReadBinding) {
            return PartStopReason::HugeBuffer;
        }
        const bool texel = buffer.format_may_vary != 0;
        const BufferCache::WorkerOutcome found =
            buffer_cache->UploadOnWorker(base, static_cast<u32>(size), texel, slice);
        if (!found.ok) {
            return texel ? PartStopReason::UploadTexel : PartStopReason::BufferUpload;
        }
        const u64 mis = found.offset % align;
        out = {found.buffer->Handle(), found.offset - mis, mis + size};
        if (out.range > instance.GetProperties().limits.maxStorageBufferRange) {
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
    if (b.writes.size() <= b.write_count) {
        b.writes.resize(b.write_count + 1, {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET});
    }
    VkWriteDescriptorSet& write = b.writes[b.write_count++];
    write = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    write.dstBinding = binding;
    write.descriptorCount = 1;
    write.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    write.pBufferInfo = &out;
    return std::nullopt;
}

void Rasterizer::CatchUpPart(RunPart& part) {
    u32* regs = part.regs->reg.data();
    if (!part.chain || part.first == 0) {
        for (u32 k = 0; k < part.first; ++k) {
            DrawRecords::RecordHeader header;
            std::memcpy(&header, run.bodies[k], sizeof(header));
            DrawRecords::ApplyDeltas(header, run.bodies[k], regs);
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
    if (part.publish) {
        u32* to = part.published->reg.data();
        ForEachGroup(part.prefix, [&](u32 group) {
            std::memcpy(to + group * 32, regs + group * 32, 32 * 4);
        });
        part.published_generation.store(part.generation, std::memory_order_release);
    }
}

void Rasterizer::ApplyRunDraws(u32 end) {
    for (; run.applied < end; ++run.applied) {
        IndirectArgs indirect{};
        bool has_indirect = false;
        ApplyRecord(run.bodies[run.applied], indirect, has_indirect);
    }
    looked_up_ahead = false;
    ahead_pipeline = nullptr;
}

void Rasterizer::RecordRunDraws(u32 first, u32 end) {
    ApplyRunDraws(first);
    for (u32 k = first; k < end; ++k) {
        ReplayRecord(run.bodies[k], run.sizes[k]);
    }
    run.applied = std::max(run.applied, end);
    run_stats.draws_by_stage_b += end - first;
}

void Rasterizer::LogDrawWorkers() {
    const u64 frame = Common::Perf::FrameCounter().load(std::memory_order_relaxed);
    if (frame < run_report_frame + RunReportFrames) {
        return;
    }
    const u64 n = std::max<u64>(frame - run_report_frame, 1);
    run_report_frame = frame;
    const auto per_frame = [n](u64 now, u64 before) {
        return static_cast<double>(now - before) / static_cast<double>(n);
    };
    const DrawWorkerStats& s = run_stats;
    const DrawWorkerStats& b = run_report;
    std::string stops;
    for (u32 i = 0; i < NumPartStopReasons; ++i) {
        if (s.stops[i] != b.stops[i]) {
            stops += fmt::format("{}{} {:.1f}", stops.empty() ? "" : ", ", PartStopReasonNames[i],
                                 per_frame(s.stops[i], b.stops[i]));
        }
    }
    const u64 runs = s.runs - b.runs;
    LOG_INFO(Render_Vulkan,
             "Draw workers: {:.1f} runs a frame in {:.1f} parts each, {:.0f} draws a frame made "
             "by the workers and stage B's part, {:.0f} left to stage B after a part stopped, "
             "{:.1f} lists handed over; stops a frame by why: {}",
             per_frame(s.runs, b.runs),
             runs ? static_cast<double>(s.parts - b.parts) / static_cast<double>(runs) : 0.0,
             per_frame(s.draws_by_parts, b.draws_by_parts),
             per_frame(s.draws_by_stage_b, b.draws_by_stage_b),
             per_frame(s.lists_handed, b.lists_handed), stops.empty() ? "-" : stops);
    LOG_INFO(Render_Vulkan,
             "Feedback draws a frame: {:.1f} kept the render pass (nothing flushed since the "
             "last), {:.1f} with barriers",
             per_frame(feedback_draws[0], feedback_draws_reported[0]),
             per_frame(feedback_draws[1], feedback_draws_reported[1]));
    feedback_draws_reported = feedback_draws;
    run_report = run_stats;
}

} // namespace Render::Vk
