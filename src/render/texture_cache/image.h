#pragma once

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>
#include <boost/container/small_vector.hpp>
#include "common/types.h"
#include "render/amdgpu/image_type.h"
#include "render/vulkan/transition_memo.h"
#include "render/vulkan/vk_common.h"
#include "render/vulkan/vk_memory_allocator.h"

namespace Render::Vk {
class Instance;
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
    void Release();

    VkDevice device = VK_NULL_HANDLE;
    Vk::MemoryAllocator* allocator = nullptr;
    VkImage image = VK_NULL_HANDLE;
    Vk::MemoryAllocator::Allocation* allocation = nullptr;
    VkImageCreateInfo create_info{};
    u64 size_bytes = 0;
};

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
    /// levels, more than 16 levels; the caller then makes a null image.
    bool UpdateSize();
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

/// The GPU copy of a guest surface: one storage per sample count it was used with (backings),
/// of which one is current.
class Image {
public:
    /// Flag bits: bits 0 to 2 ask for a reload from guest memory, bit 3 means the GPU wrote it.
    static constexpr u32 CpuModifiedMask = 0x7;
    static constexpr u32 GpuModified = 0x8;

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
    struct ScaledBacking : Backing {};

    Image(const Vk::Instance& instance, const ImageInfo& info);
    ~Image();
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;

    /// Queues the barriers that bring the range (the whole image when absent) of the current
    /// backing to the layout and access for a use at the stage.
    void Transit(boost::container::small_vector_base<VkImageMemoryBarrier2>& barriers,
                 VkImageLayout layout, u64 access, u64 stage,
                 std::optional<Vk::SubresourceRange> range = std::nullopt);

    /// Returns from the scaled backing to the one of the image's own sample count.
    void LeaveScaledBacking();

    /// The current backing's Vulkan image.
    VkImage Handle() const { return backing->image.image; }
    /// The whole-image subresource range of the aspect mask.
    VkImageSubresourceRange WholeRange() const;

    const Vk::Instance& instance;
    ImageInfo info;
    VkImageAspectFlags aspect_mask;
    /// The sample counts the format supports for this image.
    VkSampleCountFlags supported_samples;
    u32 flags = 0;
    boost::container::small_vector<Backing, 2> backings;
    Backing* backing = nullptr;
    std::unique_ptr<ScaledBacking> scaled_backing;

private:
    void QueueBarrier(boost::container::small_vector_base<VkImageMemoryBarrier2>& barriers,
                      u64 src_stage, u64 src_access, u32 old_layout, u64 dst_stage,
                      u64 dst_access, u32 new_layout, u32 level, u32 level_count, u32 layer,
                      u32 layer_count) const;
};

/// Called when an image stops using its scaled backing; the texture cache installs it.
inline std::function<void(const Image&)> g_image_changed_hook;

} // namespace Render
