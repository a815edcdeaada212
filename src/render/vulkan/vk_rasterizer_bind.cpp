// Buffer binding: one buffer resource of a stage becomes a storage-buffer descriptor write, a
// buffer offset byte of the push data and, for guest memory and the GDS, an access of the draw.
// The per-draw arrays are shared by all stages of a draw: a draw that would overflow them is
// skipped with its reason instead of ending the process.

#include <algorithm>
#include <bit>
#include <cstring>
#include "common/assert.h"
#include "common/logging/log.h"
#include "common/perf_counters.h"
#include "render/amdgpu/log_limited.h"
#include "render/amdgpu/registers.h"
#include "render/buffer_cache/buffer.h"
#include "render/buffer_cache/fault_manager.h"
#include "render/frame_trace/frame_trace.h"
#include "render/texture_cache/frame_requests.h"
#include "render/vulkan/upscaler_state.h"
#include "render/vulkan/vk_instance.h"
#include "render/vulkan/vk_rasterizer.h"
#include "render/vulkan/vk_runtime.h"
#include "shader_translator/info.h"

namespace Render::Vk {

namespace {

namespace Regs = AmdGpu::Regs;

/// Shared memory put in a buffer for one dispatch is bounded; more is the game's mistake.
constexpr u64 MaxSharedMemoryBytes = 32 << 20;

} // namespace

void PushData::SetBufferOffset(u32 index, u8 value) {
    ASSERT(index < 40);
    auto* bytes = reinterpret_cast<u8*>(this) + 16;
    bytes[index] = value;
}

u8 PushData::BufferOffset(u32 index) const {
    return reinterpret_cast<const u8*>(this)[16 + index];
}

void Rasterizer::Bindings::Reset() {
    write_count = 0;
    buffer_info_count = 0;
    image_info_count = 0;
    needs_barrier = false;
    big_buffer_bound = false;
    feedback = false;
    reads_by_address = false;
}

void Rasterizer::FillPushData(PushData& push, const u32* regs) const {
    push.buf_offsets0 = {};
    push.buf_offsets1 = {};
    push.buf_offsets2 = {};
    const u32 vte = regs[Regs::PA_CL_VTE_CNTL];
    const auto reg = [&](u32 offset, u32 enable_bit, f32 fallback) {
        return (vte >> enable_bit) & 1 ? std::bit_cast<f32>(regs[Regs::PA_CL_VPORT_XSCALE + offset])
                                       : fallback;
    };
    push.xscale = reg(0, 0, 1.0f) * hud_scale[0];
    push.xoffset = reg(1, 1, 0.0f) * hud_scale[0];
    push.yscale = reg(2, 2, 1.0f) * hud_scale[1];
    push.yoffset = reg(3, 3, 0.0f) * hud_scale[1];
    push.jitter_x = EffectTime();
    const UpscaleExchange& exchange = GetUpscaleExchange();
    push.jitter_y =
        SceneTextureLodBias(regs, exchange.scene_lod_bias.load(std::memory_order_relaxed),
                            exchange.layer_address.load(std::memory_order_relaxed),
                            exchange.render_width.load(std::memory_order_relaxed));
}

f32 SceneTextureLodBias(const u32* regs, f32 bias, u64 layer_address, u32 render_width) {
    if (bias == 0.0f || regs[Regs::DB_Z_READ_BASE] != Rasterizer::SceneDepthAddress >> 8 ||
        regs[Regs::VGT_PRIMITIVE_TYPE] == 17) { // a rect list: the game's full-screen passes
        return 0.0f;
    }
    // The scene is drawn at the render size onto its own depth, not into the upscaled layer.
    const u64 depth_pitch = (u64{regs[Regs::DB_DEPTH_SIZE] & 0x7FF} + 1) * 8;
    if (ColourTarget0Address(regs) == layer_address || depth_pitch < render_width ||
        depth_pitch >= u64{render_width} + 64) {
        return 0.0f;
    }
    return bias;
}

std::optional<std::string_view> Rasterizer::BindBuffer(const Shader::Info& info,
                                                       const Shader::BufferResource& buffer,
                                                       u32 write_index, u32 binding,
                                                       u32 buffer_index, PushData& push) {
    Bindings& b = bindings;
    if (b.buffer_info_count == b.buffer_infos.size()) {
        return "more than 320 buffer bindings";
    }
    const u64 align = std::max<u64>(instance.GetProperties().limits.minStorageBufferOffsetAlignment, 4);
    VkDescriptorBufferInfo& out = b.buffer_infos[b.buffer_info_count];
    const auto null_binding = [&] {
        out = {buffer_cache->NullBuffer().Handle(), 0, VK_WHOLE_SIZE};
    };
    const auto stream = [&](const void* bytes, u64 size) -> bool {
        if (stream_reserve_fail && stream_reserve_fail(buffer.buffer_type, size)) {
            return false;
        }
        StreamBuffer& ring = buffer_cache->Stream();
        if (!ring.Reserve(size, align, true) || ring.MappedData() == nullptr) {
            return false;
        }
        if (bytes) {
            std::memcpy(ring.MappedData() + ring.Offset(), bytes, size);
        } else {
            std::memset(ring.MappedData() + ring.Offset(), 0, size);
        }
        const u64 offset = ring.Offset();
        ring.Commit();
        out = {ring.Handle(), offset, std::max<u64>(size, 4)};
        return true;
    };
    // A dispatch that may overlap the one before it is still ordered after what a draw of
    // this barrier epoch touched; only hazards against dispatches alone are left out (and
    // counted).
    const auto note_hazard = [&](bool hazard) {
        if (!hazard) {
            return;
        }
        if (unordered.current && !runtime.non_dispatch_access_pending) {
            ++unordered.barriers_left_out;
        } else {
            b.needs_barrier = true;
        }
    };

    switch (buffer.buffer_type) {
    case Shader::BufferType::Guest: {
        const std::array<u32, 4> sharp = buffer.ReadSharp(info);
        const VAddr base = (sharp[0] | (u64{sharp[1]} << 32)) & ((u64{1} << 40) - 1);
        // 64-bit: max(stride, 1) x records does not wrap.
        const u64 size = std::max<u64>((sharp[1] >> 16) & 0x3FFF, 1) * sharp[2];
        const u64 clamped = std::min<u64>(MappedPrefix(base, size), 0xFFFFFFFF);
        if (base == 0 || size == 0 || clamped == 0) {
            // The console reads a buffer of no bytes as zeros and drops its writes. A written
            // one binds no buffer at all (the device's null descriptor does the same): the
            // shared null buffer keeps its zeros for the stages that read it, and the writes
            // of two draws to it need no ordering.
            if (buffer.is_written != 0) {
                out = {VK_NULL_HANDLE, 0, VK_WHOLE_SIZE};
            } else {
                null_binding();
            }
            break;
        }
        if (clamped != size) {
            LOG_LIMITED(LOG_ERROR, Render, "Clamped size from {} to {} for stage {:#x}", size,
                        clamped, info.pgm_hash);
        }
        if (clamped >= 0x4000000) {
            b.big_buffer_bound = true;
        }
        const bool written = buffer.is_written != 0;
        if (Trace().IsActive()) {
            TraceBuffer(info, sharp, base, clamped, written, buffer.format_may_vary != 0);
        }
        // A huge buffer the stage only reads: only the parts the draw reads are uploaded.
        const std::size_t stage_index = &buffer - info.buffers.data();
        BufferCache::ObtainResult result;
        const bool windowed = clamped >= HugeReadBinding && !written &&
                              stage_index < info.buffers.size() &&
                              BufferWindow(info, static_cast<u32>(stage_index), clamped,
                                           draw_info, window_stats, binding_windows);
        const u64 obtain_start = switches.repeat_timing ? RepeatTiming::Now() : 0;
        Buffer* const arena = windowed ? buffer_cache->GetArena(base, clamped) : nullptr;
        // The bytes from the binding's start the draw reads, and where that part begins.
        u64 touched_start = 0;
        u64 touched_end = clamped;
        if (arena) {
            for (const auto& [start, end] : binding_windows) {
                const VAddr first = base + start;
                buffer_cache->EnsureResident(*arena, first >> BufferCache::BlockBits,
                                             (base + end - 1) >> BufferCache::BlockBits);
                buffer_cache->UploadPages(*arena, first, end - start, false);
            }
            result = {arena, base - arena->CpuAddr()};
            touched_start = binding_windows.empty() ? 0 : binding_windows.front().first;
            touched_end = binding_windows.empty() ? 0 : binding_windows.back().second;
        } else {
            buffer_cache->ObtainBuffer(result, base, static_cast<u32>(clamped), written,
                                       buffer.format_may_vary != 0, true);
        }
        if (switches.repeat_timing) {
            timing.Measure(written ? RepeatTiming::BufferWritten : RepeatTiming::BufferRead,
                           obtain_start);
        }
        const u64 mis = result.offset % align;
        if (mis % 4 != 0) {
            LOG_LIMITED(LOG_WARNING, Render_Vulkan, "Buffer binding in shader {:#x} isn't dword aligned",
                        info.pgm_hash);
        }
        ASSERT(buffer_index < 40 && mis < 256);
        push.SetBufferOffset(buffer_index, static_cast<u8>(mis));
        // A windowed binding ends where its last window does: the draw reads nothing past it,
        // and the descriptor stays within the device's largest storage range far more often.
        const u64 bound = arena && !binding_windows.empty() ? touched_end : clamped;
        out = {result.buffer->Handle(), result.offset - mis, mis + bound};
        // The device binds no more than its largest storage range (128 MiB on some): the
        // shader sees the start of a larger buffer, and its reads past that come back zero.
        const u64 max_range = instance.GetProperties().limits.maxStorageBufferRange;
        if (out.range > max_range) {
            LOG_LIMITED(LOG_WARNING, Render_Vulkan,
                        "A binding of {} bytes in shader {:#x} is bound by its first {} bytes",
                        out.range, info.pgm_hash, max_range);
            out.range = max_range;
        }
        if (touched_end > touched_start) {
            const u64 offset = result.offset + touched_start;
            const u64 length = touched_end - touched_start;
            if (!buffer_accesses.Add({result.buffer, offset, length, written})) {
                return "more than 73 buffer accesses";
            }
            note_hazard(written ? runtime.WriteHazard(*result.buffer, offset, length)
                                : runtime.ReadHazard(*result.buffer, offset, length));
        }
        if (written) {
            // A texture over the bytes the shader writes is read again from them.
            const u64 mark_start = switches.repeat_timing ? RepeatTiming::Now() : 0;
            texture_cache->MarkBufferWrittenAt(base);
            if (switches.repeat_timing) {
                timing.Measure(RepeatTiming::BufferImageInvalidate, mark_start);
            }
        }
        break;
    }
    case Shader::BufferType::Flatbuf: {
        const std::vector<u32>& flat = info.CurrentSlot().flat_user_data;
        if (!stream(flat.data(), flat.size() * 4)) {
            return "no stream space for the user data";
        }
        break;
    }
    case Shader::BufferType::BdaPagetable: {
        // Read like any buffer: entries written later (pages made resident, entries repaired
        // at the frame's end) wait for the draws that read the table before.
        Buffer& table = buffer_cache->BdaTable();
        out = {table.Handle(), 0, VK_WHOLE_SIZE};
        if (!buffer_accesses.Add({&table, 0, table.SizeBytes(), false})) {
            return "more than 73 buffer accesses";
        }
        note_hazard(runtime.ReadHazard(table, 0, table.SizeBytes()));
        break;
    }
    case Shader::BufferType::FaultBuffer: {
        // Shaders mark the pages they reached that are not resident; the frame's end reads
        // the marks and makes those pages resident.
        Buffer& fault = buffer_cache->GetFaultManager().FaultBuffer();
        out = {fault.Handle(), 0, VK_WHOLE_SIZE};
        if (!buffer_accesses.Add({&fault, 0, fault.SizeBytes(), true})) {
            return "more than 73 buffer accesses";
        }
        note_hazard(runtime.WriteHazard(fault, 0, fault.SizeBytes()));
        break;
    }
    case Shader::BufferType::GdsBuffer: {
        Buffer& gds = buffer_cache->GdsBuffer();
        out = {gds.Handle(), 0, BufferCache::GdsBufferSize};
        const bool written = buffer.is_written != 0;
        if (!buffer_accesses.Add({&gds, 0, BufferCache::GdsBufferSize, written})) {
            return "more than 73 buffer accesses";
        }
        note_hazard(written ? runtime.WriteHazard(gds, 0, BufferCache::GdsBufferSize)
                           : runtime.ReadHazard(gds, 0, BufferCache::GdsBufferSize));
        break;
    }
    case Shader::BufferType::SharedMemory: {
        const u32* compute = View().compute;
        const u64 groups = u64{compute[Regs::COMPUTE_DIM_X - Regs::ComputeBase]} *
                           compute[Regs::COMPUTE_DIM_Y - Regs::ComputeBase] *
                           compute[Regs::COMPUTE_DIM_Z - Regs::ComputeBase];
        const u64 lds = (compute[Regs::COMPUTE_PGM_RSRC2 - Regs::ComputeBase] >> 15) & 0x1FF;
        const u64 bytes = groups * lds * 512;
        if (bytes > MaxSharedMemoryBytes) {
            return "shared memory in a buffer past 32 MiB";
        }
        Common::Perf::ThreadCounters& counters = Common::Perf::CurrentThreadCounters();
        counters.Add(Common::Perf::Counter::SharedMemoryDispatches);
        counters.Add(Common::Perf::Counter::SharedMemoryClearedBytes, bytes);
        if (!stream(nullptr, bytes)) {
            return "no stream space for shared memory";
        }
        break;
    }
    case Shader::BufferType::ClipPlanes: {
        const u32* regs = View().regs;
        if ((regs[Regs::PA_CL_CLIP_CNTL] & 0x3F) == 0) {
            null_binding();
            break;
        }
        if (!stream(&regs[Regs::PA_CL_UCP_0_X], 96)) {
            return "no stream space for the clip planes";
        }
        break;
    }
    default:
        UNREACHABLE_MSG("Unexpected buffer type {}", static_cast<u32>(buffer.buffer_type));
    }
    ++b.buffer_info_count;
    if (b.descriptor_writes.size() <= write_index) {
        b.descriptor_writes.resize(write_index + 1, {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET});
    }
    VkWriteDescriptorSet& write = b.descriptor_writes[write_index];
    write = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    write.dstBinding = binding;
    write.descriptorCount = 1;
    write.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    write.pBufferInfo = &out;
    b.write_count = std::max(b.write_count, write_index + 1);
    return std::nullopt;
}

} // namespace Render::Vk
