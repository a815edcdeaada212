// The runtime: access tracking and barrier batching, then the transfers between buffers and
// between buffers and images.

#include "render/vulkan/vk_runtime.h"

#include <algorithm>
#include <mutex>
#include <vulkan/vulkan_format_traits.hpp>
#include "common/assert.h"
#include "common/env_switch.h"
#include "common/logging/log.h"
#include "common/perf_counters.h"
#include "common/thread.h"
#include "render/buffer_cache/buffer.h"
#include "render/texture_cache/blit_helper.h"
#include "render/texture_cache/image.h"
#include "render/amdgpu/log_limited.h"
#include "render/vulkan/liverpool_to_vk.h"
#include "render/vulkan/vk_instance.h"
#include "render/vulkan/vk_platform.h"
#include "render/vulkan/vk_scheduler.h"

namespace Render::Vk {

namespace {

// GENERAL counts as a feedback layout, so CountFlush books a pass ended by any transition into or
// out of GENERAL under feedback.
bool IsFeedbackLayout(VkImageLayout layout) {
    return layout == VK_IMAGE_LAYOUT_GENERAL ||
           layout == VK_IMAGE_LAYOUT_ATTACHMENT_FEEDBACK_LOOP_OPTIMAL_EXT;
}

// CountFlush asks this after IsFeedbackLayout, so a depth image moving between GENERAL and one of
// these layouts is counted as feedback, not as depth.
bool IsDepthLayout(VkImageLayout layout) {
    switch (layout) {
    case VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL:
    case VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL:
    case VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_STENCIL_ATTACHMENT_OPTIMAL:
    case VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_STENCIL_READ_ONLY_OPTIMAL:
    case VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL:
    case VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_OPTIMAL:
        return true;
    default:
        return false;
    }
}

// Flag masks as the bindings spell them, "None" when empty.
std::string AccessText(u64 mask) {
    return mask ? vk::to_string(vk::AccessFlags2(mask)) : "None";
}

std::string StageText(u64 mask) {
    return mask ? vk::to_string(vk::PipelineStageFlags2(mask)) : "None";
}

std::string LayoutText(u32 layout) {
    return vk::to_string(static_cast<vk::ImageLayout>(layout));
}

/// Entries sorted by count, highest first, ties by the larger key.
template <typename Key>
std::vector<std::pair<Key, u64>> Ranked(const std::map<Key, u64>& tally) {
    // Keys are unique, so no two entries compare equal and the same tallies come out in the same
    // order: {a: 2, b: 5, c: 2} gives b, c, a.
    std::vector<std::pair<Key, u64>> list(tally.begin(), tally.end());
    std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
        return a.second != b.second ? a.second > b.second : a.first > b.first;
    });
    return list;
}

// Guards `statistics`, which is shared by all runtimes and threads; CountFlush holds it while
// counting and while writing out.
std::mutex statistics_mutex;
BarrierStatistics statistics;

} // namespace

// Each thread has its own counters, so increments need no lock and a caller sees only the counts
// of its own thread.
RuntimeCounters& ThreadRuntimeCounters() {
    thread_local RuntimeCounters counters;
    return counters;
}

// Zero marks an undefined format: BufferImageCopySpan then returns 0, which makes ClampImageCopies
// drop the region.
u32 FormatBlockBytes(VkFormat format) {
    return format == VK_FORMAT_UNDEFINED ? 0 : vk::blockSize(static_cast<vk::Format>(format));
}

// Neither value is ever zero, because BufferImageCopySpan divides by both.
std::array<u32, 2> FormatBlockExtent(VkFormat format) {
    if (format == VK_FORMAT_UNDEFINED) {
        return {1, 1};
    }
    const auto extent = vk::blockExtent(static_cast<vk::Format>(format));
    return {std::max<u32>(extent[0], 1), std::max<u32>(extent[1], 1)};
}

