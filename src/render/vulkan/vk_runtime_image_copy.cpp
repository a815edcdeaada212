// Image-to-image transfers of the runtime: copies between images of any type (array layers map
// to depth slices between 2D and 3D images), colour and depth conversions, resolves and
// clears. Every operation works on the images' current backings, goes through the runtime's
// transitions and barrier batch, and records straight into the scheduler's main command
// buffer. Regions come from guest surfaces: every copy is clamped to both images.

#include <algorithm>
#include <boost/container/small_vector.hpp>
#include <vulkan/vulkan_format_traits.hpp>
#include "common/alignment.h"
#include "common/assert.h"
#include "common/logging/log.h"
#include "render/buffer_cache/buffer.h"
#include "render/texture_cache/blit_helper.h"
#include "render/texture_cache/image.h"
#include "render/vulkan/vk_instance.h"
#include "render/vulkan/vk_runtime.h"
#include "render/vulkan/vk_scheduler.h"
#include "render/vulkan/vk_staging_buffer_pool.h"

namespace Render::Vk {

namespace {

// Stage of the plain copies, both in the transitions and in the barrier between the two staging
// copies. Resolves and clears run in stages of their own in synchronization 2, so ResolveImage and
// ClearColorImage pass those instead. A stage that did not match the recorded command would leave
// it outside the barrier.
constexpr u64 CopyStage = VK_PIPELINE_STAGE_2_COPY_BIT;
constexpr u64 TransferRead = VK_ACCESS_2_TRANSFER_READ_BIT;
constexpr u64 TransferWrite = VK_ACCESS_2_TRANSFER_WRITE_BIT;

// Vulkan lets a buffer-image copy region name a single aspect, so a depth and stencil mask has to
// shrink to depth before CopyThroughStaging can use it. CopyImageRegions applies it too, so copies
// built there carry no stencil.
VkImageAspectFlags WithoutStencil(VkImageAspectFlags aspect) {
    return aspect & ~VkImageAspectFlags{VK_IMAGE_ASPECT_STENCIL_BIT};
}

/// A level's width or height of the source, in source texels, clamped to what the destination
/// holds at that level. Sizes compare in blocks where the two formats' block extents differ.
u32 ClampedExtent(u32 src, u32 src_block, u32 dst, u32 dst_block) {
    if (src_block == dst_block) {
        return std::min(src, dst);
    }
    // Both sizes round up, so a partly filled block at the edge counts as a whole one. Ten texels
    // in blocks of 4 are 3 blocks.
    const u32 src_blocks = (src + src_block - 1) / src_block;
    const u32 dst_blocks = (dst + dst_block - 1) / dst_block;
    // If the source fits, its exact size is returned, not a multiple of the block: 10 texels of
    // block 4 into 3 texels of block 1 stay 10, which Vulkan accepts because the region reaches
    // the level's edge. If it is cut, the result is whole blocks: 256 texels of block 4 into 32
    // texels of block 1 are 64 blocks against 32, giving 128.
    return dst_blocks >= src_blocks ? src : dst_blocks * src_block;
}


/// Applied to a destination that a copy filled from the source.
void CopyRule(const Image& src, Image& dst) {
    // The copy replaced what the CPU had marked in the destination, so those marks go. GpuModified
    // is taken over if the source has it, and a mark the destination already had stays, since
    // nothing here clears it.
    dst.flags &= ~Image::CpuModifiedMask;
    dst.flags |= src.flags & Image::GpuModified;
}

/// Applied to a destination the GPU wrote.
void WriteRule(Image& dst) {
    dst.MarkGpuWritten();
}

/// [base, base + count) cut to an image of `total` layers; count 0 when nothing is left.
std::pair<u32, u32> ClampLayers(u32 base, u32 count, u32 total) {
    // This test must come before the subtraction below, because total - base would wrap around in
    // unsigned arithmetic. With 8 layers, base 8 gives {8, 0}, while base 4 with count 6 gives {4,
    // 4}.
    if (base >= total) {
        return {base, 0};
    }
    return {base, std::min(count, total - base)};
}

} // namespace

// 3D sides are forced to one layer first, so two 3D images always end as {1, 1}. In a mixed pair
// the 2D side then takes one layer for each slice: 6 layers into a 3D image of depth 4 give {4,
// 1}. The function sees no base layer and knows nothing of mip levels; the caller passes the depth
// that applies.
std::pair<u32, u32> SanitizeCopyLayers(u64 src_type, u16 src_layers, u64 dst_type, u16 dst_layers,
                                       u32 depth) {
    const bool src_3d = ConvertImageType(src_type) == VK_IMAGE_TYPE_3D;
    const bool dst_3d = ConvertImageType(dst_type) == VK_IMAGE_TYPE_3D;
    u32 s = src_layers;
    u32 t = dst_layers;
    if (src_3d && s != 1) {
        LOG_WARNING(Render_Vulkan, "Coercing copy 3D source layers {} to 1.", s);
        s = 1;
    }
    if (dst_3d && t != 1) {
        LOG_WARNING(Render_Vulkan, "Coercing copy 3D destination layers {} to 1.", t);
        t = 1;
    }
    if (src_3d == dst_3d) {
        if (s != t) {
            LOG_WARNING(Render_Vulkan,
                        "Coercing copy source layers {} and destination layers {} to minimum.", s,
                        t);
            s = t = std::min(s, t);
        }
    } else if (!src_3d) {
        if (s != depth) {
            LOG_WARNING(Render_Vulkan,
                        "Coercing copy 2D source layers {} to 3D destination depth {}", s, depth);
        }
        // The depth wins even when it is larger than the layer count: 2 layers against depth 4
        // return 4. A caller that needs the count to stay inside the 2D image has to cut it
        // afterwards, as CopyImageRegions does.
        s = depth;
    } else if (t != depth) {
        LOG_WARNING(Render_Vulkan, "Coercing copy 2D destination layers {} to 3D source depth {}",
                    t, depth);
        t = depth;
    }
    return {s, t};
}

// Builds regions from the image descriptions alone and records nothing. Extents are in source
// texels, as Vulkan expects for an image copy, even when the destination has another block size.
boost::container::small_vector<VkImageCopy, 8> CopyImageRegions(const ImageInfo& src,
                                                                VkImageAspectFlags src_aspect,
                                                                const ImageInfo& dst,
                                                                VkImageAspectFlags dst_aspect) {
    boost::container::small_vector<VkImageCopy, 8> regions;
    const u32 levels = std::min(src.mip_levels, dst.mip_levels);
    // The image types are checked per level, by SanitizeCopyLayers.
    const bool src_3d = Is3D(src);
    const bool dst_3d = Is3D(dst);
    // Matters for a mixed pair, where it is the depth of the 3D side. For two images of the same
    // kind SanitizeCopyLayers does not use the depth.
    const u32 depth_base = dst_3d ? dst.depth : src.depth;
    const auto src_block = FormatBlockExtent(src.format);
    const auto dst_block = FormatBlockExtent(dst.format);
    for (u32 level = 0; level < levels; ++level) {
        // The slices of a 3D image shrink with the level while array layers do not, so the pairing
        // of layers to slices is worked out anew for each level. A mismatch can therefore log its
        // warning once per level.
        const u32 d = LevelExtent(depth_base, level);
        auto [s, t] = SanitizeCopyLayers(static_cast<u64>(src.type), src.array_layers,
                                         static_cast<u64>(dst.type), dst.array_layers, d);
        VkImageCopy region{};
        // A layer count of 1 is what a 3D side needs. The branches below raise it for 2D sides and
        // set the extent's depth, which is still 0 here.
        region.srcSubresource = {WithoutStencil(src_aspect), level, 0, 1};
        region.dstSubresource = {WithoutStencil(dst_aspect), level, 0, 1};
        region.extent.width = ClampedExtent(LevelExtent(src.width, level), src_block[0],
                                            LevelExtent(dst.width, level), dst_block[0]);
        region.extent.height = ClampedExtent(LevelExtent(src.height, level), src_block[1],
                                             LevelExtent(dst.height, level), dst_block[1]);
        // Layers and slices stay within both images as well.
        if (!src_3d && !dst_3d) {
            region.srcSubresource.layerCount = region.dstSubresource.layerCount = std::min(s, t);
            region.extent.depth = 1;
        } else if (src_3d && dst_3d) {
            region.extent.depth =
                std::min(LevelExtent(src.depth, level), LevelExtent(dst.depth, level));
        } else if (!src_3d) {
            // The sanitized count equals the destination's depth at this level and can exceed the
            // layers that exist. With 6 layers and a depth of 8, level 0 asks for 8 and is cut to
            // 6; level 1 has 4 slices and takes 4 layers.
            s = std::min<u32>(s, src.array_layers);
            region.srcSubresource.layerCount = s;
            region.extent.depth = s;
        } else {
            t = std::min<u32>({t, dst.array_layers, LevelExtent(src.depth, level)});
            region.dstSubresource.layerCount = t;
            // In a mixed copy the extent's depth must equal the layer count of the 2D side, so
            // both come from the same cut value.
            region.extent.depth = t;
        }
        regions.push_back(region);
    }
    return regions;
}

// Callers end rendering first, because the barrier and the transfer that follows belong outside a
// render pass. The stage must be the one in which the caller's command runs.
void Runtime::TransitionForCopy(Image& src, Image& dst, u64 stage) {
    // Both results are stored before they are tested. Writing the two calls inside the || would
    // skip the destination's transition whenever the source had queued one. A single flush then
    // covers both images.
    const bool a = TransitionImage(src, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, stage, TransferRead);
    const bool b = TransitionImage(dst, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, stage, TransferWrite);
    if (a || b) {
        FlushBarriers();
    }
}

// Needs images whose own sample counts agree, since both are brought to those counts and Vulkan
// does not copy between different ones. Formats may differ, in which case the bits are carried
// over as they are.
void Runtime::CopyImage(Image& src, Image& dst) {
    src.LeaveScaledBacking();
    dst.LeaveScaledBacking();
    if (src.info.format != dst.info.format) {
        LOG_DEBUG(Render_Vulkan,
                  "Copy between different formats: src={}, dst={}. Result may be undefined.",
                  vk::to_string(static_cast<vk::Format>(src.info.format)),
                  vk::to_string(static_cast<vk::Format>(dst.info.format)));
    }
    // The destination is about to be overwritten, so its old contents are not drawn over to the
    // new backing. The source's contents are what gets copied, so they must follow.
    SetBackingSamples(dst, dst.info.num_samples, false);
    SetBackingSamples(src, src.info.num_samples, true);
    const auto regions = CopyImageRegions(src.info, src.aspect_mask, dst.info, dst.aspect_mask);
    // Comes after the backing changes, because drawing contents over to another backing is itself
    // rendering work. The handles are likewise read only after the backings are settled.
    scheduler.EndRendering();
    TransitionForCopy(src, dst, CopyStage);
    Dispatch().vkCmdCopyImage(
        scheduler.CommandBuffer(), src.Handle(), VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, dst.Handle(),
        VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, static_cast<u32>(regions.size()), regions.data());
    CopyRule(src, dst);
}

void Runtime::ResolveOverlap(Image& src, Image& dst, u32 level, u32 base_layer) {
    src.LeaveScaledBacking();
    dst.LeaveScaledBacking();
    // The source must be exactly that level of the destination.
    const u32 ss = src.info.is_block ? 2 : 0;
    const u32 sd = dst.info.is_block ? 2 : 0;
    ASSERT(level < dst.info.mip_levels);
    // Sizes compare in blocks of 4x4 texels, which is what the shift by 2 stands for. A
    // block-compressed destination 256 wide has at level 1 a width of 256 >> 3 = 32 blocks, which
    // matches an uncompressed source 32 wide or a compressed one 128 wide.
    ASSERT(LevelExtent(dst.info.width, level + sd) == src.info.width >> ss);
    ASSERT(LevelExtent(dst.info.height, level + sd) == src.info.height >> ss);
    const bool src_3d = Is3D(src.info);
    const bool dst_3d = Is3D(dst.info);
    auto [s, t] =
        SanitizeCopyLayers(static_cast<u64>(src.info.type), src.info.array_layers,
                           static_cast<u64>(dst.info.type), dst.info.array_layers, src.info.depth);
    if (!dst_3d) {
        // Layers from base_layer on must exist in the destination (guest layer ranges).
        t = ClampLayers(base_layer, t, dst.info.array_layers).second;
        if (t == 0) {
            LOG_WARNING(Render_Vulkan, "Overlap resolve into layer {} of an image of {} layers",
                        base_layer, dst.info.array_layers);
            return;
        }
        // Two array images must copy equal layer counts, so the source follows the cut
        // destination: 6 layers from base layer 4 into an image of 8 become 4 on both sides.
        if (!src_3d) {
            s = t;
        }
    }
    VkImageCopy region{};
    region.srcSubresource = {src.aspect_mask, 0, 0, s};
    region.dstSubresource = {src.aspect_mask, level, base_layer, t};
    // A 3D source gives all its slices, a 2D source going into a 3D image gives one slice per
    // layer, and a copy between array images has depth 1. Width and height need no clamp, because
    // the asserts above tie them to the destination level.
    region.extent = {src.info.width, src.info.height, src_3d ? src.info.depth : dst_3d ? s : 1};
    // Unlike CopyImage, this keeps the destination's contents when its backing changes: one level
    // is written here, and the others must survive.
    SetBackingSamples(dst, dst.info.num_samples, true);
    SetBackingSamples(src, src.info.num_samples, true);
    scheduler.EndRendering();
    TransitionForCopy(src, dst, CopyStage);
    Dispatch().vkCmdCopyImage(scheduler.CommandBuffer(), src.Handle(),
                              VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, dst.Handle(),
                              VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
    CopyRule(src, dst);
}

// Chooses the route from the sample counts first and the formats second. Single-sample pairs go
// through CopyImage or CopyThroughStaging, which handle backings, transitions and flags
// themselves; the draw into multisampled depth does its transitions here.
void Runtime::CopyColorAndDepth(Image& src, Image& dst) {
    src.LeaveScaledBacking();
    dst.LeaveScaledBacking();
    if (src.info.num_samples == 1 && dst.info.num_samples == 1) {
        // Two depth images copy directly only in one format (depth with and without stencil,
        // say, never do); colour and depth do with the device's help.
        const bool both_depth = src.info.is_depth && dst.info.is_depth;
        // Without maintenance8, Vulkan does not allow an image copy between a colour and a depth
        // aspect, so such a pair takes the detour through a buffer. Two colour images need no such
        // support.
        const bool direct = both_depth ? src.info.format == dst.info.format
                                       : instance.Flags().maintenance8 ||
                                             (!src.info.is_depth && !dst.info.is_depth);
        if (direct) {
            CopyImage(src, dst);
        } else {
            CopyThroughStaging(src, dst);
        }
        return;
    }
    if (src.info.num_samples == 1 && dst.info.num_samples > 1 && dst.info.is_depth) {
        const bool a =
            TransitionImage(src, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                            VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, VK_ACCESS_2_SHADER_READ_BIT);
        // Depth can be tested and written before or after the fragment shader, so the transition
        // names both test stages.
        const bool b = TransitionImage(dst, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL,
                                       VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT |
                                           VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT,
                                       VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT);
        if (a || b) {
            FlushBarriers();
        }
        blit_helper->ReinterpretColorAsMsDepth(dst.info.width, dst.info.height,
                                               dst.info.num_samples, src.info.format,
                                               dst.info.format, src.Handle(), dst.Handle());
        return;
    }
    LOG_WARNING(Render_Vulkan, "Unimplemented depth overlap copy");
}

// Copies image to buffer and then buffer to image, using one list of regions for both directions.
// The regions are laid out from offset 0 first, because the size of the scratch is known only once
// all levels are placed.
void Runtime::CopyThroughStaging(Image& src, Image& dst) {
    // Every level and layer both images have, each level at its place in one scratch.
    const u32 levels = std::max<u32>(std::min(src.info.mip_levels, dst.info.mip_levels), 1);
    const u32 layers = std::min<u32>(src.info.array_layers, dst.info.array_layers);
    boost::container::small_vector<VkBufferImageCopy, 14> regions;
    u64 span = 0;
    for (u32 level = 0; level < levels; ++level) {
        VkBufferImageCopy region{};
        region.imageSubresource = {WithoutStencil(src.aspect_mask), level, 0, layers};
        // The source's extent, cut to the destination: the second copy must fit it too.
        const auto at_level = [level](u32 a, u32 b) { return std::max(std::min(a, b) >> level, 1u); };
        region.imageExtent = {at_level(src.info.width, dst.info.width),
                              at_level(src.info.height, dst.info.height),
                              at_level(src.info.depth, dst.info.depth)};
        // The scratch holds what either side of the copy touches, however large the images
        // are.
        const u64 level_span = std::max(BufferImageCopySpan(region, src.info.format),
                                        BufferImageCopySpan(region, dst.info.format));
        if (level_span == 0) {
            // The formats are the same at each level, so a later level would have no size either.
            break;
        }
        region.bufferOffset = span;
        // Rounding up to 16 keeps each level's offset within the scratch a multiple of block sizes
        // of 1, 2, 4, 8 or 16 bytes, as buffer-image copies require. A 3x3 level of 4-byte texels
        // takes 36 bytes, and the next one starts at 48.
        span = Common::AlignUp(span + level_span, 16);
        regions.push_back(region);
    }
    if (regions.empty()) {
        LOG_WARNING(Render_Vulkan, "Colour and depth copy between {} and {} has no texel size",
                    vk::to_string(static_cast<vk::Format>(src.info.format)),
                    vk::to_string(static_cast<vk::Format>(dst.info.format)));
        return;
    }
    const StagingAllocation staging =
        staging_pool.Allocate(span, Render::MemoryUsage::DeviceLocal, false, false);
    src.LeaveScaledBacking();
    dst.LeaveScaledBacking();
    SetBackingSamples(dst, dst.info.num_samples, false);
    SetBackingSamples(src, src.info.num_samples, true);
    for (VkBufferImageCopy& region : regions) {
        // The allocation is a slice of a larger buffer, so the offsets counted from 0 move to
        // where the slice starts.
        region.bufferOffset += staging.offset;
    }
    scheduler.EndRendering();
    const bool a =
        TransitionImage(src, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, CopyStage, TransferRead);
    const bool b =
        TransitionImage(dst, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, CopyStage, TransferWrite);
    // Does not use TransitionForCopy because the scratch has a say too: if these bytes were
    // already written in the current epoch, the flush is needed even when neither image changed
    // layout.
    if (a || b ||
        staging.buffer->WriteTracker().Overlaps(staging.offset, staging.offset + span,
                                                barrier_epoch)) {
        FlushBarriers();
    }
    const VkCommandBuffer cmdbuf = scheduler.CommandBuffer();
    auto& d = Dispatch();
    d.vkCmdCopyImageToBuffer(cmdbuf, src.Handle(), VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                             staging.buffer->Handle(), static_cast<u32>(regions.size()),
                             regions.data());
    // The second copy reads what the first one wrote, and commands in one command buffer do not
    // wait for each other by themselves. This barrier is recorded directly, since it has to stand
    // between the two copies and both images are already in their layouts.
    const VkMemoryBarrier2 barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2,
                                   nullptr,
                                   CopyStage,
                                   TransferWrite,
                                   CopyStage,
                                   TransferRead};
    const VkDependencyInfo dependency{VK_STRUCTURE_TYPE_DEPENDENCY_INFO, nullptr,
                                      VK_DEPENDENCY_BY_REGION_BIT, 1, &barrier};
    d.vkCmdPipelineBarrier2(cmdbuf, &dependency);
    for (VkBufferImageCopy& region : regions) {
        // Offsets, extents and layers stay the same, so each level is read back from the place it
        // was written to. The aspect alone changes sides, for example from depth to colour.
        region.imageSubresource.aspectMask = WithoutStencil(dst.aspect_mask);
    }
    d.vkCmdCopyBufferToImage(cmdbuf, staging.buffer->Handle(), dst.Handle(),
                             VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                             static_cast<u32>(regions.size()), regions.data());
    CopyRule(src, dst);
}

// Does not bring the images to their own sample counts, so the backings current after
// LeaveScaledBacking must already agree in samples, as an image copy demands. The range's level
// fields are not read.
void Runtime::CopyImageDirect(Image& src, Image& dst, const SubresourceRange& range) {
    src.LeaveScaledBacking();
    dst.LeaveScaledBacking();
    const u32 layers =
        std::min(ClampLayers(range.base_layer, range.layer_count, LayerCount(src.info)).second,
                 ClampLayers(range.base_layer, range.layer_count, LayerCount(dst.info)).second);
    if (layers == 0) {
        return;
    }
    scheduler.EndRendering();
    TransitionForCopy(src, dst, CopyStage);
    VkImageCopy region{};
    // Stencil is copied when both images have it; a depth and stencil source into a depth image
    // copies depth alone.
    const VkImageAspectFlags aspect = src.aspect_mask & dst.aspect_mask;
    region.srcSubresource = {aspect, 0, range.base_layer, layers};
    region.dstSubresource = region.srcSubresource;
    region.extent = {std::min(src.info.width, dst.info.width),
                     std::min(src.info.height, dst.info.height), 1};
    Dispatch().vkCmdCopyImage(scheduler.CommandBuffer(), src.Handle(),
                              VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, dst.Handle(),
                              VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
    // The destination counts as written by the GPU whatever the source's flags say, where CopyRule
    // would pass on the source's state.
    WriteRule(dst);
}

void Runtime::ResolveImage(Image& src, Image& dst, const SubresourceRange& src_range,
                           const SubresourceRange& dst_range) {
    src.LeaveScaledBacking();
    dst.LeaveScaledBacking();
    SetBackingSamples(dst, 1, false);
    scheduler.EndRendering();
    // Decided by the backing that is current, not by the sample count in the image's description,
    // because the two can differ. Vulkan resolves from multisampled images only, so a
    // single-sample backing is copied instead.
    const bool resolve = src.backing->num_samples > 1;
    const u64 stage = resolve ? VK_PIPELINE_STAGE_2_RESOLVE_BIT : CopyStage;
    TransitionForCopy(src, dst, stage);
    // The depth of 1 makes a 3D side count as a single slice, matching the extent's depth below.
    const auto [s, t] =
        SanitizeCopyLayers(static_cast<u64>(src.info.type), src.info.array_layers,
                           static_cast<u64>(dst.info.type), dst.info.array_layers, 1);
    // Both sides copy the same number of layers, within both images.
    const u32 layers =
        std::min({s, t, ClampLayers(src_range.base_layer, s, LayerCount(src.info)).second,
                  ClampLayers(dst_range.base_layer, t, LayerCount(dst.info)).second});
    if (layers == 0) {
        return;
    }
    const VkImageSubresourceLayers src_sub{VK_IMAGE_ASPECT_COLOR_BIT, 0, src_range.base_layer,
                                           layers};
    const VkImageSubresourceLayers dst_sub{VK_IMAGE_ASPECT_COLOR_BIT, 0, dst_range.base_layer,
                                           layers};
    const VkExtent3D extent{std::min(src.info.width, dst.info.width),
                            std::min(src.info.height, dst.info.height), 1};
    const VkCommandBuffer cmdbuf = scheduler.CommandBuffer();
    if (resolve) {
        const VkImageResolve region{src_sub, {}, dst_sub, {}, extent};
        Dispatch().vkCmdResolveImage(cmdbuf, src.Handle(), VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                                     dst.Handle(), VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1,
                                     &region);
    } else {
        const VkImageCopy region{src_sub, {}, dst_sub, {}, extent};
        Dispatch().vkCmdCopyImage(cmdbuf, src.Handle(), VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                                  dst.Handle(), VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
    }
    WriteRule(dst);
}

void Runtime::ClearColorImage(Image& image, const SubresourceRange& range,
                              const VkClearColorValue& color) {
    image.LeaveScaledBacking();
    const u32 levels = image.info.mip_levels;
    // The same cut as ClampLayers, for levels: with 5 levels, base level 3 and count 4 leave 2.
    // The test of the base keeps the subtraction from wrapping around.
    const u32 level_count =
        range.base_level < levels ? std::min<u32>(range.level_count, levels - range.base_level) : 0;
    const u32 layer_count =
        ClampLayers(range.base_layer, range.layer_count, LayerCount(image.info)).second;
    // Returning here, before EndRendering, means that an empty clear does not cost the current
    // render pass.
    if (level_count == 0 || layer_count == 0) {
        return;
    }
    scheduler.EndRendering();
    // Only the given range is transitioned, so the image's other levels and layers keep their
    // layouts.
    if (TransitionImage(image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_PIPELINE_STAGE_2_CLEAR_BIT,
                        TransferWrite, range)) {
        FlushBarriers();
    }
    const VkImageSubresourceRange subresource{VK_IMAGE_ASPECT_COLOR_BIT, range.base_level,
                                              level_count, range.base_layer, layer_count};
    Dispatch().vkCmdClearColorImage(scheduler.CommandBuffer(), image.Handle(),
                                    VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &color, 1, &subresource);
    WriteRule(image);
}

} // namespace Render::Vk
