/*
 * Keeps one locked map from image kind to the bytes and image count booked for it. BookImageMemory
 * adds to an entry on allocation and takes away on release; the two reporting functions sum or
 * format the same map under the same lock, so each sees one consistent state. DescribeImagePools
 * stands apart: it reads nothing from the map and asks the given allocator for its pool
 * statistics.
 */
#include "render/texture_cache/image_memory.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <tuple>
#include <utility>
#include <vector>
#include <fmt/format.h>
#include "render/vulkan/vk_memory_allocator.h"

namespace Render {

namespace {

// Map key. Images that agree in all six fields share one entry, whatever else differs in their
// create info, such as mip levels or samples.
struct Kind {
    bool render_target;
    u32 width, height, depth, layers;
    VkFormat format;

    auto Tie() const { return std::tie(render_target, width, height, depth, layers, format); }
    bool operator<(const Kind& other) const { return Tie() < other.Tie(); }
};

struct Booked {
    s64 bytes = 0;
    s64 count = 0;
};

std::mutex registry_mutex;
std::map<Kind, Booked> registry;

// Kinds below this size get no line of their own but still count in the two totals.
constexpr s64 ListedBytes = 4 << 20;
constexpr std::size_t MaxListed = 24;

} // namespace

void BookImageMemory(const VkImageCreateInfo& info, s64 bytes) {
    if (bytes == 0) {
        return;
    }
    // A release must pass the same usage, extent, layers and format as the allocation; otherwise
    // it would be subtracted from another kind.
    const Kind kind{(info.usage & (VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT |
                                   VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT)) != 0,
                    info.extent.width, info.extent.height, info.extent.depth, info.arrayLayers,
                    info.format};
    std::scoped_lock lock{registry_mutex};
    Booked& booked = registry[kind];
    booked.bytes += bytes;
    // The sign of the bytes tells allocation from release. An entry that returns to zero stays in
    // the map.
    booked.count += bytes > 0 ? 1 : -1;
}

s64 BookedImageBytes() {
    std::scoped_lock lock{registry_mutex};
    s64 total = 0;
    for (const auto& [kind, booked] : registry) {
        total += booked.bytes;
    }
    return total;
}

std::string DescribeImageMemoryByFormat() {
    std::scoped_lock lock{registry_mutex};
    s64 targets = 0;
    s64 textures = 0;
    std::vector<std::pair<s64, std::string>> lines;
    for (const auto& [kind, booked] : registry) {
        (kind.render_target ? targets : textures) += booked.bytes;
        // The totals are already updated above, so skipping here only shortens the list.
        if (booked.bytes < ListedBytes) {
            continue;
        }
        lines.emplace_back(
            booked.bytes,
            fmt::format("{}{}x{}{}{} {} x{} {} MB", kind.render_target ? "target " : "",
                        kind.width, kind.height,
                        kind.depth >= 2 ? fmt::format("x{}", kind.depth) : std::string{},
                        kind.layers >= 2 ? fmt::format("[{}]", kind.layers) : std::string{},
                        vk::to_string(static_cast<vk::Format>(kind.format)), booked.count,
                        booked.bytes >> 20));
    }
    // Pairs compare by bytes first; equal sizes fall back to the text, also descending.
    std::sort(lines.begin(), lines.end(), [](const auto& a, const auto& b) { return a > b; });
    std::string out = fmt::format("targets {} MB, textures {} MB", targets >> 20, textures >> 20);
    // The cap applies after sorting, so the smallest kinds are the ones dropped.
    for (std::size_t i = 0; i < lines.size() && i < MaxListed; ++i) {
        out += "; ";
        out += lines[i].second;
    }
    return out;
}

std::string DescribeImagePools(const Vk::MemoryAllocator& allocator) {
    std::string out;
    // The given allocator's own pools: a process-wide copy of them outlived the allocator that
    // made them (a device made again, a test's next device) and was read after it was gone.
    for (const auto& slot : allocator.GetImagePools().pools) {
        const Vk::MemoryPool* pool = slot.load(std::memory_order_acquire);
        // An empty slot reads as null and may lie between filled ones, so the loop goes on.
        if (!pool) {
            continue;
        }
        const Vk::AllocatorStatistics stats = allocator.GetPoolStatistics(pool);
        out += fmt::format("{}{} blocks {} MB, {} images {} MB", out.empty() ? "" : "; ",
                           stats.block_count, stats.block_bytes >> 20, stats.allocation_count,
                           stats.allocation_bytes >> 20);
    }
    return out;
}

void ResetImageMemoryForTest() {
    std::scoped_lock lock{registry_mutex};
    registry.clear();
}

} // namespace Render
