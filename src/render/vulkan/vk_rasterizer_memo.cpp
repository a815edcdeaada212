// The render-state memo: consecutive draws into the same targets within one rendering get the
// attachments of the draw before them without the texture cache or the barrier service being
// asked again, while every input the attachments were built from is unchanged. One reuse in
// 64 is built in full and compared; a difference turns the memo off for the session. Also the
// fast paths' periodic report.

#include <algorithm>
#include <bit>
#include <utility>
#include "common/logging/log.h"
#include "common/perf_counters.h"
#include "imgui/game_menu_mouse.h"
#include "render/amdgpu/registers.h"
#include "render/vulkan/vk_graphics_pipeline.h"
#include "render/vulkan/vk_rasterizer.h"
#include "render/vulkan/vk_scheduler.h"

namespace Render::Vk {

namespace {

namespace Regs = AmdGpu::Regs;

// The depth target's place in targets, straight after the colour targets 0 to 7.
constexpr u32 DepthRecord = 8;

// The same image id can be bound through another level, layer or format, so equal ids alone do not
// prove that an attachment is the same.
bool SameView(const ImageViewInfo& a, const ImageViewInfo& b) {
    return a.type == b.type && a.format == b.format && a.base_level == b.base_level &&
           a.level_count == b.level_count && a.base_layer == b.base_layer &&
           a.layer_count == b.layer_count && a.mapping.r == b.mapping.r &&
           a.mapping.g == b.mapping.g && a.mapping.b == b.mapping.b &&
           a.mapping.a == b.mapping.a && a.is_storage == b.is_storage && a.min_lod == b.min_lod;
}

/// The target is still what the remembered attachment shows: live, not sampled by this draw
/// and holding no guest bytes that wait for an upload.
bool StillUsable(TextureCache& cache, Common::SlotId id) {
    // An id can outlive its image, so liveness is asked before the image is looked up.
    if (!cache.IsImageLive(id)) {
        return false;
    }
    const Image& image = cache.TouchImage(id);
    return (image.pass_marks & Image::PassBound) == 0 &&
           (image.flags.load(std::memory_order_relaxed) & Image::CpuModifiedMask) == 0;
}

} // namespace

// With no per-subresource states the whole image shares last_layout; otherwise one subresource in
// another layout is enough for false. An image without a backing is in no layout.
bool Rasterizer::WhollyInLayout(const Image& image, VkImageLayout layout) {
    const Image::Backing* backing = image.backing;
    if (!backing) {
        return false;
    }
    const u32 wanted = static_cast<u32>(layout);
    if (backing->subresource_states.empty()) {
        return backing->last_layout == wanted;
    }
    return std::all_of(backing->subresource_states.begin(), backing->subresource_states.end(),
                       [&](const Image::SubresourceState& s) { return s.layout == wanted; });
}

// Goes from the cheapest answer to the dearest: equal generations prove that nothing changed, and
// only then are the page stamps of the ranges walked. With generation 40 and the cache now at 45,
// pages stamped 38 and 40 pass and one stamped 41 fails.
bool Rasterizer::PagesUnchangedSince(u64 generation,
                                     std::span<const std::pair<u64, u64>> ranges) const {
    const TextureCache& cache = *texture_cache;
    if (generation == cache.ChangeGeneration()) {
        return true;
    }
    // No generation, or one below the binding floor, is not judged by the stamps: the answer is
    // "changed", which costs the memo no more than a full build.
    if (generation == 0 || generation < cache.BindingFloor()) {
        return false;
    }
    for (const auto& [address, size] : ranges) {
        if (address >= TextureCache::AddressLimit) {
            return false;
        }
        const u64 first = address >> TextureCache::PageBits;
        // The last byte is shifted, not the end, so a range ending on a page boundary leaves out
        // the next page. Size 0 counts as one byte, and the clamp keeps the walk inside the page
        // table.
        const u64 last = std::min((address + std::max<u64>(size, 1) - 1) >> TextureCache::PageBits,
                                  TextureCache::NumPages - 1);
        for (u64 page = first; page <= last; ++page) {
            if (cache.PageStamp(page) > generation) {
                return false;
            }
        }
    }
    return true;
}

// Compares the draw's target records with the remembered ones, so targets must already describe
// this draw. Counters and registers are tested before the images, and the page walk comes last. A
// match may also move image_changes forward.
bool Rasterizer::RenderStateMemoMatches(const GraphicsPipeline& pipeline) {
    RenderStateMemo& m = render_memo;
    const u32* regs = View().regs;
    const GraphicsPipelineKey& key = pipeline.Key();
    // A rendering of 0 means nothing is remembered. A different count means another rendering has
    // begun since, and the memo holds only within one.
    if (m.rendering == 0 || !scheduler.IsRendering() || scheduler.RenderingCount() != m.rendering ||
        texture_cache->MetaClearGeneration() != m.meta_clears ||
        key.num_color_attachments != m.colour_count ||
        regs[Regs::DB_DEPTH_CONTROL] != m.depth_control ||
        regs[Regs::DB_RENDER_CONTROL] != m.render_control) {
        return false;
    }
    // Room for eight colour targets and the depth target.
    std::array<std::pair<u64, u64>, 9> ranges;
    u32 num_ranges = 0;
    for (u32 n = 0; n < m.colour_count && n < 8; ++n) {
        const TargetRecord& record = targets[n];
        // A sample count of 0 is taken as 1 here and in RememberRenderState, so the two compare
        // equal.
        if (record.id != m.colour_ids[n] ||
            std::max<u32>(key.color_samples[n], 1) != m.samples[n]) {
            return false;
        }
        // Empty now and empty when remembered: there is no view or memory to check.
        if (record.id == Common::SlotId{}) {
            continue;
        }
        if (!SameView(record.binding.view_info, m.colour_views[n]) ||
            !StillUsable(*texture_cache, record.id)) {
            return false;
        }
        const Image& image = texture_cache->GetImage(record.id);
        ranges[num_ranges++] = {image.info.guest_address, image.info.guest_size};
    }
    const TargetRecord& depth = targets[DepthRecord];
    if (depth.id != m.depth_id) {
        return false;
    }
    if (depth.id != Common::SlotId{}) {
        if (!SameView(depth.binding.view_info, m.depth_view) ||
            !StillUsable(*texture_cache, depth.id)) {
            return false;
        }
        const Image& image = texture_cache->GetImage(depth.id);
        // The remembered state names a depth layout, so the image must still be in it throughout.
        if (!WhollyInLayout(image, static_cast<VkImageLayout>(m.state.depth_layout))) {
            return false;
        }
        ranges[num_ranges++] = {image.info.guest_address, image.info.guest_size};
    }
    // The generation covers the whole cache, so a newer one may concern other images only; the
    // targets' own pages decide.
    if (m.image_changes != texture_cache->ChangeGeneration()) {
        if (!PagesUnchangedSince(m.image_changes, std::span{ranges.data(), num_ranges})) {
            return false;
        }
        // The pages were just proved unchanged up to now, so the next draw can take the
        // equal-generation shortcut instead of walking them again.
        m.image_changes = texture_cache->ChangeGeneration();
    }
    return true;
}

// Returns the remembered state or one built in full, and leaves reused and reusable behind for
// RememberRenderState, which decides from them what to keep.
RenderState Rasterizer::BeginRenderTargets(const GraphicsPipeline& pipeline) {
    CountHudLayerPass(pipeline);
    RenderStateMemo& m = render_memo;
    m.reused = false;
    m.reusable = false;
    bool verify = false;
    // Paused in a menu with the full-size HUD armed, the HUD's own draws may begin at any draw
    // into the layer: every render state is built in full.
    const bool hud_in_pause =
        hud.Armed() && (ImGui::GameMenuMouse::menuMode.load(std::memory_order_relaxed) ||
                        ImGui::GameMenuMouse::clockStopped.load(std::memory_order_relaxed));
    if (FastPathsOn() && !m.off && !hud_in_pause && RenderStateMemoMatches(pipeline)) {
        ++m.hits;
        ++m.report_hits;
        // Matches 1 to 63 return the memo; the 64th goes on to the full build and is compared,
        // though it is already counted as a hit.
        if (++m.reuse_count % 64 != 0) {
            m.reused = true;
            // A match has shown that this draw samples none of its targets, so there is no
            // feedback.
            bindings.feedback = false;
            return m.state;
        }
        verify = true;
    } else {
        ++m.misses;
        ++m.report_misses;
    }
    const RenderState state = BuildRenderTargets(pipeline);
    // Clears happen once, and a target the draw samples is moved on every draw.
    bool reusable = state.clear_depth == 0 && state.clear_stencil == 0 && !bindings.feedback;
    for (u32 n = 0; n < 8; ++n) {
        reusable = reusable && state.colour[n].clear_on_load == 0;
    }
    m.reusable = reusable;
    if (verify) {
        ++m.verified;
        // inject_mismatch makes one verification count as a difference even when the states are
        // equal, and is used up by it.
        const bool differs = !(state == m.state) || m.inject_mismatch;
        m.inject_mismatch = false;
        if (differs) {
            // The draw itself still gets the newly built state, whichever way the comparison went.
            m.off = true;
            LOG_ERROR(Render_Vulkan,
                      "Fast paths: a reused render state differed from the one made in full "
                      "(colors {} vs {}, depth view {} vs {}, size {}x{} vs {}x{}); render "
                      "state reuse is off for this session",
                      m.state.colour_count, state.colour_count, m.state.depth_view,
                      state.depth_view, m.state.width, m.state.height, state.width, state.height);
        }
    }
    return state;
}

// Takes the state the draw was given by BeginRenderTargets, with targets still holding that draw's
// records.
void Rasterizer::RememberRenderState(const GraphicsPipeline& pipeline, const RenderState& state) {
    ReportFastPaths();
    RenderStateMemo& m = render_memo;
    // With no rendering open this is 0, so the next draw cannot match.
    const u64 rendering = scheduler.IsRendering() ? scheduler.RenderingCount() : 0;
    if (m.reused) {
        // The other remembered inputs were just found equal, so they stay as they are.
        m.rendering = rendering;
        return;
    }
    if (!m.reusable || m.off) {
        // Clearing rendering alone drops the memo, because the match tests it before any other
        // field.
        m.rendering = 0;
        return;
    }
    const u32* regs = View().regs;
    const GraphicsPipelineKey& key = pipeline.Key();
    m.rendering = rendering;
    m.image_changes = texture_cache->ChangeGeneration();
    m.meta_clears = texture_cache->MetaClearGeneration();
    m.colour_count = key.num_color_attachments;
    for (u32 n = 0; n < 8; ++n) {
        const bool used = n < m.colour_count;
        // Slots past the colour count are reset, so nothing stays from a draw with more targets.
        m.colour_ids[n] = used ? targets[n].id : Common::SlotId{};
        m.colour_views[n] = used ? targets[n].binding.view_info : ImageViewInfo{};
        m.samples[n] = used ? std::max<u32>(key.color_samples[n], 1) : 0;
        // A target the build found freed was drawn without: remembered as none.
        if (used && m.colour_ids[n] != Common::SlotId{} &&
            !texture_cache->IsImageLive(m.colour_ids[n])) {
            m.rendering = 0;
        }
    }
    m.depth_id = targets[DepthRecord].id;
    m.depth_view = targets[DepthRecord].binding.view_info;
    if (m.depth_id != Common::SlotId{} && !texture_cache->IsImageLive(m.depth_id)) {
        m.rendering = 0;
    }
    m.depth_control = regs[Regs::DB_DEPTH_CONTROL];
    m.render_control = regs[Regs::DB_RENDER_CONTROL];
    m.state = state;
}

// Runs with each remembered draw but does its work only once 450 flips have passed since the last
// report. For example, 300 hits and 100 misses are logged as 75.0% of draws.
void Rasterizer::ReportFastPaths() {
    const u64 flips = Common::Perf::FrameCounter().load(std::memory_order_relaxed);
    RenderStateMemo& m = render_memo;
    if (flips - m.report_flip < 450) {
        return;
    }
    m.report_flip = flips;
    const u64 draws = m.report_hits + m.report_misses;
    TextureSetStats& t = texture_set_stats;
    if (draws != 0) {
        const u64 dynamic = dynamic_state_memo.hits + dynamic_state_memo.misses;
        const u64 stages = t.report_hits + t.report_misses;
        LOG_INFO(Render_Vulkan,
                 "Fast paths: render state reused for {:.1f}% of draws, texture sets for {:.1f}% "
                 "of shader stages binding textures, dynamic state for {:.1f}% of draws",
                 static_cast<double>(m.report_hits) * 100.0 / static_cast<double>(draws),
                 static_cast<double>(t.report_hits) * 100.0 /
                     static_cast<double>(std::max<u64>(stages, 1)),
                 static_cast<double>(dynamic_state_memo.hits) * 100.0 /
                     static_cast<double>(std::max<u64>(dynamic, 1)));
    }
    // Reset even when no line was logged, so each report covers its own interval; the memo's hits
    // and misses keep running.
    m.report_hits = 0;
    m.report_misses = 0;
    t.report_hits = 0;
    t.report_misses = 0;
    dynamic_state_memo.hits = 0;
    dynamic_state_memo.misses = 0;
    ReportBufferWindows();
}

} // namespace Render::Vk
