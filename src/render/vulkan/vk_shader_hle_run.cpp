/*
 * Carries out a planned copy dispatch on the host, or declines it so that the caller dispatches
 * the shader. After the hash check it reads the three descriptors, has PlanHleCopy fill the plan,
 * and then handles the batches in order: look up both buffers, translate the regions, record one
 * copy. A false return may come after earlier batches were already recorded.
 */
#include "common/logging/log.h"
#include "render/buffer_cache/buffer_cache.h"
#include "render/vulkan/vk_runtime.h"
#include "render/vulkan/vk_shader_hle.h"
#include "shader_translator/info.h"
#include <atomic>
#include <vector>

namespace Render::Vk {

bool RunShaderHle(const Shader::Info& info, u32 groups_x, BufferCache& buffer_cache,
                  Runtime& runtime, AmdGpu::GuestMemory& memory, HleCopyPlan& plan) {
    if (info.pgm_hash != HleCopyShaderHash || info.buffers.size() < 3) {
        return false;
    }
    const std::array<std::array<u32, 4>, 3> sharps{info.buffers[0].ReadSharp(info),
                                                   info.buffers[1].ReadSharp(info),
                                                   info.buffers[2].ReadSharp(info)};
    std::string reason;
    if (!PlanHleCopy(sharps, groups_x, memory, plan, reason)) {
        static std::atomic<u32> logged{0};
        // The counter is shared by all threads, and fetch_add hands each caller its own number, so
        // the first eight refusals are logged and later ones stay silent.
        if (logged.fetch_add(1, std::memory_order_relaxed) < 8) {
            LOG_WARNING(Render_Vulkan, "Copy shader dispatched as a shader: {}", reason);
        }
        return false;
    }
    std::vector<VkBufferCopy> copies;
    for (const HleCopyBatch& batch : plan.batches) {
        BufferCache::ObtainResult src;
        BufferCache::ObtainResult dst;
        // A batch spans at most 64 MiB a side, so its sizes fit the look-up's 32 bits.
        buffer_cache.ObtainBuffer(src, batch.src_address, static_cast<u32>(batch.src_size), false,
                                  false, false);
        buffer_cache.ObtainBuffer(dst, batch.dst_address, static_cast<u32>(batch.dst_size), true,
                                  false, false);
        if (src.buffer == nullptr || dst.buffer == nullptr) {
            return false;
        }
        copies.clear();
        for (u32 k = 0; k < batch.region_count; ++k) {
            const HleCopyRegion& r = plan.regions[batch.first_region + k];
            // Region offsets count from the batch's start, and the look-up's offset places that
            // start inside the host buffer; the sum is what Vulkan needs.
            const VkBufferCopy copy{r.src_offset + src.offset, r.dst_offset + dst.offset, r.size};
            // One buffer holding both ranges of a region that overlap cannot be copied in one
            // command; the shader runs instead (it redoes what earlier batches copied).
            if (src.buffer == dst.buffer && copy.srcOffset < copy.dstOffset + copy.size &&
                copy.dstOffset < copy.srcOffset + copy.size) {
                return false;
            }
            copies.push_back(copy);
        }
        // Recorded only once all regions of the batch have passed the overlap test, so a batch
        // that falls back leaves no partial copy of its own.
        runtime.CopyBuffer(*src.buffer, *dst.buffer, copies);
    }
    // Also reached with no batches: a dispatch of zero groups counts as performed without
    // recording anything.
    return true;
}

} // namespace Render::Vk
