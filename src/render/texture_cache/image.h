#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>
#include <boost/container/small_vector.hpp>
#include "common/slot_vector.h"
#include "common/types.h"
#include "render/amdgpu/image_type.h"
#include "render/texture_cache/backing_samples.h"
#include "render/vulkan/transition_memo.h"
#include "render/vulkan/vk_common.h"
#include "render/vulkan/vk_memory_allocator.h"

namespace Render::Vk {
class Instance;

/// The Vulkan image type of a guest image type: 3D for Color3D, 2D for the other handled
/// types; any other code is a broken invariant.
VkImageType ConvertImageType(u64 type);
} // namespace Render::Vk

namespace Libraries::VideoOut {
struct BufferAttributeGroup;
}

namespace Render {

/// A Vulkan image with its memory and the create info it was made with. Move-only.
struct UniqueImage {
    UniqueImage() = default;
    UniqueImage(VkDevice device, Vk::MemoryAllocator* allocator);
    ~UniqueImage();
    UniqueImage(UniqueImage&& other) noexcept;
    UniqueImage& operator=(UniqueImage&& other) noexcept;
    UniqueImage(const UniqueImage&) = delete;
    UniqueImage& operator=(const UniqueImage&) = delete;

    /// Creates the image and its memory; a refusal is fatal.
    void Create(const VkImageCreateInfo& info);
    /// Creates the image and its memory; the driver's answer, nothing made unless success.
    /// Large targets and large block-compressed textures get memory of their own; small
    /// block-compressed 2D textures come from the two image pools (see below).
    VkResult TryCreate(const VkImageCreateInfo& info);
    /// Releases the image (late, past the GPU) and leaves the handle empty for another Create.
    void Reset() { Release(); }
    void Release();

    VkDevice device = VK_NULL_HANDLE;
    Vk::MemoryAllocator* allocator = nullptr;
    VkImage image = VK_NULL_HANDLE;
    Vk::MemoryAllocator::Allocation* allocation = nullptr;
    VkImageCreateInfo create_info{};
    u64 size_bytes = 0;
};

/// How UniqueImage::TryCreate places an image's memory, from its create info.
struct ImagePlacement {
    bool dedicated = false; // memory of its own
    bool pooled = false;    // from the image pools
};
ImagePlacement PlaceImage(const VkImageCreateInfo& info);
/// The lowest bit picks the pool of new pooled images; advanced when the texture quality
/// changes so that the remade textures go to the other pool.
inline std::atomic<u32> g_image_pool_selector{0};
/// The serial of the last non-null image made in the run (the first image gets 1).
inline std::atomic<u64> g_image_serial{0};

struct TextureUse;

/// The description of an image view.
struct ImageViewInfo {
    VkImageViewType type = VK_IMAGE_VIEW_TYPE_2D;
    VkFormat format = VK_FORMAT_UNDEFINED;
    u16 base_level = 0;
    u16 level_count = 1;
    u16 base_layer = 0;
    u16 layer_count = 1;
    VkComponentMapping mapping{};
    bool is_storage = false; // a storage image, or a depth target with depth writes on
    u32 min_lod = 0;         // fixed point, 8 fraction bits

