// Repeat draws: a direct draw that differs from the last full draw only where a repeat can
// follow (user data of its stages, the index range, non-blocking state) is recorded with the
// pipeline, targets and, when its stages did not change, the descriptors still bound. Every
// doubt declines the repeat and the full path draws; a verification draws one repeat in 64
// (later one in 1024) in full and turns repeats off for the session when they would differ.

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include <fmt/format.h>
#include "common/ab_variant.h"
#include "common/logging/log.h"
#include "common/perf.h"
#include "common/perf_counters.h"
#include "render/amdgpu/liverpool.h"
#include "render/amdgpu/registers.h"
#include "render/frame_trace/frame_trace.h"
#include "render/vulkan/host_passes/host_pass_registry.h"
#include "render/vulkan/vk_graphics_pipeline.h"
#include "render/vulkan/vk_rasterizer.h"
#include "render/vulkan/vk_rasterizer_hooks.h"
#include "render/vulkan/vk_scheduler.h"
#include "render/vulkan/vk_stage_blocks.h"
#include "shader_translator/info.h"

namespace Render::Vk {

namespace {

namespace Regs = AmdGpu::Regs;

constexpr std::array<std::string_view, 6> StageNames{"ps", "vs", "gs", "es", "hs", "ls"};
constexpr u32 GraphicsSlots = 5;
constexpr u32 FragmentSlot = 0;
constexpr u32 VertexSlot = 3;
constexpr u32 DepthRecord = 8;
constexpr u64 ReportFrames = 600;

enum Reason : u32 {
    WroteMemory = 0,
    ReadByAddress = 2,
    FeedbackLoop = 3,
    NoRenderPass = 5,
    Off = 6,
    IndexedOrNot = 7,
    Registers = 8,
    RenderPass = 9,
    IndexType = 11,
    MemoryEvent = 13,
    ImagesAdded = 14,
    MetaClear = 15,
    ShaderRegisters = 16,
    FastPathsOff = 17,
    BarrierOrPassEnded = 18,
    OtherDescriptors = 19,
    TargetAsTexture = 20,
    DepthStencilEnables = 21,
};

constexpr std::array<std::string_view, Rasterizer::NumRepeatReasons> ReasonNames{
    "draw before wrote memory",
    "draw before had a huge binding",
    "draw before read memory by address",
    "draw before had a feedback loop",
    "draw before copied CPU-writable memory",
    "no render pass",
    "off",
    "indexed or not",
    "registers",
    "render pass",
    "instances",
    "index type",
    "CPU-written pages",
    "game thread fault/DMA",
    "images added",
    "meta clear",
    "shader registers",
    "fast paths off/trace",
    "buffer barrier or pass ended",
    "other vertex shader descriptors",
    "texture is a target or images added",
    "depth/stencil enables",
};

/// Whether a verification is due at this count: one in 64, one in 1024 from 16385 on.
bool VerificationDue(u64 count) {
    return count <= 16384 ? (count & 63) == 0 : (count & 1023) == 0;
}

/// A stage's images and samplers would not fill the descriptor writes they filled before.
constexpr std::string_view PositionsMoved = "the stage's images take other positions";

/// Inside a stage bound again, only what changed is bound (off: the stage whole).
bool ResourceRebindVariantOff() {
    static const bool variant = Common::IsAbVariant("resource_rebind");
    return variant && Common::Perf::AbOffWindow.load(std::memory_order_relaxed);
}

/// A stage of the pipeline writes memory or reads it by address.
struct MemoryUse {
    bool writes = false;
    bool by_address = false;
};
MemoryUse PipelineMemoryUse(const GraphicsPipeline& pipeline) {
    MemoryUse use;
    for (u32 slot = 0; slot < GraphicsSlots; ++slot) {
        const Shader::Info* info = pipeline.Stage(slot);
        if (!info) {
            continue;
        }
        use.by_address = use.by_address || info->uses_dma != 0;
        for (const Shader::BufferResource& buffer : info->buffers) {
            use.writes = use.writes || buffer.is_written != 0;
        }
        for (const Shader::ImageResource& image : info->images) {
            use.writes = use.writes || image.is_written != 0;
        }
    }
    return use;
}

} // namespace

bool Rasterizer::RepeatCanSwitchTo(const GraphicsPipeline& pipeline) const {
    const GraphicsPipeline& memo = *repeat.pipeline;
    if (!switches.repeat_rebind_all || !pipeline.Handle() ||
        !pipeline.Key().SameAttachments(memo.Key())) {
        return false;
    }
    for (u32 slot = 0; slot < GraphicsSlots; ++slot) {
        if ((pipeline.Stage(slot) == nullptr) != (memo.Stage(slot) == nullptr)) {
            return false;
        }
    }
    const MemoryUse use = PipelineMemoryUse(pipeline);
    if (use.writes || use.by_address) {
        return false;
    }
    // Draws that the full path decides one by one, and vertex stages left out.
    if (DrawnInFullOnly(pipeline.Stage(FragmentSlot))) {
        return false;
    }
    const Shader::Info* vs = pipeline.Stage(VertexSlot);
    const std::vector<u64>& skipped = SkippedVertexShaders();
    return !vs || std::find(skipped.begin(), skipped.end(), vs->pgm_hash) == skipped.end();
}

std::array<u64, 3> Rasterizer::ViewWriteCounts() const {
    if (CurrentRasterizerThread().view) {
        return replay_changes;
    }
    return {liverpool->dirty.changed, liverpool->dirty.changed_non_ds, liverpool->dirty.changed_run};
}

void Rasterizer::DeclineRepeat(u32 reason) {
    if (switches.repeat_timing && !timing_lookup_lapped) {
        timing.Lap(RepeatTiming::Lookup);
        timing_lookup_lapped = true;
    }
    repeat.valid = false;
    ++repeat_reasons[reason];
    ++repeat_stats.declined[reason];
    LogRepeatReasons();
}

bool Rasterizer::TryRepeatDraw(bool indexed, u32 index_offset, DrawHandover& handover) {
    const u32* regs = View().regs;
    // The full-size HUD decides per draw where it goes: those draws take the full path.
    const bool timed = switches.repeat_timing;
    if (hud.Armed()) {
        if (timed) {
            timing.SinceStart(RepeatTiming::FailedTries);
        }
        return false;
    }
    const std::array<u64, 3> writes = ViewWriteCounts();
    if (indexed != repeat.indexed) {
        DeclineRepeat(IndexedOrNot);
        return false;
    }
    if (writes[2] != repeat.writes[2]) {
        const u32 last = CurrentRasterizerThread().view ? replay_last_reg : liverpool->dirty.last_reg;
        ++repeat_state_regs[last];
        DeclineRepeat(Registers);
        return false;
    }
    const u32 depth_control = regs[Regs::DB_DEPTH_CONTROL];
    const bool state_written = writes[0] != repeat.writes[0];
    if (state_written && (depth_control & 7) != (repeat.depth_control & 7)) {
        DeclineRepeat(DepthStencilEnables);
        return false;
    }
    const bool pipeline_written = writes[1] != repeat.writes[1];
    const u64 rendering = scheduler.IsRendering() ? scheduler.RenderingCount() : 0;
    if (rendering != repeat.rendering) {
        DeclineRepeat(RenderPass);
        return false;
    }
    if ((regs[Regs::VGT_DMA_INDEX_TYPE] & 3) != repeat.index_type) {
        DeclineRepeat(IndexType);
        return false;
    }
    if (memory_generation.load(std::memory_order_acquire) != repeat.memory_events) {
        DeclineRepeat(MemoryEvent);
        return false;
    }
    if (texture_cache->ChangeGeneration() != repeat.image_changes) {
        DeclineRepeat(ImagesAdded);
        return false;
    }
    if (texture_cache->MetaClearGeneration() != repeat.meta_clears) {
        DeclineRepeat(MetaClear);
        return false;
    }
    if (!FastPathsOn() || Trace().IsActive() || !RepeatDrawAllowed()) {
        DeclineRepeat(FastPathsOff);
        return false;
    }
    const CullSettings& cull = handover.cull;

    // The pipeline: the remembered one while no stage block and no pipeline register changed
    // and no other was looked up ahead; otherwise a lookup, which also fills the stages' user
    // data, must give it again (or one it may switch to).
    u32 changed_stages = 0;
    bool programs_changed = false;
    for (u32 s = 0; s < StageBlocks.size(); ++s) {
        if (std::memcmp(regs + StageBlocks[s], repeat.stages[s].data(),
                        sizeof(repeat.stages[s])) != 0) {
            changed_stages |= 1u << s;
            // The program address and resource words: another program or permutation.
            programs_changed = programs_changed ||
                               std::memcmp(regs + StageBlocks[s], repeat.stages[s].data(), 16) != 0;
        }
    }
    const bool blocks_differ = changed_stages != 0;
    const GraphicsPipeline* pipeline = repeat.pipeline;
    if (blocks_differ || pipeline_written || (ahead_pipeline && ahead_pipeline != pipeline)) {
        pipeline = RepeatLookup(changed_stages, programs_changed, pipeline_written);
        // Declined from here on, the full path goes on with this lookup's pipeline.
        handover.pipeline = pipeline;
        if (pipeline != repeat.pipeline && !(pipeline && RepeatCanSwitchTo(*pipeline))) {
            for (u32 s = 0; s < StageBlocks.size(); ++s) {
                for (u32 d = 0; d < 20; ++d) {
                    repeat_stage_dwords[s][d] += regs[StageBlocks[s] + d] != repeat.stages[s][d];
                }
            }
            DeclineRepeat(ShaderRegisters);
            return false;
        }
    }
    // Another pipeline of the same stages into the same attachments: all stages bound again.
    const bool switched = pipeline != repeat.pipeline;
    if (timed) {
        timing.Lap(RepeatTiming::Lookup);
        timing_lookup_lapped = true;
        if (switched) {
            const auto hash = [](const GraphicsPipeline* p, u32 slot) {
                const Shader::Info* info = p->Stage(slot);
                return info ? info->pgm_hash : 0;
            };
            timing.Count(repeat.huge_binding ? RepeatTiming::SwitchOther
                         : hash(pipeline, VertexSlot) == hash(repeat.pipeline, VertexSlot)
                             ? RepeatTiming::SwitchSameVs
                         : hash(pipeline, FragmentSlot) == hash(repeat.pipeline, FragmentSlot)
                             ? RepeatTiming::SwitchSamePs
                             : RepeatTiming::SwitchBothDiffer);
        }
    }

    // A small shadow caster or rain-occlusion draw is left out here as on the full path. The
    // class moves the cascade count on at a cascade's clear, so it is taken once a draw: a
    // declined repeat hands it to the full path.
    if (cull.shadow_threshold != 0) {
        handover.cascade_before = cascade;
        const ShadowCull kind =
            ShadowCullKind(regs, pipeline->Key().mrt_mask, cull, cascade,
                           Common::Perf::FrameCounter().load(std::memory_order_relaxed));
        handover.shadow_class_for = pipeline;
        handover.shadow_class = kind;
        const Shader::Info* ps = pipeline->Stage(FragmentSlot);
        if (kind != ShadowCull::Draw && (!ps || ps->images.empty())) {
            Common::Perf::CurrentThreadCounters().Add(
                kind == ShadowCull::FarCascadeCaster ? Common::Perf::Counter::FarShadowCastersSkipped
                                                     : Common::Perf::Counter::SmallRainDrawsSkipped);
            ++repeat_stats.culled;
            return true;
        }
    }

    // What to bind again: with another pipeline, all its stages; with changed stage blocks,
    // those stages, or (comparing descriptors first) nothing when the stages' sharps are the
    // bound ones, and only the buffers when just their words changed. A draw that bound a huge
    // buffer binds its buffers for every repeat: their windows depend on the draw.
    bool bind_stages = switched;
    bool bind_buffers = false;
    if (!switched && blocks_differ && switches.repeat_rebind_all) {
        bind_stages = true;
    } else if (!switched && blocks_differ) {
        s32& score = descriptor_scores[repeat.pipeline];
        if (!repeat.descriptors_captured) {
            score = std::min(score, -1) + 1;
            DeclineRepeat(OtherDescriptors);
            return false;
        }
        repeat.pipeline->GatherStageSharps(gathered_images, gathered_buffers);
        if (gathered_images != repeat.image_words) {
            score = std::max(score, -56) - 8;
            DeclineRepeat(OtherDescriptors);
            return false;
        }
        score = std::min(score, 28) + 4;
        if (gathered_buffers != repeat.buffer_words) {
            std::swap(repeat.buffer_words, gathered_buffers);
            bind_buffers = true;
        } else {
            bind_buffers = repeat.huge_binding;
        }
    } else if (!switched) {
        bind_buffers = repeat.huge_binding;
    }
    if (timed) {
        timing.Lap(RepeatTiming::CullSharps);
    }

    if (VerificationDue(++repeat_attempts)) {
        // Drawn in full; its end compares what the repeat would have used.
        repeat_verify = true;
        repeat_verify_unbound = !bind_stages && !bind_buffers;
        repeat_verify_pipeline = pipeline;
        ++repeat_stats.verified;
        // The full draw finds its pipeline itself: that is what the repeat's is compared with.
        handover.pipeline = nullptr;
        if (timed) {
            timing.SinceStart(RepeatTiming::FailedTries);
        }
        return false;
    }

    const u64 offsets_start = timed ? RepeatTiming::Now() : 0;
    const std::pair<u32, u32> offsets = DrawOffsets(*pipeline, regs);
    if (timed) {
        timing.Measure(RepeatTiming::OffsetsStages, offsets_start);
    }
    PushData push = repeat.push;
    if (bind_stages) {
        // The stages to bind again: those whose registers changed, and the vertex stage after
        // a huge binding (its buffer windows depend on the draw). After a huge binding with
        // partial rebinding of such draws off, every stage.
        const u64 mask_start = timed ? RepeatTiming::Now() : 0;
        std::optional<u32> change_mask;
        if (!switched && (!repeat.huge_binding || switches.repeat_huge_partial)) {
            u32 mask = 0;
            for (u32 s = 0; s < StageBlocks.size(); ++s) {
                if (std::memcmp(regs + StageBlocks[s], repeat.stages[s].data(),
                                sizeof(repeat.stages[s])) != 0) {
                    mask |= 1u << s;
                }
            }
            if (repeat.huge_binding) {
                // Bound whole: its signature says nothing of this draw's windows.
                const Shader::Info* vs = pipeline->Stage(VertexSlot);
                mask |= vs ? 1u << StageBlockIndex(vs->stage) : 0x3Fu;
                partly_bound &= ~(1u << VertexSlot);
            }
            change_mask = mask;
        }
        if (timed) {
            timing.Measure(RepeatTiming::OffsetsStages, mask_start);
        }
        if (!RebindRepeatAll(*pipeline, indexed, index_offset, change_mask, push)) {
            DropDrawState();
            DeclineRepeat(TargetAsTexture);
            return false;
        }
    } else if (bind_buffers && !RebindRepeatBuffers(*pipeline, indexed, index_offset, push)) {
        DropDrawState();
        DeclineRepeat(TargetAsTexture);
        return false;
    }
    if (timed) {
        timing.Lap(RepeatTiming::Rebind);
    }
    const u32 instances = std::max<u32>(regs[Regs::VGT_NUM_INSTANCES], 1);
    if (bind_stages || bind_buffers || blocks_differ || instances != repeat.instances) {
        if (BindVertexBuffers(*pipeline)) {
            DropDrawState();
            DeclineRepeat(BarrierOrPassEnded);
            return false;
        }
    }
    const u64 index_start = RepeatTiming::Now();
    if (indexed && BindIndexBuffer(index_offset)) {
        DropDrawState();
        DeclineRepeat(BarrierOrPassEnded);
        return false;
    }
    if (timed) {
        if (indexed) {
            timing.Measure(RepeatTiming::IndexBuffer, index_start);
        }
        timing.Lap(RepeatTiming::VertexIndex);
    }
    const u64 rendering_now = scheduler.IsRendering() ? scheduler.RenderingCount() : 0;
    if (bindings.needs_barrier || rendering_now != repeat.rendering) {
        DropDrawState();
        DeclineRepeat(BarrierOrPassEnded);
        return false;
    }
    if (state_written || switched) {
        UpdateDynamicState(indexed);
        repeat.writes = writes;
        repeat.depth_control = depth_control;
    }
    if (switched) {
        DynamicState& dynamic = scheduler.GetDynamicState();
        const auto& masks = pipeline->Key().write_masks;
        if (!std::equal(masks.begin(), masks.end(), dynamic.colour_write_masks.begin())) {
            std::copy(masks.begin(), masks.end(), dynamic.colour_write_masks.begin());
            dynamic.dirty |= DynamicState::ColourWriteMasks;
            dynamic.Commit(scheduler.GetDynamicStateCaps(), scheduler.Sink());
        }
    }
    if (timed) {
        timing.Lap(RepeatTiming::DynamicState);
    }
    if (bind_stages) {
        // Stages whose registers changed but whose descriptors did not leave the bound set as
        // it is: with the push block unchanged too, nothing needs pushing.
        auto& counters = Common::Perf::CurrentThreadCounters();
        if (!repeat_descriptors_bound && std::memcmp(&push, &repeat.push, sizeof(push)) == 0) {
            counters.Add(Common::Perf::Counter::DrawsWithoutPush);
            ++repeat_stats.unpushed;
        } else {
            pipeline->BindResources({bindings.descriptor_writes.data(), bindings.write_count},
                                    &push);
            repeat.push = push;
        }
        counters.Add(Common::Perf::Counter::RepeatDrawsNewBuffersTextures);
        repeat.pipeline = pipeline;
        for (u32 s = 0; s < StageBlocks.size(); ++s) {
            std::memcpy(repeat.stages[s].data(), regs + StageBlocks[s], sizeof(repeat.stages[s]));
        }
        repeat.huge_binding = bindings.big_buffer_bound;
        repeat.descriptors_captured = false;
        ++repeat_stats.rebound;
    } else if (bind_buffers) {
        pipeline->BindResources({bindings.descriptor_writes.data(), bindings.write_count}, &push);
        repeat.push = push;
        // A buffer bound huge now makes the next repeats bind theirs again too.
        repeat.huge_binding = repeat.huge_binding || bindings.big_buffer_bound;
        Common::Perf::CurrentThreadCounters().Add(Common::Perf::Counter::RepeatDrawsNewBuffers);
        ++repeat_stats.buffers_only;
    }
    if (!bind_stages && blocks_differ) {
        // What is bound is this draw's stage blocks' now (their image words compared equal and
        // the buffers were bound again if theirs differed): the next draw compares with these.
        // Kept at the full draw's, a draw back to those would keep this one's buffers bound.
        for (u32 s = 0; s < StageBlocks.size(); ++s) {
            std::memcpy(repeat.stages[s].data(), regs + StageBlocks[s], sizeof(repeat.stages[s]));
        }
    }
    if (timed) {
        timing.Lap(RepeatTiming::Push);
    }
    repeat.instances = instances;
    ++scheduler.DrawsSinceFlush();
    if (switched) {
        scheduler.GetDynamicState().BindPipeline(scheduler.Sink(), VK_PIPELINE_BIND_POINT_GRAPHICS,
                                                 pipeline->Handle());
        Common::Perf::CurrentThreadCounters().Add(Common::Perf::Counter::RepeatDrawsNewPipeline);
        ++repeat_stats.switched;
    }
    RecordDirectDraw(indexed, offsets);
    ++draws_recorded;
    ++repeat_stats.repeats;
    EndDraw(false);
    DropDrawState();
    if (timed) {
        timing.Lap(RepeatTiming::Record);
    }
    return true;
}

const GraphicsPipeline* Rasterizer::RepeatLookup(u32 changed_stages, bool programs_changed,
                                                 bool pipeline_written) {
    const auto full_lookup = [&]() -> const GraphicsPipeline* {
        if (ahead_pipeline) {
            if (!stage_records_bound) {
                BindAheadStages(*ahead_pipeline);
            }
            return ahead_pipeline;
        }
        const auto lock = LookupLock();
        const GraphicsPipeline* found = pipeline_cache->GetGraphicsPipeline(ViewRegisters(), 0);
        pipeline_cache->SetLastDrawPipeline(found);
        return found;
    };
    // Only user data changed (not a program or its resource words): the cache is asked
    // whether the changed stages still bind to what the remembered pipeline was built with.
    const bool by_stages = switches.repeat_lookup && !stage_lookup_off && changed_stages != 0 &&
                           !programs_changed && !pipeline_written && !ahead_pipeline;
    if (!by_stages) {
        return full_lookup();
    }
    bool unchanged = false;
    {
        const auto lock = LookupLock();
        unchanged = pipeline_cache->StagesUnchanged(ViewRegisters(), repeat.pipeline, changed_stages);
    }
    if (!unchanged) {
        return full_lookup();
    }
    Common::Perf::CurrentThreadCounters().Add(Common::Perf::Counter::StagesFoundByChangedLookup);
    ++repeat_stats.stage_lookups;
    if (++stage_lookup_count % 64 != 0) {
        return repeat.pipeline;
    }
    // One in 64 is looked up in full as well; the full lookup's pipeline stands.
    ++repeat_stats.stage_lookups_verified;
    const GraphicsPipeline* full = full_lookup();
    if (full != repeat.pipeline || std::exchange(stage_lookup_inject_mismatch, false)) {
        LOG_ERROR(Render_Vulkan, "A repeat draw's stage lookup differed from the full one; stage "
                                 "lookups are off for the session");
        stage_lookup_off = true;
    }
    return full;
}

bool Rasterizer::RebindRepeatBuffers(const GraphicsPipeline& pipeline, bool indexed,
                                     u32 index_offset, PushData& push) {
    // Into the writes of the last full binding, only while they are still the memo's: else
    // everything is bound again.
    if (partial_collect_count != collect_count || collect_count == 0) {
        return RebindRepeatAll(pipeline, indexed, index_offset, std::nullopt, push);
    }
    StartDrawInfo(pipeline, indexed, index_offset);
    FillPushData(push, View().regs);
    bindings.buffer_info_count = 0;
    bindings.big_buffer_bound = false;
    std::optional<std::string_view> failed;
    for (u32 slot = 0; slot < GraphicsSlots && !failed; ++slot) {
        const Shader::Info* info = pipeline.Stage(slot);
        if (!info) {
            continue;
        }
        const StageBindingStart& start = stage_binding_starts[slot];
        for (u32 j = 0; j < info->buffers.size() && !failed; ++j) {
            failed = BindBuffer(*info, info->buffers[j], start.first_write + j,
                                start.first_binding + j, start.first_buffer + j, push);
        }
    }
    // The signatures stored for partial rebinding no longer name the bound buffers.
    partly_bound = 0;
    repeat_descriptors_bound = true;
    return !failed;
}

bool Rasterizer::RebindRepeatAll(const GraphicsPipeline& pipeline, bool indexed, u32 index_offset,
                                 std::optional<u32> change_mask, PushData& push) {
    const bool timed = switches.repeat_timing;
    const u64 prologue_start = timed ? RepeatTiming::Now() : 0;
    // The targets stay as they were: known as targets, so a texture of the draw that is one of
    // them is seen.
    const u64 images = texture_cache->ChangeGeneration();
    const u64 meta = texture_cache->MetaClearGeneration();
    for (const Common::SlotId id : repeat.targets) {
        if (!texture_cache->IsImageLive(id)) {
            return false;
        }
        texture_cache->TouchImage(id).pass_marks |= Image::PassTarget;
        bound_images.push_back(id);
    }
    StartDrawInfo(pipeline, indexed, index_offset);
    bindings.big_buffer_bound = false;
    repeat_descriptors_bound = false;

    // Stage by stage only while the writes are the ones made for this pipeline's last full
    // binding, and while the stages to bind fit beside what is queued.
    const u32* regs = View().regs;
    bool partial = change_mask && switches.repeat_partial && !partial_off &&
                   partial_collect_count == collect_count && collect_count != 0;
    if (partial) {
        u32 buffers = bindings.buffer_info_count;
        u32 descriptors = bindings.image_info_count;
        for (u32 slot = 0; slot < GraphicsSlots; ++slot) {
            const Shader::Info* info = pipeline.Stage(slot);
            if (!info || ((*change_mask >> StageBlockIndex(info->stage)) & 1) == 0) {
                continue;
            }
            buffers += static_cast<u32>(info->buffers.size());
            descriptors += static_cast<u32>(info->samplers.size());
            for (const Shader::ImageResource& image : info->images) {
                u32 count = 1;
                if (image.mip_kind == Shader::MipKind::Runtime) {
                    const std::array<u32, 8> words = image.ReadSharp(*info);
                    const u32 base = (words[3] >> 12) & 0xF;
                    const u32 last = (words[3] >> 16) & 0xF;
                    count = last >= base ? last - base + 1 : 1;
                }
                descriptors += count;
            }
        }
        partial = buffers <= Bindings::MaxBufferInfos && descriptors <= Bindings::MaxImageInfos;
    }
    if (timed) {
        timing.Measure(RepeatTiming::RebindPrologue, prologue_start);
    }

    std::optional<std::string_view> failed;
    bool bound_in_full = !partial;
    if (partial) {
        ++partial_count;
        ++repeat_stats.partial;
        auto& counters = Common::Perf::CurrentThreadCounters();
        // The push block's buffer offsets stay where the buffers kept their bindings; its
        // viewport words are this draw's.
        const PushData kept = repeat.push;
        FillPushData(push, regs);
        push.buf_offsets0 = kept.buf_offsets0;
        push.buf_offsets1 = kept.buf_offsets1;
        push.buf_offsets2 = kept.buf_offsets2;
        const bool only_changed = switches.resource_rebind && !ResourceRebindVariantOff();
        for (u32 slot = 0; slot < GraphicsSlots && !failed && !bound_in_full; ++slot) {
            const Shader::Info* info = pipeline.Stage(slot);
            if (!info) {
                continue;
            }
            if (((*change_mask >> StageBlockIndex(info->stage)) & 1) == 0) {
                counters.Add(Common::Perf::Counter::StagesKeptBound);
                ++repeat_stats.stages_kept;
                continue;
            }
            const StageBindingStart& start = stage_binding_starts[slot];
            const u64 signature_start = timed ? RepeatTiming::Now() : 0;
            ResourceSignature& now = partial_signature_now;
            now.Collect(*info, regs);
            if (timed) {
                timing.Measure(RepeatTiming::RebindSignatures, signature_start);
            }
            const bool was_partial = ((partly_bound >> slot) & 1) != 0;
            const SignatureChange change = was_partial
                                               ? CompareSignatures(partial_signatures[slot], now)
                                               : SignatureChange{true};
            const u32 buffer_count = static_cast<u32>(info->buffers.size());
            if (was_partial && !change.size_differs && change.buffers == 0 && !change.textures) {
                counters.Add(Common::Perf::Counter::StagesKeptBound);
                counters.Add(Common::Perf::Counter::StagesKeptByDescriptors);
                ++repeat_stats.stages_kept;
                ++repeat_stats.stages_equal;
                continue;
            }
            repeat_descriptors_bound = true;
            if (was_partial && !change.size_differs && only_changed) {
                const u64 changed_start = timed ? RepeatTiming::Now() : 0;
                for (u32 j = 0; j < buffer_count && !failed; ++j) {
                    if (((change.buffers >> j) & 1) == 0) {
                        counters.Add(Common::Perf::Counter::ReboundStagesBuffersKept);
                        ++repeat_stats.buffers_kept;
                        continue;
                    }
                    const u32 index = start.first_buffer + j;
                    if (index < 40) {
                        push.SetBufferOffset(index, 0);
                    }
                    failed = BindBuffer(*info, info->buffers[j], start.first_write + j,
                                        start.first_binding + j, index, push);
                    ++repeat_stats.buffers_rebound;
                }
                if (!failed && change.textures) {
                    failed = RebindStageTextures(*info, slot);
                    ++repeat_stats.texture_sets_rebound;
                } else if (!info->images.empty() || !info->samplers.empty()) {
                    counters.Add(Common::Perf::Counter::ReboundStagesTexturesKept);
                    ++repeat_stats.texture_sets_kept;
                }
                if (timed) {
                    timing.Measure(RepeatTiming::RebindChangedResources, changed_start);
                }
            } else {
                const u64 buffers_start = timed ? RepeatTiming::Now() : 0;
                for (u32 j = 0; j < buffer_count && !failed; ++j) {
                    const u32 index = start.first_buffer + j;
                    if (index < 40) {
                        push.SetBufferOffset(index, 0);
                    }
                    failed = BindBuffer(*info, info->buffers[j], start.first_write + j,
                                        start.first_binding + j, index, push);
                }
                if (timed) {
                    timing.Measure(RepeatTiming::RebindBuffers, buffers_start);
                }
                const u64 textures_start = timed ? RepeatTiming::Now() : 0;
                if (!failed) {
                    failed = RebindStageTextures(*info, slot);
                }
                if (timed) {
                    timing.Measure(RepeatTiming::RebindTextures, textures_start);
                }
                partly_bound |= 1u << slot;
                ++repeat_stats.stages_rebound;
            }
            if (failed == PositionsMoved) {
                // The stage's images took other positions: bound in full below.
                failed.reset();
                bound_in_full = true;
            }
            std::swap(partial_signatures[slot], now);
        }
    }
    if (bound_in_full) {
        repeat_descriptors_bound = true;
        const u64 collect_start = timed ? RepeatTiming::Now() : 0;
        buffer_accesses.count = 0;
        failed = CollectBindings(pipeline, push);
        partial_collect_count = collect_count;
        partly_bound = 0;
        if (timed) {
            timing.Measure(RepeatTiming::RebindAllStages, collect_start);
        }
    } else if (!failed && VerificationDue(partial_count) && !bindings.needs_barrier) {
        // Bound in full as well and compared; the full binding stands either way.
        ++repeat_stats.partial_verified;
        repeat_descriptors_bound = true;
        SnapshotDescriptorWrites(partial_entries);
        const PushData partial_push = push;
        buffer_accesses.count = 0;
        failed = CollectBindings(pipeline, push);
        partial_collect_count = collect_count;
        partly_bound = 0;
        SnapshotDescriptorWrites(full_entries);
        const auto same = [](const DescriptorEntry& a, const DescriptorEntry& b) {
            if (a.type == b.type && a.type == static_cast<u32>(VK_DESCRIPTOR_TYPE_STORAGE_BUFFER) &&
                (a.stream || b.stream)) {
                // Stream copies are made anew at each binding: only their sizes compare.
                return a.range - a.extra == b.range - b.extra;
            }
            return a.type == b.type && a.binding == b.binding && a.handle == b.handle &&
                   a.offset == b.offset && a.range == b.range && a.extra == b.extra;
        };
        const std::size_t shorter = std::min(partial_entries.size(), full_entries.size());
        std::size_t first = shorter;
        for (std::size_t i = 0; i < shorter && first == shorter; ++i) {
            first = same(partial_entries[i], full_entries[i]) ? first : i;
        }
        const bool push_differs =
            std::memcmp(&partial_push.buf_offsets0, &push.buf_offsets0,
                        sizeof(push.buf_offsets0) + sizeof(push.buf_offsets1) +
                            sizeof(push.buf_offsets2)) != 0;
        const bool differs = failed || first != shorter ||
                             partial_entries.size() != full_entries.size() || push_differs ||
                             std::exchange(partial_inject_mismatch, false);
        if (differs && !partial_off) {
            std::string detail =
                fmt::format("{} vs {} entries", partial_entries.size(), full_entries.size());
            if (first != shorter) {
                const DescriptorEntry& p = partial_entries[first];
                const DescriptorEntry& f = full_entries[first];
                detail += fmt::format("; first at {}: type {}/{} binding {}/{} handle {:#x}/{:#x} "
                                      "offset {}/{} range {}/{} extra {}/{}",
                                      first, p.type, f.type, p.binding, f.binding, p.handle,
                                      f.handle, p.offset, f.offset, p.range, f.range, p.extra,
                                      f.extra);
            }
            std::string starts;
            for (u32 i = 0; i < stage_binding_starts.size(); ++i) {
                starts += fmt::format(" {}:{}", i, stage_binding_starts[i].first_write);
            }
            const Shader::Info* vs = pipeline.Stage(VertexSlot);
            const Shader::Info* ps = pipeline.Stage(FragmentSlot);
            LOG_ERROR(Render_Vulkan,
                      "A repeat draw's partly bound descriptors (vs {:#x}, ps {:#x}, stages {:#x} "
                      "bound again, pipeline switch {}) differed from the ones bound in full ({}; "
                      "starts{}); partial rebinding is off for the session",
                      vs ? vs->pgm_hash : 0, ps ? ps->pgm_hash : 0, *change_mask,
                      &pipeline != repeat.pipeline, detail, starts);
            partial_off = true;
        }
    }

    const u64 checks_start = RepeatTiming::Now();
    bool target_sampled = false;
    for (const Common::SlotId id : repeat.targets) {
        target_sampled = target_sampled ||
                         (texture_cache->GetImage(id).pass_marks & Image::PassBound) != 0;
    }
    const bool declined = failed || target_sampled || bindings.feedback ||
                          texture_cache->ChangeGeneration() != images ||
                          texture_cache->MetaClearGeneration() != meta;
    if (timed) {
        timing.Measure(RepeatTiming::RebindChecks, checks_start);
    }
    return !declined;
}

std::optional<std::string_view> Rasterizer::RebindStageTextures(const Shader::Info& info,
                                                                u32 position) {
    if (info.images.empty() && info.samplers.empty()) {
        return std::nullopt;
    }
    const StageBindingStart& start = stage_binding_starts[position];
    // Into the stage's own writes: the write count is where its images start for the call
    // and is given back after it.
    const u32 writes = bindings.write_count;
    bindings.write_count = start.texture_write;
    u32 binding = start.texture_binding;
    const auto reason = BindTextures(info, binding);
    const u32 written = bindings.write_count - start.texture_write;
    bindings.write_count = writes;
    if (reason) {
        return reason;
    }
    // An image without a view writes nothing: another count of writes moves the next stage's.
    return written == start.texture_writes ? std::nullopt : std::optional{PositionsMoved};
}

void Rasterizer::SnapshotDescriptorWrites(std::vector<DescriptorEntry>& out) const {
    out.clear();
    const VkBuffer stream = buffer_cache->Stream().Handle();
    for (u32 w = 0; w < bindings.write_count; ++w) {
        const VkWriteDescriptorSet& write = bindings.descriptor_writes[w];
        for (u32 k = 0; k < write.descriptorCount; ++k) {
            DescriptorEntry entry;
            entry.type = static_cast<u32>(write.descriptorType);
            entry.binding = write.dstBinding + k;
            if (write.pBufferInfo) {
                const VkDescriptorBufferInfo& b = write.pBufferInfo[k];
                entry.handle = reinterpret_cast<u64>(b.buffer);
                entry.offset = b.offset;
                entry.range = b.range;
                entry.stream = b.buffer == stream;
            } else if (write.pImageInfo) {
                const VkDescriptorImageInfo& i = write.pImageInfo[k];
                entry.handle = write.descriptorType == VK_DESCRIPTOR_TYPE_SAMPLER
                                   ? reinterpret_cast<u64>(i.sampler)
                                   : reinterpret_cast<u64>(i.imageView);
                entry.offset = static_cast<u64>(i.imageLayout);
            }
            out.push_back(entry);
        }
    }
}

void Rasterizer::RememberRepeatDraw(const GraphicsPipeline& pipeline, bool indexed,
                                    const PushData& push) {
    if (repeat_verify) {
        repeat_verify = false;
        const bool same_push =
            !repeat_verify_unbound || std::memcmp(&push, &repeat.push, sizeof(push)) == 0;
        const bool same = repeat_verify_pipeline == &pipeline && same_push &&
                          !std::exchange(repeat_inject_mismatch, false);
        if (!same && !repeat_off) {
            const Shader::Info* vs = pipeline.Stage(3);
            LOG_ERROR(Render_Vulkan,
                      "A repeat draw would have differed from the full one (vs {:#x}); repeat "
                      "draws are off for the session",
                      vs ? vs->pgm_hash : 0);
            repeat_off = true;
        }
    }
    const MemoryUse use = PipelineMemoryUse(pipeline);
    const Shader::Info* ps = pipeline.Stage(FragmentSlot);
    std::optional<u32> reason;
    if (use.writes) {
        reason = WroteMemory;
    } else if (use.by_address) {
        reason = ReadByAddress;
    } else if (bindings.feedback) {
        reason = FeedbackLoop;
    } else if (!scheduler.IsRendering()) {
        reason = NoRenderPass;
    } else if (repeat_off || !switches.repeat_draw || (pipe && !front_lookup) || !FastPathsOn() ||
               hud.Armed() || DrawnInFullOnly(ps)) {
        // The game's resolve, the upscaler's input passes (probed on the full path), the host
        // passes and the full-size HUD decide per draw: never repeated.
        reason = Off;
    }
    if (reason) {
        DeclineRepeat(*reason);
        return;
    }
    const u32* regs = View().regs;
    repeat.valid = true;
    repeat.indexed = indexed;
    repeat.pipeline = &pipeline;
    repeat.writes = ViewWriteCounts();
    repeat.depth_control = regs[Regs::DB_DEPTH_CONTROL];
    repeat.rendering = scheduler.RenderingCount();
    repeat.memory_events = memory_generation.load(std::memory_order_acquire);
    repeat.image_changes = texture_cache->ChangeGeneration();
    repeat.meta_clears = texture_cache->MetaClearGeneration();
    repeat.instances = std::max<u32>(regs[Regs::VGT_NUM_INSTANCES], 1);
    repeat.index_type = regs[Regs::VGT_DMA_INDEX_TYPE] & 3;
    for (u32 s = 0; s < StageBlocks.size(); ++s) {
        std::memcpy(repeat.stages[s].data(), regs + StageBlocks[s], sizeof(repeat.stages[s]));
    }
    repeat.push = push;
    repeat.huge_binding = bindings.big_buffer_bound;
    partly_bound = 0;
    partial_collect_count = collect_count;
    // Comparing descriptors first, while that pays off for the pipeline: the words bound now.
    repeat.descriptors_captured =
        !switches.repeat_rebind_all && descriptor_scores[&pipeline] >= 0;
    if (repeat.descriptors_captured) {
        pipeline.GatherStageSharps(repeat.image_words, repeat.buffer_words);
    }
    repeat.targets.clear();
    const u32 colour_targets = static_cast<u32>(std::bit_width(pipeline.Key().mrt_mask));
    for (u32 n = 0; n < std::min<u32>(colour_targets, 8); ++n) {
        if (targets[n].id != Common::SlotId{}) {
            repeat.targets.push_back(targets[n].id);
        }
    }
    if (targets[DepthRecord].id != Common::SlotId{}) {
        repeat.targets.push_back(targets[DepthRecord].id);
    }
}

void Rasterizer::LogRepeatReasons() {
    const u64 frame = Common::Perf::FrameCounter().load(std::memory_order_relaxed);
    if (frame < repeat_report_frame + ReportFrames) {
        return;
    }
    repeat_report_frame = frame;
    const auto joined = [](const std::vector<std::string>& parts) {
        std::string text;
        for (const std::string& part : parts) {
            text += text.empty() ? part : ", " + part;
        }
        return text.empty() ? std::string{"-"} : text;
    };
    std::vector<std::string> reasons;
    for (u32 i = 0; i < NumRepeatReasons; ++i) {
        if (repeat_reasons[i] != 0) {
            reasons.push_back(fmt::format("{} {}", ReasonNames[i], repeat_reasons[i]));
        }
    }
    std::vector<std::string> dwords;
    for (u32 s = 0; s < StageBlocks.size(); ++s) {
        for (u32 d = 0; d < 20; ++d) {
            if (repeat_stage_dwords[s][d] != 0) {
                dwords.push_back(
                    fmt::format("{} dword {}: {}", StageNames[s], d, repeat_stage_dwords[s][d]));
            }
        }
    }
    std::vector<std::pair<u32, u32>> written{repeat_state_regs.begin(), repeat_state_regs.end()};
    std::sort(written.begin(), written.end(),
              [](const auto& a, const auto& b) { return a.second > b.second; });
    written.resize(std::min<std::size_t>(written.size(), 16));
    std::vector<std::string> state;
    for (const auto& [reg, count] : written) {
        state.push_back(fmt::format("{:#x}: {}", reg, count));
    }
    LOG_INFO(Render_Vulkan,
             "Repeat draws: not made over 600 frames as: {}; shader registers that changed: {}; "
             "state registers written: {}",
             joined(reasons), joined(dwords), joined(state));
    if (switches.repeat_timing) {
        // The first report only takes the stamps.
        for (const std::string& line : timing.Report(ReportFrames)) {
            if (!line.empty()) {
                LOG_INFO(Render_Vulkan, "{}", line);
            }
        }
    }
    repeat_reasons = {};
    repeat_stage_dwords = {};
    repeat_state_regs.clear();
}

} // namespace Render::Vk