// Gives the bytes from the start of the region's first row to the end of its last. Every row but
// the last is charged the full row pitch, the last just its own width. With 8-byte blocks of 4x4
// texels, a tightly packed 10x10 region of two layers has 3 blocks per row: `rows` is 2 + 3 * 1 =
// 5, and the result is 8 * (3 + 3 * 5) = 144.
u64 BufferImageCopySpan(const VkBufferImageCopy& region, VkFormat format) {
    const u64 block_bytes = FormatBlockBytes(format);
    if (block_bytes == 0) {
        return 0;
    }
    const auto [bw32, bh32] = FormatBlockExtent(format);
    const u64 bw = bw32, bh = bh32;
    const u64 width = region.imageExtent.width, height = region.imageExtent.height;
    // Zero in either field means tightly packed in Vulkan, so the extent takes its place.
    const u64 row_length = region.bufferRowLength ? region.bufferRowLength : width;
    const u64 image_height = region.bufferImageHeight ? region.bufferImageHeight : height;
    const u64 slices = u64{region.imageSubresource.layerCount} * region.imageExtent.depth;
    // Has to come before `rows`, where a height or slice count of zero would make the unsigned
    // subtractions wrap.
    if (width == 0 || height == 0 || slices == 0) {
        return 0;
    }
    // Rows and slices are whole blocks apart, as the copy addresses them: a row length that
    // ends in a partial block still takes the whole block.
    const u64 rows = (height + bh - 1) / bh - 1 + (image_height + bh - 1) / bh * (slices - 1);
    return block_bytes * ((width + bw - 1) / bw + (row_length + bw - 1) / bw * rows);
}

// A flush adds one to `barriers` but one per image barrier to `images`: with three image barriers,
// the tallies grow by 1 and by 3.
void BarrierStatistics::Count(bool ending_pass, u64 access, u64 stages,
                              std::span<const VkImageMemoryBarrier2> list) {
    ++barriers[{ending_pass, access, stages, !list.empty()}];
    for (const auto& b : list) {
        ++images[{ending_pass, static_cast<u32>(b.oldLayout), static_cast<u32>(b.newLayout),
                  b.srcAccessMask, b.dstAccessMask}];
    }
}

// Logs the ten most frequent entries of each tally and starts it anew, so the numbers cover the
// time since the last report. The caller holds statistics_mutex.
void BarrierStatistics::WriteOut(u64 now_ns) {
    const bool first = !written_once;
    written_once = true;
    const bool log = Common::Log::IsEnabled(Common::Log::Class::Render_Vulkan,
                                            Common::Log::Level::Info);
    // The first call reports at once; after that a difference above WriteInterval - 1 means that
    // at least WriteInterval has passed.
    if (first || now_ns - images_written > WriteInterval - 1) {
        images_written = now_ns;
        const auto list = Ranked(images);
        for (std::size_t i = 0; log && i < std::min<std::size_t>(list.size(), 10); ++i) {
            const auto& [key, count] = list[i];
            const auto& [ending, old_layout, new_layout, src, dst] = key;
            LOG_INFO(Render_Vulkan, "Image barriers: {} {} pass, {} -> {}, {} -> {}", count,
                     ending ? "ending a" : "outside a", LayoutText(old_layout),
                     LayoutText(new_layout), AccessText(src), AccessText(dst));
        }
        // Cleared even when logging is off, so that the tally does not keep collecting keys nobody
        // reads.
        images.clear();
    }
    if (first || now_ns - barriers_written > WriteInterval - 1) {
        barriers_written = now_ns;
        const auto list = Ranked(barriers);
        for (std::size_t i = 0; log && i < std::min<std::size_t>(list.size(), 10); ++i) {
            const auto& [key, count] = list[i];
            const auto& [ending, access, stages, has_images] = key;
            LOG_INFO(Render_Vulkan, "Barriers: {} {} pass, writes {}, stages {}{}", count,
                     ending ? "ending a" : "outside a", AccessText(access), StageText(stages),
                     has_images ? ", with image barriers" : "");
        }
        barriers.clear();
    }
}

Runtime::Runtime(const Instance& instance_, Scheduler& scheduler_)
    : Runtime{instance_, scheduler_, std::make_unique<BlitHelper>(instance_, scheduler_)} {}

Runtime::Runtime(const Instance& instance_, Scheduler& scheduler_,
                 std::unique_ptr<BlitHelper> blit_helper_)
    : instance{instance_}, scheduler{scheduler_}, blit_helper{std::move(blit_helper_)},
      staging_pool{instance_, scheduler_} {
    // SetBackingSamples calls through this pointer without a test of its own.
    ASSERT(blit_helper);
    memory_barrier.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER_2;
    // The destination half is set once and stays, as FlushBarriers resets only the source masks.
    // Because it covers all later commands and memory accesses, tracking has to remember just what
    // was done, not what comes next.
    memory_barrier.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    memory_barrier.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
}