    /// The view a shader reads or writes through a texture descriptor; nothing (with a
    /// rate-limited error) for a format pair or type no view can have.
    static std::optional<ImageViewInfo> FromTexture(std::span<const u32, 8> words,
                                                    const TextureUse& use);
    /// The view of a colour target from its info and view registers.
    static std::optional<ImageViewInfo> FromColorBuffer(u32 info, u32 view);
    /// The view of a depth target from its Z info, stencil info, depth view and depth control
    /// registers; nothing for a Z and stencil pair without a format.
    static std::optional<ImageViewInfo> FromDepthBuffer(u32 z_info, u32 stencil_info,
                                                        u32 depth_view, u32 depth_control);
};

/// Whether reads may be recorded as shared reads (the switch VANTOR_SHARED_READS, the fast-path
/// switch and the A/B windows; tests force it).
bool SharedReadsOn();
/// Tests: forces the shared-read widening of Image::Transit on or off (none: the switch
/// VANTOR_SHARED_READS, the fast-path switch and the A/B windows decide).
void SetSharedReadsForTest(std::optional<bool> on);

/// The guest image type codes.
using ImageType = AmdGpu::ImageType;

/// The guest layout of one mip level.
struct MipInfo {
    u64 size = 0;   // bytes of the level with all its slices
    u32 pitch = 0;  // padded row pitch (pixels; block formats: 4 x blocks, at least 32)
    u32 height = 0; // padded height, likewise
    u64 offset = 0; // from guest_address
};

inline constexpr u32 MaxMipLevels = 16;

/// How a shader uses a texture descriptor.
struct TextureUse {
    bool is_depth = false;   // sampled as depth
    bool is_array = false;   // declared as an array
    bool is_written = false; // a storage image the shader writes
};

/// What an image is made from: the host image's type, format and extent, and the guest
/// surface's place and layout.
struct ImageInfo {
    u64 cmask_address = 0; // colour target metadata; 0 when none
    u64 fmask_address = 0;
    u64 htile_address = 0; // depth target metadata
    u32 meta_mask = 0xFFFFFFFF;
    ImageType type = ImageType::Color2D;
    VkFormat format = VK_FORMAT_R8G8B8A8_UNORM;
    u32 width = 1;
    u32 height = 1;
    u32 depth = 1;
    u16 mip_levels = 1;
    u16 array_layers = 1;
    u32 num_samples = 1;
    bool is_depth = false;
    bool is_block = false;
    u32 pitch = 0;
    u32 tile_mode = 0;
    u64 guest_address = 0;
    /// Bytes of guest memory the whole surface covers (64-bit: a 16384^2 128-bit surface is
    /// 4 GiB).
    u64 guest_size = 0;

    bool is_tiled = false;
    bool is_pow2 = false;  // every level's dimensions padded to powers of two
    bool alt_tile = false; // the alternative tiling of the Neo mode
    u32 array_mode = 0;    // derived from tile_mode
    u32 num_bits = 32;     // bits per element (block formats: per 4x4 block)
    std::array<MipInfo, MaxMipLevels> mips_layout{};
    /// Bit n: level n of a macro-tiled surface is stored micro-tiled (smaller than a macro tile).
    u32 micro_tiled_mips = 0;
    u8 bank_swizzle = 0;         // of an alternatively tiled texture
    f32 resolution_scale = 1.0f; // host image over guest surface (scaled shadow maps)
    u32 skipped_mips = 0;        // top levels left out by the texture quality
    bool has_stencil = false;
    u64 stencil_address = 0; // the depth target's stencil plane; 0 when none
    u32 stencil_size = 0;    // bytes of one slice of the stencil plane

    /// A display buffer of the video-out library: linear or tiled (Display2DThin) 32-bit
    /// pixels, or 64-bit half floats. Nothing (with a rate-limited error) for an unknown pixel
    /// format, a zero width or height, or address 0.
    static std::optional<ImageInfo> FromDisplayBuffer(
        const Libraries::VideoOut::BufferAttributeGroup& group, u64 address);
    /// The colour target of a register block (base, pitch, slice, view, info, attrib, CMASK
    /// base, FMASK base: the console's order) with a size hint (width in the low 16 bits,
    /// height in the high; 0 for none). Only level 0 is described. Nothing for an unknown tile
    /// mode or format, address 0, or more than 8 samples.
    static std::optional<ImageInfo> FromColorBuffer(std::span<const u32, 8> regs, u32 hint,
                                                    bool neo_mode);
    /// The depth target of a register block (Z info, stencil info, Z read base, stencil read
    /// base, Z write base, stencil write base, depth size, depth slice) with its slices, HTILE
    /// address, size hint and whether the write bases are used. Nothing for a Z format
    /// without a depth format, an unknown tile mode, address 0, or more than 8 samples.
    static std::optional<ImageInfo> FromDepthBuffer(std::span<const u32, 8> regs, u32 slices,
                                                    u64 htile_address, u32 hint,
                                                    bool write_bases);

