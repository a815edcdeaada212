/*
 * Turns the command list of a copy dispatch into buffer-to-buffer regions grouped into batches.
 * The three descriptors are decoded and checked first, then the commands are read from guest
 * memory and each one is bounded by its buffers. One pass in command order then merges
 * neighbouring regions while both address spans stay small enough, and a last pass makes the
 * offsets relative to their batch. Region offsets therefore change meaning on the way: from the
 * buffer's base at first, from the batch's start on return.
 */
#include "render/vulkan/vk_shader_hle.h"

#include <algorithm>
#include <fmt/format.h>
#include "render/amdgpu/guest_memory.h"

namespace Render::Vk {
namespace {

struct Sharp {
    VAddr base;
    u32 stride;
    u64 size; ///< bytes the descriptor covers
};

Sharp Decode(const std::array<u32, 4>& words) {
    Sharp sharp;
    // The base address is 40 bits wide: word 0 holds the low 32 and the low byte of word 1 the
    // rest. The widening to 64 bits must come before the shift by 32.
    sharp.base = (u64{words[1] & 0xFF} << 32) | words[0];
    sharp.stride = (words[1] >> 16) & 0x3FFF;
    // Records are elements of stride bytes, or bytes when the stride is 0.
    sharp.size = u64{words[2]} * std::max<u32>(sharp.stride, 1);
    return sharp;
}

// A half-open range [low, high) of byte offsets from a buffer's base. Fits tests the range as it
// would be after Add, gaps between regions included.
struct Span {
    u64 low, high;
    bool Fits(u64 start, u64 size) const {
        return std::max(high, start + size) - std::min(low, start) <= HleCopyBatchSpan;
    }
    void Add(u64 start, u64 size) {
        low = std::min(low, start);
        high = std::max(high, start + size);
    }
};

} // namespace

bool PlanHleCopy(std::span<const std::array<u32, 4>, 3> sharps, u32 groups_x,
                 AmdGpu::GuestMemory& memory, HleCopyPlan& plan, std::string& reason) {
    // Cleared before any check, so every early return leaves no regions or batches of the previous
    // dispatch; the vectors keep their capacity.
    plan.regions.clear();
    plan.batches.clear();
    const Sharp commands = Decode(sharps[0]);
    const Sharp src = Decode(sharps[1]);
    const Sharp dst = Decode(sharps[2]);
    if (commands.stride != 12 || src.stride != dst.stride || src.stride == 0) {
        reason = fmt::format("copy shader strides {} {} {}", commands.stride, src.stride,
                             dst.stride);
        return false;
    }
    const u64 count = groups_x;
    // Each group consumes one command of three words. A list of 100 records covers 1200 bytes, so
    // 100 groups pass and 101 are refused.
    if (count * 12 > commands.size) {
        reason = fmt::format("copy shader runs {} commands of a list of {}", count,
                             commands.size / 12);
        return false;
    }
    // Must return before the batching below, whose final close_batch runs unconditionally and
    // would add an empty batch.
    if (count == 0) {
        return true;
    }
    plan.command_words.resize(count * 3);
    if (!memory.Read(commands.base, plan.command_words.data(), count * 12)) {
        reason = fmt::format("copy shader commands at {:#x} are not mapped", commands.base);
        return false;
    }
    const u64 stride = src.stride;
    plan.regions.reserve(count);
    for (u64 j = 0; j < count; ++j) {
        // Words are destination index, source index and element count minus one. With stride 16,
        // the words 2, 10, 3 give destination offset 32, source offset 160 and a size of 64 bytes.
        const u64 dst_index = plan.command_words[j * 3];
        const u64 src_index = plan.command_words[j * 3 + 1];
        const u64 elements = u64{plan.command_words[j * 3 + 2]} + 1;
        // 64-bit products of 32-bit values cannot wrap; each range must lie in its buffer.
        const HleCopyRegion region{src_index * stride, dst_index * stride, elements * stride};
        if (region.src_offset + region.size > src.size ||
            region.dst_offset + region.size > dst.size) {
            reason = fmt::format("copy shader command {} leaves its buffers", j);
            plan.regions.clear();
            return false;
        }
        plan.regions.push_back(region);
    }
    Span src_span{}, dst_span{};
    u32 first = 0;
    const auto close_batch = [&](u32 end) {
        plan.batches.push_back({src.base + src_span.low, src_span.high - src_span.low,
                                dst.base + dst_span.low, dst_span.high - dst_span.low, first,
                                end - first});
    };
    for (u32 j = 0; j < plan.regions.size(); ++j) {
        const HleCopyRegion& r = plan.regions[j];
        // The first region sets both spans outright; adding it to zeroed spans would stretch them
        // down to offset 0.
        if (j == first) {
            src_span = {r.src_offset, r.src_offset + r.size};
            dst_span = {r.dst_offset, r.dst_offset + r.size};
            continue;
        }
        if (src_span.Fits(r.src_offset, r.size) && dst_span.Fits(r.dst_offset, r.size)) {
            src_span.Add(r.src_offset, r.size);
            dst_span.Add(r.dst_offset, r.size);
            continue;
        }
        // Region j does not fit, so the batch ends before it and j opens the next one. Batches
        // thus hold consecutive regions and keep the command order.
        close_batch(j);
        first = j;
        src_span = {r.src_offset, r.src_offset + r.size};
        dst_span = {r.dst_offset, r.dst_offset + r.size};
    }
    close_batch(static_cast<u32>(plan.regions.size()));
    // Offsets from the start of each batch's ranges.
    for (const HleCopyBatch& batch : plan.batches) {
        // Subtracting the base gives back the span's low end: if a batch starts at offset 4096, a
        // region at 4160 becomes 64.
        const u64 src_low = batch.src_address - src.base;
        const u64 dst_low = batch.dst_address - dst.base;
        for (u32 k = 0; k < batch.region_count; ++k) {
            HleCopyRegion& r = plan.regions[batch.first_region + k];
            r.src_offset -= src_low;
            r.dst_offset -= dst_low;
        }
    }
    return true;
}

} // namespace Render::Vk