Runtime::~Runtime() = default;

u64 Runtime::CurrentSerial() const {
    return scheduler.CommandBufferSerial();
}

// Notes an access so that a later one to an overlapping range can find it. Call it after the
// FlushBarriers that the same access needed: a flush empties the pending masks and moves the epoch
// on, so a range added before it would no longer count as a hazard.
void Runtime::TrackBufferAccess(Buffer& buffer, u64 offset, u64 size, u64 stage, u64 access,
                                bool from_dispatch) {
    // The stages of reads are merged too, but only the access bits of writes: a write after a read
    // needs just an execution dependency, while written data must also be made available. This
    // precedes the memo's early return because a memo entry does not hold the stage.
    memory_barrier.srcStageMask |= stage;
    memory_barrier.srcAccessMask |= access & WriteAccessMask;
    if (!from_dispatch) {
        non_dispatch_access_pending = true;
    }
    const u32 low = static_cast<u32>(access);
    const bool read = (low & ReadAccessMask) != 0;
    const bool write = (low & WriteAccessMask) != 0;
    const u64 serial = CurrentSerial();
    // Picks one of 64 memo slots. Accesses that share a slot merely replace each other, which
    // costs a repeated Add, since the whole entry is compared.
    const u32 slot = ((static_cast<u32>(offset ^ reinterpret_cast<uintptr_t>(&buffer)) >> 4) ^
                      (static_cast<u32>(size) << 3)) &
                     63;
    // Epoch and serial belong to the entry, so after a flush or in a new command buffer the same
    // range enters the trackers again with its new stamp.
    const AccessMemo entry{&buffer, offset, size, barrier_epoch, serial, read, write};
    if (access_memo[slot] == entry) {
        return;
    }
    access_memo[slot] = entry;
    const u64 end = offset + size;
    if (write) {
        buffer.WriteTracker().Add(offset, end, barrier_epoch);
    }
    if (read) {
        buffer.ReadTracker().Add(offset, end, barrier_epoch);
    }
    // Stamped with the command buffer's serial, not the epoch: a barrier does not undo a use, and
    // CopyBufferFast asks for any use earlier in the command buffer.
    buffer.UseTracker().Add(offset, end, serial);
}

// A read conflicts only with writes tracked since the last flush; an earlier write is already
// covered by that flush's barrier.
bool Runtime::ReadHazard(Buffer& buffer, u64 offset, u64 size) {
    return buffer.WriteTracker().Overlaps(offset, offset + size, barrier_epoch);
}

// A write conflicts with earlier reads as well, which might otherwise see the new bytes.
bool Runtime::WriteHazard(Buffer& buffer, u64 offset, u64 size) {
    return buffer.WriteTracker().Overlaps(offset, offset + size, barrier_epoch) ||
           buffer.ReadTracker().Overlaps(offset, offset + size, barrier_epoch);
}

// Queues the barriers the image needs and returns whether any were added. Nothing is recorded yet:
// a caller that gets true has to call FlushBarriers before the command that uses the image.
bool Runtime::TransitionImage(Image& image, VkImageLayout layout, u64 stage, u64 access,
                              std::optional<SubresourceRange> range) {
    TransitionMemo& memo = image.backing->transition_memo;
    const std::size_t before = image_barriers.size();
    // A repeat of the last transition is answered here without calling Transit. has_range is
    // compared because a whole-image transition stores a default range, which alone could be
    // mistaken for a real one.
    if (memo.valid && memo.layout == static_cast<u32>(layout) && memo.access == access &&
        memo.stage == stage && memo.has_range == range.has_value() &&
        (!range || memo.range == *range)) {
        return false;
    }
    image.Transit(image_barriers, layout, access, stage, range);
    memo.layout = layout;
    memo.access = access;
    memo.stage = stage;
    memo.range = range.value_or(SubresourceRange{});
    memo.has_range = range.has_value();
    // Accesses in ImageMemoBreakerMask are not remembered, so repeating one goes through Transit
    // again even when the layout stays the same.
    memo.valid = (access & ImageMemoBreakerMask) == 0;
    return image_barriers.size() != before;
}

