/*
 * Creates the Vulkan images behind guest images, emits the barriers their uses need and hands out
 * views of them. The Image constructor checks a description against the device and ends with one
 * backing, or with none when a check fails. Transit compares a requested layout and access with
 * the state stored in the current backing and updates it, so uses must pass through it in
 * recording order. FindView maps guest levels to those of the backing and reuses an equal view.
 * UniqueImage owns handle and memory, and gives both to the deferred free unless an immediate
 * scope is open on the thread.
 */
#include "render/texture_cache/image.h"
#include "render/texture_cache/image_memory.h"

#include <algorithm>
#include <array>
#include <utility>
#include <fmt/format.h>
#include <vulkan/vulkan_format_traits.hpp>
#include "common/assert.h"
#include "common/logging/log.h"
#include "render/amdgpu/log_limited.h"
#include "common/ab_variant.h"
#include "common/env_switch.h"
#include "common/perf.h"
#include "render/fast_paths.h"
#include "render/vulkan/deferred_free.h"
#include "render/vulkan/memory_block_use.h"
#include "render/vulkan/liverpool_to_vk.h"
#include "render/vulkan/vk_instance.h"
#include "render/vulkan/vk_platform.h"

namespace Render::Vk {

// One-dimensional guest images become 2D Vulkan images, which is why ImageView turns 1D view types
// into 2D ones. The default case is unreachable, so a raw type code has to be checked before the
// call, as the Image constructor does.
VkImageType ConvertImageType(u64 type) {
    switch (static_cast<AmdGpu::ImageType>(type)) {
    case AmdGpu::ImageType::Color1D:
    case AmdGpu::ImageType::Color2D:
    case AmdGpu::ImageType::Cube:
    case AmdGpu::ImageType::Color1DArray:
    case AmdGpu::ImageType::Color2DArray:
    case AmdGpu::ImageType::Color2DMsaa:
        return VK_IMAGE_TYPE_2D;
    case AmdGpu::ImageType::Color3D:
        return VK_IMAGE_TYPE_3D;
    default:
        UNREACHABLE_MSG("Unexpected image type {}", type);
    }
}

} // namespace Render::Vk