    /// The surface of a texture descriptor (eight words), laid out, with the top levels the
    /// texture quality drops and the shadow-map scale. Nothing (with a rate-limited error) for
    /// a descriptor no image can be made of: an unknown tile mode, format pair or type, a type
    /// below the image types, more than 8 samples, address 0, no layout. `neo_mode` says
    /// whether the alternative tiling bit takes effect.
    static std::optional<ImageInfo> FromTexture(std::span<const u32, 8> words,
                                                const TextureUse& use, bool neo_mode);

    /// Fills mips_layout, micro_tiled_mips and guest_size from the other fields. False (with a
    /// rate-limited error) for a layout the GPU cannot have: an array mode outside the table,
    /// more than 8 samples on a macro-tiled surface, a linear-general surface of several
    /// levels, more than 16 levels; the caller then makes a null image. The most common
    /// block-compressed textures take a layout worked out once (`use_common_layouts`), equal to
    /// the general rule's.
    bool UpdateSize(bool use_common_layouts = true);
    /// The level of `other` this surface is, or -1.
    s32 IsMipOf(const ImageInfo& other) const;
    /// The slice of level `level` of `other` this surface is, or -1.
    s32 IsSliceOf(const ImageInfo& other, s32 level) const;
};

/// Whether the image is 3D: its depth counts slices and it has a single layer.
constexpr bool Is3D(const ImageInfo& info) {
    return info.type == ImageType::Color3D;
}
/// The image's array layers; a 3D image has one.
constexpr u32 LayerCount(const ImageInfo& info) {
    return Is3D(info) ? 1u : info.array_layers;
}
/// A width, height or depth at a mip level: halved per level, at least 1.
constexpr u32 LevelExtent(u32 base, u32 level) {
    return std::max(level < 32 ? base >> level : 0u, 1u);
}
/// The depth slices of a mip level: 1 unless the image is 3D.
constexpr u32 LevelDepth(const ImageInfo& info, u32 level) {
    return Is3D(info) ? LevelExtent(info.depth, level) : 1u;
}

/// The tile mode's name ("Display2DThin", ...), empty for codes without one.
std::string_view TileModeName(u32 tile_mode);

class Image;

/// The smallest level of detail a view may sample: the descriptor's minimum (8 fraction bits),
/// at most the last level of the view's levels [base_level, base_level + level_count).
float ViewMinLod(u32 min_lod, u32 base_level, u32 level_count);

/// A Vulkan view of one image for one view description; owns the view.
class ImageView {
public:
    /// Makes the view on the image's current backing. A view type the image cannot have, or
    /// a view the device refuses, gives a null view (with a rate-limited error).
    ImageView(const Vk::Instance& instance, const ImageViewInfo& info, const Image& image);
    ~ImageView();
    ImageView(const ImageView&) = delete;
    ImageView& operator=(const ImageView&) = delete;

    VkImageView Handle() const { return image_view; }
    /// Hands the Vulkan view over (its owner destroys it later); the view becomes null.
    VkImageView Release() { return std::exchange(image_view, VkImageView{VK_NULL_HANDLE}); }

    ImageViewInfo info;
    VkImageAspectFlags aspect = 0;
    VkFormat format = VK_FORMAT_UNDEFINED; // the format the view was made with
    /// The levels and layers the view was made with: those of info within the image (a
    /// descriptor may name levels or layers past it).
    Vk::SubresourceRange range{};

private:
    VkDevice device = VK_NULL_HANDLE;
    VkImageView image_view = VK_NULL_HANDLE;
};

using ImageViews = Common::SlotVector<ImageView>;

/// The GPU copy of a guest surface: one storage per sample count it was used with (backings),
/// of which one is current.
class Image {
public:
    /// Flag bits: bits 0 to 2 ask for a reload from guest memory, bit 3 means the GPU wrote it.
    static constexpr u32 MaybeCpuModified = 0x1; // guest bytes may differ (compare the hash)
    static constexpr u32 CpuModified = 0x2;      // a CPU write met the image's bytes
    static constexpr u32 BufferModified = 0x4;   // the GPU may have written it as a buffer
    static constexpr u32 CpuModifiedMask = 0x7;
    static constexpr u32 GpuModified = 0x8;
    static constexpr u32 Registered = 0x40; // listed in the cache's page table