// Records all pending barriers as one command and opens a new epoch, with which the ranges tracked
// so far stop being hazards. With nothing pending it returns early and leaves an active render
// pass open.
void Runtime::FlushBarriers() {
    // The stage mask is tested, not the access mask, so that reads alone still lead to a barrier
    // for their execution dependency.
    const bool has_memory = memory_barrier.srcStageMask != 0;
    if (!has_memory && image_barriers.empty()) {
        return;
    }
    // Has to be asked before EndRendering closes the pass.
    const bool ending_pass = scheduler.IsRendering() && scheduler.RenderingCount() != 0;
    CountFlush(ending_pass);
    scheduler.EndRendering();
    const VkDependencyInfo dependency{VK_STRUCTURE_TYPE_DEPENDENCY_INFO,
                                      nullptr,
                                      0,
                                      has_memory ? 1u : 0u,
                                      has_memory ? &memory_barrier : nullptr,
                                      0,
                                      nullptr,
                                      static_cast<u32>(image_barriers.size()),
                                      image_barriers.empty() ? nullptr : image_barriers.data()};
    scheduler.Sink().PipelineBarrier2(dependency);
    ++ThreadRuntimeCounters().barriers;
    Common::Perf::CurrentThreadCounters().Add(Common::Perf::Counter::Barriers);
    // The list and the source masks are emptied together; anything left would go into the next
    // barrier again, though this one has covered it.
    image_barriers.clear();
    memory_barrier.srcStageMask = 0;
    memory_barrier.srcAccessMask = 0;
    // A separate load and store is enough as long as a single thread advances the epoch. The
    // release order lets a thread that acquires the new value see what was written before it.
    barrier_epoch.store(barrier_epoch.load(std::memory_order_relaxed) + 1,
                        std::memory_order_release);
    non_dispatch_access_pending = false;
}

// Reads image_barriers and the source masks, so it has to run before FlushBarriers empties them.
void Runtime::CountFlush(bool ending_pass) {
    if (ending_pass) {
        auto& counters = ThreadRuntimeCounters();
        const auto any = [this](auto test) {
            return std::any_of(image_barriers.begin(), image_barriers.end(), test);
        };
        // The first match decides, so a flush with both a depth and a colour transition counts as
        // depth, and the four counters of this chain add up to the number of passes ended.
        if (image_barriers.empty()) {
            ++counters.passes_ended_by_buffer_barriers;
        } else if (any([](const auto& b) {
                       return IsFeedbackLayout(b.oldLayout) || IsFeedbackLayout(b.newLayout);
                   })) {
            ++counters.passes_ended_by_feedback_barriers;
        } else if (any([](const auto& b) {
                       return IsDepthLayout(b.oldLayout) || IsDepthLayout(b.newLayout);
                   })) {
            ++counters.passes_ended_by_depth_barriers;
        } else {
            ++counters.passes_ended_by_colour_barriers;
        }
        // Counted on top of the chain above, when at least one image barrier keeps its layout and
        // only orders accesses.
        if (any([](const auto& b) { return b.oldLayout == b.newLayout; })) {
            ++counters.passes_ended_by_access_only_barriers;
        }
    }
    // The switch is read once, by the first flush to get here; changing the variable later has no
    // effect.
    static const bool enabled = Common::IsEnvSwitchOn("VANTOR_PASS_STATS", true);
    if (!enabled) {
        return;
    }
    std::scoped_lock lock{statistics_mutex};
    statistics.Count(ending_pass, memory_barrier.srcAccessMask, memory_barrier.srcStageMask,
                     std::span<const VkImageMemoryBarrier2>{image_barriers.data(),
                                                            image_barriers.size()});
    statistics.WriteOut(static_cast<u64>(Common::SteadyNowNs()));
}

// Transfers between buffers, and between buffers and images.

