/*
 * Copies the game's menu picture from a GPU image into a host-readable buffer and passes it to the
 * installed receiver or the built-in analysis. A request passes the menu gates, then an
 * every-second-call filter, then claims the in-flight flag, which guards the shared buffer. It
 * records the copy between two image barriers into the scheduler's command buffer and queues a
 * completion that delivers the pixels and gives the flag up. The buffer is kept between probes and
 * replaced when the region's size changes.
 */
#include "render/vulkan/menu_probe.h"

#include <cmath>
#include "common/perf_counters.h"
#include "imgui/game_menu_mouse.h"
#include "render/buffer_cache/buffer.h"
#include "render/live_settings.h"
#include "render/menu_probe_analysis.h"
#include "render/vulkan/vk_instance.h"
#include "render/vulkan/vk_scheduler.h"

namespace Render::MenuProbe {

namespace {
std::mutex analyser_lock;
Analyser installed;
} // namespace

void SetAnalyser(Analyser analyser) {
    std::scoped_lock lock{analyser_lock};
    installed = std::move(analyser);
}

void Deliver(std::span<const u8> pixels, u32 width, u32 height, u32 stride, bool rgba, float sx,
             float sy) {
    // The receiver is copied out and called with the lock released, so it may install another
    // receiver itself, and a long analysis does not hold up SetAnalyser.
    Analyser analyser;
    {
        std::scoped_lock lock{analyser_lock};
        analyser = installed;
    }
    if (analyser) {
        analyser(pixels, width, height, stride, rgba, sx, sy);
    } else {
        Analyse(pixels, width, height, stride, rgba ? PixelOrder::Rgba : PixelOrder::Bgra, sx, sy);
    }
}

} // namespace Render::MenuProbe

