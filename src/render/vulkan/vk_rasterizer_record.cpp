// Draw recording: one draw of the command processor becomes Vulkan commands with the game's
// own colour and depth targets bound (the texture cache's images), the pipeline from the
// pipeline cache and the buffers from the buffer cache. Every draw ends recorded or skipped
// with its reason; a skip leaves the rasterizer as it was.

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <utility>
#include <fmt/format.h>
#include "common/ab_variant.h"
#include "common/assert.h"
#include "common/env_switch.h"
#include "common/logging/log.h"
#include "common/perf.h"
#include "common/perf_counters.h"
#include "render/amdgpu/liverpool.h"
#include "render/amdgpu/log_limited.h"
#include "render/amdgpu/registers.h"
#include "render/buffer_cache/buffer.h"
#include "render/fast_paths.h"
#include "render/frame_trace/frame_trace.h"
#include "render/vulkan/game_textures/game_textures.h"
#include "render/vulkan/host_passes/host_pass_registry.h"
#include "render/vulkan/liverpool_to_vk.h"
#include "render/vulkan/menu_probe.h"
#include "render/vulkan/upscaler_state.h"
#include "render/vulkan/vk_graphics_pipeline.h"
#include "render/vulkan/vk_instance.h"
#include "render/vulkan/vk_rasterizer.h"
#include "render/vulkan/vk_rasterizer_hooks.h"
#include "render/vulkan/vk_runtime.h"
#include "render/vulkan/vk_scheduler.h"
#include "shader_translator/info.h"

