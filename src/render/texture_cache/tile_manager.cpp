#include "render/texture_cache/tile_manager.h"

#include "common/logging/log.h"
#include "render/amdgpu/log_limited.h"
#include "render/buffer_cache/buffer.h"
#include "render/texture_cache/image.h"
#include "render/vulkan/vk_instance.h"
#include "render/vulkan/vk_runtime.h"
#include "render/vulkan/vk_scheduler.h"

namespace Render {

TilingInfo MakeTilingInfo(const ImageInfo& info) {
    TilingInfo t;
    t.bank_swizzle = info.bank_swizzle;
    t.micro_tiled_mips = info.micro_tiled_mips;
    t.num_mips = std::min<u32>(info.mip_levels, MaxMipLevels);
    const u32 bytes = std::max<u32>(info.num_bits / 8, 1);
    for (u32 i = 0; i < t.num_mips; ++i) {
        const MipInfo& mip = info.mips_layout[i];
        u32 pitch = mip.pitch;
        u32 height = mip.height;
        if (info.is_block) {
            pitch = std::max<u32>((pitch + 3) / 4, 1);
            height = std::max<u32>((height + 3) / 4, 1);
        }
        t.mips[i] = {static_cast<u32>(mip.size), static_cast<u16>(pitch),
                     static_cast<u16>(height), static_cast<u32>(mip.offset)};
        t.element_count += static_cast<u32>(mip.size / bytes);
    }
    return t;
}

TileManager::TileManager(const Vk::Instance& instance_, Vk::Scheduler& scheduler_,
                         Vk::Runtime& runtime_)
    : instance{instance_}, scheduler{scheduler_}, runtime{runtime_} {}

TileManager::~TileManager() = default;

VkPipeline TileManager::GetTilingPipeline(const ImageInfo&, bool) {
    return VK_NULL_HANDLE;
}

std::optional<TileManager::Result> TileManager::DetileImage(Buffer& source, u64 offset,
                                                            const ImageInfo& info) {
    if (!info.is_tiled) {
        return Result{&source, offset};
    }
    LOG_LIMITED(LOG_ERROR, Render_Vulkan, "Tiled surface at {:#x} (tile mode {}) not detiled",
                info.guest_address, info.tile_mode);
    return std::nullopt;
}

} // namespace Render