namespace {

using CopyList = Runtime::CopyList;
using ImageCopyList = boost::container::small_vector<VkBufferImageCopy, 8>;

/// The regions kept inside both buffers; regions from guest commands may reach past them.
CopyList ClampCopies(const Buffer& source, const Buffer& destination,
                     std::span<const VkBufferCopy> regions) {
    CopyList out;
    for (const auto& r : regions) {
        // Tested first because the subtractions below would wrap for an offset past the end.
        if (r.srcOffset >= source.SizeBytes() || r.dstOffset >= destination.SizeBytes()) {
            LOG_LIMITED(LOG_WARNING, Render_Vulkan,
                        "Buffer copy {:#x} -> {:#x} of {:#x} bytes lies outside the buffers "
                        "({:#x}, {:#x} bytes): dropped",
                        r.srcOffset, r.dstOffset, r.size, source.SizeBytes(),
                        destination.SizeBytes());
            continue;
        }
        // With a source of 0x100 bytes, a copy of 0x80 bytes from offset 0xC0 is cut to 0x40,
        // provided the destination has that much room.
        const u64 size = std::min({r.size, source.SizeBytes() - r.srcOffset,
                                   destination.SizeBytes() - r.dstOffset});
        if (size != r.size) {
            LOG_LIMITED(LOG_WARNING, Render_Vulkan,
                        "Buffer copy {:#x} -> {:#x} of {:#x} bytes cut to {:#x} bytes",
                        r.srcOffset, r.dstOffset, r.size, size);
        }
        // Vulkan does not allow a region of size zero, so an empty one is left out, without a
        // warning if it was asked for that way.
        if (size != 0) {
            out.push_back({r.srcOffset, r.dstOffset, size});
        }
    }
    return out;
}

/// The regions that lie inside the image's levels and layers and whose bytes lie inside the
/// buffer; extents are cut at the level's edge.
ImageCopyList ClampImageCopies(const Image& image, const Buffer& buffer,
                               std::span<const VkBufferImageCopy> regions) {
    ImageCopyList out;
    const auto& info = image.info;
    const u32 layers = LayerCount(info);
    const u64 block = FormatBlockBytes(info.format);
    for (VkBufferImageCopy r : regions) {
        auto& sub = r.imageSubresource;
        const u32 level = sub.mipLevel;
        // Aspects the image does not have are masked out; a region left without any is dropped.
        sub.aspectMask &= image.aspect_mask;
        bool ok = level < info.mip_levels && sub.aspectMask != 0 && sub.baseArrayLayer < layers &&
                  r.imageOffset.x >= 0 && r.imageOffset.y >= 0 && r.imageOffset.z >= 0;
        if (ok) {
            // This also turns VK_REMAINING_ARRAY_LAYERS into a real count: with 6 layers and a
            // base layer of 2 it becomes 4.
            sub.layerCount = std::min(sub.layerCount, layers - sub.baseArrayLayer);
            const u32 w = LevelExtent(info.width, level);
            const u32 h = LevelExtent(info.height, level);
            const u32 d = LevelDepth(info, level);
            // In a level 64 texels wide, an extent of 32 at offset 48 is cut to 16. An offset at
            // or past the edge gives 0 instead of a wrapped difference, which makes the span 0 and
            // drops the region.
            const auto cut = [](u32 extent, s32 offset, u32 size) {
                return static_cast<u32>(offset) < size
                           ? std::min(extent, size - static_cast<u32>(offset))
                           : 0u;
            };
            r.imageExtent = {cut(r.imageExtent.width, r.imageOffset.x, w),
                             cut(r.imageExtent.height, r.imageOffset.y, h),
                             cut(r.imageExtent.depth, r.imageOffset.z, d)};
            // Vulkan wants the buffer offset to be a multiple of the block size for colour formats
            // and of 4 for depth and stencil.
            const u64 align = (image.aspect_mask & VK_IMAGE_ASPECT_COLOR_BIT) ? block : 4;
            const u64 span = BufferImageCopySpan(r, info.format);
            // The order of the tests matters: `align` is checked before the modulo, since an
            // undefined format makes it 0, and the offset before it is subtracted from the
            // buffer's size.
            ok = sub.layerCount != 0 && span != 0 &&
                 (r.bufferRowLength == 0 || r.bufferRowLength >= r.imageExtent.width) &&
                 (r.bufferImageHeight == 0 || r.bufferImageHeight >= r.imageExtent.height) &&
                 align != 0 && r.bufferOffset % align == 0 &&
                 r.bufferOffset < buffer.SizeBytes() &&
                 span <= buffer.SizeBytes() - r.bufferOffset;
        }
        if (!ok) {
            LOG_LIMITED(LOG_WARNING, Render_Vulkan,
                        "Buffer-image copy at buffer offset {:#x} (level {}, layers {}+{}, "
                        "{}x{}x{} at {},{},{}) lies outside the image or the buffer: dropped",
                        r.bufferOffset, level, sub.baseArrayLayer, sub.layerCount,
                        r.imageExtent.width, r.imageExtent.height, r.imageExtent.depth,
                        r.imageOffset.x, r.imageOffset.y, r.imageOffset.z);
            continue;
        }
        out.push_back(r);
    }
    return out;
}

} // namespace