    /// The GPU wrote the whole image: it no longer needs a reload from guest memory and its
    /// bytes are newer than the guest's. One atomic change of the flags: bits other threads
    /// set meanwhile (registration, say) stay as they are.
    static void MarkGpuWritten(std::atomic<u32>& flags) {
        u32 old = flags.load(std::memory_order_relaxed);
        while (!flags.compare_exchange_weak(old, (old & ~CpuModifiedMask) | GpuModified,
                                            std::memory_order_acq_rel,
                                            std::memory_order_relaxed)) {
        }
    }
    void MarkGpuWritten() { MarkGpuWritten(flags); }

    /// Bits of usage_marks (kept for the image's life).
    static constexpr u32 UsageSampled = 1u << 0;
    static constexpr u32 UsageStorage = 1u << 1;
    static constexpr u32 UsageColorTarget = 1u << 2;
    static constexpr u32 UsageDepthTarget = 1u << 3;
    static constexpr u32 UsageDisplay = 1u << 4;
    /// Bits of pass_marks (the rasterizer's, for the pass being recorded).
    static constexpr u32 PassBound = 1u << 0;
    static constexpr u32 PassTarget = 1u << 1;
    static constexpr u32 PassReplaced = 1u << 2;
    static constexpr u32 PassWrittenAfterBound = 1u << 3;
    /// Bound for a shader to write (with bit 0): a later binding that samples it is a write
    /// while bound too.
    static constexpr u32 PassStorage = 1u << 4;

    struct SubresourceState {
        u64 stage;
        u64 access;
        u32 layout;
    };

    struct Backing {
        UniqueImage image;
        u64 last_stage = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
        u64 last_access = 0;
        u32 last_layout = VK_IMAGE_LAYOUT_UNDEFINED;
        /// One entry per (mip level, layer) once a transition covered part of the image.
        std::vector<SubresourceState> subresource_states;
        Vk::TransitionMemo transition_memo{};
        boost::container::small_vector<ImageViewInfo, 2> view_infos;
        boost::container::small_vector<u32, 2> view_ids;
        u32 num_samples = 1;
    };

    /// A backing the texture replacer made at another resolution.
    struct ScaledBacking : Backing {
        u64 key = 0;          // the texture key of the pack picture it holds
        s32 level_offset = 0; // the scale exponent: added to a view's base level (other than 0)
        u32 level_count = 1;  // levels of its Vulkan image
    };

    /// The image of a surface; an information of format Undefined, or one the device refuses
    /// (format, extent, levels, layers, samples or size) or cannot allocate, gives a null image
    /// (no backing, serial 0). `views` holds the views FindView makes; `runtime` changes the
    /// sample count of backings (either may be null where no view lookups are made).
    Image(const Vk::Instance& instance, const ImageInfo& info, ImageViews* views = nullptr,
          BackingSampleChanger* runtime = nullptr);
    ~Image();
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;

    bool IsNull() const { return backing == nullptr; }
    /// A null image whose memory the allocator refused (out of device or host memory).
    bool AllocationRefused() const {
        return allocation_result == VK_ERROR_OUT_OF_DEVICE_MEMORY ||
               allocation_result == VK_ERROR_OUT_OF_HOST_MEMORY;
    }

    /// Queues the barriers that bring the range (the whole image when absent) of the current
    /// backing to the layout and access for a use at the stage.
    void Transit(boost::container::small_vector_base<VkImageMemoryBarrier2>& barriers,
                 VkImageLayout layout, u64 access, u64 stage,
                 std::optional<Vk::SubresourceRange> range = std::nullopt);

    /// The view of the current backing for the description, made on first use, after mapping
    /// its levels onto the levels the backing holds. With `ensure_samples` the image first
    /// gets a backing of its own sample count when the current one differs in being
    /// multisampled or not.
    ImageView& FindView(const ImageViewInfo& view_info, bool ensure_samples = true);
    /// The same lookup for draw workers: never makes a view or changes a backing; null when
    /// the view does not exist or the backing's multisampling differs from the image's.
    ImageView* FindViewOnWorker(const ImageViewInfo& view_info) const;
    /// Makes a native backing current again when the scaled backing is.
    void ResetViewCache() { LeaveScaledBacking(); }
    /// Returns from the scaled backing to the one of the image's own sample count.
    void LeaveScaledBacking();

