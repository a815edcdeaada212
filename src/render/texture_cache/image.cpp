#include "render/texture_cache/image.h"
#include "render/texture_cache/image_memory.h"

#include <array>
#include <utility>
#include "common/assert.h"
#include "render/deferred_free.h"
#include "render/vulkan/memory_block_use.h"
#include "render/vulkan/liverpool_to_vk.h"
#include "render/vulkan/vk_instance.h"

namespace Render {

namespace {

// Accesses after which a barrier is always needed, even for the same layout.
constexpr u64 WriteAccess = VK_ACCESS_2_SHADER_WRITE_BIT | VK_ACCESS_2_TRANSFER_WRITE_BIT |
                            VK_ACCESS_2_MEMORY_WRITE_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT |
                            VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT |
                            VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;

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

UniqueImage::UniqueImage(UniqueImage&& other) noexcept {
    *this = std::move(other);
}

UniqueImage& UniqueImage::operator=(UniqueImage&& other) noexcept {
    if (this != &other) {
        Release();
        device = other.device;
        allocator = other.allocator;
        image = std::exchange(other.image, VK_NULL_HANDLE);
        allocation = std::exchange(other.allocation, nullptr);
        create_info = other.create_info;
        size_bytes = std::exchange(other.size_bytes, 0);
    }
    return *this;
}

void UniqueImage::Create(const VkImageCreateInfo& info) {
    ASSERT(!image);
    create_info = info;
    create_info.pNext = nullptr;
    Vk::AllocationInfo alloc_info{};
    const VkResult r = allocator->CreateImage(create_info, {Vk::MemoryUsage::DeviceLocal},
                                              &image, &allocation, &alloc_info);
    ASSERT_MSG(r == VK_SUCCESS, "Failed allocating image with error {}", Vk::ResultName(r));
    size_bytes = alloc_info.size;
    // The deferred free takes these bytes off the block's tally again.
    AddMemoryBlockUse(reinterpret_cast<u64>(alloc_info.memory), static_cast<s64>(size_bytes));
    BookImageMemory(create_info, static_cast<s64>(size_bytes));
}

void UniqueImage::Release() {
    if (image) {
        BookImageMemory(create_info, -static_cast<s64>(size_bytes));
        DeferredFree::Get().Push({.allocator = allocator,
                                  .image = image,
                                  .allocation = allocation,
                                  .size = size_bytes,
                                  .device = device});
    }
    image = VK_NULL_HANDLE;
    allocation = nullptr;
    size_bytes = 0;
}

Image::Image(const Vk::Instance& instance_, const ImageInfo& info_)
    : instance{instance_}, info{info_}, aspect_mask{AspectOf(info_.format, info_.is_depth)} {
    VkImageCreateInfo ci{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    ci.imageType = Is3D(info) ? VK_IMAGE_TYPE_3D : VK_IMAGE_TYPE_2D;
    if (info.type == ImageType::Cube && info.width == info.height && info.array_layers >= 6) {
        ci.flags |= VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT;
    }
    ci.format = info.format;
    ci.extent = {info.width, info.height, LevelDepth(info, 0)};
    ci.mipLevels = info.mip_levels;
    ci.arrayLayers = LayerCount(info);
    ci.tiling = VK_IMAGE_TILING_OPTIMAL;
    ci.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
               VK_IMAGE_USAGE_SAMPLED_BIT |
               VkImageUsageFlags{info.is_depth ? VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT
                                               : VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT};
    ci.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    ci.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    VkImageFormatProperties props{};
    const VkResult r = Vk::Dispatch().vkGetPhysicalDeviceImageFormatProperties(
        instance.GetPhysicalDevice(), ci.format, ci.imageType, ci.tiling, ci.usage, ci.flags,
        &props);
    supported_samples = r == VK_SUCCESS ? props.sampleCounts : VkSampleCountFlags{1};
    ci.samples = Vk::LiverpoolToVK::RawNumSamples(info.num_samples, supported_samples);

    Backing& first = backings.emplace_back();
    first.image = UniqueImage{instance.GetDevice(), &instance.GetAllocator()};
    first.image.Create(ci);
    first.num_samples = info.num_samples;
    backing = &first;
}

Image::~Image() = default;

VkImageSubresourceRange Image::WholeRange() const {
    return {aspect_mask, 0, info.mip_levels, 0, LayerCount(info)};
}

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

void Image::Transit(boost::container::small_vector_base<VkImageMemoryBarrier2>& barriers,
                    VkImageLayout layout, u64 access, u64 stage,
                    std::optional<Vk::SubresourceRange> range) {
    Backing& b = *backing;
    const u32 levels = info.mip_levels;
    const u32 layers = WholeRange().layerCount;
    // Ranges come from guest commands: keep them inside the image.
    u32 level0 = 0, level1 = levels, layer0 = 0, layer1 = layers;
    if (range) {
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
        if (last_layout != static_cast<u32>(layout) || last_access != access ||
            (last_access & WriteAccess) != 0) {
            QueueBarrier(barriers, last_stage, last_access, last_layout, stage, access, layout,
                         level, level_count, layer, layer_count);
            last_stage = stage;
            last_access = access;
            last_layout = layout;
        } else if ((stage & ~last_stage) != 0) {
            QueueBarrier(barriers, last_stage, 0, last_layout, stage, access, layout, level,
                         level_count, layer, layer_count);
            last_stage |= stage;
        }
    };
    if (whole && b.subresource_states.empty()) {
        transit(b.last_stage, b.last_access, b.last_layout, 0, levels, 0, layers);
        return;
    }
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
    if (whole) {
        // Every subresource is in the same state again.
        u64 stages = 0;
        for (const auto& s : b.subresource_states) {
            stages |= s.stage;
        }
        b.last_stage = stages;
        b.last_access = access;
        b.last_layout = layout;
        b.subresource_states.clear();
    }
}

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
    if (g_image_changed_hook) {
        g_image_changed_hook(*this);
    }
}

} // namespace Render
