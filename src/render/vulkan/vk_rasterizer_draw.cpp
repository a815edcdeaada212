// Per-draw steps that need no pipeline: the dynamic state from registers, the index buffer,
// the vertex ranges of the guest's vertex buffers, the draw's buffer accesses and the end of
// the draw, and the debug labels.

#include <algorithm>
#include <bit>
#include <cstring>
#include "common/assert.h"
#include "common/logging/log.h"
#include "render/amdgpu/log_limited.h"
#include "render/amdgpu/liverpool.h"
#include "render/amdgpu/registers.h"
#include "render/buffer_cache/buffer.h"
#include "render/vulkan/vk_instance.h"
#include "render/vulkan/vk_rasterizer.h"
#include "render/vulkan/vk_rasterizer_hooks.h"
#include "render/vulkan/vk_runtime.h"
#include "render/vulkan/vk_scheduler.h"

namespace Render::Vk {

namespace {

namespace Regs = AmdGpu::Regs;


} // namespace

// ---- Dynamic state ----

ViewportContext Rasterizer::CurrentViewportContext() const {
    // WriteDynamicState and CurrentViewport both take their context from here, so the two derive
    // viewports from the same device limits and HUD values.
    const auto& limits = instance.GetProperties().limits;
    ViewportContext context;
    context.unrestricted_depth = instance.Flags().depth_range_unrestricted;
    context.max_viewport_width = limits.maxViewportDimensions[0];
    context.max_viewport_height = limits.maxViewportDimensions[1];
    context.viewport_bounds = {limits.viewportBoundsRange[0], limits.viewportBoundsRange[1]};
    context.hud_redirected = hud_redirected;
    context.hud_scale = hud_scale;
    return context;
}

// Decodes the registers into the given state and flags what changed; nothing is recorded here.
// UpdateDynamicState hands the result to the command sink with Commit.
void Rasterizer::WriteDynamicState(const u32* regs, DynamicState& dynamic) const {
    UpdateViewportScissorState(GetViewportScissorState(regs, CurrentViewportContext()),
                               dynamic);
    UpdateDepthStencilState(regs, dynamic);
    UpdatePrimitiveState(regs, {instance.HasListRestart(), instance.HasPatchListRestart()},
                         dynamic);
    // The low 16 bits hold the width in eighths: a field of 8 gives 8 * 0.125 = 1.0.
    const f32 line_width = static_cast<f32>(regs[Regs::PA_SU_LINE_CNTL] & 0xFFFF) * 0.125f;
    if (!(dynamic.line_width == line_width)) {
        dynamic.line_width = line_width;
        dynamic.dirty |= DynamicState::LineWidth;
    }
    std::array<f32, 4> blend;
    for (u32 i = 0; i < 4; ++i) {
        // The registers hold raw float bits, so they are reinterpreted and not converted:
        // 0x3F800000 becomes 1.0. A NaN never compares equal below, so such a constant is flagged
        // as changed each time it is written.
        blend[i] = std::bit_cast<f32>(regs[Regs::CB_BLEND_RED + i]);
    }
    bool same = true;
    for (u32 i = 0; i < 4; ++i) {
        same = same && dynamic.blend_constants[i] == blend[i];
    }
    if (!same) {
        dynamic.blend_constants = blend;
        dynamic.dirty |= DynamicState::BlendConstants;
    }
}

// Brings the scheduler's dynamic state in line with the registers in view. When the
// register-change count equals the one of the last full write, the decoding is skipped, because
// the state already holds what these registers give.
void Rasterizer::UpdateDynamicState(bool indexed) {
    const u32* regs = View().regs;
    DynamicState& dynamic = scheduler.GetDynamicState();
    // The register-change count of the registers in view: the replayed record's on the draw
    // thread, the command processor's own otherwise.
    const u64 writes = CurrentRasterizerThread().view ? replay_changes[0] : liverpool->dirty.changed;
    const bool memo_usable = (!pipe || front_lookup) && DynamicStateMemoOn();
    if (memo_usable && dynamic_state_memo.valid && dynamic_state_memo.writes == writes) {
        ++dynamic_state_memo.hits;
    } else {
        // Also taken while the memo may not be used. The memo is refilled even then, and the miss
        // counter therefore counts every full write, not just failed lookups.
        WriteDynamicState(regs, dynamic);
        dynamic_state_memo = {true, writes, dynamic_state_memo.hits,
                              dynamic_state_memo.misses + 1};
    }
    // 0xFFFF and 0xFFFFFFFF are the all-ones values of 16-bit and 32-bit indices and pass
    // silently. Another value is only logged, and the draw goes on.
    if (indexed && dynamic.primitive_restart_enable) {
        const u32 index = regs[Regs::VGT_MULTI_PRIM_IB_RESET_INDX];
        if (index != 0xFFFF && index != 0xFFFFFFFF) {
            // The graphics API restarts only at all ones: drawn without the game's index.
            LOG_LIMITED(LOG_WARNING, Render_Vulkan,
                        "Primitive restart index other than -1 is not supported yet ({:#x})",
                        index);
        }
    }
    // Runs on a memo hit as well: the memo saves the register decoding, not the commit.
    dynamic.Commit(scheduler.GetDynamicStateCaps(), scheduler.Sink());
}

// Gives the first viewport and scissor, worked out afresh from the registers and not read from the
// scheduler's state. There is no answer while the HUD is redirected, while an occlusion query
// runs, or when the horizontal scale is zero.
std::optional<std::pair<VkViewport, VkRect2D>> Rasterizer::CurrentViewport() const {
    const u32* regs = View().regs;
    if (hud_redirected || occlusion_running ||
        std::bit_cast<f32>(regs[Regs::PA_CL_VPORT_XSCALE]) == 0.0f) {
        return std::nullopt;
    }
    const ViewportScissorState state = GetViewportScissorState(regs, CurrentViewportContext());
    return std::pair{state.viewports[0], state.scissors[0]};
}

// ---- Buffers of a draw ----

bool Rasterizer::BufferAccesses::Add(const BufferAccess& access) {
    // A full list drops the access and returns false. The callers then give up the draw with a
    // reason, since an access that is not listed would never reach the tracking in EndDraw.
    if (count == entries.size()) {
        return false;
    }
    entries[count++] = access;
    return true;
}

// Counts the bytes from address on that lie in the one mapped interval holding it, at most size.
// With 0x1000 to 0x3000 mapped, address 0x2800 and size 0x1000 give 0x800. An unmapped address, a
// zero size or a range that wraps past 64 bits gives 0.
u64 Rasterizer::MappedPrefix(VAddr address, u64 size) const {
    if (size == 0 || address + size < address) {
        return 0;
    }
    // Released by hand below, so no return may be placed between the lock and the unlock.
    LockMapShared();
    u64 covered = 0;
    const auto it = mapped_ranges.find(address);
    if (it != mapped_ranges.end() && it->lower() <= address) {
        covered = std::min(size, it->upper() - address);
    }
    UnlockMapShared();
    return covered;
}

// Returns nothing on success, or the reason why the draw must be skipped. On success the index
// buffer is bound, its read is listed for EndDraw and bound_index_count is set. A count of zero is
// no failure: the bind is still recorded, but no access is listed.
std::optional<std::string_view> Rasterizer::BindIndexBuffer(u32 first_index) {
    const u32* regs = View().regs;
    const bool is_32 = (regs[Regs::VGT_DMA_INDEX_TYPE] & 3) != 0;
    const u64 index_size = is_32 ? 4 : 2;
    // The address has 40 bits, its top 8 from the high register, and bit 0 is cleared. High 1, low
    // 0x2001 and first index 3 with 16-bit indices give 0x100002000 + 6 = 0x100002006.
    const VAddr base = (VAddr{regs[Regs::VGT_DMA_BASE_HI] & 0xFF} << 32) +
                       (regs[Regs::VGT_DMA_BASE] & ~u32{1}) + u64{first_index} * index_size;
    const u32 count = regs[Regs::VGT_NUM_INDICES];
    // A runaway count or base in the game's registers: only the indices in mapped memory are
    // bound and drawn (what lies past them is no index buffer of the game's).
    const u64 mapped = count != 0 ? MappedPrefix(base, u64{count} * index_size) : 0;
    // The division drops an index that is only partly mapped: 7 mapped bytes hold 3 indices of 16
    // bits. The clamp keeps the byte size computed from this count within 32 bits, so the cast for
    // ObtainBuffer loses nothing.
    const u32 drawable = static_cast<u32>(std::min<u64>(mapped, 0xFFFFFFFF) / index_size);
    if (count != 0 && drawable == 0) {
        LOG_LIMITED(LOG_WARNING, Render_Vulkan,
                    "Index buffer at {:#x} ({} indices) is not in mapped memory: the draw is "
                    "skipped",
                    base, count);
        return "index buffer outside mapped memory";
    }
    if (drawable < count) {
        LOG_LIMITED(LOG_WARNING, Render_Vulkan,
                    "Index buffer at {:#x} has {} of its {} indices in mapped memory: {} drawn",
                    base, drawable, count, drawable);
    }
    // The clamped count, which can be lower than the one in VGT_NUM_INDICES. Drawing with the
    // register's count would read past the mapped indices.
    bound_index_count = drawable;
    const u64 size = u64{drawable} * index_size;
    BufferCache::ObtainResult out;
    buffer_cache->ObtainBuffer(out, base, static_cast<u32>(size), false, false, true);
    // Indices no buffer holds (a mapped range past the largest window): the null buffer
    // stands in, whose 64 KiB are no indices of the game's, so nothing is drawn from them.
    if (size != 0 && out.buffer == &buffer_cache->NullBuffer()) {
        LOG_LIMITED(LOG_WARNING, Render_Vulkan,
                    "Index buffer at {:#x} ({} indices) is in no GPU buffer: the draw is skipped",
                    base, drawable);
        return "index buffer in no GPU buffer";
    }
    if (size != 0 && !buffer_accesses.Add({out.buffer, out.offset, size, false})) {
        return "more than 73 buffer accesses";
    }
    if (size != 0) {
        // Only ever raises the flag: a hazard found for another buffer of the same draw must not
        // be cleared by this one.
        bindings.needs_barrier =
            bindings.needs_barrier || runtime.ReadHazard(*out.buffer, out.offset, size);
    }
    scheduler.Sink().BindIndexBuffer({out.buffer->Handle(), out.offset,
                                      is_32 ? VK_INDEX_TYPE_UINT32 : VK_INDEX_TYPE_UINT16});
    return std::nullopt;
}

// Works in three passes: collect the mapped part of each vertex buffer, merge the parts that
// overlap or touch, then obtain one GPU buffer per merged range and point each binding into it.
// Interleaved attributes in one block of memory thus cost one lookup and one listed access.
// Returns a reason when the draw can't go on.
std::optional<std::string_view> Rasterizer::ResolveVertexBuffers(
    std::span<const std::array<u32, 4>> sharps, BindVertexBuffers2Payload& out) {
    // Must come first, since the fixed array of ranges below has room for just this many entries.
    if (sharps.size() > MaxRecordedList) {
        return "more than 32 vertex buffers";
    }
    struct Range {
        VAddr start;
        VAddr end;
        Buffer* buffer;
        u64 offset;
    };
    std::array<Range, MaxRecordedList> ranges;
    u32 num_ranges = 0;
    // Base is 40 bits, stride 14 bits from bit 16 of word 1, and word 2 counts records. Words
    // 0x2000, 0x00100001 and 100 give base 0x100002000, stride 16 and 1600 bytes. With stride 0
    // the record count is taken as the size in bytes.
    const auto describe = [](const std::array<u32, 4>& v) {
        const VAddr base = (v[0] | (u64{v[1]} << 32)) & ((u64{1} << 40) - 1);
        const u64 stride = (v[1] >> 16) & 0x3FFF;
        // 64-bit: a large stride times a large record count must not wrap.
        return std::tuple{base, stride, std::max<u64>(stride, 1) * v[2]};
    };
    for (const auto& v : sharps) {
        const auto [base, stride, size] = describe(v);
        const u64 mapped = MappedPrefix(base, size);
        if (base != 0 && mapped != 0) {
            ranges[num_ranges++] = {base, base + mapped, nullptr, 0};
        }
    }
    // The merge compares each range only with the last merged one, which is enough only when the
    // starts ascend.
    std::sort(ranges.begin(), ranges.begin() + num_ranges,
              [](const Range& a, const Range& b) { return a.start < b.start; });
    u32 merged = 0;
    for (u32 i = 0; i < num_ranges; ++i) {
        // Ends are exclusive, so equality means touching: 0x1000 to 0x1400 and 0x1400 to 0x1800
        // become 0x1000 to 0x1800. The maximum keeps a range nested in a longer one from
        // shortening it. Merging in place works because merged never runs ahead of i.
        if (merged != 0 && ranges[i].start <= ranges[merged - 1].end) {
            ranges[merged - 1].end = std::max(ranges[merged - 1].end, ranges[i].end);
        } else {
            ranges[merged++] = ranges[i];
        }
    }
    for (u32 i = 0; i < merged; ++i) {
        Range& range = ranges[i];
        const u64 size = std::min<u64>(range.end - range.start, 0xFFFFFFFF);
        BufferCache::ObtainResult result;
        buffer_cache->ObtainBuffer(result, range.start, static_cast<u32>(size), false, false, true);
        range.buffer = result.buffer;
        range.offset = result.offset;
        // The list is shared with the index buffer and the draw's other accesses, so it can fill
        // up here although there are at most 32 ranges.
        if (!buffer_accesses.Add({result.buffer, result.offset, size, false})) {
            return "more than 73 buffer accesses";
        }
        bindings.needs_barrier = bindings.needs_barrier ||
                                 runtime.ReadHazard(*result.buffer, result.offset, size);
    }
    out = {};
    out.buffer_count = out.offset_count = out.size_count = out.stride_count = sharps.size();
    for (u32 b = 0; b < sharps.size(); ++b) {
        const auto [base, stride, size] = describe(sharps[b]);
        const Range* range = nullptr;
        for (u32 i = 0; i < merged && base != 0; ++i) {
            if (base >= ranges[i].start && base < ranges[i].end) {
                range = &ranges[i];
                break;
            }
        }
        if (range) {
            out.buffers[b] = range->buffer->Handle();
            // With a range that starts at 0x1000 and sits at buffer offset 0x200, base 0x1040 gets
            // 0x40 + 0x200 = 0x240.
            out.offsets[b] = base - range->start + range->offset;
            // Cut at the range's end, so that a descriptor claiming more than is mapped doesn't
            // reach into whatever follows in the GPU buffer.
            out.sizes[b] = std::min<u64>(size, range->end - base);
        } else {
            // No base, no size or no memory there: the null buffer.
            out.buffers[b] = buffer_cache->NullBuffer().Handle();
            out.offsets[b] = 0;
            out.sizes[b] = std::min<u64>(size, BufferCache::NullBufferSize);
        }
        out.strides[b] = stride;
    }
    return std::nullopt;
}

// Hands the accesses gathered while binding to the runtime, so that hazard checks of later work
// see them. Call it once the draw or dispatch is recorded; compute selects the stage the accesses
// are tracked under.
void Rasterizer::EndDraw(bool compute) {
    const u64 stage = compute ? VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT
                              : VK_PIPELINE_STAGE_2_ALL_GRAPHICS_BIT;
    for (u32 i = 0; i < buffer_accesses.count; ++i) {
        const BufferAccess& a = buffer_accesses.entries[i];
        if (a.buffer == static_cast<Buffer*>(&buffer_cache->Stream())) {
            continue; // never written by the GPU
        }
        const u64 access = VK_ACCESS_2_SHADER_READ_BIT |
                           (a.written ? VK_ACCESS_2_SHADER_WRITE_BIT : VkAccessFlags2{0});
        runtime.TrackBufferAccess(*a.buffer, a.offset, a.size, stage, access, compute);
    }
    // Without this reset the next draw would track these accesses again and run out of entries
    // early.
    buffer_accesses.count = 0;
    // Reads through the page table: a later write to any arena waits for them.
    if (bindings.reads_by_address) {
        // Which bytes the shader reached by address is not known here, so each arena is marked as
        // read over its whole size.
        for (Buffer* const arena : buffer_cache->Arenas().Created()) {
            runtime.TrackBufferAccess(*arena, 0, arena->SizeBytes(), stage,
                                      VK_ACCESS_2_SHADER_READ_BIT, compute);
        }
        bindings.reads_by_address = false;
    }
}

// ---- Debug labels ----

namespace {

// Travels as a plain u32 through Label, the draw pipe's extra word and RecordLabel. Only Insert
// puts a colour in the payload.
enum class LabelKind : u32 { Begin = 0, End = 1, Insert = 2 };

} // namespace

// Unpacks what Label packed, so the two layouts must stay in step: for Insert four colour bytes
// and then the name, otherwise the name alone. An Insert named "HUD" has 7 bytes, 3 of them name.
void Rasterizer::LabelTask(void* context, const u8* payload, u32 size, u32 extra) {
    auto* self = static_cast<Rasterizer*>(context);
    u32 colour = 0;
    u32 name_size = size;
    if (static_cast<LabelKind>(extra) == LabelKind::Insert) {
        std::memcpy(&colour, payload, 4);
        payload += 4;
        name_size -= 4;
    }
    self->RecordLabel(extra, {reinterpret_cast<const char*>(payload), name_size}, colour);
}

void Rasterizer::RecordLabel(u32 kind, std::string_view name, u32 colour) {
    auto& d = Dispatch();
    // The entry point is null when the debug utils extension is not loaded; labels are then
    // dropped.
    if (!d.vkCmdBeginDebugUtilsLabelEXT) {
        return;
    }
    // The label lands after everything recorded so far.
    if (CommandRecorder* recorder = scheduler.Recorder()) {
        recorder->Drain();
    }
    const VkCommandBuffer cmd = scheduler.CommandBuffer();
    if (static_cast<LabelKind>(kind) == LabelKind::End) {
        d.vkCmdEndDebugUtilsLabelEXT(cmd);
        return;
    }
    // Vulkan wants a terminated string, which a view into the payload is not. The copy must live
    // until the label call below.
    const std::string text{name};
    VkDebugUtilsLabelEXT label{VK_STRUCTURE_TYPE_DEBUG_UTILS_LABEL_EXT};
    label.pLabelName = text.c_str();
    // The colour is packed as alpha, red, green, blue from the top byte down: 0x80FF0000 gives red
    // 1.0 and alpha 128 / 255, about 0.5.
    label.color[0] = static_cast<f32>((colour >> 16) & 0xFF) / 255.0f;
    label.color[1] = static_cast<f32>((colour >> 8) & 0xFF) / 255.0f;
    label.color[2] = static_cast<f32>(colour & 0xFF) / 255.0f;
    label.color[3] = static_cast<f32>(colour >> 24) / 255.0f;
    if (static_cast<LabelKind>(kind) == LabelKind::Begin) {
        d.vkCmdBeginDebugUtilsLabelEXT(cmd, &label);
    } else {
        d.vkCmdInsertDebugUtilsLabelEXT(cmd, &label);
    }
}

// Begin and End of one scope must pass the same guest value: with only one of the two settings on,
// a mixed pair would lose one half and leave the scopes unbalanced.
void Rasterizer::Label(u32 kind, std::string_view name, u32 colour, bool guest) {
    if (!(guest ? config.guest_markers : config.host_markers)) {
        return;
    }
    if (!pipe || CurrentRasterizerThread().draw_thread) {
        RecordLabel(kind, name, colour);
        return;
    }
    // From the GPU command thread: in order with the draws around it.
    std::array<u8, 260> payload;
    u32 size = 0;
    if (static_cast<LabelKind>(kind) == LabelKind::Insert) {
        std::memcpy(payload.data(), &colour, 4);
        size = 4;
    }
    const u32 name_size = static_cast<u32>(std::min<std::size_t>(name.size(), 256));
    // An empty view may have a null pointer, as the one from ScopeMarkerEnd does, and memcpy must
    // not be given one.
    if (name_size != 0) {
        std::memcpy(payload.data() + size, name.data(), name_size);
    }
    EnqueueToDrawPipe(&LabelTask, this, payload.data(), size + name_size, kind);
}

void Rasterizer::ScopeMarkerBegin(std::string_view name, bool guest) {
    Label(static_cast<u32>(LabelKind::Begin), name, 0, guest);
}

void Rasterizer::ScopeMarkerEnd(bool guest) {
    Label(static_cast<u32>(LabelKind::End), {}, 0, guest);
}

void Rasterizer::ScopedMarkerInsert(std::string_view name, u32 colour, bool guest) {
    Label(static_cast<u32>(LabelKind::Insert), name, colour, guest);
}

} // namespace Render::Vk
