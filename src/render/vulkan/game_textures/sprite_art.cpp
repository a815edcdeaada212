// The sprite art: the game arrays' check, the copy of the 512-wide array, the noise and kind
// layers, and the read-back that tells each layer's kind.

#include "render/vulkan/game_textures/sprite_art.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <xxhash.h>
#include "common/env_switch.h"
#include "common/logging/log.h"
#include "render/buffer_cache/buffer.h"
#include "render/vulkan/vk_instance.h"
#include "render/vulkan/vk_platform.h"
#include "render/vulkan/vk_runtime.h"
#include "render/vulkan/vk_scheduler.h"

namespace Render::Vk::GameTextures {

namespace {

// Builds and refreshes one BC3 array texture from the game's sprite arrays, adding a noise layer
// and a layer that holds a kind for each sprite picture. Update drives it: the first call creates
// and fills the image, every 64th copies the game's layers again, and a small piece of each layer
// is read back from the GPU. Once that read-back is ready, a later Update hashes the pieces, looks
// up their kinds and uploads the kind layer if it changed. The view is published last, and Release
// returns everything to the state before the first call.
constexpr u32 NoiseSeed = 1234567;

// The pictures known so far, sorted by hash.
constexpr std::array<KnownPicture, 4> BuiltInPictures{{
    {0x00C7C8BC1229F7C4, 8},
    {0x00DB5A39EA12E8A5, 8},
    {0x00F16E0B04FE8AD7, 9},
    {0xFF7DA0017AE63636, 5},
}};

std::string FormatText(VkFormat format) {
    return vk::to_string(static_cast<vk::Format>(format));
}

// Only the presence of the variable counts, whatever its text, and it is looked up once.
bool LogArtLayers() {
    static const bool on = Common::GetEnvSwitchText("VANTOR_SPRITE_ART") != nullptr;
    return on;
}

// Covers every level and layer, so the whole image shares one layout. The caller fills in the
// stages, accesses and layouts.
VkImageMemoryBarrier2 ArtBarrier(VkImage image) {
    VkImageMemoryBarrier2 barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
    barrier.srcQueueFamilyIndex = barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = image;
    barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, SpriteArtLevels, 0,
                                SpriteArtLayers};
    return barrier;
}

void RecordBarrier(VkCommandBuffer cmd, const VkImageMemoryBarrier2& barrier) {
    VkDependencyInfo dependency{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    dependency.imageMemoryBarrierCount = 1;
    dependency.pImageMemoryBarriers = &barrier;
    Dispatch().vkCmdPipelineBarrier2(cmd, &dependency);
}

} // namespace

std::span<const KnownPicture> KnownPictures() {
    return BuiltInPictures;
}

// The binary search needs the table in ascending hash order; an entry out of place can be missed.
// 0 means not known, so no entry should use it as its kind.
u8 FindKind(std::span<const KnownPicture> table, u64 hash) {
    const auto it = std::lower_bound(
        table.begin(), table.end(), hash,
        [](const KnownPicture& picture, u64 value) { return picture.hash < value; });
    return it != table.end() && it->hash == hash ? it->kind : 0;
}

// Packs 16 values, row by row, into the alpha half of a BC3 block: two end values, then 16 codes
// of three bits. The colour half stays zero.
std::array<u8, 16> EncodeAlphaBlock(const std::array<u8, 16>& values) {
    std::array<u8, 16> block{};
    const u8 largest = *std::max_element(values.begin(), values.end());
    const u8 smallest = *std::min_element(values.begin(), values.end());
    block[0] = largest;
    block[1] = smallest;
    // With equal ends all codes stay 0, which selects the first end value. Leaving here also
    // avoids a division by a zero span.
    if (largest == smallest) {
        return block;
    }
    const u32 span = largest - smallest;
    u64 codes = 0;
    for (u32 t = 0; t < 16; ++t) {
        // round((largest - value) * 7 / span), halves away from zero
        const u32 q = (2 * (largest - values[t]) * 7 + span) / (2 * span);
        // With the larger end first, code 0 is the largest value, 1 the smallest, and 2 to 7 step
        // down between them. For ends 200 and 60, the value 180 gives q = 420 / 280 = 1, so code
        // 2, which decodes to (6 * 200 + 60) / 7 = 180.
        const u64 code = q == 0 ? 0 : q == 7 ? 1 : q + 1;
        codes |= code << (3 * t);
    }
    for (u32 i = 0; i < 6; ++i) {
        block[2 + i] = static_cast<u8>(codes >> (8 * i));
    }
    return block;
}

// Smooth value noise from a 16 by 16 grid, returned as BC3 blocks with the largest level first. A
// level takes side * side bytes, the packing UploadLayer expects. The fixed seed gives the same
// grid in each run.
std::vector<u8> MakeSpriteNoise() {
    std::mt19937 rng(NoiseSeed);
    std::array<float, 256> grid;
    for (float& g : grid) {
        // The top 24 bits fit a float exactly, so a grid value lies from 0 up to but not including
        // 1, and 255 times it still fits a byte.
        g = static_cast<float>(rng() >> 8) * 0x1p-24f;
    }
    const auto smooth = [](float t) { return t * t * (3.0f - 2.0f * t); };
    const auto lerp = [](float a, float b, float t) { return a + t * (b - a); };
    std::vector<u8> out;
    for (u32 m = 0; m < SpriteArtLevels; ++m) {
        const u32 s = SpriteArtSide >> m;
        // The grid spans the layer at every level, so each level samples the same pattern at its
        // own texel centres instead of filtering the one above. At a side of 512, c is 1/32 and a
        // grid cell covers 32 texels.
        const float c = 16.0f / static_cast<float>(s);
        std::vector<u8> texels(std::size_t{s} * s);
        for (u32 j = 0; j < s; ++j) {
            const float v = c * (static_cast<float>(j) + 0.5f);
            const float fv = std::floor(v);
            const u32 y0 = static_cast<u32>(fv) & 15;
            // The mask wraps cell 15 round to cell 0, so the noise tiles without a seam.
            const u32 y1 = (y0 + 1) & 15;
            const float fy = smooth(v - fv);
            for (u32 i = 0; i < s; ++i) {
                const float u = c * (static_cast<float>(i) + 0.5f);
                const float fu = std::floor(u);
                const u32 x0 = static_cast<u32>(fu) & 15;
                const u32 x1 = (x0 + 1) & 15;
                const float fx = smooth(u - fu);
                const float value =
                    lerp(lerp(grid[16 * y0 + x0], grid[16 * y0 + x1], fx),
                         lerp(grid[16 * y1 + x0], grid[16 * y1 + x1], fx), fy);
                texels[std::size_t{j} * s + i] = static_cast<u8>(std::round(255.0f * value));
            }
        }
        for (u32 by = 0; by < s / 4; ++by) {
            for (u32 bx = 0; bx < s / 4; ++bx) {
                std::array<u8, 16> values;
                for (u32 t = 0; t < 16; ++t) {
                    values[t] = texels[std::size_t{by * 4 + t / 4} * s + bx * 4 + t % 4];
                }
                const std::array<u8, 16> block = EncodeAlphaBlock(values);
                out.insert(out.end(), block.begin(), block.end());
            }
        }
    }
    return out;
}

// Gives each entry a whole 4 by 4 block, with both alpha ends equal to the kind and all codes 0,
// so its texels decode to exactly that number. Entry 300, layer 44 of array 1, falls in block row
// 2, column 44.
std::vector<u8> MakeKindLayer(std::span<const u8, SpriteKindEntries> kinds) {
    std::vector<u8> layer(SpriteLayerBytes);
    for (u32 b = 0; b < SpriteKindEntries; ++b) {
        // 128 blocks a block row: block b starts at byte 16 b.
        layer[std::size_t{b} * 16] = kinds[b];
        layer[std::size_t{b} * 16 + 1] = kinds[b];
    }
    return layer;
}

// Returns the index of the first array that does not fit. The arrays must not be null, which
// Update checks before it calls.
std::optional<u32> MisshapenSpriteArray(const SpriteArrays& arrays) {
    for (u32 l = 0; l < 4; ++l) {
        const SpriteArrayShape& shape = SpriteArrayShapes[l];
        const ImageInfo& info = arrays[l]->info;
        // An exact shape must match in mips and layers; otherwise more mips or fewer layers are
        // fine, as the read-back needs just one level and follows the real layer count.
        const bool mips_ok = shape.exact ? info.mip_levels == shape.mips
                                         : info.mip_levels >= shape.mips;
        const bool layers_ok = shape.exact ? info.array_layers == shape.layers
                                           : info.array_layers <= shape.layers;
        if (info.width == shape.width && info.height == shape.width &&
            info.format == shape.format && mips_ok && layers_ok) {
            continue;
        }
        LOG_WARNING(Render_Vulkan,
                    "Sprites: {} wide array is {}x{} {}, {} mips, {} layers: ours not used",
                    shape.width, info.width, info.height, FormatText(info.format),
                    info.mip_levels, info.array_layers);
        return l;
    }
    return std::nullopt;
}

SpriteArt::SpriteArt(std::span<const KnownPicture> known) : known{known} {}

SpriteArt::~SpriteArt() = default;

// Turns a finished read-back into the kind table; true when the table differs from the last one.
// Call it only after ready was seen set, or the GPU may still be writing the buffer.
bool SpriteArt::LookAtReadBack() {
    pending = false;
    kinds.fill(0);
    u32 known_count = 0;
    u32 shown = 0;
    // Makes the GPU's writes visible through the cached mapping, so it must come before the first
    // read.
    read_back->SyncMapped(0, SpriteReadBackBytes);
    const u8* bytes = read_back->MappedData();
    u64 offset = 0;
    for (u32 l = 0; l < 4; ++l) {
        const u32 size = SpriteArrayShapes[l].layer_bytes;
        // Uses the layer counts noted when the copy was recorded, because the offsets follow from
        // them. The offset moves on in the loop header, so it also advances past skipped layers.
        for (u32 n = 0; n < read_back_layers[l]; ++n, offset += size) {
            const u8* layer = bytes + offset;
            // An all-zero layer is taken as empty: it keeps kind 0 and does not count as shown.
            if (std::all_of(layer, layer + size, [](u8 b) { return b == 0; })) {
                continue;
            }
            const u64 hash = XXH3_64bits(layer, size);
            const u8 kind = FindKind(known, hash);
            // Each array owns 256 entries, so layer 3 of array 2 is entry 515.
            kinds[l * 256 + n] = kind;
            ++shown;
            known_count += kind != 0;
            if (LogArtLayers()) {
                LOG_INFO(Render_Vulkan, "Sprite art: kind {} layer {} {:016x}", l, n, hash);
            }
        }
    }
    const u64 hash = XXH3_64bits(kinds.data(), kinds.size());
    // An unchanged table needs no upload, which spares the barriers and the copy.
    if (hash == table_hash) {
        return false;
    }
    table_hash = hash;
    LOG_INFO(Render_Vulkan, "Sprites: {} of {} known by what they show", known_count, shown);
    return true;
}

// Records the upload of one layer's first levels, packed one after another in data. The image must
// already be in the transfer destination layout.
void SpriteArt::UploadLayer(Runtime& runtime, VkCommandBuffer cmd, std::span<const u8> data,
                            u32 layer, u32 levels) {
    // The alignment of 16 is the size of a BC3 block, which Vulkan requires buffer offsets in such
    // a copy to be a multiple of. The data is copied to staging at once, so callers may pass a
    // temporary.
    const StagingAllocation staging =
        runtime.staging_pool.Request(data.size(), Render::MemoryUsage::HostUncached, 16);
    std::memcpy(staging.mapped, data.data(), data.size());
    if (!staging.buffer->IsCoherent()) {
        staging.buffer->SyncMapped(staging.offset, data.size());
    }
    std::array<VkBufferImageCopy, SpriteArtLevels> regions{};
    u64 offset = staging.offset;
    for (u32 m = 0; m < levels; ++m) {
        const u32 side = SpriteArtSide >> m;
        regions[m].bufferOffset = offset;
        regions[m].imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, m, layer, 1};
        regions[m].imageExtent = {side, side, 1};
        offset += u64{side} * side; // BC3: one byte a texel
    }
    Dispatch().vkCmdCopyBufferToImage(cmd, staging.buffer->Handle(), image.image,
                                      VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, levels,
                                      regions.data());
}