namespace Render {

namespace {

// Accesses after which a barrier is always needed, even for the same layout.
constexpr u64 WriteAccess = VK_ACCESS_2_SHADER_WRITE_BIT | VK_ACCESS_2_TRANSFER_WRITE_BIT |
                            VK_ACCESS_2_MEMORY_WRITE_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT |
                            VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT |
                            VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;

// The write bits of synchronization2 accesses, and what a shared read holds of them and of
// MEMORY_READ.
constexpr u64 AnyWriteBits = 0x400015540;
// This is AnyWriteBits plus 0x8000, the MEMORY_READ bit, so a single masked comparison shows both
// that the read bit is set and that none of those write bits is.
constexpr u64 SharedReadTestMask = 0x40001D540;

// Recognises the state that Transit records when it widens a read. Both halves count: MEMORY_READ
// at a narrower stage would say nothing about visibility to the other stages.
bool IsSharedRead(u64 stage, u64 access) {
    return (access & SharedReadTestMask) == VK_ACCESS_2_MEMORY_READ_BIT &&
           stage == VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
}

// -1 leaves the decision to the switches, 0 forces shared reads off and 1 forces them on.
std::atomic<int> shared_reads_override{-1};

/// Whether reads may be recorded as shared reads (visible to every stage and read access), so
/// that later reads in the same layout need no barrier.
bool SharedReadsNow() {
    // The statics are evaluated once, on the first call, so a later change of the environment has
    // no effect. The atomics below are read at every call, so the answer can change between two
    // barriers; Transit therefore asks once and keeps the result for the whole request.
    static const bool allowed = Common::IsEnvSwitchOn("VANTOR_SHARED_READS", true);
    static const bool ab_fast = Common::IsAbVariant("fast_paths");
    static const bool ab_shared = Common::IsAbVariant("shared_reads");
    const int forced = shared_reads_override.load(std::memory_order_relaxed);
    if (forced >= 0) {
        return forced != 0;
    }
    // A run of either A/B variant loses shared reads while its off window lasts and gets them back
    // afterwards; without a variant the window has no influence.
    const bool off_window = Common::Perf::AbOffWindow.load(std::memory_order_relaxed);
    return allowed && fast_paths_enabled.load(std::memory_order_relaxed) &&
           !((ab_fast || ab_shared) && off_window);
}

// A known depth or stencil format decides by itself, and is_depth matters only for the others.
// D24_UNORM_S8_UINT yields both aspects whatever the flag says, which suits barriers, as they have
// to name both aspects of a combined format unless separate layouts are enabled.
VkImageAspectFlags AspectOf(VkFormat format, bool is_depth) {
    switch (format) {
    case VK_FORMAT_D16_UNORM:
    case VK_FORMAT_X8_D24_UNORM_PACK32:
    case VK_FORMAT_D32_SFLOAT:
        return VK_IMAGE_ASPECT_DEPTH_BIT;
    case VK_FORMAT_S8_UINT:
        return VK_IMAGE_ASPECT_STENCIL_BIT;
    case VK_FORMAT_D16_UNORM_S8_UINT:
    case VK_FORMAT_D24_UNORM_S8_UINT:
    case VK_FORMAT_D32_SFLOAT_S8_UINT:
        return VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT;
    default:
        return is_depth ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT;
    }
}

} // namespace

bool SharedReadsOn() {
    return SharedReadsNow();
}

// The index is the tile mode itself, so the order of the names matters. Modes 27 to 30 and values
// from 32 up give an empty name.
std::string_view TileModeName(u32 tile_mode) {
    static constexpr std::array<std::string_view, 32> names{
        "Depth2DThin64",   "Depth2DThin128",      "Depth2DThin256",  "Depth2DThin512",
        "Depth2DThin1K",   "Depth1DThin",         "Depth2DThinPrt256", "Depth2DThinPrt1K",
        "DisplayLinearAligned", "Display1DThin",  "Display2DThin",   "DisplayThinPrt",
        "Display2DThinPrt", "Thin1DThin",         "Thin2DThin",      "Thin3DThin",
        "ThinThinPrt",     "Thin2DThinPrt",       "Thin3DThinPrt",   "Thick1DThick",
        "Thick2DThick",    "Thick3DThick",        "ThickThickPrt",   "Thick2DThickPrt",
        "Thick3DThickPrt", "Thick2DXThick",       "Thick3DXThick",   "",
        "",                "",                    "",                "DisplayLinearGeneral"};
    return tile_mode < names.size() ? names[tile_mode] : std::string_view{};
}

UniqueImage::UniqueImage(VkDevice device_, Vk::MemoryAllocator* allocator_)
    : device{device_}, allocator{allocator_} {}

UniqueImage::~UniqueImage() {
    Release();
}

// Delegates to the assignment, which calls Release on this new object first. That requires the
// image member to start out null through its default initialiser.
UniqueImage::UniqueImage(UniqueImage&& other) noexcept {
    *this = std::move(other);
}

UniqueImage& UniqueImage::operator=(UniqueImage&& other) noexcept {
    if (this != &other) {
        // The image held so far has to go before its handles are overwritten, or nothing would own
        // it any more. The self-assignment test above keeps an object from releasing what it is
        // about to take.
        Release();
        device = other.device;
        allocator = other.allocator;
        // Emptying the source keeps a single owner: its destructor then finds a null image and
        // frees nothing.
        image = std::exchange(other.image, VK_NULL_HANDLE);
        allocation = std::exchange(other.allocation, nullptr);
        create_info = other.create_info;
        size_bytes = std::exchange(other.size_bytes, 0);
    }
    return *this;
}

namespace {

// Bytes of one 4x4 block of a block-compressed format; 0 for other formats.
u32 CompressedBlockBytes(VkFormat format) {
    const u32 f = static_cast<u32>(format);
    const auto in = [f](u32 first, u32 last) { return f >= first && f <= last; };
    if (in(VK_FORMAT_BC1_RGB_UNORM_BLOCK, VK_FORMAT_BC1_RGBA_SRGB_BLOCK) ||
        in(VK_FORMAT_BC4_UNORM_BLOCK, VK_FORMAT_BC4_SNORM_BLOCK) ||
        in(VK_FORMAT_ETC2_R8G8B8_UNORM_BLOCK, VK_FORMAT_ETC2_R8G8B8A1_SRGB_BLOCK) ||
        in(VK_FORMAT_EAC_R11_UNORM_BLOCK, VK_FORMAT_EAC_R11_SNORM_BLOCK) ||
        in(1000054000, 1000054007)) { // PVRTC
        return 8;
    }
    // BC4 lies between BC3 and BC5 in the enum but has 8-byte blocks, hence two ranges here
    // instead of one from BC2 to BC7.
    if (in(VK_FORMAT_BC2_UNORM_BLOCK, VK_FORMAT_BC3_SRGB_BLOCK) ||
        in(VK_FORMAT_BC5_UNORM_BLOCK, VK_FORMAT_BC7_SRGB_BLOCK) ||
        in(VK_FORMAT_EAC_R11G11_UNORM_BLOCK, VK_FORMAT_ASTC_12x12_SRGB_BLOCK) ||
        in(1000066000, 1000066013) || in(1000288000, 1000288029)) { // ASTC HDR, 3D ASTC
        return 16;
    }
    return 0;
}

constexpr VkImageUsageFlags AttachmentUsage =
    VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT;

// The two image pools of the allocator, made once (16 MiB blocks of the memory type the first
// pooled image gets); a pool that cannot be made stays null.
Vk::MemoryPool* ImagePool(Vk::MemoryAllocator& allocator, const VkImageCreateInfo& info) {
    auto& slots = allocator.GetImagePools();
    // The first caller fixes the memory type for both pools. When no type is found the lambda
    // still returns normally, so call_once counts as done and no later call tries again.
    std::call_once(slots.once, [&] {
        const auto type = allocator.FindMemoryTypeForImage(info, Vk::MemoryUsage::DeviceLocal);
        if (!type) {
            return;
        }
        for (auto& pool : slots.pools) {
            pool.store(allocator.CreatePool(*type, 16_MB, true), std::memory_order_release);
        }
    });
    // The mask keeps the selector within the two pools, and the acquire pairs with the release
    // store above. A null result makes TryCreate allocate without a pool.
    return slots.pools[g_image_pool_selector.load(std::memory_order_relaxed) & 1].load(
        std::memory_order_acquire);
}

} // namespace

// Picks a dedicated allocation, a pool or neither; the two flags are never both set. An attachment
// is dedicated from 0x100000 texels on, so 1024x1024 qualifies and 1024x1023 does not. Pools take
// single-layer 2D compressed textures up to the size limit below, and larger ones are dedicated.
ImagePlacement PlaceImage(const VkImageCreateInfo& info) {
    ImagePlacement placement;
    const bool large_target = (info.usage & AttachmentUsage) != 0 &&
                              u64{info.extent.width} * info.extent.height >= 0x100000;
    const u32 block_bytes = CompressedBlockBytes(info.format);
    const bool poolable = info.imageType == VK_IMAGE_TYPE_2D && info.arrayLayers == 1 &&
                          (info.usage & AttachmentUsage) == 0 && block_bytes != 0;
    bool large_texture = false;
    if (poolable) {
        // Partial blocks count as whole ones. A 2048x2048 BC7 texture of one level takes 512 * 512
        // * 16 bytes, exactly 4 MiB, and stays pooled.
        u64 estimate = u64{(info.extent.width + 3) / 4} * ((info.extent.height + 3) / 4) *
                       block_bytes;
        if (info.mipLevels >= 2) {
            // Each level has about a quarter of the bytes of the one before, and that series tends
            // to 4/3 of the first. The 2048x2048 BC7 texture with mips is thus estimated at 5.3
            // MiB and becomes dedicated.
            estimate = estimate * 4 / 3;
        }
        large_texture = estimate > 4_MB;
    }
    placement.dedicated = large_target || large_texture;
    placement.pooled = poolable && !large_texture;
    return placement;
}

// For callers that cannot go on without the image; those that can handle a failure use TryCreate
// and look at the result.
void UniqueImage::Create(const VkImageCreateInfo& info) {
    const VkResult r = TryCreate(info);
    ASSERT_MSG(r == VK_SUCCESS, "Failed allocating image with error {}", Vk::ResultName(r));
}

VkResult UniqueImage::TryCreate(const VkImageCreateInfo& info) {
    // A second creation would overwrite the handle and lose the first image, so the object must be
    // empty here.
    ASSERT(!image);
    create_info = info;
    // The chain belongs to the caller and may be gone by the time the stored copy is read again in
    // Release. The creation below uses this copy too, so chained structures have no effect on the
    // image.
    create_info.pNext = nullptr;
    const ImagePlacement placement = PlaceImage(create_info);
    Vk::AllocationCreateInfo request{Vk::MemoryUsage::DeviceLocal, placement.dedicated};
    if (placement.pooled) {
        request.pool = ImagePool(*allocator, create_info);
    }
    Vk::AllocationInfo alloc_info{};
    VkResult r = allocator->CreateImage(create_info, request, &image, &allocation, &alloc_info);
    // A failure inside a pool is not final: the same image is tried once more without one. If no
    // pool was used, the first error stands.
    if (r != VK_SUCCESS && request.pool) {
        request.pool = nullptr;
        r = allocator->CreateImage(create_info, request, &image, &allocation, &alloc_info);
    }
    if (r != VK_SUCCESS) {
        // Cleared so that Release and the assertion above treat the object as empty after a
        // failure.
        image = VK_NULL_HANDLE;
        allocation = nullptr;
        return r;
    }
    size_bytes = alloc_info.size;
    // The deferred free takes these bytes off the block's tally again.
    AddMemoryBlockUse(reinterpret_cast<u64>(alloc_info.memory), static_cast<s64>(size_bytes));
    // Release books the same create info and size with the opposite sign, so neither may change
    // while the image lives.
    BookImageMemory(create_info, static_cast<s64>(size_bytes));
    return VK_SUCCESS;
}

namespace {
// A count rather than a flag, so that scopes nest: the end of an inner one leaves the outer one in
// force. Being thread-local, it affects only releases made on the thread that opened the scope.
thread_local u32 t_immediate_release = 0;
} // namespace

ImmediateImageRelease::ImmediateImageRelease() {
    ++t_immediate_release;
}
ImmediateImageRelease::~ImmediateImageRelease() {
    --t_immediate_release;
}
bool ImmediateImageRelease::Active() {
    return t_immediate_release != 0;
}

// Can be called again without effect, since the first call leaves a null image. The destructor and
// the move assignment rely on this for empty objects.
void UniqueImage::Release() {
    if (image) {
        BookImageMemory(create_info, -static_cast<s64>(size_bytes));
        // The entry carries everything the free needs, because this object may be gone by the time
        // it is carried out.
        const PendingFree entry{.allocator = allocator,
                                .image = image,
                                .allocation = allocation,
                                .size = size_bytes,
                                .device = device};
        if (ImmediateImageRelease::Active()) {
            DeferredFree::Get().FreeNow(entry);
        } else {
            // Commands already handed to the GPU may still use the image, so the free waits in the
            // queue instead of happening here.
            DeferredFree::Get().Push(entry);
        }
    }
    image = VK_NULL_HANDLE;
    allocation = nullptr;
    size_bytes = 0;
}

namespace {
/// The bytes of every level, layer and sample of the image the create info describes, in
/// whole blocks of its format (0 for a format of no known block size).
u64 ResourceBytes(const VkImageCreateInfo& ci) {
    const auto format = static_cast<vk::Format>(ci.format);
    const u64 block_bytes = vk::blockSize(format);
    const auto block = vk::blockExtent(format);
    // The lower bound of 1 keeps the divisions below from dividing by zero.
    const u64 bw = std::max<u32>(block[0], 1), bh = std::max<u32>(block[1], 1);
    // Vulkan's sample count bits have the value of the count itself, so VK_SAMPLE_COUNT_4_BIT can
    // be multiplied in as 4.
    const u64 per_level = block_bytes * ci.arrayLayers * static_cast<u64>(ci.samples);
    u64 bytes = 0;
    for (u32 level = 0; level < ci.mipLevels; ++level) {
        const u64 w = std::max<u32>(ci.extent.width >> level, 1);
        const u64 h = std::max<u32>(ci.extent.height >> level, 1);
        const u64 d = std::max<u32>(ci.extent.depth >> level, 1);
        // Sizes round up to whole blocks. A 10x10 BC1 image has 3x3 blocks of 8 bytes, 72 bytes,
        // at level 0 and 2x2 blocks, 32 bytes, at level 1: 104 bytes for two levels.
        bytes += (w + bw - 1) / bw * ((h + bh - 1) / bh) * d * per_level;
    }
    return bytes;
}
} // namespace

// Each early return leaves the image without a backing, a state in which FindView serves one
// shared null view. The order of the steps matters: the type and sample count are checked before
// they are converted, and the device's limits before memory is allocated.
Image::Image(const Vk::Instance& instance_, const ImageInfo& info_, ImageViews* views_,
             BackingSampleChanger* runtime_)
    : instance{instance_}, views{views_}, runtime{runtime_}, info{info_},
      aspect_mask{VK_IMAGE_ASPECT_COLOR_BIT} {
    // UNDEFINED gives a null image without an error in the log, unlike the refusals below.
    if (info.format == VK_FORMAT_UNDEFINED) {
        return;
    }
    const auto refuse = [this](std::string_view why) {
        LOG_LIMITED(LOG_ERROR, Render_Vulkan, "Image {}x{}x{} {} at {:#x} has no storage: {}",
                    info.width, info.height, info.depth,
                    vk::to_string(static_cast<vk::Format>(info.format)), info.guest_address,
                    why);
    };
    // Tested before ConvertImageType, whose default case is unreachable.
    const u32 type_code = static_cast<u32>(info.type);
    if (type_code < 8 || type_code > 14) {
        refuse(fmt::format("type {} is not an image type", type_code));
        return;
    }
    const VkImageType image_type = Vk::ConvertImageType(type_code);
    // Passes the powers of two from 1 to 16: 4 & 3 is 0, while 6 & 5 is 4 and is refused.
    if (info.num_samples == 0 || info.num_samples > 16 ||
        (info.num_samples & (info.num_samples - 1)) != 0) {
        refuse("a sample count the GPU cannot have");
        return;
    }

    // The mutable flag allows views in another format. Extended usage allows usage bits that the
    // image's own format lacks, provided that a view's format supports them.
    create_flags = VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT | VK_IMAGE_CREATE_EXTENDED_USAGE_BIT;
    if (Is3D(info)) {
        // Lets slices of the volume be viewed as 2D images for rendering. Such views in
        // descriptors need the second flag, which is valid only where the device has the feature.
        create_flags |= VK_IMAGE_CREATE_2D_ARRAY_COMPATIBLE_BIT;
        if (instance.Flags().image_2d_view_of_3d) {
            create_flags |= VK_IMAGE_CREATE_2D_VIEW_COMPATIBLE_BIT_EXT;
        }
    }
    // Vulkan allows the cube flag only on square images of at least six layers. Without it
    // ImageView falls back to a 2D array view.
    if (info.type == ImageType::Cube && info.width == info.height && info.array_layers >= 6) {
        create_flags |= VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT;
    }
    constexpr VkImageUsageFlags Transfers =
        VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    // Compressed images get no attachment usage, as block formats cannot be rendered to.
    // PlaceImage depends on this when it selects textures for the pools.
    if (info.is_block) {
        if (instance.IsBlockTexelViewSupported()) {
            create_flags |= VK_IMAGE_CREATE_BLOCK_TEXEL_VIEW_COMPATIBLE_BIT;
        }
        usage = Transfers | VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT;
    } else if (info.is_depth) {
        usage = Transfers | VK_IMAGE_USAGE_SAMPLED_BIT |
                VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT;
    } else {
        usage = Transfers | VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
        // A multisampled storage image needs a device feature, so without it the usage is left
        // out.
        if (info.num_samples == 1 || instance.GetFeatures().shaderStorageImageMultisample) {
            usage |= VK_IMAGE_USAGE_STORAGE_BIT;
        }
        if (instance.Flags().attachment_feedback_loop_layout) {
            usage |= VK_IMAGE_USAGE_ATTACHMENT_FEEDBACK_LOOP_BIT_EXT;
        }
    }
    // The mask follows the attachment usage but does not ask for storage support. It is kept in a
    // member because ImageView looks up its own format with the same features.
    format_features = VK_FORMAT_FEATURE_2_SAMPLED_IMAGE_BIT |
                      VK_FORMAT_FEATURE_2_TRANSFER_SRC_BIT | VK_FORMAT_FEATURE_2_TRANSFER_DST_BIT;
    if (usage & VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT) {
        format_features |= VK_FORMAT_FEATURE_2_COLOR_ATTACHMENT_BIT;
    }
    if (usage & VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT) {
        format_features |= VK_FORMAT_FEATURE_2_DEPTH_STENCIL_ATTACHMENT_BIT;
    }
    const VkFormat format = instance.GetSupportedFormat(info.format, format_features);
    // Taken from the format the device lookup returned, which may differ from the guest's, since
    // barriers and views name aspects of the real image.
    aspect_mask = AspectOf(format, info.is_depth);

    VkImageCreateInfo ci{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    ci.flags = create_flags;
    ci.imageType = image_type;
    ci.format = format;
    ci.extent = {info.width, info.height, LevelDepth(info, 0)};
    ci.mipLevels = info.mip_levels;
    ci.arrayLayers = LayerCount(info);
    ci.tiling = VK_IMAGE_TILING_OPTIMAL;
    ci.usage = usage;
    ci.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    ci.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;

    // What the device refuses is never created: it would be an invalid call.
    const VkPhysicalDeviceImageFormatInfo2 query{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_IMAGE_FORMAT_INFO_2,
                                                 nullptr,
                                                 ci.format,
                                                 ci.imageType,
                                                 ci.tiling,
                                                 ci.usage,
                                                 ci.flags};
    VkImageFormatProperties2 props{VK_STRUCTURE_TYPE_IMAGE_FORMAT_PROPERTIES_2};
    const VkResult r = Vk::Dispatch().vkGetPhysicalDeviceImageFormatProperties2(
        instance.GetPhysicalDevice(), &query, &props);
    if (r != VK_SUCCESS) {
        refuse(fmt::format("the device does not support the format (type {}, flags {}, usage {})",
                           vk::to_string(static_cast<vk::ImageType>(ci.imageType)),
                           vk::to_string(static_cast<vk::ImageCreateFlags>(ci.flags)),
                           vk::to_string(static_cast<vk::ImageUsageFlags>(ci.usage))));
        return;
    }
    const VkImageFormatProperties& limits = props.imageFormatProperties;
    // The limits hold for this exact combination of format, type, usage and flags, so they can be
    // compared only after the query.
    if (ci.extent.width == 0 || ci.extent.height == 0 || ci.extent.depth == 0 ||
        ci.mipLevels == 0 || ci.arrayLayers == 0 || ci.extent.width > limits.maxExtent.width ||
        ci.extent.height > limits.maxExtent.height || ci.extent.depth > limits.maxExtent.depth ||
        ci.mipLevels > limits.maxMipLevels || ci.arrayLayers > limits.maxArrayLayers) {
        refuse(fmt::format("{} levels, {} layers are past the device's {}x{}x{}, {} levels, {} "
                           "layers",
                           ci.mipLevels, ci.arrayLayers, limits.maxExtent.width,
                           limits.maxExtent.height, limits.maxExtent.depth, limits.maxMipLevels,
                           limits.maxArrayLayers));
        return;
    }
    supported_samples = limits.sampleCounts;
    // Needs the sample counts the query returned. The backing below still records the guest's own
    // count, which FindView and LeaveScaledBacking compare against.
    ci.samples = Vk::LiverpoolToVK::RawNumSamples(info.num_samples, supported_samples);
    // Comes after the sample count is set, because the size is multiplied by it.
    if (const u64 bytes = ResourceBytes(ci); bytes > limits.maxResourceSize) {
        refuse(fmt::format("its {} bytes are past the device's {} bytes a resource", bytes,
                           limits.maxResourceSize));
        return;
    }

    Backing first;
    first.image = UniqueImage{instance.GetDevice(), &instance.GetAllocator()};
    first.num_samples = info.num_samples;
    const VkResult created = first.image.TryCreate(ci);
    if (created != VK_SUCCESS) {
        // Stored for allocation failures alone, which lets a caller tell them from a description
        // that was refused.
        allocation_result = created;
        refuse(fmt::format("allocation failed with {}", Vk::ResultName(created)));
        return;
    }
    backings.push_back(std::move(first));
    // Points into the container, so whatever adds or removes backings must keep this element in
    // place or set the pointer again.
    backing = &backings.front();
    serial = g_image_serial.fetch_add(1, std::memory_order_relaxed) + 1;
    Vk::SetObjectName(instance.GetDevice(), VK_OBJECT_TYPE_IMAGE,
                      reinterpret_cast<u64>(backing->image.image),
                      fmt::format("Image {}x{}x{} {} {} {:#x}:{:#x} L:{} M:{} S:{}", info.width,
                                  info.height, info.depth, TileModeName(info.tile_mode),
                                  vk::to_string(static_cast<vk::Format>(info.format)),
                                  info.guest_address, info.guest_size, info.array_layers,
                                  info.mip_levels, info.num_samples));
}

Image::~Image() = default;

// Covers the levels of the guest image, which can differ from those of a scaled backing; Transit
// takes just the layer count from it.
VkImageSubresourceRange Image::WholeRange() const {
    return {aspect_mask, 0, info.mip_levels, 0, LayerCount(info)};
}

// Only appends to the list and leaves the tracked state to Transit. Both queue families are
// ignored, so ownership does not move between queues.
void Image::QueueBarrier(boost::container::small_vector_base<VkImageMemoryBarrier2>& barriers,
                         u64 src_stage, u64 src_access, u32 old_layout, u64 dst_stage,
                         u64 dst_access, u32 new_layout, u32 level, u32 level_count, u32 layer,
                         u32 layer_count) const {
    barriers.push_back({VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2,
                        nullptr,
                        src_stage,
                        src_access,
                        dst_stage,
                        dst_access,
                        static_cast<VkImageLayout>(old_layout),
                        static_cast<VkImageLayout>(new_layout),
                        VK_QUEUE_FAMILY_IGNORED,
                        VK_QUEUE_FAMILY_IGNORED,
                        Handle(),
                        {aspect_mask, level, level_count, layer, layer_count}});
}

// Brings a range of the current backing into the requested state. The stored state is updated at
// once, as if the barriers had already been executed, so the caller has to record them, before the
// use they are for. An empty optional means the whole backing.
void Image::Transit(boost::container::small_vector_base<VkImageMemoryBarrier2>& barriers,
                    VkImageLayout layout, u64 access, u64 stage,
                    std::optional<Vk::SubresourceRange> range) {
    Backing& b = *backing;
    if (scaled_backing && backing == scaled_backing.get()) {
        range.reset(); // its levels are not the image's
    }
    // A read may be widened to every stage and read access: it then satisfies any later read
    // in the same layout.
    const bool shared = (access & AnyWriteBits) == 0 && SharedReadsNow();
    if (shared) {
        access |= VK_ACCESS_2_MEMORY_READ_BIT;
        stage = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    }
    // A scaled backing holds the levels of its picture, not the image's.
    const bool scaled = scaled_backing && backing == scaled_backing.get();
    const u32 levels = scaled ? std::max<u32>(scaled_backing->level_count, 1) : info.mip_levels;
    const u32 layers = WholeRange().layerCount;
    // Ranges come from guest commands: keep them inside the image.
    u32 level0 = 0, level1 = levels, layer0 = 0, layer1 = layers;
    if (range) {
        // With 6 levels, base 2 and count 8 give levels 2 to 5. Base 9 is pulled to 6, which
        // leaves an empty range and no barrier.
        level0 = std::min<u32>(range->base_level, levels);
        level1 = std::min<u32>(level0 + range->level_count, levels);
        layer0 = std::min<u32>(range->base_layer, layers);
        layer1 = std::min<u32>(layer0 + range->layer_count, layers);
        if (level0 == level1 || layer0 == layer1) {
            return;
        }
    }
    const bool whole = level0 == 0 && level1 == levels && layer0 == 0 && layer1 == layers;
    // A barrier when the layout or access changes, after any write, and for a read at a stage
    // that the last barrier did not make the image visible to.
    const auto transit = [&](u64& last_stage, u64& last_access, u32& last_layout, u32 level,
                             u32 level_count, u32 layer, u32 layer_count) {
        // The earlier shared read was made visible to all stages and read accesses, so this one
        // needs nothing, even if its specific access bits differ.
        if (shared && last_layout == static_cast<u32>(layout) &&
            IsSharedRead(last_stage, last_access)) {
            return;
        }
        // Two equal storage writes in the same layout come through here as well, and the barrier
        // orders the second after the first.
        if (last_layout != static_cast<u32>(layout) || last_access != access ||
            (last_access & WriteAccess) != 0) {
            QueueBarrier(barriers, last_stage, last_access, last_layout, stage, access, layout,
                         level, level_count, layer, layer_count);
            last_stage = stage;
            last_access = access;
            last_layout = layout;
        } else if ((stage & ~last_stage) != 0) {
            // Only the stage is new and no write is pending, so the source access is 0.
            QueueBarrier(barriers, last_stage, 0, last_layout, stage, access, layout, level,
                         level_count, layer, layer_count);
            // Added rather than replaced: a write after a fragment read and a compute read has to
            // wait for both stages.
            last_stage |= stage;
        }
    };
    // An empty table means that one state holds for all subresources, so a whole transition takes
    // a single barrier.
    if (whole && b.subresource_states.empty()) {
        transit(b.last_stage, b.last_access, b.last_layout, 0, levels, 0, layers);
        return;
    }
    // The first partial request splits the common state into one entry per subresource, each
    // starting from that state. Entries run by level, then layer: with 6 layers, level 2 and layer
    // 1 is entry 13.
    if (b.subresource_states.empty()) {
        b.subresource_states.assign(std::size_t{levels} * layers,
                                    {b.last_stage, b.last_access, b.last_layout});
    }
    for (u32 level = level0; level < level1; ++level) {
        for (u32 layer = layer0; layer < layer1; ++layer) {
            auto& s = b.subresource_states[std::size_t{level} * layers + layer];
            transit(s.stage, s.access, s.layout, level, 1, layer, 1);
        }
    }
    // Every subresource in the requested state again (the whole image, or entries that all
    // came to agree): one whole-backing state.
    const bool agree = whole || std::all_of(b.subresource_states.begin(),
                                            b.subresource_states.end(), [&](const auto& s) {
                                                return s.layout == static_cast<u32>(layout) &&
                                                       (s.access == access ||
                                                        (shared && IsSharedRead(s.stage, s.access)));
                                            });
    if (agree) {
        // Entries can agree on layout and access and still have been used at different stages. The
        // union makes the next barrier wait for all of them.
        u64 stages = 0;
        for (const auto& s : b.subresource_states) {
            stages |= s.stage;
        }
        b.last_stage = stages;
        b.last_access = access;
        b.last_layout = layout;
        // Clearing the table brings back the single-state form that the shortcut above tests for.
        b.subresource_states.clear();
    }
}

// An empty optional stores -1 and so hands the decision back to the switches.
void SetSharedReadsForTest(std::optional<bool> on) {
    shared_reads_override.store(on ? (*on ? 1 : 0) : -1, std::memory_order_relaxed);
}

// Does nothing unless the scaled backing is current. Otherwise it selects the backing with the
// guest's sample count, or the first one if none has it. No contents are copied here, and the
// scaled backing is kept.
void Image::LeaveScaledBacking() {
    if (!scaled_backing || backing != scaled_backing.get()) {
        return;
    }
    backing = &backings.front();
    for (auto& b : backings) {
        if (b.num_samples == info.num_samples) {
            backing = &b;
            break;
        }
    }
    // Called after the pointer has moved, so that the hook sees the new backing.
    if (g_image_changed_hook) {
        g_image_changed_hook(*this);
    }
}

} // namespace Render

namespace Render {

namespace {

// Only a 3D view of an image that is not 3D is turned away. 2D views of a volume pass, which the
// 2D-compatible creation flags allow for.
bool ViewTypeFits(VkImageViewType view, ImageType image) {
    if (view == VK_IMAGE_VIEW_TYPE_3D) {
        return image == ImageType::Color3D;
    }
    return true;
}

std::string_view ViewTypeName(VkImageViewType type) {
    switch (type) {
    case VK_IMAGE_VIEW_TYPE_1D:
        return "Color1D";
    case VK_IMAGE_VIEW_TYPE_2D:
        return "Color2D";
    case VK_IMAGE_VIEW_TYPE_3D:
        return "Color3D";
    case VK_IMAGE_VIEW_TYPE_CUBE:
        return "Cube";
    case VK_IMAGE_VIEW_TYPE_1D_ARRAY:
        return "Color1DArray";
    case VK_IMAGE_VIEW_TYPE_2D_ARRAY:
        return "Color2DArray";
    default:
        return "Invalid";
    }
}

} // namespace

// min_lod counts in 1/256 of a level, so 384 is 1.5. The result may not pass the last level of the
// view: with base 0 and one level, 384 gives 0. A count of zero is taken as one so that the
// subtraction cannot wrap.
float ViewMinLod(u32 min_lod, u32 base_level, u32 level_count) {
    const u32 last = base_level + std::max<u32>(level_count, 1) - 1;
    return std::min(static_cast<float>(last), static_cast<float>(min_lod) / 256.0f);
}

// An early return leaves the view without a handle, so whoever uses it has to expect a null one.
ImageView::ImageView(const Vk::Instance& instance, const ImageViewInfo& info_, const Image& image)
    : info{info_}, device{instance.GetDevice()} {
    if (image.IsNull()) {
        return;
    }
    if (!ViewTypeFits(info.type, image.info.type)) {
        LOG_LIMITED(LOG_ERROR, Render_Vulkan,
                    "image view type {} is incompatible with image type {}: no view",
                    ViewTypeName(info.type), static_cast<u32>(image.info.type));
        return;
    }
    VkImageViewUsageCreateInfo usage_info{VK_STRUCTURE_TYPE_IMAGE_VIEW_USAGE_CREATE_INFO};
    usage_info.usage = image.usage;
    if (!info.is_storage) {
        // Without this structure a view inherits the image's full usage, which its format must
        // then support. Narrowing it lets a view that is not for storage use a format that storage
        // would rule out.
        usage_info.usage &= 0x0EFCFFF7u;
    }
    const VkFormat image_format = image.backing->image.create_info.format;
    format = info.format;
    aspect = image.aspect_mask;
    // A depth image cannot be viewed in a colour format, so such a request selects an aspect and
    // keeps the image's own format. R32_SFLOAT asked of a D32_SFLOAT_S8_UINT image views its
    // depth, and R8_UINT its stencil.
    if ((aspect & VK_IMAGE_ASPECT_DEPTH_BIT) &&
        (format == VK_FORMAT_R16_UNORM || format == VK_FORMAT_R32_UINT ||
         format == VK_FORMAT_R32_SFLOAT || format == VK_FORMAT_D16_UNORM ||
         format == VK_FORMAT_D32_SFLOAT)) {
        aspect = VK_IMAGE_ASPECT_DEPTH_BIT;
        format = image_format;
    } else if ((aspect & VK_IMAGE_ASPECT_STENCIL_BIT) &&
               (format == VK_FORMAT_R8_UNORM || format == VK_FORMAT_R8_UINT ||
                format == VK_FORMAT_S8_UINT)) {
        aspect = VK_IMAGE_ASPECT_STENCIL_BIT;
        format = image_format;
    }
    format = instance.GetSupportedFormat(format, image.format_features);
    // Levels and layers past the image are never asked of the device.
    const u32 levels = image.backing->image.create_info.mipLevels;
    const u32 layers = image.backing->image.create_info.arrayLayers;
    // The bases are clamped first, which leaves at least one level and layer for the counts. Of 4
    // levels, base 5 with count 3 becomes base 3 with count 1. The constructor of Image refuses
    // zero levels or layers, so the subtraction does not wrap.
    const u32 base_level = std::min<u32>(info.base_level, levels - 1);
    const u32 base_layer = std::min<u32>(info.base_layer, layers - 1);
    const u32 level_count = std::clamp<u32>(info.level_count, 1, levels - base_level);
    const u32 layer_count = std::clamp<u32>(info.layer_count, 1, layers - base_layer);
    range = {static_cast<u16>(base_level), static_cast<u16>(base_layer),
             static_cast<u16>(level_count), static_cast<u16>(layer_count)};
    // Within the levels the view is made with, which may be fewer than it asked for.
    VkImageViewMinLodCreateInfoEXT min_lod{VK_STRUCTURE_TYPE_IMAGE_VIEW_MIN_LOD_CREATE_INFO_EXT};
    // The structure is declared outside this block because the creation call further down still
    // reads it through the chain.
    if (info.min_lod != 0 && instance.Flags().image_view_min_lod) {
        min_lod.minLod = ViewMinLod(info.min_lod, base_level, level_count);
        usage_info.pNext = &min_lod;
    }
    VkImageViewType type = info.type;
    // Judged on the clamped layer count: a cube asked from layer 2 of 6 has 4 layers left, too few
    // for six faces, and becomes a 2D array.
    if (type == VK_IMAGE_VIEW_TYPE_CUBE && (layer_count % 6 != 0 ||
                                            !(image.create_flags &
                                              VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT))) {
        type = VK_IMAGE_VIEW_TYPE_2D_ARRAY;
    }
    // A non-array view may cover just one layer. This comes before the 1D step, which then carries
    // the array form over to 2D.
    if ((type == VK_IMAGE_VIEW_TYPE_2D || type == VK_IMAGE_VIEW_TYPE_1D) && layer_count > 1) {
        type = type == VK_IMAGE_VIEW_TYPE_2D ? VK_IMAGE_VIEW_TYPE_2D_ARRAY
                                             : VK_IMAGE_VIEW_TYPE_1D_ARRAY;
    }
    if (type == VK_IMAGE_VIEW_TYPE_1D || type == VK_IMAGE_VIEW_TYPE_1D_ARRAY) {
        // Every guest image is a 2D Vulkan image; a 1D view of one is not allowed.
        type = type == VK_IMAGE_VIEW_TYPE_1D ? VK_IMAGE_VIEW_TYPE_2D : VK_IMAGE_VIEW_TYPE_2D_ARRAY;
    }
    const bool identity = info.mapping.r == VK_COMPONENT_SWIZZLE_R &&
                          info.mapping.g == VK_COMPONENT_SWIZZLE_G &&
                          info.mapping.b == VK_COMPONENT_SWIZZLE_B &&
                          info.mapping.a == VK_COMPONENT_SWIZZLE_A;
    VkImageViewCreateInfo ci{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO, &usage_info};
    ci.image = image.Handle();
    ci.viewType = type;
    ci.format = format;
    // Vulkan requires the identity mapping for storage views, and a zero-initialised mapping is
    // the identity.
    ci.components = (identity || info.is_storage) ? VkComponentMapping{} : info.mapping;
    ci.subresourceRange = {aspect, base_level, level_count, base_layer, layer_count};
    const VkResult r = Vk::Dispatch().vkCreateImageView(device, &ci, nullptr, &image_view);
    if (r != VK_SUCCESS) {
        // The handle is not to be relied on after a failed call; cleared, it keeps the destructor
        // from destroying it.
        image_view = VK_NULL_HANDLE;
        LOG_LIMITED(LOG_ERROR, Render_Vulkan, "Failed to create image view: {}",
                    Vk::ResultName(r));
        return;
    }
    Vk::SetObjectName(device, VK_OBJECT_TYPE_IMAGE_VIEW, reinterpret_cast<u64>(image_view),
                      fmt::format("ImageView {}x{}x{} {:#x}:{:#x} {}:{} {}:{} ({})",
                                  image.info.width, image.info.height, image.info.depth,
                                  image.info.guest_address, image.info.guest_size, base_level,
                                  base_level + level_count - 1, base_layer,
                                  base_layer + layer_count - 1,
                                  aspect == VK_IMAGE_ASPECT_DEPTH_BIT     ? "Depth"
                                  : aspect == VK_IMAGE_ASPECT_STENCIL_BIT ? "Stencil"
                                                                          : "Color"));
}

ImageView::~ImageView() {
    if (image_view) {
        Vk::Dispatch().vkDestroyImageView(device, image_view, nullptr);
    }
}

// Translates a view given in guest levels to the levels of the current backing. An ordinary
// backing starts skipped_mips levels down the guest's chain, while a scaled one has its own level
// count and offset. Storage views pass through unchanged in both cases.
ImageViewInfo Image::MapViewInfo(const ImageViewInfo& view_info) const {
    ImageViewInfo mapped = view_info;
    const bool scaled = scaled_backing && backing == scaled_backing.get();
    const u32 b = view_info.base_level;
    const u32 n = view_info.level_count;
    if (!scaled || view_info.is_storage) {
        const u32 k = info.skipped_mips;
        if (k != 0 && !view_info.is_storage) {
            const u32 levels = std::max<u32>(info.mip_levels, 1);
            // With 2 skipped of 10 guest levels, base 3 and count 4 become base 1 and count 4. A
            // request for guest level 0 alone, which is not there, falls to base 0 with one level.
            // A min_lod of 768, level 3, becomes 256.
            const u32 base = std::min<u32>(b < k ? 0 : b - k, levels - 1);
            const u32 end = std::min<u32>(b + n > k ? b + n - k : 1, levels);
            mapped.base_level = static_cast<u16>(base);
            mapped.level_count = static_cast<u16>(std::max(end, base + 1) - base);
            mapped.min_lod = view_info.min_lod > k * 256 ? view_info.min_lod - k * 256 : 0;
        }
        return mapped;
    }
    const s64 o = scaled_backing->level_offset;
    const s64 c = std::max<u32>(scaled_backing->level_count, 1);
    // A view from level 0 stays at 0, so it also takes in levels the scaled backing has above the
    // guest's. With offset 1 and 5 levels, a request for level 0 alone gives g = 2 and covers
    // levels 0 and 1.
    const s64 base = b == 0 ? 0 : std::clamp<s64>(o + b, 0, c - 1);
    const s64 g = o + b + n;
    mapped.base_level = static_cast<u16>(base);
    // The end is cut at the backing's level count but stays at least one past the base, so the
    // count is never zero.
    mapped.level_count = static_cast<u16>((c < g ? c : std::max<s64>(g, base + 1)) - base);
    // Moves the limit by whole levels of 256 steps: 256 with offset 1 becomes 512. Zero means no
    // limit and stays zero, and a negative result becomes zero.
    const s64 lod = s64{view_info.min_lod} + o * 256;
    mapped.min_lod = view_info.min_lod != 0 && lod >= 0 ? static_cast<u32>(lod) : 0;
    return mapped;
}

namespace {

// A field of the view info that changes the created view has to be compared here, or FindView
// would return a cached view that differs from the request.
bool SameView(const ImageViewInfo& a, const ImageViewInfo& b) {
    return a.type == b.type && a.format == b.format && a.base_level == b.base_level &&
           a.level_count == b.level_count && a.base_layer == b.base_layer &&
           a.layer_count == b.layer_count && a.mapping.r == b.mapping.r &&
           a.mapping.g == b.mapping.g && a.mapping.b == b.mapping.b &&
           a.mapping.a == b.mapping.a && a.is_storage == b.is_storage && a.min_lod == b.min_lod;
}

// Only single against multiple samples counts: a backing of 4 samples serves an image of 8 without
// a change.
bool Multisampled(u32 samples) {
    return samples >= 2;
}

} // namespace

// Searches the views of the current backing for an equal one and creates it if there is none.
// Views belong to a backing because they are tied to its Vulkan image, so after a switch of
// backing the search starts in another list.
ImageView& Image::FindView(const ImageViewInfo& view_info, bool ensure_samples) {
    ASSERT_MSG(views != nullptr, "An image made without a view list has no views");
    const ImageViewInfo mapped = MapViewInfo(view_info);
    if (ensure_samples && backing && runtime &&
        Multisampled(backing->num_samples) != Multisampled(info.num_samples)) {
        // Changes the current backing, so the search below has to come after it. The contents are
        // carried over, as copy is true.
        runtime->SetBackingSamples(*this, info.num_samples, true);
    }
    if (backing) {
        // view_infos and view_ids run in parallel, entry i of one describing entry i of the other,
        // so they must grow and shrink together.
        for (std::size_t i = 0; i < backing->view_infos.size(); ++i) {
            if (SameView(backing->view_infos[i], mapped)) {
                return (*views)[backing->view_ids[i]];
            }
        }
    }
    if (!backing && null_view != Common::SlotId::Invalid) {
        return (*views)[null_view];
    }
    const Common::SlotId id = views->Insert(instance, mapped, *this);
    if (backing) {
        backing->view_infos.push_back(mapped);
        backing->view_ids.push_back(id);
    } else {
        null_view = id; // a null image has one null view, whatever is asked
    }
    return (*views)[id];
}

// The lookup half of FindView: it neither creates a view nor changes the backing. Null covers a
// missing backing or view list, a backing that would first need other samples, and a view not made
// yet; in each case the caller has to do without or go through FindView.
ImageView* Image::FindViewOnWorker(const ImageViewInfo& view_info) const {
    if (!backing || !views ||
        Multisampled(backing->num_samples) != Multisampled(info.num_samples)) {
        return nullptr;
    }
    const ImageViewInfo mapped = MapViewInfo(view_info);
    for (std::size_t i = 0; i < backing->view_infos.size(); ++i) {
        if (SameView(backing->view_infos[i], mapped)) {
            return &(*views)[backing->view_ids[i]];
        }
    }
    return nullptr;
}

} // namespace Render
