// The CPU device the host-pass benchmarks draw on and what each of their device rows sets up:
// a scheduler and runtime of the row's own, the images it makes and fills, the wait for its
// work, the image copy the full-screen passes are measured against, and the loop that runs a
// pass. When a row goes, what it released is freed: no frame is presented in a benchmark, so
// the deferred free would keep each buffer and image for its 2 s and the repetitions would
// pile them up.
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>
#include <benchmark/benchmark.h>
#include <vulkan/vulkan_format_traits.hpp>
#include "render/buffer_cache/buffer.h"
#include "render/texture_cache/image.h"
#include "render/vulkan/deferred_free.h"
#include "render/vulkan/host_passes/host_pass_context.h"
#include "render/vulkan/vk_instance.h"
#include "render/vulkan/vk_platform.h"
#include "render/vulkan/vk_runtime.h"
#include "render/vulkan/vk_scheduler.h"
#include "render/vulkan/vk_staging_buffer_pool.h"

namespace Bench {

/// The process's headless instance; null without a Vulkan loader.
inline Render::Vk::Instance* PassDevice() {
    static Render::Vk::Instance* instance = [] {
        std::string why;
        return Render::Vk::LoadVulkanLoader(&why)
                   ? new Render::Vk::Instance(Render::Vk::WindowSystem::Headless, -1, false, false)
                   : nullptr;
    }();
    return instance;
}

/// True when there is a device; otherwise the row is skipped.
inline bool HaveDevice(benchmark::State& state) {
    if (PassDevice()) {
        return true;
    }
    state.SkipWithError("no Vulkan device");
    return false;
}

/// Frees what the row released when it goes; declared first, it goes last.
struct DrainReleased {
    DrainReleased() = default;
    DrainReleased(const DrainReleased&) = delete;
    DrainReleased& operator=(const DrainReleased&) = delete;
    ~DrainReleased() { Render::DeferredFree::Get().Drain(); }
};

/// One row's scheduler, runtime and images on the device.
struct PassBenchDevice {
    PassBenchDevice() : scheduler{*PassDevice()}, runtime{*PassDevice(), scheduler} {}
    ~PassBenchDevice() { Finish(); }

    Render::Image* Make(const Render::ImageInfo& info) {
        return owned.emplace_back(std::make_unique<Render::Image>(*PassDevice(), info, &views,
                                                                  &runtime))
            .get();
    }

    /// Level 0 of one layer (the whole depth of a 3-D image) from the bytes, zeros past them.
    void Upload(Render::Image& image, const void* data, u64 bytes, u32 layer = 0) {
        const auto format = static_cast<vk::Format>(image.info.format);
        const auto block = vk::blockExtent(format);
        const u64 size = u64{(image.info.width + block[0] - 1) / block[0]} *
                         ((image.info.height + block[1] - 1) / block[1]) * image.info.depth *
                         vk::blockSize(format);
        const Render::Vk::StagingAllocation staging =
            runtime.staging_pool.Request(size, Render::MemoryUsage::HostUncached, 16);
        const u64 copied = std::min(size, bytes);
        if (copied != 0) {
            std::memcpy(staging.mapped, data, copied);
        }
        std::memset(static_cast<u8*>(staging.mapped) + copied, 0, size - copied);
        scheduler.EndRendering();
        runtime.TransitionImage(image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT);
        runtime.FlushBarriers();
        const VkImageAspectFlags aspect =
            image.info.is_depth ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT;
        const VkBufferImageCopy region{staging.offset, 0, 0, {aspect, 0, layer, 1}, {},
                                       {image.info.width, image.info.height, image.info.depth}};
        Render::Vk::Dispatch().vkCmdCopyBufferToImage(
            scheduler.CommandBuffer(), staging.buffer->Handle(), image.Handle(),
            VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
        Finish();
    }

    /// Submits what is recorded and waits for it.
    void Finish() {
        runtime.FlushBarriers();
        const u64 tick = scheduler.CurrentTick();
        scheduler.Flush();
        scheduler.Wait(tick);
    }

    /// Copies level 0 of from into to (of its size) and waits for it.
    void CopyImage(Render::Image& from, Render::Image& to) {
        runtime.TransitionImage(from, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                                VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_READ_BIT);
        runtime.TransitionImage(to, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT);
        runtime.FlushBarriers();
        const VkImageCopy region{{VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1}, {},
                                 {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1}, {},
                                 {from.info.width, from.info.height, 1}};
        Render::Vk::Dispatch().vkCmdCopyImage(scheduler.CommandBuffer(), from.Handle(),
                                              VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, to.Handle(),
                                              VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
        Finish();
    }

    DrainReleased drain_released;
    Render::Vk::Scheduler scheduler;
    Render::Vk::Runtime runtime;
    Render::ImageViews views;
    std::vector<std::unique_ptr<Render::Image>> owned;
};

/// The anchor of the full-screen passes: a copy of from into to once an iteration.
inline void CopyImageRows(benchmark::State& state, PassBenchDevice& device, Render::Image& from,
                          Render::Image& to) {
    for (auto _ : state) {
        device.CopyImage(from, to);
    }
}

/// Runs the pass once (it must take the draw), then once an iteration, each run waited for.
inline void RunPassRows(benchmark::State& state, Render::Vk::HostPassFn run,
                        Render::Vk::HostPassContext& context,
                        const Render::Vk::HostPassDraw& record, PassBenchDevice& device) {
    if (!run(&context, &record)) {
        state.SkipWithError("the pass left the draw to the game");
        return;
    }
    device.Finish();
    for (auto _ : state) {
        run(&context, &record);
        device.Finish();
    }
}

} // namespace Bench
