// Buffer windows of a draw: for a huge buffer that a vertex stage only reads, the parts the
// draw can reach, from the shader's address expressions evaluated over the draw's vertex and
// instance ranges with values the CPU knows (constants, draw parameters, user data and guest
// memory the GPU has not written). Runs on the thread that binds the draw's resources.

#include <algorithm>
#include <vector>
#include "common/logging/log.h"
#include "common/perf_counters.h"
#include "render/amdgpu/registers.h"
#include "render/vulkan/vk_rasterizer.h"
#include "shader_translator/frontend/buffer_address.h"
#include "shader_translator/info.h"

namespace Render::Vk {

namespace {

namespace Regs = AmdGpu::Regs;
using Stats = Rasterizer::BufferWindowStats;

// Turns a draw and one vertex-stage buffer into the byte ranges to bind instead of the whole
// buffer. BufferWindow drives it: it filters out draws it cannot handle, finds the binding's
// address expression, gets the vertex range (from IndexRange when indexed), evaluates the accesses
// instance by instance and merges the results. DrawInfo keeps the index range between calls, so
// the buffers of one draw share a single scan. A false result leaves the window list empty and
// counts the reason; ReportBufferWindows logs the counters in window_stats and zeroes them.
constexpr u64 AddressLimit = u64{1} << 40;
constexpr u32 MaxIndexCount = 0x100000;
constexpr u32 MaxInstances = 4096;

/// Why the memory reader last failed.
enum class ReadFailure : u8 { None = 0, GpuWritten = 1, OutsideBuffer = 2 };

/// Point, line and triangle lists and strips: every vertex of the range is one the shader runs.
bool IsSimplePrimitive(u32 type) {
    return type == 1 || type == 2 || type == 3 || type == 4 || type == 6;
}

} // namespace

// Packs the lowest index into the low 32 bits and the highest into the high 32 bits. The flag is
// false when the list is empty, too long, past the address limit, GPU-written or unreadable. The
// vertex offset is not included; BufferWindow adds it.
std::pair<u64, bool> Rasterizer::IndexRange(DrawInfo& draw) {
    const u32* regs = View().regs;
    const u32 count = regs[Regs::VGT_NUM_INDICES];
    if (count == 0 || count > MaxIndexCount) {
        return {0, false};
    }
    const bool wide = (regs[Regs::VGT_DMA_INDEX_TYPE] & 3) != 0;
    const u64 index_size = wide ? 4 : 2;
    // With a high part of 0x12, a low part of 0x34000001 and first_index 10, 16-bit indices start
    // at 0x1234000000 + 20 = 0x1234000014.
    const VAddr address = (VAddr{regs[Regs::VGT_DMA_BASE_HI] & 0xFF} << 32) +
                          (regs[Regs::VGT_DMA_BASE] & ~u32{1}) + u64{draw.first_index} * index_size;
    const u64 bytes = u64{count} * index_size;
    // The first test keeps the subtraction from wrapping. A list the GPU has written is refused
    // because the CPU's bytes may be stale.
    if (address >= AddressLimit || AddressLimit - address < bytes ||
        buffer_cache->IsRangeGpuModified(address, bytes)) {
        return {0, false};
    }
    thread_local std::vector<u8> copy;
    copy.resize(bytes);
    if (!ReadGuestMemory(address, copy.data(), bytes)) {
        return {0, false};
    }
    const bool restart = (regs[Regs::VGT_MULTI_PRIM_IB_RESET_EN] & 1) != 0;
    const auto range = IndexRangeOf(copy.data(), count, wide, restart);
    if (!range) {
        return {0, false};
    }
    return {u64{range->first} | (u64{range->second} << 32), true};
}

// A single access that cannot be bounded, in a single instance, gives up on the whole buffer: a
// window list that leaves out a read would let the shader reach data that is not bound.
bool Rasterizer::BufferWindow(const Shader::Info& shader, u32 buffer_index, u64 size,
                              DrawInfo& draw, BufferWindowStats& stats, BufferWindows& windows) {
    windows.clear();
    auto& counts = stats.counts;
    const u32* regs = View().regs;
    const u32 primitive = regs[Regs::VGT_PRIMITIVE_TYPE];
    if (!switches.buffer_windows || !draw.active || shader.l_stage != Shader::SwStage::Vertex ||
        !IsSimplePrimitive(primitive)) {
        ++counts[Stats::NotApplicable];
        return false;
    }
    const std::vector<Shader::BufferAddressExpr>* bounds =
        pipeline_cache ? pipeline_cache->GetBufferBounds(ViewRegisters(), shader,
                                                         CurrentRasterizerThread().draw_thread)
                       : nullptr;
    const Shader::BufferAddressExpr* expr = nullptr;
    if (bounds) {
        for (const Shader::BufferAddressExpr& e : *bounds) {
            if (e.binding == buffer_index) {
                expr = &e;
                break;
            }
        }
    }
    if (!expr) {
        ++counts[Stats::NotBounded];
        return false;
    }
    const u32 instances = std::max<u32>(regs[Regs::VGT_NUM_INSTANCES], 1);
    const u32 vertices = regs[Regs::VGT_NUM_INDICES];
    if (instances > MaxInstances || vertices == 0) {
        ++counts[Stats::NotApplicable];
        return false;
    }

    // The vertex range the draw runs the shader over.
    u64 first_vertex = draw.vertex_offset;
    // The vertex count is not zero here, so the subtraction cannot wrap: offset 100 with 6
    // vertices gives 100 to 105.
    u64 last_vertex = u64{draw.vertex_offset} + vertices - 1;
    if (draw.indexed) {
        if (!draw.index_range_known) {
            const auto [range, found] = IndexRange(draw);
            // Set on failure too, so the draw's other buffers do not repeat a failed scan.
            draw.index_range_known = true;
            draw.index_range_valid = found;
            draw.index_range = found ? range : 0;
        }
        if (draw.index_range_valid) {
            // Indices 3 to 17 are packed as 0x1100000003; with a vertex offset of 100 they become
            // vertices 103 to 117.
            first_vertex = (draw.index_range & 0xFFFFFFFF) + draw.vertex_offset;
            last_vertex = (draw.index_range >> 32) + draw.vertex_offset;
        } else if ((regs[Regs::VGT_DMA_INDEX_TYPE] & 3) != 0) {
            // Unknown 32-bit indices could name almost any vertex, so no useful range is left.
            ++counts[Stats::WideIndices];
            return false;
        } else {
            // A 16-bit index cannot exceed 0xFFFF, so the full span of 65,536 vertices still
            // covers the draw.
            ++counts[Stats::ShortIndexRange];
            first_vertex = draw.vertex_offset;
            last_vertex = u64{0xFFFF} + draw.vertex_offset;
        }
    }

    // Values the addresses load: a dword of the flattened user data, or guest memory of a
    // buffer the GPU has not written.
    const std::span<const u32> flat = shader.CurrentSlot().flat_user_data;
    ReadFailure failure = ReadFailure::None;
    const auto reader = [&](u32 buffer, u64 offset, u32 bytes, u32& value) -> bool {
        // Assumed until a branch below finds otherwise, so the early returns need not set it.
        failure = ReadFailure::OutsideBuffer;
        if (buffer >= shader.buffers.size() || bytes == 0 || bytes > 4) {
            return false;
        }
        const Shader::BufferResource& resource = shader.buffers[buffer];
        if (resource.buffer_type == Shader::BufferType::Flatbuf) {
            if (offset % 4 != 0 || bytes != 4 || offset / 4 >= flat.size()) {
                return false;
            }
            value = flat[offset / 4];
            failure = ReadFailure::None;
            return true;
        }
        if (resource.buffer_type != Shader::BufferType::Guest) {
            return false;
        }
        const std::array<u32, 4> sharp = resource.ReadSharp(shader);
        const VAddr base = (sharp[0] | (u64{sharp[1]} << 32)) & (AddressLimit - 1);
        // A stride of 0 counts as 1, which makes the record count a size in bytes. Stride 16 with
        // 100 records gives 1600 bytes: a 4-byte read fits at offset 1596 but not at 1600.
        const u64 buffer_size = std::max<u64>((sharp[1] >> 16) & 0x3FFF, 1) * sharp[2];
        if (base == 0 || offset > buffer_size || buffer_size - offset < bytes ||
            base + offset + bytes > AddressLimit) {
            return false;
        }
        const VAddr address = base + offset;
        if (buffer_cache->IsRangeGpuModified(address, bytes)) {
            failure = ReadFailure::GpuWritten;
            return false;
        }
        // Reads of fewer than 4 bytes fill only the low bytes, so the rest must start at zero.
        value = 0;
        if (!ReadGuestMemory(address, &value, bytes)) {
            return false;
        }
        failure = ReadFailure::None;
        return true;
    };
    Shader::BufferAddressContext context;
    context.first_vertex = first_vertex;
    context.last_vertex = last_vertex;
    context.base_vertex = draw.vertex_offset;
    context.base_instance = draw.instance_offset;
    context.user_data = shader.CurrentSlot().user_data;
    context.reader = std::ref(reader);

    for (u32 i = 0; i < instances; ++i) {
        context.instance = u64{i} + draw.instance_offset;
        u64 lo = ~u64{0};
        u64 hi = 0;
        for (const Shader::BufferAccess& access : expr->accesses) {
            Shader::ValueRange range;
            failure = ReadFailure::None;
            expr->Evaluate(context, access.root, range);
            if (!range.determinate || range.hi < range.lo) {
                switch (failure) {
                case ReadFailure::GpuWritten:
                    ++counts[Stats::GpuWritten];
                    break;
                case ReadFailure::OutsideBuffer:
                    ++counts[Stats::OutsideBuffer];
                    break;
                default:
                    ++counts[Stats::NotBoundable];
                    break;
                }
                // Instances before this one may have added windows; a partial list would miss the
                // reads of the rest.
                windows.clear();
                return false;
            }
            // Offsets past 2^40 cannot be in a binding: saturate rather than wrap.
            const auto scaled = [](u64 value, u64 scale) {
                // With a scale of 16 the largest value still multiplied is 2^36; one more gives
                // AddressLimit.
                return value > (AddressLimit / std::max<u64>(scale, 1)) ? AddressLimit
                                                                          : value * scale;
            };
            lo = std::min(lo, scaled(range.lo, access.element_size));
            // The high value is the last element's index, so the access size is added to reach its
            // end: elements 10 to 20 of 16 bytes with a 12-byte access give bytes 160 to 332.
            hi = std::max(hi, scaled(range.hi, access.element_size) + access.size);
        }
        AddInstanceWindow(lo, hi, size, windows);
    }
    MergeBufferWindows(windows);
    ++counts[Stats::Bound];
    counts[Stats::Ranges] += windows.size();
    for (const auto& [start, end] : windows) {
        counts[Stats::Bytes] += end - start;
    }
    return true;
}

void Rasterizer::ReportBufferWindows() {
    auto& c = window_stats.counts;
    // ShortIndexRange, Ranges and Bytes are left out because BufferWindow raises them only in
    // calls that also raise one of these.
    const bool any = c[Stats::Bound] != 0 || c[Stats::NotBounded] != 0 ||
                     c[Stats::NotApplicable] != 0 || c[Stats::WideIndices] != 0 ||
                     c[Stats::GpuWritten] != 0 || c[Stats::OutsideBuffer] != 0 ||
                     c[Stats::NotBoundable] != 0;
    if (any) {
        const double bound = static_cast<double>(std::max<u64>(c[Stats::Bound], 1));
        LOG_INFO(Render_Vulkan,
                 "Buffer windows: {} huge read bindings bound by the parts read ({:.1f} ranges, "
                 "{:.1f} KB on average; {} of them by the 16-bit index range as the index buffer "
                 "was GPU-written or too big); whole: {} shader not bounded, {} not a draw it "
                 "applies to, {} 32-bit index buffer GPU-written or too big, {} values in "
                 "GPU-written memory, {} values outside their buffer, {} not boundable",
                 c[Stats::Bound], static_cast<double>(c[Stats::Ranges]) / bound,
                 static_cast<double>(c[Stats::Bytes]) / 1024.0 / bound, c[Stats::ShortIndexRange],
                 c[Stats::NotBounded], c[Stats::NotApplicable], c[Stats::WideIndices],
                 c[Stats::GpuWritten], c[Stats::OutsideBuffer], c[Stats::NotBoundable]);
    }
    c.fill(0);
}

} // namespace Render::Vk