namespace Render::Vk {

namespace {

namespace Regs = AmdGpu::Regs;

// Index of the depth target in the targets array. Colour targets take entries 0 to 7, so the
// colour loops stop at 8 and the depth entry is handled by itself afterwards.
constexpr u32 DepthRecord = 8;
/// The stage slots of a graphics pipeline (fragment, tessellation, vertex, geometry).
constexpr u32 GraphicsSlots = 5;
// One past the graphics slots, so CollectBindings can walk slots 0 to 4 for a draw or slot 5 alone
// for a dispatch with the same loop.
constexpr u32 ComputeSlot = 5;
constexpr u32 VertexSlot = 3;
constexpr u32 FragmentSlot = 0;
/// The game's sprites shader: its indirect draws are offered to the host passes too.
constexpr u64 SpritesShaderHash = 0x24dad4be;
/// The checkpoint and GPU-span kinds of direct and indirect draws.
constexpr u8 DrawSpanKind = 2;
constexpr u8 IndirectDrawSpanKind = 3;

using DrawRecords::AheadUserDataSlot;

/// The program-address register of a graphics hardware stage; its user data follows 4 on.
u32 ProgramRegister(Shader::HwStage stage) {
    switch (stage) {
    case Shader::HwStage::Fragment:
        return Regs::SPI_SHADER_PGM_LO_PS;
    case Shader::HwStage::Vertex:
        return Regs::SPI_SHADER_PGM_LO_VS;
    case Shader::HwStage::Geometry:
        return Regs::SPI_SHADER_PGM_LO_GS;
    case Shader::HwStage::Export:
        return Regs::SPI_SHADER_PGM_LO_ES;
    case Shader::HwStage::Hull:
        return Regs::SPI_SHADER_PGM_LO_HS;
    case Shader::HwStage::Local:
        return Regs::SPI_SHADER_PGM_LO_LS;
    default:
        // Zero stands for a stage with no graphics program register. BindAheadStages passes over
        // such a stage just as it passes over an empty slot.
        return 0;
    }
}

constexpr std::array<std::string_view, 6> ColourModeNames{
    "Disable", "Normal", "EliminateFastClear", "Resolve", "Err", "FmaskDecompress"};

std::string_view ColourModeName(u32 mode) {
    // The mode field is three bits wide and there are six names, so modes 6 and 7 give an empty
    // name instead of reading past the array.
    return mode < ColourModeNames.size() ? ColourModeNames[mode] : std::string_view{};
}

// The names serve the skip reason that LeaveOutEarly builds. The register's values have gaps (7
// and 8, 14 to 16), and a value without a name gives an empty text.
std::string_view PrimitiveName(u32 type) {
    switch (type) {
    case 0: return "None";
    case 1: return "PointList";
    case 2: return "LineList";
    case 3: return "LineStrip";
    case 4: return "TriangleList";
    case 5: return "TriangleFan";
    case 6: return "TriangleStrip";
    case 9: return "PatchPrimitive";
    case 10: return "AdjLineList";
    case 11: return "AdjLineStrip";
    case 12: return "AdjTriangleList";
    case 13: return "AdjTriangleStrip";
    case 17: return "RectList";
    case 18: return "LineLoop";
    case 19: return "QuadList";
    case 20: return "QuadStrip";
    case 21: return "Polygon";
    default: return {};
    }
}

// The mode is bits 4 to 6 of the register: a low byte of 0x30 gives 3, the resolve mode that
// HandleSpecialDrawModes acts on.
u32 ColourMode(const u32* regs) {
    return (regs[Regs::CB_COLOR_CONTROL] >> 4) & 7;
}

/// The depth target's eight registers from DB_Z_INFO on.
std::span<const u32, 8> DepthTargetRegs(const u32* regs) {
    // A view of the registers in place, not a copy, so it holds only as long as the register block
    // it was made from and follows changes to it.
    return std::span<const u32, 8>{regs + Regs::DB_Z_INFO, 8};
}

} // namespace

// True when the registers ask for a depth copy, a stencil copy or both. FrontLookupPasses and
// HandleSpecialDrawModes both ask this under colour mode 0 and must agree: the first keeps such
// draws away from the lookup ahead, the second carries the copy out.
bool DepthStencilCopyRequested(const u32* regs) {
    const u32 override_bits = regs[Regs::DB_RENDER_OVERRIDE];
    const auto requested = [&](u32 dirty_bit, u32 valid_bit, u32 format, u32 read, u32 write) {
        return ((override_bits >> dirty_bit) & 1) != 0 && ((override_bits >> valid_bit) & 1) != 0 &&
               format != 0 && read != 0 && write != 0 && write != read;
    };
    // Each plane has its own pair of override bits, and both of a pair must be set: 0x28000000
    // sets bits 27 and 29 and so asks for the depth copy alone. The plane also needs a format and
    // two non-zero addresses that differ, since a plane copied onto itself is no copy.
    return requested(27, 29, regs[Regs::DB_Z_INFO] & 3, regs[Regs::DB_Z_READ_BASE],
                     regs[Regs::DB_Z_WRITE_BASE]) ||
           requested(28, 30, regs[Regs::DB_STENCIL_INFO] & 1, regs[Regs::DB_STENCIL_READ_BASE],
                     regs[Regs::DB_STENCIL_WRITE_BASE]);
}

namespace {

// The switch object is built at the first call and kept, while On() is asked at every call.
// BuildRenderTargets asks here directly and BindTextures through DepthStencilKeep.
bool DepthStencilKeepOn() {
    static const FastPathSwitch keep{"VANTOR_DEPTH_STENCIL_KEEP", "depth_stencil_keep"};
    return keep.On();
}

// With this off, FeedbackKeep answers false for every image, so each draw that samples its own
// colour target goes through the layout change again.
bool FeedbackKeepOn() {
    static const FastPathSwitch keep{"VANTOR_FEEDBACK_KEEP", "feedback_keep"};
    return keep.On();
}

/// The view formats a sampled depth target may be read through while it stays in its
/// stencil-attachment layout.
bool SampledDepthFormat(VkFormat format) {
    switch (format) {
    case VK_FORMAT_R16_UNORM:
    case VK_FORMAT_R32_UINT:
    case VK_FORMAT_R32_SFLOAT:
    case VK_FORMAT_D16_UNORM:
    case VK_FORMAT_D32_SFLOAT:
        return true;
    default:
        // Any other view format, such as one that reads the stencil, cannot be read while the
        // stencil is an attachment. BindTextures then takes one of the plain read-only layouts
        // instead.
        return false;
    }
}

/// The binding-memo key of a colour or depth target: its kind and the registers and size
/// hint its image and view are described from (never 0).
template <std::size_t N>
u64 TargetMemoKey(u64 kind, const std::array<u32, N>& words) {
    constexpr u64 G = 0x9E3779B97F4A7C15ull;
    // The kind seeds the hash. Colour targets pass 17 and depth targets 14, and BindingMemoKey
    // starts from 11, so equal register words of different kinds do not share a key in the one
    // memo they all use.
    u64 h = kind * G;
    for (const u32 w : words) {
        // The high half is folded down before each multiplication because a product carries bits
        // only upwards. Each step works on the result of the one before, so the same words in
        // another order give another key.
        h = (h ^ w ^ (h >> 32)) * G;
    }
    // The lowest bit is forced on so that a key can't be 0, the value RememberBinding takes as no
    // key.
    return h | 1;
}

/// A depth target of the shadow maps' shape: its image may lie elsewhere or be scaled by what
/// the game's data and the first such target decided, which its registers do not say.
bool HasShadowMapShape(const u32* regs) {
    // PrepareRenderState asks this before it remembers a depth target. A true answer keeps the
    // target out of the binding memo, so it is looked up in full at every draw.
    const u32 z_info = regs[Regs::DB_Z_INFO];
    const u32 size = regs[Regs::DB_DEPTH_SIZE];
    // All parts must hold: depth format 3, a zero two-bit field above it, no stencil, and 255 in
    // both eleven-bit size fields. A DB_DEPTH_SIZE whose low 22 bits are 0x7F8FF passes the size
    // part, as 255 | 255 << 11 is that number.
    return (z_info & 3) == 3 && ((z_info >> 2) & 3) == 0 &&
           (regs[Regs::DB_STENCIL_INFO] & 1) == 0 && (size & 0x7FF) == 255 &&
           ((size >> 11) & 0x7FF) == 255;
}

// Bit 1 of the control register turns the depth test on and bit 0 the stencil test. A test that is
// on but has no address or no format counts as no target, and either plane alone is enough for
// one.
bool HasDepthTarget(const u32* regs) {
    const u32 control = regs[Regs::DB_DEPTH_CONTROL];
    const bool depth = (control & 2) != 0 && regs[Regs::DB_Z_READ_BASE] != 0 &&
                       (regs[Regs::DB_Z_INFO] & 3) != 0;
    const bool stencil = (control & 1) != 0 && regs[Regs::DB_STENCIL_READ_BASE] != 0 &&
                         (regs[Regs::DB_STENCIL_INFO] & 1) != 0;
    return depth || stencil;
}

} // namespace

bool Rasterizer::FrontLookupPasses() const {
    const u32* regs = liverpool->regs.reg.data();
    // Resolves, fast-clear eliminations, depth/stencil copies and draws without a primitive
    // take the draw thread's own way: their pipelines are looked up there, when at all.
    const u32 mode = (regs[AmdGpu::Regs::CB_COLOR_CONTROL] >> 4) & 7;
    // Modes 2, 3 and 5 are EliminateFastClear, Resolve and FmaskDecompress. These conditions
    // repeat the cases HandleSpecialDrawModes takes, so a special mode added there belongs here
    // too, or the lookup ahead would run for a draw that is not drawn.
    return mode != 2 && mode != 3 && mode != 5 && regs[AmdGpu::Regs::VGT_PRIMITIVE_TYPE] != 0 &&
           !(mode == 0 && DepthStencilCopyRequested(regs));
}

// Finds the pipeline of a draw before the draw is recorded. A null result comes with not_ready,
// which is true only when the cache says the lookup was not ready, so the caller can tell that
// apart from a draw with no pipeline.
const GraphicsPipeline* Rasterizer::LookUpAhead(const IndirectArgs* indirect, bool& not_ready) {
    // Two register numbers share one value, the base vertex in the low half and the start instance
    // in the high half: registers 0x4C and 0x4D give 0x0000004D0000004C. RecordDraw packs them the
    // same way, so both ask the cache with the same value. A direct draw passes 0.
    const u64 offset_regs =
        indirect ? (u64{indirect->base_vertex_reg} | (u64{indirect->start_instance_reg} << 32))
                 : 0;
    // The command thread binds user data through a slot of its own: the draw thread's slot
    // keeps what the draw in hand bound.
    const u32 saved_slot = Shader::CurrentUserDataSlot();
    Shader::SetCurrentUserDataSlot(AheadUserDataSlot);
    const GraphicsPipeline* pipeline = nullptr;
    {
        // The lock covers the lookup and the questions about it. LastLookupNotReady speaks of the
        // latest lookup, so it has to be read before another thread can make one.
        const auto lock = LookupLock();
        pipeline = pipeline_cache->GetGraphicsPipeline(liverpool->regs, offset_regs,
                                                        liverpool->dirty.changed);
        not_ready = !pipeline && pipeline_cache->LastLookupNotReady();
        if (pipeline && !indirect) {
            NoteVertexShaderBounds(*pipeline);
        }
    }
    // Put back on the single way out of the function. A return added above this line would leave
    // the thread on the ahead slot, and whatever it bound next would go there.
    Shader::SetCurrentUserDataSlot(saved_slot);
    // The comparison adds 1 for a pipeline found and 0 for none, so failed lookups are not
    // counted.
    lookups_ahead += pipeline != nullptr;
    return pipeline;
}

// Asks the cache for a vertex shader's buffer bounds once for each shader hash and leaves the
// result unused here. LookUpAhead calls it with the lookup lock held, since it goes into the
// pipeline cache again.
void Rasterizer::NoteVertexShaderBounds(const GraphicsPipeline& pipeline) {
    if (!switches.buffer_windows) {
        return;
    }
    const Shader::Info* vs = pipeline.Stage(VertexSlot);
    // The insert reports true only for a hash not yet in the set, so later draws with the same
    // shader stop here.
    if (vs && vertex_bounds_noted.insert(vs->pgm_hash).second) {
        pipeline_cache->GetBufferBounds(liverpool->regs, *vs, false);
    }
}

const ComputePipeline* Rasterizer::LookUpComputeAhead(bool& not_ready) {
    // VisitedQueue can be negative, and -1 turned into an unsigned number would be 4294967295. It
    // is raised to 0 first, so queue 0 stands in when there is none.
    const u32 queue = static_cast<u32>(std::max(liverpool->VisitedQueue(), 0));
    const u32 saved_slot = Shader::CurrentUserDataSlot();
    Shader::SetCurrentUserDataSlot(AheadUserDataSlot);
    const ComputePipeline* pipeline = nullptr;
    {
        const auto lock = LookupLock();
        pipeline = pipeline_cache->GetComputePipeline(
            {liverpool->ComputeRegs(queue).data(), AmdGpu::NumComputeRegs});
        not_ready = !pipeline && pipeline_cache->LastLookupNotReady();
    }
    Shader::SetCurrentUserDataSlot(saved_slot);
    return pipeline;
}

// Returns a lock that holds the mutex while lookups run ahead on another thread, and otherwise an
// empty one that locks nothing. The caller must keep the returned object in a named variable: a
// discarded one would let go of the mutex at once.
std::unique_lock<std::mutex> Rasterizer::LookupLock() {
    return front_lookup ? std::unique_lock{lookup_mutex} : std::unique_lock<std::mutex>{};
}

// Points the calling thread's user-data slot of each stage at the registers of the draw in hand.
// RecordDraw needs it for a pipeline looked up ahead, because that lookup bound its user data in
// AheadUserDataSlot and not in the slot the draw reads.
void Rasterizer::BindAheadStages(const GraphicsPipeline& pipeline) {
    const u32* regs = View().regs;
    for (u32 slot = 0; slot < GraphicsSlots; ++slot) {
        const Shader::Info* info = pipeline.Stage(slot);
        const u32 lo = info ? ProgramRegister(info->stage) : 0;
        if (lo == 0) {
            continue;
        }
        // The user-data slots are per thread: writing the calling thread's own is what every
        // lookup does to the program's information.
        Shader::UserDataSlot& data = const_cast<Shader::Info*>(info)->CurrentSlot();
        // The sixteen user-data registers start four after the program address. The span refers to
        // the view's registers without copying them, so they have to stay in place until the draw
        // is done with them.
        data.user_data = std::span<const u32>{regs + lo + 4, 16};
        // The program address is stored divided by 256, with eight more bits in the next register:
        // 0x00123456 and 0x01 give 0x100123456, and shifted by 8 that is 0x10012345600.
        data.base_address = (u64{regs[lo]} | u64{regs[lo + 1] & 0xFF} << 32) << 8;
        // Comes last, once the slot points at this draw's registers, so that the refresh does not
        // work from those of the draw before.
        const_cast<Shader::Info*>(info)->RefreshFlatBuf();
    }
}

// The same for a dispatch, from the view's compute registers. Unlike the graphics form it also
// walks the resource tables when the program's information asks for it.
void Rasterizer::BindAheadCompute(const ComputePipeline& pipeline) {
    namespace Regs = AmdGpu::Regs;
    auto* info = const_cast<Shader::Info*>(pipeline.Stage(ComputeSlot));
    if (!info) {
        return;
    }
    const u32* compute = View().compute;
    Shader::UserDataSlot& data = info->CurrentSlot();
    // The compute block begins at register ComputeBase, so each register number is made an offset
    // from it before it indexes the view.
    data.user_data = std::span<const u32>{compute + (Regs::COMPUTE_USER_DATA_0 - Regs::ComputeBase),
                                          16};
    data.base_address = (u64{compute[Regs::COMPUTE_PGM_LO - Regs::ComputeBase]} |
                         u64{compute[Regs::COMPUTE_PGM_HI - Regs::ComputeBase] & 0xFF} << 32)
                        << 8;
    info->RefreshFlatBuf();
    if (info->live_descriptors != 0) {
        // A program translated ahead of the game's dispatches walks its tables each dispatch.
        info->RunSrtWalker();
    }
}

bool Rasterizer::NeoMode() const {
    // Also answers when there is no command processor: the mode then counts as off.
    return liverpool && liverpool->NeoMode();
}

const AmdGpu::RegisterFile& Rasterizer::ViewRegisters() const {
    // Both the command processor's registers and the replayed copy are register files; the
    // view points at their first word.
    return *reinterpret_cast<const AmdGpu::RegisterFile*>(View().regs);
}

// Handles a direct draw in three steps, each of which can end it: leaving it out by its registers,
// recording it as a repeat of the draw before, and recording it in full. Whatever the first two
// learn travels to the third in the handover.
void Rasterizer::DrawNow(bool indexed, u32 index_offset) {
    unordered.last_was_dispatch = false;
    // Taken at the start because recording clears the other flag. A draw that is left out does not
    // clear it, so the next recorded draw still counts as the one that follows the dispatch.
    draw_follows_dispatch = dispatch_since_recorded_draw;
    skip_hash = 0;
    last_draw_was_repeat = false;
    // Carries the cull settings to both ways of recording. When a repeat is declined it also
    // carries the pipeline already found and the shadow class already taken, so RecordDraw need
    // not find them again.
    DrawHandover handover;
    handover.cull = CurrentCullSettings(switches.shadow_cull, switches.reflection_cull,
                                        switches.shadow_cull_cascade, switches.shadow_cull_middle);
    // Draws left out here leave the repeat candidate as it was.
    if (const auto reason = LeaveOutEarly(nullptr, handover.cull)) {
        NoteSkippedDraw("D", *reason, skip_hash);
        DropDrawState();
        return;
    }
    if (switches.repeat_timing) {
        timing.Start();
        timing_lookup_lapped = false;
    }
    const u64 recorded = draws_recorded;
    // True means the draw is dealt with, recorded or left out. False means nothing was recorded,
    // and the draw goes on to the full way below with what the attempt put into the handover.
    if (repeat.valid && TryRepeatDraw(indexed, index_offset, handover)) {
        last_draw_was_repeat = true;
        // Recorded as a repeat, or left out there as a small object.
        if (draws_recorded != recorded) {
            CountRecordedDraw();
        }
        if (switches.repeat_timing) {
            timing.SinceStart(RepeatTiming::RepeatDraws);
        }
        return;
    }
    // A reason means the draw was skipped. An empty result also covers a draw that a host pass or
    // the upscaler did in its place, so it does not by itself mean that a draw command was
    // recorded.
    if (const auto reason = RecordDraw(indexed, index_offset, nullptr, &handover)) {
        NoteSkippedDraw("D", *reason, skip_hash);
        DropDrawState();
        // A skipped draw does not get as far as RememberRepeatDraw, so a check still asked for is
        // called off here and cannot carry over to the next draw.
        repeat_verify = false;
    }
    if (switches.repeat_timing) {
        timing.SinceStart(RepeatTiming::FullDraws);
    }
}

// The indirect counterpart of DrawNow. It tries no repeat and passes no handover; RecordDraw reads
// the handover's cull settings only for direct draws, so the null pointer is not followed.
void Rasterizer::DrawRecorded(bool indexed, const IndirectArgs& args) {
    unordered.last_was_dispatch = false;
    draw_follows_dispatch = dispatch_since_recorded_draw;
    skip_hash = 0;
    // An indirect draw ends the run of repeats.
    repeat.valid = false;
    // The cull settings are empty because LeaveOutEarly returns for an indirect draw before it
    // looks at them.
    auto reason = LeaveOutEarly(&args, {});
    if (!reason) {
        reason = RecordDraw(indexed, 0, &args, nullptr);
    }
    if (reason) {
        NoteSkippedDraw("DI", *reason, skip_hash);
        DropDrawState();
    }
}

void Rasterizer::CountRecordedDraw() {
    // The frame profiler tells gameplay frames by their draw count.
    Common::Perf::ThreadCounters& counters = Common::Perf::CurrentThreadCounters();
    counters.Add(Common::Perf::Counter::Draws);
    if (draw_follows_dispatch) {
        counters.Add(Common::Perf::Counter::DrawDispatchSwitches);
    }
    // Only here is the flag put down, so a dispatch followed by skipped draws is still paired with
    // the first draw that gets recorded.
    dispatch_since_recorded_draw = false;
}

// Returns the pipeline key's colour write masks, with target 0 widened from RGB to RGBA when it is
// the layer the upscaler is working on. The result can therefore differ from the key, which is why
// RecordDraw sets the masks as dynamic state.
std::array<u32, 8> Rasterizer::DrawWriteMasks(const GraphicsPipeline& pipeline) const {
    std::array<u32, 8> masks = pipeline.Key().write_masks;
    // The upscaler writes the anti-aliased layer with alpha; the game's RGB draws into it
    // would leave that alpha stale.
    constexpr u32 Rgb = 7, Rgba = 15;
    // Only a mask of exactly RGB is widened. A draw that already writes alpha needs no change, and
    // one that writes fewer channels keeps its mask.
    if (masks[0] == Rgb) {
        const UpscaleExchange& exchange = GetUpscaleExchange();
        const u64 layer = exchange.layer_address.load(std::memory_order_relaxed);
        if (layer != 0 && exchange.upscale_on.load(std::memory_order_relaxed) &&
            GetUpscalerState().InEffect() && ColourTarget0Address(View().regs) == layer) {
            masks[0] = Rgba;
        }
    }
    return masks;
}

// Puts the state of one draw back to empty. It runs after recorded draws as well as skipped ones,
// so the next draw starts without marks, bound images or buffer accesses.
void Rasterizer::DropDrawState() {
    // Layout changes of images the draw bound count as made once queued: a draw dropped after
    // binding (a repeat declined, a skip) sends them now, before anything uses the images.
    if (!runtime.image_barriers.empty()) {
        runtime.FlushBarriers();
    }
    // A mark left on an image would make the next draw take it for one of its own targets or
    // textures. This list is the only way back to the marked images, so whoever marks an image
    // must have put it here first. An image can be gone by now, hence the check that its slot is
    // live.
    for (const Common::SlotId id : bound_images) {
        if (texture_cache->IsImageLive(id)) {
            texture_cache->GetImage(id).pass_marks = 0;
        }
    }
    bound_images.clear();
    buffer_accesses.count = 0;
    bindings.needs_barrier = false;
    draw_info.active = false;
}

void Rasterizer::StartDrawInfo(const GraphicsPipeline& pipeline, bool indexed, u32 index_offset) {
    // The offsets can come from the vertex stage's user data, so this has to run after the stages
    // are bound.
    const auto [vertex_offset, instance_offset] = DrawOffsets(pipeline, View().regs);
    // The whole record is reset before it is filled, so fields not set below do not keep values of
    // an earlier draw.
    draw_info = {};
    draw_info.active = true;
    draw_info.indexed = indexed;
    draw_info.first_index = index_offset;
    draw_info.vertex_offset = vertex_offset;
    draw_info.instance_offset = instance_offset;
}

// Finds reasons to leave a draw out that need no pipeline. An empty result means the draw goes on.
// Special modes also return a reason here, even when their image operation was carried out, since
// nothing is left to draw.
std::optional<std::string_view> Rasterizer::LeaveOutEarly(const IndirectArgs* indirect,
                                                          const CullSettings& cull) {
    const u32* regs = View().regs;
    if (!pipeline_cache) {
        return "no pipeline cache";
    }
    scheduler.ClearDirectMode();
    scheduler.RunCompletedOperations();
    if (!HandleSpecialDrawModes()) {
        // Done as an image operation (or dropped): what the draw before left bound is not
        // taken as the next one's.
        repeat.valid = false;
        // The text is kept in a member because the function returns a view of it; a local string
        // would be gone when the caller logs it. A resolve drawn with triangles reads "color mode
        // Resolve prim TriangleList".
        special_reason = indirect ? fmt::format("color mode {}", ColourModeName(ColourMode(regs)))
                                  : fmt::format("color mode {} prim {}",
                                                ColourModeName(ColourMode(regs)),
                                                PrimitiveName(regs[Regs::VGT_PRIMITIVE_TYPE]));
        return special_reason;
    }
    if (indirect) {
        // An indirect draw's counts lie in its arguments in memory, so the count register says
        // nothing about it and the checks below do not apply.
        return std::nullopt;
    }
    Common::Perf::ThreadCounters& counters = Common::Perf::CurrentThreadCounters();
    if (regs[Regs::VGT_NUM_INDICES] == 0) {
        counters.Add(Common::Perf::Counter::EmptyDraws);
        return "no vertices";
    }
    // A threshold of 0 turns this culling off and saves the size test for each draw.
    if (cull.reflection_threshold != 0 && IsReflectionCulled(regs, *View().depth_hint, cull)) {
        counters.Add(Common::Perf::Counter::SmallReflectionDrawsSkipped);
        return "small object in the reflection view";
    }
    return std::nullopt;
}

std::optional<std::string_view> Rasterizer::RecordDraw(bool indexed, u32 index_offset,
                                                       const IndirectArgs* indirect,
                                                       const DrawHandover* handover) {
    const u32* regs = View().regs;
    const u32 num_indices = regs[Regs::VGT_NUM_INDICES];
    Common::Perf::ThreadCounters& counters = Common::Perf::CurrentThreadCounters();
    // Anything but a recorded direct draw leaves no repeat candidate.
    repeat.valid = false;
    const u64 offset_regs =
        indirect ? (u64{indirect->base_vertex_reg} | (u64{indirect->start_instance_reg} << 32))
                 : 0;
    // Outside the draw pipe the live registers are looked at, and their change count lets the
    // cache keep the key's register part between draws.
    const std::optional<u64> register_changes =
        liverpool && !CurrentRasterizerThread().view ? std::optional{liverpool->dirty.changed}
                                                     : std::nullopt;
    // A declined repeat's lookup already bound the stages' user data of its pipeline.
    const GraphicsPipeline* pipeline = handover ? handover->pipeline : nullptr;
    // The pipeline comes from the first source that has it: a declined repeat, the lookup made
    // ahead, or a lookup here. Each of the three must leave the stages' user data bound for this
    // thread, and only the one made ahead may still need that done.
    if (!pipeline && ahead_pipeline) {
        pipeline = ahead_pipeline;
        if (!stage_records_bound) {
            BindAheadStages(*pipeline);
        }
    } else if (!pipeline) {
        const auto lock = LookupLock();
        pipeline =
            pipeline_cache->GetGraphicsPipeline(ViewRegisters(), offset_regs, register_changes);
        pipeline_cache->SetLastDrawPipeline(pipeline);
    }
    if (!pipeline) {
        return "no pipeline (shader translating or not drawable)";
    }
    const Shader::Info* vs = pipeline->Stage(VertexSlot);
    const Shader::Info* ps = pipeline->Stage(FragmentSlot);
    UpdateHudRedirect(*pipeline);
    ProbeUpscalerShaders(*pipeline);
    if (vs) {
        const std::vector<u64>& skipped = SkippedVertexShaders();
        if (!skipped.empty() &&
            std::find(skipped.begin(), skipped.end(), vs->pgm_hash) != skipped.end()) {
            static std::atomic<u64> left_out{0};
            const u64 n = left_out.fetch_add(1, std::memory_order_relaxed) + 1;
            // Logs the first four draws left out and then each power of two (8, 16, 32 and so on),
            // so a shader skipped thousands of times does not fill the log.
            if (n < 5 || std::has_single_bit(n)) {
                LOG_INFO(Render_Vulkan, "Left out draw {} with vertex shader {:#x}", n,
                         vs->pgm_hash);
            }
            return "vertex shader in skip_vertex_shaders";
        }
    }
    if (ps && IsHostPassShader(ps->pgm_hash)) {
        // A host pass may stand in for the draw; the sprites draw's passes only add work.
        const VAddr draw_data = indirect ? indirect->arg_address + indirect->offset : 0;
        // Direct draws with a host-pass shader all get here; of the indirect ones only the sprites
        // shader does.
        if (!indirect || ps->pgm_hash == SpritesShaderHash) {
            const bool timed = !indirect && scheduler.IsWorkProfiling();
            if (timed) {
                scheduler.BeginGpuTimestamp();
            }
            const bool ran = RunHostPass(*this, *pipeline, regs, View().colour_hints,
                                         *View().depth_hint, indexed, indirect ? 0 : index_offset,
                                         draw_data);
            if (timed) {
                // The span is closed whether or not the pass ran, since it was opened before that
                // was known. Bit 32 tells a host pass from an ordinary draw of the same shader:
                // 0x24dad4be becomes 0x124dad4be. A pass that did not run is labelled 0.
                scheduler.EndGpuTimestamp(DrawSpanKind, ran ? ps->pgm_hash | u64{1} << 32 : 0);
            }
            // Only a direct draw is replaced by its pass. An indirect one goes on and is recorded
            // as well, so there the pass comes on top of the draw.
            if (ran && !indirect) {
                DropDrawState();
                return std::nullopt;
            }
        }
    }
    if (UpscalerTakesDraw(*pipeline)) {
        // The upscaler wrote the picture the game's resolve would have: nothing to draw.
        DropDrawState();
        return std::nullopt;
    }
    // The handover is present for direct draws only, so the test for an indirect draw has to stand
    // first.
    if (!indirect && handover->cull.shadow_threshold != 0) {
        // The class a declined repeat took with this pipeline stands; one taken with another
        // is taken again from the cascade count before it.
        ShadowCull kind = handover->shadow_class;
        if (handover->shadow_class_for != pipeline) {
            // A class taken with another pipeline has already moved the cascade count on. The
            // count goes back to its earlier value first, or this draw would be counted twice.
            // With no class taken before, the count is still untouched.
            if (handover->shadow_class_for) {
                cascade = handover->cascade_before;
            }
            kind = ShadowCullKind(regs, pipeline->Key().mrt_mask, handover->cull, cascade,
                                  Common::Perf::FrameCounter().load(std::memory_order_relaxed));
        }
        // A draw whose pixel shader uses images is kept whatever its class. The class is still
        // worked out first, because doing so also keeps the cascade count in step.
        if (kind != ShadowCull::Draw && (!ps || ps->images.empty())) {
            skip_hash = vs ? vs->pgm_hash : 0;
            if (kind == ShadowCull::FarCascadeCaster) {
                counters.Add(Common::Perf::Counter::FarShadowCastersSkipped);
                return "small far shadow caster";
            }
            counters.Add(Common::Perf::Counter::SmallRainDrawsSkipped);
            return "small object in the rain occlusion map";
        }
    }

    // Comes before the textures are bound: it marks the draw's targets, and BindTextures reads
    // those marks to see which textures are drawn into by the same draw.
    if (const auto reason = PrepareRenderState(*pipeline)) {
        return reason;
    }
    PushData push;
    if (!indirect) {
        StartDrawInfo(*pipeline, indexed, index_offset);
    }
    // Runs between finding the targets and setting them up. A texture lookup can replace a
    // target's image, and binding a target as a texture changes the layout it needs;
    // BuildRenderTargets looks at the outcome of both.
    if (const auto reason = CollectBindings(*pipeline, push)) {
        skip_hash = ps ? ps->pgm_hash : 0;
        return reason;
    }
    const RenderState state =
        hud_redirected ? BeginHudTargets(*pipeline) : BeginRenderTargets(*pipeline);

    // Piled-up work goes to the GPU unless the draw continues the rendering under way.
    u32& piled = scheduler.DrawsSinceFlush();
    // A flush in the middle of a rendering would split it, so a draw that continues the one under
    // way with the same state puts the flush off until a draw comes that starts another.
    if (piled >= PiledUpWorkLimit() &&
        !(scheduler.IsRendering() && scheduler.GetRenderState() == state)) {
        scheduler.Flush();
    }
    ++scheduler.DrawsSinceFlush();

    if (const auto reason = BindVertexBuffers(*pipeline)) {
        return reason;
    }
    if (indexed) {
        // An indirect draw binds its index buffer from the start, because the first index is part
        // of its arguments.
        if (const auto reason = BindIndexBuffer(indirect ? 0 : index_offset)) {
            return reason;
        }
    }
    BufferCache::ObtainResult arguments{};
    BufferCache::ObtainResult count{};
    if (indirect) {
        // The sizes of Vulkan's own argument structures: five 32-bit words for an indexed draw and
        // four for one without indices.
        const u32 stride = indexed ? 20 : 16;
        // With a single draw nothing steps from one argument record to the next, so the stride
        // makes no difference then.
        if (indirect->stride != stride && indirect->max_count > 1) {
            return "an indirect stride the draw cannot take";
        }
        const VAddr address = indirect->arg_address + indirect->offset;
        // Covers all the records the draw may read: three indexed draws need 60 bytes. A maximum
        // of 0 is treated as one draw, here and where the command is recorded.
        const u64 size = u64{stride} * std::max<u32>(indirect->max_count, 1);
        // The first test catches an offset that carries the address past the end of the 64-bit
        // range. The second wants the whole range mapped, as the GPU may read any record in it.
        if (address < indirect->arg_address || MappedPrefix(address, size) < size) {
            return "indirect draw arguments outside mapped memory";
        }
        buffer_cache->ObtainBuffer(arguments, address, static_cast<u32>(size), false, false,
                                   true);
        // The null buffer stands in for ranges no window holds; null storage bindings write
        // it, so its words are no draw arguments.
        if (arguments.buffer == &buffer_cache->NullBuffer()) {
            return "indirect draw arguments without a buffer";
        }
        if (!buffer_accesses.Add({arguments.buffer, arguments.offset, size, false})) {
            return "more than 73 buffer accesses";
        }
        // Once one barrier is needed the other hazards are not asked about, because the flush
        // below sends everything queued.
        bindings.needs_barrier = bindings.needs_barrier ||
                                 runtime.ReadHazard(*arguments.buffer, arguments.offset, size);
        // Without a count address the count buffer stays null, and RecordIndirectDraw then records
        // the plain form with the maximum as the number of draws.
        if (indirect->count_address != 0) {
            if (MappedPrefix(indirect->count_address, 4) < 4) {
                return "indirect draw count outside mapped memory";
            }
            buffer_cache->ObtainBuffer(count, indirect->count_address, 4, false, false, true);
            if (count.buffer == &buffer_cache->NullBuffer()) {
                return "indirect draw count without a buffer";
            }
            if (!buffer_accesses.Add({count.buffer, count.offset, 4, false})) {
                return "more than 73 buffer accesses";
            }
            bindings.needs_barrier = bindings.needs_barrier ||
                                     runtime.ReadHazard(*count.buffer, count.offset, 4);
        }
    }
    // Sent before BeginRendering below, so the writes this draw reads from are finished and its
    // images are in their layouts when the rendering starts.
    if (bindings.needs_barrier) {
        if (draw_follows_dispatch) {
            counters.Add(Common::Perf::Counter::BarriersBeforeWork);
        }
        runtime.FlushBarriers();
    }
    const VkPipeline handle = pipeline->Handle();
    if (!handle) {
        return "the pipeline build failed";
    }
    // Only the first write_count entries belong to this draw; the vector may be longer from an
    // earlier one. The image descriptors they point at were still open to change while textures
    // were bound, so they are handed over only now.
    pipeline->BindResources({bindings.descriptor_writes.data(), bindings.write_count}, &push);
    UpdateDynamicState(indexed);
    DynamicState& dynamic = scheduler.GetDynamicState();
    const std::array<u32, 8> masks = DrawWriteMasks(*pipeline);
    // The masks are compared first, so a run of draws with equal masks does not set the state
    // again.
    if (masks != dynamic.colour_write_masks) {
        dynamic.colour_write_masks = masks;
        dynamic.dirty |= DynamicState::ColourWriteMasks;
    }
    // For diagnosis: the vertex shader runs, nothing is rasterized; the next draw computes
    // its state from the registers again.
    if (indirect && vs && DiscardsVertexShader(discard_vertex_shader, vs->pgm_hash)) {
        dynamic.rasterizer_discard_enable = true;
        dynamic.dirty |= DynamicState::RasterizerDiscardEnable;
        dynamic_state_memo.valid = false;
    }
    // Everything that changes the dynamic state, the masks and the discard above included, has to
    // come before this, or it would not reach the command buffer until a later draw.
    dynamic.Commit(scheduler.GetDynamicStateCaps(), scheduler.Sink());
    scheduler.BeginRendering(state);
    if (!hud_redirected) {
        RememberRenderState(*pipeline, state);
    } else {
        render_memo.rendering = 0; // the HUD's attachments are never remembered
    }
    DescribeDraw(*pipeline,
                 indirect ? (indexed ? "DI(indexed)" : "DI") : (indexed ? "D(indexed)" : "D"),
                 indirect ? indirect->max_count : num_indices);
    const CommandSink sink = scheduler.Sink();
    dynamic.BindPipeline(sink, VK_PIPELINE_BIND_POINT_GRAPHICS, handle);
    scheduler.BeginPendingOcclusion();

    // GPU time spans and checkpoints name the draw by its shaders: the pixel stage's hash,
    // else the vertex stage's.
    const u64 vs_hash = vs ? vs->pgm_hash : 0;
    // Falls back to the vertex shader for draws without a pixel stage, such as depth-only ones,
    // and to 0 when there is neither.
    const u64 span_label = ps ? ps->pgm_hash : vs_hash;
    const bool timed = scheduler.IsWorkProfiling();
    if (timed) {
        scheduler.BeginGpuTimestamp();
    }
    if (indirect) {
        RecordIndirectDraw(sink, indexed, arguments.buffer->Handle(), arguments.offset,
                           count.buffer ? count.buffer->Handle() : VK_NULL_HANDLE, count.offset,
                           std::max<u32>(indirect->max_count, 1), indexed ? 20 : 16);
        scheduler.SetCheckpoint(IndirectDrawSpanKind, vs_hash);
        if (timed) {
            scheduler.EndGpuTimestamp(IndirectDrawSpanKind, span_label);
        }
    } else {
        RecordDirectDraw(indexed, DrawOffsets(*pipeline, regs));
        if (timed) {
            scheduler.EndGpuTimestamp(DrawSpanKind, span_label);
        }
        // Two 32-bit halves of the shader hashes are packed into one checkpoint value, the pixel
        // shader's on top: low halves 0x1 and 0x2 give 0x0000000100000002. The index and instance
        // counts are packed the same way below.
        const u64 ps_low = ps ? ps->pgm_hash & 0xFFFFFFFF : 0;
        const u32 instances = std::max<u32>(regs[Regs::VGT_NUM_INSTANCES], 1);
        scheduler.SetCheckpoint(DrawSpanKind, ps_low << 32 | (vs_hash & 0xFFFFFFFF),
                                u64{num_indices} << 32 | instances);
    }
    ++draws_recorded;
    CountRecordedDraw();
    Render::MenuProbe::NoteDraw(vs ? vs->pgm_hash : 0);
    EndDraw(false);
    DropDrawState();
    if (!indirect) {
        // Comes last, when the draw is known to be recorded and its own state is put away. It has
        // the pipeline and push data passed to it for that reason.
        RememberRepeatDraw(*pipeline, indexed, push);
    }
    return std::nullopt;
}

// Hashes what a texture binding depends on: the descriptor's eight words, how the shader uses it,
// the mip level asked for and the console mode. LookUpImageOnPart builds its keys here too, so a
// change to the layout of the key serves both sides at once.
u64 Rasterizer::BindingMemoKey(const std::array<u32, 8>& words, const TextureUse& use,
                               u32 mip_kind, u32 mip_word, bool neo) {
    constexpr u64 G = 0x9E3779B97F4A7C15ull;
    constexpr u64 TextureKind = 11;
    // The three uses take bits 0 to 2, the mip kind starts at bit 3 and the mode sits at bit 16. A
    // written array texture with mip kind 1 gives 1 + 4 + 8 = 13, and 65549 in neo mode.
    const u32 flags = u32{use.is_written} | u32{use.is_depth} << 1 | u32{use.is_array} << 2 |
                      mip_kind << 3 | u32{neo} << 16;
    u64 h = (TextureKind ^ 0) * G;
    const auto add = [&](u32 w) { h = (h ^ w ^ (h >> 32)) * G; };
    add(flags);
    for (const u32 w : words) {
        add(w);
    }
    add(mip_word);
    // 0 stands for no key.
    return h | 1;
}

// Serves textures and render targets alike. True means binding and id are both filled in. After
// false the caller has to describe and find the image itself, and must not rely on what binding
// holds.
bool Rasterizer::LookUpBindingMemo(u64 key, ImageBinding& binding, Common::SlotId& id) {
    if (binding_memo.off || !FastPathsOn()) {
        return false;
    }
    RememberedBinding& entry = texture_cache->RememberedBindingAt(BindingMemoSlot(key));
    // Different keys can fall on one slot, so the whole key is compared. An entry older than the
    // cache's floor is refused next, and the cache has the last word on whether the image can
    // still be used this way.
    if (entry.key != key || entry.generation < texture_cache->BindingFloor() ||
        !texture_cache->ReuseBinding(entry, binding)) {
        ++binding_memo.misses;
        return false;
    }
    ++binding_memo.hits;
    // The count goes up with each hit: hits 1 to 63 are taken as they are, the 64th goes on to the
    // check below, then the count runs on to 128.
    if (++binding_memo.reuse_count % 64 != 0) {
        id = entry.image_id;
        return true;
    }
    // One reuse in 64 looks the image up in full and compares.
    ++binding_memo.verified;
    // A copy goes into the full lookup, since FindImage takes the binding by reference and may
    // change it. The remembered one stays as it was if the check fails.
    ImageBinding full = entry.binding;
    const Common::SlotId found = texture_cache->FindImage(full);
    // The test flag is read and cleared only when the two images agree, so one setting of it
    // causes one mismatch.
    if (found != entry.image_id || std::exchange(binding_memo.inject_mismatch, false)) {
        LOG_ERROR(Render_Vulkan,
                  "Fast paths: a remembered image binding differed from the one looked up in "
                  "full; the binding memo is off for this session");
        // From here on LookUpBindingMemo answers false and RememberBinding stores nothing, so
        // every image is looked up in full. This lookup returns false as well and is repeated by
        // the caller.
        binding_memo.off = true;
        return false;
    }
    id = found;
    binding = full;
    return true;
}

// Stores a binding in its key's slot over whatever was there. The null image is not remembered, so
// a descriptor without an image is looked up again each time and an image that appears later is
// found.
void Rasterizer::RememberBinding(u64 key, Common::SlotId id, const ImageBinding& binding) {
    if (key == 0 || binding_memo.off || id == texture_cache->NullImageId()) {
        return;
    }
    texture_cache->Remember(texture_cache->RememberedBindingAt(BindingMemoSlot(key)), key, id,
                            binding);
}

// While a recorded view is replayed, the count is that of the replayed packets. The live count may
// already include packets that come after the draw in hand.
u64 Rasterizer::SyncCount() const {
    return CurrentRasterizerThread().view ? replay_sync_packets : liverpool->SyncPacketCount();
}

// True when a draw may sample its own target without another layout change. BuildRenderTargets
// stamps the image with the count of synchronising packets: a target stamped at 7 is kept by later
// draws at 7, and the next packet makes the count 8 and ends that. The layout is checked too, as
// another use may have moved the image in between.
bool Rasterizer::FeedbackKeep(const Image& image) const {
    return FeedbackKeepOn() && image.feedback_epoch == SyncCount() &&
           WhollyInLayout(image, FeedbackLayout());
}

bool Rasterizer::DepthStencilKeep() const {
    return DepthStencilKeepOn();
}

VkImageLayout Rasterizer::FeedbackLayout() const {
    // The graphics pipelines are made for the feedback-loop layout exactly when their caps
    // have it: a target is put in it only then.
    const bool feedback_loop_layout = pipeline_cache
                                          ? pipeline_cache->Caps().feedback_loop_layout
                                          : instance.Flags().attachment_feedback_loop_layout;
    // The general layout allows an image to be both an attachment and a texture, so it serves
    // where the feedback-loop layout is not to be had.
    return feedback_loop_layout ? VK_IMAGE_LAYOUT_ATTACHMENT_FEEDBACK_LOOP_OPTIMAL_EXT
                                : VK_IMAGE_LAYOUT_GENERAL;
}

std::pair<u32, u32> Rasterizer::DrawOffsets(const GraphicsPipeline& pipeline,
                                            const u32* regs) const {
    // The vertex offset and the instance offset: from the fetch shader's user-data registers
    // when the pipeline has one and the draw gives none.
    u32 vertex_offset = regs[Regs::VGT_INDX_OFFSET];
    u32 instance_offset = 0;
    const Shader::Info* vs = pipeline.Stage(VertexSlot);
    if (const Shader::Gcn::FetchShaderData* fetch = pipeline.FetchShader(); fetch && vs) {
        const std::span<const u32> user = vs->CurrentSlot().user_data;
        // The register wins when it is not zero. With 0 in the register and 12 in the user data
        // the offset is 12; with 5 in the register it stays 5. The comparison with the size also
        // leaves out a register number that lies outside the bound user data.
        if (vertex_offset == 0 && fetch->base_vertex_sgpr < user.size()) {
            vertex_offset = user[fetch->base_vertex_sgpr];
        }
        // The instance offset has no register of its own here, so it comes from the fetch shader's
        // user data or stays 0.
        if (fetch->base_instance_sgpr < user.size()) {
            instance_offset = user[fetch->base_instance_sgpr];
        }
    }
    return {vertex_offset, instance_offset};
}

// Tells whether a sampler descriptor holds values the sampler cannot be made from. BindTextures
// and BindImagesOnPart both ask here and both put all-zero words in its place, so a draw gets the
// same sampler whichever of them binds it.
bool Rasterizer::InvalidSampler(const std::array<u32, 4>& words, u64 border_base) {
    const u32 aniso = (words[0] >> 9) & 7;
    const u32 filter_mode = (words[0] >> 29) & 3;
    const u32 mip_filter = (words[2] >> 26) & 3;
    const u32 border_type = words[3] >> 30;
    const bool no_table = (border_base & ((u64{1} << 40) - 1)) == 0;
    // The anisotropy field is three bits wide but only 0 to 4 are accepted, so 0xA00 in the first
    // word, which gives 5, is refused. Border type 3 takes its colour from the table, so it is
    // refused only while the table's address is zero.
    return aniso >= 5 || filter_mode == 3 || mip_filter == 3 || (border_type == 3 && no_table);
}

// With a count buffer the number of draws is read by the GPU and draws is only the upper limit;
// without one, exactly draws records are used.
void Rasterizer::RecordIndirectDraw(const CommandSink& sink, bool indexed, VkBuffer arguments,
                                    u64 arguments_offset, VkBuffer count, u64 count_offset,
                                    u32 draws, u32 stride) {
    if (count != VK_NULL_HANDLE) {
        const DrawIndirectCountPayload payload{arguments, arguments_offset, count,
                                               count_offset, draws, stride};
        indexed ? sink.DrawIndexedIndirectCount(payload) : sink.DrawIndirectCount(payload);
    } else {
        const DrawIndirectPayload payload{arguments, arguments_offset, draws, stride};
        indexed ? sink.DrawIndexedIndirect(payload) : sink.DrawIndirect(payload);
    }
}

void Rasterizer::RecordDirectDraw(bool indexed, std::pair<u32, u32> offsets) {
    const u32* regs = View().regs;
    const u32 num_indices = regs[Regs::VGT_NUM_INDICES];
    // An instance register of 0 still draws one instance, as in the checkpoint RecordDraw sets.
    const u32 instances = std::max<u32>(regs[Regs::VGT_NUM_INSTANCES], 1);
    const CommandSink sink = scheduler.Sink();
    scheduler.BeginPendingOcclusion();
    // The index buffer may hold fewer indices than the register asks for: 300 asked and 256 bound
    // draws 256. The first index is 0 because the draw's offset already went into the buffer
    // binding.
    if (indexed) {
        // The indices the index buffer's binding holds, at most the registers' count.
        sink.DrawIndexed({std::min(num_indices, bound_index_count), instances, 0,
                          static_cast<s32>(offsets.first), offsets.second});
    } else {
        sink.Draw({num_indices, instances, offsets.first, offsets.second});
    }
}

// ---- Special modes ----

bool Rasterizer::HandleSpecialDrawModes() {
    // True sends the draw on to be recorded. False means it is finished here, whether its image
    // operation ran or could not: a resolve whose targets cannot be described is dropped, not
    // drawn as an ordinary draw.
    const u32* regs = View().regs;
    const u32 mode = ColourMode(regs);
    switch (mode) {
    case 5: // FMASK decompress: the images hold no FMASK
        ScopedMarkerInsert("FmaskDecompress", 0, false);
        return false;
    case 3: { // resolve colour buffer 0 into colour buffer 1
        std::array<ImageBinding, 2> binding{};
        std::array<Common::SlotId, 2> ids{};
        for (u32 n = 0; n < 2; ++n) {
            const auto cb = ColourTargetRegs(regs, n);
            const auto info = ImageInfo::FromColorBuffer(cb, View().colour_hints[n],
                                                         liverpool->NeoMode());
            const auto view = ImageViewInfo::FromColorBuffer(cb[4], cb[3]);
            if (!info || !view) {
                return false;
            }
            binding[n] = {*info, *view, BindingType::RenderTarget};
            // The lookup may give the null image. It is not tested here because CopyBetweenImages
            // turns away null images and a resolve of an image into itself.
            ids[n] = texture_cache->FindImage(binding[n]);
        }
        const ImageViewInfo& sv = binding[0].view_info;
        const ImageViewInfo& dv = binding[1].view_info;
        CopyBetweenImages(ids,
                          fmt::format("Resolve:MRT0={:#x}:MRT1={:#x}", binding[0].info.guest_address,
                                      binding[1].info.guest_address),
                          [&](Image& src, Image& dst) {
                              // One level of each image is resolved, with the first layer and
                              // layer count of its own view.
                              runtime.ResolveImage(src, dst,
                                                   {sv.base_level, sv.base_layer, 1, sv.layer_count},
                                                   {dv.base_level, dv.base_layer, 1, dv.layer_count});
                          });
        return false;
    }
    case 2: { // eliminate fast clear: the pending clear colour is written into the image
        const auto cb = ColourTargetRegs(regs, 0);
        // Without an address, a format or the fast-clear bit of target 0 there is no clear to
        // write out.
        if (cb[0] == 0 || ((cb[4] >> 2) & 0x1F) == 0 || ((cb[4] >> 13) & 1) == 0) {
            return false;
        }
        const auto info =
            ImageInfo::FromColorBuffer(cb, View().colour_hints[0], liverpool->NeoMode());
        const auto view = ImageViewInfo::FromColorBuffer(cb[4], cb[3]);
        if (!info || !view) {
            return false;
        }
        const u64 cmask = u64{cb[6]} << 8;
        const u32 first = cb[3] & 0x7FF;
        const u32 last = std::max((cb[3] >> 13) & 0x7FF, first);
        ImageBinding binding{*info, *view, BindingType::RenderTarget};
        const Common::SlotId id = texture_cache->FindImage(binding);
        if (id == texture_cache->NullImageId()) {
            return false;
        }
        texture_cache->FindRenderTarget(id, binding);
        // No clear is pending for the view's first slice, so the image already holds its pixels
        // and must not be overwritten with the clear colour.
        if (!texture_cache->HasImageAt(cmask, first)) {
            return false;
        }
        // The pending bits go down because the clear is written out right after. Left up, they
        // would make BuildRenderTargets clear the target again on its next use and lose what was
        // drawn since. The mask has 32 bits, so the loop ends at slice 31.
        for (u32 slice = first; slice <= last && slice < 32; ++slice) {
            texture_cache->ClearMetaBits(cmask, 1u << (slice & 31));
        }
        const VkClearValue clear = LiverpoolToVK::ColorBufferClearValue(ViewRegisters(), 0);
        ScopeMarkerBegin(fmt::format("EliminateFastClear:MRT={:#x}:M={:#x}",
                                     info->guest_address, cmask),
                         false);
        Image& image = texture_cache->GetImage(id);
        runtime.ClearColorImage(image,
                                {0, 0, image.info.mip_levels, static_cast<u16>(LayerCount(image.info))},
                                clear.color);
        ScopeMarkerEnd(false);
        return false;
    }
    default:
        break;
    }
    if (regs[Regs::VGT_PRIMITIVE_TYPE] == 0) {
        ScopedMarkerInsert("PrimitiveTypeNone", 0, false);
        return false;
    }
    // Asked only now, after the other modes and the missing primitive type, and only with colour
    // output disabled. In any other mode such a draw is recorded as usual.
    if (mode == 0 && DepthStencilCopyRequested(regs)) {
        CopyDepthStencil();
        return false;
    }
    return true;
}

void Rasterizer::CopyDepthStencil() {
    const u32* regs = View().regs;
    const u32 depth_view = regs[Regs::DB_DEPTH_VIEW];
    const u32 first = depth_view & 0x7FF;
    // The view gives the last slice, and the image has to hold every slice from 0 up to it. First
    // 2 and last 5 give an image of 6 slices, of which the 4 from slice 2 on are copied.
    const u32 slices = ((depth_view >> 13) & 0x7FF) + 1;
    const u64 htile = u64{regs[Regs::DB_HTILE_DATA_BASE]} << 8;
    const auto view =
        ImageViewInfo::FromDepthBuffer(regs[Regs::DB_Z_INFO], regs[Regs::DB_STENCIL_INFO],
                                       depth_view, regs[Regs::DB_DEPTH_CONTROL]);
    std::array<ImageBinding, 2> binding{};
    std::array<Common::SlotId, 2> ids{};
    // The same registers are described twice, first with the read addresses and then with the
    // write addresses. The flag doubles as the index, so entry 0 is the source and entry 1 the
    // destination, the order CopyBetweenImages expects.
    for (const bool write : {false, true}) {
        // A depth format without a Vulkan format has no image: the copy is left out (the
        // description logs why).
        const auto info = ImageInfo::FromDepthBuffer(DepthTargetRegs(regs), slices, htile,
                                                     *View().depth_hint, write);
        if (!info || !view) {
            return;
        }
        binding[write] = {*info, *view, BindingType::DepthTarget};
        ids[write] = texture_cache->FindImage(binding[write]);
        if (ids[write] == texture_cache->NullImageId()) {
            return;
        }
    }
    // A view whose first slice lies past its last still copies one layer, as the subtraction would
    // otherwise wrap around.
    const u32 count = slices > first ? slices - first : 1;
    CopyBetweenImages(ids,
                      fmt::format("DepthStencilCopy:DR={:#x}:SR={:#x}:DW={:#x}:SW={:#x}",
                                  u64{regs[Regs::DB_Z_READ_BASE]} << 8,
                                  u64{regs[Regs::DB_STENCIL_READ_BASE]} << 8,
                                  u64{regs[Regs::DB_Z_WRITE_BASE]} << 8,
                                  u64{regs[Regs::DB_STENCIL_WRITE_BASE]} << 8),
                      [&](Image& src, Image& dst) {
                          runtime.CopyImageDirect(
                              src, dst, {0, static_cast<u16>(first), 1, static_cast<u16>(count)});
                      });
}

// Runs a resolve or a copy from ids[0] to ids[1]. Nothing happens when either is the null image or
// both are one image.
void Rasterizer::CopyBetweenImages(const std::array<Common::SlotId, 2>& ids, std::string marker,
                                   const std::function<void(Image& src, Image& dst)>& copy) {
    if (ids[0] == texture_cache->NullImageId() || ids[1] == texture_cache->NullImageId() ||
        ids[0] == ids[1]) {
        return;
    }
    ScopeMarkerBegin(marker, false);
    Image& src = texture_cache->TouchImage(ids[0]);
    Image& dst = texture_cache->TouchImage(ids[1]);
    // The source is watched and brought up to date before the copy, or changes the CPU made to it
    // would be missing from the result.
    texture_cache->TrackImage(ids[0]);
    texture_cache->RefreshImage(src);
    copy(src, dst);
    // The newest contents now exist in the image and not in guest memory, which this flag tells
    // the texture cache.
    dst.flags |= Image::GpuModified;
    ScopeMarkerEnd(false);
}

// ---- Render targets ----

std::optional<std::string_view> Rasterizer::PrepareRenderState(const GraphicsPipeline& pipeline) {
    const u32* regs = View().regs;
    if ((regs[Regs::CB_COLOR_CONTROL] >> 3) & 1) {
        LOG_LIMITED(LOG_WARNING, Render_Vulkan, "Color buffers require gamma correction");
    }
    // An empty id is what says that a slot has no target. The bindings may still hold an earlier
    // draw's values and count for nothing without an id.
    for (TargetRecord& record : targets) {
        record.id = {};
    }
    // A target the draw's image list has no room for is no target the draw may leave out.
    const auto bind = [&](TargetRecord& record) -> bool {
        if (bound_images.size() == bound_images.capacity()) {
            for (TargetRecord& other : targets) {
                other.id = {};
            }
            return false;
        }
        // Listed before it is marked, since DropDrawState clears marks by walking this list.
        bound_images.push_back(record.id);
        texture_cache->TouchImage(record.id).pass_marks |= Image::PassTarget;
        return true;
    };
    constexpr std::string_view TooManyImages = "more than 64 images in one draw";
    Common::Perf::ThreadCounters& counters = Common::Perf::CurrentThreadCounters();
    const u32 mask = pipeline.Key().mrt_mask;
    const u32 mode = ColourMode(regs);
    const u32 target_mask = regs[Regs::CB_TARGET_MASK];
    // Stops after the highest target the pipeline writes. A mask of 0b101 has a width of 3, so
    // slots 0 to 2 are looked at and slot 1 is then passed over by its own mask bit.
    for (u32 n = 0; n < 8 && n < static_cast<u32>(std::bit_width(mask)); ++n) {
        TargetRecord& record = targets[n];
        const auto cb = ColourTargetRegs(regs, n);
        // A slot counts only when colour output is on, the target mask lets some channel through,
        // it has an address and a format, and the pipeline writes to it.
        if (mode == 0 || ((target_mask >> (4 * n)) & 0xF) == 0 || cb[0] == 0 ||
            ((cb[4] >> 2) & 0x1F) == 0 || ((mask >> n) & 1) == 0) {
            continue;
        }
        // The slot's size hint and its fifteen registers from CB_COLORn_BASE on.
        std::array<u32, 18> words{2, View().colour_hints[n]};
        std::copy_n(regs + Regs::ColorTarget(n), 15, words.begin() + 2);
        words[17] = liverpool->NeoMode() ? 1 : 0;
        const u64 key = TargetMemoKey(17, words);
        counters.Add(Common::Perf::Counter::TextureLookups);
        // A hit fills in the binding and the id, so the descriptions below are not built at all.
        // That is where the memo saves its time.
        if (LookUpBindingMemo(key, record.binding, record.id)) {
            counters.Add(Common::Perf::Counter::TextureLookupsRemembered);
        } else {
            const auto info =
                ImageInfo::FromColorBuffer(cb, View().colour_hints[n], liverpool->NeoMode());
            const auto view = ImageViewInfo::FromColorBuffer(cb[4], cb[3]);
            // A target that cannot be described is left empty and the draw goes on with the
            // others. Only a full image list ends the draw.
            if (!info || !view) {
                continue;
            }
            record.binding = {*info, *view, BindingType::RenderTarget};
            record.id = texture_cache->FindImage(record.binding);
            if (record.id == texture_cache->NullImageId()) {
                // The null image is turned into an empty id, so later steps have one test for a
                // missing target.
                record.id = {};
                continue;
            }
            RememberBinding(key, record.id, record.binding);
        }
        if (!bind(record)) {
            return TooManyImages;
        }
    }
    TargetRecord& depth = targets[DepthRecord];
    if (!HasDepthTarget(regs)) {
        return std::nullopt;
    }
    const u32 depth_view = regs[Regs::DB_DEPTH_VIEW];
    const u32 htile = regs[Regs::DB_HTILE_DATA_BASE];
    // The size hint, the eight registers from DB_Z_INFO on, the view, the Z write enable and
    // the HTILE address.
    std::array<u32, 14> words{3, *View().depth_hint};
    std::copy_n(regs + Regs::DB_Z_INFO, 8, words.begin() + 2);
    words[10] = depth_view;
    // The depth write bit is part of the key because the view is described from the control
    // register too. Without it, a draw that only tests depth would share its entry with one that
    // writes it.
    words[11] = (regs[Regs::DB_DEPTH_CONTROL] >> 2) & 1;
    // The address is the register times 256, split over two words so that no bits are lost:
    // 0x12345678 gives 0x34567800 and 0x12.
    words[12] = htile << 8;
    words[13] = htile >> 24;
    const u64 key = TargetMemoKey(14, words);
    counters.Add(Common::Perf::Counter::TextureLookups);
    if (LookUpBindingMemo(key, depth.binding, depth.id)) {
        counters.Add(Common::Perf::Counter::TextureLookupsRemembered);
    } else {
        const u32 slices = ((depth_view >> 13) & 0x7FF) + 1;
        const auto info = ImageInfo::FromDepthBuffer(DepthTargetRegs(regs), slices,
                                                     u64{htile} << 8, *View().depth_hint, false);
        const auto view =
            ImageViewInfo::FromDepthBuffer(regs[Regs::DB_Z_INFO], regs[Regs::DB_STENCIL_INFO],
                                           depth_view, regs[Regs::DB_DEPTH_CONTROL]);
        if (!info || !view) {
            // Without a depth target the draw still goes on with the colour targets found above.
            return std::nullopt;
        }
        depth.binding = {*info, *view, BindingType::DepthTarget};
        depth.id = texture_cache->FindImage(depth.binding);
        if (depth.id == texture_cache->NullImageId()) {
            depth.id = {};
            return std::nullopt;
        }
        if (!HasShadowMapShape(regs)) {
            RememberBinding(key, depth.id, depth.binding);
        }
    }
    if (!bind(depth)) {
        return TooManyImages;
    }
    return std::nullopt;
}

// Makes sure a target's image is still the one to draw into and finds it again if not.
// BindTextures calls it once the texture lookups are done and BuildRenderTargets again as it sets
// up each target. False leaves the slot without a target.
bool Rasterizer::FindReplacedTarget(TargetRecord& record) {
    if (texture_cache->IsImageLive(record.id)) {
        const u32 marks = texture_cache->GetImage(record.id).pass_marks;
        // The image must still carry this draw's target mark. A live slot without the mark is not
        // the image the draw bound, so it is looked up again just like a replaced one.
        if ((marks & Image::PassTarget) && !(marks & Image::PassReplaced)) {
            return true;
        }
    }
    // A texture lookup of the draw replaced the target (merged it into a larger image, say):
    // the target is found again from its description and drawn into.
    record.id = texture_cache->FindImage(record.binding);
    if (record.id == texture_cache->NullImageId()) {
        record.id = {};
        return false;
    }
    Image& image = texture_cache->TouchImage(record.id);
    // An image with either mark is on the list already, so it is added only once. When the list is
    // full the target is given up and not left marked off the list.
    if (!(image.pass_marks & (Image::PassBound | Image::PassTarget))) {
        if (bound_images.size() == bound_images.capacity()) {
            record.id = {};
            return false;
        }
        bound_images.push_back(record.id);
    }
    image.pass_marks |= Image::PassTarget;
    return true;
}

RenderState Rasterizer::BuildRenderTargets(const GraphicsPipeline& pipeline) {
    const u32* regs = View().regs;
    const auto& limits = instance.GetProperties().limits;
    RenderState state{};
    // The size starts at the device's limits and shrinks to the smallest target: a 1920 by 1080
    // colour target with a 1024 by 1024 depth target renders 1024 by 1024.
    u32 width = limits.maxFramebufferWidth;
    u32 height = limits.maxFramebufferHeight;
    // Stands for no target seen yet. If it is still there at the end, the state gets one layer.
    u32 layers = 0xFFFF;
    const GraphicsPipelineKey& key = pipeline.Key();
    state.colour_count = static_cast<u16>(key.num_color_attachments);
    for (u32 n = 0; n < key.num_color_attachments && n < 8; ++n) {
        TargetRecord& record = targets[n];
        // The slot is left empty but still counts in colour_count, so the targets after it keep
        // their numbers.
        if (record.id == Common::SlotId{} || !FindReplacedTarget(record)) {
            continue;
        }
        Image& image = texture_cache->TouchImage(record.id);
        runtime.SetBackingSamples(image, std::max<u32>(key.color_samples[n], 1), true);
        ImageView& view = texture_cache->FindRenderTarget(record.id, record.binding);
        const u64 cmask = u64{regs[Regs::ColorTarget(n) + 7]} << 8;
        const u32 slice = record.binding.view_info.base_layer;
        bool clear = false;
        if (record.binding.info.cmask_address != 0 && texture_cache->HasImageAt(cmask, slice)) {
            clear = true;
            // The bit goes down as the clear is handed to this rendering's load, so the next draw
            // into the slice loads what was drawn instead of clearing it again.
            texture_cache->ClearMetaBits(cmask, 1u << (slice & 31));
        }
        const ImageViewInfo& vi = record.binding.view_info;
        VkImageLayout layout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        if (image.pass_marks & Image::PassBound) {
            // The draw samples its own target: the whole image in the feedback layout, where a
            // run of such draws with no synchronising packet between them keeps it.
            layout = FeedbackLayout();
            if (FeedbackKeep(image)) {
                ++feedback_draws[0];
            } else {
                ++feedback_draws[1];
                // The texture binding's barriers for the image go first: one batch holds one
                // change of an image's layout.
                runtime.FlushBarriers();
                // A draw that writes no channel of the target only reads it, so with shared reads
                // on no write access is declared for it.
                const bool read_only = SharedReadsOn() && key.write_masks[n] == 0;
                bindings.needs_barrier |= runtime.TransitionImage(
                    image, layout, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                    read_only ? u64{VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT}
                              : u64{VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT |
                                    VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT});
            }
            // Stamped whether the image was moved or kept, so that the next draw can keep it as
            // long as the count stays the same.
            image.feedback_epoch = SyncCount();
            bindings.feedback = true;
        } else {
            // An ordinary target moves only the level and layers it draws into, while a sampled
            // one above moves whole.
            bindings.needs_barrier |= runtime.TransitionImage(
                image, layout, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT,
                SubresourceRange{vi.base_level, vi.base_layer, 1, vi.layer_count});
        }
        // The size of the level drawn into: 1920 wide at level 2 is 480. Small levels stop at 1 so
        // that the rendering area does not become empty.
        width = std::min(width, std::max(image.info.width >> vi.base_level, 1u));
        height = std::min(height, std::max(image.info.height >> vi.base_level, 1u));
        layers = std::min<u32>(layers, vi.layer_count);
        RenderState::Colour& colour = state.colour[n];
        colour.view = reinterpret_cast<u64>(view.Handle());
        colour.layout = static_cast<u32>(layout);
        if (clear) {
            const VkClearValue value = LiverpoolToVK::ColorBufferClearValue(ViewRegisters(), n);
            // Copied as raw bytes, since the value is a union whose float or integer reading
            // depends on the target's format.
            std::memcpy(colour.clear, &value.color, sizeof(colour.clear));
            colour.clear_on_load = 1;
        }
        image.usage_marks |= Image::UsageColorTarget;
    }
    TargetRecord& depth = targets[DepthRecord];
    if (depth.id != Common::SlotId{} && FindReplacedTarget(depth)) {
        ImageView& view = texture_cache->FindDepthTarget(depth.id, depth.binding);
        Image& image = texture_cache->TouchImage(depth.id);
        const u32 control = regs[Regs::DB_DEPTH_CONTROL];
        const u32 render = regs[Regs::DB_RENDER_CONTROL];
        const u32 slice = depth.binding.view_info.base_layer;
        const u64 htile = u64{regs[Regs::DB_HTILE_DATA_BASE]} << 8;
        // A clear by registers needs the clear bit and both the depth test and depth write bits,
        // which the 6 stands for. Otherwise a clear pending in the HTILE data is used.
        bool depth_clear = (render & 1) != 0 && (control & 6) == 6;
        if (!depth_clear && htile != 0) {
            depth_clear = texture_cache->HasImageAt(htile, slice);
        }
        // The pending bit goes down in both cases, since a clear by registers settles it too.
        if (htile != 0) {
            texture_cache->ClearMetaBits(htile, 1u << (slice & 31));
        }
        const ImageViewInfo& vi = depth.binding.view_info;
        // A clear on load writes the attachment: it is then drawn in the attachment layout.
        const bool written = vi.is_storage || depth_clear ||
                             (image.info.has_stencil && ((render >> 1) & 1) != 0);
        const bool shared_reads = SharedReadsOn();
        // A depth-stencil target already in the stencil-attachment layout that this draw
        // neither writes nor clears stays there (its depth is read-only in it too): no
        // transition, and the rendering of the draws around it goes on.
        constexpr VkImageLayout StencilOnly =
            VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_STENCIL_ATTACHMENT_OPTIMAL;
        const bool stencil_keep_on = shared_reads && DepthStencilKeepOn();
        // All of this must hold for the target to stay where it is: the switches are on, the draw
        // writes and clears nothing, there is a stencil, and the whole image is already in that
        // layout.
        const bool stencil_keep = stencil_keep_on && !written && image.info.has_stencil &&
                                  WhollyInLayout(image, StencilOnly);
        DepthTargetUse use =
            ChooseDepthTargetLayout(image.info.has_stencil, written,
                                    (control & 1) != 0 || stencil_keep,
                                    !(image.pass_marks & Image::PassBound) &&
                                        WhollyInLayout(image, image.info.has_stencil
                                                               ? VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL
                                                               : VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL),
                                    shared_reads);
        u64 stages = VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT |
                     VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT;
        if (stencil_keep_on && use.layout == StencilOnly) {
            // The draw may sample the depth while the stencil is an attachment.
            use.access |= VK_ACCESS_2_SHADER_READ_BIT;
            stages |= VK_PIPELINE_STAGE_2_ALL_GRAPHICS_BIT;
        }
        const VkImageLayout layout = use.layout;
        // The barrier is left out only if the rendering under way already has this very view
        // attached in this layout. The same layout alone is not enough, as another rendering may
        // have been open in between.
        const bool already_attached = stencil_keep && scheduler.IsRendering() &&
                                      scheduler.GetRenderState().depth_view ==
                                          reinterpret_cast<u64>(view.Handle()) &&
                                      scheduler.GetRenderState().depth_layout ==
                                          static_cast<u32>(StencilOnly);
        if (!already_attached) {
            bindings.needs_barrier |= runtime.TransitionImage(
                image, layout, stages, use.access,
                SubresourceRange{vi.base_level, vi.base_layer, 1, vi.layer_count});
        }
        width = std::min(width, image.info.width);
        height = std::min(height, image.info.height);
        layers = std::min<u32>(layers, vi.layer_count);
        state.depth_view = reinterpret_cast<u64>(view.Handle());
        state.depth_layout = static_cast<u32>(layout);
        const bool has_stencil_aspect = (view.aspect & VK_IMAGE_ASPECT_STENCIL_BIT) != 0;
        const bool has_depth_aspect = (view.aspect & VK_IMAGE_ASPECT_DEPTH_BIT) != 0;
        if (has_depth_aspect) {
            state.has_depth = 1;
            state.clear_depth = depth_clear ? 1 : 0;
            // The register holds the bits of a float, so 0x3F800000 is 1.0. Without a clear the
            // value is set to 0, because RecordDraw compares whole states and a leftover clear
            // value would make equal renderings look different.
            state.depth_clear =
                depth_clear ? std::bit_cast<f32>(regs[Regs::DB_DEPTH_CLEAR]) : 0.0f;
        }
        if (has_stencil_aspect) {
            const bool stencil_clear = ((render >> 1) & 1) != 0;
            state.has_stencil = 1;
            state.clear_stencil = stencil_clear ? 1 : 0;
            // Only the low eight bits are the stencil value, and as with depth it is 0 when
            // nothing is cleared.
            state.stencil_clear = stencil_clear ? (regs[Regs::DB_STENCIL_CLEAR] & 0xFF) : 0;
        }
        image.usage_marks |= Image::UsageDepthTarget;
    }
    state.width = static_cast<u16>(std::min<u32>(width, 0xFFFF));
    state.height = static_cast<u16>(std::min<u32>(height, 0xFFFF));
    state.layers = static_cast<u16>(layers == 0xFFFF ? 1 : layers);
    return state;
}

// ---- Resources ----

std::optional<std::string_view> Rasterizer::CollectBindings(const Pipeline& pipeline,
                                                            PushData& push,
                                                            bool indirect_dispatch) {
    bindings.Reset();
    sampled_descriptors.clear();
    ++collect_count;
    TraceBindings().clear();
    const Shader::Info* compute = pipeline.IsCompute() ? pipeline.Stage(ComputeSlot) : nullptr;
    if (compute) {
        // A phrase means the dispatch needs no bindings, and it goes back to the caller in place
        // of a skip reason. Draws do not come here, as only compute pipelines have a compute
        // stage.
        if (const auto phrase = DispatchShortcut(*compute, indirect_dispatch)) {
            TraceBindings().assign(*phrase);
            return phrase;
        }
    }
    FillPushData(push, View().regs);
    // Both numbers run on from stage to stage and do not start again at 0. Within a stage the
    // order is buffers, images, samplers, so a change of order here would put resources at binding
    // numbers the shaders do not expect.
    u32 binding = 0;
    u32 buffer_index = 0;
    const u32 first = pipeline.IsCompute() ? ComputeSlot : 0;
    const u32 end = pipeline.IsCompute() ? ComputeSlot + 1 : GraphicsSlots;
    bool reads_memory = false;
    for (u32 slot = first; slot < end; ++slot) {
        const Shader::Info* info = pipeline.Stage(slot);
        if (!info) {
            continue;
        }
        // Notes where each stage's writes, bindings and buffers begin, so that one stage's part
        // can be found again in the lists all stages share.
        StageBindingStart& start = stage_binding_starts[slot];
        start.first_write = bindings.write_count;
        start.first_binding = binding;
        start.first_buffer = buffer_index;
        for (const Shader::BufferResource& buffer : info->buffers) {
            if (buffer_index >= 40) {
                return "more than 40 buffers in one draw";
            }
            if (auto reason =
                    BindBuffer(*info, buffer, bindings.write_count, binding, buffer_index, push)) {
                return reason;
            }
            ++binding;
            ++buffer_index;
        }
        start.texture_write = bindings.write_count;
        start.texture_binding = binding;
        if (auto reason = BindTextures(*info, binding)) {
            return reason;
        }
        // BindTextures writes the images and the samplers, so this count covers both.
        start.texture_writes = bindings.write_count - start.texture_write;
        reads_memory = reads_memory || info->uses_dma != 0;
    }
    if (reads_memory) {
        // The shader reads guest memory through the page table, past every binding: resident
        // memory the CPU changed is uploaded first, and the frame's end reads back which
        // pages it found no memory for.
        buffer_cache->SynchronizeResidentMemory();
        buffer_cache->SyncWrittenMemo();
        // Its reads may fall anywhere in the arenas: a write to any of them not yet behind a
        // barrier (those uploads, a copy, an earlier shader's stores) comes first, and the
        // end of the draw counts it as a reader of them all.
        bindings.reads_by_address = true;
        // Goes through the arenas that exist, and stops asking about hazards as soon as one calls
        // for a barrier.
        for (Buffer* const arena : buffer_cache->Arenas().Created()) {
            bindings.needs_barrier = bindings.needs_barrier ||
                                     runtime.ReadHazard(*arena, 0, arena->SizeBytes());
        }
    }
    return std::nullopt;
}

// Puts an image on the draw's list once and notes how the draw uses it. If one stage samples an
// image and a later one stores to it, the second call sees the first one's mark and adds
// PassWrittenAfterBound, which sends all its descriptors to one layout. Two stages that only
// sample it set no such mark.
std::optional<std::string_view> Rasterizer::MarkTextureBound(Image& image, Common::SlotId id,
                                                          bool storage) {
    if (!(image.pass_marks & (Image::PassBound | Image::PassTarget))) {
        if (bound_images.size() == bound_images.capacity()) {
            return "more than 64 images in one draw";
        }
        bound_images.push_back(id);
    }
    // Tested before the new marks are added, or the first storage binding would already look like
    // a second use of the image.
    if ((image.pass_marks & Image::PassBound) &&
        (storage || (image.pass_marks & Image::PassStorage))) {
        image.pass_marks |= Image::PassWrittenAfterBound;
    }
    image.pass_marks |= Image::PassBound | (storage ? Image::PassStorage : 0);
    return std::nullopt;
}

// Changes descriptors of this image that were already filled in with a read-only layout to the
// general one, and moves the whole image along. True tells the caller that the image has been
// moved; false means there was nothing to change and the caller makes its own transition.
bool Rasterizer::MoveSampledDescriptorsToGeneral(Image& image, Common::SlotId id) {
    bool any = false;
    for (const SampledDescriptor& d : sampled_descriptors) {
        // The serial is compared beside the id, because a slot can be given to a new image and
        // then the old descriptors are not about this one.
        any = any || (d.id == id && d.serial == image.serial &&
                      bindings.image_infos[d.info].imageLayout != VK_IMAGE_LAYOUT_GENERAL);
    }
    if (!any) {
        return false;
    }
    // The earlier stage's layout change is queued: it goes out first, as one batch holds one
    // change of an image's layout.
    runtime.FlushBarriers();
    for (const SampledDescriptor& d : sampled_descriptors) {
        if (d.id == id && d.serial == image.serial) {
            bindings.image_infos[d.info].imageLayout = VK_IMAGE_LAYOUT_GENERAL;
        }
    }
    bindings.needs_barrier |= runtime.TransitionImage(
        image, VK_IMAGE_LAYOUT_GENERAL, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
        VK_ACCESS_2_SHADER_READ_BIT | VK_ACCESS_2_SHADER_WRITE_BIT);
    return true;
}

// Binds a stage's images and then its samplers. Images take two passes: the first finds them all,
// the second takes views and sets layouts, since any lookup can replace an image found earlier. A
// remembered set replaces both passes. On return binding stands after the last number used.
std::optional<std::string_view> Rasterizer::BindTextures(const Shader::Info& info, u32& binding) {
    Bindings& b = bindings;
    const auto next_write = [&]() -> VkWriteDescriptorSet& {
        if (b.descriptor_writes.size() <= b.write_count) {
            b.descriptor_writes.resize(b.write_count + 1, {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET});
        }
        VkWriteDescriptorSet& write = b.descriptor_writes[b.write_count++];
        write = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        return write;
    };
    const bool tracing = Trace().IsActive();
    // While tracing, no remembered set is used, so each image passes through the loops below and
    // gets traced.
    const TextureSetLookup set = tracing ? TextureSetLookup{} : FindTextureSet(info);
    if (set.reuse) {
        if (auto reason = ReuseTextureSet(*set.reuse, binding)) {
            return reason;
        }
    }
    const u32 stage_first_info = b.image_info_count;
    texture_set_ids.clear();
    texture_set_counts.clear();
    std::vector<TextureRecord>& records = texture_records;
    records.clear();
    Common::Perf::ThreadCounters& counters = Common::Perf::CurrentThreadCounters();
    // First every descriptor's image: a lookup may replace the image an earlier descriptor
    // found, and only once all are found are views taken and layouts set.
    u32 infos_needed = b.image_info_count;
    // With a set reused the list is empty, so both image passes have nothing to do and the
    // function goes straight on to the samplers.
    const std::span<const Shader::ImageResource> resources =
        set.reuse ? std::span<const Shader::ImageResource>{}
                  : std::span<const Shader::ImageResource>{info.images.data(), info.images.size()};
    for (u32 index = 0; index < resources.size(); ++index) {
        const Shader::ImageResource& resource = resources[index];
        const std::array<u32, 8> words = resource.ReadSharp(info);
        bool usable = UsableTexture(words);
        const u32 base_level = (words[3] >> 12) & 0xF;
        const u32 last_level = (words[3] >> 16) & 0xF;
        u32 count = 1;
        if (usable && resource.mip_kind == Shader::MipKind::Runtime) {
            // One descriptor for each level of the range; a range that wraps has none to give
            // the level the shader computes (the layout made for it holds one).
            if (last_level < base_level) {
                return "a mip range whose last level is below its base";
            }
            // One descriptor per level, both ends included: base 2 and last 5 give 4. The shader
            // picks among them by the level it computes.
            count = last_level - base_level + 1;
        }
        // With levels 1 to 3, level 2 means the image's level 3 and is used, while level 3 would
        // be level 4 and gets no image.
        if (usable && resource.mip_kind == Shader::MipKind::Constant &&
            resource.mip_level != 0 && base_level + resource.mip_level > last_level) {
            // A level past the descriptor's range: the writes go nowhere rather than into the
            // level the view would be clamped to, as a computed level past it does. Level 0
            // is the base level whatever the range, as in the other modes.
            LOG_LIMITED(LOG_WARNING, Render_Vulkan,
                        "A write at level {} of a texture at {:#x} whose levels are {} to {}: "
                        "no image",
                        resource.mip_level, DecodeTextureWords(words).address, base_level,
                        last_level);
            usable = false;
        }
        // Room is checked while counting, before any descriptor is filled in, so the second pass
        // can write without asking again.
        if (infos_needed + count > b.image_infos.size()) {
            return "more than 512 image bindings";
        }
        infos_needed += count;
        texture_set_counts.push_back(count);
        const bool storage = resource.is_written != 0;
        const TextureUse use{resource.is_depth != 0, resource.is_array != 0,
                             resource.is_written != 0};
        // The descriptions from the T# are built only when the binding memo has nothing.
        std::optional<std::optional<ImageInfo>> info_of;
        // The outer optional says whether the description has been tried, the inner one whether it
        // worked. A failure is remembered too, so several levels of one texture do not build it
        // again.
        std::optional<std::optional<ImageViewInfo>> view_of;
        const auto described = [&] {
            if (!info_of) {
                info_of = usable ? ImageInfo::FromTexture(words, use, liverpool->NeoMode())
                                 : std::nullopt;
                view_of = usable ? ImageViewInfo::FromTexture(words, use) : std::nullopt;
                // A texture the game's memory does not hold whole is read as no texture: its
                // bytes are not there to upload.
                if (info_of->has_value() &&
                    MappedPrefix((*info_of)->guest_address, (*info_of)->guest_size) <
                        (*info_of)->guest_size) {
                    LOG_LIMITED(LOG_WARNING, Render_Vulkan,
                                "A texture at {:#x} of {} bytes is outside mapped memory: no "
                                "texture",
                                (*info_of)->guest_address, (*info_of)->guest_size);
                    info_of->reset();
                }
            }
            return info_of->has_value() && view_of->has_value();
        };
        for (u32 i = 0; i < count; ++i) {
            TextureRecord& r = records.emplace_back();
            r.resource = index;
            r.storage = storage;
            // Gives each level its own memo entry. A texture without a mip choice has one
            // descriptor and so uses 0, the same word LookUpImageOnPart puts into its key.
            const u32 mip_word =
                resource.mip_kind == Shader::MipKind::Constant ? resource.mip_level : i;
            const u64 memo_key =
                usable ? BindingMemoKey(words, use, static_cast<u32>(resource.mip_kind),
                                        mip_word, liverpool->NeoMode())
                       : 0;
            Common::SlotId id{};
            if (usable) {
                counters.Add(Common::Perf::Counter::TextureLookups);
            }
            if (usable && LookUpBindingMemo(memo_key, r.binding, id)) {
                counters.Add(Common::Perf::Counter::TextureLookupsRemembered);
                // The remembered binding also serves as the request, so that the image can be
                // found again if a later lookup replaces it.
                r.request = r.binding;
            } else {
                // The record stays without an image and its descriptor will be the null one. It
                // still takes its place, or every binding after it would move up by one.
                if (!described()) {
                    continue;
                }
                r.request = {**info_of, **view_of,
                             storage ? BindingType::Storage : BindingType::Texture};
                r.request.view_info.is_storage = storage;
                if (resource.mip_kind == Shader::MipKind::Runtime) {
                    r.request.view_info.base_level += static_cast<u16>(i);
                    r.request.view_info.level_count = 1;
                } else if (resource.mip_kind == Shader::MipKind::Constant) {
                    r.request.view_info.base_level += resource.mip_level;
                    r.request.view_info.level_count = 1;
                }
                // The request is kept apart from the binding, which FindImage may change. A second
                // lookup has to start from what the descriptor asked for.
                r.binding = r.request;
                id = texture_cache->FindImage(r.binding);
                RememberBinding(memo_key, id, r.binding);
            }
            if (id == texture_cache->NullImageId()) {
                continue;
            }
            Image& image = texture_cache->TouchImage(id);
            r.id = id;
            // Together with the id this names the image for good: a slot that was freed and used
            // again has another serial.
            r.serial = image.serial;
            if (auto reason = MarkTextureBound(image, id, storage)) {
                return reason;
            }
        }
    }
    // A lookup that replaced a target of the draw made the image replacing it one of the
    // draw's textures: the target is found again now, so that its descriptors take the layout
    // of a target the draw samples.
    if (info.stage != Shader::HwStage::Compute && !records.empty()) {
        for (TargetRecord& target : targets) {
            if (target.id != Common::SlotId{}) {
                FindReplacedTarget(target);
            }
        }
    }
    // Then the views and layouts, descriptor by descriptor.
    u32 record_index = 0;
    for (u32 index = 0; index < texture_set_counts.size(); ++index) {
        const u32 count = texture_set_counts[index];
        const u32 first_info = b.image_info_count;
        const bool storage = resources[index].is_written != 0;
        for (u32 i = 0; i < count; ++i) {
            TextureRecord& r = records[record_index++];
            VkDescriptorImageInfo& out = b.image_infos[b.image_info_count++];
            // Starts as a null descriptor, so each path that leaves the loop early has already
            // filled in something valid.
            out = {VK_NULL_HANDLE, VK_NULL_HANDLE, VK_IMAGE_LAYOUT_GENERAL};
            texture_set_ids.push_back({});
            if (r.id != Common::SlotId{} &&
                (!texture_cache->IsImageLive(r.id) ||
                 texture_cache->GetImage(r.id).serial != r.serial ||
                 (texture_cache->GetImage(r.id).pass_marks & Image::PassReplaced))) {
                // A later descriptor's lookup replaced this one's image: found again.
                if (texture_cache->IsImageLive(r.id) &&
                    texture_cache->GetImage(r.id).serial == r.serial) {
                    // The old image is still live but no longer the one this draw uses here, so
                    // its marks are cleared before the new image gets its own.
                    texture_cache->GetImage(r.id).pass_marks = 0;
                }
                r.binding = r.request;
                r.id = texture_cache->FindImage(r.binding);
                if (r.id == texture_cache->NullImageId()) {
                    r.id = {};
                } else {
                    Image& found = texture_cache->TouchImage(r.id);
                    r.serial = found.serial;
                    if (auto reason = MarkTextureBound(found, r.id, r.storage)) {
                        return reason;
                    }
                }
            }
            if (r.id == Common::SlotId{}) {
                if (tracing) {
                    TraceImage(info, index, nullptr, nullptr, storage);
                }
                continue;
            }
            const Common::SlotId id = r.id;
            Image& image = texture_cache->TouchImage(id);
            if (tracing) {
                TraceImage(info, index, &image, &r.binding.view_info, storage);
                DumpBoundImage(info, index, image);
            }
            // The image would have to be an attachment and a storage image in one draw, which no
            // layout choice below provides for, so the draw is skipped.
            if ((image.pass_marks & Image::PassTarget) && storage) {
                return "an image both written by a shader and drawn into";
            }
            texture_set_ids.back() = id;
            ImageView& view = texture_cache->FindTexture(id, r.binding);
            const ImageViewInfo& vi = r.binding.view_info;
            // The levels the view has: the descriptor's may go past the image's.
            const SubresourceRange range =
                view.Handle() != VK_NULL_HANDLE
                    ? view.range
                    : SubresourceRange{vi.base_level, vi.base_layer, vi.level_count,
                                       vi.layer_count};
            VkImageLayout layout;
            const bool target = (image.pass_marks & Image::PassTarget) != 0;
            const bool depth = image.info.is_depth;
            // Sampled and written by one draw: every descriptor of the image in the general
            // layout, so that they all agree with the image's layout at the draw.
            const bool written_while_bound =
                (image.pass_marks & Image::PassWrittenAfterBound) != 0;
            // The order of these cases matters. A use that needs one layout for attachment and
            // texture, or for reading and writing, comes first; then plain storage; then a depth
            // target that can stay where it is; and what remains is only read. A sampled depth
            // target that is not written by a shader falls to the last two.
            if ((target && !depth) || written_while_bound) {
                const VkImageLayout feedback_layout = FeedbackLayout();
                if (target && feedback_layout != VK_IMAGE_LAYOUT_GENERAL) {
                    // A colour target the draw samples: the whole image in the feedback-loop
                    // layout, where it stays while no synchronising packet comes.
                    layout = feedback_layout;
                    if (!FeedbackKeep(image)) {
                        b.needs_barrier |= runtime.TransitionImage(
                            image, layout, VK_PIPELINE_STAGE_2_ALL_GRAPHICS_BIT,
                            VK_ACCESS_2_SHADER_READ_BIT);
                    }
                } else if (target && FeedbackKeep(image)) {
                    layout = VK_IMAGE_LAYOUT_GENERAL;
                } else {
                    layout = VK_IMAGE_LAYOUT_GENERAL;
                    // An earlier stage may sample the image in a read-only layout: its
                    // descriptors and the whole image go to the general layout.
                    if (target || !MoveSampledDescriptorsToGeneral(image, id)) {
                        b.needs_barrier |= runtime.TransitionImage(
                            image, layout, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                            VK_ACCESS_2_SHADER_READ_BIT | VK_ACCESS_2_SHADER_WRITE_BIT,
                            target ? std::nullopt : std::optional{range});
                    }
                }
                b.feedback = b.feedback || target;
            } else if (storage) {
                layout = VK_IMAGE_LAYOUT_GENERAL;
                b.needs_barrier |= runtime.TransitionImage(
                    image, layout, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                    VK_ACCESS_2_SHADER_READ_BIT | VK_ACCESS_2_SHADER_WRITE_BIT, range);
            } else if (target && depth && image.info.has_stencil &&
                       WhollyInLayout(image,
                                      VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_STENCIL_ATTACHMENT_OPTIMAL) &&
                       DepthStencilKeep() && SampledDepthFormat(vi.format)) {
                // The depth target's depth is read-only in its stencil-attachment layout: it
                // is sampled there, and the rendering around it goes on.
                layout = VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_STENCIL_ATTACHMENT_OPTIMAL;
            } else {
                layout = depth ? (image.info.has_stencil
                                      ? VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL
                                      : VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_OPTIMAL)
                               : VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
                b.needs_barrier |= runtime.TransitionImage(
                    image, layout, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                    VK_ACCESS_2_SHADER_READ_BIT, range);
            }
            image.usage_marks |= storage ? Image::UsageStorage : Image::UsageSampled;
            // The program's own water waves and sprite art stand in for two game textures.
            const VkImageView ours = GameTextures::SubstituteView(info.pgm_hash, index, layout);
            out = {VK_NULL_HANDLE, ours ? ours : view.Handle(), layout};
            // Listed so that a later stage storing to the image can still change this descriptor's
            // layout. Descriptors already in the general layout need no change, targets are
            // settled by their own rule, and a substituted view does not show this image at all.
            if (!target && layout != VK_IMAGE_LAYOUT_GENERAL && !ours) {
                sampled_descriptors.push_back(
                    {static_cast<u32>(&out - b.image_infos.data()), id, image.serial});
            }
        }
        // One write covers all levels of a texture, running on over consecutive binding numbers:
        // three levels at binding 4 fill 4, 5 and 6, and the next texture starts at 7.
        VkWriteDescriptorSet& write = next_write();
        write.dstBinding = binding;
        write.descriptorCount = count;
        write.descriptorType =
            storage ? VK_DESCRIPTOR_TYPE_STORAGE_IMAGE : VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
        write.pImageInfo = &b.image_infos[first_info];
        binding += count;
    }
    // Only a set that was bound in full just now is remembered or compared; a reused one has
    // nothing new to tell.
    if (!set.reuse && (set.fill || set.verify)) {
        RememberTextureSet(info, set, stage_first_info);
    }
    const std::span<const u32> flat = info.CurrentSlot().flat_user_data;
    const u32* regs = View().regs;
    const u64 border_base = (u64{regs[Regs::TA_BC_BASE_ADDR]} |
                             (u64{regs[Regs::TA_BC_BASE_ADDR + 1]} << 32));
    for (const Shader::SamplerResource& sampler : info.samplers) {
        std::array<u32, 4> words = sampler.ReadSharp(flat);
        if (InvalidSampler(words, border_base)) {
            LOG_LIMITED(LOG_WARNING, Render_Vulkan,
                        "Rejecting invalid S# max_aniso={}, filter_mode={}, mip_filter={}, "
                        "border_color_type={}, border_color_base={:#x}",
                        (words[0] >> 9) & 7, (words[0] >> 29) & 3, (words[2] >> 26) & 3,
                        words[3] >> 30, border_base);
            // An invalid descriptor is replaced by all-zero words and not skipped, so the binding
            // number after it stays right and the shader still has a sampler.
            words = {};
        }
        // The samplers share the array with the images but were not part of the count above, so
        // each one checks for room itself.
        if (b.image_info_count == b.image_infos.size()) {
            return "more than 512 image bindings";
        }
        if (tracing) {
            TraceSampler(info, words, sampler.is_compare != 0);
        }
        const VkSampler handle =
            texture_cache->GetSampler(words, border_base, sampler.is_compare != 0);
        VkDescriptorImageInfo& out = b.image_infos[b.image_info_count++];
        out = {handle, VK_NULL_HANDLE, VK_IMAGE_LAYOUT_GENERAL};
        VkWriteDescriptorSet& write = next_write();
        write.dstBinding = binding++;
        write.descriptorCount = 1;
        write.descriptorType = VK_DESCRIPTOR_TYPE_SAMPLER;
        write.pImageInfo = &out;
    }
    return std::nullopt;
}

// Binds the vertex buffers the fetch shader reads, with their layout where the pipeline leaves it
// open. A reason is returned when an attribute has no usable format or a buffer cannot be
// resolved.
std::optional<std::string_view> Rasterizer::BindVertexBuffers(const GraphicsPipeline& pipeline) {
    const u32* regs = View().regs;
    boost::container::static_vector<VkVertexInputAttributeDescription2EXT, MaxVertexAttributes>
        attributes;
    boost::container::static_vector<VkVertexInputBindingDescription2EXT, MaxVertexAttributes>
        vertex_bindings;
    boost::container::static_vector<GuestVertexBuffer, MaxVertexAttributes> buffers;
    if (!pipeline.GetVertexInputs(attributes, vertex_bindings, buffers,
                                  regs[Regs::VGT_INSTANCE_STEP_RATE_0],
                                  regs[Regs::VGT_INSTANCE_STEP_RATE_1])) {
        // Data format 0 (invalid) or a pair with no vertex format: a vertex input without a
        // format is no input the device takes, as a pipeline holding its vertex input refuses
        // it too.
        for (std::size_t i = 0; i < attributes.size(); ++i) {
            // Only the first such attribute is logged; the draw is skipped on its account whatever
            // the others hold.
            if (attributes[i].format == VK_FORMAT_UNDEFINED) {
                const Shader::Info* vs = pipeline.Stage(VertexSlot);
                LOG_LIMITED(LOG_WARNING, Render_Vulkan,
                            "Vertex attribute {} of vertex shader {:#x} has no vertex format "
                            "(data_format={}, num_format={}): the draw is skipped",
                            i, vs ? vs->pgm_hash : 0, (buffers[i].word3 >> 15) & 0xF,
                            (buffers[i].word3 >> 12) & 7);
                break;
            }
        }
        return "a vertex attribute of no vertex format";
    }
    const bool dynamic_input = pipeline_cache->Caps().dynamic_vertex_input;
    const CommandSink sink = scheduler.Sink();
    if (dynamic_input) {
        // Set only when the descriptions changed, or the command buffer's are not known.
        scheduler.GetDynamicState().SetVertexInput(
            sink, vertex_input_memo, {vertex_bindings.data(), vertex_bindings.size()},
            {attributes.data(), attributes.size()});
    }
    // Tested only after the vertex input is set, so a draw without vertex buffers still replaces
    // the layout an earlier draw left in the command buffer.
    if (vertex_bindings.empty()) {
        return std::nullopt;
    }
    std::array<std::array<u32, 4>, MaxRecordedList> sharps{};
    const u32 count = static_cast<u32>(std::min<std::size_t>(buffers.size(), MaxRecordedList));
    for (u32 i = 0; i < count; ++i) {
        const GuestVertexBuffer& v = buffers[i];
        // Puts each buffer back into the four words of a guest descriptor, with the stride above
        // the address's high bits: base 0x1200345600 and stride 32 give 0x00345600 and 0x00200012.
        sharps[i] = {static_cast<u32>(v.base),
                     static_cast<u32>(v.base >> 32) | (vertex_bindings[i].stride << 16),
                     v.num_records, v.word3};
    }
    BindVertexBuffers2Payload payload{};
    if (auto reason = ResolveVertexBuffers({sharps.data(), count}, payload)) {
        return reason;
    }
    if (dynamic_input) {
        // With dynamic vertex input the strides were already set with the layout, so the plain
        // command with buffers and offsets is enough. Without it the second form carries the
        // strides too.
        BindVertexBuffersPayload plain{};
        plain.first_binding = 0;
        plain.buffer_count = plain.offset_count = payload.buffer_count;
        std::copy_n(payload.buffers.begin(), payload.buffer_count, plain.buffers.begin());
        std::copy_n(payload.offsets.begin(), payload.buffer_count, plain.offsets.begin());
        sink.BindVertexBuffers(plain);
    } else {
        sink.BindVertexBuffers2(payload);
    }
    return std::nullopt;
}

} // namespace Render::Vk