void Runtime::CopyBuffer(Buffer& source, Buffer& destination,
                         std::span<const VkBufferCopy> regions) {
    CopyBufferClamped(source, destination, ClampCopies(source, destination, regions));
}

// Takes regions that ClampCopies has already cut, so CopyBufferFast can fall back to it without
// clamping and warning twice. The render pass is ended even when the list is empty.
void Runtime::CopyBufferClamped(Buffer& source, Buffer& destination, const CopyList& list) {
    scheduler.EndRendering();
    if (list.empty()) {
        return;
    }
    // All regions are tested before the copy is recorded, so one flush serves the whole list.
    bool hazard = false;
    for (const auto& r : list) {
        hazard |= ReadHazard(source, r.srcOffset, r.size);
        hazard |= WriteHazard(destination, r.dstOffset, r.size);
    }
    if (hazard) {
        FlushBarriers();
    }
    // The sink counts the copy in the work profile.
    scheduler.Sink().CopyBuffer(source.Handle(), destination.Handle(),
                                {list.data(), list.size()});
    for (const auto& r : list) {
        TrackBufferAccess(source, r.srcOffset, r.size, VK_PIPELINE_STAGE_2_COPY_BIT,
                          VK_ACCESS_2_TRANSFER_READ_BIT, false);
        TrackBufferAccess(destination, r.dstOffset, r.size, VK_PIPELINE_STAGE_2_COPY_BIT,
                          VK_ACCESS_2_TRANSFER_WRITE_BIT, false);
    }
}

// Tries to record an upload ahead of the commands already in the command buffer, which needs
// neither the end of the render pass nor a flush here. Moving it forward is correct only while no
// earlier command uses the destination range; otherwise the copy is recorded in order by
// CopyBufferClamped.
void Runtime::CopyBufferFast(Buffer& source, Buffer& destination,
                             std::span<const VkBufferCopy> regions) {
    auto& counters = ThreadRuntimeCounters();
    // Counted before the ways out below, so its distance from copies_recorded_ahead is the number
    // of calls that fell back or had nothing to copy.
    ++counters.copies_tried_ahead;
    const u64 serial = CurrentSerial();
    // While the serials match, the use tracker is not consulted and the copy keeps its place in
    // the order.
    if (serial == untracked_upload_serial) {
        CopyBuffer(source, destination, regions);
        return;
    }
    const CopyList list = ClampCopies(source, destination, regions);
    for (const auto& r : list) {
        // One used range sends the whole list down the ordered path, so the regions of a call are
        // never split between the two.
        if (destination.UseTracker().Overlaps(r.dstOffset, r.dstOffset + r.size, serial)) {
            CopyBufferClamped(source, destination, list);
            return;
        }
    }
    if (list.empty()) {
        return;
    }
    ++counters.copies_recorded_ahead;
    scheduler.Sink().CopyBufferAhead(source.Handle(), destination.Handle(),
                                     {list.data(), list.size()});
    // With the range marked as used, a second upload to it in this command buffer takes the
    // ordered path and so lands after this one.
    for (const auto& r : list) {
        destination.UseTracker().Add(r.dstOffset, r.dstOffset + r.size, serial);
    }
}

