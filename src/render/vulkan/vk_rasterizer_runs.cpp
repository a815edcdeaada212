// Draw-worker runs: after a direct draw the draw-recording thread looks ahead in the draw pipe
// for draws that repeat it, splits them into parts, has the workers record their parts into
// command lists while it records its own, and hands the lists to the scheduler's recording
// thread in draw order. A part records a draw only when the draw keeps every binding of the
// run's first draw (its shader registers and its state unchanged, its memory unchanged); at
// the first draw it cannot take it stops, and this thread records from there on itself.

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <tuple>
#include <fmt/format.h>
#include "common/logging/log.h"
#include "common/ab_variant.h"
#include "common/perf.h"
#include "common/perf_counters.h"
#include "common/thread.h"
#include "render/amdgpu/registers.h"
#include "render/frame_trace/frame_trace.h"
#include "render/vulkan/vk_rasterizer.h"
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
constexpr s64 NoRunReportNs = 10'000'000'000;
constexpr u64 RunReportFrames = 600;

u32 SpinsFromEnvironment(RasterizerSwitches::Lookup lookup, u32 hardware_threads) {
    if (const char* value = lookup("VANTOR_WORKER_SPINS")) {
        return static_cast<u32>(std::strtoul(value, nullptr, 10));
    }
    return DrawWorkers::DefaultSpins(hardware_threads);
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

RunPart::RunPart()
    : regs{std::make_unique<AmdGpu::RegisterFile>()},
      written{std::make_unique<std::array<u32, NumGroups>>()},
      published{std::make_unique<AmdGpu::RegisterFile>()} {
    written->fill(0);
}

void RunPart::OpenNextList() {
    set ^= 1;
    if (handed[set]) {
        lists[set].WaitAndReset();
    }
    lists[set].Reopen();
    handed[set] = false;
}

void RunPart::Release() {
    for (u32 s = 0; s < 2; ++s) {
        if (handed[s]) {
            lists[s].WaitAndRelease();
            handed[s] = false;
        }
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
    self->RecordPart(*self->run_parts[worker]);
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
    run.offsets = DrawOffsets(*repeat.pipeline, regs);
    run.memory_events = repeat.memory_events;
    // A list handed over two runs ago is waited for below: the recording thread must see it.
    scheduler.Recorder()->Publish();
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
        part.OpenNextList();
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

    // The merge, in draw order. Once this thread recorded a draw of the run itself, the
    // render pass and the bound state may differ from the run's: later parts' lists are
    // dropped and their draws recorded here.
    bool broken = false;
    // The lists go through the recording thread's ring after what was recorded directly.
    scheduler.ClearDirectMode();
    Common::Perf::ThreadCounters& counters = Common::Perf::CurrentThreadCounters();
    for (u32 i = 0; i < parts; ++i) {
        RunPart& part = *run_parts[i];
        CommandList& list = part.List();
        part.handed[part.set] = true;
        if (broken || part.recorded == 0) {
            list.Discard();
            if (broken) {
                RecordRunDraws(part.first, part.end);
                continue;
            }
        } else {
            scheduler.Recorder()->RecordList(&list);
            ++run_stats.lists_handed;
            draws_recorded += part.recorded;
            repeat_stats.repeats += part.recorded;
            scheduler.DrawsSinceFlush() += part.recorded;
        }
        const u32 taken = part.stop - part.first;
        run_stats.draws_by_parts += taken;
        for (u32 d = 0; d < taken; ++d) {
            counters.Add(Common::Perf::Counter::Draws);
        }
        if (part.stop < part.end) {
            ++run_stats.parts_stopped;
            ++run_stats.stops[std::min(part.stop_reason, NumPartStopReasons - 1)];
            RecordRunDraws(part.stop, part.end);
            broken = true;
        }
    }
    ApplyRunDraws(draws);
    run.in_run = false;
    ++run_stats.runs;
    run_stats.parts += parts;
    pipe->SetResumePosition(run.end_position);
    LogDrawWorkers();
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
        for (u32 w = 0; w < replay_dirty.size(); ++w) {
            for (u64 m = replay_dirty[w]; m != 0; m &= m - 1) {
                const u32 group = w * 64 + static_cast<u32>(std::countr_zero(m));
                std::memcpy(regs + group * 32, replay + group * 32, 32 * 4);
            }
        }
    }
    CatchUpPart(part);
    CommandList& list = part.List();
    part.stop = part.end;
    part.recorded = 0;
    part.empty = 0;
    const auto stop = [&](u32 k, PartStopReason reason) {
        part.stop = k;
        part.stop_reason = static_cast<u32>(reason);
    };
    for (u32 k = part.first; k < part.end; ++k) {
        DrawRecords::RecordHeader header;
        std::memcpy(&header, run.bodies[k], sizeof(header));
        DrawRecords::ApplyDeltas(header, run.bodies[k], regs);
        if (header.arg0 != 0) {
            stop(k, PartStopReason::IndexBuffer);
            break;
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
        if (memory_generation.load(std::memory_order_acquire) != run.memory_events) {
            stop(k, PartStopReason::MemoryOrImagesChanged);
            break;
        }
        const u32 count = regs[Regs::VGT_NUM_INDICES];
        if (count == 0) {
            ++part.empty;
            continue;
        }
        const DrawPayload draw{count, run.instances, run.offsets.first, run.offsets.second};
        std::memcpy(list.Begin(&Replay::Draw, sizeof(draw)), &draw, sizeof(draw));
        ++part.recorded;
    }
    list.Close();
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
    for (u32 w = 0; w < part.prefix.size(); ++w) {
        for (u64 m = part.prefix[w]; m != 0; m &= m - 1) {
            written[w * 64 + static_cast<u32>(std::countr_zero(m))] = 0;
        }
    }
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
        for (u32 w = 0; w < previous->prefix.size(); ++w) {
            for (u64 m = previous->prefix[w]; m != 0; m &= m - 1) {
                const u32 group = w * 64 + static_cast<u32>(std::countr_zero(m));
                const u32 taken = (*previous->written)[group] & ~written[group];
                for (u32 r = taken; r != 0; r &= r - 1) {
                    const u32 reg = group * 32 + static_cast<u32>(std::countr_zero(r));
                    regs[reg] = from[reg];
                }
                written[group] |= taken;
                part.prefix[w] |= u64{1} << (group % 64);
            }
        }
    }
    if (part.publish) {
        u32* to = part.published->reg.data();
        for (u32 w = 0; w < part.prefix.size(); ++w) {
            for (u64 m = part.prefix[w]; m != 0; m &= m - 1) {
                const u32 group = w * 64 + static_cast<u32>(std::countr_zero(m));
                std::memcpy(to + group * 32, regs + group * 32, 32 * 4);
            }
        }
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