    /// The view description mapped onto the current backing's levels.
    ImageViewInfo MapViewInfo(const ImageViewInfo& view_info) const;

    /// The current backing's Vulkan image.
    VkImage Handle() const { return backing ? backing->image.image : VkImage{VK_NULL_HANDLE}; }
    /// The whole-image subresource range of the aspect mask.
    VkImageSubresourceRange WholeRange() const;

    const Vk::Instance& instance;
    ImageViews* views = nullptr;
    BackingSampleChanger* runtime = nullptr;
    ImageInfo info;
    VkImageAspectFlags aspect_mask;
    /// The sample counts the format supports for this image.
    VkSampleCountFlags supported_samples = VK_SAMPLE_COUNT_1_BIT;
    /// Changed by CPU-write invalidations on game threads (under `mutex`) while the recording
    /// thread reads and changes it without the lock: atomic.
    std::atomic<u32> flags{CpuModifiedMask};
    VkImageUsageFlags usage = 0;
    VkFormatFeatureFlags2 format_features = 0;
    VkImageCreateFlags create_flags = 0;
    boost::container::small_vector<Backing, 2> backings;
    Backing* backing = nullptr;
    std::unique_ptr<ScaledBacking> scaled_backing;

    // What the texture cache keeps of the image.
    Image* lru_prev = nullptr;
    Image* lru_next = nullptr;
    u64 last_used_tick = 0; // the cache's frame tick of the last use
    bool in_lru = false;
    std::mutex mutex; // the tracked range and the CPU-dirty bits
    u64 tracked_begin = 0;
    u64 tracked_end = 0;
    /// Copies of the guest bytes under the image's part of its first and last 4 KiB page,
    /// taken when a neighbour's write made a GPU-written image stop watching that page (slots
    /// of the texture cache's edge-copy pool, 0 when none): the bytes the CPU changed there
    /// since are not overwritten by a write-back. Under `mutex`.
    std::array<u16, 2> edge_copy{};
    u32 stencil_owner_id = Common::SlotId::Invalid;
    u64 stencil_owner_serial = 0;
    u64 pending_key = 0; // the pack picture asked for and not yet applied; 0 when none
    u64 serial = 0;
    u64 feedback_pass_stamp = ~u64{0};
    /// The command processor's count of synchronising packets when the rasterizer last put the
    /// image in its feedback layout (a target its own draw samples); none at first.
    u64 feedback_epoch = ~u64{0};
    u64 last_gpu_tick = 0; // the scheduler's tick of the last lookup
    u64 content_hash = 0;  // of the first texels of the guest bytes; 0 when none
    u32 usage_marks = 0;
    u32 pass_marks = 0;
    u32 null_view = Common::SlotId::Invalid; // the one view of a null image

    /// The allocation's result when the image could not get memory (VK_SUCCESS otherwise).
    VkResult allocation_result = VK_SUCCESS;

private:
    void QueueBarrier(boost::container::small_vector_base<VkImageMemoryBarrier2>& barriers,
                      u64 src_stage, u64 src_access, u32 old_layout, u64 dst_stage,
                      u64 dst_access, u32 new_layout, u32 level, u32 level_count, u32 layer,
                      u32 layer_count) const;
};

/// While one lives, the images its thread releases are freed at once instead of late: the
/// thread has waited for the GPU to finish every submission that could use them and none of
/// them is in a command buffer still being recorded.
class ImmediateImageRelease {
public:
    ImmediateImageRelease();
    ~ImmediateImageRelease();
    ImmediateImageRelease(const ImmediateImageRelease&) = delete;
    ImmediateImageRelease& operator=(const ImmediateImageRelease&) = delete;
    [[nodiscard]] static bool Active();
};

/// Called when the backing an image shows changes to or from its scaled backing; the texture
/// cache installs it.
inline std::function<void(const Image&)> g_image_changed_hook;

} // namespace Render