void Runtime::FillBuffer(Buffer& buffer, u64 offset, u64 size, u32 value) {
    scheduler.EndRendering();
    // Fills take whole dwords inside the buffer; VK_WHOLE_SIZE fills up to its end.
    const u64 end = offset < buffer.SizeBytes()
                        ? offset + std::min(size, buffer.SizeBytes() - offset)
                        : offset;
    // In a buffer of 0x100 bytes, 0x20 bytes at 0xF0 are cut to 0x10, and 0xE bytes at 0 are
    // rounded down to 0xC. Both are logged and still filled.
    const u64 length = (end - offset) & ~u64{3};
    // VK_WHOLE_SIZE never equals the length, so it is exempt from the size comparison and logged
    // only when nothing can be filled.
    if (offset % 4 != 0 || length == 0 || (length != size && size != VK_WHOLE_SIZE)) {
        LOG_LIMITED(LOG_WARNING, Render_Vulkan,
                    "Fill of {:#x} bytes at {:#x} in a buffer of {:#x} bytes: {:#x} filled", size,
                    offset, buffer.SizeBytes(), offset % 4 ? 0 : length);
        if (offset % 4 != 0 || length == 0) {
            return;
        }
    }
    if (WriteHazard(buffer, offset, length)) {
        FlushBarriers();
    }
    scheduler.CountSpan(SpanCounter::Copies);
    // Captured by value with the numbers, so the command holds no reference to the Buffer object
    // whenever the sink runs it.
    const VkBuffer handle = buffer.Handle();
    scheduler.Sink().Emit([handle, offset, length, value](VkCommandBuffer cmd) {
        Dispatch().vkCmdFillBuffer(cmd, handle, offset, length, value);
    });
    // Drivers and the validation layer place vkCmdFillBuffer in the clear or in the copy stage:
    // a later barrier waits for both.
    TrackBufferAccess(buffer, offset, length,
                      VK_PIPELINE_STAGE_2_CLEAR_BIT | VK_PIPELINE_STAGE_2_COPY_BIT,
                      VK_ACCESS_2_TRANSFER_WRITE_BIT, false);
}

void Runtime::CopyBufferToImage(Image& image, Buffer& buffer,
                                std::span<const VkBufferImageCopy> regions) {
    // No contents are carried over to the other backing; the copy writes into it directly.
    SetBackingSamples(image, image.info.num_samples, false);
    // If every region was dropped the flags stay, and the image still counts as modified by the
    // CPU.
    if (CopyBufferImage(image, buffer, regions, true)) {
        image.flags &= ~Image::CpuModifiedMask;
    }
}

void Runtime::CopyImageToBuffer(Image& image, Buffer& buffer,
                                std::span<const VkBufferImageCopy> regions) {
    image.LeaveScaledBacking();
    // Here the contents must move along to the other backing, since the copy is about to read
    // them.
    SetBackingSamples(image, image.info.num_samples, true);
    CopyBufferImage(image, buffer, regions, false);
}

// Returns false when no region survives the clamping; the image then gets no transition, though
// the render pass has already been ended.
bool Runtime::CopyBufferImage(Image& image, Buffer& buffer,
                              std::span<const VkBufferImageCopy> regions, bool to_image) {
    scheduler.EndRendering();
    const ImageCopyList list = ClampImageCopies(image, buffer, regions);
    if (list.empty()) {
        return false;
    }
    const VkImageLayout layout =
        to_image ? VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL : VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    constexpr u64 Read = VK_ACCESS_2_TRANSFER_READ_BIT, Write = VK_ACCESS_2_TRANSFER_WRITE_BIT;
    const u64 image_access = to_image ? Write : Read;
    const u64 buffer_access = to_image ? Read : Write;
    // The image's transition and the buffer's hazards feed one flag, so a single flush ahead of
    // the copy covers both.
    bool flush = TransitionImage(image, layout, VK_PIPELINE_STAGE_2_COPY_BIT, image_access);
    for (const auto& r : list) {
        const u64 span = BufferImageCopySpan(r, image.info.format);
        flush |= to_image ? ReadHazard(buffer, r.bufferOffset, span)
                          : WriteHazard(buffer, r.bufferOffset, span);
    }
    if (flush) {
        FlushBarriers();
    }
    const VkCommandBuffer cmd = scheduler.CommandBuffer();
    const auto count = static_cast<u32>(list.size());
    if (to_image) {
        Dispatch().vkCmdCopyBufferToImage(cmd, buffer.Handle(), image.Handle(), layout, count,
                                          list.data());
    } else {
        Dispatch().vkCmdCopyImageToBuffer(cmd, image.Handle(), layout, buffer.Handle(), count,
                                          list.data());
    }
    // Only the buffer is tracked here, over the same spans the hazard tests used; the image's
    // access was noted by TransitionImage.
    for (const auto& r : list) {
        TrackBufferAccess(buffer, r.bufferOffset, BufferImageCopySpan(r, image.info.format),
                          VK_PIPELINE_STAGE_2_COPY_BIT, buffer_access, false);
    }
    return true;
}