void SpriteArt::Update(const Instance& instance, Scheduler& scheduler, Runtime& runtime,
                       const SpriteArrays& arrays) {
    if (given_up) {
        return;
    }
    // A call with an array absent does not count, so the first complete call is still number 0 and
    // starts a read-back.
    if (std::any_of(arrays.begin(), arrays.end(), [](Image* a) { return a == nullptr; })) {
        return;
    }
    // The result can hold index 0, so the test is whether it holds a value. Giving up lasts until
    // Release, which also keeps the warning from repeating.
    if (MisshapenSpriteArray(arrays)) {
        given_up = true;
        view.store(VK_NULL_HANDLE, std::memory_order_release);
        return;
    }
    const u32 n = calls++;
    // Noted before LookAtReadBack clears pending, so a call that consumes a read-back never starts
    // the next. If ready is first seen at call 64, the next one starts at call 128, not at once.
    const bool was_pending = pending;
    const bool is_ready = was_pending && ready->load(std::memory_order_acquire);
    const bool first = !image.image;
    const bool every64 = n % 64 == 0;
    const bool copy = first || every64;
    // A start implies a copy, since both need every64, so the arrays are in the transfer source
    // layout whenever a read-back is recorded.
    const bool start = every64 && !was_pending;
    if (!copy && !is_ready && !start) {
        return;
    }
    auto& d = Dispatch();
    if (first) {
        device = instance.GetDevice();
        image = UniqueImage{device, &instance.GetAllocator()};
        VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
        info.imageType = VK_IMAGE_TYPE_2D;
        info.format = VK_FORMAT_BC3_UNORM_BLOCK;
        info.extent = {SpriteArtSide, SpriteArtSide, 1};
        info.mipLevels = SpriteArtLevels;
        info.arrayLayers = SpriteArtLayers;
        info.samples = VK_SAMPLE_COUNT_1_BIT;
        info.tiling = VK_IMAGE_TILING_OPTIMAL;
        // Transfer source too: the textures can be read back (dumps, tests).
        info.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                     VK_IMAGE_USAGE_SAMPLED_BIT;
        image.Create(info);
        SetObjectName(device, VK_OBJECT_TYPE_IMAGE, reinterpret_cast<u64>(image.image),
                      "Sprites 512 and table");
    }
    // Runs before anything is recorded, because its answer decides whether the image needs
    // barriers and an upload in this call.
    const bool table = is_ready && LookAtReadBack();

    // Copies are not allowed inside a rendering instance, so the current one has to end first.
    scheduler.EndRendering();
    if (copy) {
        // All four arrays change layout, though only the first is copied into the art: the
        // read-back below reads from each.
        for (Image* array : arrays) {
            runtime.TransitionImage(*array, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                                    VK_PIPELINE_STAGE_2_TRANSFER_BIT,
                                    VK_ACCESS_2_TRANSFER_READ_BIT);
        }
    }
    runtime.FlushBarriers();
    const VkCommandBuffer cmd = scheduler.CommandBuffer();
    if (copy || table) {
        VkImageMemoryBarrier2 barrier = ArtBarrier(image.image);
        // The art's last readers are the sprites shader and the sparks' compute shaders.
        barrier.srcStageMask =
            VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT;
        // Earlier accesses were reads, so waiting for those stages is enough and there are no
        // writes to make available.
        barrier.srcAccessMask = VK_ACCESS_2_NONE;
        barrier.dstStageMask = VK_PIPELINE_STAGE_2_TRANSFER_BIT;
        barrier.dstAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
        // A new image has nothing to keep. Later the true old layout matters: with undefined, the
        // noise and kind layers, which are not rewritten each time, could be lost.
        barrier.oldLayout =
            first ? VK_IMAGE_LAYOUT_UNDEFINED : VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
        barrier.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
        RecordBarrier(cmd, barrier);
        if (copy) {
            std::array<VkImageCopy, SpriteArtLevels> regions{};
            for (u32 m = 0; m < SpriteArtLevels; ++m) {
                const u32 side = SpriteArtSide >> m;
                // Sixteen layers at every level are copied; the noise and kind layers are uploaded
                // separately.
                regions[m].srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, m, 0, 16};
                regions[m].dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, m, 0, 16};
                regions[m].extent = {side, side, 1};
            }
            d.vkCmdCopyImage(cmd, arrays[0]->Handle(), VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                             image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, SpriteArtLevels,
                             regions.data());
        }
        if (first) {
            UploadLayer(runtime, cmd, MakeSpriteNoise(), SpriteNoiseLayer, SpriteArtLevels);
            // Until the first table arrives every picture reads as kind 0. Only level 0 of this
            // layer is written, here and below.
            const std::vector<u8> zeros(SpriteLayerBytes);
            UploadLayer(runtime, cmd, zeros, SpriteKindLayer, 1);
        }
        if (table) {
            UploadLayer(runtime, cmd, MakeKindLayer(kinds), SpriteKindLayer, 1);
        }
        // The reverse barrier makes the copies and uploads visible to the shaders before they
        // sample the art again.
        barrier.srcStageMask = VK_PIPELINE_STAGE_2_TRANSFER_BIT;
        barrier.srcAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
        barrier.dstStageMask =
            VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT;
        barrier.dstAccessMask = VK_ACCESS_2_SHADER_SAMPLED_READ_BIT;
        barrier.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
        barrier.newLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
        RecordBarrier(cmd, barrier);
    }
    if (start) {
        if (!read_back) {
            read_back = std::make_unique<Buffer>(instance, 0, SpriteReadBackBytes,
                                                 Render::MemoryUsage::HostCached, "Sprite art read-back");
        }
        u64 offset = 0;
        for (u32 l = 0; l < 4; ++l) {
            const SpriteArrayShape& shape = SpriteArrayShapes[l];
            const u32 layers = arrays[l]->info.array_layers;
            // The count is kept for LookAtReadBack, which may run many calls later.
            read_back_layers[l] = layers;
            VkBufferImageCopy region{};
            region.bufferOffset = offset;
            region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, shape.read_back_level, 0,
                                       layers};
            // Each layer gives 16 by 16 texels, tightly packed, so layer_bytes must be the size of
            // that piece in the array's format; otherwise this offset and the one in
            // LookAtReadBack would miss the layers.
            region.imageExtent = {16, 16, 1};
            d.vkCmdCopyImageToBuffer(cmd, arrays[l]->Handle(), VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                                     read_back->Handle(), 1, &region);
            offset += u64{shape.layer_bytes} * layers;
        }
        // Makes the copied bytes available to the CPU; the ready flag alone orders only the
        // threads.
        VkMemoryBarrier2 host{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
        host.srcStageMask = VK_PIPELINE_STAGE_2_TRANSFER_BIT;
        host.srcAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
        host.dstStageMask = VK_PIPELINE_STAGE_2_HOST_BIT;
        host.dstAccessMask = VK_ACCESS_2_HOST_READ_BIT;
        VkDependencyInfo dependency{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
        dependency.memoryBarrierCount = 1;
        dependency.pMemoryBarriers = &host;
        d.vkCmdPipelineBarrier2(cmd, &dependency);
        pending = true;
        // The flag is cleared before the operation that sets it is queued. That operation holds
        // its own reference to it, so it stays valid after Release swaps in a new one, and its
        // release store pairs with the acquire load in Update.
        ready->store(false, std::memory_order_relaxed);
        scheduler.DeferPriorityOperation(
            [flag = ready] { flag->store(true, std::memory_order_release); });
    }
    if (first) {
        VkImageViewCreateInfo view_info{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
        view_info.image = image.image;
        view_info.viewType = VK_IMAGE_VIEW_TYPE_2D_ARRAY;
        view_info.format = VK_FORMAT_BC3_UNORM_BLOCK;
        view_info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, SpriteArtLevels, 0,
                                      SpriteArtLayers};
        VkImageView made = VK_NULL_HANDLE;
        const VkResult result = d.vkCreateImageView(device, &view_info, nullptr, &made);
        // Without a view the callers keep the game's texture, and given_up stops further tries
        // until Release.
        if (result != VK_SUCCESS) {
            LOG_ERROR(Render_Vulkan, "Sprites: no view ({})", ResultName(result));
            given_up = true;
            return;
        }
        // Published only after the commands that fill the image are recorded, so a thread that
        // sees the view does not get ahead of them.
        view.store(made, std::memory_order_release);
    }
}

void SpriteArt::Release() {
    // Takes the handle out before destroying it, so no later load returns it and a second Release
    // finds nothing to destroy.
    if (const VkImageView old = view.exchange(VK_NULL_HANDLE)) {
        Dispatch().vkDestroyImageView(device, old, nullptr);
    }
    // The empty image is what makes the next Update count as the first and build everything again.
    image = UniqueImage{};
    read_back.reset();
    // A completion still queued sets the old flag, which nothing reads any more.
    ready = std::make_shared<std::atomic<bool>>(false);
    pending = false;
    given_up = false;
    calls = 0;
    table_hash = 0;
    kinds.fill(0);
}

} // namespace Render::Vk::GameTextures