namespace Render::Vk {

namespace {

void Barrier(VkCommandBuffer cmd, VkImage image, VkPipelineStageFlags2 src_stage,
             VkAccessFlags2 src_access, VkImageLayout from, VkPipelineStageFlags2 dst_stage,
             VkAccessFlags2 dst_access, VkImageLayout to) {
    VkImageMemoryBarrier2 b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
    b.srcStageMask = src_stage;
    b.srcAccessMask = src_access;
    b.dstStageMask = dst_stage;
    b.dstAccessMask = dst_access;
    b.oldLayout = from;
    b.newLayout = to;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = image;
    // Mip level 0 of array layer 0 only, the one subresource the probe copies; others keep their
    // layout.
    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkDependencyInfo dep{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    dep.imageMemoryBarrierCount = 1;
    dep.pImageMemoryBarriers = &b;
    Dispatch().vkCmdPipelineBarrier2(cmd, &dep);
}

/// What last touched an image in this layout, for the barriers around the copy.
std::pair<VkPipelineStageFlags2, VkAccessFlags2> LastUse(VkImageLayout layout) {
    if (layout == VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL) {
        return {VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT};
    }
    return {VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_WRITE_BIT};
}

} // namespace

MenuProbeFlags CurrentMenuProbeFlags() {
    using namespace ImGui::GameMenuMouse;
    // Filled by position, so the order has to match the fields of MenuProbeFlags. The loads are
    // relaxed and separate: the values may come from slightly different moments.
    return {probeWanted.load(std::memory_order_relaxed),
            clockStopped.load(std::memory_order_relaxed),
            followClock.load(std::memory_order_relaxed),
            menuMode.load(std::memory_order_relaxed),
            Render::LiveSettings::menu_seen_frame.load(std::memory_order_relaxed),
            Common::Perf::FrameCounter().load(std::memory_order_relaxed)};
}

bool MenuProbeAllowed(const MenuProbeFlags& f) {
    if (!f.wanted) {
        return false;
    }
    if ((f.follows_clock && !f.clock_stopped) || !f.menu_mode) {
        return false;
    }
    // Marker 0 means no menu draw was seen. A backdrop drawn at flip count 100 stores marker 101,
    // so probes pass up to flip count 103.
    return f.draw_marker != 0 && f.flip_count <= f.draw_marker + 2;
}

std::optional<ProbeRegion> MenuProbeRegion(VkFormat format, u32 width, u32 height) {
    const bool rgba = format == VK_FORMAT_R8G8B8A8_UNORM || format == VK_FORMAT_R8G8B8A8_SRGB;
    const bool bgra = format == VK_FORMAT_B8G8R8A8_UNORM || format == VK_FORMAT_B8G8R8A8_SRGB;
    if (!rgba && !bgra) {
        return std::nullopt;
    }
    ProbeRegion r;
    r.rgba = rgba;
    r.sx = static_cast<float>(width) / 1920.0f;
    r.sy = static_cast<float>(height) / 1080.0f;
    // The minimum keeps float rounding from giving a region larger than the image. A 3840 x 2160
    // image gives a scale of 2.0 both ways and is probed whole.
    r.width = std::min(width, static_cast<u32>(r.sx * 1920.0f));
    r.height = std::min(height, static_cast<u32>(r.sy * 1080.0f));
    if (r.width == 0 || r.height == 0) {
        return std::nullopt;
    }
    return r;
}

MenuProbeReadback::~MenuProbeReadback() = default;

void MenuProbeReadback::Release() {
    // After the GPU and the completions are done: a completion dropped with its scheduler
    // never cleared the flag.
    buffer.reset();
    buffer_width = buffer_height = 0;
    in_flight.store(false, std::memory_order_release);
}

void MenuProbeReadback::Request(const Instance& instance, Scheduler& scheduler, const RawProbeImage& raw,
                        const MenuProbeFlags& flags) {
    if (!MenuProbeAllowed(flags)) {
        return;
    }
    // Every second request that passes the menu's gates.
    if (calls++ % 2 == 0) {
        return;
    }
    // The exchange both tests and claims. A return between here and the queued completion has to
    // give the flag back, or no later probe could start.
    if (in_flight.exchange(true, std::memory_order_acq_rel)) {
        return;
    }
    const auto region = MenuProbeRegion(raw.format, raw.width, raw.height);
    if (!region || !raw.image) {
        in_flight.store(false, std::memory_order_release);
        return;
    }
    // Replaced only while nothing is in flight: no analysis reads a freed buffer.
    if (buffer && (buffer_width != region->width || buffer_height != region->height)) {
        buffer.reset();
    }
    if (!buffer) {
        // Four bytes a pixel, widened to 64 bits before multiplying: 1920 x 1080 takes 8,294,400
        // bytes.
        buffer = std::make_shared<Buffer>(instance, 0, u64{region->width} * region->height * 4,
                                          Render::MemoryUsage::HostCached);
        buffer_width = region->width;
        buffer_height = region->height;
    }
    const VkCommandBuffer cmd = scheduler.CommandBuffer();
    const auto [stage, access] = LastUse(raw.layout);
    Barrier(cmd, raw.image, stage, access, raw.layout, VK_PIPELINE_STAGE_2_COPY_BIT,
            VK_ACCESS_2_TRANSFER_READ_BIT, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    // Row length and image height stay 0, which packs the rows tightly; the completion can
    // therefore pass the width as the stride, counted in pixels.
    VkBufferImageCopy copy{};
    copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    copy.imageExtent = {region->width, region->height, 1};
    Dispatch().vkCmdCopyImageToBuffer(cmd, raw.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                                      buffer->Handle(), 1, &copy);
    const VkPipelineStageFlags2 back_stage =
        raw.layout == VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL
            ? VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT
            : VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    const VkAccessFlags2 back_access = raw.layout == VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL
                                           ? VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT
                                           : VK_ACCESS_2_MEMORY_READ_BIT;
    Barrier(cmd, raw.image, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_READ_BIT,
            VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, back_stage, back_access, raw.layout);
    // Waiting for the GPU does not by itself make the copied bytes visible to the CPU; this
    // barrier to the host stage does.
    VkBufferMemoryBarrier2 to_host{VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER_2};
    to_host.srcStageMask = VK_PIPELINE_STAGE_2_COPY_BIT;
    to_host.srcAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
    to_host.dstStageMask = VK_PIPELINE_STAGE_2_HOST_BIT;
    to_host.dstAccessMask = VK_ACCESS_2_HOST_READ_BIT;
    to_host.srcQueueFamilyIndex = to_host.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    to_host.buffer = buffer->Handle();
    to_host.size = VK_WHOLE_SIZE;
    VkDependencyInfo dep{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    dep.bufferMemoryBarrierCount = 1;
    dep.pBufferMemoryBarriers = &to_host;
    Dispatch().vkCmdPipelineBarrier2(cmd, &dep);
    // The completion holds the buffer, so even a probe that outlives the presenter's release
    // reads live memory.
    scheduler.DeferPriorityOperation([this, held = buffer, r = *region] {
        held->SyncMapped(0, held->SizeBytes());
        Render::MenuProbe::Deliver({held->MappedData(), held->MappedSize()}, r.width, r.height,
                                   r.width, r.rgba, r.sx, r.sy);
        // Last, after the pixels were read: once this is cleared, the next request may reuse or
        // replace the buffer. The release pairs with the acquire of the exchange.
        in_flight.store(false, std::memory_order_release);
    });
}

MenuProbeReadback& GetMenuProbe() {
    // Lives to the end of the process (a completion may still run at exit).
    static auto* const probe = new MenuProbeReadback;
    return *probe;
}

} // namespace Render::Vk