// Makes the backing with `samples` samples the current one, creating it on first need and keeping
// the others for a later switch. With `copy` the current contents are drawn into it first;
// without, it is left with whatever it held.
void Runtime::SetBackingSamples(Image& image, u32 samples, bool copy) {
    if (!image.backing || image.backing->num_samples == samples) {
        return;
    }
    image.LeaveScaledBacking();
    // Leaving the scaled backing can change the current one, so the count is compared again.
    if (image.backing->num_samples == samples) {
        return;
    }
    ASSERT_MSG(!image.info.is_depth, "Swapping samples is only valid for color images");
    Image::Backing* target = nullptr;
    for (auto& b : image.backings) {
        if (b.num_samples == samples) {
            target = &b;
            break;
        }
    }
    if (!target) {
        // Taken by value, because the emplace_back below may move the record it is read from.
        VkImageCreateInfo info = image.backing->image.create_info;
        info.samples = LiverpoolToVK::RawNumSamples(samples, image.supported_samples);
        // Growing the list moves the records: the current one stays current at its new place.
        const std::size_t current = image.backing - image.backings.data();
        Image::Backing& added = image.backings.emplace_back();
        image.backing = &image.backings[current];
        added.image = UniqueImage{instance.GetDevice(), &instance.GetAllocator()};
        added.image.Create(info);
        // Keeps the count that was asked for, while create_info holds the one from RawNumSamples.
        // The search above compares the former, so the backing is found again even where the two
        // differ.
        added.num_samples = samples;
        const auto& i = image.info;
        SetObjectName(instance.GetDevice(), VK_OBJECT_TYPE_IMAGE,
                      reinterpret_cast<u64>(added.image.image),
                      fmt::format("Image {}x{}x{} {} {} {:#x}:{:#x} L:{} M:{} S:{} (backing)",
                                  i.width, i.height, i.depth,
                                  vk::to_string(static_cast<vk::Format>(i.format)),
                                  TileModeName(i.tile_mode), i.guest_address, i.guest_size,
                                  i.array_layers, i.mip_levels, samples));
        target = &added;
    }
    if (copy) {
        scheduler.EndRendering();
        // The draw is given just a width and a height, so it can carry over one level of one
        // layer.
        ASSERT(image.info.mip_levels == 1 && image.info.array_layers == 1);
        // image.backing is still the old backing at this point, so this makes the source readable,
        // not the target.
        TransitionImage(image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                        VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, VK_ACCESS_2_SHADER_READ_BIT);
        constexpr u64 Attachment =
            VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT;
        // TransitionImage works on the current backing, which the target is not yet, so its
        // barrier is written by hand. The old layout UNDEFINED lets the driver discard the
        // previous contents, which the draw replaces.
        image_barriers.push_back(
            {VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2,
             nullptr,
             VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
             VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT,
             VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
             Attachment,
             VK_IMAGE_LAYOUT_UNDEFINED,
             VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
             VK_QUEUE_FAMILY_IGNORED,
             VK_QUEUE_FAMILY_IGNORED,
             target->image.image,
             {image.aspect_mask, 0, 1, 0, image.info.array_layers}});
        FlushBarriers();
        // The draw's pipeline follows the sample counts the device gave the two images.
        const Image::Backing& source = *image.backing;
        blit_helper->CopyBetweenMsImages(image.info.width, image.info.height,
                                         target->image.create_info.samples, image.info.format,
                                         source.image.create_info.samples >= 2,
                                         source.image.image, target->image.image);
        // The barrier above bypassed the image's tracking, so the state it left is stored here. A
        // memo still valid from earlier could match a later request and make TransitionImage skip
        // a barrier that is needed.
        target->last_stage = VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT;
        target->last_access = Attachment;
        target->last_layout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        target->subresource_states.clear();
        target->transition_memo.valid = false;
    }
    // Switched last, as the transition and the draw above reach the source through image.backing.
    image.backing = target;
}

} // namespace Render::Vk
